// Screenshots of every page of the manager's window against the server program holding a few hundred clips
// with thumbnails. Runs only when LMV_MANAGER_SCREENSHOTS names the folder for the pictures, under a display
// (xvfb-run) with QT_QPA_PLATFORM=xcb, so that a person can look at them:
//   xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb LMVIDARC_BIN=build/bin
//     LMV_MANAGER_SCREENSHOTS=build/manager-screenshots build/tests-bin/lmMainWindowScreens_test
//   (one command line)
// With LMV_MANAGER_LARGE_FONT=1 the window uses a font half as large again (a user's large-font setting).
#include <QApplication>
#include <QBuffer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "lmMainWindowSupport.h"
#include "lmTessarinTriggerEvent.h"

namespace {

constexpr int ClipCount = 240;

// A 160 x 90 picture: a colour per clip, bars and the clip's number, like a recorded frame's miniature.
std::string Thumbnail(int Index) {
  QImage Image(160, 90, QImage::Format_ARGB32);
  const QColor Base = QColor::fromHsv((Index * 37) % 360, 160, 200);
  QPainter Painter(&Image);
  QLinearGradient Gradient(0, 0, 160, 90);
  Gradient.setColorAt(0, Base.lighter(140));
  Gradient.setColorAt(1, Base.darker(180));
  Painter.fillRect(Image.rect(), Gradient);
  for (int Bar = 0; Bar < 7; ++Bar)
    Painter.fillRect(10 + Bar * 20, 60, 18, 22, QColor::fromHsv(Bar * 50, 200, 230));
  Painter.setPen(Qt::white);
  QFont Font = Painter.font();
  Font.setPixelSize(28);
  Font.setBold(true);
  Painter.setFont(Font);
  Painter.drawText(QRect(0, 8, 160, 40), Qt::AlignCenter, QString::number(Index));
  Painter.end();
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  Image.save(&Buffer, "JPEG", 85);
  return Bytes.toStdString();
}

bool Save(TfrmMain& Window, const std::string& Folder, const std::string& Name) {
  PumpFor(600);
  return Window.grab().save(QString::fromStdString(Folder + "/" + Name + ".png"));
}

TEST(MainWindowScreens, EveryPage) {
  const char* Folder = std::getenv("LMV_MANAGER_SCREENSHOTS");
  if (Folder == nullptr || *Folder == 0) GTEST_SKIP() << "LMV_MANAGER_SCREENSHOTS is not set";
  std::filesystem::create_directories(Folder);
  TServerProcess Server;
  ASSERT_TRUE(Server.Start()) << Server.LastError();
  const uint16_t Port = Server.Port();
  auto Admin = ConnectAs(Port);
  ASSERT_NE(Admin, nullptr);
  for (const char* Project : {"News", "Sport", "Weather"})
    SendAndParseResult(*Admin, MakePacket("updateproject", {{"name", Project}}));
  TTempDir Files;
  const std::string Media = Files.File("media.avi");
  ASSERT_TRUE(WriteWholeFile(Media, std::string(1536 * 1024, 'm')));
  std::vector<std::string> Frames;
  for (int I = 0; I < 6; ++I)
    Frames.push_back(EncodeImage(80, 45, "PNG", [I](int X, int) {
      return qRgba((X * 3 + I * 40) % 256, 60 * (I % 4), 200 - I * 30, 255);
    }));
  static const char* const Names[] = {"Opening titles", "Interview", "Goal replay",      "Weather map",
                                      "Studio wide",    "Crowd",     "Press conference", "Traffic cam"};
  static const char* const Projects[] = {"News", "Sport", "Weather", ""};
  for (int I = 0; I < ClipCount; ++I) {
    TClipUpload Upload;
    Upload.MediaFile = Media;
    Upload.FileName = std::string(Names[I % 8]) + " " + std::to_string(I);
    Upload.RecallID = "R" + std::to_string(1000 + I);
    Upload.Project = Projects[I % 4];
    Upload.Duration = 250 + I * 13;
    Upload.Thumbnail = Thumbnail(I);
    Upload.FlipBook = FlipBookBytes(2, Frames);
    ASSERT_FALSE(UploadClip(Port, Upload).empty());
  }
  const TCommandResult Role = AddRole(Port, "Editors", 2 | 4);
  AddUser(Port, "ed", "pw", {Role.Result});
  AddUser(Port, "producer", "pw", {Role.Result});
  TSyncServerEntry Peer;
  Peer.Name = "Backup store";
  Peer.Port = 9;
  Peer.Login = "sync";
  Peer.Password = "pw";
  Peer.Enabled = false;
  Peer.Description = "Second building";
  UpdateSyncServer(Port, Peer);

  const char* LargeFont = std::getenv("LMV_MANAGER_LARGE_FONT");
  if (LargeFont != nullptr && *LargeFont != 0 && *LargeFont != '0') {
    QFont Large = QApplication::font();
    if (Large.pointSizeF() > 0)
      Large.setPointSizeF(Large.pointSizeF() * 1.5);
    else
      Large.setPixelSize(Large.pixelSize() * 3 / 2);
    QApplication::setFont(Large);
  }
  TTempDir Config;
  TScriptedWindow Window(Config.File("config.dat"));
  Window.Window.resize(1500, 900);
  Window.QueueLogin("127.0.0.1:" + std::to_string(Port), "Admin", "tulip");
  ASSERT_TRUE(Window.WaitLoggedIn());
  TEventTrack Track;
  Track.FName = "Goal lights";
  Track.FDescription = "Flash the studio lights";
  Track.AddAction(detTriggerEvent).SetName("Lights on");
  Window.Window.Client().SaveEventTrack(Track);

  const std::string Out = Folder;
  ASSERT_TRUE(Save(Window.Window, Out, "1-server-settings"));
  ASSERT_TRUE(Window.ShowClips(ClipCount));
  ASSERT_TRUE(Save(Window.Window, Out, "2-clips"));
  Window.Window.ClipTree()->horizontalScrollBar()->setValue(900);
  ASSERT_TRUE(Save(Window.Window, Out, "3-clips-right-columns"));
  Window.Window.ClipTree()->horizontalScrollBar()->setValue(0);
  Window.Window.Search.Name->setText("goal");
  ASSERT_TRUE(WaitUntil([&] { return Window.Window.ClipModel().RootCount() == ClipCount / 8; }));
  ASSERT_TRUE(Save(Window.Window, Out, "4-clips-search"));
  // A date being typed that is not one yet: marked, the list keeps the last search and scrolls through it.
  Window.Window.Search.AddedMin->setText("2020-02-01");
  PumpFor(500);
  Window.Window.ClipTree()->scrollToBottom();
  ASSERT_TRUE(Save(Window.Window, Out, "4b-clips-unreadable-date"));
  Window.Window.Search.AddedMin->clear();
  // What the user is told when an editor's save is lost with the connection, and asked at the next login.
  for (const auto& [Name, Icon, Text, Buttons] :
       {std::tuple{"4c-kept-edit-warning", QMessageBox::Warning, std::string(TfrmMain::KeptEditText),
                   QMessageBox::StandardButtons(QMessageBox::Ok)},
        std::tuple{"4d-kept-edit-question", QMessageBox::Question,
                   TfrmMain::KeptEditQuestion("the project \"Evening news\""),
                   QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No)}}) {
    QMessageBox Box(Icon, Window.Window.windowTitle(), QString::fromStdString(Text), Buttons, &Window.Window);
    Box.show();
    PumpFor(300);
    ASSERT_TRUE(Box.grab().save(QString::fromStdString(Out + "/" + Name + ".png")));
  }
  const std::pair<TNodeType, const char*> Pages[] = {{ntProjects, "5-projects"},
                                                     {ntUserRoles, "6-user-roles"},
                                                     {ntUsers, "7-users"},
                                                     {ntSyncServers, "8-sync-servers"},
                                                     {ntTransferStatus, "9-transfer-status"},
                                                     {ntEventTracks, "10-event-tracks"}};
  for (const auto& [Page, Name] : Pages) {
    Window.Window.ShowPage(Page);
    PumpFor(800);
    ASSERT_TRUE(Save(Window.Window, Out, Name));
  }
}

}  // namespace
