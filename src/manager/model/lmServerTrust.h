// Trust on first use for encrypted links to a server: the certificate fingerprints the user accepted, kept
// per server address, and the decision what to do after a handshake.
//
// A server whose certificate does not verify against the system's certificate authorities (a site's own
// certificate) is shown to the user with its fingerprint; once accepted, that fingerprint is pinned for the
// address and later links accept only it. A certificate that differs from the pinned one is refused outright:
// the user is never asked again for an address that is pinned, so a forged server cannot get itself trusted
// by someone clicking through a question they have answered before.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class TXMLUnicode;

// "host:port" with the host in lower case: the key of a server address. Host names are not case-sensitive,
// and "name" and "name:9595" are one server.
std::string ServerAddressKey(const std::string& Host, uint16_t Port);

// What follows a TLS connect.
enum TTrustDecision {
  tdConnected,  // the handshake succeeded (verified by a certificate authority or by the pinned fingerprint)
  tdAskUser,  // no fingerprint is pinned and the certificate did not verify: show it, ask whether to trust it
  tdChanged,  // a fingerprint is pinned and the server presented another certificate: refuse and warn
  tdFailed,   // the link failed before a certificate was seen (timeout, a peer that does not speak TLS)
};

// Pinned: the fingerprint kept for the address (empty: none). Failure: the connection's TLS failure text
// (empty: the handshake succeeded). PeerFingerprint: the fingerprint of the certificate the server presented
// (empty: none was seen).
TTrustDecision DecideTrust(const std::string& Pinned, const std::string& Failure,
                           const std::string& PeerFingerprint);

// The fingerprints accepted by the user, by ServerAddressKey.
//
// Thread safety: none; the window's thread owns it.
class TTrustedServers {
 public:
  // "" when none is kept for the address.
  std::string Fingerprint(const std::string& Host, uint16_t Port) const;
  // Keeps Fingerprint (any accepted form; kept in the colon form) for the address; false, keeping nothing,
  // when it is not a SHA-256 fingerprint.
  bool Trust(const std::string& Host, uint16_t Port, const std::string& Fingerprint);
  void Forget(const std::string& Host, uint16_t Port);
  size_t Count() const { return FFingerprints.size(); }

  // The element "trustedservers" below the cursor's element, one "server" element per address with the
  // attributes "address" and "sha256". Entries that are not well formed are skipped on load.
  void Load(TXMLUnicode& Xml);
  void Save(TXMLUnicode& Xml) const;

 private:
  std::map<std::string, std::string> FFingerprints;
};
