// A full disk under the server program: its storage folder is a small tmpfs (the catalogue and the logs stay
// on the ordinary disk) that a filler file fills while an upload, a registration or a replication reception
// writes into it. Each case checks what the sender is told, that nothing is registered by halves, what
// becomes of the partial file, that the server still answers logins and searches, and that once the filler is
// gone a fresh upload goes through.
//
// Mounting needs the right to mount; where it is missing (an unprivileged container) every test is skipped
// with the reason.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lmAdminSupport.h"
#include "lmSearchSupport.h"
#include "lmServerProcess.h"
#include "lmServerRights.h"
#include "lmServerTestSupport.h"
#include "lmStorage.h"
#include "qnStreams.h"
#include "qnTools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t DiskSize = 8 * MiB;
constexpr const char* SyncPassword = "full-disk-sync";

// Bytes that differ at every position, so that a file cut short never equals them.
std::string Pattern(size_t Size, char Salt) {
  std::string Bytes(Size, '\0');
  for (size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<char>((I * 131 + (I >> 9) * 7 + Salt) & 0xFF);
  return Bytes;
}

// A tmpfs of DiskSize mounted on a folder until the object goes, and a filler file that takes its space.
//
// Thread safety: none; one thread owns the object.
class TSmallDisk {
 public:
  ~TSmallDisk() { Unmount(); }

  // Mounts the tmpfs on Folder (created when missing). False with Error; Refused tells that mounting is not
  // permitted here, rather than failed.
  bool Mount(const std::string& Folder, std::string& Error, bool& Refused) {
    std::error_code Code;
    fs::create_directories(Folder, Code);
    const std::string Options = "size=" + std::to_string(DiskSize) + ",mode=0755";
    if (::mount("lmv-fulldisk", Folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, Options.c_str()) != 0) {
      const int Errno = errno;
      Refused = Errno == EPERM || Errno == EACCES || Errno == ENODEV || Errno == ENOSYS;
      Error = "mount -t tmpfs on " + Folder + ": " + std::strerror(Errno);
      return false;
    }
    FFolder = Folder;
    return true;
  }
  void Unmount() {
    if (FFolder.empty()) return;
    // Detached even when a file is still open on it, so that the folder around it can go.
    ::umount2(FFolder.c_str(), MNT_DETACH);
    FFolder.clear();
  }

  int64_t FreeBytes() const {
    struct statvfs Info {};
    if (::statvfs(FFolder.c_str(), &Info) != 0) return -1;
    return static_cast<int64_t>(Info.f_bavail) * static_cast<int64_t>(Info.f_frsize);
  }
  // Writes the filler so that about Leave bytes stay free.
  bool Fill(int64_t Leave) {
    const int64_t Size = FreeBytes() - Leave;
    if (Size <= 0) return false;
    TFileStream File;
    if (!File.Open(Filler(), fmCreate)) return false;
    const std::string Block(MiB, 'F');
    for (int64_t Done = 0; Done < Size;) {
      const int64_t Part = std::min<int64_t>(MiB, Size - Done);
      if (File.Write(Block.data(), Part) != Part) return false;
      Done += Part;
    }
    return true;
  }
  bool Free() {
    std::error_code Code;
    return fs::remove(Filler(), Code);
  }
  std::string Filler() const { return FFolder + "filler.bin"; }

 private:
  std::string FFolder;  // ends with '/'; empty while not mounted
};

// Regular files under Folder other than the filler, relative to it.
std::set<std::string> FilesUnder(const std::string& Folder) {
  std::set<std::string> Files;
  std::error_code Code;
  for (auto It = fs::recursive_directory_iterator(Folder, Code); !Code && It != fs::end(It);
       It.increment(Code)) {
    if (!It->is_regular_file()) continue;
    const std::string Relative = fs::relative(It->path(), Folder).string();
    if (Relative != "filler.bin") Files.insert(Relative);
  }
  return Files;
}

// The clips a browser's search lists once the listing shows Expected of them (the search answers from a copy
// of the catalogue that follows commits shortly after); the last listing when it never does.
std::set<std::string> SearchedClips(uint16_t Port, size_t Expected, std::string& Failure) {
  std::set<std::string> Clips;
  TTestClient Browser;
  if (!Browser.Connect(Port)) return Failure = "no serverinfo", Clips;
  auto Login = Browser.Login("browser");
  if (!Login || ElementText(*Login, "success") != "1") return Failure = "the browser login failed", Clips;
  for (int Try = 0; Try < 50; ++Try) {
    auto Reply = Browser.Request(SearchRequest(0), "clips", 10000);
    if (!Reply) return Failure = "no answer to searchclips", Clips;
    Clips.clear();
    Reply->Data().SetRoot();
    for (const TXMLElement* Clip : Reply->Data().Root()->Elements())
      if (Clip->Name() == "clip") Clips.insert(Clip->Attrib("cguid").AsWideString(""));
    if (Clips.size() == Expected) break;
    std::this_thread::sleep_for(100ms);
  }
  return Clips;
}

// The server still serves: a manager logs in, and a browser logs in and its search lists exactly Clips.
void ExpectServing(TServerProcess& Server, const std::set<std::string>& Clips) {
  EXPECT_TRUE(ConnectAs(Server.Port())) << "the manager login failed";
  std::string Failure;
  EXPECT_EQ(SearchedClips(Server.Port(), Clips.size(), Failure), Clips) << Failure;
  EXPECT_TRUE(Failure.empty()) << Failure;
}

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Media = Files.File("media.avi");
    Proxy = Files.File("proxy.webm");
    ASSERT_TRUE(WriteWholeFile(Media, Pattern(3 * MiB + 77, 'm')));
    ASSERT_TRUE(WriteWholeFile(Proxy, Pattern(MiB + 5, 'p')));
  }
  void TearDown() override {
    // Stopped before the disk goes, so that nothing writes into a detached file system.
    for (auto& Server : Servers) Server->Stop();
  }

  // A server whose storage folder is a fresh small disk; null (and the test skipped or failed) when the disk
  // cannot be mounted or the server does not start.
  TServerProcess* StartOnSmallDisk() {
    auto& Server = Servers.emplace_back(std::make_unique<TServerProcess>(
        std::initializer_list<std::pair<const std::string, std::string>>{{"SyncStartupDelaySeconds", "0"}}));
    auto& Disk = Disks.emplace_back(std::make_unique<TSmallDisk>());
    std::string Error;
    bool Refused = false;
    if (!Disk->Mount(Server->StorageFolder(), Error, Refused)) {
      if (Refused) {
        Skipped = "a full disk needs a small file system of its own, and mounting is not permitted here (" +
                  Error + ")";
      } else {
        ADD_FAILURE() << Error;
      }
      return nullptr;
    }
    if (!Server->Start()) {
      ADD_FAILURE() << Server->LastError();
      return nullptr;
    }
    return Server.get();
  }
  TSmallDisk& DiskOf(size_t Index) { return *Disks[Index]; }

  // A clip with the test's files; FileName tells the uploads apart in the logs.
  TClipUpload Clip(const std::string& MediaFile, const std::string& ProxyFile, const std::string& FileName) {
    TClipUpload Upload;
    Upload.MediaFile = MediaFile;
    Upload.ProxyFile = ProxyFile;
    Upload.FileName = FileName;
    return Upload;
  }

  TTempDir Files;
  std::string Media, Proxy;
  std::string Skipped;
  // The disks go after the servers have stopped: declared after them, they are destroyed first, so the
  // servers are stopped in TearDown.
  std::vector<std::unique_ptr<TServerProcess>> Servers;
  std::vector<std::unique_ptr<TSmallDisk>> Disks;
};

