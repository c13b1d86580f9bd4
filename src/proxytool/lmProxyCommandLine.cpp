/*
 * Implements the windowless mode. ParseProxyCommandLine turns the arguments into a
 * TProxyCommandLine. RunProxyCommandLine feeds those options to one TProxyPool and blocks until
 * every listed file has finished or SIGINT or SIGTERM arrives. Workers report each file through
 * the pool's item-finished callback, which counts and prints under a mutex and wakes the waiting
 * thread; the pool is destroyed before the summary is printed.
 */
#include "lmProxyCommandLine.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "lmProxyThreadPool.h"

namespace {

// Written by the signal handler and polled by the waiting loop; sig_atomic_t is the type a handler
// may set.
volatile sig_atomic_t Interrupted = 0;
void OnSignal(int) { Interrupted = 1; }

const char* const Usage =
    "usage: lmVidarcProxyTool [--storage DIR [--threads N] [--force] [--ffmpeg PATH]]\n"
    "  without arguments the window opens; with --storage the missing web proxies of DIR are made\n"
    "  --threads N    transcodes at once (1..64, default 4)\n"
    "  --force        regenerate proxies that already exist\n"
    "  --ffmpeg PATH  the ffmpeg program to run (default: ffmpeg on PATH)\n";

// Strips Root when Path starts with it: with Root "/s/", "/s/Clips/a/x.avi" prints as
// "Clips/a/x.avi". An empty Root leaves Path whole.
std::string Relative(const std::string& Path, const std::string& Root) {
  return Path.compare(0, Root.size(), Root) == 0 ? Path.substr(Root.size()) : Path;
}

}  // namespace

bool ParseProxyCommandLine(int Argc, char** Argv, TProxyCommandLine& Options, bool& Wanted,
                           std::string& Error) {
  // Any argument, even a wrong one, selects the command-line mode.
  Wanted = Argc > 1;
  for (int I = 1; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    // An option missing its value, such as a trailing "--storage", falls through to the
    // unknown-argument error.
    const bool HasValue = I + 1 < Argc;
    if (Arg == "--storage" && HasValue) {
      Options.Storage = Argv[++I];
    } else if (Arg == "--ffmpeg" && HasValue) {
      Options.FFmpeg = Argv[++I];
    } else if (Arg == "--threads" && HasValue) {
      const std::string Value = Argv[++I];
      int Threads = 0;
      size_t Used = 0;
      try {
        Threads = std::stoi(Value, &Used);
      } catch (...) {
        Used = 0;
      }
      // Used catches trailing text: "4x" parses as 4 with Used 1 rather than 2, so it is refused.
      // A non-number throws and also ends up here, with Threads still 0.
      if (Used != Value.size() || Threads < 1 || Threads > 64) {
        Error = "--threads wants a number from 1 to 64\n" + std::string(Usage);
        return false;
      }
      Options.Threads = Threads;
    } else if (Arg == "--force") {
      Options.Force = true;
    } else {
      // --help and -h give the usage text alone, still with false.
      Error = (Arg == "--help" || Arg == "-h" ? std::string() : "unknown argument: " + Arg + "\n") + Usage;
      return false;
    }
  }
  if (Wanted && Options.Storage.empty()) {
    Error = std::string("--storage is missing\n") + Usage;
    return false;
  }
  return true;
}

int RunProxyCommandLine(const TProxyCommandLine& Options, std::ostream& Out, std::ostream& Err) {
  std::mutex Lock;  // guards the counters below and the output
  std::condition_variable Done;
  int Finished = 0, Failed = 0;
  const auto Start = std::chrono::steady_clock::now();

  // Reset so that an earlier interrupted run in the same process does not stop this one. The old
  // handlers are restored on both return paths.
  Interrupted = 0;
  struct sigaction Action {
  }, OldInt{}, OldTerm{};
  Action.sa_handler = OnSignal;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, &OldInt);
  sigaction(SIGTERM, &Action, &OldTerm);

  int Total = 0;
  bool Stopped = false;
  {
    TProxyPool Pool(Options.Threads);
    Pool.SetThreads(Options.Threads);
    Pool.SetForceAll(Options.Force);
    Pool.SetPathToFFMPEG(Options.FFmpeg);
    if (!Pool.GenerateFileList(Options.Storage)) {
      Err << Options.Storage << ": " << Pool.LastError() << " (no Clips folder)\n";
      sigaction(SIGINT, &OldInt, nullptr);
      sigaction(SIGTERM, &OldTerm, nullptr);
      return 2;
    }
    Total = Pool.TotalCount();
    Out << Total << (Total == 1 ? " clip file needs" : " clip files need") << " a proxy\n" << std::flush;
    Pool.SetOnItemFinished([&](const TProxyItemResult& Result) {
      std::lock_guard<std::mutex> Guard(Lock);
      ++Finished;
      if (!Result.Succeeded) ++Failed;
      char Seconds[32];
      std::snprintf(Seconds, sizeof(Seconds), "%.1f s", Result.Seconds);
      // The storage root is the proxy path cut before "Proxies/", so both paths print relative to
      // it. A file that failed before its proxy path was set prints in full.
      const std::string Root = Result.ProxyFile.empty()
                                   ? std::string()
                                   : Result.ProxyFile.substr(0, Result.ProxyFile.rfind("Proxies/"));
      Out << "[" << Finished << "/" << Total << "] " << (Result.Succeeded ? "ok     " : "FAILED ")
          << Relative(Result.FileName, Root);
      if (Result.Succeeded) Out << " -> " << Relative(Result.ProxyFile, Root);
      Out << " (" << Seconds << ")";
      if (!Result.Message.empty()) Out << ": " << Result.Message;
      Out << "\n" << std::flush;
      Done.notify_all();
    });
    Pool.Generate();
    std::unique_lock<std::mutex> Guard(Lock);
    while (Finished < Total) {
      // The signal handler cannot notify the condition variable, so the wait times out every 100
      // ms to poll Interrupted. With no files, Total is 0 and the loop is skipped.
      Done.wait_for(Guard, std::chrono::milliseconds(100));
      if (Interrupted) {
        Stopped = true;
        break;
      }
    }
    // Unlocked before the pool's destructor runs, because a worker's callback takes Lock and would
    // otherwise block while the pool ends.
    Guard.unlock();
    // Leaving the scope ends the pool; after an interruption that kills the running transcodes.
  }
  sigaction(SIGINT, &OldInt, nullptr);
  sigaction(SIGTERM, &OldTerm, nullptr);

  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  char Line[160];
  // Stopped items count as failed. For example, 10 files with 8 finished and 1 failed give "7 of
  // 10 proxies made, 1 failed, stopped".
  std::snprintf(Line, sizeof(Line), "%d of %d proxies made, %d failed%s, %.1f s\n", Finished - Failed, Total,
                Failed, Stopped ? ", stopped" : "", Seconds);
  Out << Line << std::flush;
  if (Stopped) return 130;
  return Failed > 0 ? 1 : 0;
}
