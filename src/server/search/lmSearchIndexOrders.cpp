// The listing orders of a copy: sort keys, the ranks of texts in the engine's order, the labels of the name
// order, the orders made on demand and kept up to date through changes.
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

namespace lmSearchIndexDetail {

int SortFieldOf(const TSearchFields& F) {
  static const std::pair<const char*, TSortField> Terms[] = {
      {"SUBCLIPS.\"NAME\"", sfName},   {"SUBCLIPS.INPOINT", sfInPoint}, {"SUBCLIPS.OUTPOINT", sfOutPoint},
      {"SUBCLIPS.DURSECS", sfDurSecs}, {"CLIPS.WIDTH", sfWidth},        {"CLIPS.AUDIOCH", sfAudioCh},
      {"CLIPS.BITDEPTH", sfBitDepth},  {"SUBCLIPS.RECID", sfRecID},     {"PROJECTS.PROJECT", sfProject},
      {"SUBCLIPS.SADDED", sfSAdded},   {"SUBCLIPS.EXPIRES", sfExpires}, {"CODECS.UID", sfCodec},
      {"CLIPS.FILEEXT", sfFileExt},    {"SOURCES.FOLDER", sfFolder}};
  const std::string Term = SortColumn(F.SortField);
  for (const auto& [Text, Field] : Terms)
    if (Term == Text) return Field;
  return -1;
}

// A single-precision number as an integer that orders as the number does (minus zero equal to zero).
int64_t FloatKey(float Value) {
  int32_t Bits;
  std::memcpy(&Bits, &Value, sizeof Bits);
  return Bits >= 0 ? static_cast<int64_t>(Bits) : -static_cast<int64_t>(Bits & 0x7FFFFFFF);
}

// Engine questions the making of one order may ask to find which neighbouring texts share a key.
constexpr int LoadTieBudget = 20000;

TKey KeyOf(const TSnapshot& S, int Field, uint32_t Clip, const TRanking* Ranking) {
  const TRow& R = *S.Primary(Clip);
  const TClipData& C = S.ClipData[Clip];
  const auto Rank = [&](int64_t ID) {
    const auto It = Ranking->ByID.find(ID);
    return It == Ranking->ByID.end() ? TKey{} : TKey{false, It->second};
  };
  switch (Field) {
    case sfName:
      return R.Flags & rfNoName ? TKey{} : TKey{false, static_cast<int64_t>(S.NameLabel[Clip])};
    case sfInPoint:
      return {false, R.InPoint};
    case sfOutPoint:
      return {false, R.OutPoint};
    case sfDurSecs:
      return R.Flags & rfNoDur ? TKey{} : TKey{false, FloatKey(R.DurSecs)};
    case sfWidth:
      return {false, C.Width};
    case sfAudioCh:
      return {false, C.AudioCh};
    case sfBitDepth:
      return {false, C.BitDepth};
    case sfSAdded:
      return {false, R.SAdded};
    case sfExpires:
      return R.Flags & rfNoExpires ? TKey{} : TKey{false, R.Expires};
    case sfRecID:
      return R.Flags & rfNoRecID ? TKey{} : TKey{false, Ranking->ClipRank[Clip]};
    case sfFileExt:
      return C.NoFileExt ? TKey{} : TKey{false, Ranking->ClipRank[Clip]};
    case sfProject:
      return Rank(C.ProjectID);
    case sfCodec:
      return Rank(C.CodecID);
    case sfFolder:
      return Rank(C.SourceID);
  }
  return {};
}

bool IsTextField(int Field) {
  return Field == sfRecID || Field == sfFileExt || Field == sfProject || Field == sfCodec ||
         Field == sfFolder;
}
bool IsTableField(int Field) { return Field == sfProject || Field == sfCodec || Field == sfFolder; }

// Ranks texts read in the engine's order (Next gives each text in turn, false at the end; NULLs are not
// given). Rank(Text) is told each text's rank. False when the engine could not be asked enough.
bool RankInOrder(TConnection& Conn, const std::function<bool(std::string_view&)>& Next,
                 const std::function<void(std::string_view, int64_t)>& Rank) {
  TTextTies Ties(Conn, LoadTieBudget);
  std::string Previous;
  bool First = true;
  int64_t Current = 0;
  std::string_view Value;
  while (Next(Value)) {
    // Ranks leave room between them for texts that come later.
    if (First || !Ties.Same(Previous, Value)) Current += static_cast<int64_t>(LabelGap);
    if (Ties.Exhausted()) return false;
    First = false;
    Previous.assign(Value);
    Rank(Value, Current);
  }
  return true;
}

// A small table's texts ranked by row ID: the table is read whole, in the engine's order.
std::shared_ptr<TRanking> RankTable(TConnection& Conn, int Field) {
  const char* Sql = Field == sfProject ? "SELECT ID, PROJECT FROM PROJECTS ORDER BY PROJECT"
                    : Field == sfCodec ? "SELECT ID, UID FROM CODECS ORDER BY UID"
                                       : "SELECT ID, FOLDER FROM SOURCES ORDER BY FOLDER";
  auto R = std::make_shared<TRanking>();
  TQuery& Q = Conn.ExecuteQ(Sql);
  std::vector<std::pair<int64_t, std::string>> Texts;
  for (; !Q.Eof(); Q.Next()) {
    const int64_t ID = Q.Fields(0).AsInt64();
    R->Fingerprint += std::to_string(ID);
    if (Q.Fields(1).IsNull()) {
      R->Fingerprint += ";";
      continue;
    }
    Texts.emplace_back(ID, std::string(Q.Fields(1).RawText()));
    R->Fingerprint += ":" + std::to_string(Texts.back().second.size()) + ":" + Texts.back().second + ";";
  }
  size_t At = 0;
  const bool Ranked = RankInOrder(
      Conn,
      [&](std::string_view& Value) {
        if (At >= Texts.size()) return false;
        Value = Texts[At].second;
        return true;
      },
      [&](std::string_view, int64_t Rank) { R->ByID[Texts[At++].first] = Rank; });
  return Ranked ? R : nullptr;
}

// The ranks of the recall IDs of the clips' primary subclips, or of the clips' file extensions, from the
// engine's order of the whole column. Null when the catalogue no longer holds what the copy holds (a write
// since: the next search tries again) or the engine could not be asked enough.
std::shared_ptr<TRanking> RankColumn(TConnection& Conn, const TSnapshot& S, int Field) {
  auto R = std::make_shared<TRanking>();
  std::unordered_map<std::string, int64_t> ByText;
  // Read whole first: the engine is asked about neighbours on the same connection.
  std::vector<std::string> Texts;
  {
    TQuery& Q = Conn.ExecuteQ(
        Field == sfRecID
            ? "SELECT RECID FROM SUBCLIPS WHERE SDELETED=0 AND RECID IS NOT NULL ORDER BY RECID"
            : "SELECT FILEEXT FROM CLIPS WHERE DELETED=0 AND FILEEXT IS NOT NULL ORDER BY FILEEXT");
    const TFbField& Column = Q.Fields(0);
    for (; !Q.Eof(); Q.Next())
      if (Texts.empty() || Texts.back() != Column.RawText()) Texts.emplace_back(Column.RawText());
  }
  size_t At = 0;
  const bool Ranked = RankInOrder(
      Conn,
      [&](std::string_view& Value) {
        if (At >= Texts.size()) return false;
        Value = Texts[At++];
        return true;
      },
      [&](std::string_view Value, int64_t Rank) { ByText.emplace(std::string(Value), Rank); });
  if (!Ranked) return nullptr;
  R->ClipRank.assign(S.Clips(), 0);
  for (uint32_t K = 0; K < S.Clips(); ++K) {
    const TRow* P = S.Primary(K);
    if (!P) continue;
    const bool Null = Field == sfRecID ? (P->Flags & rfNoRecID) != 0 : S.ClipData[K].NoFileExt;
    if (Null) continue;
    const auto It = ByText.find(std::string(Field == sfRecID ? S.RecID(*P) : S.FileExt(S.ClipData[K])));
    if (It == ByText.end()) return nullptr;
    R->ClipRank[K] = It->second;
  }
  if (ByText.size() <= MaxKeptTexts) {
    R->ByText = std::move(ByText);
    R->HaveTexts = true;
  }
  return R;
}

// The ascending listing order of Field: the name order, stably sorted by the field's key, so that equal keys
// keep the order of name and ID.
std::shared_ptr<std::vector<uint32_t>> SortByField(const TSnapshot& S, int Field, const TRanking* Ranking) {
  std::vector<std::pair<TKey, uint32_t>> Keyed;
  Keyed.reserve(S.NameOrder.size());
  for (uint32_t K : S.NameOrder) Keyed.emplace_back(KeyOf(S, Field, K, Ranking), K);
  std::stable_sort(Keyed.begin(), Keyed.end(),
                   [](const auto& A, const auto& B) { return A.first < B.first; });
  auto Order = std::make_shared<std::vector<uint32_t>>();
  Order->reserve(Keyed.size() + Keyed.size() / 16 + 4096);
  for (const auto& E : Keyed) Order->push_back(E.second);
  return Order;
}

// The descending listing made from the ascending one: its runs of equal keys in reverse, each run still in
// the order of name and ID (the statements' tie-breakers sort those ascending either way), so NULLs come
// last. Null when the runs could not be told (the engine could not be asked enough about names).
std::shared_ptr<std::vector<uint32_t>> Reversed(const TSnapshot& S, int Field, const TRanking* Ranking,
                                                const std::vector<uint32_t>& Ascending, TConnection& Conn) {
  TTextTies Ties(Conn, LoadTieBudget);
  const auto SameKey = [&](uint32_t A, uint32_t B) {
    if (Field != sfName) return KeyOf(S, Field, A, Ranking) == KeyOf(S, Field, B, Ranking);
    const TRow &RA = *S.Primary(A), &RB = *S.Primary(B);
    const bool NullA = RA.Flags & rfNoName, NullB = RB.Flags & rfNoName;
    if (NullA || NullB) return NullA == NullB;
    return Ties.Same(S.Name(RA), S.Name(RB));
  };
  auto Order = std::make_shared<std::vector<uint32_t>>();
  Order->reserve(Ascending.size() + Ascending.size() / 16 + 4096);
  size_t End = Ascending.size();
  while (End > 0) {
    size_t Begin = End - 1;
    while (Begin > 0 && SameKey(Ascending[Begin - 1], Ascending[End - 1])) --Begin;
    if (Ties.Exhausted()) return nullptr;
    Order->insert(Order->end(), Ascending.begin() + static_cast<ptrdiff_t>(Begin),
                  Ascending.begin() + static_cast<ptrdiff_t>(End));
    End = Begin;
  }
  return Order;
}

void RemoveAt(std::vector<uint32_t>& Order, const std::vector<size_t>& At) {
  if (At.empty()) return;
  size_t To = At[0];
  for (size_t I = 0; I < At.size(); ++I) {
    const size_t From = At[I] + 1, End = I + 1 < At.size() ? At[I + 1] : Order.size();
    std::copy(Order.begin() + static_cast<ptrdiff_t>(From), Order.begin() + static_cast<ptrdiff_t>(End),
              Order.begin() + static_cast<ptrdiff_t>(To));
    To += End - From;
  }
  Order.resize(To);
}

void InsertAt(std::vector<uint32_t>& Order, const std::vector<size_t>& At,
              const std::vector<uint32_t>& Added) {
  size_t End = Order.size();
  Order.resize(Order.size() + Added.size());
  for (size_t I = Added.size(); I-- > 0;) {
    // The entries from At[I] up to the next insertion move behind the I + 1 that go before them.
    std::copy_backward(Order.begin() + static_cast<ptrdiff_t>(At[I]),
                       Order.begin() + static_cast<ptrdiff_t>(End),
                       Order.begin() + static_cast<ptrdiff_t>(End + I + 1));
    Order[At[I] + I] = Added[I];
    End = At[I];
  }
}

void RemoveSorted(std::vector<uint32_t>& Order, const std::vector<uint32_t>& Gone, const TOrderLess& Less) {
  std::vector<size_t> At;
  for (uint32_t K : Gone) {
    size_t P = static_cast<size_t>(std::lower_bound(Order.begin(), Order.end(), K, Less) - Order.begin());
    if (P >= Order.size() || Order[P] != K)
      P = static_cast<size_t>(std::find(Order.begin(), Order.end(), K) - Order.begin());
    if (P < Order.size()) At.push_back(P);
  }
  std::sort(At.begin(), At.end());
  At.erase(std::unique(At.begin(), At.end()), At.end());
  RemoveAt(Order, At);
}

void InsertSorted(std::vector<uint32_t>& Order, std::vector<uint32_t> Added, const TOrderLess& Less) {
  std::sort(Added.begin(), Added.end(), Less);
  std::vector<size_t> At(Added.size());
  for (size_t I = 0; I < Added.size(); ++I)
    At[I] = static_cast<size_t>(std::upper_bound(Order.begin(), Order.end(), Added[I], Less) - Order.begin());
  InsertAt(Order, At, Added);
}

bool OrderFor(const TSnapshot& S, int Field, bool Descending, TConnection& Conn, TOrderRef& Ref) {
  if (Field == sfName && !Descending) {
    Ref.Order = &S.NameOrder;
    return true;
  }
  std::shared_ptr<TRanking> Table;
  if (IsTableField(Field) && !(Table = RankTable(Conn, Field))) return false;
  TLockGuard Guard(S.FOrdersLock);
  auto& Orders = S.Orders[Field];
  std::shared_ptr<TRanking>& Ranking = S.Rankings[Field];
  if (Table && (!Ranking || Ranking->Fingerprint != Table->Fingerprint)) {
    Ranking = Table;
    Orders[0].reset();
    Orders[1].reset();
  }
  if (IsTextField(Field) && !Ranking) {
    if (!(Ranking = RankColumn(Conn, S, Field))) return false;
    Orders[0].reset();
    Orders[1].reset();
  }
  const std::vector<uint32_t>* Ascending = &S.NameOrder;
  if (Field != sfName) {
    if (!Orders[0]) {
      Orders[0] = SortByField(S, Field, Ranking.get());
      ++S.OrdersMade[Field];
    }
    Ascending = Orders[0].get();
  }
  if (Descending && !Orders[1]) {
    if (!(Orders[1] = Reversed(S, Field, Ranking.get(), *Ascending, Conn))) return false;
    if (Field != sfName) ++S.OrdersMade[Field];
  }
  Ref.Hold = Orders[Descending ? 1 : 0];
  Ref.Order = Ref.Hold.get();
  Ref.Ranking = Ranking;
  return true;
}

}  // namespace lmSearchIndexDetail

using namespace lmSearchIndexDetail;
