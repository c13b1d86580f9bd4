#include "qnTLS.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A wait that must notice a Close from another thread looks at the handle at least this often; the shutdown
// of the handle normally wakes it sooner.
constexpr int PollSliceMs = 200;
// What one SSL_read or SSL_write is handed at most (they count in int on the way down).
constexpr int64_t MaxIOChunk = 1 << 30;

using TClock = std::chrono::steady_clock;

std::string OpenSSLErrorText(unsigned long Code) {
  if (Code == 0) return "unknown TLS error";
  const char* Reason = ERR_reason_error_string(Code);
  if (Reason != nullptr) return Reason;
  char Buffer[256];
  ERR_error_string_n(Code, Buffer, sizeof(Buffer));
  return Buffer;
}

// The last error of the thread's OpenSSL queue (the most specific one), and the queue emptied.
unsigned long TakeLastError() {
  unsigned long Last = 0;
  for (unsigned long Code = ERR_get_error(); Code != 0; Code = ERR_get_error()) Last = Code;
  return Last;
}

std::string HexColon(const unsigned char* Bytes, unsigned int Count) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Text;
  Text.reserve(Count * 3);
  for (unsigned int I = 0; I < Count; ++I) {
    if (I > 0) Text += ':';
    Text += Digits[Bytes[I] >> 4];
    Text += Digits[Bytes[I] & 15];
  }
  return Text;
}

std::string Fingerprint(X509* Certificate) {
  if (Certificate == nullptr) return {};
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (X509_digest(Certificate, EVP_sha256(), Digest, &Length) != 1) return {};
  return HexColon(Digest, Length);
}

int MillisecondsLeft(TClock::time_point Deadline) {
  auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
  return Left < 0 ? 0 : static_cast<int>(std::min<int64_t>(Left, INT32_MAX));
}

// Waits for Events on Handle for up to TimeoutMs (< 0: one slice); true when something happened.
bool PollHandle(int Handle, short Events, int TimeoutMs) {
  pollfd Fd{Handle, Events, 0};
  int Rc = ::poll(&Fd, 1, TimeoutMs < 0 ? PollSliceMs : std::min(TimeoutMs, PollSliceMs));
  return Rc > 0;
}

// The socket underneath a session. OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer (or a Close from another thread) has shut down; sends here never raise it, as every
// other send of the socket layer. The records a session writes are gathered here, up to GatherBytes, and go
// out together when the gathered bytes are full or flushed (OpenSSL flushes after its own handshake and alert
// messages, TTLSSession::Write after the application's records): a clip then leaves in sends of several
// records, not one system call and one wake-up of the receiver for every 16 KiB. Used only under the
// session's FSSLLock, like the SSL object it belongs to.
struct TSocketBio {
  int Handle = -1;
  std::vector<char> Gathered;
  size_t SentPart = 0;  // of Gathered, already with the system
};

constexpr size_t GatherBytes = 256 * 1024;

TSocketBio& BioState(BIO* Bio) { return *static_cast<TSocketBio*>(BIO_get_data(Bio)); }

