// Writes the certificates of TTestPKI into a folder and prints where they are, one "name=value" line each,
// for the tests written in other languages (the Python client's).
#include <cstdio>

#include "lmvTestCerts.h"

int main(int Argc, char** Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: lmvMakeTestCerts FOLDER\n");
    return 2;
  }
  const TTestPKI PKI(Argv[1]);
  if (!PKI.Ok()) {
    std::fprintf(stderr, "%s\n", PKI.Error().c_str());
    return 1;
  }
  const struct {
    const char* Name;
    const TTestCertificate& Pair;
  } Pairs[] = {{"ca", PKI.CA},
               {"server", PKI.Server},
               {"client", PKI.Client},
               {"expired", PKI.Expired},
               {"other", PKI.OtherName},
               {"selfsigned", PKI.SelfSigned},
               {"foreign_ca", PKI.ForeignCA},
               {"foreign_client", PKI.ForeignClient}};
  for (const auto& P : Pairs) {
    std::printf("%s_cert=%s\n%s_key=%s\n%s_fingerprint=%s\n", P.Name, P.Pair.CertificateFile.c_str(), P.Name,
                P.Pair.PrivateKeyFile.c_str(), P.Name, P.Pair.Fingerprint.c_str());
  }
  return 0;
}
