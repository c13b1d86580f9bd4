// A peer that stops reading may cost its own connection, never the rest of the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lmSearchSupport.h"
#include "lmServerTestSupport.h"
#include "lmStallSupport.h"

namespace {

using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

}  // namespace

class PeerStallTest : public testing::Test {
 protected:
  void SetUp() override {
    Fixture = std::make_unique<TTestServer>();
    ASSERT_TRUE(Fixture->Started());
    Clip = AddTestClip({.Name = "Flip book clip"});
    ASSERT_TRUE(WriteFlipBook(Fixture->Server().StorageFolder(), Clip.GUID, 1024 * 1024));
  }

  std::unique_ptr<TXMLPacket> AddSubclip(TTestClient& Client, const std::string& Name) {
    return Client.Request(AddSubclipRequest(Clip, Name), "msg", 20000);
  }

  std::unique_ptr<TTestServer> Fixture;
  TTestClipIDs Clip;
};

TEST_F(PeerStallTest, ABrowserThatStopsReadingDelaysNoOtherClient) {
  TStalledBrowser Stalled;
  ASSERT_TRUE(Stalled.Start(Fixture->Port()));
  Stalled.Flood(Clip.GUID, 64);
  // Time for the server to fill the buffers and block in a send to the stalled browser.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  TTestClient Writer;
  ASSERT_TRUE(Writer.Connect(Fixture->Port()));
  ASSERT_TRUE(Writer.Login("incoder"));
  for (const char* Name : {"first", "second"}) {
    // Each subclip announces itself to every browser, the stalled one too.
    const auto Start = TClock::now();
    auto Reply = AddSubclip(Writer, Name);
    ASSERT_TRUE(Reply) << Name;
    EXPECT_EQ(ElementText(*Reply, "success"), "1") << Name;
    EXPECT_LT(MsSince(Start), 5000) << Name;
  }

  const auto Start = TClock::now();
  TTestClient Newcomer;
  ASSERT_TRUE(Newcomer.Connect(Fixture->Port()));
  auto Login = Newcomer.Login("browser");
  ASSERT_TRUE(Login);
  EXPECT_EQ(ElementText(*Login, "success"), "1");
  EXPECT_LT(MsSince(Start), 5000);

  // Closing the stalled socket ends the blocked send at once and the connection leaves the server.
  const int Before = Fixture->Server().XMLServer().ClientCount();
  Stalled.Abort();
  const auto Closed = TClock::now();
  while (Fixture->Server().XMLServer().ClientCount() >= Before && MsSince(Closed) < 10000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Fixture->Server().XMLServer().ClientCount(), Before - 1);
  EXPECT_LT(MsSince(Closed), 5000);
}

TEST_F(PeerStallTest, ASendThatMakesNoProgressWithinTheLimitClosesTheConnection) {
  TStalledBrowser Stalled;
  ASSERT_TRUE(Stalled.Start(Fixture->Port()));
  for (const auto& Client : Fixture->Server().XMLServer().Clients())
    static_cast<TXMLClient&>(*Client).SetSendTimeoutValue(1000);
  const int Before = Fixture->Server().XMLServer().ClientCount();
  Stalled.Flood(Clip.GUID, 64);
  const auto Start = TClock::now();
  while (Fixture->Server().XMLServer().ClientCount() >= Before && MsSince(Start) < 20000)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Fixture->Server().XMLServer().ClientCount(), Before - 1);
}
