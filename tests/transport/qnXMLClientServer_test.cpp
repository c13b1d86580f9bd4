/*
 * Exercises the XML packet transport in three layers: the bytes a packet writes, the framer that
 * cuts packets out of a byte buffer without any socket, and live client and server exchanges over
 * loopback. A packet starts with three little-endian 32-bit words: total size (which excludes the
 * total word itself), XML size and stream count. The XML follows, then each stream as a 32-bit
 * length and its bytes; a count of -1 means a 64-bit size follows the XML for each streaming
 * stream. The fixture's server records every packet type under a lock, answers "echo" itself and
 * passes other packets to the test's Handler.
 */
#include "qnXMLClientServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "qnPacketTestSupport.h"

namespace {

// Reads four bytes of B starting at At as an unsigned little-endian value, lowest byte first. Each
// char goes through uint8_t first so bytes above 0x7F are not sign-extended into the higher bits.
// The caller must keep At + 3 inside B.
uint32_t LE32(const std::string& B, size_t At) {
  return uint32_t(uint8_t(B[At])) | uint32_t(uint8_t(B[At + 1])) << 8 | uint32_t(uint8_t(B[At + 2])) << 16 |
         uint32_t(uint8_t(B[At + 3])) << 24;
}

// Builds a 12-byte header by hand so tests can write sizes that no well-formed packet carries.
// Each value is written as four little-endian bytes. Total and Count pass through uint32_t, so a
// negative Total or a Count of -1 is written in two's complement.
std::string Header(int32_t Total, uint32_t XmlSize, int32_t Count) {
  std::string B;
  for (uint32_t V : {uint32_t(Total), XmlSize, uint32_t(Count)})
    for (int I = 0; I < 4; ++I) B.push_back(char(V >> (8 * I)));
  return B;
}

class TPacketTest : public testing::Test {
 protected:
  void SetUp() override {
    // The type is recorded before the reply is chosen, so every packet shows up in Received(),
    // echo included. OnPacket runs on the server's side while the test polls Received(), which is
    // why FLock guards FReceived.
    Server.OnPacket = [this](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
      {
        std::lock_guard<std::mutex> Guard(FLock);
        FReceived.push_back(P.PacketType());
      }
      // A Reply left empty sends nothing back. The malformed-packet tests rely on echo being
      // answered here even when no Handler is set.
      if (P.PacketType() == "echo")
        Reply = TXMLClient::CreatePacket("echo", true);
      else if (Handler)
        Handler(C, P, Reply);
    };
    // Port 0 lets the system pick a free port; Connect() and the raw peers read it back through
    // Port().
    ASSERT_TRUE(Server.Start(0));
  }

  std::unique_ptr<TXMLClient> Connect() { return ConnectClient(Server.Port()); }

  // Returns a copy taken under the lock, so the caller can inspect it while server threads keep
  // appending.
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> Guard(FLock);
    return FReceived;
  }

  // Handles every packet but "echo", which the server always answers.
  std::function<void(TXMLClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>&)> Handler;
  std::mutex FLock;
  std::vector<std::string> FReceived;
  TXMLServer Server;
};

}  // namespace

// ---- Bytes of a packet

TEST(XMLPacketWireTest, PacketWithoutStreamsIsHeaderAndXml) {
  // With no streams, the bytes are the header plus the XML. The total is 8 + XML length because it
  // counts only the two words after it and the XML, and the count word is 0.
  std::string B = WireBytes("ping");
  const std::string Xml = "<packet type=\"ping\"/>";
  ASSERT_EQ(B.size(), 12 + Xml.size());
  EXPECT_EQ(LE32(B, 0), 8 + Xml.size());
  EXPECT_EQ(LE32(B, 4), Xml.size());
  EXPECT_EQ(LE32(B, 8), 0u);
  EXPECT_EQ(B.substr(12), Xml);
}

TEST(XMLPacketWireTest, ParametersFollowTheRootWithLineBreaks) {
  TXMLPacket P("login", "ABC");
  P.Data().WriteElement("user", "a&b");
  // Parameters are written as children of the root, each on its own CRLF-separated line, and & in
  // a value becomes &amp;.
  std::string B = WireBytes(P);
  EXPECT_EQ(B.substr(12), "<packet type=\"login\" subtype=\"ABC\">\r\n<user>a&amp;b</user>\r\n</packet>");
}

