// Deleting a large selection in one "groupdelete": 10,000 clips, each with a media file and a thumbnail, from
// a generated catalogue, over a loopback connection to an in-process server. Reports clips deleted per second
// (from the request to the final progress packet) and the latency of "searchclips" that a browser sends
// back to back while the deletion runs, which shows whether the deletion starves interactive commands.
//
//   LMV_BENCH_GROUPDELETE_CLIPS  clips to delete (default 10000)
//
// The catalogue is made fresh for every run (the run deletes it): by lmVidarcGen when it was built beside the
// server, otherwise by bound bulk inserts here.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lmCommandModules.h"
#include "lmDBConnection.h"
#include "lmSecrets.h"
#include "lmStorage.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnSocket.h"
#include "qnTools.h"
#include "qnXMLClientServer.h"

namespace fs = std::filesystem;

namespace {

// A search starts at most every 500 ms. When one takes longer, sleep_until a past time returns at
// once and the next search starts immediately.
constexpr int SearchIntervalMs = 500;

double Seconds(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// A logged-in connection that hands "groupdeletestatus" packets to a callback and ignores the notifications.
class TSession {
 public:
  // Called on the client's packet thread for each "groupdeletestatus". It has to be set before the
  // server sends any.
  std::function<void(TXMLPacket&)> OnStatus;

  // Installs the packet handler before connecting so that the server's "serverinfo" greeting is
  // not missed. It then waits up to 10 s for the uid and answers with a login built from
  // HandshakeAnswer(uid). Manager sessions add Admin and a password digest tied to the uid.
  // Returns true only when the "msg" reply arrives within 10 s and its success element is true.
  bool Open(uint16_t Port, const std::string& Type) {
    FClient->OnPacket = [this](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
      if (Packet.PacketType() == "groupdeletestatus" && OnStatus) OnStatus(Packet);
      // Apart from the status callback, only "serverinfo" is used: its uid is stored under FLock
      // and the waiting Open is woken.
      if (Packet.PacketType() != "serverinfo") return;
      Packet.Data().SetRoot();
      std::lock_guard Guard(FLock);
      FUID = Packet.Data().TextByName("uid").AsWideString();
      FWake.notify_all();
    };
    if (!FClient->ConnectTo("127.0.0.1", Port)) return false;
    std::string UID;
    {
      std::unique_lock Guard(FLock);
      // The predicate covers a uid stored before the wait begins and spurious wakeups alike.
      if (!FWake.wait_for(Guard, std::chrono::seconds(10), [this] { return !FUID.empty(); })) return false;
      UID = FUID;
    }
    auto Login = TXMLClient::CreatePacket("login", HandshakeAnswer(UID));
    Login->Data().WriteElement("type", Type);
    if (Type == "manager") {
      Login->Data().WriteElement("login", "Admin");
      Login->Data().WriteElement("password", LoginPasswordDigest(PasswordDigest(InitialPassword()), UID));
    }
    std::unique_ptr<TXMLPacket> Reply;
    FClient->SendPacket(std::move(Login), {.Reply = &Reply, .ReplyType = "msg", .ReplyTimeoutMs = 10000});
    if (!Reply) return false;
    Reply->Data().SetRoot();
    return Reply->Data().TextByName("success").AsBool(false);
  }
  TXMLClient& Client() { return *FClient; }
  ~TSession() { FClient->Shutdown(); }

 private:
  std::shared_ptr<TXMLClient> FClient = std::make_shared<TXMLClient>();
  std::mutex FLock;
  std::condition_variable FWake;
  std::string FUID;  // guarded by FLock
};

// Nearest-rank percentile on a sorted copy, with the index rounded. For example, 20 values with P
// = 0.95 give 0.95 × 19 + 0.5 = 18.55, so index 18; P = 0.5 gives index 10. An empty vector gives
// 0.
double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const size_t Index =
      std::min(Values.size() - 1, static_cast<size_t>(P * static_cast<double>(Values.size() - 1) + 0.5));
  return Values[Index];
}

// Clips with a primary subclip each, inserted with bound values in transactions of 500.
bool InsertClips(int64_t Count) {
  // Each clip takes its ID from CLIPS_ID_GEN, and its subclip reuses that ID. The clip's GUID
  // serves as both the subclip's GUID and its CLIPGUID, and RECID is "B" followed by the running
  // index.
  auto Conn = TConnectionManager::GetConnection();
  if (!Conn) return false;
  // Works in transactions of up to 500 clips: a Count of 1,200 commits 500, 500 and 200.
  for (int64_t Done = 0; Done < Count;) {
    Conn->BeginTrans();
    for (int I = 0; I < 500 && Done < Count; ++I, ++Done) {
      const std::string GUID = TGUID::New().ToString(false);
      const std::string ID = std::to_string(Conn->GetSequenceValue("CLIPS_ID_GEN"));
      const std::string Name = "bench clip " + std::to_string(Done);
      Conn->Execute(
          "INSERT INTO CLIPS (ID, GUID, SOURCEID, FILENAME, FILEEXT, FILESIZE, DURATION, WIDTH, HEIGHT, "
          "FRAMERATE, "
          "BITDEPTH, PROJECTID, DELETED, SCLIPCOUNT) VALUES (?, ?, 0, ?, 'mxf', 5, 250, 1920, 1080, 25, 32, "
          "0, 0, 1)",
          {ID, GUID, Name});
      Conn->Execute(
          "INSERT INTO SUBCLIPS (CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT, SDELETED, RECID) "
          "VALUES (?, ?, ?, ?, 0, 250, 0, ?)",
          {ID, GUID, GUID, Name, "B" + std::to_string(Done)});
    }
    Conn->Commit();
  }
  return true;
}

}  // namespace

