// Random read access to one file through "views": pointers to a stretch of the file's bytes that stay valid
// until the next view is asked for or the file is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A view is handed out only when the whole requested stretch lies inside the file, so a reader that checks
// for null never touches a byte beyond the end, whatever sizes and offsets a damaged file claims.
//
// Thread safety: none; one object is used by one thread at a time. Objects are shared by std::shared_ptr.
class IMappedFile {
 public:
  virtual ~IMappedFile() = default;

  // Opens FileName for reading; false with LastError when it is missing, empty or cannot be opened.
  virtual bool OpenRead(const std::string& FileName) = 0;
  // Opens FileName for reading and writing (views may then be written through, where supported).
  virtual bool OpenWrite(const std::string& FileName) = 0;
  // A view of ViewSize() bytes from StartPosition.
  virtual uint8_t* GetView(uint64_t StartPosition) = 0;
  // A view of at least ViewSize bytes from StartPosition; null when the stretch is not inside the file or the
  // bytes cannot be read.
  virtual uint8_t* GetView(uint64_t StartPosition, uint64_t ViewSize) = 0;
  // Sets the default view length; true when it changed.
  virtual bool SetViewSize(uint64_t NewSize) = 0;
  virtual void Close() = 0;

  virtual std::string FileName() const = 0;
  virtual uint64_t ViewSize() const = 0;
  virtual uint64_t Size() const = 0;
  virtual std::string LastError() const = 0;
  // Start of the last view handed out and the length actually held for it.
  virtual uint64_t StartPosition() const = 0;
  virtual uint64_t ActualViewSize() const = 0;
};

using IMappedFilePtr = std::shared_ptr<IMappedFile>;

// Whether [Start, Start + Length) lies inside a file of FileSize bytes (overflow-safe).
inline bool RangeInsideFile(uint64_t Start, uint64_t Length, uint64_t FileSize) {
  return Start <= FileSize && Length <= FileSize - Start;
}
