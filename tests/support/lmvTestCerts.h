// Certificates made for a test: a small public-key infrastructure in a temporary folder.
#pragma once

#include <memory>
#include <string>

#include "lmvTestSupport.h"

// A certificate and its private key as PEM files, and the SHA-256 fingerprint of the certificate in colon
// form ("AB:CD:...").
struct TTestCertificate {
  std::string CertificateFile;
  std::string PrivateKeyFile;
  std::string Fingerprint;
};

// Makes, with the OpenSSL API, in a folder of its own that goes with the object: a CA; a server certificate
// for "localhost" and 127.0.0.1 signed by the CA; a client certificate signed by the CA; an expired server
// certificate (same names, same CA); one for "other.example" only (same CA); a self-signed one for
// "localhost" and 127.0.0.1; and a client certificate of a second CA that nobody trusts (ForeignCA). Keys are
// P-256. Ok() is false (with Error) only when OpenSSL failed, which a test treats as a broken machine.
//
// Thread safety: none needed; the files are written in the constructor and only read afterwards.
class TTestPKI {
 public:
  // In a temporary folder removed with the object.
  TTestPKI();
  // In Folder (which must exist), kept: for test programs in other languages (lmvMakeTestCerts).
  explicit TTestPKI(const std::string& Folder);
  bool Ok() const { return FError.empty(); }
  const std::string& Error() const { return FError; }
  const std::string& Folder() const { return FPath; }

  TTestCertificate CA;  // self-signed, basicConstraints CA:TRUE
  TTestCertificate Server;
  TTestCertificate Client;
  TTestCertificate Expired;
  TTestCertificate OtherName;
  TTestCertificate SelfSigned;
  TTestCertificate ForeignCA;
  TTestCertificate ForeignClient;  // signed by ForeignCA
  // The CA file clients trust (CA's certificate).
  const std::string& CAFile() const { return CA.CertificateFile; }

 private:
  void Make();
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }

  std::unique_ptr<TTempDir> FTemp;
  std::string FPath;
  std::string FError;
};
