// Sending under a peer that stops reading: the time limit of direct sends, posted packets and their caps.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lmvTestSupport.h"
#include "qnLogFile.h"
#include "qnPacketTestSupport.h"
#include "qnXMLClientServer.h"

namespace {

// A receive buffer small enough that a few hundred KiB fill the path to a peer that does not read.
constexpr int SmallBuffer = 64 * 1024;

// True while some thread holds the connection lock of C.
bool LockHeld(TSocketClient& C) {
  if (!C.TryLock()) return true;
  C.UnLock();
  return false;
}

// A packet whose payload (an ordinary stream of Size bytes of Fill) lets the receiver check it arrived whole.
std::unique_ptr<TXMLPacket> NumberedPacket(const std::string& Type, int N, size_t Size) {
  auto P = TXMLClient::CreatePacket(Type);
  P->Data().WriteElement("n", int32_t(N));
  P->AddStream(std::make_unique<TMemoryStream>(std::string(Size, char('a' + N % 26))), 0);
  return P;
}

// A packet server and the process log in a temporary folder, so that tests can read the log lines the
// transport writes.
class TSendTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLog(FLogDir.Path(), "transport", "test", false, 0, 31, lrNone));
    Server.OnPacket = [this](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
      if (P.PacketType() == "echo")
        Reply = TXMLClient::CreatePacket("echo", true);
      else if (Handler)
        Handler(C, P, Reply);
    };
  }

  void TearDown() override {
    Server.Stop();
    CloseLog();
  }

  std::string LogText() {
    FlushLog();
    return ReadWholeFile(FLogDir.File("transport.log"));
  }

  // Starts the server; its connections give up a send after SendTimeoutMs without progress.
  void Start(int SendTimeoutMs) {
    Server.OnClientConnect = [SendTimeoutMs](TSocketServer&, TSocketClient& C) {
      static_cast<TXMLClient&>(C).SetSendTimeoutValue(SendTimeoutMs);
    };
    ASSERT_TRUE(Server.Start(0));
  }

  // The server side of the connection that was accepted as number Count (waits for it).
  std::shared_ptr<TXMLClient> Accepted(int Count) {
    EXPECT_TRUE(WaitUntil([&] { return Server.ClientCount() >= Count; }));
    auto C = std::dynamic_pointer_cast<TXMLClient>(Server.GetClient(Count - 1));
    EXPECT_NE(C, nullptr);
    return C;
  }

  std::unique_ptr<TXMLClient> Connect() { return ConnectClient(Server.Port()); }

  // Replies to "big" with more data than any socket buffer holds.
  static void ReplyBig(TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() != "big") return;
    Reply = TXMLClient::CreatePacket("bigreply");
    Reply->AddStreamingStream(std::make_unique<TPatternStream>(256LL << 20));
  }

  std::function<void(TXMLClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>&)> Handler;
  TXMLServer Server;

 private:
  TTempDir FLogDir;
};

}  // namespace

TEST(XMLClientSendLimitTest, ConnectionsStartWithTheDefaultLimit) {
  TXMLClient Client;
  EXPECT_EQ(Client.SendTimeoutValue(), DefaultSendTimeoutMs);
  Client.SetSendTimeoutValue(1500);
  EXPECT_EQ(Client.SendTimeoutValue(), 1500);
  Client.SetSendTimeoutValue(0);
  EXPECT_EQ(Client.SendTimeoutValue(), DefaultSendTimeoutMs);
}

// The reply goes out without a limit of its own, so the connection's limit applies: the processing thread
// gives up, the connection closes and the packet queued behind the request is still handled.
TEST_F(TSendTest, ReplyToAPeerThatStopsReadingTimesOutAndFreesTheProcessingThread) {
  std::atomic<bool> After{false};
  Handler = [&](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() == "after") After = true;
    ReplyBig(C, P, Reply);
  };
  Start(1000);
  TRawPeer Peer;
  ASSERT_TRUE(Peer.Connect(Server.Port(), SmallBuffer));
  auto Begin = TClock::now();
  ASSERT_TRUE(Peer.Send(WireBytes("big") + WireBytes("after")));
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }));
  // Leaving the server waits for the processing thread, so this also shows that thread is free again.
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 0; }, 8000ms));
  auto Elapsed = TClock::now() - Begin;
  EXPECT_GE(Elapsed, 900ms);
  EXPECT_LT(Elapsed, 6000ms);
  EXPECT_TRUE(After);
  EXPECT_TRUE(Peer.ClosedByPeer());
  EXPECT_NE(LogText().find("Send to " + Peer.Address() + " timed out after 1 s: connection closed"),
            std::string::npos)
      << LogText();
}

