#include "qnSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "qnStreams.h"
#include "qnTLS.h"

namespace {

// The first keep-alive probe follows 15 minutes of silence; the application's own idle timeouts are far
// shorter and normally close a dead connection first. Linux counts the probe interval in whole seconds.
constexpr int KeepAliveIdleSeconds = 900;
constexpr int KeepAliveIntervalSeconds = 1;
constexpr int KeepAliveProbes = 10;
constexpr int64_t ReadStreamChunk = 65536;
constexpr int64_t WritePollSliceMs = 200;

int SetIntOption(int Handle, int Level, int Name, int Value) {
  return setsockopt(Handle, Level, Name, &Value, sizeof(Value));
}

}  // namespace

TdsSocket::TdsSocket(bool UDP) : FUDP(UDP) {}

TdsSocket::TdsSocket(int Handle, const sockaddr_in& PeerAddress) {
  FSocket.store(Handle);
  FRemoteAddress = PeerAddress.sin_addr.s_addr;
  FRemotePort = ntohs(PeerAddress.sin_port);
  FConnected.store(Handle >= 0);
  ReadLocalAddress();
}

std::unique_ptr<TdsSocket> TdsSocket::Wrap(int Handle) {
  auto Result = std::make_unique<TdsSocket>(false);
  Result->SetSocket(Handle);
  return Result;
}

TdsSocket::~TdsSocket() {
  Close();
  CloseRetired();
}

bool TdsSocket::StartTLS(std::shared_ptr<TTLSContext> Context, const std::string& ServerName) {
  const int Handle = FSocket.load();
  if (!Context || Handle < 0 || FUDP) {
    SetError(EINVAL);
    return false;
  }
  FTLS = std::make_unique<TTLSSession>(std::move(Context), Handle, ServerName, &FSocket);
  return true;
}

bool TdsSocket::TLSHandshake(int TimeoutMs) {
  if (!FTLS) return true;
  if (FTLS->Handshake(TimeoutMs)) return true;
  SetError(ECONNABORTED);
  return false;
}

std::string TdsSocket::TLSFailure() const { return FTLS ? FTLS->Failure() : std::string(); }

std::string TdsSocket::PeerFingerprint() const { return FTLS ? FTLS->PeerFingerprint() : std::string(); }

bool TdsSocket::PeerCertificateVerified() const { return FTLS && FTLS->PeerCertificateVerified(); }

void TdsSocket::CloseRetired() {
  int Old = FRetired.exchange(-1);
  if (Old >= 0) ::close(Old);
}

void TdsSocket::ReadLocalAddress() {
  sockaddr_in Local{};
  socklen_t Len = sizeof(Local);
  int Handle = FSocket.load();
  if (Handle >= 0 && getsockname(Handle, reinterpret_cast<sockaddr*>(&Local), &Len) == 0) {
    FAddress = Local.sin_addr.s_addr;
    FPort = ntohs(Local.sin_port);
  }
}

void TdsSocket::SetSocket(int Handle) {
  Close();
  CloseRetired();
  FTLS.reset();
  SetError(0);
  FGraceClose.store(false);
  FSocket.store(Handle);
  FConnected.store(Handle != 0 && Handle != -1);
}

