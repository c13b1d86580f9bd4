/*
 * Implements positioned byte streams. The base class builds exact reads and writes, copying and
 * size on top of the virtual Read, Write and Seek. The memory stream keeps its bytes in a vector
 * that grows when a write goes past its end, and it loads and saves whole files through a file
 * stream. The file stream wraps a POSIX descriptor and turns share modes into flock locks. Until a
 * file stream is opened, its reads, writes and seeks return -1 or false.
 */
#include "qnStreams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

// Gets the size by seeking to the end and then back to the saved position; streams that know their
// size override it.
int64_t TStream::Size() {
  const int64_t Pos = Position();
  const int64_t End = Seek(0, soEnd);
  Seek(Pos, soBeginning);
  return End;
}

// A plain stream cannot be resized, so false tells the caller it was not.
bool TStream::SetSize(int64_t) { return false; }

bool TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count < 0) return false;
  auto* P = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    const int64_t N = Read(P, Count);
    // A zero read means the stream ended before Count bytes; the bytes already read stay in
    // Buffer.
    if (N <= 0) return false;
    P += N;
    Count -= N;
  }
  return true;
}

bool TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count < 0) return false;
  auto* P = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    const int64_t N = Write(P, Count);
    // A write that returns zero bytes would repeat forever, so it counts as a failure, just like
    // -1.
    if (N <= 0) return false;
    P += N;
    Count -= N;
  }
  return true;
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  constexpr int64_t BlockSize = 128 * 1024;
  // The block is never larger than Count: Count 1000 allocates 1000 bytes rather than 128 KiB.
  std::vector<uint8_t> Block(static_cast<size_t>(Count >= 0 ? std::min(Count, BlockSize) : BlockSize));
  int64_t Copied = 0;
  while (Count < 0 || Copied < Count) {
    const int64_t Want = Count < 0 ? BlockSize : std::min(BlockSize, Count - Copied);
    if (Want <= 0) break;
    const int64_t N = Source.Read(Block.data(), Want);
    if (N <= 0) break;
    // When a write fails, the copy stops and none of this block's bytes are added to Copied.
    if (!WriteBuffer(Block.data(), N)) break;
    Copied += N;
  }
  return Copied;
}

// --- TMemoryStream

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // Available is negative after a seek past the end; the clamp makes such a read return 0.
  const int64_t Available = Size() - FPosition;
  const int64_t N = std::clamp<int64_t>(Count, 0, std::max<int64_t>(Available, 0));
  if (N > 0) std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const int64_t End = FPosition + Count;
  if (End > Size()) {
    // A position far past the end (a seek) can ask for more memory than there is: a failed write, not a
    // crash.
    try {
      if (End > static_cast<int64_t>(FData.capacity())) {
        // Capacity grows by at least half the current size, so small appends seldom reallocate: at
        // size 1000, writing byte 1001 reserves 1500.
        FData.reserve(static_cast<size_t>(std::max(End, Size() * 3 / 2)));
      }
      // Bytes between the old end and a position seeked past it are zero-filled by the resize.
      FData.resize(static_cast<size_t>(End));
    } catch (const std::bad_alloc&) {
      return -1;
    } catch (const std::length_error&) {
      return -1;
    }
  }
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = End;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Base = 0;
  if (Origin == soCurrent) Base = FPosition;
  if (Origin == soEnd) Base = Size();
  // A negative position is refused and the position stays as it was; a position past the end is
  // allowed and is filled in by the next write.
  if (Base + Offset < 0) return -1;
  FPosition = Base + Offset;
  return FPosition;
}

bool TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) return false;
  try {
    FData.resize(static_cast<size_t>(NewSize));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  // A position beyond the new end is pulled back to it; a position inside it is kept.
  FPosition = std::min(FPosition, NewSize);
  return true;
}

bool TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream File;
  if (!File.Open(FileName, fmOpenRead | fmShareDenyWrite)) return false;
  const int64_t FileSize = File.Size();
  // Sizing the block to the file first lets ReadBuffer fill it in place without growing it.
  if (FileSize < 0 || !SetSize(FileSize)) return false;
  FPosition = 0;
  return File.ReadBuffer(FData.data(), FileSize);
}

