// bench_web: how long the catalogue page takes, in headless Chromium, from navigation until the first 40
// thumbnails are painted, against the server program on a generated catalogue; p95 over 20 loads, each in a
// fresh browser context (nothing cached), after one load that is not counted.
//
// The catalogue is made once by lmVidarcGen and shared with the search and REST benchmarks' cache:
//   LMV_BENCH_WEB_CLIPS  clips (default 1000000)
//   LMV_BENCH_CACHE      cache folder (default <build>/bench-cache)
//   LMV_BENCH_WEB_LOADS  measured loads (default 20)
// The server gets a copy of the cached catalogue; its storage folder is its own, with a folder of decodable
// thumbnails for every generated clip linked in (made once beside the cache; the server only reads them).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lmAdminSupport.h"
#include "lmBenchProcess.h"
#include "lmServerProcess.h"

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

constexpr double GoalMs = 1000;

std::string SqlQuoted(const std::string& Text) {
  std::string Result = "'";
  for (char C : Text) Result += C == '\'' ? std::string("''") : std::string(1, C);
  return Result + "'";
}

// The cached data folder of Clips generated clips, made on first use (named as the search and REST
// benchmarks name theirs); "" on failure.
std::string CachedCatalogue(int64_t Clips) {
  const std::string Cache = EnvOr("LMV_BENCH_CACHE", LMV_BUILD_DIR "/bench-cache");
  const std::string DataFolder = Cache + "/search-" + std::to_string(Clips) + "/";
  if (fs::exists(DataFolder + "complete")) {
    std::printf("web: catalogue of %lld clips from %s\n", static_cast<long long>(Clips), DataFolder.c_str());
    return DataFolder;
  }
  std::error_code Ec;
  fs::remove_all(DataFolder, Ec);
  fs::create_directories(DataFolder, Ec);
  std::printf("web: generating %lld clips into %s (once; a million take many minutes)\n",
              static_cast<long long>(Clips), DataFolder.c_str());
  std::fflush(stdout);
  const auto Start = TClock::now();
  const int Exit = RunProgram(
      {std::string(LMV_BIN_DIR) + "/lmVidarcGen", "DATADIR:" + DataFolder, "CLIPS:" + std::to_string(Clips)},
      Cache + "/web-gen.out");
  if (Exit != 0) {
    std::fprintf(stderr, "web: lmVidarcGen failed (exit %d):\n%s\n", Exit,
                 ReadWholeFile(Cache + "/web-gen.out").c_str());
    return "";
  }
  std::printf("web: generation took %.0f s\n", SecondsSince(Start));
  return WriteWholeFile(DataFolder + "complete", "") ? DataFolder : "";
}

