// The search index must answer exactly as the catalogue's queries do: every request below runs once through
// the queries (index off) and once through the index, and the two replies must be the same to the byte.
#include "lmSearchIndex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "lmCommandModules.h"
#include "lmDBConnection.h"
#include "lmSearch.h"
#include "lmSearchSupport.h"
#include "lmServerTestSupport.h"
#include "lmStorage.h"
#include "qnSettings.h"
#include "qnTools.h"

namespace {

struct TCase {
  std::string Label;
  int MaxResults;
  int StartIndex;
  std::vector<std::pair<std::string, std::string>> Attribs;   // on the request's root
  std::vector<std::pair<std::string, std::string>> Elements;  // criteria elements
  bool Indexed;                                               // the index answers it itself
  bool Ordered = false;  // the queries find the matches, the index orders them
  int Start = -1;        // when not negative, the "startindex" both replies must carry
};

// The reply without what legitimately differs between two runs: nothing does; the XML and the streams must
// be equal.
std::string ReplyImage(TXMLPacket& Reply) {
  std::string Image = Reply.Data().SaveToString(false);
  for (int I = 0; I < Reply.StreamCount(); ++I) Image += "|" + std::to_string(Reply.GetStream(I)->Size());
  return Image;
}

// Where two replies part, for a readable failure.
std::string Difference(const std::string& A, const std::string& B) {
  size_t At = 0;
  while (At < A.size() && At < B.size() && A[At] == B[At]) ++At;
  const size_t From = At > 150 ? At - 150 : 0;
  return "replies part at byte " + std::to_string(At) + ":\n  index:   ..." + A.substr(From, 250) +
         "\n  queries: ..." + B.substr(From, 250);
}

}  // namespace

class SearchIndexTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fixture = new TTestServer();
    ASSERT_TRUE(Fixture->Started());
    Search = Fixture->Server().FindModule<TSearchCommands>();
    ASSERT_NE(Search, nullptr);
    ASSERT_NE(Search->SearchIndex(), nullptr);
    // Names and recall IDs that differ only in case or trailing blanks, wildcard characters, a NULL and an
    // empty name, twins, and clips matched only through secondary subclips.
    AlphaOne = AddTestClip({"alpha one", "R1"});
    AlphaTwo = AddTestClip({"Alpha two", "r1"});
    AddTestClip({"ALPHA three ", "R1 "});
    AddTestClip({"beta 50% off", "B_1"});
    BetaX = AddTestClip({"beta_x", "B%2"});
    AddTestClip({"beta50 plain", "B3"});
    const TTestClipIDs Null = AddTestClip({"to be null", "NUL-1"});
    ExecSql("UPDATE SUBCLIPS SET \"NAME\"=NULL WHERE ID=?", {std::to_string(Null.SubclipID)});
    AddTestClip({"", "EMPTY"});
    Gamma = AddTestClip({"gamma main", "G-1"});
    AddTestSubclip(Gamma, "needle one", {}, 5, "2024-01-10 12:00:00", &NeedleOne);
    AddTestSubclip(Gamma, "needle two", "N-1", 5, "2024-01-10 12:00:00", &NeedleTwo);
    AddTestSubclip(Gamma, "needle three", "G-1x");
    Delta = AddTestClip({"delta main", "D-1"});
    AddTestSubclip(Delta, "delta part alpha");
    ExecSql("UPDATE SUBCLIPS SET SDELETED=1 WHERE ID=?", {std::to_string(Delta.SubclipID)});
    AddTestClip({"alpha deleted", "R1", {}, "2024-01-10 12:00:00", 10, 2, true});
    for (int I = 1; I <= 23; ++I) {
      char Name[32], RecID[16];
      std::snprintf(Name, sizeof Name, "page item %02d", I);
      std::snprintf(RecID, sizeof RecID, "P-%02d", I);
      Items.push_back(AddTestClip({Name, RecID}));
      if (I == 17) Focus = Items.back().GUID;
    }
    Twin = AddTestClip({"twin", "T-1"});
    AddTestClip({"twin", "T-2"});
    AddTestClip({"TWIN", "T-3"});
    AddTestClip({"x-ray [cut] (v2)", "X-1"});
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }

  static std::unique_ptr<TXMLPacket> Request(const TCase& C) {
    auto Packet = SearchRequest(C.MaxResults, C.StartIndex);
    for (const auto& [Name, Value] : C.Attribs) Packet->Data().AddAttrib(Name, Value);
    for (const auto& [Name, Value] : C.Elements) Packet->Data().WriteElement(Name, Value);
    return Packet;
  }
  static std::string Run(const TCase& C) {
    auto Packet = Request(C);
    std::unique_ptr<TXMLPacket> Reply;
    Search->SearchClips(nullptr, *Packet, Reply);
    if (!Reply) return "no reply";
    if (C.Start >= 0) {
      Reply->Data().SetRoot();
      EXPECT_EQ(Reply->Data().GetAttrib("startindex").AsInteger(-1), C.Start) << C.Label;
    }
    return ReplyImage(*Reply);
  }
  // Whether the index itself answers C (rather than handing it to the queries).
  static bool Answers(const TCase& C) {
    auto Packet = Request(C);
    Packet->Data().SetRoot();
    TSearchFields Fields;
    ReadSearchFields(Packet->Data(), Fields);
    TSearchIndex::TAnswer Answer;
    return Search->SearchIndex()->Search(Fields, Packet->Data().GetAttrib("select").AsBool(false),
                                         C.MaxResults > 0 ? C.MaxResults : 10000, Answer);
  }
  // Both ways for every case; the replies must agree and the index must answer what it claims to.
  static void ExpectSameReplies(const std::vector<TCase>& Cases) {
    TSearchIndex& Index = *Search->SearchIndex();
    ASSERT_TRUE(Index.WaitCurrent(20000));
    Index.SetAnswering(false);
    std::vector<std::string> ByQueries;
    for (const TCase& C : Cases) ByQueries.push_back(Run(C));
    Index.SetAnswering(true);
    ASSERT_TRUE(Index.WaitCurrent(20000));
    for (size_t I = 0; I < Cases.size(); ++I) {
      EXPECT_EQ(Answers(Cases[I]), Cases[I].Indexed) << Cases[I].Label;
      const uint64_t Ordered = Index.OrderedAnswers();
      const std::string ByIndex = Run(Cases[I]);
      EXPECT_EQ(Index.OrderedAnswers() > Ordered, Cases[I].Ordered) << Cases[I].Label;
      EXPECT_TRUE(ByIndex == ByQueries[I]) << Cases[I].Label << ": " << Difference(ByIndex, ByQueries[I]);
      EXPECT_NE(ByQueries[I], "no reply") << Cases[I].Label;
    }
  }

  static TTestServer* Fixture;
  static TSearchCommands* Search;
  static std::string Focus;
  static TTestClipIDs AlphaOne, AlphaTwo, BetaX, Gamma, Delta, Twin;
  static std::vector<TTestClipIDs> Items;
  static int64_t NeedleOne, NeedleTwo;
};

TTestServer* SearchIndexTest::Fixture = nullptr;
TSearchCommands* SearchIndexTest::Search = nullptr;
std::string SearchIndexTest::Focus;
TTestClipIDs SearchIndexTest::AlphaOne, SearchIndexTest::AlphaTwo, SearchIndexTest::BetaX,
    SearchIndexTest::Gamma, SearchIndexTest::Delta, SearchIndexTest::Twin;
std::vector<TTestClipIDs> SearchIndexTest::Items;
int64_t SearchIndexTest::NeedleOne = 0, SearchIndexTest::NeedleTwo = 0;

