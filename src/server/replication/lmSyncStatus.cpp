/*
 * Holds, under one lock, what the outgoing replication is doing: its state, the sync server being
 * worked on, how many changes are left and how far the current file transfer has got, plus a map
 * of per-server backlogs and failure counts that survives from one pass to the next. The
 * replication thread calls the setters as a pass moves along, while readers take consistent
 * snapshots through the getters, Backlogs and SaveToPacket. The speed is worked out from the bytes
 * sent and the time since StartTransfer.
 */
#include "lmSyncStatus.h"

#include <algorithm>
#include <ctime>

#include "qnXMLUnicode.h"

void TSyncStatus::SetIdle() {
  TLockGuard Guard(FLock);
  FState = tssIdle;
}

void TSyncStatus::SetConnecting(const std::string& Name, const std::string& Host) {
  TLockGuard Guard(FLock);
  FState = tssConnecting;
  FName = Name;
  FHost = Host;
}

void TSyncStatus::SetSyncing() {
  TLockGuard Guard(FLock);
  FState = tssSyncing;
}

void TSyncStatus::SetStillToSync(int64_t Count) {
  TLockGuard Guard(FLock);
  // A negative count is stored as 0.
  FStillToSync = std::max<int64_t>(Count, 0);
  // The count is copied to the backlog of the server last named by SetConnecting; SetIdle keeps
  // that name, and before any SetConnecting no entry is made.
  if (!FName.empty()) FBacklogs[FName].StillToSync = FStillToSync;
}

void TSyncStatus::DecStillToSync() {
  TLockGuard Guard(FLock);
  if (FStillToSync > 0) --FStillToSync;
  if (!FName.empty()) FBacklogs[FName].StillToSync = FStillToSync;
}

void TSyncStatus::PassEnded(const std::string& Name) {
  TLockGuard Guard(FLock);
  // Creates the entry if it does not exist yet; the time is wall-clock seconds.
  FBacklogs[Name].LastPassEnd = static_cast<int64_t>(std::time(nullptr));
}

std::map<std::string, TSyncStatus::TServerBacklog> TSyncStatus::Backlogs() const {
  TLockGuard Guard(FLock);
  // Returns a copy, so the caller can read it without holding the lock.
  return FBacklogs;
}

int64_t TSyncStatus::StillToSync() const {
  TLockGuard Guard(FLock);
  return FStillToSync;
}

void TSyncStatus::StartTransfer(const std::string& FileName, int64_t FileSize) {
  TLockGuard Guard(FLock);
  FSyncStarted = TDateTime::Now();
  // Uses the steady clock, so changes to the wall clock do not affect the speed.
  FStartTick = std::chrono::steady_clock::now();
  FFileName = FileName;
  FFileSize = FileSize;
  FSent = 0;
  FSyncSpeed = 0;
}

void TSyncStatus::SetSent(int64_t Value) {
  TLockGuard Guard(FLock);
  SetSentLocked(Value);
}

void TSyncStatus::AddSent(int64_t Count) {
  TLockGuard Guard(FLock);
  SetSentLocked(FSent + Count);
}

void TSyncStatus::SetSentLocked(int64_t Value) {
  // Returning early also leaves FSyncSpeed as it was.
  if (Value == FSent) return;
  FSent = Value;
  const int64_t Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          FStartTick)
                         .count();
  // Bytes per second, for example 5,000,000 bytes after 2,000 ms gives 2,500,000; capped at
  // INT32_MAX, and 0 within the first millisecond.
  FSyncSpeed = Ms > 0 ? static_cast<int32_t>(std::min<int64_t>(FSent * 1000 / Ms, INT32_MAX)) : 0;
}

int64_t TSyncStatus::Sent() const {
  TLockGuard Guard(FLock);
  return FSent;
}

TSyncStatusState TSyncStatus::State() const {
  TLockGuard Guard(FLock);
  return FState;
}

int32_t TSyncStatus::SyncSpeed() const {
  TLockGuard Guard(FLock);
  return FSyncSpeed;
}

void TSyncStatus::SaveToPacket(TXMLUnicode& Xml) const {
  TLockGuard Guard(FLock);
  Xml.CreateElement("status");
  Xml.WriteElement("state", static_cast<int32_t>(FState));
  if (FState != tssIdle) {
    Xml.WriteElement("name", FName);
    Xml.WriteElement("host", FHost);
  }
  if (FState == tssSyncing) {
    Xml.WriteElement("rem", FStillToSync);
    Xml.WriteElement("fn", FFileName);
    Xml.WriteElement("sz", FFileSize);
    Xml.WriteElement("sent", FSent);
    Xml.WriteElement("spd", FSyncSpeed);
  }
  int64_t Failing = 0;
  // The sum covers every sync server in the map, not only the current one.
  for (const auto& [Name, Backlog] : FBacklogs) Failing += Backlog.Failing;
  Xml.WriteElement("failing", Failing);
  Xml.CloseElement();
}

void TSyncStatus::SetFailing(const std::string& Name, int64_t Count) {
  TLockGuard Guard(FLock);
  // Replaces the previous count instead of adding to it.
  FBacklogs[Name].Failing = Count;
}
