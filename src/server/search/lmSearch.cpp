#include "lmSearch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lmClipRecord.h"
#include "lmDorvelClient.h"
#include "lmExceptionTrace.h"
#include "lmRecallIDs.h"
#include "lmSearchIndex.h"
#include "lmStorage.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnSettings.h"
#include "qnStopwatch.h"
#include "qnTools.h"
#include "qnXMLClientServer.h"

namespace {

// A reply that lists clips holds every row and its thumbnail in memory; a client asking for "no limit" on a
// store of a million clips must not be able to make the server build a reply of gigabytes.
constexpr int32_t MaxClipsPerReply = 10000;
// How long a search waits for the search index to take in the latest changes before it runs the queries.
constexpr int IndexWaitMs = 3000;

// In the data folder: the search index's copy, written at an orderly stop so that the next start need not
// read the whole catalogue.
constexpr const char* SearchIndexFileName = "searchindex.copy";

bool ParseInt64(const std::string& Text, int64_t& Value) {
  if (Text.empty()) return false;
  const char* End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Value);
  return Ec == std::errc() && Ptr == End;
}

// The bytes of File in a new stream; an empty stream when the file cannot be read.
std::unique_ptr<TMemoryStream> FileBytes(const std::string& File) {
  auto Stream = std::make_unique<TMemoryStream>();
  if (File.empty() || !Stream->LoadFromFile(File)) Stream = std::make_unique<TMemoryStream>();
  Stream->SetPosition(0);
  return Stream;
}

// Appends the statement Add to Into: its text after Into's, its values after Into's.
void AppendParams(TSqlParams& Into, const TSqlParams& Add) {
  Into.insert(Into.end(), Add.begin(), Add.end());
}

}  // namespace

// --- Commands

TSearchCommands::TSearchCommands(TVidarcServer& Server)
    : FServer(Server), FIndex(std::make_unique<TSearchIndex>()) {
  Server.Metrics().AddCollector([this](TMetricsText& Out) { WriteMetrics(Out); });
  Server.RegisterHandler(
      "searchclips", AnyLogin,
      [this](TDorvelClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& R) { SearchClips(&C, P, R); });
  Server.RegisterHandler(
      "getsubclips", AnyLogin,
      [this](TDorvelClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& R) { GetSubClips(&C, P, R); });
  Server.RegisterHandler(
      "getclipbyguid", AnyLogin,
      [this](TDorvelClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>& R) { GetClipByGUID(P, R); });
  Server.RegisterHandler(
      "getclipbyrec", AnyLogin,
      [this](TDorvelClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>& R) { GetClipByRec(P, R); });
  Server.RegisterHandler(
      "getflipbook", AnyLogin,
      [this](TDorvelClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>& R) { GetFlipBook(P, R); });
  Server.RegisterHandler(
      "getsourcelist", AnyLogin,
      [this](TDorvelClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>& R) { GetSourceList(R); });
  Server.RegisterHandler(
      "getprojectlist", AnyLogin,
      [this](TDorvelClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>& R) { GetProjectList(R); });
  Server.RegisterHandler(
      "getcliplist", AnyLogin,
      [this](TDorvelClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>& R) { GetClipList(P, R); });
}

TSearchCommands::~TSearchCommands() = default;

void TSearchCommands::Start() {
  TSettingsFile Settings(TSettingsFile::MachinePath());
  int64_t Rows = 4000000;
  if (Settings.Load())
    Rows = Settings.ReadInteger("Quillon\\lmVidarc", "SearchIndexRows", Rows, 0, 100000000);
  FIndex->Start(static_cast<size_t>(Rows),
                (std::filesystem::path(FServer.DataFolder()) / SearchIndexFileName).string());
}

void TSearchCommands::Stop() { FIndex->Shutdown(); }

namespace {

// Sends Reply to Client, or, for a REST caller (no client), hands it back through Out.
void Deliver(TDorvelClient* Client, std::unique_ptr<TXMLPacket> Reply, std::unique_ptr<TXMLPacket>& Out) {
  if (Client)
    Client->SendPacket(std::move(Reply));
  else
    Out = std::move(Reply);
}

void MergeInto(TXMLUnicode& Target, std::unique_ptr<TXMLPacket>& Reply) {
  if (!Reply || !Reply->Data().Root()) return;
  if (!Target.Root()) {
    Target.Assign(&Reply->Data());
    return;
  }
  Target.Root()->Merge(Reply->Data().Root(), true);
}

// The statements of one search. Every value is bound; the texts only hold our own identifiers and terms.
//
// The matching set is grouped once per statement (one row per clip with its count of matching secondary
// subclips and, through a window, the size of the whole set), so the page and the total come from one pass
// over the subclips; a separate count runs only when the page is empty.
class TSearchPlan {
 public:
  explicit TSearchPlan(const TSearchFields& Fields) : FFields(Fields) {}

