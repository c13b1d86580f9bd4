/*
 * Tests TLS on the packet server and client and on TdsSocket, with a test PKI of certificate and
 * key files, grouped by topic: which server certificates a client accepts and why it refuses
 * others, protocol versions, client certificates as the server sees them, peers that do not speak
 * TLS, contexts and fingerprints, the raw byte stream over TLS, and packets with streaming
 * streams. TTLSServerTest starts a TXMLServer with TLS that answers "echo", counts the connections
 * it announces and keeps its log lines, so tests can find the server's reasons. The parametrised
 * suites take constant case tables and name each instance after the case. Pattern streams give
 * large transfers whose bytes can be checked by their offset.
 */
#include "qnTLS.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lmvTestCerts.h"
#include "qnPacketTestSupport.h"
#include "qnXMLClientServer.h"

namespace {

// One PKI for the whole program, built at first use, so all tests share the same files and
// fingerprints; tests check Ok() before relying on it.
const TTestPKI& PKI() {
  static const TTestPKI Instance;
  return Instance;
}

// ClientCA empty means the server asks for no client certificate; on failure the EXPECT prints
// Error and nullptr is returned.
std::shared_ptr<TTLSContext> ServerContext(const TTestCertificate& Pair, const std::string& ClientCA = {}) {
  std::string Error;
  auto Context = TTLSContext::NewServer({Pair.CertificateFile, Pair.PrivateKeyFile, ClientCA}, Error);
  EXPECT_NE(Context, nullptr) << Error;
  return Context;
}

// Like ServerContext for the client side: the EXPECT shows the error text and nullptr comes back
// on failure.
std::shared_ptr<TTLSContext> ClientContext(const TTLSClientOptions& Options) {
  std::string Error;
  auto Context = TTLSContext::NewClient(Options, Error);
  EXPECT_NE(Context, nullptr) << Error;
  return Context;
}

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// A packet server over TLS that answers "echo", counts the connections it announced and keeps its log.
class TTLSServerTest : public testing::Test {
 protected:
  // OnPacket sets the echo reply before calling Handler, so a test's Handler can add to or replace
  // it. Only announced connections count, so a failed handshake leaves Announced at 0. HandshakeMs
  // is the server's handshake time limit.
  void StartServer(const TTestCertificate& Pair, const std::string& ClientCA = {}, int HandshakeMs = 10000) {
    ASSERT_TRUE(PKI().Ok()) << PKI().Error();
    Server.OnPacket = [this](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
      if (P.PacketType() == "echo") Reply = TXMLClient::CreatePacket("echo", true);
      if (Handler) Handler(C, P, Reply);
    };
    Server.OnClientConnect = [this](TSocketServer&, TSocketClient&) { ++Announced; };
    Server.OnLog = [this](TSocketServer&, const std::string& Text) {
      std::lock_guard<std::mutex> Guard(FLogLock);
      FLog.push_back(Text);
    };
    Server.SetTLS(ServerContext(Pair, ClientCA), HandshakeMs);
    ASSERT_TRUE(Server.Start(0));
  }

  // The first log line containing Part, waiting up to 5 s for it.
  std::string LogLine(const std::string& Part) {
    std::string Found;
    // Reads FLog under FLogLock, which the log hook also takes; returns "" when no line matches
    // within the wait.
    WaitUntil([&] {
      std::lock_guard<std::mutex> Guard(FLogLock);
      for (const auto& Line : FLog)
        if (Contains(Line, Part)) Found = Line;
      return !Found.empty();
    });
    return Found;
  }

  std::function<void(TXMLClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>&)> Handler;
  // The counter and the locked log are written by the server's hooks and read by the test thread.
  std::atomic<int> Announced{0};
  std::mutex FLogLock;
  std::vector<std::string> FLog;
  // Declared last so it is destroyed first, while Handler, the counter and the log its hooks use
  // still exist.
  TXMLServer Server;
};

}  // namespace

// ---- Which links are accepted and why the others are refused

struct TLinkCase {
  const char* Name;
  // A pointer to a member of TTestPKI, so the case table can be constant before the PKI is built.
  const TTestCertificate TTestPKI::*ServerPair;
  const char* Host;        // what the client connects to
  bool TrustCA;            // the test CA as CA file (else the system store, which does not know it)
  const char* Pin;         // "server", "selfsigned", "bad" or ""
  const char* ServerName;  // overrides the host as the name checked
  const char* Failure;     // empty: accepted; else a part of TLSFailure
};

