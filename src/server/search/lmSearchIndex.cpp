#include "lmSearchIndex.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "lmDBConnection.h"
#include "lmSearchIndexCopy.h"
#include "lmSearchIndexFile.h"
#include "lmSearchText.h"
#include "qnLogFile.h"
#include "qnTools.h"

namespace {

// Texts longer than the shortest column they are compared with are left to the engine, which may refuse
// them rather than compare.
constexpr size_t MaxCriterionLength = 40;

// -1 when the copy keeps no order for the request's sort column.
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
    return Conn
               .ExecuteQ("SELECT FIRST 1 K FROM (SELECT CAST(? AS VARCHAR(240) CHARACTER SET UTF8) COLLATE "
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

// Engine questions the making of one order may ask to find which neighbouring texts share a key.
constexpr int LoadTieBudget = 20000;

}  // namespace

namespace {

// The subclip columns every statement here reads, in this order.
constexpr const char* RowColumns =
    "ID, CLIPID, GUID, CLIPGUID, \"NAME\", RECID, DURSECS, SADDED, EXPIRES, INPOINT, OUTPOINT";

void ReadRow(const TQuery& Q, TRowData& R) {
  R.ID = Q.Fields(0).AsInt64();
  R.ClipID = Q.Fields(1).AsInt64();
  R.GUID.assign(Q.Fields(2).RawText());
  R.ClipGUID.assign(Q.Fields(3).RawText());
  R.NoName = Q.Fields(4).IsNull();
  R.Name.assign(R.NoName ? std::string_view() : Q.Fields(4).RawText());
  R.NoRecID = Q.Fields(5).IsNull();
  R.RecID.assign(R.NoRecID ? std::string_view() : Q.Fields(5).RawText());
  R.NoDur = Q.Fields(6).IsNull();
  R.DurSecs = R.NoDur ? 0 : static_cast<float>(Q.Fields(6).AsFloat());
  R.SAdded = Q.Fields(7).AsTimeStampTicks();
  R.NoExpires = Q.Fields(8).IsNull();
  R.Expires = Q.Fields(8).AsTimeStampTicks();
  R.InPoint = Q.Fields(9).AsInteger();
  R.OutPoint = Q.Fields(10).AsInteger();
}

// A clip as read from the catalogue.
struct TClipRead {
  int64_t ID = 0;
  std::string GUID, FileExt;
  TClipData Data;
};

constexpr const char* ClipColumns = "ID, GUID, SOURCEID, PROJECTID, CODECID, WIDTH, AUDIOCH, BITDEPTH, FILEEXT";

void ReadClip(const TQuery& Q, TClipRead& C) {
  C.ID = Q.Fields(0).AsInt64();
  C.GUID.assign(Q.Fields(1).RawText());
  C.Data.SourceID = Q.Fields(2).AsInt64();
  C.Data.ProjectID = Q.Fields(3).AsInt64();
  C.Data.CodecID = Q.Fields(4).AsInt64();
  C.Data.Width = Q.Fields(5).AsInteger();
  C.Data.AudioCh = Q.Fields(6).AsInteger();
  C.Data.BitDepth = Q.Fields(7).AsInteger();
  C.Data.NoFileExt = Q.Fields(8).IsNull();
  C.FileExt.assign(C.Data.NoFileExt ? std::string_view() : Q.Fields(8).RawText());
}

}  // namespace

namespace {

using TRow = TSearchIndex::TSnapshot::TRow;
using TSnapshot = TSearchIndex::TSnapshot;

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
  return Field == sfRecID || Field == sfFileExt || Field == sfProject || Field == sfCodec || Field == sfFolder;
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
        Field == sfRecID ? "SELECT RECID FROM SUBCLIPS WHERE SDELETED=0 AND RECID IS NOT NULL ORDER BY RECID"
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
  std::stable_sort(Keyed.begin(), Keyed.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  auto Order = std::make_shared<std::vector<uint32_t>>();
  Order->reserve(Keyed.size() + Keyed.size() / 16 + 4096);
  for (const auto& E : Keyed) Order->push_back(E.second);
  return Order;
}

}  // namespace
namespace {

// The criteria of a search the copy can answer, compiled once per request. What only the engine can say -
// the values the bounds become in the columns' types, the projects, sources and event-track links that
// match - is asked of it by Resolve.
class TCriteria {
 public:
  explicit TCriteria(const TSearchFields& F) : FFields(F) {
    if (!F.sName.empty()) FName = std::make_unique<TPattern>(F.sName);
    if (!F.sRecallID.empty()) FRecID = std::make_unique<TPattern>(F.sRecallID);
    if (!F.sQuickFind.empty() && !F.ExactMatch) FQuick = std::make_unique<TPattern>(F.sQuickFind);
    FClipCriteria = F.sIDMin > 0 || F.sIDMax > 0 || F.NoAudio || F.sAudioChMin > 0 || F.sAudioChMax > 0 ||
                    !F.sSource.empty() || !F.Project.empty();
  }
  bool Empty() const {
    const TSearchFields& F = FFields;
    return F.sName.empty() && F.sRecallID.empty() && F.sQuickFind.empty() && F.sSource.empty() &&
           F.sIDMin <= 0 && F.sIDMax <= 0 && F.sDurMin <= 0 && F.sDurMax <= 0 && !F.DateMinValid &&
           !F.DateMaxValid && !F.NoExpire && !F.ExpMinValid && !F.ExpMaxValid && !F.NoAudio &&
           F.sAudioChMin <= 0 && F.sAudioChMax <= 0 && F.Project.empty() && F.EventTracks.empty();
  }

  // False when the request is better left to the queries (a project name that names several projects makes
  // their statement fail, and so it must).
  bool Resolve(TConnection& Conn) {
    const TSearchFields& F = FFields;
    const TSearchBounds B = SearchBounds(F);
    const auto AsFloat = [&](const std::string& Text, float& Out) {
      TQuery& Q = Conn.ExecuteQ("SELECT CAST(? AS FLOAT) FROM RDB$DATABASE", {Text});
      Out = static_cast<float>(Q.Fields(0).AsFloat());
    };
    const auto AsStamp = [&](const std::string& Text, int64_t& Out) {
      TQuery& Q = Conn.ExecuteQ("SELECT CAST(? AS TIMESTAMP) FROM RDB$DATABASE", {Text});
      Out = Q.Fields(0).AsTimeStampTicks();
    };
    if ((FDurMin = !B.DurMin.empty())) AsFloat(B.DurMin, FDurMinValue);
    if ((FDurMax = !B.DurMax.empty())) AsFloat(B.DurMax, FDurMaxValue);
    if ((FDateMin = !B.DateMin.empty())) AsStamp(B.DateMin, FDateMinValue);
    if ((FDateMax = !B.DateMax.empty())) AsStamp(B.DateMax, FDateMaxValue);
    if (!F.NoExpire) {
      if ((FExpMin = !B.ExpMin.empty())) AsStamp(B.ExpMin, FExpMinValue);
      if ((FExpMax = !B.ExpMax.empty())) AsStamp(B.ExpMax, FExpMaxValue);
    }
    if (!F.sSource.empty()) {
      TQueryBuilder Builder;
      Builder.SetSQLMode(sqlmFirebird);
      Builder.AddField("SOURCES.ID");
      Builder.AddFrom("SOURCES");
      Builder.AddContains("SOURCES.FOLDER", F.sSource, F.SearchBool);
      TQuery& Q = Conn.ExecuteQ(Builder.SelectStatement());
      for (; !Q.Eof(); Q.Next()) FSources.insert(Q.Fields(0).AsInt64());
    }
    if (!F.Project.empty()) {
      TQuery& Q = Conn.ExecuteQ("SELECT ID FROM PROJECTS WHERE PROJECT=?", {F.Project});
      int Found = 0;
      for (; !Q.Eof(); Q.Next(), ++Found) FProjectID = Q.Fields(0).AsInt64();
      if (Found > 1) return false;
      FProjectFound = Found == 1;
    }
    if (!F.EventTracks.empty()) {
      // One row per link, as the statements' join gives them.
      TQuery& Q = Conn.ExecuteQ(
          "SELECT SUBCLIPS.ID FROM SUBCLIPS INNER JOIN CLIPTRACKS ON SUBCLIPS.GUID=CLIPTRACKS.SCLIPGUID "
          "WHERE CLIPTRACKS.TRACKGUID=?",
          {StripGUIDBraces(F.EventTracks)});
      for (; !Q.Eof(); Q.Next()) ++FLinks[Q.Fields(0).AsInt64()];
    }
    return true;
  }

