#include "lmPostedCalls.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

class TPostedCalls::TReceiver : public QObject {
 public:
  explicit TReceiver(TPostedCalls& Owner) : FOwner(Owner) {}
  bool event(QEvent* Event) override {
    if (!FOwner.IsWakeUp(*Event)) return QObject::event(Event);
    FOwner.RunPending();
    return true;
  }

 private:
  TPostedCalls& FOwner;
};

TPostedCalls::TPostedCalls() : FReceiver(std::make_unique<TReceiver>(*this)) {}

TPostedCalls::~TPostedCalls() {
  // Its wake-up events go with it; the calls still queued are freed with the queue.
  FReceiver.reset();
}

void TPostedCalls::Post(std::function<void()> Call) {
  QEvent* WakeUp = nullptr;
  {
    // The wake-up is made under the lock too, and looked at only after taking it (IsWakeUp).
    TLockGuard Guard(FLock);
    FCalls.push_back(std::move(Call));
    WakeUp = new QEvent(QEvent::User);
  }
  QCoreApplication::postEvent(FReceiver.get(), WakeUp);
}

bool TPostedCalls::IsWakeUp(const QEvent& Event) {
  TLockGuard Guard(FLock);
  return Event.type() == QEvent::User;
}

void TPostedCalls::RunPending() {
  // One wake-up per call, but a wake-up runs whatever is queued: a later one may find nothing.
  std::deque<std::function<void()>> Calls;
  {
    TLockGuard Guard(FLock);
    Calls.swap(FCalls);
  }
  for (std::function<void()>& Call : Calls) {
    Call();
    // Freed here, on this thread, before the next call runs.
    Call = nullptr;
  }
}
