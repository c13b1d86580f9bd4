// The manager's main window driven offscreen against the server program: login and its failures, pages by
// rights, search criteria, sorting, group delete with its progress dialog, server settings, the wipe
// questions, changes by another client, and config.dat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <set>

#include "lmAnswerHoldingRelay.h"
#include "lmClipColumns.h"
#include "lmConfig.h"
#include "lmMainWindowSupport.h"
#include "qnXMLUnicode.h"

namespace {

constexpr int ClipCount = 24;

// The first row of a record page whose name (column 1) is Name, in any case; null when there is none.
QTreeWidgetItem* RowNamed(QTreeWidget* Tree, const QString& Name) {
  for (int I = 0; I < Tree->topLevelItemCount(); ++I)
    if (Tree->topLevelItem(I)->text(1).compare(Name, Qt::CaseInsensitive) == 0) return Tree->topLevelItem(I);
  return nullptr;
}

// A loopback port that was free a moment ago and that nobody listens on.
uint16_t ClosedPort() {
  const int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  const bool Bound = ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
                     ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) == 0;
  ::close(Socket);
  return Bound ? ntohs(Address.sin_port) : 0;
}

TEST(ManagerConfigTest, HostTextsGiveHostAndPort) {
  struct TCase {
    const char* Text;
    const char* Host;
    uint16_t Port;
  } Cases[] = {{"vidarc:9000", "vidarc", 9000},
               {"vidarc", "vidarc", 9595},
               {"vidarc:abc", "vidarc", 9595},
               {"a:b:9000", "a:b", 9000},
               {"h:70000", "h", 70000 & 0xFFFF}};
  for (const TCase& Case : Cases) {
    std::string Host;
    uint16_t Port = 0;
    SplitHostText(Case.Text, Host, Port);
    EXPECT_EQ(Host, Case.Host) << Case.Text;
    EXPECT_EQ(Port, Case.Port) << Case.Text;
  }
}

TEST(ManagerConfigTest, HostsAreRememberedNewestFirstWithoutDuplicates) {
  TTempDir Dir;
  TConfig Config(Dir.File("sub/config.dat"));
  Config.Load();
  EXPECT_EQ(Config.FHosts, std::vector<std::string>{"localhost"});
  for (int I = 1; I <= 11; ++I) Config.AddHost("host" + std::to_string(I));
  ASSERT_EQ(Config.FHosts.size(), 10u);
  EXPECT_EQ(Config.FHosts.front(), "host11");
  EXPECT_EQ(Config.FHosts.back(), "host2");
  Config.AddHost("HOST5");
  EXPECT_EQ(Config.FHosts.front(), "HOST5");
  EXPECT_EQ(std::count_if(Config.FHosts.begin(), Config.FHosts.end(),
                          [](const std::string& H) { return UpperAscii(H) == "HOST5"; }),
            1);
  Config.FUserName = "ed";
  Config.FPasswordHash = "ABCDEF";
  Config.Save();  // makes the missing folder

  TConfig Without(Config.FileName());
  Without.Load();
  EXPECT_EQ(Without.FHosts, Config.FHosts);
  EXPECT_EQ(Without.FUserName, "ed");
  EXPECT_EQ(Without.FPasswordHash, "") << "a digest is kept only when the user saves it";

  Config.FSavePassword = true;
  Config.Save();
  TConfig With(Config.FileName());
  With.Load();
  EXPECT_EQ(With.FPasswordHash, "ABCDEF");

  // A file cut short is not read at all: the defaults hold, not the part before the cut.
  ASSERT_TRUE(WriteWholeFile(Config.FileName(), "<config><username>cut</username><hosts><host>a</host>"));
  TConfig Broken(Config.FileName());
  Broken.Load();
  EXPECT_EQ(Broken.FHosts, std::vector<std::string>{"localhost"});
  EXPECT_EQ(Broken.FUserName, "");
}

// config.dat may hold the password digest: it is readable by its owner only, whether the save makes it or
// finds it made by someone else with a wider mode.
TEST(ManagerConfigTest, ConfigDatIsReadableByItsOwnerOnly) {
  TTempDir Dir;
  for (const bool Existing : {false, true}) {
    const std::string File = Dir.File(Existing ? "existing/config.dat" : "new/config.dat");
    if (Existing) {
      std::filesystem::create_directories(std::filesystem::path(File).parent_path());
      ASSERT_TRUE(WriteWholeFile(File, "<config/>"));
      std::filesystem::permissions(File, std::filesystem::perms(0644));
    }
    TConfig Config(File);
    Config.FSavePassword = true;
    Config.FPasswordHash = "ABCDEF";
    Config.Save();
    struct stat Status {};
    ASSERT_EQ(::stat(File.c_str(), &Status), 0) << File;
    EXPECT_EQ(Status.st_mode & 0777, 0600u) << File;
    TConfig Again(File);
    Again.Load();
    EXPECT_EQ(Again.FPasswordHash, "ABCDEF") << File;
  }
}

TEST(ManagerColumnsTest, TextsOfSizesVolumesAndExpiry) {
  EXPECT_EQ(ReadableSize(1536), "1.5 KB");
  EXPECT_EQ(ReadableSize(1023), "1023 B");
  EXPECT_EQ(ReadableSize(5.0 * 1024 * 1024 * 1024 * 1024 * 1024), "5120 TB");
  EXPECT_EQ(VolumeText(0.5f), "-6.02db");
  EXPECT_EQ(VolumeText(1.0f), "+0.00db");
  TClipItem Clip;
  Clip.FExpires = TDateTime{2000, 6, 1};
  EXPECT_EQ(ClipColumnText(Clip, ccExpires, {}), "n/a");
  Clip.FExpires = TDateTime{2031, 6, 1};
  EXPECT_EQ(ClipColumnText(Clip, ccExpires, {}), "01-06-2031");
  Clip.FLoop = true;
  Clip.FHoldLast = true;
  EXPECT_EQ(ClipColumnText(Clip, ccFlags, {}), "LE HF");
  Clip.FEventTracks = {"{A}"};
  EXPECT_EQ(ClipColumnText(Clip, ccEventTracks, [](const std::string&) { return std::string(); }),
            "Unknown Track");
}

// The clip list's columns at the usual font and at a font half as large again (a user's large-font setting):
// every caption fits its column, and so does a time code, the widest text the narrow columns show.
TEST(ManagerColumnsTest, ClipColumnsFitTheirCaptionsAtEveryFontSize) {
  const QFont Normal = QApplication::font();
  for (const double Scale : {1.0, 1.5}) {
    SCOPED_TRACE("font size x" + std::to_string(Scale));
    QFont Font = Normal;
    if (Font.pointSizeF() > 0)
      Font.setPointSizeF(Font.pointSizeF() * Scale);
    else
      Font.setPixelSize(static_cast<int>(Font.pixelSize() * Scale));
    QApplication::setFont(Font);
    TTempDir Files;
    TScriptedWindow Shown(Files.File("config.dat"));
    QHeaderView* Header = Shown.Window.ClipTree()->header();
    const QFontMetrics Captions(Header->font());
    const int HeaderMargins = 2 * Header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, Header);
    for (int Column = 0; Column < ClipColumnCount; ++Column)
      EXPECT_GE(Header->sectionSize(Column),
                Captions.horizontalAdvance(ClipColumnHeader(Column)) + HeaderMargins)
          << ClipColumnHeader(Column);
    const QFontMetrics Cells(Shown.Window.ClipTree()->font());
    for (int Column : {ccInPoint, ccOutPoint, ccLength})
      EXPECT_GE(Header->sectionSize(Column), Cells.horizontalAdvance("00:00:00.00") + 8)
          << ClipColumnHeader(Column);
  }
  QApplication::setFont(Normal);
}