TEST_F(TSendTest, PostingNeverWaitsForAConnectionBlockedInASend) {
  Handler = ReplyBig;
  Start(2000);
  TRawPeer Stalled;
  ASSERT_TRUE(Stalled.Connect(Server.Port(), SmallBuffer));
  auto StalledSide = Accepted(1);
  auto Reader = Connect();
  std::atomic<int> Changes{0};
  Reader->OnPacket = [&](TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>&) {
    if (P.PacketType() == "change") ++Changes;
  };
  Accepted(2);

  ASSERT_TRUE(Stalled.Send(WireBytes("big")));
  // The processing thread now holds the stalled connection's lock in a send that cannot progress.
  ASSERT_TRUE(WaitUntil([&] { return LockHeld(*StalledSide); }));
  auto Begin = TClock::now();
  EXPECT_TRUE(StalledSide->PostPacket(*TXMLClient::CreatePacket("change")));
  EXPECT_EQ(Server.PostPacketToClients(*TXMLClient::CreatePacket("change")), 2);
  EXPECT_LT(TClock::now() - Begin, 200ms);
  // The reading peer has its notification while the other connection is still stuck.
  ASSERT_TRUE(WaitUntil([&] { return Changes == 1; }, 2000ms));
  EXPECT_TRUE(LockHeld(*StalledSide));
  EXPECT_TRUE(StillServes(*Reader));
  EXPECT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }, 8000ms));
  EXPECT_EQ(Changes, 1);
}

// Packets large enough to take several system sends each: were the writer not under the connection lock,
// the two senders' bytes would mix and the receiver could not frame them.
TEST_F(TSendTest, PostedPacketsArriveInOrderAndNeverInterleaveWithDirectSends) {
  constexpr int Posted = 150, Direct = 40;
  constexpr size_t Size = 60000;
  Start(5000);
  auto Client = Connect();
  std::mutex Lock;
  std::vector<int> PostedOrder, DirectOrder;
  std::atomic<bool> Intact{true};
  Client->OnPacket = [&](TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>&) {
    int N = P.Data().TextByName("n").AsInteger(-1);
    auto* S = dynamic_cast<TMemoryStream*>(P.GetStream(0));
    if (S == nullptr || S->ToString() != std::string(Size, char('a' + N % 26))) Intact = false;
    std::lock_guard<std::mutex> Guard(Lock);
    (P.PacketType() == "posted" ? PostedOrder : DirectOrder).push_back(N);
  };
  auto ServerSide = Accepted(1);
  std::thread Poster([&] {
    for (int I = 0; I < Posted; ++I) EXPECT_TRUE(ServerSide->PostPacket(*NumberedPacket("posted", I, Size)));
  });
  for (int I = 0; I < Direct; ++I) EXPECT_TRUE(ServerSide->SendPacket(NumberedPacket("direct", I, Size)));
  Poster.join();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> Guard(Lock);
    return PostedOrder.size() == Posted && DirectOrder.size() == Direct;
  }));
  std::vector<int> Expected(Posted);
  for (int I = 0; I < Posted; ++I) Expected[I] = I;
  EXPECT_EQ(PostedOrder, Expected);
  EXPECT_TRUE(Intact);
  EXPECT_TRUE(StillServes(*Client));
}

TEST_F(TSendTest, PacketsWithStreamingStreamsAreNotPosted) {
  Start(5000);
  auto Client = Connect();
  auto ServerSide = Accepted(1);
  auto P = TXMLClient::CreatePacket("rxclip");
  TPatternStream Data(100);
  P->AddStreamingStream(Data);
  EXPECT_FALSE(ServerSide->PostPacket(*P));
  EXPECT_EQ(TXMLClient::SerialisePacket(*P), nullptr);
  EXPECT_EQ(Server.PostPacketToClients(*P), 0);
  EXPECT_TRUE(StillServes(*Client));
}

// While the test holds the connection lock the writer cannot send, so every posted packet stays queued.
struct TPostCapCase {
  const char* Name;
  size_t PayloadSize;
};

class TPostCapTest : public TSendTest, public testing::WithParamInterface<TPostCapCase> {};

