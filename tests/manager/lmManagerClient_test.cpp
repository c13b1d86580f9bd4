// The manager client against the server program: login and rights, the administrative commands with their
// failure texts, the lists they fill, and group deletes of loaded and unloaded rows.
#include "lmManagerClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lmAnswerHoldingRelay.h"
#include "lmManagerServerSupport.h"
#include "lmSecrets.h"
#include "lmTessarinTriggerEvent.h"

namespace {

// The shared server starts with this many clips; the group-delete test depends on rows 0 to 29
// holding clip00 to clip29 in that order.
constexpr int ClipCount = 30;

// A manager client with its window, logged in as Login.
struct TManager {
  // The window is bound to this client and records failures, login roles, deletions and the search
  // tree; Questions collects confirmation texts when a test hooks OnConfirm.
  TVidarcManagerClient Client;
  TTestWindow Window{Client};
  std::vector<std::string> Questions;

  // The user and password digest are set before connecting. The wait ends on roles or on a new
  // failure, so a rejected password still returns true and tests check Failures to tell the two
  // apart.
  bool LogIn(uint16_t Port, const std::string& Login, const std::string& Password) {
    Client.ChangeUser(Login, PasswordDigest(Password));
    if (!ConnectClient(Client, Window, Port)) return false;
    const size_t Failures = Window.Failures.size();
    return WaitUntil([&] { return Window.LoginRoles > 0 || Window.Failures.size() > Failures; });
  }

  // Sends a request and keeps the list object its notification carries.
  template <typename TList>
  std::unique_ptr<TList> Fetch(bool (TVidarcManagerClient::*Request)(), int State) {
    // The address of the local Owner is the key for Remove. The link must be removed before
    // returning, because the lambda captures Owner and Taken by reference.
    std::unique_ptr<TList> Taken;
    int Owner = 0;
    Client.EventLinks().Add(&Owner, [&](int Code, void* Data) {
      if (Code != State) return;
      // The window takes what it keeps out of the owned list.
      auto* List = static_cast<TList*>(Data);
      Taken = std::make_unique<TList>();
      while (List->Count() > 0) Taken->Add(List->Take(List->Items(0)));
    });
    // The request goes through a member-function pointer. WaitUntil's result is ignored, so Taken
    // is null if no list arrives in time, and every caller asserts it is not null.
    const bool Sent = (Client.*Request)();
    WaitUntil([&] { return Taken != nullptr; });
    Client.EventLinks().Remove(&Owner);
    EXPECT_TRUE(Sent);
    return Taken;
  }
};

class ManagerClientTest : public ::testing::Test {
 protected:
  // One clip server serves the whole suite, and each test adds records to it through the
  // administrator's session.
  static void SetUpTestSuite() {
    Clips = new TClipServer;
    ASSERT_TRUE(Clips->Start(ClipCount)) << Clips->Server.LastError();
  }
  static void TearDownTestSuite() {
    delete Clips;
    Clips = nullptr;
  }
  // Every test gets a new administrator login. LoginRoles above 0 separates a successful login
  // from one that ended in a failure.
  void SetUp() override {
    ASSERT_NE(Clips, nullptr);
    Admin = std::make_unique<TManager>();
    ASSERT_TRUE(Admin->LogIn(Port(), "Admin", "tulip"));
    ASSERT_GT(Admin->Window.LoginRoles, 0);
  }
  uint16_t Port() const { return Clips->Server.Port(); }

