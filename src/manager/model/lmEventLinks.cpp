/*
 * Calls a list of owner-keyed callbacks from last to first, releasing the lock during each call so
 * a callback may add or remove links. While any Notify runs, Remove and Clear only empty slots and
 * set FChanged, and the outermost Notify then compacts the list. FActiveItems records which owner
 * runs on which thread, so Remove from another thread can wait for it.
 */
#include "lmEventLinks.h"

#include <algorithm>
#include <chrono>

void TEventLinks::Notify(int State, void* Data) {
  TMutexLock Guard(FLock);
  // An open update drops the notification; EndUpdate does not replay it.
  if (FUpdateCount > 0) return;
  ++FNotifyCount;
  for (int I = static_cast<int>(FItems.size()) - 1; I >= 0; --I) {
    if (I >= static_cast<int>(FItems.size())) continue;
    TSlot& Slot = FItems[static_cast<size_t>(I)];
    if (Slot.Owner == nullptr || !Slot.Link) continue;
    // Owner and Link are copied before unlocking because an Add during the call may reallocate
    // FItems and leave a slot reference dangling.
    const void* Owner = Slot.Owner;
    const TEventLinkProc Link = Slot.Link;
    FActiveItems.push_back({Owner, std::this_thread::get_id()});
    Guard.Unlock();
    try {
      Link(State, Data);
    } catch (...) {
      // A failing window handler must not keep the other subscribers from hearing about the change.
    }
    Guard.Lock();
    // The newest matching entry is removed, so nested notifications on one thread unwind in order;
    // std::next(...).base() turns the reverse iterator into one naming the same element.
    const auto Mine = std::find_if(FActiveItems.rbegin(), FActiveItems.rend(), [&](const TActive& Active) {
      return Active.Owner == Owner && Active.Thread == std::this_thread::get_id();
    });
    if (Mine != FActiveItems.rend()) FActiveItems.erase(std::next(Mine).base());
  }
  if (--FNotifyCount == 0 && FChanged) DropEmptied();
}

void TEventLinks::BeginUpdate() {
  TLockGuard Guard(FLock);
  ++FUpdateCount;
}

void TEventLinks::EndUpdate() {
  TLockGuard Guard(FLock);
  if (FUpdateCount > 0) --FUpdateCount;
}

void TEventLinks::Add(const void* Owner, TEventLinkProc Link) {
  TLockGuard Guard(FLock);
  FItems.push_back({Owner, std::move(Link)});
}

void TEventLinks::AddNoDupe(const void* Owner, TEventLinkProc Link) {
  TLockGuard Guard(FLock);
  if (FindLocked(Owner) < 0) FItems.push_back({Owner, std::move(Link)});
}

void TEventLinks::Remove(const void* Owner) {
  TMutexLock Guard(FLock);
  for (;;) {
    // A call running on this thread is not waited for: the caller may be that very subscriber, and
    // waiting would never end.
    const bool RunningElsewhere =
        std::any_of(FActiveItems.begin(), FActiveItems.end(), [&](const TActive& Active) {
          return Active.Owner == Owner && Active.Thread != std::this_thread::get_id();
        });
    if (!RunningElsewhere) break;
    Guard.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Guard.Lock();
  }
  const int Index = FindLocked(Owner);
  if (Index < 0) return;
  if (FNotifyCount > 0) {
    // Notify walks the list by index; the slot stays until the outermost notification has ended.
    FItems[static_cast<size_t>(Index)].Owner = nullptr;
    FItems[static_cast<size_t>(Index)].Link = nullptr;
    FChanged = true;
  } else {
    FItems.erase(FItems.begin() + Index);
  }
}

void TEventLinks::Clear() {
  TLockGuard Guard(FLock);
  if (FNotifyCount > 0) {
    for (TSlot& Slot : FItems) Slot = TSlot();
    FChanged = true;
  } else {
    FItems.clear();
  }
}

int TEventLinks::Count() {
  TLockGuard Guard(FLock);
  return static_cast<int>(
      std::count_if(FItems.begin(), FItems.end(), [](const TSlot& Slot) { return Slot.Owner; }));
}

int TEventLinks::FindLocked(const void* Owner) {
  for (size_t I = 0; I < FItems.size(); ++I)
    if (FItems[I].Owner == Owner && Owner != nullptr) return static_cast<int>(I);
  return -1;
}

void TEventLinks::DropEmptied() {
  FItems.erase(
      std::remove_if(FItems.begin(), FItems.end(), [](const TSlot& Slot) { return Slot.Owner == nullptr; }),
      FItems.end());
  FChanged = false;
}