  // The grouped matching set: one row per clip with the number of matching secondary subclips.
  TSqlStatement MatchSet(bool WithTotal) const {
    TQueryBuilder B;
    B.SetSQLMode(sqlmFirebird);
    B.AddField("CLIPS.ID", "SEARCHCLIPID");
    B.AddField("COUNT(case CLIPS.GUID when SUBCLIPS.GUID then null else 1 end)", "SEARCHSUBCOUNT");
    if (WithTotal) B.AddField("COUNT(*) OVER ()", "SEARCHTOTAL");
    B.AddFrom("CLIPS");
    B.InnerJoin("SUBCLIPS", "SUBCLIPS.CLIPID", "CLIPS.ID");
    B.LeftJoin("SOURCES", "SOURCES.ID", "CLIPS.SOURCEID");
    B.AddWhere("CLIPS.DELETED", 0);
    B.AddWhere("SUBCLIPS.SDELETED", 0);
    ApplySearchFields(B, "SUBCLIPS", FFields);
    B.SetGroupBy("CLIPS.ID");
    return B.SelectStatement();
  }

  // The page view with the given result columns: every clip of the matching set with its live primary
  // subclip. Joins CODECS, SOURCES and PROJECTS.
  TSqlStatement View(const std::vector<std::string>& Columns, bool WithTotal, bool Sorted, int64_t Skip,
                     int64_t Limit, const std::function<void(TQueryBuilder&)>& Extra = {}) const {
    TQueryBuilder B;
    B.SetSQLMode(sqlmFirebird);
    for (const std::string& C : Columns) B.AddField(C);
    TSqlParams Params;
    const TSqlStatement S = MatchSet(WithTotal);
    B.AddFrom("(" + S.Text + ") SR");
    AppendParams(Params, S.Params);
    B.InnerJoin("CLIPS", "CLIPS.ID", "SR.SEARCHCLIPID");
    B.InnerJoin("SUBCLIPS", "SUBCLIPS.CLIPID", "CLIPS.ID AND SUBCLIPS.GUID=CLIPS.GUID");
    B.LeftJoin("CODECS", "CODECS.ID", "CLIPS.CODECID");
    B.LeftJoin("SOURCES", "SOURCES.ID", "CLIPS.SOURCEID");
    B.LeftJoin("PROJECTS", "PROJECTS.ID", "CLIPS.PROJECTID");
    B.AddWhere("SUBCLIPS.SDELETED", 0);
    if (Extra) Extra(B);
    if (Sorted) ApplySortOrder(B, FFields);
    B.SetSkip(Skip);
    B.SetLimit(Limit);
    TSqlStatement Own = B.SelectStatement();
    AppendParams(Params, Own.Params);
    return {Own.Text, Params};
  }

  // The number of clips in the matching set.
  int64_t Total(TConnection& Conn) const {
    const TSqlStatement S = MatchSet(false);
    TQuery& Q = Conn.ExecuteQ("SELECT COUNT(SEARCHCLIPID) FROM (" + S.Text + ")", S.Params);
    return Q.Eof() ? 0 : Q.Fields(0).AsInt64();
  }

  // The 0-based place, in page order, of the first page row whose KeyColumn equals Key exactly; -1 when there
  // is none. A probe for the key decides whether the page rows are walked at all; it applies the criteria to
  // the page row (the primary subclip) again, so that a clip listed only through a matching secondary
  // subclip is not looked for. Walked receives the rows counted.
  int64_t Position(TConnection& Conn, const std::string& KeyColumn, const std::string& Key,
                   int64_t& Walked) const {
    Walked = 0;
    const TSqlStatement Probe = View({KeyColumn}, false, false, 0, 1, [&](TQueryBuilder& B) {
      ApplySearchFields(B, "SUBCLIPS", FFields);
      B.AddWhere(KeyColumn, Key);
    });
    TQuery& P = Conn.ExecuteQ(Probe);
    if (P.Eof()) return -1;
    TQuery& W = Conn.ExecuteQ(View({KeyColumn}, false, true, 0, 0));
    for (int64_t Count = 0; !W.Eof(); W.Next(), ++Count) {
      Walked = Count;
      if (W.Fields(0).AsString() == Key) return Count;
    }
    return -1;
  }

 private:
  const TSearchFields& FFields;
};

}  // namespace

TSqlStatement SearchPageStatement(const TSearchFields& Fields, const std::vector<std::string>& Columns,
                                  int64_t Skip, int64_t Limit) {
  return TSearchPlan(Fields).View(Columns, false, true, Skip, Limit);
}

