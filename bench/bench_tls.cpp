// What TLS costs the packet protocol, measured in one run on the same data:
// - uploads ("rxprepare" + "rxclip", hashed and stored by the server) from a recording-station client over
//   loopback to one in-process server, alternately to its plain listener and to its TLS listener, several
//   rounds of the same generated clip;
// - replication between server programs: a source server pushes the same clips to a fresh receiver, plainly
//   and over TLS (receiver certificate checked against the test CA, the sender presenting a client
//   certificate), alternately, twice each.
// Certificates are made for the run. The best round of each counts, so that a round slowed by the disk or
// another process does not decide. Goal: TLS uploads reach 70 % of plain ones (AES-GCM with AES-NI costs
// little next to the server's MD5).
//
// Usage: bench_tls [MiB] [rounds]   (default 1024 MiB, 3 rounds; the folder is under $TMPDIR or /tmp)
//   LMV_BENCH_TLS_REPLICATE_CLIPS  clips replicated (default 5; 0 skips replication), each of MiB / 4
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lmBenchClip.h"
#include "lmBenchIncoder.h"
#include "lmCommandModules.h"
#include "lmDBConnection.h"
#include "lmSecrets.h"
#include "lmServerProcess.h"
#include "lmServerRights.h"
#include "lmStorage.h"
#include "lmVidarcServer.h"
#include "lmvTestCerts.h"
#include "qnHash.h"
#include "qnLogFile.h"
#include "qnSettings.h"
#include "qnSocket.h"
#include "qnTLS.h"
#include "qnXMLClientServer.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage Usage{};
  ::getrusage(RUSAGE_SELF, &Usage);
  const auto Secs = [](const timeval& T) { return T.tv_sec + T.tv_usec / 1e6; };
  return Secs(Usage.ru_utime) + Secs(Usage.ru_stime);
}

struct TRound {
  double MBps = 0;
  double Seconds = 0;
  double CpuSeconds = 0;
  bool Stored = false;
};

// One upload of Size bytes through Incoder; Stored when the server registered it with the right digest.
TRound Upload(TIncoder& Incoder, int64_t Size, const std::string& Digest) {
  TRound Round;
  const std::string GUID = NewGUIDText();
  auto Prepare = TXMLClient::CreatePacket("rxprepare");
  Prepare->Data().WriteElement("clipguid", "{" + GUID + "}");
  Prepare->Data().WriteElement("filename", "bench-" + GUID.substr(0, 8));
  Prepare->Data().WriteElement("ext", "mxf");
  auto Prepared = Incoder.Request(std::move(Prepare), "rxresult", 10000);
  if (!Prepared || !Prepared->Data().SetRoot() || !Prepared->Data().TextByName("sendclip").AsBool(false)) {
    std::fprintf(stderr, "rxprepare refused\n");
    return Round;
  }
  auto Clip = NewBenchClipPacket(GUID, "bench-" + GUID.substr(0, 8), Size);
  // Handlers run in arrival order, so the answer to the next request means the clip is stored and registered.
  auto Settle = TXMLClient::CreatePacket("newclip");
  Settle->Data().WriteElement("filename", "settle");
  const double CpuBefore = CpuSeconds();
  const auto Start = TClock::now();
  const bool Settled = Incoder.Send(std::move(Clip)) && Incoder.Request(std::move(Settle), "newclipinfo");
  Round.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  Round.CpuSeconds = CpuSeconds() - CpuBefore;
  if (!Settled) {
    std::fprintf(stderr, "the upload did not complete\n");
    return Round;
  }
  Round.MBps = Size / 1e6 / Round.Seconds;
  if (auto Conn = TConnectionManager::GetConnection()) {
    TQuery& Q = Conn->ExecuteQ("SELECT HASH FROM CLIPS WHERE GUID = ?", {GUID});
    Round.Stored = !Q.Eof() && Q.FieldByName("HASH").AsString() == Digest;
  }
  return Round;
}

double SecondsSince(TClock::time_point Start) {
  return std::chrono::duration<double>(TClock::now() - Start).count();
}

bool AllComplete(const std::vector<std::string>& Files, int64_t Size) {
  for (const std::string& File : Files) {
    std::error_code Code;
    if (fs::file_size(File, Code) != static_cast<uintmax_t>(Size) || Code) return false;
  }
  return true;
}

