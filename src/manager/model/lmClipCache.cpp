/*
 * Holds the clips of the current search in a map keyed by search row, trimmed to a window of at
 * most 1001 rows around the latest page. Pages are asked for through OnRequest, with at most two
 * ranges held; once two are held, a newer range replaces any unsent ones and waits. AddClips
 * matches an answered page to its request, submits the next waiting range, stores the page and
 * trims. TSearchRangeList writes the body of a search packet from runs of rows and lists of known
 * GUIDs.
 */
#include "lmClipCache.h"

#include <algorithm>

// Index is a search row, so it is shifted by the page's first row: with FStartIndex 100, row 105
// is item 5, and row 99 gives null.
TClipItem* TClipList::GetItem(int Index) const {
  const int Offset = Index - FStartIndex;
  if (Offset < 0 || Offset >= Count()) return nullptr;
  return FItems[static_cast<size_t>(Offset)].get();
}

// Only a range that holds rows and ends just before Index grows: with a last range of 5..7, Index
// 8 makes it 5..8, while Index 10 opens a new range 10..10.
void TSearchRangeList::AddUnknownIndex(int Index) {
  if (!FRanges.empty() && FRanges.back()->StartIndex >= 0 && FRanges.back()->EndIndex + 1 == Index) {
    FRanges.back()->EndIndex = Index;
    return;
  }
  auto Range = std::make_unique<TFillSearchRange>();
  Range->StartIndex = Range->EndIndex = Index;
  FRanges.push_back(std::move(Range));
}

// A new range is opened whenever the last one holds rows, so GUIDs are never added to a row range.
void TSearchRangeList::AddKnownGUID(const std::string& GUID) {
  if (FRanges.empty() || FRanges.back()->StartIndex >= 0)
    FRanges.push_back(std::make_unique<TFillSearchRange>());
  FRanges.back()->FKnownGUIDs.push_back(GUID);
}

// The search fields go out once, ahead of every range. Each range writes its GUIDs, then a
// "cliprange" when it has rows: 5..8 becomes offset 5, num 4.
void TSearchRangeList::AddToPacket(TXMLPacket& Packet, const TAddSearchFieldsEvent& OnAddSearchFields) const {
  if (FRanges.empty()) return;
  TXMLUnicode& Xml = Packet.Data();
  if (OnAddSearchFields) {
    Xml.CreateElement("searchmatch");
    OnAddSearchFields(Xml, 0);
    Xml.CloseElement();
  }
  for (const auto& Range : FRanges) {
    for (const std::string& GUID : Range->FKnownGUIDs) Xml.WriteElement("guid", GUID);
    if (Range->StartIndex < 0) continue;
    Xml.CreateElement("cliprange");
    Xml.AddAttrib("offset", static_cast<int32_t>(Range->StartIndex));
    Xml.AddAttrib("num", static_cast<int32_t>(Range->EndIndex - Range->StartIndex + 1));
    Xml.CloseElement();
  }
}

TClipCache::TClipCache() = default;
TClipCache::~TClipCache() = default;

bool TClipCache::WasRequested(int Index) const {
  return std::any_of(FRequested.begin(), FRequested.end(), [Index](const TRequestedRange& Range) {
    return Index >= Range.StartIndex && Index <= Range.EndIndex;
  });
}

// Submitted stops CompleteRequest from sending this range a second time.
void TClipCache::Submit(TRequestedRange& Range) {
  Range.Submitted = true;
  if (OnRequest) OnRequest(Range.StartIndex, Range.EndIndex - Range.StartIndex + 1);
}

// The range runs from StartIndex in the way the start moved. With MaxCount 50, a start of 200
// after 100 asks for 200..249, and a start of 200 after 300 asks for 151..200. A MaxCount of 1 or
// less only records the start.
void TClipCache::AddRequest(int StartIndex, int MaxCount) {
  const int Direction = StartIndex - FLastStartIndex;
  FLastStartIndex = StartIndex;
  const int N = std::max(MaxCount - 1, 0);
  if (N == 0) return;
  TRequestedRange Range;
  if (Direction >= 0) {
    Range.StartIndex = StartIndex;
    Range.EndIndex = StartIndex + N;
  } else {
    Range.StartIndex = std::max(StartIndex - N, 0);
    Range.EndIndex = StartIndex;
  }
  // Under two held ranges the new one is sent at once.
  const bool SubmitNow = FRequested.size() < 2;
  if (!SubmitNow)
    FRequested.erase(std::remove_if(FRequested.begin(), FRequested.end(),
                                    [](const TRequestedRange& Held) { return !Held.Submitted; }),
                     FRequested.end());
  FRequested.push_back(Range);
  if (SubmitNow) Submit(FRequested.back());
}

// Requests are matched by first row only; an unknown start changes nothing.
void TClipCache::CompleteRequest(int StartIndex) {
  const auto It =
      std::find_if(FRequested.begin(), FRequested.end(),
                   [StartIndex](const TRequestedRange& Range) { return Range.StartIndex == StartIndex; });
  if (It == FRequested.end()) return;
  FRequested.erase(It);
  if (!FRequested.empty() && !FRequested.back().Submitted) Submit(FRequested.back());
}