// Maps a case's Pin word to the fingerprint to pin. "lowercase" gives the self-signed fingerprint
// without colons and in lower case, to show pins are normalised; any other word, "bad" and ""
// included, gives no pin.
std::string PinFor(const std::string& Which) {
  if (Which == "server") return PKI().Server.Fingerprint;
  if (Which == "selfsigned") return PKI().SelfSigned.Fingerprint;
  if (Which == "lowercase") {
    std::string Text = PKI().SelfSigned.Fingerprint;
    std::string Bare;
    for (char C : Text)
      if (C != ':') Bare += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Bare;
  }
  return {};
}

class TTLSLinkTest : public TTLSServerTest, public testing::WithParamInterface<TLinkCase> {};

TEST_P(TTLSLinkTest, AcceptsOrRefusesForTheRightReason) {
  const TLinkCase& Case = GetParam();
  StartServer(PKI().*Case.ServerPair);
  TTLSClientOptions Options;
  if (Case.TrustCA) Options.CAFile = PKI().CAFile();
  Options.PinnedSHA256 = PinFor(Case.Pin);
  Options.ServerName = Case.ServerName;
  TXMLClient Client;
  Client.SetTLS(ClientContext(Options));
  const bool Connected = Client.ConnectTo(Case.Host, Server.Port());
  // The peer's fingerprint is recorded even when the link is refused, so every case compares it.
  EXPECT_EQ(Client.PeerFingerprint(), (PKI().*Case.ServerPair).Fingerprint);
  if (std::string(Case.Failure).empty()) {
    // An accepted link is TLS, has no failure text, answers an echo and was announced exactly once
    // by the server.
    ASSERT_TRUE(Connected) << Client.TLSFailure();
    EXPECT_TRUE(Client.IsTLS());
    EXPECT_EQ(Client.TLSFailure(), "");
    EXPECT_TRUE(StillServes(Client));
    EXPECT_TRUE(WaitUntil([&] { return Announced == 1; }));
  } else {
    EXPECT_FALSE(Connected);
    EXPECT_FALSE(Client.Connected());
    EXPECT_TRUE(Contains(Client.TLSFailure(), Case.Failure)) << Client.TLSFailure();
    // The server saw the refusal as a failed handshake: logged, never announced.
    EXPECT_NE(LogLine("TLS handshake with 127.0.0.1:"), "");
    EXPECT_EQ(Announced, 0);
  }
}

// The host decides the name checked unless ServerName overrides it: OtherName fails for
// "localhost" but passes with "other.example"; without TrustCA the system store does not know the
// test CA, so only a pin lets such a link through.
const TLinkCase LinkCases[] = {
    {"TrustedCAByName", &TTestPKI::Server, "localhost", true, "", "", ""},
    {"TrustedCAByAddress", &TTestPKI::Server, "127.0.0.1", true, "", "", ""},
    {"SelfSignedRefused", &TTestPKI::SelfSigned, "localhost", true, "", "", "self-signed certificate"},
    {"SelfSignedPinned", &TTestPKI::SelfSigned, "localhost", false, "selfsigned", "", ""},
    {"PinInLowerCaseWithoutColons", &TTestPKI::SelfSigned, "127.0.0.1", false, "lowercase", "", ""},
    {"PinMismatchRefused", &TTestPKI::Server, "localhost", true, "selfsigned", "", "fingerprint mismatch"},
    {"ExpiredRefused", &TTestPKI::Expired, "localhost", true, "", "", "certificate has expired"},
    {"OtherNameRefused", &TTestPKI::OtherName, "localhost", true, "", "", "host name mismatch"},
    {"OtherNameAcceptedForItsName", &TTestPKI::OtherName, "127.0.0.1", true, "", "other.example", ""},
    {"UnknownCARefused", &TTestPKI::Server, "localhost", false, "", "", "certificate verify failed"},
};