  // The criteria of the clip's own columns.
  bool ClipMatches(const TSnapshot& S, uint32_t Clip) const {
    if (!FClipCriteria) return true;
    const TSearchFields& F = FFields;
    const TClipData& C = S.ClipData[Clip];
    const int64_t ID = S.ClipIDs[Clip];
    if (F.sIDMin > 0 && !(ID > F.sIDMin - 1)) return false;
    if (F.sIDMax > 0 && !(ID < F.sIDMax + 1)) return false;
    if (F.NoAudio) {
      if (C.AudioCh != 0) return false;
    } else {
      if (F.sAudioChMin > 0 && !(C.AudioCh > static_cast<int64_t>(F.sAudioChMin) - 1)) return false;
      if (F.sAudioChMax > 0 && !(C.AudioCh < static_cast<int64_t>(F.sAudioChMax) + 1)) return false;
    }
    if (!F.sSource.empty() && !FSources.count(C.SourceID)) return false;
    if (!F.Project.empty() && !(FProjectFound && C.ProjectID == FProjectID)) return false;
    return true;
  }

  // The rows, ascending, that may meet the text criteria as far as the copy's gram indexes tell, followed by
  // every row added since the indexes were made; false when no criterion narrows the rows that way (no
  // indexes, or no part of a criterion long enough for a gram). Only for criteria the copy answers.
  bool CandidateRows(const TSnapshot& S, std::vector<uint32_t>& Out) const {
    if (!S.Grams) return false;
    const TTextGrams& G = *S.Grams;
    std::optional<std::vector<uint32_t>> Rows;
    const auto Narrow = [&](std::vector<uint32_t> More) {
      Rows = Rows ? IntersectRows(*Rows, More) : std::move(More);
    };
    std::vector<uint32_t> Found;
    if (FName && G.Names->Candidates(FName->GramParts(), Found)) Narrow(std::move(Found));
    if (FRecID && G.RecIDs->Candidates(FRecID->GramParts(), Found)) Narrow(std::move(Found));
    if (!FFields.sQuickFind.empty()) {
      const bool ByName = FFields.QuickFindField != qffRecallID, ByRecID = FFields.QuickFindField != qffName;
      std::vector<std::string> Parts;
      if (FQuick) {
        Parts = FQuick->GramParts();
      } else {
        // Equality: letter case and trailing blanks aside, the text is the whole column, wildcards and all.
        std::string_view Text = FFields.sQuickFind;
        while (!Text.empty() && Text.back() == ' ') Text.remove_suffix(1);
        std::string Folded;
        if (FoldLatin1(Text, Folded)) Parts = GramParts(Folded, false);
      }
      std::vector<uint32_t> ByNames, ByRecIDs;
      if ((!ByName || G.Names->Candidates(Parts, ByNames)) && (!ByRecID || G.RecIDs->Candidates(Parts, ByRecIDs)))
        Narrow(UniteRows(ByNames, ByRecIDs));
    }
    if (!Rows) return false;
    for (uint32_t R = G.Rows(); R < S.Rows.size(); ++R) Rows->push_back(R);
    Out = std::move(*Rows);
    return true;
  }

  // How many times the subclip R matches: 0 or 1, or its number of links to the event track. A NULL column
  // matches no criterion, as in the catalogue. Folded holds a text folded for a pattern with wildcards: one
  // per thread, as several may scan at once.
  int32_t Matches(const TSnapshot& S, const TRow& R, std::string& Folded) const {
    // The texts' bits first: they rule out most rows without reading them.
    const size_t Row = static_cast<size_t>(&R - S.Rows.data());
    if (FName && !FName->MayMatch(S.NameBits[Row])) return 0;
    if (FRecID && !FRecID->MayMatch(S.RecIDBits[Row])) return 0;
    if (FQuick) {
      const bool ByName = FFields.QuickFindField != qffRecallID, ByRecID = FFields.QuickFindField != qffName;
      if (!(ByName && FQuick->MayMatch(S.NameBits[Row])) && !(ByRecID && FQuick->MayMatch(S.RecIDBits[Row])))
        return 0;
    }
    const bool HasName = !(R.Flags & rfNoName), HasRecID = !(R.Flags & rfNoRecID);
    const auto Name = [&](const TPattern& P) {
      return HasName && P.MatchesStored(S.Name(R), !(R.Flags & rfNameUnmatched), Folded);
    };
    const auto RecID = [&](const TPattern& P) {
      return HasRecID && P.MatchesStored(S.RecID(R), !(R.Flags & rfRecIDUnmatched), Folded);
    };
    if (FName && !Name(*FName)) return 0;
    if (!FFields.sQuickFind.empty()) {
      const bool ByName = FFields.QuickFindField != qffRecallID, ByRecID = FFields.QuickFindField != qffName;
      bool Hit = false;
      if (FFields.ExactMatch) {
        Hit = (ByName && HasName && SameText(S.Name(R), FFields.sQuickFind)) ||
              (ByRecID && HasRecID && SameText(S.RecID(R), FFields.sQuickFind));
      } else {
        Hit = (ByName && Name(*FQuick)) || (ByRecID && RecID(*FQuick));
      }
      if (!Hit) return 0;
    }
    if (FRecID && !RecID(*FRecID)) return 0;
    const bool HasDur = !(R.Flags & rfNoDur), HasExpires = !(R.Flags & rfNoExpires);
    if (FDurMin && !(HasDur && R.DurSecs > FDurMinValue)) return 0;
    if (FDurMax && !(HasDur && R.DurSecs < FDurMaxValue)) return 0;
    if (FDateMin && !(R.SAdded > FDateMinValue)) return 0;
    if (FDateMax && !(R.SAdded < FDateMaxValue)) return 0;
    if (FFields.NoExpire && HasExpires) return 0;
    if (FExpMin && !(HasExpires && R.Expires > FExpMinValue)) return 0;
    if (FExpMax && !(HasExpires && R.Expires < FExpMaxValue)) return 0;
    if (FFields.EventTracks.empty()) return 1;
    const auto It = FLinks.find(R.ID);
    return It == FLinks.end() ? 0 : It->second;
  }

