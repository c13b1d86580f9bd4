/*
 * Exercises TProxyPool against the fake ffmpeg and one real ffmpeg run. The fixture builds a
 * storage tree of Clips/<first GUID char>/<name>-<GUID>.avi files from TAviBuilder and creates
 * pools wired to the fake script. Each pool reports finished items through a callback that appends
 * to FResults under FLock and signals FDone, which WaitForResults waits on. The tests then read
 * the fake script's start/end log to check how many transcodes overlapped, and inspect the Proxies
 * tree for placed proxies and leftover "_temp" files.
 */
#include "lmProxyThreadPool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lmAviBuilder.h"
#include "lmFakeFFmpeg.h"
#include "lmvTestSupport.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

// N fills the first group in hex and the last in zero-padded decimal. For N = 1 this gives
// "00000001-0000-4000-8000-000000000001", so every clip used here lands in Clips/0 and Proxies/0.
std::string Guid(int N) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-0000-4000-8000-%012d", N, N);
  return Text;
}

class ProxyPoolTest : public ::testing::Test {
 protected:
  // setenv is process-wide, so each test resets the fake script's settings. Unsetting FAKE_GATE
  // keeps a gate from an earlier test from holding up later runs.
  void SetUp() override {
    FRoot = FDir.Path() + "/";
    FFake = WriteFakeFFmpeg(FDir);
    ::setenv("FAKE_LOG", FDir.File("log").c_str(), 1);
    ::setenv("FAKE_FRAMES", "3", 1);
    ::setenv("FAKE_DELAY", "0.02", 1);
    ::unsetenv("FAKE_GATE");
  }

  // A clip of the storage layout: Clips/c/Name-G.avi, c being the GUID's first character.
  std::string AddClip(int N, const std::string& Name = "clip", TAviSpec Spec = {}) {
    const std::string G = Guid(N);
    const std::string Folder = FRoot + "Clips/" + G.substr(0, 1) + "/";
    fs::create_directories(Folder);
    const std::string File = Folder + Name + "-" + G + ".avi";
    EXPECT_TRUE(WriteWholeFile(File, TAviBuilder::Build(Spec).Bytes));
    return File;
  }
  // The proxy keeps only the GUID, in the Proxies folder that mirrors the clip's subfolder.
  std::string ProxyOf(int N) { return FRoot + "Proxies/" + Guid(N).substr(0, 1) + "/" + Guid(N) + ".webm"; }

  std::unique_ptr<TProxyPool> NewPool(int Threads) {
    auto Pool = std::make_unique<TProxyPool>(4);
    Pool->SetThreads(Threads);
    Pool->SetPathToFFMPEG(FFake);
    // The callback is called by the pool, so the results vector is guarded, and notify_all wakes
    // WaitForResults.
    Pool->SetOnItemFinished([this](const TProxyItemResult& Result) {
      std::lock_guard<std::mutex> Guard(FLock);
      FResults.push_back(Result);
      FDone.notify_all();
    });
    return Pool;
  }
  bool WaitForResults(size_t Count, std::chrono::seconds Limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> Guard(FLock);
    // The predicate also covers results that arrived before the wait began. The call returns false
    // when Limit passes first.
    return FDone.wait_for(Guard, Limit, [&] { return FResults.size() >= Count; });
  }
  std::vector<std::string> TempFiles() {
    std::vector<std::string> Found;
    // Before any proxy is made there is no Proxies folder, and the list is empty.
    if (!fs::exists(FRoot + "Proxies")) return Found;
    for (const auto& Entry : fs::recursive_directory_iterator(FRoot + "Proxies"))
      if (Entry.path().string().find("_temp") != std::string::npos) Found.push_back(Entry.path().string());
    return Found;
  }

  TTempDir FDir;
  std::string FRoot, FFake;
  std::mutex FLock;
  std::condition_variable FDone;
  std::vector<TProxyItemResult> FResults;
};

