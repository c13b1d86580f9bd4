#include "lmSearchIndex.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "lmDBConnection.h"
#include "qnLogFile.h"

namespace {

constexpr uint8_t rfPrimary = 1;  // the clip's primary subclip (its GUID is the clip's)
constexpr uint8_t rfNoName = 2;   // NAME is NULL
constexpr uint8_t rfNoRecID = 4;  // RECID is NULL

// Texts longer than the shortest column they are compared with are left to the engine, which may refuse
// them rather than compare.
constexpr size_t MaxCriterionLength = 40;

// The engine decides equality of anything but printable ASCII by Unicode collation rules (ligatures equal
// their letters, for one); within printable ASCII equality is plain, letter case aside.
bool PlainText(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char C) { return C >= 0x20 && C <= 0x7E; });
}

// Pattern matching is simpler: the engine compares character by character, letter case aside. Within
// printable ASCII and U+00A0..U+00FF the only letters with a case partner in the same range are A..Z and
// U+00C0..U+00DE (but U+00D7), so those characters are matched here too. Folds the UTF-8 Text into one
// byte per character, in lower case; false when Text holds any other character.
bool FoldLatin1(std::string_view Text, std::string& Out) {
  Out.resize(Text.size());
  char* To = Out.data();
  size_t Length = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C >= 0x20 && C <= 0x7E) {
      To[Length++] = static_cast<char>(C >= 'A' && C <= 'Z' ? C + 0x20 : C);
      continue;
    }
    if ((C != 0xC2 && C != 0xC3) || I + 1 >= Text.size() || (Text[I + 1] & 0xC0) != 0x80) return false;
    unsigned Code = ((C & 0x1Fu) << 6) | (static_cast<unsigned char>(Text[++I]) & 0x3Fu);
    if (Code < 0xA0) return false;
    if (Code >= 0xC0 && Code <= 0xDE && Code != 0xD7) Code += 0x20;
    To[Length++] = static_cast<char>(Code);
  }
  Out.resize(Length);
  return true;
}

bool Foldable(std::string_view Text) {
  std::string Folded;
  return FoldLatin1(Text, Folded);
}

char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// The pattern a contains criterion becomes in the catalogue's statement: '%' around the text, every '%' in
// it doubled. Both '%' and '_' keep their wildcard meaning there, so they keep it here. Text is folded.
std::string ContainsPattern(const std::string& Folded) {
  std::string Pattern = "%";
  for (char C : Folded) {
    if (C == '%') Pattern += '%';
    Pattern += C;
  }
  return Pattern + "%";
}

// LIKE without an escape character over folded text (one byte a character): '%' any run, '_' any one.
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

  explicit TPattern(const std::string& Text) {
    std::string Folded;
    FoldLatin1(Text, Folded);
    Pattern = ContainsPattern(Folded);
    const std::string Inner = Pattern.substr(1, Pattern.size() - 2);
    Plain = Inner.find_first_of("%_") == std::string::npos;
    if (Plain) Part = Inner;
  }
  bool Matches(std::string_view Folded) const {
    return Plain ? Folded.find(Part) != std::string_view::npos : LikeMatch(Folded, Pattern);
  }
};

}  // namespace

// One subclip in a copy.
struct TSearchIndex::TSnapshotRow {
  int64_t ID = 0;
  uint32_t Name = 0;   // offset in Text of the name as stored
  uint32_t RecID = 0;  // offset in Text of the recall ID as stored
  uint32_t Key = 0;    // offset in Text of the subclip's CLIPGUID, primary subclips only
  uint16_t NameLength = 0;
  uint16_t RecIDLength = 0;  // RECID holds 150 characters, up to 600 bytes
  uint8_t KeyLength = 0;
  uint8_t Flags = 0;
};

// One copy of the live subclips of live clips.
struct TSearchIndex::TSnapshot {
  using TRow = TSnapshotRow;

