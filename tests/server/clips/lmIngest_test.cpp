/*
 * Tests the clip-ingest commands against one shared test server. Per test, an "incoder" connection
 * reserves names with newclip, prepares a file with rxprepare and streams it with rxclip, while a
 * "browser" connection receives the change notifications. Results are read back as catalogue rows
 * through Row and Count, and as files under the storage folder. RXClipPacket builds an upload from
 * a TUpload. TShortStream and TGatedStream can replace its clip stream to model a sender that
 * stops early or pauses. Settle orders the checks: one connection's packets are handled in arrival
 * order, so a reply to a trailing newclip means all earlier packets on that connection are
 * finished.
 */
#include "lmIngest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "lmDBConnection.h"
#include "lmRecallIDs.h"
#include "lmServerTestSupport.h"
#include "lmStorage.h"
#include "qnHash.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

// Deterministic bytes for a seed. Different seeds give different contents, so an overwritten file
// can be told apart from the first one. Each generator value is truncated to its low byte.
std::string RandomBytes(size_t Size, uint32_t Seed) {
  std::mt19937 Gen(Seed);
  std::string Bytes(Size, '\0');
  for (char& C : Bytes) C = static_cast<char>(Gen());
  return Bytes;
}

// A stream that claims Size bytes but ends after Available of them, as a sender that dies mid-upload.
class TShortStream : public TStream {
 public:
  // Size reports the claimed FSize while Read stops at the held bytes. The receiver therefore
  // expects more data than ever arrives.
  TShortStream(std::string Bytes, int64_t Size) : FBytes(std::move(Bytes)), FSize(Size) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // Left is negative after a seek past the held bytes, and N <= 0 then ends the read with 0.
    const int64_t Left = static_cast<int64_t>(FBytes.size()) - FPos;
    const int64_t N = std::min(Count, Left);
    if (N <= 0) return 0;
    std::memcpy(Buffer, FBytes.data() + FPos, static_cast<size_t>(N));
    FPos += N;
    return N;
  }
  // The stream only serves reads; writes fail with -1.
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    // A seek from the end is measured from the claimed size, not from the held bytes.
    FPos = Origin == soBeginning ? Offset : (Origin == soCurrent ? FPos + Offset : FSize + Offset);
    return FPos;
  }
  int64_t Size() override { return FSize; }

 private:
  std::string FBytes;
  int64_t FSize;
  int64_t FPos = 0;
};

// A stream of Size bytes that stops after Gate bytes until Open is called, so that a test can look at an
// upload in progress.
class TGatedStream : public TStream {
 public:
  TGatedStream(int64_t Size, int64_t Gate) : FSize(Size), FGate(Gate) {}
  // Sets the flag under the lock and wakes every waiting reader, so that a reader blocked at the
  // gate continues up to FSize.
  void Open() {
    std::lock_guard Guard(FLock);
    FOpen = true;
    FWake.notify_all();
  }
  int64_t Read(void* Buffer, int64_t Count) override {
    bool Opened = false;
    {
      std::unique_lock Guard(FLock);
      // Blocks only once the position has reached the gate. The predicate rechecks FOpen, so an
      // Open that happens before the wait begins is not lost. The wait is capped at 20 seconds; if
      // it times out, Opened stays false and the read below returns 0, which ends the stream
      // early.
      if (FPos >= FGate) FWake.wait_for(Guard, std::chrono::seconds(20), [this] { return FOpen; });
      Opened = FOpen;
    }
    // Example: with Size 3 MiB and Gate 1 MiB, reads deliver at most 1 MiB in total until Open is
    // called, then continue to 3 MiB. Every byte delivered is 'g'.
    const int64_t Limit = Opened ? FSize : FGate;
    const int64_t N = std::min(Count, Limit - FPos);
    if (N <= 0) return 0;
    std::memset(Buffer, 'g', static_cast<size_t>(N));
    FPos += N;
    return N;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPos = Origin == soBeginning ? Offset : (Origin == soCurrent ? FPos + Offset : FSize + Offset);
    return FPos;
  }
  int64_t Size() override { return FSize; }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  bool FOpen = false;  // guarded by FLock
  int64_t FSize;
  int64_t FGate;
  int64_t FPos = 0;
};

// Empty Proxy, Thumb or FlipBook strings mean that stream is not attached. HasRecallID is kept
// separately so that a recall ID is sent only when it is set.
struct TUpload {
  std::string GUID;
  std::string FileName = "take";
  std::string Ext = "avi";
  std::string Clip;
  std::string Proxy;
  std::string Thumb;
  std::string FlipBook;
  std::string RecallID;
  bool HasRecallID = false;
  std::string Project;
  std::vector<std::string> Tracks;
  int Duration = 250;
};

std::unique_ptr<TXMLPacket> RXPrepareRequest(const std::string& GUID, const std::string& FileName,
                                             const std::string& Ext) {
  auto P = TXMLClient::CreatePacket("rxprepare");
  // The GUID is sent wrapped in braces.
  P->Data().WriteElement("clipguid", "{" + GUID + "}");
  P->Data().WriteElement("filename", FileName);
  P->Data().WriteElement("ext", Ext);
  return P;
}

// Stream order: the clip as a streaming stream, then the proxy as a streaming stream if one is
// set, then the thumbnail and flip book as plain attached streams. hasproxy is set exactly when a
// proxy stream follows.
std::unique_ptr<TXMLPacket> RXClipPacket(const TUpload& U, std::unique_ptr<TStream> ClipStream = nullptr) {
  auto P = TXMLClient::CreatePacket("rxclip");
  TXMLUnicode& Xml = P->Data();
  if (!U.Proxy.empty()) Xml.AddAttrib("hasproxy", true);
  Xml.WriteElement("clipguid", "{" + U.GUID + "}");
  Xml.WriteElement("filename", U.FileName);
  Xml.WriteElement("ext", U.Ext);
  Xml.WriteElement("orgfilename", "Camera 1 " + U.FileName + ".avi");
  // filesize always reports U.Clip's length, even when ClipStream replaces the clip bytes.
  Xml.WriteElement("filesize", static_cast<int64_t>(U.Clip.size()));
  Xml.WriteElement("duration", U.Duration);
  Xml.WriteElement("width", 1920);
  Xml.WriteElement("height", 1080);
  // With framediv 1000 this is 25 frames per second. The default 250 frames then last 10 seconds,
  // which the upload test checks as DURSECS 10 and as out point 249, the last frame.
  Xml.WriteElement("framerate", 25000);
  Xml.WriteElement("framediv", 1000);
  Xml.WriteElement("fieldmode", 2);
  Xml.WriteElement("audiochannels", 8);
  Xml.WriteElement("thumbframe", 12);
  Xml.WriteElement("premul", 1);
  Xml.WriteElement("codec", "DV25");
  if (!U.Project.empty()) Xml.WriteElement("project", U.Project);
  Xml.WriteElement("loop", 1);
  Xml.WriteElement("holdlast", 1);
  Xml.WriteElement("tc", 90000);
  Xml.WriteElement("vol", "0.5");
  if (U.HasRecallID) Xml.WriteElement("recallid", U.RecallID);
  // One track child per entry, each carrying its GUID as an attribute.
  if (!U.Tracks.empty()) {
    Xml.CreateElement("eventtracks");
    for (const std::string& Track : U.Tracks) {
      Xml.CreateElement("track");
      Xml.AddAttrib("guid", Track);
      Xml.CloseElement();
    }
    Xml.CloseElement();
  }
  P->AddStreamingStream(ClipStream ? std::move(ClipStream) : std::make_unique<TMemoryStream>(U.Clip));
  if (!U.Proxy.empty()) P->AddStreamingStream(std::make_unique<TMemoryStream>(U.Proxy));
  if (!U.Thumb.empty()) P->AddStream(std::make_unique<TMemoryStream>(U.Thumb));
  if (!U.FlipBook.empty()) P->AddStream(std::make_unique<TMemoryStream>(U.FlipBook));
  return P;
}

