// Replication between real server processes on loopback: what arrives, what follows, what is held back, and
// how transfers cut off by a crash on either side resume.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "lmAdminSupport.h"
#include "lmSecrets.h"
#include "lmServerProcess.h"
#include "lmServerRights.h"
#include "lmStorage.h"
#include "lmvTestCerts.h"
#include "qnHash.h"
#include "qnTLS.h"
#include "qnTools.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t MiB = 1024 * 1024;

bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = 60s) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int64_t FileSize(const std::string& Path) {
  std::error_code Code;
  const auto Size = fs::file_size(Path, Code);
  return Code ? -1 : static_cast<int64_t>(Size);
}

// A file of random bytes (the same Seed gives the same bytes).
std::string WriteRandomFile(const TTempDir& Dir, const std::string& Name, int64_t Size, uint32_t Seed) {
  const std::string Path = Dir.File(Name);
  std::mt19937_64 Random(Seed);
  std::vector<uint64_t> Block(MiB / 8);
  TFileStream File;
  EXPECT_TRUE(File.Open(Path, fmCreate));
  for (int64_t Done = 0; Done < Size;) {
    for (auto& Word : Block) Word = Random();
    const int64_t Part = std::min<int64_t>(Size - Done, MiB);
    File.Write(Block.data(), Part);
    Done += Part;
  }
  return Path;
}

std::string MediaPath(TServerProcess& Server, const std::string& GUID, const std::string& Name = "clip") {
  return ClipMediaPath(Server.StorageFolder(), GUID, Name, "avi");
}

// Forwards connections to a server, the direction towards it at a limited rate (0: unlimited), so that a
// transfer lasts long enough to be cut off in the middle. With a ReplyDelay, everything the server sends back
// once more than DelayAfter bytes went to it is held back that long: a server busy after a transfer.
class TThrottledRelay {
 public:
  TThrottledRelay(uint16_t TargetPort, int64_t BytesPerSecond, std::chrono::milliseconds ReplyDelay = 0ms,
                  int64_t DelayAfter = 0)
      : FTarget(TargetPort), FRate(BytesPerSecond), FReplyDelay(ReplyDelay), FDelayAfter(DelayAfter) {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address = Loopback(0);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
    ::listen(FListener, 8);
    socklen_t Length = sizeof(Address);
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
    FAcceptor = std::thread([this] { Accept(); });
  }
  ~TThrottledRelay() {
    FStop = true;
    ::shutdown(FListener, SHUT_RDWR);
    ::close(FListener);
    FAcceptor.join();
    std::lock_guard Guard(FLock);
    for (int Socket : FSockets) ::shutdown(Socket, SHUT_RDWR);
    for (auto& Pump : FPumps) Pump.join();
    for (int Socket : FSockets) ::close(Socket);
  }
  uint16_t Port() const { return FPort; }

 private:
  static sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Address;
  }
  void Accept() {
    while (!FStop) {
      const int Client = ::accept(FListener, nullptr, nullptr);
      if (Client < 0) return;
      const int Server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in Address = Loopback(FTarget);
      if (::connect(Server, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) {
        ::close(Client);
        ::close(Server);
        continue;
      }
      std::lock_guard Guard(FLock);
      FSockets.insert(FSockets.end(), {Client, Server});
      auto Forwarded = std::make_shared<std::atomic<int64_t>>(0);
      FPumps.emplace_back([this, Client, Server, Forwarded] { Pump(Client, Server, FRate, *Forwarded); });
      FPumps.emplace_back([this, Client, Server, Forwarded] {
        Pump(Server, Client, 0, *Forwarded, [this, Forwarded] {
          if (FReplyDelay > 0ms && Forwarded->load() > FDelayAfter) std::this_thread::sleep_for(FReplyDelay);
        });
      });
    }
  }
  // Copies From to To (at Rate bytes per second when Rate > 0), counting into Forwarded (the direction
  // towards the server) and calling BeforeSend before each piece; either side ending ends both.
  static void Pump(int From, int To, int64_t Rate, std::atomic<int64_t>& Forwarded,
                   const std::function<void()>& BeforeSend = {}) {
    std::vector<char> Buffer(64 * 1024);
    const auto Start = std::chrono::steady_clock::now();
    int64_t Total = 0;
    for (;;) {
      const ssize_t Got = ::recv(From, Buffer.data(), Buffer.size(), 0);
      if (Got <= 0) break;
      if (BeforeSend) BeforeSend();
      if (::send(To, Buffer.data(), static_cast<size_t>(Got), MSG_NOSIGNAL) != Got) break;
      Total += Got;
      if (!BeforeSend) Forwarded += Got;
      if (Rate > 0) std::this_thread::sleep_until(Start + std::chrono::microseconds(Total * 1000000 / Rate));
    }
    ::shutdown(From, SHUT_RDWR);
    ::shutdown(To, SHUT_RDWR);
  }

  const uint16_t FTarget;
  const int64_t FRate;
  const std::chrono::milliseconds FReplyDelay;
  const int64_t FDelayAfter;
  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::mutex FLock;
  std::vector<int> FSockets;        // guarded by FLock
  std::vector<std::thread> FPumps;  // guarded by FLock
};

// How the sending server reaches its sync servers in a test: every test of replication runs both ways.
enum TLinkKind { lkPlain, lkTLS };

std::string LinkKindName(const testing::TestParamInfo<TLinkKind>& Info) {
  return Info.param == lkTLS ? "OverTLS" : "Plain";
}

// The certificates of every test in this program: made once, they take a moment.
const TTestPKI& PKI() {
  static const TTestPKI Instance;
  return Instance;
}

// Two or three servers that start their first pass at once, each with a sync account "sync" for its peers.
// Over TLS each server also listens on a TLS port with the test CA's server certificate, trusts that CA for
// the receivers it sends to, presents the CA's client certificate, and takes sync logins over TLS only with a
// client certificate of that CA.
class TReplicationFixture : public testing::Test {
 protected:
  static constexpr const char* SyncPassword = "relay-me";

  virtual TLinkKind Kind() const = 0;
  bool OverTLS() const { return Kind() == lkTLS; }

  // A started server whose sync account holds Rights; Settings go over the defaults of the link kind.
  std::unique_ptr<TServerProcess> StartServer(uint32_t Rights = rbSync | rbDelete,
                                              const std::map<std::string, std::string>& Settings = {}) {
    auto Server = std::make_unique<TServerProcess>(
        std::initializer_list<std::pair<const std::string, std::string>>{{"SyncStartupDelaySeconds", "0"}});
    uint16_t TLSPort = 0;
    if (OverTLS()) {
      EXPECT_TRUE(PKI().Ok()) << PKI().Error();
      TLSPort = FindFreeTCPPort();
      for (const auto& [Name, Value] :
           std::map<std::string, std::string>{{"TLSPort", std::to_string(TLSPort)},
                                              {"TLSCertificateFile", PKI().Server.CertificateFile},
                                              {"TLSPrivateKeyFile", PKI().Server.PrivateKeyFile},
                                              {"TLSClientCAFile", PKI().CAFile()},
                                              {"TLSRequireClientCertForSync", "1"},
                                              {"TLSCAFile", PKI().CAFile()},
                                              {"TLSSyncCertificateFile", PKI().Client.CertificateFile},
                                              {"TLSSyncPrivateKeyFile", PKI().Client.PrivateKeyFile}})
        Server->SetSetting(Name, Value);
    }
    for (const auto& [Name, Value] : Settings) Server->SetSetting(Name, Value);
    if (const auto Port = Settings.find("TLSPort"); Port != Settings.end())
      TLSPort = std::stoi("0" + Port->second);
    EXPECT_TRUE(Server->Start()) << Server->LastError();
    if (TLSPort != 0) {
      EXPECT_TRUE(Server->WaitForLog(
          "Starting Vidarc TLS on TCP port " + std::to_string(TLSPort) + ": Success.", 10000))
          << Server->LogText();
      FTLSPorts[Server.get()] = TLSPort;
    }
    const TCommandResult Role = AddRole(Server->Port(), "Replication", Rights);
    EXPECT_EQ(Role.Failure, "");
    EXPECT_EQ(AddUser(Server->Port(), "sync", SyncPassword, {Role.Result}).Failure, "");
    return Server;
  }

  // The port another server replicates to Server on: its TLS port over TLS.
  uint16_t LinkPort(const TServerProcess& Server) const {
    const auto Found = FTLSPorts.find(&Server);
    return OverTLS() && Found != FTLSPorts.end() ? Found->second : Server.Port();
  }

