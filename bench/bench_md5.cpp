// Throughput of our MD5 against OpenSSL's on the same 256 MiB buffer.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qnHash.h"

namespace {

// 256 << 20 bytes is 256 MiB.
constexpr size_t BufferSize = size_t{256} << 20;

double Seconds(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Hashes the buffer in one update and formats the digest as uppercase hex, two characters per
// byte. The comparison in main only succeeds if OurMD5 returns the same text form.
std::string OpenSslMD5(const std::vector<uint8_t>& Data) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Size = 0;
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(Ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(Ctx, Data.data(), Data.size());
  EVP_DigestFinal_ex(Ctx, Digest, &Size);
  EVP_MD_CTX_free(Ctx);
  std::string Hex;
  char Pair[3];
  for (unsigned int I = 0; I < Size; ++I) {
    std::snprintf(Pair, sizeof(Pair), "%02X", Digest[I]);
    Hex += Pair;
  }
  return Hex;
}

std::string OurMD5(const std::vector<uint8_t>& Data) {
  TMD5Generator Generator;
  Generator.Update(Data.data(), Data.size());
  return Generator.Finalize();
}

}  // namespace

int main() {
  std::vector<uint8_t> Data(BufferSize);
  // An xorshift generator with shifts 13, 17 and 5 fills the buffer with the low byte of each
  // state, so every run hashes the same bytes without storing a file.
  uint32_t X = 2463534242u;
  for (auto& Byte : Data) {
    X ^= X << 13, X ^= X >> 17, X ^= X << 5;
    Byte = static_cast<uint8_t>(X);
  }
  // Decimal megabytes: 268,435,456 bytes / 1e6 ≈ 268.4 MB.
  const double MB = static_cast<double>(BufferSize) / 1e6;

  // Warm both up once, then keep the best of three runs each, alternating so both see the same machine load.
  OurMD5(Data);
  OpenSslMD5(Data);
  // The large starting times are replaced by the first measured run.
  double Ours = 1e9, Theirs = 1e9;
  std::string OurDigest, TheirDigest;
  for (int Run = 0; Run < 3; ++Run) {
    auto Start = std::chrono::steady_clock::now();
    OurDigest = OurMD5(Data);
    Ours = std::min(Ours, Seconds(Start));
    Start = std::chrono::steady_clock::now();
    TheirDigest = OpenSslMD5(Data);
    Theirs = std::min(Theirs, Seconds(Start));
  }
  // Only the last run's digests are compared. A mismatch ends the program with 1 before any
  // throughput is printed.
  if (OurDigest != TheirDigest) {
    std::printf("digests differ: ours %s, OpenSSL %s\n", OurDigest.c_str(), TheirDigest.c_str());
    return 1;
  }
  std::printf("digest     %s\n", OurDigest.c_str());
  std::printf("ours       %.1f MB/s\n", MB / Ours);
  std::printf("OpenSSL    %.1f MB/s\n", MB / Theirs);
  // Theirs / Ours equals our throughput divided by OpenSSL's: for example, 0.50 s for OpenSSL
  // against 0.55 s for ours gives 0.91.
  std::printf("md5: ratio=%.2f (goal >= 0.90)\n", Theirs / Ours);
  return 0;
}
