/*
 * Tests the server's search commands against one test server that is started and seeded once for
 * the whole suite and then queried through a single logged-in client. They cover listings with and
 * without criteria, paging by select and focus, quick find modes, duration and date bounds, sort
 * field handling, subclip listings, lookups by GUID and recall ID, flip books, and the clip,
 * project and source list packets. Rows and RootAttrib turn replies into plain values for
 * comparison. Tests share the seeded rows, so a test that adds clips removes them again. The last
 * two tests check search field serialization and SQL filter building without a server.
 */
#include "lmSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "lmSearchSupport.h"
#include "lmServerTestSupport.h"
#include "lmStorage.h"

namespace {

// One clip element of a reply, reduced to the values the tests compare.
struct TRow {
  std::string GUID, CGUID, Name, RecID;
  int64_t SearchSubCount = 0;
};

// Collects the "clip" children of the reply root in document order and skips any other element; a
// subclip count that does not read as a number becomes -1.
std::vector<TRow> Rows(TXMLPacket& Reply) {
  std::vector<TRow> Out;
  // Resetting to the root first lets Rows be called several times on one reply, as the tests do
  // when they check a size and then read a row.
  Reply.Data().SetRoot();
  for (TXMLElement* Clip : Reply.Data().Root()->Elements()) {
    if (Clip->Name() != "clip") continue;
    TRow Row;
    Row.GUID = Clip->Attrib("guid").AsWideString();
    Row.CGUID = Clip->Attrib("cguid").AsWideString();
    Row.Name = Clip->ByName("name")->Text().AsWideString();
    Row.RecID = Clip->ByName("recid")->Text().AsWideString();
    Row.SearchSubCount = Clip->ByName("searchsclipcount")->Text().AsInt64(-1);
    Out.push_back(Row);
  }
  return Out;
}

// Returns a root attribute as text, so it compares directly with decimal strings such as "20".
std::string RootAttrib(TXMLPacket& Reply, const char* Name) {
  Reply.Data().SetRoot();
  return Reply.Data().GetAttrib(Name).AsWideString();
}

}  // namespace

class SearchTest : public testing::Test {
 protected:
  // Seeds the clips the tests rely on before the client logs in, so every test sees the same
  // starting rows.
  static void SetUpTestSuite() {
    Fixture = new TTestServer();
    ASSERT_TRUE(Fixture->Started());
    // Thirty clips whose names all hold "SEL25"; the 25th in name order has the recall ID "SEL25".
    for (int I = 1; I <= 30; ++I) {
      char Name[32];
      // Zero padding gives "SEL25 item 01" to "SEL25 item 30", so name order matches number order:
      // item 25 is 25th by name and sits at Selectable[24].
      std::snprintf(Name, sizeof Name, "SEL25 item %02d", I);
      // Only item 25 carries the recall ID "SEL25"; the others get "S-1", "S-2" and so on, so a
      // quick find for "SEL25" matches all thirty names but only one recall ID.
      Selectable.push_back(AddTestClip({Name, I == 25 ? "SEL25" : "S-" + std::to_string(I)}));
    }
    Gamma = AddTestClip({"Gamma clip", "G-1"});
    AddTestSubclip(Gamma, "needle secondary");
    AddTestSubclip(Gamma, "plain secondary");
    ExactOnly = AddTestClip({"qfword", "QF-1"});
    Partial = AddTestClip({"qfword extra", "QF-2"});
    // These durations sit on either side of the bound 5 used later: the duration test expects
    // 4.995 to count as at least 5 and 4.98 not to.
    ShortClip = AddTestClip({"durclip short", {}, {}, "2024-01-10 12:00:00", 4.995f});
    TooShort = AddTestClip({"durclip shorter", {}, {}, "2024-01-10 12:00:00", 4.98f});
    // These two times fall just before and just after midnight between the 10th and the 11th, so
    // the date test shows whether a bound on a day includes all of that day.
    LateDay = AddTestClip({"dateclip late", {}, {}, "2024-01-10 23:59:58"});
    NextDay = AddTestClip({"dateclip next", {}, {}, "2024-01-11 00:00:01"});
    // Gone is the one seeded clip that listings must never show, and its recall ID DEL-1 must not
    // be found.
    Gone = AddTestClip({"deleted clip", "DEL-1", {}, "2024-01-10 12:00:00", 10, 2, true});
    Thumb = "thumbnail bytes";
    // Only Gamma gets a thumbnail file, so every other row's stream is expected to be empty.
    WriteWholeFile(ThumbnailFileName(Fixture->Server().StorageFolder(), Gamma.GUID), Thumb);
    ASSERT_TRUE(Client.Connect(Fixture->Port()));
    ASSERT_TRUE(Client.Login("browser"));
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }

  // Tests that expect no reply pass a short timeout, so the missing reply comes back as null
  // quickly instead of after ten seconds.
  static std::unique_ptr<TXMLPacket> Search(std::unique_ptr<TXMLPacket> Request, int TimeoutMs = 10000) {
    return Client.Request(std::move(Request), "clips", TimeoutMs);
  }

  static TTestServer* Fixture;
  static TTestClient Client;
  static std::vector<TTestClipIDs> Selectable;
  static TTestClipIDs Gamma, ExactOnly, Partial, ShortClip, TooShort, LateDay, NextDay, Gone;
  static std::string Thumb;
};

TTestServer* SearchTest::Fixture = nullptr;
TTestClient SearchTest::Client;
std::vector<TTestClipIDs> SearchTest::Selectable;
TTestClipIDs SearchTest::Gamma, SearchTest::ExactOnly, SearchTest::Partial, SearchTest::ShortClip,
    SearchTest::TooShort, SearchTest::LateDay, SearchTest::NextDay, SearchTest::Gone;
std::string SearchTest::Thumb;

// A page size of 0 is expected to return every live clip on one page.
TEST_F(SearchTest, NoCriteriaListsEveryLiveClipOnceByItsPrimarySubclipInNameOrder) {
  auto Reply = Search(SearchRequest(0));
  ASSERT_TRUE(Reply);
  const auto List = Rows(*Reply);
  // The expected count is read from the database rather than fixed, so clips added by other tests
  // do not break it.
  const std::string Live = QueryValue("SELECT COUNT(*) FROM CLIPS WHERE DELETED=0");
  EXPECT_EQ(RootAttrib(*Reply, "totalcount"), Live);
  EXPECT_EQ(RootAttrib(*Reply, "itemcount"), Live);
  ASSERT_EQ(std::to_string(List.size()), Live);
  std::set<std::string> Clips;
  for (const TRow& Row : List) {
    // A row whose GUID equals its clip's GUID is the primary subclip.
    EXPECT_EQ(Row.GUID, Row.CGUID) << Row.Name;
    EXPECT_TRUE(Clips.insert(Row.CGUID).second) << "listed twice: " << Row.Name;
    EXPECT_NE(Row.CGUID, Gone.GUID);
  }
  // The name column sorts without regard to case.
  auto Folded = [](std::string Text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Text;
  };
  for (size_t I = 1; I < List.size(); ++I) EXPECT_LE(Folded(List[I - 1].Name), Folded(List[I].Name));
  // One thumbnail stream per row, in row order; unreadable thumbnails are empty streams.
  ASSERT_EQ(Reply->StreamCount(), static_cast<int>(List.size()));
  for (size_t I = 0; I < List.size(); ++I) {
    TStream* Stream = Reply->GetStream(static_cast<int>(I));
    EXPECT_EQ(Stream->Size(), List[I].CGUID == Gamma.GUID ? static_cast<int64_t>(Thumb.size()) : 0);
  }
}

// The uppercase "NEEDLE" matches "needle secondary", so name search ignores case; the row shown is
// still Gamma's primary, with a count of 1 because only one of its two secondaries matches.
TEST_F(SearchTest, ClipMatchedOnlyByASecondarySubclipShowsItsPrimaryWithTheMatchCount) {
  auto Request = SearchRequest(40);
  Request->Data().WriteElement("name", "NEEDLE");
  auto Reply = Search(std::move(Request));
  ASSERT_TRUE(Reply);
  const auto List = Rows(*Reply);
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0].GUID, Gamma.GUID);
  EXPECT_EQ(List[0].Name, "Gamma clip");
  EXPECT_EQ(List[0].SearchSubCount, 1);
  EXPECT_EQ(RootAttrib(*Reply, "totalcount"), "1");
}