  // Makes From push to To (through Port when given); the entry's ID. Over TLS the entry asks for TLS.
  int64_t Link(TServerProcess& From, uint16_t ToPort, TSyncServerEntry Entry = {}) {
    if (Entry.Name.empty()) Entry.Name = "peer-" + std::to_string(ToPort);
    Entry.Port = ToPort;
    Entry.Login = "sync";
    Entry.Password = SyncPassword;
    Entry.UseTLS = Entry.UseTLS || OverTLS();
    const TCommandResult Result = UpdateSyncServer(From.Port(), Entry);
    EXPECT_EQ(Result.Failure, "");
    return Result.Result;
  }

  // A connection to Server logged in as a sync client, as a sending server makes one: over TLS to its TLS
  // port, trusting the test CA and presenting its client certificate. Null when the login failed.
  std::unique_ptr<TTestClient> SyncPeer(TServerProcess& Server, const std::string& Login = "sync",
                                        const std::string& Password = SyncPassword) const {
    auto Client = std::make_unique<TTestClient>();
    if (OverTLS()) {
      std::string Error;
      auto Context = TTLSContext::NewClient({.CAFile = PKI().CAFile(),
                                             .CertificateFile = PKI().Client.CertificateFile,
                                             .PrivateKeyFile = PKI().Client.PrivateKeyFile},
                                            Error);
      EXPECT_TRUE(Context) << Error;
      Client->Connection().SetTLS(Context);
    }
    if (!Client->Connect(LinkPort(Server))) return nullptr;
    auto Reply = Client->Login("sync", Login, Password, rbSync);
    if (!Reply || ElementText(*Reply, "success") != "1") return nullptr;
    return Client;
  }

  // A manager of Server, logged in as the built-in administrator.
  static std::unique_ptr<TTestClient> Manager(TServerProcess& Server) { return ConnectAs(Server.Port()); }

  static bool UpdateSubclip(TServerProcess& Server, const std::map<std::string, std::string>& Record,
                            const std::string& Name, const std::vector<std::string>& Tracks = {}) {
    auto Client = Manager(Server);
    if (!Client) return false;
    auto Packet = TXMLClient::CreatePacket("updatesclip");
    TXMLUnicode& Xml = Packet->Data();
    Xml.AddAttrib("id", Record.at("@id"));
    Xml.AddAttrib("cid", Record.at("@cid"));
    Xml.AddAttrib("guid", Record.at("@guid"));
    Xml.WriteElement("name", Name);
    Xml.WriteElement("recid", Record.at("recid"));
    Xml.WriteElement("project", Record.at("project"));
    Xml.WriteElement("inp", Record.at("inp"));
    Xml.WriteElement("outp", Record.at("outp"));
    if (!Tracks.empty()) {
      Xml.CreateElement("eventtracks");
      for (const std::string& Track : Tracks) {
        Xml.CreateElement("track");
        Xml.AddAttrib("guid", Track);
        Xml.CloseElement();
      }
      Xml.CloseElement();
    }
    auto Reply = Client->Request(std::move(Packet), "msg");
    return Reply && ElementText(*Reply, "success") == "1";
  }

  // The sync ID Receiver holds for Sender, asked as Sender's replication would ask it.
  int64_t ConfirmedChange(TServerProcess& Receiver, TServerProcess& Sender) const {
    auto Client = SyncPeer(Receiver);
    if (!Client) return -1;
    auto Request = TXMLClient::CreatePacket("reqsyncid", FetchServerGUID(Sender.Port()));
    Request->Data().WriteElement("dupid", false);
    auto Reply = Client->Request(std::move(Request), "syncid");
    return Reply ? std::stoll("0" + ElementText(*Reply, "id")) : -1;
  }

  // The newest change number of each subclip GUID in Server's change log, read from its catalogue file with
  // the database tool while the server is stopped (it is started again); -1 for one without a change.
  static std::vector<int64_t> NewestChanges(TServerProcess& Server, const std::vector<std::string>& GUIDs) {
    Server.Stop();
    TTempDir Dir;
    std::string Script = "SET HEADING OFF;\n";
    for (const std::string& GUID : GUIDs)
      Script +=
          "SELECT 'change=' || COALESCE(MAX(C.ID), -1) FROM CHANGELOG C JOIN SUBCLIPS S ON S.ID=C.SCLIPID "
          "WHERE C.CHANGETYPE=0 AND UPPER(S.GUID)=UPPER('" +
          GUID + "');\n";
    EXPECT_TRUE(WriteWholeFile(Dir.File("changes.sql"), Script));
    const std::string Command = "isql-fb -q -user SYSDBA -ch UTF8 -i " + Dir.File("changes.sql") + " " +
                                Server.DataFolder() + "database/Vidarc.FDB 2>&1";
    std::string Output;
    if (FILE* Tool = ::popen(Command.c_str(), "r")) {
      char Buffer[4096];
      for (size_t Got; (Got = std::fread(Buffer, 1, sizeof Buffer, Tool)) > 0;) Output.append(Buffer, Got);
      ::pclose(Tool);
    }
    std::vector<int64_t> Result;
    for (size_t At = Output.find("change="); At != std::string::npos; At = Output.find("change=", At + 1))
      Result.push_back(std::stoll(Output.substr(At + 7)));
    EXPECT_EQ(Result.size(), GUIDs.size()) << Output;
    EXPECT_TRUE(Server.Start()) << Server.LastError();
    return Result;
  }

  // The "failing" count of Server's "getsyncstatus" answer; -1 without an answer.
  static int64_t FailingItems(TServerProcess& Server) {
    auto Client = Manager(Server);
    auto Reply = Client ? Client->Request(TXMLClient::CreatePacket("getsyncstatus"), "syncstatus") : nullptr;
    TXMLElement* Status = Reply ? Reply->Data().Root()->ByName("status") : nullptr;
    TXMLElement* Failing = Status ? Status->ByName("failing") : nullptr;
    return Failing ? Failing->Text().AsInt64(-1) : -1;
  }

  // A "clipsync" record (or, as Type, the "checksync" that goes before it with the same fields) as a sending
  // server builds it, for a clip of FileName.avi.
  static std::unique_ptr<TXMLPacket> ClipSyncRecord(const std::string& GUID, const std::string& Hash,
                                                    int64_t Size, bool Deleted,
                                                    const std::string& Type = "clipsync") {
    auto Packet = TXMLClient::CreatePacket(Type);
    TXMLUnicode& Xml = Packet->Data();
    Xml.AddAttrib("guid", GUID);
    Xml.AddAttrib("cguid", GUID);
    Xml.WriteElement("filename", "clip");
    Xml.WriteElement("fileext", "avi");
    Xml.WriteElement("hash", Hash);
    Xml.WriteElement("size", Size);
    Xml.WriteElement("name", "record");
    Xml.WriteElement("deleted", Deleted ? 1 : 0);
    return Packet;
  }

  TTempDir FFiles;
  std::map<const TServerProcess*, uint16_t> FTLSPorts;  // of the servers started over TLS
};

class ReplicationTest : public TReplicationFixture, public testing::WithParamInterface<TLinkKind> {
 protected:
  TLinkKind Kind() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothLinks, ReplicationTest, testing::Values(lkPlain, lkTLS), LinkKindName);

