// bench_manager-busy: the manager window while commands wait for a slow server. The window talks to the
// server program through a relay that holds every command's answer for 2 s; three commands (new projects)
// are kept waiting all the time, while the clips page is shown and searched. Over 10 s a 10 ms timer on the
// window's thread notes how late each tick comes; p99 of that lateness.
//
//   LMV_BENCH_BUSY_SECONDS   how long the timer is watched (default 10)
//   LMV_BENCH_BUSY_HOLD_MS   how long each answer is held (default 2000)
// The window runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MainUnit.h"
#include "lmAnswerHoldingRelay.h"
#include "lmBenchProcess.h"
#include "lmSecrets.h"
#include "lmServerProcess.h"

using TClock = std::chrono::steady_clock;

namespace {

constexpr double GoalMs = 50;
constexpr int TickMs = 10;
constexpr int WaitingCommands = 3;

double Percentile(std::vector<double> Values, double Fraction) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const size_t Index =
      std::min(Values.size() - 1, static_cast<size_t>(Fraction * static_cast<double>(Values.size())));
  return Values[Index];
}

int Main(int argc, char** argv) {
  const int Seconds = std::max(1, std::atoi(EnvOr("LMV_BENCH_BUSY_SECONDS", "10").c_str()));
  const int HoldMs = std::max(1, std::atoi(EnvOr("LMV_BENCH_BUSY_HOLD_MS", "2000").c_str()));
  ::setenv("QT_QPA_PLATFORM", EnvOr("QT_QPA_PLATFORM", "offscreen").c_str(), 1);
  TTempDir Work;
  ::setenv("XDG_CONFIG_HOME", Work.File("config").c_str(), 1);
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 0);
  TServerProcess Server;
  if (!Server.Start()) {
    std::fprintf(stderr, "manager-busy: the server did not start: %s\n", Server.LastError().c_str());
    return 1;
  }
  TAnswerHoldingRelay Relay(Server.Port(), "success", HoldMs);

  QApplication Application(argc, argv);
  TfrmMain Window(Work.File("config.dat"));
  Window.FOnMessageBox = [](QMessageBox::Icon, const QString& Text, QMessageBox::StandardButtons,
                            QMessageBox::StandardButton Default) {
    std::fprintf(stderr, "manager-busy: message: %s\n", Text.toStdString().c_str());
    return Default;
  };
  Window.FOnLoginDialog = [](QWidget*, TLoginValues&) { return false; };
  int Made = 0;
  Window.FOnEditProject = [&Made](QWidget*, TProject& Project, bool) {
    Project.FName = "Busy " + std::to_string(++Made);
    return true;
  };
  Window.resize(1280, 800);
  Window.show();
  Window.ConnectTo("127.0.0.1:" + std::to_string(Relay.Port()), "Admin", PasswordDigest("tulip"));
  const auto LoginStart = TClock::now();
  while (!Window.IsConnected() && SecondsSince(LoginStart) < 30)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!Window.IsConnected()) {
    std::fprintf(stderr, "manager-busy: no login\n");
    return 1;
  }
  Window.ShowPage(ntClips);

  std::vector<double> Lateness;
  TClock::time_point Last = TClock::now();
  QTimer Tick;
  Tick.setTimerType(Qt::PreciseTimer);
  Tick.setInterval(TickMs);
  QObject::connect(&Tick, &QTimer::timeout, [&] {
    const TClock::time_point Now = TClock::now();
    Lateness.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(Now - Last).count() - TickMs));
    Last = Now;
    // Three commands wait at all times; a search now and then, as a user would.
    while (Window.RunningCommands() < WaitingCommands) Window.NewProject();
    if (Lateness.size() % 50 == 0) Window.NewSearch();
  });
  const auto Start = TClock::now();
  Last = Start;
  Tick.start();
  while (SecondsSince(Start) < Seconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  Tick.stop();
  const int Answered = Relay.Held();
  const double P99 = Percentile(Lateness, 0.99);
  const double Worst = Lateness.empty() ? 0 : *std::max_element(Lateness.begin(), Lateness.end());
  std::printf(
      "manager-busy: %zu ticks, %d commands sent, %d answers held %d ms each, worst lateness %.1f ms\n",
      Lateness.size(), Made, Answered, HoldMs, Worst);
  // Let the waiting commands end before the window goes.
  const auto Drain = TClock::now();
  while (Window.RunningCommands() > 0 && SecondsSince(Drain) < 30)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  std::printf("manager-busy: event_loop_p99_ms=%.1f (goal <= %.0f)\n", P99, GoalMs);
  return Made >= WaitingCommands ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
