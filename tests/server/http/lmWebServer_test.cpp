// The web server's life as the administrator steers it: "updatesvrinfo" turns it on, moves it to another
// port, switches it to TLS and off; bad certificate files keep HTTPS off without touching the packet server;
// every request leaves its line in the web log; a server whose catalogue enables HTTP starts it with itself
// and stops it when it goes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lmAdminSupport.h"
#include "lmCommandModules.h"
#include "lmHttpInterface.h"
#include "lmHttpTestSupport.h"
#include "lmServerTestSupport.h"
#include "qnLogFile.h"
#include "qnSocket.h"

using namespace httptest;

namespace {

// Whether ServerInfo is answered on Port with the given scheme (TLS trusting only CAFile).
bool Serves(bool SSL, uint16_t Port, const std::string& CAFile) {
  const httplib::Result R = WebClient(SSL, Port, CAFile)->Get("/vidarc/ServerInfo");
  return R && R->status == 200 && R->body.find("<serverinfo") != std::string::npos;
}

// Whether nothing accepts connections on Port any more.
bool Refused(uint16_t Port) {
  const httplib::Result R = WebClient(false, Port)->Get("/vidarc/ServerInfo");
  return !R && R.error() == httplib::Error::Connection;
}

// How often Text occurs in all the files below Folder.
int CountInFiles(const std::filesystem::path& Folder, const std::string& Text) {
  int Count = 0;
  std::error_code Error;
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Folder, Error)) {
    if (!Entry.is_regular_file()) continue;
    const std::string Content = ReadFileText(Entry.path());
    for (size_t At = Content.find(Text); At != std::string::npos; At = Content.find(Text, At + 1)) ++Count;
  }
  return Count;
}

std::vector<std::string> Split(const std::string& Text, char Separator) {
  std::vector<std::string> Parts;
  std::string Part;
  std::istringstream In(Text);
  while (std::getline(In, Part, Separator)) Parts.push_back(Part);
  if (!Text.empty() && Text.back() == Separator) Parts.emplace_back();
  return Parts;
}

}  // namespace

class WebServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CertDir = new TTempDir;
    CertFile = CertDir->File("cert.pem");
    KeyFile = CertDir->File("key.pem");
    ASSERT_TRUE(MakeSelfSignedCertificate(CertFile, KeyFile));
    ASSERT_TRUE(MakeSelfSignedCertificate(CertDir->File("other-cert.pem"), CertDir->File("other-key.pem")));
    Fixture =
        new TTestServer([](TVidarcServer&) { ASSERT_TRUE(WriteCertificateSettings(CertFile, KeyFile)); });
    ASSERT_TRUE(Fixture->Started());
    Admin = ConnectAs(Fixture->Port()).release();
    ASSERT_NE(Admin, nullptr);
  }
  static void TearDownTestSuite() {
    delete Admin;
    Admin = nullptr;
    delete Fixture;
    Fixture = nullptr;
    delete CertDir;
    CertDir = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(Fixture != nullptr && Fixture->Started() && Admin != nullptr); }

  static TVidarcServer& Server() { return Fixture->Server(); }
  // The folders the server's own log and the web log are written to (the data folder holds the catalogue).
  static std::vector<std::filesystem::path> LogFolders() {
    const std::filesystem::path Root =
        std::filesystem::path(Fixture->DataFolder()).parent_path().parent_path();
    return {Root / "logs", Root / "appdata"};
  }
  static int CountInLogs(const std::string& Text) {
    int Count = 0;
    for (const auto& Folder : LogFolders()) Count += CountInFiles(Folder, Text);
    return Count;
  }

  static TTestServer* Fixture;
  static TTempDir* CertDir;
  static std::string CertFile, KeyFile;
  static TTestClient* Admin;
};

TTestServer* WebServerTest::Fixture = nullptr;
TTempDir* WebServerTest::CertDir = nullptr;
std::string WebServerTest::CertFile, WebServerTest::KeyFile;
TTestClient* WebServerTest::Admin = nullptr;

