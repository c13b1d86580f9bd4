// A thin object around one blocking IPv4 socket, and the address helpers of the socket layer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TStream;
class TTLSContext;
class TTLSSession;

// Called by WriteStream after every chunk read from the stream (Count 0 for the final read).
using TStreamProgressEvent = std::function<void(TStream& Stream, int64_t Count)>;

// One IPv4 socket, TCP or UDP, always blocking. Each call returns a Boolean (or a count) and remembers the
// errno of a failure in LastError, so callers may test Error after a batch of calls. A peer that closes the
// connection (a receive or send of 0 bytes) is reported as ECONNRESET, with ClosedGracefully telling the two
// apart. Sends never raise SIGPIPE.
//
// Once StartTLS has put a TLS session on a TCP socket, Read, Write and WaitForData carry plain text through
// it (see TTLSSession for how the reader and a sender share it) and the handle is non-blocking underneath.
//
// Thread safety: one thread reads, one thread at a time sends (the owning connection's lock serialises
// sends); Close and Abort may be called from any thread to release a blocked receive or send. The handle
// number is only given back to the system when no other thread can still be using it (by CreateSocket,
// the next Close from the owner, or destruction), so a late call from another thread never reaches a socket
// that has been reused for something else.
class TdsSocket {
 public:
  // A TCP socket without a handle yet.
  TdsSocket() : TdsSocket(false) {}
  // A TCP (UDP false) or datagram socket without a handle yet.
  explicit TdsSocket(bool UDP);
  // Wraps a handle returned by accept: the peer's address and port come from PeerAddress, the local ones from
  // the handle. The object owns the handle.
  TdsSocket(int Handle, const sockaddr_in& PeerAddress);
  // Wraps an already connected handle (owned from now on).
  static std::unique_ptr<TdsSocket> Wrap(int Handle);
  ~TdsSocket();
  TdsSocket(const TdsSocket&) = delete;
  TdsSocket& operator=(const TdsSocket&) = delete;

  // Closes any old handle, clears the error and opens a new stream or datagram socket with the options of
  // this object (no-delay for TCP with LowLatencyOverBandWidth; broadcast and address reuse for UDP).
  bool CreateSocket();
  // Binds to Address():Port() (0 = any) and reads back the address and port actually bound.
  bool Bind();
  // Listens with a backlog of 5 (the packet server asks for more through Listen(Backlog)).
  bool Listen(int Backlog = 5);
  // Connects to Address:Port (network byte order address, host order port); on success the socket is
  // connected and, for TCP, keep-alive is on.
  bool ConnectTo(uint32_t Address, uint16_t Port);
  bool Connect() { return ConnectTo(FAddress, FPort); }
  // Waits for a connection on a listening socket; the new socket has keep-alive on. Null (and Error) if
  // accept failed.
  std::unique_ptr<TdsSocket> AcceptSocket();

  // One receive of at most Size bytes: the count, 0 when the peer closed (the socket is then closed,
  // ClosedGracefully set and LastError ECONNRESET) or -1 on an error.
  int64_t Read(void* Buffer, int64_t Size);
  // Appends what one receive of up to 65536 bytes delivers to the end of Stream; the count appended (0 on
  // close or error).
  int64_t ReadStream(TStream& Stream);
  // One send: the count sent or -1. A send of 0 bytes counts as a closed connection. With TimeoutMs > 0 the
  // send fails with ETIMEDOUT when the system takes no byte within TimeoutMs (the peer stopped reading and
  // the buffers are full); without it the send may block for as long as the peer lets it.
  int64_t Write(const void* Buffer, int64_t Size, int TimeoutMs = 0);
  // Sends all Size bytes (as many sends as the system needs); false at the first failure. TimeoutMs limits
  // each send on its own, so it bounds a send that makes no progress, never a long transfer to a peer that
  // keeps reading.
  bool WriteBuffer(const void* Buffer, int64_t Size, int TimeoutMs = 0);
  // Sends Stream from its position to its end in chunks of min(SendPacketSize, stream size), calling
  // OnStreamProgress after every chunk read; stops at the first error. Returns not Error.
  bool WriteStream(TStream& Stream);
  // One datagram to Address:Port (network order address, host order port).
  bool WriteTo(uint32_t Address, uint16_t Port, const void* Data, int64_t Size);
  // 0 = timed out, 1 = readable, 2 = error (no handle or a failed wait). Negative Sec and USec wait forever.
  int WaitForData(int Sec, int USec);
  // TCP keep-alive with a first probe after 15 minutes of silence. Always true.
  bool SetKeepAlive(bool Enable);
  void SetTTL(int Value);
  int TTL() const { return FTTL; }
  // Shuts the connection down and closes the handle; always clears Connected. Safe from any thread: a
  // receive or send blocked in another thread returns at once.
  void Close();
  // Kept for callers that bracket a reading loop with them.
  void InitWaitFor() {}
  void DeInitWaitFor() {}