// One row as a map of column texts; empty when there is none.
std::map<std::string, std::string> Row(const std::string& Sql, const TSqlParams& Params) {
  // Only the first row is read. Each column name maps to the column's text, and tests read absent
  // keys with operator[], which gives "".
  std::map<std::string, std::string> Result;
  auto Conn = TConnectionManager::GetConnection();
  if (!Conn) return Result;
  TQuery& Q = Conn->ExecuteQ(Sql, Params);
  if (Q.Eof()) return Result;
  for (unsigned I = 0; I < Q.FieldCount(); ++I) Result[Q.Fields(I).Name()] = Q.Fields(I).AsString();
  return Result;
}

// Reads the first column of the first row as a number, so the statement must return at least one
// row.
int64_t Count(const std::string& Sql, const TSqlParams& Params = {}) {
  auto Conn = TConnectionManager::GetConnection();
  return Conn->ExecuteQ(Sql, Params).Fields(0).AsInt64();
}

void Sql(const std::string& Statement, const TSqlParams& Params = {}) {
  auto Conn = TConnectionManager::GetConnection();
  Conn->Execute(Statement, Params);
}

// Every regular file under Folder.
std::vector<std::string> FilesUnder(const std::string& Folder) {
  // Errors go into Code instead of throwing, so a missing folder gives an empty list. Directory
  // symlinks are not followed, as is the default for recursive_directory_iterator.
  std::vector<std::string> Files;
  std::error_code Code;
  for (auto It = fs::recursive_directory_iterator(Folder, Code); It != fs::recursive_directory_iterator();
       It.increment(Code)) {
    if (It->is_regular_file(Code)) Files.push_back(It->path().string());
  }
  // Sorted, so two snapshots of the same tree compare equal whatever order the iteration produced.
  std::sort(Files.begin(), Files.end());
  return Files;
}

}  // namespace

// One server for the suite. Each test gets fresh Incoder and Browser connections, logged in under
// the names "incoder" and "browser".
class IngestTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fixture = new TTestServer();
    ASSERT_TRUE(Fixture->Started());
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Incoder.Connect(Fixture->Port()));
    ASSERT_TRUE(Incoder.Login("incoder"));
    ASSERT_TRUE(Browser.Connect(Fixture->Port()));
    ASSERT_TRUE(Browser.Login("browser"));
  }

  TVidarcServer& Server() { return Fixture->Server(); }
  // Ends with a slash, since the tests append "Clips/" and file names directly to it.
  std::string Root() { return Server().StorageFolder(); }

  // Returns once every packet sent on Client before has been handled (handlers run in arrival order).
  static bool Settle(TTestClient& Client) {
    // newclip is used because it always answers with newclipinfo. As the first test shows, it adds
    // no catalogue row.
    auto P = TXMLClient::CreatePacket("newclip");
    P->Data().WriteElement("filename", "settle");
    return Client.Request(std::move(P), "newclipinfo", 20000) != nullptr;
  }

  // A connection with an account, for the commands an incoder may not run.
  void ConnectManager(TTestClient& Client) {
    ASSERT_TRUE(Client.Connect(Fixture->Port()));
    auto Login = Client.Login("manager", "Admin", "tulip");
    ASSERT_TRUE(Login);
    // A login that returns a reply but not success "1" still fails the test.
    ASSERT_EQ(ElementText(*Login, "success"), "1");
  }

  std::unique_ptr<TXMLPacket> Prepare(TTestClient& Client, const std::string& GUID,
                                      const std::string& FileName, const std::string& Ext) {
    return Client.Request(RXPrepareRequest(GUID, FileName, Ext), "rxresult");
  }

  // rxprepare + rxclip on the incoder connection; waits until the upload is handled.
  void Upload(const TUpload& U) {
    auto Prepared = Prepare(Incoder, U.GUID, U.FileName, U.Ext);
    ASSERT_TRUE(Prepared);
    // The server must ask for the clip before it is sent. An rxclip that was not asked for closes
    // the connection, as a later test shows.
    ASSERT_EQ(ElementText(*Prepared, "sendclip"), "1");
    ASSERT_TRUE(Incoder.Send(RXClipPacket(U)));
    ASSERT_TRUE(Settle(Incoder));
  }

  static TTestServer* Fixture;
  TTestClient Incoder;
  TTestClient Browser;
};

TTestServer* IngestTest::Fixture = nullptr;

