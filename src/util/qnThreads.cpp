/*
 * An auto-reset event built on a mutex and a condition variable, a thread base that runs a virtual
 * Execute on a std::thread, and a worker that loops on the event. Terminate sets the stop flag and
 * then calls TerminatedSet, which in TSignalThread sets the event, so a worker blocked in Wait
 * wakes, sees the flag and leaves its loop; WaitFor then joins it. Run catches what Execute throws
 * and keeps the message for FatalError.
 */
#include "qnThreads.h"

#include <pthread.h>

#include <chrono>
#include <exception>

// --- TAutoResetEvent

void TAutoResetEvent::Set() {
  {
    // FSignaled changes under FLock, so a waiter cannot test it and block between the change and
    // the notify.
    std::lock_guard<std::mutex> Guard(FLock);
    FSignaled = true;
  }
  // Notifying after the lock is released keeps the woken thread from blocking at once on FLock;
  // one waiter is enough because each Set releases only one wait.
  FCondition.notify_one();
}

void TAutoResetEvent::Reset() {
  std::lock_guard<std::mutex> Guard(FLock);
  FSignaled = false;
}

void TAutoResetEvent::Wait() {
  std::unique_lock<std::mutex> Guard(FLock);
  // The predicate covers a Set made before this call, and spurious wake-ups.
  FCondition.wait(Guard, [this] { return FSignaled; });
  FSignaled = false;
}

bool TAutoResetEvent::WaitFor(int64_t TimeoutMs) {
  if (TimeoutMs < 0) {
    Wait();
    return true;
  }
  std::unique_lock<std::mutex> Guard(FLock);
  // On time-out the predicate's false is returned and FSignaled is left untouched; a TimeoutMs of
  // 0 only tests it once.
  if (!FCondition.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [this] { return FSignaled; }))
    return false;
  FSignaled = false;
  return true;
}

// --- TqnThread

namespace {

// At most 15 bytes, not ending inside a UTF-8 sequence.
std::string ShortThreadName(const std::string& Name) {
  if (Name.size() <= 15) return Name;
  size_t Length = 15;
  while (Length > 0 && (static_cast<uint8_t>(Name[Length]) & 0xC0) == 0x80) --Length;
  return Name.substr(0, Length);
}

}  // namespace

TqnThread::TqnThread(std::string Name) : FName(std::move(Name)) {}

TqnThread::~TqnThread() {
  Terminate();
  // TerminatedSet called here is the base's empty version, because the derived part is already
  // destroyed.
  WaitFor();
}

void TqnThread::NameCurrentThread(const std::string& Name) {
  if (!Name.empty()) pthread_setname_np(pthread_self(), ShortThreadName(Name).c_str());
}

void TqnThread::Start() {
  std::lock_guard<std::mutex> Guard(FLock);
  // The exchange under FLock makes any later Start return without creating a second thread.
  if (FStarted.exchange(true)) return;
  FThread = std::thread([this] { Run(); });
}

void TqnThread::Run() {
  NameCurrentThread(Name());
  try {
    Execute();
  } catch (const std::exception& Error) {
    std::lock_guard<std::mutex> Guard(FLock);
    // An empty what() is replaced, so a non-empty FatalError always means an exception ended
    // Execute.
    FFatalError = Error.what()[0] != '\0' ? Error.what() : "exception";
  } catch (...) {
    std::lock_guard<std::mutex> Guard(FLock);
    FFatalError = "unknown exception";
  }
  // Stored after the message, so once Finished is true FatalError already holds it.
  FFinished.store(true, std::memory_order_release);
}

void TqnThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  TerminatedSet();
}

void TqnThread::WaitFor() {
  std::lock_guard<std::mutex> JoinGuard(FJoinLock);
  std::thread::id Id;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (!FThread.joinable()) return;
    Id = FThread.get_id();
  }
  // Joining its own thread would throw, so a call from the worker itself returns.
  if (Id == std::this_thread::get_id()) return;
  // FThread is only assigned once, by Start, before it became joinable; joining outside FLock lets the thread
  // still take FLock on its way out.
  FThread.join();
}

std::string TqnThread::Name() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FName;
}

void TqnThread::SetName(const std::string& Name) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (Name == FName) return;
  FName = Name;
  // Only a thread that is still inside Execute is renamed.
  if (FThread.joinable() && !FFinished.load(std::memory_order_acquire)) {
    pthread_setname_np(FThread.native_handle(), ShortThreadName(Name).c_str());
  }
}

std::string TqnThread::FatalError() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FFatalError;
}

uint32_t TqnThread::CommittedStackSize() {
  pthread_attr_t Attr;
  if (pthread_getattr_np(pthread_self(), &Attr) != 0) return 0;
  void* Base = nullptr;
  size_t Size = 0;
  const int Result = pthread_attr_getstack(&Attr, &Base, &Size);
  // The attributes filled by pthread_getattr_np are destroyed before either result is returned.
  pthread_attr_destroy(&Attr);
  if (Result != 0) return 0;
  return Size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(Size);
}

// --- TSignalThread

TSignalThread::TSignalThread(std::string Name, bool CreateSuspended) : TqnThread(std::move(Name)) {
  if (!CreateSuspended) Start();
}

TSignalThread::~TSignalThread() { Shutdown(); }

void TSignalThread::SignalStart() {
  if (!Terminated()) FEvent.Set();
}

void TSignalThread::Shutdown() {
  if (!Terminated()) Terminate();
  WaitFor();
}

void TSignalThread::Execute() {
  ThreadStarting();
  while (!Terminated()) {
    FEvent.Wait();
    // A wake-up caused by Terminate's Set does not run the job; the loop condition then ends the
    // thread.
    if (Terminated() || !FOnExecute) continue;
    FExecuting.store(true, std::memory_order_release);
    try {
      FOnExecute(*this);
    } catch (...) {
      // The job's failure is its own to report; the worker waits for the next signal.
    }
    FExecuting.store(false, std::memory_order_release);
  }
  ThreadEnding();
}
