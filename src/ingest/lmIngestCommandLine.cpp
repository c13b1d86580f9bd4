/*
 * Turns the program's arguments into a TIngestCommandLine and runs it in one of two modes.
 * ParseIngestCommandLine loads the machine settings first, lets the environment password and then
 * each argument override them, and checks the combinations last. RunIngest either hands a watch
 * folder to RunWatchFolder under a monitor agent, or delivers the listed files in turn. While one
 * file goes out, the next is prepared on a background task, and a progress line is drawn on stderr
 * when stderr is a terminal.
 */
#include "lmIngestCommandLine.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "lmIngestSettings.h"
#include "lmMonitorAgent.h"
#include "lmSecrets.h"
#include "lmWatchFolder.h"
#include "qnSettings.h"
#include "qnTLS.h"
#include "qnTools.h"

const char* const IngestUsage =
    "Usage: lmVidarcIngest --server HOST[:PORT] [--login L] [--project P] [--recall-id R] [--name N]\n"
    "                      [--no-proxy] [--thumb-frame F] [--register [--storage DIR]]\n"
    "                      [--tls [--ca-file PEM] [--fingerprint SHA256]] FILE...\n"
    "       lmVidarcIngest --watch DIR [same options]\n"
    "The password of --login is the LMVIDARC_PASSWORD environment variable, or the stored digest of the\n"
    "settings file's Password value.\n"
    "--tls speaks TLS to the server's TLS port and verifies its certificate against the system's CA store,\n"
    "the CA certificates of --ca-file, or the SHA-256 fingerprint of --fingerprint (either implies --tls).\n";

namespace {

// Upper-cases the argument's prefix and compares it, so "monitorport:1234" matches too. The parser
// skips such arguments instead of taking them for files.
bool IsMonitorSwitch(const std::string& Arg) {
  for (const std::string Switch : {"MONITORPORT:", "MONITORHEARTBEAT:"})
    if (Arg.size() >= Switch.size() && UpperAscii(Arg.substr(0, Switch.size())) == Switch) return true;
  return false;
}

// True only when Text parses as an integer within Min..Max inclusive. When the parse succeeds but
// the range check fails, Value still holds the parsed number.
bool ParseNumber(const std::string& Text, int64_t Min, int64_t Max, int64_t& Value) {
  return TSettingsFile::ParseInteger(Text, Value) && Value >= Min && Value <= Max;
}

// What one line on a terminal shows: phase, bytes, percent, rate and time left.
class TProgressBar {
 public:
  explicit TProgressBar(std::string Name)
      : FName(std::move(Name)), FStart(std::chrono::steady_clock::now()) {}
  // Works from Done and the time since construction. Example: Done 50 MiB of Total 200 MiB after
  // 10 s gives Rate 5 MiB/s, Percent 25, 5 of 20 '#' and Left 150/5 = 30 s. With Total 0, as in
  // the "probing" call, it shows 0 % and no estimate.
  void Show(const std::string& Phase, int64_t Done, int64_t Total) {
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    const double Rate = Seconds > 0 ? Done / Seconds : 0;
    const int Percent = Total > 0 ? static_cast<int>(Done * 100 / Total) : 0;
    const int Filled = Percent / 5;
    const double Left = Rate > 0 && Total > Done ? (Total - Done) / Rate : 0;
    // The leading "\r" returns to the start of the line, so each call overwrites the last one. The
    // name is padded or cut to 24 characters.
    std::fprintf(stderr, "\r%-24.24s %-11s [%-20s] %3d%% %9.1f MiB %7.1f MiB/s %5.0f s left ", FName.c_str(),
                 Phase.c_str(), std::string(static_cast<size_t>(Filled), '#').c_str(), Percent,
                 Done / 1048576.0, Rate / 1048576.0, Left);
    std::fflush(stderr);
  }
  // Blanks the line with 110 spaces and returns to its start, so the next printf begins at column
  // 0.
  void Clear() { std::fprintf(stderr, "\r%*s\r", 110, ""); }

 private:
  std::string FName;
  std::chrono::steady_clock::time_point FStart;
};

}  // namespace

// Splits at the last colon. "media:9000" gives Host "media" and Port 9000. "media" leaves Port
// untouched, so the caller's default stays. ":9000" fails on the empty host, and "media:0" fails
// the range.
bool ParseServerAddress(const std::string& Text, std::string& Host, uint16_t& Port) {
  const size_t Colon = Text.rfind(':');
  Host = Text.substr(0, Colon);
  if (Host.empty()) return false;
  if (Colon == std::string::npos) return true;
  int64_t Number = 0;
  if (!ParseNumber(Text.substr(Colon + 1), 1, 65535, Number)) return false;
  Port = static_cast<uint16_t>(Number);
  return true;
}

