// What the server is receiving right now: one entry per file arriving over a connection (clip uploads,
// proxies, replicated media), listed for the managers that ask.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qnDateTime.h"
#include "qnThreadSafety.h"

class TXMLUnicode;

// One file being received.
//
// Thread safety: the receiving thread updates Received while other threads read the entry for a status
// report, so every field that changes is guarded by FLock; the name, size and source are fixed at creation.
class TIncomingFile {
 public:
  TIncomingFile(std::string Name, int64_t Size, std::string Source);

  const std::string& Name() const { return FName; }
  int64_t Size() const { return FSize; }
  const std::string& Source() const { return FSource; }
  TDateTime Started() const { return FStarted; }

  int64_t Received() const;
  // Setting a different value recomputes the speed; the same value changes nothing.
  void SetReceived(int64_t Value);
  void AddReceived(int64_t Count);
  // Bytes per second since the start: received * 1000 / elapsed ms (integer division), 0 while no millisecond
  // has passed.
  int32_t Speed() const;
  void CalculateSpeed();

 private:
  void CalculateSpeedLocked() REQUIRES(FLock);

  const std::string FName;
  const int64_t FSize;
  const std::string FSource;
  const TDateTime FStarted;
  const std::chrono::steady_clock::time_point FStartTick;
  mutable TMutex FLock;
  int64_t FReceived GUARDED_BY(FLock) = 0;
  int32_t FSpeed GUARDED_BY(FLock) = 0;
};

// The files being received, one status object per server.
//
// Thread safety: every member may be called from any thread; FLock guards the list and is taken before the
// lock of an entry.
class TIncomingFileStatus {
 public:
  // Adds an entry and returns it; the caller reports progress on it and hands it back to Finished.
  std::shared_ptr<TIncomingFile> ReceiveFile(const std::string& Name, int64_t Size,
                                             const std::string& Source);
  // Removes the entry (finished or failed); unknown entries are ignored.
  void Finished(const std::shared_ptr<TIncomingFile>& Incoming);
  int Count() const;
  // Writes an element "files" holding one "file" per entry with the attributes "name", "sz", "rx", "spd" and
  // "src", at the cursor of Xml.
  void SaveToPacket(TXMLUnicode& Xml) const;

 private:
  mutable TMutex FLock;
  std::vector<std::shared_ptr<TIncomingFile>> FList GUARDED_BY(FLock);
};

// Keeps a file in the status list for as long as it lives, so that every way out of a reception removes it.
class TIncomingFileEntry {
 public:
  TIncomingFileEntry(TIncomingFileStatus& Status, const std::string& Name, int64_t Size,
                     const std::string& Source)
      : FStatus(Status), FFile(Status.ReceiveFile(Name, Size, Source)) {}
  ~TIncomingFileEntry() { FStatus.Finished(FFile); }
  TIncomingFileEntry(const TIncomingFileEntry&) = delete;
  TIncomingFileEntry& operator=(const TIncomingFileEntry&) = delete;
  TIncomingFile& File() { return *FFile; }

 private:
  TIncomingFileStatus& FStatus;
  std::shared_ptr<TIncomingFile> FFile;
};
