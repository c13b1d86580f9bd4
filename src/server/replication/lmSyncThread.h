// The replication thread: runs a pass over every enabled sync server when asked and every two minutes, once
// the start-up delay has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "lmTimerThread.h"
#include "qnThreadSafety.h"
#include "qnThreads.h"

class TVidarcServer;
class TSyncStatus;
class TXMLClient;

// Requests that arrive during the start-up delay do nothing: a server that was just started (or restarted
// by a crash loop) does not flood its peers while it settles.
//
// Thread safety: StartSync and StopSync may be called from any thread (handlers ask for passes); passes run on
// this thread only, one sync server after the other. FActiveLock guards FActive, the connection of the pass
// in progress, which StopSync closes so that a long transfer ends at once.
class TSyncThread : public TqnThread {
 public:
  static constexpr int DefaultStartupDelaySeconds = 250;

  // Starts the thread and its timer at once.
  // RetryGapSeconds: the wait before the first new attempt at an item that failed.
  TSyncThread(TVidarcServer& Server, TSyncStatus& Status, int StartupDelaySeconds, int RetryGapSeconds = 5);
  // StopSync, then waits for the thread to end.
  ~TSyncThread() override;

  // DelayMs 0: a pass now; above 0: the next pass after DelayMs (the period then returns to two minutes),
  // unless one is due sooner already: a steady stream of requests brings a pass forward but never puts it
  // off.
  void StartSync(int DelayMs);
  // Ends the thread: no pass starts afterwards, and the pass in progress ends after its current item (a
  // transfer under way is cut off). Waits for the thread.
  void StopSync();

 protected:
  void Execute() override;
  void TerminatedSet() override { FEvent.Set(); }

 private:
  void OnTimer();
  void SyncAllServers();
  void SetActive(const std::shared_ptr<TXMLClient>& Connection);
  // The timer's next tick is DelayMs from now.
  void PlanTick(int32_t DelayMs) REQUIRES(FTickLock);

  TVidarcServer& FServer;
  TSyncStatus& FStatus;
  TAutoResetEvent FEvent;
  std::unique_ptr<TTimerThread> FTimer;
  const std::chrono::steady_clock::time_point FStartupTime;
  std::atomic<bool> FStartupDelay{true};
  const int FStartupDelayMs;
  const int FRetryGapSeconds;
  // Serialises the moves of the timer, so that a later request cannot overwrite an earlier tick.
  TMutex FTickLock;
  std::chrono::steady_clock::time_point FNextTick GUARDED_BY(FTickLock);
  TMutex FActiveLock;
  std::shared_ptr<TXMLClient> FActive GUARDED_BY(FActiveLock);
};
