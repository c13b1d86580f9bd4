// Clip upload throughput: a 2 GiB clip, generated on the fly, sent with "rxprepare" + "rxclip" by a real
// packet client over loopback to an in-process server, which hashes it and writes it to disk as it arrives.
// The upload can go no faster than the slower of its two limits, measured in the same run on the same data
// and disk: our MD5 speed, and the disk's sequential write speed with the same block size and flush interval.
// Goal: the upload reaches 80 % of the lower of the two.
//
// Usage: bench_upload [MiB]   (default 2048; the temporary folder is under $TMPDIR or /tmp and is removed)
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lmBenchClip.h"
#include "lmBenchIncoder.h"
#include "lmCommandModules.h"
#include "lmDBConnection.h"
#include "lmIngest.h"
#include "lmSecrets.h"
#include "lmStorage.h"
#include "lmVidarcServer.h"
#include "qnHash.h"
#include "qnLogFile.h"
#include "qnSocket.h"
#include "qnStreams.h"
#include "qnXMLClientServer.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point Start) {
  return std::chrono::duration<double>(TClock::now() - Start).count();
}
double MBps(int64_t Bytes, double Secs) { return Secs > 0 ? Bytes / 1e6 / Secs : 0; }

// MD5 over the whole clip in upload-sized blocks; also gives the digest the catalogue must end up with.
double MeasureMD5(int64_t Size, std::string& Digest) {
  TClipStream Clip(Size);
  std::vector<char> Block(static_cast<size_t>(IngestBlockSize));
  TMD5Generator MD5;
  const auto Start = TClock::now();
  for (int64_t Got; (Got = Clip.Read(Block.data(), IngestBlockSize)) > 0;) MD5.Update(Block.data(), Got);
  Digest = MD5.Finalize();
  return MBps(Size, Seconds(Start));
}

// Sequential write of the clip in upload-sized blocks, forced to disk at the upload's interval and at the
// end.
double MeasureDisk(int64_t Size, const std::string& FileName) {
  TClipStream Clip(Size);
  std::vector<char> Block(static_cast<size_t>(IngestBlockSize));
  TFileStream File;
  if (!File.Open(FileName, fmCreate)) return 0;
  const auto Start = TClock::now();
  int64_t SinceFlush = 0;
  for (int64_t Got; (Got = Clip.Read(Block.data(), IngestBlockSize)) > 0;) {
    if (!File.WriteBuffer(Block.data(), Got)) return 0;
    SinceFlush += Got;
    if (SinceFlush >= IngestFlushInterval) {
      File.Flush();
      SinceFlush = 0;
    }
  }
  File.Flush();
  const double Result = MBps(Size, Seconds(Start));
  File.Close();
  fs::remove(FileName);
  return Result;
}

struct TUploadResult {
  double MBps = 0;
  std::string Hash;
  int64_t StoredSize = -1;
  double Seconds = 0;
  double CpuSeconds = 0;  // client and server threads together
};