 private:
  const TSearchFields& FFields;
  std::unique_ptr<TPattern> FName, FRecID, FQuick;
  bool FClipCriteria = false;  // criteria on the clip's own columns
  bool FDurMin = false, FDurMax = false, FDateMin = false, FDateMax = false, FExpMin = false, FExpMax = false;
  float FDurMinValue = 0, FDurMaxValue = 0;
  int64_t FDateMinValue = 0, FDateMaxValue = 0, FExpMinValue = 0, FExpMaxValue = 0;
  std::unordered_set<int64_t> FSources;
  bool FProjectFound = false;
  int64_t FProjectID = 0;
  std::unordered_map<int64_t, int32_t> FLinks;
};

// The parts of a request that the copy's orders decide: a sort column it keeps an order for, criteria joined
// by AND, keys for select and focus that compare as the copy compares.
bool Orderable(const TSearchFields& F, bool Select, const TSnapshot& S) {
  if (F.SearchBool != bfAnd || SortFieldOf(F) < 0) return false;
  // Select compares recall IDs with the quick-find text for equality.
  if (Select && !F.sQuickFind.empty() &&
      !(F.sQuickFind.size() <= MaxCriterionLength && PlainText(F.sQuickFind) && S.RecIDsUnequal == 0))
    return false;
  // A focus key of another length than a GUID's compares by padding rules; the engine keeps those.
  return F.sFocusGUID.empty() || F.sFocusGUID.size() == 36;
}

// True when the copy can evaluate every criterion of Fields itself, exactly as the catalogue would.
bool Answerable(const TSearchFields& F, const TSnapshot& S) {
  for (const std::string* Text : {&F.sName, &F.sRecallID, &F.sQuickFind})
    if (Text->size() > MaxCriterionLength) return false;
  // Patterns: the text and the column must be foldable; equality: both plain.
  if (!F.sName.empty() && !(Foldable(F.sName) && S.NamesUnmatched == 0)) return false;
  if (!F.sRecallID.empty() && !(Foldable(F.sRecallID) && S.RecIDsUnmatched == 0)) return false;
  if (!F.sQuickFind.empty()) {
    const bool ByName = F.QuickFindField != qffRecallID, ByRecID = F.QuickFindField != qffName;
    if (F.ExactMatch)
      return PlainText(F.sQuickFind) && !(ByName && S.NamesUnequal) && !(ByRecID && S.RecIDsUnequal);
    return Foldable(F.sQuickFind) && !(ByName && S.NamesUnmatched) && !(ByRecID && S.RecIDsUnmatched);
  }
  return true;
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

// Removes the entries at the places At (ascending, distinct) from Order, moving each stretch between them
// once.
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

// Puts Added[I] before the entry now at place At[I] (At ascending), moving each stretch once, from the end.
void InsertAt(std::vector<uint32_t>& Order, const std::vector<size_t>& At, const std::vector<uint32_t>& Added) {
  size_t End = Order.size();
  Order.resize(Order.size() + Added.size());
  for (size_t I = Added.size(); I-- > 0;) {
    // The entries from At[I] up to the next insertion move behind the I + 1 that go before them.
    std::copy_backward(Order.begin() + static_cast<ptrdiff_t>(At[I]), Order.begin() + static_cast<ptrdiff_t>(End),
                       Order.begin() + static_cast<ptrdiff_t>(End + I + 1));
    Order[At[I] + I] = Added[I];
    End = At[I];
  }
}

// The order of a field's listing: its key (descending or not), then the name order.
auto OrderLess(const TSnapshot& S, int Field, bool Descending, const TRanking* Ranking) {
  return [&S, Field, Descending, Ranking](uint32_t A, uint32_t B) {
    const TKey KA = KeyOf(S, Field, A, Ranking), KB = KeyOf(S, Field, B, Ranking);
    if (Descending ? KB < KA : KA < KB) return true;
    if (Descending ? KA < KB : KB < KA) return false;
    return S.NameLabel[A] < S.NameLabel[B];
  };
}

// Removes the clips Gone from Order, each found by a binary search with its present key (a comparison reads
// scattered rows, so only a few are made); one found elsewhere is looked for from end to end.
template <typename TLess>
void RemoveSorted(std::vector<uint32_t>& Order, const std::vector<uint32_t>& Gone, TLess Less) {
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

// Inserts the clips Added (not in Order) into Order, each place found by a binary search.
template <typename TLess>
void InsertSorted(std::vector<uint32_t>& Order, std::vector<uint32_t> Added, TLess Less) {
  std::sort(Added.begin(), Added.end(), Less);
  std::vector<size_t> At(Added.size());
  for (size_t I = 0; I < Added.size(); ++I)
    At[I] = static_cast<size_t>(std::upper_bound(Order.begin(), Order.end(), Added[I], Less) - Order.begin());
  InsertAt(Order, At, Added);
}

// The rows of the change queue the triggers fill: which clips changed, and the queue rows that say so.
struct TChanges {
  std::vector<int64_t> RowIDs;
  std::vector<int64_t> Clips;  // ascending, each once
  std::vector<int64_t> Marks;  // rows left by a copy written to its file (FileMarkClip)
};

// The clip ID of the queue row a copy written to its file leaves behind. The row goes with the first batch
// of queue rows emptied afterwards, so while it is there no change has left the queue since the file was
// written; no clip has a negative ID.
constexpr int64_t FileMarkClip = -1;

// Skips the rows in Taken (ascending): their changes are in the copy already.
TChanges ReadChanges(TConnection& Conn, const std::vector<int64_t>& Taken) {
  TChanges C;
  TQuery& Q = Conn.ExecuteQ("SELECT ID, CLIPID FROM SEARCHCHANGES");
  for (; !Q.Eof(); Q.Next()) {
    const int64_t Row = Q.Fields(0).AsInt64();
    if (std::binary_search(Taken.begin(), Taken.end(), Row)) continue;
    C.RowIDs.push_back(Row);
    const int64_t Clip = Q.Fields(1).AsInt64();
    if (Clip == FileMarkClip)
      C.Marks.push_back(Row);
    else
      C.Clips.push_back(Clip);
  }
  std::sort(C.Clips.begin(), C.Clips.end());
  C.Clips.erase(std::unique(C.Clips.begin(), C.Clips.end()), C.Clips.end());
  return C;
}

// Deletes the queue rows that were read, and only those: a transaction still open when the queue was read
// may hold rows with lower numbers, which must stay for the next round. Consecutive numbers go as ranges.
void DeleteChanges(TConnection& Conn, std::vector<int64_t> RowIDs) {
  if (RowIDs.empty()) return;
  std::sort(RowIDs.begin(), RowIDs.end());
  Conn.BeginTrans();
  for (size_t I = 0; I < RowIDs.size();) {
    size_t J = I;
    while (J + 1 < RowIDs.size() && RowIDs[J + 1] == RowIDs[J] + 1) ++J;
    Conn.Execute("DELETE FROM SEARCHCHANGES WHERE ID BETWEEN ? AND ?",
                 {std::to_string(RowIDs[I]), std::to_string(RowIDs[J])});
    I = J + 1;
  }
  Conn.Commit();
}

// Whether the catalogue has the index that gives the listing's order.
bool HasNameIndex(TConnection& Conn) {
  return !Conn.ExecuteQ("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME='IDX_SUBCLIPS4'").Eof();
}

// The rows a copy would hold: the live subclips of live clips.
int64_t LiveSubclips(TConnection& Conn) {
  TQuery& Q = Conn.ExecuteQ(
      "SELECT COUNT(*) FROM SUBCLIPS INNER JOIN CLIPS ON CLIPS.ID=SUBCLIPS.CLIPID "
      "WHERE SUBCLIPS.SDELETED=0 AND CLIPS.DELETED=0");
  return Q.Eof() ? 0 : Q.Fields(0).AsInt64();
}

// The listing order a request needs, made when first asked for. Small tables are read again each time, so
// that a renamed project, codec or source reorders its clips.
struct TOrderRef {
  const std::vector<uint32_t>* Order = nullptr;
  std::shared_ptr<std::vector<uint32_t>> Hold;
  std::shared_ptr<TRanking> Ranking;
};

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

uint64_t MicrosSince(std::chrono::steady_clock::time_point Since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Since).count());
}

// The most threads that scan a copy for one search.
constexpr uint32_t MaxScanThreads = 4;

// A delta with more changed clips than this is replaced by a new copy of everything.
constexpr size_t MaxDeltaClips = 2000;
// Rows of the change queue named in one statement.
constexpr size_t Chunk = 500;
// Generation of no copy.
constexpr uint64_t NoCopy = UINT64_MAX;

}  // namespace

TSearchIndex::TSearchIndex() = default;

TSearchIndex::~TSearchIndex() { Shutdown(); }

void TSearchIndex::Start(size_t MaxRows, const std::string& File) {
  TLockGuard Guard(FLock);
  if (FStop || FThread.joinable()) return;
  FMaxRows = MaxRows;
  FFile = File;
  FEnabled = MaxRows > 0;
  FAnswerable = FEnabled && !FUnavailable;
  FWanted = true;
  FGeneration = NoCopy;
  FThread = std::thread([this] { Run(); });
}

bool TSearchIndex::Started() const {
  TLockGuard Guard(FLock);
  return FThread.joinable();
}

void TSearchIndex::Shutdown() {
  std::thread Thread;
  {
    TLockGuard Guard(FLock);
    FStop = true;
    FStopping = true;
    FAnswerable = false;
    Thread = std::move(FThread);
  }
  FWake.notify_all();
  if (!Thread.joinable()) return;
  Thread.join();
  WriteFile();
}

std::unique_ptr<TSearchIndex::TSnapshot> TSearchIndex::ReadFile(int64_t& Mark) {
  if (FFile.empty() || FMaxRows == 0) return nullptr;
  const auto Since = std::chrono::steady_clock::now();
  std::string Error;
  std::unique_ptr<TSnapshot> Copy;
  {
    TIndexFileView View;
    if (View.Open(FFile, TSnapshot::FileLayout, TSnapshot::FileBlocks, 0, Error)) {
      Mark = View.Info().Mark;
      if ((Copy = TSnapshot::FromFile(View, Error)) && Copy->LiveRows > static_cast<int64_t>(FMaxRows)) {
        Error = "it holds more than " + std::to_string(FMaxRows) + " live subclips (setting SearchIndexRows)";
        Copy.reset();
      }
      if (!Copy) Error = FFile + " does not hold together: " + Error;
    }
  }
  if (!Copy) {
    LogMsg("Search index file not used, the copy is taken from the catalogue: " + Error);
    return nullptr;
  }
  Copy->Grams = Copy->MakeGrams();
  LogMsg("Search index read from " + FFile + ": " + std::to_string(Copy->ClipsWithRows) + " clips, " +
         std::to_string(Copy->LiveRows) + " live subclips in " + std::to_string(MicrosSince(Since) / 1000) +
         " ms, its text index " + std::to_string(Copy->Grams->MemoryBytes() >> 20) + " MiB");
  return Copy;
}

void TSearchIndex::WriteFile() {
  if (FFile.empty()) return;
  bool On;
  {
    TLockGuard Guard(FLock);
    On = FEnabled && !FUnavailable;
  }
  // Not FLock across the write: connections still open wait on it when they ask whether the copy answers.
  // Searches no longer read the copy once Shutdown began, so holding it alone keeps nobody waiting.
  TLockGuard Copy(FCopyLock);
  // Only a copy that was current when the loader ended: the queue holds every change since.
  if (!On || !FCopy || FGeneration == NoCopy) return;
  try {
    const auto Since = std::chrono::steady_clock::now();
    FCopy->Compact();
    TIndexFileInfo Info;
    auto Conn = TConnectionManager::OpenConnection();
    Conn->SetCountCommits(false);
    Info.Layout = TSnapshot::FileLayout;
    Info.Mark =
        Conn->ExecuteQ("SELECT GEN_ID(SEARCHCHANGES_ID_GEN, 1) FROM RDB$DATABASE").Fields(0).AsInt64();
    Conn->Execute("INSERT INTO SEARCHCHANGES (ID, CLIPID) VALUES (?, ?)",
                  {std::to_string(Info.Mark), std::to_string(FileMarkClip)});
    std::string Error;
    if (!WriteIndexFile(FFile, Info, FCopy->FileImage(), Error)) {
      LogMsg("Search index not written: " + Error);
      return;
    }
    LogMsg("Search index written to " + FFile + ": " + std::to_string(FCopy->ClipsWithRows) + " clips in " +
           std::to_string(MicrosSince(Since) / 1000) + " ms");
  } catch (const std::exception& E) {
    LogMsg(std::string("Search index not written: ") + E.what());
  }
}

void TSearchIndex::SetEnabled(bool Value) {
  std::unique_ptr<TSnapshot> Old;  // freed after the locks: that takes a while
  TLockGuard Guard(FLock);
  FEnabled = Value && FMaxRows > 0;
  FAnswerable = FEnabled && !FUnavailable;
  if (FEnabled) return;
  TLockGuard Copy(FCopyLock);
  Old = std::move(FCopy);
  FGeneration = NoCopy;
}

TSearchIndex::TStatus TSearchIndex::Status() const {
  TStatus Result;
  TLockGuard Guard(FLock);
  if (!FEnabled || FUnavailable || !FThread.joinable()) return Result;
  TSharedLockGuard Copy(FCopyLock);
  // A copy taken from the file answers once the changes queued since are in.
  if (!FCopy || FGeneration == NoCopy) {
    Result.State = isLoading;
    return Result;
  }
  Result.State = isReady;
  Result.Rows = FCopy->LiveRows;
  Result.Clips = FCopy->ClipsWithRows;
  return Result;
}

bool TSearchIndex::CanAnswer(const TSearchFields& Fields, bool Select) const {
  TLockGuard Guard(FLock);
  if (!FEnabled || FUnavailable || FStop) return false;
  TSharedLockGuard Copy(FCopyLock);
  return !FCopy || Orderable(Fields, Select, *FCopy);
}

void TSearchIndex::Refresh() {
  {
    TLockGuard Guard(FLock);
    if (FStop) return;
    if (FGeneration != NoCopy && FGeneration == TFbTransaction::WriteCommits()) return;
    FWanted = true;
  }
  FWake.notify_all();
}

bool TSearchIndex::WaitCurrent(int TimeoutMs, uint64_t Arrival) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  Refresh();
  TMutexLock Guard(FLock);
  const auto Current = [&] { return FGeneration != NoCopy && FGeneration >= Arrival; };
  for (;;) {
    if (Current()) return true;
    if (FStop || !FEnabled || FUnavailable || !Guard.WaitUntil(FWake, Until)) return Current();
  }
}

