// The browser client against the server program with real clips: search pages into the cache and the tree,
// stale generations, a shrinking search, subclips, change notifications, flip books.
#include "lmBrowserClient.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lmAdminSupport.h"
#include "lmManagerServerSupport.h"
#include "lmServerTestSupport.h"

namespace {

constexpr int ClipCount = 25;

class BrowserClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Clips = new TClipServer;
    ASSERT_TRUE(Clips->Start(ClipCount)) << Clips->Server.LastError();
  }
  static void TearDownTestSuite() {
    delete Clips;
    Clips = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(Clips, nullptr);
    Client = std::make_unique<TVidarcBrowserClient>();
    Window = std::make_unique<TTestWindow>(*Client);
    ASSERT_TRUE(ConnectClient(*Client, *Window, Clips->Server.Port()));
  }
  void TearDown() override {
    Window.reset();
    Client.reset();
  }

  std::string RowGUID(int Row) {
    TClipIdentifier* Identifier = Window->Tree.Identifier(Window->Tree.RootNode(Row));
    return Identifier ? Identifier->FGUID : "";
  }
  // Reads cached clips the way the window does, under the client lock.
  template <typename TRead>
  auto Locked(TRead Read) {
    Client->Lock();
    auto Result = Read();
    Client->UnLock();
    return Result;
  }
  std::vector<int> SelectedRows() {
    std::vector<int> Rows;
    for (TClipNode* Node : Window->Tree.SelectedNodes())
      if (Window->Tree.Parent(Node) == nullptr) Rows.push_back(Window->Tree.Index(Node));
    return Rows;
  }

  static TClipServer* Clips;
  std::unique_ptr<TVidarcBrowserClient> Client;
  std::unique_ptr<TTestWindow> Window;
};

TClipServer* BrowserClientTest::Clips = nullptr;

TEST_F(BrowserClientTest, SearchPagesFillTheCacheThroughTheRanges) {
  ASSERT_TRUE(Window->NewSearch());
  TClipCache& Cache = Client->Cache();
  EXPECT_EQ(Window->Tree.RootCount(), ClipCount);
  EXPECT_EQ(Cache.CachedRows().size(), 10u);
  ASSERT_NE(Client->GetClip(3), nullptr);
  EXPECT_EQ(Client->GetClip(3)->FName, "clip03");
  EXPECT_EQ(Client->GetClip(3)->FRecallID, "REC03");
  EXPECT_EQ(qRed(Client->GetClip(3)->Thumbnail().pixel(0, 0)), 3);
  EXPECT_EQ(RowGUID(3), Clips->GUIDs[3]);
  EXPECT_EQ(Window->Tree.Identifier(Window->Tree.RootNode(10)), nullptr);

  // The window paints rows 10, 20 and then, scrolling back, 5 and 3: two ranges go out, the third waits and
  // is replaced by the fourth.
  Cache.AddRequest(10, 10);
  Cache.AddRequest(20, 10);
  Cache.AddRequest(5, 10);
  Cache.AddRequest(3, 10);
  EXPECT_EQ(Window->Requests, (std::vector<int>{10, 20}));
  ASSERT_EQ(Cache.Requested().size(), 3u);
  EXPECT_EQ(Cache.Requested()[2].StartIndex, 0);
  EXPECT_EQ(Cache.Requested()[2].EndIndex, 3);
  EXPECT_FALSE(Cache.Requested()[2].Submitted);

  // The first page to arrive sends the waiting range.
  ASSERT_TRUE(WaitUntil([&] { return Cache.Requested().empty() && Window->ClipLists == 4; }));
  EXPECT_EQ(Window->Requests, (std::vector<int>{10, 20, 0}));
  EXPECT_EQ(Cache.CachedCount(), ClipCount);
  for (int Row = 0; Row < ClipCount; ++Row) EXPECT_EQ(RowGUID(Row), Clips->GUIDs[static_cast<size_t>(Row)]);
  EXPECT_EQ(Client->GetClip(24)->FNode, Window->Tree.RootNode(24));
}

