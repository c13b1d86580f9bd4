// Latency of "searchclips" on a large catalogue: the first page with no criteria, a name-contains search, a
// recall-ID quick find with select, a quick find by part of a name or recall ID, a recall-ID pattern (these
// four are the text searches), and the focus on a clip near the middle of the sort order; the first page
// sorted by the time added (newest first), by duration and by project (descending), the focus in the
// newest-first order, a project and date range, and the first page right after a write, each timed
// from request to complete reply (thumbnails read into the reply) through the search module of an in-process
// server. The module is called directly: a search that runs longer than a connection's idle time-out would
// otherwise lose its connection before the figure could be taken. Also the time from the start of the
// server until the in-memory index answers.
//
// The catalogue is made once by lmVidarcGen into a cache folder and reused by later runs:
//   LMV_BENCH_SEARCH_CLIPS  clips to generate (default 1000000)
//   LMV_BENCH_CACHE         cache folder (default <build>/bench-cache)
//   LMV_BENCH_SEARCH_RUNS   requests per figure (default 50)
//   LMV_BENCH_SEARCH_INDEX  0: the search index off, so that the catalogue's queries answer every request
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "lmBenchProcess.h"
#include "lmCommandModules.h"
#include "lmDBConnection.h"
#include "lmSearch.h"
#include "lmSearchIndex.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnSocket.h"
#include "qnTools.h"
#include "qnXMLClientServer.h"

namespace fs = std::filesystem;

namespace {

int Runs = 50;
constexpr int PageSize = 40;

std::unique_ptr<TXMLPacket> SearchPacket(int StartIndex, const char* SortField = nullptr, bool Ascending = true) {
  auto Packet = TXMLClient::CreatePacket("searchclips");
  Packet->Data().AddAttrib("maxres", PageSize);
  Packet->Data().AddAttrib("startindex", StartIndex);
  if (SortField) {
    Packet->Data().AddAttrib("sortfield", SortField);
    Packet->Data().AddAttrib("sortdirasc", Ascending);
  }
  return Packet;
}

struct TFigure {
  std::string Name;
  double Goal;
  std::vector<double> Ms;
  // Processor time of the whole process per request: on a busy machine the wall time is mostly waiting for a
  // processor, this is not.
  std::vector<double> CpuMs;
  int64_t LastTotal = 0;
  int LastItems = 0;
  int LastStart = 0;
};

double ProcessCpuMs() {
  timespec T{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) * 1000.0 + static_cast<double>(T.tv_nsec) / 1e6;
}

// Runs Make() Count times (Runs when 0) and records the latency of each reply.
template <class TMake>
bool Measure(TSearchCommands& Search, TFigure& Figure, TMake Make, int Count = 0) {
  for (int I = 0; I < (Count > 0 ? Count : Runs); ++I) {
    auto Packet = Make(I);
    const double CpuStart = ProcessCpuMs();
    const auto Start = std::chrono::steady_clock::now();
    std::unique_ptr<TXMLPacket> Reply;
    Search.SearchClips(nullptr, *Packet, Reply);
    const double Ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
    Figure.CpuMs.push_back(ProcessCpuMs() - CpuStart);
    if (!Reply) {
      std::fprintf(stderr, "search: no reply for %s\n", Figure.Name.c_str());
      return false;
    }
    TXMLUnicode& Xml = Reply->Data();
    Xml.SetRoot();
    Figure.LastTotal = Xml.GetAttrib("totalcount").AsInt64(0);
    Figure.LastItems = Xml.GetAttrib("itemcount").AsInteger(0);
    Figure.LastStart = Xml.GetAttrib("startindex").AsInteger(0);
    Figure.Ms.push_back(Ms);
  }
  return true;
}

double ResidentMiB() {
  FILE* F = std::fopen("/proc/self/status", "r");
  if (!F) return 0;
  char Line[256];
  double KiB = 0;
  while (std::fgets(Line, sizeof Line, F))
    if (std::sscanf(Line, "VmRSS: %lf kB", &KiB) == 1) break;
  std::fclose(F);
  return KiB / 1024;
}

}  // namespace

