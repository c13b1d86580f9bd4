// TLS for the packet protocol: the contexts (certificates, keys, trust) shared by many connections, the
// session of one connection that TdsSocket reads and writes through, and fingerprint helpers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "qnThreadSafety.h"

struct ssl_ctx_st;
struct ssl_st;
struct TTLSVerifyState;

// How long a handshake may take unless a connection or server sets another limit.
constexpr int DefaultTLSHandshakeTimeoutMs = 10000;

struct TTLSServerOptions {
  std::string CertificateFile;  // PEM chain
  std::string PrivateKeyFile;   // PEM key
  // Empty: no client certificate is asked for; else one is asked for (not required) and verified against
  // this CA. A client whose certificate does not verify still connects; PeerCertificateVerified tells.
  std::string ClientCAFile;
};

struct TTLSClientOptions {
  std::string CAFile;  // empty: the system's CA store (OpenSSL default paths)
  // Non-empty: the peer's leaf certificate must have this SHA-256 fingerprint (any case, colons optional);
  // chain and name are then not checked.
  std::string PinnedSHA256;
  // Name checked against the certificate and sent as SNI; empty: the host name given to ConnectTo.
  std::string ServerName;
  // False only to learn an untrusted server's fingerprint (trust on first use): the handshake completes and
  // the caller closes the connection straight after.
  bool VerifyPeer = true;
  std::string CertificateFile;  // optional client certificate (sync senders), PEM
  std::string PrivateKeyFile;
};

// An SSL_CTX made once and shared by many connections: TLS 1.2 at least, 1.3 preferred, AES-GCM first, no
// renegotiation, no session tickets.
//
// Thread safety: immutable after creation, so any thread may use it.
class TTLSContext {
 public:
  // Null with Error when a file cannot be read, the key does not match the certificate, or a CA is unusable.
  static std::shared_ptr<TTLSContext> NewServer(const TTLSServerOptions& Options, std::string& Error);
  static std::shared_ptr<TTLSContext> NewClient(const TTLSClientOptions& Options, std::string& Error);
  ~TTLSContext();
  TTLSContext(const TTLSContext&) = delete;
  TTLSContext& operator=(const TTLSContext&) = delete;

  bool IsServer() const { return FServer; }
  const TTLSClientOptions& ClientOptions() const { return FClientOptions; }
  const TTLSServerOptions& ServerOptions() const { return FServerOptions; }
  // The pin of the client options in colon form; empty when none.
  const std::string& Pin() const { return FPin; }
  ssl_ctx_st* Handle() const { return FContext; }

 private:
  TTLSContext() = default;

  ssl_ctx_st* FContext = nullptr;
  bool FServer = false;
  TTLSClientOptions FClientOptions;
  TTLSServerOptions FServerOptions;
  std::string FPin;
};

// "AB:CD:..." upper-case colon form of a SHA-256 fingerprint given in any accepted form (hex digits in any
// case, with or without colons); empty if malformed.
std::string NormalizeFingerprint(const std::string& Text);
// SHA-256 fingerprint of the leaf certificate in a PEM file (colon form), empty with Error on failure.
std::string CertificateFileFingerprint(const std::string& PemFile, std::string& Error);

// The TLS state of one connection over a TCP handle that the session puts into non-blocking mode. The bytes
// go through a socket BIO of its own (sends without SIGPIPE, records gathered and flushed before Write
// returns, so what Write reports sent is with the system); received records are read ahead.
//
// Thread safety: one thread reads (Read, WaitForData) and one thread at a time writes (Write) while the other
// reads; every call into OpenSSL holds FSSLLock, which is never held while waiting: the waits are polls of
// the handle outside the lock, so a reader waiting for data never holds up a writer and the other way round.
// Handshake runs once, on one thread, before or while others wait for it in Read, Write and WaitForData
// (which then wait on FStateWake up to their own limits). Closing the handle from another thread (the owner's
// shutdown) ends every wait at once: Alive tells the loops that the handle was taken away. The handle is not
// owned: the owner keeps it open while the session lives.
class TTLSSession {
 public:
  // Alive points at the owner's live handle slot: once it differs from Handle the connection was closed.
  TTLSSession(std::shared_ptr<TTLSContext> Context, int Handle, const std::string& ServerName,
              const std::atomic<int>* Alive);
  ~TTLSSession();
  TTLSSession(const TTLSSession&) = delete;
  TTLSSession& operator=(const TTLSSession&) = delete;

  // Runs the handshake within TimeoutMs; false with Failure() set (the caller closes the connection). On the
  // client side a certificate that does not verify (or does not match the pin) fails it, unless the context
  // was made with VerifyPeer false.
  bool Handshake(int TimeoutMs);
  // Plain-text bytes, or 0 when the peer closed, or -1 with Code (an errno value); waits for data as long as
  // needed.
  int64_t Read(void* Buffer, int64_t Size, int& Code);
  // At least one byte sent, or -1 with Code; with TimeoutMs > 0 fails with ETIMEDOUT when the peer takes no
  // byte within TimeoutMs.
  int64_t Write(const void* Buffer, int64_t Size, int TimeoutMs, int& Code);
  // As TdsSocket::WaitForData (0 timed out, 1 readable or failed, 2 error), readable meaning that
  // application data is there, not merely TLS records; TimeoutMs < 0 waits forever.
  int WaitForData(int TimeoutMs);

  bool Established() const;
  std::string Failure() const;
  std::string PeerFingerprint() const;
  bool PeerCertificateVerified() const { return FPeerVerified.load(); }
  bool IsServer() const;

 private:
  enum THandshakeState { hsPending, hsDone, hsFailed };

  bool Closed() const { return FAlive->load() != FHandle; }
  // Waits for the handshake to end, up to TimeoutMs (< 0 forever); true once it succeeded.
  bool WaitHandshake(int TimeoutMs);
  void Finish(bool Ok, const std::string& Why);
  std::string DescribeFailure(int SSLError, unsigned long Reason, int SysErrno, bool TimedOut);

  std::shared_ptr<TTLSContext> FContext;
  const int FHandle;
  const std::atomic<int>* FAlive;
  TMutex FSSLLock;  // every call into OpenSSL for FSSL; leaf lock, never held across a wait
  ssl_st* FSSL PT_GUARDED_BY(FSSLLock) = nullptr;
  std::unique_ptr<TTLSVerifyState> FCallback;  // written by the handshake's verify callback under FSSLLock

  mutable TMutex FStateLock;  // leaf lock
  std::condition_variable FStateWake;
  THandshakeState FState GUARDED_BY(FStateLock) = hsPending;
  std::string FFailure GUARDED_BY(FStateLock);
  std::string FPeerFingerprint GUARDED_BY(FStateLock);
  std::atomic<bool> FPeerVerified{false};
};