using TClock = std::chrono::steady_clock;

int64_t Ms(TClock::duration D) { return std::chrono::duration_cast<std::chrono::milliseconds>(D).count(); }

// A 10 ms timer on the window's event loop that keeps the longest gap between two of its ticks: how late the
// loop ran while it was started.
struct TLoopLateness {
  TLoopLateness() {
    Tick.setInterval(10);
    QObject::connect(&Tick, &QTimer::timeout, [this] {
      const TClock::time_point Now = TClock::now();
      LongestGap = std::max<int64_t>(LongestGap, Ms(Now - LastTick));
      LastTick = Now;
    });
    Tick.start();
  }
  QTimer Tick;
  TClock::time_point LastTick = TClock::now();
  int64_t LongestGap = 0;
};

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Clips = new TClipServer;
    ASSERT_TRUE(Clips->Start(ClipCount)) << Clips->Server.LastError();
  }
  static void TearDownTestSuite() {
    delete Clips;
    Clips = nullptr;
  }
  void SetUp() override { ASSERT_NE(Clips, nullptr); }

  std::string Host() const { return "127.0.0.1:" + std::to_string(Clips->Server.Port()); }
  std::unique_ptr<TScriptedWindow> LoggedIn(const std::string& User = "Admin",
                                            const std::string& Password = "tulip") {
    auto Window = std::make_unique<TScriptedWindow>(Files.File("config.dat"));
    Window->QueueLogin(Host(), User, Password);
    EXPECT_TRUE(Window->WaitLoggedIn());
    return Window;
  }

  static TClipServer* Clips;
  TTempDir Files;
};

TClipServer* MainWindowTest::Clips = nullptr;

TEST_F(MainWindowTest, LoginShowsThePagesTheRightsAllow) {
  auto Admin = LoggedIn();
  EXPECT_EQ(Admin->Window.StatusText().toStdString(),
            "Connected to: 127.0.0.1:" + std::to_string(Clips->Server.Port()));
  EXPECT_EQ(Admin->PageNames(),
            (std::vector<std::string>{"Clips (" + std::to_string(ClipCount) + ")", "Projects", "User Roles",
                                      "Users", "Sync Servers", "Transfer Status", "Event Tracks"}));
  EXPECT_EQ(Admin->Window.ActiveSheet(), ntServer);
  EXPECT_TRUE(Admin->Window.actionDeleteDatabase->isEnabled());

  const TCommandResult Role = AddRole(Clips->Server.Port(), "Trimmers", mrTrim);
  ASSERT_GT(Role.Result, 0);
  ASSERT_GT(AddUser(Clips->Server.Port(), "trimmer", "pw", {Role.Result}).Result, 0);
  auto Trimmer = LoggedIn("trimmer", "pw");
  EXPECT_EQ(Trimmer->PageNames(), (std::vector<std::string>{"Clips (" + std::to_string(ClipCount) + ")",
                                                            "Transfer Status", "Event Tracks"}));
  EXPECT_FALSE(Trimmer->Window.actionDeleteDatabase->isEnabled());
  // A hidden page is no check: the server refuses, and the window shows the server's text.
  Trimmer->Window.FOnEditProject = [](QWidget*, TProject& Project, bool) {
    Project.FName = "Sneaky";
    return true;
  };
  Trimmer->Window.NewProject();
  ASSERT_TRUE(WaitUntil([&] { return !Trimmer->Messages.empty(); }));
  EXPECT_NE(Trimmer->Messages.back(), UnknownActionError);
  EXPECT_EQ(Trimmer->Window.StatusText().toStdString(), Trimmer->Messages.back());
}

TEST_F(MainWindowTest, FailedLoginsWarnAndAskAgain) {
  TScriptedWindow Wrong(Files.File("config.dat"));
  Wrong.QueueLogin(Host(), "Admin", "not the password");
  ASSERT_TRUE(WaitUntil([&] { return !Wrong.Messages.empty(); }));
  EXPECT_EQ(Wrong.Messages.front(), "Invalid password for login.");
  EXPECT_FALSE(Wrong.Window.IsConnected());
  // The dialog opens again, with the server's reason.
  ASSERT_TRUE(WaitUntil([&] { return Wrong.LoginDialogs == 2; }));
  EXPECT_EQ(Wrong.Offered.Reason, "Invalid password for login.");
  EXPECT_EQ(Wrong.Offered.UserName, "Admin");

  // Nobody listens on the port: a warning with host and port, then the dialog again, with the host first.
  TTempDir Other;
  TScriptedWindow Refused(Other.File("config.dat"));
  const std::string Closed = "127.0.0.1:" + std::to_string(ClosedPort());
  Refused.QueueLogin(Closed, "Admin", "tulip");
  ASSERT_TRUE(WaitUntil([&] { return Refused.LoginDialogs == 2; }));
  ASSERT_FALSE(Refused.Messages.empty());
  EXPECT_EQ(Refused.Messages.front(), "Failed connecting to: " + Closed);
  EXPECT_EQ(Refused.Offered.Hosts.front(), Closed);
  // The dialog names the cause: nobody listens, or the name is no host.
  EXPECT_EQ(Refused.Offered.Reason, "Failed connecting to " + Closed + ": connection refused.");
  TTempDir Third;
  TScriptedWindow Unknown(Third.File("config.dat"));
  Unknown.QueueLogin("no-such-host.invalid:9595", "Admin", "tulip");
  ASSERT_TRUE(WaitUntil([&] { return Unknown.LoginDialogs == 2; }, 30000));
  EXPECT_EQ(Unknown.Offered.Reason, "Failed connecting to no-such-host.invalid:9595: unknown host.");
}

TEST_F(MainWindowTest, RecordPagesSaveAndDeleteThroughTheServer) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  const auto Names = [](QTreeWidget* Tree) {
    std::vector<std::string> Texts;
    for (int I = 0; I < Tree->topLevelItemCount(); ++I)
      Texts.push_back(Tree->topLevelItem(I)->text(1).toStdString());
    return Texts;
  };
  const auto Has = [&](QTreeWidget* Tree, const std::string& Name) {
    const auto Texts = Names(Tree);
    return std::find(Texts.begin(), Texts.end(), Name) != Texts.end();
  };
  Window.ShowPage(ntProjects);
  Window.FOnEditProject = [](QWidget*, TProject& Project, bool New) {
    EXPECT_TRUE(New);
    Project.FName = "Archive";
    return true;
  };
  Window.NewProject();
  ASSERT_TRUE(WaitUntil([&] { return Has(Window.ProjectsTree, "Archive"); }))
      << Window.StatusText().toStdString();
  EXPECT_EQ(Window.RunningCommands(), 0);
  for (int I = 0; I < Window.ProjectsTree->topLevelItemCount(); ++I)
    Window.ProjectsTree->topLevelItem(I)->setSelected(Window.ProjectsTree->topLevelItem(I)->text(1) ==
                                                      "Archive");
  EXPECT_TRUE(Window.actionEditProject->isEnabled());
  Admin->Answers = {QMessageBox::Yes};
  Window.DeleteProjects();
  EXPECT_EQ(Admin->Messages.back(), "Delete project \"Archive\", are you sure?");
  ASSERT_TRUE(WaitUntil([&] { return !Has(Window.ProjectsTree, "Archive"); }));

  // The built-in role can be neither edited nor deleted.
  Window.ShowPage(ntUserRoles);
  ASSERT_TRUE(WaitUntil([&] { return Has(Window.RolesTree, "Administrators"); }));
  Window.RolesTree->topLevelItem(0)->setSelected(true);
  EXPECT_FALSE(Window.actionEditRole->isEnabled());
  EXPECT_FALSE(Window.actionDeleteRole->isEnabled());
}

