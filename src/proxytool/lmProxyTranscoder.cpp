#include "lmProxyTranscoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// A line longer than this (no line end in sight) is handled in pieces, so output without line ends cannot
// make the buffer grow without limit.
constexpr size_t MaxLine = 64 * 1024;

// The value after the first '=', leading blanks removed, up to the next blank.
std::string ValueOf(const std::string& Line) {
  size_t Start = Line.find('=') + 1;
  while (Start < Line.size() && (Line[Start] == ' ' || Line[Start] == '\t')) ++Start;
  size_t End = Start;
  while (End < Line.size() && Line[End] != ' ' && Line[End] != '\t') ++End;
  return Line.substr(Start, End - Start);
}

}  // namespace

std::vector<std::string> TTranscode::Arguments(const std::string& InputFile, const std::string& OutputFile,
                                               int SourceWidth, int SourceHeight, int SourceAudioChannels,
                                               int Width, int Height, int Quality) {
  const bool Tall = SourceHeight != 0 && static_cast<double>(SourceWidth) / SourceHeight <= 1.0;
  const std::string Scale =
      Tall ? "scale=-1:" + std::to_string(Height) : "scale=" + std::to_string(Width) + ":-1";
  std::vector<std::string> Args = {"-y",    "-i",  InputFile,  "-progress", "-",    "-nostats",
                                   "-vf",   Scale, "-pix_fmt", "yuv420p",   "-c:v", "vp8",
                                   "-qmin", "0",   "-qmax",    "35",        "-crf", std::to_string(Quality),
                                   "-b:v",  "1M"};
  if (SourceAudioChannels == 1 || SourceAudioChannels == 2 || SourceAudioChannels == 6) {
    Args.insert(Args.end(), {"-ac", "2"});
  } else {
    Args.insert(Args.end(), {"-af", "pan=2c|c0=c0|c1=c1"});
  }
  Args.push_back(OutputFile);
  return Args;
}

bool TTranscode::ParseLine(const std::string& Line, int& FrameNumber, int& FPS) {
  if (Line.rfind("frame=", 0) == 0) {
    const std::string Value = ValueOf(Line);
    int Number = 0;
    const auto [End, Error] = std::from_chars(Value.data(), Value.data() + Value.size(), Number);
    FrameNumber = Error == std::errc() && End == Value.data() + Value.size() ? Number : 0;
    return true;
  }
  if (Line.rfind("fps=", 0) == 0) {
    const std::string Value = ValueOf(Line);
    char* End = nullptr;
    const double Number = std::strtod(Value.c_str(), &End);
    const bool Valid = !Value.empty() && End == Value.c_str() + Value.size() && std::isfinite(Number) &&
                       std::fabs(Number) < 1e9;
    FPS = Valid ? static_cast<int>(std::nearbyint(Number)) : 0;  // halves to even
    return true;
  }
  return false;
}

void TTranscode::HandleLine(const std::string& Line) {
  int Frame = FFrameNumber.load(), Fps = FFPS.load();
  if (ParseLine(Line, Frame, Fps)) {
    FFrameNumber.store(Frame);
    FFPS.store(Fps);
  }
  if (FOnProgress) {
    bool Stop = FAbort.load();
    FOnProgress(FUserData, FFrameNumber.load(), FFPS.load(), Stop);
    if (Stop) FAbort.store(true);
  }
}

int TTranscode::Transcode(const std::string& InputFile, const std::string& OutputFile, int SourceWidth,
                          int SourceHeight, int SourceAudioChannels, int Width, int Height, int Quality) {
  FFrameNumber.store(0);
  FFPS.store(0);
  FStartError.clear();
  if (FAbort.load()) return TranscodeAborted;
  std::vector<std::string> Args = Arguments(InputFile, OutputFile, SourceWidth, SourceHeight,
                                            SourceAudioChannels, Width, Height, Quality);
  Args.insert(Args.begin(), FPathToFFMPEG);
  std::vector<char*> Argv;
  for (std::string& Arg : Args) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);

  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) {
    FStartError = std::string("no pipe for ffmpeg: ") + std::strerror(errno);
    return errno;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 2);
  // Its own process group, so that an abort also ends whatever it started.
  posix_spawnattr_t Attributes;
  posix_spawnattr_init(&Attributes);
  posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&Attributes, 0);
  pid_t Child = 0;
  // A name without '/' is looked up on PATH; a path is used as it is.
  const int SpawnError = FPathToFFMPEG.find('/') == std::string::npos
                             ? posix_spawnp(&Child, Argv[0], &Actions, &Attributes, Argv.data(), environ)
                             : posix_spawn(&Child, Argv[0], &Actions, &Attributes, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attributes);
  ::close(Pipe[1]);
  if (SpawnError != 0) {
    ::close(Pipe[0]);
    FStartError = FPathToFFMPEG + " could not be started: " + std::strerror(SpawnError);
    return SpawnError;
  }

  bool Killed = false;
  std::string Line;
  char Buffer[4096];
  while (true) {
    if (FAbort.load()) {
      ::kill(-Child, SIGKILL);
      Killed = true;
      break;  // whatever is still buffered in the pipe is of no interest now
    }
    // The wait is bounded so that an abort also reaches a child that prints nothing.
    pollfd Poll{Pipe[0], POLLIN, 0};
    const int Ready = ::poll(&Poll, 1, 100);
    if (Ready < 0 && errno != EINTR) break;
    if (Ready <= 0) continue;
    const ssize_t Got = ::read(Pipe[0], Buffer, sizeof(Buffer));
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;
    for (ssize_t I = 0; I < Got; ++I) {
      const char C = Buffer[I];
      if (C == '\n' || C == '\r') {
        if (!Line.empty()) HandleLine(Line);
        Line.clear();
      } else if (Line.size() < MaxLine) {
        Line.push_back(C);
      }
    }
  }
  if (!Line.empty()) HandleLine(Line);
  ::close(Pipe[0]);
  if (FAbort.load() && !Killed) {
    ::kill(-Child, SIGKILL);
    Killed = true;
  }
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  if (Killed) return TranscodeAborted;
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  return WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : 1;
}
