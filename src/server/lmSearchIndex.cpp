#include "lmSearchIndex.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "lmDBConnection.h"
#include "lmExceptionTrace.h"
#include "qnLogFile.h"

namespace {

constexpr uint8_t rfPrimary = 1;  // the clip's primary subclip (its GUID is the clip's)
constexpr uint8_t rfNoName = 2;   // NAME is NULL
constexpr uint8_t rfNoRecID = 4;  // RECID is NULL

// Texts longer than the shortest column they are compared with are left to the engine, which may refuse
// them rather than compare.
constexpr size_t MaxCriterionLength = 40;

// The engine decides case and equality of anything but printable ASCII by Unicode rules; within printable
// ASCII they are the plain ones.
bool PlainText(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char C) { return C >= 0x20 && C <= 0x7E; });
}

char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

std::string LowerText(std::string_view Text) {
  std::string Out(Text);
  for (char& C : Out) C = Lower(C);
  return Out;
}

// The pattern a contains criterion becomes in the catalogue's statement: '%' around the text, every '%' in
// it doubled. Both '%' and '_' keep their wildcard meaning there, so they keep it here.
std::string ContainsPattern(const std::string& Text) {
  std::string Pattern = "%";
  for (char C : Text) {
    if (C == '%') Pattern += '%';
    Pattern += Lower(C);
  }
  return Pattern + "%";
}

// LIKE without an escape character over lower-case ASCII: '%' any run, '_' any one character.
bool LikeMatch(std::string_view S, std::string_view P) {
  size_t Si = 0, Pi = 0, Star = std::string_view::npos, Mark = 0;
  while (Si < S.size()) {
    if (Pi < P.size() && (P[Pi] == '_' || P[Pi] == S[Si])) {
      ++Si;
      ++Pi;
    } else if (Pi < P.size() && P[Pi] == '%') {
      Star = Pi++;
      Mark = Si;
    } else if (Star != std::string_view::npos) {
      Pi = Star + 1;
      Si = ++Mark;
    } else {
      return false;
    }
  }
  while (Pi < P.size() && P[Pi] == '%') ++Pi;
  return Pi == P.size();
}

// Equality as the catalogue's case-insensitive collation sees ASCII text: letter case and trailing blanks do
// not count.
bool SameText(std::string_view A, std::string_view B) {
  while (!A.empty() && A.back() == ' ') A.remove_suffix(1);
  while (!B.empty() && B.back() == ' ') B.remove_suffix(1);
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (Lower(A[I]) != Lower(B[I])) return false;
  return true;
}

// One compiled pattern: a plain part match when the text holds no wildcard, LIKE otherwise.
struct TPattern {
  std::string Pattern;  // lower case, with the '%' around it
  std::string Part;     // the text between them when it holds no wildcard
  bool Plain = false;

  explicit TPattern(const std::string& Text) : Pattern(ContainsPattern(Text)) {
    const std::string Inner = Pattern.substr(1, Pattern.size() - 2);
    Plain = Inner.find_first_of("%_") == std::string::npos;
    if (Plain) Part = Inner;
  }
  bool Matches(std::string_view LowerText) const {
    return Plain ? LowerText.find(Part) != std::string_view::npos : LikeMatch(LowerText, Pattern);
  }
};

}  // namespace

// One copy of the live subclips of live clips.
struct TSearchIndex::TSnapshot {
  struct TRow {
    int64_t ID = 0;
    uint32_t Name = 0;   // offset in Text of the name in lower case
    uint32_t RecID = 0;  // offset in Text of the recall ID as stored
    uint32_t Key = 0;    // offset in Text of the subclip's CLIPGUID, primary subclips only
    uint16_t NameLength = 0;
    uint8_t RecIDLength = 0;
    uint8_t KeyLength = 0;
    uint8_t Flags = 0;
  };

  uint64_t Generation = 0;  // TFbTransaction::WriteCommits before the copy was read
  std::string Text;
  std::vector<TRow> Rows;           // grouped by clip
  std::vector<uint32_t> ClipStart;  // rows of clip K: ClipStart[K] .. ClipStart[K + 1] - 1
  std::vector<uint32_t> Order;      // the primary subclip of each clip that has a live one, in listing order
  std::vector<uint32_t> OrderClip;  // the clip of each Order entry
  std::vector<int32_t> AllSecondaries;  // per clip: its live subclips that are not its primary one
  int64_t ClipsWithRows = 0;            // clips with a live subclip
  bool NamesPlain = true;               // every name is NULL or printable ASCII
  bool RecIDsPlain = true;              // every recall ID likewise

