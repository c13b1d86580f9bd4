// The watch folder of the ingest program against the real server program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lmIngestSupport.h"
#include "lmMonitorService.h"
#include "lmSecrets.h"
#include "lmServerProcess.h"
#include "qnHash.h"
#include "qnSettings.h"
#include "qnStreams.h"

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

// Gives the empty string when the file cannot be loaded, otherwise the MD5 of all its bytes;
// callers compare it with the server's "hash" after UpperHex on both sides.
std::string FileMD5(const std::string& FileName) {
  TMemoryStream Bytes;
  if (!Bytes.LoadFromFile(FileName)) return {};
  TMD5Generator MD5;
  MD5.Update(Bytes.View());
  return MD5.Finalize();
}

// Counts regular files only and skips names starting with ".", so the done and failed subfolders
// and hidden files are left out. A missing folder gives 0, since the error-code form of the
// iterator does not throw.
size_t FilesIn(const std::string& Folder) {
  size_t Count = 0;
  std::error_code Code;
  for (const auto& Entry : fs::directory_iterator(Folder, Code))
    if (Entry.is_regular_file() && Entry.path().filename().string()[0] != '.') ++Count;
  return Count;
}

class WatchFolderTest : public TServerSuite<::testing::Test> {
 protected:
  // Files are taken as soon as they are seen, and the folder is rescanned every second; tests that
  // need another pace set these again.
  void SetUp() override {
    fs::create_directories(In);
    fs::create_directories(Sources);
    Settings.Set("StableSeconds", "0");
    Settings.Set("RescanSeconds", "1");
  }
  // Proxies are off unless asked for, which keeps each ingest short.
  std::vector<std::string> WatchArgs(bool Proxy = false) const {
    std::vector<std::string> Args = {"--watch", In, "--server",
                                     "127.0.0.1:" + std::to_string(Server->Port())};
    if (!Proxy) Args.push_back("--no-proxy");
    return Args;
  }
  // A small clip made outside the folder, so that it appears in the folder whole (or as the test writes it).
  std::string MakeClip(const std::string& Name, int Width = 320, int Height = 240, double Seconds = 1.0) {
    const std::string Path = Sources + "/" + Name;
    EXPECT_TRUE(
        MakeMediaFile(Path, Width, Height, 25, 1, Seconds, true, {"-c:v", "mjpeg", "-c:a", "pcm_s16le"}));
    return Path;
  }

  TTempDir Dir;
  TIngestSettingsFile Settings{Dir};
  std::string In = Dir.File("in");
  std::string Sources = Dir.File("sources");
  TIngestProcess Watcher{Dir.File("watch.out")};
};

// With StableSeconds at 2, the watcher waits until the file has not grown for two seconds.
TEST_F(WatchFolderTest, FileWrittenSlowlyIsIngestedOnceAfterItStoppedGrowing) {
  Settings.Set("StableSeconds", "2");
  const std::string Source = MakeClip("slow.avi");
  const std::string Bytes = ReadWholeFile(Source);
  ASSERT_TRUE(Watcher.Start(WatchArgs()));
  ASSERT_TRUE(Watcher.WaitForOutput("watching", 1, 10000)) << Watcher.Output();
  // Pieces 0.7 s apart: never still for the 2 s the folder waits.
  const size_t Pieces = 5;
  TClock::time_point LastWrite;
  for (size_t I = 0; I < Pieces; ++I) {
    std::ofstream Out(In + "/slow.avi", std::ios::binary | std::ios::app);
    const size_t From = Bytes.size() * I / Pieces, To = Bytes.size() * (I + 1) / Pieces;
    Out.write(Bytes.data() + From, static_cast<std::streamsize>(To - From));
    Out.close();
    LastWrite = TClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // After each piece the output must not name the file yet.
    ASSERT_EQ(Watcher.Output().find("slow.avi:"), std::string::npos) << "taken while it grew";
  }
  ASSERT_TRUE(Watcher.WaitForOutput("slow.avi: in as ", 1, 60000)) << Watcher.Output();
  // The ingest ends at least the two stable seconds after the last write.
  EXPECT_GE(TClock::now() - LastWrite, std::chrono::seconds(2));
  const std::string GUID = GUIDOfLine(Watcher.Output());
  auto Record = FetchClipRecord(Server->Port(), GUID);
  // The server's hash must match the source, and the copy in done must hold the same bytes.
  EXPECT_EQ(UpperHex(Record["hash"]), UpperHex(FileMD5(Source)));
  EXPECT_EQ(ReadWholeFile(In + "/done/slow.avi"), Bytes);
  EXPECT_FALSE(fs::exists(In + "/slow.avi"));
  // Another rescan later the file has not come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Watcher.Stop(), 0);
  // One output line and one finished receive on the server show the file went in exactly once.
  EXPECT_EQ(CountOf(Watcher.Output(), "slow.avi:"), 1u) << Watcher.Output();
  EXPECT_EQ(Server->CountLog("Finished receiving: slow\r\n"), 1u);
}

