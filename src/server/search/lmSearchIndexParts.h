// The parts of the search index's implementation that its files share: the constants, the texts' ties and
// the name order as the engine has them, the sort keys, and the listing orders. Only the search index's own
// files include it.
//
// Thread safety: the free functions hold no state of their own. Whatever reads a copy holds the index's
// FCopyLock (shared to read, alone to change), and the orders a search makes are published under the copy's
// FOrdersLock, as TSearchIndex states; the helpers here take no lock themselves unless they say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lmDBConnection.h"
#include "lmSearchIndexCopy.h"
#include "lmSearchText.h"

namespace lmSearchIndexDetail {

using TRow = TSearchIndex::TSnapshot::TRow;
using TSnapshot = TSearchIndex::TSnapshot;

// Texts longer than the shortest column they are compared with are left to the engine, which may refuse
// them rather than compare.
constexpr size_t MaxCriterionLength = 40;

// Generation of no copy.
constexpr uint64_t NoCopy = UINT64_MAX;

// -1 when the copy keeps no order for the request's sort column.
int SortFieldOf(const TSearchFields& F);

uint64_t MicrosSince(std::chrono::steady_clock::time_point Since);

// Opens a connection of its own only when the caller gave none and one is needed.
class TLazyConnection {
 public:
  explicit TLazyConnection(TConnection* Given) : FGiven(Given) {}
  TConnection& operator*() {
    if (FGiven) return *FGiven;
    if (!FOwn) {
      FOwn = TConnectionManager::OpenConnection();
      FOwn->SetReadOnly(true);
    }
    return *FOwn;
  }

 private:
  TConnection* FGiven;
  std::unique_ptr<TConnection> FOwn;
};

// Whether two texts of a column share the engine's sort key. Equal bytes do, and so do texts that differ
// only in trailing blanks; printable ASCII texts that differ otherwise do not (every such character has a
// weight of its own in the collation, letter case included). Anything else is asked of the engine, which
// sorts the two both ways round: when the first-named comes first either way, the two share a key. The
// engine is asked at most Budget times; Exhausted tells that the answer could not be had.
class TTextTies {
 public:
  TTextTies(TConnection& Conn, int Budget) : FConn(Conn), FBudget(Budget) {}
  bool Same(std::string_view A, std::string_view B) {
    while (!A.empty() && A.back() == ' ') A.remove_suffix(1);
    while (!B.empty() && B.back() == ' ') B.remove_suffix(1);
    if (A == B) return true;
    if (PlainText(A) && PlainText(B)) return false;
    if (FBudget-- <= 0) {
      FExhausted = true;
      return false;
    }
    const std::string SA(A), SB(B);
    return SortsFirst(FConn, SA, SB) && SortsFirst(FConn, SB, SA);
  }
  bool Exhausted() const { return FExhausted; }

  // -1, 0 or 1 as A sorts before B, with it, or after it.
  static int Compare(TConnection& Conn, std::string_view A, std::string_view B) {
    std::string_view TA = A, TB = B;
    while (!TA.empty() && TA.back() == ' ') TA.remove_suffix(1);
    while (!TB.empty() && TB.back() == ' ') TB.remove_suffix(1);
    if (TA == TB) return 0;
    const std::string SA(A), SB(B);
    const bool AFirst = SortsFirst(Conn, SA, SB), BFirst = SortsFirst(Conn, SB, SA);
    return AFirst && BFirst ? 0 : AFirst ? -1 : 1;
  }

  // True when First sorts before Second or shares its sort key.
  static bool SortsFirst(TConnection& Conn, const std::string& First, const std::string& Second) {
    return Conn.ExecuteQ(
                   "SELECT FIRST 1 K FROM (SELECT CAST(? AS VARCHAR(240) CHARACTER SET UTF8) COLLATE "
                   "UNICODE_CI AS N, 0 AS K FROM RDB$DATABASE UNION ALL SELECT CAST(? AS VARCHAR(240) "
                   "CHARACTER SET UTF8) COLLATE UNICODE_CI, 1 FROM RDB$DATABASE) ORDER BY N, K",
                   {First, Second})
               .Fields(0)
               .AsInt64() == 0;
  }

