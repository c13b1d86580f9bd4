// A fixed set of worker threads that each run one piece of work handed to them while they are idle.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qnThreadSafety.h"
#include "qnThreads.h"

class TThreadPool;

// One worker of a TThreadPool. It waits for its event, runs the work stored in it, reports to the pool and
// goes back on the pool's idle stack (or ends, when the pool has more workers than it wants).
//
// Thread safety: FMethod and FData* are written by TThreadPool::AddWork while the worker is idle (under the
// pool's lock) and read by the worker after its event released it, which orders the two; FNext and FHandle
// are guarded by the pool's FLock.
class TWorkerThread : public TqnThread {
 public:
  using TWorkMethod = std::function<void(void* Data1, void* Data2, void* Data3)>;

  TWorkerThread(TThreadPool& Pool, std::string Name);
  ~TWorkerThread() override;

 protected:
  void Execute() override;
  void TerminatedSet() override { FEvent.Set(); }

 private:
  friend class TThreadPool;
  TWorkMethod FMethod;
  void* FData1 = nullptr;
  void* FData2 = nullptr;
  void* FData3 = nullptr;
  TAutoResetEvent FEvent;
  TWorkerThread* FNext = nullptr;  // idle-stack link
  pthread_t FHandle{};             // set by the thread itself when it starts
  bool FHandleSet = false;
  TThreadPool& FPool;  // owner
};

// Thread safety: every member may be called from any thread except the destructor, which must not run on a
// worker. FLock guards the worker list, the idle stack and the counters; callbacks are assigned before the
// first AddWork and run on worker threads without FLock held. A caller that holds its own lock when it calls
// AddWork takes it before FLock.
class TThreadPool {
 public:
  using TWorkMethod = TWorkerThread::TWorkMethod;
  using TFinishedEvent = std::function<void(void* Data1, void* Data2, void* Data3)>;
  using TThreadEvent = std::function<void(TWorkerThread& Thread)>;

  // Priority is a nice value for the workers (0: the process's own).
  TThreadPool(std::string PoolName, int NumWorkerThreads, int Priority = 0);
  // Waits until every worker is idle, then ends them all.
  ~TThreadPool();
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  // Hands the work to the most recently idled worker; false (nothing queued) when none is idle. A given
  // Name renames the worker to PoolName + " (" + Name + ")".
  bool AddWork(TWorkMethod Method, void* Data1, void* Data2, void* Data3, const std::string& Name = {})
      EXCLUDES(FLock);

  void Lock() ACQUIRE(FLock) { FLock.lock(); }
  void Unlock() RELEASE(FLock) { FLock.unlock(); }

  int Count() const EXCLUDES(FLock);
  // Only a positive value different from the current one acts: missing workers are created at once,
  // surplus workers end when they finish their current work.
  void SetCount(int Value) EXCLUDES(FLock);
  int IdleCount() const EXCLUDES(FLock);
  int ActiveCount() const EXCLUDES(FLock);
  // Worker threads that are alive.
  int Workers() const { return FWorkers.load(); }
  uint64_t CPUAffinity() const EXCLUDES(FLock);
  // Masked to the machine's processors; a changed mask is applied to every worker.
  void SetCPUAffinity(uint64_t Mask) EXCLUDES(FLock);

  void SetOnFinished(TFinishedEvent Event) { FOnFinished = std::move(Event); }
  void SetOnWorkerIdle(TThreadEvent Event) { FOnWorkerIdle = std::move(Event); }
  void SetOnInitThread(TThreadEvent Event) { FOnInitThread = std::move(Event); }
  void SetOnDeInitThread(TThreadEvent Event) { FOnDeInitThread = std::move(Event); }

  // Bit i for each processor i of the machine (at most 64).
  static uint64_t MachineAffinity();

 private:
  friend class TWorkerThread;
  // Called by a worker after its work and OnFinished: back on the idle stack (true) or end (false).
  bool WorkerDone(TWorkerThread& Worker) EXCLUDES(FLock);
  void WorkerStarted(TWorkerThread& Worker) EXCLUDES(FLock);
  void WorkerEnded() EXCLUDES(FLock);
  void ApplyAffinity(TWorkerThread& Worker) REQUIRES(FLock);

  mutable TMutex FLock;
  std::condition_variable FChanged;  // a worker went idle or ended; waited on with FLock
  std::vector<std::unique_ptr<TWorkerThread>> FWorkersList GUARDED_BY(FLock);
  TWorkerThread* FIdle GUARDED_BY(FLock) = nullptr;
  int FIdleCount GUARDED_BY(FLock) = 0;
  int FActiveCount GUARDED_BY(FLock) = 0;
  int FCount GUARDED_BY(FLock) = 0;
  uint64_t FCPUAffinity GUARDED_BY(FLock) = 0;
  const std::string FPoolName;
  const int FPriority;
  std::atomic<int> FWorkers{0};
  TFinishedEvent FOnFinished;
  TThreadEvent FOnDeInitThread;
  TThreadEvent FOnInitThread;
  TThreadEvent FOnWorkerIdle;
};