namespace {

// One listed clip: its record and "hasproxy"; its GUID goes to ClipGUIDs for the thumbnail.
void WriteListedClip(TXMLUnicode& Xml, const TQuery& Q, int64_t SearchSubCount, const std::string& Storage,
                     std::vector<std::string>& ClipGUIDs) {
  WriteClipRecord(Xml, Q, SearchSubCount);
  const std::string CGUID = Q.FieldByName("SCLIPGUID").AsString();
  Xml.WriteElement("hasproxy", HasProxy(Storage, CGUID));
  Xml.CloseElement();
  ClipGUIDs.push_back(CGUID);
}

// Writes the clip records of the page the search index chose, in its order, with "hasproxy", and lists the
// clips' GUIDs for their thumbnails. Only rows still live are written: the index answers as of the request's
// arrival, and a clip or subclip deleted since is left out (the result is then below Rows.size()).
int32_t WriteIndexedPage(TConnection& Conn, const std::string& Storage,
                         const std::vector<TSearchIndex::TPageRow>& Rows, TXMLUnicode& Xml,
                         std::vector<std::string>& ClipGUIDs) {
  constexpr size_t Chunk = 500;
  std::unordered_map<int64_t, int64_t> SubCounts;
  for (const auto& R : Rows) SubCounts[R.SubclipID] = R.SearchSubCount;
  int32_t Items = 0;
  for (size_t First = 0; First < Rows.size(); First += Chunk) {
    const size_t Count = std::min(Chunk, Rows.size() - First);
    // The statement's text depends on the number of IDs alone, rounded up (the last ID repeated), so that
    // the attachment's prepared statement serves the next page too: preparing it took longer than running
    // it while writers kept the engine busy.
    size_t Markers = 8;
    while (Markers < Count) Markers *= 2;
    Markers = std::min(Markers, Chunk);
    std::string Sql =
        "SELECT " + ClipRecordColumns() + "," + TrackListColumn() +
        " FROM SUBCLIPS INNER JOIN CLIPS ON CLIPS.ID=SUBCLIPS.CLIPID"
        " LEFT JOIN CODECS ON CODECS.ID=CLIPS.CODECID LEFT JOIN SOURCES ON SOURCES.ID=CLIPS.SOURCEID"
        " LEFT JOIN PROJECTS ON PROJECTS.ID=CLIPS.PROJECTID WHERE CLIPS.DELETED=0 AND SUBCLIPS.SDELETED=0"
        " AND SUBCLIPS.ID IN (";
    TSqlParams IDs;
    for (size_t I = 0; I < Markers; ++I)
      IDs.push_back(std::to_string(Rows[First + std::min(I, Count - 1)].SubclipID));
    // The rows in the page's order: each ID by its place (a repeated ID by its first). Sorting by an
    // expression also keeps the engine from walking an index in order to skip all but these rows.
    Sql += TQueryBuilder::ValueMarkers(Markers) + ") ORDER BY CASE SUBCLIPS.ID";
    for (size_t I = 0; I < Markers; ++I) Sql += " WHEN CAST(? AS BIGINT) THEN " + std::to_string(I);
    Sql += " END";
    TSqlParams Params = IDs;
    AppendParams(Params, IDs);
    TQuery& Q = Conn.ExecuteQ(Sql, Params);
    const TFbField& SID = Q.FieldByName("SID");
    for (; !Q.Eof(); Q.Next()) {
      WriteListedClip(Xml, Q, SubCounts[SID.AsInt64()], Storage, ClipGUIDs);
      ++Items;
    }
  }
  return Items;
}

// Whether the criteria hold for the subclip SubclipID itself, with its clip and source (the probe of select).
bool MatchesAgain(TConnection& Conn, const TSearchFields& Fields, int64_t SubclipID) {
  TQueryBuilder B;
  B.SetSQLMode(sqlmFirebird);
  B.AddField("SUBCLIPS.ID");
  B.AddFrom("SUBCLIPS");
  B.InnerJoin("CLIPS", "CLIPS.ID", "SUBCLIPS.CLIPID");
  B.LeftJoin("SOURCES", "SOURCES.ID", "CLIPS.SOURCEID");
  B.AddWhere("SUBCLIPS.ID", SubclipID);
  ApplySearchFields(B, "SUBCLIPS", Fields);
  B.SetLimit(1);
  return !Conn.ExecuteQ(B.SelectStatement()).Eof();
}

// The search through the catalogue's queries: moves Fields.StartIndex for select and focus, writes the page's
// clip records into Xml, lists their clips' GUIDs and returns the number of matching clips.
int64_t SearchWithQueries(TConnection& Conn, const std::string& Storage, TSearchFields& Fields,
                          bool WantSelect, bool WantFocus, int32_t Limit, TXMLUnicode& Xml, int64_t& Walked,
                          int32_t& ItemCount, std::vector<std::string>& ClipGUIDs) {
  TSearchPlan Plan(Fields);
  if (WantSelect) {
    const int64_t Pos = Plan.Position(Conn, "SUBCLIPS.RECID", Fields.sQuickFind, Walked);
    if (Pos >= 0) Fields.StartIndex = static_cast<int32_t>(Fields.MaxResults * (Pos / Fields.MaxResults));
  }
  if (WantFocus) {
    const int64_t Pos = Plan.Position(Conn, "SUBCLIPS.CLIPGUID", Fields.sFocusGUID, Walked);
    if (Pos >= 0) Fields.StartIndex = static_cast<int32_t>(Fields.MaxResults * (Pos / Fields.MaxResults));
  }
  std::vector<std::string> Columns{ClipRecordColumns()};
  Columns.push_back("SR.SEARCHSUBCOUNT AS SEARCHSUBCOUNT");
  Columns.push_back("SR.SEARCHTOTAL AS SEARCHTOTAL");
  Columns.push_back(TrackListColumn());
  TQuery& Q = Conn.ExecuteQ(Plan.View(Columns, true, true, Fields.StartIndex, Limit));
  Xml.SetRoot();
  int64_t Total = 0;
  bool HaveTotal = false;
  const TFbField& SubCount = Q.FieldByName("SEARCHSUBCOUNT");
  const TFbField* TotalField = Q.FindField("SEARCHTOTAL");
  for (; !Q.Eof(); Q.Next()) {
    if (TotalField && !HaveTotal) {
      Total = TotalField->AsInt64();
      HaveTotal = true;
    }
    WriteListedClip(Xml, Q, SubCount.AsInt64(), Storage, ClipGUIDs);
    ++ItemCount;
  }
  return HaveTotal ? Total : Plan.Total(Conn);
}

}  // namespace

