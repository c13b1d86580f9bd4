// A copy in memory of the live subclips, in the order of the name-sorted clip listing, that answers the most
// common searches - no criteria, or parts of names and recall IDs, sorted by name - without a pass over the
// catalogue for every request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lmSearch.h"

// The copy is taken by a thread of its own, which reads the live subclips in the order of the name index, and
// is replaced when the catalogue has changed and a search asks for it. A copy answers only while no write has
// been committed in this process since it was taken (TFbTransaction::WriteCommits; the server is the only
// process that opens its catalogue), and only criteria whose meaning it reproduces to the letter: texts of
// printable ASCII characters matched against names and recall IDs that are printable ASCII too. Any other
// search, and every search while the copy is out of date, goes to the catalogue's own queries.
//
// Thread safety: every member may be called from any thread. FLock guards FCurrent, FWanted, FEnabled and
// FStop; a published snapshot is never changed, so a search reads the one it took without holding the lock.
class TSearchIndex {
 public:
  struct TPageRow {
    int64_t SubclipID = 0;       // the clip's primary subclip
    int64_t SearchSubCount = 0;  // its other subclips that match the criteria
  };
  struct TAnswer {
    int64_t Total = 0;       // clips that match
    int32_t StartIndex = 0;  // the page's first row, moved by select or focus
    int64_t Walked = 0;      // the rows counted while looking for the selected or focused clip
    std::vector<TPageRow> Rows;
  };

  // A copy is never taken of more than MaxRows subclips; 0 turns the copy off.
  explicit TSearchIndex(size_t MaxRows);
  ~TSearchIndex();
  TSearchIndex(const TSearchIndex&) = delete;
  TSearchIndex& operator=(const TSearchIndex&) = delete;

  // Answers a "searchclips" request: Fields as read from it, Select its flag, Limit the page size in force.
  // Fields.StartIndex moves as select and focus decide. False, with Fields unchanged, when the copy is out of
  // date or the request is beyond it. Fields.MaxResults must be positive when select or focus apply.
  bool Search(TSearchFields& Fields, bool Select, int32_t Limit, TAnswer& Answer) const;

  // Asks for a new copy when there is none or the catalogue has changed since it was taken; returns at once.
  void Refresh();
  // Refresh, then waits up to TimeoutMs for a current copy; true when there is one.
  bool WaitCurrent(int TimeoutMs);
  // Turns the copy on (the default when MaxRows > 0) or off; off drops the current copy.
  void SetEnabled(bool Value);
  // Ends the loading thread (a load in progress is abandoned); called before the catalogue closes.
  void Shutdown();

  struct TSnapshot;

 private:
  void Run();
  std::shared_ptr<const TSnapshot> Load();
  std::shared_ptr<const TSnapshot> Current() const;

  const size_t FMaxRows;
  mutable std::mutex FLock;
  std::condition_variable FWake;              // FWanted, FStop or a new copy
  std::shared_ptr<const TSnapshot> FCurrent;  // guarded by FLock
  bool FWanted = false;                       // guarded by FLock
  bool FEnabled = true;                       // guarded by FLock
  bool FStop = false;                         // guarded by FLock
  std::atomic<bool> FStopping{false};         // FStop, for a load to look at between rows
  bool FUnavailable = false;                  // the catalogue cannot give the order; loader thread only
  std::thread FThread;
};