bool TdsSocket::CreateSocket() {
  Close();
  CloseRetired();
  FTLS.reset();
  SetError(0);
  FGraceClose.store(false);
  int Handle = ::socket(AF_INET, (FUDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (Handle < 0) {
    SetError(errno);
    return false;
  }
  FSocket.store(Handle);
  if (FUDP) {
    if (FBroadcast && SetIntOption(Handle, SOL_SOCKET, SO_BROADCAST, 1) != 0) SetError(errno);
    if (FReuseAddress && SetIntOption(Handle, SOL_SOCKET, SO_REUSEADDR, 1) != 0) SetError(errno);
  } else if (FLowLatency && SetIntOption(Handle, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
    SetError(errno);
  }
  return !Error();
}

bool TdsSocket::Bind() {
  int Handle = FSocket.load();
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_addr.s_addr = FAddress;
  Local.sin_port = htons(FPort);
  if (!FUDP) SetIntOption(Handle, SOL_SOCKET, SO_REUSEADDR, 1);  // a restarted server may rebind at once
  if (::bind(Handle, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)) != 0) {
    SetError(errno);
    return false;
  }
  ReadLocalAddress();
  return !Error();
}

bool TdsSocket::Listen(int Backlog) {
  if (::listen(FSocket.load(), Backlog) != 0) SetError(errno);
  return !Error();
}

bool TdsSocket::ConnectTo(uint32_t Address, uint16_t Port) {
  FRemoteAddress = Address;
  FRemotePort = Port;
  SetError(0);
  sockaddr_in Remote{};
  Remote.sin_family = AF_INET;
  Remote.sin_addr.s_addr = Address;
  Remote.sin_port = htons(Port);
  int Handle = FSocket.load();
  if (Handle < 0) {
    SetError(EBADF);
    return false;
  }
  // The connect runs non-blocking and is watched in short steps so that Close from another thread (a
  // client being destroyed, a newer connect request) abandons it at once instead of after the system's
  // connect timeout. The socket is blocking again afterwards.
  int Flags = fcntl(Handle, F_GETFL, 0);
  fcntl(Handle, F_SETFL, Flags | O_NONBLOCK);
  int Rc = ::connect(Handle, reinterpret_cast<sockaddr*>(&Remote), sizeof(Remote));
  int Code = Rc == 0 ? 0 : errno;
  while (Code == EINPROGRESS || Code == EINTR) {
    if (FSocket.load() != Handle) {
      Code = ECANCELED;
      break;
    }
    pollfd Fd{Handle, POLLOUT, 0};
    int Ready = ::poll(&Fd, 1, 100);
    if (Ready < 0 && errno != EINTR) {
      Code = errno;
      break;
    }
    if (Ready > 0) {
      socklen_t Len = sizeof(Code);
      if (getsockopt(Handle, SOL_SOCKET, SO_ERROR, &Code, &Len) != 0) Code = errno;
      if (FSocket.load() != Handle && Code == 0) Code = ECANCELED;
      break;
    }
  }
  if (FSocket.load() == Handle) fcntl(Handle, F_SETFL, Flags);
  if (Code != 0) {
    SetError(Code);
    return false;
  }
  FConnected.store(true);
  ReadLocalAddress();
  if (!FUDP) SetKeepAlive(true);
  return true;
}

std::unique_ptr<TdsSocket> TdsSocket::AcceptSocket() {
  sockaddr_in Peer{};
  socklen_t Len = sizeof(Peer);
  int Handle;
  do {
    Handle = ::accept4(FSocket.load(), reinterpret_cast<sockaddr*>(&Peer), &Len, SOCK_CLOEXEC);
  } while (Handle < 0 && errno == EINTR);
  if (Handle < 0) {
    SetError(errno);
    return nullptr;
  }
  auto Result = std::make_unique<TdsSocket>(Handle, Peer);
  Result->SetLowLatencyOverBandWidth(FLowLatency);
  if (FLowLatency) SetIntOption(Handle, IPPROTO_TCP, TCP_NODELAY, 1);
  Result->SetKeepAlive(true);
  return Result;
}

void TdsSocket::MarkPeerClosed() {
  FGraceClose.store(true);
  SetError(ECONNRESET);
  Close();
}

namespace {

// Every byte through any socket of the process, for the operators' counters; relaxed, because they order
// nothing and a read or send must not pay for more.
std::atomic<uint64_t> ProcessBytesReceived{0};
std::atomic<uint64_t> ProcessBytesSent{0};

}  // namespace

uint64_t SocketBytesReceived() { return ProcessBytesReceived.load(std::memory_order_relaxed); }
uint64_t SocketBytesSent() { return ProcessBytesSent.load(std::memory_order_relaxed); }

int64_t TdsSocket::Read(void* Buffer, int64_t Size) {
  int Handle = FSocket.load();
  if (Handle < 0) {
    SetError(EBADF);
    return -1;
  }
  int64_t Got;
  int Code = 0;
  if (FTLS) {
    Got = FTLS->Read(Buffer, Size, Code);
  } else {
    do {
      Got = ::recv(Handle, Buffer, static_cast<size_t>(Size), 0);
    } while (Got < 0 && errno == EINTR);
    Code = errno;
  }
  if (Got < 0) {
    SetError(Code);
    return -1;
  }
  if (Got == 0 && Size > 0) {
    MarkPeerClosed();
    return 0;
  }
  ProcessBytesReceived.fetch_add(static_cast<uint64_t>(Got), std::memory_order_relaxed);
  return Got;
}

int64_t TdsSocket::ReadStream(TStream& Stream) {
  std::vector<uint8_t> Scratch(ReadStreamChunk);
  Stream.Seek(0, soEnd);
  int64_t Got = Read(Scratch.data(), ReadStreamChunk);
  if (Got <= 0) return 0;
  return Stream.Write(Scratch.data(), Got);
}

int64_t TdsSocket::Write(const void* Buffer, int64_t Size, int TimeoutMs) {
  int Handle = FSocket.load();
  if (Handle < 0) {
    SetError(EBADF);
    return -1;
  }
  if (FTLS) return WriteTLS(Buffer, Size, TimeoutMs);
  // A limited send never blocks inside the system: it offers what fits and waits for room with poll, so the
  // limit counts from the last byte the peer took, and a Close from another thread (which shuts the socket
  // down) ends the wait at once.
  const int Flags = MSG_NOSIGNAL | (TimeoutMs > 0 ? MSG_DONTWAIT : 0);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  ssize_t Sent;
  for (;;) {
    Sent = ::send(Handle, Buffer, static_cast<size_t>(Size), Flags);
    if (Sent >= 0) break;
    if (errno == EINTR) continue;
    if (TimeoutMs <= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      SetError(errno);
      return -1;
    }
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      SetError(ETIMEDOUT);
      return -1;
    }
    // The system reports room only once a third of the send buffer is free, yet acknowledged bytes may free
    // less than that and still let a send through; polling in slices notices such progress as well.
    pollfd Fd{Handle, POLLOUT, 0};
    if (::poll(&Fd, 1, static_cast<int>(std::min<int64_t>(Left.count(), WritePollSliceMs))) < 0 &&
        errno != EINTR) {
      SetError(errno);
      return -1;
    }
    // Room, an error, a hang-up or the end of a slice: the next send tells which.
  }
  if (Sent == 0 && Size > 0) {
    MarkPeerClosed();
    return -1;
  }
  ProcessBytesSent.fetch_add(static_cast<uint64_t>(Sent), std::memory_order_relaxed);
  return Sent;
}

bool TdsSocket::WriteBuffer(const void* Buffer, int64_t Size, int TimeoutMs) {
  auto* Bytes = static_cast<const uint8_t*>(Buffer);
  while (Size > 0) {
    int64_t Sent = Write(Bytes, Size, TimeoutMs);
    if (Sent <= 0) return false;
    Bytes += Sent;
    Size -= Sent;
  }
  return true;
}

bool TdsSocket::WriteStream(TStream& Stream) {
  int64_t Total = Stream.Size();
  int64_t Chunk = std::min<int64_t>(FSendPacketSize, Total);
  if (Chunk <= 0) return !Error();
  std::vector<uint8_t> Buffer(static_cast<size_t>(Chunk));
  for (;;) {
    int64_t Got = Stream.Read(Buffer.data(), Chunk);
    if (OnStreamProgress) OnStreamProgress(Stream, Got < 0 ? 0 : Got);
    if (Got <= 0) break;
    if (!WriteBuffer(Buffer.data(), Got)) break;
  }
  return !Error();
}

bool TdsSocket::WriteTo(uint32_t Address, uint16_t Port, const void* Data, int64_t Size) {
  sockaddr_in Remote{};
  Remote.sin_family = AF_INET;
  Remote.sin_addr.s_addr = Address;
  Remote.sin_port = htons(Port);
  ssize_t Sent = ::sendto(FSocket.load(), Data, static_cast<size_t>(Size), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&Remote), sizeof(Remote));
  if (Sent < 0) {
    SetError(errno);
    return false;
  }
  return true;
}

