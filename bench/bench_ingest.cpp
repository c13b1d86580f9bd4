// Ingest throughput: 8 media files of 200 MiB made by ffmpeg, brought into the server program by
// lmVidarcIngest without proxies (probe, thumbnail, flip book, upload with its digest, record check), against
// a plain upload of the same files by the upload benchmark's recording-station client ("rxprepare" +
// "rxclip" streamed from disk), in the same run against the same server. Goal: the ingest reaches 80 % of
// the plain upload's throughput, so that probing and previews do not dominate.
//
// Usage: bench_ingest [FILES [MiB [ROUNDS]]]   (default 8 files of 200 MiB, 3 rounds; LMV_BENCH_INGEST_FILES,
// LMV_BENCH_INGEST_MIB and LMV_BENCH_INGEST_ROUNDS do the same)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lmBenchIncoder.h"
#include "lmServerProcess.h"
#include "qnChildProcess.h"
#include "qnStreams.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point Start) {
  return std::chrono::duration<double>(TClock::now() - Start).count();
}

int Setting(const char* Name, int Argument, int Default) {
  if (Argument > 0) return Argument;
  const char* Value = std::getenv(Name);
  return Value != nullptr && std::atoi(Value) > 0 ? std::atoi(Value) : Default;
}

// Uncompressed 4:2:2 HD in AVI: a frame is 4 MiB, so the size is met exactly and quickly; each file starts
// elsewhere in the test pattern, so no two are alike.
bool MakeFile(const std::string& FileName, int Index, int MiB) {
  const int64_t FrameBytes = 1920 * 1080 * 2;
  const int64_t Frames = std::max<int64_t>(1, (int64_t{MiB} * 1024 * 1024 + FrameBytes - 1) / FrameBytes);
  TChildRun Run;
  Run.Args = {"ffmpeg",
              "-nostdin",
              "-v",
              "error",
              "-y",
              "-ss",
              std::to_string(Index * 7),
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=1920x1080:rate=25",
              "-frames:v",
              std::to_string(Frames),
              "-c:v",
              "rawvideo",
              "-pix_fmt",
              "uyvy422",
              FileName};
  return RunChildProcess(Run).ExitCode == 0;
}

std::string IngestProgram() { return std::string(LMV_BIN_DIR) + "/lmVidarcIngest"; }

// All files through one lmVidarcIngest run; the number of files that went in.
size_t RunIngest(uint16_t Port, const std::vector<std::string>& Files) {
  TChildRun Run;
  Run.Args = {IngestProgram(), "--server", "127.0.0.1:" + std::to_string(Port), "--no-proxy"};
  Run.Args.insert(Run.Args.end(), Files.begin(), Files.end());
  size_t In = 0;
  Run.OnLine = [&In](const std::string& Line) {
    if (Line.find(": in as ") != std::string::npos)
      ++In;
    else
      std::fprintf(stderr, "%s\n", Line.c_str());
  };
  RunChildProcess(Run);
  return In;
}

// Each file streamed from disk with "rxprepare" + "rxclip" on one incoder connection; the number stored.
size_t RunPlainUpload(uint16_t Port, const std::vector<std::string>& Files) {
  TIncoder Incoder;
  if (!Incoder.Connect(Port)) return 0;
  size_t Stored = 0;
  for (const std::string& File : Files) {
    const std::string GUID = StripGUIDBraces(NewGUIDString());
    auto Prepare = TXMLClient::CreatePacket("rxprepare");
    Prepare->Data().WriteElement("clipguid", "{" + GUID + "}");
    Prepare->Data().WriteElement("filename", "plain");
    Prepare->Data().WriteElement("ext", "avi");
    auto Prepared = Incoder.Request(std::move(Prepare), "rxresult", 10000);
    if (!Prepared || !Prepared->Data().SetRoot() || !Prepared->Data().TextByName("sendclip").AsBool(false))
      continue;
    TFileStream Media;
    if (!Media.Open(File, fmOpenRead)) continue;
    auto Clip = TXMLClient::CreatePacket("rxclip");
    Clip->Data().WriteElement("clipguid", "{" + GUID + "}");
    Clip->Data().WriteElement("filename", "plain");
    Clip->Data().WriteElement("ext", "avi");
    Clip->Data().WriteElement("filesize", Media.Size());
    Clip->AddStreamingStream(Media);
    if (!Incoder.Send(std::move(Clip))) continue;
    // Handled in arrival order: the answer means the clip is stored and registered.
    auto Check = TXMLClient::CreatePacket("getclipbyguid");
    Check->Data().WriteElement("guid", GUID);
    auto Record = Incoder.Request(std::move(Check), "clip");
    if (Record && Record->Data().Root() != nullptr && Record->Data().Root()->ByName("clip") != nullptr)
      ++Stored;
  }
  return Stored;
}

}  // namespace