  // TFbTransaction::WriteCommits before the changes the copy holds were read; moved on by the loader when
  // later commits changed nothing the copy holds.
  mutable std::atomic<uint64_t> Generation{0};
  std::string Text;
  std::vector<TRow> Rows;           // grouped by clip
  std::vector<int64_t> ClipIDs;     // ascending; the clips with their rows
  std::vector<uint32_t> ClipStart;  // rows of clip K: ClipStart[K] .. ClipStart[K + 1] - 1
  std::vector<uint32_t> Order;      // the primary subclip of each clip that has a live one, in listing order
  std::vector<uint32_t> OrderClip;  // the clip of each Order entry
  std::vector<int32_t> AllSecondaries;  // per clip: its live subclips that are not its primary one
  int64_t ClipsWithRows = 0;            // clips with a live subclip
  // Texts the copy cannot compare as the engine does: for equality (any but printable ASCII) and for
  // pattern matching (any FoldLatin1 refuses).
  size_t NamesUnequal = 0, NamesUnmatched = 0;
  size_t RecIDsUnequal = 0, RecIDsUnmatched = 0;

  size_t Clips() const { return ClipIDs.size(); }
  std::string_view Name(const TRow& R) const { return {Text.data() + R.Name, R.NameLength}; }
  std::string_view RecID(const TRow& R) const { return {Text.data() + R.RecID, R.RecIDLength}; }
  std::string_view Key(const TRow& R) const { return {Text.data() + R.Key, R.KeyLength}; }

  // Appends a row read from the catalogue (Primary: its GUID is its clip's) and returns its index.
  uint32_t AddRow(const TFbField& ID, const TFbField& Name, const TFbField& RecID, const TFbField& ClipGUID,
                  bool Primary) {
    TRow R;
    R.ID = ID.AsInt64();
    if (Name.IsNull()) {
      R.Flags |= rfNoName;
    } else {
      const std::string_view N = Name.RawText();
      Classify(N, NamesUnequal, NamesUnmatched);
      R.Name = static_cast<uint32_t>(Text.size());
      R.NameLength = static_cast<uint16_t>(N.size());
      Text.append(N);
    }
    if (RecID.IsNull()) {
      R.Flags |= rfNoRecID;
    } else {
      const std::string_view V = RecID.RawText();
      Classify(V, RecIDsUnequal, RecIDsUnmatched);
      R.RecID = static_cast<uint32_t>(Text.size());
      R.RecIDLength = static_cast<uint16_t>(V.size());
      Text.append(V);
    }
    if (Primary) {
      R.Flags |= rfPrimary;
      const std::string_view K = ClipGUID.RawText();
      R.Key = static_cast<uint32_t>(Text.size());
      R.KeyLength = static_cast<uint8_t>(std::min<size_t>(K.size(), 255));
      Text.append(K.substr(0, R.KeyLength));
    }
    Rows.push_back(R);
    return static_cast<uint32_t>(Rows.size() - 1);
  }

  // Appends a row of another copy, with its texts.
  uint32_t CopyRow(const TSnapshot& From, const TRow& Source) {
    TRow R = Source;
    if (!(R.Flags & rfNoName)) {
      const std::string_view N = From.Name(Source);
      Classify(N, NamesUnequal, NamesUnmatched);
      R.Name = static_cast<uint32_t>(Text.size());
      Text.append(N);
    }
    if (!(R.Flags & rfNoRecID)) {
      const std::string_view V = From.RecID(Source);
      Classify(V, RecIDsUnequal, RecIDsUnmatched);
      R.RecID = static_cast<uint32_t>(Text.size());
      Text.append(V);
    }
    if (R.Flags & rfPrimary) {
      R.Key = static_cast<uint32_t>(Text.size());
      Text.append(From.Key(Source));
    }
    Rows.push_back(R);
    return static_cast<uint32_t>(Rows.size() - 1);
  }

  static void Classify(std::string_view Text, size_t& Unequal, size_t& Unmatched) {
    if (PlainText(Text)) return;
    ++Unequal;
    if (!Foldable(Text)) ++Unmatched;
  }