// The server answers a command 3 s late (a relay holds the answer back). Meanwhile the window's event loop
// keeps turning (a 10 ms timer is never more than 100 ms late) and a page request leaves at once; the answer,
// when it comes, counts as the command's success.
TEST_F(MainWindowTest, ACommandWaitingForItsAnswerHoldsUpNeitherTheWindowNorItsRequests) {
  constexpr int HoldMs = 3000;
  TAnswerHoldingRelay Relay(Clips->Server.Port(), "success", HoldMs);
  ASSERT_NE(Relay.Port(), 0);
  TScriptedWindow Admin(Files.File("config.dat"));
  Admin.QueueLogin("127.0.0.1:" + std::to_string(Relay.Port()), "Admin", "tulip");
  ASSERT_TRUE(Admin.WaitLoggedIn());
  TfrmMain& Window = Admin.Window;
  ASSERT_TRUE(Admin.ShowClips(ClipCount));
  Window.ShowPage(ntProjects);
  Window.FOnEditProject = [](QWidget*, TProject& Project, bool) {
    Project.FName = "Answered late";
    return true;
  };
  Window.NewProject();
  ASSERT_TRUE(WaitUntil([&] { return Relay.Held() > 0; }));
  const TClock::time_point HeldAt = TClock::now();

  TLoopLateness Loop;
  const size_t PagesBefore = Relay.Arrivals("searchclips").size();
  const TClock::time_point Asked = TClock::now();
  ASSERT_TRUE(Window.Client().RequestClipSearch(0));
  EXPECT_LT(Ms(TClock::now() - Asked), 100);
  ASSERT_TRUE(WaitUntil([&] { return Relay.Arrivals("searchclips").size() > PagesBefore; }, 2000));
  EXPECT_LT(Ms(Relay.Arrivals("searchclips").back() - Asked), 100);
  EXPECT_EQ(Window.RunningCommands(), 1) << "the answer is still held";

  ASSERT_TRUE(WaitUntil([&] { return Window.RunningCommands() == 0; }, HoldMs + 10000));
  Loop.Tick.stop();
  EXPECT_GE(Ms(TClock::now() - HeldAt), HoldMs - 500);
  EXPECT_LT(Loop.LongestGap, 100);
  EXPECT_TRUE(Admin.Messages.empty()) << Admin.Messages.front();
  EXPECT_TRUE(WaitUntil([&] {
    for (int I = 0; I < Window.ProjectsTree->topLevelItemCount(); ++I)
      if (Window.ProjectsTree->topLevelItem(I)->text(1) == "Answered late") return true;
    return false;
  })) << Window.StatusText().toStdString();
}

// Another manager saves an event track: the window's event-tracks page lists it without being asked.
TEST_F(MainWindowTest, AnotherManagersTrackChangeRefreshesTheEventTracksPage) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  Window.ShowPage(ntEventTracks);
  const auto Listed = [&](const QString& Name) {
    for (int I = 0; I < Window.EventTracksTree->topLevelItemCount(); ++I)
      for (int Column = 0; Column < Window.EventTracksTree->columnCount(); ++Column)
        if (Window.EventTracksTree->topLevelItem(I)->text(Column) == Name) return true;
    return false;
  };
  PumpFor(300);
  ASSERT_FALSE(Listed("Saved elsewhere"));

  TVidarcManagerClient Other;
  TTestWindow OtherWindow(Other);
  Other.ChangeUser("Admin", PasswordDigest("tulip"));
  ASSERT_TRUE(ConnectClient(Other, OtherWindow, Clips->Server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return OtherWindow.LoginRoles > 0; }));
  TEventTrack Track;
  Track.FName = "Saved elsewhere";
  ASSERT_TRUE(Other.SaveEventTrack(Track));
  EXPECT_TRUE(WaitUntil([&] { return Listed("Saved elsewhere"); }));
  ASSERT_TRUE(Other.SendPacketAndParseResult(TVidarcManagerClient::DeleteEventTrackPacket(Track.FGUID)) >= 0);
  EXPECT_TRUE(WaitUntil([&] { return !Listed("Saved elsewhere"); }));
}

// The connection is lost while an editor is open: OK says that the change cannot be saved now and keeps
// it, instead of dropping the edit without a word; the next login offers the editor again on what was typed
// (an editor opened again at once would keep the user from connecting again).
TEST_F(MainWindowTest, AnEditThatCannotBeSentIsKeptAndSaysSo) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  Window.ShowPage(ntProjects);
  std::vector<std::string> Opened;
  Window.FOnEditProject = [&](QWidget*, TProject& Project, bool New) {
    EXPECT_TRUE(New);
    Opened.push_back(Project.FName);
    if (Opened.size() == 1) {
      Project.FName = "Typed while offline";
      Window.Client().Client().SetReconnectOnFailure(false);
      Window.Client().Disconnect();
    }
    return true;
  };
  Window.NewProject();
  EXPECT_EQ(Opened, std::vector<std::string>{"Project"});
  ASSERT_FALSE(Admin->Messages.empty());
  EXPECT_EQ(Admin->Messages.back(), TfrmMain::NotConnectedText);
  EXPECT_EQ(Window.RunningCommands(), 0);
  EXPECT_TRUE(Window.HasKeptEdit());

  Admin->Answers = {QMessageBox::Yes};
  Admin->QueueLogin(Host(), "Admin", "tulip");
  Window.ShowLoginDialog();
  ASSERT_TRUE(WaitUntil([&] { return Opened.size() == 2; }));
  EXPECT_EQ(Opened.back(), "Typed while offline");
  EXPECT_EQ(Admin->Messages.back(), TfrmMain::KeptEditQuestion("the new project \"Typed while offline\""));
  EXPECT_FALSE(Window.HasKeptEdit());
  EXPECT_EQ(Window.ActiveSheet(), ntProjects);
  EXPECT_TRUE(WaitUntil([&] { return RowNamed(Window.ProjectsTree, "Typed while offline") != nullptr; }));
}