int main(int argc, char** argv) {
  const int Count = Setting("LMV_BENCH_INGEST_FILES", argc > 1 ? std::atoi(argv[1]) : 0, 8);
  const int MiB = Setting("LMV_BENCH_INGEST_MIB", argc > 2 ? std::atoi(argv[2]) : 0, 200);
  const int Rounds = Setting("LMV_BENCH_INGEST_ROUNDS", argc > 3 ? std::atoi(argv[3]) : 0, 3);
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 1);
  TTempDir Dir;
  // No settings of this machine reach the tool.
  ::setenv("LMVIDARC_CONFIG", Dir.File("ingest.conf").c_str(), 1);
  std::vector<std::string> Files;
  const auto Made = TClock::now();
  for (int I = 0; I < Count; ++I) {
    Files.push_back(Dir.File("clip" + std::to_string(I) + ".avi"));
    if (!MakeFile(Files.back(), I, MiB)) {
      std::fprintf(stderr, "ffmpeg could not make %s\n", Files.back().c_str());
      return 1;
    }
  }
  int64_t Bytes = 0;
  for (const std::string& File : Files) Bytes += static_cast<int64_t>(fs::file_size(File));
  std::printf("files: %d of %.1f MiB (uncompressed HD in AVI), made in %.1f s, folder %s\n", Count,
              Bytes / 1048576.0 / Count, Seconds(Made), Dir.Path().c_str());

  TServerProcess Server;
  if (!Server.Start()) {
    std::fprintf(stderr, "the server did not start: %s\n", Server.LastError().c_str());
    return 1;
  }
  // The files were just written and fit in memory, so both sides read them from the page cache. Rounds
  // alternate which side goes first and each side's best round counts: on a shared machine the best round is
  // the one least disturbed by others.
  double PlainSeconds = 0, IngestSeconds = 0;
  bool Complete = true;
  for (int Round = 0; Round < Rounds; ++Round) {
    for (int Side = 0; Side < 2; ++Side) {
      const bool Plain = (Round + Side) % 2 == 0;
      const auto Start = TClock::now();
      const size_t Done = Plain ? RunPlainUpload(Server.Port(), Files) : RunIngest(Server.Port(), Files);
      const double Took = Seconds(Start);
      Complete = Complete && Done == Files.size();
      double& Best = Plain ? PlainSeconds : IngestSeconds;
      Best = Best == 0 ? Took : std::min(Best, Took);
      std::printf("round %d, %s: %.1f s, %zu of %d\n", Round + 1, Plain ? "plain upload" : "lmVidarcIngest",
                  Took, Done, Count);
      std::fflush(stdout);
    }
  }
  Server.Stop();

  const double PlainMBps = Bytes / 1e6 / PlainSeconds, IngestMBps = Bytes / 1e6 / IngestSeconds;
  std::printf("plain upload (rxclip streamed from disk), best of %d: %.1f MB/s (%.1f s)\n", Rounds, PlainMBps,
              PlainSeconds);
  std::printf(
      "lmVidarcIngest --no-proxy (probe, thumbnail, flip book, upload, check), best of %d: %.1f MB/s (%.1f "
      "s)\n",
      Rounds, IngestMBps, IngestSeconds);
  std::printf("ingest: ratio=%.2f (goal >= 0.8)\n", Complete ? IngestMBps / PlainMBps : 0.0);
  return Complete ? 0 : 1;
}
