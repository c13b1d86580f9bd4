// The ingest program over TLS against the server program's TLS listener: which server certificates it
// accepts (from the command line or the settings file) and how it reports the ones it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lmIngestSupport.h"
#include "lmServerProcess.h"
#include "lmvTestCerts.h"
#include "qnSocket.h"

namespace {

// Built once on first use and shared by every test, so the server's certificate, the CA file and
// the pinned fingerprints all come from one set.
const TTestPKI& PKI() {
  static const TTestPKI Instance;
  return Instance;
}

class IngestTLSTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. A free port is found first so it can be passed as the
  // TLSPort setting, and no test runs until the server's log shows that its TLS listener is up,
  // waiting up to 10 seconds.
  static void SetUpTestSuite() {
    ASSERT_TRUE(PKI().Ok()) << PKI().Error();
    TLSPort = FindFreeTCPPort();
    Server =
        std::make_unique<TServerProcess>(std::initializer_list<std::pair<const std::string, std::string>>{
            {"TLSPort", std::to_string(TLSPort)},
            {"TLSCertificateFile", PKI().Server.CertificateFile},
            {"TLSPrivateKeyFile", PKI().Server.PrivateKeyFile}});
    ASSERT_TRUE(Server->Start()) << Server->LastError();
    ASSERT_TRUE(Server->WaitForLog("Starting Vidarc TLS on TCP port " + std::to_string(TLSPort), 10000))
        << Server->LogText();
  }
  static void TearDownTestSuite() { Server.reset(); }

  // With Retries at 0, a refused certificate ends the run after one attempt.
  void SetUp() override {
    Media = Dir.File("clip.avi");
    ASSERT_TRUE(MakeMediaFile(Media, 320, 240, 25, 1, 1.0, false, {"-c:v", "mjpeg"}));
    Settings.Set("Retries", "0");
  }

  // The same "host:port" text goes to --server and is looked for in the refusal message.
  static std::string Where(const std::string& Host) { return Host + ":" + std::to_string(TLSPort); }

  static inline std::unique_ptr<TServerProcess> Server;
  static inline uint16_t TLSPort = 0;
  TTempDir Dir;
  TIngestSettingsFile Settings{Dir};
  std::string Media;
};

struct TIngestTLSCase {
  const char* Name;
  const char* Host;
  std::vector<std::string> Args;                              // before the file; "@CA", "@PIN", "@OTHERPIN"
  std::vector<std::pair<std::string, std::string>> Settings;  // the same placeholders
  const char* Failure;                                        // empty: the file goes in
};

// Any text other than the three placeholders passes unchanged, so ordinary options and values can
// share the lists.
std::string Expand(const std::string& Text) {
  if (Text == "@CA") return PKI().CAFile();
  if (Text == "@PIN") return PKI().Server.Fingerprint;
  if (Text == "@OTHERPIN") return PKI().SelfSigned.Fingerprint;
  return Text;
}

class IngestTLSCaseTest : public IngestTLSTest, public ::testing::WithParamInterface<TIngestTLSCase> {};

TEST_P(IngestTLSCaseTest, GoesInOnlyWithATrustedCertificate) {
  const TIngestTLSCase& Case = GetParam();
  for (const auto& [Key, Value] : Case.Settings) Settings.Set(Key, Expand(Value));
  std::vector<std::string> Args{"--server", Where(Case.Host), "--no-proxy"};
  for (const std::string& Arg : Case.Args) Args.push_back(Expand(Arg));
  Args.push_back(Media);
  const TIngestRun Run = RunIngestProgram(Args);
  // An empty Failure means the file must go in: exit code 0, a GUID in the output and a clip
  // record on the server under that GUID.
  if (std::string(Case.Failure).empty()) {
    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;
    const std::string GUID = GUIDOfLine(Run.Output);
    ASSERT_FALSE(GUID.empty()) << Run.Output;
    EXPECT_FALSE(FetchClipRecord(Server->Port(), GUID).empty());
    return;
  }
  EXPECT_EQ(Run.ExitCode, 1) << Run.Output;
  EXPECT_NE(Run.Output.find("clip.avi: failed: cannot connect to " + Where(Case.Host) +
                            " over TLS: " + Case.Failure),
            std::string::npos)
      << Run.Output;
  // A refusal still prints the fingerprint the server actually presented, the value a user could
  // pin.
  EXPECT_NE(Run.Output.find(PKI().Server.Fingerprint), std::string::npos) << Run.Output;
}

// "--tls" alone relies on the system's trust store, which lacks the test CA. In the last case the
// settings name the CA that would be accepted, yet the pin given on the command line is what gets
// checked.
const TIngestTLSCase IngestTLSCases[] = {
    {"CAFileOnTheCommandLine", "localhost", {"--tls", "--ca-file", "@CA"}, {}, ""},
    {"FingerprintOnTheCommandLine", "127.0.0.1", {"--fingerprint", "@PIN"}, {}, ""},
    {"CAFileInTheSettings", "localhost", {}, {{"TLS", "1"}, {"CAFile", "@CA"}}, ""},
    {"FingerprintInTheSettings", "127.0.0.1", {}, {{"Fingerprint", "@PIN"}}, ""},
    {"SystemStoreDoesNotKnowTheCA", "localhost", {"--tls"}, {}, "certificate verify failed"},
    {"OtherCertificatePinned", "localhost", {"--fingerprint", "@OTHERPIN"}, {}, "fingerprint mismatch"},
    {"CommandLinePinOverridesTheSettings",
     "localhost",
     {"--fingerprint", "@OTHERPIN"},
     {{"CAFile", "@CA"}},
     "fingerprint mismatch"},
};

// Each instance is named after its case's Name field.
INSTANTIATE_TEST_SUITE_P(Certificates, IngestTLSCaseTest, ::testing::ValuesIn(IngestTLSCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The plain tool talks to the TLS port without TLS and must exit with 1; RetryDelayMs keeps the
// waits between attempts short.
TEST_F(IngestTLSTest, PlainToolAtTheTLSPortFailsAndIsLogged) {
  Settings.Set("RetryDelayMs", "50");
  const TIngestRun Run = RunIngestProgram({"--server", Where("127.0.0.1"), "--no-proxy", Media});
  EXPECT_EQ(Run.ExitCode, 1) << Run.Output;
  // The plain tool waits for a greeting that never comes; the server gives up on its handshake.
  EXPECT_TRUE(Server->WaitForLog("TLS handshake with 127.0.0.1:", 15000)) << Server->LogText();
}

// A fingerprint that is not SHA-256 is an argument error with exit code 2, unlike the 1 of a
// refused connection, whether it comes from the command line or from the Fingerprint setting.
TEST_F(IngestTLSTest, MalformedFingerprintIsABadArgument) {
  const TIngestRun Run = RunIngestProgram({"--server", Where("localhost"), "--fingerprint", "12:34", Media});
  EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
  EXPECT_NE(Run.Output.find("--fingerprint wants a SHA-256 fingerprint"), std::string::npos) << Run.Output;
  Settings.Set("Fingerprint", "zz");
  const TIngestRun FromSettings = RunIngestProgram({"--server", Where("localhost"), Media});
  EXPECT_EQ(FromSettings.ExitCode, 2) << FromSettings.Output;
  EXPECT_NE(FromSettings.Output.find("the setting Fingerprint is not a SHA-256 fingerprint"),
            std::string::npos)
      << FromSettings.Output;
}

}  // namespace