int64_t TdsSocket::WriteTLS(const void* Buffer, int64_t Size, int TimeoutMs) {
  int Code = 0;
  int64_t Sent = FTLS->Write(Buffer, Size, TimeoutMs, Code);
  if (Sent < 0) {
    SetError(Code);
    return -1;
  }
  ProcessBytesSent.fetch_add(static_cast<uint64_t>(Sent), std::memory_order_relaxed);
  return Sent;
}

int TdsSocket::WaitForData(int Sec, int USec) {
  int Handle = FSocket.load();
  if (Handle < 0) return 2;
  int TimeoutMs = (Sec < 0 && USec < 0) ? -1 : Sec * 1000 + USec / 1000;
  if (FTLS) return FTLS->WaitForData(TimeoutMs);
  pollfd Fd{Handle, POLLIN, 0};
  int Rc = ::poll(&Fd, 1, TimeoutMs);
  if (Rc < 0) {
    if (errno == EINTR) return 0;
    SetError(errno);
    return 2;
  }
  if (Rc == 0) return 0;
  if (Fd.revents & POLLNVAL) return 2;
  return 1;  // readable, hung up or in error: the next Read tells which
}

bool TdsSocket::SetKeepAlive(bool Enable) {
  int Handle = FSocket.load();
  if (Handle < 0) return true;
  SetIntOption(Handle, SOL_SOCKET, SO_KEEPALIVE, Enable ? 1 : 0);
  if (Enable) {
    SetIntOption(Handle, IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveIdleSeconds);
    SetIntOption(Handle, IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveIntervalSeconds);
    SetIntOption(Handle, IPPROTO_TCP, TCP_KEEPCNT, KeepAliveProbes);
  }
  return true;
}

