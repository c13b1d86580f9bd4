// Lock contracts the compiler checks: clang's thread-safety analysis macros, and mutex wrappers that carry
// them (libstdc++'s std::mutex carries none, so fields guarded by a plain std::mutex cannot be checked).
//
// Under clang with -Wthread-safety a field marked GUARDED_BY(FLock) may only be touched while FLock is held,
// and a function marked REQUIRES(FLock) only called with it held; the macros expand to nothing under other
// compilers. The analysis follows locks taken through the annotated members and guards below; a
// std::lock_guard<TMutex> still compiles but is invisible to it, so checked code uses TLockGuard and
// TMutexLock. The analysis does not model recursion (TRecursiveMutex) or waits inside predicates of condition
// variables: write the waiting loop in the function that holds the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QN_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex").
#define CAPABILITY(x) QN_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY QN_THREAD_ANNOTATION(scoped_lockable)
// Field readable and writable only under lock x.
#define GUARDED_BY(x) QN_THREAD_ANNOTATION(guarded_by(x))
// The pointee of a pointer field is guarded by lock x (the pointer itself is not).
#define PT_GUARDED_BY(x) QN_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order between locks of one object.
#define ACQUIRED_BEFORE(...) QN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the locks.
#define REQUIRES(...) QN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the locks (or, without arguments, the object it is a member of) and returns holding
// them.
#define ACQUIRE(...) QN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases locks the caller held.
#define RELEASE(...) QN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the first argument (true or false).
#define TRY_ACQUIRE(...) QN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) QN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis that the lock is held here (checked at run time by the function, if at all).
#define ASSERT_CAPABILITY(x) QN_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to lock x (a getter through which others name it).
#define RETURN_CAPABILITY(x) QN_THREAD_ANNOTATION(lock_returned(x))
// The body is not checked: for code whose locking the analysis cannot follow. Say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS QN_THREAD_ANNOTATION(no_thread_safety_analysis)

class TMutexLock;

// std::mutex with the annotations. The lower-case members make it a standard Lockable, so standard guards and
// std::condition_variable_any accept it.
class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  friend class TMutexLock;
  std::mutex FMutex;
};

// std::recursive_mutex with the annotations. The analysis treats it as a plain lock: taking it again on the
// thread that holds it is reported, so code that relies on recursion must not let the analysis see both.
class CAPABILITY("mutex") TRecursiveMutex {
 public:
  TRecursiveMutex() = default;
  TRecursiveMutex(const TRecursiveMutex&) = delete;
  TRecursiveMutex& operator=(const TRecursiveMutex&) = delete;

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// Holds a TMutex or TRecursiveMutex for its scope. With std::adopt_lock it takes over a lock the caller
// already holds (for a lock taken conditionally, e.g. by try_lock) and releases it at the end of the scope.
// A lock that many readers may hold at once and a writer alone. A waiting writer stops new readers, so that
// a steady stream of readers cannot keep writers out.
class CAPABILITY("mutex") TSharedMutex {
 public:
  TSharedMutex() = default;
  TSharedMutex(const TSharedMutex&) = delete;
  TSharedMutex& operator=(const TSharedMutex&) = delete;

  void lock() ACQUIRE() {
    std::unique_lock<std::mutex> Guard(FState);
    ++FWritersWaiting;
    FChanged.wait(Guard, [this] { return !FWriting && FReaders == 0; });
    --FWritersWaiting;
    FWriting = true;
  }
  void unlock() RELEASE() {
    {
      std::lock_guard<std::mutex> Guard(FState);
      FWriting = false;
    }
    FChanged.notify_all();
  }
  void lock_shared() ACQUIRE_SHARED() {
    std::unique_lock<std::mutex> Guard(FState);
    FChanged.wait(Guard, [this] { return !FWriting && FWritersWaiting == 0; });
    ++FReaders;
  }
  void unlock_shared() RELEASE_SHARED() {
    bool Last;
    {
      std::lock_guard<std::mutex> Guard(FState);
      Last = --FReaders == 0;
    }
    if (Last) FChanged.notify_all();
  }

 private:
  std::mutex FState;  // guards the three counts below
  std::condition_variable FChanged;
  int FReaders = 0;
  int FWritersWaiting = 0;
  bool FWriting = false;
};

template <typename TLockable>
class SCOPED_CAPABILITY TSharedLockGuard {
 public:
  explicit TSharedLockGuard(TLockable& Mutex) ACQUIRE_SHARED(Mutex) : FMutex(Mutex) { FMutex.lock_shared(); }
  ~TSharedLockGuard() RELEASE() { FMutex.unlock_shared(); }
  TSharedLockGuard(const TSharedLockGuard&) = delete;
  TSharedLockGuard& operator=(const TSharedLockGuard&) = delete;

 private:
  TLockable& FMutex;
};

template <typename TLockable>
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TLockable& Mutex) ACQUIRE(Mutex) : FMutex(Mutex) { FMutex.lock(); }
  TLockGuard(TLockable& Mutex, std::adopt_lock_t) REQUIRES(Mutex) : FMutex(Mutex) {}
  ~TLockGuard() RELEASE() { FMutex.unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TLockable& FMutex;
};

// Holds a TMutex for its scope, may let it go and take it again, and waits on a std::condition_variable with
// it (the wait releases the lock and holds it again when it returns, so guarded fields may be read right
// after).
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& Mutex) ACQUIRE(Mutex) : FLock(Mutex.FMutex) {}
  ~TMutexLock() RELEASE() {}
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  void Lock() ACQUIRE() { FLock.lock(); }
  void Unlock() RELEASE() { FLock.unlock(); }

  // Waits until notified (or woken spuriously: callers loop on their condition).
  void Wait(std::condition_variable& Condition) { Condition.wait(FLock); }
  // Waits until notified or Deadline; false when the deadline passed.
  template <typename TClock, typename TDuration>
  bool WaitUntil(std::condition_variable& Condition,
                 const std::chrono::time_point<TClock, TDuration>& Deadline) {
    return Condition.wait_until(FLock, Deadline) == std::cv_status::no_timeout;
  }
  // Waits until notified or Timeout has passed; false on time-out.
  template <typename TRep, typename TPeriod>
  bool WaitFor(std::condition_variable& Condition, const std::chrono::duration<TRep, TPeriod>& Timeout) {
    return Condition.wait_for(FLock, Timeout) == std::cv_status::no_timeout;
  }

  // The standard lock underneath, for interfaces that want one. Waiting through it is invisible to the
  // analysis, which is what the members above are for.
  std::unique_lock<std::mutex>& Native() { return FLock; }

 private:
  std::unique_lock<std::mutex> FLock;
};