int main() {
  const char* ClipsEnv = std::getenv("LMV_BENCH_GROUPDELETE_CLIPS");
  // An unset or empty variable means 10,000 clips.
  const int64_t Clips = ClipsEnv && *ClipsEnv ? std::stoll(ClipsEnv) : 10000;
  const std::string Bin = LMV_BIN_DIR;
  // The process id in the folder name keeps simultaneous runs apart. The environment variables
  // below point the server's config and app data into this folder.
  const std::string Temp =
      fs::temp_directory_path().string() + "/lmv-bench-groupdelete-" + std::to_string(::getpid()) + "/";
  const std::string DataFolder = Temp + "data/";
  fs::create_directories(DataFolder);
  ::setenv("LMVIDARC_CONFIG", (Temp + "lmvidarc.conf").c_str(), 1);
  ::setenv("LMVIDARC_APPDATA", (Temp + "appdata/").c_str(), 1);

  // Time to the "ready" line covers generation, server start and media file creation.
  const auto GenStart = std::chrono::steady_clock::now();
  const std::string Generator = Bin + "/lmVidarcGen";
  // lmVidarcGen is used only when it sits in the binary folder. Its output is discarded, and a
  // non-zero exit ends the run with 1.
  const bool UseGenerator = fs::exists(Generator);
  if (UseGenerator) {
    const std::string Command = "'" + Generator + "' 'DATADIR:" + DataFolder +
                                "' CLIPS:" + std::to_string(Clips) + " NOTHUMBS >/dev/null";
    if (std::system(Command.c_str()) != 0) {
      std::fprintf(stderr, "groupdelete: lmVidarcGen failed\n");
      return 1;
    }
  }
  OpenLog(Temp + "logs/", "bench_groupdelete", "bench", false, 0, 31, lrNone);

  int Result = 1;
  {
    // The server lives in this block, so it is destroyed before CloseLog runs.
    TVidarcServer Server(TServerOptions{DataFolder, "", Bin + "/liblmVidarcSchema.so"}, CreateCommandModules);
    if (!Server.Init(FindFreeTCPPort())) {
      std::fprintf(stderr, "groupdelete: the server did not start (log in %slogs)\n", Temp.c_str());
      return 1;
    }
    // The bulk inserts need the running server's connection pool, so they come after Init.
    if (!UseGenerator && !InsertClips(Clips)) {
      std::fprintf(stderr, "groupdelete: inserting clips failed\n");
      return 1;
    }
    // The files the deletion removes: a media file and a thumbnail per clip.
    std::vector<std::string> GUIDs, Files;
    {
      auto Conn = TConnectionManager::GetConnection();
      // Takes live clips in ID order, up to Clips of them. A clip whose media path is empty, or
      // whose folder cannot be made, is skipped, so GUIDs can end up shorter than Clips.
      TQuery& Q = Conn->ExecuteQ("SELECT GUID, FILENAME, FILEEXT FROM CLIPS WHERE DELETED=0 ORDER BY ID");
      for (; !Q.Eof() && static_cast<int64_t>(GUIDs.size()) < Clips; Q.Next()) {
        const std::string GUID = Q.Fields(0).AsString();
        const std::string Media =
            ClipMediaPath(Server.StorageFolder(), GUID, Q.Fields(1).AsString(), Q.Fields(2).AsString());
        if (Media.empty() || ForceClipFolder(Server.StorageFolder(), GUID).empty()) continue;
        GUIDs.push_back(GUID);
        Files.push_back(Media);
        Files.push_back(ThumbnailFileName(Server.StorageFolder(), GUID));
      }
    }
    // Each file gets five bytes. If a file cannot be opened, it is simply not created.
    for (const std::string& F : Files) {
      FILE* Out = std::fopen(F.c_str(), "wb");
      if (Out) {
        std::fputs("bench", Out);
        std::fclose(Out);
      }
    }
    std::printf("groupdelete: catalogue of %zu clips with %zu files ready in %.1f s (%s)\n", GUIDs.size(),
                Files.size(), Seconds(GenStart), UseGenerator ? "lmVidarcGen" : "bulk inserts");

    // The manager sends the deletion and receives its progress packets; the browser only searches.
    TSession Manager, Browser;
    if (!Manager.Open(Server.Port(), "manager") || !Browser.Open(Server.Port(), "browser")) {
      std::fprintf(stderr, "groupdelete: login failed\n");
      return 1;
    }
    // Returns the round-trip time in ms, or -1 when no "clips" reply arrives within 120 s.
    auto Search = [&] {
      auto P = TXMLClient::CreatePacket("searchclips");
      P->Data().AddAttrib("maxres", 40);
      P->Data().AddAttrib("startindex", 0);
      const auto Start = std::chrono::steady_clock::now();
      std::unique_ptr<TXMLPacket> Reply;
      Browser.Client().SendPacket(std::move(P),
                                  {.Reply = &Reply, .ReplyType = "clips", .ReplyTimeoutMs = 120000});
      return Reply ? Seconds(Start) * 1000.0 : -1.0;
    };
    std::vector<double> Idle;
    // Twenty searches before the deletion give the idle baseline.
    for (int I = 0; I < 20; ++I) Idle.push_back(Search());

    std::mutex Lock;
    std::condition_variable Wake;
    bool Finished = false;
    std::string Outcome;
    int64_t LastCurrent = 0;
    // current records progress for the failure message. A result attribute marks the final packet,
    // stores the outcome and wakes main.
    Manager.OnStatus = [&](TXMLPacket& P) {
      P.Data().SetRoot();
      std::lock_guard Guard(Lock);
      if (P.Data().AttribExists("current")) LastCurrent = P.Data().GetAttrib("current").AsInt64(0);
      if (P.Data().AttribExists("result")) {
        Outcome = P.Data().GetAttrib("result").AsString();
        Finished = true;
        Wake.notify_all();
      }
    };

    // The request lists every selected GUID as a clip element.
    auto Request = TXMLClient::CreatePacket("groupdelete");
    for (const std::string& G : GUIDs) Request->Data().WriteElement("clip", G);
    std::vector<double> Busy;
    std::atomic<bool> Running{true};
    // Taken before sending, so Elapsed runs from the request to the final progress packet.
    const auto Start = std::chrono::steady_clock::now();
    Manager.Client().SendPacket(std::move(Request));
    // A browser paging through the listing: one search every SearchIntervalMs while the deletion runs.
    std::thread Searcher([&] {
      while (Running.load()) {
        const auto Next = std::chrono::steady_clock::now() + std::chrono::milliseconds(SearchIntervalMs);
        const double Ms = Search();
        if (Ms >= 0 && Running.load()) Busy.push_back(Ms);
        std::this_thread::sleep_until(Next);
      }
    });
    double Elapsed = 0;
    {
      std::unique_lock Guard(Lock);
      // Waits at most 30 minutes. The predicate also covers a final packet that arrived before the
      // wait began.
      Wake.wait_for(Guard, std::chrono::minutes(30), [&] { return Finished; });
      Elapsed = Seconds(Start);
    }
    // The searcher is stopped and joined before Busy is read.
    Running.store(false);
    Searcher.join();
    if (!Finished) {
      std::fprintf(stderr, "groupdelete: no final progress packet (last current=%lld)\n",
                   static_cast<long long>(LastCurrent));
      return 1;
    }

    // Counts the media files and thumbnails still on disk.
    int64_t Left = 0;
    for (const std::string& F : Files) Left += fs::exists(F) ? 1 : 0;
    auto Conn = TConnectionManager::GetConnection();
    const int64_t Deleted = Conn->ExecuteQ("SELECT COUNT(*) FROM CLIPS WHERE DELETED=1").Fields(0).AsInt64();
    Conn.reset();
    std::printf("groupdelete: result=%s, %lld clips marked deleted, %lld of %zu files left, %.1f s\n",
                Outcome.c_str(), static_cast<long long>(Deleted), static_cast<long long>(Left), Files.size(),
                Elapsed);
    std::printf(
        "groupdelete: searchclips while idle p50_ms=%.1f p95_ms=%.1f; during the deletion %zu searches "
        "p50_ms=%.1f max_ms=%.1f\n",
        Percentile(Idle, 0.5), Percentile(Idle, 0.95), Busy.size(), Percentile(Busy, 0.5),
        Busy.empty() ? 0.0 : *std::max_element(Busy.begin(), Busy.end()));
    // For example, 10,000 clips in 25 s print 400.
    std::printf("groupdelete: clips_per_s=%.0f (goal report)\n", static_cast<double>(GUIDs.size()) / Elapsed);
    std::printf("groupdelete: search_p95_ms=%.1f (goal report)\n", Percentile(Busy, 0.95));
    // The run counts as passed only when the result is "1" and no file is left.
    Result = Outcome == "1" && Left == 0 ? 0 : 1;
  }
  CloseLog();
  std::error_code Ec;
  // The error_code overload keeps a failed removal from throwing.
  fs::remove_all(Temp, Ec);
  return Result;
}