void TSearchIndex::Run() {
  pthread_setname_np(pthread_self(), "SearchIndex");
  auto LastFullLoad = std::chrono::steady_clock::time_point();
  // Kept from round to round (each statement runs in a transaction of its own, so each round reads the
  // catalogue as it is then): opening a connection costs more than a small change.
  std::unique_ptr<TConnection> Conn, Writer;
  // Queue rows whose changes a published copy holds, not yet deleted (ascending). Emptying the queue is a
  // commit of its own; done after every round, it made each search that came meanwhile wait for it before
  // the round that would take its commits in could start. So it waits for a round that nobody waits for,
  // or for a second or a thousand rows, whichever comes first.
  std::vector<int64_t> Taken;
  auto LastEmptied = std::chrono::steady_clock::now();
  // A copy from the file of the last orderly stop, in place once the first round found its mark still queued.
  int64_t FileMark = 0;
  std::unique_ptr<TSnapshot> FromFile = ReadFile(FileMark);
  const auto Empty = [&](bool Wanted) {
    if (Taken.empty() ||
        (Wanted && Taken.size() < 1000 && std::chrono::steady_clock::now() - LastEmptied < std::chrono::seconds(1)))
      return;
    DeleteChanges(*Writer, std::move(Taken));
    Taken.clear();
    LastEmptied = std::chrono::steady_clock::now();
  };
  for (;;) {
    {
      TMutexLock Guard(FLock);
      // Without searches the queue is still worked off now and then, so that it stays short.
      const auto Until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!FStop && !FWanted && Guard.WaitUntil(FWake, Until)) {
      }
      if (FStop) return;
      FWanted = false;
    }
    try {
      if (!Conn) {
        Conn = TConnectionManager::OpenConnection();
        Conn->SetReadOnly(true);
      }
      if (!Writer) {
        Writer = TConnectionManager::OpenConnection();
        // Emptying the queue changes nothing a search reads.
        Writer->SetCountCommits(false);
      }
      // Read before the queue: every commit counted up to here has its changes in the queue or in the copy.
      const uint64_t Generation = TFbTransaction::WriteCommits();
      auto Mark = std::chrono::steady_clock::now();
      TChanges Changes = ReadChanges(*Conn, Taken);
      const uint64_t ReadQueueUs = MicrosSince(Mark);
      bool Enabled, Unavailable;
      {
        TLockGuard Guard(FLock);
        Enabled = FEnabled && !FUnavailable;
        Unavailable = FEnabled && FUnavailable;
      }
      if (!Enabled && !(Unavailable && MayComeBack(*Conn, !Changes.Clips.empty()))) {
        // Nobody reads the queue but us.
        Changes.RowIDs.insert(Changes.RowIDs.end(), Taken.begin(), Taken.end());
        Taken.clear();
        DeleteChanges(*Writer, std::move(Changes.RowIDs));
        continue;
      }
      if (FromFile) {
        if (std::find(Changes.Marks.begin(), Changes.Marks.end(), FileMark) != Changes.Marks.end()) {
          // Not current before the changes queued since the file was written are in: that is this round.
          TLockGuard Guard(FLock);
          TLockGuard Copy(FCopyLock);
          FCopy = std::move(FromFile);
          ++FFileLoads;
        } else {
          LogMsg(
              "Search index file " + FFile +
              " not used, the copy is taken from the catalogue: changes made since it was written have left "
              "the queue");
          FromFile.reset();
        }
      }
      bool HaveCopy;
      {
        TSharedLockGuard Copy(FCopyLock);
        HaveCopy = FCopy != nullptr;
      }
      bool Published = false;
      if (HaveCopy && Changes.Clips.empty()) {
        // Under the lock, so that a waiter cannot miss the change between its test and its wait.
        TLockGuard Guard(FLock);
        TSharedLockGuard Copy(FCopyLock);
        // A copy just taken from the file has no generation yet; one dropped meanwhile must not get one.
        if (FCopy)
          FGeneration = FGeneration == NoCopy ? Generation : std::max<uint64_t>(FGeneration, Generation);
        Published = true;
      } else if (HaveCopy && Changes.Clips.size() <= MaxDeltaClips && Delta(*Conn, Changes.Clips, Generation)) {
        ++FDeltas;
        Published = true;
        RefreshGrams();
      } else {
        // While writes keep coming, a full copy is out of date before it is finished: one a second at most.
        const auto Since = std::chrono::steady_clock::now() - LastFullLoad;
        if (Since < std::chrono::seconds(1)) {
          TMutexLock Guard(FLock);
          const auto Until = std::chrono::steady_clock::now() + (std::chrono::seconds(1) - Since);
          while (!FStop && Guard.WaitUntil(FWake, Until)) {
          }
          if (FStop) return;
        }
        LastFullLoad = std::chrono::steady_clock::now();
        std::unique_ptr<TSnapshot> Next = Load(*Conn);
        if (Next) {
          ++FFullLoads;
          LogMsg("Search index loaded: " + std::to_string(Next->ClipsWithRows) + " clips, " +
                 std::to_string(Next->LiveRows) + " live subclips in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - LastFullLoad)
                                    .count()) +
                 " ms");
          TLockGuard Guard(FLock);
          if (FEnabled && !FUnavailable) {
            TLockGuard Copy(FCopyLock);
            // The old copy goes when Next goes out of scope, after the locks: freeing it takes a while.
            std::swap(FCopy, Next);
            FGeneration = Generation;
            Published = true;
          }
        }
      }
      FWake.notify_all();
      // Only once the copy that holds them is published: a failure before leaves the rows for the next round.
      if (Published) {
        Taken.insert(Taken.end(), Changes.RowIDs.begin(), Changes.RowIDs.end());
        std::sort(Taken.begin(), Taken.end());
      }
      bool Wanted;
      {
        TLockGuard Guard(FLock);
        Wanted = FWanted;
      }
      Mark = std::chrono::steady_clock::now();
      Empty(Wanted);
      if (Published && HaveCopy) {
        ++FRounds;
        FRoundClips += Changes.Clips.size();
        FReadQueueUs += ReadQueueUs;
        FDeleteUs += MicrosSince(Mark);
      }
    } catch (const std::exception& E) {
      LogMsg(std::string("Search index not updated: ") + E.what());
      Conn.reset();
      Writer.reset();
    }
    FWake.notify_all();
  }
}

