// bench_manager-scroll: the manager window's clip list against the server program on a generated catalogue of
// a million clips (lmVidarcGen, cached like the search benchmark's): page steps from the top to the bottom of
// the list, then a sort by "Added" descending (two header clicks) and the page steps again. Each step is
// timed from the scroll (or the click) until every row in view holds its clip and the list was painted; p95
// of the scrolls and of the sort.
//
//   LMV_BENCH_SCROLL_CLIPS     clips (default 1000000)
//   LMV_BENCH_CACHE            cache folder (default <build>/bench-cache)
//   LMV_BENCH_SCROLL_SEGMENTS  places spread from top to bottom (default 100); at each, a jump there that is
//                              not counted, then LMV_BENCH_SCROLL_STEPS page steps down (default 10), which
//                              are. 0 segments walks the whole list page by page (tens of thousands of
//                              steps).
//   LMV_BENCH_SCROLL_SORT_SECONDS  how long a sort may take before it counts as unanswered (default 600)
// The window runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "MainUnit.h"
#include "lmBenchProcess.h"
#include "lmClipTreeModel.h"
#include "lmSecrets.h"
#include "lmServerProcess.h"

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

constexpr double ScrollGoalMs = 100;
constexpr double SortGoalMs = 300;

std::string SqlQuoted(const std::string& Text) {
  std::string Result = "'";
  for (char C : Text) Result += C == '\'' ? std::string("''") : std::string(1, C);
  return Result + "'";
}

std::string CachedCatalogue(int64_t Clips) {
  const std::string Cache = EnvOr("LMV_BENCH_CACHE", LMV_BUILD_DIR "/bench-cache");
  const std::string DataFolder = Cache + "/search-" + std::to_string(Clips) + "/";
  if (fs::exists(DataFolder + "complete")) {
    std::printf("manager-scroll: catalogue of %lld clips from %s\n", static_cast<long long>(Clips),
                DataFolder.c_str());
    return DataFolder;
  }
  std::error_code Ec;
  fs::remove_all(DataFolder, Ec);
  fs::create_directories(DataFolder, Ec);
  std::printf("manager-scroll: generating %lld clips into %s (once; a million take many minutes)\n",
              static_cast<long long>(Clips), DataFolder.c_str());
  std::fflush(stdout);
  const int Exit = RunProgram(
      {std::string(LMV_BIN_DIR) + "/lmVidarcGen", "DATADIR:" + DataFolder, "CLIPS:" + std::to_string(Clips)},
      Cache + "/manager-scroll-gen.out");
  if (Exit != 0) {
    std::fprintf(stderr, "manager-scroll: lmVidarcGen failed (exit %d)\n", Exit);
    return "";
  }
  return WriteWholeFile(DataFolder + "complete", "") ? DataFolder : "";
}

// A copy of the cached catalogue for the server, its storage folder its own with the cached thumbnails (the
// decodable ones the web benchmark made, when they are there) linked in.
bool InstallCatalogue(const std::string& Cached, TServerProcess& Server, const TTempDir& Work) {
  const std::string Database = Server.DataFolder() + "database/Vidarc.FDB";
  std::error_code Ec;
  fs::create_directories(Server.DataFolder() + "database", Ec);
  if (!fs::copy_file(Cached + "database/Vidarc.FDB", Database, fs::copy_options::overwrite_existing, Ec)) {
    std::fprintf(stderr, "manager-scroll: cannot copy the catalogue: %s\n", Ec.message().c_str());
    return false;
  }
  const std::string Storage = Server.StorageFolder();
  fs::create_directories(Storage, Ec);
  const std::string Decodable = fs::path(Cached).parent_path().parent_path().string() + "/web-thumbnails-" +
                                fs::path(Cached).parent_path().filename().string() + "/";
  const std::string Thumbnails =
      fs::exists(Decodable + "complete") ? Decodable + "Thumbnails" : Cached + "Storage/Thumbnails";
  fs::create_directory_symlink(fs::absolute(Thumbnails), Storage + "Thumbnails", Ec);
  const std::string Script = Work.File("storage.sql");
  WriteWholeFile(Script, "UPDATE CONFIG SET STORAGEFOLDER = " + SqlQuoted(Storage) +
                             ";\nUPDATE SOURCES SET FOLDER = " + SqlQuoted(Storage) + ";\nCOMMIT;\n");
  if (RunProgram({"isql-fb", "-q", "-bail", "-user", "SYSDBA", "-ch", "UTF8", Database, "-i", Script},
                 Work.File("isql.out")) != 0) {
    std::fprintf(stderr, "manager-scroll: isql-fb could not move the storage folder\n");
    return false;
  }
  return true;
}