// The generated thumbnails are bytes behind a JPEG signature that no browser can decode (and only as many
// clips have one as the samples' link limit allowed), while the page waits for decoded pictures: a tree
// beside the cache gives every clip of the catalogue Database a real one instead,
// hard links to ffmpeg-made PNG frames of a thumbnail's usual size (made once, like the catalogue). A file
// takes at most 65000 links, so the four pictures are copied into enough files for a million clips.
std::string DecodableThumbnails(const std::string& Cached, const std::string& Database,
                                const TTempDir& Work) {
  const std::string Tree = fs::path(Cached).parent_path().parent_path().string() + "/web-thumbnails-" +
                           fs::path(Cached).parent_path().filename().string() + "/";
  if (fs::exists(Tree + "complete")) return Tree;
  std::error_code Ec;
  fs::remove_all(Tree, Ec);
  fs::create_directories(Tree + "samples", Ec);
  const auto Start = TClock::now();
  std::vector<std::string> Samples;
  for (const char* Source : {"testsrc", "testsrc2", "smptebars", "rgbtestsrc"}) {
    const std::string Sample = Tree + "samples/" + Source + ".png";
    if (RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    std::string(Source) + "=size=256x144:rate=1", "-frames:v", "1", Sample},
                   Work.File("ffmpeg.out")) != 0) {
      std::fprintf(stderr, "web: ffmpeg could not make a thumbnail:\n%s\n",
                   ReadWholeFile(Work.File("ffmpeg.out")).c_str());
      return "";
    }
    Samples.push_back(Sample);
  }
  for (size_t Copy = Samples.size(); Copy < 32; ++Copy) {
    const std::string Sample = Tree + "samples/copy" + std::to_string(Copy) + ".png";
    if (!fs::copy_file(Samples[Copy % 4], Sample, fs::copy_options::overwrite_existing, Ec)) return "";
    Samples.push_back(Sample);
  }
  const std::string Script = Work.File("guids.sql");
  const std::string Guids = Work.File("guids.out");
  WriteWholeFile(Script, "SET HEADING OFF;\nSELECT GUID FROM CLIPS;\n");
  if (RunProgram({"isql-fb", "-q", "-user", "SYSDBA", "-ch", "UTF8", Database, "-i", Script}, Guids) != 0) {
    std::fprintf(stderr, "web: isql-fb could not list the clips\n");
    return "";
  }
  size_t Linked = 0;
  std::ifstream In(Guids);
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream Words(Line);
    std::string GUID;
    Words >> GUID;
    // The column holds bytes, which isql shows in hexadecimal.
    if (GUID.size() == 72 && GUID.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos) {
      std::string Text;
      for (size_t I = 0; I < GUID.size(); I += 2)
        Text += static_cast<char>(std::stoi(GUID.substr(I, 2), nullptr, 16));
      GUID = Text;
    }
    if (GUID.size() != 36) continue;
    const std::string Target = Tree + "Thumbnails/" + GUID.substr(0, 1) + "/";
    if (Linked % 60000 == 0 || !fs::exists(Target)) fs::create_directories(Target, Ec);
    std::error_code LinkEc;
    fs::create_hard_link(Samples[Linked % Samples.size()], Target + GUID + ".thumb", LinkEc);
    Linked += LinkEc ? 0 : 1;
  }
  std::printf("web: %zu decodable thumbnails linked in %.0f s (once)\n", Linked, SecondsSince(Start));
  return WriteWholeFile(Tree + "complete", "") ? Tree : "";
}

bool InstallCatalogue(const std::string& Cached, TServerProcess& Server, const TTempDir& Work) {
  const std::string Database = Server.DataFolder() + "database/Vidarc.FDB";
  std::error_code Ec;
  fs::create_directories(Server.DataFolder() + "database", Ec);
  if (!fs::copy_file(Cached + "database/Vidarc.FDB", Database, fs::copy_options::overwrite_existing, Ec)) {
    std::fprintf(stderr, "web: cannot copy the catalogue: %s\n", Ec.message().c_str());
    return false;
  }
  const std::string Storage = Server.StorageFolder();
  fs::create_directories(Storage, Ec);
  const std::string Thumbnails = DecodableThumbnails(Cached, Database, Work);
  if (Thumbnails.empty()) return false;
  fs::create_directory_symlink(fs::absolute(Thumbnails + "Thumbnails"), Storage + "Thumbnails", Ec);
  if (Ec) {
    std::fprintf(stderr, "web: cannot link the thumbnails: %s\n", Ec.message().c_str());
    return false;
  }
  const std::string Script = Work.File("storage.sql");
  WriteWholeFile(Script, "UPDATE CONFIG SET STORAGEFOLDER = " + SqlQuoted(Storage) +
                             ";\nUPDATE SOURCES SET FOLDER = " + SqlQuoted(Storage) + ";\nCOMMIT;\n");
  if (RunProgram({"isql-fb", "-q", "-bail", "-user", "SYSDBA", "-ch", "UTF8", Database, "-i", Script},
                 Work.File("isql.out")) != 0) {
    std::fprintf(stderr, "web: isql-fb could not move the storage folder:\n%s\n",
                 ReadWholeFile(Work.File("isql.out")).c_str());
    return false;
  }
  return true;
}