TEST_F(BrowserClientTest, PagesOfAnOlderSearchAreDropped) {
  ASSERT_TRUE(Window->NewSearch());
  // Asked for under the old generation, answered after the new search started.
  Window->PageSize = 5;
  ASSERT_TRUE(Client->RequestClipSearch(20));
  Client->ClearClipTreeAndCache(Window->Tree);
  const int Before = Window->ClipLists;
  ASSERT_TRUE(Client->RequestClipSearch(0));
  ASSERT_TRUE(WaitUntil([&] { return Window->ClipLists > Before; }));
  PumpFor(100);
  EXPECT_EQ(Window->ClipLists, Before + 1);
  EXPECT_EQ(Client->Cache().CachedRows(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Window->Tree.Identifier(Window->Tree.RootNode(20)), nullptr);
}

TEST_F(BrowserClientTest, SelectionSurvivesAShrinkingTotal) {
  Window->PageSize = ClipCount;
  ASSERT_TRUE(Window->NewSearch());
  TClipRowTree& Tree = Window->Tree;
  Tree.SetSelected(Tree.RootNode(5), true);   // clip05: its row will show another clip
  Tree.SetSelected(Tree.RootNode(20), true);  // clip20: its row goes away

  // The same search now matches only clip10 ... clip19.
  Window->NameFilter = "clip1";
  int Before = Window->ClipLists;
  ASSERT_TRUE(Client->RequestClipSearch(0));
  ASSERT_TRUE(WaitUntil([&] { return Window->ClipLists > Before; }));
  EXPECT_EQ(Tree.RootCount(), 10);
  EXPECT_EQ(RowGUID(5), Clips->GUIDs[15]);
  EXPECT_TRUE(SelectedRows().empty());
  std::vector<std::string> Old = Client->OldSelections();
  std::sort(Old.begin(), Old.end());
  std::vector<std::string> Expected{Clips->GUIDs[5], Clips->GUIDs[20]};
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Old, Expected);
  EXPECT_EQ(Client->Cache().CachedCount(), 10);

  // Back to every clip: both are selected again where the page places them.
  Window->NameFilter.clear();
  Before = Window->ClipLists;
  ASSERT_TRUE(Client->RequestClipSearch(0));
  ASSERT_TRUE(WaitUntil([&] { return Window->ClipLists > Before; }));
  EXPECT_EQ(Tree.RootCount(), ClipCount);
  EXPECT_EQ(SelectedRows(), (std::vector<int>{5, 20}));
  EXPECT_TRUE(Client->OldSelections().empty());
}

TEST_F(BrowserClientTest, FocusedClipIsSelectedAgainAfterANewSearch) {
  ASSERT_TRUE(Window->NewSearch());
  Client->OnClipFocusChanged(Window->Tree.RootNode(7), Window->Tree);
  ASSERT_NE(Client->GetLastFocusedClip(), nullptr);
  EXPECT_EQ(Client->GetLastFocusedClip()->FName, "clip07");
  Window->SelectAClip = true;
  ASSERT_TRUE(Window->NewSearch());
  EXPECT_EQ(SelectedRows(), (std::vector<int>{7}));
  EXPECT_EQ(Window->Tree.FocusedNode(), Window->Tree.RootNode(7));
}

std::unique_ptr<TXMLPacket> AddSubClipPacket(const TClipItem& Clip, const std::string& Name) {
  auto Packet = TXMLClient::CreatePacket("addsclip");
  TXMLUnicode& Xml = Packet->Data();
  Xml.AddAttrib("cid", Clip.FClipID);
  Xml.AddAttrib("cguid", Clip.FGUIDStr);
  Xml.WriteElement("name", Name);
  Xml.WriteElement("inp", 10);
  Xml.WriteElement("outp", 60);
  return Packet;
}

bool AddSubClip(TVidarcBrowserClient& Client, const TClipItem& Clip, const std::string& Name) {
  std::unique_ptr<TXMLPacket> Reply;
  TSendOptions Options;
  Options.Reply = &Reply;
  Options.ReplyType = "msg";
  if (!Client.Client().SendPacket(AddSubClipPacket(Clip, Name), Options) || !Reply) return false;
  Reply->Data().SetRoot();
  return Reply->Data().TextByName("success").AsBool();
}

