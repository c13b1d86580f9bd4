// The clients against a scripted peer on loopback, for answers the server program never gives: a login
// without rights, stray and unknown packets, replies without a result, sync servers without their switch,
// and damaged pages and flip books.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lmManagerClient.h"
#include "lmManagerServerSupport.h"
#include "lmSecrets.h"

namespace {

// Speaks the packet protocol: greets with "serverinfo" and answers each packet through Answer. The last
// connection is kept so that packets can be pushed to it.
class TScriptedPeer {
 public:
  std::function<std::unique_ptr<TXMLPacket>(TXMLPacket& Packet)> Answer;

  TScriptedPeer() {
    FServer.OnClientConnect = [this](TSocketServer&, TSocketClient& Connection) {
      auto& Client = static_cast<TXMLClient&>(Connection);
      {
        std::lock_guard Guard(FLock);
        FClient = &Client;
      }
      auto Info = TXMLClient::CreatePacket("serverinfo");
      Info->Data().WriteElement("uid", "UID-1");
      Info->Data().WriteElement("name", "Scripted");
      Client.PostPacket(*Info);
    };
    FServer.OnPacket = [this](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
      {
        std::lock_guard Guard(FLock);
        FReceived.push_back(Packet.Data().SaveToString(false));
      }
      if (Answer) Reply = Answer(Packet);
    };
    EXPECT_TRUE(FServer.Start(0));
  }
  ~TScriptedPeer() { FServer.Stop(); }

  uint16_t Port() const { return FServer.Port(); }
  bool Push(const TXMLPacket& Packet) {
    std::lock_guard Guard(FLock);
    return FClient != nullptr && FClient->PostPacket(Packet);
  }
  std::vector<std::string> Received() {
    std::lock_guard Guard(FLock);
    return FReceived;
  }

 private:
  TXMLServer FServer;
  std::mutex FLock;
  TXMLClient* FClient = nullptr;
  std::vector<std::string> FReceived;
};

std::unique_ptr<TXMLPacket> Packet(const std::string& Type, const std::string& SubType,
                                   const std::vector<std::pair<std::string, std::string>>& Elements = {}) {
  auto Result = TXMLClient::CreatePacket(Type, SubType);
  for (const auto& [Name, Value] : Elements) Result->Data().WriteElement(Name, Value);
  return Result;
}

struct ClientEdgeCaseTest : ::testing::Test {
  TScriptedPeer Peer;
  TVidarcManagerClient Client;
  TTestWindow Window{Client};

  void SetUp() override {
    Peer.Answer = [](TXMLPacket& Request) -> std::unique_ptr<TXMLPacket> {
      if (Request.PacketType() == "login") return Packet("msg", "login", {{"success", "1"}});
      return nullptr;
    };
    Client.ChangeUser("editor", PasswordDigest("pw"));
    ASSERT_TRUE(ConnectClient(Client, Window, Peer.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Window.LoginRoles > 0; }));
  }

  // Pushes Packets and then a source list, and waits for the source list: everything before it was handled.
  void PushAndSettle(std::vector<std::unique_ptr<TXMLPacket>> Packets) {
    for (auto& Item : Packets) ASSERT_TRUE(Peer.Push(*Item));
    const int Before = Window.Count(bnSources);
    ASSERT_TRUE(Peer.Push(*Packet("sources", "")));
    ASSERT_TRUE(WaitUntil([&] { return Window.Count(bnSources) > Before; }));
  }
};