// Names each instance after its case, so a failure shows which link it was.
INSTANTIATE_TEST_SUITE_P(Links, TTLSLinkTest, testing::ValuesIn(LinkCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TTLSServerTest, FingerprintOnlyConnectShowsTheCertificateAndSendsNothing) {
  StartServer(PKI().SelfSigned);
  struct TCase {
    bool TrustCA;
    bool Verified;
  };
  // With VerifyPeer false ConnectTo returns false in every case, yet it records the fingerprint; a
  // self-signed certificate is unverified whether or not the CA is trusted, a failure text is set,
  // and no reconnect is registered.
  for (const TCase& Case : {TCase{true, false}, TCase{false, false}}) {
    TXMLClient Client;
    TTLSClientOptions Options{.VerifyPeer = false};
    if (Case.TrustCA) Options.CAFile = PKI().CAFile();
    Client.SetTLS(ClientContext(Options));
    EXPECT_FALSE(Client.ConnectTo("localhost", Server.Port()));
    EXPECT_EQ(Client.PeerFingerprint(), PKI().SelfSigned.Fingerprint);
    EXPECT_EQ(Client.PeerCertificateVerified(), Case.Verified);
    EXPECT_NE(Client.TLSFailure(), "");
    EXPECT_FALSE(Client.RegisteredForReconnect());
  }
}

TEST_F(TTLSServerTest, FingerprintOnlyConnectToATrustedServerSaysItWouldVerify) {
  StartServer(PKI().Server);
  TXMLClient Client;
  Client.SetTLS(ClientContext({.CAFile = PKI().CAFile(), .VerifyPeer = false}));
  // A certificate the trusted CA signed: ConnectTo is still false, but the client reports it would
  // verify and sets no failure text.
  EXPECT_FALSE(Client.ConnectTo("localhost", Server.Port()));
  EXPECT_EQ(Client.PeerFingerprint(), PKI().Server.Fingerprint);
  EXPECT_TRUE(Client.PeerCertificateVerified());
  EXPECT_EQ(Client.TLSFailure(), "");
}

// ---- Protocol versions: TLS 1.2 at least

struct TVersionCase {
  const char* Name;
  int Version;
  bool Accepted;
};

class TTLSVersionTest : public TTLSServerTest, public testing::WithParamInterface<TVersionCase> {};

TEST_P(TTLSVersionTest, OnlyTLS12AndLaterAreSpoken) {
  StartServer(PKI().Server);
  TdsSocket Peer;
  ASSERT_TRUE(Peer.CreateSocket());
  // Plain TCP first, then OpenSSL directly on the handle, so only the offered version is spoken.
  ASSERT_TRUE(Peer.ConnectTo(htonl(INADDR_LOOPBACK), Server.Port()));
  // A client of another make that offers exactly one version, whatever this machine's defaults allow.
  SSL_CTX* Context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(Context, nullptr);
  // Security level 0 lets this client's library offer the old versions; min and max equal fix one
  // version.
  SSL_CTX_set_security_level(Context, 0);
  SSL_CTX_set_min_proto_version(Context, GetParam().Version);
  SSL_CTX_set_max_proto_version(Context, GetParam().Version);
  SSL* Ssl = SSL_new(Context);
  SSL_set_fd(Ssl, Peer.Socket());
  const bool Connected = SSL_connect(Ssl) == 1;
  EXPECT_EQ(Connected, GetParam().Accepted);
  if (Connected) {
    // When accepted, the negotiated version is exactly the one offered.
    EXPECT_EQ(SSL_version(Ssl), GetParam().Version);
  }
  SSL_free(Ssl);
  SSL_CTX_free(Context);
  if (!GetParam().Accepted) {
    // A refused version shows in the server's log as a failed handshake.
    EXPECT_NE(LogLine("TLS handshake with 127.0.0.1:"), "");
  }
}

// 1.0 and 1.1 are refused; 1.2 and 1.3 are accepted.
const TVersionCase VersionCases[] = {
    {"TLS10Refused", TLS1_VERSION, false},
    {"TLS11Refused", TLS1_1_VERSION, false},
    {"TLS12Accepted", TLS1_2_VERSION, true},
    {"TLS13Accepted", TLS1_3_VERSION, true},
};

INSTANTIATE_TEST_SUITE_P(Versions, TTLSVersionTest, testing::ValuesIn(VersionCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---- Client certificates, as a server with a client CA sees them

struct TClientCertCase {
  const char* Name;
  const TTestCertificate TTestPKI::*ClientPair;  // null: none presented
  bool Verified;
};

class TTLSClientCertTest : public TTLSServerTest, public testing::WithParamInterface<TClientCertCase> {};

TEST_P(TTLSClientCertTest, ServerSideConnectionTellsWhetherItVerified) {
  const TClientCertCase& Case = GetParam();
  // The server asks for client certificates signed by the test CA; the client trusts that CA and
  // presents a certificate only when the case names one.
  StartServer(PKI().Server, PKI().CAFile());
  TTLSClientOptions Options{.CAFile = PKI().CAFile()};
  if (Case.ClientPair != nullptr) {
    Options.CertificateFile = (PKI().*Case.ClientPair).CertificateFile;
    Options.PrivateKeyFile = (PKI().*Case.ClientPair).PrivateKeyFile;
  }
  // -1 until the handler runs on an echo, so the wait below knows when the server side has looked.
  std::atomic<int> Verified{-1};
  std::string Seen;
  Handler = [&](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>&) {
    if (P.PacketType() != "echo") return;
    Seen = C.PeerFingerprint();
    Verified = C.PeerCertificateVerified() ? 1 : 0;
  };
  TXMLClient Client;
  Client.SetTLS(ClientContext(Options));
  ASSERT_TRUE(Client.ConnectTo("localhost", Server.Port())) << Client.TLSFailure();
  ASSERT_TRUE(StillServes(Client));
  ASSERT_TRUE(WaitUntil([&] { return Verified >= 0; }));
  EXPECT_EQ(Verified, Case.Verified ? 1 : 0);
  // The link is served in every case; the server-side fingerprint is the presented certificate's,
  // even when it did not verify, and "" with none.
  EXPECT_EQ(Seen, Case.ClientPair != nullptr ? (PKI().*Case.ClientPair).Fingerprint : "");
}

// Only the client certificate of the test CA verifies; none, another CA's or an expired one is
// served unverified.
const TClientCertCase ClientCertCases[] = {
    {"CertificateOfTheCA", &TTestPKI::Client, true},
    {"NoCertificate", nullptr, false},
    {"CertificateOfAnotherCA", &TTestPKI::ForeignClient, false},
    {"ExpiredCertificate", &TTestPKI::Expired, false},
};

INSTANTIATE_TEST_SUITE_P(ClientCertificates, TTLSClientCertTest, testing::ValuesIn(ClientCertCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---- Peers that do not speak TLS to a TLS listener

struct TNotTLSCase {
  const char* Name;
  std::string Bytes;  // sent right after connecting (empty: nothing)
  const char* Logged;
};

class TTLSGarbageTest : public TTLSServerTest, public testing::WithParamInterface<TNotTLSCase> {};

TEST_P(TTLSGarbageTest, IsClosedWithinTheHandshakeLimitAndLogged) {
  constexpr int LimitMs = 600;
  // A 600 ms handshake limit, so a silent or partial peer is closed well within the test's bound.
  StartServer(PKI().Server, {}, LimitMs);
  TdsSocket Peer;
  ASSERT_TRUE(Peer.CreateSocket());
  ASSERT_TRUE(Peer.ConnectTo(htonl(INADDR_LOOPBACK), Server.Port()));
  const auto Start = TClock::now();
  const std::string& Bytes = GetParam().Bytes;
  if (!Bytes.empty()) {
    ASSERT_TRUE(Peer.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()), 1000));
  }
  // The server closes: the peer reads an alert or nothing, then the end of the connection.
  char Buffer[4096];
  // Reads until 0 or an error, that is, until the server closes.
  while (Peer.Read(Buffer, sizeof(Buffer)) > 0) {
  }
  // Closed within the handshake limit plus 1.5 s of slack.
  EXPECT_LT(TClock::now() - Start, std::chrono::milliseconds(LimitMs + 1500));
  // The server's failure line ends its text with the reason after "failed: "; an empty Logged
  // matches any failure line.
  EXPECT_NE(LogLine(std::string("failed: ") + GetParam().Logged), "");
  EXPECT_EQ(Announced, 0);
  // The listener goes on serving.
  TXMLClient Client;
  Client.SetTLS(ClientContext({.CAFile = PKI().CAFile()}));
  ASSERT_TRUE(Client.ConnectTo("localhost", Server.Port())) << Client.TLSFailure();
  EXPECT_TRUE(StillServes(Client));
}

// A silent peer and a partial handshake wait for the limit; a plain packet and an HTTP request are
// refused as not TLS; the noise record only has to fail.
const TNotTLSCase NotTLSCases[] = {
    {"SilentPeer", "", "handshake timed out"},
    {"PlainPacket", WireBytes("login", "x"), "peer did not speak TLS"},
    {"HttpRequest", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "peer did not speak TLS"},
    {"HalfAClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
     "handshake timed out"},
    {"RecordOfNoise", std::string("\x16\x03\x03\x00\x05\xff\xff\xff\xff\xff", 10), ""},
};

INSTANTIATE_TEST_SUITE_P(NotTLS, TTLSGarbageTest, testing::ValuesIn(NotTLSCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TTLSServerTest, PlainPacketClientIsClosedAndLogged) {
  StartServer(PKI().Server, {}, 600);
  TXMLClient Client;
  // A plain packet client to a TLS listener connects at TCP level, but its packet is not TLS, so
  // the server closes it and logs why.
  ASSERT_TRUE(Client.ConnectTo("127.0.0.1", Server.Port()));
  Client.SendPacket(TXMLClient::CreatePacket("echo"));
  EXPECT_TRUE(WaitUntil([&] { return !Client.Connected(); }, 3000ms));
  EXPECT_NE(LogLine("peer did not speak TLS"), "");
}

TEST(TLSClientTest, TLSClientToAPlainListenerFailsWithinItsLimit) {
  ASSERT_TRUE(PKI().Ok());
  TXMLServer Plain;
  ASSERT_TRUE(Plain.Start(0));
  TXMLClient Client;
  Client.SetTLS(ClientContext({.CAFile = PKI().CAFile()}));
  // A TLS client to a plain server: with a 500 ms handshake limit ConnectTo fails within 3 s and
  // leaves a failure text.
  Client.SetTLSHandshakeTimeoutMs(500);
  const auto Start = TClock::now();
  EXPECT_FALSE(Client.ConnectTo("localhost", Plain.Port()));
  EXPECT_LT(TClock::now() - Start, 3000ms);
  EXPECT_NE(Client.TLSFailure(), "");
}

// ---- Contexts and fingerprints

TEST(TLSContextTest, RefusesUnusableFiles) {
  ASSERT_TRUE(PKI().Ok());
  struct TCase {
    TTLSServerOptions Options;
    const char* Error;
  };
  // Each case pairs options with a part of the expected error: a key that does not belong to the
  // certificate, a missing certificate file, no key, and a missing client CA file.
  const TCase Cases[] = {
      {{PKI().Server.CertificateFile, PKI().Client.PrivateKeyFile, ""}, "private key"},
      {{PKI().Folder() + "/missing.crt", PKI().Server.PrivateKeyFile, ""}, "certificate file"},
      {{PKI().Server.CertificateFile, "", ""}, "needs a certificate file and a private key"},
      {{PKI().Server.CertificateFile, PKI().Server.PrivateKeyFile, PKI().Folder() + "/none.pem"},
       "client CA"},
  };
  for (const TCase& Case : Cases) {
    std::string Error;
    EXPECT_EQ(TTLSContext::NewServer(Case.Options, Error), nullptr) << Case.Error;
    EXPECT_TRUE(Contains(Error, Case.Error)) << Error;
  }
  std::string Error;
  // "12:34" is far too short for a SHA-256 fingerprint, so the client context is refused.
  EXPECT_EQ(TTLSContext::NewClient({.PinnedSHA256 = "12:34"}, Error), nullptr);
  EXPECT_TRUE(Contains(Error, "not a SHA-256 fingerprint")) << Error;
}

TEST(TLSContextTest, FingerprintsAreNormalisedAndReadFromFiles) {
  ASSERT_TRUE(PKI().Ok());
  const std::string Colon = PKI().Server.Fingerprint;
  std::string Bare;
  for (char C : Colon)
    if (C != ':') Bare += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  // Bare lower-case hex and the colon form both normalise to the colon form.
  EXPECT_EQ(NormalizeFingerprint(Bare), Colon);
  EXPECT_EQ(NormalizeFingerprint(Colon), Colon);
  // One byte short (two hex digits dropped), or full length ending in non-hex "zz", gives "", as
  // does the empty string.
  EXPECT_EQ(NormalizeFingerprint(Bare.substr(2)), "");
  EXPECT_EQ(NormalizeFingerprint(Bare.substr(2) + "zz"), "");
  EXPECT_EQ(NormalizeFingerprint(""), "");
  std::string Error;
  EXPECT_EQ(CertificateFileFingerprint(PKI().Server.CertificateFile, Error), Colon);
  // Reading a fingerprint from the key file fails with "" and an error text.
  EXPECT_EQ(CertificateFileFingerprint(PKI().Server.PrivateKeyFile, Error), "");
  EXPECT_NE(Error, "");
}

// ---- The byte stream: what TdsSocket promises over TLS

namespace {

// Two sockets connected on loopback, TLS on both after the handshake (server: the test server pair).
struct TTLSPair {
  TdsSocket Listener;
  std::unique_ptr<TdsSocket> Server;
  TdsSocket Client;

  // ReceiveBuffer above 0 shrinks the client's send buffer and the server's receive buffer, so a
  // server that stops reading blocks the client's writes sooner.
  explicit TTLSPair(int ReceiveBuffer = 0) {
    EXPECT_TRUE(Listener.CreateSocket());
    Listener.SetAddress(htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(Listener.Bind() && Listener.Listen());
    EXPECT_TRUE(Client.CreateSocket());
    if (ReceiveBuffer > 0) SetBufferSize(Client.Socket(), SO_SNDBUF, ReceiveBuffer);
    EXPECT_TRUE(Client.ConnectTo(htonl(INADDR_LOOPBACK), Listener.Port()));
    Server = Listener.AcceptSocket();
    if (ReceiveBuffer > 0) SetBufferSize(Server->Socket(), SO_RCVBUF, ReceiveBuffer);
    EXPECT_TRUE(Server->StartTLS(ServerContext(PKI().Server), {}));
    EXPECT_TRUE(Client.StartTLS(ClientContext({.CAFile = PKI().CAFile()}), "localhost"));
    // The server's handshake runs on another thread because both ends must progress at once; each
    // has a 5 s limit, and the client checks the name "localhost".
    auto Accepting = std::async(std::launch::async, [this] { return Server->TLSHandshake(5000); });
    EXPECT_TRUE(Client.TLSHandshake(5000)) << Client.TLSFailure();
    EXPECT_TRUE(Accepting.get()) << Server->TLSFailure();
  }
};

}  // namespace

TEST(TLSSocketTest, DataLeftInsideTheSessionCountsAsReadable) {
  ASSERT_TRUE(PKI().Ok());
  TTLSPair P;
  std::vector<char> Block(10000, 'y');
  ASSERT_TRUE(P.Server->WriteBuffer(Block.data(), static_cast<int64_t>(Block.size()), 1000));
  ASSERT_EQ(P.Client.WaitForData(2, 0), 1);
  char Small[100];
  // Reads 100 of the 10000 bytes sent.
  ASSERT_EQ(P.Client.Read(Small, sizeof(Small)), 100);
  // The rest of the record is decrypted and waiting inside the session; the socket itself is empty.
  EXPECT_EQ(P.Client.WaitForData(0, 0), 1);
  int64_t Total = 100;
  std::vector<char> Rest(20000);
  while (Total < 10000) {
    int64_t Got = P.Client.Read(Rest.data(), static_cast<int64_t>(Rest.size()));
    ASSERT_GT(Got, 0);
    Total += Got;
  }
  // After all 10000 bytes are read nothing is left, so a 50 ms wait returns 0.
  EXPECT_EQ(P.Client.WaitForData(0, 50000), 0);
}

TEST(TLSSocketTest, PeerCloseReadsAsGracefulClose) {
  ASSERT_TRUE(PKI().Ok());
  TTLSPair P;
  P.Server->Close();
  char Buffer[16];
  // Close on the TLS server end reads as 0 on the client, marked as a graceful close.
  EXPECT_EQ(P.Client.Read(Buffer, sizeof(Buffer)), 0);
  EXPECT_TRUE(P.Client.ClosedGracefully());
}

TEST(TLSSocketTest, CloseFromAnotherThreadReleasesABlockedRead) {
  ASSERT_TRUE(PKI().Ok());
  TTLSPair P;
  // Here the same socket that blocks in Read is closed from another thread after 100 ms.
  std::thread Closer([&] {
    std::this_thread::sleep_for(100ms);
    P.Server->Close();
  });
  char Buffer[8];
  const auto Start = TClock::now();
  EXPECT_LE(P.Server->Read(Buffer, sizeof(Buffer)), 0);
  EXPECT_LT(TClock::now() - Start, 2s);
  Closer.join();
}

TEST(TLSSocketTest, LimitedWriteToAPeerThatDoesNotReadFailsAfterTheLimit) {
  ASSERT_TRUE(PKI().Ok());
  // 64 KiB buffers and a server that never reads, so a write of 1 MiB with a 300 ms limit soon
  // fails with ETIMEDOUT after about 300 ms.
  TTLSPair P(64 * 1024);
  std::vector<char> Block(1 << 20, 'x');
  std::chrono::steady_clock::duration Last{};
  bool Failed = false;
  for (int I = 0; I < 200 && !Failed; ++I) {
    const auto Start = TClock::now();
    Failed = !P.Client.WriteBuffer(Block.data(), static_cast<int64_t>(Block.size()), 300);
    Last = TClock::now() - Start;
  }
  ASSERT_TRUE(Failed);
  EXPECT_EQ(P.Client.LastError(), ETIMEDOUT);
  EXPECT_GE(Last, 290ms);
  EXPECT_LT(Last, 3s);
}

TEST(TLSSocketTest, CloseFromAnotherThreadReleasesABlockedWrite) {
  ASSERT_TRUE(PKI().Ok());
  TTLSPair P(64 * 1024);
  std::thread Closer([&] {
    std::this_thread::sleep_for(200ms);
    P.Client.Close();
  });
  std::vector<char> Block(1 << 20, 'x');
  const auto Start = TClock::now();
  bool Failed = false;
  for (int I = 0; I < 200 && !Failed; ++I)
    Failed = !P.Client.WriteBuffer(Block.data(), static_cast<int64_t>(Block.size()), 0);
  EXPECT_TRUE(Failed);
  EXPECT_LT(TClock::now() - Start, 3s);
  Closer.join();
}

TEST(TLSSocketTest, ReaderAndWriterShareTheSessionBothWays) {
  ASSERT_TRUE(PKI().Ok());
  TTLSPair P;
  // 64 MiB each way: each end runs a pump writing 256 KiB pieces with a 10 s limit and a drain
  // checking every byte against the pattern by offset, all four at once on one session per end.
  constexpr int64_t Size = 64LL << 20;
  // Each side sends and receives at once, on two threads per side.
  auto Pump = [](TdsSocket& Socket) {
    TPatternStream Data(Size);
    std::vector<uint8_t> Buffer(256 * 1024);
    for (;;) {
      int64_t Got = Data.Read(Buffer.data(), static_cast<int64_t>(Buffer.size()));
      if (Got <= 0) return true;
      if (!Socket.WriteBuffer(Buffer.data(), Got, 10000)) return false;
    }
  };
  auto Drain = [](TdsSocket& Socket) {
    std::vector<uint8_t> Buffer(100000);
    int64_t Offset = 0;
    bool Intact = true;
    while (Offset < Size) {
      int64_t Got = Socket.Read(Buffer.data(), static_cast<int64_t>(Buffer.size()));
      if (Got <= 0) return false;
      Intact = Intact && MatchesPattern(Buffer.data(), static_cast<size_t>(Got), Offset);
      Offset += Got;
    }
    return Intact;
  };
  auto A = std::async(std::launch::async, [&] { return Pump(P.Client); });
  auto B = std::async(std::launch::async, [&] { return Pump(*P.Server); });
  auto C = std::async(std::launch::async, [&] { return Drain(P.Client); });
  // The main thread drains the server end while the other three run; get waits for each and takes
  // its result.
  EXPECT_TRUE(Drain(*P.Server));
  EXPECT_TRUE(C.get());
  EXPECT_TRUE(A.get());
  EXPECT_TRUE(B.get());
}

// ---- Packets over TLS behave as over plain TCP

TEST_F(TTLSServerTest, StreamingStreamsArriveWholeAndThePacketsAfterThem) {
  StartServer(PKI().Server);
  std::atomic<int64_t> Read{0};
  std::atomic<bool> Intact{true};
  Handler = [&](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    // Reads each streaming stream to its end and checks its bytes against the pattern from that
    // stream's own start (Offset - Start), since each TPatternStream begins at pattern offset 0.
    if (P.PacketType() != "rxclip") return;
    std::vector<uint8_t> Buffer(1 << 20);
    int64_t Offset = 0;
    for (int Index = 0; Index < P.StreamingStreamCount(); ++Index) {
      int64_t Start = Offset;
      while (C.GetStreamingStreamSize(Index) > 0) {
        int64_t Got = C.ReadStream(Buffer.data(), static_cast<int64_t>(Buffer.size()), Index);
        if (Got <= 0) break;
        if (!MatchesPattern(Buffer.data(), static_cast<size_t>(Got), Offset - Start)) Intact = false;
        Offset += Got;
      }
    }
    Read = Offset;
    Reply = TXMLClient::CreatePacket("rxresult", true);
  };
  TXMLClient Client;
  Client.SetTLS(ClientContext({.CAFile = PKI().CAFile()}));
  ASSERT_TRUE(Client.ConnectTo("localhost", Server.Port())) << Client.TLSFailure();
  // 48 MiB and then 123457 bytes, a size that is no multiple of the read buffer.
  TPatternStream First(48LL << 20);
  TPatternStream Second(123457);
  auto Packet = TXMLClient::CreatePacket("rxclip");
  Packet->AddStreamingStream(First);
  Packet->AddStreamingStream(Second);
  std::unique_ptr<TXMLPacket> Reply;
  ASSERT_TRUE(Client.SendPacket(std::move(Packet),
                                {.Reply = &Reply, .ReplyType = "rxresult", .ReplyTimeoutMs = 60000}));
  ASSERT_NE(Reply, nullptr);
  // 50331648 + 123457 = 50455105 bytes in all, and the echo after it must still work.
  EXPECT_EQ(Read, (48LL << 20) + 123457);
  EXPECT_TRUE(Intact);
  EXPECT_TRUE(StillServes(Client));
}

TEST_F(TTLSServerTest, StreamingStreamAbove4GiBIsReadWhole) {
  StartServer(PKI().Server);
  // 4294967296 + 12345 = 4294979641 bytes, past the 32-bit range; the reply's success flag is true
  // only when exactly that many were read.
  constexpr int64_t Size = (4LL << 30) + 12345;
  std::atomic<int64_t> Read{0};
  std::atomic<bool> Intact{true};
  Handler = [&](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() != "rxclip") return;
    bool Whole = true;
    // Checks only the first 4096 bytes of each read against the pattern, which still shows any
    // shift.
    const int64_t Offset = ReadPatternStream(C, Whole);
    if (!Whole) Intact = false;
    Read = Offset;
    Reply = TXMLClient::CreatePacket("rxresult", Offset == Size);
  };
  TXMLClient Client;
  Client.SetTLS(ClientContext({.CAFile = PKI().CAFile()}));
  ASSERT_TRUE(Client.ConnectTo("localhost", Server.Port())) << Client.TLSFailure();
  TPatternStream Data(Size);
  auto Packet = TXMLClient::CreatePacket("rxclip");
  Packet->AddStreamingStream(Data);
  std::unique_ptr<TXMLPacket> Reply;
  ASSERT_TRUE(Client.SendPacket(std::move(Packet),
                                {.Reply = &Reply, .ReplyType = "rxresult", .ReplyTimeoutMs = 300000}));
  EXPECT_EQ(Read, Size);
  EXPECT_TRUE(Intact);
  ASSERT_NE(Reply, nullptr);
  EXPECT_TRUE(Reply->Success());
  EXPECT_TRUE(StillServes(Client));
}

TEST(TLSClientTest, SendToAStalledTLSPeerHitsTheSendTimeLimit) {
  ASSERT_TRUE(PKI().Ok());
  // A peer that completes the handshake and then never reads.
  TdsSocket Listener;
  ASSERT_TRUE(Listener.CreateSocket());
  Listener.SetAddress(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(Listener.Bind() && Listener.Listen());
  std::unique_ptr<TdsSocket> Peer;
  // A peer that accepts and completes the handshake on another thread, then never reads.
  auto Accepting = std::async(std::launch::async, [&] {
    Peer = Listener.AcceptSocket();
    return Peer && Peer->StartTLS(ServerContext(PKI().Server), {}) && Peer->TLSHandshake(5000);
  });
  TXMLClient Client;
  std::atomic<int> TimedOut{0};
  Client.OnSendTimeout = [&](TXMLClient&) { ++TimedOut; };
  Client.SetTLS(ClientContext({.CAFile = PKI().CAFile()}));
  ASSERT_TRUE(Client.ConnectTo("localhost", Listener.Port())) << Client.TLSFailure();
  ASSERT_TRUE(Accepting.get());
  TPatternStream Data(1LL << 30);
  auto Packet = TXMLClient::CreatePacket("rxclip");
  Packet->AddStreamingStream(Data);
  const auto Start = TClock::now();
  // 1 GiB with a 300 ms send limit: SendPacket fails after at least 300 ms and under 5 s,
  // OnSendTimeout fires once and the client is disconnected.
  EXPECT_FALSE(Client.SendPacket(std::move(Packet), {.SendTimeoutMs = 300}));
  EXPECT_GE(TClock::now() - Start, 300ms);
  EXPECT_LT(TClock::now() - Start, 5000ms);
  EXPECT_EQ(TimedOut, 1);
  EXPECT_FALSE(Client.Connected());
}

TEST_F(TTLSServerTest, IdleClientSendsItsKeepAliveAndTheServerSeesIt) {
  StartServer(PKI().Server);
  std::atomic<int> Noops{0};
  Handler = [&](TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>&) {
    if (P.PacketType() == "noop") ++Noops;
  };
  TXMLClient Client;
  Client.SetNOOPInterval(900);
  Client.SetIdleCheckInterval(500);
  Client.SetTLS(ClientContext({.CAFile = PKI().CAFile()}));
  ASSERT_TRUE(Client.ConnectTo("localhost", Server.Port())) << Client.TLSFailure();
  // The reader's waits over TLS end on time: idle checks at about 0.5, 1.0 (noop) and 1.5 s.
  std::this_thread::sleep_for(1600ms);
  // Exactly one noop reached the server's handler, and the connection is still open.
  EXPECT_EQ(Noops, 1);
  EXPECT_TRUE(Client.Connected());
}

TEST_F(TTLSServerTest, ServerStopEndsAHandshakeInProgressAtOnce) {
  StartServer(PKI().Server, {}, 30000);
  TdsSocket Peer;
  ASSERT_TRUE(Peer.CreateSocket());
  // A raw peer that sends nothing: the server lists it as a client while its 30 s handshake runs,
  // and Stop must return within 2 s rather than wait for that limit.
  ASSERT_TRUE(Peer.ConnectTo(htonl(INADDR_LOOPBACK), Server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }));
  const auto Start = TClock::now();
  Server.Stop();
  EXPECT_LT(TClock::now() - Start, 2s);
}
