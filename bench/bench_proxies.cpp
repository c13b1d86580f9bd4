// Proxy generation: 16 clips of ten seconds (MJPEG video, PCM stereo, in AVI) are made into web proxies by
// the proxy pool with 4 transcode threads, and the same ffmpeg command lines are run by xargs -P 4 in the
// same run. Both start ffmpeg once per clip; the difference is what the pool adds: probing, scheduling,
// reading the progress lines, placing the proxies. Reports both times and, as its last line, xargs / ours.
//
//   LMV_BENCH_PROXIES_CLIPS  number of clips (default 16)
//   LMV_BENCH_PROXIES_RATE   frames per second of the clips (default 10)
//   LMV_BENCH_PROXIES_SIZE   frame size of the clips (default 320x240)
//   LMV_BENCH_PROXIES_ROUNDS runs of each side, alternating which goes first (default 2)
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
#include "lmProxyThreadPool.h"
#include "lmProxyTranscoder.h"
#include "lmRiffParser.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;
constexpr int Threads = 4;

std::string Env(const char* Name, const std::string& Default) {
  const char* Value = std::getenv(Name);
  return Value != nullptr && *Value != '\0' ? Value : Default;
}

double Since(TClock::time_point Start) {
  return std::chrono::duration<double>(TClock::now() - Start).count();
}

std::string Guid(int N) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-0000-4000-8000-%012d", N, N);
  return Text;
}

// The pool's arguments for one clip: the frame size and channels from the reader, as the pool probes them.
std::vector<std::string> ArgumentsFor(const std::string& Clip, const std::string& Output) {
  TRiffParser Parser;
  int Width = 1920, Height = 1080, Channels = 0;
  if (Parser.OpenRead(Clip) && Parser.VideoStreamCount() > 0) {
    Width = Parser.VideoStream(0).BitmapInfo().biWidth;
    Height = Parser.VideoStream(0).BitmapInfo().biHeight;
    for (size_t I = 0; I < Parser.AudioStreamCount(); ++I)
      Channels += Parser.AudioStream(I).WaveFormatEx().nChannels;
  }
  return TTranscode::Arguments(Clip, Output, Width, Height, Channels, 640, 480, 20);
}

}  // namespace

int main() {
  const int Clips = std::stoi(Env("LMV_BENCH_PROXIES_CLIPS", "16"));
  const std::string Rate = Env("LMV_BENCH_PROXIES_RATE", "10");
  const std::string Size = Env("LMV_BENCH_PROXIES_SIZE", "320x240");
  const int Rounds = std::max(1, std::stoi(Env("LMV_BENCH_PROXIES_ROUNDS", "2")));
  char Template[] = "/tmp/lmv-bench-proxies-XXXXXX";
  if (::mkdtemp(Template) == nullptr) return 1;
  const std::string Root = std::string(Template) + "/storage/";
  const std::string Log = std::string(Template) + "/ffmpeg.log";

  // One clip, copied under every GUID: generating it costs more than copying.
  fs::create_directories(Root + "Clips");
  const std::string First = Root + "first.avi";
  const pid_t Maker = Spawn({"ffmpeg", "-nostdin", "-v",   "error",
                             "-f",     "lavfi",    "-i",   "testsrc=size=" + Size + ":rate=" + Rate,
                             "-f",     "lavfi",    "-i",   "sine=frequency=440:sample_rate=48000",
                             "-t",     "10",       "-c:v", "mjpeg",
                             "-q:v",   "3",        "-c:a", "pcm_s16le",
                             "-ac",    "2",        "-y",   First},
                            Log);
  if (Maker == 0 || WaitExit(Maker) != 0) {
    std::fprintf(stderr, "bench_proxies: ffmpeg could not make the clips (see %s)\n", Log.c_str());
    return 1;
  }
  std::vector<std::string> Files;
  for (int N = 1; N <= Clips; ++N) {
    const std::string G = Guid(N);
    fs::create_directories(Root + "Clips/" + G.substr(0, 1));
    Files.push_back(Root + "Clips/" + G.substr(0, 1) + "/clip-" + G + ".avi");
    fs::copy_file(First, Files.back());
  }
  fs::remove(First);
  std::printf("proxies: %d clips of 10 s, %s at %s fps, %d transcodes at once\n", Clips, Size.c_str(),
              Rate.c_str(), Threads);

  // The pool, from an empty Proxies folder each time.
  int Failed = 0;
  const auto RunPool = [&] {
    fs::remove_all(Root + "Proxies");
    const auto Start = TClock::now();
    TProxyPool Pool(Threads);
    Pool.SetThreads(Threads);
    Pool.SetOnItemFinished([&](const TProxyItemResult& Result) {
      if (!Result.Succeeded) {
        std::fprintf(stderr, "bench_proxies: %s: %s\n", Result.FileName.c_str(), Result.Message.c_str());
        ++Failed;  // read only after the pool is gone
      }
    });
    Pool.GenerateFileList(Root);
    Pool.Generate();
    while (Pool.ItemsTranscoded() < Clips) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Since(Start);
  };

  // xargs -P 4 with the same command lines, writing beside the proxies.
  const std::string ArgFile = std::string(Template) + "/args";
  size_t PerClip = 0;
  {
    std::ofstream Out(ArgFile, std::ios::binary);
    for (size_t I = 0; I < Files.size(); ++I) {
      const auto Args = ArgumentsFor(Files[I], Root + "xargs-" + std::to_string(I) + "_temp.webm");
      PerClip = Args.size();
      for (const std::string& Arg : Args) Out << Arg << '\0';
    }
  }
  bool XargsFailed = false;
  const auto RunXargs = [&] {
    const auto Start = TClock::now();
    const pid_t Xargs = Spawn({"xargs", "-0", "-a", ArgFile, "-n", std::to_string(PerClip), "-P",
                               std::to_string(Threads), "ffmpeg"},
                              "/dev/null");
    if (Xargs == 0 || WaitExit(Xargs) != 0) XargsFailed = true;
    return Since(Start);
  };

  // Rounds in the order xargs, pool, pool, xargs, ...: on a machine shared with other work, a load that
  // changes during the run weighs on both sides alike.
  double Ours = 0, Reference = 0;
  for (int Round = 0; Round < Rounds; ++Round) {
    if (Round % 2 == 0) {
      Reference += RunXargs();
      Ours += RunPool();
    } else {
      Ours += RunPool();
      Reference += RunXargs();
    }
    if (Failed > 0 || XargsFailed) {
      std::fprintf(stderr, "bench_proxies: a transcode failed\n");
      return 1;
    }
  }

  fs::remove_all(Template);
  std::printf("proxies: %d rounds, pool %.2f s, xargs -P %d %.2f s\n", Rounds, Ours, Threads, Reference);
  std::printf("proxies: ratio=%.2f (goal >= 0.95)\n", Reference / Ours);
  return 0;
}