  static TClipServer* Clips;
  std::unique_ptr<TManager> Admin;
};

TClipServer* ManagerClientTest::Clips = nullptr;

TEST_F(ManagerClientTest, LoginLearnsTheRightsOfTheUsersRoles) {
  EXPECT_NE(Admin->Client.LoggedInUserRoles() & mrAdmin, 0u);

  // AddRole and AddUser talk to the server directly on its port; a positive Result is the new
  // role's or user's ID.
  const TCommandResult Role = AddRole(Port(), "Deleters", mrDelete);
  ASSERT_GT(Role.Result, 0);
  ASSERT_GT(AddUser(Port(), "deleter", "pw1", {Role.Result}).Result, 0);
  TManager Deleter;
  ASSERT_TRUE(Deleter.LogIn(Port(), "deleter", "pw1"));
  // The user's rights are exactly those of its single role.
  EXPECT_EQ(Deleter.Client.LoggedInUserRoles(), static_cast<uint32_t>(mrDelete));
  // Without the administration right the server refuses a project, with its own text.
  TProject Project;
  Project.FName = "Refused";
  // A refused save returns false and leaves FID at 0. The failure is the server's own text, not
  // the generic unknown-action text.
  EXPECT_FALSE(Deleter.Client.SaveProject(Project));
  EXPECT_EQ(Project.FID, 0);
  ASSERT_FALSE(Deleter.Window.Failures.empty());
  EXPECT_NE(Deleter.Window.Failures.back(), UnknownActionError);

  TManager Wrong;
  // LogIn returns true here because the failure ends the wait; only the one password message is
  // recorded and no roles are granted.
  ASSERT_TRUE(Wrong.LogIn(Port(), "deleter", "not the password"));
  EXPECT_EQ(Wrong.Window.Failures, (std::vector<std::string>{"Invalid password for login."}));
  EXPECT_EQ(Wrong.Client.LoggedInUserRoles(), 0u);
}

TEST_F(ManagerClientTest, CommandsSaveRecordsAndReportTheServersText) {
  TVidarcManagerClient& Client = Admin->Client;
  TProject News;
  News.FName = "News";
  ASSERT_TRUE(Client.SaveProject(News));
  EXPECT_GT(News.FID, 0);
  TProject Again;
  Again.FName = "News";
  // A second project named "News" is refused, FID stays 0, and the last failure is the server's
  // text.
  EXPECT_FALSE(Client.SaveProject(Again));
  EXPECT_EQ(Again.FID, 0);
  EXPECT_EQ(Admin->Window.Failures.back(), "A project with that name already exists.");
  auto Projects = Admin->Fetch<TProjects>(&TVidarcManagerClient::RequestProjects, bnProjectList);
  ASSERT_NE(Projects, nullptr);
  ASSERT_NE(Projects->ByID(News.FID), nullptr);
  EXPECT_EQ(Projects->ByID(News.FID)->FName, "News");

  TUserRole Editors;
  Editors.FName = "Editors";
  Editors.FDeleteAccess = Editors.FTrimAccess = true;
  ASSERT_TRUE(Client.SaveUserRole(Editors));
  TUser Ed;
  Ed.FName = "Ed";
  Ed.FLogin = "ed";
  Ed.FPassword = PasswordDigest("secret");
  // SaveUserRole has already given Editors its ID, so the user can be saved with a reference to
  // that role.
  Ed.FRoles.push_back(&Editors);
  ASSERT_TRUE(Client.SaveUser(Ed));
  EXPECT_GT(Ed.FID, 1);

  auto Roles = Admin->Fetch<TUserRoles>(&TVidarcManagerClient::RequestUserRoles, bnRoleList);
  auto Users = Admin->Fetch<TUsers>(&TVidarcManagerClient::RequestUsers, bnUserList);
  ASSERT_NE(Roles, nullptr);
  ASSERT_NE(Users, nullptr);
  ASSERT_NE(Roles->ByID(Editors.FID), nullptr);
  EXPECT_TRUE(Roles->ByID(Editors.FID)->FTrimAccess);
  EXPECT_FALSE(Roles->ByID(Editors.FID)->FAdminAccess);
  TUser* Listed = nullptr;
  for (const auto& User : *Users)
    if (User->FLogin == "ed") Listed = User.get();
  ASSERT_NE(Listed, nullptr);
  // The listed user comes back without a password digest.
  EXPECT_TRUE(Listed->FPassword.empty());
  // Before ResolveRoles the user holds one role entry; afterwards that entry points at the
  // matching role in the fetched list.
  ASSERT_EQ(Listed->FRoles.size(), 1u);
  Listed->ResolveRoles(*Roles);
  ASSERT_EQ(Listed->FRoles.size(), 1u);
  EXPECT_EQ(Listed->FRoles[0], Roles->ByID(Editors.FID));

  // The stored digest sent with the user is what the new login is checked against.
  TManager EdLogin;
  ASSERT_TRUE(EdLogin.LogIn(Port(), "ed", "secret"));
  // The new login's rights combine its role's delete and trim flags.
  EXPECT_EQ(EdLogin.Client.LoggedInUserRoles(), static_cast<uint32_t>(mrDelete | mrTrim));

  TSyncServer Peer;
  Peer.FName = "Peer";
  Peer.FHost = "127.0.0.1";
  Peer.FPort = 1;
  Peer.FLogin = "sync";
  Peer.FPassword = PasswordDigest("peer");
  Peer.FEnabled = false;
  Peer.FSkipDeletedClips = true;
  ASSERT_TRUE(Client.SaveSyncServer(Peer));
  // Enabling and then disabling again must leave the stored server disabled, as the list below
  // shows.
  ASSERT_TRUE(Client.SetSyncServersEnabled({&Peer}, true));
  ASSERT_TRUE(Client.SetSyncServersEnabled({&Peer}, false));
  auto Servers = Admin->Fetch<TSyncServers>(&TVidarcManagerClient::RequestSyncServers, bnSyncServerList);
  ASSERT_NE(Servers, nullptr);
  ASSERT_EQ(Servers->Count(), 1);
  EXPECT_EQ(Servers->Items(0)->FName, "Peer");
  EXPECT_EQ(Servers->Items(0)->FPort, 1);
  EXPECT_FALSE(Servers->Items(0)->FEnabled);
  EXPECT_TRUE(Servers->Items(0)->FSkipDeletedClips);
  EXPECT_TRUE(Servers->Items(0)->FPassword.empty());

  // A result of 0 or more means the server accepted the command; -1 and CommandLost are the
  // failure results tested further down.
  EXPECT_GE(Client.SendPacketAndParseResult(TVidarcManagerClient::DeleteSyncServerPacket(Peer.FID)), 0);
  EXPECT_GE(Client.SendPacketAndParseResult(TVidarcManagerClient::DeleteUserPacket(Ed.FID)), 0);
  EXPECT_GE(Client.SendPacketAndParseResult(TVidarcManagerClient::DeleteUserRolePacket(Editors.FID)), 0);
  EXPECT_GE(Client.SendPacketAndParseResult(TVidarcManagerClient::DeleteProjectPacket(News.FID)), 0);
  Projects = Admin->Fetch<TProjects>(&TVidarcManagerClient::RequestProjects, bnProjectList);
  ASSERT_NE(Projects, nullptr);
  EXPECT_EQ(Projects->ByID(News.FID), nullptr);

  // Several projects at once; the list is asked for again afterwards.
  std::vector<int64_t> IDs;
  for (const char* Name : {"Sport", "Weather"}) {
    TProject Project;
    Project.FName = Name;
    ASSERT_TRUE(Client.SaveProject(Project));
    IDs.push_back(Project.FID);
  }
  // One packet deletes both projects; the list is fetched again to confirm that neither remains.
  EXPECT_GE(Client.SendPacketAndParseResult(TVidarcManagerClient::DeleteProjectsPacket(IDs)), 0);
  Projects = Admin->Fetch<TProjects>(&TVidarcManagerClient::RequestProjects, bnProjectList);
  ASSERT_NE(Projects, nullptr);
  EXPECT_EQ(Projects->ByID(IDs[0]), nullptr);
  EXPECT_EQ(Projects->ByID(IDs[1]), nullptr);
}

TEST_F(ManagerClientTest, EventTracksAreSavedListedAndDeleted) {
  TVidarcManagerClient& Client = Admin->Client;
  TEventTrack Track;
  Track.FName = "Bühne";
  Track.FDescription = "Opening";
  auto* Trigger = static_cast<TDirectorTriggerEvent*>(Track.AddAction(detTriggerEvent).FEvent.get());
  Trigger->FName = "Szène é";
  Trigger->FAction = taPause;
  ASSERT_TRUE(Client.SaveEventTrack(Track));
  EXPECT_GT(Track.FID, 0);
  TEventTrack Twin;
  Twin.Assign(Track);
  // Twin keeps Track's GUID and has FID 0, so it is saved as new and refused because its unique ID
  // already exists.
  Twin.FID = 0;
  EXPECT_FALSE(Client.SaveEventTrack(Twin));
  EXPECT_EQ(Admin->Window.Failures.back(), "A track with that unique ID already exists.");

  // Unlike Fetch, this copies the notified list with Assign and leaves the client's own list
  // untouched, which the check on Client.EventTracks() relies on.
  auto List = [&] {
    std::unique_ptr<TEventTracks> Taken;
    int Owner = 0;
    Client.EventLinks().Add(&Owner, [&](int Code, void* Data) {
      if (Code != bnEventTracks) return;
      Taken = std::make_unique<TEventTracks>();
      Taken->Assign(*static_cast<TEventTracks*>(Data));
    });
    EXPECT_TRUE(Client.RequestEventTracks(true));
    WaitUntil([&] { return Taken != nullptr; });
    Client.EventLinks().Remove(&Owner);
    return Taken;
  };
  auto Listed = List();
  ASSERT_NE(Listed, nullptr);
  TEventTrack* Found = Listed->TrackByGUID(Track.FGUID);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->FID, Track.FID);
  EXPECT_EQ(Found->FName, "Bühne");
  EXPECT_EQ(Found->FDescription, "Opening");
  // No clips use the new track, so its clip count is 0.
  EXPECT_EQ(Found->FNumClips, 0);
  ASSERT_EQ(Found->ActionCount(), 1);
  EXPECT_EQ(Found->Action(0).Name(), "Szène é");
  EXPECT_EQ(static_cast<TDirectorTriggerEvent*>(Found->Action(0).FEvent.get())->FAction, taPause);
  EXPECT_NE(Client.EventTracks()->TrackByGUID(Track.FGUID), nullptr);