  // The counts a search without criteria takes from the copy.
  void Count() {
    AllSecondaries.assign(Clips(), -1);
    ClipsWithRows = 0;
    for (size_t K = 0; K < Clips(); ++K) {
      if (ClipStart[K] == ClipStart[K + 1]) continue;  // no live subclip: the clip never matches
      int32_t Secondary = 0;
      for (uint32_t R = ClipStart[K]; R < ClipStart[K + 1]; ++R)
        Secondary += (Rows[R].Flags & rfPrimary) ? 0 : 1;
      AllSecondaries[K] = Secondary;
      ++ClipsWithRows;
    }
  }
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
    if (HasName && (FName || FQuick)) FoldLatin1(S.Name(R), FFoldedName);
    if (FName && !(HasName && FName->Matches(FFoldedName))) return false;
    if (!FFields.sQuickFind.empty()) {
      const bool ByName = FFields.QuickFindField != qffRecallID, ByRecID = FFields.QuickFindField != qffName;
      bool Hit = false;
      if (FFields.ExactMatch) {
        Hit = (ByName && HasName && SameText(S.Name(R), FFields.sQuickFind)) ||
              (ByRecID && HasRecID && SameText(S.RecID(R), FFields.sQuickFind));
      } else {
        Hit = (ByName && HasName && FQuick->Matches(FFoldedName)) ||
              (ByRecID && HasRecID && FoldLatin1(S.RecID(R), FFoldedRecID) && FQuick->Matches(FFoldedRecID));
      }
      if (!Hit) return false;
    }
    if (FRecID && !(HasRecID && FoldLatin1(S.RecID(R), FFoldedRecID) && FRecID->Matches(FFoldedRecID)))
      return false;
    return true;
  }

 private:
  const TSearchFields& FFields;
  std::unique_ptr<TPattern> FName, FRecID, FQuick;
  mutable std::string FFoldedName, FFoldedRecID;  // the texts of the row Matches looks at, folded
};

// The parts of a request that the listing's order alone decides: sorted by name, criteria joined by AND,
// keys for select and focus that compare as the copy compares.
bool Orderable(const TSearchFields& F, bool Select, const TSearchIndex::TSnapshot& S) {
  if (F.SearchBool != bfAnd || !F.SortDirAsc || SortColumn(F.SortField) != SortColumn("NAME")) return false;
  // Select compares recall IDs with the quick-find text for equality.
  if (Select && !F.sQuickFind.empty() &&
      !(F.sQuickFind.size() <= MaxCriterionLength && PlainText(F.sQuickFind) && S.RecIDsUnequal == 0))
    return false;
  // A focus key of another length than a GUID's compares by padding rules; the engine keeps those.
  return F.sFocusGUID.empty() || F.sFocusGUID.size() == 36;
}

