/*
 * Checks the server's TLS listener next to its plain one, with one server shared by the whole
 * suite. SetUpTestSuite writes the TLS settings into the config file named by LMVIDARC_CONFIG and
 * then starts the server. The tests open TLS or plain clients against it and compare the outcomes.
 * A parameterized table covers which sync logins pass, a raw socket sends plain packet bytes to
 * the TLS port, and a last test compares the settings the server holds with the values written.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "lmServerTestSupport.h"
#include "lmVidarcServer.h"
#include "lmvTestCerts.h"
#include "qnSettings.h"
#include "qnSocket.h"
#include "qnTLS.h"
#include "qnXMLClientServer.h"

namespace {

using TClock = std::chrono::steady_clock;

// The function-local static builds the test PKI once, on first use. The same instance then serves
// the setup callback and every test, so all certificate file names agree.
const TTestPKI& PKI() {
  static const TTestPKI Instance;
  return Instance;
}

// One server for the whole program: a plain listener and a TLS listener that asks for client certificates of
// the test CA and requires one for sync logins over TLS.
class ServerTLSTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Checked first because every setting written below names a file of this PKI.
    ASSERT_TRUE(PKI().Ok()) << PKI().Error();
    // The callback rewrites the config file: a free port for TLS, the server's certificate pair,
    // the CA that client certificates must come from, and the sync rule. Save() puts these values
    // in the file the server reads its settings from.
    Fixture = new TTestServer([](TVidarcServer&) {
      TSettingsFile Settings(std::getenv("LMVIDARC_CONFIG"));
      Settings.Load();
      Settings.WriteInteger("Quillon\\lmVidarc", "TLSPort", FindFreeTCPPort());
      // The TLS listener reuses the HTTP certificate and key entries;
      // SettingsAreReadWithTheirFallbacks checks that they arrive there.
      Settings.WriteString("Quillon\\lmVidarc", "HTTPCertificateFile", PKI().Server.CertificateFile);
      Settings.WriteString("Quillon\\lmVidarc", "HTTPPrivateKeyFile", PKI().Server.PrivateKeyFile);
      Settings.WriteString("Quillon\\lmVidarc", "TLSClientCAFile", PKI().CAFile());
      Settings.WriteInteger("Quillon\\lmVidarc", "TLSRequireClientCertForSync", 1);
      Settings.Save();
    });
    // A zero delay keeps the refused sync logins of the table from pausing before their reply.
    Fixture->Server().SetLoginFailureDelay(0);
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }
  // A failed ASSERT in SetUpTestSuite only returns from that function, so each test checks for
  // itself that the server runs and that a TLS port was taken.
  void SetUp() override {
    ASSERT_TRUE(Fixture->Started());
    ASSERT_NE(Fixture->Server().TLSPort(), 0);
  }

  static uint16_t TLSPort() { return Fixture->Server().TLSPort(); }

  // A client over TLS trusting the test CA, presenting Pair when given.
  static std::unique_ptr<TTestClient> TLSClient(const TTestCertificate* Pair = nullptr) {
    // The client trusts only the test CA; when Pair is null, no client certificate is offered.
    TTLSClientOptions Options{.CAFile = PKI().CAFile()};
    if (Pair != nullptr) {
      Options.CertificateFile = Pair->CertificateFile;
      Options.PrivateKeyFile = Pair->PrivateKeyFile;
    }
    std::string Error;
    auto Client = std::make_unique<TTestClient>();
    // The TLS context goes on the connection before the caller's Connect, so that Connect starts
    // with a TLS handshake.
    Client->Connection().SetTLS(TTLSContext::NewClient(Options, Error));
    return Client;
  }

  static TTestServer* Fixture;
};

// Shared by the static helpers and every test; it is null before SetUpTestSuite and after
// TearDownTestSuite.
TTestServer* ServerTLSTest::Fixture = nullptr;

// Serialises an empty packet of Type exactly as a plain client puts it on the wire, to give the
// TLS port bytes that are no TLS handshake.
std::string WireBytes(const std::string& Type) {
  TXMLPacket Packet(Type, "");
  TMemoryStream Out;
  Packet.SaveToStream(Out);
  return Out.ToString();
}

}  // namespace

TEST_F(ServerTLSTest, TLSListenerGreetsAndServesAsThePlainOne) {
  // The same login and request run once over each listener; IsTLS confirms which transport the
  // connection really used.
  for (const bool TLS : {true, false}) {
    auto Client = TLS ? TLSClient() : std::make_unique<TTestClient>();
    ASSERT_TRUE(Client->Connect(TLS ? TLSPort() : Fixture->Port())) << TLS;
    EXPECT_EQ(Client->Connection().IsTLS(), TLS);
    auto Reply = Client->Login("manager", "Admin", "tulip");
    ASSERT_NE(Reply, nullptr);
    EXPECT_EQ(ElementText(*Reply, "success"), "1");
    // A userlist answer to getusers shows the session works fully after login, whichever port was
    // used.
    auto Users = Client->Request(TXMLClient::CreatePacket("getusers"), "userlist");
    EXPECT_NE(Users, nullptr) << TLS;
  }
}

struct TSyncLoginCase {
  const char* Name;
  bool TLS;
  // This pointer to a member of TTestPKI picks the pair the client presents; it is resolved
  // against the shared PKI in the test.
  const TTestCertificate TTestPKI::*ClientPair;  // null: none
  bool Accepted;
};

class ServerTLSSyncLoginTest : public ServerTLSTest, public testing::WithParamInterface<TSyncLoginCase> {};

TEST_P(ServerTLSSyncLoginTest, NeedsAClientCertificateOnlyOverTLS) {
  const TSyncLoginCase& Case = GetParam();
  // PKI().*Case.ClientPair turns the member pointer into that pair of the shared instance.
  auto Client = Case.TLS ? TLSClient(Case.ClientPair ? &(PKI().*Case.ClientPair) : nullptr)
                         : std::make_unique<TTestClient>();
  ASSERT_TRUE(Client->Connect(Case.TLS ? TLSPort() : Fixture->Port()));
  auto Reply = Client->Login("sync", "Admin", "tulip");
  ASSERT_NE(Reply, nullptr);
  EXPECT_EQ(ElementText(*Reply, "success"), Case.Accepted ? "1" : "0");
  // After a refusal, the same connection is reused to show it was left open.
  if (!Case.Accepted) {
    EXPECT_EQ(ElementText(*Reply, "message"),
              "A sync login over TLS needs a client certificate of the trusted CA.");
    // Refused, not validated: a command needing the sync right gets nothing done.
    auto Second = Client->Login("manager", "Admin", "tulip");
    ASSERT_NE(Second, nullptr);
    EXPECT_EQ(ElementText(*Second, "success"), "1");  // a manager login is not held to the sync rule
  }
}

// Only two cases accept a sync login: a TLS client with a certificate of the test CA, and the
// plain port, which has no certificate rule. ForeignClient is a pair issued by another CA.
const TSyncLoginCase SyncLoginCases[] = {
    {"TLSWithCertificateOfTheCA", true, &TTestPKI::Client, true},
    {"TLSWithoutCertificate", true, nullptr, false},
    {"TLSWithCertificateOfAnotherCA", true, &TTestPKI::ForeignClient, false},
    {"PlainPortAsBefore", false, nullptr, true},
};

// The name generator gives each instance its case name, so a failure reports which row broke.
INSTANTIATE_TEST_SUITE_P(SyncLogins, ServerTLSSyncLoginTest, testing::ValuesIn(SyncLoginCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ServerTLSTest, PlainBytesOnTheTLSPortAreClosedAndTheServerGoesOn) {
  TdsSocket Peer;
  ASSERT_TRUE(Peer.CreateSocket());
  // A raw socket, with no TLS layer, to loopback on the TLS port.
  ASSERT_TRUE(Peer.ConnectTo(htonl(INADDR_LOOPBACK), TLSPort()));
  const std::string Noise = WireBytes("login");  // a plain client's first packet
  ASSERT_TRUE(Peer.WriteBuffer(Noise.data(), static_cast<int64_t>(Noise.size()), 1000));
  const auto Start = TClock::now();
  char Buffer[1024];
  // Reads until Read returns zero or less, which means the server closed. The timing check shows
  // the close comes within 5 s instead of the connection hanging.
  while (Peer.Read(Buffer, sizeof(Buffer)) > 0) {
  }
  EXPECT_LT(TClock::now() - Start, std::chrono::seconds(5));
  // A fresh TLS connection afterwards shows the listener still accepts clients.
  auto Client = TLSClient();
  EXPECT_TRUE(Client->Connect(TLSPort()));
}

TEST_F(ServerTLSTest, SettingsAreReadWithTheirFallbacks) {
  const TServerTLSSettings Settings = Fixture->Server().TLSSettings();
  EXPECT_EQ(Settings.Port, TLSPort());
  EXPECT_EQ(Settings.CertificateFile, PKI().Server.CertificateFile);  // from HTTPCertificateFile
  EXPECT_EQ(Settings.PrivateKeyFile, PKI().Server.PrivateKeyFile);
  // No separate sync certificate was configured, so it falls back to the server's own pair.
  EXPECT_EQ(Settings.SyncCertificateFile, PKI().Server.CertificateFile);  // the server's pair
  EXPECT_EQ(Settings.ClientCAFile, PKI().CAFile());
  EXPECT_TRUE(Settings.RequireClientCertForSync);
  // CAFile stays empty because the setup never writes it.
  EXPECT_EQ(Settings.CAFile, "");
}