TEST_F(ProxyPoolTest, ProxyFileMirrorsTheClipFolder) {
  // The path is taken relative to the given root, even when the root itself lies under Clips. A
  // clip directly in Clips, or one outside the root, gets "".
  EXPECT_EQ(ProxyFileFor("/s/", "/s/Clips/a/name-" + Guid(1) + ".avi"), "/s/Proxies/a/" + Guid(1) + ".webm");
  EXPECT_EQ(ProxyFileFor("/s/Clips/x/", "/s/Clips/x/Clips/b/short.avi"), "/s/Clips/x/Proxies/b/short.webm");
  EXPECT_EQ(ProxyFileFor("/s/", "/s/Clips/loose.avi"), "");
  EXPECT_EQ(ProxyFileFor("/s/", "/t/Clips/a/x.avi"), "");
}

TEST_F(ProxyPoolTest, WalkListsOnlyClipsWithoutProxyUnlessForced) {
  AddClip(1);
  AddClip(2);
  const std::string Upper = AddClip(3);
  // Clip 3 now ends in ".AVI", and the count of 2 below (clips 1 and 3, with clip 2 already having
  // a proxy) shows the upper-case extension is still listed.
  fs::rename(Upper, Upper.substr(0, Upper.size() - 3) + "AVI");
  WriteWholeFile(FRoot + "Clips/0/notes.txt", "x");
  fs::create_directories(FRoot + "Proxies/0");
  WriteWholeFile(ProxyOf(2), "made before");

  auto Pool = NewPool(2);
  ASSERT_TRUE(Pool->GenerateFileList(FRoot));
  EXPECT_EQ(Pool->TotalCount(), 2);
  EXPECT_EQ(Pool->Count(), 2);
  // Forcing includes clip 2, whose proxy exists, giving 3. The text file is never counted.
  Pool->SetForceAll(true);
  ASSERT_TRUE(Pool->GenerateFileList(FDir.Path()));  // a trailing slash is not needed
  EXPECT_EQ(Pool->TotalCount(), 3);

  // A failed walk leaves the list empty.
  EXPECT_FALSE(Pool->GenerateFileList(FDir.File("nowhere")));
  EXPECT_EQ(Pool->LastError(), "The specified path was not found");
  EXPECT_EQ(Pool->TotalCount(), 0);
}

