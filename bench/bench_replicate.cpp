// Replication throughput: 20 clips of 100 MiB (random bytes) are uploaded to server program A, then A is
// given server program B as its sync server and the clock runs until every media file lies complete at its
// place in B's storage folder. The yardsticks: rsync pushing the same files to an rsync daemon, also on
// loopback, plain and with --fsync (as durable as ours: every file forced to disk before it counts), and the
// rate at which one core computes MD5 over a file already in memory, which bounds a receiver that digests
// every byte it writes. Reports each in MiB/s; the last lines are ours / rsync --fsync and ours / MD5.
//
//   LMV_BENCH_REPLICATE_CLIPS  number of clips (default 20)
//   LMV_BENCH_REPLICATE_MIB    size of each clip in MiB (default 100)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lmBenchProcess.h"
#include "lmServerProcess.h"
#include "lmServerRights.h"
#include "lmStorage.h"
#include "qnHash.h"
#include "qnSocket.h"

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

// A pass that has not delivered everything by then is not coming.
constexpr int ReplicationTimeoutS = 120;

int EnvCount(const char* Name, int Default) {
  const char* Text = std::getenv(Name);
  return Text != nullptr && std::atoi(Text) > 0 ? std::atoi(Text) : Default;
}

// Random bytes, so that nothing on the way can gain by compressing.
bool WriteRandomFile(const std::string& FileName, int64_t Size, uint64_t Seed) {
  std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> Block(128 * 1024);
  uint64_t State = Seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t Left = Size; Left > 0 && Out;) {
    for (uint64_t& Word : Block) {
      State ^= State << 13;
      State ^= State >> 7;
      State ^= State << 17;
      Word = State;
    }
    const int64_t Count = std::min<int64_t>(Left, static_cast<int64_t>(Block.size() * sizeof(uint64_t)));
    Out.write(reinterpret_cast<const char*>(Block.data()), Count);
    Left -= Count;
  }
  return static_cast<bool>(Out);
}

bool AllComplete(const std::vector<std::string>& Files, int64_t Size, int* Complete = nullptr) {
  int Count = 0;
  for (const std::string& File : Files) {
    std::error_code Code;
    if (std::filesystem::file_size(File, Code) == static_cast<uintmax_t>(Size) && !Code) ++Count;
  }
  if (Complete != nullptr) *Complete = Count;
  return Count == static_cast<int>(Files.size());
}