int Main() {
  const int64_t Clips = std::max(1LL, std::atoll(EnvOr("LMV_BENCH_WEB_CLIPS", "1000000").c_str()));
  const int Loads = std::max(1, std::atoi(EnvOr("LMV_BENCH_WEB_LOADS", "20").c_str()));
  const std::string Source = LMV_SOURCE_DIR;
  TTempDir Work;
  // The driver's packages come from the tests' lockfile, installed into the build folder.
  if (RunProgram({Source + "/tests/web/npm-install", LMV_BUILD_DIR}, Work.File("npm.out")) != 0) {
    std::fprintf(stderr, "web: npm could not install playwright-core:\n%s\n",
                 ReadWholeFile(Work.File("npm.out")).c_str());
    return 1;
  }
  const std::string Cached = CachedCatalogue(Clips);
  if (Cached.empty()) return 1;
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 0);
  TServerProcess Server;
  if (!InstallCatalogue(Cached, Server, Work)) return 1;
  const auto StartUp = TClock::now();
  if (!Server.Start(300000)) {
    std::fprintf(stderr, "web: the server did not start: %s\n", Server.LastError().c_str());
    return 1;
  }
  // The steady state of a busy store: listings answered from the search index, not while it loads.
  bool Indexed = false;
  while (SecondsSince(StartUp) < 600) {
    if ((Indexed = Server.CountLog("Search index loaded: ") > 0) || Server.CountLog("Search index off: ") > 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("web: server started, search index %s after %.1f s\n", Indexed ? "loaded" : "NOT loaded",
              SecondsSince(StartUp));
  const uint16_t HttpPort = FreeHttpPort();
  if (HttpPort == 0 || !EnableHttp(Server, HttpPort, "Web benchmark")) {
    std::fprintf(stderr, "web: the HTTP interface could not be switched on\n");
    return 1;
  }
  const std::string Url = "http://127.0.0.1:" + std::to_string(HttpPort) + "/";
  ::setenv("LMV_WEB_URL", Url.c_str(), 1);
  ::setenv("LMV_WEB_MODULES", (std::string(LMV_BUILD_DIR) + "/web-tests/node_modules").c_str(), 1);
  ::setenv("LMV_WEB_LOADS", std::to_string(Loads).c_str(), 1);
  const std::string Output = Work.File("loads.out");
  const int Exit = RunProgram({"node", Source + "/bench/web-first-paint.mjs"}, Output);
  const std::string Text = ReadWholeFile(Output);
  std::printf("%s", Text.c_str());
  std::vector<double> Times;
  std::istringstream Lines(Text);
  for (std::string Line; std::getline(Lines, Line);) {
    double Ms = 0;
    if (std::sscanf(Line.c_str(), "load %*d: %lf ms", &Ms) == 1) Times.push_back(Ms);
  }
  if (Exit != 0 || static_cast<int>(Times.size()) != Loads) {
    std::fprintf(stderr, "web: the browser run failed (exit %d, %zu of %d loads)\n", Exit, Times.size(),
                 Loads);
    return 1;
  }
  std::sort(Times.begin(), Times.end());
  // Nearest rank: the value at or below which 95 % of the loads lie.
  const double P95 = Times[static_cast<size_t>(std::ceil(0.95 * Times.size())) - 1];
  std::printf("web: %d loads against %lld clips, median %.0f ms, max %.0f ms\n", Loads,
              static_cast<long long>(Clips), Times[Times.size() / 2], Times.back());
  std::printf("web: first_paint_p95_ms=%.0f (goal <= %.0f)\n", P95, GoalMs);
  return 0;
}

}  // namespace

int main() {
  // Progress lines show as they come when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Main();
}
