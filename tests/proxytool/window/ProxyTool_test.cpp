/*
 * Drives the proxy generator window end to end on Qt's offscreen platform, using a fake ffmpeg
 * script and small AVI clips written into a temporary storage folder. A global environment creates
 * the single QApplication and moves the user config folder into a temporary directory. Each
 * fixture then clears the stored settings and seeds them so the window starts with the fake
 * program, the fixture's storage root and two threads. Tests click the buttons and poll with
 * WaitUntil while Qt events run. They then check the tree rows, labels, output files, the fake log
 * and the saved settings.
 */
#include "ProxyTool.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "../lmAviBuilder.h"
#include "../lmFakeFFmpeg.h"
#include "lmvTestSupport.h"

namespace fs = std::filesystem;

namespace {

// The application object lives for the whole program; settings go to a temporary folder.
class TQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // a screenshot run under Xvfb sets it to xcb
    ::setenv("XDG_CONFIG_HOME", FConfig.Path().c_str(), 1);
    // These are static because QApplication keeps referring to argc and argv for its whole life,
    // which outlasts this call.
    static int Argc = 1;
    static char Name[] = "ProxyTool_test";
    static char* Argv[] = {Name, nullptr};
    FApplication = std::make_unique<QApplication>(Argc, Argv);
  }
  // Destroys the application at the end of the whole run, once, rather than per test.
  void TearDown() override { FApplication.reset(); }

 private:
  TTempDir FConfig;
  std::unique_ptr<QApplication> FApplication;
};
// The namespace-scope initializer registers the environment before any test runs, and gtest takes
// ownership of it.
const auto* const Environment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

// Polls every 20 ms. QTest::qWait processes events and timers in between, so the window's signals
// are delivered while waiting. After the timeout (20 s by default) the condition gets one last
// check, whose result is returned.
bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 20000) {
  for (int Waited = 0; Waited < TimeoutMs; Waited += 20) {
    if (Condition()) return true;
    QTest::qWait(20);
  }
  return Condition();
}

class ProxyToolWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = FDir.Path() + "/storage/";
    ::setenv("FAKE_LOG", FDir.File("log").c_str(), 1);
    // Clearing these settings first removes whatever an earlier test's window saved, since every
    // test shares the redirected config folder.
    QSettings Settings(QSettings::IniFormat, QSettings::UserScope, "quillon", "lmVidarcProxyTool");
    Settings.clear();
    Settings.setValue("config/ffmpeg", QString::fromStdString(WriteFakeFFmpeg(FDir)));
    Settings.setValue("config/storage", QString::fromStdString(FRoot));
    Settings.setValue("config/threads", 2);
  }
  void AddClip(const std::string& Name, uint32_t Frames) {
    fs::create_directories(FRoot + "Clips/0");
    TAviSpec Spec;
    Spec.TotalFrames = Frames;
    // A name like "1-a" gives "1-a-00000001-0000-4000-8000-000000000000.avi". The name's first
    // character becomes the last digit of the first group, the id whose proxy the tests look for
    // under Proxies/0.
    WriteWholeFile(
        FRoot + "Clips/0/" + Name + "-0000000" + Name.substr(0, 1) + "-0000-4000-8000-000000000000.avi",
        TAviBuilder::Build(Spec).Bytes);
  }
  template <typename T>
  T* Find(QWidget& Window, const char* Name) {
    T* Widget = Window.findChild<T*>(Name);
    // A missing widget records a failure naming it, and the test carries on with the null pointer.
    EXPECT_NE(Widget, nullptr) << Name;
    return Widget;
  }
  TTempDir FDir;
  std::string FRoot;
};

