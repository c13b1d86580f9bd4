// A TCP syslog server that accepts and never reads, configured for a real server program under a flood of log
// lines: searches keep their speed, the log file keeps every line, and the server still stops promptly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lmAdminSupport.h"
#include "lmSearchSupport.h"
#include "lmServerProcess.h"
#include "lmServerTestSupport.h"
#include "lmvTestSupport.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Listens on a free loopback port, accepts every connection and reads nothing. Its receive buffer is small,
// so that what the server forwards backs up after a few kilobytes instead of after megabytes.
class TDeafSysLogServer {
 public:
  TDeafSysLogServer() {
    FSocket = BindLoopback(SOCK_STREAM, FPort, 4096);
    FAcceptor = std::thread([this] {
      while (!FStop) {
        pollfd Wait{FSocket, POLLIN, 0};
        if (::poll(&Wait, 1, 100) <= 0) continue;
        const int Peer = ::accept(FSocket, nullptr, nullptr);
        if (Peer >= 0) FPeers.push_back(Peer);
      }
    });
  }
  ~TDeafSysLogServer() {
    FStop = true;
    if (FAcceptor.joinable()) FAcceptor.join();
    for (const int Peer : FPeers) ::close(Peer);
    ::close(FSocket);
  }
  TDeafSysLogServer(const TDeafSysLogServer&) = delete;
  TDeafSysLogServer& operator=(const TDeafSysLogServer&) = delete;
  uint16_t Port() const { return FPort; }
  // How many connections it accepted; only once it has stopped accepting.
  size_t Accepted() {
    FStop = true;
    if (FAcceptor.joinable()) FAcceptor.join();
    return FPeers.size();
  }

 private:
  int FSocket = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::vector<int> FPeers;  // only the accepting thread, until it is joined
};

// Each search names a long text, which the server writes into the log line of every search: a flood of
// log bytes made by the very requests whose speed is measured.
// (Longer texts than the catalogue's columns hold are refused: 150 characters for a quick find.)
const std::string FloodMarker = "syslog-flood-" + std::string(100, 'x');
const std::string QuickFind = "syslog-quick-" + std::string(100, 'q');

struct TLoad {
  int Sent = 0;
  std::vector<double> Millis;  // of the answered searches
  std::string Failure;
};

// Browsers browsers search on the server at Port for Duration, one search after the other each.
TLoad Search(uint16_t Port, int Browsers, std::chrono::milliseconds Duration) {
  std::vector<TLoad> Each(static_cast<size_t>(Browsers));
  std::vector<std::thread> Threads;
  const auto End = TClock::now() + Duration;
  for (auto& Load : Each) {
    Threads.emplace_back([&Load, Port, End] {
      TTestClient Browser;
      if (!Browser.Connect(Port)) return void(Load.Failure = "no serverinfo");
      auto Login = Browser.Login("browser");
      if (!Login || ElementText(*Login, "success") != "1") return void(Load.Failure = "the login failed");
      while (TClock::now() < End) {
        auto Request = SearchRequest(20);
        Request->Data().WriteElement("name", FloodMarker);
        Request->Data().WriteElement("quickfind", QuickFind);
        const auto Start = TClock::now();
        ++Load.Sent;
        if (!Browser.Request(std::move(Request), "clips", 20000)) return void(Load.Failure = "no answer");
        Load.Millis.push_back(std::chrono::duration<double, std::milli>(TClock::now() - Start).count());
      }
    });
  }
  for (auto& Thread : Threads) Thread.join();
  TLoad All;
  for (const auto& Load : Each) {
    All.Sent += Load.Sent;
    All.Millis.insert(All.Millis.end(), Load.Millis.begin(), Load.Millis.end());
    if (All.Failure.empty()) All.Failure = Load.Failure;
  }
  return All;
}

double Percentile95(std::vector<double> Millis) {
  if (Millis.empty()) return 1e9;
  std::sort(Millis.begin(), Millis.end());
  return Millis[std::min(Millis.size() - 1, Millis.size() * 95 / 100)];
}