TEST(XMLPacketWireTest, OrdinaryStreamsAreSentFromTheirPosition) {
  TXMLPacket P("thumbs", "");
  // The second stream is added at position 100, so only its last 400 bytes (the 'c's) are sent.
  // Each stream is framed as a 4-byte length and its bytes, giving 1004 + 404 bytes after the XML.
  P.AddStream(std::make_unique<TMemoryStream>(std::string(1000, 'a')), 0);
  P.AddStream(std::make_unique<TMemoryStream>(std::string(100, 'b') + std::string(400, 'c')), 100);
  std::string B = WireBytes(P);
  uint32_t XmlSize = LE32(B, 4);
  EXPECT_EQ(LE32(B, 0), 8 + XmlSize + 1004 + 404);
  EXPECT_EQ(LE32(B, 8), 2u);
  size_t At = 12 + XmlSize;
  EXPECT_EQ(LE32(B, At), 1000u);
  EXPECT_EQ(B.substr(At + 4, 1000), std::string(1000, 'a'));
  EXPECT_EQ(LE32(B, At + 1004), 400u);
  EXPECT_EQ(B.substr(At + 1008), std::string(400, 'c'));
  EXPECT_EQ(P.GetStream(1)->Position(), 100);  // put back where it was
}

TEST(XMLPacketWireTest, StreamingStreamAnnouncesItsLengthAndCount) {
  TXMLPacket P("rxclip", "");
  // A streaming stream adds sc="1" to the root and sets the count word to -1. One 8-byte
  // little-endian size follows the XML (3000 in the low word, 0 in the high word). The total
  // counts only those 8 bytes; the 3000 data bytes follow outside the framed packet.
  TPatternStream Data(3000);
  P.AddStreamingStream(Data);
  std::string B = WireBytes(P);
  uint32_t XmlSize = LE32(B, 4);
  EXPECT_EQ(B.substr(12, XmlSize), "<packet type=\"rxclip\" sc=\"1\"/>");
  EXPECT_EQ(LE32(B, 0), 8 + XmlSize + 8);
  EXPECT_EQ(int32_t(LE32(B, 8)), -1);
  EXPECT_EQ(LE32(B, 12 + XmlSize), 3000u);
  EXPECT_EQ(LE32(B, 16 + XmlSize), 0u);
  ASSERT_EQ(B.size(), 20 + XmlSize + 3000);
  EXPECT_TRUE(MatchesPattern(reinterpret_cast<const uint8_t*>(B.data()) + 20 + XmlSize, 3000, 0));
}

TEST(XMLPacketWireTest, SuccessSubtypeAndAssign) {
  // CreatePacket with a bool builds a reply whose Success() reports that bool. Assign copies the
  // type, the success subtype, the parameters and the streams. The copy's stream reads from
  // position 0 even though the source stream was added at position 1.
  auto Ok = TXMLClient::CreatePacket("result", true);
  EXPECT_TRUE(Ok->Success());
  EXPECT_FALSE(TXMLClient::CreatePacket("result", false)->Success());
  Ok->Data().WriteElement("n", int32_t(5));
  Ok->AddStream(std::make_unique<TMemoryStream>(std::string("xyz")), 1);
  TXMLPacket Copy;
  Copy.Assign(*Ok);
  EXPECT_EQ(Copy.PacketType(), "result");
  EXPECT_TRUE(Copy.Success());
  EXPECT_EQ(Copy.Data().TextByName("n").AsInteger(0), 5);
  ASSERT_EQ(Copy.StreamCount(), 1);
  EXPECT_EQ(static_cast<TMemoryStream*>(Copy.GetStream(0))->ToString(), "xyz");
  EXPECT_EQ(Copy.GetStream(0)->Position(), 0);
}

// ---- Framing without sockets

TEST(PacketFramerTest, TwoPacketsInOneBufferAreBothDelivered) {
  // Two packets appended in one call come out one per Next call. The final frNeedMore together
  // with Buffered() == 0 shows that no byte was left over.
  TPacketFramer F;
  std::string Both = WireBytes("first", "1") + WireBytes("second");
  F.Append(Both.data(), Both.size());
  std::unique_ptr<TXMLPacket> P;
  std::string Error;
  ASSERT_EQ(F.Next(P, Error), TPacketFramer::frPacket);
  EXPECT_EQ(P->PacketType(), "first");
  EXPECT_EQ(P->PacketSubType(), "1");
  ASSERT_EQ(F.Next(P, Error), TPacketFramer::frPacket);
  EXPECT_EQ(P->PacketType(), "second");
  EXPECT_EQ(P->PacketSubType(), "");
  EXPECT_EQ(F.Next(P, Error), TPacketFramer::frNeedMore);
  EXPECT_EQ(F.Buffered(), 0u);
}

