// Throughput and latency of the HTTP interface: wrk drives GET /vidarc/GetClips?maxresults=20 and
// GET /vidarc/Thumbnail?guid=... of the server program running on a catalogue of 100,000 clips, then the same
// two URLs of an nginx that serves the very bytes our server answered as static files. Reports requests/s and
// the 99th percentile latency of each, the GetClips latency against its goal and, as its last line, our
// thumbnail requests/s over nginx's.
//
// The catalogue is made once by lmVidarcGen and shared with the search benchmark's cache:
//   LMV_BENCH_REST_CLIPS    clips (default 100000)
//   LMV_BENCH_CACHE         cache folder (default <build>/bench-cache)
//   LMV_BENCH_REST_SECONDS  length of each measured wrk run (default 10)
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lmBenchProcess.h"
#include "lmServerProcess.h"
#include "qnSocket.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

constexpr int WrkThreads = 2;
constexpr int WrkConnections = 32;
// Fills the catalogue's and the page cache before a figure is taken; not reported.
constexpr int WarmUpSeconds = 2;
constexpr double GetClipsGoalP99Ms = 50;
constexpr double ThumbnailGoalRatio = 0.5;
constexpr size_t ThumbnailBytes = 20 * 1024;

// A child process that is ended when the object goes, whichever way the benchmark leaves.
class TChild {
 public:
  explicit TChild(pid_t Pid) : FPid(Pid) {}
  ~TChild() { Stop(); }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  bool Running() {
    if (FPid == 0) return false;
    int Status = 0;
    if (::waitpid(FPid, &Status, WNOHANG) == 0) return true;
    FPid = 0;
    return false;
  }
  // SIGTERM, SIGKILL after 10 s.
  void Stop() {
    if (!Running()) return;
    ::kill(FPid, SIGTERM);
    for (int Try = 0; Try < 200 && Running(); ++Try)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Running()) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    FPid = 0;
  }

 private:
  pid_t FPid;
};

// ---- HTTP

struct THttpAnswer {
  int Status = 0;  // 0: no answer
  std::string Body;
  std::string ContentType;
  std::string Error;
};

THttpAnswer HttpGet(uint16_t Port, const std::string& Path) {
  httplib::Client Client("127.0.0.1", Port);
  Client.set_connection_timeout(2);
  Client.set_read_timeout(30);
  // wrk asks for no compression; the body kept for nginx must be the one wrk receives.
  Client.set_decompress(false);
  THttpAnswer Answer;
  const httplib::Result Result = Client.Get(Path, {{"Accept-Encoding", "identity"}});
  if (!Result) {
    Answer.Error = httplib::to_string(Result.error());
    return Answer;
  }
  Answer.Status = Result->status;
  Answer.Body = Result->body;
  Answer.ContentType = Result->get_header_value("Content-Type");
  return Answer;
}

