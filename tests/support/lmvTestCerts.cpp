/*
 * Builds a small set of test certificates with OpenSSL and writes each as PEM certificate and key
 * files together with its SHA-256 fingerprint. Issue makes a P-256 key and an X.509 v3 certificate
 * signed by a given issuer or by itself, AddExtension adds each extension with the issuer in its
 * context, and Save writes the pair and fills a TTestCertificate. Make issues the two CAs first,
 * since every other certificate needs one of them as issuer, then each leaf in turn, stopping at
 * the first failure and keeping OpenSSL's error text.
 */
#include "lmvTestCerts.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {

// Deleters that let unique_ptr free the OpenSSL key and certificate when a TIssued goes.
struct TKeyFree {
  void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct TCertFree {
  void operator()(X509* Certificate) const { X509_free(Certificate); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

// An empty TIssued, with null key and certificate, is how Issue reports failure.
struct TIssued {
  TKey Key;
  TCert Certificate;
};

// Seconds in a day, because X509_gmtime_adj takes offsets in seconds.
constexpr long Day = 24 * 60 * 60;

bool AddExtension(X509* Certificate, X509* Issuer, int Nid, const char* Value) {
  X509V3_CTX Context;
  X509V3_set_ctx_nodb(&Context);
  // The issuer in the context is where authorityKeyIdentifier takes its key identifier from; for a
  // self-signed certificate issuer and subject are the same object.
  X509V3_set_ctx(&Context, Issuer, Certificate, nullptr, nullptr, 0);
  X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value);
  if (Extension == nullptr) return false;
  // X509_add_ext adds a copy, so the extension is freed here whether or not adding worked.
  const bool Ok = X509_add_ext(Certificate, Extension, -1) == 1;
  X509_EXTENSION_free(Extension);
  return Ok;
}

// A certificate for CommonName with the alternative names AltNames (empty: none), valid from NotBefore to
// NotAfter seconds from now, signed by Issuer (null: self-signed).
TIssued Issue(const char* CommonName, const char* AltNames, bool IsCA, long NotBefore, long NotAfter,
              const TIssued* Issuer, long Serial) {
  TIssued Result;
  Result.Key.reset(EVP_EC_gen("P-256"));
  Result.Certificate.reset(X509_new());
  X509* C = Result.Certificate.get();
  if (!Result.Key || C == nullptr) return {};
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(C, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(C), Serial);
  // Offsets are from now: -Day to 30 * Day gives a certificate valid since yesterday for 31 days,
  // while -10 * Day to -Day gives one that expired yesterday.
  X509_gmtime_adj(X509_getm_notBefore(C), NotBefore);
  X509_gmtime_adj(X509_getm_notAfter(C), NotAfter);
  X509_set_pubkey(C, Result.Key.get());
  X509_NAME* Name = X509_get_subject_name(C);
  X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("lmVidarc tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(CommonName), -1,
                             -1, 0);
  // Without an issuer the certificate names itself as issuer and is signed with its own new key.
  X509* IssuerCert = Issuer != nullptr ? Issuer->Certificate.get() : C;
  EVP_PKEY* IssuerKey = Issuer != nullptr ? Issuer->Key.get() : Result.Key.get();
  X509_set_issuer_name(C, X509_get_subject_name(IssuerCert));
  // The && chain adds extensions in order and stops at the first one that fails.
  bool Ok =
      AddExtension(C, IssuerCert, NID_basic_constraints, IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
      AddExtension(C, IssuerCert, NID_subject_key_identifier, "hash") &&
      AddExtension(C, IssuerCert, NID_authority_key_identifier, "keyid:always");
  // CAs may only sign certificates and CRLs; leaves may sign and are allowed as both TLS server
  // and client, so one kind of leaf serves either end.
  if (IsCA) {
    Ok = Ok && AddExtension(C, IssuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    Ok = Ok && AddExtension(C, IssuerCert, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(C, IssuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (AltNames != nullptr && *AltNames != 0)
    Ok = Ok && AddExtension(C, IssuerCert, NID_subject_alt_name, AltNames);
  // Any failure returns an empty TIssued, freeing the half-made key and certificate.
  if (!Ok || X509_sign(C, IssuerKey, EVP_sha256()) == 0) return {};
  return Result;
}

// Formats the SHA-256 digest of the certificate as upper-case hex pairs joined by colons: bytes
// 0xAB and 0x0F give "AB:0F", and the 32 digest bytes give 95 characters.
std::string Fingerprint(X509* Certificate) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (X509_digest(Certificate, EVP_sha256(), Digest, &Length) != 1) return {};
  static const char Digits[] = "0123456789ABCDEF";
  std::string Text;
  for (unsigned int I = 0; I < Length; ++I) {
    if (I > 0) Text += ':';
    Text += Digits[Digest[I] >> 4];
    Text += Digits[Digest[I] & 15];
  }
  return Text;
}

// The file names are filled in before writing, so Out names the files even when a write fails.
bool Save(const TIssued& Issued, const std::string& Base, TTestCertificate& Out) {
  if (!Issued.Certificate) return false;
  Out.CertificateFile = Base + ".crt";
  Out.PrivateKeyFile = Base + ".key";
  Out.Fingerprint = Fingerprint(Issued.Certificate.get());
  FILE* File = std::fopen(Out.CertificateFile.c_str(), "w");
  if (File == nullptr) return false;
  bool Ok = PEM_write_X509(File, Issued.Certificate.get()) == 1;
  // The close result counts too, because buffered data is only flushed there.
  Ok = std::fclose(File) == 0 && Ok;
  File = std::fopen(Out.PrivateKeyFile.c_str(), "w");
  if (File == nullptr) return false;
  // The key is written without a cipher or passphrase, so tests can load it directly.
  Ok = PEM_write_PrivateKey(File, Issued.Key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 && Ok;
  Ok = std::fclose(File) == 0 && Ok;
  return Ok && !Out.Fingerprint.empty();
}

}  // namespace

// The temporary folder must exist before FPath reads its path; FTemp is declared before FPath, so
// it is built first.
TTestPKI::TTestPKI() : FTemp(std::make_unique<TTempDir>()), FPath(FTemp->Path()) { Make(); }

TTestPKI::TTestPKI(const std::string& Folder) : FPath(Folder) { Make(); }

void TTestPKI::Make() {
  const char* LocalNames = "DNS:localhost,IP:127.0.0.1";
  // Serial numbers differ within each issuer: 1 and 2 for the CAs, 10 to 15 for the leaves.
  const TIssued Authority = Issue("lmVidarc test CA", nullptr, true, -Day, 30 * Day, nullptr, 1);
  const TIssued Foreign = Issue("lmVidarc foreign CA", nullptr, true, -Day, 30 * Day, nullptr, 2);
  // Both CAs must exist before any leaf is issued; the && chain issues and saves the leaves one by
  // one and stops at the first failure, leaving later members empty.
  bool Ok =
      Authority.Certificate && Foreign.Certificate && Save(Authority, File("ca"), CA) &&
      Save(Foreign, File("foreign-ca"), ForeignCA) &&
      Save(Issue("localhost", LocalNames, false, -Day, 30 * Day, &Authority, 10), File("server"), Server) &&
      Save(Issue("sync.client", "DNS:sync.client", false, -Day, 30 * Day, &Authority, 11), File("client"),
           Client) &&
      Save(Issue("localhost", LocalNames, false, -10 * Day, -Day, &Authority, 12), File("expired"),
           Expired) &&
      Save(Issue("other.example", "DNS:other.example", false, -Day, 30 * Day, &Authority, 13), File("other"),
           OtherName) &&
      Save(Issue("localhost", LocalNames, false, -Day, 30 * Day, nullptr, 14), File("selfsigned"),
           SelfSigned) &&
      Save(Issue("sync.client", "DNS:sync.client", false, -Day, 30 * Day, &Foreign, 15),
           File("foreign-client"), ForeignClient);
  if (!Ok) {
    char Text[256];
    // Only the earliest queued OpenSSL error is reported; clearing the queue keeps old errors out
    // of later OpenSSL calls on this thread.
    ERR_error_string_n(ERR_get_error(), Text, sizeof(Text));
    FError = std::string("making the test certificates failed: ") + Text;
    ERR_clear_error();
  }
}