// Worked numbers: 30 names match, the page size is 10 and recall ID SEL25 is item 25, at index 24,
// so the reply moves to the page starting at 20 and the clip is fifth on it (List[4]).
TEST_F(SearchTest, SelectMovesToThePageOfTheRecallIDAndFocusToThePageOfTheClip) {
  auto Select = SearchRequest(10, 0);
  Select->Data().AddAttrib("select", true);
  Select->Data().AddAttrib("searchid", 77);
  Select->Data().WriteElement("quickfind", "SEL25");
  auto Reply = Search(std::move(Select));
  ASSERT_TRUE(Reply);
  EXPECT_EQ(RootAttrib(*Reply, "startindex"), "20");
  EXPECT_EQ(RootAttrib(*Reply, "searchid"), "77");
  EXPECT_EQ(RootAttrib(*Reply, "select"), "1");
  EXPECT_EQ(RootAttrib(*Reply, "totalcount"), "30");
  const auto List = Rows(*Reply);
  ASSERT_EQ(List.size(), 10u);
  EXPECT_EQ(List[4].RecID, "SEL25");

  // Selectable[24] is the same item 25, so focusing on its GUID lands on the same page starting at
  // 20.
  auto Focus = SearchRequest(10, 0);
  Focus->Data().WriteElement("name", "SEL25");
  Focus->Data().WriteElement("focusguid", Selectable[24].GUID);
  Reply = Search(std::move(Focus));
  ASSERT_TRUE(Reply);
  EXPECT_EQ(RootAttrib(*Reply, "startindex"), "20");

  // A recall ID nobody holds leaves the page where it was asked for.
  auto Missing = SearchRequest(10, 10);
  Missing->Data().AddAttrib("select", true);
  Missing->Data().WriteElement("quickfind", "SEL2");
  Reply = Search(std::move(Missing));
  ASSERT_TRUE(Reply);
  EXPECT_EQ(RootAttrib(*Reply, "startindex"), "10");
}

// Without a page size there is no page to move to, so no reply arrives within 1.5 seconds; the
// plain search afterwards proves the connection still serves requests.
TEST_F(SearchTest, SelectOrFocusWithoutPageSizeFailsWithoutReplyAndTheConnectionGoesOn) {
  auto Select = SearchRequest(0, 0);
  Select->Data().AddAttrib("select", true);
  Select->Data().WriteElement("quickfind", "SEL25");
  EXPECT_FALSE(Search(std::move(Select), 1500));
  auto Focus = SearchRequest(0, 0);
  Focus->Data().WriteElement("focusguid", Selectable[0].GUID);
  EXPECT_FALSE(Search(std::move(Focus), 1500));
  EXPECT_TRUE(Search(SearchRequest(5)));
}

// Each case gives the quick find text, whether the match must be exact, the qff value and the clip
// GUIDs it must find.
TEST_F(SearchTest, QuickFindExactComparesWholeValuesPartialFindsParts) {
  struct TCase {
    const char* Text;
    bool Exact;
    int Qff;
    std::set<std::string> Expected;
  };
  const std::vector<TCase> Cases{
      {"QFWORD", true, 0, {ExactOnly.GUID}},
      {"qfword", false, 0, {ExactOnly.GUID, Partial.GUID}},
      {"QF-2", true, 0, {Partial.GUID}},
      {"QF-", false, 2, {ExactOnly.GUID, Partial.GUID}},
      {"QF-", false, 1, {}},
      {"qfword", true, 2, {}},
  };
  // With qff 0, exact "QFWORD" finds only the clip named exactly qfword, case aside, and partial
  // finds both qfword names. Exact "QF-2" finds Partial by its recall ID. Partial "QF-" finds both
  // recall IDs with qff 2 and nothing with qff 1, and exact qfword with qff 2 finds nothing.
  for (const TCase& Case : Cases) {
    auto Request = SearchRequest(40);
    if (Case.Exact) Request->Data().AddAttrib("qfexact", true);
    Request->Data().AddAttrib("qff", Case.Qff);
    Request->Data().WriteElement("quickfind", Case.Text);
    auto Reply = Search(std::move(Request));
    ASSERT_TRUE(Reply) << Case.Text;
    std::set<std::string> Found;
    for (const TRow& Row : Rows(*Reply)) Found.insert(Row.CGUID);
    EXPECT_EQ(Found, Case.Expected) << Case.Text << " exact " << Case.Exact << " qff " << Case.Qff;
  }
}

