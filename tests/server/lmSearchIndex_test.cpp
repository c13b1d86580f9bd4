// The search index must answer exactly as the catalogue's queries do: every request below runs once through
// the queries (index off) and once through the index, and the two replies must be the same to the byte.
#include "lmSearchIndex.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lmSearchSupport.h"
#include "lmServerTestSupport.h"
#include "lmStorage.h"
#include "qnTools.h"

namespace {

// One request and how it must be routed: ExpectSameReplies builds it through Request, runs it with
// the index off and on, and checks Answers against Indexed.
struct TCase {
  std::string Label;
  // 0 asks for no limit; Answers passes 10000 to the index in its place.
  int MaxResults;
  // Negative and past-the-end values are kept as cases, so both paths must treat them alike.
  int StartIndex;
  std::vector<std::pair<std::string, std::string>> Attribs;   // on the request's root
  std::vector<std::pair<std::string, std::string>> Elements;  // criteria elements
  bool Indexed;                                               // the index answers it itself
};

// The reply without what legitimately differs between two runs: nothing does; the XML and the streams must
// be equal.
std::string ReplyImage(TXMLPacket& Reply) {
  std::string Image = Reply.Data().SaveToString(false);
  // Each stream's size is appended after a bar, so two replies with equal XML but streams of
  // different lengths still compare unequal.
  for (int I = 0; I < Reply.StreamCount(); ++I) Image += "|" + std::to_string(Reply.GetStream(I)->Size());
  return Image;
}

// Where two replies part, for a readable failure.
std::string Difference(const std::string& A, const std::string& B) {
  // Ends at the first differing byte, or at the shorter length when one reply is a prefix of the
  // other.
  size_t At = 0;
  while (At < A.size() && At < B.size() && A[At] == B[At]) ++At;
  // Shows up to 150 bytes before the split for context; e.g. a split at byte 400 shows bytes 250
  // to 499 of each side.
  const size_t From = At > 150 ? At - 150 : 0;
  return "replies part at byte " + std::to_string(At) + ":\n  index:   ..." + A.substr(From, 250) +
         "\n  queries: ..." + B.substr(From, 250);
}

}  // namespace

class SearchIndexTest : public testing::Test {
 protected:
  // Built once for the whole suite: every test shares one server and its catalogue, so clips a
  // test adds stay for the tests that run after it.
  static void SetUpTestSuite() {
    Fixture = new TTestServer();
    ASSERT_TRUE(Fixture->Started());
    Search = Fixture->Server().FindModule<TSearchCommands>();
    ASSERT_NE(Search, nullptr);
    ASSERT_NE(Search->SearchIndex(), nullptr);
    // Names and recall IDs that differ only in case or trailing blanks, wildcard characters, a NULL and an
    // empty name, twins, and clips matched only through secondary subclips.
    AddTestClip({"alpha one", "R1"});
    AddTestClip({"Alpha two", "r1"});
    AddTestClip({"ALPHA three ", "R1 "});
    AddTestClip({"beta 50% off", "B_1"});
    AddTestClip({"beta_x", "B%2"});
    AddTestClip({"beta50 plain", "B3"});
    // The clip helper takes a name string, so the NULL name is set in the catalogue afterwards.
    const TTestClipIDs Null = AddTestClip({"to be null", "NUL-1"});
    ExecSql("UPDATE SUBCLIPS SET \"NAME\"=NULL WHERE ID=?", {std::to_string(Null.SubclipID)});
    AddTestClip({"", "EMPTY"});
    const TTestClipIDs Gamma = AddTestClip({"gamma main", "G-1"});
    // The clip's own name does not contain "needle", so a match on it comes only through these
    // secondary subclips.
    AddTestSubclip(Gamma, "needle one");
    AddTestSubclip(Gamma, "needle two", "N-1");
    const TTestClipIDs Delta = AddTestClip({"delta main", "D-1"});
    AddTestSubclip(Delta, "delta part alpha");
    // Marks Delta's first subclip deleted while its secondary "delta part alpha" stays, for the
    // "part" case.
    ExecSql("UPDATE SUBCLIPS SET SDELETED=1 WHERE ID=?", {std::to_string(Delta.SubclipID)});
    AddTestClip({"alpha deleted", "R1", {}, "2024-01-10 12:00:00", 10, 2, true});
    // 23 items give more than two pages of 10 for the paging cases; the zero padding makes "page
    // item 09" sort before "page item 10".
    for (int I = 1; I <= 23; ++I) {
      char Name[32], RecID[16];
      std::snprintf(Name, sizeof Name, "page item %02d", I);
      std::snprintf(RecID, sizeof RecID, "P-%02d", I);
      const TTestClipIDs Item = AddTestClip({Name, RecID});
      // The 17th item is the clip that the focus cases look for.
      if (I == 17) Focus = Item.GUID;
    }
    // Equal names in different case with different recall IDs, for ties in ordering and for the
    // exact name quick find.
    AddTestClip({"twin", "T-1"});
    AddTestClip({"twin", "T-2"});
    AddTestClip({"TWIN", "T-3"});
    AddTestClip({"x-ray [cut] (v2)", "X-1"});
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }

  // Paging comes first, then the attributes on the root, then the criteria elements.
  static std::unique_ptr<TXMLPacket> Request(const TCase& C) {
    auto Packet = SearchRequest(C.MaxResults, C.StartIndex);
    for (const auto& [Name, Value] : C.Attribs) Packet->Data().AddAttrib(Name, Value);
    for (const auto& [Name, Value] : C.Elements) Packet->Data().WriteElement(Name, Value);
    return Packet;
  }
  // The command is called directly, with no connection; a missing reply becomes "no reply", which
  // ExpectSameReplies rejects for the queries' run.
  static std::string Run(const TCase& C) {
    auto Packet = Request(C);
    std::unique_ptr<TXMLPacket> Reply;
    Search->SearchClips(nullptr, *Packet, Reply);
    return Reply ? ReplyImage(*Reply) : "no reply";
  }
  // Whether the index itself answers C (rather than handing it to the queries).
  static bool Answers(const TCase& C) {
    auto Packet = Request(C);
    Packet->Data().SetRoot();
    TSearchFields Fields;
    // The request is parsed into the same fields the command reads, so the index is asked exactly
    // what Run would ask it.
    ReadSearchFields(Packet->Data(), Fields);
    TSearchIndex::TAnswer Answer;
    // A false result means the index hands the request to the queries.
    return Search->SearchIndex()->Search(Fields, Packet->Data().GetAttrib("select").AsBool(false),
                                         C.MaxResults > 0 ? C.MaxResults : 10000, Answer);
  }
  // Both ways for every case; the replies must agree and the index must answer what it claims to.
  static void ExpectSameReplies(const std::vector<TCase>& Cases) {
    TSearchIndex& Index = *Search->SearchIndex();
    // All replies from the queries are gathered first, with the index off.
    Index.SetEnabled(false);
    std::vector<std::string> ByQueries;
    for (const TCase& C : Cases) ByQueries.push_back(Run(C));
    Index.SetEnabled(true);
    // The index must catch up before any case runs through it; otherwise it would decline each
    // case, and the queries would only be compared with themselves.
    ASSERT_TRUE(Index.WaitCurrent(20000));
    for (size_t I = 0; I < Cases.size(); ++I) {
      // Checked apart from the replies, because a case the index wrongly declines would still
      // produce a matching reply.
      EXPECT_EQ(Answers(Cases[I]), Cases[I].Indexed) << Cases[I].Label;
      const std::string ByIndex = Run(Cases[I]);
      EXPECT_TRUE(ByIndex == ByQueries[I]) << Cases[I].Label << ": " << Difference(ByIndex, ByQueries[I]);
      EXPECT_NE(ByQueries[I], "no reply") << Cases[I].Label;
    }
  }

  // Shared by every test of the suite; Focus is set in SetUpTestSuite.
  static TTestServer* Fixture;
  static TSearchCommands* Search;
  static std::string Focus;
};

TTestServer* SearchIndexTest::Fixture = nullptr;
TSearchCommands* SearchIndexTest::Search = nullptr;
std::string SearchIndexTest::Focus;

TEST_F(SearchIndexTest, AnswersExactlyAsTheQueries) {
  // Focus in capitals, so the GUID match must ignore case.
  const std::string Upper = [] {
    std::string G = Focus;
    std::transform(G.begin(), G.end(), G.begin(), [](unsigned char C) { return std::toupper(C); });
    return G;
  }();
  // Indexed is false where the index must decline: descending order, a sort field other than name,
  // any other criterion, text of 41 characters, or a focus value that is not a GUID.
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
      {"other criteria", 40, 0, {}, {{"name", "alpha"}, {"durmin", "5"}}, false},
      {"long text", 40, 0, {}, {{"name", std::string(41, 'a')}}, false},
  };
  ExpectSameReplies(Cases);
}

// Names beyond printable ASCII are compared by the engine's Unicode rules: the index leaves name criteria to
// the queries then, and still answers the rest.
TEST_F(SearchIndexTest, LeavesUnicodeNamesToTheQueries) {
  // UTF-8 names outside ASCII; like every clip added here, they stay in the shared catalogue for
  // later tests.
  AddTestClip({"\xC3\x84rger \xC3\xA4rger", "U-1"});
  AddTestClip(
      {"stra\xC3\x9F"
       "e",
       "U-2"});
  // Only requests that compare names go to the queries; paging over all clips and recall ID
  // criteria stay with the index.
  ExpectSameReplies({
      {"all", 10, 0, {}, {}, true},
      {"name", 40, 0, {}, {{"name", "RGER"}}, false},
      {"recall ID", 40, 0, {}, {{"rid", "u-"}}, true},
      {"quick find by recall ID only", 40, 0, {{"qff", "2"}}, {{"quickfind", "U-2"}}, true},
      {"quick find by name too", 40, 0, {}, {{"quickfind", "U-2"}}, false},
  });
}

// A commit makes the copy out of date at once; the queries answer until a new copy is taken.
TEST_F(SearchIndexTest, ACommittedChangeIsSeenAtOnce) {
  TSearchIndex& Index = *Search->SearchIndex();
  // Starts from a current index, so the first Answers check is meaningful.
  ASSERT_TRUE(Index.WaitCurrent(20000));
  const TCase All{"all", 0, 0, {}, {}, true};
  ASSERT_TRUE(Answers(All));
  const std::string Before = Run(All);
  AddTestClip({"aaa newest", "NEW-1"});
  // Right after the commit, the index must decline instead of answering from its old copy.
  EXPECT_FALSE(Answers(All));
  const std::string After = Run(All);
  EXPECT_NE(After, Before);
  // The queries already see the new clip.
  EXPECT_NE(After.find("aaa newest"), std::string::npos);
  // After catching up, the index answers again, with the same bytes the queries gave.
  ASSERT_TRUE(Index.WaitCurrent(20000));
  EXPECT_TRUE(Answers(All));
  EXPECT_EQ(Run(All), After);
}