 private:
  TConnection& FConn;
  int FBudget;
  bool FExhausted = false;
};

// Orders primary subclips as the catalogue's name index does: NULL names first, then the names in the
// engine's order, then by subclip ID.
class TNameOrder {
 public:
  explicit TNameOrder(TConnection& Conn) : FConn(Conn) {}
  bool Before(bool NullA, std::string_view NameA, int64_t IDA, bool NullB, std::string_view NameB,
              int64_t IDB) {
    if (NullA != NullB) return NullA;
    if (!NullA && NameA != NameB) {
      const std::string A(NameA), B(NameB);
      const bool AFirst = TTextTies::SortsFirst(FConn, A, B), BFirst = TTextTies::SortsFirst(FConn, B, A);
      if (AFirst != BFirst) return AFirst;
    }
    return IDA < IDB;
  }

 private:
  TConnection& FConn;
};

// The sort key of a clip for a field: NULL, or a number that orders as the column does.
struct TKey {
  bool Null = true;
  int64_t Value = 0;
  bool operator==(const TKey&) const = default;
  // NULLs first, as the engine sorts them in ascending order.
  bool operator<(const TKey& O) const { return Null != O.Null ? Null : !Null && Value < O.Value; }
};

// Ranking is the field's ranking for text fields (null for the others).
TKey KeyOf(const TSnapshot& S, int Field, uint32_t Clip, const TRanking* Ranking);

// The order of a field's listing: its key (descending or not), then the name order.
struct TOrderLess {
  const TSnapshot& S;
  int Field;
  bool Descending;
  const TRanking* Ranking;
  bool operator()(uint32_t A, uint32_t B) const {
    const TKey KA = KeyOf(S, Field, A, Ranking), KB = KeyOf(S, Field, B, Ranking);
    if (Descending ? KB < KA : KA < KB) return true;
    if (Descending ? KA < KB : KB < KA) return false;
    return S.NameLabel[A] < S.NameLabel[B];
  }
};
inline TOrderLess OrderLess(const TSnapshot& S, int Field, bool Descending, const TRanking* Ranking) {
  return {S, Field, Descending, Ranking};
}

// Removes the entries at the places At (ascending, distinct) from Order, moving each stretch between them
// once.
void RemoveAt(std::vector<uint32_t>& Order, const std::vector<size_t>& At);
// Puts Added[I] before the entry now at place At[I] (At ascending), moving each stretch once, from the end.
void InsertAt(std::vector<uint32_t>& Order, const std::vector<size_t>& At,
              const std::vector<uint32_t>& Added);
// Removes the clips Gone from Order, each found by a binary search with its present key (a comparison reads
// scattered rows, so only a few are made); one found elsewhere is looked for from end to end.
void RemoveSorted(std::vector<uint32_t>& Order, const std::vector<uint32_t>& Gone, const TOrderLess& Less);
// Inserts the clips Added (not in Order) into Order, each place found by a binary search.
void InsertSorted(std::vector<uint32_t>& Order, std::vector<uint32_t> Added, const TOrderLess& Less);

// The listing order a request needs, made when first asked for. Small tables are read again each time, so
// that a renamed project, codec or source reorders its clips.
struct TOrderRef {
  const std::vector<uint32_t>* Order = nullptr;
  std::shared_ptr<std::vector<uint32_t>> Hold;
  std::shared_ptr<TRanking> Ranking;
};
bool OrderFor(const TSnapshot& S, int Field, bool Descending, TConnection& Conn, TOrderRef& Ref);

// The parts of a request that the copy's orders decide: a sort column it keeps an order for, criteria joined
// by AND, keys for select and focus that compare as the copy compares.
bool Orderable(const TSearchFields& F, bool Select, const TSnapshot& S);
// True when the copy can evaluate every criterion of Fields itself, exactly as the catalogue would.
bool Answerable(const TSearchFields& F, const TSnapshot& S);

}  // namespace lmSearchIndexDetail