TEST_F(SearchIndexTest, AnswersExactlyAsTheQueries) {
  const std::string Upper = [] {
    std::string G = Focus;
    std::transform(G.begin(), G.end(), G.begin(), [](unsigned char C) { return std::toupper(C); });
    return G;
  }();
  // clang-format off
  const std::vector<TCase> Cases{
      {"all, first page", 10, 0, {}, {}, true},
      {"all, second page", 10, 10, {}, {}, true},
      {"all, past the end", 10, 60, {}, {}, true},
      {"all, negative start", 10, -3, {}, {}, true},
      {"all, no limit", 0, 0, {}, {}, true},
      {"name part", 40, 0, {}, {{"name", "alpha"}}, true},
      {"name part in capitals", 40, 0, {}, {{"name", "ALPHA"}}, true},
      {"name with _ wildcard", 40, 0, {}, {{"name", "a_p"}}, true},
      {"name with %", 40, 0, {}, {{"name", "50%"}}, true},
      {"name %", 40, 0, {}, {{"name", "%"}}, true},
      {"name _", 40, 0, {}, {{"name", "_"}}, true},
      {"name of secondary subclips", 40, 0, {}, {{"name", "needle"}}, true},
      {"name of a secondary whose primary is deleted", 40, 0, {}, {{"name", "part"}}, true},
      {"name matching nothing", 40, 0, {}, {{"name", "zzz"}}, true},
      {"name with brackets", 40, 0, {}, {{"name", "[cut] ("}}, true},
      {"recall ID part", 40, 0, {}, {{"rid", "r1"}}, true},
      {"recall ID %", 40, 0, {}, {{"rid", "%"}}, true},
      {"recall ID _", 40, 0, {}, {{"rid", "B_"}}, true},
      {"name and recall ID", 40, 0, {}, {{"name", "page"}, {"rid", "1"}}, true},
      {"quick find exact, both", 40, 0, {{"qfexact", "1"}}, {{"quickfind", "ALPHA THREE"}}, true},
      {"quick find exact, both, by recall ID", 40, 0, {{"qfexact", "1"}}, {{"quickfind", "r1"}}, true},
      {"quick find exact, trailing blank", 40, 0, {{"qfexact", "1"}}, {{"quickfind", "R1 "}}, true},
      {"quick find exact, name", 40, 0, {{"qfexact", "1"}, {"qff", "1"}}, {{"quickfind", "twin"}}, true},
      {"quick find exact, recall ID", 40, 0, {{"qfexact", "1"}, {"qff", "2"}}, {{"quickfind", "N-1"}}, true},
      {"quick find part, both", 40, 0, {}, {{"quickfind", "lph"}}, true},
      {"quick find part, name", 40, 0, {{"qff", "1"}}, {{"quickfind", "item 1"}}, true},
      {"quick find part, recall ID", 40, 0, {{"qff", "2"}}, {{"quickfind", "p-"}}, true},
      {"select by recall ID", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "P-17"}}, true},
      {"select, other case", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "p-17"}}, true},
      {"select, duplicate recall IDs", 2, 0, {{"select", "1"}}, {{"quickfind", "r1"}}, true},
      {"select, no match", 5, 10, {{"select", "1"}}, {{"quickfind", "zzz"}}, true},
      {"focus", 5, 0, {}, {{"focusguid", Focus}}, true},
      {"focus, other case", 5, 0, {}, {{"focusguid", Upper}}, true},
      {"focus, unknown clip", 5, 3, {}, {{"focusguid", TGUID::New().ToString(false)}}, true},
      {"focus, not a GUID", 5, 3, {}, {{"focusguid", "abc"}}, false},
      {"select and focus", 5, 0, {{"select", "1"}}, {{"quickfind", "P-03"}, {"focusguid", Focus}}, true},
      {"sort field in lower case", 10, 0, {{"sortfield", "name"}}, {}, true},
      {"unknown sort field", 10, 0, {{"sortfield", "bogus;DROP"}}, {}, true},
      {"descending", 10, 0, {{"sortdirasc", "0"}}, {}, true},
      {"other sort field", 10, 0, {{"sortfield", "RECID"}}, {}, true},
      {"long text", 40, 0, {}, {{"name", std::string(41, 'a')}}, false, true},
      {"name and duration", 40, 0, {}, {{"name", "alpha"}, {"durmin", "5"}}, true},
      {"duration bounds", 10, 0, {}, {{"durmin", "4"}, {"durmax", "12"}}, true},
      {"date bound", 10, 0, {}, {{"datmax", "10-01-2024"}}, true},
      {"audio channels", 10, 0, {}, {{"achmin", "1"}}, true},
      {"no expiry, second page", 10, 10, {}, {{"noexpire", ""}}, true},
      {"unknown project", 10, 0, {}, {{"project", "nobody"}}, true},
      {"select with criteria", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "P-17"}, {"durmin", "1"}}, true},
      {"select failing the criteria", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "P-17"}, {"durmin", "20"}}, true},
      {"focus with criteria", 5, 0, {}, {{"focusguid", Focus}, {"achmax", "4"}}, true},
      // Listed through a secondary subclip, while its primary subclip (recall ID G-1) fails the duration.
      {"select, primary failing the criteria", 1, 3, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "G-1"}, {"durmax", "6"}}, true},
      {"select, primary meeting the criteria", 1, 3, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "G-1"}, {"durmax", "60"}}, true},
      // Focus asks the same of the focused clip's primary subclip: a clip listed only through a secondary
      // subclip leaves the page where it was asked for.
      {"focus, listed only through a secondary", 1, 3, {}, {{"focusguid", Gamma.GUID}, {"name", "needle"}}, true, false, 3},
      {"focus, primary failing the criteria", 1, 3, {}, {{"focusguid", Gamma.GUID}, {"name", "needle"}, {"durmax", "6"}}, true, false, 3},
      {"focus, primary meeting the criteria", 1, 3, {}, {{"focusguid", Gamma.GUID}, {"name", "gamma"}}, true, false, 0},
      // Select and focus in other orders.
      {"select, by recall ID descending", 5, 0, {{"select", "1"}, {"qff", "2"}, {"sortfield", "RECID"}, {"sortdirasc", "0"}}, {{"quickfind", "P-17"}}, true},
      {"select, duplicate recall IDs, by duration", 2, 0, {{"select", "1"}, {"sortfield", "DURSECS"}}, {{"quickfind", "r1"}}, true},
      {"select with criteria, newest first", 3, 0, {{"select", "1"}, {"qff", "2"}, {"sortfield", "SADDED"}, {"sortdirasc", "0"}}, {{"quickfind", "P-05"}, {"achmin", "1"}}, true},
      {"focus, newest first", 5, 0, {{"sortfield", "SADDED"}, {"sortdirasc", "0"}}, {{"focusguid", Focus}}, true},
      {"focus with criteria, by name descending", 4, 0, {{"sortdirasc", "0"}}, {{"focusguid", Focus}, {"name", "item"}}, true},
  };
  // clang-format on
  ExpectSameReplies(Cases);
}

