/*
 * Tests the threading helpers. With TAutoResetEvent, one Set releases at most one wait. TqnThread
 * is a named worker that runs its Execute override once and keeps the text of an escaping
 * exception as FatalError. TSignalThread runs its OnExecute callback when signalled and folds
 * signals that arrive during a run into one more run. The tests poll with WaitUntil rather than
 * sleeping for a fixed time.
 */
#include "qnThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "qnStopwatch.h"

using namespace std::chrono_literals;

namespace {

// Polls Condition every millisecond for up to TimeoutMs.
template <typename F>
bool WaitUntil(F Condition, int TimeoutMs = 2000) {
  // The deadline uses steady_clock, so changes to the wall clock do not move it.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records the thread name the OS reports at start, and again once Rename is set or the thread is
// told to stop.
class TNameProbe : public TqnThread {
 public:
  explicit TNameProbe(std::string Name) : TqnThread(std::move(Name)) {}
  // Stopping and joining here ends Execute before the members it writes are destroyed.
  ~TNameProbe() override {
    Terminate();
    WaitFor();
  }
  std::atomic<bool> Named{false};
  // 32 bytes is more than enough for a Linux thread name, which is at most 15 bytes plus the
  // terminator.
  char Seen[32] = {};
  std::atomic<bool> Rename{false};
  char SeenAfterRename[32] = {};

 protected:
  void Execute() override {
    pthread_getname_np(pthread_self(), Seen, sizeof(Seen));
    Named = true;
    while (!Terminated() && !Rename) std::this_thread::sleep_for(1ms);
    pthread_getname_np(pthread_self(), SeenAfterRename, sizeof(SeenAfterRename));
  }
};

class TThrower : public TqnThread {
 public:
  // Starts in the constructor. The destructor waits, so the thread ends before the object is gone.
  TThrower() : TqnThread("Thrower") { Start(); }
  ~TThrower() override { WaitFor(); }

 protected:
  void Execute() override { throw std::runtime_error("boom"); }
};

}  // namespace

TEST(AutoResetEventTest, OneSetReleasesOneWait) {
  TAutoResetEvent Event;
  EXPECT_FALSE(Event.WaitFor(0));
  Event.Set();
  // Two Sets before any wait still release only one wait, so WaitFor(10) below times out.
  Event.Set();
  EXPECT_TRUE(Event.WaitFor(0));
  EXPECT_FALSE(Event.WaitFor(10));
  std::thread Setter([&] {
    std::this_thread::sleep_for(20ms);
    Event.Set();
  });
  EXPECT_TRUE(Event.WaitFor(2000));
  Setter.join();
  // Reset clears the pending Set, so the zero-timeout wait fails.
  Event.Set();
  Event.Reset();
  EXPECT_FALSE(Event.WaitFor(0));
}

TEST(QnThreadTest, NamesItselfCutTo15BytesAndCanBeRenamed) {
  TNameProbe Thread("ReplicationThreadNumberOne");
  EXPECT_FALSE(Thread.Started());
  Thread.Start();
  Thread.Start();  // a second start is harmless
  ASSERT_TRUE(WaitUntil([&] { return Thread.Named.load(); }));
  // The 26-byte name is cut to its first 15 bytes to fit the Linux limit.
  EXPECT_STREQ(Thread.Seen, "ReplicationThre");
  // SetName on a running thread changes the name that the thread itself reads back once Rename is
  // set.
  Thread.SetName("Renamed");
  EXPECT_EQ(Thread.Name(), "Renamed");
  Thread.Rename = true;
  Thread.WaitFor();
  EXPECT_TRUE(Thread.Finished());
  EXPECT_STREQ(Thread.SeenAfterRename, "Renamed");
}

TEST(QnThreadTest, MultiByteNameIsNotCutInsideACharacter) {
  // 14 ASCII bytes then "é" (2 bytes): 16 bytes, so the whole "é" goes.
  TNameProbe Thread("ABCDEFGHIJKLMN\xC3\xA9");
  Thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return Thread.Named.load(); }));
  EXPECT_STREQ(Thread.Seen, "ABCDEFGHIJKLMN");
}

TEST(QnThreadTest, ExceptionEndsTheThreadQuietly) {
  TThrower Thread;
  Thread.WaitFor();
  EXPECT_TRUE(Thread.Finished());
  // The exception's what() text is kept as FatalError.
  EXPECT_EQ(Thread.FatalError(), "boom");
}

TEST(QnThreadTest, CommittedStackSizeIsPlausible) {
  const uint32_t Size = TqnThread::CommittedStackSize();
  // Both the main thread and a std::thread worker report at least 64 KiB.
  EXPECT_GE(Size, 64u * 1024);
  uint32_t OnWorker = 0;
  std::thread Worker([&] { OnWorker = TqnThread::CommittedStackSize(); });
  Worker.join();
  EXPECT_GE(OnWorker, 64u * 1024);
}

TEST(SignalThreadTest, SignalsDuringARunLeadToExactlyOneMoreRun) {
  std::atomic<int> Runs{0};
  std::atomic<bool> Release{false};
  TSignalThread Thread("SignalTest");
  Thread.SetOnExecute([&](TSignalThread& Sender) {
    EXPECT_TRUE(Sender.Executing());
    ++Runs;
    while (Runs == 1 && !Release) std::this_thread::sleep_for(1ms);
  });
  Thread.SignalStart();
  ASSERT_TRUE(WaitUntil([&] { return Thread.Executing(); }));
  Thread.SignalStart();
  Thread.SignalStart();
  Thread.SignalStart();
  Release = true;
  // The three signals fold into one more run: Runs reaches 2 and is still 2 after another 50 ms.
  ASSERT_TRUE(WaitUntil([&] { return Runs == 2 && !Thread.Executing(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Runs, 2);
}

TEST(SignalThreadTest, SurvivesExceptionsAndIgnoresSignalsAfterShutdown) {
  std::atomic<int> Runs{0};
  bool Started = false, Ended = false;
  class THooked : public TSignalThread {
   public:
    THooked(bool& S, bool& E) : TSignalThread("Hooked", true), FS(S), FE(E) { Start(); }
    ~THooked() override { Shutdown(); }

   protected:
    void ThreadStarting() override { FS = true; }
    void ThreadEnding() override { FE = true; }

   private:
    bool& FS;
    bool& FE;
  };
  THooked Thread(Started, Ended);
  Thread.SetOnExecute([&](TSignalThread&) {
    ++Runs;
    // Every run throws, yet the thread keeps serving signals, and the second signal runs it again.
    throw std::runtime_error("job failed");
  });
  Thread.SignalStart();
  ASSERT_TRUE(WaitUntil([&] { return Runs == 1 && !Thread.Executing(); }));
  Thread.SignalStart();
  ASSERT_TRUE(WaitUntil([&] { return Runs == 2 && !Thread.Executing(); }));
  Thread.Shutdown();
  EXPECT_TRUE(Thread.Finished());
  EXPECT_TRUE(Started);
  EXPECT_TRUE(Ended);
  // After Shutdown a signal starts no run, so Runs stays 2.
  Thread.SignalStart();
  Thread.Shutdown();  // a second shutdown returns at once
  EXPECT_EQ(Runs, 2);
}

TEST(SignalThreadTest, ShutdownWithoutAnySignalReturnsPromptly) {
  TqnStopWatch Watch;
  {
    TSignalThread Thread("Idle");
    Thread.SetOnExecute([](TSignalThread&) {});
  }
  // Destroying a thread that was never signalled must not wait for a signal, and it takes under a
  // second.
  EXPECT_LT(Watch.RunningTime(), 1000.0f);
}