TEST_F(WebServerTest, UpdateServerInfoTurnsHttpOnMovesItAndTurnsItOff) {
  THttpInterface& H = Http(Server());
  ASSERT_TRUE(ApplyHttpMode(*Admin, Server(), {.Enable = false}));
  EXPECT_FALSE(H.Running());

  ASSERT_TRUE(ApplyHttpMode(*Admin, Server(), {.Enable = true}));
  const uint16_t Any = H.Port();
  EXPECT_FALSE(H.SSL());
  EXPECT_TRUE(Serves(false, Any, CertFile));
  const httplib::Result Info = WebClient(false, Any)->Get("/vidarc/ServerInfo");
  ASSERT_TRUE(Info);
  EXPECT_EQ(Info->get_header_value("Server"), "Lumora Vidarc");

  const uint16_t Chosen = FreeSmallPort();
  ASSERT_NE(Chosen, 0);
  ASSERT_TRUE(ApplyHttpMode(*Admin, Server(), {.Enable = true, .HTTPPort = Chosen}));
  EXPECT_EQ(H.Port(), Chosen);
  EXPECT_TRUE(Serves(false, Chosen, CertFile));
  EXPECT_TRUE(Refused(Any));

  ASSERT_TRUE(ApplyHttpMode(*Admin, Server(), {.Enable = true, .SSL = true, .HTTPPort = Chosen}));
  const uint16_t Secure = H.Port();
  EXPECT_TRUE(H.SSL());
  EXPECT_TRUE(Serves(true, Secure, CertFile));
  EXPECT_FALSE(Serves(false, Secure, CertFile));
  EXPECT_TRUE(Refused(Chosen));

  ASSERT_TRUE(ApplyHttpMode(*Admin, Server(), {.Enable = false}));
  EXPECT_FALSE(H.Running());
  EXPECT_EQ(H.Port(), 0);
  EXPECT_TRUE(Refused(Secure));
  // The packet server went on all along.
  EXPECT_TRUE(ConnectAs(Fixture->Port()));
}

TEST_F(WebServerTest, CertificateProblemsKeepHttpsOffWhileThePacketServerRuns) {
  struct TCase {
    std::string Label;
    std::string File;
    std::optional<std::string> Content;  // none: the file is missing
  };
  const std::string GoodCert = ReadFileText(CertFile), GoodKey = ReadFileText(KeyFile);
  const std::vector<TCase> Cases = {
      {"missing certificate", CertFile, std::nullopt},
      {"certificate that is not PEM", CertFile, "not a certificate\n"},
      {"missing key", KeyFile, std::nullopt},
      {"key that is not PEM", KeyFile, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"key of another certificate", KeyFile, ReadFileText(CertDir->File("other-key.pem"))},
  };
  THttpInterface& H = Http(Server());
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    ASSERT_TRUE(ApplyHttpMode(*Admin, Server(), {.Enable = false}));
    if (Case.Content)
      ASSERT_TRUE(WriteWholeFile(Case.File, *Case.Content));
    else
      std::filesystem::remove(Case.File);
    const int Mentions = CountInLogs(Case.File);
    ASSERT_TRUE(SendHttpSettings(*Admin, Server(), {.Enable = true, .SSL = true}));
    EXPECT_TRUE(WaitUntil([&] { return CountInLogs(Case.File) > Mentions; }, 5000))
        << "no log line names " << Case.File;
    EXPECT_FALSE(H.Running());
    EXPECT_EQ(H.Port(), 0);
    EXPECT_TRUE(ConnectAs(Fixture->Port()));
    ASSERT_TRUE(WriteWholeFile(CertFile, GoodCert));
    ASSERT_TRUE(WriteWholeFile(KeyFile, GoodKey));
  }
  // The same files, once sound again, serve.
  ASSERT_TRUE(ApplyHttpMode(*Admin, Server(), {.Enable = true, .SSL = true}));
  EXPECT_TRUE(Serves(true, H.Port(), CertFile));
}