TEST_P(ReplicationTest, ClipArrivesByteExactAndItsChangesAndDeletionFollow) {
  auto A = StartServer();
  auto B = StartServer();
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "media.avi", 3 * MiB + 17, 1);
  Upload.ProxyFile = WriteRandomFile(FFiles, "proxy.webm", 300 * 1024 + 5, 2);
  Upload.Thumbnail = std::string(5000, 't');
  Upload.FlipBook = std::string(70000, 'f');
  Upload.RecallID = "R-100";
  Upload.Project = "News";
  std::string Error;
  const std::string GUID = UploadClip(A->Port(), Upload, &Error);
  ASSERT_FALSE(GUID.empty()) << Error;

  // A second subclip with a recall ID and an event track, made on A before B is linked.
  auto Admin = Manager(*A);
  ASSERT_TRUE(Admin);
  const std::string TrackGUID = NewCatalogueGUID();
  auto Track = TXMLClient::CreatePacket("updateeventtrack");
  Track->Data().AddAttrib("newtrack", true);
  Track->Data().CreateElement("track");
  Track->Data().WriteElement("id", 0);
  Track->Data().WriteElement("guid", TrackGUID);
  Track->Data().WriteElement("name", "Lower third");
  Track->Data().WriteElement("desc", "Ü-Titel");
  Track->Data().WriteElement("deleted", 0);
  Track->Data().WriteElementBase64("data", "<events><e t=\"12\"/></events>");
  Track->Data().CloseElement();
  ASSERT_EQ(SendAndParseResult(*Admin, std::move(Track)).Failure, "");
  auto Primary = FetchClipRecord(A->Port(), GUID);
  auto Add =
      MakePacket("addsclip", {{"name", "Zweiter Teil"}, {"recid", "R-101"}, {"inp", "10"}, {"outp", "90"}});
  Add->Data().AddAttrib("cid", Primary.at("@cid"));
  Add->Data().AddAttrib("cguid", GUID);
  auto Added = Admin->Request(std::move(Add), "msg");
  ASSERT_TRUE(Added);
  const std::string SubGUID = ElementText(*Added, "GUID");
  auto Secondary = FetchClipRecord(A->Port(), SubGUID);
  ASSERT_TRUE(UpdateSubclip(*A, Secondary, "Zweiter Teil", {TrackGUID}));

  const int64_t EntryID = Link(*A, LinkPort(*B));
  ASSERT_TRUE(B->WaitForLog("File received successfully: ", 60000)) << B->LogText();
  ASSERT_TRUE(WaitUntil([&] { return !FetchClipRecord(B->Port(), SubGUID)["eventtracks"].empty(); }))
      << A->LogText() << B->LogText();
  EXPECT_EQ(ReadWholeFile(MediaPath(*B, GUID)), ReadWholeFile(Upload.MediaFile));
  const std::string RootA = A->StorageFolder();
  const std::string RootB = B->StorageFolder();
  EXPECT_EQ(ReadWholeFile(ProxyFileName(RootB, GUID)), ReadWholeFile(Upload.ProxyFile));
  EXPECT_EQ(ReadWholeFile(ThumbnailFileName(RootB, GUID)), Upload.Thumbnail);
  EXPECT_EQ(ReadWholeFile(FlipBookFileName(RootB, GUID)), Upload.FlipBook);
  for (const std::string& Sub : {GUID, SubGUID}) {
    auto Here = FetchClipRecord(A->Port(), Sub);
    auto There = FetchClipRecord(B->Port(), Sub);
    for (const char* Field :
         {"name", "recid", "project", "inp", "outp", "hash", "size", "filename", "fileext", "eventtracks",
          "vol", "dursecs", "sadded", "noexp", "@cguid", "codec"})
      EXPECT_EQ(There[Field], Here[Field]) << Sub << " " << Field;
  }
  EXPECT_EQ(FetchClipRecord(B->Port(), SubGUID)["eventtracks"], TrackGUID);
  // The temporary files of the reception are gone.
  EXPECT_TRUE(fs::is_empty(RootB + "Temp"));

  // Five changes while the peer is switched off travel as one.
  TSyncServerEntry Off;
  Off.ID = EntryID;
  Off.Enabled = false;
  Link(*A, LinkPort(*B), Off);
  const size_t SentBefore = A->CountLog(" Synchronizing clip: ");
  for (int I = 1; I <= 5; ++I)
    ASSERT_TRUE(UpdateSubclip(*A, Secondary, "Fassung " + std::to_string(I), {TrackGUID}));
  TSyncServerEntry On;
  On.ID = EntryID;
  Link(*A, LinkPort(*B), On);
  ASSERT_TRUE(WaitUntil([&] { return FetchClipRecord(B->Port(), SubGUID)["name"] == "Fassung 5"; }));
  ASSERT_TRUE(A->WaitForLog("1 clips and 0 tracks sync'd.", 20000)) << A->LogText();
  EXPECT_EQ(A->CountLog(" Synchronizing clip: "), SentBefore + 1);

  // A manual request sends the subclip again, whatever the peer holds; only its metadata travels.
  const size_t MetadataBefore = B->CountLog("File resource already exists, receiving metadata update only.");
  auto Manual = TXMLClient::CreatePacket("manualsync");
  Manual->Data().AddAttrib("sclipguid", SubGUID);
  ASSERT_TRUE(Manager(*A)->Send(std::move(Manual)));
  EXPECT_TRUE(A->WaitForLog(" Synchronizing clip: ", 20000, SentBefore + 2));
  EXPECT_TRUE(B->WaitForLog("File resource already exists, receiving metadata update only.", 20000,
                            MetadataBefore + 1));

  // A deleted clip goes on the peer too, with its files.
  Admin = Manager(*A);
  ASSERT_TRUE(Admin->Send(TXMLClient::CreatePacket("deleteclip", GUID)));
  ASSERT_TRUE(WaitUntil([&] { return FetchClipRecord(B->Port(), GUID).empty(); })) << B->LogText();
  EXPECT_TRUE(FetchClipRecord(B->Port(), SubGUID).empty());
  EXPECT_TRUE(WaitUntil([&] { return FileSize(MediaPath(*B, GUID)) < 0; }));
  EXPECT_FALSE(fs::exists(ProxyFileName(RootB, GUID)));
}

TEST_P(ReplicationTest, ProjectMaskConfirmsWithoutSendingAndAChangedMaskRestartsAtZero) {
  auto A = StartServer();
  auto B = StartServer();
  TClipUpload News;
  News.MediaFile = WriteRandomFile(FFiles, "news.avi", MiB, 3);
  News.Project = "News";
  TClipUpload Sport;
  Sport.MediaFile = WriteRandomFile(FFiles, "sport.avi", MiB, 4);
  Sport.Project = "Sport";
  const std::string NewsGUID = UploadClip(A->Port(), News);
  const std::string SportGUID = UploadClip(A->Port(), Sport);
  ASSERT_FALSE(NewsGUID.empty());
  ASSERT_FALSE(SportGUID.empty());
  // A deleted secondary subclip of the news clip, for the peer that skips deletions.
  auto Admin = Manager(*A);
  auto Add = MakePacket("addsclip", {{"name", "Outtake"}});
  Add->Data().AddAttrib("cid", FetchClipRecord(A->Port(), NewsGUID).at("@cid"));
  Add->Data().AddAttrib("cguid", NewsGUID);
  auto Added = Admin->Request(std::move(Add), "msg");
  ASSERT_TRUE(Added);
  const std::string Outtake = ElementText(*Added, "GUID");
  ASSERT_TRUE(Admin->Send(TXMLClient::CreatePacket("deletesubclip", Outtake)));
  ASSERT_TRUE(A->WaitForLog("Deleted SubClip: " + Outtake, 10000));

  auto Projects = Admin->Request(TXMLClient::CreatePacket("getprojects"), "projects");
  ASSERT_TRUE(Projects);
  std::string NewsProjectID;
  for (TXMLElement* Project : Projects->Data().Root()->Elements())
    if (Project->ByName("project") && Project->ByName("project")->Text().AsString() == "News")
      NewsProjectID = Project->ByName("id")->Text().AsString();
  ASSERT_FALSE(NewsProjectID.empty());

  TSyncServerEntry Masked;
  Masked.ProjectList = NewsProjectID;
  Masked.SkipDeleted = true;
  const int64_t EntryID = Link(*A, LinkPort(*B), Masked);
  ASSERT_TRUE(A->WaitForLog("Successfully sync'd up to ID", 30000)) << A->LogText();
  EXPECT_EQ(FetchClipRecord(B->Port(), NewsGUID)["project"], "News");
  EXPECT_TRUE(FetchClipRecord(B->Port(), SportGUID).empty());
  EXPECT_LT(FileSize(MediaPath(*B, SportGUID)), 0);
  // The skipped deletion is not offered to the peer at all: the news clip is checked once, for its primary.
  EXPECT_EQ(B->CountLog("ProcessClipSync: "), 1u);
  EXPECT_EQ(A->CountLog(" Synchronizing clip: " + NewsGUID), 1u) << A->LogText();
  // The clip outside the mask is confirmed without being sent; the skipped deletion, made last, is not
  // confirmed.
  const int64_t Confirmed = ConfirmedChange(*B, *A);
  const std::vector<int64_t> Changes = NewestChanges(*A, {SportGUID, Outtake});
  ASSERT_EQ(Changes.size(), 2u);
  EXPECT_EQ(Confirmed, Changes[0]);
  EXPECT_GT(Changes[1], Changes[0]);

  // Every project now: the pass starts again at 0, the news media stays where it is and only its metadata
  // travels; the sport clip arrives whole.
  TSyncServerEntry Open;
  Open.ID = EntryID;
  Link(*A, LinkPort(*B), Open);
  ASSERT_TRUE(A->WaitForLog("Restarting sync at ID 0.", 30000)) << A->LogText();
  ASSERT_TRUE(WaitUntil([&] { return !FetchClipRecord(B->Port(), SportGUID).empty(); })) << B->LogText();
  EXPECT_EQ(ReadWholeFile(MediaPath(*B, SportGUID)), ReadWholeFile(Sport.MediaFile));
  EXPECT_EQ(B->CountLog("Receiving file: "), 2u);
  EXPECT_GE(B->CountLog("File resource already exists, receiving metadata update only."), 1u);
}