// ShortClip (4.995) passes durmin 5 while TooShort (4.98) does not.
TEST_F(SearchTest, DurationAndDateBoundsIncludeTheirEdges) {
  auto Dur = SearchRequest(40);
  Dur->Data().WriteElement("name", "durclip");
  Dur->Data().WriteElement("durmin", "5");
  auto Reply = Search(std::move(Dur));
  ASSERT_TRUE(Reply);
  auto List = Rows(*Reply);
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0].CGUID, ShortClip.GUID);

  // Dates are written day first. A maximum of the 10th at 00:00:00 still admits 23:59:58 on the
  // 10th, so the bound covers the whole day.
  auto Date = SearchRequest(40);
  Date->Data().WriteElement("name", "dateclip");
  Date->Data().WriteElement("datmax", "10-01-2024 00:00:00");
  Reply = Search(std::move(Date));
  ASSERT_TRUE(Reply);
  List = Rows(*Reply);
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0].CGUID, LateDay.GUID);

  // A minimum of the 11th admits 00:00:01 on the 11th and excludes the clip from the evening
  // before.
  auto From = SearchRequest(40);
  From->Data().WriteElement("name", "dateclip");
  From->Data().WriteElement("datmin", "11-01-2024 00:00:00");
  Reply = Search(std::move(From));
  ASSERT_TRUE(Reply);
  List = Rows(*Reply);
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0].CGUID, NextDay.GUID);
}

// Each unusable sort field must give the same order as the default name sort.
TEST_F(SearchTest, HostileSortFieldSortsByNameAndChangesNothing) {
  auto Plain = SearchRequest(0);
  auto Expected = Search(std::move(Plain));
  ASSERT_TRUE(Expected);
  for (const char* Field : {"NAME; DELETE FROM CLIPS", "(SELECT 1 FROM RDB$DATABASE)", "nosuchcolumn"}) {
    auto Request = SearchRequest(0);
    Request->Data().AddAttrib("sortfield", Field);
    auto Reply = Search(std::move(Request));
    ASSERT_TRUE(Reply) << Field;
    const auto A = Rows(*Expected), B = Rows(*Reply);
    ASSERT_EQ(A.size(), B.size()) << Field;
    for (size_t I = 0; I < A.size(); ++I) EXPECT_EQ(A[I].GUID, B[I].GUID) << Field;
  }
  // 30 selectable clips plus the 8 others seeded make 38, so the count shows that no sort field
  // removed rows.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM CLIPS"), std::to_string(Selectable.size() + 8));
  // SortColumn maps a bare field to its table column and uppercases an already qualified one.
  EXPECT_EQ(SortColumn("recid"), "SUBCLIPS.RECID");
  EXPECT_EQ(SortColumn("clips.added"), "CLIPS.ADDED");
}

// Descending applies to the sort column only: the name tie-break still runs ascending, which puts
// item 01 first.
TEST_F(SearchTest, SortByAnotherColumnDescendingBreaksTiesByNameThenID) {
  auto Request = SearchRequest(40);
  Request->Data().WriteElement("name", "SEL25");
  Request->Data().AddAttrib("sortfield", "added");
  Request->Data().AddAttrib("sortdirasc", false);
  auto Reply = Search(std::move(Request));
  ASSERT_TRUE(Reply);
  const auto List = Rows(*Reply);
  ASSERT_EQ(List.size(), 30u);
  EXPECT_EQ(List.front().Name, "SEL25 item 01");  // all added at once: name order decides
}

// The packet subtype carries the clip ID and is echoed back; the two rows are Gamma's secondaries,
// each pointing back to Gamma through its clip GUID.
TEST_F(SearchTest, GetSubClipsNeverListsThePrimarySubclip) {
  auto Reply = Client.Request(TXMLClient::CreatePacket("getsubclips", std::to_string(Gamma.ID)), "subclips");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketSubType(), std::to_string(Gamma.ID));
  const auto List = Rows(*Reply);
  ASSERT_EQ(List.size(), 2u);
  for (const TRow& Row : List) {
    EXPECT_NE(Row.GUID, Gamma.GUID);
    EXPECT_EQ(Row.CGUID, Gamma.GUID);
  }
  // With criteria only the matching secondary subclips remain.
  auto Filtered = TXMLClient::CreatePacket("getsubclips", std::to_string(Gamma.ID));
  // Criteria go inside a "search" element of the request.
  Filtered->Data().CreateElement("search");
  Filtered->Data().WriteElement("name", "needle");
  Filtered->Data().CloseElement();
  Reply = Client.Request(std::move(Filtered), "subclips");
  ASSERT_TRUE(Reply);
  ASSERT_EQ(Rows(*Reply).size(), 1u);
  EXPECT_EQ(Rows(*Reply)[0].Name, "needle secondary");
  // A subtype that is not a number gets no reply.
  EXPECT_FALSE(Client.Request(TXMLClient::CreatePacket("getsubclips", "12abc"), "subclips", 1000));
}

