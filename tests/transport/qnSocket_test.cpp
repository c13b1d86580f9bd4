/*
 * Tests TdsSocket directly over loopback: connect and accept, reads after the peer closes, writes
 * to a dead or stalled peer, stream writes and reads, waiting for data, closing from another
 * thread, and UDP datagrams. TLoopbackPair builds a listener, a client connected to it and the
 * accepted server end, which most tests take as their starting point. The address helpers
 * IPToString and ResolveHost are checked on their own at the end.
 */
#include "qnSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "qnStreams.h"

namespace {

// Loopback in network byte order, the form SetAddress, ConnectTo and WriteTo take.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// A listening socket on a free loopback port and a connected pair through it.
struct TLoopbackPair {
  TdsSocket Listener;
  std::unique_ptr<TdsSocket> Server;
  TdsSocket Client;

  // Bind and Listen must come before the client connects; AcceptSocket then returns the server end
  // of that same connection.
  TLoopbackPair() {
    EXPECT_TRUE(Listener.CreateSocket());
    Listener.SetAddress(Loopback());
    EXPECT_TRUE(Listener.Bind());
    EXPECT_TRUE(Listener.Listen());
    EXPECT_NE(Listener.Port(), 0);
    EXPECT_TRUE(Client.CreateSocket());
    EXPECT_TRUE(Client.ConnectTo(Loopback(), Listener.Port()));
    Server = Listener.AcceptSocket();
    EXPECT_NE(Server, nullptr);
  }
};

}  // namespace

TEST(TdsSocketTest, ConnectAndAcceptKnowBothEnds) {
  TLoopbackPair P;
  ASSERT_TRUE(P.Client.Connected());
  ASSERT_TRUE(P.Server->Connected());
  EXPECT_EQ(P.Client.RemotePort(), P.Listener.Port());
  // The accepted end's remote port is the client's local port, so both ends name the same
  // connection.
  EXPECT_EQ(P.Server->RemotePort(), P.Client.Port());
  EXPECT_EQ(IPToString(P.Server->RemoteAddress()), "127.0.0.1");

  const char Text[] = "hello";
  EXPECT_EQ(P.Client.Write(Text, 5), 5);
  char Buffer[16] = {};
  // 2 seconds and 0 microseconds; 1 means data is ready to read.
  ASSERT_EQ(P.Server->WaitForData(2, 0), 1);
  EXPECT_EQ(P.Server->Read(Buffer, sizeof(Buffer)), 5);
  EXPECT_STREQ(Buffer, "hello");
}

TEST(TdsSocketTest, PeerCloseReadsAsGracefulReset) {
  TLoopbackPair P;
  P.Client.Close();
  char Buffer[8];
  // A read of 0 after the peer closed sets ClosedGracefully, leaves ECONNRESET as LastError and
  // releases the handle, so Socket() is -1.
  EXPECT_EQ(P.Server->Read(Buffer, sizeof(Buffer)), 0);
  EXPECT_TRUE(P.Server->ClosedGracefully());
  EXPECT_EQ(P.Server->LastError(), ECONNRESET);
  EXPECT_FALSE(P.Server->Connected());
  EXPECT_EQ(P.Server->Socket(), -1);
}

TEST(TdsSocketTest, WriteToDeadPeerFailsWithoutKillingTheProcess) {
  TLoopbackPair P;
  P.Server.reset();
  std::vector<char> Block(1 << 20, 'x');
  bool Failed = false;
  // Up to 50 blocks of 1 MiB after the server end is destroyed: early ones may still fit in the
  // buffers, a later one must fail with the error flag set, and the process survives the write to
  // a closed connection.
  for (int I = 0; I < 50 && !Failed; ++I) Failed = !P.Client.WriteBuffer(Block.data(), Block.size());
  EXPECT_TRUE(Failed);
  EXPECT_TRUE(P.Client.Error());
}

TEST(TdsSocketTest, WriteStreamSendsChunksAndReportsEveryRead) {
  TLoopbackPair P;
  std::vector<int64_t> Progress;
  P.Client.OnStreamProgress = [&](TStream&, int64_t Count) { Progress.push_back(Count); };

  TMemoryStream Empty;
  // An empty stream is written without reporting any progress.
  EXPECT_TRUE(P.Client.WriteStream(Empty));
  EXPECT_TRUE(Progress.empty());

  TMemoryStream Data(std::string(200000, 'a'));
  Data.SetPosition(0);
  EXPECT_TRUE(P.Client.WriteStream(Data));
  // 200000 bytes in 65536-byte reads: three full reads (196608 bytes), then 3392, then a read of 0
  // at the end of the stream, each reported.
  EXPECT_EQ(Progress, (std::vector<int64_t>{65536, 65536, 65536, 3392, 0}));

  int64_t Received = 0;
  char Buffer[65536];
  while (Received < 200000) {
    int64_t Got = P.Server->Read(Buffer, sizeof(Buffer));
    ASSERT_GT(Got, 0);
    Received += Got;
  }
  EXPECT_EQ(Received, 200000);
}

TEST(TdsSocketTest, ReadStreamAppendsAtTheEnd) {
  TLoopbackPair P;
  TMemoryStream Target(std::string("abc"));
  Target.SetPosition(0);
  ASSERT_TRUE(P.Client.WriteBuffer("def", 3));
  ASSERT_EQ(P.Server->WaitForData(2, 0), 1);
  // ReadStream appends at the end, not at the position: the target positioned at 0 with "abc" ends
  // as "abcdef", and 3 is the count read.
  EXPECT_EQ(P.Server->ReadStream(Target), 3);
  EXPECT_EQ(Target.ToString(), "abcdef");
}

