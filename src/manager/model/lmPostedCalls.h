// Calls handed from any thread to the thread that owns a hidden object (the window's thread), run there in
// posting order.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "qnThreadSafety.h"

class QEvent;

// The hand-off goes through FLock rather than through Qt's event queue alone: Qt's queue is locked inside the
// library, where the thread sanitizer cannot see it, and what a call captured (a page, a list, a text) would
// look unsynchronised between the thread that made it and the window that frees it. Qt only carries a wake-up
// event with nothing of ours in it.
//
// Thread safety: Post may be called from any thread; the object is made and destroyed on the thread the
// calls run on, and destroying it drops the calls not yet run (freeing what they captured).
class TPostedCalls {
 public:
  TPostedCalls();
  ~TPostedCalls();
  TPostedCalls(const TPostedCalls&) = delete;
  TPostedCalls& operator=(const TPostedCalls&) = delete;

  void Post(std::function<void()> Call);

 private:
  class TReceiver;
  bool IsWakeUp(const QEvent& Event);
  void RunPending();

  TMutex FLock;
  std::deque<std::function<void()>> FCalls GUARDED_BY(FLock);
  std::unique_ptr<TReceiver> FReceiver;  // lives on the target thread; its wake-up events run the calls
};
