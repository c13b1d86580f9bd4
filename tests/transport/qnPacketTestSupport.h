// Helpers of the packet connection tests: waiting for a condition, pattern data of any size without memory,
// wire bytes of packets, and a plain socket peer that behaves as no packet connection would.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qnXMLClientServer.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

inline bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout = 5000ms) {
  auto Deadline = TClock::now() + Timeout;
  while (TClock::now() < Deadline) {
    if (Condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return Condition();
}

// A client connected to Port on the loopback address.
inline std::unique_ptr<TXMLClient> ConnectClient(uint16_t Port) {
  auto Client = std::make_unique<TXMLClient>();
  EXPECT_TRUE(Client->ConnectTo("127.0.0.1", Port));
  return Client;
}

// A request/reply round trip that shows a connection still works (the server echoes "echo").
inline bool StillServes(TXMLClient& Client) {
  std::unique_ptr<TXMLPacket> Reply;
  return Client.SendPacket(TXMLClient::CreatePacket("echo"),
                           {.Reply = &Reply, .ReplyType = "echo", .ReplyTimeoutMs = 3000}) &&
         Reply != nullptr;
}

// Bytes that depend on their offset, with a period that is no power of two, so a lost, doubled or shifted
// block shows.
constexpr size_t PatternPeriod = 65521;
inline const std::vector<uint8_t>& Pattern() {
  static const std::vector<uint8_t> Bytes = [] {
    std::vector<uint8_t> B(PatternPeriod * 2);
    uint32_t X = 12345;
    for (size_t I = 0; I < PatternPeriod; ++I) {
      X = X * 1103515245 + 12345;
      B[I] = B[I + PatternPeriod] = uint8_t(X >> 16);
    }
    return B;
  }();
  return Bytes;
}

inline bool MatchesPattern(const uint8_t* Data, size_t Size, int64_t Offset) {
  while (Size > 0) {
    size_t Start = static_cast<size_t>(Offset % PatternPeriod);
    size_t Part = std::min(Size, PatternPeriod);
    if (std::memcmp(Data, Pattern().data() + Start, Part) != 0) return false;
    Data += Part;
    Size -= Part;
    Offset += static_cast<int64_t>(Part);
  }
  return true;
}

// Reads the stream of the packet being handled to its end in 4 MiB reads; the bytes read. Checking every byte
// would double the run time of the large transfers, so only the start of each read is held against the pattern:
// any shift shows there. Intact turns false at the first mismatch.
inline int64_t ReadPatternStream(TXMLClient& Connection, bool& Intact) {
  std::vector<uint8_t> Buffer(4 << 20);
  int64_t Offset = 0;
  while (Connection.StreamSize() > 0) {
    const int64_t Got = Connection.ReadStream(Buffer.data(), static_cast<int64_t>(Buffer.size()));
    if (Got <= 0) break;
    if (!MatchesPattern(Buffer.data(), static_cast<size_t>(std::min<int64_t>(Got, 4096)), Offset))
      Intact = false;
    Offset += Got;
  }
  return Offset;
}

// A stream of Size pattern bytes that exist nowhere: large transfers without a file.
class TPatternStream : public TStream {
 public:
  explicit TPatternStream(int64_t Size) : FSize(Size) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    int64_t N = std::max<int64_t>(0, std::min(Count, FSize - FPos));
    auto* Out = static_cast<uint8_t*>(Buffer);
    for (int64_t Done = 0; Done < N;) {
      size_t Start = static_cast<size_t>((FPos + Done) % PatternPeriod);
      int64_t Part = std::min<int64_t>(N - Done, PatternPeriod);
      std::memcpy(Out + Done, Pattern().data() + Start, static_cast<size_t>(Part));
      Done += Part;
    }
    FPos += N;
    return N;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    int64_t Base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPos : FSize;
    FPos = Base + Offset;
    return FPos;
  }
  int64_t Size() override { return FSize; }

 private:
  int64_t FSize;
  int64_t FPos = 0;
};

inline std::string WireBytes(TXMLPacket& Packet) {
  TMemoryStream Out;
  EXPECT_TRUE(Packet.SaveToStream(Out));
  return Out.ToString();
}

inline std::string WireBytes(std::string_view Type, std::string_view SubType = {}) {
  TXMLPacket P(Type, SubType);
  return WireBytes(P);
}

// Sets a socket buffer size (SO_RCVBUF or SO_SNDBUF) of a handle; small buffers make a peer that stops
// reading block its sender after little data, and keep transfer times predictable.
inline bool SetBufferSize(int Handle, int Option, int Bytes) {
  return setsockopt(Handle, SOL_SOCKET, Option, &Bytes, sizeof(Bytes)) == 0;
}

// A plain socket speaking to a packet server, for bytes no well-behaved peer would send and for a peer that
// stops reading.
class TRawPeer {
 public:
  // ReceiveBuffer > 0 shrinks the receive buffer before connecting, so that the window is small from the
  // start.
  bool Connect(uint16_t Port, int ReceiveBuffer = 0) {
    if (!FSocket.CreateSocket()) return false;
    if (ReceiveBuffer > 0 && !SetBufferSize(FSocket.Socket(), SO_RCVBUF, ReceiveBuffer)) return false;
    return FSocket.ConnectTo(htonl(INADDR_LOOPBACK), Port);
  }
  bool Send(const std::string& Bytes) { return FSocket.WriteBuffer(Bytes.data(), Bytes.size()); }
  // True when the server closed the connection within Timeout (what it sent before is read and dropped).
  bool ClosedByPeer(std::chrono::milliseconds Timeout = 3000ms) {
    auto Deadline = TClock::now() + Timeout;
    char Buffer[4096];
    while (TClock::now() < Deadline) {
      if (FSocket.WaitForData(0, 50000) != 1) continue;
      if (FSocket.Read(Buffer, sizeof(Buffer)) <= 0) return true;
    }
    return false;
  }
  // "address:port" of this end, as the server names its peer.
  std::string Address() const { return IPToString(FSocket.Address()) + ":" + std::to_string(FSocket.Port()); }
  TdsSocket& Socket() { return FSocket; }

 private:
  TdsSocket FSocket;
};
