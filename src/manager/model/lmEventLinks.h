// The subscriber list through which a client model tells its window what happened: numbered notifications
// with a data object, called from the last subscriber to the first.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "qnThreadSafety.h"

// A subscriber: State is the notification code, Data the object it names (see the client's codes).
using TEventLinkProc = std::function<void(int State, void* Data)>;

// Thread safety: every member may be called from any thread. Subscribers are called without FLock held, so a
// subscriber may add or remove links, itself included; Remove from another thread waits until the link's
// running call has returned, so that a subscriber's object may be freed right after Remove. Shared through
// std::shared_ptr.
class TEventLinks {
 public:
  // Holds the list still (no subscriber is called meanwhile from another thread's Notify start).
  void Lock() ACQUIRE(FLock) { FLock.lock(); }
  void UnLock() RELEASE(FLock) { FLock.unlock(); }

  // Calls every subscriber from the last to the first, unless an update is open. A subscriber that throws
  // does not stop the others.
  void Notify(int State, void* Data);
  void BeginUpdate();
  // Not below 0.
  void EndUpdate();
  // Links are told apart by Owner (one link per owner object).
  void Add(const void* Owner, TEventLinkProc Link);
  // Adds only when Owner has no link yet.
  void AddNoDupe(const void* Owner, TEventLinkProc Link);
  // Waits while another thread runs Owner's link, then drops it; unknown owners are ignored.
  void Remove(const void* Owner);
  void Clear();
  int Count();

 private:
  struct TSlot {
    const void* Owner = nullptr;  // null: emptied during a notification, dropped after it
    TEventLinkProc Link;
  };
  struct TActive {
    const void* Owner;
    std::thread::id Thread;
  };

  int FindLocked(const void* Owner) REQUIRES(FLock);
  void DropEmptied() REQUIRES(FLock);

  TMutex FLock;
  std::vector<TSlot> FItems GUARDED_BY(FLock);
  int FUpdateCount GUARDED_BY(FLock) = 0;
  bool FChanged GUARDED_BY(FLock) = false;  // a slot was emptied during a notification
  int FNotifyCount GUARDED_BY(FLock) = 0;
  std::vector<TActive> FActiveItems GUARDED_BY(FLock);
};