// Every prefix short of the whole packet must yield frNeedMore, so a partial header, partial XML
// or partial stream is never delivered. The last byte completes the packet.
TEST(PacketFramerTest, BytesArrivingOneByOneMakeOnePacket) {
  TXMLPacket Source("trickle", "");
  Source.AddStream(std::make_unique<TMemoryStream>(std::string("payload")), 0);
  std::string B = WireBytes(Source);
  TPacketFramer F;
  std::unique_ptr<TXMLPacket> P;
  std::string Error;
  for (size_t I = 0; I + 1 < B.size(); ++I) {
    F.Append(&B[I], 1);
    ASSERT_EQ(F.Next(P, Error), TPacketFramer::frNeedMore) << I;
  }
  F.Append(&B.back(), 1);
  ASSERT_EQ(F.Next(P, Error), TPacketFramer::frPacket);
  ASSERT_EQ(P->StreamCount(), 1);
  EXPECT_EQ(static_cast<TMemoryStream*>(P->GetStream(0))->ToString(), "payload");
}

// A header the parser reads as a tree that, written again, parses as another (here a bracket inside a name)
// is refused with a reason; ordinary names pass.
TEST(PacketFramerTest, NamesNoPeerWritesAreRefused) {
  const std::vector<std::pair<std::string, bool>> Cases{
      {"<packet type=\"ok\" a-b.c:d_e=\"1\"><x-1/></packet>", true},
      {"<packet type=\"x\"><![CD=\"mix\" sc=\"1\"/></packet>", false},
  };
  for (const auto& [Xml, Good] : Cases) {
    TPacketFramer F;
    // The sizes in the header match the XML exactly, so only the names inside it decide between
    // frPacket and frError. Error must be empty exactly when the packet passes.
    const std::string B = Header(int32_t(8 + Xml.size()), uint32_t(Xml.size()), 0) + Xml;
    F.Append(B.data(), B.size());
    std::unique_ptr<TXMLPacket> P;
    std::string Error;
    EXPECT_EQ(F.Next(P, Error), Good ? TPacketFramer::frPacket : TPacketFramer::frError) << Xml;
    EXPECT_EQ(Error.empty(), Good) << Xml;
  }
}

TEST(PacketFramerTest, NegativeSizeIsSkipped) {
  TPacketFramer F;
  // Only the first word of a header carrying total -5 is sent, followed by a complete packet. The
  // framer must skip the negative size and still deliver "after".
  std::string B = Header(-5, 0, 0).substr(0, 4) + WireBytes("after");
  F.Append(B.data(), B.size());
  std::unique_ptr<TXMLPacket> P;
  std::string Error;
  ASSERT_EQ(F.Next(P, Error), TPacketFramer::frPacket);
  EXPECT_EQ(P->PacketType(), "after");
}

TEST(PacketFramerTest, StreamingSizesAbove4GiBAreKeptAndTheDataStaysBuffered) {
  std::string Xml = "<packet type=\"big\" sc=\"2\"/>";
  // The total counts the XML plus two 8-byte sizes (16 bytes), the count -1 marks streaming, and
  // sc="2" asks for two sizes. The first size, 5000000000, needs more than 32 bits. The four bytes
  // of DATA lie outside the packet, so they must stay in the framer for whoever reads the
  // streaming data.
  std::string B = Header(8 + int32_t(Xml.size()) + 16, uint32_t(Xml.size()), -1) + Xml;
  for (int64_t M : {int64_t(5000000000LL), int64_t(3)})
    for (int I = 0; I < 8; ++I) B.push_back(char(uint64_t(M) >> (8 * I)));
  B += "DATA";
  TPacketFramer F;
  F.Append(B.data(), B.size());
  std::unique_ptr<TXMLPacket> P;
  std::string Error;
  ASSERT_EQ(F.Next(P, Error), TPacketFramer::frPacket);
  EXPECT_TRUE(P->HasStreamingStream());
  EXPECT_EQ(P->StreamingSizes(), (std::vector<int64_t>{5000000000LL, 3}));
  EXPECT_EQ(F.Buffered(), 4u);
}

// ---- Packets over real connections