// Asks Path until it answers 200; the last answer.
THttpAnswer WaitForHttp(uint16_t Port, const std::string& Path, int TimeoutMs) {
  const auto Start = TClock::now();
  THttpAnswer Answer;
  while (true) {
    Answer = HttpGet(Port, Path);
    if (Answer.Status == 200 || SecondsSince(Start) * 1000 > TimeoutMs) return Answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string Describe(const THttpAnswer& Answer) {
  if (Answer.Status == 0) return "no answer (" + Answer.Error + ")";
  return "status " + std::to_string(Answer.Status) + ", " + std::to_string(Answer.Body.size()) + " bytes, " +
         (Answer.ContentType.empty() ? "no content type" : Answer.ContentType) + ": " +
         Answer.Body.substr(0, 300);
}

// ---- wrk

struct TFigure {
  bool Ok = false;
  double RequestsPerS = 0;
  double P99Ms = 0;
};

// "4.58ms", "385.00us", "1.02s", "1.50m" in milliseconds; negative when it is none of these.
double WrkTimeMs(const std::string& Text) {
  char* End = nullptr;
  const double Value = std::strtod(Text.c_str(), &End);
  if (End == Text.c_str()) return -1;
  const std::string Unit = End;
  if (Unit == "us") return Value / 1000;
  if (Unit == "ms") return Value;
  if (Unit == "s") return Value * 1000;
  if (Unit == "m") return Value * 60000;
  if (Unit == "h") return Value * 3600000;
  return -1;
}

// Requests/s and the 99% line of wrk's latency distribution; Problems collects what makes the figure
// doubtful (answers that were not 2xx/3xx, socket errors).
TFigure ParseWrk(const std::string& Output, std::string& Problems) {
  TFigure Figure;
  bool HaveRate = false, HaveP99 = false;
  std::istringstream In(Output);
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream Words(Line);
    std::string First, Second;
    Words >> First >> Second;
    if (First == "Requests/sec:") {
      HaveRate = !Second.empty();
      Figure.RequestsPerS = std::atof(Second.c_str());
    } else if (First == "99%") {
      Figure.P99Ms = WrkTimeMs(Second);
      HaveP99 = Figure.P99Ms >= 0;
    } else if (First == "Non-2xx" || First == "Socket") {
      Problems += Line.substr(Line.find_first_not_of(' ')) + "; ";
    }
  }
  Figure.Ok = HaveRate && HaveP99 && Figure.RequestsPerS > 0;
  return Figure;
}

std::vector<std::string> WrkCommand(const std::string& URL, int Seconds) {
  return {"wrk",
          "-t" + std::to_string(WrkThreads),
          "-c" + std::to_string(WrkConnections),
          "-d" + std::to_string(Seconds) + "s",
          "--latency",
          URL};
}

// One measured wrk run after a warm-up; a figure that is not Ok has been explained on standard error.
TFigure RunWrk(const TTempDir& Work, const std::string& Label, const std::string& URL, int Seconds) {
  const std::string Output = Work.File("wrk.out");
  if (RunProgram(WrkCommand(URL, WarmUpSeconds), Output) != 0) {
    std::fprintf(stderr, "rest: %s: wrk failed (scripts/bootstrap installs it):\n%s\n", Label.c_str(),
                 ReadWholeFile(Output).c_str());
    return {};
  }
  const int Exit = RunProgram(WrkCommand(URL, Seconds), Output);
  const std::string Text = ReadWholeFile(Output);
  std::string Problems;
  const TFigure Figure = Exit == 0 ? ParseWrk(Text, Problems) : TFigure{};
  if (!Figure.Ok) {
    std::fprintf(stderr, "rest: %s: no requests/s and 99%% latency in wrk's output (exit %d):\n%s\n",
                 Label.c_str(), Exit, Text.c_str());
    return {};
  }
  // Error answers come back fast and would flatter the figure.
  if (Problems.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "rest: %s: %s the figure does not count:\n%s\n", Label.c_str(), Problems.c_str(),
                 Text.c_str());
    return {};
  }
  std::printf("rest: %s: %.0f requests/s, p99 %.2f ms%s%s\n", Label.c_str(), Figure.RequestsPerS,
              Figure.P99Ms, Problems.empty() ? "" : "; wrk: ", Problems.c_str());
  return Figure;
}

// ---- the catalogue

// The cached data folder of Clips generated clips, made on first use; "" on failure.
std::string CachedCatalogue(int64_t Clips) {
  const std::string Cache = EnvOr("LMV_BENCH_CACHE", LMV_BUILD_DIR "/bench-cache");
  // Named as the search benchmark names its own, so that either benchmark finds what the other made.
  const std::string DataFolder = Cache + "/search-" + std::to_string(Clips) + "/";
  const std::string Marker = DataFolder + "complete";
  if (fs::exists(Marker)) {
    std::printf("rest: catalogue of %lld clips from %s\n", static_cast<long long>(Clips), DataFolder.c_str());
    return DataFolder;
  }
  std::error_code Ec;
  fs::remove_all(DataFolder, Ec);
  fs::create_directories(DataFolder, Ec);
  std::printf("rest: generating %lld clips into %s (once)\n", static_cast<long long>(Clips),
              DataFolder.c_str());
  const auto Start = TClock::now();
  const int Exit = RunProgram(
      {std::string(LMV_BIN_DIR) + "/lmVidarcGen", "DATADIR:" + DataFolder, "CLIPS:" + std::to_string(Clips)},
      Cache + "/rest-gen.out");
  if (Exit != 0) {
    std::fprintf(stderr, "rest: lmVidarcGen failed (exit %d):\n%s\n", Exit,
                 ReadWholeFile(Cache + "/rest-gen.out").c_str());
    return "";
  }
  std::printf("rest: generation took %.0f s\n", SecondsSince(Start));
  if (!WriteWholeFile(Marker, "")) return "";
  return DataFolder;
}