  size_t Clips() const { return ClipStart.empty() ? 0 : ClipStart.size() - 1; }
  std::string_view Name(const TRow& R) const { return {Text.data() + R.Name, R.NameLength}; }
  std::string_view RecID(const TRow& R) const { return {Text.data() + R.RecID, R.RecIDLength}; }
  std::string_view Key(const TRow& R) const { return {Text.data() + R.Key, R.KeyLength}; }
};

namespace {

using TRow = TSearchIndex::TSnapshot::TRow;

// The criteria of a search the copy can answer, compiled once per request.
class TCriteria {
 public:
  TCriteria(const TSearchFields& F) : FFields(F) {
    if (!F.sName.empty()) FName = std::make_unique<TPattern>(F.sName);
    if (!F.sRecallID.empty()) FRecID = std::make_unique<TPattern>(F.sRecallID);
    if (!F.sQuickFind.empty() && !F.ExactMatch) FQuick = std::make_unique<TPattern>(F.sQuickFind);
  }
  bool Empty() const {
    return FFields.sName.empty() && FFields.sRecallID.empty() && FFields.sQuickFind.empty();
  }

  // The criteria's verdict on one subclip. A NULL column matches no criterion, as in the catalogue.
  bool Matches(const TSearchIndex::TSnapshot& S, const TRow& R) const {
    const bool HasName = !(R.Flags & rfNoName), HasRecID = !(R.Flags & rfNoRecID);
    if (FName && !(HasName && FName->Matches(S.Name(R)))) return false;
    if (!FFields.sQuickFind.empty()) {
      const bool ByName = FFields.QuickFindField != qffRecallID, ByRecID = FFields.QuickFindField != qffName;
      bool Hit = false;
      if (FFields.ExactMatch) {
        Hit = (ByName && HasName && SameText(S.Name(R), FFields.sQuickFind)) ||
              (ByRecID && HasRecID && SameText(S.RecID(R), FFields.sQuickFind));
      } else {
        Hit = (ByName && HasName && FQuick->Matches(S.Name(R))) ||
              (ByRecID && HasRecID && FQuick->Matches(LowerText(S.RecID(R))));
      }
      if (!Hit) return false;
    }
    if (FRecID && !(HasRecID && FRecID->Matches(LowerText(S.RecID(R))))) return false;
    return true;
  }

 private:
  const TSearchFields& FFields;
  std::unique_ptr<TPattern> FName, FRecID, FQuick;
};

// True when Fields asks only what the copy can answer exactly.
bool Answerable(const TSearchFields& F, bool Select, const TSearchIndex::TSnapshot& S) {
  if (F.SearchBool != bfAnd || !F.SortDirAsc || SortColumn(F.SortField) != SortColumn("NAME")) return false;
  if (!F.sSource.empty() || F.sIDMin != 0 || F.sIDMax != 0 || F.sDurMin > 0 || F.sDurMax > 0 ||
      F.DateMinValid || F.DateMaxValid || F.NoExpire || F.ExpMinValid || F.ExpMaxValid || F.NoAudio ||
      F.sAudioChMin > 0 || F.sAudioChMax > 0 || !F.Project.empty() || !F.EventTracks.empty())
    return false;
  for (const std::string* Text : {&F.sName, &F.sRecallID, &F.sQuickFind})
    if (Text->size() > MaxCriterionLength || !PlainText(*Text)) return false;
  const bool ByName = !F.sName.empty() || (!F.sQuickFind.empty() && F.QuickFindField != qffRecallID);
  const bool ByRecID = !F.sRecallID.empty() || (!F.sQuickFind.empty() && F.QuickFindField != qffName);
  const bool SelectsByRecID = Select && !F.sQuickFind.empty();
  if ((ByName && !S.NamesPlain) || ((ByRecID || SelectsByRecID) && !S.RecIDsPlain)) return false;
  // A focus key of another length than a GUID's compares by padding rules; the engine keeps those.
  return F.sFocusGUID.empty() || F.sFocusGUID.size() == 36;
}

}  // namespace

TSearchIndex::TSearchIndex(size_t MaxRows) : FMaxRows(MaxRows) {
  FEnabled = MaxRows > 0;
  FThread = std::thread([this] { Run(); });
}