// A receiver with a sync account; over TLS it listens on a TLS port too, asks for client certificates of the
// test CA and requires one for sync logins. Null when it did not start.
std::unique_ptr<TServerProcess> StartReceiver(const TTestPKI& PKI, bool TLS, uint16_t& LinkPort) {
  auto Server = std::make_unique<TServerProcess>(
      std::initializer_list<std::pair<const std::string, std::string>>{{"SyncStartupDelaySeconds", "1"}});
  LinkPort = 0;
  if (TLS) {
    LinkPort = FindFreeTCPPort();
    Server->SetSetting("TLSPort", std::to_string(LinkPort));
    Server->SetSetting("TLSCertificateFile", PKI.Server.CertificateFile);
    Server->SetSetting("TLSPrivateKeyFile", PKI.Server.PrivateKeyFile);
    Server->SetSetting("TLSClientCAFile", PKI.CAFile());
    Server->SetSetting("TLSRequireClientCertForSync", "1");
  }
  if (!Server->Start()) {
    std::fprintf(stderr, "a receiver did not start: %s\n", Server->LastError().c_str());
    return nullptr;
  }
  if (!TLS) LinkPort = Server->Port();
  const TCommandResult Role = AddRole(Server->Port(), "Replication", rbSync | rbDelete);
  if (Role.Result <= 0 || AddUser(Server->Port(), "sync", "bench-sync", {Role.Result}).Result <= 0) {
    std::fprintf(stderr, "the sync account could not be made\n");
    return nullptr;
  }
  return Server;
}

