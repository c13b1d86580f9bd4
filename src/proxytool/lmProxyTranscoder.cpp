/*
 * Builds an ffmpeg command line for one proxy, runs it as a child process and turns its progress
 * output into frame and rate counters. Transcode resets the counters, gets the arguments from
 * Arguments, puts the program path in front and hands the line and stop callbacks to
 * RunChildProcess. Each output line goes through HandleLine to ParseLine, which updates the atomic
 * counters, and then to the progress event. Abort and the event's Stop flag share FAbort, which
 * ShouldStop polls to end the child.
 */
#include "lmProxyTranscoder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "qnChildProcess.h"

namespace {

// The value after the first '=', leading blanks removed, up to the next blank.
std::string ValueOf(const std::string& Line) {
  // Callers pass only lines that start with "frame=" or "fps=", so the '=' is always found;
  // "frame=  42 x" gives "42".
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
  // A zero height counts as wide. For example, 1080x1920 gives 0.5625, so it is scaled to Height;
  // in ffmpeg's scale filter, -1 keeps the aspect ratio for the other side.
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
    // Anything that is not just digits, such as "12a" or "", gives 0.
    FrameNumber = Error == std::errc() && End == Value.data() + Value.size() ? Number : 0;
    return true;
  }
  if (Line.rfind("fps=", 0) == 0) {
    const std::string Value = ValueOf(Line);
    char* End = nullptr;
    const double Number = std::strtod(Value.c_str(), &End);
    // The 1e9 bound keeps the rounded value inside int. For example, "29.97" gives 30, and under
    // the default rounding mode 24.5 gives 24.
    const bool Valid = !Value.empty() && End == Value.c_str() + Value.size() && std::isfinite(Number) &&
                       std::fabs(Number) < 1e9;
    FPS = Valid ? static_cast<int>(std::nearbyint(Number)) : 0;  // halves to even
    return true;
  }
  return false;
}

void TTranscode::HandleLine(const std::string& Line) {
  // This starts from the stored values, so a line that carries only one of the two keys leaves the
  // other unchanged.
  int Frame = FFrameNumber.load(), Fps = FFPS.load();
  if (ParseLine(Line, Frame, Fps)) {
    FFrameNumber.store(Frame);
    FFPS.store(Fps);
  }
  if (FOnProgress) {
    // The event is called for every line, including lines that parse to nothing; it can only set
    // the abort flag, never clear one set by Abort.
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
  // An Abort made before this call returns here, without starting ffmpeg.
  if (FAbort.load()) return TranscodeAborted;
  TChildRun Run;
  Run.Args = Arguments(InputFile, OutputFile, SourceWidth, SourceHeight, SourceAudioChannels, Width, Height,
                       Quality);
  // The program path becomes the first element of the argument vector.
  Run.Args.insert(Run.Args.begin(), FPathToFFMPEG);
  Run.OnLine = [this](const std::string& Line) { HandleLine(Line); };
  Run.ShouldStop = [this] { return FAbort.load(); };
  const TChildResult Result = RunChildProcess(Run);
  FStartError = Result.StartError;
  // A stopped child reports TranscodeAborted whatever its exit code was.
  if (Result.Stopped) return TranscodeAborted;
  return Result.ExitCode;
}