// Three clips and two threads. At 400 frames 0.05 s apart both jobs run for about 20 s, so the
// third clip is still queued when Stop is pressed.
TEST_F(ProxyToolWindowTest, StartShowsOneRowPerTranscodeAndStopReturnsToIdle) {
  ::setenv("FAKE_FRAMES", "400", 1);
  ::setenv("FAKE_DELAY", "0.05", 1);
  // A clip with 0 frames has no known length, and its row is expected to show "Length unknown".
  AddClip("1-unknown-length", 0);
  AddClip("2-slow-clip", 250);
  AddClip("3-waiting", 250);
  TfrmProxyTool Window;
  Window.show();
  EXPECT_EQ(Window.windowTitle(), "Lumora Vidarc Proxy Generator");
  EXPECT_EQ(Window.size(), QSize(922, 348));
  auto* Tree = Find<QTreeWidget>(Window, "StatusTree");
  auto* Completed = Find<QLabel>(Window, "lblCompleted");
  auto* Generate = Find<QPushButton>(Window, "btnGenerate");
  auto* Stop = Find<QPushButton>(Window, "btnStop");
  EXPECT_EQ(Find<QLineEdit>(Window, "editStorage")->text().toStdString(), FRoot);
  EXPECT_EQ(Find<QSpinBox>(Window, "SpinThreads")->value(), 2);
  EXPECT_EQ(Completed->text(), "Not running");
  EXPECT_FALSE(Stop->isEnabled());

  Generate->click();
  // Waits until both running jobs have rows and both show a number above 2 in column 5, so the
  // columns have been refreshed a few times.
  ASSERT_TRUE(WaitUntil([&] {
    return Tree->topLevelItemCount() == 2 && Tree->topLevelItem(0)->text(5).toInt() > 2 &&
           Tree->topLevelItem(1)->text(5).toInt() > 2;
  }));
  EXPECT_EQ(Completed->text(), "0 / 3");
  EXPECT_FALSE(Generate->isEnabled());
  EXPECT_TRUE(Stop->isEnabled());
  QStringList Progress, Names;
  // Column 0 numbers the rows from 1, column 2 is a size in KB or B, and column 4 a time as mm:ss.
  // Column 6 is either "Length unknown" or a percentage with one decimal.
  for (int Row = 0; Row < 2; ++Row) {
    QTreeWidgetItem* Item = Tree->topLevelItem(Row);
    EXPECT_EQ(Item->text(0), QString::number(Row + 1));
    EXPECT_TRUE(Item->text(2).endsWith(" KB") || Item->text(2).endsWith(" B")) << Item->text(2).toStdString();
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d$").match(Item->text(4)).hasMatch());
    Names << Item->text(1);
    Progress << Item->text(6);
  }
  // The test does not rely on which job got which row, so names are compared after sorting.
  Names.sort();
  EXPECT_TRUE(Names[0].startsWith("1-unknown-length")) << Names.join(",").toStdString();
  EXPECT_TRUE(Names[1].startsWith("2-slow-clip"));
  EXPECT_TRUE(Progress.contains("Length unknown")) << Progress.join(",").toStdString();
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d%$").match(Progress.filter("%").value(0)).hasMatch());

  // Setting LMV_PROXYTOOL_SCREENSHOT to a file path saves a picture of the window. The short wait
  // lets it repaint first.
  if (const char* Shot = std::getenv("LMV_PROXYTOOL_SCREENSHOT")) {
    QTest::qWait(300);
    EXPECT_TRUE(Window.grab().save(Shot));
  }

  // Stop takes effect before click returns. The pool is gone, the rows are cleared, clip 1's
  // partial _temp.webm is removed and the third job never started.
  Stop->click();
  EXPECT_EQ(Window.Pool(), nullptr);
  EXPECT_EQ(Tree->topLevelItemCount(), 0);
  EXPECT_EQ(Completed->text(), "Not running");
  EXPECT_TRUE(Generate->isEnabled());
  EXPECT_FALSE(Stop->isEnabled());
  EXPECT_FALSE(fs::exists(FRoot + "Proxies/0/00000001-0000-4000-8000-000000000000_temp.webm"));
  EXPECT_EQ(ReadFakeLog(FDir.File("log")).size(), 2u);  // the third file never started
}

TEST_F(ProxyToolWindowTest, AFinishedRunEndsIdleAndClosingSavesTheSettings) {
  ::setenv("FAKE_FRAMES", "2", 1);
  ::setenv("FAKE_DELAY", "0.01", 1);
  AddClip("1-a", 10);
  AddClip("2-b", 10);
  auto Window = std::make_unique<TfrmProxyTool>();
  Window->show();
  // These options differ from the seeded settings, so reading them back after close shows the
  // window wrote them.
  Find<QCheckBox>(*Window, "cbForceAll")->setChecked(true);
  Find<QSpinBox>(*Window, "SpinThreads")->setValue(3);
  Find<QPushButton>(*Window, "btnGenerate")->click();
  ASSERT_TRUE(WaitUntil([&] { return Window->Pool() == nullptr; }));
  EXPECT_TRUE(Find<QPushButton>(*Window, "btnGenerate")->isEnabled());
  EXPECT_TRUE(fs::exists(FRoot + "Proxies/0/00000001-0000-4000-8000-000000000000.webm"));
  EXPECT_TRUE(fs::exists(FRoot + "Proxies/0/00000002-0000-4000-8000-000000000000.webm"));
  // Closing stores the options and the window position, read back here through the same settings
  // file.
  Window->close();
  QSettings Settings(QSettings::IniFormat, QSettings::UserScope, "quillon", "lmVidarcProxyTool");
  EXPECT_TRUE(Settings.value("config/forceall").toBool());
  EXPECT_EQ(Settings.value("config/threads").toInt(), 3);
  EXPECT_EQ(Settings.value("config/storage").toString().toStdString(), FRoot);
  EXPECT_TRUE(Settings.contains("VidarcProxy/Left"));
}

TEST_F(ProxyToolWindowTest, AStorageFolderWithoutClipsIsRefused) {
  TfrmProxyTool Window;
  Window.show();
  Find<QLineEdit>(Window, "editStorage")->setText(QString::fromStdString(FDir.File("elsewhere")));
  QString Shown;
  // The message box is modal, so the click below returns only once the box closes. This timer,
  // armed first, fires inside that modal loop, keeps the text of the box's standard label and
  // closes it.
  QTimer::singleShot(100, [&] {
    if (QWidget* Box = QApplication::activeModalWidget()) {
      Shown = Box->findChild<QLabel*>("qt_msgbox_label") ? Box->findChild<QLabel*>("qt_msgbox_label")->text()
                                                         : "";
      Box->close();
    }
  });
  Find<QPushButton>(Window, "btnGenerate")->click();
  EXPECT_EQ(Shown, "The specified path was not found");
  EXPECT_EQ(Window.Pool(), nullptr);
  EXPECT_TRUE(Find<QPushButton>(Window, "btnGenerate")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(Window, "btnStop")->isEnabled());
}

}  // namespace