// True when the copy can evaluate every criterion of Fields itself, exactly as the catalogue would.
bool Answerable(const TSearchFields& F, const TSearchIndex::TSnapshot& S) {
  if (!F.sSource.empty() || F.sIDMin != 0 || F.sIDMax != 0 || F.sDurMin > 0 || F.sDurMax > 0 ||
      F.DateMinValid || F.DateMaxValid || F.NoExpire || F.ExpMinValid || F.ExpMaxValid || F.NoAudio ||
      F.sAudioChMin > 0 || F.sAudioChMax > 0 || !F.Project.empty() || !F.EventTracks.empty())
    return false;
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

// A delta with more changed clips than this is replaced by a new copy of everything.
constexpr size_t MaxDeltaClips = 2000;
// Rows of the change queue named in one statement.
constexpr size_t Chunk = 500;

// The rows of the change queue the triggers fill: which clips changed, and the queue rows that say so.
struct TChanges {
  std::vector<int64_t> RowIDs;
  std::vector<int64_t> Clips;  // ascending, each once
};

TChanges ReadChanges(TConnection& Conn) {
  TChanges C;
  TQuery& Q = Conn.ExecuteQ("SELECT ID, CLIPID FROM SEARCHCHANGES");
  for (; !Q.Eof(); Q.Next()) {
    C.RowIDs.push_back(Q.Fields(0).AsInt64());
    C.Clips.push_back(Q.Fields(1).AsInt64());
  }
  std::sort(C.Clips.begin(), C.Clips.end());
  C.Clips.erase(std::unique(C.Clips.begin(), C.Clips.end()), C.Clips.end());
  return C;
}

// Deletes the queue rows that were read, and only those: a transaction still open when the queue was read
// may hold rows with lower numbers, which must stay for the next round. Consecutive numbers go as ranges.
void DeleteChanges(std::vector<int64_t> RowIDs) {
  if (RowIDs.empty()) return;
  std::sort(RowIDs.begin(), RowIDs.end());
  auto Conn = TConnectionManager::OpenConnection();
  // Emptying the queue changes nothing a search reads.
  Conn->SetCountCommits(false);
  Conn->BeginTrans();
  for (size_t I = 0; I < RowIDs.size();) {
    size_t J = I;
    while (J + 1 < RowIDs.size() && RowIDs[J + 1] == RowIDs[J] + 1) ++J;
    Conn->Execute("DELETE FROM SEARCHCHANGES WHERE ID BETWEEN ? AND ?",
                  {std::to_string(RowIDs[I]), std::to_string(RowIDs[J])});
    I = J + 1;
  }
  Conn->Commit();
}

// Orders rows as the catalogue's name index does: NULL names first, then the names in the order the engine
// sorts them (the collation's full sort key, in which letter case still counts although the collation
// compares without it), then by subclip ID. The engine is asked to sort each pair both ways round: when the
// first-named comes first either way, the two share a sort key.
class TNameOrder {
 public:
  explicit TNameOrder(TConnection& Conn) : FConn(Conn) {}
  // True when row A comes before row B.
  bool Before(const TSearchIndex::TSnapshot& S, const TRow& A, const TRow& B) {
    const bool NullA = A.Flags & rfNoName, NullB = B.Flags & rfNoName;
    if (NullA != NullB) return NullA;
    if (!NullA && S.Name(A) != S.Name(B)) {
      const std::string NameA(S.Name(A)), NameB(S.Name(B));
      const bool AFirst = SortsFirst(NameA, NameB), BFirst = SortsFirst(NameB, NameA);
      if (AFirst != BFirst) return AFirst;
    }
    return A.ID < B.ID;
  }

 private:
  // True when First sorts before Second or shares its sort key.
  bool SortsFirst(const std::string& First, const std::string& Second) {
    return FConn
               .ExecuteQ(
                   "SELECT FIRST 1 K FROM (SELECT CAST(? AS VARCHAR(240) CHARACTER SET UTF8) COLLATE "
                   "UNICODE_CI AS N, 0 AS K FROM RDB$DATABASE UNION ALL SELECT CAST(? AS VARCHAR(240) "
                   "CHARACTER SET UTF8) COLLATE UNICODE_CI, 1 FROM RDB$DATABASE) ORDER BY N, K",
                   {First, Second})
               .Fields(0)
               .AsInt64() == 0;
  }

  TConnection& FConn;
};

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

}  // namespace

TSearchIndex::TSearchIndex() = default;

TSearchIndex::~TSearchIndex() { Shutdown(); }

void TSearchIndex::Start(size_t MaxRows) {
  TLockGuard Guard(FLock);
  if (FStop || FThread.joinable()) return;
  FMaxRows = MaxRows;
  FEnabled = MaxRows > 0;
  FWanted = true;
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
    Thread = std::move(FThread);
  }
  FWake.notify_all();
  if (Thread.joinable()) Thread.join();
}

void TSearchIndex::SetEnabled(bool Value) {
  TLockGuard Guard(FLock);
  FEnabled = Value && FMaxRows > 0;
  if (!FEnabled) FCurrent.reset();
}

TSearchIndex::TStatus TSearchIndex::Status() const {
  TStatus Result;
  TLockGuard Guard(FLock);
  if (!FEnabled || FUnavailable || !FThread.joinable()) return Result;
  if (!FCurrent) {
    Result.State = isLoading;
    return Result;
  }
  Result.State = isReady;
  Result.Rows = static_cast<int64_t>(FCurrent->Rows.size());
  Result.Clips = FCurrent->ClipsWithRows;
  return Result;
}

std::shared_ptr<const TSearchIndex::TSnapshot> TSearchIndex::Current() const {
  TLockGuard Guard(FLock);
  return FCurrent;
}