TEST_F(TPacketTest, TwoPacketsInOneSendAndOneSentByteByByte) {
  // The raw peer bypasses TXMLClient, so the server sees exactly these bytes. Two packets go in
  // one send, then a third goes one byte at a time with a 1 ms pause between bytes, so the bytes
  // can arrive in separate reads.
  TRawPeer Raw;
  ASSERT_TRUE(Raw.Connect(Server.Port()));
  ASSERT_TRUE(Raw.Send(WireBytes("one") + WireBytes("two")));
  ASSERT_TRUE(WaitUntil([&] { return Received().size() == 2; }));
  std::string Slow = WireBytes("three");
  for (char C : Slow) {
    ASSERT_TRUE(Raw.Send(std::string(1, C)));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return Received().size() == 3; }));
  EXPECT_EQ(Received(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(TPacketTest, ReplyIsMatchedByTypeAndNotificationsGoToOnPacket) {
  // The handler pushes an unrelated "change" packet ahead of its reply. A SendPacket waiting for
  // "projects" must pass over it, and the client's OnPacket must receive it instead.
  Handler = [](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() != "getprojects") return;
    C.SendPacket(TXMLClient::CreatePacket("change", "unrelated"));
    Reply = TXMLClient::CreatePacket("projects", true);
    Reply->Data().WriteElement("count", int32_t(2));
  };
  auto Client = Connect();
  std::vector<std::string> Notified;
  std::mutex NotifiedLock;
  Client->OnPacket = [&](TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>&) {
    std::lock_guard<std::mutex> Guard(NotifiedLock);
    Notified.push_back(P.PacketType() + "/" + P.PacketSubType());
  };
  std::unique_ptr<TXMLPacket> Reply;
  ASSERT_TRUE(Client->SendPacket(TXMLClient::CreatePacket("getprojects"),
                                 {.Reply = &Reply, .ReplyType = "projects", .ReplyTimeoutMs = 5000}));
  ASSERT_NE(Reply, nullptr);
  EXPECT_EQ(Reply->PacketType(), "projects");
  EXPECT_EQ(Reply->Data().TextByName("count").AsInteger(0), 2);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> Guard(NotifiedLock);
    return !Notified.empty();
  }));
  std::lock_guard<std::mutex> Guard(NotifiedLock);
  EXPECT_EQ(Notified, (std::vector<std::string>{"change/unrelated"}));
}

TEST_F(TPacketTest, EmptyReplyTypeTakesTheNextPacketOfAnyType) {
  Handler = [](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    // No ReplyType is given, so the first packet of any type that comes back becomes the reply.
    if (P.PacketType() == "ask") C.SendPacket(TXMLClient::CreatePacket("whatever"));
  };
  auto Client = Connect();
  std::unique_ptr<TXMLPacket> Reply;
  ASSERT_TRUE(Client->SendPacket(TXMLClient::CreatePacket("ask"), {.Reply = &Reply, .ReplyTimeoutMs = 5000}));
  ASSERT_NE(Reply, nullptr);
  EXPECT_EQ(Reply->PacketType(), "whatever");
}

TEST_F(TPacketTest, MissingReplyLeavesReplyEmptyAfterTheTimeout) {
  auto Client = Connect();
  // Reply starts non-null so the test shows that SendPacket clears it when nothing arrives.
  // SendPacket still returns true because the send itself succeeded, and the wait lasts about the
  // full 300 ms.
  std::unique_ptr<TXMLPacket> Reply = TXMLClient::CreatePacket("stale");
  auto Start = TClock::now();
  EXPECT_TRUE(Client->SendPacket(TXMLClient::CreatePacket("silence"),
                                 {.Reply = &Reply, .ReplyType = "never", .ReplyTimeoutMs = 300}));
  EXPECT_EQ(Reply, nullptr);
  EXPECT_GE(TClock::now() - Start, 290ms);
  EXPECT_TRUE(StillServes(*Client));
}

TEST_F(TPacketTest, AHandlerLongerThanTheIdleTimeoutStillAnswers) {
  // The server is stopped and restarted around the new settings: connections idle for 300 ms are
  // closed, and the check runs every 50 ms. The handler then sleeps 1000 ms and the reply must
  // still arrive, so time spent inside a handler does not count as idle.
  Server.Stop();
  Server.SetClientTimeoutValue(300);
  Server.SetTimeoutCheckInterval(50);
  ASSERT_TRUE(Server.Start(0));
  Handler = [](TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() != "slow") return;
    std::this_thread::sleep_for(1000ms);
    Reply = TXMLClient::CreatePacket("slowdone");
  };
  auto Client = Connect();
  std::unique_ptr<TXMLPacket> Reply;
  EXPECT_TRUE(Client->SendPacket(TXMLClient::CreatePacket("slow"),
                                 {.Reply = &Reply, .ReplyType = "slowdone", .ReplyTimeoutMs = 5000}));
  EXPECT_NE(Reply, nullptr);
  EXPECT_TRUE(StillServes(*Client));
  // Once answered, the connection is idle again and is closed as usual.
  EXPECT_TRUE(WaitUntil([&] { return !Client->Connected(); }, 3000ms));
}

TEST_F(TPacketTest, CloseWakesAWaitingSenderAtOnce) {
  auto Client = Connect();
  // A second thread closes the client 200 ms into a 10 s wait. SendPacket must return within 2 s
  // with no reply, and afterwards a send on the closed client fails.
  std::thread Closer([&] {
    std::this_thread::sleep_for(200ms);
    Client->Close();
  });
  std::unique_ptr<TXMLPacket> Reply;
  auto Start = TClock::now();
  EXPECT_TRUE(Client->SendPacket(TXMLClient::CreatePacket("silence"),
                                 {.Reply = &Reply, .ReplyType = "never", .ReplyTimeoutMs = 10000}));
  EXPECT_LT(TClock::now() - Start, 2000ms);
  EXPECT_EQ(Reply, nullptr);
  Closer.join();
  EXPECT_FALSE(Client->Connected());
  EXPECT_FALSE(Client->SendPacket(TXMLClient::CreatePacket("late")));
}

