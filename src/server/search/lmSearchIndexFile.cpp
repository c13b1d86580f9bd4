/*
 * Writes a search index copy to disk and maps it back. WriteIndexFile builds a fixed header, a
 * table of counts (the scalars, then each block's byte length) and the blocks, each padded to
 * eight bytes. It checksums all of this with the header's checksum field as zero, writes it to
 * Path plus ".tmp", flushes it and moves it into place. TIndexFileView::Open maps a file read-only
 * and checks its magic, version, layout, counts, total size and checksum before it hands out spans
 * into the mapping. Those spans stay valid until Close, which the destructor and every new Open
 * call.
 */
#include "lmSearchIndexFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lmStorage.h"

namespace {

constexpr char Magic[8] = {'l', 'm', 'V', 'S', 'I', 'd', 'x', '\n'};
constexpr uint32_t FileVersion = 1;
// Far more than a copy has; a header that claims more is not one of ours.
constexpr uint32_t MaxCount = 64;

struct TFixedHeader {
  char Magic[8];
  uint32_t Version;
  uint32_t Blocks;
  uint32_t Scalars;
  uint32_t Reserved;
  uint64_t Layout;
  int64_t Mark;
  uint64_t Checksum;  // of the whole file, this field taken as zero
};
// 8 + 4*4 + 3*8 = 48 with no padding, so the header written as raw bytes is laid out the same when
// it is read back. It is also a multiple of eight, so the checksum covers it whole.
static_assert(sizeof(TFixedHeader) == 48);

// Rounds up to a multiple of eight: 13 becomes 20 & ~7 = 16, 16 stays 16, and 0 stays 0.
constexpr uint64_t Padded(uint64_t Bytes) { return (Bytes + 7) & ~uint64_t(7); }

// A checksum of 64-bit words, fast enough that checking a copy of a million clips costs a fraction of a
// second; every piece given is a multiple of eight bytes long.
class TChecksum {
 public:
  void Add(const void* Data, size_t Bytes) {
    const auto* P = static_cast<const unsigned char*>(Data);
    // Bytes after the last whole word are ignored, so callers must pad a tail with zeros
    // themselves.
    for (size_t I = 0; I + 8 <= Bytes; I += 8) {
      uint64_t W;
      std::memcpy(&W, P + I, 8);
      FValue = (FValue ^ W) * 0x9E3779B97F4A7C15ull;
      FValue ^= FValue >> 29;
    }
  }
  uint64_t Value() const { return FValue; }

