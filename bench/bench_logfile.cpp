// What a caller pays for one log message, and how fast the writer thread empties the queue behind it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qnLogFile.h"

namespace {

// Elapsed seconds since Start, taken on the monotonic clock so that a change of the wall clock
// during a run cannot skew the figure.
double Seconds(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

int main() {
  char Pattern[] = "/tmp/lmvbench-log-XXXXXX";
  if (::mkdtemp(Pattern) == nullptr) return 1;
  const std::string Folder = Pattern;
  constexpr int Count = 100000;  // the queue holds this many, so nothing is dropped
  const std::string Text = "Client 127.0.0.1:50123 sent \"search\" (page 3, 50 rows) - 1234 clips found";

  // The starting values are larger than any real run, so the first run's times replace them;
  // keeping the best of three filters out runs disturbed by other load on the machine.
  double BestSubmit = 1e9, BestTotal = 1e9;
  for (int Run = 0; Run < 3; ++Run) {
    TqnLogFile Log(Folder + "/logs", "Bench" + std::to_string(Run), "1.0", lrDaily, 31, 0, "LogFile",
                   Folder + "/settings.conf");
    // Timing starts only once the log is ready, so start-up is not counted in either figure.
    Log.WaitForStart();
    const auto Start = std::chrono::steady_clock::now();
    for (int K = 0; K < Count; ++K) Log.Log(Text);
    // Submit covers only the 100,000 Log calls, which is what a caller pays. Flush then waits for
    // the writer, so Total also includes writing the messages out.
    const double Submit = Seconds(Start);
    Log.Flush();
    const double Total = Seconds(Start);
    if (Log.DroppedCount() != 0)
      std::printf("run %d dropped %llu\n", Run, (unsigned long long)Log.DroppedCount());
    BestSubmit = std::min(BestSubmit, Submit);
    BestTotal = std::min(BestTotal, Total);
  }
  std::filesystem::remove_all(Folder);
  std::printf("messages   %d per run, best of 3\n", Count);
  std::printf("written    %.0f messages/s\n", Count / BestTotal);
  // Best submit time per message in nanoseconds: for example, 0.1 s / 100000 × 1e9 = 1000 ns,
  // which is within the goal.
  std::printf("logfile: submit_ns=%.0f (goal <= 2000)\n", BestSubmit / Count * 1e9);
  return 0;
}
