/*
 * Checks the ffmpeg wrapper in two ways: the helpers that build the command line and read progress
 * lines, against tables of cases, and whole runs of a fake ffmpeg script written into a temporary
 * folder. The fixture points that script at a log file and sets, through environment variables,
 * how many frames it reports and how long it waits between them. One test raises these values
 * before starting so the child stays busy. The runs check the progress callback, the exit code,
 * the logged arguments, abort and a missing program.
 */
#include "lmProxyTranscoder.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "lmFakeFFmpeg.h"
#include "lmvTestSupport.h"

namespace {

std::string Joined(const std::vector<std::string>& Args) {
  std::string Text;
  // Puts one space between arguments and none before the first, so {"-y", "-i"} becomes "-y -i".
  for (const std::string& Arg : Args) Text += (Text.empty() ? "" : " ") + Arg;
  return Text;
}

TEST(TranscodeTest, ScaleAndAudioOptionsFollowTheSource) {
  // Portrait and square sources are scaled to height 480 and landscape ones to width 640. One, two
  // or six channels get "-ac 2", while zero, four or eight get a pan filter taking the first two
  // channels.
  struct TCase {
    int Width, Height, Channels;
    std::string Scale, Audio;
  } Cases[] = {
      {1080, 1920, 2, "-vf scale=-1:480", "-ac 2"},
      {1920, 1080, 2, "-vf scale=640:-1", "-ac 2"},
      {720, 720, 1, "-vf scale=-1:480", "-ac 2"},
      {1920, 1080, 6, "-vf scale=640:-1", "-ac 2"},
      {1920, 1080, 0, "-vf scale=640:-1", "-af pan=2c|c0=c0|c1=c1"},
      {1920, 1080, 4, "-vf scale=640:-1", "-af pan=2c|c0=c0|c1=c1"},
      {1920, 1080, 8, "-vf scale=640:-1", "-af pan=2c|c0=c0|c1=c1"},
  };
  for (const TCase& Case : Cases) {
    // The 640 and 480 reappear in the scale filter, and the 20 appears as "-crf 20".
    const std::string Args = Joined(TTranscode::Arguments("/in put.avi", "/out.webm", Case.Width, Case.Height,
                                                          Case.Channels, 640, 480, 20));
    EXPECT_EQ(Args, "-y -i /in put.avi -progress - -nostats " + Case.Scale +
                        " -pix_fmt yuv420p -c:v vp8 -qmin 0 -qmax 35 -crf 20 -b:v 1M " + Case.Audio +
                        " /out.webm");
  }
}

TEST(TranscodeTest, ProgressLinesAreParsed) {
  // Only lines that start with frame= or fps= are taken, and each fills only its own output, so
  // the other stays -1. "frame=   42 fps=3.0" still yields just the frame. A value that is not a
  // number gives 0. Fps rounds half to even, so 24.50 gives 24 and 25.5 gives 26.
  struct TCase {
    std::string Line;
    bool Parsed;
    int Frame, Fps;
  } Cases[] = {
      {"frame=120", true, 120, -1}, {"frame=   42 fps=3.0 q=1", true, 42, -1},
      {"frame=abc", true, 0, -1},   {"fps=24.50", true, -1, 24},
      {"fps=25.5", true, -1, 26},   {"fps=0.00", true, -1, 0},
      {"fps=fast", true, -1, 0},    {"bitrate=1.0kbits/s", false, -1, -1},
      {" frame=3", false, -1, -1},
  };
  for (const TCase& Case : Cases) {
    int Frame = -1, Fps = -1;
    EXPECT_EQ(TTranscode::ParseLine(Case.Line, Frame, Fps), Case.Parsed) << Case.Line;
    EXPECT_EQ(Frame, Case.Frame) << Case.Line;
    EXPECT_EQ(Fps, Case.Fps) << Case.Line;
  }
}

class TranscodeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFake = WriteFakeFFmpeg(FDir);
    ::setenv("FAKE_LOG", FDir.File("log").c_str(), 1);
    ::setenv("FAKE_FRAMES", "4", 1);
    ::setenv("FAKE_DELAY", "0.01", 1);
  }
  TTempDir FDir;
  std::string FFake;
};

