/*
 * Computes MD5 digests in pieces. Update keeps a partial 64-byte block in the context and
 * compresses whole blocks with ProcessBlocks. FinalizeRaw pads a copy of the context, so taking a
 * digest leaves the running hash open for more data. The context also has an 88-byte little-endian
 * file form, which TMD5Stream uses to keep an unfinished hash between runs by writing a temporary
 * file and renaming it. TMD5Stream forwards every call to the stream it wraps and feeds the bytes
 * that actually moved into its generator until MD5Hash freezes the result.
 */
#include "qnHash.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "qnTools.h"

namespace {

// Reads four bytes as a little-endian word whatever the host order; memcpy lets P be unaligned.
inline uint32_t LoadLE32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  if constexpr (std::endian::native == std::endian::big) V = __builtin_bswap32(V);
  return V;
}

inline void StoreLE32(uint8_t* P, uint32_t V) {
  if constexpr (std::endian::native == std::endian::big) V = __builtin_bswap32(V);
  std::memcpy(P, &V, 4);
}

inline void StoreLE64(uint8_t* P, uint64_t V) {
  if constexpr (std::endian::native == std::endian::big) V = __builtin_bswap64(V);
  std::memcpy(P, &V, 8);
}

inline uint64_t LoadLE64(const uint8_t* P) {
  uint64_t V;
  std::memcpy(&V, P, 8);
  if constexpr (std::endian::native == std::endian::big) V = __builtin_bswap64(V);
  return V;
}

// The round functions in the forms that need the fewest dependent operations: F and G as selections, with G's
// two halves added rather than or-ed (they never share a bit) so the compiler may reorder the additions.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One MD5 operation: adds the round function, the message word and the constant to a, rotates left
// by s and adds b, all wrapping modulo 2^32 because the operands are uint32_t. Passing the four
// variables in rotated order in each call moves their roles without any copying.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  do {                                   \
    a += f(b, c, d) + (x) + (t);         \
    a = std::rotl(a, s) + b;             \
  } while (0)