// One line per request: address, status, body length left-aligned in six, content type, milliseconds with
// one decimal and the URL, tab-separated; a refused request carries its answer body with it.
TEST_F(WebServerTest, WebLogHasALineForEveryRequest) {
  ASSERT_TRUE(ApplyHttpMode(*Admin, Server(), {.Enable = true}));
  THttpInterface& H = Http(Server());
  const std::string GUID = "A" + NewCatalogueGUID().substr(1);
  const std::string Thumb = Server().StorageFolder() + "Thumbnails/A/" + GUID + ".thumb";
  std::filesystem::create_directories(std::filesystem::path(Thumb).parent_path());
  ASSERT_TRUE(WriteWholeFile(Thumb, std::string(1234, 'x')));

  struct TCase {
    std::string Target;
    int Status;
    std::string ContentType;
    size_t Length = 0;
  };
  // The probe makes each target unique in a log that earlier tests wrote to as well.
  const std::string Probe = "?probe=" + NewCatalogueGUID();
  std::vector<TCase> Cases = {
      {"/vidarc/ServerInfo" + Probe, 200, XmlContentType},
      {"/vidarc/GetSubClips" + Probe, 400, XmlContentType},
      {"/vidarc/Thumbnail?guid=" + GUID, 200, "image/png"},
  };
  auto Web = WebClient(false, H.Port());
  std::string ErrorBody;
  for (TCase& Case : Cases) {
    // Uncompressed, so that the length the log gives is the one received.
    const httplib::Result R = Web->Get(Case.Target, {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(R);
    ASSERT_EQ(R->status, Case.Status);
    Case.Length = R->body.size();
    if (Case.Status == 400) ErrorBody = R->body;
  }
  ASSERT_NE(ErrorBody.find("Input parameter: cid missing."), std::string::npos);

  const std::string LogFile = H.WebLogFileName();
  EXPECT_EQ(std::filesystem::path(LogFile).parent_path().filename(), "logs");
  EXPECT_NE(std::filesystem::path(LogFile).filename().string().find("WebLog"), std::string::npos);
  std::string Log;
  // Requests answered on different workers may be logged in either order: every line is waited for.
  ASSERT_TRUE(WaitUntil([&] {
    Log = ReadFileText(LogFile);
    for (const TCase& Case : Cases)
      if (Log.find(Case.Target + "\r\n") == std::string::npos) return false;
    return Log.find("Input parameter: cid missing.", Log.find(Cases[1].Target)) != std::string::npos;
  })) << LogFile
      << ":\n"
      << Log;
  EXPECT_NE(Log.find("*** Started "), std::string::npos);

  const std::regex Milliseconds("[0-9]+\\.[0-9]");
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Target);
    // The request's line: the one whose last field ends with the request target.
    const std::string Needle = Case.Target + "\r\n";
    size_t End = Log.find(Needle);
    ASSERT_NE(End, std::string::npos) << Log;
    End += Case.Target.size();
    const size_t Begin = Log.rfind('\n', End) + 1;
    const std::string Line = Log.substr(Begin, End - Begin);
    const size_t Tag = Line.find("] ");
    ASSERT_NE(Tag, std::string::npos) << Line;
    const std::vector<std::string> Fields = Split(Line.substr(Tag + 2), '\t');
    ASSERT_EQ(Fields.size(), 6u) << Line;
    std::string Length = std::to_string(Case.Length);
    Length.resize(std::max<size_t>(Length.size(), 6), ' ');
    EXPECT_EQ(Fields[0], "127.0.0.1");
    EXPECT_EQ(Fields[1], std::to_string(Case.Status));
    EXPECT_EQ(Fields[2], Length);
    EXPECT_EQ(Fields[3], Case.ContentType);
    EXPECT_TRUE(std::regex_match(Fields[4], Milliseconds)) << Fields[4];
    EXPECT_TRUE(Fields[5].ends_with(Case.Target)) << Fields[5];
    if (Case.Status == 400) {
      // The body follows its line, before the next request's line.
      const size_t Next = Log.find(Cases.back().Target, End);
      EXPECT_NE(Log.substr(End, Next - End).find("Input parameter: cid missing."), std::string::npos) << Log;
    }
  }
}