std::string SqlQuoted(const std::string& Text) {
  std::string Result = "'";
  for (char C : Text) Result += C == '\'' ? std::string("''") : std::string(1, C);
  return Result + "'";
}

// A copy of the cached catalogue in the server's data folder, with its storage folder moved to the server's
// own and the cache's thumbnails linked into it, so that the server neither writes to the cache nor reads
// thumbnails from it. The storage folder is stored in the catalogue, so it is changed before the server
// opens it.
bool InstallCatalogue(const std::string& Cached, TServerProcess& Server, const TTempDir& Work) {
  const auto Start = TClock::now();
  const std::string Database = Server.DataFolder() + "database/Vidarc.FDB";
  std::error_code Ec;
  fs::create_directories(Server.DataFolder() + "database", Ec);
  if (!fs::copy_file(Cached + "database/Vidarc.FDB", Database, fs::copy_options::overwrite_existing, Ec)) {
    std::fprintf(stderr, "rest: cannot copy the catalogue: %s\n", Ec.message().c_str());
    return false;
  }
  const std::string Storage = Server.StorageFolder();
  const std::string Script = Work.File("storage.sql");
  WriteWholeFile(Script, "UPDATE CONFIG SET STORAGEFOLDER = " + SqlQuoted(Storage) +
                             ";\nUPDATE SOURCES SET FOLDER = " + SqlQuoted(Storage) + ";\nCOMMIT;\n");
  const int Exit =
      RunProgram({"isql-fb", "-q", "-bail", "-user", "SYSDBA", "-ch", "UTF8", Database, "-i", Script},
                 Work.File("isql.out"));
  if (Exit != 0) {
    std::fprintf(stderr, "rest: isql-fb could not move the storage folder (exit %d):\n%s\n", Exit,
                 ReadWholeFile(Work.File("isql.out")).c_str());
    return false;
  }
  size_t Linked = 0;
  for (const auto& Folder : fs::directory_iterator(Cached + "Storage/Thumbnails", Ec)) {
    const std::string Target = Storage + "Thumbnails/" + Folder.path().filename().string() + "/";
    fs::create_directories(Target, Ec);
    for (const auto& File : fs::directory_iterator(Folder.path(), Ec)) {
      std::error_code LinkEc;
      fs::create_hard_link(File.path(), Target + File.path().filename().string(), LinkEc);
      Linked += LinkEc ? 0 : 1;
    }
  }
  std::printf("rest: catalogue copied and %zu thumbnails linked in %.1f s\n", Linked, SecondsSince(Start));
  return true;
}

// The GUID of a clip that has a thumbnail in the storage folder, the first in name order; "" when none has.
std::string ClipWithThumbnail(const std::string& Storage) {
  std::string First;
  std::error_code Ec;
  for (const auto& File : fs::recursive_directory_iterator(Storage + "Thumbnails", Ec)) {
    const std::string Name = File.path().filename().string();
    if (Name.size() == 36 + 6 && Name.ends_with(".thumb") && (First.empty() || Name < First)) First = Name;
  }
  return First.substr(0, 36);
}

// PNG's signature, then bytes that do not compress: a thumbnail's size without an image library.
std::string ThumbnailImage() {
  std::string Bytes = "\x89PNG\r\n\x1a\n";
  std::mt19937 Rng(20);
  while (Bytes.size() < ThumbnailBytes) Bytes += static_cast<char>(Rng());
  return Bytes;
}

// ---- our server

struct TRun {
  TFigure GetClips;
  TFigure Thumbnail;
  std::string GetClipsBody;  // as our server answered it; nginx serves the same bytes
  std::string Failure;       // what stopped the run; empty when both figures were taken
};

void PrintLogTail(const TServerProcess& Server, size_t Lines) {
  const std::string Log = Server.LogText();
  size_t At = Log.size();
  for (size_t N = 0; N <= Lines && At > 0 && At != std::string::npos; ++N) At = Log.rfind('\n', At - 1);
  std::fprintf(stderr, "rest: the end of the server's log:\n%s\n",
               Log.substr(At == std::string::npos ? 0 : At + 1).c_str());
}