TEST_P(ReplicationTest, DeletionFromALoginWithoutTheDeleteRightChangesNothing) {
  auto A = StartServer();
  auto B = StartServer(rbSync);
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "keep.avi", MiB, 5);
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  Link(*A, LinkPort(*B));
  ASSERT_TRUE(WaitUntil([&] { return !FetchClipRecord(B->Port(), GUID).empty(); })) << B->LogText();

  auto Admin = Manager(*A);
  ASSERT_TRUE(Admin->Send(TXMLClient::CreatePacket("deleteclip", GUID)));
  ASSERT_TRUE(B->WaitForLog("Not syncing deleted clip because Sync User does not have delete rights.", 30000))
      << B->LogText();
  // Answered as handled: the sender confirms it and does not offer it again.
  ASSERT_TRUE(A->WaitForLog("1 clips and 0 tracks sync'd.", 20000, 2)) << A->LogText();
  EXPECT_FALSE(FetchClipRecord(B->Port(), GUID).empty());
  EXPECT_EQ(ReadWholeFile(MediaPath(*B, GUID)), ReadWholeFile(Upload.MediaFile));
}

TEST_P(ReplicationTest, MismatchedDuplicateRecallSettingsSkipThePeer) {
  auto A = StartServer();
  auto B = StartServer();
  auto Admin = Manager(*B);
  ASSERT_TRUE(Admin);
  ASSERT_TRUE(Admin->Send(MakePacket(
      "updatesvrinfo",
      {{"storagefolder", B->StorageFolder()}, {"serverport", std::to_string(B->Port())}, {"duprec", "1"}})));
  ASSERT_TRUE(B->WaitForLog("Server settings updated.", 10000));
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "dup.avi", MiB, 6);
  const std::string GUID = UploadClip(A->Port(), Upload);
  Link(*A, LinkPort(*B));
  EXPECT_TRUE(A->WaitForLog("ERROR - Cannot sync to server: peer-" + std::to_string(LinkPort(*B)) +
                                " due to mismatched \"duplicate recall ID configurations\".",
                            30000))
      << A->LogText();
  EXPECT_TRUE(B->WaitForLog("due to mismatched \"duplicate recall ID configurations\".", 10000));
  EXPECT_EQ(B->CountLog("ProcessClipSync: "), 0u);
  EXPECT_TRUE(FetchClipRecord(B->Port(), GUID).empty());
}

TEST_P(ReplicationTest, DisablingTheSyncServerStopsThePassAfterTheCurrentItem) {
  auto A = StartServer();
  auto B = StartServer();
  std::vector<std::string> Clips;
  for (int I = 0; I < 4; ++I) {
    TClipUpload Upload;
    Upload.MediaFile = WriteRandomFile(FFiles, "part" + std::to_string(I) + ".avi", 4 * MiB, 10 + I);
    Clips.push_back(UploadClip(A->Port(), Upload));
    ASSERT_FALSE(Clips.back().empty());
  }
  // About a second per clip through the relay.
  TThrottledRelay Relay(LinkPort(*B), 4 * MiB);
  const int64_t EntryID = Link(*A, Relay.Port());
  ASSERT_TRUE(B->WaitForLog("Receiving file: ", 30000));
  TSyncServerEntry Off;
  Off.ID = EntryID;
  Off.Enabled = false;
  Link(*A, Relay.Port(), Off);
  ASSERT_TRUE(
      A->WaitForLog("Stopping sync to server: peer-" + std::to_string(Relay.Port()) + " (127.0.0.1)", 30000))
      << A->LogText();
  // The item under way was finished; the rest waits for the server to be enabled again.
  EXPECT_EQ(B->CountLog("File received successfully: "), 1u);
  EXPECT_EQ(A->CountLog("Failed to synchronize"), 0u);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(B->CountLog("Receiving file: "), 1u);
}

// Which side a crash takes down in the middle of a transfer.
enum TCrashedSide { csSender, csReceiver };

class ReplicationCrashTest : public TReplicationFixture,
                             public testing::WithParamInterface<std::tuple<TCrashedSide, TLinkKind>> {
 protected:
  TLinkKind Kind() const override { return std::get<1>(GetParam()); }
  TCrashedSide Side() const { return std::get<0>(GetParam()); }
};

TEST_P(ReplicationCrashTest, TransferCutOffByACrashResumesAndTheDigestCoversTheWholeFile) {
  auto A = StartServer();
  auto B = StartServer();
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "long.avi", 150 * MiB + 3, 7);
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  const std::string Partial = TempFileName(B->StorageFolder(), GUID, "clip", "avi");
  int64_t EntryID = 0;
  int64_t PartialAtCrash = 0;

  {
    // Slow enough that the partial file stays above 135 MiB for most of a second before it is complete: the
    // receiver writes in large blocks, and on a busy machine the polling below may miss a shorter moment.
    TThrottledRelay Relay(LinkPort(*B), 20 * MiB);
    EntryID = Link(*A, Relay.Port());
    // Past the second saved digest state (every 64 MiB), then the crash.
    ASSERT_TRUE(WaitUntil([&] { return FileSize(Partial) > 135 * MiB; })) << B->LogText();
    PartialAtCrash = FileSize(Partial);
    auto Sending = Manager(*A)->Request(TXMLClient::CreatePacket("getsyncstatus"), "syncstatus");
    ASSERT_TRUE(Sending);
    TXMLElement* State = Sending->Data().Root()->ByName("status");
    ASSERT_NE(State, nullptr);
    EXPECT_EQ(State->ByName("state")->Text().AsString(), "2");
    EXPECT_EQ(State->ByName("fn")->Text().AsString(), "clip");
    EXPECT_EQ(State->ByName("sz")->Text().AsInt64(), 150 * MiB + 3);
    EXPECT_GT(State->ByName("sent")->Text().AsInt64(), 0);
    auto Status = Manager(*B)->Request(TXMLClient::CreatePacket("getincomingstatus"), "instatus");
    ASSERT_TRUE(Status);
    TXMLElement* Files = Status->Data().Root()->ByName("files");
    ASSERT_TRUE(Files != nullptr && Files->Elements().size() == 1);
    EXPECT_EQ(Files->Elements()[0]->Attrib("name").AsString(), "clip");
    if (Side() == csSender) {
      A->Kill();
    } else {
      B->Kill();
    }
  }
  ASSERT_TRUE(Side() == csSender ? A->Start() : B->Start());
  // Straight to the receiver this time; the sender's first pass follows its start, or the entry's update.
  TSyncServerEntry Direct;
  Direct.ID = EntryID;
  Link(*A, LinkPort(*B), Direct);
  ASSERT_TRUE(B->WaitForLog("File received successfully: ", 60000)) << B->LogText();
  const std::string Log = B->LogText();
  const std::string Marker = "Resuming file reception: " + Partial + " Position/Size: ";
  const size_t Resumed = Log.find(Marker);
  ASSERT_NE(Resumed, std::string::npos) << Log;
  const int64_t Position = std::stoll(Log.substr(Resumed + Marker.size()));
  EXPECT_GE(Position, 128 * MiB);
  // A crashed receiver resumes from its last saved state, behind what it had written; a receiver that saw the
  // link break saved the state of everything it wrote.
  if (Side() == csReceiver) {
    EXPECT_LT(Position, PartialAtCrash);
  } else {
    EXPECT_GE(Position, PartialAtCrash);
  }
  EXPECT_EQ(FileMD5(MediaPath(*B, GUID)), FileMD5(Upload.MediaFile));
  EXPECT_EQ(B->CountLog("Hash mismatch"), 0u);
  EXPECT_FALSE(fs::exists(Partial));
  EXPECT_FALSE(fs::exists(Partial + ".hash"));
}