// The connection goes while a save is on its way: the user is told that the changes may not have been saved
// and that they are kept, and after connecting again the editor opens on the values the user typed, whose
// save then reaches the server. A No drops them. (The first connection is lost as the save arrives, so only
// the save offered again can have renamed the project.)
TEST_F(MainWindowTest, AnEditWhoseConnectionGoesOnItsWayIsReportedAndOfferedAgain) {
  auto Direct = LoggedIn();
  Direct->Window.ShowPage(ntProjects);
  Direct->Window.FOnEditProject = [](QWidget*, TProject& Project, bool) {
    Project.FName = "Before the drop";
    return true;
  };
  Direct->Window.NewProject();
  ASSERT_TRUE(WaitUntil([&] { return RowNamed(Direct->Window.ProjectsTree, "Before the drop") != nullptr; }));
  Direct.reset();

  TAnswerHoldingRelay Relay(Clips->Server.Port(), "success", 5000);
  ASSERT_NE(Relay.Port(), 0);
  TScriptedWindow Admin(Files.File("config.dat"));
  Admin.QueueLogin("127.0.0.1:" + std::to_string(Relay.Port()), "Admin", "tulip");
  ASSERT_TRUE(Admin.WaitLoggedIn());
  TfrmMain& Window = Admin.Window;
  Window.ShowPage(ntProjects);
  QTreeWidgetItem* Row = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (Row = RowNamed(Window.ProjectsTree, "Before the drop")) != nullptr; }));
  Row->setSelected(true);
  std::vector<std::string> Opened;
  Window.FOnEditProject = [&](QWidget*, TProject& Project, bool New) {
    EXPECT_FALSE(New);
    Opened.push_back(Project.FName);
    if (Opened.size() == 1) Project.FName = "Renamed on its way";
    return true;
  };
  Relay.DropOnArrival("updateproject");
  Window.EditSelectedProject();
  ASSERT_TRUE(WaitUntil([&] { return Window.RunningCommands() == 0; }));
  EXPECT_EQ(Relay.Arrivals("updateproject").size(), 1u);
  EXPECT_FALSE(Window.IsConnected());
  // Said once, and not as a failure of the command: whether the server carried it out is unknown.
  EXPECT_EQ(Admin.Messages, std::vector<std::string>{TfrmMain::KeptEditText});
  EXPECT_TRUE(Window.HasKeptEdit());

  // Connected again (directly this time), the user says Yes and presses OK on the values as they were.
  Admin.Answers = {QMessageBox::Yes};
  Admin.QueueLogin(Host(), "Admin", "tulip");
  Window.ShowLoginDialog();
  ASSERT_TRUE(WaitUntil([&] { return Opened.size() == 2; }));
  EXPECT_EQ(Opened.back(), "Renamed on its way");
  EXPECT_EQ(Admin.Messages.back(), TfrmMain::KeptEditQuestion("the project \"Renamed on its way\""));
  EXPECT_TRUE(WaitUntil([&] {
    return RowNamed(Window.ProjectsTree, "Renamed on its way") != nullptr &&
           RowNamed(Window.ProjectsTree, "Before the drop") == nullptr && Window.RunningCommands() == 0;
  }));
  EXPECT_EQ(Admin.Messages.size(), 2u) << Admin.Messages.back();
  EXPECT_FALSE(Window.HasKeptEdit());

  // Kept once more and refused at the next login: the edit is gone and the editor stays shut.
  Window.FOnEditProject = [&](QWidget*, TProject& Project, bool) {
    Opened.push_back(Project.FName);
    Project.FName = "Never saved";
    Window.Client().Disconnect();
    return true;
  };
  Row = RowNamed(Window.ProjectsTree, "Renamed on its way");
  ASSERT_NE(Row, nullptr);
  Window.ProjectsTree->clearSelection();
  Row->setSelected(true);
  Window.EditSelectedProject();
  ASSERT_TRUE(Window.HasKeptEdit());
  Admin.Answers = {QMessageBox::No};
  Admin.QueueLogin(Host(), "Admin", "tulip");
  Window.ShowLoginDialog();
  ASSERT_TRUE(WaitUntil([&] { return !Window.HasKeptEdit(); })) << Window.StatusText().toStdString();
  PumpFor(300);
  EXPECT_EQ(Opened.size(), 3u);
  EXPECT_EQ(RowNamed(Window.ProjectsTree, "Never saved"), nullptr);
}

// What a desktop program is expected to offer: buttons on every record page, Enter edits the selected record,
// the Delete key asks and deletes, and the "Server" menu has a mnemonic.
TEST_F(MainWindowTest, RecordPagesHaveButtonsAndKeys) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  EXPECT_EQ(Window.menuBar()->actions().front()->text(), "&Server");
  for (TNodeType Type : {ntUserRoles, ntUsers, ntSyncServers, ntProjects, ntEventTracks}) {
    Window.ShowPage(Type);
    std::vector<std::string> Captions;
    for (QPushButton* Button : Window.ActivePage()->findChildren<QPushButton*>())
      Captions.push_back(Button->text().toStdString());
    EXPECT_EQ(Captions,
              (std::vector<std::string>{Type == ntEventTracks ? "Add..." : "New...", "Edit...", "Delete..."}))
        << SheetNodeName(Type);
  }

  // The keys on a page whose actions have no shortcut of their own, then on the projects page.
  Window.ShowPage(ntUsers);
  QTreeWidgetItem* BuiltIn = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (BuiltIn = RowNamed(Window.UsersTree, "admin")) != nullptr; }));
  BuiltIn->setSelected(true);
  Window.UsersTree->setFocus();
  int UserEdits = 0;
  Window.FOnEditUser = [&](QWidget*, TUser&, bool, const TUserRoles&) {
    ++UserEdits;
    return false;
  };
  QTest::keyClick(Window.UsersTree, Qt::Key_Return);
  EXPECT_EQ(UserEdits, 1);
  // The built-in administrator cannot be deleted: the key asks nothing.
  QTest::keyClick(Window.UsersTree, Qt::Key_Delete);
  EXPECT_TRUE(Admin->Messages.empty());

  Window.ShowPage(ntProjects);
  Window.FOnEditProject = [](QWidget*, TProject& Project, bool) {
    Project.FName = "Keyed";
    return true;
  };
  Window.NewProject();
  QTreeWidgetItem* Keyed = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    for (int I = 0; I < Window.ProjectsTree->topLevelItemCount() && Keyed == nullptr; ++I)
      if (Window.ProjectsTree->topLevelItem(I)->text(1) == "Keyed")
        Keyed = Window.ProjectsTree->topLevelItem(I);
    return Keyed != nullptr;
  }));
  Window.ProjectsTree->clearSelection();
  Keyed->setSelected(true);
  Window.ProjectsTree->setFocus();
  std::vector<std::string> Edited;
  Window.FOnEditProject = [&](QWidget*, TProject& Project, bool) {
    Edited.push_back(Project.FName);
    return false;
  };
  QTest::keyClick(Window.ProjectsTree, Qt::Key_Return);
  EXPECT_EQ(Edited, std::vector<std::string>{"Keyed"});
  Admin->Answers = {QMessageBox::Yes};
  QTest::keyClick(Window.ProjectsTree, Qt::Key_Delete);
  ASSERT_FALSE(Admin->Messages.empty());
  EXPECT_EQ(Admin->Messages.back(), "Delete project \"Keyed\", are you sure?");
  EXPECT_TRUE(WaitUntil([&] {
    for (int I = 0; I < Window.ProjectsTree->topLevelItemCount(); ++I)
      if (Window.ProjectsTree->topLevelItem(I)->text(1) == "Keyed") return false;
    return true;
  }));
}