// True once the log says the search index has loaded; false when it says the index is off, or after
// TimeoutS.
bool WaitForSearchIndex(const TServerProcess& Server, int TimeoutS) {
  const auto Start = TClock::now();
  while (SecondsSince(Start) < TimeoutS) {
    if (Server.CountLog("Search index loaded: ") > 0) return true;
    if (Server.CountLog("Search index off: ") > 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Switches the HTTP interface on through "updatesvrinfo", as the administration program does, keeping the
// other settings as the server reports them.
bool EnableHttp(TServerProcess& Server, uint16_t HttpPort, std::string& Failure) {
  auto Admin = ConnectAs(Server.Port());
  if (!Admin || Admin->ServerInfo() == nullptr) {
    Failure = "cannot log in as the built-in administrator";
    return false;
  }
  TXMLPacket& Info = *Admin->ServerInfo();
  const std::vector<std::pair<std::string, std::string>> Settings = {
      {"name", ElementText(Info, "name")},
      {"location", ElementText(Info, "location")},
      {"description", ElementText(Info, "description")},
      {"storagefolder", Server.StorageFolder()},
      {"serverport", std::to_string(Server.Port())},
      {"drecmode", ElementText(Info, "drecmode")},
      {"duprec", ElementText(Info, "duprec")},
      {"enablehttp", "1"},
      {"httpport", std::to_string(HttpPort)},
      {"httpsport", ElementText(Info, "httpsport")},
      {"usessl", "0"}};
  const size_t Before = Server.CountLog("Server settings updated.");
  // The command has no answer; the log tells whether it took.
  if (!Admin->Send(MakePacket("updatesvrinfo", Settings)) ||
      !Server.WaitForLog("Server settings updated.", 10000, Before + 1)) {
    Failure = "\"updatesvrinfo\" did not update the settings";
    return false;
  }
  return true;
}

// Starts the server on the catalogue, switches its HTTP interface on and measures both URLs. The server is
// stopped before this returns, so that nginx has the machine to itself.
TRun RunOurs(const std::string& Cached, const std::string& Thumbnail, std::string& GUID, const TTempDir& Work,
             int Seconds) {
  TRun Run;
  TServerProcess Server;
  if (!InstallCatalogue(Cached, Server, Work)) {
    Run.Failure = "the catalogue could not be installed";
    return Run;
  }
  GUID = ClipWithThumbnail(Server.StorageFolder());
  if (GUID.empty()) {
    GUID = "0B1E5C2A-7D3F-4E6A-9C8B-1A2B3C4D5E6F";
    std::printf("rest: the catalogue has no thumbnails; the thumbnail goes to %s\n", GUID.c_str());
  }
  // Replaces the link rather than writing through it, which would change the cache's sample.
  const std::string ThumbFile =
      Server.StorageFolder() + "Thumbnails/" + GUID.substr(0, 1) + "/" + GUID + ".thumb";
  std::error_code Ec;
  fs::create_directories(fs::path(ThumbFile).parent_path(), Ec);
  fs::remove(ThumbFile, Ec);
  if (!WriteWholeFile(ThumbFile, Thumbnail)) {
    Run.Failure = "cannot write " + ThumbFile;
    return Run;
  }

  const auto StartUp = TClock::now();
  if (!Server.Start(120000)) {
    Run.Failure = "the server did not start: " + Server.LastError();
    return Run;
  }
  std::printf("rest: server started in %.1f s\n", SecondsSince(StartUp));
  // The steady state of a busy store: listings answered from the search index, not while it loads.
  if (WaitForSearchIndex(Server, 300))
    std::printf("rest: search index loaded %.1f s after the start\n", SecondsSince(StartUp));
  else
    std::printf("rest: the search index is off or did not load; measuring anyway\n");

  const uint16_t HttpPort = FreeHttpPort();
  if (HttpPort == 0 || !EnableHttp(Server, HttpPort, Run.Failure)) {
    if (Run.Failure.empty()) Run.Failure = "no free port below 32768";
    PrintLogTail(Server, 15);
    return Run;
  }
  const THttpAnswer Info = WaitForHttp(HttpPort, "/vidarc/ServerInfo", 20000);
  if (Info.Status != 200) {
    Run.Failure = "GET /vidarc/ServerInfo on 127.0.0.1:" + std::to_string(HttpPort) +
                  " after \"updatesvrinfo\" enabled HTTP there: " + Describe(Info);
    PrintLogTail(Server, 15);
    return Run;
  }
  std::printf("rest: HTTP interface answers on 127.0.0.1:%u\n", HttpPort);

  const std::string GetClipsPath = "/vidarc/GetClips?maxresults=20";
  const std::string ThumbnailPath = "/vidarc/Thumbnail?guid=" + GUID;
  const THttpAnswer Clips = HttpGet(HttpPort, GetClipsPath);
  const THttpAnswer Thumb = HttpGet(HttpPort, ThumbnailPath);
  if (Clips.Status != 200 || Clips.Body.find("<clip") == std::string::npos) {
    Run.Failure = "GET " + GetClipsPath + ": " + Describe(Clips);
  } else if (Thumb.Status != 200 || Thumb.Body != Thumbnail) {
    Run.Failure = "GET " + ThumbnailPath + " did not answer the file's " + std::to_string(Thumbnail.size()) +
                  " bytes: " + Describe(Thumb).substr(0, 200);
  }
  if (!Run.Failure.empty()) {
    PrintLogTail(Server, 15);
    return Run;
  }
  Run.GetClipsBody = Clips.Body;
  std::printf("rest: GetClips answers %zu bytes (%s), Thumbnail %zu bytes (%s)\n", Clips.Body.size(),
              Clips.ContentType.c_str(), Thumb.Body.size(), Thumb.ContentType.c_str());

  const std::string Base = "http://127.0.0.1:" + std::to_string(HttpPort);
  Run.GetClips = RunWrk(Work, "ours GetClips", Base + GetClipsPath, Seconds);
  Run.Thumbnail = RunWrk(Work, "ours Thumbnail", Base + ThumbnailPath, Seconds);
  if (!Run.GetClips.Ok || !Run.Thumbnail.Ok) Run.Failure = "wrk against our server gave no figure";
  Server.Stop();
  return Run;
}

// ---- nginx

std::string NginxConfig(const TTempDir& Work, uint16_t Port, const std::string& GUID, bool WithGetClips) {
  const std::string Root = Work.Path() + "/nginx";
  std::string Config;
  // As root the workers would drop to "nobody", who cannot enter the temporary folder.
  if (::geteuid() == 0) Config += "user root;\n";
  Config += "worker_processes 2;\npid " + Root + "/nginx.pid;\nerror_log " + Root + "/error.log warn;\n";
  Config += "events { worker_connections 1024; }\n";
  Config += "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n";
  for (const char* Temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    Config += "  " + std::string(Temp) + "_temp_path " + Root + "/" + Temp + ";\n";
  Config += "  server {\n    listen 127.0.0.1:" + std::to_string(Port) + ";\n";
  if (WithGetClips)
    Config +=
        "    location = /vidarc/GetClips {\n      default_type \"text/xml; charset=UTF-8\";\n      alias " +
        Root + "/GetClips.xml;\n    }\n";
  Config +=
      "    location = /vidarc/Thumbnail {\n      default_type image/png;\n      add_header "
      "Content-Disposition 'attachment; filename=\"" +
      GUID + ".png\"';\n      alias " + Root + "/Thumbnail.png;\n    }\n  }\n}\n";
  return Config;
}

// nginx serving the thumbnail and, when there is one, our GetClips answer as static files; the figures of
// whatever it served.
TRun RunNginx(const TTempDir& Work, const std::string& Thumbnail, const std::string& GUID,
              const std::string& GetClipsBody, int Seconds) {
  TRun Run;
  const std::string Root = Work.Path() + "/nginx";
  std::error_code Ec;
  fs::create_directories(Root, Ec);
  const uint16_t Port = FindFreeTCPPort();
  const bool WithGetClips = !GetClipsBody.empty();
  if (!WriteWholeFile(Root + "/nginx.conf", NginxConfig(Work, Port, GUID, WithGetClips)) ||
      !WriteWholeFile(Root + "/Thumbnail.png", Thumbnail) ||
      (WithGetClips && !WriteWholeFile(Root + "/GetClips.xml", GetClipsBody))) {
    Run.Failure = "cannot write nginx's files in " + Root;
    return Run;
  }
  // -e: the error log of the start itself, which would otherwise go to the system's.
  TChild Nginx(Spawn({"/usr/sbin/nginx", "-e", Root + "/error.log", "-c", Root + "/nginx.conf", "-p",
                      Root + "/", "-g", "daemon off;"},
                     Root + "/nginx.out"));
  bool Up = false;
  for (int Try = 0; Try < 200 && !Up && Nginx.Running(); ++Try) {
    Up = Accepts(Port);
    if (!Up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!Up) {
    Run.Failure = "nginx did not listen on port " + std::to_string(Port) +
                  " (scripts/bootstrap installs it):\n" + ReadWholeFile(Root + "/nginx.out") +
                  ReadWholeFile(Root + "/error.log");
    return Run;
  }
  const std::string ThumbnailPath = "/vidarc/Thumbnail?guid=" + GUID;
  const std::string GetClipsPath = "/vidarc/GetClips?maxresults=20";
  const THttpAnswer Thumb = HttpGet(Port, ThumbnailPath);
  const THttpAnswer Clips = WithGetClips ? HttpGet(Port, GetClipsPath) : THttpAnswer{};
  if (Thumb.Status != 200 || Thumb.Body != Thumbnail) {
    Run.Failure = "nginx: GET " + ThumbnailPath + ": " + Describe(Thumb).substr(0, 200);
    return Run;
  }
  if (WithGetClips && (Clips.Status != 200 || Clips.Body != GetClipsBody)) {
    Run.Failure = "nginx: GET " + GetClipsPath + " did not answer our body: " + Describe(Clips);
    return Run;
  }
  const std::string Base = "http://127.0.0.1:" + std::to_string(Port);
  if (WithGetClips) Run.GetClips = RunWrk(Work, "nginx GetClips", Base + GetClipsPath, Seconds);
  Run.Thumbnail = RunWrk(Work, "nginx Thumbnail", Base + ThumbnailPath, Seconds);
  if ((WithGetClips && !Run.GetClips.Ok) || !Run.Thumbnail.Ok)
    Run.Failure = "wrk against nginx gave no figure";
  return Run;
}

}  // namespace

int main() {
  // Progress lines and the diagnostics on standard error keep their order when both go to one file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 0);
  // A peer that hangs up mid-answer must not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  const int64_t Clips = std::max(1LL, std::atoll(EnvOr("LMV_BENCH_REST_CLIPS", "100000").c_str()));
  const int Seconds = std::max(1, std::atoi(EnvOr("LMV_BENCH_REST_SECONDS", "10").c_str()));

  TTempDir Work;
  const std::string Thumbnail = ThumbnailImage();
  std::string GUID;
  TRun Ours;
  const std::string Cached = CachedCatalogue(Clips);
  if (Cached.empty()) {
    Ours.Failure = "no catalogue";
  } else {
    Ours = RunOurs(Cached, Thumbnail, GUID, Work, Seconds);
  }
  if (!Ours.Failure.empty()) std::fprintf(stderr, "rest: ours failed: %s\n", Ours.Failure.c_str());
  if (GUID.empty()) GUID = "0B1E5C2A-7D3F-4E6A-9C8B-1A2B3C4D5E6F";

  // Without our GetClips answer there is nothing of ours for nginx to serve in its place; the thumbnail
  // figure is still worth having.
  const TRun Nginx = RunNginx(Work, Thumbnail, GUID, Ours.GetClipsBody, Seconds);
  if (!Nginx.Failure.empty()) std::fprintf(stderr, "rest: nginx failed: %s\n", Nginx.Failure.c_str());

  std::printf("rest: wrk -t%d -c%d -d%ds --latency, after %d s of warm-up\n", WrkThreads, WrkConnections,
              Seconds, WarmUpSeconds);
  auto Row = [](const char* Name, const TFigure& Figure) {
    if (Figure.Ok)
      std::printf("rest: %-16s %10.0f requests/s  p99 %8.2f ms\n", Name, Figure.RequestsPerS, Figure.P99Ms);
    else
      std::printf("rest: %-16s no figure\n", Name);
  };
  Row("ours GetClips", Ours.GetClips);
  Row("nginx GetClips", Nginx.GetClips);
  Row("ours Thumbnail", Ours.Thumbnail);
  Row("nginx Thumbnail", Nginx.Thumbnail);

  const bool Ok = Ours.Failure.empty() && Nginx.Failure.empty();
  if (Ours.GetClips.Ok)
    std::printf("rest: getclips_p99_ms=%.1f (goal <= %.0f)\n", Ours.GetClips.P99Ms, GetClipsGoalP99Ms);
  else
    std::printf("rest: getclips_p99_ms=n/a (goal <= %.0f)\n", GetClipsGoalP99Ms);
  const double Ratio = Ok ? Ours.Thumbnail.RequestsPerS / Nginx.Thumbnail.RequestsPerS : 0;
  std::printf("rest: thumbnail_ratio=%.2f (goal >= %.1f)\n", Ratio, ThumbnailGoalRatio);
  return Ok ? 0 : 1;
}