std::unique_ptr<TSearchIndex::TSnapshot> TSearchIndex::Load(TConnection& Conn) {
  // The listing order comes from the name index; without it (catalogues with small pages) there is no copy.
  if (!HasNameIndex(Conn)) {
    TurnOff(false, "the catalogue has no name index (its pages are smaller than 8 KiB)");
    return nullptr;
  }
  auto Snap = std::make_unique<TSnapshot>();
  // The live clips by ID, with their GUIDs, to find each subclip's clip and tell its primary subclip.
  std::vector<std::string> GUIDs;
  {
    std::vector<TClipRead> Clips;
    TQuery& Q = Conn.ExecuteQ(std::string("SELECT ") + ClipColumns + " FROM CLIPS WHERE DELETED=0");
    for (; !Q.Eof(); Q.Next()) {
      if ((Clips.size() & 0xFFFF) == 0 && FStopping) return nullptr;
      Clips.emplace_back();
      ReadClip(Q, Clips.back());
    }
    std::sort(Clips.begin(), Clips.end(), [](const TClipRead& A, const TClipRead& B) { return A.ID < B.ID; });
    Snap->ClipIDs.reserve(Clips.size());
    Snap->ClipData.reserve(Clips.size());
    GUIDs.reserve(Clips.size());
    for (TClipRead& C : Clips) {
      Snap->ClipIDs.push_back(C.ID);
      C.Data.FileExt = Snap->AppendText(C.FileExt);
      C.Data.FileExtLength = static_cast<uint8_t>(std::min<size_t>(C.FileExt.size(), 255));
      Snap->ClipData.push_back(C.Data);
      GUIDs.push_back(std::move(C.GUID));
    }
  }
  // Every live subclip in the listing's order; rows of deleted clips are not kept.
  std::vector<uint32_t> RowClip;
  TQuery& Q = Conn.ExecuteQ(std::string("SELECT ") + RowColumns +
                            " FROM SUBCLIPS WHERE SDELETED=0 PLAN (SUBCLIPS ORDER IDX_SUBCLIPS4) "
                            "ORDER BY \"NAME\", ID");
  TRowData D;
  for (; !Q.Eof(); Q.Next()) {
    if ((Snap->Rows.size() & 0xFFFF) == 0 && FStopping) return nullptr;
    ReadRow(Q, D);
    auto It = std::lower_bound(Snap->ClipIDs.begin(), Snap->ClipIDs.end(), D.ClipID);
    if (It == Snap->ClipIDs.end() || *It != D.ClipID) continue;
    if (Snap->Rows.size() >= FMaxRows || Snap->Text.size() > 0xF0000000u) {
      TurnOff(true, "the catalogue has more than " + std::to_string(FMaxRows) +
                        " live subclips (setting SearchIndexRows)");
      return nullptr;
    }
    const uint32_t Clip = static_cast<uint32_t>(It - Snap->ClipIDs.begin());
    const bool Primary = D.GUID == GUIDs[Clip];
    Snap->AddRow(D, Primary, Clip);
    RowClip.push_back(Clip);
    if (Primary) Snap->NameOrder.push_back(Clip);
  }
  // Group the rows by clip.
  const size_t Clips = Snap->Clips();
  Snap->RowStart.assign(Clips, 0);
  Snap->RowCount.assign(Clips, 0);
  for (uint32_t C : RowClip) ++Snap->RowCount[C];
  for (size_t K = 1; K < Clips; ++K) Snap->RowStart[K] = Snap->RowStart[K - 1] + Snap->RowCount[K - 1];
  std::vector<uint32_t> Next(Snap->RowStart);
  std::vector<TRow> Grouped;
  Grouped.reserve(RoomFor(Snap->Rows.size()));
  Grouped.resize(Snap->Rows.size());
  std::vector<uint32_t> GroupedNameBits(Snap->Rows.size()), GroupedRecIDBits(Snap->Rows.size());
  for (size_t I = 0; I < Snap->Rows.size(); ++I) {
    const uint32_t To = Next[RowClip[I]]++;
    Grouped[To] = Snap->Rows[I];
    GroupedNameBits[To] = Snap->NameBits[I];
    GroupedRecIDBits[To] = Snap->RecIDBits[I];
  }
  Snap->Rows = std::move(Grouped);
  Snap->NameBits = std::move(GroupedNameBits);
  Snap->RecIDBits = std::move(GroupedRecIDBits);
  Snap->PrimaryRow.assign(Clips, NoRow);
  Snap->AllSecondaries.assign(Clips, -1);
  for (uint32_t K = 0; K < Clips; ++K) Snap->CountClip(K);
  Snap->NameLabel.assign(Clips, 0);
  Snap->Relabel();
  // The texts came in the name order, the rows are kept by clip.
  Snap->Compact();
  Snap->Grams = Snap->MakeGrams();
  Snap->ReserveRoom();
  return Snap;
}

