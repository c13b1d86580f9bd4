// Helpers of the ingest tests: media files made by ffmpeg, the program run as a child, a settings file.
#pragma once

#include <string>
#include <vector>

#include "lmTimeCode.h"
#include "lmvTestSupport.h"

// Makes Seconds of a test picture (and a stereo tone when Audio) at FrameRate/FrameDiv with ffmpeg, Args
// choosing codec and container options. False when ffmpeg failed.
bool MakeMediaFile(const std::string& FileName, int Width, int Height, int FrameRate, int FrameDiv,
                   double Seconds, bool Audio, const std::vector<std::string>& Args);

struct TIngestRun {
  int ExitCode = -1;
  std::string Output;  // standard output and error
};
// Runs lmVidarcIngest (from $LMVIDARC_BIN, else the bin folder beside the tests' folder) with Args.
TIngestRun RunIngestProgram(const std::vector<std::string>& Args);
// The program's path.
std::string IngestProgram();

// The GUID of the first "in as GUID" in the program's output; "" when there is none.
std::string GUIDOfLine(const std::string& Output, size_t From = 0);
std::string UpperHex(std::string Text);

// The machine-wide settings file of the tests: LMVIDARC_CONFIG points at a file in Dir while the object
// lives.
class TIngestSettingsFile {
 public:
  explicit TIngestSettingsFile(const TTempDir& Dir);
  ~TIngestSettingsFile();
  void Set(const std::string& Key, const std::string& Value);
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

struct TProbedStream {
  std::string Codec;
  int Width = 0;
  std::string Format;
};
// The first video stream of the file as ffprobe sees it.
TProbedStream ProbeVideo(const std::string& FileName);
