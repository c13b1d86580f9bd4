// Helpers of the ingest tests: media files made by ffmpeg, the program run as a child, a settings file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lmServerProcess.h"
#include "lmTimeCode.h"
#include "lmvTestSupport.h"

// A fixture whose test suite shares one server program, started before its first test and stopped after its
// last: a catalogue costs seconds to create.
template <class TBase>
class TServerSuite : public TBase {
 protected:
  static void SetUpTestSuite() {
    Server = std::make_unique<TServerProcess>();
    ASSERT_TRUE(Server->Start()) << Server->LastError();
  }
  static void TearDownTestSuite() { Server.reset(); }
  static inline std::unique_ptr<TServerProcess> Server;
};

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
// lives, and TMPDIR at a folder in Dir, so that the program's scratch folders (left behind when a test kills
// it) go with Dir.
class TIngestSettingsFile {
 public:
  explicit TIngestSettingsFile(const TTempDir& Dir);
  ~TIngestSettingsFile();
  void Set(const std::string& Key, const std::string& Value);
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  std::string FOldTemp;
};

struct TProbedStream {
  std::string Codec;
  int Width = 0;
  std::string Format;
};
// The first video stream of the file as ffprobe sees it.
TProbedStream ProbeVideo(const std::string& FileName);

// lmVidarcIngest running in the background (the watch folder), its output going to a file.
//
// Thread safety: none; one thread owns the object. The process is killed when the object goes.
class TIngestProcess {
 public:
  explicit TIngestProcess(std::string OutputFile) : FOutputFile(std::move(OutputFile)) {}
  ~TIngestProcess() { Kill(); }
  TIngestProcess(const TIngestProcess&) = delete;
  TIngestProcess& operator=(const TIngestProcess&) = delete;

  bool Start(const std::vector<std::string>& Args);
  // SIGKILL, a crash; reaped before it returns.
  void Kill();
  // SIGTERM; the exit code, or -1 when it had to be killed after TimeoutMs.
  int Stop(int TimeoutMs = 30000);
  // Waits for the process to end by itself; its exit code, or -1 after TimeoutMs.
  int Wait(int TimeoutMs);
  std::string Output() const { return ReadWholeFile(FOutputFile); }
  // Waits until Text occurs at least Count times in the output; false after TimeoutMs.
  bool WaitForOutput(const std::string& Text, size_t Count, int TimeoutMs) const;

 private:
  std::string FOutputFile;
  int FPid = 0;
};

// How often Part occurs in Text.
size_t CountOf(const std::string& Text, const std::string& Part);
