#include "lmPreviewMaker.h"

#include <cstdio>
#include <filesystem>

#include "lmFlipBookStream.h"
#include "lmScratchFolder.h"
#include "qnChildProcess.h"
#include "qnStreams.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& FileName) {
  TMemoryStream Stream;
  return Stream.LoadFromFile(FileName) ? Stream.ToString() : std::string();
}

// The longest key-frame interval of common camera and editing encodings (x264's default: 250 frames at 25).
constexpr double KeyFrameSpacingSeconds = 10;

std::string SecondsText(double Seconds) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.3f", std::max(0.0, Seconds));
  return Text;
}

}  // namespace

std::vector<double> TPreviewMaker::FlipBookTimes(const TMediaInfo& Info, int Count) {
  std::vector<double> Times;
  if (Count <= 0 || Info.DurationSeconds <= 0) return Times;
  for (int I = 0; I < Count; ++I) Times.push_back((I + 0.5) * Info.DurationSeconds / Count);
  return Times;
}

bool TPreviewMaker::Make(const std::string& FileName, const TMediaInfo& Info, int64_t ThumbFrame,
                         TPreviews& Previews, std::string& Error) const {
  Previews = TPreviews();
  TScratchFolder Scratch("lmvingest");
  if (Scratch.Path().empty()) {
    Error = "no temporary folder for the thumbnail";
    return false;
  }
  const double FPS = Info.FrameDiv > 0 ? static_cast<double>(Info.FrameRate) / Info.FrameDiv : 25;
  std::vector<double> Times = {FPS > 0 ? ThumbFrame / FPS : 0};
  const std::vector<double> Book = FlipBookTimes(Info, FlipBookFrames);
  Times.insert(Times.end(), Book.begin(), Book.end());

  const std::string Source = FFmpegFileArgument(FileName);
  std::vector<std::string> Args = {FPathToFFMPEG, "-nostdin", "-v", "error", "-y"};
  // Seeking before each input jumps to the key frame before the time, and the thumbnail decodes on from
  // there to its exact frame. In a long clip a flip-book frame is that key frame itself, which spares
  // decoding up to a whole GOP per frame; frames that far apart lie in different GOPs of any usual encoding,
  // while in a short clip several would show one key frame (and decoding a short clip costs little).
  // ffprobe has already found the streams, so each input is probed over 1 MiB rather than 5, and decoded on
  // one thread: with eleven inputs of one file, default probing and thread pools cost more than the frames.
  const bool KeyFramesOnly = Info.DurationSeconds / FlipBookFrames >= KeyFrameSpacingSeconds;
  for (size_t I = 0; I < Times.size(); ++I) {
    Args.insert(Args.end(), {"-threads", "1", "-probesize", "1048576"});
    if (I > 0 && KeyFramesOnly) Args.push_back("-noaccurate_seek");
    Args.insert(Args.end(), {"-ss", SecondsText(Times[I]), "-i", Source});
  }
  for (size_t I = 0; I < Times.size(); ++I) {
    const int Width = I == 0 ? ThumbnailWidth : FlipBookWidth;
    const std::string Target = Scratch.Path() + "/" + std::to_string(I) + ".png";
    Args.insert(Args.end(),
                {"-map", std::to_string(I) + ":v:0", "-frames:v", "1", "-vf",
                 "scale=" + std::to_string(Width) + ":-2", "-c:v", "png", "-f", "image2", "file:" + Target});
  }
  TChildRun Run;
  Run.Args = std::move(Args);
  Run.JoinErrors = false;
  const TChildResult Result = RunChildProcess(Run);
  if (!Result.Started) {
    Error = Result.StartError;
    return false;
  }
  Previews.Thumbnail = ReadFile(Scratch.Path() + "/0.png");
  if (Result.ExitCode != 0 || ImageKindOf(Previews.Thumbnail) != ikPNG) {
    std::string Reason = Result.ErrorText;
    while (!Reason.empty() && Reason.back() == '\n') Reason.pop_back();
    Error = "ffmpeg made no thumbnail" + (Reason.empty() ? std::string() : ": " + Reason);
    Previews.Thumbnail.clear();
    return false;
  }
  std::vector<std::string> Frames;
  for (size_t I = 1; I < Times.size(); ++I) {
    std::string Frame = ReadFile(Scratch.Path() + "/" + std::to_string(I) + ".png");
    if (ImageKindOf(Frame) == ikPNG) Frames.push_back(std::move(Frame));
  }
  if (!Frames.empty()) {
    TMemoryStream Stream;
    WriteFlipBookStream(Stream, FlipBookVersionPNG, Frames);
    Previews.FlipBook = Stream.ToString();
    Previews.FlipBookFrames = static_cast<int>(Frames.size());
  }
  return true;
}
