// The sparse cache of the current clip search (row index to clip), the bookkeeping of the pages asked for,
// and the list of search ranges through which a group action names rows the client never loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lmClipItem.h"
#include "qnThreadSafety.h"
#include "qnXMLClientServer.h"

// Writes the window's search criteria into a packet (at the document's cursor) for a page from StartIndex.
using TAddSearchFieldsEvent = std::function<void(TXMLUnicode& Xml, int StartIndex)>;

// One search page as the server sent it. GetItem takes an absolute row index.
//
// Thread safety: none; built on the receive thread, then handed to the window's thread.
class TClipList {
 public:
  int32_t FStartIndex = 0;
  int32_t FTotalCount = 0;
  int32_t FItemCount = 0;
  std::vector<std::unique_ptr<TClipItem>> FItems;
  bool FSelectClip = false;
  uint32_t FSearchID = 0;  // the search generation (TClipCache::SearchID) the page answers

  // Null outside StartIndex ... StartIndex + Count - 1 (and for an item already taken by the cache).
  TClipItem* GetItem(int Index) const;
  int Count() const { return static_cast<int>(FItems.size()); }
};

// The subclips of one clip as the server sent them.
class TSubClipList {
 public:
  int64_t FClipID = 0;
  std::vector<std::unique_ptr<TClipItem>> FItems;
};

// Rows StartIndex ... EndIndex (inclusive) asked for, or waiting to be asked for.
struct TRequestedRange {
  int32_t StartIndex = -1;
  int32_t EndIndex = -1;
  bool Submitted = false;
};

// A range of rows for a group action plus the GUIDs of loaded rows; a range without rows has StartIndex -1.
struct TFillSearchRange : TRequestedRange {
  std::vector<std::string> FKnownGUIDs;
};

// Thread safety: none; the window's thread builds and sends it.
class TSearchRangeList {
 public:
  // Extends the last range by one when Index follows its end, else starts a range Index ... Index.
  void AddUnknownIndex(int Index);
  // Adds GUID to the last range when it has no rows, else to a new such range.
  void AddKnownGUID(const std::string& GUID);
  // When any range exists: an element "searchmatch" with the criteria (when a writer is given), then per
  // range a text element "guid" per known GUID and, for a range with rows, an element "cliprange" with
  // "offset" = start and "num" = row count.
  void AddToPacket(TXMLPacket& Packet, const TAddSearchFieldsEvent& OnAddSearchFields) const;
  int Count() const { return static_cast<int>(FRanges.size()); }
  const TFillSearchRange& Range(int Index) const { return *FRanges[static_cast<size_t>(Index)]; }

 private:
  std::vector<std::unique_ptr<TFillSearchRange>> FRanges;
};

// The cache of search rows. At most two pages are in flight and at most one waits; at most 1001 clips stay
// cached (500 rows above the newest page and 1000 in all).
//
// Thread safety: the cached clips (FItems) are guarded by FLock, which callers may also hold across reads
// through Lock/UnLock; lookups and UpdateClip take it themselves, so they may run on the receive thread. The
// returned pointers stay valid until the window's thread changes the cache (AddClips, DeleteItem, Clear),
// which only the window's thread does. The range bookkeeping (AddRequest, WasRequested, the completion inside
// AddClips) runs on the window's thread only and is not locked. SearchID may be read from any thread. Lock
// order: the browser client's lock before FLock.
class TClipCache {
 public:
  TClipCache();
  ~TClipCache();

  // Asks the server for rows StartIndex ... StartIndex + MaxCount - 1; set by the window.
  std::function<void(int StartIndex, int MaxCount)> OnRequest;

  void Lock() ACQUIRE(FLock) { FLock.lock(); }
  void UnLock() RELEASE(FLock) { FLock.unlock(); }

  // True when a held range (the waiting one included) contains Index.
  bool WasRequested(int Index) const;
  // A range from StartIndex of MaxCount rows, towards the direction of scrolling since the last request;
  // nothing for MaxCount <= 1. Submitted at once while fewer than two ranges are held, else it replaces any
  // waiting range and waits.
  void AddRequest(int StartIndex, int MaxCount);
  // Takes the page's clips into their rows (ClipList keeps empty slots), completes the range that started at
  // the page's start (submitting the waiting one), and trims the cache around the page.
  void AddClips(TClipList& ClipList);
  // A new search generation: SearchID + 1, every clip and range freed.
  void Clear();
  uint32_t SearchID() const { return FSearchID.load(); }

  TClipItem* GetItem(int TreeIndex);
  TClipItem* GetItemByID(int64_t ID);
  TClipItem* GetItemByClipID(int64_t ClipID);
  // The first cached clip (or, with IncludeSubClips, subclip of a cached clip) with that record GUID; Key is
  // the row of the clip that holds it, -1 for none.
  TClipItem* GetItemByClipTGUID(const TGUID& GUID, int& Key, bool IncludeSubClips);
  // The same by GUID text (braces and letter case do not matter).
  TClipItem* GetItemByClipGUID(const std::string& GUID, bool IncludeSubClips);
  // Refreshes the record of GUID (subclips included) from Clip and, when given, Thumbnail; clears its
  // SubClipsRequested. False when no record has that GUID.
  bool UpdateClip(const std::string& GUID, const TClipItem& Clip, TStream* Thumbnail);
  // Frees the clip at TreeIndex and moves every cached clip of a higher row down by one.
  void DeleteItem(int TreeIndex);
  // Frees the clips of every row from TreeIndex on (what deleting those rows one by one comes to).
  void DeleteFrom(int TreeIndex);

  int CachedCount();
  // Rows that hold a clip, in order.
  std::vector<int> CachedRows();
  // The held ranges, oldest first (window thread).
  const std::vector<TRequestedRange>& Requested() const { return FRequested; }

 private:
  void CompleteRequest(int StartIndex);
  void TrimToWindow(int StartIndex, int TotalCount) REQUIRES(FLock);
  void Submit(TRequestedRange& Range);

  std::vector<TRequestedRange> FRequested;  // window thread only
  TRecursiveMutex FLock;
  std::map<int, std::unique_ptr<TClipItem>> FItems GUARDED_BY(FLock);
  int32_t FLastStartIndex = 0;  // window thread only
  std::atomic<uint32_t> FSearchID{0};
};
