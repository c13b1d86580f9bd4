// The ingest program against the real server program, with media files that ffmpeg makes here: each clip's
// record carries the file's figures, its digest, a PNG thumbnail, a flip book the manager's model animates
// and a 640-wide VP8 proxy; bad input and refused logins end with the right exit code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QImage>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lmFlipBook.h"
#include "lmIngestSupport.h"
#include "lmServerProcess.h"
#include "qnHash.h"
#include "qnSocket.h"
#include "qnStreams.h"

namespace fs = std::filesystem;

namespace {

// One media file to make and the figures the ingested clip's record must show for it. Duration is
// the expected frame count of the 2.0-second clips that MakeMediaFile is asked for: 50 at 25/1,
// and 60 at 30000/1001.
struct TMediaCase {
  const char* Label;
  const char* FileName;
  std::vector<std::string> FFmpegArgs;  // between the inputs and the output
  bool Audio;
  int Width, Height, FrameRate, FrameDiv;
  int Duration;  // frames
  const char* Codec;
  const char* TimeCode;  // as the manager shows it; "" for none
  bool DropFrame;
};

const std::vector<TMediaCase>& MediaCases() {
  static const std::vector<TMediaCase> Cases = {
      {"MxfWithTimeCode",
       "news.mxf",
       {"-c:v", "mpeg2video", "-c:a", "pcm_s16le", "-timecode", "10:00:00:00"},
       true,
       720,
       576,
       25,
       1,
       50,
       "mpeg2video",
       "10:00:00.00",
       false},
      {"MovProRes",
       "edit.mov",
       {"-c:v", "prores_ks", "-profile:v", "2", "-c:a", "pcm_s16le"},
       true,
       640,
       360,
       25,
       1,
       50,
       "apcn",
       "",
       false},
      {"Mp4H264DropFrame",
       "agency.mp4",
       {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-timecode", "01:00:00;02"},
       true,
       640,
       480,
       30000,
       1001,
       60,
       "avc1",
       "01:00:00.02",
       true},
      {"AviMjpegWithoutAudio",
       "camera.avi",
       {"-c:v", "mjpeg", "-q:v", "5"},
       false,
       640,
       480,
       25,
       1,
       50,
       "MJPG",
       "",
       false},
  };
  return Cases;
}

// The MD5 of the file read in 64 KiB blocks, compared with the record's hash. An unopenable file
// gives "", which no real digest equals.
std::string FileMD5(const std::string& FileName) {
  TFileStream File;
  if (!File.Open(FileName, fmOpenRead)) return {};
  TMD5Generator MD5;
  std::vector<char> Block(1 << 16);
  for (int64_t Got; (Got = File.Read(Block.data(), static_cast<int64_t>(Block.size()))) > 0;)
    MD5.Update(Block.data(), static_cast<size_t>(Got));
  return MD5.Finalize();
}

// Each instantiated case gets its own temporary folder and settings file. The server program is
// shared by the whole suite through TServerSuite.
class IngestProgramTest : public TServerSuite<::testing::TestWithParam<TMediaCase>> {
 protected:
  TTempDir Dir;
  // Declared after Dir so it is built from Dir's paths, and destroyed before Dir goes.
  TIngestSettingsFile Settings{Dir};
};

TEST_P(IngestProgramTest, RecordThumbnailFlipBookAndProxyMatchTheFile) {
  const TMediaCase& Case = GetParam();
  // The file is made inside Dir, so it goes away with the test.
  const std::string Media = Dir.File(Case.FileName);
  ASSERT_TRUE(MakeMediaFile(Media, Case.Width, Case.Height, Case.FrameRate, Case.FrameDiv, 2.0, Case.Audio,
                            Case.FFmpegArgs));
  // The recall id carries the case label, so each case's record can be told apart on the shared
  // server.
  const TIngestRun Run = RunIngestProgram({"--server", "127.0.0.1:" + std::to_string(Server->Port()),
                                           "--recall-id", std::string("REC-") + Case.Label, Media});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
  // The program reports the new clip's GUID after "in as "; the checks below all hang on that
  // GUID.
  const std::string GUID = GUIDOfLine(Run.Output);
  ASSERT_FALSE(GUID.empty()) << Run.Output;

  // A missing record comes back empty, so this guards the field checks from reading nothing.
  auto Record = FetchClipRecord(Server->Port(), GUID);
  ASSERT_FALSE(Record.empty());
  EXPECT_EQ(Record["width"], std::to_string(Case.Width));
  EXPECT_EQ(Record["height"], std::to_string(Case.Height));
  EXPECT_EQ(Record["framerate"], std::to_string(Case.FrameRate));
  EXPECT_EQ(Record["framediv"], std::to_string(Case.FrameDiv));
  EXPECT_EQ(Record["duration"], std::to_string(Case.Duration));
  EXPECT_EQ(Record["audioch"], Case.Audio ? "2" : "0");
  EXPECT_EQ(Record["codec"], Case.Codec);
  // The thumbnail frame is a tenth of the duration, in whole frames: 50 frames give 5, and 60 give
  // 6.
  EXPECT_EQ(Record["thumbframe"], std::to_string(Case.Duration / 10));
  EXPECT_EQ(Record["recid"], std::string("REC-") + Case.Label);
  // The size is the byte size of the file on disk, as a decimal string.
  EXPECT_EQ(Record["size"], std::to_string(fs::file_size(Media)));
  // Both digests are uppercased, so the server's hex case does not matter.
  EXPECT_EQ(UpperHex(Record["hash"]), UpperHex(FileMD5(Media)));
  EXPECT_EQ(Record["hasproxy"], "1");
  // A record without a tc field is read as 0.
  const int32_t TC = static_cast<int32_t>(std::stol(Record["tc"].empty() ? "0" : Record["tc"]));
  // An empty TimeCode means the case wrote none, and the packed value must then be 0.
  if (*Case.TimeCode != '\0') {
    // The rate is passed as a double, so 30000/1001 gives about 29.97. The packed value must print
    // as the text the manager shows, with a dot before the frames.
    EXPECT_EQ(PackedTimeCodeText(TC, static_cast<double>(Case.FrameRate) / Case.FrameDiv), Case.TimeCode);
    // Bit 26 of the packed value must match the case's DropFrame: 1 only for the 01:00:00;02 MP4.
    EXPECT_EQ((TC >> 26) & 1, Case.DropFrame ? 1 : 0);
  } else {
    EXPECT_EQ(TC, 0);
  }

  const std::string Storage = Server->StorageFolder();
  // Stored files sit in a subfolder named by the GUID's first character, under each kind's folder.
  const std::string Shard = GUID.substr(0, 1) + "/";
  QImage Thumbnail;
  ASSERT_TRUE(Thumbnail.loadFromData(
      QByteArray::fromStdString(ReadWholeFile(Storage + "Thumbnails/" + Shard + GUID + ".thumb")), "PNG"));
  // Thumbnails are 320 wide, whatever the source width (720 or 640 here).
  EXPECT_EQ(Thumbnail.width(), 320);

  TMemoryStream BookBytes(ReadWholeFile(Storage + "FlipBooks/" + Shard + GUID + ".flipb"));
  TFlipBook Book;
  ASSERT_TRUE(Book.LoadFromStream(BookBytes));
  EXPECT_EQ(Book.Version, 2);
  // The count is checked both before and after Decompress, so decompressing must keep all ten
  // frames.
  EXPECT_EQ(Book.Count(), 10);
  Book.Decompress(true);
  ASSERT_EQ(Book.Count(), 10);
  ASSERT_NE(Book.GetBitmap(0), nullptr);
  // Flip book frames are 160 wide.
  EXPECT_EQ(Book.GetBitmap(0)->width(), 160);
  // Frames taken across the clip differ, so the book animates.
  EXPECT_NE(*Book.GetBitmap(0), *Book.GetBitmap(9));

  // The proxy is probed with ffprobe instead of trusting the file name: VP8 in a webm container,
  // 640 wide even for the 720-wide MXF.
  const TProbedStream Proxy = ProbeVideo(Storage + "Proxies/" + Shard + GUID + ".webm");
  EXPECT_EQ(Proxy.Codec, "vp8");
  EXPECT_EQ(Proxy.Width, 640);
  EXPECT_NE(Proxy.Format.find("webm"), std::string::npos) << Proxy.Format;
}

// The label names each instantiation, so a failure shows as e.g.
// Files/IngestProgramTest.MovProRes/0.
INSTANTIATE_TEST_SUITE_P(Files, IngestProgramTest, ::testing::ValuesIn(MediaCases()),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// Bad input ends with a clear reason and the right exit code, and registers nothing.
class IngestProgramFailureTest : public IngestProgramTest {};

// 100000 copies of one byte form no container ffprobe can read. --no-proxy keeps the run from
// reaching proxy work.
TEST_F(IngestProgramFailureTest, DamagedFileFailsWithFFprobesReasonAndExitCode1) {
  const std::string Damaged = Dir.File("damaged.mxf");
  ASSERT_TRUE(WriteWholeFile(Damaged, std::string(100000, '\x5a')));
  const TIngestRun Run =
      RunIngestProgram({"--server", "127.0.0.1:" + std::to_string(Server->Port()), "--no-proxy", Damaged});
  EXPECT_EQ(Run.ExitCode, 1) << Run.Output;
  // The output must name the file and quote ffprobe's reason after "failed:".
  EXPECT_NE(Run.Output.find("damaged.mxf: failed: ffprobe cannot read the file: Invalid data"),
            std::string::npos)
      << Run.Output;
  // No "Receiving clip" line in the server log means the upload never began, so nothing was
  // registered.
  EXPECT_EQ(Server->CountLog("Receiving clip: damaged"), 0u);
}

TEST_F(IngestProgramFailureTest, BadArgumentsGiveExitCode2) {
  // Each list must be refused as a usage error with code 2, before any server is reached. The
  // lists give a port above 65535, an unknown option, no file at all, --name with two files, and a
  // name holding "../".
  for (const std::vector<std::string>& Args :
       std::vector<std::vector<std::string>>{{"--server", "127.0.0.1:99999", "x.mxf"},
                                             {"--frobnicate", "x.mxf"},
                                             {"--server", "127.0.0.1"},
                                             {"--name", "a", "--server", "127.0.0.1", "x.mxf", "y.mxf"},
                                             {"--name", "../up", "x.mxf"}}) {
    const TIngestRun Run = RunIngestProgram(Args);
    // Args[0] in the message tells which list failed.
    EXPECT_EQ(Run.ExitCode, 2) << Args[0] << "\n" << Run.Output;
  }
}

TEST_F(IngestProgramFailureTest, RefusedLoginStopsWithTheServersText) {
  const std::string Media = Dir.File("a.avi");
  // The same file is given twice on the command line, so the second copy shows whether the program
  // carries on after the refusal.
  ASSERT_TRUE(MakeMediaFile(Media, 320, 240, 25, 1, 1.0, false, {"-c:v", "mjpeg"}));
  ::setenv("LMVIDARC_PASSWORD", "not-the-password", 1);
  const TIngestRun Run = RunIngestProgram({"--server", "127.0.0.1:" + std::to_string(Server->Port()),
                                           "--login", "Admin", "--no-proxy", Media, Media});
  ::unsetenv("LMVIDARC_PASSWORD");
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_NE(Run.Output.find("the server refused the login: Invalid password for login."), std::string::npos)
      << Run.Output;
  // The tool stops at the first refusal rather than trying the second file.
  EXPECT_EQ(Run.Output.find("failed"), Run.Output.rfind("failed")) << Run.Output;
}

TEST_F(IngestProgramFailureTest, ServerThatIsNotThereIsRetriedThenReported) {
  const std::string Media = Dir.File("a.avi");
  ASSERT_TRUE(MakeMediaFile(Media, 320, 240, 25, 1, 1.0, false, {"-c:v", "mjpeg"}));
  // The settings file is written before the run, so the program reads two retries 50 ms apart and
  // the test stays short.
  Settings.Set("Retries", "2");
  Settings.Set("RetryDelayMs", "50");
  const TIngestRun Run =
      RunIngestProgram({"--server", "127.0.0.1:" + std::to_string(FindFreeTCPPort()), "--no-proxy", Media});
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_NE(Run.Output.find("a.avi: failed: cannot connect"), std::string::npos) << Run.Output;
}

TEST_F(IngestProgramFailureTest, NameTheServerHoldsIsRenamedOrSkippedBySetting) {
  const std::string Media = Dir.File("a.avi");
  ASSERT_TRUE(MakeMediaFile(Media, 320, 240, 25, 1, 1.0, false, {"-c:v", "mjpeg"}));
  const std::vector<std::string> Args = {
      "--server", "127.0.0.1:" + std::to_string(Server->Port()), "--no-proxy", "--name", "Collide", Media};
  std::vector<std::string> Names;
  // Three uploads under one name. The first keeps it, and the later ones are numbered from 2
  // upwards.
  for (int I = 0; I < 3; ++I) {
    const TIngestRun Run = RunIngestProgram(Args);
    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
    Names.push_back(FetchClipRecord(Server->Port(), GUIDOfLine(Run.Output))["name"]);
  }
  EXPECT_EQ(Names, (std::vector<std::string>{"Collide", "Collide (2)", "Collide (3)"}));

  // With NameCollision set to skip, a fourth upload under the same name must fail with code 1 and
  // name the clash.
  Settings.Set("NameCollision", "skip");
  const TIngestRun Skipped = RunIngestProgram(Args);
  EXPECT_EQ(Skipped.ExitCode, 1);
  EXPECT_NE(Skipped.Output.find("failed: skipped: the server already holds a clip named \"Collide\""),
            std::string::npos)
      << Skipped.Output;
  // Exactly three uploads finished, so the skipped run sent nothing.
  EXPECT_EQ(Server->CountLog("Finished receiving: Collide"), 3u);
}

TEST_F(IngestProgramFailureTest, ServerLostInTheMiddleOfAnUploadIsRetriedUnderAFreshGUID) {
  // Large enough that the upload is still running when the server goes.
  const std::string Media = Dir.File("long.avi");
  // Three seconds of uncompressed 1080p UYVY is large, so the upload is still in progress when the
  // server is killed.
  ASSERT_TRUE(
      MakeMediaFile(Media, 1920, 1080, 25, 1, 3.0, false, {"-c:v", "rawvideo", "-pix_fmt", "uyvy422"}));
  // Six retries 500 ms apart give the restarted server time to come back before the program gives
  // up.
  Settings.Set("Retries", "6");
  Settings.Set("RetryDelayMs", "500");
  // The program runs in the background so the test can kill the server mid-upload. Its output goes
  // to ingest.out.
  TIngestProcess Ingest(Dir.File("ingest.out"));
  ASSERT_TRUE(Ingest.Start({"--server", "127.0.0.1:" + std::to_string(Server->Port()), "--no-proxy", Media}));
  // WaitForLog guarantees the line is present, so rfind below does not return npos.
  ASSERT_TRUE(Server->WaitForLog("Receiving clip: long-", 60000));
  const std::string Log = Server->LogText();
  // The GUID follows the last "Receiving clip: long-" and is 36 characters long.
  const size_t At = Log.rfind("Receiving clip: long-") + std::string("Receiving clip: long-").size();
  const std::string FirstGUID = Log.substr(At, 36);
  // Kill and restart on the same server object. The ingest program sees the connection drop and
  // retries.
  Server->Kill();
  ASSERT_TRUE(Server->Start()) << Server->LastError();
  EXPECT_EQ(Ingest.Wait(120000), 0) << Ingest.Output();
  const std::string GUID = GUIDOfLine(Ingest.Output());
  ASSERT_FALSE(GUID.empty()) << Ingest.Output();
  // The retry uploads under a new GUID rather than resuming the first one.
  EXPECT_NE(GUID, FirstGUID);
  auto Record = FetchClipRecord(Server->Port(), GUID);
  EXPECT_EQ(UpperHex(Record["hash"]), UpperHex(FileMD5(Media)));
  // The half-sent first upload left no record.
  EXPECT_TRUE(FetchClipRecord(Server->Port(), FirstGUID).empty());
}

// --register: a file already inside the storage folder is moved to its place there and registered.
class IngestRegisterTest : public IngestProgramTest {};

TEST_F(IngestRegisterTest, FileInsideTheStorageFolderIsRegisteredWithoutACopy) {
  // The file is made inside the server's own storage folder, the one case in which --register
  // accepts it.
  const std::string Incoming = Server->StorageFolder() + "incoming/";
  fs::create_directories(Incoming);
  const std::string Media = Incoming + "inplace.avi";
  ASSERT_TRUE(MakeMediaFile(Media, 320, 240, 25, 1, 1.0, true, {"-c:v", "mjpeg", "-c:a", "pcm_s16le"}));
  const std::string Digest = FileMD5(Media);
  // The inode number is 0 when stat fails, so a missing stored file can never match Before.
  const auto Inode = [](const std::string& Path) {
    struct stat Info {};
    return ::stat(Path.c_str(), &Info) == 0 ? Info.st_ino : 0;
  };
  const ino_t Before = Inode(Media);
  const TIngestRun Run = RunIngestProgram({"--server", "127.0.0.1:" + std::to_string(Server->Port()),
                                           "--register", "--recall-id", "INPLACE", Media});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
  const std::string GUID = GUIDOfLine(Run.Output);
  ASSERT_FALSE(GUID.empty()) << Run.Output;
  // The 10000 passed to FetchClipRecord is longer than the default used elsewhere.
  auto Record = FetchClipRecord(Server->Port(), GUID, 10000);
  EXPECT_EQ(UpperHex(Record["hash"]), UpperHex(Digest));
  EXPECT_EQ(Record["recid"], "INPLACE");
  EXPECT_EQ(Record["width"], "320");
  // A proxy is still made for a registered file, since --no-proxy is not given.
  EXPECT_EQ(Record["hasproxy"], "1");
  // The registered file is renamed to its stem, a dash and the GUID, in the GUID's shard folder
  // under Clips.
  const std::string Stored =
      Server->StorageFolder() + "Clips/" + GUID.substr(0, 1) + "/inplace-" + GUID + ".avi";
  EXPECT_FALSE(fs::exists(Media));
  // The same file, moved: no copy was made.
  EXPECT_EQ(Inode(Stored), Before);
  EXPECT_TRUE(
      fs::exists(Server->StorageFolder() + "Thumbnails/" + GUID.substr(0, 1) + "/" + GUID + ".thumb"));
}

TEST_F(IngestRegisterTest, RegistrationTheServerRefusesPutsTheFileBack) {
  // A folder this machine calls the storage, which the server does not see: it cannot open the file there.
  const std::string Elsewhere = Dir.File("elsewhere/");
  fs::create_directories(Elsewhere + "in");
  // One Clips subfolder per hex digit, so the local move can reach whatever shard the GUID picks.
  // The server, though, looks in its own storage folder.
  for (const char Shard : std::string("0123456789ABCDEF"))
    fs::create_directories(Elsewhere + "Clips/" + Shard);
  const std::string Media = Elsewhere + "in/misplaced.avi";
  ASSERT_TRUE(MakeMediaFile(Media, 320, 240, 25, 1, 1.0, false, {"-c:v", "mjpeg"}));
  const TIngestRun Run = RunIngestProgram({"--server", "127.0.0.1:" + std::to_string(Server->Port()),
                                           "--register", "--storage", Elsewhere, "--no-proxy", Media});
  EXPECT_EQ(Run.ExitCode, 1);
  // The server's refusal text is passed through after "failed:".
  EXPECT_NE(Run.Output.find("misplaced.avi: failed: Unable to open clip resource for registration."),
            std::string::npos)
      << Run.Output;
  // After the refusal the file is back where it started, and no regular file is left under Clips.
  EXPECT_TRUE(fs::exists(Media));
  size_t Left = 0;
  for (const auto& Entry : fs::recursive_directory_iterator(Elsewhere + "Clips"))
    Left += Entry.is_regular_file();
  EXPECT_EQ(Left, 0u);
}

TEST_F(IngestRegisterTest, FileOutsideTheStorageFolderIsRefusedAndLeftAlone) {
  const std::string Media = Dir.File("outside.avi");
  ASSERT_TRUE(MakeMediaFile(Media, 320, 240, 25, 1, 1.0, false, {"-c:v", "mjpeg"}));
  const TIngestRun Run = RunIngestProgram(
      {"--server", "127.0.0.1:" + std::to_string(Server->Port()), "--register", "--no-proxy", Media});
  // Without --storage, a file outside the server's storage folder is refused before anything
  // moves, and it stays in place.
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_NE(Run.Output.find("does not lie inside the storage folder"), std::string::npos) << Run.Output;
  EXPECT_TRUE(fs::exists(Media));
}

}  // namespace