// Text criteria with a run of three characters or more between wildcards are matched only in the rows the
// gram indexes name, and in the rows added since the indexes were made; shorter ones are matched in every
// row. Both ways the replies are those of the queries: with the indexes made after every change, then with
// rows left to be matched one by one.
TEST_F(SearchIndexTest, TextCriteriaGoThroughTheGramIndexes) {
  TSearchIndex& Index = *Search->SearchIndex();
  const uint64_t Builds = Index.GramBuilds();
  Index.SetGramTailRows(1);
  // Latin-1 letters in either case and a name that holds a wildcard character; gone again at the end, as
  // names beyond ASCII leave equality to the queries in the tests after this one.
  const std::vector<TTestClipIDs> Added{AddTestClip({"\xC3\x84rger \xC3\xA4rger", "ETE-1"}),
                                        AddTestClip({"caf\xC3\xA9 100% live", "CF-100"}),
                                        AddTestClip({"CAF\xC3\x89 late", "cf-200"})};
  ASSERT_TRUE(Index.WaitCurrent(20000));
  // The indexes are made again just after the change is published.
  for (int I = 0; I < 200 && Index.GramBuilds() == Builds; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(Index.GramBuilds(), Builds);
  struct TGramCase {
    TCase Case;
    bool ByGrams;
  };
  // clang-format off
  const std::vector<TGramCase> Cases{
      {{"name part", 40, 0, {}, {{"name", "alpha"}}, true}, true},
      {{"name part in capitals", 40, 0, {}, {{"name", "ALPHA T"}}, true}, true},
      {{"name of two letters", 40, 0, {}, {{"name", "al"}}, true}, false},
      {{"name of three letters", 40, 0, {}, {{"name", "lph"}}, true}, true},
      {{"name with short runs between wildcards", 40, 0, {}, {{"name", "a_p%a"}}, true}, false},
      {{"name with long runs between wildcards", 40, 0, {}, {{"name", "alp%one"}}, true}, true},
      {{"name with _ between runs", 40, 0, {}, {{"name", "alpha_t"}}, true}, true},
      {{"name with a % that is a letter too", 40, 0, {}, {{"name", "100% li"}}, true}, true},
      {{"name with brackets", 40, 0, {}, {{"name", "[cut] ("}}, true}, true},
      {{"umlaut in capitals", 40, 0, {}, {{"name", "\xC3\x84RG"}}, true}, true},
      {{"accent in capitals finds small ones", 40, 0, {}, {{"name", "CAF\xC3\x89"}}, true}, true},
      {{"no accent is not an accent", 40, 0, {}, {{"name", "cafe"}}, true}, true},
      {{"name matching nothing", 40, 0, {}, {{"name", "zzzz"}}, true}, true},
      {{"secondary names", 40, 0, {}, {{"name", "needle"}}, true}, true},
      {{"recall ID part", 40, 0, {}, {{"rid", "p-1"}}, true}, true},
      {{"recall ID of two letters", 40, 0, {}, {{"rid", "r1"}}, true}, false},
      {{"recall ID in capitals", 40, 0, {}, {{"rid", "ETE-"}}, true}, true},
      {{"name and recall ID", 40, 0, {}, {{"name", "page"}, {"rid", "P-2"}}, true}, true},
      {{"name and duration", 40, 0, {}, {{"name", "item"}, {"durmin", "5"}}, true}, true},
      {{"quick find part, both", 40, 0, {}, {{"quickfind", "cf-"}}, true}, true},
      {{"quick find part, name", 40, 0, {{"qff", "1"}}, {{"quickfind", "item 1"}}, true}, true},
      {{"quick find part, recall ID", 40, 0, {{"qff", "2"}}, {{"quickfind", "P-0"}}, true}, true},
      {{"quick find of two letters", 40, 0, {}, {{"quickfind", "p-"}}, true}, false},
      {{"select by recall ID", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "P-17"}}, true}, true},
      {{"select, other case", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "p-17"}}, true}, true},
  };
  // clang-format on
  const auto Check = [&] {
    std::vector<TCase> Plain;
    for (const TGramCase& C : Cases) {
      const uint64_t Before = Index.GramAnswers();
      EXPECT_TRUE(Answers(C.Case)) << C.Case.Label;
      EXPECT_EQ(Index.GramAnswers() > Before, C.ByGrams) << C.Case.Label;
      Plain.push_back(C.Case);
    }
    ExpectSameReplies(Plain);
  };
  {
    SCOPED_TRACE("every row in the indexes");
    Check();
  }
  {
    SCOPED_TRACE("rows added since the indexes were made");
    Index.SetGramTailRows(1 << 20);
    const uint64_t Made = Index.GramBuilds();
    AddTestClip({"alpha late", "P-1L"});
    AddTestClip({"Caf\xC3\xA9 after", "CF-300"});
    ExecSql("UPDATE SUBCLIPS SET \"NAME\"='needle renamed' WHERE ID=?", {std::to_string(Twin.SubclipID)});
    ASSERT_TRUE(Index.WaitCurrent(20000));
    Check();
    EXPECT_EQ(Index.GramBuilds(), Made);
    ExecSql("UPDATE SUBCLIPS SET \"NAME\"='twin' WHERE ID=?", {std::to_string(Twin.SubclipID)});
  }
  // Exact quick find by name compares texts beyond ASCII by the engine's rules: asked once the accents are
  // gone.
  for (const TTestClipIDs& C : Added) ExecSql("UPDATE CLIPS SET DELETED=1 WHERE ID=?", {std::to_string(C.ID)});
  ExecSql("UPDATE CLIPS SET DELETED=1 WHERE FILENAME STARTING WITH 'Caf'");
  ASSERT_TRUE(Index.WaitCurrent(20000));
  const std::vector<TGramCase> Exact{
      {{"quick find exact, both", 40, 0, {{"qfexact", "1"}}, {{"quickfind", "ALPHA THREE"}}, true}, true},
      {{"quick find exact, trailing blanks", 40, 0, {{"qfexact", "1"}}, {{"quickfind", "alpha one  "}}, true}, true},
      {{"quick find exact, recall ID", 40, 0, {{"qfexact", "1"}, {"qff", "2"}}, {{"quickfind", "n-1"}}, true}, true},
      {{"quick find exact, two letters", 40, 0, {{"qfexact", "1"}}, {{"quickfind", "R1"}}, true}, false},
      {{"quick find exact, a part is no match", 40, 0, {{"qfexact", "1"}, {"qff", "1"}}, {{"quickfind", "alpha"}}, true}, true},
  };
  std::vector<TCase> Plain;
  for (const TGramCase& C : Exact) {
    const uint64_t Before = Index.GramAnswers();
    EXPECT_TRUE(Answers(C.Case)) << C.Case.Label;
    EXPECT_EQ(Index.GramAnswers() > Before, C.ByGrams) << C.Case.Label;
    Plain.push_back(C.Case);
  }
  ExpectSameReplies(Plain);
  Index.SetGramTailRows(65536);
}