void TSearchCommands::SearchClips(TDorvelClient* Client, TXMLPacket& Packet,
                                  std::unique_ptr<TXMLPacket>& Reply) {
  try {
    TqnStopWatch Watch;
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const int32_t SearchID = Xml.GetAttrib("searchid").AsInteger(0);
    const bool Select = Xml.GetAttrib("select").AsBool(false);
    TSearchFields Fields;
    ReadSearchFields(Xml, Fields);

    // A copy brought up to date within moments answers far sooner than the queries over the whole catalogue.
    const uint64_t Arrival = TFbTransaction::WriteCommits();
    auto Mark = std::chrono::steady_clock::now();
    if (FIndex->CanAnswer(Fields, Select)) FIndex->WaitCurrent(IndexWaitMs, Arrival);
    AddPhase(spWait, Mark);

    auto Out = TXMLClient::CreatePacket("clips");
    int64_t Total = 0;
    int64_t Walked = 0;
    int32_t ItemCount = 0;
    std::vector<std::string> ThumbGUIDs;
    {
      Mark = std::chrono::steady_clock::now();
      auto Conn = TConnectionManager::OpenConnection();
      Conn->SetReadOnly(true);
      AddPhase(spConnect, Mark);
      const bool WantSelect = Select && !Fields.sQuickFind.empty();
      const bool WantFocus = !Fields.sFocusGUID.empty();
      if ((WantSelect || WantFocus) && Fields.MaxResults <= 0)
        throw std::runtime_error("A page size (maxres) is needed to find the page of a clip");
      int32_t Limit = Fields.MaxResults;
      if (Limit <= 0 || Limit > MaxClipsPerReply) Limit = MaxClipsPerReply;
      TSearchIndex::TAnswer Answer;
      const TSearchFields Requested = Fields;  // the index moves StartIndex for select and focus
      // Writes the page the index chose; false, with the reply set back for the queries, when a clip on it was
      // deleted after the request came: its row cannot be written, and a page with a gap would disagree with
      // the total and the next page. The queries answer as the catalogue is now, every part of the reply alike.
      const auto WritePage = [&] {
        Out->Data().SetRoot();
        const auto Since = std::chrono::steady_clock::now();
        ItemCount = WriteIndexedPage(*Conn, FServer.StorageFolder(), Answer.Rows, Out->Data(), ThumbGUIDs);
        AddPhase(spPage, Since);
        if (static_cast<size_t>(ItemCount) != Answer.Rows.size()) {
          Fields = Requested;
          Out = TXMLClient::CreatePacket("clips");
          ThumbGUIDs.clear();
          ItemCount = 0;
          return false;
        }
        CheckedSortColumn(Fields);  // the log line the queries would have written
        Total = Answer.Total;
        Walked = Answer.Walked;
        return true;
      };
      // The copy and the page rows need no DBLock: the copy changes a whole round of commits at a time, and
      // each statement reads committed rows only, so neither shows half of a writer's transaction. Writers
      // hold the lock across their round trips to the catalogue, and one waiting for it holds up every new
      // reader, which made searches wait seconds behind a few uploads.
      Mark = std::chrono::steady_clock::now();
      bool Indexed = FIndex->Search(Fields, Select, Limit, Arrival, Answer, Conn.get());
      AddPhase(spIndex, Mark);
      Indexed = Indexed && WritePage();
      if (!Indexed) {
        Mark = std::chrono::steady_clock::now();
        TSharedLockGuard Guard(FServer.DBLock());
        AddPhase(spDBLock, Mark);
        if (FIndex->CanOrder(Fields, Select)) {
          // Criteria beyond the index: the matching set from the catalogue, its order and page from the index.
          const uint64_t Generation = FIndex->Generation();
          if (Generation == TFbTransaction::WriteCommits()) {
            std::vector<std::pair<int64_t, int64_t>> Matches;
            TQuery& Q = Conn->ExecuteQ(TSearchPlan(Fields).MatchSet(false));
            for (; !Q.Eof(); Q.Next()) Matches.emplace_back(Q.Fields(0).AsInt64(), Q.Fields(1).AsInt64());
            Indexed = FIndex->SearchOrdered(
                          Fields, Select, Limit, Generation, Matches,
                          [&](int64_t SubclipID) { return MatchesAgain(*Conn, Fields, SubclipID); }, Answer,
                          Conn.get()) &&
                      WritePage();
          }
        }
        if (!Indexed) {
          Mark = std::chrono::steady_clock::now();
          Total = SearchWithQueries(*Conn, FServer.StorageFolder(), Fields, WantSelect, WantFocus, Limit,
                                    Out->Data(), Walked, ItemCount, ThumbGUIDs);
          AddPhase(spQueries, Mark);
        }
      }
      ++FSearches;
      if (Indexed) ++FIndexedSearches;
    }
    FIndex->Refresh();
    // Thumbnails travel to packet clients only; a web answer holds the clip records alone.
    if (Client != nullptr)
      for (const std::string& GUID : ThumbGUIDs)
        Out->AddStream(FileBytes(ThumbnailFileName(FServer.StorageFolder(), GUID)));

    TXMLUnicode& R = Out->Data();
    R.SetRoot();
    R.AddAttrib("totalcount", Total);
    R.AddAttrib("itemcount", ItemCount);
    R.AddAttrib("startindex", Fields.StartIndex);
    R.AddAttrib("searchid", SearchID);
    R.AddAttrib("select", Select);
    Watch.Stop();
    FServer.Metrics().SearchLatency.Observe(Watch.ElapsedMilliseconds() / 1000.0);
    LogMsg("GetClips " + SearchFieldsText(Fields) + " took " + Watch.Elapsed() +
           "ms, Select:" + (Select ? "yes" : "no") + " Pages:" + std::to_string(Walked) +
           " TotalClips:" + std::to_string(Total));
    Deliver(Client, std::move(Out), Reply);
  } catch (const std::exception& E) {
    LogHandlerError("SearchClips", E);
  }
}