void TClipCache::AddClips(TClipList& ClipList) {
  TLockGuard Guard(FLock);
  CompleteRequest(ClipList.FStartIndex);
  for (size_t I = 0; I < ClipList.FItems.size(); ++I) {
    // Empty entries leave an already cached clip in place.
    if (!ClipList.FItems[I]) continue;
    FItems[ClipList.FStartIndex + static_cast<int>(I)] = std::move(ClipList.FItems[I]);
  }
  TrimToWindow(ClipList.FStartIndex, ClipList.FTotalCount);
}

// With start 2000 and total 5000 the window is 1500..2500; with start 100 it is 0..1000. A total
// of 0 makes Hi fall below Lo, which empties the cache.
void TClipCache::TrimToWindow(int StartIndex, int TotalCount) {
  const int T = TotalCount - 1;
  const int Lo = std::max({0, StartIndex - 500, StartIndex - T});
  const int Hi = Lo + std::min(T, 1000);
  for (auto It = FItems.begin(); It != FItems.end();) {
    if (It->first < Lo || It->first > Hi)
      It = FItems.erase(It);
    else
      ++It;
  }
}

void TClipCache::Clear() {
  TLockGuard Guard(FLock);
  ++FSearchID;
  FItems.clear();
  FRequested.clear();
}

TClipItem* TClipCache::GetItem(int TreeIndex) {
  TLockGuard Guard(FLock);
  const auto It = FItems.find(TreeIndex);
  return It == FItems.end() ? nullptr : It->second.get();
}

// These linear scans return the first match in row order.
TClipItem* TClipCache::GetItemByID(int64_t ID) {
  TLockGuard Guard(FLock);
  for (auto& [Row, Clip] : FItems)
    if (Clip->FID == ID) return Clip.get();
  return nullptr;
}

TClipItem* TClipCache::GetItemByClipID(int64_t ClipID) {
  TLockGuard Guard(FLock);
  for (auto& [Row, Clip] : FItems)
    if (Clip->FClipID == ClipID) return Clip.get();
  return nullptr;
}

// Key gets the root clip's row even when a subclip matched, or -1 when nothing did.
TClipItem* TClipCache::GetItemByClipTGUID(const TGUID& GUID, int& Key, bool IncludeSubClips) {
  TLockGuard Guard(FLock);
  Key = -1;
  for (auto& [Row, Clip] : FItems) {
    TClipItem* Found = Clip->FGUID == GUID ? Clip.get() : nullptr;
    if (!Found && IncludeSubClips) Found = Clip->GetSubClipByTGUID(GUID);
    if (Found) {
      Key = Row;
      return Found;
    }
  }
  return nullptr;
}

TClipItem* TClipCache::GetItemByClipGUID(const std::string& GUID, bool IncludeSubClips) {
  // Braces and letter case are ignored in the wanted GUID, and an empty one finds nothing.
  const std::string Wanted = UpperAscii(StripGUIDBraces(GUID));
  if (Wanted.empty()) return nullptr;
  TLockGuard Guard(FLock);
  for (auto& [Row, Clip] : FItems) {
    if (UpperAscii(Clip->FGUIDStr) == Wanted) return Clip.get();
    if (IncludeSubClips)
      if (TClipItem* Sub = Clip->GetSubClipByGUID(Wanted)) return Sub;
  }
  return nullptr;
}

// GetItemByClipGUID takes the same lock again, so the lock must be re-entrant. Clearing
// FSubClipsRequested lets the subclips be asked for again.
bool TClipCache::UpdateClip(const std::string& GUID, const TClipItem& Clip, TStream* Thumbnail) {
  TLockGuard Guard(FLock);
  TClipItem* Item = GetItemByClipGUID(GUID, true);
  if (!Item) return false;
  // Being a subclip is a matter of where the record sits in the cache, not of the lookup answer.
  const TClipFlags Flags = Item->FFlags;
  Item->Assign(Clip);
  Item->FFlags = Flags;
  if (Thumbnail) Item->LoadThumbnailFromStream(*Thumbnail);
  Item->FSubClipsRequested = false;
  return true;
}

void TClipCache::DeleteItem(int TreeIndex) {
  TLockGuard Guard(FLock);
  // Rows past the last cached one (the usual case when a shrinking search drops its tail) move nothing.
  if (FItems.empty() || TreeIndex > FItems.rbegin()->first) return;
  // Later rows move down one: rows 3, 5 and 7 become 3 and 6 when row 5 is deleted.
  std::map<int, std::unique_ptr<TClipItem>> Moved;
  for (auto& [Row, Clip] : FItems) {
    if (Row < TreeIndex)
      Moved[Row] = std::move(Clip);
    else if (Row > TreeIndex)
      Moved[Row - 1] = std::move(Clip);
  }
  FItems.swap(Moved);
}

void TClipCache::DeleteFrom(int TreeIndex) {
  TLockGuard Guard(FLock);
  // Drops TreeIndex and every row after it.
  FItems.erase(FItems.lower_bound(TreeIndex), FItems.end());
}

int TClipCache::CachedCount() {
  TLockGuard Guard(FLock);
  return static_cast<int>(FItems.size());
}

// Rows come out ascending, in map order.
std::vector<int> TClipCache::CachedRows() {
  TLockGuard Guard(FLock);
  std::vector<int> Rows;
  for (auto& [Row, Clip] : FItems) Rows.push_back(Row);
  return Rows;
}