TEST(SysLogStallTest, ASyslogServerThatNeverReadsCostsNeitherSearchSpeedNorLogLinesNorAPromptStop) {
  TDeafSysLogServer Deaf;
  TServerProcess Stalled;
  Stalled.SetSetting("Quillon\\lmSysLog", "host", "127.0.0.1");
  Stalled.SetSetting("Quillon\\lmSysLog", "port", std::to_string(Deaf.Port()));
  Stalled.SetSetting("Quillon\\lmSysLog", "tcp", "1");
  TServerProcess Plain;
  ASSERT_TRUE(Stalled.Start()) << Stalled.LastError();
  ASSERT_TRUE(Plain.Start()) << Plain.LastError();

  // First the flood, until the forwarder is held up: the kernel's socket buffers take the first megabyte or
  // so, which a slow build (a sanitizer's) needs more than one measuring period to fill.
  constexpr int Browsers = 3;
  int FloodSent = 0;
  const auto FloodEnd = TClock::now() + 90s;
  while (Stalled.CountLog("is interrupted; messages are not forwarded") == 0 && TClock::now() < FloodEnd) {
    const TLoad Flood = Search(Stalled.Port(), Browsers, 2000ms);
    ASSERT_EQ(Flood.Failure, "") << Flood.Sent << " searches";
    FloodSent += Flood.Sent;
  }
  ASSERT_GE(Stalled.CountLog("is interrupted; messages are not forwarded"), 1u)
      << "never stalled after " << FloodSent << " searches";

  // Then the same load on both at once, so that what else the machine does weighs on both alike.
  constexpr auto Duration = 8000ms;
  TLoad WithDeaf;
  std::thread Other([&] { WithDeaf = Search(Stalled.Port(), Browsers, Duration); });
  const TLoad Without = Search(Plain.Port(), Browsers, Duration);
  Other.join();
  ASSERT_EQ(WithDeaf.Failure, "") << WithDeaf.Sent << " searches\n" << Stalled.LogText().substr(0, 20000);
  ASSERT_EQ(Without.Failure, "") << Plain.LogText().substr(0, 20000);

  // The flood was large (about 10 MiB on a loaded two-core machine, less in a sanitizer build).
  const double LineBytes = static_cast<double>(FloodMarker.size() + QuickFind.size());
  const double FloodMiB = static_cast<double>(FloodSent + WithDeaf.Sent) * LineBytes / 1048576.0;
  EXPECT_GE(FloodMiB, 0.5) << FloodSent + WithDeaf.Sent << " searches";
  EXPECT_GE(Deaf.Accepted(), 1u);

  const double StalledP95 = Percentile95(WithDeaf.Millis);
  const double PlainP95 = Percentile95(Without.Millis);
  const std::string Figures = "with the deaf syslog server: " + std::to_string(WithDeaf.Millis.size()) +
                              " searches, p95 " + std::to_string(StalledP95) +
                              " ms; without: " + std::to_string(Without.Millis.size()) + " searches, p95 " +
                              std::to_string(PlainP95) + " ms";
  std::cout << Figures << "\n";
  // A server held up by its syslog server answers a handful of searches in seconds each; one that is not
  // stays within a small factor of its twin on the same machine.
  EXPECT_LE(StalledP95, 3 * PlainP95 + 250) << Figures;
  EXPECT_GE(WithDeaf.Millis.size() * 3, Without.Millis.size()) << Figures;

  // Every search wrote its line to the file, forwarded or not.
  const auto Searches = static_cast<size_t>(FloodSent + WithDeaf.Sent);
  EXPECT_TRUE(Stalled.WaitForLog("Name:" + FloodMarker, 10000, Searches))
      << Stalled.CountLog("Name:" + FloodMarker) << " of " << Searches << " lines";

  const auto StopStart = TClock::now();
  Stalled.Stop();
  const auto Stopping = TClock::now() - StopStart;
  // The program is killed only after 15 s; well under that it stopped on its own.
  EXPECT_LT(Stopping, 8s) << std::chrono::duration<double>(Stopping).count() << " s";
  EXPECT_EQ(Stalled.CountLog("Shutting down..."), 1u);
}

}  // namespace
