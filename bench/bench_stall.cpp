// What a browser that stops reading costs everybody else: 8 incoders run "addsclip" back to back over
// loopback against an in-process server, first alone and then beside a browser that floods "getflipbook" of a
// clip with a 1 MiB flip book and never reads. Every subclip added is announced to that browser too. Reports
// the p50 and p99 latency of "addsclip" in both phases and, as its last line, the ratio of the two p99s.
//
//   LMV_BENCH_STALL_SECONDS  length of each phase (default 30)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lmSearchSupport.h"
#include "lmServerTestSupport.h"
#include "lmStallSupport.h"

namespace {

constexpr int Writers = 8;
// A request that gets no answer counts with this latency, so that a stalled server shows in the figure.
constexpr int ReplyTimeoutMs = 20000;

using TClock = std::chrono::steady_clock;

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  return Values[std::min(Values.size() - 1, static_cast<size_t>(P * static_cast<double>(Values.size())))];
}

// Latencies in milliseconds of every "addsclip" the writers sent within Seconds.
std::vector<double> RunWriters(uint16_t Port, const TTestClipIDs& Clip, int Seconds, int& Failures) {
  std::vector<std::vector<double>> PerWriter(Writers);
  std::atomic<int> Failed{0};
  const auto End = TClock::now() + std::chrono::seconds(Seconds);
  std::vector<std::thread> Threads;
  for (int W = 0; W < Writers; ++W) {
    Threads.emplace_back([&, W] {
      TTestClient Client;
      if (!Client.Connect(Port) || !Client.Login("incoder")) {
        ++Failed;
        return;
      }
      for (int N = 0; TClock::now() < End; ++N) {
        auto Packet = AddSubclipRequest(Clip, "w" + std::to_string(W) + "-" + std::to_string(N));
        const auto Start = TClock::now();
        auto Reply = Client.Request(std::move(Packet), "msg", ReplyTimeoutMs);
        const double Ms = std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
        if (!Reply || ElementText(*Reply, "success") != "1") ++Failed;
        PerWriter[W].push_back(Reply ? Ms : static_cast<double>(ReplyTimeoutMs));
      }
    });
  }
  for (auto& T : Threads) T.join();
  Failures = Failed.load();
  std::vector<double> All;
  for (const auto& Values : PerWriter) All.insert(All.end(), Values.begin(), Values.end());
  return All;
}

void Report(const char* Phase, const std::vector<double>& Values, int Failures, int Seconds) {
  std::printf("stall: %s: %zu requests in %d s, %d failed, p50_ms=%.2f p99_ms=%.2f max_ms=%.1f\n", Phase,
              Values.size(), Seconds, Failures, Percentile(Values, 0.50), Percentile(Values, 0.99),
              Values.empty() ? 0.0 : *std::max_element(Values.begin(), Values.end()));
}

}  // namespace

int main() {
  const char* SecondsText = std::getenv("LMV_BENCH_STALL_SECONDS");
  const int Seconds = SecondsText != nullptr && std::atoi(SecondsText) > 0 ? std::atoi(SecondsText) : 30;
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 0);

  TTestServer Server;
  if (!Server.Started()) {
    std::fprintf(stderr, "stall: the server did not start\n");
    return 1;
  }
  const TTestClipIDs Clip = AddTestClip({.Name = "Flip book clip"});
  if (!WriteFlipBook(Server.Server().StorageFolder(), Clip.GUID, 1024 * 1024)) {
    std::fprintf(stderr, "stall: the flip book could not be written\n");
    return 1;
  }

  int AloneFailures = 0;
  const std::vector<double> Alone = RunWriters(Server.Port(), Clip, Seconds, AloneFailures);
  Report("alone", Alone, AloneFailures, Seconds);

  TStalledBrowser Stalled;
  if (!Stalled.Start(Server.Port())) {
    std::fprintf(stderr, "stall: the stalling browser could not log in\n");
    return 1;
  }
  Stalled.Flood(Clip.GUID, 64);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int StalledFailures = 0;
  const std::vector<double> Beside = RunWriters(Server.Port(), Clip, Seconds, StalledFailures);
  Report("beside a stalled browser", Beside, StalledFailures, Seconds);
  Stalled.Abort();

  const double AloneP99 = Percentile(Alone, 0.99);
  const double Ratio = AloneP99 > 0 ? Percentile(Beside, 0.99) / AloneP99 : 0;
  std::printf("stall: p99_ratio=%.2f (goal <= 1.5)\n", Ratio);
  return AloneFailures + StalledFailures == 0 ? 0 : 1;
}
