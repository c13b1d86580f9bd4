// Runs ffmpeg to make one web proxy and follows its progress.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// The result of a transcode that was aborted (the child was killed).
constexpr int TranscodeAborted = 1223;

// One transcode at a time per object. ffmpeg is started with an argument vector (never through a shell, so
// no file name can add options or commands), its standard input on /dev/null and its standard output and
// error joined into one pipe that is read line by line on the calling thread.
//
// Thread safety: Transcode runs on one thread; Abort may be called from any thread while it runs (it is also
// honoured when called before). FrameNumber and FPS may be read from any thread.
class TTranscode {
 public:
  // Called on the transcoding thread after every output line; setting Abort ends the child.
  using TTranscodeProgressEvent = std::function<void(void* UserData, int FrameNumber, int FPS, bool& Abort)>;

  // The arguments after the program name for the given source and target sizes: scale to Height for
  // portrait or square sources and to Width for wider ones; stereo down-mix where ffmpeg knows the layout
  // (1, 2 or 6 channels), else the first two channels through a pan filter.
  static std::vector<std::string> Arguments(const std::string& InputFile, const std::string& OutputFile,
                                            int SourceWidth, int SourceHeight, int SourceAudioChannels,
                                            int Width, int Height, int Quality);
  // Parses one output line into FrameNumber or FPS; false when it carries neither.
  static bool ParseLine(const std::string& Line, int& FrameNumber, int& FPS);

  // Returns ffmpeg's exit code; TranscodeAborted when it was aborted; the error number when it could not be
  // started (ENOENT when there is no such program); 128 + the signal when a signal ended it.
  int Transcode(const std::string& InputFile, const std::string& OutputFile, int SourceWidth,
                int SourceHeight, int SourceAudioChannels, int Width, int Height, int Quality);
  void Abort() { FAbort.store(true); }
  // Why the last Transcode could not start ffmpeg; empty when it started.
  const std::string& StartError() const { return FStartError; }

  void SetOnProgress(TTranscodeProgressEvent Event) { FOnProgress = std::move(Event); }
  int FrameNumber() const { return FFrameNumber.load(); }
  int FPS() const { return FFPS.load(); }
  // A program name (looked up on PATH) or a path; "ffmpeg" unless set.
  const std::string& PathToFFMPEG() const { return FPathToFFMPEG; }
  void SetPathToFFMPEG(const std::string& Path) { FPathToFFMPEG = Path.empty() ? "ffmpeg" : Path; }
  void* UserData() const { return FUserData; }
  void SetUserData(void* Data) { FUserData = Data; }

 private:
  void HandleLine(const std::string& Line);

  TTranscodeProgressEvent FOnProgress;
  std::atomic<int> FFPS{0};
  std::atomic<int> FFrameNumber{0};
  std::string FPathToFFMPEG = "ffmpeg";
  void* FUserData = nullptr;
  std::atomic<bool> FAbort{false};
  std::string FStartError;
};
