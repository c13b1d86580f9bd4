// MD5 digests (RFC 1321): the generator, the digest of a text and a stream that hashes what passes through
// it. Digests are shown as 32 upper-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qnStreams.h"

// The unfinished state of a digest. Its file form (SaveToStream) is 88 bytes: the four state words A, B, C, D
// as 32-bit little-endian, the number of bits hashed as 64-bit little-endian, then the 64-byte block buffer
// of which the first (bits / 8) mod 64 bytes are meaningful.
struct TMD5Context {
  uint32_t State[4];
  uint64_t Count;  // bits hashed so far
  uint8_t Buffer[64];
};

// Thread safety: none; a generator belongs to one thread at a time.
class TMD5Generator {
 public:
  static constexpr int64_t ContextFileSize = 88;

  TMD5Generator() { Reset(); }

  // Starts a new digest.
  void Reset();
  void Update(const void* Buffer, size_t Size);
  void Update(std::string_view Bytes) { Update(Bytes.data(), Bytes.size()); }
  // The digest of everything added so far. The context itself is left as it was, so more data may still be
  // added and the context saved; the digest then covers the longer input.
  std::string Finalize() const;
  void FinalizeRaw(uint8_t Digest[16]) const;

  // Writes the 88-byte context; false when the stream did not take it all.
  bool SaveToStream(TStream& Stream) const;
  // Reads an 88-byte context; false, and the context unchanged, when 88 bytes could not be read.
  bool LoadFromStream(TStream& Stream);

  const TMD5Context& Context() const { return FContext; }

 private:
  TMD5Context FContext;
};

// The digest of the UTF-16LE bytes of a UTF-8 text (two bytes per UTF-16 unit, no terminator): the form of
// password digests and login answers. The empty text gives the empty string, not the digest of no bytes.
std::string StringMD5(std::string_view Text);
// The digest of a byte string, the empty one included.
std::string BytesMD5(std::string_view Bytes);

// A stream that adds to a digest every byte read from or written to the stream it wraps. Seeking is passed
// through and does not touch the digest, so a digest is only meaningful over one sequential pass.
//
// Thread safety: none; it belongs to one thread at a time, like the stream it wraps.
class TMD5Stream : public TStream {
 public:
  // Wraps Stream (not null); with IsOwner the wrapper deletes it.
  TMD5Stream(TStream* Stream, bool IsOwner);
  explicit TMD5Stream(std::unique_ptr<TStream> Stream);
  ~TMD5Stream() override;
  TMD5Stream(const TMD5Stream&) = delete;
  TMD5Stream& operator=(const TMD5Stream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  // Only the bytes the wrapped stream accepted are added to the digest.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  bool SetSize(int64_t NewSize) override;

  // The digest, taken the first time it is asked for; later calls give the same text, and data that passes
  // afterwards is no longer added, until Reset or LoadHashFromFile.
  const std::string& MD5Hash();
  // Starts a new digest.
  void Reset();
  // Writes the unfinished context (88 bytes) to FileName, replacing it through a temporary file so that an
  // interruption never leaves a torn context behind. False when it cannot be written.
  bool SaveHashToFile(const std::string& FileName) const;
  // Replaces the context with the one in FileName. False, and the digest left as it was, when the file is
  // missing, unreadable or not exactly 88 bytes long.
  bool LoadHashFromFile(const std::string& FileName);

  TStream* Stream() const { return FStream; }

 private:
  TStream* FStream;
  bool FIsOwner;
  std::string FMD5Hash;  // empty until MD5Hash is first asked for
  TMD5Generator FMD5;
};