TEST_F(TPacketTest, ConnectionHandlerSeesAndReplacesTheServersReply) {
  // The server's Handler sets a reply first. The per-connection OnPacket, installed through the
  // factory passed to SetClientClass, then sees that reply and replaces it, and the replacement is
  // what reaches the client.
  Handler = [](TXMLClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>& Reply) {
    Reply = TXMLClient::CreatePacket("answer", "server");
  };
  std::atomic<bool> SawServerReply{false};
  Server.SetClientClass([&] {
    auto C = std::make_shared<TXMLClient>();
    C->OnPacket = [&](TXMLClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>& Reply) {
      SawServerReply = Reply && Reply->PacketSubType() == "server";
      Reply = TXMLClient::CreatePacket("answer", "connection");
    };
    return C;
  });
  auto Client = Connect();
  std::unique_ptr<TXMLPacket> Reply;
  ASSERT_TRUE(Client->SendPacket(TXMLClient::CreatePacket("question"),
                                 {.Reply = &Reply, .ReplyType = "answer", .ReplyTimeoutMs = 5000}));
  ASSERT_NE(Reply, nullptr);
  EXPECT_EQ(Reply->PacketSubType(), "connection");
  EXPECT_TRUE(SawServerReply);
}

TEST_F(TPacketTest, ReplyWithStreamingDataHoldsTheConnectionUntilFreed) {
  // About 3 MB plus 7 bytes, so reading takes several 1 MiB reads and the last read is an odd
  // size.
  constexpr int64_t Size = 3 * 1000 * 1000 + 7;
  Handler = [&](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() != "getproxy") return;
    Reply = TXMLClient::CreatePacket("proxy", true);
    Reply->AddStreamingStream(std::make_unique<TPatternStream>(Size));
  };
  auto Client = Connect();
  std::atomic<int> Later{0};
  Client->OnPacket = [&](TXMLClient&, TXMLPacket& P, std::unique_ptr<TXMLPacket>&) {
    if (P.PacketType() == "later") ++Later;
  };
  std::unique_ptr<TXMLPacket> Reply;
  ASSERT_TRUE(Client->SendPacket(TXMLClient::CreatePacket("getproxy"),
                                 {.Reply = &Reply, .ReplyType = "proxy", .ReplyTimeoutMs = 5000}));
  ASSERT_NE(Reply, nullptr);
  ASSERT_TRUE(Reply->HasStreamingStream());
  // StreamSize() reports the unread length of the reply's streaming data. It falls to 0 once
  // everything has been read, and a read after that returns 0.
  EXPECT_EQ(Client->StreamSize(), Size);
  Server.SendPacketToClients(TXMLClient::CreatePacket("later"));  // queued behind the streaming data

  std::vector<uint8_t> Buffer(1 << 20);
  int64_t Offset = 0;
  // Each read must return more than zero bytes until Size is reached, and its bytes must match the
  // pattern at their offset, so nothing is lost or reordered across reads.
  while (Offset < Size) {
    int64_t Got = Client->ReadStream(Buffer.data(), static_cast<int64_t>(Buffer.size()));
    ASSERT_GT(Got, 0);
    ASSERT_TRUE(MatchesPattern(Buffer.data(), static_cast<size_t>(Got), Offset));
    Offset += Got;
  }
  EXPECT_EQ(Client->StreamSize(), 0);
  EXPECT_EQ(Client->ReadStream(Buffer.data(), 10), 0);
  // The 200 ms pause would let "later" be delivered if the connection were free. Only dropping
  // Reply releases it, and then the queued packet arrives.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Later, 0);  // nothing is processed while the reply is held
  Reply.reset();
  EXPECT_TRUE(WaitUntil([&] { return Later == 1; }));
  EXPECT_TRUE(StillServes(*Client));
}

TEST_F(TPacketTest, StreamingStreamAbove4GiBIsFramedAndReadWhole) {
  // The size is 4 GiB plus 12345 bytes, beyond what a 32-bit size can hold. The handler reads all
  // of the data on the server side and replies with success only if the count it read equals Size.
  constexpr int64_t Size = (4LL << 30) + 12345;
  std::atomic<int64_t> Read{0};
  std::atomic<bool> Intact{true};
  std::atomic<int64_t> Announced{0};
  Handler = [&](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>& Reply) {
    if (P.PacketType() != "rxclip") return;
    Announced = C.StreamSize();
    bool Whole = true;
    const int64_t Offset = ReadPatternStream(C, Whole);
    if (!Whole) Intact = false;
    Read = Offset;
    Reply = TXMLClient::CreatePacket("rxresult", Offset == Size);
  };
  auto Client = Connect();
  TPatternStream Data(Size);
  auto Packet = TXMLClient::CreatePacket("rxclip");
  Packet->AddStreamingStream(Data);
  std::unique_ptr<TXMLPacket> Reply;
  ASSERT_TRUE(Client->SendPacket(std::move(Packet),
                                 {.Reply = &Reply, .ReplyType = "rxresult", .ReplyTimeoutMs = 120000}));
  EXPECT_EQ(Announced, Size);
  EXPECT_EQ(Read, Size);
  EXPECT_TRUE(Intact);
  ASSERT_NE(Reply, nullptr);
  EXPECT_TRUE(Reply->Success());
  EXPECT_TRUE(StillServes(*Client));  // the packet boundaries survived
}