// Hashes Blocks whole 64-byte blocks straight from Data.
void ProcessBlocks(uint32_t State[4], const uint8_t* Data, size_t Blocks) {
  // The state is held in locals across all blocks and stored once at the end; with Blocks equal to
  // 0 the loop is skipped and State is rewritten unchanged.
  uint32_t A = State[0], B = State[1], C = State[2], D = State[3];
  for (; Blocks > 0; --Blocks, Data += 64) {
    // All sixteen message words are loaded up front because each round reads them in a different
    // order.
    const uint32_t X0 = LoadLE32(Data), X1 = LoadLE32(Data + 4), X2 = LoadLE32(Data + 8),
                   X3 = LoadLE32(Data + 12), X4 = LoadLE32(Data + 16), X5 = LoadLE32(Data + 20),
                   X6 = LoadLE32(Data + 24), X7 = LoadLE32(Data + 28), X8 = LoadLE32(Data + 32),
                   X9 = LoadLE32(Data + 36), X10 = LoadLE32(Data + 40), X11 = LoadLE32(Data + 44),
                   X12 = LoadLE32(Data + 48), X13 = LoadLE32(Data + 52), X14 = LoadLE32(Data + 56),
                   X15 = LoadLE32(Data + 60);
    // Chaining values before this block, added back once the four rounds are done.
    const uint32_t AA = A, BB = B, CC = C, DD = D;

    MD5_STEP(MD5_F, A, B, C, D, X0, 0xd76aa478, 7);
    MD5_STEP(MD5_F, D, A, B, C, X1, 0xe8c7b756, 12);
    MD5_STEP(MD5_F, C, D, A, B, X2, 0x242070db, 17);
    MD5_STEP(MD5_F, B, C, D, A, X3, 0xc1bdceee, 22);
    MD5_STEP(MD5_F, A, B, C, D, X4, 0xf57c0faf, 7);
    MD5_STEP(MD5_F, D, A, B, C, X5, 0x4787c62a, 12);
    MD5_STEP(MD5_F, C, D, A, B, X6, 0xa8304613, 17);
    MD5_STEP(MD5_F, B, C, D, A, X7, 0xfd469501, 22);
    MD5_STEP(MD5_F, A, B, C, D, X8, 0x698098d8, 7);
    MD5_STEP(MD5_F, D, A, B, C, X9, 0x8b44f7af, 12);
    MD5_STEP(MD5_F, C, D, A, B, X10, 0xffff5bb1, 17);
    MD5_STEP(MD5_F, B, C, D, A, X11, 0x895cd7be, 22);
    MD5_STEP(MD5_F, A, B, C, D, X12, 0x6b901122, 7);
    MD5_STEP(MD5_F, D, A, B, C, X13, 0xfd987193, 12);
    MD5_STEP(MD5_F, C, D, A, B, X14, 0xa679438e, 17);
    MD5_STEP(MD5_F, B, C, D, A, X15, 0x49b40821, 22);

    // The second round takes the words starting at 1 and stepping by 5 modulo 16 (1, 6, 11, 0,
    // ...); the third starts at 5 stepping by 3 and the fourth starts at 0 stepping by 7.
    MD5_STEP(MD5_G, A, B, C, D, X1, 0xf61e2562, 5);
    MD5_STEP(MD5_G, D, A, B, C, X6, 0xc040b340, 9);
    MD5_STEP(MD5_G, C, D, A, B, X11, 0x265e5a51, 14);
    MD5_STEP(MD5_G, B, C, D, A, X0, 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, A, B, C, D, X5, 0xd62f105d, 5);
    MD5_STEP(MD5_G, D, A, B, C, X10, 0x02441453, 9);
    MD5_STEP(MD5_G, C, D, A, B, X15, 0xd8a1e681, 14);
    MD5_STEP(MD5_G, B, C, D, A, X4, 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, A, B, C, D, X9, 0x21e1cde6, 5);
    MD5_STEP(MD5_G, D, A, B, C, X14, 0xc33707d6, 9);
    MD5_STEP(MD5_G, C, D, A, B, X3, 0xf4d50d87, 14);
    MD5_STEP(MD5_G, B, C, D, A, X8, 0x455a14ed, 20);
    MD5_STEP(MD5_G, A, B, C, D, X13, 0xa9e3e905, 5);
    MD5_STEP(MD5_G, D, A, B, C, X2, 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, C, D, A, B, X7, 0x676f02d9, 14);
    MD5_STEP(MD5_G, B, C, D, A, X12, 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, A, B, C, D, X5, 0xfffa3942, 4);
    MD5_STEP(MD5_H, D, A, B, C, X8, 0x8771f681, 11);
    MD5_STEP(MD5_H, C, D, A, B, X11, 0x6d9d6122, 16);
    MD5_STEP(MD5_H, B, C, D, A, X14, 0xfde5380c, 23);
    MD5_STEP(MD5_H, A, B, C, D, X1, 0xa4beea44, 4);
    MD5_STEP(MD5_H, D, A, B, C, X4, 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, C, D, A, B, X7, 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, B, C, D, A, X10, 0xbebfbc70, 23);
    MD5_STEP(MD5_H, A, B, C, D, X13, 0x289b7ec6, 4);
    MD5_STEP(MD5_H, D, A, B, C, X0, 0xeaa127fa, 11);
    MD5_STEP(MD5_H, C, D, A, B, X3, 0xd4ef3085, 16);
    MD5_STEP(MD5_H, B, C, D, A, X6, 0x04881d05, 23);
    MD5_STEP(MD5_H, A, B, C, D, X9, 0xd9d4d039, 4);
    MD5_STEP(MD5_H, D, A, B, C, X12, 0xe6db99e5, 11);
    MD5_STEP(MD5_H, C, D, A, B, X15, 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, B, C, D, A, X2, 0xc4ac5665, 23);

    MD5_STEP(MD5_I, A, B, C, D, X0, 0xf4292244, 6);
    MD5_STEP(MD5_I, D, A, B, C, X7, 0x432aff97, 10);
    MD5_STEP(MD5_I, C, D, A, B, X14, 0xab9423a7, 15);
    MD5_STEP(MD5_I, B, C, D, A, X5, 0xfc93a039, 21);
    MD5_STEP(MD5_I, A, B, C, D, X12, 0x655b59c3, 6);
    MD5_STEP(MD5_I, D, A, B, C, X3, 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, C, D, A, B, X10, 0xffeff47d, 15);
    MD5_STEP(MD5_I, B, C, D, A, X1, 0x85845dd1, 21);
    MD5_STEP(MD5_I, A, B, C, D, X8, 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, D, A, B, C, X15, 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, C, D, A, B, X6, 0xa3014314, 15);
    MD5_STEP(MD5_I, B, C, D, A, X13, 0x4e0811a1, 21);
    MD5_STEP(MD5_I, A, B, C, D, X4, 0xf7537e82, 6);
    MD5_STEP(MD5_I, D, A, B, C, X11, 0xbd3af235, 10);
    MD5_STEP(MD5_I, C, D, A, B, X2, 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, B, C, D, A, X9, 0xeb86d391, 21);

    // Feed-forward: the block's result is added to the chaining values it started from, wrapping
    // modulo 2^32.
    A += AA;
    B += BB;
    C += CC;
    D += DD;
  }
  State[0] = A;
  State[1] = B;
  State[2] = C;
  State[3] = D;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// Writes each byte as two upper-case digits, high nibble first, so a byte 0x3A becomes "3A"; Size
// 0 gives the empty string.
std::string HexUpper(const uint8_t* Bytes, size_t Size) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Out(Size * 2, '0');
  for (size_t I = 0; I < Size; ++I) {
    Out[2 * I] = Digits[Bytes[I] >> 4];
    Out[2 * I + 1] = Digits[Bytes[I] & 15];
  }
  return Out;
}

}  // namespace