#define START_ON_SMALL_DISK(Server)              \
  TServerProcess* Server = StartOnSmallDisk();   \
  if (!Skipped.empty()) GTEST_SKIP() << Skipped; \
  ASSERT_NE(Server, nullptr)

// A fresh upload with a proxy goes through once the filler is gone, with every file at its final name.
void ExpectFreshUpload(TServerProcess& Server, const TClipUpload& Upload) {
  std::string Error;
  const std::string GUID = UploadClip(Server.Port(), Upload, &Error, 20000);
  ASSERT_FALSE(GUID.empty()) << Error << "\n" << Server.LogText();
  const std::string Stored = ClipMediaPath(Server.StorageFolder(), GUID, Upload.FileName, Upload.Ext);
  EXPECT_EQ(FileMD5(Stored), FileMD5(Upload.MediaFile));
  EXPECT_EQ(ReadWholeFile(ProxyFileName(Server.StorageFolder(), GUID)), ReadWholeFile(Upload.ProxyFile));
}

// ---- uploads

struct TUploadCase {
  const char* Name;
  int64_t MediaSize;
  // 0: none. Larger than what the server holds in memory on its way to the disk, so that a reception stopped
  // by the disk leaves some of it unread on the connection.
  int64_t ProxySize;
  int64_t Leave;    // bytes left free on the disk before the upload
  bool Registered;  // the media fits, so the clip is registered (without what did not fit)
};

void PrintTo(const TUploadCase& Case, std::ostream* Out) { *Out << Case.Name; }

class FullDiskUploadTest : public FullDiskTest, public ::testing::WithParamInterface<TUploadCase> {};