bool TSearchIndex::CanAnswer(const TSearchFields& Fields, bool Select) const {
  TLockGuard Guard(FLock);
  if (!FEnabled || FUnavailable || FStop) return false;
  return !FCurrent || Orderable(Fields, Select, *FCurrent);
}

void TSearchIndex::Refresh() {
  {
    TLockGuard Guard(FLock);
    if (FStop) return;
    if (FCurrent && FCurrent->Generation == TFbTransaction::WriteCommits()) return;
    FWanted = true;
  }
  FWake.notify_all();
}

bool TSearchIndex::WaitCurrent(int TimeoutMs, uint64_t Arrival) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  Refresh();
  TMutexLock Guard(FLock);
  for (;;) {
    if (FCurrent && FCurrent->Generation >= Arrival) return true;
    if (FStop || !FEnabled || FUnavailable || !Guard.WaitUntil(FWake, Until))
      return FCurrent && FCurrent->Generation >= Arrival;
  }
}

void TSearchIndex::Run() {
  pthread_setname_np(pthread_self(), "SearchIndex");
  auto LastFullLoad = std::chrono::steady_clock::time_point();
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
      auto Conn = TConnectionManager::OpenConnection();
      Conn->SetReadOnly(true);
      // Read before the queue: every commit counted up to here has its changes in the queue or in the copy.
      const uint64_t Generation = TFbTransaction::WriteCommits();
      TChanges Changes = ReadChanges(*Conn);
      bool Enabled, Unavailable;
      std::shared_ptr<const TSnapshot> Copy;
      {
        TLockGuard Guard(FLock);
        Enabled = FEnabled && !FUnavailable;
        Unavailable = FEnabled && FUnavailable;
        Copy = FCurrent;
      }
      if (!Enabled && !(Unavailable && MayComeBack(*Conn, !Changes.Clips.empty()))) {
        // Nobody reads the queue but us.
        Conn.reset();
        DeleteChanges(std::move(Changes.RowIDs));
        continue;
      }
      std::shared_ptr<TSnapshot> Next;
      if (Copy && Changes.Clips.empty()) {
        // Under the lock, so that a waiter cannot miss the change between its test and its wait.
        TLockGuard Guard(FLock);
        Copy->Generation = std::max<uint64_t>(Copy->Generation, Generation);
      } else if (Copy && Changes.Clips.size() <= MaxDeltaClips) {
        Next = Delta(*Conn, *Copy, Changes.Clips);
        ++FDeltas;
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
        Next = Load(*Conn);
        if (Next) {
          ++FFullLoads;
          LogMsg("Search index loaded: " + std::to_string(Next->ClipsWithRows) + " clips, " +
                 std::to_string(Next->Rows.size()) + " live subclips in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - LastFullLoad)
                                    .count()) +
                 " ms");
        }
      }
      Conn.reset();
      bool Published = Copy && Changes.Clips.empty();
      if (Next) {
        Next->Generation = Generation;
        TLockGuard Guard(FLock);
        if (FEnabled) {
          FCurrent = std::move(Next);
          Published = true;
        }
      }
      FWake.notify_all();
      // Only once the copy that holds them is published: a failure before leaves the rows for the next round.
      if (Published) DeleteChanges(std::move(Changes.RowIDs));
    } catch (const std::exception& E) {
      LogMsg(std::string("Search index not updated: ") + E.what());
    }
    FWake.notify_all();
  }
}