// Changes reach the copy as deltas read through the change queue: after each batch of writes the copy must
// still answer exactly as the queries do, without taking everything again.
TEST_F(SearchIndexTest, StaysExactThroughChanges) {
  TSearchIndex& Index = *Search->SearchIndex();
  ASSERT_TRUE(Index.WaitCurrent(20000));
  const uint64_t FullLoads = Index.FullLoads(), Deltas = Index.Deltas();
  // Names beyond ASCII, once there, leave equality of names to the queries.
  bool Unicode = false;
  const auto Cases = [&] {
    return std::vector<TCase>{
        {"page 1", 10, 0, {}, {}, true},
        {"page 2", 10, 10, {}, {}, true},
        {"page 3", 10, 20, {}, {}, true},
        {"page 4", 10, 30, {}, {}, true},
        {"page 5", 10, 40, {}, {}, true},
        {"name", 40, 0, {}, {{"name", "alpha"}}, true},
        {"secondary name", 40, 0, {}, {{"name", "needle"}}, true},
        {"recall ID", 40, 0, {}, {{"rid", "r1"}}, true},
        {"exact quick find", 40, 0, {{"qfexact", "1"}}, {{"quickfind", "R1"}}, !Unicode, Unicode},
        {"select", 3, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "R1"}}, true},
        {"select, lower case", 3, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "r1"}}, true},
        {"focus", 5, 0, {}, {{"focusguid", Focus}}, true},
        {"focus on a moved clip", 5, 0, {}, {{"focusguid", BetaX.GUID}}, true},
    };
  };
  const std::vector<std::function<void()>> Batches{
      [] {  // new clips all over the order, a collation twin of an old name, NULL and empty names
        AddTestClip({"alpha middle", "R1"});
        AddTestClip({"ALPHA ONE", "A-1"});
        const TTestClipIDs Null = AddTestClip({"null again", "NUL-2"});
        ExecSql("UPDATE SUBCLIPS SET \"NAME\"=NULL WHERE ID=?", {std::to_string(Null.SubclipID)});
        AddTestClip({"", "EMPTY-2"});
        AddTestClip({"0 first", "F-1"});
        AddTestClip({"zzz last", "Z-1"});
      },
      [] {  // renames that move a clip, change only letter case, or change a recall ID's case
        ExecSql("UPDATE SUBCLIPS SET \"NAME\"='Alpha renamed' WHERE ID=?", {std::to_string(BetaX.SubclipID)});
        ExecSql("UPDATE SUBCLIPS SET \"NAME\"='TWIN' WHERE ID=?", {std::to_string(Twin.SubclipID)});
        ExecSql("UPDATE SUBCLIPS SET RECID='R1' WHERE ID=?", {std::to_string(AlphaTwo.SubclipID)});
      },
      [] {  // secondary subclips added, deleted, removed and moved to another clip
        AddTestSubclip(AlphaOne, "needle three");
        ExecSql("UPDATE SUBCLIPS SET SDELETED=1 WHERE ID=?", {std::to_string(NeedleOne)});
        ExecSql("DELETE FROM SUBCLIPS WHERE ID=?", {std::to_string(NeedleTwo)});
        int64_t Moved = 0;
        AddTestSubclip(Gamma, "needle moving", "MV-1", 5, "2024-01-10 12:00:00", &Moved);
        ExecSql("UPDATE SUBCLIPS SET CLIPID=? WHERE ID=?",
                {std::to_string(Items[2].ID), std::to_string(Moved)});
      },
      [] {  // a primary subclip and a clip deleted, a deleted primary subclip back again
        ExecSql("UPDATE SUBCLIPS SET SDELETED=1 WHERE ID=?", {std::to_string(Items[4].SubclipID)});
        ExecSql("UPDATE CLIPS SET DELETED=1 WHERE ID=?", {std::to_string(Items[5].ID)});
        ExecSql("UPDATE SUBCLIPS SET SDELETED=0 WHERE ID=?", {std::to_string(Delta.SubclipID)});
      },
      [] {  // names the collation sorts by more than their letters: case, a sharp s, an umlaut
        AddTestClip(
            {"stra\xC3\x9F"
             "e",
             "U-1"});
        AddTestClip({"STRASSE", "U-2"});
        AddTestClip({"strasse", "U-3"});
        AddTestClip({"\xC3\x84rger", "U-4"});
        AddTestClip({"Twin", "U-5"});
        ExecSql("UPDATE SUBCLIPS SET \"NAME\"='alpha one' WHERE ID=?", {std::to_string(AlphaTwo.SubclipID)});
      },
  };
  for (size_t B = 0; B < Batches.size(); ++B) {
    SCOPED_TRACE("after batch " + std::to_string(B + 1));
    Batches[B]();
    Unicode = Unicode || B == 4;
    ExpectSameReplies(Cases());
  }
  EXPECT_EQ(Index.FullLoads(), FullLoads);
  EXPECT_GE(Index.Deltas(), Deltas + Batches.size());
  // The queue is worked off (its rows go just after the copy that holds them is published).
  std::string Left;
  for (int I = 0; I < 100 && (Left = QueryValue("SELECT COUNT(*) FROM SEARCHCHANGES")) != "0"; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Left, "0");
}

// A request is answered as of its arrival: commits made after it came may still be on their way into the
// copy, and the reply does not wait for them.
TEST_F(SearchIndexTest, AnswersAsOfTheRequestsArrival) {
  TSearchIndex& Index = *Search->SearchIndex();
  ASSERT_TRUE(Index.WaitCurrent(20000));
  TSearchFields Fields;
  Fields.SortField = "NAME";
  TSearchIndex::TAnswer Answer;
  ASSERT_TRUE(Index.Search(Fields, false, 10, Answer));
  const int64_t Before = Answer.Total;
  const uint64_t Arrival = TFbTransaction::WriteCommits();
  AddTestClip({"after arrival", "AA-1"});
  // Answered at once, whether or not the new clip is in the copy yet.
  ASSERT_TRUE(Index.Search(Fields, false, 10, Arrival, Answer));
  EXPECT_GE(Answer.Total, Before);
  EXPECT_LE(Answer.Total, Before + 1);
  ASSERT_TRUE(Index.WaitCurrent(20000));
  ASSERT_TRUE(Index.Search(Fields, false, 10, Answer));
  EXPECT_EQ(Answer.Total, Before + 1);
}

// Commits that change no clip (a login, a setting) leave the copy answering.
TEST_F(SearchIndexTest, CommitsWithoutClipChangesKeepTheCopy) {
  TSearchIndex& Index = *Search->SearchIndex();
  ASSERT_TRUE(Index.WaitCurrent(20000));
  // Changes of earlier tests may still be in the queue (a copy is published before its rows go).
  for (int I = 0; I < 100 && QueryValue("SELECT COUNT(*) FROM SEARCHCHANGES") != "0"; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Index.WaitCurrent(20000));
  const uint64_t FullLoads = Index.FullLoads(), Deltas = Index.Deltas();
  ExecSql("UPDATE CONFIG SET \"NAME\"=\"NAME\"");
  const TCase All{"all", 10, 0, {}, {}, true};
  EXPECT_FALSE(Answers(All));  // a commit the copy has not looked at yet
  ASSERT_TRUE(Index.WaitCurrent(20000));
  EXPECT_TRUE(Answers(All));
  EXPECT_EQ(Index.FullLoads(), FullLoads);
  EXPECT_EQ(Index.Deltas(), Deltas);
}