// Gives the first Limit bytes of a file, then holds the reader until released: a sender whose link died, or
// (GoesOn) a slow one that then sends the rest.
class TStallingStream : public TStream {
 public:
  TStallingStream(std::string Bytes, int64_t Limit, bool GoesOn = false)
      : FBytes(std::move(Bytes)), FLimit(Limit), FGoesOn(GoesOn) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    if (FPosition >= FLimit && !FPastLimit) {
      std::unique_lock Lock(FLock);
      FWake.wait_for(Lock, 30s, [this] { return FReleased; });
      if (!FGoesOn || !FReleased) return 0;
      FPastLimit = true;
    }
    const int64_t End = FPastLimit ? static_cast<int64_t>(FBytes.size()) : FLimit;
    const int64_t Part = std::min(Count, End - FPosition);
    if (Part <= 0) return 0;
    std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<size_t>(Part));
    FPosition += Part;
    return Part;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soBeginning) FPosition = Offset;
    if (Origin == soCurrent) FPosition += Offset;
    if (Origin == soEnd) FPosition = static_cast<int64_t>(FBytes.size()) + Offset;
    return FPosition;
  }
  int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }
  void Release() {
    std::lock_guard Lock(FLock);
    FReleased = true;
    FWake.notify_all();
  }

 private:
  const std::string FBytes;
  const int64_t FLimit;
  const bool FGoesOn;
  int64_t FPosition = 0;
  bool FPastLimit = false;  // only the reading thread
  std::mutex FLock;
  std::condition_variable FWake;
  bool FReleased = false;
};

TEST_P(ReplicationTest, ASenderThatFallsSilentLosesItsConnectionAndTheNextOneResumes) {
  auto A = StartServer();
  auto B = StartServer();
  B->SetSetting("SyncStallTimeoutSeconds", "1");
  B->Stop();
  ASSERT_TRUE(B->Start());
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "quiet.avi", 3 * MiB, 11);
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  auto Record = FetchClipRecord(A->Port(), GUID);

  // A peer sends the first MiB of the clip and then nothing, its connection open.
  auto Peer = SyncPeer(*B);
  ASSERT_TRUE(Peer);
  auto Packet = TXMLClient::CreatePacket("clipsync");
  TXMLUnicode& Xml = Packet->Data();
  Xml.AddAttrib("guid", GUID);
  Xml.AddAttrib("cguid", GUID);
  for (const char* Field : {"filename", "fileext", "hash", "size", "name"})
    Xml.WriteElement(Field, Record[Field]);
  TStallingStream Media(ReadWholeFile(Upload.MediaFile), MiB);
  Packet->AddStreamingStream(Media);
  std::thread Sender([&] { Peer->Connection().SendPacket(std::move(Packet)); });
  EXPECT_TRUE(B->WaitForLog("during a file transfer: connection closed", 15000)) << B->LogText();
  EXPECT_TRUE(B->WaitForLog("Error while receiving clip stream.", 5000));
  Media.Release();
  Sender.join();

  // The clip is no longer held by the silent peer: the real sender resumes where it stopped.
  Link(*A, LinkPort(*B));
  ASSERT_TRUE(B->WaitForLog("File received successfully: ", 30000)) << B->LogText();
  EXPECT_TRUE(B->CountLog("Resuming file reception: ") == 1u) << B->LogText();
  EXPECT_EQ(ReadWholeFile(MediaPath(*B, GUID)), ReadWholeFile(Upload.MediaFile));
}

// Two senders of one clip (a chain or a mesh): while the "checksync" of one cuts the partial file back to its
// saved digest state, the "clipsync" of the other must not be writing into it, or the cut leaves a hole of
// zeros under a digest made from the network bytes, and the damaged file is moved into place.
TEST_P(ReplicationTest, AChecksyncCuttingThePartialFileBackKeepsASecondSendersReceptionOutOfIt) {
  auto B = StartServer(rbSync, {{"SyncStallTimeoutSeconds", "1"}, {"TestResumeCutDelayMs", "3000"}});
  const std::string GUID = NewCatalogueGUID();
  const int64_t Size = 4 * MiB;
  const std::string Media = ReadWholeFile(WriteRandomFile(FFiles, "raced.avi", Size, 61));
  const std::string Hash = BytesMD5(Media);
  const std::string Partial = TempFileName(B->StorageFolder(), GUID, "clip", "avi");
  const std::string Stored = ClipMediaPath(B->StorageFolder(), GUID, "clip", "avi");

  // A first transfer stops half way: its partial file stays, with the digest state of what was written.
  {
    auto Peer = SyncPeer(*B);
    ASSERT_TRUE(Peer);
    auto Packet = ClipSyncRecord(GUID, Hash, Size, false);
    TStallingStream Cut(Media, 2 * MiB);
    Packet->AddStreamingStream(Cut);
    std::thread Sender([&] { Peer->Connection().SendPacket(std::move(Packet)); });
    EXPECT_TRUE(B->WaitForLog("Error while receiving clip stream.", 15000)) << B->LogText();
    Cut.Release();
    Sender.join();
  }
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Partial + ".hash"); }, 5s)) << B->LogText();
  const int64_t Kept = FileSize(Partial);
  ASSERT_GT(Kept, 0);
  // The second sender below pauses for longer than a second: the stall limit goes back up.
  B->SetSetting("SyncStallTimeoutSeconds", "60");
  B->Stop();
  ASSERT_TRUE(B->Start()) << B->LastError();

  auto First = SyncPeer(*B);
  auto Second = SyncPeer(*B);
  ASSERT_TRUE(First && Second);
  // The first sender asks where to resume; the server holds still just before it cuts the partial file back.
  std::unique_ptr<TXMLPacket> Check;
  std::thread Checker([&] {
    auto Packet = ClipSyncRecord(GUID, Hash, Size, false, "checksync");
    Packet->Data().WriteElement("thumbframe", 0);
    Check = First->Request(std::move(Packet), "syncreply", 20000);
  });
  const bool InTheWindow = B->WaitForLog("Test delay before the partial file of " + GUID, 10000);
  // Meanwhile the second sends the rest from where the first transfer stopped, its last MiB held back until
  // the cut is over.
  auto Record = ClipSyncRecord(GUID, Hash, Size, false);
  Record->Data().WriteElement("resumepos", Kept);
  TStallingStream Rest(Media.substr(static_cast<size_t>(Kept)), Size - Kept - MiB, true);
  Record->AddStreamingStream(Rest);
  std::unique_ptr<TXMLPacket> Result;
  std::thread Sender([&] { Result = Second->Request(std::move(Record), "sync", 30000); });
  const bool Decided = WaitUntil(
      [&] { return FileSize(Partial) > Kept || B->CountLog("is being received on another connection") > 0; },
      10s);
  Checker.join();
  Rest.Release();
  Sender.join();
  ASSERT_TRUE(InTheWindow) << B->LogText();
  EXPECT_TRUE(Decided) << B->LogText();
  ASSERT_TRUE(Check);
  EXPECT_EQ(Check->PacketSubType(), "sendclip");
  ASSERT_TRUE(Result);
  // The clip was claimed by the check, so the second copy is turned away rather than written under the cut.
  EXPECT_FALSE(Result->Data().Root()->Attrib("result").AsBool(true)) << B->LogText();
  if (fs::exists(Stored)) {
    EXPECT_TRUE(ReadWholeFile(Stored) == Media) << "a damaged clip file is in place";
  }

  // The first sender resumes where the check told it to, and the clip arrives whole.
  const int64_t Resume = std::stoll("0" + ElementText(*Check, "resumepos"));
  ASSERT_LE(Resume, Kept);
  auto Finish = ClipSyncRecord(GUID, Hash, Size, false);
  if (Resume > 0) Finish->Data().WriteElement("resumepos", Resume);
  Finish->AddStreamingStream(std::make_unique<TMemoryStream>(Media.substr(static_cast<size_t>(Resume))));
  auto Done = First->Request(std::move(Finish), "sync", 30000);
  ASSERT_TRUE(Done);
  EXPECT_TRUE(Done->Data().Root()->Attrib("result").AsBool(false)) << B->LogText();
  EXPECT_TRUE(ReadWholeFile(Stored) == Media) << B->LogText();
}