void TSearchIndex::TurnOff(bool ForSize, const std::string& Why) {
  std::unique_ptr<TSnapshot> Old;
  {
    TLockGuard Guard(FLock);
    FUnavailable = true;
    FAnswerable = false;
    // The queue is emptied while off, so an old copy could never be brought up to date: coming back on takes
    // everything again.
    TLockGuard Copy(FCopyLock);
    Old = std::move(FCopy);
    FGeneration = NoCopy;
  }
  FOffForSize = ForSize;
  FChangedWhileOff = false;
  FRetryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(FRetryMs.load());
  LogMsg("Search index off: " + Why);
}

bool TSearchIndex::MayComeBack(TConnection& Conn, bool Changed) {
  FChangedWhileOff = FChangedWhileOff || Changed;
  const auto Now = std::chrono::steady_clock::now();
  if (Now < FRetryAt) return false;
  FRetryAt = Now + std::chrono::milliseconds(FRetryMs.load());
  std::string Why;
  if (FOffForSize) {
    // Only changed clips can bring the count down; counting a large catalogue for nothing is not cheap.
    if (!FChangedWhileOff) return false;
    FChangedWhileOff = false;
    const int64_t Live = LiveSubclips(Conn);
    if (Live > static_cast<int64_t>(FMaxRows)) return false;
    Why = "the catalogue has " + std::to_string(Live) +
          " live subclips (setting SearchIndexRows: " + std::to_string(FMaxRows) + ")";
  } else {
    if (!HasNameIndex(Conn)) return false;
    Why = "the catalogue has the name index";
  }
  {
    TLockGuard Guard(FLock);
    FUnavailable = false;
    FAnswerable = FEnabled;
  }
  LogMsg("Search index on again: " + Why);
  return true;
}

