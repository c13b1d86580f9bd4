// The index's public face: starting and stopping, its state, and waiting for a current copy. The thread
// contract is the one stated at TSearchIndex.
#include "lmSearchIndex.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lmSearchIndexParts.h"
#include "qnLogFile.h"
#include "qnTools.h"

using namespace lmSearchIndexDetail;

TSearchIndex::TSearchIndex() = default;

// A joinable std::thread destroyed unjoined ends the process, and the thread runs on this, so the
// destructor joins it through Shutdown.
TSearchIndex::~TSearchIndex() { Shutdown(); }

void TSearchIndex::Start(size_t MaxRows, const std::string& File) {
  TLockGuard Guard(FLock);
  // A second Start, or any after Shutdown set FStop, is ignored, so FMaxRows and FFile are written
  // only here, before the thread runs.
  if (FStop || FThread.joinable()) return;
  FMaxRows = MaxRows;
  FFile = File;
  FEnabled = MaxRows > 0;
  FAnswerable = FEnabled && !FUnavailable;
  FWanted = true;
  // While FGeneration is NoCopy, Status reports loading and WaitCurrent keeps waiting.
  FGeneration = NoCopy;
  FThread = std::thread([this] { Run(); });
}

bool TSearchIndex::Started() const {
  TLockGuard Guard(FLock);
  return FThread.joinable();
}

void TSearchIndex::Shutdown() {
  std::thread Thread;
  {
    TLockGuard Guard(FLock);
    FStop = true;
    // FStopping mirrors FStop for a load in progress, which reads it without FLock.
    FStopping = true;
    FAnswerable = false;
    // The thread is taken out under FLock but joined outside it, so that other callers are not
    // held for the whole join.
    Thread = std::move(FThread);
  }
  FWake.notify_all();
  // Nothing was started, or Shutdown already ran: there is no join and no file write.
  if (!Thread.joinable()) return;
  Thread.join();
  // The file is written only after the join, so that the loader no longer changes the copy while
  // it is saved.
  WriteFile();
}

void TSearchIndex::SetEnabled(bool Value) {
  std::unique_ptr<TSnapshot> Old;  // freed after the locks: that takes a while
  TLockGuard Guard(FLock);
  // With MaxRows 0 the copy stays off whatever Value says.
  FEnabled = Value && FMaxRows > 0;
  FAnswerable = FEnabled && !FUnavailable;
  if (FEnabled) return;
  TLockGuard Copy(FCopyLock);
  Old = std::move(FCopy);
  // Once the copy is dropped, Status reports loading until a new copy is published.
  FGeneration = NoCopy;
}

TSearchIndex::TStatus TSearchIndex::Status() const {
  TStatus Result;
  TLockGuard Guard(FLock);
  if (!FEnabled || FUnavailable || !FThread.joinable()) return Result;
  TSharedLockGuard Copy(FCopyLock);
  // A copy taken from the file answers once the changes queued since are in.
  if (!FCopy || FGeneration == NoCopy) {
    Result.State = isLoading;
    return Result;
  }
  Result.State = isReady;
  Result.Rows = FCopy->LiveRows;
  Result.Clips = FCopy->ClipsWithRows;
  return Result;
}

bool TSearchIndex::CanAnswer(const TSearchFields& Fields, bool Select) const {
  TLockGuard Guard(FLock);
  // With no copy yet the answer is true, since a copy being loaded is worth waiting for.
  if (!FEnabled || FUnavailable || FStop) return false;
  TSharedLockGuard Copy(FCopyLock);
  return !FCopy || Orderable(Fields, Select, *FCopy);
}

void TSearchIndex::Refresh() {
  {
    TLockGuard Guard(FLock);
    if (FStop) return;
    // Nothing is asked for when the copy already holds every commit counted in this process.
    if (FGeneration != NoCopy && FGeneration == TFbTransaction::WriteCommits()) return;
    FWanted = true;
  }
  FWake.notify_all();
}

bool TSearchIndex::WaitCurrent(int TimeoutMs, uint64_t Arrival) {
  // The deadline is fixed before Refresh, so the time Refresh takes counts against TimeoutMs.
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  Refresh();
  TMutexLock Guard(FLock);
  // A copy at or past Arrival answers: with Arrival 7 and FGeneration 9 the wait returns true at
  // once.
  const auto Current = [&] { return FGeneration != NoCopy && FGeneration >= Arrival; };
  for (;;) {
    if (Current()) return true;
    // Stop, turning off, unavailability and the deadline all end the wait, and the last check
    // still catches a copy published as the wait timed out.
    if (FStop || !FEnabled || FUnavailable || !Guard.WaitUntil(FWake, Until)) return Current();
  }
}

bool TSearchIndex::CanOrder(const TSearchFields& Fields, bool Select) const {
  // The atomics are read without FLock. Unlike CanAnswer, having no copy gives false here.
  if (!FAnswering || !FAnswerable) return false;
  TSharedLockGuard Copy(FCopyLock);
  return FCopy && Orderable(Fields, Select, *FCopy);
}

uint64_t TSearchIndex::Generation() const { return FGeneration; }

TSearchIndex::TRoundTimes TSearchIndex::RoundTimes() const {
  TRoundTimes T;
  T.Rounds = FRounds;
  T.Clips = FRoundClips;
  // The microsecond sums become milliseconds: 2500 becomes 2.5.
  T.ReadQueueMs = static_cast<double>(FReadQueueUs) / 1000.0;
  T.ReadClipsMs = static_cast<double>(FReadClipsUs) / 1000.0;
  T.ApplyMs = static_cast<double>(FApplyUs) / 1000.0;
  T.DeleteMs = static_cast<double>(FDeleteUs) / 1000.0;
  return T;
}

uint64_t TSearchIndex::OrdersMade(const std::string& SortField) const {
  TSearchFields F;
  F.SortField = SortField;
  const int Field = SortFieldOf(F);
  TSharedLockGuard Copy(FCopyLock);
  // A negative field has no orders kept, so 0 is returned.
  if (!FCopy || Field < 0) return 0;
  TLockGuard Orders(FCopy->FOrdersLock);
  return FCopy->OrdersMade[Field];
}
