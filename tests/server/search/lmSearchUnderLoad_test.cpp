// Searches keep their promise while other connections write: what a client did, or was told of, before it
// searched is in the answer, however many commits of others are still on their way into the search index.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lmAdminSupport.h"
#include "lmSearch.h"
#include "lmSearchIndex.h"
#include "lmSearchSupport.h"
#include "lmServerProcess.h"
#include "lmServerTestSupport.h"
#include "lmStallSupport.h"

namespace {

// Writers that commit clips back to back, each commit one the search index has to take in, until stopped.
// Like the server's own writers they hold its DBLock for their whole transaction (the clip count they update
// allows one writer at a time).
class TWritingLoad {
 public:
  TWritingLoad(TVidarcServer& Server, int Writers) {
    for (int W = 0; W < Writers; ++W)
      FThreads.emplace_back([this, &Server, W] {
        for (int N = 0; !FStop; ++N) {
          std::lock_guard Guard(Server.DBLock());
          AddTestClip({"load " + std::to_string(W) + " " + std::to_string(N)});
          ++FCommits;
        }
      });
  }
  ~TWritingLoad() {
    FStop = true;
    for (auto& T : FThreads) T.join();
  }
  int Commits() const { return FCommits; }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<int> FCommits{0};
  std::vector<std::thread> FThreads;
};

// A name search of one page; the reply's totalcount and the clip GUIDs it lists.
struct TFound {
  int64_t Total = -1;
  std::vector<std::string> CGUIDs;
};
TFound SearchName(TTestClient& Client, const std::string& Name) {
  auto Request = SearchRequest(40);
  Request->Data().WriteElement("name", Name);
  auto Reply = Client.Request(std::move(Request), "clips", 20000);
  TFound Found;
  if (!Reply) return Found;
  Reply->Data().SetRoot();
  Found.Total = Reply->Data().GetAttrib("totalcount").AsInt64(-1);
  for (TXMLElement* Clip : Reply->Data().Root()->Elements())
    if (Clip->Name() == "clip") Found.CGUIDs.push_back(Clip->Attrib("cguid").AsWideString());
  return Found;
}

}  // namespace

class SearchUnderLoadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fixture = new TTestServer();
    ASSERT_TRUE(Fixture->Started());
    for (int I = 0; I < 60; ++I) AddTestClip({"seed clip " + std::to_string(I), "SEED-" + std::to_string(I)});
    ASSERT_TRUE(Module().SearchIndex()->WaitCurrent(60000));
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }
  static TSearchCommands& Module() { return *Fixture->Server().FindModule<TSearchCommands>(); }

  static TTestServer* Fixture;
};

TTestServer* SearchUnderLoadTest::Fixture = nullptr;

TEST_F(SearchUnderLoadTest, AnUploaderAlwaysFindsItsOwnClip) {
  TTempDir Dir;
  const std::string Media = Dir.File("media.avi");
  ASSERT_TRUE(WriteWholeFile(Media, std::string(64 << 10, 'm')));
  TTestClient Browser;
  ASSERT_TRUE(Browser.Connect(Fixture->Port()));
  ASSERT_TRUE(Browser.Login("browser"));
  const TSearchPhaseTimes Before = Module().PhaseTimes();
  TWritingLoad Load(Fixture->Server(), 3);
  constexpr int Uploads = 8;
  for (int N = 0; N < Uploads; ++N) {
    TClipUpload Clip;
    Clip.MediaFile = Media;
    Clip.FileName = "own upload " + std::to_string(N);
    Clip.RecallID = "OWN-" + std::to_string(N);
    std::string Error;
    const std::string GUID = UploadClip(Fixture->Port(), Clip, &Error, 60000);
    ASSERT_FALSE(GUID.empty()) << Error;
    const TFound Found = SearchName(Browser, Clip.FileName);
    EXPECT_EQ(Found.Total, 1) << Clip.FileName << " after " << Load.Commits() << " commits of others";
    EXPECT_EQ(Found.CGUIDs, std::vector<std::string>{GUID}) << Clip.FileName;
  }
  // Others wrote all along, and the search index answered, rather than the queries alone.
  const TSearchPhaseTimes After = Module().PhaseTimes();
  EXPECT_GT(Load.Commits(), Uploads);
  EXPECT_EQ(After.Searches - Before.Searches, static_cast<uint64_t>(Uploads));
  EXPECT_GT(After.Indexed, Before.Indexed);
}

TEST_F(SearchUnderLoadTest, ABrowserToldOfANewSubclipAlwaysFindsIt) {
  TTestClient Manager, Browser;
  ASSERT_TRUE(Manager.Connect(Fixture->Port()));
  auto Login = Manager.Login("manager", "Admin", "tulip", 1);
  ASSERT_TRUE(Login);
  ASSERT_EQ(ElementText(*Login, "success"), "1");
  ASSERT_TRUE(Browser.Connect(Fixture->Port()));
  ASSERT_TRUE(Browser.Login("browser"));
  const TTestClipIDs Clip = AddTestClip({"announced parent", "ANN-P"});
  const TSearchPhaseTimes Before = Module().PhaseTimes();
  TWritingLoad Load(Fixture->Server(), 3);
  constexpr int Subclips = 10;
  for (int N = 0; N < Subclips; ++N) {
    const std::string Name = "announced subclip " + std::to_string(N);
    auto Reply = Manager.Request(AddSubclipRequest(Clip, Name), "msg", 20000);
    ASSERT_TRUE(Reply);
    ASSERT_EQ(ElementText(*Reply, "success"), "1");
    const std::string SubclipGUID = ElementText(*Reply, "GUID");
    // The browser searches as soon as it hears of the subclip, and must find its clip.
    bool Told = false;
    while (!Told) {
      auto Change = Browser.Next("change", 20000);
      ASSERT_TRUE(Change) << "no notification of " << Name;
      Told = ElementText(*Change, "type") == "newsclip" && ElementText(*Change, "param2") == SubclipGUID;
    }
    const TFound Found = SearchName(Browser, Name);
    EXPECT_EQ(Found.Total, 1) << Name << " after " << Load.Commits() << " commits of others";
    EXPECT_EQ(Found.CGUIDs, std::vector<std::string>{Clip.GUID}) << Name;
  }
  const TSearchPhaseTimes After = Module().PhaseTimes();
  EXPECT_GT(Load.Commits(), Subclips);
  EXPECT_GT(After.Indexed, Before.Indexed);
}