void TdsSocket::SetTTL(int Value) {
  FTTL = Value;
  int Handle = FSocket.load();
  if (Handle >= 0) SetIntOption(Handle, IPPROTO_IP, IP_TTL, Value);
}

void TdsSocket::Close() {
  int Handle = FSocket.exchange(-1);
  if (Handle >= 0) {
    // Shutting both directions down wakes any thread blocked on the handle; the handle itself is closed
    // later so that its number cannot be reused while such a thread still holds it.
    ::shutdown(Handle, SHUT_RDWR);
    int Old = FRetired.exchange(Handle);
    if (Old >= 0) ::close(Old);
  }
  FConnected.store(false);
}

std::string IPToString(uint32_t Address) {
  const auto* B = reinterpret_cast<const uint8_t*>(&Address);
  return std::to_string(B[0]) + "." + std::to_string(B[1]) + "." + std::to_string(B[2]) + "." +
         std::to_string(B[3]);
}

int ResolveHost(const std::string& Name, uint32_t& Address) {
  in_addr Direct{};
  if (inet_pton(AF_INET, Name.c_str(), &Direct) == 1) {
    Address = Direct.s_addr;
    return 0;
  }
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  int Rc = getaddrinfo(Name.c_str(), nullptr, &Hints, &Found);
  if (Rc != 0) {
    int Code = (Rc == EAI_SYSTEM && errno != 0) ? errno : (Rc < 0 ? Rc : -Rc);
    return Code;
  }
  int Result = EHOSTUNREACH;
  if (Found != nullptr && Found->ai_addr != nullptr) {
    Address = reinterpret_cast<sockaddr_in*>(Found->ai_addr)->sin_addr.s_addr;
    Result = 0;
  }
  freeaddrinfo(Found);
  return Result;
}

std::string ResolveErrorText(int Code) {
  if (Code == 0) return "no error";
  if (Code < 0) return gai_strerror(Code);
  return std::strerror(Code);
}

uint16_t FindFreeTCPPort() {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return 0;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Address);
  uint16_t Port = 0;
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) == 0) {
    Port = ntohs(Address.sin_port);
  }
  ::close(Fd);
  return Port;
}