TEST_P(ReplicationTest, AFailingItemIsRetriedWithAGrowingGapAndHoldsBackNothingAcrossRestarts) {
  auto A = StartServer(rbSync | rbDelete, {{"SyncRetrySeconds", "1"}, {"HTTPMetrics", "1"}});
  auto B = StartServer();
  const uint16_t HttpPort = FreeHttpPort();
  ASSERT_NE(HttpPort, 0);
  ASSERT_TRUE(EnableHttp(*A, HttpPort));
  TClipUpload Bent;
  Bent.MediaFile = WriteRandomFile(FFiles, "bent.avi", MiB, 21);
  const std::string BentGUID = UploadClip(A->Port(), Bent);
  TClipUpload Later;
  Later.MediaFile = WriteRandomFile(FFiles, "later.avi", MiB, 22);
  const std::string LaterGUID = UploadClip(A->Port(), Later);
  ASSERT_FALSE(BentGUID.empty());
  ASSERT_FALSE(LaterGUID.empty());
  // The first clip's stored bytes no longer match its digest: the peer refuses it on every attempt.
  const std::string Stored = MediaPath(*A, BentGUID);
  std::string Bytes = ReadWholeFile(Stored);
  Bytes[1000] = static_cast<char>(Bytes[1000] ^ 0x5A);
  ASSERT_TRUE(WriteWholeFile(Stored, Bytes));

  const std::string Peer = "peer-" + std::to_string(LinkPort(*B));
  Link(*A, LinkPort(*B));
  // The clip after it is not held back.
  ASSERT_TRUE(WaitUntil([&] { return !FetchClipRecord(B->Port(), LaterGUID).empty(); })) << A->LogText();
  EXPECT_EQ(ReadWholeFile(MediaPath(*B, LaterGUID)), ReadWholeFile(Later.MediaFile));
  EXPECT_TRUE(FetchClipRecord(B->Port(), BentGUID).empty());
  const std::string Failed = "Replication of clip " + BentGUID + " to " + Peer +
                             " failed (the peer did not store the media (digest or disk)); next attempt in ";
  ASSERT_TRUE(A->WaitForLog(Failed, 20000)) << A->LogText();
  // Retried on its own, each time after a longer gap.
  ASSERT_TRUE(A->WaitForLog(Failed + "4 s.", 30000)) << A->LogText();
  const std::string Log = A->LogText();
  EXPECT_LT(Log.find(Failed + "1 s."), Log.find(Failed + "2 s."));
  EXPECT_LT(Log.find(Failed + "2 s."), Log.find(Failed + "4 s."));
  EXPECT_EQ(FailingItems(*A), 1);
  httplib::Client Web("127.0.0.1", HttpPort);
  auto Metrics = Web.Get("/metrics");
  ASSERT_TRUE(Metrics && Metrics->status == 200);
  EXPECT_NE(Metrics->body.find("lmvidarc_replication_failing_items{server=\"" + Peer + "\"} 1\n"),
            std::string::npos)
      << Metrics->body;
  // Neither clip is sent again while the first one fails: the second was confirmed.
  EXPECT_EQ(B->CountLog("Receiving file: "), A->CountLog(Failed) + 1);

  // Both servers restart; the owed clip is still owed, and arrives once its file is sound again.
  A->Stop();
  B->Stop();
  ASSERT_TRUE(B->Start());
  ASSERT_TRUE(WriteWholeFile(Stored, ReadWholeFile(Bent.MediaFile)));
  const size_t LaterReceived = B->CountLog("File received successfully: " + MediaPath(*B, LaterGUID));
  ASSERT_TRUE(A->Start());
  ASSERT_TRUE(WaitUntil([&] { return !FetchClipRecord(B->Port(), BentGUID).empty(); }, 90s)) << A->LogText();
  EXPECT_EQ(ReadWholeFile(MediaPath(*B, BentGUID)), ReadWholeFile(Bent.MediaFile));
  EXPECT_TRUE(A->WaitForLog("Retrying clip " + BentGUID, 1000)) << A->LogText();
  EXPECT_TRUE(WaitUntil([&] { return FailingItems(*A) == 0; }, 10s));
  EXPECT_EQ(B->CountLog("File received successfully: " + MediaPath(*B, LaterGUID)), LaterReceived);
}

// Which of thumbnail and flip book a clip has.
struct TSideFiles {
  bool Thumb;
  bool Flip;
};

TEST_P(ReplicationTest, ThumbnailAndFlipBookArriveInTheirOwnRolesWhicheverExist) {
  auto A = StartServer();
  auto B = StartServer();
  const std::vector<TSideFiles> Cases = {{true, false}, {false, true}, {true, true}, {false, false}};
  std::vector<std::string> GUIDs;
  for (size_t I = 0; I < Cases.size(); ++I) {
    TClipUpload Upload;
    Upload.MediaFile = WriteRandomFile(FFiles, "side" + std::to_string(I) + ".avi", 64 * 1024, 30 + I);
    GUIDs.push_back(UploadClip(A->Port(), Upload));
    ASSERT_FALSE(GUIDs.back().empty());
    const std::string Root = A->StorageFolder();
    std::error_code Code;
    fs::remove(ThumbnailFileName(Root, GUIDs.back()), Code);
    fs::remove(FlipBookFileName(Root, GUIDs.back()), Code);
    if (Cases[I].Thumb) {
      ASSERT_TRUE(
          WriteWholeFile(ThumbnailFileName(Root, GUIDs.back()), "thumb-" + std::string(300 + I, 'T')));
    }
    if (Cases[I].Flip) {
      ASSERT_TRUE(WriteWholeFile(FlipBookFileName(Root, GUIDs.back()), "flip-" + std::string(4000 + I, 'F')));
    }
  }
  Link(*A, LinkPort(*B));
  ASSERT_TRUE(B->WaitForLog("File received successfully: ", 60000, Cases.size())) << B->LogText();
  for (size_t I = 0; I < Cases.size(); ++I) {
    SCOPED_TRACE("thumb " + std::to_string(Cases[I].Thumb) + ", flip " + std::to_string(Cases[I].Flip));
    for (const auto& Path : {&ThumbnailFileName, &FlipBookFileName}) {
      const std::string There = (*Path)(B->StorageFolder(), GUIDs[I]);
      const std::string Here = (*Path)(A->StorageFolder(), GUIDs[I]);
      const bool Expected = Path == &ThumbnailFileName ? Cases[I].Thumb : Cases[I].Flip;
      EXPECT_EQ(fs::exists(There), Expected) << There;
      if (Expected) {
        EXPECT_EQ(ReadWholeFile(There), ReadWholeFile(Here));
      }
    }
  }
}

TEST_P(ReplicationTest, DeletionWithMediaFromALoginWithoutTheDeleteRightWritesNoFile) {
  auto B = StartServer(rbSync);
  const std::string GUID = NewCatalogueGUID();
  const std::string Media = std::string(256 * 1024, 'm');
  auto Peer = SyncPeer(*B);
  ASSERT_TRUE(Peer);
  auto Packet = ClipSyncRecord(GUID, BytesMD5(Media), static_cast<int64_t>(Media.size()), true);
  Packet->AddStreamingStream(std::make_unique<TMemoryStream>(Media));
  auto Answer = Peer->Request(std::move(Packet), "sync");
  ASSERT_TRUE(Answer);
  EXPECT_TRUE(Answer->Data().Root()->Attrib("result").AsBool(false));
  EXPECT_TRUE(B->WaitForLog("Not syncing deleted clip because Sync User does not have delete rights.", 5000));
  EXPECT_FALSE(fs::exists(ClipMediaPath(B->StorageFolder(), GUID, "clip", "avi")));
  const std::string Temp = B->StorageFolder() + "Temp";
  EXPECT_TRUE(!fs::exists(Temp) || fs::is_empty(Temp)) << B->LogText();
  EXPECT_EQ(B->CountLog("Receiving file: "), 0u);
  // The connection is still in step: it answers the next request.
  EXPECT_TRUE(Peer->Request(TXMLClient::CreatePacket("getsyncstatus"), "syncstatus"));
}