TEST_F(IngestTest, NewClipReservesAGUIDAndCreatesItsFolderOnly) {
  auto P = TXMLClient::CreatePacket("newclip");
  P->Data().WriteElement("filename", "Interview");
  P->Data().WriteElement("ext", "mxf");
  auto Reply = Incoder.Request(std::move(P), "newclipinfo");
  ASSERT_TRUE(Reply);
  const std::string GUID = ElementText(*Reply, "guid");
  // The reply's GUID must have no lowercase letters.
  ASSERT_TRUE(IsWellFormedGUID(GUID, false)) << GUID;
  for (char C : GUID) EXPECT_FALSE(std::islower(static_cast<unsigned char>(C)));
  // The file name is the given name, a hyphen, the GUID and the extension. The storage folder is
  // Root plus "Clips/" plus the GUID's first character, so a GUID starting with "A" lands in
  // Root()+"Clips/A/".
  EXPECT_EQ(ElementText(*Reply, "filename"), "Interview-" + GUID + ".mxf");
  EXPECT_EQ(ElementText(*Reply, "rootfolder"), Root());
  EXPECT_EQ(ElementText(*Reply, "storagefolder"), Root() + "Clips/" + GUID.substr(0, 1) + "/");
  // The folder is created, but no clip row is.
  EXPECT_TRUE(fs::is_directory(ElementText(*Reply, "storagefolder")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPS WHERE GUID = ?", {GUID}), 0);

  auto NoExt = TXMLClient::CreatePacket("newclip");
  NoExt->Data().WriteElement("filename", "Bare");
  Reply = Incoder.Request(std::move(NoExt), "newclipinfo");
  ASSERT_TRUE(Reply);
  // Without an ext the name has no dot suffix.
  EXPECT_EQ(ElementText(*Reply, "filename"), "Bare-" + ElementText(*Reply, "guid"));
}

TEST_F(IngestTest, UploadStoresEveryFileAndRegistersTheClip) {
  const std::string TrackGUID = NewGUIDText();
  // Of the two tracks sent with the upload, only this one exists in the catalogue. The link count
  // of 1 checked below shows that the unknown GUID is skipped.
  Sql("INSERT INTO EVENTTRACKS (GUID, NAME) VALUES (?, ?)", {TrackGUID, "Lights"});
  TUpload U;
  U.GUID = NewGUIDText();
  U.FileName = "Goal Ä";
  U.Clip = RandomBytes(6 * 1024 * 1024 + 12345, 1);
  U.Proxy = RandomBytes(700 * 1024, 2);
  U.Thumb = RandomBytes(5000, 3);
  U.FlipBook = RandomBytes(90000, 4);
  U.RecallID = "GOAL-1";
  U.HasRecallID = true;
  U.Project = "Sport";
  U.Tracks = {"{" + TrackGUID + "}", "{" + NewGUIDText() + "}"};

  auto Prepared = Prepare(Incoder, U.GUID, U.FileName, U.Ext);
  ASSERT_TRUE(Prepared);
  EXPECT_EQ(ElementText(*Prepared, "result"), "1");
  EXPECT_EQ(ElementText(*Prepared, "sendclip"), "1");
  EXPECT_EQ(ElementText(*Prepared, "acceptsproxy"), "1");
  ASSERT_TRUE(Incoder.Send(RXClipPacket(U)));

  // The newclip notification carries the GUID, the recall ID and the project as param1 to param3.
  auto Change = Browser.Next("change", 20000);
  ASSERT_TRUE(Change);
  EXPECT_EQ(ElementText(*Change, "type"), "newclip");
  EXPECT_EQ(ElementText(*Change, "param1"), U.GUID);
  EXPECT_EQ(ElementText(*Change, "param2"), "GOAL-1");
  EXPECT_EQ(ElementText(*Change, "param3"), "Sport");
  ASSERT_TRUE(Settle(Incoder));

  // The media path keeps the name's space and non-ASCII letter as they were sent.
  const std::string Media = Root() + "Clips/" + U.GUID.substr(0, 1) + "/Goal Ä-" + U.GUID + ".avi";
  EXPECT_TRUE(ReadWholeFile(Media) == U.Clip);
  EXPECT_TRUE(ReadWholeFile(ProxyFileName(Root(), U.GUID)) == U.Proxy);
  EXPECT_TRUE(ReadWholeFile(ThumbnailFileName(Root(), U.GUID)) == U.Thumb);
  EXPECT_TRUE(ReadWholeFile(FlipBookFileName(Root(), U.GUID)) == U.FlipBook);
  EXPECT_EQ(ClipFileName(Root(), U.GUID), Media);

  auto Clip =
      Row("SELECT C.*, P.PROJECT, CO.UID FROM CLIPS C LEFT JOIN PROJECTS P ON P.ID = C.PROJECTID "
          "LEFT JOIN CODECS CO ON CO.ID = C.CODECID WHERE C.GUID = ?",
          {U.GUID});
  ASSERT_FALSE(Clip.empty());
  EXPECT_EQ(Clip["FILENAME"], "Goal Ä");
  EXPECT_EQ(Clip["FILEEXT"], "avi");
  EXPECT_EQ(Clip["ORGFILENAME"], "Camera 1 Goal Ä.avi");
  EXPECT_EQ(Clip["FILESIZE"], std::to_string(U.Clip.size()));
  EXPECT_EQ(Clip["DURATION"], "250");
  EXPECT_EQ(Clip["WIDTH"], "1920");
  EXPECT_EQ(Clip["FRAMEDIV"], "1000");
  EXPECT_EQ(Clip["FIELDMODE"], "2");
  EXPECT_EQ(Clip["AUDIOCH"], "8");
  EXPECT_EQ(Clip["THUMBFRAME"], "12");
  // BITDEPTH is not in the packet, yet it is stored as 32.
  EXPECT_EQ(Clip["BITDEPTH"], "32");
  EXPECT_EQ(Clip["PREMUL"], "1");
  EXPECT_EQ(Clip["PROJECT"], "Sport");
  EXPECT_EQ(Clip["UID"], "DV25");
  // The stored hash is the MD5 of the clip bytes as they were received.
  EXPECT_EQ(Clip["HASH"], BytesMD5(U.Clip));
  // The upload creates one subclip, and that subclip has the clip's own GUID.
  EXPECT_EQ(Clip["SCLIPCOUNT"], "1");
  auto Source = Row("SELECT FOLDER FROM SOURCES WHERE ID = ?", {Clip["SOURCEID"]});
  EXPECT_EQ(Source["FOLDER"], Root());

  auto Sub = Row("SELECT * FROM SUBCLIPS WHERE GUID = ?", {U.GUID});
  ASSERT_FALSE(Sub.empty());
  EXPECT_EQ(Sub["CLIPID"], Clip["ID"]);
  EXPECT_EQ(Sub["CLIPGUID"], U.GUID);
  EXPECT_EQ(Sub["NAME"], "Goal Ä");
  EXPECT_EQ(Sub["INPOINT"], "0");
  EXPECT_EQ(Sub["OUTPOINT"], "249");
  EXPECT_EQ(Sub["LOOPOUT"], "249");
  EXPECT_EQ(Sub["LOOP"], "1");
  EXPECT_EQ(Sub["HOLDLAST"], "1");
  EXPECT_EQ(Sub["MULTIPTLOOP"], "0");
  EXPECT_EQ(Sub["FIRSTFRAMETC"], "90000");
  EXPECT_EQ(Sub["RECID"], "GOAL-1");
  // No expiry was sent, so it stays empty.
  EXPECT_EQ(Sub["EXPIRES"], "");
  EXPECT_NEAR(std::stod(Sub["DURSECS"]), 10.0, 1e-5);
  EXPECT_NEAR(std::stod(Sub["VOLUME"]), 0.5, 1e-6);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPTRACKS WHERE SCLIPGUID = ?", {U.GUID}), 1);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM CLIPTRACKS WHERE SCLIPGUID = ? AND TRACKGUID = ?", {U.GUID, TrackGUID}), 1);
  ASSERT_TRUE(Server().FindModule<TIngestCommands>());
  // Once the upload is handled, it is no longer listed as incoming.
  EXPECT_EQ(Server().FindModule<TIngestCommands>()->IncomingStatus().Count(), 0);

  // The proxy is there now, so the next preparation for this clip does not ask for one.
  Prepared = Prepare(Incoder, U.GUID, "second", "avi");
  ASSERT_TRUE(Prepared);
  EXPECT_EQ(ElementText(*Prepared, "acceptsproxy"), "0");
  Incoder.Connection().Close();
}

