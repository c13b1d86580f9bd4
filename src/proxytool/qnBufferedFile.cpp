/*
 * Serves file views by copying bytes with pread into one buffer that only grows. OpenRead keeps
 * the descriptor and the opened file's length. GetView answers from the buffer when the request
 * lies within the bytes last read, and otherwise refills the buffer from the requested start, so
 * the next refill may move or overwrite a pointer it returned.
 */
#include "qnBufferedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool TBufferedFile::OpenRead(const std::string& FileName) {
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
  FFile = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat Opened {};
  if (FFile < 0 || ::fstat(FFile, &Opened) != 0 || Opened.st_size <= 0) {
    FLastError = "Error while loading File: " + FileName + " (" + std::to_string(errno) + ")";
    Close();
    return false;
  }
  FSize = static_cast<uint64_t>(Opened.st_size);
  FFileName = FileName;
  return true;
}

bool TBufferedFile::OpenWrite(const std::string& FileName) {
  Close();
  FLastError = "Writing is not supported for " + FileName;
  return false;
}

void TBufferedFile::UpdateAlloctedMemory(uint64_t Size) {
  if (Size <= FAllocatedSize) return;
  FBuffer.resize(Size, 0);
  FAllocatedSize = Size;
}

uint8_t* TBufferedFile::GetView(uint64_t StartPosition, uint64_t ViewSize) {
  if (FFile < 0 || !RangeInsideFile(StartPosition, ViewSize, FSize)) return nullptr;
  // A hit: with offsets 1000..3023 buffered, a request for 500 bytes at 2000 gives 2000 - 1000 +
  // 500 = 1500 ≤ 2024, and the pointer lands 1000 bytes into the buffer.
  if (FActualViewSize > 0 && StartPosition >= FStartPosition &&
      StartPosition - FStartPosition + ViewSize <= FActualViewSize)
    return FBuffer.data() + (StartPosition - FStartPosition);
  // Read-ahead stops at the end of the file; the requested stretch lies inside it (checked above).
  const uint64_t Wanted = std::min<uint64_t>(ViewSize + FReadAhead, FSize - StartPosition);
  UpdateAlloctedMemory(std::max<uint64_t>(Wanted, 1));
  uint64_t Done = 0;
  // A short read continues from where it stopped and EINTR retries; end of file or any other error
  // ends the loop.
  while (Done < Wanted) {
    const ssize_t Got =
        ::pread(FFile, FBuffer.data() + Done, Wanted - Done, static_cast<off_t>(StartPosition + Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;
    Done += static_cast<uint64_t>(Got);
  }
  FStartPosition = StartPosition;
  FActualViewSize = Done;
  // Only the requested bytes must arrive, not the read-ahead; on failure the buffer is marked
  // empty so that no later request hits it.
  if (Done < ViewSize) {
    FActualViewSize = 0;
    FLastError = "Error while reading " + FFileName;
    return nullptr;
  }
  return FBuffer.data();
}

bool TBufferedFile::SetViewSize(uint64_t NewSize) {
  if (NewSize == FViewSize) return false;
  FViewSize = NewSize;
  return true;
}

void TBufferedFile::Close() {
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
  FSize = 0;
  FStartPosition = 0;
  FActualViewSize = 0;
}