TUploadResult MeasureUpload(int64_t Size, const std::string& DataFolder) {
  TUploadResult Result;
  TVidarcServer Server(TServerOptions{DataFolder, "", std::string(LMV_BIN_DIR) + "/liblmVidarcSchema.so"},
                       CreateCommandModules);
  if (!Server.Init(FindFreeTCPPort())) {
    std::fprintf(stderr, "the server did not start (see %s)\n", (DataFolder + "../logs").c_str());
    return Result;
  }
  TIncoder Incoder;
  if (!Incoder.Connect(Server.Port())) {
    std::fprintf(stderr, "login failed\n");
    return Result;
  }
  const std::string GUID = NewGUIDText();
  auto Prepare = TXMLClient::CreatePacket("rxprepare");
  Prepare->Data().WriteElement("clipguid", "{" + GUID + "}");
  Prepare->Data().WriteElement("filename", "bench");
  Prepare->Data().WriteElement("ext", "mxf");
  auto Prepared = Incoder.Request(std::move(Prepare), "rxresult", 10000);
  if (!Prepared || !Prepared->Data().SetRoot() || !Prepared->Data().TextByName("sendclip").AsBool(false)) {
    std::fprintf(stderr, "rxprepare refused\n");
    return Result;
  }

  auto Clip = NewBenchClipPacket(GUID, "bench", Size);
  // Handlers run in arrival order, so the answer to the next request means the clip is stored and registered.
  auto Settle = TXMLClient::CreatePacket("newclip");
  Settle->Data().WriteElement("filename", "settle");

  rusage Before{};
  ::getrusage(RUSAGE_SELF, &Before);
  const auto Start = TClock::now();
  const bool Sent = Incoder.Send(std::move(Clip));
  const bool Settled = Sent && Incoder.Request(std::move(Settle), "newclipinfo") != nullptr;
  const double Secs = Seconds(Start);
  rusage After{};
  ::getrusage(RUSAGE_SELF, &After);
  const auto Cpu = [](const timeval& T) { return T.tv_sec + T.tv_usec / 1e6; };
  Result.CpuSeconds = Cpu(After.ru_utime) - Cpu(Before.ru_utime) + Cpu(After.ru_stime) - Cpu(Before.ru_stime);
  Result.Seconds = Secs;
  if (!Settled) {
    std::fprintf(stderr, "the upload did not complete\n");
    return Result;
  }
  Result.MBps = MBps(Size, Secs);
  auto Conn = TConnectionManager::GetConnection();
  if (Conn) {
    TQuery& Q = Conn->ExecuteQ("SELECT HASH FROM CLIPS WHERE GUID = ?", {GUID});
    if (!Q.Eof()) Result.Hash = Q.FieldByName("HASH").AsString();
  }
  std::error_code Code;
  const auto Stored = fs::file_size(ClipMediaPath(Server.StorageFolder(), GUID, "bench", "mxf"), Code);
  if (!Code) Result.StoredSize = static_cast<int64_t>(Stored);
  return Result;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t MiB = argc > 1 ? std::max(1L, std::atol(argv[1])) : 2048;
  const int64_t Size = MiB << 20;
  const char* TmpRoot = std::getenv("TMPDIR");
  std::string Template =
      std::string(TmpRoot != nullptr && *TmpRoot != '\0' ? TmpRoot : "/tmp") + "/lmv-bench-upload-XXXXXX";
  if (::mkdtemp(Template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string Dir = Template + "/";
  ::setenv("LMVIDARC_CONFIG", (Dir + "lmvidarc.conf").c_str(), 1);
  ::setenv("LMVIDARC_APPDATA", (Dir + "appdata/").c_str(), 1);
  OpenLog(Dir + "logs/", "lmVidarcBench", "bench", false, 0, 31, lrNone);

  std::printf("clip: %lld MiB, blocks of %lld KiB, fdatasync every %lld MiB, folder %s\n",
              static_cast<long long>(MiB), static_cast<long long>(IngestBlockSize >> 10),
              static_cast<long long>(IngestFlushInterval >> 20), Dir.c_str());
  std::string Digest;
  const double MD5Speed = MeasureMD5(Size, Digest);
  std::printf("md5: %.1f MB/s\n", MD5Speed);
  const double DiskSpeed = MeasureDisk(Size, Dir + "disk.bin");
  std::printf("disk write (fdatasync every 10 MiB): %.1f MB/s\n", DiskSpeed);
  const TUploadResult Upload = MeasureUpload(Size, Dir + "data/");
  std::printf(
      "upload (rxclip over loopback, hashed and stored): %.1f MB/s (%.1f s, %.1f CPU s client and server)\n",
      Upload.MBps, Upload.Seconds, Upload.CpuSeconds);
  const bool Intact = Upload.Hash == Digest && Upload.StoredSize == Size;
  if (!Intact)
    std::printf("stored clip does not match: digest %s (expected %s), size %lld\n", Upload.Hash.c_str(),
                Digest.c_str(), static_cast<long long>(Upload.StoredSize));
  CloseLog();
  std::error_code Code;
  fs::remove_all(Dir, Code);

  const double Lower = std::min(MD5Speed, DiskSpeed);
  const double Ratio = Intact && Lower > 0 ? Upload.MBps / Lower : 0;
  std::printf("upload: ratio=%.2f (goal >= 0.80)\n", Ratio);
  return Intact ? 0 : 1;
}