// Replicates the clips of Source (GUIDs, media names) to a fresh receiver; MB/s, 0 on failure.
double Replicate(const TTestPKI& PKI, TServerProcess& Source, const std::vector<std::string>& GUIDs,
                 const std::vector<std::string>& Names, int64_t Size, bool TLS) {
  uint16_t LinkPort = 0;
  auto Receiver = StartReceiver(PKI, TLS, LinkPort);
  if (!Receiver) return 0;
  std::vector<std::string> Arrivals;
  for (size_t I = 0; I < GUIDs.size(); ++I)
    Arrivals.push_back(ClipMediaPath(Receiver->StorageFolder(), GUIDs[I], Names[I], "avi"));
  ::sync();
  const auto Start = TClock::now();
  const TCommandResult Entry = UpdateSyncServer(Source.Port(), {.Name = TLS ? "tls" : "plain",
                                                                .Port = LinkPort,
                                                                .Login = "sync",
                                                                .Password = "bench-sync",
                                                                .UseTLS = TLS});
  if (Entry.Result <= 0) {
    std::fprintf(stderr, "the source refused the sync server: %s\n", Entry.Failure.c_str());
    return 0;
  }
  while (!AllComplete(Arrivals, Size)) {
    if (SecondsSince(Start) > 300) {
      std::fprintf(stderr, "replication over %s did not complete in 300 s\n", TLS ? "TLS" : "plain TCP");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double Seconds = SecondsSince(Start);
  // The entry goes, so that the next receiver's pass is the only one running.
  DeleteSyncServer(Source.Port(), Entry.Result);
  return static_cast<double>(Size) * static_cast<double>(GUIDs.size()) / 1e6 / Seconds;
}

// Best replication rate plain and over TLS, alternating receivers; both 0 when skipped or failed.
void MeasureReplication(const TTestPKI& PKI, const std::string& Dir, int Clips, int64_t Size, double& Plain,
                        double& Secure) {
  Plain = Secure = 0;
  if (Clips <= 0) return;
  TServerProcess Source({{"SyncStartupDelaySeconds", "1"},
                         {"TLSCAFile", PKI.CAFile()},
                         {"TLSSyncCertificateFile", PKI.Client.CertificateFile},
                         {"TLSSyncPrivateKeyFile", PKI.Client.PrivateKeyFile}});
  if (!Source.Start()) {
    std::fprintf(stderr, "the source server did not start: %s\n", Source.LastError().c_str());
    return;
  }
  const std::string Media = Dir + "replicate.avi";
  {
    TClipStream Clip(Size);
    TFileStream File;
    std::vector<char> Block(1 << 20);
    if (!File.Open(Media, fmCreate)) return;
    for (int64_t Got; (Got = Clip.Read(Block.data(), static_cast<int64_t>(Block.size()))) > 0;)
      if (!File.WriteBuffer(Block.data(), Got)) return;
  }
  std::vector<std::string> GUIDs, Names;
  for (int I = 0; I < Clips; ++I) {
    Names.push_back("replicate" + std::to_string(I));
    std::string Error;
    GUIDs.push_back(
        UploadClip(Source.Port(), {.MediaFile = Media, .FileName = Names.back(), .Ext = "avi"}, &Error));
    if (GUIDs.back().empty()) {
      std::fprintf(stderr, "upload to the source failed: %s\n", Error.c_str());
      return;
    }
  }
  fs::remove(Media);
  // Lets the passes the uploads asked for come and go.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int Round = 0; Round < 2; ++Round) {
    for (const bool TLS : {false, true}) {
      const double Rate = Replicate(PKI, Source, GUIDs, Names, Size, TLS);
      std::printf("replication round %d %-5s %8.1f MB/s (%d clips of %lld MiB)\n", Round + 1,
                  TLS ? "tls" : "plain", Rate, Clips, static_cast<long long>(Size >> 20));
      std::fflush(stdout);
      (TLS ? Secure : Plain) = std::max(TLS ? Secure : Plain, Rate);
    }
  }
}

std::string ClipDigest(int64_t Size) {
  TClipStream Clip(Size);
  std::vector<char> Block(1 << 20);
  TMD5Generator MD5;
  for (int64_t Got; (Got = Clip.Read(Block.data(), static_cast<int64_t>(Block.size()))) > 0;)
    MD5.Update(Block.data(), Got);
  return MD5.Finalize();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t MiB = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1024;
  const int Rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int64_t Size = MiB << 20;
  const char* TmpRoot = std::getenv("TMPDIR");
  std::string Template =
      std::string(TmpRoot != nullptr && *TmpRoot != '\0' ? TmpRoot : "/tmp") + "/lmv-bench-tls-XXXXXX";
  if (::mkdtemp(Template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string Dir = Template + "/";
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 0);  // where the server processes of the replication rounds come from
  ::setenv("LMVIDARC_CONFIG", (Dir + "lmvidarc.conf").c_str(), 1);
  ::setenv("LMVIDARC_APPDATA", (Dir + "appdata/").c_str(), 1);
  OpenLog(Dir + "logs/", "lmVidarcBench", "bench", false, 0, 31, lrNone);

  const TTestPKI PKI;
  if (!PKI.Ok()) {
    std::fprintf(stderr, "%s\n", PKI.Error().c_str());
    return 1;
  }
  {
    TSettingsFile Settings(TSettingsFile::MachinePath());
    Settings.WriteInteger("Quillon\\lmVidarc", "TLSPort", FindFreeTCPPort());
    Settings.WriteString("Quillon\\lmVidarc", "TLSCertificateFile", PKI.Server.CertificateFile);
    Settings.WriteString("Quillon\\lmVidarc", "TLSPrivateKeyFile", PKI.Server.PrivateKeyFile);
    Settings.Save();
  }
  std::string Error;
  auto TLS = TTLSContext::NewClient({.CAFile = PKI.CAFile()}, Error);
  const std::string Digest = ClipDigest(Size);

  int Failures = 0;
  std::vector<TRound> Plain, Secure;
  {
    TVidarcServer Server(
        TServerOptions{Dir + "data/", "", std::string(LMV_BIN_DIR) + "/liblmVidarcSchema.so"},
        CreateCommandModules);
    if (!Server.Init(FindFreeTCPPort()) || Server.TLSPort() == 0 || !TLS) {
      std::fprintf(stderr, "the server did not start both listeners (see %slogs) %s\n", Dir.c_str(),
                   Error.c_str());
      return 1;
    }
    std::printf("clip: %lld MiB, %d rounds each way, plain port %u, TLS port %u, folder %s\n",
                static_cast<long long>(MiB), Rounds, Server.Port(), Server.TLSPort(), Dir.c_str());
    TIncoder PlainClient, TLSClient;
    if (!PlainClient.Connect(Server.Port()) || !TLSClient.Connect(Server.TLSPort(), TLS)) {
      std::fprintf(stderr, "login failed\n");
      return 1;
    }
    for (int I = 0; I < Rounds; ++I) {
      // Alternated, so that a slow spell of the disk falls on both alike.
      for (const bool UseTLS : {false, true}) {
        const TRound Round = Upload(UseTLS ? TLSClient : PlainClient, Size, Digest);
        if (!Round.Stored) ++Failures;
        (UseTLS ? Secure : Plain).push_back(Round);
        std::printf("round %d %-5s %8.1f MB/s (%.1f s, %.1f CPU s client and server)%s\n", I + 1,
                    UseTLS ? "tls" : "plain", Round.MBps, Round.Seconds, Round.CpuSeconds,
                    Round.Stored ? "" : " NOT STORED INTACT");
        std::fflush(stdout);
      }
    }
  }
  const auto Best = [](const std::vector<TRound>& Rounds) {
    double Result = 0;
    for (const TRound& R : Rounds) Result = std::max(Result, R.Stored ? R.MBps : 0);
    return Result;
  };
  const double PlainBest = Best(Plain), TLSBest = Best(Secure);
  std::printf("upload best: plain %.1f MB/s, tls %.1f MB/s\n", PlainBest, TLSBest);
  const char* ClipsText = std::getenv("LMV_BENCH_TLS_REPLICATE_CLIPS");
  const int Clips = ClipsText != nullptr ? std::atoi(ClipsText) : 5;
  double ReplicatePlain = 0, ReplicateTLS = 0;
  MeasureReplication(PKI, Dir, Clips, std::max<int64_t>(Size / 4, 1 << 20), ReplicatePlain, ReplicateTLS);
  if (Clips > 0) {
    std::printf("replication best: plain %.1f MB/s, tls %.1f MB/s, ratio %.2f\n", ReplicatePlain,
                ReplicateTLS, ReplicatePlain > 0 ? ReplicateTLS / ReplicatePlain : 0.0);
    if (ReplicatePlain <= 0 || ReplicateTLS <= 0) ++Failures;
  }
  CloseLog();
  std::error_code Code;
  fs::remove_all(Dir, Code);
  const double Ratio = Failures == 0 && PlainBest > 0 ? TLSBest / PlainBest : 0;
  std::printf("tls: upload_ratio=%.2f (goal >= 0.7)\n", Ratio);
  return Failures == 0 ? 0 : 1;
}