TEST_F(IngestTest, SendingAnExistingGUIDAgainOverwritesTheRowWithoutNewClip) {
  TUpload First;
  First.GUID = NewGUIDText();
  First.Clip = RandomBytes(3000, 5);
  Upload(First);
  ASSERT_TRUE(Browser.Next("change", 10000));
  const auto Before = Row("SELECT ID FROM CLIPS WHERE GUID = ?", {First.GUID});
  ASSERT_FALSE(Before.empty());
  const std::string Secondary = NewGUIDText();
  // A second subclip pointing at the clip's current ID, so the test can see whether the re-upload
  // repoints it.
  Sql("INSERT INTO SUBCLIPS (CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT) VALUES (?, ?, ?, 'cut', 1, "
      "5)",
      {Before.at("ID"), Secondary, First.GUID});

  TUpload Again = First;
  Again.FileName = "retake";
  Again.Clip = RandomBytes(4000, 6);
  Again.Duration = 100;
  Upload(Again);
  // A re-upload of a known GUID sends no change notification within 1.5 seconds.
  EXPECT_FALSE(Browser.Next("change", 1500));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPS WHERE GUID = ?", {First.GUID}), 1);
  auto After = Row("SELECT * FROM CLIPS WHERE GUID = ?", {First.GUID});
  // The row is replaced under a new ID rather than updated in place.
  EXPECT_NE(After["ID"], Before.at("ID"));
  EXPECT_EQ(After["FILENAME"], "retake");
  EXPECT_EQ(After["HASH"], BytesMD5(Again.Clip));
  // The new duration of 100 frames gives out point 99.
  EXPECT_EQ(Row("SELECT OUTPOINT, CLIPID FROM SUBCLIPS WHERE GUID = ?", {First.GUID})["OUTPOINT"], "99");
  EXPECT_EQ(Row("SELECT CLIPID FROM SUBCLIPS WHERE GUID = ?", {First.GUID})["CLIPID"], After["ID"]);
  // The other subclip of the clip follows the new ID instead of pointing at none.
  EXPECT_EQ(Row("SELECT CLIPID FROM SUBCLIPS WHERE GUID = ?", {Secondary})["CLIPID"], After["ID"]);
}

TEST_F(IngestTest, PrepareForAnExistingFileSkipsTheClipAndAnUnpreparedClipClosesTheConnection) {
  TUpload U;
  U.GUID = NewGUIDText();
  U.Clip = "abc";
  Upload(U);
  auto Prepared = Prepare(Incoder, U.GUID, U.FileName, U.Ext);
  ASSERT_TRUE(Prepared);
  // result is still "1", but sendclip is empty because the file already exists.
  EXPECT_EQ(ElementText(*Prepared, "result"), "1");
  EXPECT_EQ(ElementText(*Prepared, "sendclip"), "");
  U.Clip = "changed";
  // The server may close the connection before the client has written all of the packet, so the send itself
  // may fail; what counts is that the connection ends and the file stays as it was.
  Incoder.Send(RXClipPacket(U));
  // The connection ends because the clip was sent without being asked for.
  EXPECT_TRUE(Incoder.WaitClosed(10000));
  EXPECT_EQ(ReadWholeFile(ClipMediaPath(Root(), U.GUID, U.FileName, U.Ext)), "abc");
}

TEST_F(IngestTest, SecondPrepareWhileAFileIsOpenIsRefused) {
  const std::string GUID = NewGUIDText();
  auto First = Prepare(Incoder, GUID, "one", "avi");
  ASSERT_TRUE(First);
  // sendclip "1" leaves a file open on this connection until an rxclip arrives.
  EXPECT_EQ(ElementText(*First, "sendclip"), "1");
  auto Second = Prepare(Incoder, NewGUIDText(), "two", "avi");
  ASSERT_TRUE(Second);
  // The second prepare comes before any rxclip, so it is refused with result 0.
  EXPECT_EQ(ElementText(*Second, "result"), "0");
}

TEST_F(IngestTest, StreamCutShortRegistersNothingAndLeavesThePartialFile) {
  TUpload U;
  U.GUID = NewGUIDText();
  U.Clip = RandomBytes(2 * 1024 * 1024, 7);
  U.Thumb = "thumb";
  auto Prepared = Prepare(Incoder, U.GUID, U.FileName, U.Ext);
  ASSERT_TRUE(Prepared);
  ASSERT_EQ(ElementText(*Prepared, "sendclip"), "1");
  // The sender announces 4 MiB, sends 2 MiB and dies.
  EXPECT_FALSE(Incoder.Send(RXClipPacket(U, std::make_unique<TShortStream>(U.Clip, 4 * 1024 * 1024))));
  // A fresh connection is used for the checks below, so none of them depend on the connection that
  // sent the broken packet.
  TTestClient Other;
  ASSERT_TRUE(Other.Connect(Fixture->Port()));
  ASSERT_TRUE(Other.Login("incoder"));
  const std::string Media = ClipMediaPath(Root(), U.GUID, U.FileName, U.Ext);
  // The server notices the broken stream when its read fails; the partial file then stops growing.
  for (int I = 0; I < 100 && Server().FindModule<TIngestCommands>()->IncomingStatus().Count() > 0; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Settle(Other));
  EXPECT_FALSE(Browser.Next("change", 1000));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPS WHERE GUID = ?", {U.GUID}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SUBCLIPS WHERE GUID = ?", {U.GUID}), 0);
  const std::string Partial = ReadWholeFile(Media);
  EXPECT_LE(Partial.size(), U.Clip.size());
  // The partial file holds a prefix of the bytes that were sent.
  EXPECT_TRUE(U.Clip.compare(0, Partial.size(), Partial) == 0);
  // The thumbnail follows the clip in the packet, so it was never written.
  EXPECT_FALSE(fs::exists(Root() + "Thumbnails/" + U.GUID.substr(0, 1) + "/" + U.GUID + ".thumb"));

  auto Again = Prepare(Other, U.GUID, U.FileName, U.Ext);
  ASSERT_TRUE(Again);
  // The partial file counts as an existing file, so the server does not ask for the clip again.
  EXPECT_EQ(ElementText(*Again, "result"), "1");
  EXPECT_EQ(ElementText(*Again, "sendclip"), "");
}

