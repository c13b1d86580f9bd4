// A periodic timer on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "qnThreads.h"

// Calls OnTimer every Duration milliseconds, the period counted from the end of the previous tick or from the
// last ResetTimer, so the time OnTimer takes is added to it. Exceptions from OnTimer are discarded and the
// ticking goes on.
//
// Created suspended: the owner assigns OnTimer, then calls Start. Destroying a timer that was never started
// is fine.
//
// Thread safety: ResetTimer, Cancel and Shutdown may be called from any thread (OnTimer included); they write
// atomic fields and set the event, which orders those writes before the timer thread's next read. OnTimer
// runs on the timer thread and does its own locking of shared data.
class TTimerThread : public TqnThread {
 public:
  using TTimerEvent = std::function<void()>;

  explicit TTimerThread(std::string Name = "TimerThread");
  // Shutdown.
  ~TTimerThread() override;

  void SetOnTimer(TTimerEvent OnTimer) { FOnTimer = std::move(OnTimer); }
  // Duration <= 0 stops the ticking. RunNow asks for one tick at once (a false RunNow does not withdraw an
  // earlier request). Either way the period starts again now.
  void ResetTimer(int32_t Duration, bool RunNow);
  // Stops the ticking until the next ResetTimer.
  void Cancel();
  // Tells the thread to terminate, stops the ticking and waits for the thread to end.
  void Shutdown();

  int32_t Duration() const { return FDuration.load(std::memory_order_acquire); }

 protected:
  void Execute() override;
  void TerminatedSet() override { FEvent.Set(); }

 private:
  void Tick();

  TAutoResetEvent FEvent;
  std::atomic<int32_t> FDuration{0};
  std::atomic<bool> FRunNow{false};
  TTimerEvent FOnTimer;
};
