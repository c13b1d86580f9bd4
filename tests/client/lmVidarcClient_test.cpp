// The automation client library, driven through its installed C++ face, against an in-process server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <lmvidarc/client.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lmSearchSupport.h"
#include "lmSecrets.h"
#include "lmServerTestSupport.h"
#include "lmvTestCerts.h"
#include "qnSettings.h"
#include "qnSocket.h"

namespace {

constexpr const char* RightsMessage = "This account does not have the required admin rights.";

const TTestPKI& PKI() {
  static const TTestPKI Instance;
  return Instance;
}

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

}  // namespace

class VidarcClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The real pause after a wrong password is part of what is tested.
    ASSERT_TRUE(PKI().Ok()) << PKI().Error();
    // A TLS listener beside the plain one, with the test CA's server certificate.
    Fixture = new TTestServer([](TVidarcServer&) {
      TSettingsFile Settings(std::getenv("LMVIDARC_CONFIG"));
      Settings.Load();
      Settings.WriteInteger("Quillon\\lmVidarc", "TLSPort", FindFreeTCPPort());
      Settings.WriteString("Quillon\\lmVidarc", "TLSCertificateFile", PKI().Server.CertificateFile);
      Settings.WriteString("Quillon\\lmVidarc", "TLSPrivateKeyFile", PKI().Server.PrivateKeyFile);
      Settings.Save();
    });
    ASSERT_TRUE(Fixture->Started());
    ASSERT_NE(Fixture->Server().TLSPort(), 0);
    // An operator who may delete but does not have the administration right.
    const std::string Role = QueryValue("SELECT GEN_ID(ROLES_ID_GEN, 1) FROM RDB$DATABASE");
    ExecSql(
        "INSERT INTO ROLES (ID, NAME, \"ADMIN\", \"DELETE\", \"TRIM\", SYNC) VALUES (?, 'Operators', 0, 1, "
        "0, 0)",
        {Role});
    const std::string User = QueryValue("SELECT GEN_ID(USERS_ID_GEN, 1) FROM RDB$DATABASE");
    ExecSql("INSERT INTO USERS (ID, NAME, LOGIN, PASSWORD) VALUES (?, 'operator', 'operator', ?)",
            {User, PasswordDigest("op-pw")});
    ExecSql("INSERT INTO USERROLES (USERID, ROLEID) VALUES (?, ?)", {User, Role});
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }
  static int Port() { return Fixture->Port(); }
  static int TLSPort() { return Fixture->Server().TLSPort(); }
  static void ConnectAdmin(lmvidarc::Client& Client) {
    ASSERT_TRUE(Client.Connect("127.0.0.1", Port(), "Admin", "tulip")) << Client.LastError();
  }

  static TTestServer* Fixture;
};

TTestServer* VidarcClientTest::Fixture = nullptr;

TEST_F(VidarcClientTest, ConnectWhereNothingListensNamesHostAndPort) {
  const int Free = FindFreeTCPPort();
  lmvidarc::Client Client;
  EXPECT_FALSE(Client.Connect("127.0.0.1", Free, "Admin", "tulip"));
  const std::string Expected = "Unable to connect to host: \"127.0.0.1\", port: " + std::to_string(Free);
  EXPECT_EQ(Client.LastError(), Expected);
  EXPECT_STREQ(lmv_client_last_error(Client.Handle()), Expected.c_str());

  // A short buffer gets the start of the text, terminated, and learns the whole length.
  char Short[8];
  EXPECT_EQ(lmv_client_copy_last_error(Client.Handle(), Short, sizeof Short), Expected.size());
  EXPECT_STREQ(Short, "Unable ");
}

TEST_F(VidarcClientTest, CallsBeforeConnectReportNotConnected) {
  lmvidarc::Client Client;
  bool Exists = true;
  EXPECT_FALSE(Client.GetRecallIDExists("ANY", Exists));
  EXPECT_TRUE(Exists);  // left alone
  EXPECT_EQ(Client.LastError(), "Client is not connected");
  EXPECT_FALSE(Client.DeleteClipByRecallID("ANY"));
  EXPECT_EQ(Client.LastError(), "Client is not connected");
  // Null handles and texts fail cleanly instead of crashing the host.
  EXPECT_EQ(lmv_client_connect(nullptr, "127.0.0.1", Port(), "Admin", "tulip"), 0);
  EXPECT_STREQ(lmv_client_last_error(nullptr), "");
  EXPECT_EQ(lmv_client_get_recall_id_exists(Client.Handle(), nullptr, nullptr), 0);
}

