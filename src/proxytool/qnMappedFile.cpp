/*
 * Gives views of a file through mmap windows shared with the file, one window at a time. Open
 * checks the name, opens it read-only or read-write and takes the length from the open descriptor.
 * GetView reuses the current window when the request fits inside it; otherwise it unmaps that
 * window and maps a new one starting on a page boundary. Pointers handed out stay valid only until
 * the window is replaced or the file is closed.
 */
#include "qnMappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

uint64_t PageSize() {
  // Queried once and kept; mmap offsets must be multiples of it.
  static const uint64_t Size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return Size;
}

}  // namespace

bool TMappedFile::Open(const std::string& FileName, int OpenMode) {
  Close();
  struct stat Info {};
  if (::stat(FileName.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode)) {
    FLastError = "File not found: " + FileName;
    return false;
  }
  if (Info.st_size == 0) {
    FLastError = "Invalid file size (0 bytes) for file: " + FileName;
    return false;
  }
  FFile = ::open(FileName.c_str(), (OpenMode == 1 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (FFile < 0) {
    FLastError = "Error while loading File: " + FileName + " (" + std::to_string(errno) + ")";
    return false;
  }
  // The length is taken from the open file: the name may have been replaced since the stat.
  struct stat Opened {};
  if (::fstat(FFile, &Opened) != 0 || Opened.st_size <= 0) {
    FLastError = "Invalid file size (0 bytes) for file: " + FileName;
    Close();
    return false;
  }
  FSize = static_cast<uint64_t>(Opened.st_size);
  FFileName = FileName;
  FOpenMode = OpenMode;
  // A file opened for writing gets PROT_WRITE on its MAP_SHARED views, so writes through them
  // reach the file.
  FMapMode = OpenMode == 1 ? PROT_READ | PROT_WRITE : PROT_READ;
  return true;
}

uint8_t* TMappedFile::GetView(uint64_t StartPosition, uint64_t ViewSize) {
  if (FFile < 0 || !RangeInsideFile(StartPosition, ViewSize, FSize)) return nullptr;
  FStartPosition = StartPosition;
  if (FDataBase != nullptr && StartPosition >= FBasePosition && StartPosition + ViewSize <= FHighRange)
    return FDataBase + (StartPosition - FBasePosition);
  Unmap();
  // With 4096-byte pages, a request for 100 bytes at 10000 maps offsets 8192..10099 (1908 bytes)
  // and returns the base plus 1808.
  const uint64_t Base = StartPosition - StartPosition % PageSize();
  // An empty request still maps one byte, so that the pointer handed out points into a mapping.
  const uint64_t End = StartPosition + (ViewSize == 0 ? (StartPosition < FSize ? 1 : 0) : ViewSize);
  if (End <= Base) return nullptr;
  void* Address = ::mmap(nullptr, End - Base, FMapMode, MAP_SHARED, FFile, static_cast<off_t>(Base));
  if (Address == MAP_FAILED) {
    FLastError = "Error while mapping " + FFileName + " (" + std::to_string(errno) + ")";
    return nullptr;
  }
  FDataBase = static_cast<uint8_t*>(Address);
  FBasePosition = Base;
  FHighRange = End;
  FActualViewSize = End - Base;
  return FDataBase + (StartPosition - Base);
}

bool TMappedFile::SetViewSize(uint64_t NewSize) {
  if (NewSize == FViewSize) return false;
  FViewSize = NewSize;
  return true;
}

void TMappedFile::Unmap() {
  // The length equals End - Base from the mmap call, as munmap requires.
  if (FDataBase != nullptr) ::munmap(FDataBase, FHighRange - FBasePosition);
  FDataBase = nullptr;
  FBasePosition = FHighRange = FActualViewSize = 0;
}

void TMappedFile::Close() {
  Unmap();
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
  FSize = 0;
  FStartPosition = 0;
}
