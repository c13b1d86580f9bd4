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
      {"descending", 10, 0, {{"sortdirasc", "0"}}, {}, false},
      {"other sort field", 10, 0, {{"sortfield", "RECID"}}, {}, false},
      {"long text", 40, 0, {}, {{"name", std::string(41, 'a')}}, false, true},
      {"name and duration", 40, 0, {}, {{"name", "alpha"}, {"durmin", "5"}}, false, true},
      {"duration bounds", 10, 0, {}, {{"durmin", "4"}, {"durmax", "12"}}, false, true},
      {"date bound", 10, 0, {}, {{"datmax", "10-01-2024"}}, false, true},
      {"audio channels", 10, 0, {}, {{"achmin", "1"}}, false, true},
      {"no expiry, second page", 10, 10, {}, {{"noexpire", ""}}, false, true},
      {"unknown project", 10, 0, {}, {{"project", "nobody"}}, false, true},
      {"select with criteria", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "P-17"}, {"durmin", "1"}}, false, true},
      {"select failing the criteria", 5, 0, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "P-17"}, {"durmin", "20"}}, false, true},
      {"focus with criteria", 5, 0, {}, {{"focusguid", Focus}, {"achmax", "4"}}, false, true},
      // Listed through a secondary subclip, while its primary subclip (recall ID G-1) fails the duration.
      {"select, primary failing the criteria", 1, 3, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "G-1"}, {"durmax", "6"}}, false, true},
      {"select, primary meeting the criteria", 1, 3, {{"select", "1"}, {"qff", "2"}}, {{"quickfind", "G-1"}, {"durmax", "60"}}, false, true},
      // Focus asks the same of the focused clip's primary subclip: a clip listed only through a secondary
      // subclip leaves the page where it was asked for.
      {"focus, listed only through a secondary", 1, 3, {}, {{"focusguid", Gamma.GUID}, {"name", "needle"}}, true, false, 3},
      {"focus, primary failing the criteria", 1, 3, {}, {{"focusguid", Gamma.GUID}, {"name", "needle"}, {"durmax", "6"}}, false, true, 3},
      {"focus, primary meeting the criteria", 1, 3, {}, {{"focusguid", Gamma.GUID}, {"name", "gamma"}}, true, false, 0},
  };
  // clang-format on
  ExpectSameReplies(Cases);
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
  const uint64_t Arrival = TFbTransaction::WriteCommits();
  AddTestClip({"after arrival", "AA-1"});
  TSearchFields Fields;
  Fields.SortField = "NAME";
  TSearchIndex::TAnswer Answer;
  ASSERT_TRUE(Index.Search(Fields, false, 10, Arrival, Answer));
  const int64_t Before = Answer.Total;
  ASSERT_TRUE(Index.WaitCurrent(20000));
  ASSERT_TRUE(Index.Search(Fields, false, 10, Answer));
  EXPECT_EQ(Answer.Total, Before + 1);
}

// Commits that change no clip (a login, a setting) leave the copy answering.
TEST_F(SearchIndexTest, CommitsWithoutClipChangesKeepTheCopy) {
  TSearchIndex& Index = *Search->SearchIndex();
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