TEST_F(ClientEdgeCaseTest, LoginWithoutRightsGrantsAllAndOtherMessagesChangeNothing) {
  const std::vector<std::string> Received = Peer.Received();
  ASSERT_EQ(Received.size(), 1u);
  EXPECT_NE(
      Received[0].find("<type>manager</type><login>editor</login><password>" +
                       LoginPasswordDigest(PasswordDigest("pw"), "UID-1") + "</password><roles>0</roles>"),
      std::string::npos)
      << Received[0];
  EXPECT_NE(Received[0].find("subtype=\"" + HandshakeAnswer("UID-1") + "\""), std::string::npos);
  EXPECT_EQ(Client.LoggedInUserRoles(), 255u);
  EXPECT_EQ(Client.ServerInfo().Name, "Scripted");

  std::vector<std::unique_ptr<TXMLPacket>> Stray;
  Stray.push_back(Packet("msg", "", {{"success", "1"}, {"roles", "1"}}));
  Stray.push_back(Packet("msg", "", {{"success", "0"}, {"message", "Refused for a reason."}}));
  Stray.push_back(Packet("whatever", ""));
  Stray.push_back(Packet("change", "", {{"type", "nonsense"}}));
  Stray.push_back(Packet("change", "", {{"type", "delclip"}, {"param1", "A"}, {"param2", "A"}}));
  Stray.push_back(Packet("change", "", {{"type", "delclip"}, {"param1", "B"}, {"param2", ""}}));
  std::vector<bool> SubClips;
  int Owner = 0;
  Client.EventLinks().Add(&Owner, [&](int State, void* Data) {
    if (State == bnClipDeleted) SubClips.push_back(static_cast<TDeletedClipInfo*>(Data)->SubClip);
  });
  PushAndSettle(std::move(Stray));
  Client.EventLinks().Remove(&Owner);
  EXPECT_EQ(Client.LoggedInUserRoles(), 255u);
  EXPECT_EQ(Window.Failures, (std::vector<std::string>{"Refused for a reason."}));
  EXPECT_EQ(SubClips, (std::vector<bool>{false, true}));
  EXPECT_EQ(Window.Count(bnClipDeleted), 2);
  EXPECT_EQ(Window.Count(bnConfigChanged) + Window.Count(bnLoggedIn) + Window.Count(bnClipDeleted) +
                Window.Count(bnSources),
            static_cast<int>(Window.States.size()));
}

TEST_F(ClientEdgeCaseTest, RepliesWithoutResultOrText) {
  Peer.Answer = [](TXMLPacket& Request) -> std::unique_ptr<TXMLPacket> {
    if (Request.PacketType() == "updateproject") return Packet("success", "");
    if (Request.PacketType() == "updateuserrole")
      return Packet("error", "A project with that name already exists.");
    if (Request.PacketType() == "deleteuser") return Packet("error", "");
    if (Request.PacketType() == "deletedb") return Packet("success", "", {{"result", "7"}});
    return nullptr;
  };
  // A create command answered without an ID has not created anything.
  TProject Project;
  Project.FName = "P";
  EXPECT_FALSE(Client.SaveProject(Project));
  EXPECT_EQ(Project.FID, 0);
  EXPECT_TRUE(Window.Failures.empty());
  Project.FID = 5;
  EXPECT_TRUE(Client.SaveProject(Project));
  EXPECT_EQ(Project.FID, 5);

  TUserRole Role;
  EXPECT_FALSE(Client.SaveUserRole(Role));
  EXPECT_EQ(Client.SendPacketAndParseResult(TVidarcManagerClient::DeleteUserPacket(3)), -1);
  EXPECT_EQ(Window.Failures,
            (std::vector<std::string>{"A project with that name already exists.", UnknownActionError}));
  EXPECT_EQ(Client.SendPacketAndParseResult(TVidarcManagerClient::WipeDatabasePacket()), 7);

  // An announcement that arrives while a command waits is handled, and the wait goes on for the answer.
  Peer.Answer = [this](TXMLPacket& Request) -> std::unique_ptr<TXMLPacket> {
    if (Request.PacketType() != "deleteproject") return nullptr;
    Peer.Push(*Packet("change", "", {{"type", "newclip"}, {"param1", "G"}}));
    return Packet("success", "", {{"result", "1"}});
  };
  // Repeated, since the answer once went past a wait that was taken up again only after the announcement.
  for (int Round = 1; Round <= 20; ++Round) {
    ASSERT_EQ(Client.SendPacketAndParseResult(TVidarcManagerClient::DeleteProjectPacket(5), 2000), 1) << Round;
    EXPECT_TRUE(WaitUntil([&] { return Window.Count(bnNewClip) == Round; }));
  }
}

TEST_F(ClientEdgeCaseTest, ListsTakeTheirDefaults) {
  Peer.Answer = [](TXMLPacket& Request) -> std::unique_ptr<TXMLPacket> {
    if (Request.PacketType() != "getsyncservers") return nullptr;
    auto Reply = Packet("syncservers", "");
    TXMLUnicode& Xml = Reply->Data();
    Xml.CreateElement("server");
    Xml.WriteElement("id", "4");
    Xml.WriteElement("name", "Old peer");
    Xml.WriteElement("port", "not a port");
    Xml.CloseElement();
    return Reply;
  };
  std::unique_ptr<TSyncServers> Servers;
  int Owner = 0;
  Client.EventLinks().Add(&Owner, [&](int State, void* Data) {
    if (State != bnSyncServerList) return;
    auto* List = static_cast<TSyncServers*>(Data);
    Servers = std::make_unique<TSyncServers>();
    while (List->Count() > 0) Servers->Add(List->Take(0));
  });
  ASSERT_TRUE(Client.RequestSyncServers());
  ASSERT_TRUE(WaitUntil([&] { return Servers != nullptr; }));
  Client.EventLinks().Remove(&Owner);
  ASSERT_EQ(Servers->Count(), 1);
  EXPECT_TRUE(Servers->Items(0)->FEnabled);
  EXPECT_EQ(Servers->Items(0)->FPort, 0);
  EXPECT_EQ(Servers->Items(0)->FID, 4);
}