// --- TMD5Generator

void TMD5Generator::Reset() {
  // The MD5 initial chaining values. The buffer is cleared too, so a fresh context always saves
  // the same 88 bytes.
  FContext.State[0] = 0x67452301;
  FContext.State[1] = 0xefcdab89;
  FContext.State[2] = 0x98badcfe;
  FContext.State[3] = 0x10325476;
  FContext.Count = 0;
  std::memset(FContext.Buffer, 0, sizeof(FContext.Buffer));
}

void TMD5Generator::Update(const void* Buffer, size_t Size) {
  const auto* Data = static_cast<const uint8_t*>(Buffer);
  // Count holds bits, so Count / 8 mod 64 is the number of bytes waiting in Buffer; it is read
  // before Count grows.
  size_t Used = static_cast<size_t>(FContext.Count >> 3) & 63;
  // The bit count wraps modulo 2^64, which is also the width of the length field written by the
  // padding.
  FContext.Count += static_cast<uint64_t>(Size) << 3;
  if (Used > 0) {
    // Tops up the pending partial block first. Example: Used 60 and Size 10 gives Take 4, which
    // completes the block; the other 6 bytes carry on below. With Used 60 and Size 2 the block
    // stays incomplete and the call returns.
    const size_t Take = std::min(Size, 64 - Used);
    std::memcpy(FContext.Buffer + Used, Data, Take);
    Data += Take;
    Size -= Take;
    Used += Take;
    if (Used < 64) return;
    ProcessBlocks(FContext.State, FContext.Buffer, 1);
  }
  if (Size >= 64) {
    // Whole blocks are hashed straight from the caller's memory without copying. Example: Size 150
    // hashes 2 blocks, skips 128 bytes and leaves 22.
    ProcessBlocks(FContext.State, Data, Size / 64);
    Data += Size & ~size_t{63};
    Size &= 63;
  }
  // The rest goes to the start of Buffer, which matches the offset the next call derives from
  // Count.
  if (Size > 0) std::memcpy(FContext.Buffer, Data, Size);
}

void TMD5Generator::FinalizeRaw(uint8_t Digest[16]) const {
  // Padding is applied to a copy, which is why the method is const and more data can still follow.
  TMD5Context Final = FContext;
  const size_t Used = static_cast<size_t>(Final.Count >> 3) & 63;
  // Zero-initialised, so every byte between the 0x80 marker and the length field is already zero.
  uint8_t Tail[128] = {};
  std::memcpy(Tail, Final.Buffer, Used);
  Tail[Used] = 0x80;
  // The marker and the 8-byte length must fit after the pending bytes. With Used 55 the marker
  // goes at 55 and the length at 56..63, which is one block. With Used 56 the marker goes at 56
  // and the length at 120..127, which is two blocks.
  const size_t TailSize = Used < 56 ? 64 : 128;
  StoreLE64(Tail + TailSize - 8, Final.Count);
  ProcessBlocks(Final.State, Tail, TailSize / 64);
  // The digest is the four state words, each written little-endian.
  for (int I = 0; I < 4; ++I) StoreLE32(Digest + 4 * I, Final.State[I]);
}

std::string TMD5Generator::Finalize() const {
  uint8_t Digest[16];
  FinalizeRaw(Digest);
  return HexUpper(Digest, 16);
}

bool TMD5Generator::SaveToStream(TStream& Stream) const {
  // Layout: state words at offsets 0..15, bit count at 16..23, buffer at 24..87.
  uint8_t Bytes[ContextFileSize];
  for (int I = 0; I < 4; ++I) StoreLE32(Bytes + 4 * I, FContext.State[I]);
  StoreLE64(Bytes + 16, FContext.Count);
  std::memcpy(Bytes + 24, FContext.Buffer, 64);
  return Stream.WriteBuffer(Bytes, ContextFileSize);
}