// Asking for the thumbnail adds exactly one stream, holding the bytes written at setup.
TEST_F(SearchTest, GetClipByGuidAndByRecallID) {
  auto Request = TXMLClient::CreatePacket("getclipbyguid");
  Request->Data().WriteElement("guid", Gamma.GUID);
  Request->Data().WriteElement("thumb", true);
  auto Reply = Client.Request(std::move(Request), "clip");
  ASSERT_TRUE(Reply);
  ASSERT_EQ(Rows(*Reply).size(), 1u);
  EXPECT_EQ(Rows(*Reply)[0].Name, "Gamma clip");
  ASSERT_EQ(Reply->StreamCount(), 1);
  EXPECT_EQ(Reply->GetStream(0)->Size(), static_cast<int64_t>(Thumb.size()));
  Reply->Data().SetRoot();
  Reply->Data().MoveTo("clip");
  EXPECT_EQ(Reply->Data().TextByName("hasproxy").AsWideString(), "0");

  auto Missing = TXMLClient::CreatePacket("getclipbyguid");
  // An unknown GUID still gets a reply, which echoes the GUID and flags notfound.
  Missing->Data().WriteElement("guid", "00000000-0000-0000-0000-000000000000");
  Reply = Client.Request(std::move(Missing), "clip");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "guid"), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(ElementText(*Reply, "notfound"), "1");

  // A deleted subclip of a live clip is not found either.
  const std::string Withdrawn = AddTestSubclip(ExactOnly, "withdrawn secondary");
  // The subclip is marked deleted straight in the database, while its clip stays live.
  ExecSql("UPDATE SUBCLIPS SET SDELETED=1 WHERE GUID=?", {Withdrawn});
  auto WithdrawnRequest = TXMLClient::CreatePacket("getclipbyguid");
  WithdrawnRequest->Data().WriteElement("guid", Withdrawn);
  Reply = Client.Request(std::move(WithdrawnRequest), "clip");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "notfound"), "1");
  EXPECT_TRUE(Rows(*Reply).empty());

  auto ByRec = TXMLClient::CreatePacket("getclipbyrec");
  // The lowercase "g-1" finds the recall ID G-1, so this lookup ignores case.
  ByRec->Data().WriteElement("recallid", "g-1");
  Reply = Client.Request(std::move(ByRec), "clip");
  ASSERT_TRUE(Reply);
  ASSERT_EQ(Rows(*Reply).size(), 1u);
  EXPECT_EQ(Rows(*Reply)[0].CGUID, Gamma.GUID);

  auto Deleted = TXMLClient::CreatePacket("getclipbyrec");
  // The project is echoed back in the notfound reply for the deleted clip.
  Deleted->Data().WriteElement("recallid", "DEL-1");
  Deleted->Data().WriteElement("project", "P");
  Reply = Client.Request(std::move(Deleted), "clip");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "notfound"), "1");
  EXPECT_EQ(ElementText(*Reply, "project"), "P");
}

// Only Gamma's GUID gets the stream; a path, an empty text and a malformed GUID each get a reply
// with no stream.
TEST_F(SearchTest, FlipBookIsSentOnlyForAWellFormedGuid) {
  const std::string Bytes = "flip book bytes";
  WriteWholeFile(FlipBookFileName(Fixture->Server().StorageFolder(), Gamma.GUID), Bytes);
  auto Reply = Client.Request(TXMLClient::CreatePacket("getflipbook", Gamma.GUID), "flipbook");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketSubType(), Gamma.GUID);
  ASSERT_EQ(Reply->StreamCount(), 1);
  EXPECT_EQ(Reply->GetStream(0)->Size(), static_cast<int64_t>(Bytes.size()));
  for (const char* Hostile : {"../../../../etc/passwd", "", "not-a-guid"}) {
    Reply = Client.Request(TXMLClient::CreatePacket("getflipbook", Hostile), "flipbook");
    ASSERT_TRUE(Reply) << Hostile;
    EXPECT_EQ(Reply->StreamCount(), 0) << Hostile;
  }
}