bool ParseIngestCommandLine(const std::vector<std::string>& Args, TIngestCommandLine& Line,
                            std::string& Error) {
  // Settings are read first, so every argument below overrides them. A settings error stops
  // parsing before any argument is looked at.
  if (!LoadIngestSettings(Line.Settings, Error)) return false;
  Line.Options = Line.Settings.Options;
  // A non-empty LMVIDARC_PASSWORD replaces the settings digest. It is digested here, so Options
  // carries a digest from either source.
  if (const char* Password = std::getenv("LMVIDARC_PASSWORD"); Password != nullptr && *Password != '\0')
    Line.Options.PasswordDigest = PasswordDigest(Password);
  bool SeenRecallID = false, SeenName = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& Arg = Args[I];
    // Takes the following argument and advances I, so the loop does not see it again. When there
    // is none, it fails with, for example, "--login needs a value".
    const auto Value = [&](std::string& Into) {
      if (I + 1 >= Args.size()) {
        Error = Arg + " needs a value";
        return false;
      }
      Into = Args[++I];
      return true;
    };
    std::string Text;
    int64_t Number = 0;
    if (Arg == "--help" || Arg == "-h") {
      Line.Help = true;
    } else if (Arg == "--server") {
      if (!Value(Text)) return false;
      if (!ParseServerAddress(Text, Line.Options.Host, Line.Options.Port)) {
        Error = "--server wants HOST or HOST:PORT, not \"" + Text + "\"";
        return false;
      }
    } else if (Arg == "--tls") {
      Line.Options.TLS = true;
    } else if (Arg == "--ca-file") {
      if (!Value(Line.Options.CAFile)) return false;
      Line.Options.TLS = true;
    } else if (Arg == "--fingerprint") {
      if (!Value(Line.Options.Fingerprint)) return false;
      // An empty result means the text is not a SHA-256 fingerprint. The option keeps the text as
      // it was given.
      if (NormalizeFingerprint(Line.Options.Fingerprint).empty()) {
        Error = "--fingerprint wants a SHA-256 fingerprint (64 hex digits, colons optional), not \"" +
                Line.Options.Fingerprint + "\"";
        return false;
      }
      Line.Options.TLS = true;
    } else if (Arg == "--login") {
      if (!Value(Line.Options.Login)) return false;
    } else if (Arg == "--project") {
      if (!Value(Line.Names.Project)) return false;
    } else if (Arg == "--recall-id") {
      if (!Value(Line.Names.RecallID)) return false;
      SeenRecallID = true;
    } else if (Arg == "--name") {
      if (!Value(Line.Names.Name)) return false;
      SeenName = true;
    } else if (Arg == "--no-proxy") {
      Line.Options.MakeProxy = false;
    } else if (Arg == "--register") {
      Line.Options.Register = true;
    } else if (Arg == "--storage") {
      if (!Value(Line.Options.StorageFolder)) return false;
    } else if (Arg == "--watch") {
      if (!Value(Line.WatchFolder)) return false;
    } else if (Arg == "--thumb-frame") {
      if (!Value(Text)) return false;
      if (!ParseNumber(Text, 0, INT32_MAX, Number)) {
        Error = "--thumb-frame wants a frame number, not \"" + Text + "\"";
        return false;
      }
      Line.Options.ThumbFrame = Number;
    } else if (IsMonitorSwitch(Arg)) {
      // The monitor agent's own switches, as the other programs take them.
    } else if (Arg.rfind("--", 0) == 0) {
      Error = "unknown option " + Arg;
      return false;
    } else {
      Line.Files.push_back(Arg);
    }
  }
  // Returns before the checks, so "--help" works without files, a server or a login.
  if (Line.Help) return true;
  // Service mode: the folder comes from the settings.
  if (Line.Files.empty() && Line.WatchFolder.empty()) Line.WatchFolder = Line.Settings.WatchFolder;
  // Exactly one of the two must be set. Both empty gives "no files given"; both set gives the
  // conflict.
  if (Line.Files.empty() == Line.WatchFolder.empty()) {
    Error = Line.Files.empty() ? "no files given" : "files and --watch cannot be combined";
    return false;
  }
  // Uses the Seen flags rather than the fields, so even an empty value counts as given.
  if ((SeenRecallID || SeenName) && Line.Files.size() > 1) {
    Error = "--name and --recall-id name one clip; give one file with them";
    return false;
  }
  // Checked here so that a bad --name fails before any file is probed. Prepare checks again for
  // names taken from file names.
  if (!Line.Names.Name.empty() && !IsAcceptableClipName(Line.Names.Name)) {
    Error = "--name \"" + Line.Names.Name + "\" cannot name a stored file";
    return false;
  }
  // A login without a digest is refused here, before any connection is attempted.
  if (!Line.Options.Login.empty() && Line.Options.PasswordDigest.empty()) {
    Error = "--login needs a password (LMVIDARC_PASSWORD, or Password in the settings)";
    return false;
  }
  return true;
}