bool TMD5Generator::LoadFromStream(TStream& Stream) {
  uint8_t Bytes[ContextFileSize];
  // All 88 bytes are read before FContext is touched, so a short read leaves the context as it
  // was. The contents are not checked; any 88 bytes are accepted.
  if (!Stream.ReadBuffer(Bytes, ContextFileSize)) return false;
  for (int I = 0; I < 4; ++I) FContext.State[I] = LoadLE32(Bytes + 4 * I);
  FContext.Count = LoadLE64(Bytes + 16);
  std::memcpy(FContext.Buffer, Bytes + 24, 64);
  return true;
}

std::string BytesMD5(std::string_view Bytes) {
  TMD5Generator Generator;
  // An empty view still yields the 32-digit digest of zero bytes.
  Generator.Update(Bytes);
  return Generator.Finalize();
}

std::string StringMD5(std::string_view Text) {
  if (Text.empty()) return {};
  // The text is hashed as UTF-16LE bytes, so "A" is hashed as the two bytes 0x41 0x00.
  return BytesMD5(Utf8ToUtf16LEBytes(Text));
}

// --- TMD5Stream

TMD5Stream::TMD5Stream(TStream* Stream, bool IsOwner) : FStream(Stream), FIsOwner(IsOwner) {
  // Checked only in builds where assert is active.
  assert(Stream != nullptr);
}

// Takes ownership of the stream: the raw pointer is deleted by the destructor.
TMD5Stream::TMD5Stream(std::unique_ptr<TStream> Stream) : FStream(Stream.release()), FIsOwner(true) {}

TMD5Stream::~TMD5Stream() {
  // Without ownership the caller must keep the wrapped stream alive for as long as the wrapper.
  if (FIsOwner) delete FStream;
}

int64_t TMD5Stream::Read(void* Buffer, int64_t Count) {
  const int64_t N = FStream->Read(Buffer, Count);
  // Only a positive count is hashed, so an error (negative) or end of data (0) adds nothing. Once
  // MD5Hash has cached a digest, further reads are not hashed.
  if (N > 0 && FMD5Hash.empty()) FMD5.Update(Buffer, static_cast<size_t>(N));
  return N;
}

int64_t TMD5Stream::Write(const void* Buffer, int64_t Count) {
  const int64_t N = FStream->Write(Buffer, Count);
  if (N > 0 && FMD5Hash.empty()) FMD5.Update(Buffer, static_cast<size_t>(N));
  return N;
}

// Passed through untouched: the digest keeps counting bytes in the order they moved, whatever the
// position.
int64_t TMD5Stream::Seek(int64_t Offset, TSeekOrigin Origin) { return FStream->Seek(Offset, Origin); }

int64_t TMD5Stream::Size() { return FStream->Size(); }

bool TMD5Stream::SetSize(int64_t NewSize) { return FStream->SetSize(NewSize); }

const std::string& TMD5Stream::MD5Hash() {
  // A digest is always 32 digits and never empty, so the empty cache marks a hash that is still
  // open.
  if (FMD5Hash.empty()) FMD5Hash = FMD5.Finalize();
  return FMD5Hash;
}

void TMD5Stream::Reset() {
  // Both are cleared, so hashing resumes from an empty input.
  FMD5.Reset();
  FMD5Hash.clear();
}

bool TMD5Stream::SaveHashToFile(const std::string& FileName) const {
  // Saves FMD5's context even when MD5Hash has already frozen the digest.
  const std::string TempName = FileName + ".tmp";
  {
    TFileStream File;
    // Flush makes a write error show up here. On any failure the partial temporary file is closed
    // and removed, so the target keeps its old contents.
    if (!File.Open(TempName, fmCreate) || !FMD5.SaveToStream(File) || !File.Flush()) {
      File.Close();
      ::unlink(TempName.c_str());
      return false;
    }
  }
  // The inner block has ended File's lifetime before the rename. On POSIX, rename replaces an
  // existing target in a single step.
  if (std::rename(TempName.c_str(), FileName.c_str()) != 0) {
    ::unlink(TempName.c_str());
    return false;
  }
  return true;
}

bool TMD5Stream::LoadHashFromFile(const std::string& FileName) {
  TFileStream File;
  // A file whose size is not exactly 88 bytes is rejected before anything is read.
  if (!File.Open(FileName, fmOpenRead) || File.Size() != TMD5Generator::ContextFileSize) return false;
  TMD5Generator Loaded;
  // Loading into a separate generator leaves FMD5 untouched if the read fails.
  if (!Loaded.LoadFromStream(File)) return false;
  FMD5 = Loaded;
  // Dropping the cached digest lets data that passes afterwards be hashed into the loaded context.
  FMD5Hash.clear();
  return true;
}