std::shared_ptr<TSearchIndex::TSnapshot> TSearchIndex::Load(TConnection& Conn) {
  // The listing order comes from the name index; without it (catalogues with small pages) there is no copy.
  if (!HasNameIndex(Conn)) {
    TurnOff(false, "the catalogue has no name index (its pages are smaller than 8 KiB)");
    return nullptr;
  }
  auto Snap = std::make_shared<TSnapshot>();
  // The live clips by ID, with their GUIDs, to find each subclip's clip and tell its primary subclip.
  std::vector<std::string> GUIDs;
  {
    std::vector<std::pair<int64_t, std::string>> Clips;
    TQuery& Q = Conn.ExecuteQ("SELECT ID, GUID FROM CLIPS WHERE DELETED=0");
    for (; !Q.Eof(); Q.Next()) {
      if (FStopping) return nullptr;
      Clips.emplace_back(Q.Fields(0).AsInt64(), std::string(Q.Fields(1).RawText()));
    }
    std::sort(Clips.begin(), Clips.end());
    for (auto& [ID, GUID] : Clips) {
      Snap->ClipIDs.push_back(ID);
      GUIDs.push_back(std::move(GUID));
    }
  }
  // Every live subclip in the listing's order; rows of deleted clips are not kept.
  std::vector<uint32_t> RowClip, Order;
  TQuery& Q = Conn.ExecuteQ(
      "SELECT ID, CLIPID, GUID, CLIPGUID, \"NAME\", RECID FROM SUBCLIPS WHERE SDELETED=0 "
      "PLAN (SUBCLIPS ORDER IDX_SUBCLIPS4) ORDER BY \"NAME\", ID");
  const TFbField &ID = Q.Fields(0), &ClipID = Q.Fields(1), &GUID = Q.Fields(2), &ClipGUID = Q.Fields(3),
                 &Name = Q.Fields(4), &RecID = Q.Fields(5);
  for (; !Q.Eof(); Q.Next()) {
    if ((Snap->Rows.size() & 0xFFFF) == 0 && FStopping) return nullptr;
    auto It = std::lower_bound(Snap->ClipIDs.begin(), Snap->ClipIDs.end(), ClipID.AsInt64());
    if (It == Snap->ClipIDs.end() || *It != ClipID.AsInt64()) continue;
    if (Snap->Rows.size() >= FMaxRows || Snap->Text.size() > 0xF0000000u) {
      TurnOff(true, "the catalogue has more than " + std::to_string(FMaxRows) +
                        " live subclips (setting SearchIndexRows)");
      return nullptr;
    }
    const uint32_t Clip = static_cast<uint32_t>(It - Snap->ClipIDs.begin());
    const bool Primary = GUID.RawText() == GUIDs[Clip];
    const uint32_t Row = Snap->AddRow(ID, Name, RecID, ClipGUID, Primary);
    RowClip.push_back(Clip);
    if (Primary) Order.push_back(Row);
  }
  // Group the rows by clip, keeping the listing's order in Order.
  std::vector<uint32_t> Start(Snap->ClipIDs.size() + 1, 0);
  for (uint32_t C : RowClip) ++Start[C + 1];
  for (size_t K = 1; K < Start.size(); ++K) Start[K] += Start[K - 1];
  std::vector<uint32_t> Next(Start.begin(), Start.end() - 1);
  std::vector<uint32_t> Moved(Snap->Rows.size());
  std::vector<TRow> Grouped(Snap->Rows.size());
  for (size_t I = 0; I < Snap->Rows.size(); ++I) {
    Moved[I] = Next[RowClip[I]]++;
    Grouped[Moved[I]] = Snap->Rows[I];
  }
  Snap->Rows = std::move(Grouped);
  Snap->ClipStart = std::move(Start);
  for (uint32_t R : Order) {
    Snap->Order.push_back(Moved[R]);
    Snap->OrderClip.push_back(RowClip[R]);
  }
  Snap->Count();
  return Snap;
}

void TSearchIndex::TurnOff(bool ForSize, const std::string& Why) {
  {
    TLockGuard Guard(FLock);
    FUnavailable = true;
    // The queue is emptied while off, so an old copy could never be brought up to date: coming back on takes
    // everything again.
    FCurrent.reset();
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
  }
  LogMsg("Search index on again: " + Why);
  return true;
}

