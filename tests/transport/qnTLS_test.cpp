#include "qnTLS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lmvTestCerts.h"
#include "qnPacketTestSupport.h"
#include "qnXMLClientServer.h"

namespace {

const TTestPKI& PKI() {
  static const TTestPKI Instance;
  return Instance;
}

std::shared_ptr<TTLSContext> ServerContext(const TTestCertificate& Pair, const std::string& ClientCA = {}) {
  std::string Error;
  auto Context = TTLSContext::NewServer({Pair.CertificateFile, Pair.PrivateKeyFile, ClientCA}, Error);
  EXPECT_NE(Context, nullptr) << Error;
  return Context;
}

std::shared_ptr<TTLSContext> ClientContext(TTLSClientOptions Options) {
  std::string Error;
  auto Context = TTLSContext::NewClient(Options, Error);
  EXPECT_NE(Context, nullptr) << Error;
  return Context;
}

// A packet server over TLS that answers "echo" and logs what its socket layer reports.
class TTLSServerFixture : public testing::Test {
 protected:
  void StartServer(const TTestCertificate& Pair, const std::string& ClientCA = {}, int HandshakeMs = 10000) {
    ASSERT_TRUE(PKI().Ok()) << PKI().Error();
    Server.OnPacket = [](TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
      if (P.PacketType() == "echo") Reply = TXMLClient::CreatePacket("echo", true);
    };
    Server.OnLog = [this](TSocketServer&, const std::string& Text) {
      std::lock_guard<std::mutex> Guard(FLogLock);
      FLog.push_back(Text);
    };
    Server.SetTLS(ServerContext(Pair, ClientCA), HandshakeMs);
    ASSERT_TRUE(Server.Start(0));
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> Guard(FLogLock);
    return FLog;
  }

  std::mutex FLogLock;
  std::vector<std::string> FLog;
  TXMLServer Server;
};

}  // namespace

TEST_F(TTLSServerFixture, TrustedServerCarriesPackets) {
  StartServer(PKI().Server);
  TXMLClient Client;
  Client.SetTLS(ClientContext({.CAFile = PKI().CAFile()}));
  ASSERT_TRUE(Client.ConnectTo("localhost", Server.Port())) << Client.TLSFailure();
  EXPECT_TRUE(Client.IsTLS());
  EXPECT_EQ(Client.PeerFingerprint(), PKI().Server.Fingerprint);
  EXPECT_TRUE(StillServes(Client));
}
