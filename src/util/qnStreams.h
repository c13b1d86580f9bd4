// Positioned byte streams: the base every packet, transfer, digest and log attachment is built on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// A positioned stream of bytes.
//
// Thread safety: none; a stream belongs to one thread at a time.
class TStream {
public:
  virtual ~TStream() = default;

  // Reads up to Count bytes; returns the number read (0 at the end), or -1 on an error.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes up to Count bytes; returns the number written, or -1 on an error.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position and returns the new one, or -1 when the stream cannot seek there.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size();
  virtual bool SetSize(int64_t NewSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

  // Exactly Count bytes or false; the short read or write has still moved the position.
  bool ReadBuffer(void* Buffer, int64_t Count);
  bool WriteBuffer(const void* Buffer, int64_t Count);
  bool WriteString(std::string_view Text) { return WriteBuffer(Text.data(), static_cast<int64_t>(Text.size())); }

  // Copies Count bytes from Source's position (Count < 0: everything up to its end); returns the number copied,
  // which is less than Count only when Source ended or a write failed.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A stream over a growable memory block.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view Bytes) : FData(Bytes.begin(), Bytes.end()) {}

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  bool SetSize(int64_t NewSize) override;

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  std::string_view View() const { return {reinterpret_cast<const char*>(FData.data()), FData.size()}; }
  std::string ToString() const { return std::string(View()); }
  void Clear() { FData.clear(); FPosition = 0; }
  void Reserve(int64_t Capacity) { FData.reserve(static_cast<size_t>(Capacity)); }

  bool LoadFromFile(const std::string& FileName);
  bool SaveToFile(const std::string& FileName) const;

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// How a file is opened: one access mode, optionally combined with one share mode. Share modes are
// advisory locks (flock) on Linux and bind only processes that use them too.
enum TFileMode : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,            // create or truncate, read and write
  fmShareExclusive = 0x0010,    // nobody else may open it
  fmShareDenyWrite = 0x0020,    // others may read, not write
  fmShareDenyNone = 0x0040,     // no restriction (the default)
};

// A stream over a file descriptor; the descriptor is closed with the object.
class TFileStream : public TStream {
public:
  TFileStream() = default;
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Opens FileName with Mode (TFileMode flags); false with LastError when it cannot.
  bool Open(const std::string& FileName, uint32_t Mode);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  bool SetSize(int64_t NewSize) override;

  // Forces written data to the disk (fdatasync).
  bool Flush();

  int Handle() const { return FHandle; }
  const std::string& FileName() const { return FFileName; }
  const std::string& LastError() const { return FLastError; }

private:
  int FHandle = -1;
  std::string FFileName;
  std::string FLastError;
};

// Opens a file stream; false and no stream when the file cannot be opened.
bool OpenFileStream(const std::string& FileName, uint32_t Mode, std::unique_ptr<TFileStream>& Stream);