TEST_F(ProxyPoolTest, RunsAtMostThreadsAtOnceAndPlacesEveryProxy) {
  for (int N = 1; N <= 6; ++N) AddClip(N);
  auto Pool = NewPool(2);
  ASSERT_TRUE(Pool->GenerateFileList(FRoot));
  Pool->Generate();
  // The item counter is polled apart from the results, so the test does not depend on which of the
  // two is updated first.
  ASSERT_TRUE(WaitForResults(6));
  while (Pool->ItemsTranscoded() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Six clips with two threads must overlap exactly two at the peak.
  EXPECT_EQ(MostAtOnce(ReadFakeLog(FDir.File("log"))), 2);
  // The fake writes "partial" to its output, so each proxy holding that text shows the output was
  // moved to its final name.
  for (int N = 1; N <= 6; ++N) EXPECT_EQ(ReadWholeFile(ProxyOf(N)), "partial") << N;
  for (const TProxyItemResult& Result : FResults) EXPECT_TRUE(Result.Succeeded) << Result.Message;
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(Pool->StatusCount(), 0);
}

TEST_F(ProxyPoolTest, LoweringThreadsMidRunLetsRunningOnesFinish) {
  // The first four wait for the gate, so that they are all still running when the limit is lowered.
  ::setenv("FAKE_GATE", FDir.File("gate").c_str(), 1);
  for (int N = 1; N <= 6; ++N) AddClip(N);
  auto Pool = NewPool(4);
  ASSERT_TRUE(Pool->GenerateFileList(FRoot));
  Pool->Generate();
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until all four threads run; the gate keeps them from ending.
  while (Pool->StatusCount() < 4 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Pool->StatusCount(), 4);
  Pool->SetThreads(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a wrong scheduler would start more now
  WriteWholeFile(FDir.File("gate"), "");
  ASSERT_TRUE(WaitForResults(6));
  const auto Log = ReadFakeLog(FDir.File("log"));
  // Twelve lines are six starts and six ends.
  ASSERT_EQ(Log.size(), 12u);
  EXPECT_EQ(MostAtOnce(Log), 4);
  // After the fourth start, nothing new starts while another one runs.
  size_t FourthStart = 0;
  for (int Starts = 0; FourthStart < Log.size(); ++FourthStart) {
    if (Log[FourthStart][0] == "start" && ++Starts == 4) break;
  }
  int Running = 0;
  // With the limit at 1, each start after the fourth must find nothing running. For example, the
  // fifth start comes only once all four gated runs have logged their end.
  for (size_t I = 0; I < Log.size(); ++I) {
    if (Log[I][0] == "start" && I > FourthStart) {
      EXPECT_EQ(Running, 0) << "line " << I;
    }
    Running += Log[I][0] == "start" ? 1 : -1;
  }
}

TEST_F(ProxyPoolTest, StopKillsRunningTranscodesAndDeletesTheirTemporaryFiles) {
  ::setenv("FAKE_FRAMES", "200", 1);
  ::setenv("FAKE_DELAY", "0.05", 1);
  // 200 frames at 0.05 s make each run last about 10 s, so the three started runs are still going
  // when the pool is destroyed.
  for (int N = 1; N <= 5; ++N) AddClip(N);
  auto Pool = NewPool(3);
  ASSERT_TRUE(Pool->GenerateFileList(FRoot));
  Pool->Generate();
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((Pool->StatusCount() < 3 || TempFiles().size() < 3) && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(TempFiles().size(), 3u);
  const auto Start = std::chrono::steady_clock::now();
  // Destroying the pool stops it; killing the runs must take under 3 s.
  Pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3));
  EXPECT_TRUE(TempFiles().empty());
  const auto Log = ReadFakeLog(FDir.File("log"));
  ASSERT_EQ(Log.size(), 3u);  // three started, none ended, the waiting two never started
  // kill with signal 0 only checks whether the process exists; a nonzero result means it is gone.
  for (const auto& Line : Log) EXPECT_NE(::kill(std::stoi(Line[1]), 0), 0) << "still running: " << Line[1];
  for (int N = 1; N <= 5; ++N) EXPECT_FALSE(fs::exists(ProxyOf(N)));
  for (const TProxyItemResult& Result : FResults) EXPECT_FALSE(Result.Succeeded);
}

TEST_F(ProxyPoolTest, FailuresLeaveNothingBehindAndStillCount) {
  AddClip(1, "fail");
  // An unreadable file with GUID 2 in the same Clips/0 folder.
  const std::string Garbage = FRoot + "Clips/0/broken-" + Guid(2) + ".avi";
  WriteWholeFile(Garbage, "RIFF....not an avi");
  AddClip(3);
  auto Pool = NewPool(4);
  ASSERT_TRUE(Pool->GenerateFileList(FRoot));
  Pool->Generate();
  ASSERT_TRUE(WaitForResults(3));
  while (Pool->ItemsTranscoded() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::map<std::string, TProxyItemResult> ByFile;
  for (const TProxyItemResult& Result : FResults)
    ByFile[fs::path(Result.FileName).filename().string()] = Result;
  const TProxyItemResult& Failed = ByFile["fail-" + Guid(1) + ".avi"];
  EXPECT_FALSE(Failed.Succeeded);
  EXPECT_EQ(Failed.ExitCode, 3);
  EXPECT_EQ(Failed.Message, "ffmpeg ended with exit code 3");
  const TProxyItemResult& Broken = ByFile["broken-" + Guid(2) + ".avi"];
  EXPECT_FALSE(Broken.Succeeded);
  // An ExitCode of -1 marks an item that never reached ffmpeg.
  EXPECT_EQ(Broken.ExitCode, -1);  // not transcoded at all
  EXPECT_EQ(Broken.Message.rfind("not a readable AVI file", 0), 0u) << Broken.Message;
  EXPECT_TRUE(ByFile["clip-" + Guid(3) + ".avi"].Succeeded);
  EXPECT_FALSE(fs::exists(ProxyOf(1)));
  EXPECT_FALSE(fs::exists(ProxyOf(2)));
  EXPECT_TRUE(fs::exists(ProxyOf(3)));
  EXPECT_TRUE(TempFiles().empty());
  // Four log lines are one start and one end for each of the two clips handed to ffmpeg.
  EXPECT_EQ(ReadFakeLog(FDir.File("log")).size(), 4u);  // two runs: the broken file was never handed over
}

TEST_F(ProxyPoolTest, StatusRowsCarryTheSourceFacts) {
  ::setenv("FAKE_FRAMES", "100", 1);
  ::setenv("FAKE_DELAY", "0.05", 1);
  // A header with 0 frames and one with 250 show that FSourceFrames comes from the source file.
  TAviSpec Spec;
  Spec.TotalFrames = 0;
  const std::string Unknown = AddClip(1, "unknown", Spec);
  Spec.TotalFrames = 250;
  const std::string Known = AddClip(2, "known", Spec);
  auto Pool = NewPool(2);
  ASSERT_TRUE(Pool->GenerateFileList(FRoot));
  Pool->Generate();
  std::vector<TThreadStatus> Rows;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < Deadline) {
    Rows = Pool->StatusList();
    // Waiting until both rows report a frame above 1 ensures the progress lines have been parsed.
    if (Rows.size() == 2 && Rows[0].FFrameNumber > 1 && Rows[1].FFrameNumber > 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Rows.size(), 2u);
  // Rows are sorted by name, so "known-" comes before "unknown-" whatever order StatusList
  // returns.
  std::sort(Rows.begin(), Rows.end(), [](const auto& A, const auto& B) { return A.FFilename < B.FFilename; });
  EXPECT_EQ(Rows[0].FFilename, "known-" + Guid(2) + ".avi");
  EXPECT_EQ(Rows[0].FSourceFrames, 250);
  EXPECT_EQ(Rows[1].FSourceFrames, 0);
  for (const TThreadStatus& Row : Rows) {
    EXPECT_TRUE(Row.FRunning);
    EXPECT_GT(Row.FFrameNumber, 1);
    EXPECT_GT(Row.FFPS, 0);
    EXPECT_NE(Row.FThreadID, 0u);
  }
  EXPECT_EQ(Rows[0].FSourceFileSize, FormatByteSize(static_cast<int64_t>(fs::file_size(Known))));
  EXPECT_EQ(Rows[1].FSourceFileSize, FormatByteSize(static_cast<int64_t>(fs::file_size(Unknown))));
  EXPECT_NE(Rows[0].FSourceFileSize.find(" KB"), std::string::npos);
  // Slot 5 is beyond the pool's two threads, and the call sets FRunning to false.
  TThreadStatus Past;
  Past.FRunning = true;
  Pool->GetThreadStatus(5, Past);
  EXPECT_FALSE(Past.FRunning);
}

// Needs ffmpeg and ffprobe on PATH.
TEST_F(ProxyPoolTest, RealFFmpegMakesAPlayableVP8WebM) {
  const std::string Clip = FRoot + "Clips/0/real-" + Guid(1) + ".avi";
  fs::create_directories(FRoot + "Clips/0");
  const std::string Make =
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
      "sine=sample_rate=48000 -t 0.4 -c:v mjpeg -c:a pcm_s16le -ac 1 -y '" +
      Clip + "'";
  ASSERT_EQ(std::system(Make.c_str()), 0);
  auto Pool = NewPool(1);
  Pool->SetPathToFFMPEG("");  // ffmpeg from PATH
  ASSERT_TRUE(Pool->GenerateFileList(FRoot));
  Pool->Generate();
  ASSERT_TRUE(WaitForResults(1, std::chrono::seconds(120)));
  ASSERT_TRUE(FResults[0].Succeeded) << FResults[0].Message;
  const std::string Probe =
      "ffprobe -v error -show_entries stream=codec_name,width,height,channels "
      "-show_entries format=format_name -of compact '" +
      ProxyOf(1) + "' > '" + FDir.File("probe") + "'";
  ASSERT_EQ(std::system(Probe.c_str()), 0);
  const std::string Facts = ReadWholeFile(FDir.File("probe"));
  // The source is 160x120 mono, so the expected 640x480 VP8 with two channels shows the pool
  // scales the video and gives it two audio channels.
  EXPECT_NE(Facts.find("codec_name=vp8|width=640|height=480"), std::string::npos) << Facts;
  EXPECT_NE(Facts.find("channels=2"), std::string::npos) << Facts;
  EXPECT_NE(Facts.find("webm"), std::string::npos) << Facts;
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