// Letters beyond ASCII: the copy matches patterns over Latin-1 letters itself (case folded, one character
// each, so that '_' stands for one) and leaves equality and other scripts to the queries.
TEST_F(SearchIndexTest, MatchesLatinLettersAndLeavesOtherScriptsToTheQueries) {
  AddTestClip({"\xC3\x84rger \xC3\xA4rger", "U-1"});  // Ärger ärger
  AddTestClip(
      {"stra\xC3\x9F"
       "e",
       "U-2"});  // straße
  AddTestClip(
      {"\xC3\x89"
       "COLE \xC3\xA9t\xC3\xA9",
       "U-3"});  // ÉCOLE été
  AddTestClip(
      {"4\xC3\x97"
       "3",
       "U-4"});  // 4×3
  AddTestClip(
      {"8\xC3\xB7"
       "2",
       "U-7"});  // 8÷2: the division sign is the times sign's byte plus 0x20, yet no case partner
  ExpectSameReplies({
      {"all", 10, 0, {}, {}, true},
      {"umlaut in capitals", 40, 0, {}, {{"name", "\xC3\x84R"}}, true},
      {"_ for one umlaut", 40, 0, {}, {{"name", "_rger"}}, true},
      {"accented capital",
       40,
       0,
       {},
       {{"name",
         "\xC3\xA9"
         "cole"}},
       true},
      {"ss is not sharp s", 40, 0, {}, {{"name", "ss"}}, true},
      {"sharp s", 40, 0, {}, {{"name", "\xC3\x9F"}}, true},
      {"no accent is not an accent", 40, 0, {}, {{"name", "ete"}}, true},
      {"multiplication sign", 40, 0, {}, {{"name", "\xC3\x97"}}, true},
      {"division sign", 40, 0, {}, {{"name", "\xC3\xB7"}}, true},
      {"capital accents find small ones", 40, 0, {}, {{"name", "\xC3\x89T\xC3\x89"}}, true},
      {"accented first letter, either case", 40, 0, {}, {{"name", "\xC3\xA4RGER"}}, true},
      {"quick find part with accents", 40, 0, {}, {{"quickfind", "E \xC3\x89T"}}, true},
      {"quick find part", 40, 0, {}, {{"quickfind", "COLE"}}, true},
      {"quick find exact by name", 40, 0, {{"qfexact", "1"}}, {{"quickfind", "strasse"}}, false, true},
      {"quick find exact by recall ID",
       40,
       0,
       {{"qfexact", "1"}, {"qff", "2"}},
       {{"quickfind", "u-2"}},
       true},
      {"select by recall ID", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "U-2"}}, true},
      {"recall ID", 40, 0, {}, {{"rid", "u-"}}, true},
  });
  AddTestClip({"\xEF\xAC\x81sh", "U-5"});  // a ligature
  AddTestClip({"\xCE\xA9mega", "U-6"});    // Greek
  ExpectSameReplies({
      {"all", 10, 0, {}, {}, true},
      {"name", 40, 0, {}, {{"name", "fi"}}, false, true},
      {"quick find by name too", 40, 0, {}, {{"quickfind", "U-"}}, false, true},
      {"quick find by recall ID only", 40, 0, {{"qff", "2"}}, {{"quickfind", "U-"}}, true},
      {"recall ID", 40, 0, {}, {{"rid", "u-"}}, true},
  });
}

// A recall ID holds up to 150 characters, 300 bytes of Latin-1 letters: the copy keeps it whole, whether the
// clip came with a change or with a copy of everything.
TEST_F(SearchIndexTest, KeepsLongRecallIDsWhole) {
  std::string RecID;
  for (int I = 0; I < 147; ++I) RecID += "\xC3\xA9";  // é
  RecID += "\xC3\x84\xC3\x96\xC3\x9C";                // ÄÖÜ
  const TTestClipIDs Long = AddTestClip({"long recall ID", RecID});
  TSearchIndex& Index = *Search->SearchIndex();
  const std::vector<TCase> Cases{
      {"its end", 40, 0, {}, {{"rid", "\xC3\xA4\xC3\xB6\xC3\xBC"}}, true},  // äöü
      {"quick find by recall ID", 40, 0, {{"qff", "2"}}, {{"quickfind", "\xC3\xA9\xC3\x84"}}, true},  // éÄ
  };
  const auto ExpectFound = [&] {
    TSearchFields Fields;
    Fields.SortField = "NAME";
    Fields.sRecallID = "\xC3\xA4\xC3\xB6\xC3\xBC";
    TSearchIndex::TAnswer Answer;
    ASSERT_TRUE(Index.Search(Fields, false, 40, Answer));
    ASSERT_EQ(Answer.Rows.size(), 1u);
    EXPECT_EQ(Answer.Rows[0].SubclipID, Long.SubclipID);
  };
  {
    SCOPED_TRACE("after a change");
    ExpectSameReplies(Cases);
    ExpectFound();
  }
  {
    SCOPED_TRACE("after a copy of everything");
    const uint64_t FullLoads = Index.FullLoads();
    Index.SetEnabled(false);
    Index.SetEnabled(true);
    ExpectSameReplies(Cases);
    EXPECT_GT(Index.FullLoads(), FullLoads);
    ExpectFound();
  }
  // Recall IDs beyond ASCII leave select to the queries; the other tests expect none.
  ExecSql("UPDATE CLIPS SET DELETED=1 WHERE ID=?", {std::to_string(Long.ID)});
  EXPECT_TRUE(Index.WaitCurrent(20000));
}

// The copy answers as of the request's arrival, but a clip deleted since cannot be shown: such a request gets
// the queries' reply, as the catalogue is at the moment the page is read.
TEST_F(SearchIndexTest, LeavesAPageWithAClipDeletedSinceToTheQueries) {
  TSearchIndex& Index = *Search->SearchIndex();
  const TTestClipIDs Doomed = AddTestClip({"doomed one", "DM-1"});
  AddTestClip({"doomed two", "DM-2"});
  ASSERT_TRUE(Index.WaitCurrent(20000));
  // A commit the copy does not count stands for one made after the request came.
  {
    auto Conn = TConnectionManager::GetConnection();
    ASSERT_TRUE(Conn);
    Conn->SetCountCommits(false);
    Conn->Execute("UPDATE CLIPS SET DELETED=1 WHERE ID=?", {std::to_string(Doomed.ID)});
  }
  const TCase Case{"doomed", 40, 0, {}, {{"rid", "dm-"}}, true};
  EXPECT_TRUE(Answers(Case));  // the copy still lists the deleted clip
  const std::string ByIndex = Run(Case);
  Index.SetAnswering(false);
  const std::string ByQueries = Run(Case);
  Index.SetAnswering(true);
  EXPECT_TRUE(ByIndex == ByQueries) << Difference(ByIndex, ByQueries);
  EXPECT_NE(ByQueries.find("totalcount=\"1\""), std::string::npos) << ByQueries;
  // A commit it counts lets the copy read the queue again.
  ExecSql("UPDATE CONFIG SET \"NAME\"=\"NAME\"");
  ASSERT_TRUE(Index.WaitCurrent(20000));
  ExpectSameReplies({Case});
}

