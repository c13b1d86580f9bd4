// Loading: the loader thread, copies of everything, from the catalogue or the file of the last stop, and the
// changes read from the queue the triggers fill, taken into a copy a round at a time.
#include <pthread.h>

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
#include "lmSearchIndexFile.h"
#include "lmSearchIndexParts.h"
#include "qnLogFile.h"
#include "qnTools.h"

namespace lmSearchIndexDetail {

// A delta with more changed clips than this is replaced by a new copy of everything.
constexpr size_t MaxDeltaClips = 2000;
// Rows of the change queue named in one statement.
constexpr size_t Chunk = 500;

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

constexpr const char* ClipColumns =
    "ID, GUID, SOURCEID, PROJECTID, CODECID, WIDTH, AUDIOCH, BITDEPTH, FILEEXT";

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

uint64_t MicrosSince(std::chrono::steady_clock::time_point Since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Since)
          .count());
}

}  // namespace lmSearchIndexDetail

using namespace lmSearchIndexDetail;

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
    if (Taken.empty() || (Wanted && Taken.size() < 1000 &&
                          std::chrono::steady_clock::now() - LastEmptied < std::chrono::seconds(1)))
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
      } else if (HaveCopy && Changes.Clips.size() <= MaxDeltaClips &&
                 Delta(*Conn, Changes.Clips, Generation)) {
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
    TQuery& C = Conn.ExecuteQ(
        std::string("SELECT ") + ClipColumns + " FROM CLIPS WHERE DELETED=0 AND ID" + In, Params);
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
    for (size_t I = 0; I < Count; ++I)
      S.NameLabel[S.NameOrder[First + I]] = Low + (High - Low) * (I + 1) / (Count + 1);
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
            Ranking->ByText.emplace(Field == sfRecID ? FreshRows[PrimaryOf[F]].RecID : Fresh[F].FileExt,
                                    Rank);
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
      if (Orders[Descending])
        InsertSorted(*Orders[Descending], Listed, OrderLess(S, Field, Descending, Ranking.get()));
  }
  S.CompactIfWasteful();
  FGeneration = Generation;
  return true;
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