// Worked cases: 150 é is 300 bytes, and cutting at 150 bytes keeps 75 é. 149 x plus é is 151
// bytes, and keeping é would reach 151 bytes, so it is dropped, leaving 149 bytes. 148 x, then €,
// then y: € would end at byte 151, so 148 x remain. 147 x, then €, then y: 147 plus 3 is exactly
// 150, so € stays.
TEST(RecallIDCutTest, CutsTo150CharactersThen150BytesBetweenCharacters) {
  const std::string E = "\xC3\xA9";         // é, two bytes
  const std::string Euro = "\xE2\x82\xAC";  // €, three bytes
  struct TCase {
    std::string In;
    std::string Out;
  } Cases[] = {
      {"", ""},
      {"A1", "A1"},
      {std::string(200, 'x'), std::string(150, 'x')},
      {std::string(150, 'x'), std::string(150, 'x')},
      {[&] {
         std::string S;
         for (int I = 0; I < 150; ++I) S += E;
         return S;
       }(),
       [&] {
         std::string S;
         for (int I = 0; I < 75; ++I) S += E;
         return S;
       }()},
      {std::string(149, 'x') + E, std::string(149, 'x')},
      {std::string(148, 'x') + Euro + "y", std::string(148, 'x')},
      {std::string(147, 'x') + Euro + "y", std::string(147, 'x') + Euro},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(CutRecallID(C.In), C.Out) << C.In.size();
    // Whatever the input, the result never exceeds 150 bytes.
    EXPECT_LE(CutRecallID(C.In).size(), 150u);
  }
}

TEST_F(IngestTest, RecallIDsAreStoredCutTo150CharactersAnd150Bytes) {
  std::string TwoByte;
  for (int I = 0; I < 150; ++I) TwoByte += "\xC3\xA9";
  const std::pair<std::string, std::string> Cases[] = {
      {std::string(200, 'R'), std::string(150, 'R')},
      {TwoByte, TwoByte.substr(0, 150)},
  };
  for (const auto& [Sent, Stored] : Cases) {
    TUpload U;
    U.GUID = NewGUIDText();
    U.Clip = "x";
    U.RecallID = Sent;
    U.HasRecallID = true;
    Upload(U);
    EXPECT_EQ(Row("SELECT RECID FROM SUBCLIPS WHERE GUID = ?", {U.GUID})["RECID"], Stored);
  }
}

TEST_F(IngestTest, DuplicateRecallIDIsResolvedByTheServerMode) {
  TServerInfo Info = Server().ServerInfo();
  // The server's settings are kept so they can be restored after mode 2 is tried.
  const TServerInfo Saved = Info;

  // Mode 0: the older clip only loses its recall ID.
  TUpload Old;
  Old.GUID = NewGUIDText();
  Old.Clip = "old";
  Old.RecallID = "DUP-0";
  Old.HasRecallID = true;
  Upload(Old);
  TUpload New = Old;
  New.GUID = NewGUIDText();
  // Same recall ID, new GUID.
  Upload(New);
  EXPECT_EQ(Row("SELECT RECID FROM SUBCLIPS WHERE GUID = ?", {Old.GUID})["RECID"], "");
  EXPECT_EQ(Row("SELECT RECID FROM SUBCLIPS WHERE GUID = ?", {New.GUID})["RECID"], "DUP-0");
  EXPECT_EQ(Row("SELECT DELETED FROM CLIPS WHERE GUID = ?", {Old.GUID})["DELETED"], "0");

  // Mode 2: the older clip goes, files and all, announced after the new clip.
  Info.DuplicateRecallMode = 2;
  Server().SetServerInfo(Info);
  Old.GUID = NewGUIDText();
  Old.RecallID = "DUP-2";
  Old.Thumb = "t";
  Upload(Old);
  // Drains the pending notifications, so that the next two read come from the second upload alone.
  while (Browser.Next("change", 500)) {
  }
  New = Old;
  New.GUID = NewGUIDText();
  Upload(New);
  // Restored before the assertions, so that an early return from a failing ASSERT does not leave
  // later tests in mode 2.
  Server().SetServerInfo(Saved);
  auto First = Browser.Next("change", 5000);
  auto Second = Browser.Next("change", 5000);
  ASSERT_TRUE(First && Second);
  EXPECT_EQ(ElementText(*First, "type"), "newclip");
  EXPECT_EQ(ElementText(*Second, "type"), "delclip");
  EXPECT_EQ(ElementText(*Second, "param1"), Old.GUID);
  // The delclip notification carries the old GUID as both param1 and param2.
  EXPECT_EQ(ElementText(*Second, "param2"), Old.GUID);
  auto Gone = Row("SELECT DELETED, SCLIPCOUNT FROM CLIPS WHERE GUID = ?", {Old.GUID});
  // The older clip is marked deleted with no live subclips, and its media and thumbnail files are
  // removed.
  EXPECT_EQ(Gone["DELETED"], "1");
  EXPECT_EQ(Gone["SCLIPCOUNT"], "0");
  EXPECT_EQ(Row("SELECT SDELETED FROM SUBCLIPS WHERE GUID = ?", {Old.GUID})["SDELETED"], "1");
  EXPECT_FALSE(fs::exists(ClipMediaPath(Root(), Old.GUID, Old.FileName, Old.Ext)));
  EXPECT_FALSE(fs::exists(Root() + "Thumbnails/" + Old.GUID.substr(0, 1) + "/" + Old.GUID + ".thumb"));
  EXPECT_TRUE(fs::exists(ClipMediaPath(Root(), New.GUID, New.FileName, New.Ext)));
}