TEST_F(TPacketTest, StreamingDataLeftUnreadClosesTheConnection) {
  auto Client = Connect();
  TPatternStream Data(100000);
  auto Packet = TXMLClient::CreatePacket("ignored");
  Packet->AddStreamingStream(Data);
  // The server may close the connection before all of the data is written, so the send itself may fail;
  // what counts is that the connection ends.
  Client->SendPacket(std::move(Packet));
  // Handler is unset here, so nothing on the server reads the 100000 streaming bytes of "ignored".
  // The test passes only if that unread data ends the connection, seen as Connected() turning
  // false.
  EXPECT_TRUE(WaitUntil([&] { return !Client->Connected(); }));
}

TEST_F(TPacketTest, WaitForPacketDeliversTheNextPacket) {
  auto Client = Connect();
  std::unique_ptr<TXMLPacket> Got;
  // With nothing sent yet, a 100 ms wait returns false and leaves Got null. The test then waits
  // until the server counts the client, so the broadcast sent 100 ms later is sure to include it.
  EXPECT_FALSE(Client->WaitForPacket(Got, 100));
  EXPECT_EQ(Got, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }));
  std::thread Sender([&] {
    std::this_thread::sleep_for(100ms);
    Server.SendPacketToClients(TXMLClient::CreatePacket("serverinfo", "uid"));
  });
  EXPECT_TRUE(Client->WaitForPacket(Got, 5000));
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(Got->PacketType(), "serverinfo");
  Sender.join();
}

TEST_F(TPacketTest, SendPacketToClientsReachesAllOrOne) {
  auto A = Connect();
  auto B = Connect();
  std::atomic<int> CountA{0}, CountB{0};
  A->OnPacket = [&](TXMLClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>&) { ++CountA; };
  B->OnPacket = [&](TXMLClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>&) { ++CountB; };
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 2; }));
  // A broadcast reaches both clients. Given the ID of GetClient(1), a second broadcast reaches
  // only one of them, so the total reaches exactly 3.
  Server.SendPacketToClients(TXMLClient::CreatePacket("change"));
  ASSERT_TRUE(WaitUntil([&] { return CountA == 1 && CountB == 1; }));
  Server.SendPacketToClients(TXMLClient::CreatePacket("change"), Server.GetClient(1)->ID());
  ASSERT_TRUE(WaitUntil([&] { return CountA + CountB == 3; }));
  EXPECT_EQ(CountA + CountB, 3);
}

TEST_F(TPacketTest, IdleClientSendsOneNoopAfterItsInterval) {
  auto Client = std::make_unique<TXMLClient>();
  // A noop is due after 900 ms of silence, checked every 500 ms. The check near 0.5 s sees too
  // little silence, the one near 1.0 s sends the noop, and by 1.5 s only about 0.5 s has passed
  // since it, so exactly one noop arrives.
  Client->SetNOOPInterval(900);
  Client->SetIdleCheckInterval(500);
  ASSERT_TRUE(Client->ConnectTo("127.0.0.1", Server.Port()));
  std::this_thread::sleep_for(1600ms);  // idle checks at about 0.5, 1.0 (noop) and 1.5 s
  EXPECT_EQ(Received(), (std::vector<std::string>{"noop"}));
}

TEST_F(TPacketTest, KeepAliveWithDefaultIntervalsAfter10To15Seconds) {
  auto Client = Connect();
  // With the default intervals, nothing is sent during the first 9.5 s and exactly one noop has
  // arrived by 12 s.
  std::this_thread::sleep_for(9500ms);
  EXPECT_TRUE(Received().empty());
  std::this_thread::sleep_for(2500ms);  // 12 s of silence
  EXPECT_EQ(Received(), (std::vector<std::string>{"noop"}));
}