// A server whose catalogue enables HTTP starts the web server with itself, on the stored port and scheme,
// and takes it down when it goes.
// Keeps every message a log forwards.
class TRecordingForwarder : public ILogForwarder {
 public:
  void Forward(const TDateTime&, TInfoLevel, const std::string& Msg) override {
    std::lock_guard Guard(FLock);
    FMessages.push_back(Msg);
  }
  bool Holds(const std::string& Text) {
    std::lock_guard Guard(FLock);
    for (const std::string& Msg : FMessages)
      if (Msg.find(Text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FMessages;
};

// The web log goes where the server's own log goes: to the syslog server the machine names.
TEST(WebLogForwardingTest, TheWebLogIsForwardedLikeTheServersOwnLog) {
  TTestServer Fixture;
  ASSERT_TRUE(Fixture.Started());
  auto Forwarder = std::make_shared<TRecordingForwarder>();
  ASSERT_TRUE(SetLogForwarder(Forwarder));
  auto Admin = ConnectAs(Fixture.Port());
  ASSERT_TRUE(Admin);
  ASSERT_TRUE(ApplyHttpMode(*Admin, Fixture.Server(), {.Enable = true}));
  const std::string Target = "/vidarc/ServerInfo?probe=" + NewCatalogueGUID();
  auto Web = WebClient(false, Http(Fixture.Server()).Port());
  const httplib::Result R = Web->Get(Target);
  ASSERT_TRUE(R);
  EXPECT_EQ(R->status, 200);
  EXPECT_TRUE(WaitUntil([&] { return Forwarder->Holds(Target); }));
  EXPECT_TRUE(Forwarder->Holds("Starting webserver on port "));
  SetLogForwarder(nullptr);
}

TEST(WebServerStartTest, StartsWithTheServerAndStopsWithIt) {
  TTempDir Dir;
  ::setenv("LMVIDARC_CONFIG", Dir.File("lmvidarc.conf").c_str(), 1);
  ::setenv("LMVIDARC_APPDATA", Dir.File("appdata/").c_str(), 1);
  const std::string CertFile = Dir.File("cert.pem");
  ASSERT_TRUE(MakeSelfSignedCertificate(CertFile, Dir.File("key.pem")));
  ASSERT_TRUE(WriteCertificateSettings(CertFile, Dir.File("key.pem")));
  const char* Bin = std::getenv("LMVIDARC_BIN");
  const TServerOptions Options{Dir.File("data/"), "",
                               std::string(Bin != nullptr ? Bin : ".") + "/liblmVidarcSchema.so"};
  auto Start = [&](TVidarcServer& Server) {
    for (int Attempt = 0; Attempt < 5; ++Attempt)
      if (Server.Init(FindFreeTCPPort())) return true;
    return false;
  };
  const uint16_t Secure = FreeSmallPort();
  ASSERT_NE(Secure, 0);
  {
    TVidarcServer Server(Options, CreateCommandModules);
    ASSERT_TRUE(Start(Server));
    // A new catalogue keeps HTTP off.
    EXPECT_FALSE(Http(Server).Running());
    EXPECT_EQ(Http(Server).Port(), 0);
    // What "updatesvrinfo" stores, written straight into the catalogue: only the start is under test here.
    CatalogueExec("UPDATE CONFIG SET ENABLEHTTP = 1, HTTPUSESSL = 1, HTTPSPORT = ?",
                  {std::to_string(Secure)});
  }
  {
    TVidarcServer Server(Options, CreateCommandModules);
    ASSERT_TRUE(Start(Server));
    THttpInterface& H = Http(Server);
    EXPECT_TRUE(H.Running());
    EXPECT_TRUE(H.SSL());
    EXPECT_EQ(H.Port(), Secure);
    EXPECT_TRUE(Serves(true, Secure, CertFile));
  }
  EXPECT_TRUE(Refused(Secure));
}