TEST_F(SearchTest, ClipListProjectAndSourceListings) {
  // The key "qfWORD" matches the two qfword names regardless of case; the exact name sorts first,
  // and each row brings one thumbnail stream.
  auto List = TXMLClient::CreatePacket("getcliplist");
  List->Data().WriteElement("startindex", 0);
  List->Data().WriteElement("itemcount", 5);
  List->Data().WriteElement("skey", "qfWORD");
  auto Reply = Client.Request(std::move(List), "clips");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(RootAttrib(*Reply, "totalcount"), "2");
  ASSERT_EQ(Rows(*Reply).size(), 2u);
  EXPECT_EQ(Rows(*Reply)[0].CGUID, ExactOnly.GUID);
  EXPECT_EQ(Reply->StreamCount(), 2);

  // This clip is deleted at the end, so the clips table again holds only the seeded clips whose
  // count the sort field test checks.
  AddTestClip({"project clip", {}, "News"});
  Reply = Client.Request(TXMLClient::CreatePacket("getprojectlist"), "projects");
  ASSERT_TRUE(Reply);
  Reply->Data().SetRoot();
  bool Found = false;
  for (TXMLElement* P : Reply->Data().Root()->Elements())
    Found = Found || (P->Name() == "p" && P->Attrib("name").AsWideString() == "News");
  EXPECT_TRUE(Found);

  // UPDATE OR INSERT with MATCHING makes source 0 hold this folder whether or not the row already
  // existed.
  ExecSql("UPDATE OR INSERT INTO SOURCES (ID, FOLDER) VALUES (0, '/srv/store/') MATCHING (ID)");
  Reply = Client.Request(TXMLClient::CreatePacket("getsourcelist"), "sources");
  ASSERT_TRUE(Reply);
  Reply->Data().SetRoot();
  ASSERT_TRUE(Reply->Data().MoveTo("source"));
  EXPECT_EQ(Reply->Data().TextByName("folder").AsWideString(), "/srv/store/");
  ExecSql("DELETE FROM CLIPS WHERE FILENAME='project clip'");
}

// The log text leaves out the duration even though it is set. Reading back restores each written
// value, and unset sort fields and the boolean mode come back as NAME, ascending and bfAnd.
TEST(SearchFieldsTest, XmlFormAndLogText) {
  TSearchFields Fields;
  Fields.sName = "n";
  Fields.sQuickFind = "q";
  Fields.Project = "p";
  Fields.StartIndex = 20;
  Fields.MaxResults = 10;
  Fields.DurMinValid = true;
  Fields.sDurMin = 5;
  EXPECT_EQ(SearchFieldsText(Fields), " QuickFind:q Name:n Project:p StartIndex:20 Max:10");
  TXMLUnicode Xml;
  Xml.CreateElement("packet");
  WriteSearchFields(Xml, Fields);
  TSearchFields Read;
  Xml.SetRoot();
  ReadSearchFields(Xml, Read);
  EXPECT_EQ(Read.sName, "n");
  EXPECT_EQ(Read.sQuickFind, "q");
  EXPECT_EQ(Read.Project, "p");
  EXPECT_EQ(Read.StartIndex, 20);
  EXPECT_EQ(Read.MaxResults, 10);
  EXPECT_FLOAT_EQ(Read.sDurMin, 5);
  EXPECT_EQ(Read.SortField, "NAME");
  EXPECT_TRUE(Read.SortDirAsc);
  EXPECT_EQ(Read.SearchBool, bfAnd);
}

// The name with a quote and the project holding SQL text must not appear in the statement text;
// the project must appear among the bound parameters, and the event track GUID must appear there
// without its braces.
TEST(SearchFieldsTest, FilterBindsEveryValue) {
  TSearchFields Fields;
  Fields.sName = "O'Neil";
  Fields.Project = "x') OR 1=1 --";
  Fields.EventTracks = "{00000000-0000-0000-0000-000000000001}";
  TQueryBuilder B;
  B.SetSQLMode(sqlmFirebird);
  B.AddFrom("CLIPS");
  ApplySearchFields(B, "SUBCLIPS", Fields);
  const TSqlStatement S = B.SelectStatement();
  EXPECT_EQ(S.Text.find("Neil"), std::string::npos);
  EXPECT_EQ(S.Text.find("OR 1=1"), std::string::npos);
  EXPECT_NE(std::find(S.Params.begin(), S.Params.end(), Fields.Project), S.Params.end());
  EXPECT_NE(std::find(S.Params.begin(), S.Params.end(), "00000000-0000-0000-0000-000000000001"),
            S.Params.end());
}