// A peer that takes its time to answer holds up only the exchange that waits for it: sends, posts and a
// second exchange's turn are not blocked behind the wait.
TEST_F(TPacketTest, AnExchangeWaitingForItsReplyHoldsUpNoOtherSend) {
  std::vector<std::thread> Answerers;
  std::mutex AnswerersLock;
  // The handler answers "slow" from its own thread after 1.5 s. That thread holds only a weak
  // reference, so the answer is skipped if the connection is already gone. The threads are joined
  // at the end of the test.
  Handler = [&](TXMLClient& C, TXMLPacket& P, std::unique_ptr<TXMLPacket>&) {
    if (P.PacketType() != "slow") return;
    std::weak_ptr<TXMLClient> Connection = C.WeakRef();
    std::lock_guard Guard(AnswerersLock);
    Answerers.emplace_back([Connection] {
      std::this_thread::sleep_for(1500ms);
      if (auto Live = Connection.lock()) Live->SendPacket(TXMLClient::CreatePacket("slowanswer"));
    });
  };
  auto Client = Connect();
  std::unique_ptr<TXMLPacket> SlowReply;  // the exchange thread's until it is joined
  std::atomic<bool> ExchangeDone{false};
  // The exchange blocks its own thread until its reply arrives. Meanwhile the main thread sends
  // and posts, and both packets must reach the server within 500 ms, well before the 1.5 s answer.
  std::thread Exchange([&] {
    Client->SendPacket(TXMLClient::CreatePacket("slow"),
                       {.Reply = &SlowReply, .ReplyType = "slowanswer", .ReplyTimeoutMs = 10000});
    ExchangeDone = true;
  });
  ASSERT_TRUE(WaitUntil([&] {
    const auto R = Received();
    return std::find(R.begin(), R.end(), "slow") != R.end();
  }));
  const auto Start = TClock::now();
  EXPECT_TRUE(Client->SendPacket(TXMLClient::CreatePacket("direct")));
  EXPECT_TRUE(Client->PostPacket(*TXMLClient::CreatePacket("posted")));
  EXPECT_TRUE(WaitUntil([&] {
    const auto R = Received();
    return std::find(R.begin(), R.end(), "posted") != R.end() &&
           std::find(R.begin(), R.end(), "direct") != R.end();
  }));
  EXPECT_LT(TClock::now() - Start, 500ms);
  EXPECT_FALSE(ExchangeDone);  // still waiting for its reply
  Exchange.join();
  ASSERT_NE(SlowReply, nullptr);
  EXPECT_EQ(SlowReply->PacketType(), "slowanswer");
  for (auto& T : Answerers) T.join();
}

// The shape of every owner of a connection: handlers that reach the owner's own members. Its destructor
// shuts the connection down before those members go, so a handler that is running (or a packet still queued)
// can never touch them afterwards.
TEST_F(TPacketTest, ShutdownReturnsOnlyOnceNoHandlerRunsOrCanRunAgain) {
  std::atomic<bool> Inside{false};
  std::atomic<int> Entered{0};
  struct TOwner {
    std::shared_ptr<TXMLClient> Connection = std::make_shared<TXMLClient>();
    std::vector<std::string> Seen;  // reached by the handler, freed with the owner
    ~TOwner() { Connection->Shutdown(); }
  };
  auto Owner = std::make_unique<TOwner>();
  std::shared_ptr<TXMLClient> Kept = Owner->Connection;  // as the reconnect pool or a weak reference would
  Owner->Connection->OnPacket = [&, Seen = &Owner->Seen](TXMLClient&, TXMLPacket& P,
                                                         std::unique_ptr<TXMLPacket>&) {
    Inside = true;
    ++Entered;
    std::this_thread::sleep_for(300ms);
    Seen->push_back(P.PacketType());
    Inside = false;
  };
  ASSERT_TRUE(Owner->Connection->ConnectTo("127.0.0.1", Server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }));
  // Five ticks are sent and the first handler sleeps 300 ms, so four ticks are still queued when
  // the owner is destroyed.
  for (int I = 0; I < 5; ++I) Server.SendPacketToClients(TXMLClient::CreatePacket("tick"));
  ASSERT_TRUE(WaitUntil([&] { return Inside.load(); }));

  Owner.reset();  // while the first handler sleeps and four packets wait behind it
  // Shutdown must have waited for the running handler and dropped the queued ticks. Inside is
  // false, Entered stays at 1 even after another tick and 400 ms, and Kept, which still holds the
  // object, can no longer connect.
  EXPECT_FALSE(Inside);
  const int EnteredAtShutdown = Entered;
  EXPECT_EQ(EnteredAtShutdown, 1);
  Server.SendPacketToClients(TXMLClient::CreatePacket("tick"));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Entered, EnteredAtShutdown);
  EXPECT_FALSE(Kept->ConnectTo("127.0.0.1", Server.Port()));
  EXPECT_FALSE(Kept->Connected());
}

