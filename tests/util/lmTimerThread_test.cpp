/*
 * Drives TTimerThread against real time, with a second thread calling back into the test.
 * SetOnTimer installs the callback, and Start launches the thread. ResetTimer sets the period in
 * milliseconds and whether to tick at once. Cancel and Shutdown stop it. The tests poll with a
 * two-second cap rather than sleeping a fixed time, and the period checks allow 1 ms of slack for
 * clock granularity.
 */
#include "lmTimerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// Records the moment of every tick.
struct TTickLog {
  // The timer thread appends while the test thread reads, so every access takes Lock.
  std::mutex Lock;
  std::vector<TClock::time_point> Ticks;  // guarded by Lock

  void Add() {
    std::lock_guard<std::mutex> Guard(Lock);
    Ticks.push_back(TClock::now());
  }
  size_t Count() {
    std::lock_guard<std::mutex> Guard(Lock);
    return Ticks.size();
  }
  TClock::time_point At(size_t I) {
    std::lock_guard<std::mutex> Guard(Lock);
    // Ticks.at throws std::out_of_range for an index past the count instead of reading outside the
    // vector.
    return Ticks.at(I);
  }
};

// Positive when B is later than A. For example, a 60 ms gap gives 60.0.
double MsBetween(TClock::time_point A, TClock::time_point B) {
  return std::chrono::duration<double, std::milli>(B - A).count();
}

}  // namespace

TEST(TimerThreadTest, RunNowTicksOnceThenWaitsWithoutTicking) {
  TTickLog Log;
  TTimerThread Timer;
  Timer.SetOnTimer([&] { Log.Add(); });
  Timer.Start();
  const auto Before = TClock::now();
  // A period of 0 with run-now gives exactly one immediate tick. The 150 ms wait afterwards
  // confirms no periodic tick follows.
  Timer.ResetTimer(0, true);
  while (Log.Count() < 1 && TClock::now() - Before < 2s) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(Log.Count(), 1u);
  EXPECT_LT(MsBetween(Before, Log.At(0)), 1000.0);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Log.Count(), 1u);
}

TEST(TimerThreadTest, TicksPeriodicallyFromTheResetAndCancelStops) {
  TTickLog Log;
  TTimerThread Timer;
  Timer.SetOnTimer([&] { Log.Add(); });
  Timer.Start();
  const auto Reset = TClock::now();
  Timer.ResetTimer(60, false);
  while (Log.Count() < 3 && TClock::now() - Reset < 2s) std::this_thread::sleep_for(5ms);
  ASSERT_GE(Log.Count(), 3u);
  // The first tick is measured from the reset and each later one from the previous tick, so each
  // gap must be at least one period.
  EXPECT_GE(MsBetween(Reset, Log.At(0)), 59.0);
  EXPECT_GE(MsBetween(Log.At(0), Log.At(1)), 59.0);
  EXPECT_GE(MsBetween(Log.At(1), Log.At(2)), 59.0);
  Timer.Cancel();
  const size_t AtCancel = Log.Count();
  std::this_thread::sleep_for(150ms);
  // Cancel may race with a callback already running, so one extra tick is tolerated. The second
  // check proves ticking then stops for good.
  EXPECT_LE(Log.Count(), AtCancel + 1);  // at most a tick that was already under way
  const size_t Settled = Log.Count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Log.Count(), Settled);
}

TEST(TimerThreadTest, ResetRestartsThePeriod) {
  TTickLog Log;
  TTimerThread Timer;
  Timer.SetOnTimer([&] { Log.Add(); });
  Timer.Start();
  Timer.ResetTimer(300, false);
  std::this_thread::sleep_for(100ms);
  const auto SecondReset = TClock::now();
  // This reset comes 100 ms into a 300 ms period. Had it not restarted the period, the next tick
  // would come about 200 ms after it.
  Timer.ResetTimer(300, false);
  // The first tick after the second reset comes a whole period after it.
  size_t First = 0;
  const auto Deadline = SecondReset + 3s;
  for (;;) {
    while (First < Log.Count() && Log.At(First) < SecondReset) ++First;
    if (First < Log.Count() || TClock::now() > Deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_LT(First, Log.Count());
  EXPECT_GE(MsBetween(SecondReset, Log.At(First)), 299.0);
}

TEST(TimerThreadTest, ExceptionInOnTimerDoesNotStopTheTicking) {
  std::atomic<int> Calls{0};
  TTimerThread Timer;
  Timer.SetOnTimer([&] {
    ++Calls;
    throw std::runtime_error("tick failed");
  });
  Timer.Start();
  // Every call throws, so reaching three calls with a 20 ms period shows the thread outlives each
  // exception.
  Timer.ResetTimer(20, true);
  const auto Start = TClock::now();
  while (Calls < 3 && TClock::now() - Start < 2s) std::this_thread::sleep_for(5ms);
  EXPECT_GE(Calls, 3);
  Timer.Shutdown();
  // After Shutdown, Finished reports that the thread has ended.
  EXPECT_TRUE(Timer.Finished());
}

TEST(TimerThreadTest, NonPositiveDurationMeansNoTicking) {
  std::atomic<int> Calls{0};
  TTimerThread Timer;
  Timer.SetOnTimer([&] { ++Calls; });
  Timer.Start();
  // A negative period is stored as 0, and without run-now nothing ever fires.
  Timer.ResetTimer(-5, false);
  EXPECT_EQ(Timer.Duration(), 0);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(Calls, 0);
}

TEST(TimerThreadTest, NeverStartedTimerIsDestroyedCleanly) {
  TTimerThread Timer;
  // ResetTimer is called before Start, so destruction must cope with no thread ever having run.
  Timer.ResetTimer(10, true);
}
