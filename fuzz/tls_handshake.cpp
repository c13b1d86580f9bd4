// Arbitrary bytes at a TLS listener: the server side of a TLS session (the server's own context settings) on
// one end of a socket pair, with the packet framer behind it as on a connection's reader thread. The first
// input byte chooses the mode:
// - bit 0 clear: the rest is the peer's first flight (a ClientHello or noise); the peer then stops sending,
//   so the handshake ends at once, in a failure with a reason unless the bytes made a handshake.
// - bit 0 set: a real client completes the handshake, sends the rest as application data in chunks of
//   1 + (byte >> 2) * 61 bytes, and (bit 1) appends the same bytes raw, as forged records; the server reads
//   through its session into the framer until the framer or the session gives up.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "qnTLS.h"
#include "qnXMLClientServer.h"

namespace {

// A self-signed P-256 certificate for "localhost", written once into a temporary folder.
bool WriteSelfSigned(const std::string& CertFile, const std::string& KeyFile) {
  EVP_PKEY* Key = EVP_EC_gen("P-256");
  X509* Cert = X509_new();
  if (Key == nullptr || Cert == nullptr) return false;
  X509_set_version(Cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(Cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(Cert), 3600L * 24 * 365);
  X509_set_pubkey(Cert, Key);
  X509_NAME* Name = X509_get_subject_name(Cert);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(Cert, Name);
  bool Ok = X509_sign(Cert, Key, EVP_sha256()) != 0;
  FILE* File = std::fopen(CertFile.c_str(), "w");
  Ok = Ok && File != nullptr && PEM_write_X509(File, Cert) == 1;
  if (File != nullptr) std::fclose(File);
  File = std::fopen(KeyFile.c_str(), "w");
  Ok = Ok && File != nullptr && PEM_write_PrivateKey(File, Key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (File != nullptr) std::fclose(File);
  X509_free(Cert);
  EVP_PKEY_free(Key);
  return Ok;
}

struct TContexts {
  std::shared_ptr<TTLSContext> Server;
  std::shared_ptr<TTLSContext> Client;
  std::string Pin;
};

const TContexts& Contexts() {
  static const TContexts Instance = [] {
    TContexts Result;
    char Folder[] = "/tmp/fuzz-tls-XXXXXX";
    if (mkdtemp(Folder) == nullptr) std::abort();
    const std::string Cert = std::string(Folder) + "/server.crt";
    const std::string Key = std::string(Folder) + "/server.key";
    if (!WriteSelfSigned(Cert, Key)) std::abort();
    std::string Error;
    Result.Server = TTLSContext::NewServer({Cert, Key, ""}, Error);
    Result.Pin = CertificateFileFingerprint(Cert, Error);
    Result.Client = TTLSContext::NewClient({.PinnedSHA256 = Result.Pin}, Error);
    ::unlink(Cert.c_str());
    ::unlink(Key.c_str());
    ::rmdir(Folder);
    if (!Result.Server || !Result.Client) std::abort();
    return Result;
  }();
  return Instance;
}

// Reads what the session yields into a framer as a connection's reader does, handing packets to nobody.
void ReadIntoFramer(TTLSSession& Server) {
  TPacketFramer Framer(64 * 1024);  // the cap before a login
  for (;;) {
    if (Server.WaitForData(2000) != 1) return;
    int Code = 0;
    uint8_t* Space = Framer.Reserve(65536);
    const int64_t Got = Server.Read(Space, 65536, Code);
    if (Got <= 0) {
      if (Got < 0 && Code == 0) __builtin_trap();  // a failure always says which
      return;
    }
    Framer.Commit(static_cast<size_t>(Got));
    for (;;) {
      std::unique_ptr<TXMLPacket> Packet;
      std::string Error;
      const auto Result = Framer.Next(Packet, Error);
      if (Result == TPacketFramer::frError) return;  // the connection is closed
      if (Result == TPacketFramer::frNeedMore) break;
      if (Packet->HasStreamingStream()) return;  // a handler would read on; nothing more to learn here
    }
  }
}

struct TPair {
  int Fd[2] = {-1, -1};
  TPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fd) != 0) std::abort();
  }
  ~TPair() {
    ::close(Fd[0]);
    ::close(Fd[1]);
  }
};

void FirstFlight(const uint8_t* Data, size_t Size) {
  TPair Pair;
  std::atomic<int> Alive{Pair.Fd[0]};
  TTLSSession Server(Contexts().Server, Pair.Fd[0], {}, &Alive);
  for (size_t Done = 0; Done < Size;) {
    const ssize_t Sent = ::send(Pair.Fd[1], Data + Done, Size - Done, MSG_NOSIGNAL);
    if (Sent <= 0) break;
    Done += static_cast<size_t>(Sent);
  }
  ::shutdown(Pair.Fd[1], SHUT_WR);
  if (Server.Handshake(2000)) {
    ReadIntoFramer(Server);
  } else if (Server.Failure().empty()) {
    __builtin_trap();  // a refused peer is always logged with a reason
  }
}

void AfterHandshake(uint8_t Mode, const uint8_t* Data, size_t Size) {
  TPair Pair;
  std::atomic<int> ServerAlive{Pair.Fd[0]};
  std::atomic<int> ClientAlive{Pair.Fd[1]};
  TTLSSession Server(Contexts().Server, Pair.Fd[0], {}, &ServerAlive);
  TTLSSession Client(Contexts().Client, Pair.Fd[1], "localhost", &ClientAlive);
  std::thread Peer([&] {
    if (!Client.Handshake(5000)) return;
    const size_t Chunk = 1 + static_cast<size_t>(Mode >> 2) * 61;
    int Code = 0;
    for (size_t Done = 0; Done < Size;) {
      const int64_t Sent =
          Client.Write(Data + Done, static_cast<int64_t>(std::min(Chunk, Size - Done)), 2000, Code);
      if (Sent <= 0) break;
      Done += static_cast<size_t>(Sent);
    }
    if (Mode & 2) ::send(Pair.Fd[1], Data, Size, MSG_NOSIGNAL);
    ::shutdown(Pair.Fd[1], SHUT_WR);
  });
  if (!Server.Handshake(5000)) __builtin_trap();  // our own client always gets through
  ReadIntoFramer(Server);
  // The reader is done; whatever the client still sends goes nowhere, so it may not wait for room.
  ServerAlive.store(-1);
  ::shutdown(Pair.Fd[0], SHUT_RDWR);
  Peer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t Mode = Data[0];
  if (Mode & 1)
    AfterHandshake(Mode, Data + 1, Size - 1);
  else
    FirstFlight(Data + 1, Size - 1);
  return 0;
}