TEST_P(ReplicationTest, ClipsArrivingAllTheTimeDoNotPutOffThisServersOwnPasses) {
  auto A = StartServer();
  auto C = StartServer();
  Link(*A, LinkPort(*C));
  ASSERT_TRUE(A->WaitForLog("Received sync ID of ", 20000)) << A->LogText();
  // Another server keeps sending records (here refused ones: each asks for a pass in five seconds all the
  // same).
  std::atomic<bool> Stop{false};
  auto Peer = SyncPeer(*A);
  ASSERT_TRUE(Peer);
  std::thread Flood([&] {
    while (!Stop) {
      Peer->Request(ClipSyncRecord("not-a-guid", "", 0, false), "sync", 2000);
      std::this_thread::sleep_for(700ms);
    }
  });
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "busy.avi", 64 * 1024, 40);
  const std::string GUID = UploadClip(A->Port(), Upload);
  const bool Arrived = WaitUntil([&] { return !FetchClipRecord(C->Port(), GUID).empty(); }, 20s);
  Stop = true;
  Flood.join();
  EXPECT_TRUE(Arrived) << A->LogText();
  EXPECT_GE(A->CountLog("Refused clipsync from "), 3u);
}

TEST_P(ReplicationTest, OnlyTheAccountAServerReplicatesWithMovesItsConfirmedChange) {
  auto B = StartServer();
  const TCommandResult Role = AddRole(B->Port(), "Other replication", rbSync);
  ASSERT_EQ(Role.Failure, "");
  ASSERT_EQ(AddUser(B->Port(), "other", "other-pass", {Role.Result}).Failure, "");
  const std::string Sender = NewCatalogueGUID();
  // Confirms Change for Sender as Login; the confirmed change Login then reads for Sender (-1 when refused).
  auto Confirm = [&](const std::string& Login, const std::string& Password, int64_t Change) -> int64_t {
    auto Client = SyncPeer(*B, Login, Password);
    if (!Client) return -2;
    auto Ask = [&] {
      auto Request = TXMLClient::CreatePacket("reqsyncid", Sender);
      Request->Data().WriteElement("dupid", false);
      auto Reply = Client->Request(std::move(Request), "syncid", 3000);
      return Reply ? std::stoll("0" + ElementText(*Reply, "id")) : -1;
    };
    if (Ask() < 0) return -1;
    auto Packet = TXMLClient::CreatePacket("changeid", Sender);
    Packet->Data().AddAttrib("id", Change);
    Packet->Data().AddAttrib("projsynclist", "");
    if (!Client->Send(std::move(Packet))) return -2;
    return Ask();
  };
  EXPECT_EQ(Confirm("sync", SyncPassword, 7), 7);
  // Another sync login can neither read nor move that server's progress, before or after a restart.
  EXPECT_EQ(Confirm("other", "other-pass", 1), -1);
  B->Stop();
  ASSERT_TRUE(B->Start());
  EXPECT_EQ(Confirm("other", "other-pass", 1), -1);
  EXPECT_TRUE(B->WaitForLog("replicates with another account", 1000));
  EXPECT_EQ(Confirm("sync", SyncPassword, 9), 9);
}

TEST_P(ReplicationTest, ASenderWaitsForTheResultOfAReceiverBusyAfterALargeTransfer) {
  auto A = StartServer();
  auto B = StartServer();
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "slow.avi", 24 * MiB, 50);
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  // The receiver's answers take seven seconds once the media has gone over.
  TThrottledRelay Relay(LinkPort(*B), 0, 7s, 20 * MiB);
  Link(*A, Relay.Port());
  ASSERT_TRUE(A->WaitForLog("1 clips and 0 tracks sync'd.", 60000)) << A->LogText();
  EXPECT_EQ(A->CountLog("Replication of clip "), 0u) << A->LogText();
  EXPECT_EQ(B->CountLog("Receiving file: "), 1u);
  EXPECT_EQ(ReadWholeFile(MediaPath(*B, GUID)), ReadWholeFile(Upload.MediaFile));
}

INSTANTIATE_TEST_SUITE_P(BothSides, ReplicationCrashTest,
                         testing::Combine(testing::Values(csSender, csReceiver),
                                          testing::Values(lkPlain, lkTLS)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param) == csSender ? "Sender" : "Receiver") +
                                  (std::get<1>(Info.param) == lkTLS ? "OverTLS" : "Plain");
                         });

TEST_P(ReplicationTest, HashMismatchDiscardsThePartialFileAndTheNextPassSendsItWhole) {
  auto A = StartServer();
  auto B = StartServer();
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "bent.avi", 2 * MiB, 8);
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  // The stored file changes under the catalogue's digest, as a failing disk would change it.
  const std::string Stored = MediaPath(*A, GUID);
  std::string Bytes = ReadWholeFile(Stored);
  Bytes[MiB] = static_cast<char>(Bytes[MiB] ^ 0x5A);
  ASSERT_TRUE(WriteWholeFile(Stored, Bytes));

  const int64_t EntryID = Link(*A, LinkPort(*B));
  ASSERT_TRUE(B->WaitForLog("Hash mismatch for received clip stream.", 30000)) << B->LogText();
  EXPECT_TRUE(WaitUntil([&] { return fs::is_empty(B->StorageFolder() + "Temp"); }));
  EXPECT_TRUE(FetchClipRecord(B->Port(), GUID).empty());
  EXPECT_LT(FileSize(MediaPath(*B, GUID)), 0);

  ASSERT_TRUE(WriteWholeFile(Stored, ReadWholeFile(Upload.MediaFile)));
  TSyncServerEntry Again;
  Again.ID = EntryID;
  Link(*A, LinkPort(*B), Again);
  ASSERT_TRUE(B->WaitForLog("File received successfully: ", 30000)) << B->LogText();
  EXPECT_EQ(B->CountLog("Receiving file: "), 2u);
  EXPECT_EQ(B->CountLog("Resuming file reception: "), 0u);
  EXPECT_EQ(ReadWholeFile(MediaPath(*B, GUID)), ReadWholeFile(Upload.MediaFile));
}

TEST_P(ReplicationTest, APairAndAChainConvergeAndThenFallQuiet) {
  auto A = StartServer();
  auto B = StartServer();
  auto C = StartServer();
  const int64_t AtoB = Link(*A, LinkPort(*B));
  const int64_t BtoA = Link(*B, LinkPort(*A));
  Link(*B, LinkPort(*C));
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "round.avi", MiB, 9);
  Upload.RecallID = "ROUND";
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  ASSERT_TRUE(WaitUntil([&] { return !FetchClipRecord(C->Port(), GUID).empty(); })) << B->LogText();
  auto Record = FetchClipRecord(A->Port(), GUID);
  ASSERT_TRUE(UpdateSubclip(*B, FetchClipRecord(B->Port(), GUID), "Changed on B"));
  ASSERT_TRUE(WaitUntil([&] {
    return FetchClipRecord(A->Port(), GUID)["name"] == "Changed on B" &&
           FetchClipRecord(C->Port(), GUID)["name"] == "Changed on B";
  }));

  // Passes go on being asked for; once every server holds the same, none of them sends anything.
  auto Quiet = [&] {
    const size_t SentA = A->CountLog(" Synchronizing clip: ");
    const size_t SentB = B->CountLog(" Synchronizing clip: ");
    const size_t PassesA = A->CountLog("Received sync ID of ");
    const size_t PassesB = B->CountLog("Received sync ID of ");
    TSyncServerEntry Same;
    Same.ID = AtoB;
    Link(*A, LinkPort(*B), Same);
    Same.ID = BtoA;
    Link(*B, LinkPort(*A), Same);
    // B serves two peers: two lines per pass.
    EXPECT_TRUE(WaitUntil([&] {
      return A->CountLog("Received sync ID of ") > PassesA &&
             B->CountLog("Received sync ID of ") > PassesB + 1;
    }));
    std::this_thread::sleep_for(500ms);
    return A->CountLog(" Synchronizing clip: ") == SentA && B->CountLog(" Synchronizing clip: ") == SentB;
  };
  bool Settled = false;
  for (int Round = 0; Round < 4 && !Settled; ++Round) Settled = Quiet();
  EXPECT_TRUE(Settled) << A->LogText() << B->LogText();
  EXPECT_TRUE(Quiet());
  for (TServerProcess* Server : {A.get(), B.get(), C.get()}) {
    auto There = FetchClipRecord(Server->Port(), GUID);
    EXPECT_EQ(There["name"], "Changed on B");
    EXPECT_EQ(There["recid"], "ROUND");
    EXPECT_EQ(There["hash"], Record["hash"]);
    EXPECT_EQ(ReadWholeFile(MediaPath(*Server, GUID)), ReadWholeFile(Upload.MediaFile));
  }
}