TEST_F(BrowserClientTest, SubClipsExpandUnderTheirClipAndFollowNewOnes) {
  ASSERT_TRUE(Window->NewSearch());
  TClipItem* Clip = Client->GetClip(3);
  ASSERT_NE(Clip, nullptr);
  ASSERT_TRUE(AddSubClip(*Client, *Clip, "clip03 part A"));
  ASSERT_TRUE(AddSubClip(*Client, *Clip, "clip03 part B"));
  ASSERT_TRUE(WaitUntil([&] { return Window->Count(bnNewSubClip) == 2; }));
  // Each announcement asks for the clip's record again, and a refreshed record may have its subclips asked
  // for anew: those answers come first, so that none lands between the two requests below.
  ASSERT_TRUE(WaitUntil([&] { return Window->ClipInfos >= 2; }));

  ASSERT_TRUE(Client->RequestSubClips(3, true));
  EXPECT_FALSE(Client->RequestSubClips(3, true));   // asked already
  EXPECT_FALSE(Client->RequestSubClips(15, true));  // not cached
  ASSERT_TRUE(WaitUntil([&] { return Window->SubClipLists == 1; }));
  TClipNode* Row = Window->Tree.RootNode(3);
  ASSERT_EQ(Window->Tree.ChildCount(Row), 2);
  EXPECT_TRUE(Window->Tree.Expanded(Row));
  EXPECT_EQ(Window->Tree.Height(Window->Tree.Child(Row, 0)), 22);
  ASSERT_EQ(Clip->SubClipCountLoaded(), 2);
  EXPECT_EQ(Clip->SubClip(1)->FName, "clip03 part B");
  EXPECT_TRUE(Clip->SubClip(1)->IsSubClip());
  EXPECT_EQ(Window->Tree.Identifier(Window->Tree.Child(Row, 1))->FGUID, Clip->SubClip(1)->FGUIDStr);
  EXPECT_EQ(Client->FindClipInCache(Window->Tree.Child(Row, 1), Window->Tree), Clip->SubClip(1));

  // A selected subclip stays selected when the list is fetched again after another one was added.
  Window->Tree.SetSelected(Window->Tree.Child(Row, 1), true);
  ASSERT_TRUE(AddSubClip(*Client, *Clip, "clip03 part C"));
  ASSERT_TRUE(WaitUntil([&] { return Window->SubClipLists == 2; }));
  ASSERT_EQ(Window->Tree.ChildCount(Row), 3);
  EXPECT_TRUE(Window->Tree.Selected(Window->Tree.Child(Row, 1)));
  EXPECT_FALSE(Window->Tree.Selected(Window->Tree.Child(Row, 2)));
  // The clip's own record was asked for again and refreshed.
  ASSERT_TRUE(WaitUntil([&] { return Locked([&] { return Client->GetClip(3)->FSubClipCount == 4; }); }));

  // A subclip deleted by an administrator leaves its expanded clip's rows when they are fetched again.
  const std::string First = Clip->SubClip(0)->FGUIDStr;
  auto Admin = ConnectAs(Clips->Server.Port());
  ASSERT_NE(Admin, nullptr);
  ASSERT_TRUE(Admin->Send(TXMLClient::CreatePacket("deletesubclip", First)));
  ASSERT_TRUE(WaitUntil([&] { return Window->SubClipLists == 3; }));
  ASSERT_EQ(Window->Tree.ChildCount(Row), 2);
  EXPECT_EQ(Window->Deleted, (std::vector<std::string>{First}));
  EXPECT_EQ(Client->GetClip(3)->SubClip(0)->FName, "clip03 part B");
}

TEST_F(BrowserClientTest, SourcesAreReplacedAsAWhole) {
  // The uploads registered their storage folder: the list has it, each source with its ID and folder.
  const auto Sources = [&] {
    std::vector<std::pair<int64_t, std::string>> List;
    TSourceItem Source;
    for (int I = 0; Client->GetSource(I, Source); ++I) List.emplace_back(Source.FID, Source.FFolder);
    EXPECT_EQ(static_cast<int>(List.size()), Client->SourcesCount());
    return List;
  };
  ASSERT_TRUE(Client->RequestSources());
  ASSERT_TRUE(WaitUntil([&] { return Window->Count(bnSources) == 1; }));
  const auto First = Sources();
  ASSERT_FALSE(First.empty());
  for (const auto& [ID, Folder] : First) {
    EXPECT_GT(ID, 0);
    EXPECT_FALSE(Folder.empty());
  }
  // A second answer replaces the list instead of adding to it.
  ASSERT_TRUE(Client->RequestSources());
  ASSERT_TRUE(WaitUntil([&] { return Window->Count(bnSources) == 2; }));
  EXPECT_EQ(Sources(), First);
}