void TSearchCommands::AddPhase(TSearchPhase Phase, std::chrono::steady_clock::time_point Since) {
  FPhaseMicros[Phase] += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Since).count());
}

TSearchPhaseTimes TSearchCommands::PhaseTimes() const {
  TSearchPhaseTimes Times;
  Times.Searches = FSearches;
  Times.Indexed = FIndexedSearches;
  for (int P = 0; P < spCount; ++P) Times.Ms[P] = static_cast<double>(FPhaseMicros[P]) / 1000.0;
  return Times;
}

void TSearchCommands::WriteMetrics(TMetricsText& Out) {
  const TSearchIndex::TStatus Index = FIndex->Status();
  Out.Family("lmvidarc_search_index_state", "gauge", "In-memory search index: 0 off, 1 loading, 2 ready.");
  Out.Sample("lmvidarc_search_index_state", static_cast<double>(Index.State));
  Out.Family("lmvidarc_search_index_rows", "gauge", "Live subclips held by the in-memory search index.");
  Out.Sample("lmvidarc_search_index_rows", static_cast<double>(Index.Rows));
  int64_t Clips = -1;
  int64_t Subclips = Index.State == TSearchIndex::isReady ? Index.Rows : -1;
  try {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->SetReadOnly(true);
    TQuery& Q = Conn->ExecuteQ("SELECT FIRST 1 CLIPCOUNT FROM CONFIG");
    if (!Q.Eof()) Clips = Q.Fields(0).AsInt64();
    if (Subclips < 0) {
      TLockGuard Guard(FCountLock);
      const auto Now = std::chrono::steady_clock::now();
      if (FCountedSubclips < 0 || Now - FCountedAt > std::chrono::minutes(1)) {
        TQuery& C = Conn->ExecuteQ(
            "SELECT COUNT(*) FROM SUBCLIPS INNER JOIN CLIPS ON CLIPS.ID=SUBCLIPS.CLIPID "
            "WHERE SUBCLIPS.SDELETED=0 AND CLIPS.DELETED=0");
        FCountedSubclips = C.Eof() ? 0 : C.Fields(0).AsInt64();
        FCountedAt = Now;
      }
      Subclips = FCountedSubclips;
    }
  } catch (const std::exception& E) {
    LogMsg(std::string("Metrics: cannot read the catalogue's counts: ") + E.what());
  }
  if (Clips >= 0) {
    Out.Family("lmvidarc_catalogue_clips", "gauge", "Live clips in the catalogue.");
    Out.Sample("lmvidarc_catalogue_clips", static_cast<double>(Clips));
  }
  if (Subclips >= 0) {
    Out.Family("lmvidarc_catalogue_subclips", "gauge", "Live subclips of live clips in the catalogue.");
    Out.Sample("lmvidarc_catalogue_subclips", static_cast<double>(Subclips));
  }
}