TEST_F(VidarcClientTest, WrongPasswordIsRefusedAfterTheServersPause) {
  lmvidarc::Client Client;
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Client.Connect("127.0.0.1", Port(), "Admin", "not-tulip"));
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_EQ(Client.LastError(), "Invalid password for login.");
  EXPECT_GE(Took, std::chrono::milliseconds(1800));
  EXPECT_LT(Took, std::chrono::milliseconds(5000));
}

TEST_F(VidarcClientTest, AccountWithoutAdministrationRightFailsConnectButKeepsWorking) {
  const TTestClipIDs Clip = AddTestClip({"operator clip", "OP-1"});
  lmvidarc::Client Client;
  EXPECT_FALSE(Client.Connect("127.0.0.1", Port(), "operator", "op-pw"));
  EXPECT_EQ(Client.LastError(), RightsMessage);
  bool Exists = false;
  ASSERT_TRUE(Client.GetRecallIDExists("OP-1", Exists));
  EXPECT_TRUE(Exists);
  // The delete right the role grants is enough for the delete.
  EXPECT_TRUE(Client.DeleteClipByRecallID("OP-1"));
  EXPECT_EQ(QueryValue("SELECT SDELETED FROM SUBCLIPS WHERE ID=?", {std::to_string(Clip.SubclipID)}), "1");
  EXPECT_EQ(Client.LastError(), RightsMessage);  // a success never clears the last error
}

TEST_F(VidarcClientTest, AnswersWhetherARecallIDExists) {
  AddTestClip({"exists clip", "EX-1"});
  lmvidarc::Client Client;
  ConnectAdmin(Client);
  EXPECT_EQ(Client.LastError(), "");
  bool Exists = false;
  ASSERT_TRUE(Client.GetRecallIDExists("EX-1", Exists));
  EXPECT_TRUE(Exists);
  ASSERT_TRUE(Client.GetRecallIDExists("EX-NONE", Exists));
  EXPECT_FALSE(Exists);
  // A second Connect replaces the connection; the handle goes on working.
  ConnectAdmin(Client);
  ASSERT_TRUE(Client.GetRecallIDExists("EX-1", Exists));
  EXPECT_TRUE(Exists);
}

TEST_F(VidarcClientTest, DeletingAnUnknownRecallIDFails) {
  lmvidarc::Client Client;
  ConnectAdmin(Client);
  EXPECT_FALSE(Client.DeleteClipByRecallID("NOPE-1"));
  EXPECT_EQ(Client.LastError(), "Error deleting recall ID: NOPE-1");
}

TEST_F(VidarcClientTest, DeleteRemovesEverySubclipOfTheRecallIDAndBrowsersAreTold) {
  const TTestClipIDs Clip = AddTestClip({"deleted clip", "DEL-1"});
  int64_t Second = 0;
  AddTestSubclip(Clip, "second part", "DEL-1", 5, "2024-01-10 12:00:00", &Second);
  TTestClient Browser;
  ASSERT_TRUE(Browser.Connect(Fixture->Port()));
  ASSERT_TRUE(Browser.Login("browser"));

  lmvidarc::Client Client;
  ConnectAdmin(Client);
  EXPECT_TRUE(Client.DeleteClipByRecallID("DEL-1")) << Client.LastError();
  auto Change = Browser.Next("change");
  ASSERT_TRUE(Change);
  EXPECT_EQ(ElementText(*Change, "type"), "delclip");
  EXPECT_EQ(ElementText(*Change, "param1"), "DEL-1");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM SUBCLIPS WHERE ID IN (?, ?) AND SDELETED=1",
                       {std::to_string(Clip.SubclipID), std::to_string(Second)}),
            "2");
  bool Exists = true;
  ASSERT_TRUE(Client.GetRecallIDExists("DEL-1", Exists));
  EXPECT_FALSE(Exists);
}