TEST_F(TranscodeRunTest, ReportsEveryLineAndTheExitCode) {
  // The dash, spaces, quotes and $( ) in the names would show in the argument log if anything
  // split or interpreted them. The test expects exit code 3 for fail.avi and 0 otherwise.
  for (const std::string Input : {"-dash ok.avi", "fail.avi"}) {
    TTranscode Transcode;
    Transcode.SetPathToFFMPEG(FFake);
    std::vector<std::pair<int, int>> Seen;
    int Marker = 0;
    Transcode.SetUserData(&Marker);
    Transcode.SetOnProgress([&](void* Data, int Frame, int Fps, bool& Abort) {
      EXPECT_EQ(Data, &Marker);
      Seen.emplace_back(Frame, Fps);
    });
    const std::string Output = FDir.File("out \"x\" $(y).webm");
    const int Code = Transcode.Transcode(FDir.File(Input), Output, 1920, 1080, 2, 640, 480, 20);
    EXPECT_EQ(Code, Input == "fail.avi" ? 3 : 0);
    EXPECT_EQ(Transcode.FrameNumber(), 4);
    EXPECT_EQ(Transcode.FPS(), 8);  // "8.5" rounds to the even neighbour
    // frame= and fps= lines, the first ending with LF and the second with CR; the failure adds one line.
    ASSERT_GE(Seen.size(), 8u);
    // Frame 1 with fps 0, then frame 1 with fps 2: each frame= or fps= line raises the callback on
    // its own.
    EXPECT_EQ(Seen[0], std::make_pair(1, 0));
    EXPECT_EQ(Seen[1], std::make_pair(1, 2));
    // The names reached the program as single arguments, unchanged.
    const std::string Args = ReadWholeFile(FDir.File("log.args"));
    // The surrounding newlines match the name only as a whole line of the log, which holds one
    // argument per line.
    EXPECT_NE(Args.find("\n" + FDir.File(Input) + "\n"), std::string::npos) << Args;
    EXPECT_NE(Args.find("\n" + Output + "\n"), std::string::npos) << Args;
  }
}

TEST_F(TranscodeRunTest, AbortKillsTheChildAtOnce) {
  ::setenv("FAKE_FRAMES", "100", 1);
  ::setenv("FAKE_DELAY", "0.2", 1);
  TTranscode Transcode;
  Transcode.SetPathToFFMPEG(FFake);
  // Abort is asked for from frame 2 on. At 100 frames 0.2 s apart the child would run about 20 s,
  // so a return within 3 s means it was killed, not waited for.
  Transcode.SetOnProgress([](void*, int Frame, int, bool& Abort) { Abort = Frame >= 2; });
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Transcode.Transcode(FDir.File("a.avi"), FDir.File("a.webm"), 640, 480, 2, 640, 480, 20),
            TranscodeAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3));
  const auto Log = ReadFakeLog(FDir.File("log"));
  ASSERT_EQ(Log.size(), 1u);  // started, never ended
  // Signal 0 only tests for the process. A nonzero result means the pid logged at start no longer
  // exists.
  EXPECT_NE(::kill(std::stoi(Log[0][1]), 0), 0);
}

TEST_F(TranscodeRunTest, AMissingProgramIsReported) {
  TTranscode Transcode;
  Transcode.SetPathToFFMPEG(FDir.File("no-such-ffmpeg"));
  // The errno of a program that cannot be started becomes the return code, and StartError carries
  // a readable message.
  EXPECT_EQ(Transcode.Transcode("/a.avi", "/a.webm", 640, 480, 2, 640, 480, 20), ENOENT);
  EXPECT_NE(Transcode.StartError().find("could not be started"), std::string::npos);
}

}  // namespace