TSearchIndex::~TSearchIndex() { Shutdown(); }

void TSearchIndex::Shutdown() {
  {
    std::lock_guard Guard(FLock);
    FStop = true;
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TSearchIndex::SetEnabled(bool Value) {
  std::lock_guard Guard(FLock);
  FEnabled = Value && FMaxRows > 0;
  if (!FEnabled) FCurrent.reset();
}

std::shared_ptr<const TSearchIndex::TSnapshot> TSearchIndex::Current() const {
  std::lock_guard Guard(FLock);
  return FCurrent;
}

void TSearchIndex::Refresh() {
  {
    std::lock_guard Guard(FLock);
    if (!FEnabled || FStop) return;
    if (FCurrent && FCurrent->Generation == TFbTransaction::WriteCommits()) return;
    FWanted = true;
  }
  FWake.notify_all();
}

bool TSearchIndex::WaitCurrent(int TimeoutMs) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  Refresh();
  std::unique_lock Guard(FLock);
  return FWake.wait_until(Guard, Until,
                          [&] {
                            return FStop || !FEnabled ||
                                   (FCurrent && FCurrent->Generation == TFbTransaction::WriteCommits());
                          }) &&
         FCurrent && FCurrent->Generation == TFbTransaction::WriteCommits();
}

void TSearchIndex::Run() {
  pthread_setname_np(pthread_self(), "SearchIndex");
  auto LastStart = std::chrono::steady_clock::time_point();
  for (;;) {
    {
      std::unique_lock Guard(FLock);
      FWake.wait(Guard, [&] { return FStop || FWanted; });
      if (FStop) return;
      FWanted = false;
      if (!FEnabled || FUnavailable) continue;
      if (FCurrent && FCurrent->Generation == TFbTransaction::WriteCommits()) continue;
    }
    // While writes keep coming, a copy is out of date before it is finished: take one at most every second.
    const auto Since = std::chrono::steady_clock::now() - LastStart;
    if (Since < std::chrono::seconds(1)) {
      std::unique_lock Guard(FLock);
      FWake.wait_for(Guard, std::chrono::seconds(1) - Since, [&] { return FStop; });
      if (FStop) return;
    }
    LastStart = std::chrono::steady_clock::now();
    std::shared_ptr<const TSnapshot> Copy;
    try {
      Copy = Load();
    } catch (const std::exception& E) {
      LogMsg(std::string("Search index not loaded: ") + E.what());
    }
    std::lock_guard Guard(FLock);
    if (Copy && FEnabled) FCurrent = std::move(Copy);
    FWake.notify_all();
  }
}

std::shared_ptr<const TSearchIndex::TSnapshot> TSearchIndex::Load() {
  auto Conn = TConnectionManager::GetConnection();
  if (!Conn) throw std::runtime_error(TConnectionManager::LastConnectError());
  Conn->SetReadOnly(true);
  // The listing order comes from the name index; without it (catalogues with small pages) there is no copy.
  if (Conn->ExecuteQ("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME='IDX_SUBCLIPS4'").Eof()) {
    FUnavailable = true;
    LogMsg("Search index off: the catalogue has no name index (its pages are smaller than 8 KiB)");
    return nullptr;
  }
  auto Snap = std::make_shared<TSnapshot>();
  Snap->Generation = TFbTransaction::WriteCommits();

  // The live clips by ID, with their GUIDs, to find each subclip's clip and tell its primary subclip.
  struct TClip {
    int64_t ID;
    std::string GUID;
  };
  std::vector<TClip> Clips;
  {
    TQuery& Q = Conn->ExecuteQ("SELECT ID, GUID FROM CLIPS WHERE DELETED=0");
    for (; !Q.Eof(); Q.Next()) {
      if (FStopping) return nullptr;
      Clips.push_back({Q.Fields(0).AsInt64(), std::string(Q.Fields(1).RawText())});
    }
  }
  std::sort(Clips.begin(), Clips.end(), [](const TClip& A, const TClip& B) { return A.ID < B.ID; });

  // Every live subclip in the listing's order; rows of deleted clips are not kept.
  struct TLoaded {
    TRow Row;
    uint32_t Clip;
  };
  std::vector<TLoaded> Loaded;
  std::vector<uint32_t> Order;  // positions in Loaded
  TQuery& Q = Conn->ExecuteQ(
      "SELECT ID, CLIPID, GUID, CLIPGUID, \"NAME\", RECID FROM SUBCLIPS WHERE SDELETED=0 "
      "PLAN (SUBCLIPS ORDER IDX_SUBCLIPS4) ORDER BY \"NAME\", ID");
  const TFbField &ID = Q.Fields(0), &ClipID = Q.Fields(1), &GUID = Q.Fields(2), &ClipGUID = Q.Fields(3),
                 &Name = Q.Fields(4), &RecID = Q.Fields(5);
  for (; !Q.Eof(); Q.Next()) {
    if ((Loaded.size() & 0xFFFF) == 0 && FStopping) return nullptr;
    const int64_t Owner = ClipID.AsInt64();
    auto It = std::lower_bound(Clips.begin(), Clips.end(), Owner,
                               [](const TClip& C, int64_t V) { return C.ID < V; });
    if (It == Clips.end() || It->ID != Owner) continue;
    if (Loaded.size() >= FMaxRows || Snap->Text.size() > 0xF0000000u) {
      LogMsg("Search index off: the catalogue has more than " + std::to_string(FMaxRows) +
             " live subclips (setting SearchIndexRows)");
      FUnavailable = true;
      return nullptr;
    }
    TLoaded L;
    L.Clip = static_cast<uint32_t>(It - Clips.begin());
    L.Row.ID = ID.AsInt64();
    if (Name.IsNull()) {
      L.Row.Flags |= rfNoName;
    } else {
      const std::string_view N = Name.RawText();
      Snap->NamesPlain = Snap->NamesPlain && PlainText(N);
      L.Row.Name = static_cast<uint32_t>(Snap->Text.size());
      L.Row.NameLength = static_cast<uint16_t>(N.size());
      for (char C : N) Snap->Text += Lower(C);
    }
    if (RecID.IsNull()) {
      L.Row.Flags |= rfNoRecID;
    } else {
      const std::string_view R = RecID.RawText();
      Snap->RecIDsPlain = Snap->RecIDsPlain && PlainText(R);
      L.Row.RecID = static_cast<uint32_t>(Snap->Text.size());
      L.Row.RecIDLength = static_cast<uint8_t>(std::min<size_t>(R.size(), 255));
      Snap->Text.append(R.substr(0, L.Row.RecIDLength));
    }
    if (GUID.RawText() == It->GUID) {
      L.Row.Flags |= rfPrimary;
      const std::string_view K = ClipGUID.RawText();
      L.Row.Key = static_cast<uint32_t>(Snap->Text.size());
      L.Row.KeyLength = static_cast<uint8_t>(std::min<size_t>(K.size(), 255));
      Snap->Text.append(K.substr(0, L.Row.KeyLength));
      Order.push_back(static_cast<uint32_t>(Loaded.size()));
    }
    Loaded.push_back(L);
  }
  Conn.reset();
  // A commit counted while the copy was read may be in it in part: such a copy is thrown away.
  if (TFbTransaction::WriteCommits() != Snap->Generation) return nullptr;

  // Group the rows by clip, keeping the listing's order in Order.
  Snap->ClipStart.assign(Clips.size() + 1, 0);
  for (const TLoaded& L : Loaded) ++Snap->ClipStart[L.Clip + 1];
  for (size_t K = 1; K < Snap->ClipStart.size(); ++K) Snap->ClipStart[K] += Snap->ClipStart[K - 1];
  std::vector<uint32_t> Next(Snap->ClipStart.begin(), Snap->ClipStart.end() - 1);
  std::vector<uint32_t> Moved(Loaded.size());
  Snap->Rows.resize(Loaded.size());
  for (size_t I = 0; I < Loaded.size(); ++I) {
    const uint32_t To = Next[Loaded[I].Clip]++;
    Snap->Rows[To] = Loaded[I].Row;
    Moved[I] = To;
  }
  Snap->Order.reserve(Order.size());
  Snap->OrderClip.reserve(Order.size());
  for (uint32_t P : Order) {
    Snap->Order.push_back(Moved[P]);
    Snap->OrderClip.push_back(Loaded[P].Clip);
  }
  // What a search without criteria needs: clips left without a live subclip have no rows and never match.
  Snap->AllSecondaries.assign(Clips.size(), -1);
  for (size_t K = 0; K < Clips.size(); ++K) {
    if (Snap->ClipStart[K] == Snap->ClipStart[K + 1]) continue;
    int32_t Secondary = 0;
    for (uint32_t R = Snap->ClipStart[K]; R < Snap->ClipStart[K + 1]; ++R)
      Secondary += (Snap->Rows[R].Flags & rfPrimary) ? 0 : 1;
    Snap->AllSecondaries[K] = Secondary;
    ++Snap->ClipsWithRows;
  }
  return Snap;
}

bool TSearchIndex::Search(TSearchFields& F, bool Select, int32_t Limit, TAnswer& Answer) const {
  const std::shared_ptr<const TSnapshot> Snap = Current();
  if (!Snap || Snap->Generation != TFbTransaction::WriteCommits() || !Answerable(F, Select, *Snap))
    return false;
  const TSnapshot& S = *Snap;
  const TCriteria Criteria(F);

  // Per clip: how many of its matching subclips are not its primary one, -1 when it does not match. Without
  // criteria every clip with a live subclip matches, with all of them: the copy knows that already.
  const std::vector<int32_t>* SubCount = &S.AllSecondaries;
  std::vector<int32_t> Matching;
  int64_t Total = S.ClipsWithRows;
  if (!Criteria.Empty()) {
    Matching.assign(S.Clips(), -1);
    Total = 0;
    for (size_t K = 0; K < S.Clips(); ++K) {
      int32_t Matched = 0, Secondary = 0;
      for (uint32_t R = S.ClipStart[K]; R < S.ClipStart[K + 1]; ++R) {
        if (!Criteria.Matches(S, S.Rows[R])) continue;
        ++Matched;
        if (!(S.Rows[R].Flags & rfPrimary)) ++Secondary;
      }
      if (Matched == 0) continue;
      Matching[K] = Secondary;
      ++Total;
    }
    SubCount = &Matching;
  }
  // The listing: the primary subclips of the matching clips, in order (all of them without criteria).
  std::vector<uint32_t> Filtered;
  if (!Criteria.Empty()) {
    for (size_t I = 0; I < S.Order.size(); ++I)
      if ((*SubCount)[S.OrderClip[I]] >= 0) Filtered.push_back(static_cast<uint32_t>(I));
  }
  const size_t ListedCount = Criteria.Empty() ? S.Order.size() : Filtered.size();
  const auto Listed = [&](size_t N) { return Criteria.Empty() ? static_cast<uint32_t>(N) : Filtered[N]; };

  // Select and focus: the page of the first listed clip whose key equals the request's, once a probe has
  // shown that such a clip is listed (the probe compares as the catalogue does, the walk byte for byte).
  int32_t StartIndex = F.StartIndex;
  int64_t Walked = 0;
  auto Position = [&](const std::string& Key, bool ByRecID) {
    const auto KeyOf = [&](const TRow& R) { return ByRecID ? S.RecID(R) : S.Key(R); };
    const auto Missing = [&](const TRow& R) { return ByRecID && (R.Flags & rfNoRecID); };
    bool Probe = false;
    for (size_t N = 0; N < ListedCount && !Probe; ++N) {
      const TRow& R = S.Rows[S.Order[Listed(N)]];
      if (Missing(R)) continue;
      if (ByRecID ? (SameText(KeyOf(R), Key) && (Criteria.Empty() || Criteria.Matches(S, R)))
                  : KeyOf(R) == Key)
        Probe = true;
    }
    if (!Probe) return;
    for (size_t N = 0; N < ListedCount; ++N) {
      Walked = static_cast<int64_t>(N);
      const TRow& R = S.Rows[S.Order[Listed(N)]];
      if (!Missing(R) && KeyOf(R) == Key) {
        StartIndex = static_cast<int32_t>(F.MaxResults * (static_cast<int64_t>(N) / F.MaxResults));
        return;
      }
    }
  };
  if (Select && !F.sQuickFind.empty()) Position(F.sQuickFind, true);
  if (!F.sFocusGUID.empty()) Position(F.sFocusGUID, false);

  Answer.Total = Total;
  Answer.StartIndex = StartIndex;
  Answer.Walked = Walked;
  Answer.Rows.clear();
  const size_t First = static_cast<size_t>(std::max<int32_t>(StartIndex, 0));
  for (size_t N = First; N < ListedCount && Answer.Rows.size() < static_cast<size_t>(Limit); ++N) {
    const uint32_t I = Listed(N);
    Answer.Rows.push_back({S.Rows[S.Order[I]].ID, (*SubCount)[S.OrderClip[I]]});
  }
  F.StartIndex = StartIndex;
  return true;
}