TEST_F(IngestTest, RegClipRegistersAFileTheClientWrote) {
  auto P = TXMLClient::CreatePacket("newclip");
  P->Data().WriteElement("filename", "Studio");
  P->Data().WriteElement("ext", "mov");
  auto Info = Incoder.Request(std::move(P), "newclipinfo");
  ASSERT_TRUE(Info);
  const std::string GUID = ElementText(*Info, "guid");
  const std::string Bytes = RandomBytes(300000, 8);
  // The client writes the media itself into the storage folder, under the name the newclip reply
  // gave it.
  ASSERT_TRUE(WriteWholeFile(ElementText(*Info, "storagefolder") + ElementText(*Info, "filename"), Bytes));

  auto Reg = TXMLClient::CreatePacket("regclip");
  TXMLUnicode& Xml = Reg->Data();
  Xml.CreateElement("clip");
  // The root is sent without its trailing slash and is still accepted.
  Xml.WriteElement("rootfolder", StripTrailingSlashes(ElementText(*Info, "rootfolder")));
  Xml.WriteElement("guid", GUID);
  Xml.WriteElement("name", "Studio shot");
  Xml.WriteElement("recid", "ST-1");
  Xml.WriteElement("noexp", false);
  // The expiry is sent day first and is stored as year-month-day, as checked below.
  Xml.WriteElement("expires", "24-12-2030 18:30:00");
  Xml.WriteElement("filename", "Studio");
  Xml.WriteElement("ext", "mov");
  Xml.WriteElement("duration", 50);
  Xml.WriteElement("framerate", 50);
  // framediv 0 is stored as 1. The 50 frames at 50 per second give the 1 second checked as
  // DURSECS.
  Xml.WriteElement("framediv", 0);
  Xml.WriteElement("project", "News");
  Xml.CloseElement();
  // The attached stream becomes the clip's thumbnail.
  Reg->AddStream(std::make_unique<TMemoryStream>("png"));
  auto Result = Incoder.Request(std::move(Reg), "msg", 20000);
  ASSERT_TRUE(Result);
  EXPECT_EQ(ElementText(*Result, "success"), "1");
  auto Change = Browser.Next("change", 10000);
  ASSERT_TRUE(Change);
  EXPECT_EQ(ElementText(*Change, "type"), "newclip");
  EXPECT_EQ(ElementText(*Change, "param1"), GUID);
  // param2 is empty here, even though recid ST-1 was sent.
  EXPECT_EQ(ElementText(*Change, "param2"), "");
  EXPECT_EQ(ElementText(*Change, "param3"), "News");
  ASSERT_TRUE(Settle(Incoder));

  auto Clip = Row("SELECT * FROM CLIPS WHERE GUID = ?", {GUID});
  ASSERT_FALSE(Clip.empty());
  EXPECT_EQ(Clip["HASH"], BytesMD5(Bytes));
  EXPECT_EQ(Clip["FRAMEDIV"], "1");
  EXPECT_EQ(Clip["BITDEPTH"], "32");
  auto Sub = Row("SELECT * FROM SUBCLIPS WHERE GUID = ?", {GUID});
  EXPECT_EQ(Sub["NAME"], "Studio shot");
  EXPECT_EQ(Sub["RECID"], "ST-1");
  EXPECT_EQ(Sub["EXPIRES"], "2030-12-24 18:30:00");
  EXPECT_NEAR(std::stod(Sub["DURSECS"]), 1.0, 1e-6);
  EXPECT_EQ(ReadWholeFile(ThumbnailFileName(Root(), GUID)), "png");

  // The same GUID again is a failed insert: logged, the first registration stays.
  auto Again = TXMLClient::CreatePacket("regclip");
  Again->Data().CreateElement("clip");
  Again->Data().WriteElement("rootfolder", Root());
  Again->Data().WriteElement("guid", GUID);
  Again->Data().WriteElement("filename", "Studio");
  Again->Data().WriteElement("ext", "mov");
  Again->Data().WriteElement("name", "other");
  Again->Data().CloseElement();
  Result = Incoder.Request(std::move(Again), "msg", 20000);
  ASSERT_TRUE(Result);
  // The reply still reports success "1"; the catalogue checks below are what show the first
  // registration stayed.
  EXPECT_EQ(ElementText(*Result, "success"), "1");
  ASSERT_TRUE(Settle(Incoder));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPS WHERE GUID = ?", {GUID}), 1);
  EXPECT_EQ(Row("SELECT \"NAME\" FROM SUBCLIPS WHERE GUID = ?", {GUID})["NAME"], "Studio shot");
}

TEST_F(IngestTest, RegClipWithoutItsFileFails) {
  auto Reg = TXMLClient::CreatePacket("regclip");
  Reg->Data().CreateElement("clip");
  Reg->Data().WriteElement("rootfolder", Root());
  Reg->Data().WriteElement("guid", NewGUIDText());
  Reg->Data().WriteElement("filename", "missing");
  Reg->Data().CloseElement();
  auto Result = Incoder.Request(std::move(Reg), "msg", 20000);
  ASSERT_TRUE(Result);
  EXPECT_EQ(ElementText(*Result, "success"), "0");
  // A registration whose media file does not exist fails with this message.
  EXPECT_EQ(ElementText(*Result, "message"), "Unable to open clip resource for registration.");
}

TEST_F(IngestTest, UpdateThumbReplacesTheThumbnailAndFrame) {
  TUpload U;
  U.GUID = NewGUIDText();
  U.Clip = "clip";
  U.Thumb = "first";
  Upload(U);
  auto P = TXMLClient::CreatePacket("updatethumb");
  P->Data().WriteElement("clipguid", "{" + U.GUID + "}");
  P->Data().WriteElement("thumbframe", 77);
  P->AddStream(std::make_unique<TMemoryStream>("second"));
  // updatethumb is sent without waiting for a reply, so Settle is what orders the checks after it.
  ASSERT_TRUE(Incoder.Send(std::move(P)));
  ASSERT_TRUE(Settle(Incoder));
  EXPECT_EQ(ReadWholeFile(ThumbnailFileName(Root(), U.GUID)), "second");
  EXPECT_EQ(Row("SELECT THUMBFRAME FROM CLIPS WHERE GUID = ?", {U.GUID})["THUMBFRAME"], "77");

  // Without a thumbnail nothing changes.
  P = TXMLClient::CreatePacket("updatethumb");
  P->Data().WriteElement("clipguid", "{" + U.GUID + "}");
  P->Data().WriteElement("thumbframe", 5);
  ASSERT_TRUE(Incoder.Send(std::move(P)));
  ASSERT_TRUE(Settle(Incoder));
  // The frame stays 77 because no thumbnail stream was attached.
  EXPECT_EQ(Row("SELECT THUMBFRAME FROM CLIPS WHERE GUID = ?", {U.GUID})["THUMBFRAME"], "77");
}