// Seconds rsync took to push Files to a daemon on loopback; negative when it failed.
// With Fsync the receiving rsync forces every file to disk, as the server does before a file takes its place.
double RunRsync(const TTempDir& Work, const std::vector<std::string>& Files, int64_t Size, bool Fsync = false) {
  const std::string Target = Work.File(Fsync ? "rsync-fsync-target" : "rsync-target");
  // No run pays for the writeback another one left behind.
  ::sync();
  std::filesystem::create_directories(Target);
  // A daemon started by root drops to "nobody" unless told otherwise, and could not write the target then.
  const std::string Config =
      "use chroot = no\nuid = " + std::to_string(::getuid()) + "\ngid = " + std::to_string(::getgid()) +
      "\nlog file = " + Work.File("rsyncd.log") + "\n[bench]\npath = " + Target + "\nread only = no\n";
  if (!WriteWholeFile(Work.File("rsyncd.conf"), Config)) return -1;
  const uint16_t Port = FindFreeTCPPort();
  const pid_t Daemon = Spawn({"rsync", "--daemon", "--no-detach", "--config=" + Work.File("rsyncd.conf"),
                              "--port=" + std::to_string(Port), "--address=127.0.0.1"},
                             Work.File("rsyncd.out"), true);
  if (Daemon == 0) {
    std::fprintf(stderr, "replicate: rsync could not be started (scripts/bootstrap installs it)\n");
    return -1;
  }
  bool Up = false;
  for (int Try = 0; Try < 200 && !Up; ++Try) {
    Up = Accepts(Port);
    if (!Up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double Seconds = -1;
  if (!Up) {
    std::fprintf(stderr, "replicate: the rsync daemon did not listen:\n%s\n",
                 ReadWholeFile(Work.File("rsyncd.out")).c_str());
  } else {
    std::vector<std::string> Args = {"rsync", "-a"};
    if (Fsync) Args.push_back("--fsync");
    Args.insert(Args.end(), Files.begin(), Files.end());
    Args.push_back("rsync://127.0.0.1:" + std::to_string(Port) + "/bench/");
    const auto Start = TClock::now();
    const pid_t Client = Spawn(Args, Work.File("rsync.out"), true);
    const int Exit = Client == 0 ? -1 : WaitExit(Client);
    Seconds = SecondsSince(Start);
    std::vector<std::string> Copies;
    for (const std::string& File : Files) Copies.push_back(Target + "/" + TextAfterLast(File, '/'));
    if (Exit != 0 || !AllComplete(Copies, Size)) {
      std::fprintf(stderr, "replicate: rsync failed (exit %d):\n%s\n", Exit,
                   ReadWholeFile(Work.File("rsync.out")).c_str());
      Seconds = -1;
    }
  }
  ::kill(Daemon, SIGTERM);
  WaitExit(Daemon);
  return Seconds;
}

void PrintLogTail(const char* Name, const TServerProcess& Server, size_t Lines) {
  const std::string Log = Server.LogText();
  size_t At = Log.size();
  for (size_t N = 0; N <= Lines && At > 0; ++N) At = Log.rfind('\n', At - 1);
  std::fprintf(stderr, "replicate: the end of %s's log:\n%s\n", Name,
               Log.substr(At == std::string::npos ? 0 : At + 1).c_str());
}

// Seconds from registering B on A until every clip lies complete in B's storage folder; negative on failure.
double RunReplication(const std::vector<std::string>& Files, int64_t Size) {
  // The first pass may run one second after start instead of minutes.
  TServerProcess A({{"SyncStartupDelaySeconds", "1"}});
  TServerProcess B({{"SyncStartupDelaySeconds", "1"}});
  if (!A.Start() || !B.Start()) {
    std::fprintf(stderr, "replicate: a server did not start: %s%s\n", A.LastError().c_str(),
                 B.LastError().c_str());
    return -1;
  }
  const std::string Password = "bench-sync";
  const TCommandResult Role = AddRole(B.Port(), "Replication", rbSync | rbDelete);
  const TCommandResult User =
      Role.Result > 0 ? AddUser(B.Port(), "sync", Password, {Role.Result}) : TCommandResult{};
  if (User.Result <= 0) {
    std::fprintf(stderr, "replicate: the sync account on B could not be made: %s%s\n", Role.Failure.c_str(),
                 User.Failure.c_str());
    return -1;
  }

  std::vector<std::string> Arrivals;
  const auto UploadStart = TClock::now();
  for (size_t I = 0; I < Files.size(); ++I) {
    TClipUpload Clip{.MediaFile = Files[I], .FileName = "bench" + std::to_string(I), .Ext = "avi"};
    std::string Error;
    const std::string GUID = UploadClip(A.Port(), Clip, &Error);
    if (GUID.empty()) {
      std::fprintf(stderr, "replicate: upload %zu to A failed: %s\n", I, Error.c_str());
      return -1;
    }
    Arrivals.push_back(ClipMediaPath(B.StorageFolder(), GUID, Clip.FileName, Clip.Ext));
  }
  const double UploadSeconds = SecondsSince(UploadStart);
  std::printf("replicate: uploaded %zu clips to A in %.2f s (%.0f MiB/s)\n", Files.size(), UploadSeconds,
              static_cast<double>(Size) * Files.size() / (1 << 20) / UploadSeconds);
  // Lets the passes the uploads asked for come and go, so that the one measured starts from the registration.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  ::sync();
  const auto Start = TClock::now();
  const TCommandResult Entry =
      UpdateSyncServer(A.Port(), {.Name = "B", .Port = B.Port(), .Login = "sync", .Password = Password});
  if (Entry.Result <= 0) {
    std::fprintf(stderr, "replicate: A refused the sync server: %s\n", Entry.Failure.c_str());
    return -1;
  }
  int Complete = 0;
  while (!AllComplete(Arrivals, Size, &Complete)) {
    if (SecondsSince(Start) > ReplicationTimeoutS) {
      std::fprintf(stderr,
                   "replicate: timed out after %d s: %d of %zu clips complete in B's storage folder; the "
                   "replication pass did not deliver them\n",
                   ReplicationTimeoutS, Complete, Files.size());
      PrintLogTail("A", A, 20);
      PrintLogTail("B", B, 20);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double Seconds = SecondsSince(Start);
  if (std::getenv("LMV_BENCH_REPLICATE_LOG") != nullptr) {
    PrintLogTail("A", A, 12 + 4 * Files.size());
    PrintLogTail("B", B, 12 + 6 * Files.size());
  }
  if (!B.WaitForLog("File received successfully: ", 10000, Files.size())) {
    std::fprintf(stderr, "replicate: B logged %zu of %zu \"File received successfully\" lines\n",
                 B.CountLog("File received successfully: "), Files.size());
    PrintLogTail("B", B, 20);
    return -1;
  }
  return Seconds;
}

// MiB/s at which one core computes MD5 (the receiver's own digest) over File, read into memory first.
double MD5Rate(const std::string& File) {
  const std::string Bytes = ReadWholeFile(File);
  if (Bytes.empty()) return 0;
  TMD5Generator Warm;
  Warm.Update(Bytes.data(), std::min<size_t>(Bytes.size(), 1 << 20));
  double Best = 0;
  // The best of three, so that a neighbour's burst on the shared machine does not set the bound.
  for (int Round = 0; Round < 3; ++Round) {
    TMD5Generator Digest;
    const auto Start = TClock::now();
    Digest.Update(Bytes.data(), Bytes.size());
    const std::string Text = Digest.Finalize();
    const double Seconds = SecondsSince(Start);
    if (Seconds > 0 && !Text.empty())
      Best = std::max(Best, static_cast<double>(Bytes.size()) / (1 << 20) / Seconds);
  }
  return Best;
}

}  // namespace

int main() {
  // Progress lines and the diagnostics on standard error keep their order when both go to one file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 0);
  const int Clips = EnvCount("LMV_BENCH_REPLICATE_CLIPS", 20);
  const int64_t Size = static_cast<int64_t>(EnvCount("LMV_BENCH_REPLICATE_MIB", 100)) << 20;
  const double MiB = static_cast<double>(Size) * Clips / (1 << 20);

  TTempDir Work;
  std::vector<std::string> Files;
  for (int I = 0; I < Clips; ++I) {
    Files.push_back(Work.File("clip" + std::to_string(I) + ".avi"));
    if (!WriteRandomFile(Files.back(), Size, static_cast<uint64_t>(I) + 1)) {
      std::fprintf(stderr, "replicate: cannot write %s\n", Files.back().c_str());
      return 1;
    }
  }

  const double Ours = RunReplication(Files, Size);
  if (Ours > 0)
    std::printf("replicate: ours: %d clips, %.0f MiB in %.2f s, %.1f MiB/s\n", Clips, MiB, Ours, MiB / Ours);
  const double Rsync = RunRsync(Work, Files, Size);
  if (Rsync > 0)
    std::printf("replicate: rsync: %d files, %.0f MiB in %.2f s, %.1f MiB/s\n", Clips, MiB, Rsync,
                MiB / Rsync);

  // The same transfer made as durable as ours: the fair reference.
  const double RsyncFsync = RunRsync(Work, Files, Size, true);
  if (RsyncFsync > 0)
    std::printf("replicate: rsync --fsync: %d files, %.0f MiB in %.2f s, %.1f MiB/s\n", Clips, MiB,
                RsyncFsync, MiB / RsyncFsync);
  const double MD5 = MD5Rate(Files.front());
  std::printf("replicate: MD5 on one core, file in memory: %.1f MiB/s\n", MD5);

  const double Ratio = Ours > 0 && Rsync > 0 ? (MiB / Ours) / (MiB / Rsync) : 0;
  std::printf("replicate: ratio=%.2f (goal >= 0.8)\n", Ratio);
  const double FsyncRatio = Ours > 0 && RsyncFsync > 0 ? RsyncFsync / Ours : 0;
  std::printf("replicate: fsync_ratio=%.2f (goal >= 1.2)\n", FsyncRatio);
  const double BoundRatio = Ours > 0 && MD5 > 0 ? (MiB / Ours) / MD5 : 0;
  std::printf("replicate: md5_bound_ratio=%.2f (goal >= 0.8)\n", BoundRatio);
  return Ours > 0 && Rsync > 0 && RsyncFsync > 0 && MD5 > 0 ? 0 : 1;
}
