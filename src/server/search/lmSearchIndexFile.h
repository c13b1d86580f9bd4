// The file a search index copy is kept in between two runs of the server: a header, then blocks of bytes
// laid out as the copy holds them in memory, so that a start maps the file and copies the blocks rather than
// reading the catalogue again. The header names the file's kind, version and layout, the blocks' sizes and a
// checksum of everything, so that a damaged, truncated or foreign file is refused rather than believed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What a file says about itself besides its blocks. Layout tells apart copies whose records have another
// shape (a build with other record sizes); Mark is the change queue row the writer left behind to prove that
// nothing changed since without passing through the queue; Scalars are the copy's counters.
struct TIndexFileInfo {
  uint64_t Layout = 0;
  int64_t Mark = 0;
  std::vector<uint64_t> Scalars;
};

// Writes Info and Blocks to Path atomically: a temporary file in the same folder, written whole, flushed to
// the disk, then renamed over Path and the folder flushed. False, with Error, when any step fails; Path is
// then as it was.
bool WriteIndexFile(const std::string& Path, const TIndexFileInfo& Info,
                    const std::vector<std::span<const std::byte>>& Blocks, std::string& Error);

// A file written by WriteIndexFile, mapped into memory for as long as the object lives.
//
// Thread safety: none; one thread opens and reads it.
class TIndexFileView {
 public:
  TIndexFileView() = default;
  ~TIndexFileView();
  TIndexFileView(const TIndexFileView&) = delete;
  TIndexFileView& operator=(const TIndexFileView&) = delete;

  // False, with Error saying why, when Path is missing or is not a whole, undamaged file of this kind, this
  // version and Layout with Blocks blocks and ScalarCount scalars.
  bool Open(const std::string& Path, uint64_t Layout, size_t Blocks, size_t ScalarCount, std::string& Error);
  const TIndexFileInfo& Info() const { return FInfo; }
  // Block I as written; valid while the object lives.
  std::span<const std::byte> Block(size_t I) const { return FBlocks[I]; }

 private:
  void Close();

  int FFile = -1;
  void* FMap = nullptr;
  size_t FSize = 0;
  TIndexFileInfo FInfo;
  std::vector<std::span<const std::byte>> FBlocks;
};