void TSearchCommands::GetSubClips(TDorvelClient* Client, TXMLPacket& Packet,
                                  std::unique_ptr<TXMLPacket>& Reply) {
  int64_t CID = 0;
  if (!ParseInt64(Packet.PacketSubType(), CID)) return;
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    std::unique_ptr<TSearchFields> Fields;
    if (Xml.MoveTo("search")) {
      Fields = std::make_unique<TSearchFields>();
      ReadSearchFields(Xml, *Fields);
      Xml.SetRoot();
    }
    auto Conn = TConnectionManager::OpenConnection();
    TQueryBuilder& B = Conn->QBuilder();
    B.AddField(ClipRecordColumns());
    B.AddFrom("CLIPS");
    B.LeftJoin("CODECS", "CODECS.ID", "CLIPS.CODECID");
    B.LeftJoin("SOURCES", "SOURCES.ID", "CLIPS.SOURCEID");
    B.LeftJoin("PROJECTS", "PROJECTS.ID", "CLIPS.PROJECTID");
    B.InnerJoin("SUBCLIPS", "SUBCLIPS.CLIPID", "CLIPS.ID");
    B.AddWhere("CLIPS.DELETED", 0);
    B.AddWhere("SUBCLIPS.SDELETED", 0);
    B.AddWhere("CLIPS.ID", CID);
    if (Fields) ApplySearchFields(B, "SUBCLIPS", *Fields);
    B.SetOrderBy("SUBCLIPS.ID");
    TQuery& Q = Conn->ExecSelect();
    auto Out = TXMLClient::CreatePacket("subclips", std::to_string(CID));
    TXMLUnicode& R = Out->Data();
    R.SetRoot();
    int Count = 0;
    for (; !Q.Eof(); Q.Next()) {
      if (Q.FieldByName("SCLIPGUID").AsString() == Q.FieldByName("SGUID").AsString()) continue;
      WriteClipRecord(R, Q, -1);
      R.CloseElement();
      ++Count;
    }
    if (!Client)
      LogMsg("GetSubClips found " + std::to_string(Count) + " subclips for Clip " + std::to_string(CID) +
             " for the HTML plugin");
    Deliver(Client, std::move(Out), Reply);
  } catch (const std::exception& E) {
    LogHandlerError("GetSubClips", E);
  }
}

void TSearchCommands::GetClipByGUID(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  auto Out = TXMLClient::CreatePacket("clip");
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const std::string GUID = Xml.TextByName("guid").AsWideString();
    const bool Thumb = Xml.TextByName("thumb").AsBool(false);
    TXMLUnicode& R = Out->Data();
    R.SetRoot();
    R.WriteElement("guid", GUID);
    auto Conn = TConnectionManager::OpenConnection();
    TQuery& Q = Conn->ExecuteQ(
        "SELECT " + ClipRecordColumns() + "," + TrackListColumn() +
            " FROM SUBCLIPS LEFT JOIN CLIPS ON CLIPS.ID=SUBCLIPS.CLIPID LEFT JOIN CODECS ON "
            "CODECS.ID=CLIPS.CODECID LEFT JOIN SOURCES ON SOURCES.ID=CLIPS.SOURCEID LEFT JOIN "
            "PROJECTS ON PROJECTS.ID=CLIPS.PROJECTID WHERE SUBCLIPS.GUID=? AND CLIPS.DELETED=0 AND "
            "SUBCLIPS.SDELETED=0",
        {GUID});
    if (Q.Eof()) {
      R.WriteElement("notfound", true);
    } else {
      WriteClipRecord(R, Q, -1);
      const std::string CGUID = Q.FieldByName("SCLIPGUID").AsString();
      if (Thumb) Out->AddStream(FileBytes(ThumbnailFileName(FServer.StorageFolder(), CGUID)));
      R.WriteElement("hasproxy", HasProxy(FServer.StorageFolder(), CGUID));
      R.CloseElement();
    }
  } catch (const std::exception& E) {
    LogHandlerError("GetClipByID", E);
  }
  Reply = std::move(Out);
}