// Every sort column the clients offer, both ways round, over columns full of ties, NULLs, letter case, accents
// and trailing blanks; then the criteria, alone and together, in several orders; then all of it again after
// writes that move clips in every order. The copy is scanned by several threads here, as a large one is.
class SearchOrdersTest : public SearchIndexTest {
 protected:
  static void SetUpTestSuite() {
    Fixture = new TTestServer();
    ASSERT_TRUE(Fixture->Started());
    Search = Fixture->Server().FindModule<TSearchCommands>();
    ASSERT_NE(Search, nullptr);
    Search->SearchIndex()->SetParallelScanClips(1);
    // Listings of a few clips are put in order by themselves here, as those of a large copy are.
    Search->SearchIndex()->SetFewListedShare(1);
    ExecSql("INSERT INTO PROJECTS (ID, PROJECT) VALUES (101, 'News')");
    ExecSql("INSERT INTO PROJECTS (ID, PROJECT) VALUES (102, 'news ')");
    ExecSql("INSERT INTO PROJECTS (ID, PROJECT) VALUES (103, 'Sport')");
    ExecSql("INSERT INTO PROJECTS (ID, PROJECT) VALUES (104, '\xC3\x89" "cran')");  // Écran
    ExecSql("INSERT INTO CODECS (ID, UID) VALUES (201, 'avc1')");
    ExecSql("INSERT INTO CODECS (ID, UID) VALUES (202, 'AVC1')");
    ExecSql("INSERT INTO CODECS (ID, UID) VALUES (203, NULL)");
    ExecSql("INSERT INTO CODECS (ID, UID) VALUES (204, 'prores')");
    ExecSql("INSERT INTO SOURCES (ID, FOLDER) VALUES (301, '/media/b')");
    ExecSql("INSERT INTO SOURCES (ID, FOLDER) VALUES (302, '/media/A')");
    ExecSql("INSERT INTO SOURCES (ID, FOLDER) VALUES (303, '/media/a')");
    const char* Names[] = {"alpha", "Alpha", "ALPHA", "alpha ", "beta", "b\xC3\xA9ta", "B\xC3\xA9ta", "beta",
                           "gamma", "\xC3\xA9", "e", "E", nullptr, "", "zeta", "Zeta", "twin", "twin", "twin",
                           "x", "y", "z", "delta", "epsilon", "\xC3\x89" "cole", "ecole"};
    const char* RecIDs[] = {"R1", "r1", "R1 ", nullptr, "R\xC3\xA9", "re", "RE", "A"};
    const char* Exts[] = {"mov", "MOV", "mxf", nullptr, "Mov"};
    const int64_t Projects[] = {0, 101, 102, 103, 104, 999};
    const int64_t Codecs[] = {0, 201, 202, 203, 204};
    const int64_t Sources[] = {0, 301, 302, 303};
    for (int I = 0; I < static_cast<int>(std::size(Names)); ++I) {
      const TTestClipIDs C = AddTestClip({Names[I] ? Names[I] : "null", RecIDs[I % 8] ? RecIDs[I % 8] : ""});
      Clips.push_back(C);
      const std::string S = std::to_string(C.SubclipID);
      if (!Names[I]) ExecSql("UPDATE SUBCLIPS SET \"NAME\"=NULL WHERE ID=?", {S});
      ExecSql("UPDATE SUBCLIPS SET DURSECS=" + std::string(I % 4 == 0 ? "NULL" : std::to_string((I * 7) % 5 * 2.5)) +
                  ", SADDED=?, EXPIRES=" + (I % 3 == 0 ? std::string("NULL") : "'2030-01-0" + std::to_string(I % 3 + 1) + "'") +
                  ", INPOINT=?, OUTPOINT=? WHERE ID=?",
              {"2024-01-1" + std::to_string(I % 3) + " 12:00:0" + std::to_string(I % 2) + (I % 5 == 0 ? ".1234" : ""),
               std::to_string(I % 2 * 100), std::to_string(1000 - I % 3 * 10), S});
      ExecSql("UPDATE CLIPS SET WIDTH=?, AUDIOCH=?, BITDEPTH=?, PROJECTID=?, CODECID=?, SOURCEID=?, FILEEXT=" +
                  std::string(Exts[I % 5] ? "'" + std::string(Exts[I % 5]) + "'" : "NULL") + " WHERE ID=?",
              {std::to_string(I % 3 == 1 ? 1280 : 1920), std::to_string(I % 4 == 1 ? 0 : I % 4 * 2),
               std::to_string(I % 2 ? 10 : 8), std::to_string(Projects[I % 6]), std::to_string(Codecs[I % 5]),
               std::to_string(Sources[I % 4]), std::to_string(C.ID)});
    }
    // Secondary subclips that match where their primary does not, and links to an event track, one of them
    // twice.
    AddTestSubclip(Clips[3], "second of four", "S-4", 30, "2023-05-01 08:00:00", &Linked);
    AddTestSubclip(Clips[7], "second of eight", {}, 0.5f, "2025-02-02 10:00:00");
    ExecSql("UPDATE SUBCLIPS SET SDELETED=1 WHERE ID=?", {std::to_string(Clips[9].SubclipID)});
    AddTestSubclip(Clips[9], "kept secondary", "K-9", 12);
    for (const std::string& Sub : {std::to_string(Linked), std::to_string(Linked), std::to_string(Clips[5].SubclipID)})
      ExecSql("INSERT INTO CLIPTRACKS (ID, SCLIPGUID, TRACKGUID) SELECT GEN_ID(CLIPTRACKS_ID_GEN, 1), GUID, ? "
              "FROM SUBCLIPS WHERE ID=?",
              {Track, Sub});
  }

  static std::vector<TCase> OrderCases() {
    std::vector<TCase> Cases;
    for (const char* Field : {"NAME", "INPOINT", "OUTPOINT", "DURSECS", "WIDTH", "AUDIOCH", "BITDEPTH", "RECID",
                              "PROJECT", "SADDED", "EXPIRES", "CODEC", "FILEEXT", "FOLDER"}) {
      for (const char* Asc : {"1", "0"}) {
        const std::string Label = std::string(Field) + (Asc[0] == '1' ? " ascending" : " descending");
        const std::vector<std::pair<std::string, std::string>> Sort{{"sortfield", Field}, {"sortdirasc", Asc}};
        Cases.push_back({Label + ", first page", 7, 0, Sort, {}, true});
        Cases.push_back({Label + ", third page", 7, 14, Sort, {}, true});
        Cases.push_back({Label + ", focus", 7, 0, Sort, {{"focusguid", Clips[11].GUID}}, true});
      }
    }
    return Cases;
  }

  static TTestClipIDs Clip(int I) { return Clips[static_cast<size_t>(I)]; }
  static std::vector<TTestClipIDs> Clips;
  static int64_t Linked;
  static const std::string Track;
};

std::vector<TTestClipIDs> SearchOrdersTest::Clips;
int64_t SearchOrdersTest::Linked = 0;
const std::string SearchOrdersTest::Track = "8E1C6C0A-8F55-4C2B-9A57-5B1D2E3F4A5B";

TEST_F(SearchOrdersTest, SortsEveryColumnBothWaysAsTheQueries) { ExpectSameReplies(OrderCases()); }

TEST_F(SearchOrdersTest, AppliesEveryCriterionAsTheQueries) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> Criteria{
      {"project", {{"project", "sport"}}},
      {"unknown project", {{"project", "nobody"}}},
      {"accented project", {{"project", "\xC3\xA9" "cran"}}},
      {"source", {{"source", "media/a"}}},
      {"date range", {{"datmin", "11-01-2024"}, {"datmax", "12-01-2024"}}},
      {"project and date range", {{"project", "sport"}, {"datmin", "10-01-2024"}, {"datmax", "11-01-2024"}}},
      {"durations", {{"durmin", "2.5"}, {"durmax", "7.5"}}},
      {"duration of a secondary", {{"durmin", "20"}}},
      {"no expiry", {{"noexpire", ""}}},
      {"expiry range", {{"expmin", "02-01-2030"}, {"expmax", "03-01-2030"}}},
      {"audio channels", {{"achmin", "2"}, {"achmax", "4"}}},
      {"no audio", {{"noaudio", ""}}},
      {"IDs", {{"idmin", std::to_string(Clip(4).ID)}, {"idmax", std::to_string(Clip(12).ID)}}},
      {"event track, a subclip linked twice", {{"eventtrack", "{" + Track + "}"}}},
      {"name and duration", {{"name", "a"}, {"durmin", "1"}}},
      {"everything at once", {{"name", "e"}, {"source", "media"}, {"datmin", "09-01-2024"}, {"achmax", "8"}, {"noexpire", ""}}},
  };
  std::vector<TCase> Cases;
  for (const auto& [Label, Elements] : Criteria)
    for (const char* Field : {"NAME", "SADDED", "PROJECT", "DURSECS"})
      for (const char* Asc : {"1", "0"})
        Cases.push_back({Label + " by " + Field + (Asc[0] == '1' ? "" : " descending"), 5, 0,
                         {{"sortfield", Field}, {"sortdirasc", Asc}}, Elements, true});
  // Select and focus in another order, with and without criteria.
  Cases.push_back({"select by recall ID, by SADDED descending", 4, 0,
                   {{"select", "1"}, {"qff", "2"}, {"sortfield", "SADDED"}, {"sortdirasc", "0"}},
                   {{"quickfind", "RE"}}, false});  // recall IDs beyond ASCII leave select to the queries
  Cases.push_back({"focus with criteria, by DURSECS", 3, 0, {{"sortfield", "DURSECS"}},
                   {{"focusguid", Clip(13).GUID}, {"achmin", "1"}}, true});
  Cases.push_back({"focus on a clip listed through a secondary, by EXPIRES descending", 3, 6,
                   {{"sortfield", "EXPIRES"}, {"sortdirasc", "0"}}, {{"focusguid", Clip(3).GUID}, {"durmin", "20"}},
                   true, false, 6});
  ExpectSameReplies(Cases);
}

