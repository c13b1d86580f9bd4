// Moves 2 GiB as one streaming stream over loopback through the packet client and server, and the same bytes
// through a minimal raw-socket sender and receiver, and compares the rates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "qnXMLClientServer.h"

namespace {

// 2LL << 30 is 2147483648 bytes (2 GiB), which is beyond the range of a 32-bit int, so the
// constant is 64-bit.
constexpr int64_t TotalBytes = 2LL << 30;
constexpr size_t SendChunk = 65536;
// Both receivers read into a buffer of this 1 MiB size, so neither side gets a larger read than
// the other.
constexpr size_t ReceiveBuffer = 1 << 20;
using TClock = std::chrono::steady_clock;

// Synthetic bytes: a repeating block, copied out like a file's page cache would be.
class TSyntheticStream : public TStream {
 public:
  // The pattern repeats every 1 MiB, so Read serves any offset by wrapping into this one block
  // instead of holding 2 GiB.
  explicit TSyntheticStream(int64_t Size) : FSize(Size), FBlock(1 << 20) {
    for (size_t I = 0; I < FBlock.size(); ++I) FBlock[I] = uint8_t(I * 131 + 7);
  }
  int64_t Read(void* Buffer, int64_t Count) override {
    // The count is clamped to what remains. For example, with FSize 10, FPos 8 and Count 5, N is
    // 2. Once a Seek has put FPos past FSize, the remainder is negative and the max turns it into
    // 0.
    int64_t N = std::max<int64_t>(0, std::min(Count, FSize - FPos));
    auto* Out = static_cast<uint8_t*>(Buffer);
    for (int64_t Done = 0; Done < N;) {
      // The offset wraps into the block: position 1 MiB + 10 maps to At = 10.
      size_t At = static_cast<size_t>((FPos + Done) % static_cast<int64_t>(FBlock.size()));
      // A read that crosses the end of the block is split here, so it takes two memcpy calls.
      int64_t Part = std::min<int64_t>(N - Done, static_cast<int64_t>(FBlock.size() - At));
      std::memcpy(Out + Done, FBlock.data() + At, static_cast<size_t>(Part));
      Done += Part;
    }
    FPos += N;
    return N;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    // The new position is not clamped; a position past the end only makes later Reads return 0.
    FPos = (Origin == soBeginning ? 0 : Origin == soCurrent ? FPos : FSize) + Offset;
    return FPos;
  }
  int64_t Size() override { return FSize; }

 private:
  int64_t FSize;
  int64_t FPos = 0;
  std::vector<uint8_t> FBlock;
};

double Seconds(TClock::duration D) { return std::chrono::duration<double>(D).count(); }

// Bytes per second through TXMLClient and TXMLServer.
double RunPackets() {
  TXMLServer Server;
  std::atomic<int64_t> Received{0};
  // The handler ignores packets of any other type and leaves Reply empty for them.
  Server.OnPacket = [&](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() != "rxclip") return;
    std::vector<uint8_t> Buffer(ReceiveBuffer);
    int64_t Got = 0;
    // The loop drains the attached stream until nothing is left or a read fails. The reply's
    // success flag then tells the client whether exactly TotalBytes arrived.
    while (C.StreamSize() > 0) {
      int64_t N = C.ReadStream(Buffer.data(), static_cast<int64_t>(Buffer.size()));
      if (N <= 0) break;
      Got += N;
    }
    // The count is atomic because the main thread reads it in the failure message.
    Received = Got;
    Reply = TXMLClient::CreatePacket("rxresult", Got == TotalBytes);
  };
  if (!Server.Start(0)) return 0;
  TXMLClient Client;
  if (!Client.ConnectTo("127.0.0.1", Server.Port())) return 0;
  TSyntheticStream Data(TotalBytes);
  auto Packet = TXMLClient::CreatePacket("rxclip");
  Packet->AddStreamingStream(Data);
  std::unique_ptr<TXMLPacket> Reply;
  auto Start = TClock::now();
  // The timing covers the send and the wait for the server's reply, so it includes the server
  // draining every byte.
  bool Sent = Client.SendPacket(std::move(Packet),
                                {.Reply = &Reply, .ReplyType = "rxresult", .ReplyTimeoutMs = 600000});
  double Elapsed = Seconds(TClock::now() - Start);
  if (!Sent || !Reply || !Reply->Success()) {
    std::fprintf(stderr, "packet transfer failed (%lld bytes arrived)\n",
                 static_cast<long long>(Received.load()));
    return 0;
  }
  // For example, 2 GiB in 2 s gives about 1.07e9 bytes/s, which main prints as 1074 MB/s.
  return static_cast<double>(TotalBytes) / Elapsed;
}

