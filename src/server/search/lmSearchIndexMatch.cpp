// Matching: the criteria a copy evaluates itself, compiled per request, and the search over a copy with them.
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
      if ((!ByName || G.Names->Candidates(Parts, ByNames)) &&
          (!ByRecID || G.RecIDs->Candidates(Parts, ByRecIDs)))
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

bool Orderable(const TSearchFields& F, bool Select, const TSnapshot& S) {
  if (F.SearchBool != bfAnd || SortFieldOf(F) < 0) return false;
  // Select compares recall IDs with the quick-find text for equality.
  if (Select && !F.sQuickFind.empty() &&
      !(F.sQuickFind.size() <= MaxCriterionLength && PlainText(F.sQuickFind) && S.RecIDsUnequal == 0))
    return false;
  // A focus key of another length than a GUID's compares by padding rules; the engine keeps those.
  return F.sFocusGUID.empty() || F.sFocusGUID.size() == 36;
}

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

// The most threads that scan a copy for one search.
constexpr uint32_t MaxScanThreads = 4;

}  // namespace lmSearchIndexDetail

using namespace lmSearchIndexDetail;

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
    if (Criteria.Empty())
      return Page(S, F, Select, Limit, S.AllSecondaries, S.ClipsWithRows, {}, *Conn, Answer);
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
      // Each candidate is read from memory all over the copy; asking for the next ones' rows, then for their
      // clips' counts and texts, while this one is matched keeps many reads on their way at once.
      constexpr size_t Ahead = 16;
      const size_t Count = Candidates.size();
      for (size_t I = 0; I < Count; ++I) {
        if (I + Ahead < Count) {
          const uint32_t Next = Candidates[I + Ahead];
          __builtin_prefetch(&S.RowClip[Next]);
          __builtin_prefetch(&S.Rows[Next]);
          __builtin_prefetch(&S.NameBits[Next]);
          __builtin_prefetch(&S.RecIDBits[Next]);
        }
        if (I + Ahead / 2 < Count) {
          const uint32_t Next = Candidates[I + Ahead / 2];
          const uint32_t Clip = S.RowClip[Next];
          __builtin_prefetch(&S.RowStart[Clip]);
          __builtin_prefetch(&S.RowCount[Clip]);
          __builtin_prefetch(&Matching[Clip]);
          __builtin_prefetch(S.Text.data() + S.Rows[Next].Name);
          __builtin_prefetch(S.Text.data() + S.Rows[Next].RecID);
        }
        const uint32_t R = Candidates[I];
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