 private:
  uint64_t FValue = 0xCBF29CE484222325ull;
};

std::string SystemError(const std::string& What) { return What + ": " + std::strerror(errno); }

bool WriteAll(int File, const void* Data, size_t Bytes) {
  const auto* P = static_cast<const char*>(Data);
  while (Bytes > 0) {
    const ssize_t N = ::write(File, P, Bytes);
    // A write cut short by a signal is retried. A return of zero counts as failure so the loop
    // cannot spin.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    P += N;
    Bytes -= static_cast<size_t>(N);
  }
  return true;
}

// A file descriptor closed when it goes out of scope.
class TFile {
 public:
  explicit TFile(int Fd) : FFd(Fd) {}
  ~TFile() {
    if (FFd >= 0) ::close(FFd);
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  int Get() const { return FFd; }
  // FFd is set to -1 before closing, so the destructor never closes the descriptor again, even
  // when close fails.
  bool Close() {
    const int Fd = FFd;
    FFd = -1;
    return ::close(Fd) == 0;
  }

 private:
  int FFd;
};

}  // namespace

bool WriteIndexFile(const std::string& Path, const TIndexFileInfo& Info,
                    const std::vector<std::span<const std::byte>>& Blocks, std::string& Error) {
  TFixedHeader Fixed{};
  std::memcpy(Fixed.Magic, Magic, sizeof Magic);
  Fixed.Version = FileVersion;
  Fixed.Blocks = static_cast<uint32_t>(Blocks.size());
  Fixed.Scalars = static_cast<uint32_t>(Info.Scalars.size());
  Fixed.Layout = Info.Layout;
  Fixed.Mark = Info.Mark;
  // The scalars come first, then one size per block; Open reads the counts back in the same order.
  std::vector<uint64_t> Counts(Info.Scalars);
  for (const auto& B : Blocks) Counts.push_back(B.size());
  TChecksum Sum;
  Sum.Add(&Fixed, sizeof Fixed);
  Sum.Add(Counts.data(), Counts.size() * 8);
  static constexpr char Zeros[8] = {};
  for (const auto& B : Blocks) {
    // A block's tail is summed as if followed by zeros, matching the zero padding the file gets.
    // For example, a 13-byte block sums 8 bytes, then 5 bytes plus 3 zeros.
    const size_t Whole = B.size() & ~size_t(7);
    Sum.Add(B.data(), Whole);
    if (Whole < B.size()) {
      char Tail[8] = {};
      std::memcpy(Tail, B.data() + Whole, B.size() - Whole);
      Sum.Add(Tail, 8);
    }
  }
  Fixed.Checksum = Sum.Value();

  const std::string Temp = Path + ".tmp";
  TFile File(::open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (File.Get() < 0) {
    Error = SystemError("cannot create " + Temp);
    return false;
  }
  bool Ok =
      WriteAll(File.Get(), &Fixed, sizeof Fixed) && WriteAll(File.Get(), Counts.data(), Counts.size() * 8);
  for (const auto& B : Blocks)
    Ok = Ok && WriteAll(File.Get(), B.data(), B.size()) &&
         WriteAll(File.Get(), Zeros, Padded(B.size()) - B.size());
  // The result of close is checked because it can report a failed write. On any failure the
  // temporary file is removed and Path is left alone.
  if (!Ok || ::fsync(File.Get()) != 0 || !File.Close()) {
    Error = SystemError("cannot write " + Temp);
    ::unlink(Temp.c_str());
    return false;
  }
  if (!MoveFileIntoPlace(Temp, Path)) {
    Error = SystemError("cannot rename " + Temp + " to " + Path);
    ::unlink(Temp.c_str());
    return false;
  }
  return true;
}

TIndexFileView::~TIndexFileView() { Close(); }

void TIndexFileView::Close() {
  if (FMap) ::munmap(FMap, FSize);
  if (FFile >= 0) ::close(FFile);
  FMap = nullptr;
  FFile = -1;
  FSize = 0;
  FBlocks.clear();
}

bool TIndexFileView::Open(const std::string& Path, uint64_t Layout, size_t Blocks, size_t ScalarCount,
                          std::string& Error) {
  // A view that is opened again first drops its old mapping and blocks.
  Close();
  FFile = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (FFile < 0) {
    Error = errno == ENOENT ? "no file " + Path : SystemError("cannot open " + Path);
    return false;
  }
  struct stat Stat {};
  if (::fstat(FFile, &Stat) != 0 || !S_ISREG(Stat.st_mode)) {
    Error = Path + " is not a regular file";
    return false;
  }
  FSize = static_cast<size_t>(Stat.st_size);
  // This size check runs before mmap, which fails on a length of zero.
  if (FSize < sizeof(TFixedHeader)) {
    Error = Path + " is shorter than its header";
    return false;
  }
  FMap = ::mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, FFile, 0);
  if (FMap == MAP_FAILED) {
    FMap = nullptr;
    Error = SystemError("cannot map " + Path);
    return false;
  }
  const auto* Bytes = static_cast<const std::byte*>(FMap);
  TFixedHeader Fixed;
  std::memcpy(&Fixed, Bytes, sizeof Fixed);
  if (std::memcmp(Fixed.Magic, Magic, sizeof Magic) != 0) {
    Error = Path + " is not a search index file";
    return false;
  }
  if (Fixed.Version != FileVersion || Fixed.Layout != Layout || Fixed.Blocks != Blocks ||
      Fixed.Scalars != ScalarCount || Blocks > MaxCount || ScalarCount > MaxCount) {
    Error = Path + " was written by another version (file version " + std::to_string(Fixed.Version) + ")";
    return false;
  }
  const size_t HeaderBytes = sizeof Fixed + (Blocks + ScalarCount) * 8;
  if (FSize < HeaderBytes) {
    Error = Path + " is shorter than its header";
    return false;
  }
  std::vector<uint64_t> Counts(Blocks + ScalarCount);
  std::memcpy(Counts.data(), Bytes + sizeof Fixed, Counts.size() * 8);
  uint64_t Expected = HeaderBytes;
  for (size_t I = ScalarCount; I < Counts.size(); ++I) {
    // Each count is capped at FSize before it is padded and summed. With at most 64 such counts,
    // Expected cannot wrap around.
    if (Counts[I] > FSize) {
      Error = Path + " names a block larger than the file";
      return false;
    }
    Expected += Padded(Counts[I]);
  }
  if (Expected != FSize) {
    Error = Path + " holds " + std::to_string(FSize) + " bytes where its header names " +
            std::to_string(Expected);
    return false;
  }
  TChecksum Sum;
  const uint64_t Stored = Fixed.Checksum;
  Fixed.Checksum = 0;
  Sum.Add(&Fixed, sizeof Fixed);
  // FSize equals Expected, a multiple of eight, so every byte after the header is summed as whole
  // words.
  Sum.Add(Bytes + sizeof Fixed, FSize - sizeof Fixed);
  if (Sum.Value() != Stored) {
    Error = Path + " is damaged (its checksum does not match)";
    return false;
  }
  FInfo.Layout = Fixed.Layout;
  FInfo.Mark = Fixed.Mark;
  FInfo.Scalars.assign(Counts.begin(), Counts.begin() + static_cast<ptrdiff_t>(ScalarCount));
  size_t At = HeaderBytes;
  for (size_t I = ScalarCount; I < Counts.size(); ++I) {
    // Each span points into the mapping and has the block's unpadded length.
    FBlocks.emplace_back(Bytes + At, Counts[I]);
    At += Padded(Counts[I]);
  }
  return true;
}