// Bytes per second through plain blocking sockets doing the same work: the sender copies from the same
// synthetic stream in the same chunk size, the receiver reads into the same buffer size.
double RunRaw() {
  int Listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof(Addr);
  // Addr leaves the port at 0, so the kernel picks a free one. getsockname writes that port back
  // into Addr, and connect then reuses Addr.
  if (bind(Listener, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0 || listen(Listener, 1) != 0 ||
      getsockname(Listener, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0)
    return 0;
  std::atomic<int64_t> Received{0};
  std::thread Receiver([&] {
    int Conn = accept(Listener, nullptr, nullptr);
    std::vector<uint8_t> Buffer(ReceiveBuffer);
    int64_t Got = 0;
    while (Got < TotalBytes) {
      ssize_t N = recv(Conn, Buffer.data(), Buffer.size(), 0);
      if (N <= 0) break;
      Got += N;
    }
    Received = Got;
    // This one-byte acknowledgement ends the sender's timing only after every byte has arrived,
    // matching the packet run's wait for its reply.
    send(Conn, "k", 1, MSG_NOSIGNAL);
    close(Conn);
  });
  int Sender = socket(AF_INET, SOCK_STREAM, 0);
  int One = 1;
  // Nagle's algorithm is turned off for the sender socket.
  setsockopt(Sender, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
  if (connect(Sender, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0) return 0;
  TSyntheticStream Data(TotalBytes);
  std::vector<uint8_t> Chunk(SendChunk);
  auto Start = TClock::now();
  for (;;) {
    int64_t N = Data.Read(Chunk.data(), static_cast<int64_t>(Chunk.size()));
    if (N <= 0) break;
    for (int64_t Off = 0; Off < N;) {
      ssize_t S = send(Sender, Chunk.data() + Off, static_cast<size_t>(N - Off), MSG_NOSIGNAL);
      if (S <= 0) break;
      Off += S;
    }
  }
  char Ack;
  recv(Sender, &Ack, 1, 0);
  double Elapsed = Seconds(TClock::now() - Start);
  Receiver.join();
  close(Sender);
  close(Listener);
  // A short transfer reports 0, which main's std::max then passes over.
  if (Received != TotalBytes) return 0;
  return static_cast<double>(TotalBytes) / Elapsed;
}

}  // namespace

int main() {
  // Alternate the two and keep each one's best run, so a busy moment on the machine does not decide.
  double Ours = 0, Raw = 0;
  // The two runs alternate within each round.
  for (int Round = 0; Round < 3; ++Round) {
    double O = RunPackets();
    double R = RunRaw();
    std::printf("round %d: packets %.0f MB/s, raw %.0f MB/s\n", Round + 1, O / 1e6, R / 1e6);
    Ours = std::max(Ours, O);
    Raw = std::max(Raw, R);
  }
  std::printf("packets: %.0f MB/s (best of 3, 2 GiB streaming stream)\n", Ours / 1e6);
  std::printf("raw sockets: %.0f MB/s (best of 3, same bytes)\n", Raw / 1e6);
  // The ratio is 0 when the raw run failed in every round.
  double Ratio = Raw > 0 ? Ours / Raw : 0;
  std::printf("stream: ratio=%.2f (goal >= 0.85)\n", Ratio);
  return 0;
}