double Percentile(std::vector<double> Values, double Fraction) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const size_t Index = std::min(Values.size() - 1, static_cast<size_t>(Fraction * Values.size()));
  return Values[Index];
}

// Runs the event loop until every root row in view holds its clip, then paints the list; the milliseconds
// since Start, or a negative value after TimeoutMs. The loop sleeps while no event is due (a busy loop would
// take the processor from the client's receive thread and the server), so what the view paints after a scroll
// (which asks for the missing rows) and the pages as they arrive run as they would for a user.
double UntilPainted(TfrmMain& Window, TClock::time_point Start, int TimeoutMs) {
  QTreeView* Tree = Window.ClipTree();
  TVidarcManagerClient& Client = Window.Client();
  const auto Deadline = Start + std::chrono::milliseconds(TimeoutMs);
  QTimer Tick;  // wakes the wait now and then to look at the time limit
  Tick.start(50);
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const int Total = Window.ClipModel().RootCount();
    const QModelIndex Top = Tree->indexAt(QPoint(1, 1));
    bool Complete = Total > 0 && Top.isValid();
    if (Complete) {
      const int First = Top.parent().isValid() ? Top.parent().row() : Top.row();
      const int InView = Tree->viewport()->height() / ClipRowHeight;
      Client.Lock();
      for (int Row = First; Row < std::min(Total, First + InView) && Complete; ++Row)
        Complete = Client.GetClip(Row) != nullptr;
      Client.UnLock();
    }
    if (Complete) {
      Tree->viewport()->repaint();
      return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
    }
    if (TClock::now() > Deadline) return -1;
  }
}