TEST_P(FullDiskUploadTest, TheUploaderLearnsOfItNothingIsHalfStoredAndTheServerGoesOn) {
  const TUploadCase& Case = GetParam();
  START_ON_SMALL_DISK(Server);
  const std::string MediaFile = Files.File("case.avi");
  ASSERT_TRUE(WriteWholeFile(MediaFile, Pattern(static_cast<size_t>(Case.MediaSize), 'c')));
  const std::string ProxyFile = Case.ProxySize > 0 ? Files.File("case.webm") : "";
  if (!ProxyFile.empty()) {
    ASSERT_TRUE(WriteWholeFile(ProxyFile, Pattern(static_cast<size_t>(Case.ProxySize), 'x')));
  }
  ASSERT_TRUE(DiskOf(0).Fill(Case.Leave));

  std::string Error;
  const std::string GUID = UploadClip(Server->Port(), Clip(MediaFile, ProxyFile, "full"), &Error, 20000);
  const std::string Storage = Server->StorageFolder();
  std::set<std::string> Live;
  if (Case.Registered) {
    // The media is whole and registered with its digest; the proxy that did not fit is neither at its final
    // name nor left half-written under its temporary one, and the connection stayed in step (the lookup after
    // the upload was answered).
    ASSERT_FALSE(GUID.empty()) << Error << "\n" << Server->LogText();
    const auto Record = FetchClipRecord(Server->Port(), GUID);
    ASSERT_FALSE(Record.empty());
    EXPECT_EQ(Record.at("hash"), FileMD5(MediaFile));
    EXPECT_EQ(FileMD5(ClipMediaPath(Storage, GUID, "full", "avi")), FileMD5(MediaFile));
    EXPECT_EQ(FilesUnder(Storage + "Proxies"), std::set<std::string>{});
    EXPECT_TRUE(Server->WaitForLog("Proxy reception incomplete: ", 5000));
    Live.insert(GUID);
  } else {
    // The connection is closed (the uploader's lookup after the upload gets no answer), the server says why,
    // and neither a row nor a file at a final name is left: the partial file is gone with the space it held.
    EXPECT_TRUE(GUID.empty());
    EXPECT_FALSE(Error.empty());
    EXPECT_TRUE(Server->WaitForLog("Could not write clip file ", 5000)) << Server->LogText();
    EXPECT_EQ(FilesUnder(Storage + "Clips"), std::set<std::string>{});
  }
  EXPECT_GE(Server->CountLog("No space left on device"), 1u) << Server->LogText();
  ExpectServing(*Server, Live);

  ASSERT_TRUE(DiskOf(0).Free());
  ExpectFreshUpload(*Server, Clip(Media, Proxy, "after"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskUploadTest,
                         ::testing::Values(TUploadCase{"MediaDoesNotFit", 3 * MiB + 11, 0, MiB, false},
                                           TUploadCase{"ProxyDoesNotFit", 256 * KiB, 16 * MiB + 9, 640 * KiB,
                                                       true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---- registration of a file the client wrote

TEST_F(FullDiskTest, ARegistrationWhoseThumbnailAndFlipBookDoNotFitRegistersTheWholeClipWithoutThem) {
  START_ON_SMALL_DISK(Server);
  TTestClient Incoder;
  ASSERT_TRUE(Incoder.Connect(Server->Port()));
  ASSERT_TRUE(Incoder.Login("incoder"));
  auto Info = Incoder.Request(MakePacket("newclip", {{"filename", "reg"}, {"ext", "mxf"}}), "newclipinfo");
  ASSERT_TRUE(Info);
  const std::string GUID = ElementText(*Info, "guid");
  const std::string Written = ElementText(*Info, "storagefolder") + ElementText(*Info, "filename");
  const std::string Bytes = Pattern(512 * KiB + 3, 'r');
  ASSERT_TRUE(WriteWholeFile(Written, Bytes));
  ASSERT_TRUE(DiskOf(0).Fill(64 * KiB));

  auto Reg = TXMLClient::CreatePacket("regclip");
  TXMLUnicode& Xml = Reg->Data();
  Xml.CreateElement("clip");
  Xml.WriteElement("rootfolder", ElementText(*Info, "rootfolder"));
  Xml.WriteElement("guid", GUID);
  Xml.WriteElement("name", "registered");
  Xml.WriteElement("noexp", true);
  Xml.WriteElement("filename", "reg");
  Xml.WriteElement("ext", "mxf");
  Xml.WriteElement("filesize", static_cast<int64_t>(Bytes.size()));
  Xml.WriteElement("duration", 250);
  Xml.WriteElement("framerate", 25);
  Xml.WriteElement("framediv", 1);
  Xml.CloseElement();
  Reg->AddStream(std::make_unique<TMemoryStream>(Pattern(256 * KiB, 't')));
  Reg->AddStream(std::make_unique<TMemoryStream>(Pattern(512 * KiB, 'f')));
  auto Result = Incoder.Request(std::move(Reg), "msg", 10000);
  ASSERT_TRUE(Result);
  EXPECT_EQ(ElementText(*Result, "success"), "1");

  // The clip is whole (its row, its primary subclip and its media with the digest the row holds); the side
  // files that did not fit are logged and neither at their final names nor left under temporary ones.
  const auto Record = FetchClipRecord(Server->Port(), GUID, 10000);
  ASSERT_FALSE(Record.empty()) << Server->LogText();
  EXPECT_EQ(Record.at("@cguid"), GUID);
  EXPECT_EQ(Record.at("name"), "registered");
  EXPECT_EQ(Record.at("hash"), FileMD5(Written));
  EXPECT_TRUE(Server->WaitForLog("Failed to save thumbnail: ", 5000));
  EXPECT_TRUE(Server->WaitForLog("Failed to save flipbook: ", 5000));
  const std::string Storage = Server->StorageFolder();
  EXPECT_EQ(FilesUnder(Storage + "Thumbnails"), std::set<std::string>{});
  EXPECT_EQ(FilesUnder(Storage + "FlipBooks"), std::set<std::string>{});
  ExpectServing(*Server, {GUID});

  ASSERT_TRUE(DiskOf(0).Free());
  ExpectFreshUpload(*Server, Clip(Media, Proxy, "after"));
}

// ---- replication reception

TEST_F(FullDiskTest, AReplicaWithAFullDiskFailsTheTransferKeepsNoHalfClipAndTakesItOnceThereIsRoom) {
  START_ON_SMALL_DISK(Replica);
  TServerProcess Source({{"SyncStartupDelaySeconds", "0"}});
  ASSERT_TRUE(Source.Start()) << Source.LastError();
  const TCommandResult Role = AddRole(Replica->Port(), "Replication", rbSync | rbDelete);
  ASSERT_EQ(Role.Failure, "");
  ASSERT_EQ(AddUser(Replica->Port(), "sync", SyncPassword, {Role.Result}).Failure, "");

  TClipUpload Upload = Clip(Media, "", "synced");
  Upload.Thumbnail = Pattern(64 * KiB, 't');
  std::string Error;
  const std::string GUID = UploadClip(Source.Port(), Upload, &Error, 20000);
  ASSERT_FALSE(GUID.empty()) << Error;

  ASSERT_TRUE(DiskOf(0).Fill(MiB));
  TSyncServerEntry Entry;
  Entry.Name = "replica";
  Entry.Port = Replica->Port();
  Entry.Login = "sync";
  Entry.Password = SyncPassword;
  const TCommandResult Link = UpdateSyncServer(Source.Port(), Entry);  // asks for a pass at once
  ASSERT_EQ(Link.Failure, "");
  Entry.ID = Link.Result;

  // The sender is told the item failed and keeps it for another attempt; the replica says why and keeps
  // neither a row nor a file at a final name, nor a partial file that no saved state would let a transfer
  // resume.
  const std::string SenderFailed = "Replication of clip " + GUID + " to replica failed (";
  EXPECT_TRUE(Source.WaitForLog(SenderFailed, 20000)) << Source.LogText();
  // The second attempt follows five seconds later and fails too; the next waits ten more seconds, so no
  // transfer can be under way while the replica's folders are looked at.
  Source.WaitForLog(SenderFailed, 8000, 2);
  EXPECT_TRUE(Replica->WaitForLog("The partial file is removed.", 5000)) << Replica->LogText();
  EXPECT_GE(Replica->CountLog("No space left on device"), 1u);
  EXPECT_TRUE(FetchClipRecord(Replica->Port(), GUID).empty());
  const std::string Storage = Replica->StorageFolder();
  EXPECT_EQ(FilesUnder(Storage + "Clips"), std::set<std::string>{});
  EXPECT_EQ(FilesUnder(Storage + "Temp"), std::set<std::string>{});
  EXPECT_EQ(FilesUnder(Storage + "Thumbnails"), std::set<std::string>{});
  ExpectServing(*Replica, {});

  // With room again, the next pass delivers the clip whole.
  ASSERT_TRUE(DiskOf(0).Free());
  ASSERT_EQ(UpdateSyncServer(Source.Port(), Entry).Failure, "");
  const auto Record = FetchClipRecord(Replica->Port(), GUID, 20000);
  ASSERT_FALSE(Record.empty()) << Replica->LogText();
  EXPECT_EQ(FileMD5(ClipMediaPath(Storage, GUID, "synced", "avi")), FileMD5(Media));
  EXPECT_EQ(ReadWholeFile(ThumbnailFileName(Storage, GUID)), Upload.Thumbnail);
  EXPECT_EQ(FilesUnder(Storage + "Temp"), std::set<std::string>{});
  ExpectServing(*Replica, {GUID});
  ExpectFreshUpload(*Replica, Clip(Media, Proxy, "after"));
  Source.Stop();
}

}  // namespace