TEST_F(MainWindowTest, ARoleListArrivingWhileTheUserEditorIsOpenLeavesItsRolesWhole) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  int RoleLists = 0;
  Window.Client().EventLinks().Add(&RoleLists, [&](int Code, void*) {
    if (Code == bnRoleList) ++RoleLists;
  });
  Window.ShowPage(ntUsers);
  QTreeWidgetItem* BuiltIn = nullptr;
  ASSERT_TRUE(
      WaitUntil([&] { return (BuiltIn = RowNamed(Window.UsersTree, "admin")) != nullptr && RoleLists > 0; }));
  BuiltIn->setSelected(true);
  std::vector<int64_t> Opened, AfterReply;
  Window.FOnEditUser = [&](QWidget*, TUser& User, bool, const TUserRoles&) {
    Opened = User.RoleIDs();
    const int Before = RoleLists;
    Window.Client().RequestUserRoles();
    EXPECT_TRUE(WaitUntil([&] { return RoleLists > Before; }));
    AfterReply = User.RoleIDs();
    return false;
  };
  Window.EditSelectedUser();
  Window.Client().EventLinks().Remove(&RoleLists);
  EXPECT_EQ(Opened, std::vector<int64_t>{1});
  EXPECT_EQ(AfterReply, Opened);
}

TEST_F(MainWindowTest, SearchCriteriaBecomePacketElements) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  const auto Packet = [&] {
    TXMLUnicode Xml;
    Xml.CreateElement("getclips");
    Window.WriteSearchCriteria(Xml, 7);
    return Xml.SaveToString(false);
  };
  EXPECT_FALSE(Window.HasSearchCriteria());
  const std::string Empty = Packet();
  EXPECT_NE(Empty.find("startindex=\"7\""), std::string::npos) << Empty;
  EXPECT_EQ(Empty.find("<name>"), std::string::npos) << Empty;

  Window.Search.Name->setText(" clip1");
  Window.Search.DurationMin->setText("00:01:05");
  Window.Search.AddedMin->setText("01-02-2020");
  Window.Search.NeverExpires->setChecked(true);
  Window.Search.ExpiresMin->setText("01-02-2020");
  Window.Search.AudioChMin->setValue(2);
  EXPECT_FALSE(Window.Search.ExpiresMin->isEnabled());
  EXPECT_TRUE(Window.HasSearchCriteria());
  EXPECT_TRUE(Window.SearchTimer().isActive());
  const std::string Full = Packet();
  for (const char* Part :
       {"<name> clip1</name>", "<durmin>65</durmin>", "<datmin>01-02-2020 00:00:00</datmin>", "<noexpire",
        "<achmin>2</achmin>", "sortfield=\"\"", "sortdirasc=\"1\""})
    EXPECT_NE(Full.find(Part), std::string::npos) << Part << " in " << Full;
  EXPECT_EQ(Full.find("expmin"), std::string::npos) << Full;

  // The search itself: "clip1" matches clip1 and clip10 ... clip19 of clip00 ... clip23.
  Window.Search.DurationMin->clear();
  Window.Search.AddedMin->clear();
  Window.Search.ExpiresMin->clear();
  Window.Search.NeverExpires->setChecked(false);
  Window.Search.AudioChMin->setValue(0);
  Window.Search.Name->setText("clip1");
  Window.ShowPage(ntClips);
  ASSERT_TRUE(WaitUntil([&] {
    return Window.ClipModel().RootCount() == 10 && Admin->Cell(9, ccName) == "clip19";
  })) << Window.ClipModel().RootCount()
      << " " << Admin->Cell(0, ccName) << " " << Admin->Cell(9, ccName);
  Window.Search.Reset->click();
  EXPECT_FALSE(Window.HasSearchCriteria());
  ASSERT_TRUE(WaitUntil([&] { return Window.ClipModel().RootCount() == ClipCount; }));
}

// A date criterion is sent when it reads as a date; text that does not is marked on its edit, is not counted
// as a criterion, and holds back new searches (which would otherwise run without it) until it is mended or
// cleared.
TEST_F(MainWindowTest, UnreadableDatesAreMarkedAndHoldTheSearchBack) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  const auto Packet = [&] {
    TXMLUnicode Xml;
    Xml.CreateElement("getclips");
    Window.WriteSearchCriteria(Xml, 0);
    return Xml.SaveToString(false);
  };
  struct TCase {
    const char* Text;
    bool NeverExpires;
    bool Expiry;       // typed into "Expires Max" instead of "Added Min"
    const char* Sent;  // the element sent, or null for none
    bool Readable;
  } Cases[] = {
      {"01-02-2020", false, false, "<datmin>01-02-2020 00:00:00</datmin>", true},
      {"1-2-2020", false, false, "<datmin>01-02-2020 00:00:00</datmin>", true},
      {"1/2/2020", false, false, "<datmin>01-02-2020 00:00:00</datmin>", true},
      {"", false, false, nullptr, true},
      {"   ", false, false, nullptr, true},
      {"2020-02-01", false, false, nullptr, false},
      {"1-2-20", false, false, nullptr, false},
      {"31-02-2020", false, false, nullptr, false},
      {"yesterday", false, false, nullptr, false},
      {"03-04-2021", false, true, "<expmax>03-04-2021 00:00:00</expmax>", true},
      {"1-2-20", false, true, nullptr, false},
      // Never expiring leaves the expiry dates out, readable or not.
      {"1-2-20", true, true, nullptr, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Expiry ? "Expires Max " : "Added Min ") + "\"" + Case.Text + "\"" +
                 (Case.NeverExpires ? " never expiring" : ""));
    QLineEdit* Edit = Case.Expiry ? Window.Search.ExpiresMax : Window.Search.AddedMin;
    Window.Search.NeverExpires->setChecked(Case.NeverExpires);
    Edit->setText(Case.Text);
    const std::string Sent = Packet();
    if (Case.Sent != nullptr) {
      EXPECT_NE(Sent.find(Case.Sent), std::string::npos) << Sent;
    }
    for (const char* Element : {"<datmin", "<expmax"}) {
      if (Case.Sent == nullptr || std::string(Case.Sent).rfind(Element, 0) != 0) {
        EXPECT_EQ(Sent.find(Element), std::string::npos) << Sent;
      }
    }
    EXPECT_EQ(Window.SearchDatesReadable(), Case.Readable);
    EXPECT_EQ(Window.HasSearchCriteria(), Case.Sent != nullptr || Case.NeverExpires);
    // The edit itself is marked whenever its text is not a date, even while never expiring greys it out.
    const bool Marked = !Case.Readable || Case.NeverExpires;
    EXPECT_EQ(Edit->toolTip().isEmpty(), !Marked) << Edit->toolTip().toStdString();
    EXPECT_EQ(Edit->styleSheet().isEmpty(), !Marked);
    // A new search (typing's timer, Enter, a sort) clears the list and asks again only when every date reads.
    const uint32_t Generation = Window.Client().Cache().SearchID();
    Window.NewSearch();
    EXPECT_EQ(Window.Client().Cache().SearchID() != Generation, Case.Readable);
    Edit->clear();
    EXPECT_TRUE(Edit->toolTip().isEmpty());
    EXPECT_TRUE(Edit->styleSheet().isEmpty());
  }
  Window.Search.NeverExpires->setChecked(false);
  ASSERT_TRUE(Window.SearchDatesReadable());
}