TEST(TdsSocketTest, WaitForDataTimesOutOnAnIdleSocket) {
  TLoopbackPair P;
  auto Start = std::chrono::steady_clock::now();
  // 0 seconds and 300000 microseconds; 0 means nothing arrived, and at least 290 ms must have
  // passed.
  EXPECT_EQ(P.Server->WaitForData(0, 300000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(290));
}

TEST(TdsSocketTest, CloseFromAnotherThreadReleasesABlockedRead) {
  TLoopbackPair P;
  std::thread Closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    P.Server->Close();
  });
  char Buffer[8];
  auto Start = std::chrono::steady_clock::now();
  // Close on the other thread after 100 ms ends this blocked read with 0 or less, well inside 5 s.
  EXPECT_LE(P.Server->Read(Buffer, sizeof(Buffer)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
  Closer.join();
  EXPECT_FALSE(P.Server->Connected());
}

// A peer that never reads: once both socket buffers are full, a limited send can make no progress.
TEST(TdsSocketTest, LimitedWriteToAPeerThatDoesNotReadFailsAfterTheLimit) {
  // The third WriteBuffer argument is a 300 ms limit; up to 200 blocks of 1 MiB make sure the
  // buffers fill, and only the failing write's time is checked, at about 300 ms with ETIMEDOUT.
  TLoopbackPair P;
  std::vector<char> Block(1 << 20, 'x');
  std::chrono::steady_clock::duration Last{};
  bool Failed = false;
  for (int I = 0; I < 200 && !Failed; ++I) {
    auto Start = std::chrono::steady_clock::now();
    Failed = !P.Client.WriteBuffer(Block.data(), static_cast<int64_t>(Block.size()), 300);
    Last = std::chrono::steady_clock::now() - Start;
  }
  ASSERT_TRUE(Failed);
  EXPECT_EQ(P.Client.LastError(), ETIMEDOUT);
  EXPECT_GE(Last, std::chrono::milliseconds(290));
  EXPECT_LT(Last, std::chrono::seconds(3));
}

TEST(TdsSocketTest, CloseFromAnotherThreadReleasesABlockedLimitedWrite) {
  TLoopbackPair P;
  std::thread Closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    P.Client.Close();
  });
  std::vector<char> Block(1 << 20, 'x');
  auto Start = std::chrono::steady_clock::now();
  bool Failed = false;
  for (int I = 0; I < 200 && !Failed; ++I)
    Failed = !P.Client.WriteBuffer(Block.data(), static_cast<int64_t>(Block.size()), 20000);
  EXPECT_TRUE(Failed);
  // The write limit is 20 s, so a failure before it, not ETIMEDOUT, shows that the Close at 200 ms
  // ended the write.
  EXPECT_NE(P.Client.LastError(), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
  Closer.join();
}

TEST(TdsSocketTest, CloseWithoutHandleOnlyClearsConnected) {
  TdsSocket S;
  // Close on a socket without a handle sets no error and leaves the handle at -1.
  S.Close();
  EXPECT_FALSE(S.Connected());
  EXPECT_FALSE(S.Error());
  EXPECT_EQ(S.Socket(), -1);
}

TEST(TdsSocketTest, ConnectToClosedPortFails) {
  TdsSocket Probe;
  ASSERT_TRUE(Probe.CreateSocket());
  Probe.SetAddress(Loopback());
  ASSERT_TRUE(Probe.Bind());
  uint16_t Port = Probe.Port();
  Probe.Close();  // bound but never listening: connects are refused

  TdsSocket S;
  ASSERT_TRUE(S.CreateSocket());
  // The refused connect fails with ECONNREFUSED as LastError and leaves the socket unconnected.
  EXPECT_FALSE(S.ConnectTo(Loopback(), Port));
  EXPECT_EQ(S.LastError(), ECONNREFUSED);
  EXPECT_FALSE(S.Connected());
}

TEST(TdsSocketTest, UdpDatagramArrives) {
  // Constructed with true for a datagram socket: the sender needs no connect, and the one Read
  // returns the 4-byte datagram.
  TdsSocket Receiver(true);
  ASSERT_TRUE(Receiver.CreateSocket());
  Receiver.SetAddress(Loopback());
  ASSERT_TRUE(Receiver.Bind());
  TdsSocket Sender(true);
  ASSERT_TRUE(Sender.CreateSocket());
  ASSERT_TRUE(Sender.WriteTo(Loopback(), Receiver.Port(), "ping", 4));
  ASSERT_EQ(Receiver.WaitForData(2, 0), 1);
  char Buffer[16] = {};
  EXPECT_EQ(Receiver.Read(Buffer, sizeof(Buffer)), 4);
  EXPECT_STREQ(Buffer, "ping");
}

TEST(SocketAddressTest, IPToStringWritesTheFirstByteFirst) {
  uint32_t Address;
  // inet_pton stores the address in network byte order, and IPToString must print its first byte
  // first.
  ASSERT_EQ(inet_pton(AF_INET, "10.1.2.254", &Address), 1);
  EXPECT_EQ(IPToString(Address), "10.1.2.254");
}

TEST(SocketAddressTest, ResolveHostTakesDottedAddressesAndNames) {
  uint32_t Address = 0;
  // ResolveHost returns 0 on success; for a name under the reserved .invalid domain it returns a
  // nonzero code that ResolveErrorText turns into text.
  EXPECT_EQ(ResolveHost("192.168.7.9", Address), 0);
  EXPECT_EQ(IPToString(Address), "192.168.7.9");
  EXPECT_EQ(ResolveHost("localhost", Address), 0);
  EXPECT_EQ(IPToString(Address).substr(0, 4), "127.");
  int Code = ResolveHost("no-such-host.invalid", Address);
  EXPECT_NE(Code, 0);
  EXPECT_FALSE(ResolveErrorText(Code).empty());
}