// 1 when everything gathered is with the system, 0 when it has no room (EAGAIN), -1 on an error (errno).
int SendGathered(TSocketBio& State) {
  while (State.SentPart < State.Gathered.size()) {
    const ssize_t Sent = ::send(State.Handle, State.Gathered.data() + State.SentPart,
                                State.Gathered.size() - State.SentPart, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    State.SentPart += static_cast<size_t>(Sent);
  }
  State.Gathered.clear();
  State.SentPart = 0;
  return 1;
}

int BioWrite(BIO* Bio, const char* Data, int Size) {
  TSocketBio& State = BioState(Bio);
  BIO_clear_retry_flags(Bio);
  const size_t Count = static_cast<size_t>(Size);
  if (State.Gathered.size() + Count > GatherBytes) {
    const int Rc = SendGathered(State);
    if (Rc < 0) return -1;
    if (Rc == 0) {
      BIO_set_retry_write(Bio);  // OpenSSL keeps the record and offers it again
      return -1;
    }
  }
  if (State.Gathered.capacity() < GatherBytes) State.Gathered.reserve(GatherBytes);
  State.Gathered.insert(State.Gathered.end(), Data, Data + Count);
  return Size;
}

int BioRead(BIO* Bio, char* Data, int Size) {
  const int Handle = BioState(Bio).Handle;
  BIO_clear_retry_flags(Bio);
  ssize_t Got;
  do {
    Got = ::recv(Handle, Data, static_cast<size_t>(Size), 0);
  } while (Got < 0 && errno == EINTR);
  if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(Bio);
  return static_cast<int>(Got);
}

long BioControl(BIO* Bio, int Command, long, void*) {
  TSocketBio& State = BioState(Bio);
  switch (Command) {
    case BIO_CTRL_FLUSH: {
      BIO_clear_retry_flags(Bio);
      const int Rc = SendGathered(State);
      if (Rc == 0) BIO_set_retry_write(Bio);
      return Rc == 1 ? 1 : -1;
    }
    case BIO_CTRL_WPENDING:
      return static_cast<long>(State.Gathered.size() - State.SentPart);
    default:
      return 0;
  }
}

int BioCreate(BIO* Bio) {
  BIO_set_data(Bio, new TSocketBio());
  BIO_set_init(Bio, 1);
  return 1;
}

int BioDestroy(BIO* Bio) {
  delete static_cast<TSocketBio*>(BIO_get_data(Bio));
  BIO_set_data(Bio, nullptr);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const Method = [] {
    BIO_METHOD* M = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lmVidarc socket");
    if (M != nullptr) {
      BIO_meth_set_write(M, BioWrite);
      BIO_meth_set_read(M, BioRead);
      BIO_meth_set_ctrl(M, BioControl);
      BIO_meth_set_create(M, BioCreate);
      BIO_meth_set_destroy(M, BioDestroy);
    }
    return M;
  }();
  return Method;
}

int SessionIndex() {
  static const int Index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return Index;
}

bool ApplyCommonSettings(SSL_CTX* Context, std::string& Error) {
  if (SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION) != 1) {
    Error = "TLS 1.2 cannot be set as the lowest version";
    return false;
  }
  // Renegotiation would let a peer make a write wait for a read; an unexpected end of the byte stream is
  // caught by the packet framing, which knows where a packet ends, so it counts as a close.
  SSL_CTX_set_options(Context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  // A write that found no room returns once a record went out, so the send time limit counts from the last
  // record the peer took, and it may be retried from a moved buffer.
  SSL_CTX_set_mode(Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Reading ahead takes several records per receive instead of a header and a body for each: a clip arrives
  // in fewer system calls. Whatever is read ahead counts as pending for WaitForData.
  SSL_CTX_set_read_ahead(Context, 1);
  SSL_CTX_set_default_read_buffer_len(Context, 16 * SSL3_RT_MAX_PACKET_SIZE);
  if (SSL_CTX_set_cipher_list(Context, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL") != 1 ||
      SSL_CTX_set_ciphersuites(
          Context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1) {
    Error = "no usable cipher suite";
    return false;
  }
  return true;
}

bool LoadPair(SSL_CTX* Context, const std::string& CertificateFile, const std::string& PrivateKeyFile,
              std::string& Error) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(Context, CertificateFile.c_str()) != 1) {
    Error =
        "cannot use the certificate file \"" + CertificateFile + "\": " + OpenSSLErrorText(TakeLastError());
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(Context, PrivateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    Error =
        "cannot use the private key file \"" + PrivateKeyFile + "\": " + OpenSSLErrorText(TakeLastError());
    return false;
  }
  if (SSL_CTX_check_private_key(Context) != 1) {
    ERR_clear_error();
    Error = "the private key \"" + PrivateKeyFile + "\" does not belong to the certificate \"" +
            CertificateFile + "\"";
    return false;
  }
  return true;
}

bool IsIPAddress(const std::string& Name) {
  in_addr V4{};
  in6_addr V6{};
  return inet_pton(AF_INET, Name.c_str(), &V4) == 1 || inet_pton(AF_INET6, Name.c_str(), &V6) == 1;
}

// OpenSSL reasons that mean the bytes were not TLS at all (a plain packet, an HTTP request, noise).
bool NotTLS(unsigned long Code) {
  if (ERR_GET_LIB(Code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(Code)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_LENGTH_MISMATCH:
    case SSL_R_LENGTH_TOO_SHORT:
    case SSL_R_BAD_PACKET_LENGTH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// What the verify callback learns during one handshake; written and read under the session's FSSLLock (the
// callback runs inside SSL_do_handshake).
struct TTLSVerifyState {
  std::string Pin;
  bool VerifyPeer = true;
  bool Server = false;
  std::string LeafFingerprint;
  bool PinMismatch = false;
};

namespace {

int VerifyCallback(int Ok, X509_STORE_CTX* Store) {
  auto* Ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(Store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* State =
      Ssl == nullptr ? nullptr : static_cast<TTLSVerifyState*>(SSL_get_ex_data(Ssl, SessionIndex()));
  if (State == nullptr) return Ok;
  if (State->LeafFingerprint.empty()) State->LeafFingerprint = Fingerprint(X509_STORE_CTX_get0_cert(Store));
  // A server lets every client certificate through: whether an unverified one may do what it asks is
  // decided at login, which can name the reason.
  if (State->Server) return 1;
  if (!State->Pin.empty()) {
    if (State->LeafFingerprint == State->Pin) return 1;
    State->PinMismatch = true;
    X509_STORE_CTX_set_error(Store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  if (!State->VerifyPeer) return 1;
  return Ok;
}

}  // namespace

// ---- TTLSContext

TTLSContext::~TTLSContext() {
  if (FContext != nullptr) SSL_CTX_free(FContext);
}

std::shared_ptr<TTLSContext> TTLSContext::NewServer(const TTLSServerOptions& Options, std::string& Error) {
  std::shared_ptr<TTLSContext> Result(new TTLSContext());
  Result->FServer = true;
  Result->FServerOptions = Options;
  Result->FContext = SSL_CTX_new(TLS_server_method());
  SSL_CTX* Context = Result->FContext;
  if (Context == nullptr) {
    Error = "cannot make a TLS context: " + OpenSSLErrorText(TakeLastError());
    return nullptr;
  }
  if (!ApplyCommonSettings(Context, Error)) return nullptr;
  if (Options.CertificateFile.empty() || Options.PrivateKeyFile.empty()) {
    Error = "a TLS server needs a certificate file and a private key file";
    return nullptr;
  }
  if (!LoadPair(Context, Options.CertificateFile, Options.PrivateKeyFile, Error)) return nullptr;
  // Nothing resumes sessions (each connection lives long), so no tickets cross the wire after the handshake.
  SSL_CTX_set_num_tickets(Context, 0);
  SSL_CTX_set_session_cache_mode(Context, SSL_SESS_CACHE_OFF);
  if (!Options.ClientCAFile.empty()) {
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(Context, Options.ClientCAFile.c_str(), nullptr) != 1) {
      Error = "cannot use the client CA file \"" + Options.ClientCAFile +
              "\": " + OpenSSLErrorText(TakeLastError());
      return nullptr;
    }
    STACK_OF(X509_NAME)* Names = SSL_load_client_CA_file(Options.ClientCAFile.c_str());
    if (Names != nullptr) SSL_CTX_set_client_CA_list(Context, Names);
    ERR_clear_error();
    SSL_CTX_set_verify(Context, SSL_VERIFY_PEER, VerifyCallback);
  }
  return Result;
}

std::shared_ptr<TTLSContext> TTLSContext::NewClient(const TTLSClientOptions& Options, std::string& Error) {
  std::shared_ptr<TTLSContext> Result(new TTLSContext());
  Result->FClientOptions = Options;
  if (!Options.PinnedSHA256.empty()) {
    Result->FPin = NormalizeFingerprint(Options.PinnedSHA256);
    if (Result->FPin.empty()) {
      Error = "the pinned fingerprint \"" + Options.PinnedSHA256 + "\" is not a SHA-256 fingerprint";
      return nullptr;
    }
  }
  Result->FContext = SSL_CTX_new(TLS_client_method());
  SSL_CTX* Context = Result->FContext;
  if (Context == nullptr) {
    Error = "cannot make a TLS context: " + OpenSSLErrorText(TakeLastError());
    return nullptr;
  }
  if (!ApplyCommonSettings(Context, Error)) return nullptr;
  SSL_CTX_set_session_cache_mode(Context, SSL_SESS_CACHE_OFF);
  ERR_clear_error();
  if (!Options.CAFile.empty()) {
    if (SSL_CTX_load_verify_locations(Context, Options.CAFile.c_str(), nullptr) != 1) {
      Error = "cannot use the CA file \"" + Options.CAFile + "\": " + OpenSSLErrorText(TakeLastError());
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(Context) != 1) {
    ERR_clear_error();  // without a system store only a pin can succeed; the handshake will say so
  }
  if (!Options.CertificateFile.empty() || !Options.PrivateKeyFile.empty()) {
    if (!LoadPair(Context, Options.CertificateFile, Options.PrivateKeyFile, Error)) return nullptr;
  }
  SSL_CTX_set_verify(Context, SSL_VERIFY_PEER, VerifyCallback);
  return Result;
}

// ---- Fingerprints

std::string NormalizeFingerprint(const std::string& Text) {
  std::string Hex;
  for (char C : Text) {
    if (C == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(C))) return {};
    Hex += static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  }
  if (Hex.size() != 64) return {};
  std::string Result;
  for (size_t I = 0; I < Hex.size(); I += 2) {
    if (I > 0) Result += ':';
    Result.append(Hex, I, 2);
  }
  return Result;
}

std::string CertificateFileFingerprint(const std::string& PemFile, std::string& Error) {
  FILE* File = std::fopen(PemFile.c_str(), "r");
  if (File == nullptr) {
    Error = "cannot open \"" + PemFile + "\": " + std::strerror(errno);
    return {};
  }
  X509* Certificate = PEM_read_X509(File, nullptr, nullptr, nullptr);
  std::fclose(File);
  if (Certificate == nullptr) {
    Error = "\"" + PemFile + "\" holds no PEM certificate";
    ERR_clear_error();
    return {};
  }
  std::string Result = Fingerprint(Certificate);
  X509_free(Certificate);
  if (Result.empty()) Error = "cannot compute the fingerprint of \"" + PemFile + "\"";
  return Result;
}

// ---- TTLSSession

TTLSSession::TTLSSession(std::shared_ptr<TTLSContext> Context, int Handle, const std::string& ServerName,
                         const std::atomic<int>* Alive)
    : FContext(std::move(Context)),
      FHandle(Handle),
      FAlive(Alive),
      FCallback(std::make_unique<TTLSVerifyState>()) {
  FCallback->Server = FContext->IsServer();
  FCallback->Pin = FContext->Pin();
  FCallback->VerifyPeer = FContext->ClientOptions().VerifyPeer;
  int Flags = fcntl(Handle, F_GETFL, 0);
  if (Flags >= 0) fcntl(Handle, F_SETFL, Flags | O_NONBLOCK);
  TLockGuard Guard(FSSLLock);
  BIO* Socket = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (Socket == nullptr) return;
  FSSL = SSL_new(FContext->Handle());
  if (FSSL == nullptr) {
    BIO_free(Socket);
    return;
  }
  BioState(Socket).Handle = Handle;
  SSL_set_bio(FSSL, Socket, Socket);
  SSL_set_ex_data(FSSL, SessionIndex(), FCallback.get());
  if (FContext->IsServer()) {
    SSL_set_accept_state(FSSL);
    return;
  }
  SSL_set_connect_state(FSSL);
  if (!ServerName.empty() && FCallback->Pin.empty()) {
    if (IsIPAddress(ServerName)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSSL), ServerName.c_str());
    } else {
      SSL_set1_host(FSSL, ServerName.c_str());
    }
  }
  if (!ServerName.empty() && !IsIPAddress(ServerName)) SSL_set_tlsext_host_name(FSSL, ServerName.c_str());
}

TTLSSession::~TTLSSession() {
  TLockGuard Guard(FSSLLock);
  if (FSSL != nullptr) SSL_free(FSSL);
}

bool TTLSSession::IsServer() const { return FContext->IsServer(); }

bool TTLSSession::Established() const {
  TLockGuard Guard(FStateLock);
  return FState == hsDone;
}

std::string TTLSSession::Failure() const {
  TLockGuard Guard(FStateLock);
  return FFailure;
}

std::string TTLSSession::PeerFingerprint() const {
  TLockGuard Guard(FStateLock);
  return FPeerFingerprint;
}

void TTLSSession::Finish(bool Ok, const std::string& Why) {
  {
    TLockGuard Guard(FStateLock);
    FState = Ok ? hsDone : hsFailed;
    FFailure = Why;
  }
  FStateWake.notify_all();
}

bool TTLSSession::WaitHandshake(int TimeoutMs) {
  TMutexLock Guard(FStateLock);
  auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  while (FState == hsPending) {
    if (Closed()) return false;
    // In slices, so that a Close (which cannot reach this condition variable) is noticed.
    auto Slice = TClock::now() + std::chrono::milliseconds(PollSliceMs);
    if (TimeoutMs >= 0) {
      if (TClock::now() >= Deadline) return false;
      Slice = std::min(Slice, Deadline);
    }
    Guard.WaitUntil(FStateWake, Slice);
  }
  return FState == hsDone;
}

std::string TTLSSession::DescribeFailure(int SSLError, unsigned long Reason, int SysErrno, bool TimedOut) {
  if (TimedOut) return "handshake timed out";
  if (FCallback->PinMismatch)
    return "fingerprint mismatch: the peer's certificate is " + FCallback->LeafFingerprint;
  long Verify = FSSL == nullptr ? X509_V_OK : SSL_get_verify_result(FSSL);
  if (!FContext->IsServer() && Verify != X509_V_OK) {
    if (Verify == X509_V_ERR_HOSTNAME_MISMATCH || Verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return "certificate verify failed: host name mismatch";
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(Verify);
  }
  if (Reason != 0 && NotTLS(Reason)) return "peer did not speak TLS (" + OpenSSLErrorText(Reason) + ")";
  if (Reason != 0) return OpenSSLErrorText(Reason);
  if (SSLError == SSL_ERROR_ZERO_RETURN || (SSLError == SSL_ERROR_SYSCALL && SysErrno == 0))
    return "the peer closed the connection during the handshake";
  if (SSLError == SSL_ERROR_SYSCALL) return std::string("handshake failed: ") + std::strerror(SysErrno);
  return "handshake failed";
}

bool TTLSSession::Handshake(int TimeoutMs) {
  const auto Deadline =
      TClock::now() + std::chrono::milliseconds(TimeoutMs > 0 ? TimeoutMs : DefaultTLSHandshakeTimeoutMs);
  for (;;) {
    int SSLError;
    unsigned long Reason = 0;
    int SysErrno = 0;
    {
      TLockGuard Guard(FSSLLock);
      if (FSSL == nullptr) {
        Finish(false, "cannot make a TLS session");
        return false;
      }
      ERR_clear_error();
      errno = 0;
      int Rc = SSL_do_handshake(FSSL);
      if (Rc == 1) {
        X509* Peer = SSL_get1_peer_certificate(FSSL);
        const std::string Print = Peer != nullptr ? Fingerprint(Peer) : std::string();
        FPeerVerified.store(Peer != nullptr && SSL_get_verify_result(FSSL) == X509_V_OK);
        if (Peer != nullptr) X509_free(Peer);
        {
          TLockGuard State(FStateLock);
          FPeerFingerprint = Print;
        }
        Finish(true, {});
        return true;
      }
      SSLError = SSL_get_error(FSSL, Rc);
      SysErrno = errno;
      if (SSLError != SSL_ERROR_WANT_READ && SSLError != SSL_ERROR_WANT_WRITE) {
        Reason = TakeLastError();
        {
          TLockGuard State(FStateLock);
          FPeerFingerprint = FCallback->LeafFingerprint;
        }
        Finish(false, DescribeFailure(SSLError, Reason, SysErrno, false));
        return false;
      }
    }
    if (Closed()) {
      Finish(false, "the connection was closed during the handshake");
      return false;
    }
    int Left = MillisecondsLeft(Deadline);
    if (Left <= 0) {
      Finish(false, "handshake timed out");
      return false;
    }
    PollHandle(FHandle, SSLError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, Left);
  }
}

int64_t TTLSSession::Read(void* Buffer, int64_t Size, int& Code) {
  if (!WaitHandshake(-1)) {
    Code = Closed() ? EBADF : EPROTO;
    return -1;
  }
  for (;;) {
    int SSLError;
    int SysErrno;
    {
      TLockGuard Guard(FSSLLock);
      ERR_clear_error();
      errno = 0;
      size_t Got = 0;
      const size_t Want = static_cast<size_t>(std::min(Size, MaxIOChunk));
      if (SSL_read_ex(FSSL, Buffer, Want, &Got) == 1) {
        // Records already read ahead go along in the same call: a record is only 16 KiB, and a clip's
        // receiver should not pay a trip through every layer above for each.
        while (Got < Want && SSL_has_pending(FSSL) == 1) {
          size_t More = 0;
          ERR_clear_error();
          if (SSL_read_ex(FSSL, static_cast<char*>(Buffer) + Got, Want - Got, &More) != 1) {
            ERR_clear_error();  // no whole record yet, or the end: the next call tells
            break;
          }
          Got += More;
        }
        return static_cast<int64_t>(Got);
      }
      SSLError = SSL_get_error(FSSL, 0);
      SysErrno = errno;
      ERR_clear_error();
    }
    switch (SSLError) {
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (Closed()) {
          Code = EBADF;
          return -1;
        }
        PollHandle(FHandle, SSLError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1);
        break;
      case SSL_ERROR_SYSCALL:
        if (SysErrno == 0) return 0;  // the peer went without a word
        Code = SysErrno;
        return -1;
      default:
        Code = Closed() ? EBADF : EPROTO;
        return -1;
    }
  }
}

int64_t TTLSSession::Write(const void* Buffer, int64_t Size, int TimeoutMs, int& Code) {
  if (!WaitHandshake(TimeoutMs > 0 ? TimeoutMs : -1)) {
    // Closed, failed, or still shaking hands when the send's own limit ran out.
    Code = Closed() ? EBADF : (Failure().empty() ? ETIMEDOUT : EPROTO);
    return -1;
  }
  const auto* Bytes = static_cast<const char*>(Buffer);
  auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  int64_t Total = 0;
  for (;;) {
    short Want = POLLOUT;
    {
      TLockGuard Guard(FSSLLock);
      if (Total < Size) {
        ERR_clear_error();
        errno = 0;
        size_t Sent = 0;
        // One record per call (partial writes); the records are gathered by the socket BIO.
        if (SSL_write_ex(FSSL, Bytes + Total, static_cast<size_t>(std::min(Size - Total, MaxIOChunk)),
                         &Sent) == 1) {
          Total += static_cast<int64_t>(Sent);
          continue;
        }
        const int SSLError = SSL_get_error(FSSL, 0);
        const int SysErrno = errno;
        ERR_clear_error();
        if (SSLError != SSL_ERROR_WANT_WRITE && SSLError != SSL_ERROR_WANT_READ) {
          if (SSLError == SSL_ERROR_SYSCALL && SysErrno != 0)
            Code = SysErrno;
          else
            Code = Closed() ? EBADF : (SSLError == SSL_ERROR_ZERO_RETURN ? ECONNRESET : EPROTO);
          return -1;
        }
        if (SSLError == SSL_ERROR_WANT_READ) Want = POLLIN;
      }
      if (Total > 0) {
        // Everything written, or no room for more: the gathered records go to the system before this call
        // reports them sent. A record OpenSSL still holds is offered again, with the same bytes, by the
        // caller's next call.
        BIO* Out = SSL_get_wbio(FSSL);
        const long Before = BIO_wpending(Out);
        errno = 0;
        if (BIO_flush(Out) == 1) return Total;
        if (!BIO_should_retry(Out)) {
          Code = errno != 0 ? errno : EPIPE;
          return -1;
        }
        // The send limit counts from the last byte the system took.
        if (BIO_wpending(Out) < Before) Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
        Want = POLLOUT;
      }
    }
    if (Closed()) {
      Code = EBADF;
      return -1;
    }
    int Wait = -1;
    if (TimeoutMs > 0) {
      Wait = MillisecondsLeft(Deadline);
      if (Wait <= 0) {
        Code = ETIMEDOUT;
        return -1;
      }
    }
    // Room, an error, a hang-up or the end of a slice: the next write or flush tells which.
    PollHandle(FHandle, Want, Wait);
  }
}

int TTLSSession::WaitForData(int TimeoutMs) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  auto Left = [&] { return TimeoutMs < 0 ? -1 : MillisecondsLeft(Deadline); };
  {
    TMutexLock Guard(FStateLock);
    // The handshake runs on this very thread on the server side, so this wait is only for other threads.
    while (FState == hsPending) {
      if (Closed()) return 2;
      int Wait = Left();
      if (Wait == 0) return 0;
      Guard.WaitFor(FStateWake,
                    std::chrono::milliseconds(Wait < 0 ? PollSliceMs : std::min(Wait, PollSliceMs)));
    }
    if (FState == hsFailed) return 1;  // the next Read reports the failure
  }
  for (;;) {
    short Want = POLLIN;
    {
      TLockGuard Guard(FSSLLock);
      if (SSL_has_pending(FSSL) == 1 && SSL_pending(FSSL) > 0) return 1;
      // Records may be there that carry no application data (alerts, key updates): a peek processes them and
      // tells whether data is there, so that a Read after 1 never blocks for want of data.
      if (SSL_has_pending(FSSL) == 1 || PollHandle(FHandle, POLLIN, 0)) {
        ERR_clear_error();
        char Byte;
        size_t Got = 0;
        if (SSL_peek_ex(FSSL, &Byte, 1, &Got) == 1) return 1;
        int SSLError = SSL_get_error(FSSL, 0);
        ERR_clear_error();
        if (SSLError == SSL_ERROR_WANT_WRITE)
          Want = POLLOUT;
        else if (SSLError != SSL_ERROR_WANT_READ)
          return 1;  // closed or failed: the next Read tells which
      }
    }
    if (Closed()) return 2;
    int Wait = Left();
    if (Wait == 0) return 0;
    pollfd Fd{FHandle, Want, 0};
    int Rc = ::poll(&Fd, 1, Wait < 0 ? PollSliceMs : std::min(Wait, PollSliceMs));
    if (Rc < 0 && errno != EINTR) return 2;
    if (Rc > 0 && (Fd.revents & POLLNVAL)) return 2;
    if (Rc > 0 && (Fd.revents & (POLLHUP | POLLERR)) && !(Fd.revents & POLLIN)) return 1;
  }
}