// Six three-second clips are renamed in before the watcher starts, so each appears whole. The kill
// comes after the first finished file, and the assertion below requires that some files are still
// waiting.
TEST_F(WatchFolderTest, ToolKilledMidQueueAndStartedAgainIngestsEveryFileExactlyOnce) {
  Settings.Set("ParallelUploads", "2");
  const std::vector<std::string> Names = {"queueA", "queueB", "queueC", "queueD", "queueE", "queueF"};
  for (const std::string& Name : Names)
    fs::rename(MakeClip(Name + ".avi", 640, 360, 3.0), In + "/" + Name + ".avi");
  // Proxies make each file take long enough for the kill to fall in the middle of the queue.
  ASSERT_TRUE(Watcher.Start(WatchArgs(true)));
  ASSERT_TRUE(Watcher.WaitForOutput(": in as ", 1, 120000)) << Watcher.Output();
  Watcher.Kill();
  const size_t Left = FilesIn(In);
  ASSERT_GT(Left, 0u) << "the queue was done before the kill";

  TIngestProcess Again(Dir.File("again.out"));
  ASSERT_TRUE(Again.Start(WatchArgs(true)));
  // The second watcher gets up to four minutes, checked every 200 ms, to move all six into done.
  const auto Deadline = TClock::now() + std::chrono::minutes(4);
  while (FilesIn(In + "/done") < Names.size() && TClock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Again.Stop(), 0);
  EXPECT_EQ(FilesIn(In + "/done"), Names.size()) << Watcher.Output() << Again.Output();
  EXPECT_EQ(FilesIn(In + "/failed"), 0u) << Again.Output();
  EXPECT_EQ(FilesIn(In), 0u);
  // Across both runs, the server must have finished receiving each name exactly once.
  for (const std::string& Name : Names)
    EXPECT_EQ(Server->CountLog("Finished receiving: " + Name + "\r\n"), 1u) << Name;
}

// The pattern gives NEWS_0042_fire.avi its project, recall ID and name. plain.avi does not match
// and is named from its file name, and damaged.mxf is 50000 copies of one byte.
TEST_F(WatchFolderTest, NamesComeFromSidecarThenPatternAndADamagedFileFailsWithItsReason) {
  Settings.Set("Pattern", R"(^(?<project>[A-Z]+)_(?<recallid>\d+)_(?<name>.+)\.avi$)");
  fs::rename(MakeClip("NEWS_0042_fire.avi"), In + "/NEWS_0042_fire.avi");
  // The sidecar wins over the pattern, which this name also matches.
  ASSERT_TRUE(
      WriteWholeFile(In + "/SPORT_7_withcar.avi.json", R"({"name":"Interview","recallid":"SIDE-1"})"));
  fs::rename(MakeClip("SPORT_7_withcar.avi"), In + "/SPORT_7_withcar.avi");
  fs::rename(MakeClip("plain.avi"), In + "/plain.avi");
  ASSERT_TRUE(WriteWholeFile(In + "/damaged.mxf", std::string(50000, '\x33')));
  ASSERT_TRUE(Watcher.Start(WatchArgs()));
  for (const char* Name : {"NEWS_0042_fire.avi: ", "SPORT_7_withcar.avi: ", "plain.avi: ", "damaged.mxf: "})
    ASSERT_TRUE(Watcher.WaitForOutput(Name, 1, 60000)) << Watcher.Output();
  EXPECT_EQ(Watcher.Stop(), 0);
  const std::string Output = Watcher.Output();

  struct TExpect {
    const char* File;
    const char* Name;
    const char* RecallID;
    const char* Project;
  } Expected[] = {{"NEWS_0042_fire.avi", "fire", "0042", "NEWS"},
                  {"SPORT_7_withcar.avi", "Interview", "SIDE-1", ""},
                  {"plain.avi", "plain", "", ""}};
  for (const TExpect& E : Expected) {
    // The GUID is read from where that file's own line starts, so each file gets its own GUID
    // rather than the first in the output.
    const std::string GUID = GUIDOfLine(Output, Output.find(std::string(E.File) + ": "));
    ASSERT_FALSE(GUID.empty()) << E.File << "\n" << Output;
    auto Record = FetchClipRecord(Server->Port(), GUID);
    EXPECT_EQ(Record["name"], E.Name) << E.File;
    EXPECT_EQ(Record["recid"], E.RecallID) << E.File;
    EXPECT_EQ(Record["project"], E.Project) << E.File;
    EXPECT_TRUE(fs::exists(In + "/done/" + E.File)) << E.File;
  }
  // The sidecar moves to done together with its clip.
  EXPECT_TRUE(fs::exists(In + "/done/SPORT_7_withcar.avi.json"));
  EXPECT_TRUE(fs::exists(In + "/failed/damaged.mxf"));
  // The failed file gets a .log beside it holding ffprobe's reason and a newline, and the server
  // never started receiving it.
  EXPECT_EQ(ReadWholeFile(In + "/failed/damaged.mxf.log"),
            "ffprobe cannot read the file: Invalid data found when processing input\n");
  EXPECT_EQ(Server->CountLog("Receiving clip: damaged"), 0u);
}

