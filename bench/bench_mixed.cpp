// Searches while recorders write: a closed-loop load on an in-process server over a catalogue of 100,000
// clips, every client a real packet connection over loopback in this process. Incoders upload clips of
// 64 KiB to 8 MiB back to back (each then searches for its own clip by name and must find it), browsers
// search back to back with random criteria, managers look clips up ("getclipbyguid") and change recall IDs.
// The reference, in the same run, is the same browsers' searches with nothing writing. Printed: search
// p50/p95/p99 under load and alone, "getclipbyguid" p50/p95, upload MB/s, clips the uploader's own search
// missed, and where the searches' time went (the search module's phases, the index's rounds of changes).
//
//   LMV_BENCH_MIXED_CLIPS     catalogue size (default 100000; made once by lmVidarcGen into the cache)
//   LMV_BENCH_MIXED_SECONDS   length of the loaded run (default 60)
//   LMV_BENCH_MIXED_CLIENTS   incoders,browsers,managers (default 4,16,2)
//   LMV_BENCH_CACHE           cache folder (default <build>/bench-cache)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lmAdminSupport.h"
#include "lmBenchProcess.h"
#include "lmCommandModules.h"
#include "lmSearch.h"
#include "lmSearchIndex.h"
#include "lmServerProcess.h"
#include "lmServerTestSupport.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnSocket.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

// Milliseconds since Start, as a fraction.
double MsSince(TClock::time_point Start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

// Latencies gathered by many client threads.
class TSamples {
 public:
  // Many client threads add samples at once, so each add takes the lock.
  void Add(double Ms) {
    std::lock_guard Guard(FLock);
    FMs.push_back(Ms);
  }
  // Returns a copy and leaves the samples in place; the callers take them only after the threads
  // have been joined.
  std::vector<double> Take() {
    std::lock_guard Guard(FLock);
    return FMs;
  }

 private:
  std::mutex FLock;
  std::vector<double> FMs;
};

const char* const Words[] = {"harbour", "evening", "weather", "studio", "goal", "market", "night"};

// A "searchclips" request of 40 rows with random criteria of the kinds browsers send.
std::unique_ptr<TXMLPacket> RandomSearch(std::mt19937& Rng, int64_t Clips) {
  auto P = TXMLClient::CreatePacket("searchclips");
  TXMLUnicode& X = P->Data();
  X.AddAttrib("maxres", 40);
  // One draw in six (a value of 5) asks for a later page starting at 40 × 0…199, that is, 0 to
  // 7960; every other request starts at 0.
  X.AddAttrib("startindex", Rng() % 6 == 5 ? static_cast<int>(40 * (Rng() % 200)) : 0);
  // A separate draw picks the kind of search; cases 0 and the default send no criteria.
  switch (Rng() % 6) {
    case 0:  // the first page
      break;
    case 1:  // newest first
      X.AddAttrib("sortfield", "SADDED");
      X.AddAttrib("sortdirasc", false);
      break;
    case 2:  // name contains
      X.WriteElement("name", Words[Rng() % std::size(Words)]);
      break;
    case 3: {  // a recall ID with select
      char Text[16];
      // "R" followed by seven digits from 1 to Clips, for example R0000042; snprintf stays within
      // the 16 bytes.
      std::snprintf(Text, sizeof Text, "R%07lld", static_cast<long long>(1 + Rng() % Clips));
      X.AddAttrib("select", true);
      X.AddAttrib("qff", 2);
      X.WriteElement("quickfind", Text);
      break;
    }
    case 4:  // a project, by duration
      X.WriteElement("project", "Project " + std::to_string(1 + Rng() % 5));
      X.AddAttrib("sortfield", "DURSECS");
      X.AddAttrib("sortdirasc", true);
      break;
    default:  // by name; some requests ask for a later page
      break;
  }
  return P;
}

// Browsers searching back to back until Stop; every reply's latency into Samples.
void Browse(uint16_t Port, int Seed, int64_t Clips, const std::atomic<bool>& Stop, TSamples& Samples,
            std::atomic<int>& Failures) {
  // A failed connect or login counts one failure and ends only this browser.
  TTestClient C;
  if (!C.Connect(Port) || !C.Login("browser")) {
    ++Failures;
    return;
  }
  std::mt19937 Rng(static_cast<uint32_t>(Seed));
  while (!Stop) {
    const auto Start = TClock::now();
    // An unanswered request or a timeout ends this browser with a failure. Latency is recorded
    // only for answered searches.
    if (!C.Request(RandomSearch(Rng, Clips), "clips", 30000)) {
      ++Failures;
      return;
    }
    Samples.Add(MsSince(Start));
  }
}

}  // namespace