  // Puts a TLS session (client or server side as Context says) on this connected TCP socket; ServerName is
  // the name a client checks and sends. Called by the owner before any other thread uses the socket. False
  // when no session could be made.
  bool StartTLS(std::shared_ptr<TTLSContext> Context, const std::string& ServerName);
  // Runs the handshake within TimeoutMs; false (LastError ECONNABORTED, TLSFailure saying why) when it
  // failed. The socket stays open: the caller closes it.
  bool TLSHandshake(int TimeoutMs);
  bool IsTLS() const { return FTLS != nullptr; }
  // Why the handshake failed (empty when it did not, or when there is no TLS).
  std::string TLSFailure() const;
  // Colon-form SHA-256 of the peer's leaf certificate seen in the handshake (also when it did not verify).
  std::string PeerFingerprint() const;
  // Server side: the client presented a certificate that verified against the context's client CA.
  bool PeerCertificateVerified() const;

  // The live handle, -1 when there is none.
  int Socket() const { return FSocket.load(); }
  // Replaces the handle (the old one is closed), clears the error; a handle other than 0 counts as connected.
  void SetSocket(int Handle);
  bool UDP() const { return FUDP; }
  void SetUDP(bool Value) { FUDP = Value; }
  int LastError() const { return FLastError.load(); }
  void SetLastError(int Value) { FLastError.store(Value); }
  bool Error() const { return FLastError.load() != 0; }
  bool Connected() const { return FConnected.load() && !Error(); }
  bool ClosedGracefully() const { return FGraceClose.load(); }
  uint32_t Address() const { return FAddress; }
  void SetAddress(uint32_t Value) { FAddress = Value; }
  uint32_t RemoteAddress() const { return FRemoteAddress; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t Value) { FPort = Value; }
  uint16_t RemotePort() const { return FRemotePort; }
  bool LowLatencyOverBandWidth() const { return FLowLatency; }
  void SetLowLatencyOverBandWidth(bool Value) { FLowLatency = Value; }
  bool Broadcast() const { return FBroadcast; }
  void SetBroadcast(bool Value) { FBroadcast = Value; }
  bool ReuseAddress() const { return FReuseAddress; }
  void SetReuseAddress(bool Value) { FReuseAddress = Value; }
  int SendPacketSize() const { return FSendPacketSize; }
  void SetSendPacketSize(int Value) { FSendPacketSize = Value > 0 ? Value : 65536; }

  TStreamProgressEvent OnStreamProgress;  // set by the owner before sending; used by WriteStream
  std::atomic<int64_t> BytesWritten{0};   // kept by the packet connection, reset per packet

 private:
  void SetError(int Code) { FLastError.store(Code); }
  void ReadLocalAddress();
  void MarkPeerClosed();
  void CloseRetired();
  int64_t WriteTLS(const void* Buffer, int64_t Size, int TimeoutMs);

  std::atomic<int> FSocket{-1};
  std::atomic<int> FRetired{-1};  // handle shut down by Close, closed when no other thread can use it
  bool FUDP = false;
  std::atomic<int> FLastError{0};
  uint32_t FAddress = 0;
  uint32_t FRemoteAddress = 0;
  uint16_t FPort = 0;
  uint16_t FRemotePort = 0;
  std::atomic<bool> FGraceClose{false};
  std::atomic<bool> FConnected{false};
  bool FLowLatency = false;
  int FSendPacketSize = 65536;
  int FTTL = 0;
  bool FBroadcast = false;
  bool FReuseAddress = false;
  // Set by StartTLS before the socket is shared, dropped only by the owner (CreateSocket, SetSocket,
  // destruction); the session guards itself.
  std::unique_ptr<TTLSSession> FTLS;
};

// Bytes received and sent through every TdsSocket of this process since it started.
uint64_t SocketBytesReceived();
uint64_t SocketBytesSent();

// A network-order IPv4 address as dotted decimal text, the first byte in memory first.
std::string IPToString(uint32_t Address);
// Converts a dotted IPv4 address directly, or resolves a host name and takes its first IPv4 address (network
// order). Returns 0 on success, else an error code (an errno value, or a negative resolver code for which
// ResolveErrorText gives the text).
int ResolveHost(const std::string& Name, uint32_t& Address);
std::string ResolveErrorText(int Code);
// A TCP port that was free on the loopback address a moment ago, for tests and tools that must name a port
// before a server listens on it (0 when none could be had). Another process may take it in between.
uint16_t FindFreeTCPPort();
