/*
 * Keeps the accepted certificate fingerprints under lower-cased "host:port" keys and decides the
 * outcome of a TLS connect from the pinned value, the failure text and the peer's fingerprint.
 * Trust stores fingerprints normalized, and DecideTrust normalizes both sides, so differently
 * written forms of one fingerprint compare equal. Load and Save carry the map through the XML
 * settings.
 */
#include "lmServerTrust.h"

#include "qnTLS.h"
#include "qnXMLUnicode.h"

namespace {

// Only A to Z change, so other bytes, including those of UTF-8 host names, are left as they are.
std::string LowerAscii(std::string Text) {
  for (char& C : Text)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return Text;
}

}  // namespace

// "Media01" with port 9595 gives "media01:9595", the same key that "MEDIA01" gives.
std::string ServerAddressKey(const std::string& Host, uint16_t Port) {
  return LowerAscii(Host) + ":" + std::to_string(Port);
}

TTrustDecision DecideTrust(const std::string& Pinned, const std::string& Failure,
                           const std::string& PeerFingerprint) {
  // A handshake without a failure counts as connected, whatever is pinned.
  if (Failure.empty()) return tdConnected;
  if (PeerFingerprint.empty()) return tdFailed;
  if (!Pinned.empty()) {
    // The same certificate that failed anyway (the server ended the handshake for a reason of its own) is a
    // failure like any other; only another certificate is a change.
    return NormalizeFingerprint(Pinned) == NormalizeFingerprint(PeerFingerprint) ? tdFailed : tdChanged;
  }
  return tdAskUser;
}

std::string TTrustedServers::Fingerprint(const std::string& Host, uint16_t Port) const {
  const auto Found = FFingerprints.find(ServerAddressKey(Host, Port));
  return Found == FFingerprints.end() ? std::string() : Found->second;
}

bool TTrustedServers::Trust(const std::string& Host, uint16_t Port, const std::string& Fingerprint) {
  const std::string Normal = NormalizeFingerprint(Fingerprint);
  // Nothing is kept for an empty host or for a fingerprint that NormalizeFingerprint turns into
  // "".
  if (Normal.empty() || Host.empty()) return false;
  FFingerprints[ServerAddressKey(Host, Port)] = Normal;
  return true;
}

void TTrustedServers::Forget(const std::string& Host, uint16_t Port) {
  FFingerprints.erase(ServerAddressKey(Host, Port));
}

void TTrustedServers::Load(TXMLUnicode& Xml) {
  // Cleared first, so settings without the element leave no pins at all.
  FFingerprints.clear();
  TXMLElement* Holder = Xml.Current() != nullptr ? Xml.Current()->ByName("trustedservers") : nullptr;
  if (Holder == nullptr) return;
  for (TXMLElement* Server : Holder->Elements()) {
    if (Server->Name() != "server") continue;
    const std::string Address = Server->Attrib("address").AsString();
    const std::string Normal = NormalizeFingerprint(Server->Attrib("sha256").AsString());
    // A hand-edited or damaged entry pins nothing rather than something unreadable.
    const size_t Colon = Address.rfind(':');
    if (Normal.empty() || Colon == std::string::npos || Colon == 0) continue;
    // Lower-cased so that it matches the keys ServerAddressKey builds for lookups.
    FFingerprints[LowerAscii(Address)] = Normal;
  }
}

void TTrustedServers::Save(TXMLUnicode& Xml) const {
  Xml.CreateElement("trustedservers");
  // The map is sorted, so entries are written in address order.
  for (const auto& [Address, Fingerprint] : FFingerprints) {
    Xml.CreateElement("server");
    Xml.AddAttrib("address", Address);
    Xml.AddAttrib("sha256", Fingerprint);
    Xml.CloseElement();
  }
  Xml.CloseElement();
}