int main() {
  const int64_t Clips = std::stoll(EnvOr("LMV_BENCH_MIXED_CLIPS", "100000"));
  const int Seconds = std::max(5, std::stoi(EnvOr("LMV_BENCH_MIXED_SECONDS", "60")));
  int Incoders = 4, Browsers = 16, Managers = 2;
  // Fields that sscanf cannot parse keep their defaults, so "8" sets only the number of incoders.
  std::sscanf(EnvOr("LMV_BENCH_MIXED_CLIENTS", "4,16,2").c_str(), "%d,%d,%d", &Incoders, &Browsers, &Managers);
  const std::string Bin = LMV_BIN_DIR;
  const std::string Cache = EnvOr("LMV_BENCH_CACHE", LMV_BUILD_DIR "/bench-cache");
  // The same cache as the search benchmark's: the generator's catalogue is only read from here.
  const std::string Source = Cache + "/search-" + std::to_string(Clips) + "/";
  // The "complete" marker is written only after the generator succeeded, so a folder without it is
  // wiped and generated again.
  if (!fs::exists(Source + "complete")) {
    std::error_code Ec;
    fs::remove_all(Source, Ec);
    fs::create_directories(Source);
    std::printf("mixed: generating %lld clips into %s (once)\n", static_cast<long long>(Clips), Source.c_str());
    std::fflush(stdout);
    const std::string Command =
        "'" + Bin + "/lmVidarcGen' 'DATADIR:" + Source + "' CLIPS:" + std::to_string(Clips);
    if (std::system(Command.c_str()) != 0) {
      std::fprintf(stderr, "mixed: lmVidarcGen failed\n");
      return 1;
    }
    std::ofstream(Source + "complete").put('\n');
  }

  // The load writes, so it runs on a copy.
  const std::string Temp = fs::temp_directory_path().string() + "/lmv-bench-mixed-" + std::to_string(::getpid());
  // The process ID in the folder name keeps two runs from sharing a working copy.
  const std::string DataFolder = Temp + "/data/";
  fs::create_directories(DataFolder);
  for (const char* Part : {"database", "Storage"})
    if (fs::exists(Source + Part)) fs::copy(Source + Part, DataFolder + Part, fs::copy_options::recursive);
  ::setenv("LMVIDARC_CONFIG", (Temp + "/lmvidarc.conf").c_str(), 1);
  ::setenv("LMVIDARC_APPDATA", (Temp + "/appdata/").c_str(), 1);
  // OpenLog is called before the server is built, and CloseLog only after the server's scope has
  // ended.
  OpenLog(Temp + "/logs/", "bench_mixed", "bench", false, 0, 31, lrNone);

  // Media of the four sizes incoders send, made once.
  const std::vector<int64_t> Sizes{64 << 10, 512 << 10, 2 << 20, 8 << 20};
  std::vector<std::string> Media;
  {
    // The fixed seed makes the four media files identical from run to run.
    std::mt19937_64 Gen(33);
    for (int64_t Size : Sizes) {
      Media.push_back(Temp + "/media-" + std::to_string(Size) + ".avi");
      std::string Bytes(static_cast<size_t>(Size), '\0');
      // Eight bytes at a time; every size is a multiple of 8, so no tail is left zero.
      for (size_t I = 0; I + 8 <= Bytes.size(); I += 8) {
        const uint64_t V = Gen();
        std::memcpy(Bytes.data() + I, &V, 8);
      }
      std::ofstream(Media.back(), std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Size));
    }
  }

  // Result stays 1 unless the run ends with no failures and no missed clips.
  int Result = 1;
  {
    // The server lives in this scope, so it is destroyed before the log is closed and Temp is
    // deleted.
    TVidarcServer Server(TServerOptions{DataFolder, "", Bin + "/liblmVidarcSchema.so"}, CreateCommandModules);
    const uint16_t Port = FindFreeTCPPort();
    if (!Server.Init(Port)) {
      std::fprintf(stderr, "mixed: the server did not start (log in %s/logs)\n", Temp.c_str());
      return 1;
    }
    TSearchCommands* Search = Server.FindModule<TSearchCommands>();
    TSearchIndex* Index = Search ? Search->SearchIndex() : nullptr;
    // Waits up to 600 s for the index to become current; a module or index that is not found is
    // treated the same way.
    if (!Index || !Index->WaitCurrent(600 * 1000)) {
      std::fprintf(stderr, "mixed: the search index did not load\n");
      return 1;
    }
    std::printf("mixed: catalogue of %lld clips, index ready; %d incoders, %d browsers, %d managers, %d s\n",
                static_cast<long long>(Clips), Incoders, Browsers, Managers, Seconds);
    std::fflush(stdout);

    // The reference: the browsers alone.
    const TSearchPhaseTimes Start = Search->PhaseTimes();
    std::atomic<int> Failures{0};
    TSamples Alone;
    {
      std::atomic<bool> Stop{false};
      std::vector<std::thread> Threads;
      for (int B = 0; B < Browsers; ++B)
        Threads.emplace_back([&, B] { Browse(Port, 1000 + B, Clips, Stop, Alone, Failures); });
      // The reference runs for one sixth of Seconds, and at least 5 s: 60 s gives 10 s.
      std::this_thread::sleep_for(std::chrono::seconds(std::max(5, Seconds / 6)));
      Stop = true;
      for (auto& T : Threads) T.join();
    }
    const TSearchPhaseTimes Before = Search->PhaseTimes();
    const TSearchIndex::TRoundTimes RoundsBefore = Index->RoundTimes();

    TSamples Searches, Lookups;
    std::atomic<int64_t> UploadedBytes{0};
    std::atomic<int> Uploads{0}, Missed{0};
    std::mutex KnownLock;
    std::vector<std::string> Known;  // GUIDs of uploaded clips, for the managers
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Threads;
    const auto LoadStart = TClock::now();
    for (int I = 0; I < Incoders; ++I)
      Threads.emplace_back([&, I] {
        // Each incoder gets its own seed, so the order of sizes differs between incoders and
        // repeats from run to run.
        std::mt19937 Rng(static_cast<uint32_t>(I + 1));
        TTestClient Own;  // searches for what this incoder sent
        if (!Own.Connect(Port) || !Own.Login("browser")) {
          ++Failures;
          return;
        }
        for (int N = 0; !Stop; ++N) {
          const size_t Pick = Rng() % Sizes.size();
          TClipUpload Clip;
          Clip.MediaFile = Media[Pick];
          Clip.FileName = "mixload i" + std::to_string(I) + "n" + std::to_string(N);
          Clip.RecallID = "MX" + std::to_string(I) + "-" + std::to_string(N);
          std::string Error;
          // The upload may take up to 60 s; an empty GUID means it failed, and that ends this
          // incoder.
          const std::string GUID = UploadClip(Port, Clip, &Error, 60000);
          if (GUID.empty()) {
            std::fprintf(stderr, "mixed: upload failed: %s\n", Error.c_str());
            ++Failures;
            return;
          }
          UploadedBytes += Sizes[Pick];
          ++Uploads;
          {
            // Known is shared with the manager threads, which read it under the same lock.
            std::lock_guard Guard(KnownLock);
            Known.push_back(GUID);
          }
          auto P = TXMLClient::CreatePacket("searchclips");
          P->Data().AddAttrib("maxres", 40);
          P->Data().WriteElement("name", Clip.FileName);
          const auto Start = TClock::now();
          auto Reply = Own.Request(std::move(P), "clips", 30000);
          // The search for its own clip is counted among the loaded searches, and it is recorded
          // even when no reply came.
          Searches.Add(MsSince(Start));
          if (!Reply) {
            ++Failures;
            return;
          }
          Reply->Data().SetRoot();
          // A reply with a totalcount below 1 means the index did not yet return the clip that was
          // just uploaded.
          if (Reply->Data().GetAttrib("totalcount").AsInt64(0) < 1) ++Missed;
        }
      });
    for (int B = 0; B < Browsers; ++B)
      Threads.emplace_back([&, B] { Browse(Port, 2000 + B, Clips, Stop, Searches, Failures); });
    for (int M = 0; M < Managers; ++M)
      Threads.emplace_back([&, M] {
        TTestClient C;
        // A failed connect or a login without success "1" counts one failure and ends this
        // manager.
        auto Login = C.Connect(Port) ? C.Login("manager", "Admin", "tulip", 1) : nullptr;
        if (!Login || ElementText(*Login, "success") != "1") {
          ++Failures;
          return;
        }
        std::mt19937 Rng(static_cast<uint32_t>(500 + M));
        for (int N = 0; !Stop; ++N) {
          std::string GUID;
          {
            std::lock_guard Guard(KnownLock);
            if (!Known.empty()) GUID = Known[Rng() % Known.size()];
          }
          // Until the first upload finishes there is nothing to look up, so managers poll every 50
          // ms.
          if (GUID.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
          }
          auto Get = TXMLClient::CreatePacket("getclipbyguid");
          Get->Data().WriteElement("guid", GUID);
          const auto Start = TClock::now();
          auto Clip = C.Request(std::move(Get), "clip", 30000);
          Lookups.Add(MsSince(Start));
          // A lookup without a "clip" element is skipped without counting a failure; its latency
          // was already recorded.
          TXMLElement* Record = Clip && Clip->Data().Root() ? Clip->Data().Root()->ByName("clip") : nullptr;
          if (!Record) continue;
          auto Update = TXMLClient::CreatePacket("updaterecid");
          Update->Data().AddAttrib("id", Record->Attrib("id").AsInt64(0));
          Update->Data().AddAttrib("guid", GUID);
          Update->Data().WriteElement("recid", "MG" + std::to_string(M) + "-" + std::to_string(N));
          Update->Data().WriteElement("project", "");
          if (!C.Request(std::move(Update), "msg", 30000)) {
            ++Failures;
            return;
          }
          // Takes any queued "change" packets without waiting, so they do not build up during the
          // run.
          while (C.Next("change", 0)) {
          }
        }
      });
    // Because LoadSecs is measured after the join, the upload rate covers the whole loaded run,
    // including the time spent stopping.
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    Stop = true;
    for (auto& T : Threads) T.join();
    const double LoadSecs = MsSince(LoadStart) / 1000.0;

    const TSearchPhaseTimes After = Search->PhaseTimes();
    const TSearchIndex::TRoundTimes Rounds = Index->RoundTimes();
    const std::vector<double> S = Searches.Take(), A = Alone.Take(), L = Lookups.Take();
    std::printf("mixed: alone: %zu searches, p50 %.1f ms, p95 %.1f ms, p99 %.1f ms\n", A.size(),
                SamplePercentile(A, 0.5), SamplePercentile(A, 0.95), SamplePercentile(A, 0.99));
    std::printf("mixed: under load: %zu searches, p50 %.1f ms, p95 %.1f ms, p99 %.1f ms\n", S.size(),
                SamplePercentile(S, 0.5), SamplePercentile(S, 0.95), SamplePercentile(S, 0.99));
    std::printf("mixed: getclipbyguid: %zu, p50 %.1f ms, p95 %.1f ms\n", L.size(), SamplePercentile(L, 0.5),
                SamplePercentile(L, 0.95));
    std::printf("mixed: uploads: %d clips, %.1f MB/s; own clip not found by the uploader's search: %d\n",
                Uploads.load(), UploadedBytes / 1e6 / LoadSecs, Missed.load());
    const auto PrintPhases = [](const char* When, const TSearchPhaseTimes& From, const TSearchPhaseTimes& To) {
      // The count is kept at 1 or more, so a stage without searches prints zeros instead of
      // dividing by zero.
      const double N = static_cast<double>(std::max<uint64_t>(1, To.Searches - From.Searches));
      const char* Names[] = {"wait for index", "DBLock", "attachment", "index page", "page rows", "queries"};
      std::printf("mixed: per search %s (mean ms; %llu searches, %llu by the index):", When,
                  static_cast<unsigned long long>(To.Searches - From.Searches),
                  static_cast<unsigned long long>(To.Indexed - From.Indexed));
      // The six names follow the phase indices up to spCount; each mean is the phase's time in
      // this stage divided by the searches in it.
      for (int P = 0; P < spCount; ++P) std::printf(" %s %.2f;", Names[P], (To.Ms[P] - From.Ms[P]) / N);
      std::printf("\n");
    };
    PrintPhases("alone", Start, Before);
    PrintPhases("under load", Before, After);
    // Means per round of changes, with the count kept at 1 or more for the same reason as the
    // searches.
    const double R = static_cast<double>(std::max<uint64_t>(1, Rounds.Rounds - RoundsBefore.Rounds));
    std::printf(
        "mixed: index rounds of changes: %llu, %.1f clips each; mean ms: read queue %.2f, read clips and "
        "places %.2f, apply %.2f, empty queue %.2f\n",
        static_cast<unsigned long long>(Rounds.Rounds - RoundsBefore.Rounds),
        static_cast<double>(Rounds.Clips - RoundsBefore.Clips) / R, (Rounds.ReadQueueMs - RoundsBefore.ReadQueueMs) / R,
        (Rounds.ReadClipsMs - RoundsBefore.ReadClipsMs) / R, (Rounds.ApplyMs - RoundsBefore.ApplyMs) / R,
        (Rounds.DeleteMs - RoundsBefore.DeleteMs) / R);
    // Failed clients are reported before missed clips; the p95 line and a 0 exit code appear only
    // when there were neither.
    if (Failures > 0) {
      std::fprintf(stderr, "mixed: %d clients failed\n", Failures.load());
    } else if (Missed > 0) {
      std::fprintf(stderr, "mixed: an uploader's search missed its own clip %d times\n", Missed.load());
    } else {
      std::printf("mixed: search_p95_ms=%.1f (goal <= 150)\n", SamplePercentile(S, 0.95));
      Result = 0;
    }
  }
  // Closed after the server's scope has ended, and before the working copy with its logs is
  // removed.
  CloseLog();
  std::error_code Ec;
  fs::remove_all(Temp, Ec);
  return Result;
}
