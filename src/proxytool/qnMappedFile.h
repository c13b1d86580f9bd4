// File access through memory-mapped views, for files on local disks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "qnMappedFileInterface.h"

// Views are mapped from a page boundary at or below the requested start; a request that falls inside the
// current view reuses it, so walking a file's headers maps a handful of windows instead of the whole file.
//
// Thread safety: none (see IMappedFile).
class TMappedFile : public IMappedFile {
 public:
  static constexpr uint64_t DefaultViewSize = 5 * 1024 * 1024;

  TMappedFile() = default;
  ~TMappedFile() override { Close(); }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  bool OpenRead(const std::string& FileName) override { return Open(FileName, 0); }
  bool OpenWrite(const std::string& FileName) override { return Open(FileName, 1); }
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
  bool Open(const std::string& FileName, int OpenMode);
  void Unmap();

  uint64_t FSize = 0;
  int FFile = -1;                // file descriptor; -1 when closed
  uint8_t* FDataBase = nullptr;  // base of the mapped view, or null
  std::string FFileName;
  uint64_t FHighRange = 0;  // file offset one past the mapped view
  uint64_t FViewSize = DefaultViewSize;
  uint64_t FBasePosition = 0;  // file offset of the view's first byte
  uint64_t FStartPosition = 0;
  int FOpenMode = 0;  // 0 read, 1 read and write
  int FMapMode = 0;   // protection flags of the views
  std::string FLastError;
  uint64_t FActualViewSize = 0;
};