bool TMemoryStream::SaveToFile(const std::string& FileName) const {
  TFileStream File;
  // Writes the whole block whatever the position is; fmCreate truncates an existing file first.
  return File.Open(FileName, fmCreate) && File.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

// --- TFileStream

TFileStream::~TFileStream() { Close(); }

bool TFileStream::Open(const std::string& FileName, uint32_t Mode) {
  // Opening again closes the previous descriptor, so one object holds at most one file.
  Close();
  FFileName = FileName;
  int Flags = O_CLOEXEC;
  // fmCreate is tested as its whole 0xFF00 mask; with it, the access bits are ignored.
  const bool Create = (Mode & fmCreate) == fmCreate;
  const uint32_t Access = Mode & 0x3;
  if (Create) {
    Flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else if (Access == fmOpenWrite) {
    Flags |= O_WRONLY;
  } else if (Access == fmOpenReadWrite) {
    Flags |= O_RDWR;
  } else {
    Flags |= O_RDONLY;
  }
  const int Fd = ::open(FileName.c_str(), Flags, 0644);
  if (Fd < 0) {
    FLastError = std::strerror(errno);
    return false;
  }
  // A folder opens for reading but is no file stream.
  struct stat St {};
  if (::fstat(Fd, &St) == 0 && S_ISDIR(St.st_mode)) {
    FLastError = std::strerror(EISDIR);
    ::close(Fd);
    return false;
  }
  // Share modes become advisory locks: an exclusive opener locks out everyone who also locks; a reader that
  // denies writers shares its lock with other such readers.
  const uint32_t Share = Create ? 0 : (Mode & 0xF0);
  int LockOp = 0;
  if (Share == fmShareExclusive) LockOp = LOCK_EX;
  if (Share == fmShareDenyWrite && Access == fmOpenRead) LockOp = LOCK_SH;
  // LOCK_NB makes a lock held elsewhere fail the open at once instead of waiting for it.
  if (LockOp != 0 && ::flock(Fd, LockOp | LOCK_NB) != 0) {
    FLastError = "The file is in use by another process";
    ::close(Fd);
    return false;
  }
  FHandle = Fd;
  return true;
}

void TFileStream::Close() {
  if (FHandle >= 0) {
    ::close(FHandle);
    FHandle = -1;
  }
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (FHandle < 0 || Count < 0) return -1;
  for (;;) {
    // Retries only when a signal interrupted the call; a short read is returned as it is.
    const ssize_t N = ::read(FHandle, Buffer, static_cast<size_t>(Count));
    if (N >= 0) return N;
    if (errno != EINTR) {
      FLastError = std::strerror(errno);
      return -1;
    }
  }
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (FHandle < 0 || Count < 0) return -1;
  for (;;) {
    const ssize_t N = ::write(FHandle, Buffer, static_cast<size_t>(Count));
    if (N >= 0) return N;
    if (errno != EINTR) {
      FLastError = std::strerror(errno);
      return -1;
    }
  }
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (FHandle < 0) return -1;
  const int Whence = Origin == soBeginning ? SEEK_SET : (Origin == soCurrent ? SEEK_CUR : SEEK_END);
  return ::lseek(FHandle, Offset, Whence);
}

int64_t TFileStream::Size() {
  struct stat St {};
  if (FHandle < 0 || ::fstat(FHandle, &St) != 0) return -1;
  return St.st_size;
}

bool TFileStream::SetSize(int64_t NewSize) {
  if (FHandle < 0 || ::ftruncate(FHandle, NewSize) != 0) return false;
  // ftruncate leaves the offset where it was, so a position past the new end is moved back to it,
  // as in the memory stream.
  if (Position() > NewSize) Seek(NewSize, soBeginning);
  return true;
}

bool TFileStream::Flush() { return FHandle >= 0 && ::fdatasync(FHandle) == 0; }

bool OpenFileStream(const std::string& FileName, uint32_t Mode, std::unique_ptr<TFileStream>& Stream) {
  auto File = std::make_unique<TFileStream>();
  if (!File->Open(FileName, Mode)) {
    // On failure the caller's previous stream is released too, so Stream is always empty after a
    // false result.
    Stream.reset();
    return false;
  }
  Stream = std::move(File);
  return true;
}