bool TSearchIndex::Delta(TConnection& Conn, const std::vector<int64_t>& Changed, uint64_t Generation) {
  auto Mark = std::chrono::steady_clock::now();
  // The changed clips as they are now: the live ones, and their live subclips.
  std::vector<TClipRead> Fresh;
  std::vector<TRowData> FreshRows;
  for (size_t First = 0; First < Changed.size(); First += Chunk) {
    const size_t Count = std::min(Chunk, Changed.size() - First);
    TSqlParams Params;
    for (size_t I = 0; I < Count; ++I) Params.push_back(std::to_string(Changed[First + I]));
    const std::string In = " IN (" + TQueryBuilder::ValueMarkers(Count) + ")";
    TQuery& C = Conn.ExecuteQ(std::string("SELECT ") + ClipColumns + " FROM CLIPS WHERE DELETED=0 AND ID" + In,
                              Params);
    for (; !C.Eof(); C.Next()) {
      Fresh.emplace_back();
      ReadClip(C, Fresh.back());
    }
    TQuery& R = Conn.ExecuteQ(
        std::string("SELECT ") + RowColumns + " FROM SUBCLIPS WHERE SDELETED=0 AND CLIPID" + In, Params);
    for (; !R.Eof(); R.Next()) {
      FreshRows.emplace_back();
      ReadRow(R, FreshRows.back());
    }
  }
  std::sort(Fresh.begin(), Fresh.end(), [](const TClipRead& A, const TClipRead& B) { return A.ID < B.ID; });
  const auto FreshIndex = [&](int64_t ClipID) -> size_t {
    auto It = std::lower_bound(Fresh.begin(), Fresh.end(), ClipID,
                               [](const TClipRead& C, int64_t ID) { return C.ID < ID; });
    return It != Fresh.end() && It->ID == ClipID ? static_cast<size_t>(It - Fresh.begin()) : SIZE_MAX;
  };
  // Each fresh clip's rows, and its primary row.
  std::vector<std::vector<size_t>> RowsOf(Fresh.size());
  std::vector<size_t> PrimaryOf(Fresh.size(), SIZE_MAX);
  for (size_t I = 0; I < FreshRows.size(); ++I) {
    const size_t F = FreshIndex(FreshRows[I].ClipID);
    if (F == SIZE_MAX) continue;  // a subclip of a deleted clip
    RowsOf[F].push_back(I);
    if (FreshRows[I].GUID == Fresh[F].GUID) PrimaryOf[F] = I;
  }

  // Where each fresh primary subclip goes in the name order, counted in the clips that stay there (the
  // engine compares the names). Read while searches go on: only this thread changes the copy.
  struct TPlace {
    size_t Fresh;      // index in Fresh
    size_t Survivors;  // clips of the name order, without the changed ones, before it
  };
  std::vector<TPlace> Places;
  std::vector<size_t> ChangedAt;  // places in the name order of the changed clips listed now
  // Per text field: the fresh clips' ranks (index in Fresh, rank), or no room between two ranks.
  std::vector<std::pair<size_t, int64_t>> FreshRanks[sfCount];
  bool NoRoom[sfCount] = {};
  {
    TSharedLockGuard Copy(FCopyLock);
    if (!FCopy) return true;  // turned off meanwhile: a new copy takes everything
    const TSnapshot& S = *FCopy;
    const auto Find = [&](int64_t ID) -> uint32_t {
      auto It = std::lower_bound(S.ClipIDs.begin(), S.ClipIDs.end(), ID);
      return It != S.ClipIDs.end() && *It == ID ? static_cast<uint32_t>(It - S.ClipIDs.begin()) : NoRow;
    };
    int64_t Rows = S.LiveRows + static_cast<int64_t>(FreshRows.size());
    size_t TextGrowth = 0;
    for (int64_t ID : Changed) {
      const uint32_t K = Find(ID);
      if (K == NoRow) {
        // A clip put in below the highest ID copied would move every later clip's place.
        if (FreshIndex(ID) != SIZE_MAX && !S.ClipIDs.empty() && ID < S.ClipIDs.back()) return false;
        continue;
      }
      Rows -= S.RowCount[K];
      if (S.PrimaryRow[K] == NoRow) continue;
      const auto It = std::lower_bound(S.NameOrder.begin(), S.NameOrder.end(), S.NameLabel[K],
                                       [&](uint32_t C, uint64_t Label) { return S.NameLabel[C] < Label; });
      ChangedAt.push_back(static_cast<size_t>(It - S.NameOrder.begin()));
    }
    for (const TRowData& D : FreshRows) TextGrowth += D.Name.size() + D.RecID.size() + D.ClipGUID.size();
    if (Rows > static_cast<int64_t>(FMaxRows) || S.Text.size() + TextGrowth > 0xF0000000u) return false;
    std::sort(ChangedAt.begin(), ChangedAt.end());
    const size_t Survivors = S.NameOrder.size() - ChangedAt.size();
    // The place in the name order of the Survivor-th clip that stays.
    const auto At = [&](size_t Survivor) {
      size_t Place = Survivor;
      for (size_t C : ChangedAt) {
        if (C > Place) break;
        ++Place;
      }
      return Place;
    };
    TNameOrder Compare(Conn);
    const auto FreshBefore = [&](size_t A, size_t B) {
      const TRowData &RA = FreshRows[PrimaryOf[A]], &RB = FreshRows[PrimaryOf[B]];
      return Compare.Before(RA.NoName, RA.Name, RA.ID, RB.NoName, RB.Name, RB.ID);
    };
    for (size_t F = 0; F < Fresh.size(); ++F) {
      if (PrimaryOf[F] == SIZE_MAX) continue;
      const TRowData& P = FreshRows[PrimaryOf[F]];
      size_t Low = 0, High = Survivors;
      while (Low < High) {
        const size_t Mid = (Low + High) / 2;
        const TRow& E = *S.Primary(S.NameOrder[At(Mid)]);
        if (Compare.Before(E.Flags & rfNoName, S.Name(E), E.ID, P.NoName, P.Name, P.ID))
          Low = Mid + 1;
        else
          High = Mid;
      }
      Places.push_back({F, Low});
    }
    std::sort(Places.begin(), Places.end(), [&](const TPlace& A, const TPlace& B) {
      return A.Survivors != B.Survivors ? A.Survivors < B.Survivors : FreshBefore(A.Fresh, B.Fresh);
    });

    // The ranks of the fresh clips' recall IDs and file extensions, for the orders kept by them: a text seen
    // before keeps its rank; another gets one between its neighbours in the ascending order, found by a
    // binary search in which the engine compares the texts.
    TLockGuard Orders(S.FOrdersLock);
    for (int Field : {sfRecID, sfFileExt}) {
      const std::shared_ptr<std::vector<uint32_t>>& Order = S.Orders[Field][0];
      const TRanking* Ranking = S.Rankings[Field].get();
      if (!Order || !Ranking) continue;
      const auto TextOf = [&](uint32_t K) -> std::optional<std::string_view> {
        const TRow& R = *S.Primary(K);
        if (Field == sfRecID) return R.Flags & rfNoRecID ? std::nullopt : std::optional(S.RecID(R));
        return S.ClipData[K].NoFileExt ? std::nullopt : std::optional(S.FileExt(S.ClipData[K]));
      };
      for (size_t F = 0; F < Fresh.size(); ++F) {
        if (PrimaryOf[F] == SIZE_MAX) continue;
        const TRowData& P = FreshRows[PrimaryOf[F]];
        if (Field == sfRecID ? P.NoRecID : Fresh[F].Data.NoFileExt) continue;
        const std::string& Text = Field == sfRecID ? P.RecID : Fresh[F].FileExt;
        if (Ranking->HaveTexts) {
          const auto It = Ranking->ByText.find(Text);
          if (It != Ranking->ByText.end()) {
            FreshRanks[Field].emplace_back(F, It->second);
            continue;
          }
        }
        // The first clip whose text does not sort before Text (NULLs sort first).
        size_t Low = 0, High = Order->size();
        int AtHigh = 1;  // how the text at High compares with Text
        while (Low < High) {
          const size_t Mid = (Low + High) / 2;
          const auto Existing = TextOf((*Order)[Mid]);
          const int C = Existing ? TTextTies::Compare(Conn, *Existing, Text) : -1;
          if (C < 0) {
            Low = Mid + 1;
          } else {
            High = Mid;
            AtHigh = C;
          }
        }
        const auto RankAt = [&](size_t I) { return Ranking->ClipRank[(*Order)[I]]; };
        int64_t Rank;
        if (High < Order->size() && AtHigh == 0) {
          Rank = RankAt(High);
        } else {
          const bool HaveBefore = High > 0 && TextOf((*Order)[High - 1]);
          const int64_t Before = HaveBefore ? RankAt(High - 1) : 0;
          const int64_t After =
              High < Order->size() ? RankAt(High) : Before + 2 * static_cast<int64_t>(LabelGap);
          if (After - Before < 2) {
            FreshRanks[Field].clear();
            NoRoom[Field] = true;
            break;
          }
          Rank = Before + (After - Before) / 2;
        }
        FreshRanks[Field].emplace_back(F, Rank);
      }
    }
  }

  FReadClipsUs += MicrosSince(Mark);
  // The copy changes while searches wait.
  Mark = std::chrono::steady_clock::now();
  TLockGuard Guard(FLock);
  TLockGuard Copy(FCopyLock);
  struct TApplyTime {
    std::atomic<uint64_t>& Sum;
    std::chrono::steady_clock::time_point Since;
    ~TApplyTime() { Sum += MicrosSince(Since); }
  } ApplyTime{FApplyUs, Mark};
  if (!FCopy) return true;
  TSnapshot& S = *FCopy;
  TLockGuard Orders(S.FOrdersLock);
  // The changed clips leave every order first, found by their keys as they were.
  std::vector<uint32_t> Touched, Unlisted;  // the changed clips' places, old and new; those listed before
  for (int64_t ID : Changed) {
    auto It = std::lower_bound(S.ClipIDs.begin(), S.ClipIDs.end(), ID);
    if (It == S.ClipIDs.end() || *It != ID) continue;
    const uint32_t K = static_cast<uint32_t>(It - S.ClipIDs.begin());
    Touched.push_back(K);
    if (S.PrimaryRow[K] != NoRow) Unlisted.push_back(K);
  }
  RemoveAt(S.NameOrder, ChangedAt);
  // Runs of equal names in the descending name order need the engine: made again when asked for.
  S.Orders[sfName][1].reset();
  for (int Field = 0; Field < sfCount; ++Field)
    for (int Descending = 0; Descending < 2; ++Descending)
      if (auto& Order = S.Orders[Field][Descending])
        RemoveSorted(*Order, Unlisted, OrderLess(S, Field, Descending, S.Rankings[Field].get()));
  for (uint32_t K : Touched) {
    for (uint32_t R = S.RowStart[K]; R < S.RowStart[K] + S.RowCount[K]; ++R) S.DropRow(S.Rows[R]);
    S.DeadText += S.ClipData[K].FileExtLength;
    S.ClipData[K] = TClipData();
    S.RowCount[K] = 0;
  }

  // The fresh clips' data and rows, at their old places or at new ones after the last.
  std::vector<uint32_t> ClipOf(Fresh.size());
  for (size_t F = 0; F < Fresh.size(); ++F) {
    TClipRead& C = Fresh[F];
    uint32_t K;
    auto It = std::lower_bound(S.ClipIDs.begin(), S.ClipIDs.end(), C.ID);
    if (It != S.ClipIDs.end() && *It == C.ID) {
      K = static_cast<uint32_t>(It - S.ClipIDs.begin());
    } else {
      K = static_cast<uint32_t>(S.Clips());
      S.ClipIDs.push_back(C.ID);
      S.ClipData.emplace_back();
      S.RowStart.push_back(0);
      S.RowCount.push_back(0);
      S.PrimaryRow.push_back(NoRow);
      S.AllSecondaries.push_back(-1);
      S.NameLabel.push_back(0);
      Touched.push_back(K);
    }
    ClipOf[F] = K;
    C.Data.FileExt = S.AppendText(C.FileExt);
    C.Data.FileExtLength = static_cast<uint8_t>(std::min<size_t>(C.FileExt.size(), 255));
    S.ClipData[K] = C.Data;
    S.RowStart[K] = static_cast<uint32_t>(S.Rows.size());
    for (size_t I : RowsOf[F]) S.AddRow(FreshRows[I], I == PrimaryOf[F], K);
    S.RowCount[K] = static_cast<uint32_t>(RowsOf[F].size());
  }
  for (uint32_t K : Touched) S.CountClip(K);

  // The name order with the fresh primary subclips in their places, and labels for them.
  std::vector<size_t> NameAt;
  std::vector<uint32_t> NameAdded;
  for (const TPlace& Place : Places) {
    NameAt.push_back(Place.Survivors);
    NameAdded.push_back(ClipOf[Place.Fresh]);
  }
  InsertAt(S.NameOrder, NameAt, NameAdded);
  std::vector<std::pair<size_t, size_t>> Runs;  // the inserted runs: first place, count
  for (size_t I = 0; I < NameAt.size(); ++I) {
    const size_t Place = NameAt[I] + I;
    if (!Runs.empty() && Runs.back().first + Runs.back().second == Place)
      ++Runs.back().second;
    else
      Runs.emplace_back(Place, 1);
  }
  bool Room = true;
  for (const auto& [First, Count] : Runs) {
    const uint64_t Low = First > 0 ? S.NameLabel[S.NameOrder[First - 1]] : 0;
    const uint64_t High = First + Count < S.NameOrder.size() ? S.NameLabel[S.NameOrder[First + Count]]
                                                             : Low + (Count + 1) * LabelGap;
    if (High - Low <= Count) {
      Room = false;
      break;
    }
    for (size_t I = 0; I < Count; ++I) S.NameLabel[S.NameOrder[First + I]] = Low + (High - Low) * (I + 1) / (Count + 1);
  }
  if (!Room) S.Relabel();

  // The orders made so far, with the fresh clips merged in; an order of texts whose new ranks are not known
  // is dropped, to be made again when asked for.
  std::vector<uint32_t> Listed;
  for (size_t F = 0; F < Fresh.size(); ++F)
    if (S.PrimaryRow[ClipOf[F]] != NoRow) Listed.push_back(ClipOf[F]);
  for (int Field = 0; Field < sfCount; ++Field) {
    auto& Orders = S.Orders[Field];
    std::shared_ptr<TRanking>& Ranking = S.Rankings[Field];
    if (Field == sfRecID || Field == sfFileExt) {
      if (Ranking) Ranking->ClipRank.resize(S.Clips(), 0);
      if (Ranking && Orders[0] && !NoRoom[Field]) {
        for (const auto& [F, Rank] : FreshRanks[Field]) {
          Ranking->ClipRank[ClipOf[F]] = Rank;
          if (Ranking->HaveTexts) {
            Ranking->ByText.emplace(Field == sfRecID ? FreshRows[PrimaryOf[F]].RecID : Fresh[F].FileExt, Rank);
            if (Ranking->ByText.size() > MaxKeptTexts) {
              Ranking->ByText.clear();
              Ranking->HaveTexts = false;
            }
          }
        }
      } else {
        Ranking.reset();
      }
      if (!Ranking) Orders[0].reset(), Orders[1].reset();
    }
    if (Field == sfName) continue;
    for (int Descending = 0; Descending < 2; ++Descending)
      if (Orders[Descending]) InsertSorted(*Orders[Descending], Listed, OrderLess(S, Field, Descending, Ranking.get()));
  }
  S.CompactIfWasteful();
  FGeneration = Generation;
  return true;
}