TEST_F(SearchOrdersTest, StaysExactInEveryOrderThroughChanges) {
  TSearchIndex& Index = *Search->SearchIndex();
  ASSERT_TRUE(Index.WaitCurrent(20000));
  ExpectSameReplies(OrderCases());  // every order made once, so that the changes go into each
  const uint64_t FullLoads = Index.FullLoads();
  // Orders that no change of a small table touches are kept up to date, never made again; new recall IDs
  // and file extensions get ranks between their neighbours'.
  const std::vector<std::string> Kept{"INPOINT", "OUTPOINT", "DURSECS", "WIDTH",   "AUDIOCH",
                                      "BITDEPTH", "RECID",   "SADDED",  "EXPIRES", "FILEEXT", "FOLDER"};
  std::vector<uint64_t> Made;
  for (const std::string& Field : Kept) Made.push_back(Index.OrdersMade(Field));
  const std::vector<std::function<void()>> Batches{
      [] {  // new clips with new and known texts, an equal duration, a project of their own
        const TTestClipIDs A = AddTestClip({"alpha", "R1", "Sport"});
        const TTestClipIDs B = AddTestClip({"new \xC3\xA9t\xC3\xA9", "NEW-1", "Brand new"});
        ExecSql("UPDATE SUBCLIPS SET DURSECS=5 WHERE ID IN (?, ?)", {std::to_string(A.SubclipID), std::to_string(B.SubclipID)});
        ExecSql("UPDATE CLIPS SET FILEEXT='MXF', CODECID=204 WHERE ID=?", {std::to_string(B.ID)});
      },
      [] {  // clips moved in several orders at once, a project renamed, a codec text changed
        ExecSql("UPDATE SUBCLIPS SET \"NAME\"='aaa first', SADDED='2019-01-01 00:00:00', DURSECS=NULL WHERE ID=?",
                {std::to_string(Clip(20).SubclipID)});
        ExecSql("UPDATE CLIPS SET PROJECTID=101, WIDTH=640 WHERE ID=?", {std::to_string(Clip(21).ID)});
        ExecSql("UPDATE PROJECTS SET PROJECT='Zulu' WHERE ID=103");
        ExecSql("UPDATE CODECS SET UID='zz' WHERE ID=201");
      },
      [] {  // clips and primary subclips deleted, one back again
        ExecSql("UPDATE CLIPS SET DELETED=1 WHERE ID=?", {std::to_string(Clip(2).ID)});
        ExecSql("UPDATE SUBCLIPS SET SDELETED=1 WHERE ID=?", {std::to_string(Clip(16).SubclipID)});
        ExecSql("UPDATE SUBCLIPS SET SDELETED=0 WHERE ID=?", {std::to_string(Clip(9).SubclipID)});
      },
  };
  for (size_t B = 0; B < Batches.size(); ++B) {
    SCOPED_TRACE("after batch " + std::to_string(B + 1));
    Batches[B]();
    ExpectSameReplies(OrderCases());
  }
  EXPECT_EQ(Index.FullLoads(), FullLoads);
  for (size_t I = 0; I < Kept.size(); ++I) EXPECT_EQ(Index.OrdersMade(Kept[I]), Made[I]) << Kept[I];
}