std::shared_ptr<TSearchIndex::TSnapshot> TSearchIndex::Delta(TConnection& Conn, const TSnapshot& Old,
                                                             const std::vector<int64_t>& Changed) {
  // The changed clips as they are now: the live ones with their GUIDs, and their live subclips.
  std::vector<std::pair<int64_t, std::string>> Fresh;
  for (size_t First = 0; First < Changed.size(); First += Chunk) {
    const size_t Count = std::min(Chunk, Changed.size() - First);
    TSqlParams Params;
    for (size_t I = 0; I < Count; ++I) Params.push_back(std::to_string(Changed[First + I]));
    TQuery& Q = Conn.ExecuteQ(
        "SELECT ID, GUID FROM CLIPS WHERE DELETED=0 AND ID IN (" + TQueryBuilder::ValueMarkers(Count) + ")",
        Params);
    for (; !Q.Eof(); Q.Next()) Fresh.emplace_back(Q.Fields(0).AsInt64(), std::string(Q.Fields(1).RawText()));
  }
  std::sort(Fresh.begin(), Fresh.end());

  auto Snap = std::make_shared<TSnapshot>();
  Snap->Text.reserve(Old.Text.size() + 4096);
  Snap->Rows.reserve(Old.Rows.size() + 64);
  std::vector<uint32_t> OldToNew(Old.Rows.size(), UINT32_MAX);
  std::vector<uint32_t> RowClip;
  std::vector<uint32_t> Added;  // new primary rows, to be placed in Order
  auto IsChanged = [&](int64_t ID) { return std::binary_search(Changed.begin(), Changed.end(), ID); };

  // Clips in ascending ID order: unchanged ones copied, changed ones read again.
  size_t OldK = 0, FreshK = 0;
  for (;;) {
    while (OldK < Old.Clips() && IsChanged(Old.ClipIDs[OldK])) ++OldK;
    const bool HaveOld = OldK < Old.Clips(), HaveFresh = FreshK < Fresh.size();
    if (!HaveOld && !HaveFresh) break;
    const uint32_t Clip = static_cast<uint32_t>(Snap->ClipIDs.size());
    Snap->ClipStart.push_back(static_cast<uint32_t>(Snap->Rows.size()));
    if (HaveOld && (!HaveFresh || Old.ClipIDs[OldK] < Fresh[FreshK].first)) {
      Snap->ClipIDs.push_back(Old.ClipIDs[OldK]);
      for (uint32_t R = Old.ClipStart[OldK]; R < Old.ClipStart[OldK + 1]; ++R) {
        OldToNew[R] = Snap->CopyRow(Old, Old.Rows[R]);
        RowClip.push_back(Clip);
      }
      ++OldK;
      continue;
    }
    const auto& [ClipID, ClipGUID] = Fresh[FreshK++];
    Snap->ClipIDs.push_back(ClipID);
    TQuery& Q = Conn.ExecuteQ(
        "SELECT ID, GUID, CLIPGUID, \"NAME\", RECID FROM SUBCLIPS WHERE SDELETED=0 AND CLIPID=?",
        {std::to_string(ClipID)});
    for (; !Q.Eof(); Q.Next()) {
      const bool Primary = Q.Fields(1).RawText() == ClipGUID;
      const uint32_t Row = Snap->AddRow(Q.Fields(0), Q.Fields(3), Q.Fields(4), Q.Fields(2), Primary);
      RowClip.push_back(Clip);
      if (Primary) Added.push_back(Row);
    }
  }
  Snap->ClipStart.push_back(static_cast<uint32_t>(Snap->Rows.size()));
  if (Snap->Rows.size() > FMaxRows) return Load(Conn);

  // The listing order: the old one without the changed clips, then each new primary subclip put in place.
  Snap->Order.reserve(Old.Order.size() + Added.size());
  for (uint32_t R : Old.Order)
    if (OldToNew[R] != UINT32_MAX) Snap->Order.push_back(OldToNew[R]);
  TNameOrder Compare(Conn);
  for (uint32_t Row : Added) {
    const TRow& New = Snap->Rows[Row];
    auto At = std::lower_bound(Snap->Order.begin(), Snap->Order.end(), Row, [&](uint32_t Listed, uint32_t) {
      return Compare.Before(*Snap, Snap->Rows[Listed], New);
    });
    Snap->Order.insert(At, Row);
  }
  Snap->OrderClip.reserve(Snap->Order.size());
  for (uint32_t R : Snap->Order) Snap->OrderClip.push_back(RowClip[R]);
  Snap->Count();
  return Snap;
}