// With DoneAction set to delete, the file leaves In and nothing lands in done.
TEST_F(WatchFolderTest, DoneFilesAreDeletedWhenTheSettingSaysSo) {
  Settings.Set("DoneAction", "delete");
  fs::rename(MakeClip("gone.avi"), In + "/gone.avi");
  ASSERT_TRUE(Watcher.Start(WatchArgs()));
  ASSERT_TRUE(Watcher.WaitForOutput("gone.avi: in as ", 1, 60000)) << Watcher.Output();
  EXPECT_EQ(Watcher.Stop(), 0);
  EXPECT_FALSE(fs::exists(In + "/gone.avi"));
  EXPECT_EQ(FilesIn(In + "/done"), 0u);
}

// A wrong password digest makes the server refuse the login. The watcher then exits with 1 and
// shows the server's text, and the file stays in In instead of moving to failed.
TEST_F(WatchFolderTest, RefusedLoginStopsTheWatchWithTheServersTextAndKeepsTheFile) {
  Settings.Set("Login", "Admin");
  Settings.Set("Password", PasswordDigest("not-the-password"));
  fs::rename(MakeClip("kept.avi"), In + "/kept.avi");
  ASSERT_TRUE(Watcher.Start(WatchArgs()));
  EXPECT_EQ(Watcher.Wait(60000), 1) << Watcher.Output();
  EXPECT_NE(Watcher.Output().find("the server refused the login: Invalid password for login."),
            std::string::npos)
      << Watcher.Output();
  EXPECT_TRUE(fs::exists(In + "/kept.avi"));
  EXPECT_EQ(FilesIn(In + "/failed"), 0u);
}

// The server is stopped before the watcher starts. With Retries at 0, the failed connection is
// reported as "will try again" and the file waits in In, not in failed, until the restarted server
// takes it.
TEST_F(WatchFolderTest, FileWaitsWhileTheServerIsAwayAndGoesInWhenItIsBack) {
  Settings.Set("Retries", "0");
  Settings.Set("StableSeconds", "1");
  Server->Stop();
  fs::rename(MakeClip("patient.avi"), In + "/patient.avi");
  ASSERT_TRUE(Watcher.Start(WatchArgs()));
  ASSERT_TRUE(Watcher.WaitForOutput("patient.avi: will try again: cannot connect", 1, 30000))
      << Watcher.Output();
  EXPECT_TRUE(fs::exists(In + "/patient.avi"));
  EXPECT_EQ(FilesIn(In + "/failed"), 0u);
  ASSERT_TRUE(Server->Start()) << Server->LastError();
  ASSERT_TRUE(Watcher.WaitForOutput("patient.avi: in as ", 1, 60000)) << Watcher.Output();
  EXPECT_EQ(Watcher.Stop(), 0);
  EXPECT_TRUE(fs::exists(In + "/done/patient.avi"));
  EXPECT_EQ(FilesIn(In + "/failed"), 0u);
}

// The monitor service's port is written into the same settings file the watcher reads. One good
// file and one broken file then give done and failed counts of 1 each.
TEST_F(WatchFolderTest, WatchReportsToTheMonitorService) {
  TMonitorService Service("1.0");
  ASSERT_TRUE(Service.Start(0));
  TSettingsFile Machine(Settings.Path());
  ASSERT_TRUE(Machine.Load());
  Machine.WriteString("Quillon\\lmMonitor", "ServerPort", std::to_string(Service.Port()));
  ASSERT_TRUE(Machine.Save());
  fs::rename(MakeClip("watched.avi"), In + "/watched.avi");
  ASSERT_TRUE(WriteWholeFile(In + "/broken.mov", "no pictures here"));
  ASSERT_TRUE(Watcher.Start(WatchArgs()));
  ASSERT_TRUE(Watcher.WaitForOutput("watched.avi: in as", 1, 60000)) << Watcher.Output();
  ASSERT_TRUE(Watcher.WaitForOutput("broken.mov: failed", 1, 60000)) << Watcher.Output();
  // Polls the first program the service knows, every 50 ms for up to 15 seconds, until its status
  // under Key equals Value.
  const auto Reported = [&](const char* Key, const char* Value) {
    const auto Deadline = TClock::now() + std::chrono::seconds(15);
    while (TClock::now() < Deadline) {
      const auto Programs = Service.Programs();
      if (!Programs.empty() && Programs[0].Status(Key) == Value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(Reported("lmAppName", "Lumora Vidarc Ingest"));
  EXPECT_TRUE(Reported("lmAppStatus", "2"));
  EXPECT_TRUE(Reported("lmIngestDone", "1"));
  EXPECT_TRUE(Reported("lmIngestFailed", "1"));
  EXPECT_EQ(Watcher.Stop(), 0);
  // Once the watcher has stopped, its reported status changes from "2" to "3".
  EXPECT_TRUE(Reported("lmAppStatus", "3"));
}

}  // namespace