namespace {

// The copy once it is current; while it is off, a search's round must first bring it back on.
bool WaitForCopy(TSearchIndex& Index) {
  for (int I = 0; I < 200; ++I) {
    if (Index.WaitCurrent(100)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string TotalCount(TSearchCommands& Search) {
  auto Packet = SearchRequest(10);
  std::unique_ptr<TXMLPacket> Reply;
  Search.SearchClips(nullptr, *Packet, Reply);
  if (!Reply) return "no reply";
  Reply->Data().SetRoot();
  return Reply->Data().GetAttrib("totalcount").AsWideString();
}

}  // namespace

// More live subclips than SearchIndexRows turn the copy off; once deletions bring the catalogue within the
// limit again, the copy comes back without a restart.
TEST(SearchIndexLimitTest, ComesBackOnceTheCatalogueFitsAgain) {
  TTestServer Fixture([](TVidarcServer&) {
    TSettingsFile Settings(TSettingsFile::MachinePath());
    Settings.WriteInteger("Quillon\\lmVidarc", "SearchIndexRows", 4);
    ASSERT_TRUE(Settings.Save()) << Settings.LastError();
  });
  ASSERT_TRUE(Fixture.Started());
  TSearchCommands* Search = Fixture.Server().FindModule<TSearchCommands>();
  ASSERT_NE(Search, nullptr);
  TSearchIndex& Index = *Search->SearchIndex();
  Index.SetRetryInterval(std::chrono::milliseconds(0));
  ASSERT_TRUE(Index.WaitCurrent(20000));
  std::vector<TTestClipIDs> Clips;
  for (int I = 0; I < 6; ++I) Clips.push_back(AddTestClip({"limit clip " + std::to_string(I)}));
  EXPECT_FALSE(Index.WaitCurrent(20000));  // off, without waiting the time out
  TSearchFields All;
  All.SortField = "NAME";
  TSearchIndex::TAnswer Answer;
  EXPECT_FALSE(Index.Search(All, false, 10, Answer));
  EXPECT_EQ(TotalCount(*Search), "6");
  EXPECT_FALSE(Index.Search(All, false, 10, Answer));

  for (int I = 0; I < 2; ++I) ExecSql("UPDATE CLIPS SET DELETED=1 WHERE ID=?", {std::to_string(Clips[I].ID)});
  ASSERT_TRUE(WaitForCopy(Index));
  ASSERT_TRUE(Index.Search(All, false, 10, Answer));
  EXPECT_EQ(Answer.Total, 4);
  EXPECT_EQ(TotalCount(*Search), "4");
}

namespace {

// What a copy answers to searches that show its rows, its orders, its texts and its counts.
std::string AnswersOf(TSearchIndex& Index) {
  if (!Index.WaitCurrent(20000)) return "not current";
  struct TAsk {
    std::string Sort;
    bool Ascending;
    std::string Name, RecallID;
    int Start;
  };
  const TAsk Asks[] = {{"NAME", true, "", "", 0},     {"NAME", true, "", "", 8},
                       {"NAME", false, "", "", 0},    {"DURSECS", true, "", "", 0},
                       {"RECID", false, "", "", 0},   {"SADDED", false, "", "", 0},
                       {"NAME", true, "part", "", 0}, {"NAME", true, "", "F-1", 0}};
  std::string Image;
  for (const TAsk& A : Asks) {
    TSearchFields F;
    F.SortField = A.Sort;
    F.SortDirAsc = A.Ascending;
    F.sName = A.Name;
    F.sRecallID = A.RecallID;
    F.StartIndex = A.Start;
    F.MaxResults = 10;
    TSearchIndex::TAnswer Answer;
    if (!Index.Search(F, false, 10, Answer)) return "not answered";
    Image += std::to_string(Answer.Total) + "@" + std::to_string(Answer.StartIndex) + ":";
    for (const auto& R : Answer.Rows)
      Image += std::to_string(R.SubclipID) + "+" + std::to_string(R.SearchSubCount) + ",";
    Image += "; ";
  }
  return Image;
}

struct TIndexRun {
  uint64_t FileLoads = 0, FullLoads = 0;
  std::string Answers;
};

// Starts an index that keeps its copy in File, takes its answers and stops it, which writes File again.
TIndexRun RunIndex(const std::string& File) {
  TSearchIndex Index;
  Index.Start(1000, File);
  TIndexRun Run;
  Run.Answers = AnswersOf(Index);
  Run.FileLoads = Index.FileLoads();
  Run.FullLoads = Index.FullLoads();
  Index.Shutdown();
  return Run;
}

void Damage(const std::string& File, const std::function<void(std::string&)>& How) {
  std::string Bytes;
  {
    std::ifstream In(File, std::ios::binary);
    Bytes.assign(std::istreambuf_iterator<char>(In), {});
  }
  How(Bytes);
  std::ofstream(File, std::ios::binary | std::ios::trunc) << Bytes;
}

}  // namespace

// A start takes the copy from the file the last orderly stop wrote and applies the changes queued since; a
// file some change has bypassed (it left the queue meanwhile), a damaged, foreign or missing one costs a copy
// of everything, never a wrong answer.
TEST(SearchIndexFileTest, StartsFromTheFileOnlyWhileItHoldsEveryChange) {
  TTestServer Fixture;
  ASSERT_TRUE(Fixture.Started());
  TSearchCommands* Search = Fixture.Server().FindModule<TSearchCommands>();
  ASSERT_NE(Search, nullptr);
  // The server's own copy would empty the change queue under the copies of this test.
  Search->SearchIndex()->Shutdown();
  std::vector<TTestClipIDs> Clips;
  for (int I = 0; I < 30; ++I)
    Clips.push_back(AddTestClip({"file clip " + std::to_string(I * 7 % 30),
                                 "F-" + std::to_string(I),
                                 {},
                                 "2024-01-10 12:00:00",
                                 static_cast<float>(I % 5 + 1)}));
  AddTestSubclip(Clips[3], "file part", "F-1x");
  const std::string File = (std::filesystem::path(Fixture.DataFolder()) / "test.copy").string();

  SCOPED_TRACE("no file");
  const TIndexRun First = RunIndex(File);
  EXPECT_EQ(First.FileLoads, 0u);
  EXPECT_EQ(First.FullLoads, 1u);
  ASSERT_TRUE(std::filesystem::exists(File));
  EXPECT_FALSE(std::filesystem::exists(File + ".tmp"));
  ASSERT_EQ(First.Answers.find("not "), std::string::npos) << First.Answers;

  const auto Expect = [&](const std::string& Case, const TIndexRun& Run, bool FromFile,
                          const std::string& Answers) {
    EXPECT_EQ(Run.FileLoads, FromFile ? 1u : 0u) << Case;
    EXPECT_EQ(Run.FullLoads, FromFile ? 0u : 1u) << Case;
    EXPECT_EQ(Run.Answers, Answers) << Case;
  };
  Expect("the file as written", RunIndex(File), true, First.Answers);

  // Changes made while no copy ran wait in the queue: the file is taken and they are applied.
  ExecSql("UPDATE SUBCLIPS SET \"NAME\"='a file clip renamed' WHERE ID=?",
          {std::to_string(Clips[20].SubclipID)});
  ExecSql("UPDATE CLIPS SET DELETED=1 WHERE ID=?", {std::to_string(Clips[5].ID)});
  ExecSql("UPDATE SUBCLIPS SET SDELETED=1 WHERE ID=?", {std::to_string(Clips[9].SubclipID)});
  AddTestSubclip(Clips[12], "second file part", "F-1y", 7);
  AddTestClip({"file clip new", "F-1z", {}, "2024-02-01 08:00:00", 2.5f});
  const TIndexRun Later = RunIndex(File);
  const TIndexRun Reference = RunIndex("");
  EXPECT_EQ(Reference.FullLoads, 1u);
  EXPECT_NE(Reference.Answers, First.Answers);
  Expect("the file with changes queued since", Later, true, Reference.Answers);

  // A change that left the queue without reaching the file: emptying the queue drops the file's mark too.
  // (The copy without a file may have emptied the queue already: the first run writes a file afresh.)
  RunIndex(File);
  ASSERT_EQ(RunIndex(File).FileLoads, 1u);
  const std::string Kept = File + ".kept";
  std::filesystem::copy_file(File, Kept);
  ExecSql("UPDATE SUBCLIPS SET \"NAME\"='file clip renamed again' WHERE ID=?",
          {std::to_string(Clips[20].SubclipID)});
  ExecSql("DELETE FROM SEARCHCHANGES");
  const TIndexRun Current = RunIndex("");
  EXPECT_NE(Current.Answers, Reference.Answers);
  std::filesystem::rename(Kept, File);
  Expect("a file some change bypassed", RunIndex(File), false, Current.Answers);

  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> Damages{
      {"a byte changed in the middle", [](std::string& B) { B[B.size() / 2] ^= 0x20; }},
      {"a byte changed in the header", [](std::string& B) { B[8] ^= 1; }},
      {"the end cut off", [](std::string& B) { B.resize(B.size() - 100); }},
      {"only the start", [](std::string& B) { B.resize(20); }},
      {"empty", [](std::string& B) { B.clear(); }},
      {"a foreign file", [](std::string& B) { B = std::string(B.size(), 'x'); }},
  };
  for (const auto& [Case, How] : Damages) {
    ASSERT_EQ(RunIndex(File).Answers, Current.Answers) << Case;  // writes the file afresh
    Damage(File, How);
    Expect(Case, RunIndex(File), false, Current.Answers);
  }
  std::filesystem::remove(File);
  Expect("the file removed", RunIndex(File), false, Current.Answers);
}

// The copy is read from the catalogue by a thread of its own, which only a server that started runs.
TEST(SearchIndexStartTest, NoThreadWhenTheServerFailsToStart) {
  // The port is taken, so the server cannot listen and its start fails after the catalogue was opened.
  const int Taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(Taken, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t Length = sizeof Address;
  ASSERT_EQ(::bind(Taken, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  ASSERT_EQ(::listen(Taken, 1), 0);
  ASSERT_EQ(::getsockname(Taken, reinterpret_cast<sockaddr*>(&Address), &Length), 0);

  TTempDir Dir;
  ::setenv("LMVIDARC_CONFIG", Dir.File("lmvidarc.conf").c_str(), 1);
  ::setenv("LMVIDARC_APPDATA", Dir.File("appdata/").c_str(), 1);
  const char* Bin = std::getenv("LMVIDARC_BIN");
  const std::string Schema = std::string(Bin != nullptr ? Bin : ".") + "/liblmVidarcSchema.so";
  {
    TVidarcServer Server(TServerOptions{Dir.File("data/"), "", Schema}, CreateCommandModules);
    TSearchCommands* Search = Server.FindModule<TSearchCommands>();
    ASSERT_NE(Search, nullptr);
    EXPECT_FALSE(Server.Init(ntohs(Address.sin_port)));
    EXPECT_FALSE(Search->SearchIndex()->Started());
  }
  ::close(Taken);
}