bool TSearchIndex::Search(TSearchFields& F, bool Select, int32_t Limit, uint64_t Arrival,
                          TAnswer& Answer) const {
  const std::shared_ptr<const TSnapshot> Snap = Current();
  if (!FAnswering || !Snap || Snap->Generation.load() < Arrival || !Orderable(F, Select, *Snap) ||
      !Answerable(F, *Snap))
    return false;
  const TSnapshot& S = *Snap;
  const TCriteria Criteria(F);
  // Per clip: how many of its matching subclips are not its primary one, -1 when it does not match. Without
  // criteria every clip with a live subclip matches, with all of them: the copy knows that already.
  if (Criteria.Empty()) return Page(S, F, Select, Limit, S.AllSecondaries, S.ClipsWithRows, {}, Answer);
  std::vector<int32_t> Matching(S.Clips(), -1);
  int64_t Total = 0;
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
  return Page(
      S, F, Select, Limit, Matching, Total, [&](const TRow& Primary) { return Criteria.Matches(S, Primary); },
      Answer);
}

bool TSearchIndex::CanOrder(const TSearchFields& Fields, bool Select) const {
  const std::shared_ptr<const TSnapshot> Snap = Current();
  return FAnswering && Snap && Orderable(Fields, Select, *Snap);
}

uint64_t TSearchIndex::Generation() const {
  const std::shared_ptr<const TSnapshot> Snap = Current();
  return Snap ? Snap->Generation.load() : UINT64_MAX;
}

bool TSearchIndex::SearchOrdered(TSearchFields& F, bool Select, int32_t Limit, uint64_t Generation,
                                 const std::vector<std::pair<int64_t, int64_t>>& Matches,
                                 const std::function<bool(int64_t)>& MatchesAgain, TAnswer& Answer) const {
  const std::shared_ptr<const TSnapshot> Snap = Current();
  if (!FAnswering || !Snap || Snap->Generation.load() != Generation ||
      TFbTransaction::WriteCommits() != Generation || !Orderable(F, Select, *Snap))
    return false;
  const TSnapshot& S = *Snap;
  std::vector<int32_t> Matching(S.Clips(), -1);
  for (const auto& [ClipID, Secondary] : Matches) {
    const auto It = std::lower_bound(S.ClipIDs.begin(), S.ClipIDs.end(), ClipID);
    // A matching clip the copy does not know: the two were not read from the same catalogue state.
    if (It == S.ClipIDs.end() || *It != ClipID) return false;
    Matching[static_cast<size_t>(It - S.ClipIDs.begin())] = static_cast<int32_t>(Secondary);
  }
  const auto Again = [&](const TRow& Primary) { return MatchesAgain(Primary.ID); };
  if (!Page(S, F, Select, Limit, Matching, static_cast<int64_t>(Matches.size()), Again, Answer)) return false;
  ++FOrderedAnswers;
  return true;
}

bool TSearchIndex::Page(const TSnapshot& S, TSearchFields& F, bool Select, int32_t Limit,
                        const std::vector<int32_t>& SubCount, int64_t Total,
                        const std::function<bool(const TSnapshotRow&)>& MatchesAgain, TAnswer& Answer) const {
  // The listing: the primary subclips of the matching clips, in order (all of them when every clip matches).
  const bool All = !MatchesAgain;
  std::vector<uint32_t> Filtered;
  if (!All) {
    for (size_t I = 0; I < S.Order.size(); ++I)
      if (SubCount[S.OrderClip[I]] >= 0) Filtered.push_back(static_cast<uint32_t>(I));
  }
  const size_t ListedCount = All ? S.Order.size() : Filtered.size();
  const auto Listed = [&](size_t N) { return All ? static_cast<uint32_t>(N) : Filtered[N]; };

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
      // The clip must be listed because of its primary subclip, not only through a secondary one.
      if ((ByRecID ? SameText(KeyOf(R), Key) : KeyOf(R) == Key) && (All || MatchesAgain(R))) Probe = true;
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
    Answer.Rows.push_back({S.Rows[S.Order[I]].ID, SubCount[S.OrderClip[I]]});
  }
  F.StartIndex = StartIndex;
  return true;
}