TEST_F(BrowserClientTest, ChangeNotificationsRefreshCachedClips) {
  ASSERT_TRUE(Window->NewSearch());
  TClipItem* Clip = Client->GetClip(8);
  ASSERT_NE(Clip, nullptr);
  ASSERT_EQ(Clip->FRecallID, "REC08");
  const QImage Before = Locked([&] { return Client->GetClip(8)->Thumbnail(); });
  ASSERT_FALSE(Before.isNull());
  EXPECT_EQ(qRed(Before.pixel(0, 0)), 8) << "clip08's own thumbnail";
  // The cached thumbnail is replaced by a blue one, so that only the refreshed record can bring back its own.
  const std::string Blue = EncodeImage(4, 4, "PNG", [](int, int) { return qRgba(0, 0, 255, 255); });
  ASSERT_TRUE(Locked([&] {
    Client->GetClip(8)->LoadThumbnailFromStream(Blue);
    return qBlue(Client->GetClip(8)->Thumbnail().pixel(0, 0)) == 255;
  }));
  const int CachedBefore = Client->Cache().CachedCount();
  // Clearing the recall ID is announced to every browser, this one included, which fetches the record again.
  ASSERT_TRUE(Client->ClearRecallID(*Clip));
  ASSERT_TRUE(WaitUntil([&] { return Window->Count(bnClipUpdated) == 1 && Window->ClipInfos == 1; }));
  // The record was refreshed before its lookup was announced.
  Client->Lock();
  EXPECT_EQ(Client->GetClip(8)->FRecallID, "");
  EXPECT_EQ(Client->GetClip(8)->FName, "clip08");
  EXPECT_FALSE(Client->GetClip(8)->Thumbnail().isNull());
  EXPECT_EQ(Client->GetClip(8)->Thumbnail().pixel(0, 0), Before.pixel(0, 0));
  Client->UnLock();

  // A lookup of an unknown GUID is answered as not found and leaves the cache alone.
  const std::string Unknown = "00000000-0000-4000-8000-000000000001";
  ASSERT_TRUE(Client->RequestClipInfoByGUID(Unknown, false));
  ASSERT_TRUE(WaitUntil([&] { return Window->ClipInfos == 2; }));
  ASSERT_EQ(Window->Lookups.size(), 2u);
  EXPECT_EQ(Window->Lookups[0].GUID, Clips->GUIDs[8]);
  EXPECT_TRUE(Window->Lookups[0].Found);
  EXPECT_EQ(Window->Lookups[1].GUID, Unknown);
  EXPECT_FALSE(Window->Lookups[1].Found);
  EXPECT_EQ(Client->Cache().CachedCount(), CachedBefore);
  EXPECT_EQ(Client->Cache().GetItemByClipGUID(Unknown, true), nullptr);
  // A lookup by recall ID finds its clip and names it.
  ASSERT_TRUE(Client->RequestClipInfoByRecallID("REC09", ""));
  ASSERT_TRUE(WaitUntil([&] { return Window->ClipInfos == 3; }));
  ASSERT_EQ(Window->Lookups.size(), 3u);
  EXPECT_TRUE(Window->Lookups[2].Found);
  EXPECT_EQ(QString::fromStdString(Window->Lookups[2].GUID).toUpper().remove('{').remove('}').toStdString(),
            QString::fromStdString(Clips->GUIDs[9]).toUpper().remove('{').remove('}').toStdString());
  EXPECT_EQ(Window->Lookups[2].Name, "clip09");
  EXPECT_EQ(Window->Lookups[2].RecallID, "REC09");
  // An unknown recall ID is answered as not found.
  ASSERT_TRUE(Client->RequestClipInfoByRecallID("NOSUCHREC", ""));
  ASSERT_TRUE(WaitUntil([&] { return Window->ClipInfos == 4; }));
  ASSERT_EQ(Window->Lookups.size(), 4u);
  EXPECT_FALSE(Window->Lookups[3].Found);
  EXPECT_EQ(Window->Lookups[3].RecallID, "NOSUCHREC");
  EXPECT_EQ(Client->Cache().CachedCount(), CachedBefore);
}

TEST_F(BrowserClientTest, FlipBookArrivesDecoded) {
  int Frames = -1;
  QImage Last;
  int Owner = 0;
  Client->EventLinks().Add(&Owner, [&](int State, void* Data) {
    if (State != bnFlipBook) return;
    Client->Lock();
    auto* Book = static_cast<TFlipBook*>(Data);
    Frames = Book->Count();
    if (Frames > 0) Last = *Book->GetBitmap(Frames - 1);
    Client->UnLock();
  });
  ASSERT_TRUE(Client->RequestFlipBook(Clips->GUIDs[0]));
  ASSERT_TRUE(WaitUntil([&] { return Frames >= 0; }));
  Client->EventLinks().Remove(&Owner);
  EXPECT_EQ(Frames, 3);
  EXPECT_EQ(Last.size(), QSize(8, 6));
  EXPECT_EQ(qGreen(Last.pixel(0, 0)), 160 * 255 / 256);
}

TEST_F(BrowserClientTest, SynchronousLoginAndItsFailures) {
  TVidarcBrowserClient Direct;
  Direct.Client().SetReconnectOnFailure(false);
  Direct.ChangeConfig("127.0.0.1", Clips->Server.Port());
  Direct.Disconnect();
  EXPECT_TRUE(Direct.ConnectAndLogin());
  EXPECT_TRUE(Direct.Connected());
  EXPECT_FALSE(Direct.ServerInfo().UID.empty());
  std::vector<std::string> Projects;
  EXPECT_TRUE(Direct.GetProjects(Projects));
  Direct.Disconnect();

  TVidarcBrowserClient Nowhere;
  Nowhere.Client().SetReconnectOnFailure(false);
  Nowhere.ChangeConfig("127.0.0.1", 1);
  Nowhere.Disconnect();
  EXPECT_FALSE(Nowhere.ConnectAndLogin());
  EXPECT_FALSE(Nowhere.RequestSources());
}

}  // namespace
