/*
 * Runs work on threads that each wait on their own event. AddWork pops a worker from an idle stack
 * linked through FNext, stores the work in it and sets its event. The worker runs the work and
 * OnFinished, then calls WorkerDone, which either pushes it back on the stack or lets it end when
 * the pool holds more workers than FCount. FChanged wakes the destructor whenever a worker goes
 * idle or ends.
 */
#include "qnThreadPool.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

TWorkerThread::TWorkerThread(TThreadPool& Pool, std::string Name) : TqnThread(std::move(Name)), FPool(Pool) {}

TWorkerThread::~TWorkerThread() {
  Terminate();
  WaitFor();
}

void TWorkerThread::Execute() {
  FPool.WorkerStarted(*this);
  if (FPool.FOnInitThread) FPool.FOnInitThread(*this);
  while (true) {
    FEvent.Wait();
    if (Terminated()) break;
    try {
      // Exceptions from the work and from OnFinished are swallowed, so the worker survives to take
      // more work.
      if (FMethod) FMethod(FData1, FData2, FData3);
    } catch (...) {
    }
    try {
      if (FPool.FOnFinished) FPool.FOnFinished(FData1, FData2, FData3);
    } catch (...) {
    }
    // Cleared before the worker goes idle, so that captured state is released now rather than at
    // the next AddWork.
    FMethod = nullptr;
    if (!FPool.WorkerDone(*this)) break;
  }
  if (FPool.FOnDeInitThread) FPool.FOnDeInitThread(*this);
  FPool.WorkerEnded();
}

TThreadPool::TThreadPool(std::string PoolName, int NumWorkerThreads, int Priority)
    : FPoolName(std::move(PoolName)), FPriority(Priority) {
  {
    TLockGuard<TMutex> Guard(FLock);
    FCPUAffinity = MachineAffinity();
  }
  SetCount(NumWorkerThreads);
}

TThreadPool::~TThreadPool() {
  std::vector<std::unique_ptr<TWorkerThread>> Workers;
  {
    TMutexLock Guard(FLock);
    while (FActiveCount > 0) Guard.Wait(FChanged);
    Workers.swap(FWorkersList);
    FIdle = nullptr;
    FIdleCount = 0;
  }
  // Ended outside the lock: a worker reports its end under it.
  for (auto& Worker : Workers) Worker->Terminate();
  // Destroying each worker calls Terminate and WaitFor, which joins its thread; the worker wakes
  // through TerminatedSet, sees Terminated and leaves its loop.
  Workers.clear();
}

uint64_t TThreadPool::MachineAffinity() {
  const long Processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // 8 processors give (1 << 8) - 1 = 0xFF; 64 or more would overflow the shift, so all bits are
  // set, and a failed query yields processor 0 alone.
  if (Processors >= 64) return ~uint64_t{0};
  return Processors <= 0 ? 1 : (uint64_t{1} << Processors) - 1;
}

bool TThreadPool::AddWork(TWorkMethod Method, void* Data1, void* Data2, void* Data3,
                          const std::string& Name) {
  TLockGuard<TMutex> Guard(FLock);
  TWorkerThread* Worker = FIdle;
  if (Worker == nullptr) return false;
  FIdle = Worker->FNext;
  Worker->FNext = nullptr;
  Worker->FMethod = std::move(Method);
  Worker->FData1 = Data1;
  Worker->FData2 = Data2;
  Worker->FData3 = Data3;
  if (!Name.empty()) Worker->SetName(FPoolName + " (" + Name + ")");
  --FIdleCount;
  ++FActiveCount;
  Worker->FEvent.Set();
  return true;
}

int TThreadPool::Count() const {
  TLockGuard<TMutex> Guard(FLock);
  return FCount;
}

int TThreadPool::IdleCount() const {
  TLockGuard<TMutex> Guard(FLock);
  return FIdleCount;
}

int TThreadPool::ActiveCount() const {
  TLockGuard<TMutex> Guard(FLock);
  return FActiveCount;
}

uint64_t TThreadPool::CPUAffinity() const {
  TLockGuard<TMutex> Guard(FLock);
  return FCPUAffinity;
}

void TThreadPool::SetCount(int Value) {
  std::vector<std::unique_ptr<TWorkerThread>> Ended;
  {
    TLockGuard<TMutex> Guard(FLock);
    if (Value <= 0 || Value == FCount) return;
    // Workers that ended as surplus are joined here, outside the lock.
    for (auto It = FWorkersList.begin(); It != FWorkersList.end();) {
      if ((*It)->Finished()) {
        Ended.push_back(std::move(*It));
        It = FWorkersList.erase(It);
      } else {
        ++It;
      }
    }
    // Only missing workers are added; a lower Value just lowers FCount, and WorkerDone ends the
    // surplus as each finishes its work.
    while (FIdleCount + FActiveCount < Value) {
      auto Worker = std::make_unique<TWorkerThread>(*this, FPoolName);
      Worker->FNext = FIdle;
      FIdle = Worker.get();
      ++FIdleCount;
      Worker->Start();
      FWorkersList.push_back(std::move(Worker));
    }
    FCount = Value;
  }
}

void TThreadPool::SetCPUAffinity(uint64_t Mask) {
  TLockGuard<TMutex> Guard(FLock);
  Mask &= MachineAffinity();
  if (Mask == 0 || Mask == FCPUAffinity) return;
  FCPUAffinity = Mask;
  for (auto& Worker : FWorkersList) ApplyAffinity(*Worker);
}

void TThreadPool::ApplyAffinity(TWorkerThread& Worker) {
  if (!Worker.FHandleSet || Worker.Finished()) return;
  cpu_set_t Set;
  CPU_ZERO(&Set);
  for (int Cpu = 0; Cpu < 64; ++Cpu)
    if (FCPUAffinity & (uint64_t{1} << Cpu)) CPU_SET(Cpu, &Set);
  pthread_setaffinity_np(Worker.FHandle, sizeof(Set), &Set);
}

void TThreadPool::WorkerStarted(TWorkerThread& Worker) {
  ++FWorkers;
  // setpriority with a thread ID sets the nice value of this thread alone on Linux.
  if (FPriority != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), FPriority);
  TLockGuard<TMutex> Guard(FLock);
  Worker.FHandle = pthread_self();
  Worker.FHandleSet = true;
  // Only a mask narrower than the whole machine is applied to the new thread.
  if (FCPUAffinity != MachineAffinity()) ApplyAffinity(Worker);
}

bool TThreadPool::WorkerDone(TWorkerThread& Worker) {
  {
    TLockGuard<TMutex> Guard(FLock);
    --FActiveCount;
    // The worker still counts itself: with FCount 2, no other active worker and 2 idle, 0 + 1 + 2
    // = 3 > 2, so it ends instead of going idle.
    if (FActiveCount + 1 + FIdleCount > FCount) {
      Worker.FHandleSet = false;
      FChanged.notify_all();
      return false;
    }
    Worker.FNext = FIdle;
    FIdle = &Worker;
    ++FIdleCount;
    FChanged.notify_all();
  }
  // Runs after the lock is released, so the callback may call AddWork.
  try {
    if (FOnWorkerIdle) FOnWorkerIdle(Worker);
  } catch (...) {
  }
  return true;
}

void TThreadPool::WorkerEnded() {
  TLockGuard<TMutex> Guard(FLock);
  --FWorkers;
  FChanged.notify_all();
}