void TSearchCommands::GetClipByRec(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  auto Out = TXMLClient::CreatePacket("clip");
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const std::string RecallID = Xml.TextByName("recallid").AsWideString();
    const std::string Project = Xml.TextByName("project").AsWideString();
    TXMLUnicode& R = Out->Data();
    R.SetRoot();
    TSharedLockGuard Guard(FServer.DBLock());
    if (RecallID.empty()) {
      LogMsg("GetClipByRec called with no Recall ID");
      R.WriteElement("recallid", RecallID);
      R.WriteElement("project", Project);
      R.WriteElement("notfound", true);
    } else {
      auto Conn = TConnectionManager::OpenConnection();
      std::string Sql = "SELECT FIRST 1 " + ClipRecordColumns() + "," + TrackListColumn() +
                        " FROM SUBCLIPS LEFT JOIN CLIPS ON CLIPS.ID=SUBCLIPS.CLIPID LEFT JOIN CODECS ON "
                        "CODECS.ID=CLIPS.CODECID LEFT JOIN SOURCES ON SOURCES.ID=CLIPS.SOURCEID LEFT JOIN "
                        "PROJECTS ON PROJECTS.ID=CLIPS.PROJECTID WHERE SUBCLIPS.RECID=? AND CLIPS.DELETED=0";
      TSqlParams Params{RecallID};
      if (FServer.ServerInfo().AllowDuplicateRecallIDs && !Project.empty()) {
        Sql += " AND CLIPS.PROJECTID=?";
        Params.push_back(std::to_string(ProjectIDOf(*Conn, Project)));
      }
      R.WriteElement("recallid", RecallID);
      TQuery& Q = Conn->ExecuteQ(Sql, Params);
      if (Q.Eof()) {
        R.WriteElement("project", Project);
        R.WriteElement("notfound", true);
      } else {
        WriteClipRecord(R, Q, -1);
        R.WriteElement("hasproxy", HasProxy(FServer.StorageFolder(), Q.FieldByName("SCLIPGUID").AsString()));
        R.CloseElement();
      }
    }
  } catch (const std::exception& E) {
    LogHandlerError("GetClipByRec", E);
  }
  Reply = std::move(Out);
}

void TSearchCommands::GetFlipBook(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  const std::string GUID = Packet.PacketSubType();
  auto Out = TXMLClient::CreatePacket("flipbook", GUID);
  if (!IsStorageGUID(GUID)) {
    LogMsg("getflipbook refused the clip GUID \"" + GUID + "\": not a GUID");
  } else {
    auto Stream = std::make_unique<TMemoryStream>();
    const std::string File = FlipBookFileName(FServer.StorageFolder(), GUID);
    if (!File.empty() && Stream->LoadFromFile(File)) {
      Stream->SetPosition(0);
      Out->AddStream(std::move(Stream));
    }
  }
  Reply = std::move(Out);
}

void TSearchCommands::GetSourceList(std::unique_ptr<TXMLPacket>& Reply) {
  auto Out = TXMLClient::CreatePacket("sources");
  try {
    auto Conn = TConnectionManager::OpenConnection();
    TQuery& Q = Conn->ExecuteQ("SELECT * FROM SOURCES ORDER BY FOLDER");
    TXMLUnicode& R = Out->Data();
    R.SetRoot();
    for (; !Q.Eof(); Q.Next()) {
      R.CreateElement("source");
      R.AddAttrib("id", Q.FieldByName("ID").AsInt64());
      R.WriteElement("folder", Q.FieldByName("FOLDER").AsString());
      R.CloseElement();
    }
  } catch (const std::exception& E) {
    LogHandlerError("GetSourceList", E);
  }
  Reply = std::move(Out);
}

void TSearchCommands::GetProjectList(std::unique_ptr<TXMLPacket>& Reply) {
  auto Out = TXMLClient::CreatePacket("projects");
  try {
    auto Conn = TConnectionManager::OpenConnection();
    TQuery& Q = Conn->ExecuteQ("SELECT PROJECT, ID FROM PROJECTS ORDER BY PROJECT");
    TXMLUnicode& R = Out->Data();
    R.SetRoot();
    for (; !Q.Eof(); Q.Next()) {
      R.CreateElement("p");
      R.AddAttrib("name", Q.FieldByName("PROJECT").AsString());
      R.AddAttrib("id", Q.FieldByName("ID").AsInt64());
      R.CloseElement();
    }
  } catch (const std::exception& E) {
    LogHandlerError("GetProjectList", E);
  }
  Reply = std::move(Out);
}