bool TSearchIndex::Search(TSearchFields& F, bool Select, int32_t Limit, uint64_t Arrival, TAnswer& Answer,
                          TConnection* Given) const {
  if (!FAnswering || !FAnswerable) return false;
  try {
    TLazyConnection Conn(Given);
    TCriteria Criteria(F);
    // What only the engine can tell is asked before the copy is locked: a search that holds the copy across
    // a round trip to the catalogue holds up the loader, and with it every search that comes after.
    if (!Criteria.Empty() && !Criteria.Resolve(*Conn)) return false;
    TSharedLockGuard Copy(FCopyLock);
    const uint64_t Generation = FGeneration;
    if (!FCopy || Generation == NoCopy || Generation < Arrival) return false;
    const TSnapshot& S = *FCopy;
    if (!Orderable(F, Select, S) || !Answerable(F, S)) return false;
    // Without criteria every clip with a live subclip matches, with all of them: the copy knows that already.
    if (Criteria.Empty()) return Page(S, F, Select, Limit, S.AllSecondaries, S.ClipsWithRows, {}, *Conn, Answer);
    // Per clip: how many of its matching subclips are not its primary one, -1 when it does not match.
    const uint32_t Clips = static_cast<uint32_t>(S.Clips());
    std::string Folded;
    const auto Again = [&](uint32_t K) {
      const TRow* P = S.Primary(K);
      return P && Criteria.ClipMatches(S, K) && Criteria.Matches(S, *P, Folded) > 0;
    };
    // Text criteria: only the rows the gram indexes name are matched.
    if (std::vector<uint32_t> Candidates; Criteria.CandidateRows(S, Candidates)) {
      std::vector<int32_t> Matching(Clips, -1);
      int64_t Total = 0;
      for (uint32_t R : Candidates) {
        const uint32_t K = S.RowClip[R];
        if (!S.Live(R) || !Criteria.ClipMatches(S, K)) continue;
        const int32_t Times = Criteria.Matches(S, S.Rows[R], Folded);
        if (Times == 0) continue;
        if (Matching[K] < 0) {
          Matching[K] = 0;
          ++Total;
        }
        if (!(S.Rows[R].Flags & rfPrimary)) Matching[K] += Times;
      }
      ++FGramAnswers;
      return Page(S, F, Select, Limit, Matching, Total, Again, *Conn, Answer);
    }
    // Otherwise a large copy is scanned by every processor at once, each taking a range of clips: the scan
    // reads every row.
    const uint32_t Parts =
        Clips >= FParallelScanClips ? std::clamp(std::thread::hardware_concurrency(), 1u, MaxScanThreads) : 1;
    std::vector<int32_t> Matching(Clips, -1);
    std::vector<int64_t> Totals(Parts, 0);
    const auto Scan = [&](uint32_t Part) {
      std::string Folded;
      int64_t Found = 0;
      const uint32_t End = static_cast<uint32_t>(uint64_t(Clips) * (Part + 1) / Parts);
      for (uint32_t K = static_cast<uint32_t>(uint64_t(Clips) * Part / Parts); K < End; ++K) {
        if (S.RowCount[K] == 0 || !Criteria.ClipMatches(S, K)) continue;
        int64_t Matched = 0, Secondary = 0;
        for (uint32_t R = S.RowStart[K]; R < S.RowStart[K] + S.RowCount[K]; ++R) {
          const int32_t Times = Criteria.Matches(S, S.Rows[R], Folded);
          if (Times == 0) continue;
          Matched += Times;
          if (!(S.Rows[R].Flags & rfPrimary)) Secondary += Times;
        }
        if (Matched == 0) continue;
        Matching[K] = static_cast<int32_t>(Secondary);
        ++Found;
      }
      Totals[Part] = Found;
    };
    {
      std::vector<std::jthread> Helpers;  // joined at the end of the block, also when Scan(0) throws
      for (uint32_t Part = 1; Part < Parts; ++Part) Helpers.emplace_back(Scan, Part);
      Scan(0);
    }
    int64_t Total = 0;
    for (int64_t T : Totals) Total += T;
    return Page(S, F, Select, Limit, Matching, Total, Again, *Conn, Answer);
  } catch (const std::exception& E) {
    LogMsg(std::string("Search index left a search to the queries: ") + E.what());
    return false;
  }
}

void TSearchIndex::RefreshGrams() {
  std::unique_ptr<const TTextGrams> Made;
  const TSnapshot* Of;
  {
    TSharedLockGuard Copy(FCopyLock);
    if (!FCopy) return;
    const TSnapshot& S = *FCopy;
    const size_t Indexed = S.Grams ? S.Grams->Rows() : 0;
    if (S.Grams && S.Rows.size() - Indexed < std::max<size_t>(FGramTailRows, Indexed / 8)) return;
    // Read while searches go on: only this thread changes the copy.
    Of = FCopy.get();
    Made = S.MakeGrams();
  }
  TLockGuard Copy(FCopyLock);
  // Another thread may only have dropped the copy meanwhile; new copies are made by this thread alone.
  if (FCopy.get() == Of) std::swap(FCopy->Grams, Made);
  ++FGramBuilds;
}

bool TSearchIndex::CanOrder(const TSearchFields& Fields, bool Select) const {
  if (!FAnswering || !FAnswerable) return false;
  TSharedLockGuard Copy(FCopyLock);
  return FCopy && Orderable(Fields, Select, *FCopy);
}

uint64_t TSearchIndex::Generation() const { return FGeneration; }

TSearchIndex::TRoundTimes TSearchIndex::RoundTimes() const {
  TRoundTimes T;
  T.Rounds = FRounds;
  T.Clips = FRoundClips;
  T.ReadQueueMs = static_cast<double>(FReadQueueUs) / 1000.0;
  T.ReadClipsMs = static_cast<double>(FReadClipsUs) / 1000.0;
  T.ApplyMs = static_cast<double>(FApplyUs) / 1000.0;
  T.DeleteMs = static_cast<double>(FDeleteUs) / 1000.0;
  return T;
}

uint64_t TSearchIndex::OrdersMade(const std::string& SortField) const {
  TSearchFields F;
  F.SortField = SortField;
  const int Field = SortFieldOf(F);
  TSharedLockGuard Copy(FCopyLock);
  if (!FCopy || Field < 0) return 0;
  TLockGuard Orders(FCopy->FOrdersLock);
  return FCopy->OrdersMade[Field];
}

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
  // A few clips listed out of many: walking the whole order to find them reads every clip's count at random,
  // which costs far more than putting those few in the order's own sequence (key, then name order; the runs
  // of equal names in the descending name order are known only to the order itself).
  std::vector<uint32_t> Few;
  const std::vector<uint32_t>* Walk = Ref.Order;
  bool Filter = !All;
  if (!All && Total <= static_cast<int64_t>(Ref.Order->size() / FFewListedShare) && !(Field == sfName && !F.SortDirAsc)) {
    Few.reserve(static_cast<size_t>(Total));
    for (uint32_t K = 0; K < SubCount.size(); ++K)
      if (Listed(K) && S.PrimaryRow[K] != NoRow) Few.push_back(K);
    if (Field == sfName)
      std::sort(Few.begin(), Few.end(), [&](uint32_t A, uint32_t B) { return S.NameLabel[A] < S.NameLabel[B]; });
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