// Page steps as configured; their times go to Times. False when a step timed out.
bool ScrollDown(TfrmMain& Window, int Segments, int Steps, std::vector<double>& Times) {
  QScrollBar* Bar = Window.ClipTree()->verticalScrollBar();
  const auto Step = [&]() {
    const auto Start = TClock::now();
    Bar->setValue(Bar->value() + Bar->pageStep());
    const double Ms = UntilPainted(Window, Start, 60000);
    if (Ms < 0) return false;
    Times.push_back(Ms);
    return true;
  };
  if (Segments <= 0) {
    while (Bar->value() < Bar->maximum())
      if (!Step()) return false;
    return true;
  }
  for (int Segment = 0; Segment < Segments; ++Segment) {
    Bar->setValue(static_cast<int>(static_cast<int64_t>(Bar->maximum()) * Segment / Segments));
    if (UntilPainted(Window, TClock::now(), 60000) < 0) return false;
    for (int I = 0; I < Steps && Bar->value() < Bar->maximum(); ++I)
      if (!Step()) return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  const int64_t Clips = std::max(1LL, std::atoll(EnvOr("LMV_BENCH_SCROLL_CLIPS", "1000000").c_str()));
  const int Segments = std::atoi(EnvOr("LMV_BENCH_SCROLL_SEGMENTS", "100").c_str());
  const int Steps = std::max(1, std::atoi(EnvOr("LMV_BENCH_SCROLL_STEPS", "10").c_str()));
  ::setenv("QT_QPA_PLATFORM", EnvOr("QT_QPA_PLATFORM", "offscreen").c_str(), 1);
  TTempDir Work;
  // Window state and settings of the run stay in its own folder.
  ::setenv("XDG_CONFIG_HOME", Work.File("config").c_str(), 1);
  const std::string Cached = CachedCatalogue(Clips);
  if (Cached.empty()) return 1;
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 0);
  TServerProcess Server;
  if (!InstallCatalogue(Cached, Server, Work)) return 1;
  const auto StartUp = TClock::now();
  if (!Server.Start(300000)) {
    std::fprintf(stderr, "manager-scroll: the server did not start: %s\n", Server.LastError().c_str());
    return 1;
  }
  bool Indexed = false;
  while (SecondsSince(StartUp) < 600) {
    if ((Indexed = Server.CountLog("Search index loaded: ") > 0) || Server.CountLog("Search index off: ") > 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("manager-scroll: server started, search index %s after %.1f s\n",
              Indexed ? "loaded" : "NOT loaded", SecondsSince(StartUp));
  std::fflush(stdout);

  QApplication Application(argc, argv);
  TfrmMain Window(Work.File("config.dat"));
  Window.FOnMessageBox = [](QMessageBox::Icon, const QString& Text, QMessageBox::StandardButtons,
                            QMessageBox::StandardButton Default) {
    std::fprintf(stderr, "manager-scroll: message: %s\n", Text.toStdString().c_str());
    return Default;
  };
  Window.FOnLoginDialog = [](QWidget*, TLoginValues&) { return false; };
  Window.resize(1280, 800);
  Window.show();
  Window.ConnectTo("127.0.0.1:" + std::to_string(Server.Port()), "Admin", PasswordDigest("tulip"));
  const auto LoginStart = TClock::now();
  while (!Window.IsConnected() && SecondsSince(LoginStart) < 30)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!Window.IsConnected()) {
    std::fprintf(stderr, "manager-scroll: no login\n");
    return 1;
  }
  auto Start = TClock::now();
  Window.ShowPage(ntClips);
  Window.NewSearch();
  const double FirstMs = UntilPainted(Window, Start, 120000);
  std::printf("manager-scroll: first page of %d rows painted in %.1f ms\n", Window.ClipModel().RootCount(),
              FirstMs);
  if (FirstMs < 0) return 1;

  std::vector<double> Scrolls;
  Start = TClock::now();
  if (!ScrollDown(Window, Segments, Steps, Scrolls)) {
    std::fprintf(stderr, "manager-scroll: a scroll by name timed out\n");
    return 1;
  }
  std::printf("manager-scroll: by name: %zu page steps in %.1f s, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
              Scrolls.size(), SecondsSince(Start), Percentile(Scrolls, 0.5), Percentile(Scrolls, 0.95),
              Percentile(Scrolls, 1.0));
  std::fflush(stdout);

  // "Added" ascending, then descending: the second click is the measured sort. A sort the server has not
  // answered within LMV_BENCH_SCROLL_SORT_SECONDS is reported as such, with the scrolls measured so far.
  const int SortLimitMs =
      1000 * std::max(1, std::atoi(EnvOr("LMV_BENCH_SCROLL_SORT_SECONDS", "600").c_str()));
  Window.ClipTree()->header()->sectionClicked(ccAdded);
  double SortMs = UntilPainted(Window, TClock::now(), SortLimitMs);
  std::vector<double> SortedScrolls;
  if (SortMs >= 0) {
    Start = TClock::now();
    Window.ClipTree()->header()->sectionClicked(ccAdded);
    SortMs = UntilPainted(Window, Start, SortLimitMs);
  }
  if (SortMs < 0) {
    std::printf(
        "manager-scroll: the sort by SADDED was not answered within %d s; the window stayed responsive\n",
        SortLimitMs / 1000);
  } else {
    std::printf("manager-scroll: sorted by SADDED descending, first rows painted in %.1f ms\n", SortMs);
    std::fflush(stdout);
    Start = TClock::now();
    if (!ScrollDown(Window, Segments, Steps, SortedScrolls)) {
      std::fprintf(stderr, "manager-scroll: a scroll by date timed out\n");
      return 1;
    }
    std::printf(
        "manager-scroll: by SADDED desc: %zu page steps in %.1f s, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
        SortedScrolls.size(), SecondsSince(Start), Percentile(SortedScrolls, 0.5),
        Percentile(SortedScrolls, 0.95), Percentile(SortedScrolls, 1.0));
  }
  std::vector<double> All = Scrolls;
  All.insert(All.end(), SortedScrolls.begin(), SortedScrolls.end());
  if (SortMs >= 0)
    std::printf("manager-scroll: sort_ms=%.1f (goal <= %.0f)\n", SortMs, SortGoalMs);
  else
    std::printf("manager-scroll: sort_ms=timeout (goal <= %.0f)\n", SortGoalMs);
  std::printf("manager-scroll: scroll_p95_ms=%.1f (goal <= %.0f)\n", Percentile(All, 0.95), ScrollGoalMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
