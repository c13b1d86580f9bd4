// File access through plain reads into a buffer, for files on network file systems, where a mapping can
// fault when the server goes away and page-sized reads are slow.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qnMappedFileInterface.h"

// Each request not covered by the buffer reads the requested stretch plus FReadAhead bytes, so the small
// header reads of a chunk walk mostly hit the buffer.
//
// Thread safety: none (see IMappedFile).
class TBufferedFile : public IMappedFile {
 public:
  TBufferedFile() = default;
  ~TBufferedFile() override { Close(); }
  TBufferedFile(const TBufferedFile&) = delete;
  TBufferedFile& operator=(const TBufferedFile&) = delete;

  bool OpenRead(const std::string& FileName) override;
  // Views are copies, so nothing written to them would reach the file: refused.
  bool OpenWrite(const std::string& FileName) override;
  // The default length, cut at the end of the file.
  uint8_t* GetView(uint64_t StartPosition) override {
    return StartPosition < FSize ? GetView(StartPosition, std::min(FViewSize, FSize - StartPosition))
                                 : nullptr;
  }
  uint8_t* GetView(uint64_t StartPosition, uint64_t ViewSize) override;
  bool SetViewSize(uint64_t NewSize) override;
  void Close() override;

  std::string FileName() const override { return FFileName; }
  uint64_t ViewSize() const override { return FViewSize; }
  uint64_t Size() const override { return FSize; }
  std::string LastError() const override { return FLastError; }
  uint64_t StartPosition() const override { return FStartPosition; }
  uint64_t ActualViewSize() const override { return FActualViewSize; }

 private:
  // Grows the buffer to at least Size bytes (never shrinks it); new bytes are zero.
  void UpdateAlloctedMemory(uint64_t Size);

  uint64_t FSize = 0;
  int FFile = -1;
  std::string FFileName;
  uint64_t FViewSize = 5 * 1024 * 1024;
  uint64_t FStartPosition = 0;  // file offset of the buffer's first byte
  std::string FLastError;
  uint64_t FActualViewSize = 0;  // bytes of the file held in the buffer
  std::vector<uint8_t> FBuffer;
  uint64_t FAllocatedSize = 0;
  uint64_t FReadAhead = 1024;
};