TEST_F(IngestTest, RegenHashRecomputesTheDigestAndAnnouncesIt) {
  TUpload U;
  U.GUID = NewGUIDText();
  U.Clip = "original bytes";
  Upload(U);
  ASSERT_TRUE(Browser.Next("change", 10000));
  // The file is changed behind the server's back, so the stored hash is stale until regenhash
  // runs.
  ASSERT_TRUE(WriteWholeFile(ClipMediaPath(Root(), U.GUID, U.FileName, U.Ext), "repaired bytes"));
  TTestClient Manager;
  // regenhash is sent on the manager connection, not on the incoder one.
  ConnectManager(Manager);
  auto P = TXMLClient::CreatePacket("regenhash");
  P->Data().AddAttrib("guid", U.GUID);
  ASSERT_TRUE(Manager.Send(std::move(P)));
  auto Change = Browser.Next("change", 10000);
  ASSERT_TRUE(Change);
  EXPECT_EQ(ElementText(*Change, "type"), "updatedclip");
  EXPECT_EQ(ElementText(*Change, "param1"), U.GUID);
  EXPECT_EQ(Row("SELECT HASH FROM CLIPS WHERE GUID = ?", {U.GUID})["HASH"], BytesMD5("repaired bytes"));
}

TEST_F(IngestTest, IncomingStatusListsAnUploadInProgress) {
  TTestClient Manager;
  ConnectManager(Manager);

  TUpload U;
  U.GUID = NewGUIDText();
  U.FileName = "slow";
  auto Prepared = Prepare(Incoder, U.GUID, U.FileName, U.Ext);
  ASSERT_TRUE(Prepared);
  // 3 MiB that pause after 1 MiB, so the upload stays in progress while the status is requested.
  auto Gated = std::make_unique<TGatedStream>(3 * 1024 * 1024, 1024 * 1024);
  TGatedStream* Gate = Gated.get();
  auto Packet = RXClipPacket(U, std::move(Gated));
  // Send blocks while the gate is closed, so it runs on its own thread.
  std::thread Sender([&] { Incoder.Send(std::move(Packet)); });

  std::unique_ptr<TXMLPacket> Status;
  // Polls up to 50 times at 100 ms until some bytes of the file are reported as received.
  for (int I = 0; I < 50; ++I) {
    Status = Manager.Request(TXMLClient::CreatePacket("getincomingstatus"), "instatus");
    ASSERT_TRUE(Status);
    Status->Data().SetRoot();
    // On success the cursor is left on the file element, and the attribute reads below use it.
    if (Status->Data().MoveTo("files") && Status->Data().MoveTo("file") &&
        Status->Data().GetAttrib("rx").AsInt64(0) > 0)
      break;
    Status.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Opened before the join, since the sender cannot finish while the gate is closed.
  Gate->Open();
  Sender.join();
  ASSERT_TRUE(Status);
  TXMLUnicode& Xml = Status->Data();
  EXPECT_EQ(Xml.GetAttrib("name").AsString(""), "slow");
  EXPECT_EQ(Xml.GetAttrib("sz").AsInt64(0), 3 * 1024 * 1024);
  EXPECT_GT(Xml.GetAttrib("rx").AsInt64(0), 0);
  EXPECT_EQ(Xml.GetAttrib("src").AsString(""), "127.0.0.1");
  ASSERT_TRUE(Settle(Incoder));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPS WHERE GUID = ?", {U.GUID}), 1);
  Status = Manager.Request(TXMLClient::CreatePacket("getincomingstatus"), "instatus");
  ASSERT_TRUE(Status);
  Status->Data().SetRoot();
  ASSERT_TRUE(Status->Data().MoveTo("files"));
  // After completion the files element has no file child.
  EXPECT_FALSE(Status->Data().MoveTo("file"));
}

// --- Requests that try to steer a path: each is refused and leaves the storage folder as it was.

TEST_F(IngestTest, RXPrepareRefusesBadGUIDsAndNames) {
  const std::vector<std::string> Before = FilesUnder(Root());
  const std::string Good = NewGUIDText();
  // Each case puts a path or an invalid value into one field. The GUID's length is kept in the
  // first case.
  const struct {
    std::string GUID, FileName, Ext;
  } Cases[] = {
      {"../../../../tmp/x-0000-0000-0000-000000000000", "a", "b"},
      {"not-a-guid", "a", "b"},
      {Good, "../escape", "avi"},
      {Good, "a/b", "avi"},
      {Good, "a\\b", "avi"},
      {Good, "..", "avi"},
      {Good, ".", "avi"},
      {Good, "name", "x/../../y"},
      {Good, "name", ".."},
      {Good, std::string("nul\0byte", 8), "avi"},
  };
  for (const auto& C : Cases) {
    auto Reply = Prepare(Incoder, C.GUID, C.FileName, C.Ext);
    ASSERT_TRUE(Reply);
    EXPECT_EQ(ElementText(*Reply, "result"), "0") << C.GUID << " " << C.FileName << " " << C.Ext;
    EXPECT_EQ(ElementText(*Reply, "sendclip"), "");
  }
  // Nothing was created anywhere under the storage folder.
  EXPECT_EQ(FilesUnder(Root()), Before);
  EXPECT_FALSE(fs::exists(Root() + "Clips/" + Good.substr(0, 1) + "/name-" + Good));
}

TEST_F(IngestTest, NewClipRefusesAPathInTheName) {
  const std::vector<std::string> Before = FilesUnder(Root());
  auto P = TXMLClient::CreatePacket("newclip");
  P->Data().WriteElement("filename", "../../evil");
  // A refused newclip answers with "msg" instead of newclipinfo.
  auto Reply = Incoder.Request(std::move(P), "msg");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "success"), "0");
  EXPECT_EQ(FilesUnder(Root()), Before);
}