void TSearchCommands::GetClipList(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  auto Out = TXMLClient::CreatePacket("clips");
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const int32_t Skip = Xml.TextByName("startindex").AsInteger(0);
    int32_t Limit = Xml.TextByName("itemcount").AsInteger(0);
    if (Limit <= 0 || Limit > MaxClipsPerReply) Limit = MaxClipsPerReply;
    const std::string Key = Xml.TextByName("skey").AsWideString();
    std::vector<std::string> ThumbGUIDs;
    TXMLUnicode& R = Out->Data();
    R.SetRoot();
    {
      TSharedLockGuard Guard(FServer.DBLock());
      auto Conn = TConnectionManager::OpenConnection();
      int64_t Total = -1;
      if (Skip == 0) {
        if (!Key.empty()) {
          TQueryBuilder& C = Conn->QBuilder();
          C.AddField("COUNT(*)");
          C.AddFrom("CLIPS");
          C.AddWhere("CLIPS.DELETED", 0);
          C.AddContains("CLIPS.FILENAME", Key, bfAnd);
          TQuery& Q = Conn->ExecSelect();
          Total = Q.Eof() ? 0 : Q.Fields(0).AsInt64();
        } else {
          TQuery& Q = Conn->ExecuteQ("SELECT FIRST 1 CLIPCOUNT FROM CONFIG");
          if (!Q.Eof()) Total = Q.Fields(0).AsInt64();
        }
      }
      if (Total >= 0) R.AddAttrib("totalcount", Total);
      R.AddAttrib("startindex", Skip);
      TQueryBuilder& B = Conn->QBuilder();
      B.AddField(ClipRecordColumns());
      B.AddFrom("CLIPS");
      B.InnerJoin("SUBCLIPS", "SUBCLIPS.CLIPID", "CLIPS.ID AND SUBCLIPS.GUID=CLIPS.GUID");
      B.LeftJoin("CODECS", "CODECS.ID", "CLIPS.CODECID");
      B.LeftJoin("SOURCES", "SOURCES.ID", "CLIPS.SOURCEID");
      B.LeftJoin("PROJECTS", "PROJECTS.ID", "CLIPS.PROJECTID");
      B.AddWhere("CLIPS.DELETED", 0);
      if (!Key.empty()) B.AddContains("CLIPS.FILENAME", Key, bfAnd);
      B.SetOrderBy("CLIPS.FILENAME");
      B.SetSkip(Skip);
      B.SetLimit(Limit);
      TQuery& Q = Conn->ExecSelect();
      for (; !Q.Eof(); Q.Next()) {
        WriteClipRecord(R, Q, -1);
        R.CloseElement();
        ThumbGUIDs.push_back(Q.FieldByName("SCLIPGUID").AsString());
      }
    }
    for (const std::string& GUID : ThumbGUIDs)
      Out->AddStream(FileBytes(ThumbnailFileName(FServer.StorageFolder(), GUID)));
  } catch (const std::exception& E) {
    LogHandlerError("GetClipList", E);
  }
  Reply = std::move(Out);
}

// --- REST entry points

bool TSearchCommands::OnSearchClips(TXMLUnicode& Reply, const TSearchFields& Fields) {
  auto Request = TXMLClient::CreatePacket("searchclips");
  Request->Data().SetRoot();
  WriteSearchFields(Request->Data(), Fields);
  std::unique_ptr<TXMLPacket> Out;
  SearchClips(nullptr, *Request, Out);
  MergeInto(Reply, Out);
  return true;
}

bool TSearchCommands::OnGetSubClips(TXMLUnicode& Reply, int64_t CID) {
  auto Request = TXMLClient::CreatePacket("getsubclips", std::to_string(CID));
  std::unique_ptr<TXMLPacket> Out;
  GetSubClips(nullptr, *Request, Out);
  MergeInto(Reply, Out);
  return true;
}

bool TSearchCommands::OnGetProjectList(TXMLUnicode& Reply) {
  std::unique_ptr<TXMLPacket> Out;
  GetProjectList(Out);
  MergeInto(Reply, Out);
  return true;
}

bool TSearchCommands::OnGetClipByGUID(TXMLUnicode& Reply, const std::string& GUID) {
  auto Request = TXMLClient::CreatePacket("getclipbyguid");
  Request->Data().SetRoot();
  Request->Data().WriteElement("guid", GUID);
  std::unique_ptr<TXMLPacket> Out;
  GetClipByGUID(*Request, Out);
  MergeInto(Reply, Out);
  return true;
}

bool TSearchCommands::OnGetClipByRecallID(TXMLUnicode& Reply, const std::string& RecallID,
                                          const std::string& Project) {
  auto Request = TXMLClient::CreatePacket("getclipbyrec");
  Request->Data().SetRoot();
  Request->Data().WriteElement("recallid", RecallID);
  Request->Data().WriteElement("project", Project);
  std::unique_ptr<TXMLPacket> Out;
  GetClipByRec(*Request, Out);
  MergeInto(Reply, Out);
  return true;
}