  EXPECT_GE(Client.SendPacketAndParseResult(TVidarcManagerClient::DeleteEventTrackPacket(Track.FGUID)), 0);
  Listed = List();
  ASSERT_NE(Listed, nullptr);
  EXPECT_EQ(Listed->TrackByGUID(Track.FGUID), nullptr);
}

TEST_F(ManagerClientTest, CommandsWithoutAnAnswerOrConnection) {
  const size_t Before = Admin->Window.Failures.size();
  // An unknown command with a 300 ms timeout returns -1 and adds exactly one failure, the
  // unknown-action text.
  EXPECT_EQ(Admin->Client.SendPacketAndParseResult(TXMLClient::CreatePacket("nosuchcommand"), 300), -1);
  ASSERT_EQ(Admin->Window.Failures.size(), Before + 1);
  EXPECT_EQ(Admin->Window.Failures.back(), UnknownActionError);

  TManager Offline;
  // A client that never connected returns -1 and reports no failure.
  EXPECT_EQ(Offline.Client.SendPacketAndParseResult(TVidarcManagerClient::WipeDatabasePacket()), -1);
  EXPECT_TRUE(Offline.Window.Failures.empty());

  // The connection goes while the answer is awaited (the server has the command; a relay holds its answer):
  // the caller learns that it was lost, and nothing is reported as the command's failure.
  TAnswerHoldingRelay Relay(Port(), "success", 5000);
  TManager Held;
  ASSERT_TRUE(Held.LogIn(Relay.Port(), "Admin", "tulip"));
  // Waits up to 500 × 10 ms = 5 s for the relay to hold an answer, then cuts every client off.
  std::thread Drop([&] {
    for (int Wait = 0; Wait < 500 && Relay.Held() == 0; ++Wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Relay.DropClients();
  });
  TProject Project;
  Project.FName = "Lost with its connection";
  EXPECT_EQ(Held.Client.SendPacketAndParseResult(TVidarcManagerClient::ProjectPacket(Project)),
            TVidarcManagerClient::CommandLost);
  Drop.join();
  // Held() above 0 shows that the answer really was withheld, so the result comes from the dropped
  // connection and not from a missing command.
  EXPECT_GT(Relay.Held(), 0);
  EXPECT_TRUE(Held.Window.Failures.empty()) << Held.Window.Failures;
  // An empty GUID is refused before sending, while a braced GUID is accepted.
  EXPECT_FALSE(Admin->Client.RequestDeleteCancel(""));
  EXPECT_TRUE(Admin->Client.RequestDeleteCancel("{00000000-0000-4000-8000-000000000001}"));
}

TEST_F(ManagerClientTest, AListArrivingWhileACommandWaitsIsHandledAsTheList) {
  // The window asks for a list and saves a record before the list's reply came: that reply is no answer to
  // the save, and still reaches the window.
  bool Listed = false;
  int Owner = 0;
  // Listed stays true once any list notification has been seen.
  Admin->Client.EventLinks().Add(&Owner,
                                 [&](int State, void*) { Listed = Listed || State == bnProjectList; });
  const size_t Failures = Admin->Window.Failures.size();
  ASSERT_TRUE(Admin->Client.RequestProjects());
  TProject Project;
  Project.FName = "Queued";
  // The save must take its own reply and leave the pending list reply to the link registered
  // above.
  EXPECT_TRUE(Admin->Client.SaveProject(Project));
  EXPECT_GT(Project.FID, 0);
  EXPECT_EQ(Admin->Window.Failures.size(), Failures);
  EXPECT_TRUE(WaitUntil([&] { return Listed; }));
  Admin->Client.EventLinks().Remove(&Owner);
}

TEST_F(ManagerClientTest, TransferStatusAndClipRequests) {
  TManager& M = *Admin;
  std::unique_ptr<TSyncStatus> Status;
  std::unique_ptr<TIncomingFiles> Incoming;
  int Owner = 0;
  M.Client.EventLinks().Add(&Owner, [&](int State, void* Data) {
    // The status is copied, while the incoming files are moved out of the notified list one by
    // one.
    if (State == bnSyncStatus) Status = std::make_unique<TSyncStatus>(*static_cast<TSyncStatus*>(Data));
    if (State == bnIncomingStatus) {
      auto* Files = static_cast<TIncomingFiles*>(Data);
      Incoming = std::make_unique<TIncomingFiles>();
      while (Files->Count() > 0) Incoming->Add(Files->Take(0));
    }
  });
  ASSERT_TRUE(M.Client.RequestSyncStatus());
  ASSERT_TRUE(M.Client.RequestIncomingStatus());
  ASSERT_TRUE(WaitUntil([&] { return Status && Incoming; }));
  M.Client.EventLinks().Remove(&Owner);
  EXPECT_EQ(Status->State, tssIdle);
  EXPECT_EQ(Incoming->Count(), 0);

  // Hash regeneration and manual sync name the first selected row, and need one.
  TClipRowTree Tree;
  // With two unselected rows there is no first selected row, so the regeneration is refused.
  Tree.SetRootCount(2);
  EXPECT_FALSE(M.Client.RequestClipHashRegen(Tree));
  Tree.SetSelected(Tree.RootNode(1), true);
  EXPECT_FALSE(M.Client.RequestManualClipSync(Tree));  // a row without data
  // Giving row 1 clip 1's GUID is what lets both requests go out.
  Tree.EnsureIdentifier(Tree.RootNode(1)).FGUID = Clips->GUIDs[1];
  EXPECT_TRUE(M.Client.RequestClipHashRegen(Tree));
  EXPECT_TRUE(M.Client.RequestManualClipSync(Tree));
}

TEST_F(ManagerClientTest, DeleteQuestionsFollowTheSelection) {
  TManager& M = *Admin;
  // Answering No records each question and keeps every delete from being sent.
  M.Client.OnConfirm = [&M](const std::string& Question) {
    M.Questions.push_back(Question);
    return false;
  };
  TClipRowTree Tree;
  Tree.SetRootCount(3);
  // A sub clip under row 1, used to check the question for sub clips alone.
  TClipNode* Child = Tree.AddChild(Tree.RootNode(1), {"S1", ""}, 22);
  // The selections in turn give one clip, one sub clip, clips mixed with sub clips, and two sub
  // clips, each with its own question.
  Tree.SetSelected(Tree.RootNode(0), true);
  EXPECT_FALSE(M.Client.RequestDeleteSelectedClips(Tree));
  Tree.ClearSelection();
  Tree.SetSelected(Child, true);
  EXPECT_FALSE(M.Client.RequestDeleteSelectedClips(Tree));
  Tree.SetSelected(Tree.RootNode(2), true);
  EXPECT_FALSE(M.Client.RequestDeleteSelectedClips(Tree));
  Tree.SetSelected(Tree.RootNode(2), false);
  Tree.SetSelected(Tree.AddChild(Tree.RootNode(1), {"S2", ""}, 22), true);
  EXPECT_FALSE(M.Client.RequestDeleteSelectedClips(Tree));
  EXPECT_EQ(
      M.Questions,
      (std::vector<std::string>{
          "Are you sure you want to delete this clip?\nNote that this action will delete the on-disk clip "
          "resource!",
          "Are you sure you want to delete this sub clip?",
          "Are you sure you want to delete the selected clips and subclips?\nNote that this action will "
          "delete the on-disk clip resource of every selected clip!",
          "Are you sure you want to delete the selected sub clips?"}));
  // Child and S2 stay selected after the last No.
  EXPECT_EQ(Tree.SelectedCount(), 2);  // a No leaves the selection as it was

  // Without the delete right nothing is asked.
  TManager Viewer;
  // Viewer never logged in, so it has no delete right; no question is added and the count stays at
  // 4.
  Viewer.Client.OnConfirm = M.Client.OnConfirm;
  EXPECT_FALSE(Viewer.Client.RequestDeleteSelectedClips(Tree));
  EXPECT_EQ(M.Questions.size(), 4u);
}

TEST_F(ManagerClientTest, MoreThan65536RowsAreCutWithAWarning) {
  TManager& M = *Admin;
  // Only the first question, the size warning, is accepted; declining the second means nothing is
  // sent.
  M.Client.OnConfirm = [&M](const std::string& Question) {
    M.Questions.push_back(Question);
    return M.Questions.size() == 1;
  };
  TClipRowTree Tree;
  Tree.SetRootCount(70000);
  for (int Row = 0; Row < 70000; ++Row) Tree.SetSelected(Tree.RootNode(Row), true);
  EXPECT_FALSE(M.Client.RequestDeleteSelectedClips(Tree));
  ASSERT_EQ(M.Questions.size(), 2u);
  EXPECT_EQ(
      M.Questions[0],
      "More than 65536 items are selected. Only the first 65536 will be deleted.\nDo you want to proceed?");
  EXPECT_EQ(
      M.Questions[1],
      "Are you sure you want to delete the selected clips?\nNote that this action will delete the on-disk "
      "clip resources!");

  // Building the packet does not ask anything; the 70000 selected rows, all contiguous from 0,
  // become one range cut to offset 0 and num 65536.
  auto Packet = M.Client.BuildGroupDeletePacket(Tree);
  TXMLElement* Root = Packet->Data().Root();
  ASSERT_NE(Root, nullptr);
  std::vector<std::pair<int64_t, int64_t>> Ranges;
  for (TXMLElement* Element : Root->Elements())
    if (Element->Name() == "cliprange")
      Ranges.emplace_back(Element->Attrib("offset").AsInt64(), Element->Attrib("num").AsInt64());
  EXPECT_EQ(Ranges, (std::vector<std::pair<int64_t, int64_t>>{{0, 65536}}));
}

TEST_F(ManagerClientTest, GroupDeleteNamesLoadedRowsAndRangesOfUnloadedOnes) {
  TManager& M = *Admin;
  TTestWindow& Window = M.Window;
  std::vector<TActionInfo> Results;
  int Owner = 0;
  M.Client.EventLinks().Add(&Owner, [&](int State, void* Data) {
    if (State == bnGroupDeleteResult) Results.push_back(*static_cast<TActionInfo*>(Data));
  });
  ASSERT_TRUE(Window.NewSearch());
  ASSERT_EQ(Window.Tree.RootCount(), ClipCount);
  TClipRowTree& Tree = Window.Tree;
  Tree.SetSelected(Tree.RootNode(2), true);
  for (int Row = 10; Row <= 19; ++Row) Tree.SetSelected(Tree.RootNode(Row), true);
  Tree.SetSelected(Tree.RootNode(25), true);

  // Row 2 is named by its GUID, while rows 10 to 19 become one range of 10 and row 25 a range of
  // 1, after the search that defines the rows.
  auto Packet = M.Client.BuildGroupDeletePacket(Tree);
  const std::string Text = Packet->Data().SaveToString(false);
  EXPECT_NE(Text.find("<clip>" + Clips->GUIDs[2] + "</clip>"), std::string::npos) << Text;
  EXPECT_NE(Text.find("<searchmatch maxres=\"10\" startindex=\"0\"/><cliprange offset=\"10\" num=\"10\"/>"
                      "<cliprange offset=\"25\" num=\"1\"/>"),
            std::string::npos)
      << Text;

  M.Client.OnConfirm = [&M](const std::string& Question) {
    M.Questions.push_back(Question);
    return true;
  };
  ASSERT_TRUE(M.Client.RequestDeleteSelectedClips(Tree));
  // A confirmed request clears the selection.
  EXPECT_EQ(Tree.SelectedCount(), 0);
  // The group delete runs on the server, so its result may take up to 30000 ms.
  ASSERT_TRUE(WaitUntil([&] { return !Results.empty(); }, 30000));
  M.Client.EventLinks().Remove(&Owner);
  EXPECT_TRUE(Results[0].FResult);
  // 12 deletions: row 2, rows 10 to 19, and row 25.
  EXPECT_TRUE(WaitUntil([&] { return Window.Deleted.size() >= 12; }));

  // Raising the page size to ClipCount loads all the remaining rows in one search, so their names
  // can be read by row.
  Window.PageSize = ClipCount;
  ASSERT_TRUE(Window.NewSearch());
  // 30 − 12 = 18 rows remain, listed in order below.
  ASSERT_EQ(Tree.RootCount(), ClipCount - 12);
  std::vector<std::string> Left;
  for (int Row = 0; Row < Tree.RootCount(); ++Row) Left.push_back(M.Client.GetClip(Row)->FName);
  EXPECT_EQ(Left, (std::vector<std::string>{"clip00", "clip01", "clip03", "clip04", "clip05", "clip06",
                                            "clip07", "clip08", "clip09", "clip20", "clip21", "clip22",
                                            "clip23", "clip24", "clip26", "clip27", "clip28", "clip29"}));
}

// Last: it empties the catalogue the other cases use.
// On a server of its own: the wipe empties whatever catalogue it runs on, so sharing one would make the other
// tests depend on running before it.
TEST(ManagerClientWipeTest, WipeLeavesAnEmptyCatalogue) {
  // Three clips are enough to give the wipe something to remove.
  TClipServer Own;
  ASSERT_TRUE(Own.Start(3)) << Own.Server.LastError();
  auto Admin = std::make_unique<TManager>();
  ASSERT_TRUE(Admin->LogIn(Own.Server.Port(), "Admin", "tulip"));
  TTestWindow& Window = Admin->Window;
  ASSERT_TRUE(Window.NewSearch());
  ASSERT_GT(Window.Tree.RootCount(), 0);
  // Focusing a clip first checks that the wipe also forgets the last focused clip.
  Admin->Client.OnClipFocusChanged(Window.Tree.RootNode(0), Window.Tree);
  ASSERT_NE(Admin->Client.GetLastFocusedClip(), nullptr);
  ASSERT_TRUE(Admin->Client.WipeDatabase());
  // After the wipe, the server info the client holds reports no clips.
  EXPECT_EQ(Admin->Client.ServerInfo().ClipCount, 0);
  Window.SelectAClip = true;
  ASSERT_TRUE(Window.NewSearch());
  EXPECT_EQ(Window.Tree.RootCount(), 0);
  EXPECT_EQ(Admin->Client.GetLastFocusedClip(), nullptr);
}

}  // namespace
