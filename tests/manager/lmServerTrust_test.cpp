// Trust on first use: what follows a TLS connect to a server, and the fingerprints kept per server address.
#include "lmServerTrust.h"

#include <gtest/gtest.h>

#include <string>

#include "qnXMLUnicode.h"

namespace {

// Two different fingerprints in the colon-separated uppercase form that the trust list hands back
// from Fingerprint. Each is 32 hex pairs long, which Trust accepts, unlike a short one such as
// "AB:CD".
const std::string First =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const std::string Second =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";

// Drops every colon and lowercases the rest, so "AB:CD" becomes "abcd". The tests use it to show
// that a pin or a loaded entry written in this bare form counts as the same fingerprint as the
// colon form.
std::string Bare(const std::string& Fingerprint) {
  std::string Text;
  for (char C : Fingerprint)
    if (C != ':') Text += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

TEST(ServerTrustTest, DecisionAfterAHandshake) {
  // In each row, an empty Pinned means nothing is pinned for the server, an empty Failure means
  // the handshake succeeded, and an empty Presented means no certificate was seen.
  struct TCase {
    const char* What;
    std::string Pinned, Failure, Presented;
    TTrustDecision Expected;
  } Cases[] = {
      {"verified by an authority", "", "", First, tdConnected},
      {"verified by the pin", First, "", First, tdConnected},
      {"unverified, nothing pinned", "", "certificate verify failed: self-signed certificate", First,
       tdAskUser},
      {"wrong name, nothing pinned", "", "certificate verify failed: host name mismatch", First, tdAskUser},
      // Never asked again once pinned: another certificate is refused, whatever the authorities say of it.
      {"another certificate than the pinned one", First,
       "fingerprint mismatch: the peer's certificate is " + Second, Second, tdChanged},
      {"the pin written in another form", Bare(First), "fingerprint mismatch", Second, tdChanged},
      {"the pinned certificate, failing for another reason", Bare(First), "handshake failed", First,
       tdFailed},
      {"no certificate seen", "", "peer did not speak TLS (wrong version number)", "", tdFailed},
      {"no certificate seen, something pinned", First, "handshake timed out", "", tdFailed},
  };
  // Streaming What into the expectation makes a failing row name itself in the test output.
  for (const TCase& Case : Cases)
    EXPECT_EQ(DecideTrust(Case.Pinned, Case.Failure, Case.Presented), Case.Expected) << Case.What;
}

TEST(ServerTrustTest, FingerprintsAreKeptPerAddressInOneForm) {
  TTrustedServers Trusted;
  EXPECT_EQ(Trusted.Fingerprint("vidarc", 9596), "");
  // The host is given in mixed case and the fingerprint in bare form, yet the lookup below uses a
  // lowercase host and gets back the colon form, so both are normalised when stored.
  EXPECT_TRUE(Trusted.Trust("Vidarc.Example", 9596, Bare(First)));
  EXPECT_EQ(Trusted.Fingerprint("vidarc.example", 9596), First) << "host names ignore letter case";
  EXPECT_EQ(Trusted.Fingerprint("vidarc.example", 9595), "") << "another port is another server";
  // Neither refused Trust call touches the existing pin, as the unchanged Fingerprint right after
  // them shows.
  EXPECT_FALSE(Trusted.Trust("vidarc.example", 9596, "AB:CD")) << "not a SHA-256 fingerprint";
  EXPECT_FALSE(Trusted.Trust("", 9596, First));
  EXPECT_EQ(Trusted.Fingerprint("vidarc.example", 9596), First);
  // Trusting a new fingerprint for a known address replaces the old one instead of adding an
  // entry, so Count stays 1.
  EXPECT_TRUE(Trusted.Trust("vidarc.example", 9596, Second));
  EXPECT_EQ(Trusted.Fingerprint("VIDARC.example", 9596), Second);
  EXPECT_EQ(Trusted.Count(), 1u);
  Trusted.Forget("VIDARC.EXAMPLE", 9596);
  EXPECT_EQ(Trusted.Fingerprint("vidarc.example", 9596), "");
  // The key is the lowercased host, a colon and the port, so "Host.A" with 9595 gives
  // "host.a:9595".
  EXPECT_EQ(ServerAddressKey("Host.A", 9595), "host.a:9595");
}

TEST(ServerTrustTest, TheListSurvivesItsDocumentAndDamagedEntriesPinNothing) {
  TTrustedServers Trusted;
  ASSERT_TRUE(Trusted.Trust("a.example", 9596, First));
  ASSERT_TRUE(Trusted.Trust("10.0.0.7", 19596, Second));
  TXMLUnicode Out;
  Out.CreateElement("config");
  // Save writes into the open "config" element, and SetRoot on the reader then places it at that
  // root before Load.
  Trusted.Save(Out);
  std::string Text;
  ASSERT_TRUE(Out.SaveToString(Text));

  TXMLUnicode In;
  ASSERT_TRUE(In.LoadFromString(Text));
  In.SetRoot();
  TTrustedServers Loaded;
  Loaded.Load(In);
  EXPECT_EQ(Loaded.Count(), 2u);
  EXPECT_EQ(Loaded.Fingerprint("a.example", 9596), First);
  EXPECT_EQ(Loaded.Fingerprint("10.0.0.7", 19596), Second);

  // Of the five entries only "good:1" survives. A bare fingerprint is accepted, but a short
  // fingerprint, an address without a port, a missing address and an element other than "server"
  // each pin nothing.
  TXMLUnicode Damaged;
  ASSERT_TRUE(
      Damaged.LoadFromString("<config><trustedservers>"
                             "<server address=\"good:1\" sha256=\"" +
                             Bare(First) +
                             "\"/>"
                             "<server address=\"short:1\" sha256=\"AB:CD\"/>"
                             "<server address=\"noport\" sha256=\"" +
                             First +
                             "\"/>"
                             "<server sha256=\"" +
                             First +
                             "\"/>"
                             "<other address=\"x:1\" sha256=\"" +
                             First +
                             "\"/>"
                             "</trustedservers></config>"));
  Damaged.SetRoot();
  // Loaded still held its two entries, and afterwards it holds only "good". So Load replaces the
  // whole list instead of merging into it.
  Loaded.Load(Damaged);
  EXPECT_EQ(Loaded.Count(), 1u);
  EXPECT_EQ(Loaded.Fingerprint("good", 1), First);
}

}  // namespace