// While an unreadable date holds a new search back, the list still shows the last search that ran, and
// whatever asks for more of that list (pages fetched by scrolling, a refresh after a change on the server,
// the matching subclips, the rows a group delete names by position) carries that search's criteria, not the
// panel's half-typed ones, which would merge another search's rows into it.
TEST_F(MainWindowTest, RequestsForTheListedRowsCarryTheCriteriaTheyWereFoundBy) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  // A short list, so that scrolling asks for pages of a few rows each.
  Window.ClipTree()->setFixedHeight(4 * ClipRowHeight);
  QApplication::processEvents();
  ASSERT_LT(Window.PageRows(), 10);
  Window.Search.Name->setText("clip1");
  ASSERT_TRUE(Admin->ShowClips(10));
  const auto Criteria = [&] {
    TXMLUnicode Xml;
    Xml.CreateElement("searchclips");
    Window.Client().OnAddSearchFields(Xml, 0);
    return Xml.SaveToString(false);
  };
  ASSERT_NE(Criteria().find("<name>clip1</name>"), std::string::npos) << Criteria();

  const uint32_t Listed = Window.Client().Cache().SearchID();
  Window.Search.Name->setText("clip2");
  Window.Search.AddedMin->setText("1-2-20");
  Window.NewSearch();
  ASSERT_EQ(Window.Client().Cache().SearchID(), Listed) << "the unreadable date holds the search back";
  const std::string Sent = Criteria();
  EXPECT_NE(Sent.find("<name>clip1</name>"), std::string::npos) << Sent;
  EXPECT_EQ(Sent.find("clip2"), std::string::npos) << Sent;

  // The rows scrolled to arrive, and they are the listed search's.
  ASSERT_EQ(Window.Client().Cache().GetItem(9), nullptr) << "the last rows are not fetched yet";
  Window.ClipTree()->scrollToBottom();
  ASSERT_TRUE(WaitUntil([&] {
    for (int Row = 0; Row < 10; ++Row)
      if (Admin->Cell(Row, ccName).empty()) return false;
    return true;
  }));
  EXPECT_EQ(Window.ClipModel().RootCount(), 10);
  for (int Row = 0; Row < 10; ++Row)
    EXPECT_EQ(Admin->Cell(Row, ccName), "clip1" + std::to_string(Row)) << Row;

  // A change on the server refreshes the list with its own search as well.
  Window.RefreshSearch();
  PumpFor(500);
  EXPECT_EQ(Window.ClipModel().RootCount(), 10);
  EXPECT_EQ(Admin->Cell(9, ccName), "clip19");

  // Mended, the held search runs and its criteria go with its pages.
  Window.Search.AddedMin->clear();
  ASSERT_TRUE(WaitUntil([&] { return Window.ClipModel().RootCount() == 4 && Admin->Cell(0, ccName) != ""; }));
  EXPECT_EQ(Admin->Cell(0, ccName), "clip20");
  EXPECT_NE(Criteria().find("<name>clip2</name>"), std::string::npos) << Criteria();
}

TEST_F(MainWindowTest, HeaderClicksSortByEveryColumnAndBack) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  ASSERT_TRUE(Admin->ShowClips(ClipCount));
  ASSERT_EQ(Admin->Cell(0, ccName), "clip00");
  QHeaderView* Header = Window.ClipTree()->header();
  for (int Column = 0; Column < ClipColumnCount; ++Column) {
    const std::string Before = Window.SortField();
    Header->sectionClicked(Column);
    const std::string Field = ClipColumnSortField(Column);
    if (Field.empty()) {
      EXPECT_EQ(Window.SortField(), Before) << ClipColumnHeader(Column) << " does not sort";
      continue;
    }
    EXPECT_EQ(Window.SortField(), Field);
    EXPECT_TRUE(Window.SortDirAsc());
    // The list is searched again from an empty list and fills up.
    ASSERT_TRUE(WaitUntil([&] {
      return Window.ClipModel().RootCount() == ClipCount && Admin->Cell(0, ccName) != "";
    })) << Field;
  }
  // The order itself, for the columns whose values differ from clip to clip: the first row ascending and
  // descending.
  // (The clips share their other sortable values, and "Unique ID" does not sort.)
  struct TOrder {
    int Column;
    std::string FirstAscending, FirstDescending;
  } Orders[] = {{ccName, "clip00", "clip23"}, {ccRecallID, "clip00", "clip23"}};
  for (const TOrder& Order : Orders) {
    SCOPED_TRACE(ClipColumnHeader(Order.Column));
    if (Window.SortField() == ClipColumnSortField(Order.Column))
      Header->sectionClicked(Order.Column == ccName ? ccRecallID : ccName);
    Header->sectionClicked(Order.Column);
    ASSERT_TRUE(Window.SortDirAsc());
    EXPECT_TRUE(WaitUntil([&] { return Admin->Cell(0, ccName) == Order.FirstAscending; }))
        << Admin->Cell(0, ccName);
    Header->sectionClicked(Order.Column);
    ASSERT_FALSE(Window.SortDirAsc());
    EXPECT_TRUE(WaitUntil([&] { return Admin->Cell(0, ccName) == Order.FirstDescending; }))
        << Admin->Cell(0, ccName);
  }

  if (Window.SortField() == ClipColumnSortField(ccName)) Header->sectionClicked(ccRecallID);
  Header->sectionClicked(ccName);
  ASSERT_TRUE(WaitUntil([&] { return Admin->Cell(0, ccName) == "clip00"; }));
  Header->sectionClicked(ccName);
  EXPECT_FALSE(Window.SortDirAsc());
  ASSERT_TRUE(WaitUntil([&] { return Admin->Cell(0, ccName) == "clip23"; }));
  Header->sectionClicked(ccName);
  EXPECT_TRUE(Window.SortDirAsc());
  ASSERT_TRUE(WaitUntil([&] { return Admin->Cell(0, ccName) == "clip00"; }));
  EXPECT_EQ(Admin->Cell(0, ccNumber), "1");
  EXPECT_EQ(Admin->Cell(1, ccInPoint).size(), 11u);
}

// A user without the administration right sees the server's settings but can change none of them: the
// server would drop the update while the page showed it as saved.
TEST_F(MainWindowTest, TheServerPageIsReadOnlyWithoutTheAdministrationRight) {
  const TCommandResult Role = AddRole(Clips->Server.Port(), "Readers", mrDelete);
  ASSERT_GT(Role.Result, 0);
  ASSERT_GT(AddUser(Clips->Server.Port(), "reader", "pw", {Role.Result}).Result, 0);
  for (const bool IsAdmin : {true, false}) {
    SCOPED_TRACE(IsAdmin ? "administrator" : "reader");
    auto User = IsAdmin ? LoggedIn() : LoggedIn("reader", "pw");
    TfrmMain& Window = User->Window;
    Window.ShowPage(ntServer);
    EXPECT_FALSE(Window.Server.Version->text().isEmpty()) << "the settings are shown";
    EXPECT_EQ(Window.Server.Name->isReadOnly(), !IsAdmin);
    EXPECT_EQ(Window.Server.StorageFolder->isReadOnly(), !IsAdmin);
    EXPECT_EQ(Window.Server.Port->isReadOnly(), !IsAdmin);
    EXPECT_EQ(Window.Server.EnableHTTP->isEnabled(), IsAdmin);
    EXPECT_EQ(Window.Server.DuplicateMode->isEnabled(), IsAdmin);
    EXPECT_EQ(Window.Server.OK->isVisible(), IsAdmin);
    // A change made anyway (here by the program) is neither offered for saving nor saved.
    const QString Name = Window.Server.Name->text();
    Window.Server.Name->setText(Name + " changed");
    EXPECT_EQ(Window.Server.OK->isEnabled(), IsAdmin);
    Window.Server.Name->setText(Name);
    Window.Server.Port->setValue(Window.Server.Port->value() + 1);
    if (!IsAdmin) {
      const size_t Before = User->Messages.size();
      Window.ServerSettingsOK();
      EXPECT_EQ(User->Messages.size(), Before) << "no restart warning for a save that cannot happen";
    }
  }
}