int RunIngest(const std::vector<std::string>& Args) {
  TIngestCommandLine Line;
  std::string Error;
  if (!ParseIngestCommandLine(Args, Line, Error)) {
    std::fprintf(stderr, "lmVidarcIngest: %s\n%s", Error.c_str(), IngestUsage);
    return iecBadArguments;
  }
  if (Line.Help) {
    std::fputs(IngestUsage, stdout);
    return iecSuccess;
  }
  if (!Line.WatchFolder.empty()) {
    // As a service the watch reports to the machine's monitor service like the other programs.
    TMonitorAgent Agent(Args);
    Agent.Init("Lumora Vidarc Ingest");
    Agent.ReportAppStatus(lasRunning);
    const bool Ran = RunWatchFolder(Line, &Agent);
    Agent.ReportAppStatus(lasTerminating);
    Agent.Flush(2000);
    return Ran ? iecSuccess : iecFailed;
  }

  // Progress lines are drawn only on a terminal, so redirected output gets no carriage-return
  // lines.
  const bool Terminal = ::isatty(STDERR_FILENO) == 1;
  bool AllIn = true;
  // The next file is probed and previewed while the current one goes out: the one works the processor, the
  // other the network and the disk.
  const TIngestJob Preparer(Line.Options);
  const auto PrepareAt = [&](size_t Index) {
    // The task captures Preparer and Line by reference. Its future must therefore be finished
    // before they go out of scope; the wait at the login refusal does that on the early return.
    return std::async(std::launch::async, [&Preparer, &Line, Index] {
      TPreparedFile File;
      Preparer.Prepare(Line.Files[Index], Line.Names, File);
      return File;
    });
  };
  // The parser guarantees Files is non-empty when WatchFolder is empty, so index 0 exists.
  std::future<TPreparedFile> Next = PrepareAt(0);
  for (size_t Index = 0; Index < Line.Files.size(); ++Index) {
    const std::string& File = Line.Files[Index];
    TProgressBar Bar(std::filesystem::path(File).filename().string());
    const auto Start = std::chrono::steady_clock::now();
    if (Terminal) Bar.Show("probing", 0, 0);
    // Blocks until this file's preparation ends. Only then is the next one started, so at most one
    // preparation runs beside a delivery.
    TPreparedFile Prepared = Next.get();
    if (Index + 1 < Line.Files.size()) Next = PrepareAt(Index + 1);
    TIngestJob Job(Line.Options);
    // A file whose preparation failed comes back at once with its error, so it prints as failed
    // and the loop goes on.
    const TIngestResult Result = Job.Deliver(
        Prepared, Terminal ? TIngestProgress([&Bar](const std::string& Phase, int64_t Done, int64_t Total) {
          Bar.Show(Phase, Done, Total);
        })
                           : TIngestProgress());
    if (Terminal) Bar.Clear();
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (Result.Success) {
      std::printf("%s: in as %s (%.1f s)%s%s\n", File.c_str(), Result.GUID.c_str(), Seconds,
                  Result.Warning.empty() ? "" : "; ", Result.Warning.c_str());
    } else {
      AllIn = false;
      std::printf("%s: failed: %s\n", File.c_str(), Result.Error.c_str());
    }
    std::fflush(stdout);
    // A refused login ends the run, since every later file would meet the same refusal.
    if (Result.LoginRefused) {
      std::fprintf(stderr, "lmVidarcIngest: the server refused the login: %s\n", Result.Error.c_str());
      if (Next.valid()) Next.wait();
      return iecFailed;
    }
  }
  return AllIn ? iecSuccess : iecFailed;
}