TEST_P(TPostCapTest, PostingBeyondTheCapClosesTheConnection) {
  Start(5000);
  auto Client = Connect();
  Accepted(1);
  auto P = TXMLClient::CreatePacket("change");
  P->AddStream(std::make_unique<TMemoryStream>(std::string(GetParam().PayloadSize, 'x')), 0);
  auto Bytes = TXMLClient::SerialisePacket(*P);
  ASSERT_NE(Bytes, nullptr);
  const int64_t Size = static_cast<int64_t>(Bytes->size());
  // One packet always fits, however large.
  const int Fits =
      static_cast<int>(std::min<int64_t>(PostQueueLimit, std::max<int64_t>(1, PostQueueByteLimit / Size)));

  Client->Lock();
  int Accepted = 0;
  while (Accepted <= Fits && Client->PostPacket(Bytes)) ++Accepted;
  EXPECT_FALSE(Client->Connected());
  Client->UnLock();
  EXPECT_EQ(Accepted, Fits);
  EXPECT_FALSE(Client->PostPacket(Bytes));
  EXPECT_TRUE(WaitUntil([&] { return Server.ClientCount() == 0; }));
  EXPECT_NE(LogText().find("is full (" + std::to_string(Fits) + (Fits == 1 ? " packet, " : " packets, ") +
                           std::to_string(Fits * Size) + " bytes): connection closed"),
            std::string::npos)
      << LogText();
}

INSTANTIATE_TEST_SUITE_P(Caps, TPostCapTest,
                         testing::Values(TPostCapCase{"PacketCount", 100}, TPostCapCase{"Bytes", 1 << 20},
                                         TPostCapCase{"OneLargerThanTheByteCap", 20 << 20}),
                         [](const testing::TestParamInfo<TPostCapCase>& Info) { return Info.param.Name; });

// The limit is on a send that makes no progress, not on the length of a transfer: a peer that reads slowly
// but steadily receives a packet that takes well over the limit to send.
TEST(XMLClientSendLimitTest, ATransferLongerThanTheLimitToAReadingPeerIsNotCut) {
  constexpr int64_t Size = 5 << 20;
  constexpr double BytesPerMs = 2500;  // 2.5 MB/s: the transfer takes about two seconds
  TdsSocket Listener;
  ASSERT_TRUE(Listener.CreateSocket());
  Listener.SetAddress(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(SetBufferSize(Listener.Socket(), SO_RCVBUF, SmallBuffer));  // inherited by the accepted socket
  ASSERT_TRUE(Listener.Bind() && Listener.Listen());
  TXMLClient Client;
  Client.SetSendTimeoutValue(1000);
  std::atomic<int> TimedOut{0};
  Client.OnSendTimeout = [&](TXMLClient&) { ++TimedOut; };
  ASSERT_TRUE(Client.ConnectTo("127.0.0.1", Listener.Port()));
  ASSERT_TRUE(SetBufferSize(Client.Socket()->Socket(), SO_SNDBUF, SmallBuffer));
  auto Peer = Listener.AcceptSocket();
  ASSERT_NE(Peer, nullptr);

  std::atomic<int64_t> Expected{INT64_MAX};
  std::string Received;
  std::thread Reader([&] {
    auto Begin = TClock::now();
    std::vector<char> Buffer(16384);
    while (static_cast<int64_t>(Received.size()) < Expected.load()) {
      std::this_thread::sleep_until(Begin + std::chrono::microseconds(static_cast<int64_t>(
                                                static_cast<double>(Received.size()) * 1000 / BytesPerMs)));
      if (Peer->WaitForData(0, 100000) != 1) continue;
      int64_t Got = Peer->Read(Buffer.data(), static_cast<int64_t>(Buffer.size()));
      if (Got <= 0) break;
      Received.append(Buffer.data(), static_cast<size_t>(Got));
    }
  });
  auto Packet = TXMLClient::CreatePacket("rxclip");
  Packet->AddStreamingStream(std::make_unique<TPatternStream>(Size));
  int64_t Head = 0;
  auto Begin = TClock::now();
  bool Sent = Client.SendPacket(std::move(Packet), {.TXSize = &Head});
  auto Elapsed = TClock::now() - Begin;
  Expected = Head + Size;
  Reader.join();
  EXPECT_TRUE(Sent);
  EXPECT_GT(Elapsed, 1500ms);
  EXPECT_EQ(TimedOut, 0);
  ASSERT_EQ(static_cast<int64_t>(Received.size()), Head + Size);
  EXPECT_TRUE(MatchesPattern(reinterpret_cast<const uint8_t*>(Received.data()) + Head, Size, 0));
  EXPECT_TRUE(Client.Connected());
}