int main() {
  const int64_t Clips = std::stoll(EnvOr("LMV_BENCH_SEARCH_CLIPS", "1000000"));
  Runs = std::max(1, std::stoi(EnvOr("LMV_BENCH_SEARCH_RUNS", "50")));
  const std::string Bin = LMV_BIN_DIR;
  const std::string Cache = EnvOr("LMV_BENCH_CACHE", LMV_BUILD_DIR "/bench-cache");
  const std::string DataFolder = Cache + "/search-" + std::to_string(Clips) + "/";
  const std::string Marker = DataFolder + "complete";

  if (!fs::exists(Marker)) {
    std::error_code Ec;
    fs::remove_all(DataFolder, Ec);
    fs::create_directories(DataFolder);
    std::printf("search: generating %lld clips into %s (once)\n", static_cast<long long>(Clips),
                DataFolder.c_str());
    std::fflush(stdout);
    const auto Start = std::chrono::steady_clock::now();
    const std::string Command =
        "'" + Bin + "/lmVidarcGen' 'DATADIR:" + DataFolder + "' CLIPS:" + std::to_string(Clips);
    if (std::system(Command.c_str()) != 0) {
      std::fprintf(stderr, "search: lmVidarcGen failed\n");
      return 1;
    }
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    std::printf("search: generation took %.0f s\n", Seconds);
    FILE* F = std::fopen(Marker.c_str(), "w");
    if (F) std::fclose(F);
  }

  const std::string Temp =
      fs::temp_directory_path().string() + "/lmv-bench-search-" + std::to_string(::getpid());
  fs::create_directories(Temp);
  ::setenv("LMVIDARC_CONFIG", (Temp + "/lmvidarc.conf").c_str(), 1);
  ::setenv("LMVIDARC_APPDATA", (Temp + "/appdata/").c_str(), 1);
  OpenLog(Temp + "/logs/", "bench_search", "bench", false, 0, 31, lrNone);

  int Result = 1;
  {
    TVidarcServer Server(TServerOptions{DataFolder, "", Bin + "/liblmVidarcSchema.so"}, CreateCommandModules);
    const auto StartUp = std::chrono::steady_clock::now();
    if (!Server.Init(FindFreeTCPPort())) {
      std::fprintf(stderr, "search: the server did not start (log in %s/logs)\n", Temp.c_str());
      return 1;
    }
    std::printf("search: server started on the catalogue in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - StartUp).count());
    TSearchCommands* Search = Server.FindModule<TSearchCommands>();
    if (!Search) return 1;
    // The steady state of a browsing station: the in-memory index taken once; LMV_BENCH_SEARCH_INDEX=0
    // measures the catalogue's queries alone.
    // From the start of the server until the index answers; 0 when it is off.
    double ReadySeconds = 0;
    if (TSearchIndex* Index = Search->SearchIndex()) {
      if (EnvOr("LMV_BENCH_SEARCH_INDEX", "1") == "0") {
        Index->SetEnabled(false);
        std::printf("search: index off, every search runs the catalogue's queries\n");
      } else {
        const auto LoadStart = std::chrono::steady_clock::now();
        if (!Index->WaitCurrent(1800 * 1000)) {
          std::fprintf(stderr, "search: the search index did not load (log in %s/logs)\n", Temp.c_str());
          return 1;
        }
        ReadySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - StartUp).count();
        // The orderly stop at the end writes the copy to the data folder: the next run starts from it.
        std::printf("search: index loaded in %.1f s from %s; server resident memory %.0f MiB\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - LoadStart).count(),
                    Index->FileLoads() > 0 ? "the file of the last stop"
                                           : "the catalogue (no usable file of a last stop; run again)",
                    ResidentMiB());
      }
    }

    std::vector<TFigure> Figures{
        {"first_page", 150, {}}, {"name_contains", 500, {}}, {"select", 1000, {}}, {"focus", 1000, {}}};
    std::mt19937 Rng(11);
    bool Ok = Measure(*Search, Figures[0], [](int) { return SearchPacket(0); });

    const char* Words[] = {"harbour", "evening", "weather", "studio", "goal"};
    Ok = Ok && Measure(*Search, Figures[1], [&](int I) {
           auto P = SearchPacket(0);
           P->Data().WriteElement("name", Words[I % 5]);
           return P;
         });

    // Clips numbered by the generator carry "R" + seven digits on eight clips out of ten.
    Ok = Ok && Measure(*Search, Figures[2], [&](int) {
           auto P = SearchPacket(0);
           P->Data().AddAttrib("select", true);
           P->Data().AddAttrib("qff", 2);
           int64_t N = 1 + static_cast<int64_t>(Rng() % static_cast<uint32_t>(Clips));
           while (N % 10 >= 8) N = 1 + static_cast<int64_t>(Rng() % static_cast<uint32_t>(Clips));
           char Text[16];
           std::snprintf(Text, sizeof Text, "R%07lld", static_cast<long long>(N));
           P->Data().WriteElement("quickfind", Text);
           return P;
         });

    // Quick find by part of a name or a recall ID, and a recall-ID pattern: text searches like the two above.
    TFigure QuickFind{"quick_find_part", 50, {}}, RecallPattern{"recall_id_pattern", 50, {}};
    Ok = Ok && Measure(*Search, QuickFind, [&](int I) {
           auto P = SearchPacket(0);
           P->Data().WriteElement("quickfind", Words[(I + 2) % 5]);
           return P;
         });
    Ok = Ok && Measure(*Search, RecallPattern, [&](int) {
           auto P = SearchPacket(0);
           char Text[16];
           std::snprintf(Text, sizeof Text, "R%04u", static_cast<unsigned>(Rng() % 10000));
           P->Data().WriteElement("rid", Text);
           return P;
         });

    // The clips of the middle page, found once, are the focus targets.
    std::vector<std::string> Middle;
    if (Ok) {
      std::unique_ptr<TXMLPacket> Reply;
      Search->SearchClips(nullptr, *SearchPacket(static_cast<int>(Figures[0].LastTotal / 2)), Reply);
      if (Reply && Reply->Data().Root()) {
        for (TXMLElement* Clip : Reply->Data().Root()->Elements())
          if (Clip->Name() == "clip") Middle.push_back(Clip->Attrib("cguid").AsWideString());
      }
      Ok = !Middle.empty();
    }
    Ok = Ok && Measure(*Search, Figures[3], [&](int I) {
           auto P = SearchPacket(0);
           P->Data().WriteElement("focusguid", Middle[static_cast<size_t>(I) % Middle.size()]);
           return P;
         });
    if (!Ok) return 1;

    // Sorted by other columns: the first request of each order makes it (timed apart, for the record).
    struct TSorted {
      const char* Field;
      bool Ascending;
      TFigure Figure;
      double FirstMs = 0;
    };
    std::vector<TSorted> Sorted{{"SADDED", false, {"sadded_desc_first_page", 150, {}}},
                                {"DURSECS", true, {"dursecs_first_page", 150, {}}},
                                {"PROJECT", false, {"project_desc_first_page", 150, {}}}};
    for (TSorted& S : Sorted) {
      TFigure First{"first", 0, {}};
      Ok = Ok && Measure(*Search, First, [&](int) { return SearchPacket(0, S.Field, S.Ascending); }, 1);
      S.FirstMs = First.Ms.empty() ? 0 : First.Ms[0];
      Ok = Ok && Measure(*Search, S.Figure, [&](int) { return SearchPacket(0, S.Field, S.Ascending); });
    }
    // The focus on clips of the middle page of the newest-first order.
    TFigure SortedFocus{"sadded_desc_focus", 300, {}};
    if (Ok) {
      Middle.clear();
      std::unique_ptr<TXMLPacket> Reply;
      Search->SearchClips(nullptr, *SearchPacket(static_cast<int>(Figures[0].LastTotal / 2), "SADDED", false),
                          Reply);
      if (Reply && Reply->Data().Root())
        for (TXMLElement* Clip : Reply->Data().Root()->Elements())
          if (Clip->Name() == "clip") Middle.push_back(Clip->Attrib("cguid").AsWideString());
      Ok = !Middle.empty();
    }
    Ok = Ok && Measure(*Search, SortedFocus, [&](int I) {
           auto P = SearchPacket(0, "SADDED", false);
           P->Data().WriteElement("focusguid", Middle[static_cast<size_t>(I) % Middle.size()]);
           return P;
         });
    // A project and a date range, sorted by name.
    TFigure Criteria{"project_and_dates_first_page", 300, {}};
    Ok = Ok && Measure(*Search, Criteria, [](int I) {
           auto P = SearchPacket(0);
           P->Data().WriteElement("project", "Project " + std::to_string(1 + I % 5));
           P->Data().WriteElement("datmin", "01-03-2023");
           P->Data().WriteElement("datmax", "30-04-2023");
           return P;
         });
    if (!Ok) return 1;

    // After a write: a new clip, then the first page (by name, or newest first every other time), which
    // waits for the index to take the change in.
    TFigure AfterWrite{"after_write_first_page", 150, {}};
    if (TSearchIndex* Index = Search->SearchIndex(); Index && EnvOr("LMV_BENCH_SEARCH_INDEX", "1") != "0") {
      for (int I = 0; I < Runs && Ok; ++I) {
        auto Conn = TConnectionManager::GetConnection();
        if (!Conn) return 1;
        const std::string GUID = TGUID::New().ToString(false);
        const std::string ID = std::to_string(Conn->GetSequenceValue("CLIPS_ID_GEN"));
        Conn->BeginTrans();
        Conn->Execute(
            "INSERT INTO CLIPS (ID, GUID, SOURCEID, FILENAME, FILESIZE, DURATION, WIDTH, HEIGHT, FRAMERATE, "
            "BITDEPTH) VALUES (?, ?, 0, ?, 1, 250, 1920, 1080, 25, 32)",
            {ID, GUID, "bench write " + std::to_string(I)});
        Conn->Execute(
            "INSERT INTO SUBCLIPS (CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT, RECID) VALUES (?, ?, "
            "?, ?, 0, 249, ?)",
            {ID, GUID, GUID, "market evening bench " + std::to_string(I), "BW" + std::to_string(I)});
        Conn->Commit();
        Conn.reset();
        Ok = Measure(
            *Search, AfterWrite, [&](int) { return I % 2 ? SearchPacket(0, "SADDED", false) : SearchPacket(0); },
            1);
      }
    }
    const double Resident = ResidentMiB();

    // The written clips go again, so that the cached catalogue keeps its size.
    if (auto Conn = TConnectionManager::GetConnection()) {
      Conn->Execute(
          "DELETE FROM SUBCLIPS WHERE CLIPID IN (SELECT ID FROM CLIPS WHERE FILENAME STARTING WITH 'bench "
          "write ')");
      Conn->Execute("DELETE FROM CLIPS WHERE FILENAME STARTING WITH 'bench write '");
    }

    std::printf("search: %d requests per figure\n", Runs);
    std::printf(
        "search: catalogue of %lld clips; first page total=%lld items=%d; name search total=%lld; select "
        "startindex=%d; focus startindex=%d\n",
        static_cast<long long>(Clips), static_cast<long long>(Figures[0].LastTotal), Figures[0].LastItems,
        static_cast<long long>(Figures[1].LastTotal), Figures[2].LastStart, Figures[3].LastStart);
    for (const TSorted& S : Sorted)
      std::printf("search: %s_first_request_ms=%.0f (makes the order; once per order)\n", S.Figure.Name.c_str(),
                  S.FirstMs);
    std::printf("search: sadded_desc_focus startindex=%d; project and dates total=%lld\n", SortedFocus.LastStart,
                static_cast<long long>(Criteria.LastTotal));
    std::vector<const TFigure*> All;
    for (const TFigure& F : Figures) All.push_back(&F);
    for (const TSorted& S : Sorted) All.push_back(&S.Figure);
    for (const TFigure* F : {&QuickFind, &RecallPattern, &SortedFocus, &Criteria, &AfterWrite})
      if (!F->Ms.empty()) All.push_back(F);
    // p50 first, the p95 figures (the goals) after them, the summary lines last.
    for (const TFigure* F : All)
      std::printf("search: %s_p50_ms=%.1f (goal <= %.0f)\n", F->Name.c_str(), SamplePercentile(F->Ms, 0.50), F->Goal);
    for (const TFigure* F : All)
      std::printf("search: %s_p95_ms=%.1f (goal <= %.0f)\n", F->Name.c_str(), SamplePercentile(F->Ms, 0.95), F->Goal);
    double WorstSorted = 0;
    for (const TSorted& S : Sorted) WorstSorted = std::max(WorstSorted, SamplePercentile(S.Figure.Ms, 0.95));
    std::printf("search: sorted_first_page_p95_ms=%.1f (goal <= 150)\n", WorstSorted);
    std::printf("search: criteria_first_page_p95_ms=%.1f (goal <= 300)\n",
                std::max(SamplePercentile(Criteria.Ms, 0.95), SamplePercentile(SortedFocus.Ms, 0.95)));
    if (!AfterWrite.Ms.empty())
      std::printf("search: after_write_first_page_p95_ms=%.1f (goal <= 150)\n", SamplePercentile(AfterWrite.Ms, 0.95));
    std::printf("search: server_rss_mib=%.0f (goal <= 1024)\n", Resident);
    for (const TFigure* F : {&Figures[1], &Figures[2], &QuickFind, &RecallPattern})
      std::printf("search: %s_cpu_p50_ms=%.1f (processor time of the process)\n", F->Name.c_str(),
                  SamplePercentile(F->CpuMs, 0.50));
    std::printf("search: index_ready_s=%.1f (goal <= 10)\n", ReadySeconds);
    // Name contains, quick find by part, select by recall ID and a recall-ID pattern.
    std::printf("search: text_search_p95_ms=%.1f (goal <= 50)\n",
                std::max({SamplePercentile(Figures[1].Ms, 0.95), SamplePercentile(Figures[2].Ms, 0.95),
                          SamplePercentile(QuickFind.Ms, 0.95), SamplePercentile(RecallPattern.Ms, 0.95)}));
    Result = 0;
  }
  CloseLog();
  std::error_code Ec;
  fs::remove_all(Temp, Ec);
  return Result;
}