TEST_F(IngestTest, RXClipWithABadGUIDOrAnotherFileThanPreparedClosesTheConnection) {
  const std::vector<std::string> Before = FilesUnder(Root());
  TUpload Bad;
  Bad.GUID = "../../../etc/passwd-0000-0000-000000";
  Bad.Clip = "data";
  Bad.Thumb = "thumb";
  // This case carries no rxprepare, only a GUID that is not valid.
  Incoder.Send(RXClipPacket(Bad));  // the server may close before the last bytes are out
  EXPECT_TRUE(Incoder.WaitClosed(10000));

  TTestClient Second;
  ASSERT_TRUE(Second.Connect(Fixture->Port()));
  ASSERT_TRUE(Second.Login("incoder"));
  TUpload U;
  U.GUID = NewGUIDText();
  U.Clip = "data";
  auto Prepared = Prepare(Second, U.GUID, "prepared", "avi");
  ASSERT_TRUE(Prepared);
  ASSERT_EQ(ElementText(*Prepared, "sendclip"), "1");
  // The clip names another file than the one prepared, so the connection is closed.
  U.FileName = "other";
  Second.Send(RXClipPacket(U));  // the server may close before the whole packet is written
  EXPECT_TRUE(Second.WaitClosed(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPS WHERE GUID = ?", {U.GUID}), 0);
  // Only the prepared (empty) file exists.
  auto After = FilesUnder(Root());
  // The one new file is the empty one created by the prepare.
  ASSERT_EQ(After.size(), Before.size() + 1);
  EXPECT_EQ(fs::file_size(ClipMediaPath(Root(), U.GUID, "prepared", "avi")), 0u);
}

TEST_F(IngestTest, RXProxyUpdateThumbAndRegenHashRefuseBadGUIDs) {
  const std::vector<std::string> Before = FilesUnder(Root());
  const std::string Bad = "{../../../../tmp/evil-0000-0000-00000000}";
  auto Thumb = TXMLClient::CreatePacket("updatethumb");
  Thumb->Data().WriteElement("clipguid", Bad);
  Thumb->AddStream(std::make_unique<TMemoryStream>("x"));
  // updatethumb and regenhash send no reply, so Settle is what shows they were handled. The
  // absence of any notification afterwards shows they changed nothing.
  ASSERT_TRUE(Incoder.Send(std::move(Thumb)));
  TTestClient Manager;
  ConnectManager(Manager);
  for (const char* GUID :
       {"../../etc/passwd", "../../../../../../../../../../../../../../../../etc/passwd"}) {
    auto Hash = TXMLClient::CreatePacket("regenhash");
    Hash->Data().AddAttrib("guid", GUID);
    ASSERT_TRUE(Manager.Send(std::move(Hash)));
  }
  ASSERT_TRUE(Settle(Incoder));
  ASSERT_TRUE(Settle(Manager));
  EXPECT_FALSE(Browser.Next("change", 500));

  auto Proxy = TXMLClient::CreatePacket("rxproxy");
  Proxy->Data().AddAttrib("clipguid", Bad);
  Proxy->Data().WriteElement("filename", "p");
  Proxy->AddStreamingStream(std::make_unique<TMemoryStream>("proxy"));
  Incoder.Send(std::move(Proxy));  // the server may close before the last bytes are out
  // rxproxy with a bad GUID ends the connection.
  EXPECT_TRUE(Incoder.WaitClosed(10000));
  EXPECT_EQ(FilesUnder(Root()), Before);
}

TEST_F(IngestTest, RegClipRefusesRootsOutsideTheStorageFolder) {
  const std::vector<std::string> Before = FilesUnder(Root());
  TTempDir Outside;
  const std::string GUID = NewGUIDText();
  const std::string Name = "secret";
  // The outside folder follows the storage layout, so that the cases below differ from a valid
  // registration only in where the path leads.
  const std::string OutsideFolder = Outside.Path() + "/Clips/" + GUID.substr(0, 1) + "/";
  ASSERT_TRUE(ForceFolder(OutsideFolder));
  ASSERT_TRUE(WriteWholeFile(OutsideFolder + Name + "-" + GUID + ".mov", "outside"));
  // A link inside the storage folder that leads out of it.
  const std::string Link = Root() + "linked";
  // A link inside the storage folder that points to the outside folder.
  fs::create_directory_symlink(Outside.Path(), Link);
  const struct {
    std::string RootFolder, GUID, FileName;
  } Cases[] = {
      {Outside.Path(), GUID, Name},
      {Root() + "../../" + fs::path(Outside.Path()).filename().string(), GUID, Name},
      {Link, GUID, Name},
      {Root(), "../" + GUID.substr(3), Name},
      {Root(), GUID, "../" + Name},
      {"", GUID, Name},
  };
  for (const auto& C : Cases) {
    auto Reg = TXMLClient::CreatePacket("regclip");
    Reg->Data().CreateElement("clip");
    Reg->Data().WriteElement("rootfolder", C.RootFolder);
    Reg->Data().WriteElement("guid", C.GUID);
    Reg->Data().WriteElement("filename", C.FileName);
    Reg->Data().WriteElement("ext", "mov");
    Reg->Data().CloseElement();
    Reg->AddStream(std::make_unique<TMemoryStream>("thumb"));
    auto Result = Incoder.Request(std::move(Reg), "msg", 20000);
    ASSERT_TRUE(Result);
    EXPECT_EQ(ElementText(*Result, "success"), "0") << C.RootFolder << " " << C.GUID << " " << C.FileName;
    EXPECT_EQ(ElementText(*Result, "message"), "Unable to open clip resource for registration.");
  }
  // Removed before the final snapshot, which must match the one taken at the start.
  fs::remove(Link);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPS WHERE GUID = ?", {GUID}), 0);
  EXPECT_FALSE(Browser.Next("change", 300));
  EXPECT_EQ(FilesUnder(Root()), Before);
}

TEST_F(IngestTest, AnUploadThatPausesLongerThanTheIdleTimeoutIsNotCut) {
  struct TShortTimeout {
    // Sets a 1 second idle limit, checked every 100 ms, for this test only. The destructor
    // restores 60000 and 1000 even when an assertion returns early.
    explicit TShortTimeout(TXMLServer& Server) : FServer(Server) {
      FServer.SetClientTimeoutValue(1000);
      FServer.SetTimeoutCheckInterval(100);
    }
    ~TShortTimeout() {
      FServer.SetClientTimeoutValue(60000);
      FServer.SetTimeoutCheckInterval(1000);
    }
    TXMLServer& FServer;
  } ShortTimeout(Server().XMLServer());
  TTestClient Slow;
  ASSERT_TRUE(Slow.Connect(Fixture->Port()));
  ASSERT_TRUE(Slow.Login("incoder"));

  TUpload U;
  U.GUID = NewGUIDText();
  auto Prepared = Prepare(Slow, U.GUID, U.FileName, U.Ext);
  ASSERT_TRUE(Prepared);
  ASSERT_EQ(ElementText(*Prepared, "sendclip"), "1");
  // 2 MiB that pause after 512 KiB.
  auto Gated = std::make_unique<TGatedStream>(2 * 1024 * 1024, 512 * 1024);
  TGatedStream* Gate = Gated.get();
  auto Packet = RXClipPacket(U, std::move(Gated));
  std::thread Sender([&] { Slow.Send(std::move(Packet)); });
  // Silent for well over the idle limit in the middle of the stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Gate->Open();
  Sender.join();
  ASSERT_TRUE(Settle(Slow));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM CLIPS WHERE GUID = ?", {U.GUID}), 1);
  // The full 2 MiB arrived, and the clip was registered despite the pause.
  EXPECT_EQ(fs::file_size(ClipMediaPath(Root(), U.GUID, U.FileName, U.Ext)), 2u * 1024 * 1024);
}
