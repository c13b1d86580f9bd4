// What the outgoing replication is doing right now, for the managers that ask ("getsyncstatus").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "qnDateTime.h"
#include "qnThreadSafety.h"

class TXMLUnicode;

enum TSyncStatusState { tssIdle, tssConnecting, tssSyncing };

// One per server object.
//
// Thread safety: the replication thread writes it while connection threads read it for a status report;
// FLock guards every field, so a report never mixes two transfers.
class TSyncStatus {
 public:
  void SetIdle();
  // Connecting to and logging in at the sync server Name on Host.
  void SetConnecting(const std::string& Name, const std::string& Host);
  void SetSyncing();
  void SetStillToSync(int64_t Count);
  // One change handled: FStillToSync goes down by one, not below 0.
  void DecStillToSync();
  int64_t StillToSync() const;
  // A file transfer begins: FileSize bytes of FileName are to be sent.
  void StartTransfer(const std::string& FileName, int64_t FileSize);
  // Setting a different value recomputes the speed; the same value changes nothing.
  void SetSent(int64_t Value);
  void AddSent(int64_t Count);
  int64_t Sent() const;
  TSyncStatusState State() const;
  int32_t SyncSpeed() const;

  // Per sync server, for operators: the changes still to send as last counted and when the last pass to it
  // ended (seconds since 1970; 0 before the first).
  struct TServerBacklog {
    int64_t StillToSync = 0;
    int64_t LastPassEnd = 0;
    int64_t Failing = 0;  // items that failed and wait for another attempt
  };
  void PassEnded(const std::string& Name);
  void SetFailing(const std::string& Name, int64_t Count);
  std::map<std::string, TServerBacklog> Backlogs() const;

  // Writes the element "status": "state"; in states 1 and 2 "name" and "host"; in state 2 "rem", "fn",
  // "sz", "sent" and "spd"; always "failing", the items of every sync server waiting for another attempt
  // (readers that do not know it pass over it).
  void SaveToPacket(TXMLUnicode& Xml) const;

 private:
  void SetSentLocked(int64_t Value) REQUIRES(FLock);

  mutable TMutex FLock;
  TSyncStatusState FState GUARDED_BY(FLock) = tssIdle;
  std::string FName GUARDED_BY(FLock);
  std::string FHost GUARDED_BY(FLock);
  int64_t FStillToSync GUARDED_BY(FLock) = 0;
  TDateTime FSyncStarted GUARDED_BY(FLock);
  std::chrono::steady_clock::time_point FStartTick GUARDED_BY(FLock);
  std::string FFileName GUARDED_BY(FLock);
  int64_t FFileSize GUARDED_BY(FLock) = 0;
  int64_t FSent GUARDED_BY(FLock) = 0;
  int32_t FSyncSpeed GUARDED_BY(FLock) = 0;
  std::map<std::string, TServerBacklog> FBacklogs GUARDED_BY(FLock);
};