// Calls from many threads on one handle are serialised: each gets the answer to its own question.
TEST_F(VidarcClientTest, ConcurrentCallsOnOneHandleEachGetTheirOwnAnswer) {
  AddTestClip({"thread clip", "TH-1"});
  lmvidarc::Client Client;
  ConnectAdmin(Client);
  // The sink is kept but never called: a pointer that must not be touched proves it.
  Client.SetEventSink(reinterpret_cast<void*>(uintptr_t{0x10}));
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T) {
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 10; ++I) {
        const bool Ask = (T + I) % 2 == 0;
        bool Exists = !Ask;
        if (!Client.GetRecallIDExists(Ask ? "TH-1" : "TH-NONE", Exists) || Exists != Ask) ++Wrong;
      }
    });
  }
  for (auto& Thread : Threads) Thread.join();
  EXPECT_EQ(Wrong.load(), 0);
}

// ---- Over TLS: which server certificates the client accepts

struct TClientTLSCase {
  const char* Name;
  const char* Host;
  bool TrustCA;         // the test CA as CA file; else the system store, which does not know it
  const char* Pin;      // "server", "other" (the self-signed certificate's), "malformed" or ""
  const char* Failure;  // empty: connects; else a part of the last error
};

class VidarcClientTLSTest : public VidarcClientTest, public testing::WithParamInterface<TClientTLSCase> {};

TEST_P(VidarcClientTLSTest, VerifiesTheServersCertificate) {
  const TClientTLSCase& Case = GetParam();
  const std::string Pin = std::string(Case.Pin) == "server"      ? PKI().Server.Fingerprint
                          : std::string(Case.Pin) == "other"     ? PKI().SelfSigned.Fingerprint
                          : std::string(Case.Pin) == "malformed" ? "AB:CD"
                                                                 : "";
  lmvidarc::Client Client;
  const bool Connected =
      Client.ConnectTLS(Case.Host, TLSPort(), "Admin", "tulip", Case.TrustCA ? PKI().CAFile() : "", Pin);
  if (std::string(Case.Failure).empty()) {
    ASSERT_TRUE(Connected) << Client.LastError();
    bool Exists = true;
    EXPECT_TRUE(Client.GetRecallIDExists("NO-SUCH-ID", Exists));
    EXPECT_FALSE(Exists);
    return;
  }
  EXPECT_FALSE(Connected);
  EXPECT_TRUE(Contains(Client.LastError(), Case.Failure)) << Client.LastError();
  if (std::string(Case.Pin) != "malformed") {  // the user is shown what to pin
    EXPECT_TRUE(Contains(Client.LastError(), PKI().Server.Fingerprint)) << Client.LastError();
  }
}

const TClientTLSCase ClientTLSCases[] = {
    {"TrustedCA", "localhost", true, "", ""},
    {"PinnedWithoutCA", "127.0.0.1", false, "server", ""},
    {"UnknownCA", "localhost", false, "", "certificate verify failed"},
    {"PinMismatch", "localhost", true, "other", "fingerprint mismatch"},
    {"MalformedPin", "localhost", true, "malformed", "not a SHA-256 fingerprint"},
};

INSTANTIATE_TEST_SUITE_P(Certificates, VidarcClientTLSTest, testing::ValuesIn(ClientTLSCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(VidarcClientTest, PlainAndTLSDoNotMix) {
  lmvidarc::Client Client;
  EXPECT_FALSE(Client.ConnectTLS("localhost", Port(), "Admin", "tulip", PKI().CAFile()));
  EXPECT_TRUE(Contains(Client.LastError(), "over TLS")) << Client.LastError();
  EXPECT_FALSE(Client.Connect("127.0.0.1", TLSPort(), "Admin", "tulip"));
  EXPECT_EQ(lmv_client_connect_tls(nullptr, "localhost", TLSPort(), "Admin", "tulip", nullptr, nullptr), 0);
}
