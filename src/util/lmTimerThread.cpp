#include "lmTimerThread.h"

TTimerThread::TTimerThread(std::string Name) : TqnThread(std::move(Name)) {}

TTimerThread::~TTimerThread() { Shutdown(); }

void TTimerThread::ResetTimer(int32_t Duration, bool RunNow) {
  FDuration.store(Duration > 0 ? Duration : 0, std::memory_order_release);
  if (RunNow) FRunNow.store(true, std::memory_order_release);
  FEvent.Set();
}

void TTimerThread::Cancel() {
  FDuration.store(0, std::memory_order_release);
  FEvent.Set();
}

void TTimerThread::Shutdown() {
  if (!Terminated()) {
    Terminate();
    Cancel();
  }
  WaitFor();
}

void TTimerThread::Tick() {
  if (!FOnTimer) return;
  try {
    FOnTimer();
  } catch (...) {
    // The owner's tick reports its own failures; the timer keeps ticking.
  }
}

void TTimerThread::Execute() {
  while (!Terminated()) {
    // Taken before the call, so a request made while OnTimer runs is kept for the next round.
    if (FRunNow.exchange(false, std::memory_order_acq_rel)) Tick();
    if (Terminated()) break;
    const int32_t Period = FDuration.load(std::memory_order_acquire);
    if (Period == 0) {
      FEvent.Wait();
    } else if (!FEvent.WaitFor(Period) && !Terminated()) {
      Tick();
    }
  }
}