// The search panel offers the server's projects to every user, not only to those who may manage projects.
TEST_F(MainWindowTest, EveryUserIsOfferedTheProjectsToSearchIn) {
  {
    auto Admin = LoggedIn();
    Admin->Window.ShowPage(ntProjects);
    Admin->Window.FOnEditProject = [](QWidget*, TProject& Project, bool) {
      Project.FName = "Offered to all";
      return true;
    };
    Admin->Window.NewProject();
    ASSERT_TRUE(WaitUntil([&] { return Admin->Window.RunningCommands() == 0; }));
  }
  const TCommandResult Role = AddRole(Clips->Server.Port(), "Searchers", mrTrim);
  ASSERT_GT(Role.Result, 0);
  ASSERT_GT(AddUser(Clips->Server.Port(), "searcher", "pw", {Role.Result}).Result, 0);
  for (const char* Login : {"Admin", "searcher"}) {
    SCOPED_TRACE(Login);
    auto User = LoggedIn(Login, std::string(Login) == "Admin" ? "tulip" : "pw");
    User->Window.ShowPage(ntClips);
    EXPECT_TRUE(WaitUntil([&] { return User->Window.Search.Project->findText("Offered to all") > 0; }))
        << User->Window.Search.Project->count() << " " << User->Window.StatusText().toStdString();
  }
}

TEST_F(MainWindowTest, ServerSettingsAreValidatedAndSaved) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  Window.ShowPage(ntServer);
  EXPECT_FALSE(Window.Server.OK->isEnabled());
  EXPECT_EQ(Window.Server.UniqueID->text().size(), 31);
  Window.Server.Name->setText("   ");
  EXPECT_FALSE(Window.Server.OK->isEnabled()) << "a name of spaces cannot be saved";
  Window.Server.Name->setText("Studio 4");
  EXPECT_TRUE(Window.Server.OK->isEnabled());
  Window.Server.Location->setText("Basement");
  Window.Server.Duplicates->setChecked(true);
  EXPECT_EQ(Window.Server.DuplicateCaption->text(), "On duplicate recall ID (in same project):");
  Window.Server.Port->setValue(Window.Server.Port->value() + 1);
  Window.ServerSettingsOK();
  EXPECT_EQ(Admin->Messages,
            std::vector<std::string>{"Please restart the Vidarc to apply the new server port."});
  EXPECT_FALSE(Window.Server.OK->isEnabled());

  // Another manager sees the settings the server now keeps (the command is not waited for).
  ASSERT_TRUE(WaitUntil([&] {
    auto Other = ConnectAs(Clips->Server.Port());
    if (!Other || Other->ServerInfo() == nullptr) return false;
    TXMLUnicode& Xml = Other->ServerInfo()->Data();
    Xml.SetRoot();
    return Xml.TextByName("name").AsString() == "Studio 4";
  }));
  auto Again = LoggedIn();
  Again->Window.ShowPage(ntServer);
  EXPECT_EQ(Again->Window.Server.Name->text(), "Studio 4");
  EXPECT_EQ(Again->Window.Server.Location->text(), "Basement");
  EXPECT_TRUE(Again->Window.Server.Duplicates->isChecked());

  // Turning duplicates off asks first; No keeps them.
  Again->Answers.push_back(QMessageBox::No);
  Again->Window.Server.Duplicates->setChecked(false);
  EXPECT_TRUE(Again->Window.Server.Duplicates->isChecked());
  ASSERT_FALSE(Again->Messages.empty());
  EXPECT_EQ(Again->Messages.back().rfind("Are you sure you want to disable duplicate Recall ID's?", 0), 0u);
  // Cancel asks and reloads.
  Again->Window.Server.Location->setText("Attic");
  Again->Answers.push_back(QMessageBox::Yes);
  Again->Window.ServerSettingsCancel();
  EXPECT_EQ(Again->Window.Server.Location->text(), "Basement");
  // The port goes back for the other tests.
  Again->Window.Server.Port->setValue(Clips->Server.Port());
  Again->Window.ServerSettingsOK();
}

TEST_F(MainWindowTest, ChangesOfAnotherClientAppear) {
  auto Admin = LoggedIn();
  ASSERT_TRUE(Admin->ShowClips(ClipCount));
  TClipUpload Upload;
  Upload.MediaFile = Files.File("new.avi");
  ASSERT_TRUE(WriteWholeFile(Upload.MediaFile, std::string(4096, 'n')));
  Upload.FileName = "aaa-new";
  const std::string GUID = UploadClip(Clips->Server.Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  ASSERT_TRUE(WaitUntil([&] { return Admin->Cell(0, ccName) == "aaa-new"; }));
  EXPECT_EQ(Admin->Window.ClipModel().RootCount(), ClipCount + 1);
  EXPECT_EQ(Admin->PageNames().front(), "Clips (" + std::to_string(ClipCount + 1) + ")");

  // Deleted from the window: a question, a progress dialog while the server works, the row gone.
  Admin->Window.ClipModel().ClearSelection();
  Admin->Window.ClipModel().SetSelected(Admin->Window.ClipModel().RootNode(0), true);
  Admin->Answers.push_back(QMessageBox::Yes);
  const int DialogsBefore = Admin->Window.ProgressDialogsShown();
  Admin->Window.DeleteSelectedClips();
  ASSERT_TRUE(WaitUntil([&] {
    return Admin->Cell(0, ccName) == "clip00" && Admin->Window.ClipModel().RootCount() == ClipCount;
  }));
  // The delete of one clip may end, and its dialog close, between two looks: counted, not watched.
  EXPECT_EQ(Admin->Window.ProgressDialogsShown() - DialogsBefore, 1);
  EXPECT_TRUE(WaitUntil([&] { return Admin->Window.OpenProgressDialogs() == 0; }));
}

TEST_F(MainWindowTest, ProgressDialogsFollowTheGroupDeleteAndCancelWhenClosedEarly) {
  auto Admin = LoggedIn();
  TfrmMain& Window = Admin->Window;
  // The client's notifications as the server's status packets make them; the texts are no GUIDs, so the
  // server logs each cancel it receives.
  const auto Notify = [&](int State, TActionInfo Info) { Window.Client().EventLinks().Notify(State, &Info); };
  Notify(bnGroupDeletePrepared, {"early"});
  TActionProgressDialog* Dialog = Window.ProgressDialog("early");
  ASSERT_NE(Dialog, nullptr);
  EXPECT_TRUE(Dialog->isVisible());
  Notify(bnGroupDeleteClips, {"early", false, 3, 10});
  Notify(bnGroupDeleteSubClips, {"early", false, 0, 0});
  EXPECT_EQ(Dialog->lblStatus->text(), "Deleting...");
  EXPECT_EQ(Dialog->lblClips->text(), "3 of 10");
  EXPECT_EQ(Dialog->pbClips->value(), 3);
  EXPECT_EQ(Dialog->lblSubClips->text(), "None");
  Dialog->close();
  EXPECT_EQ(Window.OpenProgressDialogs(), 0);
  EXPECT_TRUE(Clips->Server.WaitForLog("groupdeletecancel ignored: \"early\"", 5000));

  // A failed delete is done: its dialog stays with its status, and closing it cancels nothing.
  Notify(bnGroupDeletePrepared, {"failed"});
  Notify(bnGroupDeleteResult, {"failed", false});
  Dialog = Window.ProgressDialog("failed");
  ASSERT_NE(Dialog, nullptr);
  EXPECT_EQ(Dialog->lblStatus->text(), "Failed");
  EXPECT_TRUE(Dialog->ActionDone());
  Dialog->close();
  PumpFor(500);
  EXPECT_EQ(Window.OpenProgressDialogs(), 0);
  EXPECT_EQ(Clips->Server.CountLog("groupdeletecancel ignored: \"failed\""), 0u);
}

TEST_F(MainWindowTest, ThumbnailHintPlaysTheFlipBook) {
  auto Admin = LoggedIn();
  ASSERT_TRUE(Admin->ShowClips(ClipCount));
  QTreeView* Tree = Admin->Window.ClipTree();
  const QRect Cell = Tree->visualRect(Admin->Window.ClipModel().index(0, ccThumbnail));
  ASSERT_TRUE(Cell.isValid());
  QMouseEvent Move(QEvent::MouseMove, QPointF(Cell.center()),
                   QPointF(Tree->viewport()->mapToGlobal(Cell.center())), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(Tree->viewport(), &Move);
  const QLabel* Hint = Admin->Window.Hint();
  ASSERT_TRUE(Hint->isVisible());
  EXPECT_EQ(Hint->pixmap().size(), QSize(4, 4)) << "the thumbnail at its own size";
  // After a second over the picture the flip book is asked for, then its frames take turns.
  ASSERT_TRUE(WaitUntil([&] { return Hint->pixmap().size() == QSize(8, 6); }, 5000));
  std::set<QRgb> Shown;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Shown.insert(Hint->pixmap().toImage().pixel(0, 0));
        return Shown.size() == Clips->FlipBookFrames.size();
      },
      5000));
  QMouseEvent Away(QEvent::MouseMove, QPointF(2, Cell.center().y()),
                   QPointF(Tree->viewport()->mapToGlobal(QPoint(2, Cell.center().y()))), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(Tree->viewport(), &Away);
  EXPECT_FALSE(Hint->isVisible());
}