TEST(XMLClientTest, SendBlockedLongerThanItsTimeoutIsAborted) {
  // A peer that accepts and never reads: once the socket buffers are full the send blocks.
  TdsSocket Listener;
  ASSERT_TRUE(Listener.CreateSocket());
  Listener.SetAddress(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(Listener.Bind() && Listener.Listen());
  TXMLClient Client;
  std::atomic<int> TimedOut{0};
  Client.OnSendTimeout = [&](TXMLClient&) { ++TimedOut; };
  ASSERT_TRUE(Client.ConnectTo("127.0.0.1", Listener.Port()));
  auto Peer = Listener.AcceptSocket();
  ASSERT_NE(Peer, nullptr);
  // 1 GiB of streaming data is far more than the socket buffers hold while the peer never reads,
  // so the send blocks. The 300 ms SendTimeoutMs must abort it, call OnSendTimeout exactly once
  // and leave the client disconnected.
  TPatternStream Data(1LL << 30);
  auto Packet = TXMLClient::CreatePacket("rxclip");
  Packet->AddStreamingStream(Data);
  auto Start = TClock::now();
  EXPECT_FALSE(Client.SendPacket(std::move(Packet), {.SendTimeoutMs = 300}));
  EXPECT_GE(TClock::now() - Start, 300ms);
  EXPECT_LT(TClock::now() - Start, 5000ms);
  EXPECT_EQ(TimedOut, 1);
  EXPECT_FALSE(Client.Connected());
}

TEST_F(TPacketTest, OversizePacketClosesOnlyThatConnection) {
  // Every new server connection gets a 64 KiB limit. The raw peer then announces a 100000-byte
  // packet, which is over the limit, so its connection is closed before any XML is sent, while
  // Good keeps working.
  Server.OnClientConnect = [](TSocketServer&, TSocketClient& C) {
    static_cast<TXMLClient&>(C).SetMaxPacketSize(64 * 1024);
  };
  auto Good = Connect();
  TRawPeer Raw;
  ASSERT_TRUE(Raw.Connect(Server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 2; }));
  ASSERT_TRUE(Raw.Send(Header(100000, 10, 0)));
  EXPECT_TRUE(Raw.ClosedByPeer());
  EXPECT_TRUE(StillServes(*Good));
  EXPECT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }));
}

// Packets whose sizes do not add up: each closes its own connection and nothing else.
struct TMalformedCase {
  // Becomes the suffix of the test name through the printer lambda passed to
  // INSTANTIATE_TEST_SUITE_P.
  const char* Name;
  std::string Bytes;
};

class TMalformedPacketTest : public TPacketTest, public testing::WithParamInterface<TMalformedCase> {};

TEST_P(TMalformedPacketTest, ClosesOnlyThatConnection) {
  // Good connects first and is probed after the bad peer is dropped. Received() may then hold only
  // Good's echo, so no malformed packet ever reached OnPacket.
  auto Good = Connect();
  TRawPeer Raw;
  ASSERT_TRUE(Raw.Connect(Server.Port()));
  ASSERT_TRUE(Raw.Send(GetParam().Bytes));
  EXPECT_TRUE(Raw.ClosedByPeer());
  EXPECT_TRUE(StillServes(*Good));
  EXPECT_EQ(Received(), (std::vector<std::string>{"echo"}));
}

namespace {
// Xml is the smallest well-formed packet body and X is its length; the malformed headers are built
// around them.
const std::string Xml = "<packet type=\"x\"/>";
const uint32_t X = static_cast<uint32_t>(Xml.size());
}  // namespace

// TooSmall sends 8 bytes that claim a total of 4, less than the 8 the header words need.
// XmlBeyondPacket claims one XML byte more than the total leaves room for. LeftOverBytes has 3
// bytes after the XML and no stream to hold them. StreamBeyondPacket's single stream says 9 bytes
// but only 2 follow. TooManyStreams claims 1000 streams in 4 bytes. StreamingWithoutCount has
// count -1 but no sizes. BadStreamCount uses -7.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TMalformedPacketTest,
    testing::Values(TMalformedCase{"TooSmall", Header(4, 0, 0).substr(0, 8)},
                    TMalformedCase{"XmlBeyondPacket", Header(8 + X, X + 1, 0) + Xml},
                    TMalformedCase{"LeftOverBytes", Header(8 + X + 3, X, 0) + Xml + "abc"},
                    TMalformedCase{"StreamBeyondPacket",
                                   Header(8 + X + 6, X, 1) + Xml + std::string("\x09\0\0\0ab", 6)},
                    TMalformedCase{"TooManyStreams", Header(8 + X + 4, X, 1000) + Xml + std::string(4, '\0')},
                    TMalformedCase{"StreamingWithoutCount", Header(8 + X, X, -1) + Xml},
                    TMalformedCase{"BadStreamCount", Header(8 + X, X, -7) + Xml}),
    [](const testing::TestParamInfo<TMalformedCase>& Info) { return Info.param.Name; });