TEST_F(ClientEdgeCaseTest, DamagedPagesAndFlipBooksAreTakenAsFarAsTheyGo) {
  Window.PageSize = 5;
  Client.ClearClipTreeAndCache(Window.Tree);
  const std::string SearchID = std::to_string(Client.Cache().SearchID());

  std::vector<std::unique_ptr<TXMLPacket>> Pushed;
  // A page whose two clips carry a garbage thumbnail and none at all.
  auto Page = Packet("clips", "");
  TXMLUnicode& Xml = Page->Data();
  Xml.AddAttrib("searchid", SearchID);
  Xml.AddAttrib("startindex", "0");
  Xml.AddAttrib("totalcount", "2");
  for (const char* GUID : {"0A1B2C3D-0000-4000-8000-000000000001", "not a guid"}) {
    Xml.CreateElement("clip");
    Xml.AddAttrib("guid", GUID);
    Xml.WriteElement("framerate", "x");
    Xml.WriteElement("duration", "-5");
    Xml.CloseElement();
  }
  Page->AddStream(std::make_unique<TMemoryStream>(std::string("\x89PNG\r\n\x1a\nbroken", 14)));
  Pushed.push_back(std::move(Page));
  // A page past the last possible row and one with a negative total.
  for (const auto& [Start, Total] : {std::pair{"2147483647", "5"}, {"0", "-1"}}) {
    auto Bad = Packet("clips", "");
    Bad->Data().AddAttrib("searchid", SearchID);
    Bad->Data().AddAttrib("startindex", Start);
    Bad->Data().AddAttrib("totalcount", Total);
    Bad->Data().CreateElement("clip");
    Bad->Data().CloseElement();
    Pushed.push_back(std::move(Bad));
  }
  // A flip book whose second frame is cut short, and one that is no flip book.
  auto Book = Packet("flipbook", "G");
  std::string Bytes = FlipBookBytes(
      2, {EncodeImage(4, 4, "PNG", [](int, int) { return qRgb(1, 2, 3); }), std::string(100, 'x')});
  Bytes.resize(Bytes.size() - 50);
  Book->AddStream(std::make_unique<TMemoryStream>(Bytes));
  Pushed.push_back(std::move(Book));
  std::vector<int> Frames;  // of each flip book, as the window sees it when told
  int Owner = 0;
  Client.EventLinks().Add(&Owner, [&](int State, void*) {
    if (State != bnFlipBook) return;
    Client.Lock();
    Frames.push_back(Client.FlipBook().Count());
    Client.UnLock();
  });
  PushAndSettle(std::move(Pushed));
  // The second book goes on its own, after the first was seen: together, the second would be loaded before
  // the window looked at the first.
  std::vector<std::unique_ptr<TXMLPacket>> Second;
  auto NoBook = Packet("flipbook", "G");
  NoBook->AddStream(std::make_unique<TMemoryStream>(std::string("short")));
  Second.push_back(std::move(NoBook));
  PushAndSettle(std::move(Second));
  Client.EventLinks().Remove(&Owner);

  EXPECT_EQ(Window.ClipLists, 1);
  EXPECT_EQ(Window.Tree.RootCount(), 2);
  Client.Lock();
  ASSERT_NE(Client.GetClip(1), nullptr);
  EXPECT_TRUE(Client.GetClip(0)->Thumbnail().isNull());
  EXPECT_TRUE(Client.GetClip(1)->FGUID.IsNull());
  EXPECT_EQ(Client.GetClip(1)->FrameRate(), 0);
  Client.UnLock();
  EXPECT_EQ(Window.Count(bnFlipBook), 2);
  EXPECT_EQ(Frames, (std::vector<int>{1, 0})) << "the cut-short book keeps its whole first frame";
}

}  // namespace
