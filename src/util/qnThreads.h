// Thread bases: a named thread with a cooperative stop flag, an event that resets itself when it releases a
// waiter, and a worker that runs one job each time it is signalled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// An event that is either set or not; releasing a waiter resets it, so one Set releases at most one wait, and
// any number of Sets before that wait count as one.
//
// Thread safety: every member may be called from any thread; FLock guards FSignaled. Set happens-before the
// return of the wait it releases, so fields written before Set are seen by the woken thread.
class TAutoResetEvent {
 public:
  explicit TAutoResetEvent(bool InitiallySet = false) : FSignaled(InitiallySet) {}

  void Set();
  void Reset();
  // Waits without time limit until the event is set, then resets it.
  void Wait();
  // Waits at most TimeoutMs (< 0: without limit); true when the event was set (and is now reset), false on
  // time-out.
  bool WaitFor(int64_t TimeoutMs);

 private:
  std::mutex FLock;
  std::condition_variable FCondition;
  bool FSignaled;  // guarded by FLock
};

// A thread that carries a name for debuggers and tools (ps, gdb, /proc: at most 15 bytes are shown, cut at a
// character boundary) and a stop flag that Execute polls.
//
// A derived class starts the thread with Start at the end of its own constructor (a base constructor cannot
// start it: Execute would run before the derived object exists), and stops it in its own destructor with
// Terminate and WaitFor; the destructor here only does that as a last resort, when the derived part is gone.
// An exception that escapes Execute ends the thread quietly; FatalError keeps its message.
//
// Thread safety: Start, Terminate, Terminated, WaitFor, SetName and Name may be called from any thread;
// FLock guards FThread, FName and FFatalError.
class TqnThread {
 public:
  explicit TqnThread(std::string Name = {});
  virtual ~TqnThread();
  TqnThread(const TqnThread&) = delete;
  TqnThread& operator=(const TqnThread&) = delete;

  // Starts the thread, which first names itself; does nothing when it was started before.
  void Start();
  void Resume() { Start(); }
  // Tells Execute to stop, then runs TerminatedSet (on the calling thread).
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Started() const { return FStarted.load(std::memory_order_acquire); }
  // True once Execute has returned (or thrown).
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  // Waits without time limit for the thread to end. Returns at once when it was never started or when called
  // on the thread itself.
  void WaitFor();
  void WaitForEx() { WaitFor(); }

  std::string Name() const;
  // Stores the name and renames the running thread.
  void SetName(const std::string& Name);
  // The message of an exception that ended Execute; empty when none did.
  std::string FatalError() const;

  // The size of the calling thread's stack in bytes, as the thread library reports it.
  static uint32_t CommittedStackSize();
  // Gives the calling thread a name for debuggers (cut to 15 bytes at a character boundary).
  static void NameCurrentThread(const std::string& Name);

 protected:
  virtual void Execute() = 0;
  // Runs after the stop flag is set; a derived class wakes whatever Execute waits on.
  virtual void TerminatedSet() {}

 private:
  void Run();

  mutable std::mutex FLock;
  std::thread FThread;      // guarded by FLock
  std::string FName;        // guarded by FLock
  std::string FFatalError;  // guarded by FLock
  std::mutex FJoinLock;     // serialises joins; taken before FLock
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
};

// A worker thread that runs OnExecute once each time it is signalled. Signals that arrive while the job runs
// lead to exactly one further run. Exceptions from the job are discarded and the thread waits on.
//
// Thread safety: SignalStart, Shutdown and Executing may be called from any thread. OnExecute is assigned by
// the owner before the first signal and runs on the worker thread; it does its own locking of shared data.
class TSignalThread : public TqnThread {
 public:
  using TNotifyEvent = std::function<void(TSignalThread& Sender)>;

  // Starts the thread at once unless CreateSuspended; a derived class that overrides the hooks passes true
  // and calls Start at the end of its own constructor.
  explicit TSignalThread(std::string Name, bool CreateSuspended = false);
  // Shutdown.
  ~TSignalThread() override;

  void SetOnExecute(TNotifyEvent OnExecute) { FOnExecute = std::move(OnExecute); }
  // True while OnExecute runs.
  bool Executing() const { return FExecuting.load(std::memory_order_acquire); }
  // Asks for one run of the job; nothing happens once the thread has been told to terminate.
  void SignalStart();
  // Tells the thread to terminate, wakes it and waits for it to end (a job that runs is finished first).
  void Shutdown();

 protected:
  void Execute() override;
  void TerminatedSet() override { FEvent.Set(); }
  // Run on the worker thread when it starts and when it ends.
  virtual void ThreadStarting() {}
  virtual void ThreadEnding() {}

 private:
  TAutoResetEvent FEvent;
  TNotifyEvent FOnExecute;
  std::atomic<bool> FExecuting{false};
};