TEST_P(ReplicationTest, MetricsShowTheBacklogAndTheLastPassOfEachSyncServer) {
  auto A = StartServer();
  auto B = StartServer();
  A->SetSetting("HTTPMetrics", "1");
  A->Stop();
  ASSERT_TRUE(A->Start()) << A->LastError();
  const uint16_t HttpPort = FreeHttpPort();
  ASSERT_NE(HttpPort, 0);
  ASSERT_TRUE(EnableHttp(*A, HttpPort));
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "metrics.avi", 64 * 1024, 11);
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  Link(*A, LinkPort(*B));
  ASSERT_TRUE(WaitUntil([&] { return !FetchClipRecord(B->Port(), GUID).empty(); })) << A->LogText();

  const std::string Peer = "server=\"peer-" + std::to_string(LinkPort(*B)) + "\"";
  std::string Text;
  httplib::Client Web("127.0.0.1", HttpPort);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto R = Web.Get("/metrics");
        Text = R && R->status == 200 ? R->body : "";
        return Text.find("lmvidarc_replication_last_pass_timestamp_seconds{" + Peer + "} ") !=
               std::string::npos;
      },
      30s))
      << Text;
  EXPECT_NE(Text.find("lmvidarc_replication_backlog{" + Peer + "} 0\n"), std::string::npos) << Text;
}

// ---- Encrypted links that must not carry anything

// A receiver whose certificate the sender cannot accept, or a sender the receiver does not accept as a sync
// peer: nothing is sent, and the log of the side that refused says why.
struct TRefusalCase {
  const char* Name;
  TTestCertificate TTestPKI::*ReceiverCertificate;    // what the receiver's TLS listener presents
  std::map<std::string, std::string> SenderSettings;  // over the defaults of a server over TLS
  TTestCertificate TTestPKI::*SenderCertificate;      // the client certificate it presents instead
  TTestCertificate TTestPKI::*Pin;                    // the entry's pin is this certificate's fingerprint
  bool ToPlainPort;                                   // the entry asks for TLS of a listener without it
  const char* SenderLog;
  const char* ReceiverLog;  // empty: the receiver logs nothing particular
};

void PrintTo(const TRefusalCase& Case, std::ostream* Out) { *Out << Case.Name; }

// A sender that has no certificate of its own to present.
const std::map<std::string, std::string> NoClientCertificate = {{"TLSPort", "0"},
                                                                {"TLSCertificateFile", ""},
                                                                {"TLSPrivateKeyFile", ""},
                                                                {"TLSSyncCertificateFile", ""},
                                                                {"TLSSyncPrivateKeyFile", ""}};

class ReplicationRefusalTest : public TReplicationFixture, public testing::WithParamInterface<TRefusalCase> {
 protected:
  TLinkKind Kind() const override { return lkTLS; }
};

TEST_P(ReplicationRefusalTest, NothingIsSentAndTheLogSaysWhy) {
  const TRefusalCase& Case = GetParam();
  std::map<std::string, std::string> SenderSettings = Case.SenderSettings;
  if (Case.SenderCertificate != nullptr) {
    SenderSettings["TLSSyncCertificateFile"] = (PKI().*Case.SenderCertificate).CertificateFile;
    SenderSettings["TLSSyncPrivateKeyFile"] = (PKI().*Case.SenderCertificate).PrivateKeyFile;
  }
  auto A = StartServer(rbSync | rbDelete, SenderSettings);
  auto B = StartServer(rbSync | rbDelete,
                       {{"TLSCertificateFile", (PKI().*Case.ReceiverCertificate).CertificateFile},
                        {"TLSPrivateKeyFile", (PKI().*Case.ReceiverCertificate).PrivateKeyFile}});
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "refused.avi", 256 * 1024, 70);
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  TSyncServerEntry Entry;
  if (Case.Pin != nullptr) Entry.TLSFingerprint = (PKI().*Case.Pin).Fingerprint;
  Link(*A, Case.ToPlainPort ? B->Port() : LinkPort(*B), Entry);
  EXPECT_TRUE(A->WaitForLog(Case.SenderLog, 30000)) << A->LogText();
  if (*Case.ReceiverLog != '\0') {
    EXPECT_TRUE(B->WaitForLog(Case.ReceiverLog, 10000)) << B->LogText();
  }
  EXPECT_EQ(A->CountLog("Received sync ID of "), 0u) << A->LogText();
  EXPECT_EQ(B->CountLog("ProcessClipSync: "), 0u);
  EXPECT_TRUE(FetchClipRecord(B->Port(), GUID).empty());
}

// Name, receiver's certificate, sender's settings, sender's certificate, pin, to the plain listener, what the
// sender's log says, what the receiver's log says.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplicationRefusalTest,
    testing::Values(
        // clang-format off
        TRefusalCase{"WrongPin", &TTestPKI::Server, {}, nullptr, &TTestPKI::SelfSigned, false,
                     "refused: fingerprint mismatch: the peer's certificate is ", ""},
        // The test CA, whose certificate the receiver sends along with its own, is in no system store.
        TRefusalCase{"UntrustedAuthority", &TTestPKI::Server, {{"TLSCAFile", ""}}, nullptr, nullptr, false,
                     "refused: certificate verify failed: self-signed certificate in certificate chain; nothing "
                     "sent.", ""},
        TRefusalCase{"SelfSignedReceiver", &TTestPKI::SelfSigned, {}, nullptr, nullptr, false,
                     "refused: certificate verify failed: self-signed certificate; nothing sent.", ""},
        TRefusalCase{"ExpiredReceiver", &TTestPKI::Expired, {}, nullptr, nullptr, false,
                     "refused: certificate verify failed: certificate has expired; nothing sent.", ""},
        TRefusalCase{"ReceiverOfAnotherName", &TTestPKI::OtherName, {}, nullptr, nullptr, false,
                     "refused: certificate verify failed: host name mismatch; nothing sent.", ""},
        TRefusalCase{"PlainListener", &TTestPKI::Server, {}, nullptr, nullptr, true,
                     "refused: peer did not speak TLS", ""},
        TRefusalCase{"NoClientCertificate", &TTestPKI::Server, NoClientCertificate, nullptr, nullptr, false,
                     "- error logging in: A sync login over TLS needs a client certificate of the trusted CA.",
                     "over TLS: no client certificate was presented"},
        TRefusalCase{"ClientCertificateOfAnotherAuthority", &TTestPKI::Server, {}, &TTestPKI::ForeignClient,
                     nullptr, false,
                     "- error logging in: A sync login over TLS needs a client certificate of the trusted CA.",
                     "is not one of TLSClientCAFile"}),
    // clang-format on
    [](const testing::TestParamInfo<TRefusalCase>& Info) { return std::string(Info.param.Name); });

// A pinned certificate is accepted by its fingerprint alone: no authority vouches for this self-signed one,
// and the sender trusts none but the system's. The log says how the link was accepted.
class ReplicationPinTest : public TReplicationFixture {
 protected:
  TLinkKind Kind() const override { return lkTLS; }
};

TEST_F(ReplicationPinTest, APinnedCertificateNeedsNoAuthority) {
  auto A = StartServer(rbSync | rbDelete, {{"TLSCAFile", ""}});
  auto B = StartServer(rbSync | rbDelete, {{"TLSCertificateFile", PKI().SelfSigned.CertificateFile},
                                           {"TLSPrivateKeyFile", PKI().SelfSigned.PrivateKeyFile}});
  TClipUpload Upload;
  Upload.MediaFile = WriteRandomFile(FFiles, "pinned.avi", 2 * MiB + 1, 71);
  const std::string GUID = UploadClip(A->Port(), Upload);
  ASSERT_FALSE(GUID.empty());
  TSyncServerEntry Entry;
  // Any accepted form: lower case here.
  for (char C : PKI().SelfSigned.Fingerprint)
    Entry.TLSFingerprint += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  Link(*A, LinkPort(*B), Entry);
  ASSERT_FALSE(FetchClipRecord(B->Port(), GUID, 30000).empty()) << A->LogText();
  EXPECT_EQ(FileMD5(MediaPath(*B, GUID)), FileMD5(Upload.MediaFile));
  EXPECT_EQ(A->CountLog(": certificate matches the pinned fingerprint " + PKI().SelfSigned.Fingerprint +
                        "; presenting " + PKI().Client.CertificateFile + "."),
            1u)
      << A->LogText();
}

}  // namespace