TEST_F(MainWindowTest, ColumnLayoutAndLoginAreKeptInConfigDat) {
  const std::string File = Files.File("layout/config.dat");
  {
    TScriptedWindow Window(File);
    Window.QueueLogin(Host(), "Admin", "tulip", true);
    ASSERT_TRUE(Window.WaitLoggedIn());
    QHeaderView* Header = Window.Window.ClipTree()->header();
    Header->resizeSection(ccName, 321);
    Header->moveSection(Header->visualIndex(ccRecallID), 2);
  }
  TScriptedWindow Again(File);
  ASSERT_TRUE(WaitUntil([&] { return Again.LoginDialogs == 1; }));
  EXPECT_EQ(Again.Offered.Hosts.front(), Host());
  EXPECT_EQ(Again.Offered.UserName, "Admin");
  EXPECT_EQ(Again.Offered.Password, PasswordDigest("tulip"));
  EXPECT_EQ(Again.Offered.PasswordPlaceholder, PasswordDigest("tulip").substr(0, 15));
  QHeaderView* Header = Again.Window.ClipTree()->header();
  EXPECT_EQ(Header->sectionSize(ccName), 321);
  EXPECT_EQ(Header->visualIndex(ccRecallID), 2);
  // The saved digest logs in untouched.
  Again.QueueLogin(Host(), "Admin", "");
  Again.Window.ShowLoginDialog();
  EXPECT_TRUE(Again.WaitLoggedIn());
}

// The wipe's answer is held back by a relay, as a wipe of a large catalogue takes its time: meanwhile the
// window's event loop runs on and its requests leave at once.
TEST(MainWindowWipeTest, WipeAsksTwiceThenEmptiesTheCatalogue) {
  constexpr int HoldMs = 2000;
  TClipServer Small;
  ASSERT_TRUE(Small.Start(3));
  TAnswerHoldingRelay Relay(Small.Server.Port(), "success", HoldMs);
  ASSERT_NE(Relay.Port(), 0);
  TTempDir Files;
  TScriptedWindow Admin(Files.File("config.dat"));
  Admin.QueueLogin("127.0.0.1:" + std::to_string(Relay.Port()), "Admin", "tulip");
  ASSERT_TRUE(Admin.WaitLoggedIn());
  ASSERT_TRUE(Admin.ShowClips(3));
  Admin.Answers = {QMessageBox::Yes, QMessageBox::Cancel};
  Admin.Window.WipeDatabase();
  ASSERT_EQ(Admin.Messages.size(), 2u);
  EXPECT_EQ(Admin.Messages[0].rfind("Are you sure you want to permanently delete ALL clips", 0), 0u);
  EXPECT_EQ(Admin.Messages[1], "Are you really sure?\nAll clips are about to be deleted!");
  PumpFor(300);
  EXPECT_EQ(Admin.Window.ClipModel().RootCount(), 3);

  Admin.Answers = {QMessageBox::Yes, QMessageBox::Yes};
  const int HeldBefore = Relay.Held();
  const TClock::time_point Wiping = TClock::now();
  Admin.Window.WipeDatabase();
  // The window goes on while the server wipes.
  EXPECT_LT(Ms(TClock::now() - Wiping), 100) << "the window waited for the wipe";
  EXPECT_EQ(Admin.Window.RunningCommands(), 1);
  const size_t Asked = Admin.Messages.size();
  ASSERT_TRUE(WaitUntil([&] { return Relay.Held() > HeldBefore; }, 60000));
  const TClock::time_point HeldAt = TClock::now();
  TLoopLateness Loop;
  const size_t PagesBefore = Relay.Arrivals("searchclips").size();
  const TClock::time_point Sent = TClock::now();
  ASSERT_TRUE(Admin.Window.Client().RequestClipSearch(0));
  EXPECT_LT(Ms(TClock::now() - Sent), 100);
  ASSERT_TRUE(WaitUntil([&] { return Relay.Arrivals("searchclips").size() > PagesBefore; }, 2000));
  EXPECT_LT(Ms(Relay.Arrivals("searchclips").back() - Sent), 100);
  EXPECT_EQ(Admin.Window.RunningCommands(), 1) << "the wipe's answer is still held";
  ASSERT_TRUE(WaitUntil([&] { return Admin.Window.RunningCommands() == 0; }, HoldMs + 60000));
  Loop.Tick.stop();
  EXPECT_GE(Ms(TClock::now() - HeldAt), HoldMs - 500);
  EXPECT_LT(Loop.LongestGap, 100);
  EXPECT_EQ(Admin.Messages.size(), Asked) << "the wipe reported " << Admin.Messages.back();
  ASSERT_TRUE(WaitUntil([&] { return Admin.PageNames().front() == "Clips (0)"; }, 60000));
  ASSERT_TRUE(WaitUntil([&] { return Admin.Window.ClipModel().RootCount() == 0; }));
}

}  // namespace
