// Paging: select, focus and the page over the clips a search found, in the listing order it asked for.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lmSearchIndex.h"
#include "lmSearchIndexParts.h"
#include "qnLogFile.h"
#include "qnTools.h"

using namespace lmSearchIndexDetail;

bool TSearchIndex::SearchOrdered(TSearchFields& F, bool Select, int32_t Limit, uint64_t Generation,
                                 const std::vector<std::pair<int64_t, int64_t>>& Matches,
                                 const std::function<bool(int64_t)>& MatchesAgain, TAnswer& Answer,
                                 TConnection* Given) const {
  if (!FAnswering || !FAnswerable) return false;
  try {
    TSharedLockGuard Copy(FCopyLock);
    if (!FCopy || FGeneration != Generation || TFbTransaction::WriteCommits() != Generation ||
        !Orderable(F, Select, *FCopy))
      return false;
    const TSnapshot& S = *FCopy;
    std::vector<int32_t> Matching(S.Clips(), -1);
    for (const auto& [ClipID, Secondary] : Matches) {
      const auto It = std::lower_bound(S.ClipIDs.begin(), S.ClipIDs.end(), ClipID);
      // A matching clip the copy does not know: the two were not read from the same catalogue state.
      if (It == S.ClipIDs.end() || *It != ClipID) return false;
      Matching[static_cast<size_t>(It - S.ClipIDs.begin())] = static_cast<int32_t>(Secondary);
    }
    TLazyConnection Conn(Given);
    const auto Again = [&](uint32_t K) { return S.Primary(K) && MatchesAgain(S.Primary(K)->ID); };
    if (!Page(S, F, Select, Limit, Matching, static_cast<int64_t>(Matches.size()), Again, *Conn, Answer))
      return false;
    ++FOrderedAnswers;
    return true;
  } catch (const std::exception& E) {
    LogMsg(std::string("Search index left a search to the queries: ") + E.what());
    return false;
  }
}

bool TSearchIndex::Page(const TSnapshot& S, TSearchFields& F, bool Select, int32_t Limit,
                        const std::vector<int32_t>& SubCount, int64_t Total,
                        const std::function<bool(uint32_t)>& MatchesAgain, TConnection& Conn,
                        TAnswer& Answer) const {
  TOrderRef Ref;
  const int Field = SortFieldOf(F);
  if (!OrderFor(S, Field, !F.SortDirAsc, Conn, Ref)) return false;
  // Every clip of an order has a live primary subclip: without criteria each of them is listed.
  const bool All = !MatchesAgain;
  const auto Listed = [&](uint32_t K) { return SubCount[K] >= 0; };
  // A few clips listed out of many: walking the order to find them reads a clip's count at random for every
  // clip passed, which costs far more than putting those few in the order's own sequence (key, then name
  // order; the runs of equal names in the descending name order are known only to the order itself) when
  // the walk would go far: to find a clip for select or focus, or to a page deep among the listed clips.
  // A first page of many matches is found within a short walk.
  std::vector<uint32_t> Few;
  const std::vector<uint32_t>* Walk = Ref.Order;
  bool Filter = !All;
  const bool Finds = (Select && !F.sQuickFind.empty()) || !F.sFocusGUID.empty();
  const int64_t Reach =
      static_cast<int64_t>(std::max<int32_t>(F.StartIndex, 0)) + std::max<int32_t>(Limit, 0);
  if (!All && Total <= static_cast<int64_t>(Ref.Order->size() / FFewListedShare) &&
      (Finds || Reach * 8 > Total) && !(Field == sfName && !F.SortDirAsc)) {
    Few.reserve(static_cast<size_t>(Total));
    for (uint32_t K = 0; K < SubCount.size(); ++K)
      if (Listed(K) && S.PrimaryRow[K] != NoRow) Few.push_back(K);
    if (Field == sfName)
      std::sort(Few.begin(), Few.end(),
                [&](uint32_t A, uint32_t B) { return S.NameLabel[A] < S.NameLabel[B]; });
    else
      std::sort(Few.begin(), Few.end(), OrderLess(S, Field, !F.SortDirAsc, Ref.Ranking.get()));
    Walk = &Few;
    Filter = false;
  }
  const std::vector<uint32_t>& Order = *Walk;

  // Select and focus: the page of the first listed clip whose key equals the request's, once a probe has
  // shown that such a clip is listed because of its primary subclip (the probe compares as the catalogue
  // does, the walk byte for byte). The clips are found in the order their rows are stored, which reads far
  // faster than the listing's order; then the first of them in the listing gives the page.
  int32_t StartIndex = F.StartIndex;
  int64_t Walked = 0;
  const auto Position = [&](const std::string& Key, bool ByRecID) {
    std::vector<uint32_t> Exact;
    bool Probe = false;
    const auto Look = [&](uint32_t K) {
      const TRow* P = S.Primary(K);
      if (!P || !Listed(K) || (ByRecID && (P->Flags & rfNoRecID))) return;
      const std::string_view Value = ByRecID ? S.RecID(*P) : S.Key(*P);
      if (Value == Key) Exact.push_back(K);
      if (!Probe && (ByRecID ? SameText(Value, Key) : Value == Key) && (All || MatchesAgain(K))) Probe = true;
    };
    if (Walk == &Few) {
      for (uint32_t K : Few) Look(K);
      std::sort(Exact.begin(), Exact.end());
    } else {
      for (uint32_t K = 0; K < S.Clips(); ++K) Look(K);
    }
    if (!Probe) return;
    int64_t N = 0;
    for (uint32_t K : Order) {
      if (Filter && !Listed(K)) continue;
      Walked = N;
      if (std::binary_search(Exact.begin(), Exact.end(), K)) {
        StartIndex = static_cast<int32_t>(F.MaxResults * (N / F.MaxResults));
        return;
      }
      ++N;
    }
  };
  if (Select && !F.sQuickFind.empty()) Position(F.sQuickFind, true);
  if (!F.sFocusGUID.empty()) Position(F.sFocusGUID, false);

  Answer.Rows.clear();
  const size_t First = static_cast<size_t>(std::max<int32_t>(StartIndex, 0));
  const size_t Wanted = static_cast<size_t>(std::max<int32_t>(Limit, 0));
  if (!Filter) {
    for (size_t I = First; I < Order.size() && Answer.Rows.size() < Wanted; ++I)
      Answer.Rows.push_back({S.Primary(Order[I])->ID, SubCount[Order[I]]});
  } else {
    size_t N = 0;
    for (size_t I = 0; I < Order.size() && Answer.Rows.size() < Wanted; ++I) {
      const uint32_t K = Order[I];
      if (!Listed(K) || N++ < First) continue;
      Answer.Rows.push_back({S.Primary(K)->ID, SubCount[K]});
    }
  }
  Answer.Total = Total;
  Answer.StartIndex = StartIndex;
  Answer.Walked = Walked;
  F.StartIndex = StartIndex;
  return true;
}
