/*
 * Tests TSocketServer and TSocketClient over loopback: client numbering, the connect and
 * disconnect hooks, a failed bind, the idle timeout, reconnect scheduling, keep-alives and queued
 * asynchronous connects. Every server starts on port 0 so the system picks a free port, which
 * Port() then reports. TRecordingClient overrides the client's hooks and records what they see
 * behind a mutex or in atomics, so the test thread can read the records while hooks may run
 * elsewhere. Most checks poll with WaitUntil because accepting and closing happen apart from the
 * test thread. The timing checks leave wide margins around the intervals they set.
 */
#include "qnSocketServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Polls every 5 ms until Condition holds or Timeout passes, then checks once more, so a condition
// that turns true right at the deadline still counts.
bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout = 5000ms) {
  auto Deadline = TClock::now() + Timeout;
  while (TClock::now() < Deadline) {
    if (Condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return Condition();
}

// A client-side connection that records what its hooks saw.
class TRecordingClient : public TSocketClient {
 public:
  // Shutdown runs here while FMutex and the recorded vectors still exist; the base destructor runs
  // only after these members are gone, and the overrides below use them.
  ~TRecordingClient() override { Shutdown(); }

  // Returns a copy taken under the lock, so the caller can compare or index it while hooks keep
  // appending.
  std::vector<uint16_t> Connects() {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FConnects;
  }
  std::vector<TClock::time_point> Reconnects() {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FReconnects;
  }
  int Noops() { return FNoops.load(); }
  int Disconnects() { return FDisconnects.load(); }

 protected:
  void DoConnect() override {
    std::lock_guard<std::mutex> Guard(FMutex);
    // Records the port of each connect in the order they happen; the asynchronous connect test
    // compares this list with the three server ports.
    FConnects.push_back(Port());
  }
  void DoReconnect() override {
    std::lock_guard<std::mutex> Guard(FMutex);
    // One time stamp per reconnect attempt, so a test can check the delay against the reconnect
    // interval and count the attempts.
    FReconnects.push_back(TClock::now());
  }
  void SendNOOP() override {
    ++FNoops;
    // Without this the idle check near 1.5 s in the keep-alive test would still find the client
    // idle past its 900 ms and send a second NOOP.
    Touch();  // a real keep-alive counts as activity
  }
  void DoDisconnect() override { ++FDisconnects; }

 private:
  std::mutex FMutex;
  std::vector<uint16_t> FConnects;
  std::vector<TClock::time_point> FReconnects;
  std::atomic<int> FNoops{0};
  std::atomic<int> FDisconnects{0};
};

// IDs of the server's current clients, in the order Clients() lists them.
std::vector<uint32_t> ClientIDs(TSocketServer& Server) {
  std::vector<uint32_t> IDs;
  for (auto& C : Server.Clients()) IDs.push_back(C->ID());
  return IDs;
}

// Binding to port 0 makes the system pick a free port; the probe closes it again when it goes out
// of scope, so connects to that port are refused.
uint16_t UnusedPort() {
  TdsSocket Probe;
  Probe.CreateSocket();
  Probe.Bind();
  return Probe.Port();  // closed again with Probe: nobody listens there
}

}  // namespace

TEST(TSocketServerTest, NumbersClientsFromOneAndAgainAfterRestart) {
  TSocketServer Server;
  ASSERT_TRUE(Server.Start(0));
  ASSERT_TRUE(Server.Running());
  std::vector<std::unique_ptr<TRecordingClient>> Clients;
  for (int I = 0; I < 3; ++I) {
    Clients.push_back(std::make_unique<TRecordingClient>());
    ASSERT_TRUE(Clients.back()->ConnectTo("127.0.0.1", Server.Port()));
    // one at a time, so the numbers follow the connect order
    ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == I + 1; }));
  }
  EXPECT_EQ(ClientIDs(Server), (std::vector<uint32_t>{1, 2, 3}));

  // After Stop the count is already 0 on return, while the client side learns of its lost
  // connection a little later, hence the wait.
  Server.Stop();
  EXPECT_FALSE(Server.Running());
  EXPECT_EQ(Server.ClientCount(), 0);
  EXPECT_TRUE(WaitUntil([&] { return Clients[0]->Disconnects() == 1; }));

  ASSERT_TRUE(Server.Start(0));
  TRecordingClient Again;
  ASSERT_TRUE(Again.ConnectTo("127.0.0.1", Server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }));
  // The restarted server numbers its first client 1 again, so the counter does not carry over from
  // before Stop.
  EXPECT_EQ(ClientIDs(Server), (std::vector<uint32_t>{1}));
}

TEST(TSocketServerTest, ReportsClientsComingAndGoing) {
  std::atomic<int> Connected{0}, Disconnected{0};
  TSocketServer Server;
  Server.OnClientConnect = [&](TSocketServer&, TSocketClient& C) {
    // The hook receives the server's own connection object for the accepted socket, not the test's
    // client.
    EXPECT_TRUE(C.IsServerSide());
    ++Connected;
  };
  Server.OnClientDisconnect = [&](TSocketServer&, TSocketClient&) { ++Disconnected; };
  ASSERT_TRUE(Server.Start(0));
  {
    TRecordingClient Client;
    // Connecting by name here; State() is already csConnected when ConnectTo returns true.
    ASSERT_TRUE(Client.ConnectTo("localhost", Server.Port()));
    EXPECT_EQ(Client.State(), csConnected);
    ASSERT_TRUE(WaitUntil([&] { return Connected == 1; }));
  }
  // The client went out of scope above, closing its connection; the server then fires the
  // disconnect hook and drops it from its list.
  EXPECT_TRUE(WaitUntil([&] { return Disconnected == 1 && Server.ClientCount() == 0; }));
}

TEST(TSocketServerTest, StartOnAPortInUseFailsWithItsText) {
  std::vector<TSocketServerMonitoredState> States;  // outlives the servers, which report until destroyed
  TSocketServer First, Second;
  ASSERT_TRUE(First.Start(0));
  Second.OnMonitoredStateChanged = [&](TSocketServer&, TSocketServerMonitoredState S, const std::string&) {
    States.push_back(S);
  };
  // Binding to the port First already holds fails with a fixed LastError text, and the state hook
  // has seen at least two states, the last sssTerminated.
  EXPECT_FALSE(Second.Start(First.Port()));
  EXPECT_EQ(Second.LastError(), "unable to bind socket to port");
  ASSERT_GE(States.size(), 2u);
  EXPECT_EQ(States.back(), sssTerminated);
  EXPECT_FALSE(Second.Running());
}

// An idle server-side connection is closed after its TimeoutValue unless its timeout is disabled.
class TIdleTimeoutTest : public testing::TestWithParam<bool> {};

TEST_P(TIdleTimeoutTest, ClosesIdleConnectionsUnlessDisabled) {
  // With true the connect hook disables the timeout of each accepted connection; with false the
  // idle limit applies.
  const bool Disabled = GetParam();
  TSocketServer Server;
  // A 300 ms idle limit checked every 50 ms, so the close should come at roughly 300 to 350 ms;
  // the bounds below allow up to 1500 ms.
  Server.SetClientTimeoutValue(300);
  Server.SetTimeoutCheckInterval(50);
  Server.OnClientConnect = [&](TSocketServer&, TSocketClient& C) {
    if (Disabled) C.DisableTimeout();
  };
  ASSERT_TRUE(Server.Start(0));
  TRecordingClient Client;
  // A one-minute NOOP interval keeps the client from sending keep-alives during the test, which
  // would count as activity and reset the idle time.
  Client.SetNOOPInterval(60000);
  auto Start = TClock::now();
  ASSERT_TRUE(Client.ConnectTo("127.0.0.1", Server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }));
  if (Disabled) {
    // One second is more than three times the idle limit, so a connection still here was not timed
    // out.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(Server.ClientCount(), 1);
    EXPECT_EQ(Client.Disconnects(), 0);
  } else {
    ASSERT_TRUE(WaitUntil([&] { return Client.Disconnects() == 1; }, 3000ms));
    auto Elapsed = TClock::now() - Start;
    EXPECT_GE(Elapsed, 300ms);
    EXPECT_LT(Elapsed, 1500ms);
    EXPECT_TRUE(WaitUntil([&] { return Server.ClientCount() == 0; }));
  }
}

// Runs the test once with the timeout enabled (false) and once disabled (true).
INSTANTIATE_TEST_SUITE_P(TimeoutSwitch, TIdleTimeoutTest, testing::Bool());

TEST(TSocketClientTest, ConnectToOnAServerSideClientDoesNothing) {
  TSocketServer Server;
  ASSERT_TRUE(Server.Start(0));
  TRecordingClient Client;
  ASSERT_TRUE(Client.ConnectTo("127.0.0.1", Server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 1; }));
  auto Accepted = Server.GetClient(0);
  ASSERT_NE(Accepted, nullptr);
  // An accepted connection refuses ConnectTo, stays connected, and no extra client appears on the
  // server.
  EXPECT_FALSE(Accepted->ConnectTo("127.0.0.1", Server.Port()));
  EXPECT_TRUE(Accepted->SocketConnected());
  EXPECT_EQ(Server.ClientCount(), 1);
}

TEST(TSocketClientTest, ReconnectIntervalIgnoresValuesUpTo100) {
  TRecordingClient Client;
  // The default is 2000 ms; 50 and 100 leave it unchanged and 101 is the first value taken.
  EXPECT_EQ(Client.ReconnectInterval(), 2000);
  Client.SetReconnectInterval(50);
  EXPECT_EQ(Client.ReconnectInterval(), 2000);
  Client.SetReconnectInterval(100);
  EXPECT_EQ(Client.ReconnectInterval(), 2000);
  Client.SetReconnectInterval(101);
  EXPECT_EQ(Client.ReconnectInterval(), 101);
}

TEST(TSocketClientTest, ThreeAsyncConnectsHappenInOrderAndEndOnTheThird) {
  TSocketServer A, B, C;
  ASSERT_TRUE(A.Start(0));
  ASSERT_TRUE(B.Start(0));
  ASSERT_TRUE(C.Start(0));
  TRecordingClient Client;
  // Three queued connects run in call order; each DoConnect records its port, the client ends
  // connected to C, and A and B lose their client as it moves on.
  Client.ConnectToAsync("127.0.0.1", A.Port());
  Client.ConnectToAsync("127.0.0.1", B.Port());
  Client.ConnectToAsync("127.0.0.1", C.Port());
  ASSERT_TRUE(WaitUntil([&] { return Client.Connects().size() == 3; }));
  EXPECT_EQ(Client.Connects(), (std::vector<uint16_t>{A.Port(), B.Port(), C.Port()}));
  EXPECT_EQ(Client.Port(), C.Port());
  EXPECT_TRUE(Client.SocketConnected());
  EXPECT_TRUE(
      WaitUntil([&] { return A.ClientCount() == 0 && B.ClientCount() == 0 && C.ClientCount() == 1; }));
}

TEST(TSocketClientTest, FailedConnectSchedulesOneReconnectAfterTheInterval) {
  TRecordingClient Client;
  Client.SetReconnectOnFailure(true);
  Client.SetReconnectInterval(200);
  auto Start = TClock::now();
  // With reconnect on failure, a refused connect leaves the client disconnected and registered for
  // one reconnect, whose DoReconnect runs no earlier than 200 ms later.
  EXPECT_FALSE(Client.ConnectTo("127.0.0.1", UnusedPort()));
  EXPECT_EQ(Client.State(), csDisconnected);
  EXPECT_TRUE(Client.RegisteredForReconnect());
  ASSERT_TRUE(WaitUntil([&] { return Client.Reconnects().size() == 1; }));
  EXPECT_GE(Client.Reconnects()[0] - Start, 200ms);
  EXPECT_FALSE(Client.RegisteredForReconnect());
  std::this_thread::sleep_for(400ms);
  // This DoReconnect only records a time, so no second attempt follows in the next 400 ms.
  EXPECT_EQ(Client.Reconnects().size(), 1u);  // DoReconnect decides what happens next
}

TEST(TSocketClientTest, LostConnectionReconnectsButCloseDoesNot) {
  TSocketServer Server;
  ASSERT_TRUE(Server.Start(0));
  TRecordingClient Lost, Closed;
  for (auto* C : {&Lost, &Closed}) {
    C->SetReconnectOnFailure(true);
    C->SetReconnectInterval(150);
    ASSERT_TRUE(C->ConnectTo("127.0.0.1", Server.Port()));
  }
  ASSERT_TRUE(WaitUntil([&] { return Server.ClientCount() == 2; }));
  // Close is a deliberate end and schedules nothing, while the connection the server drops with
  // Stop counts as lost and schedules one reconnect.
  Closed.Close();
  Server.Stop();  // the other connection is lost from the server's side
  ASSERT_TRUE(WaitUntil([&] { return Lost.Reconnects().size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Closed.Reconnects().empty());
}

TEST(TSocketClientTest, AbortReconnectTakesTheClientOutOfThePool) {
  TRecordingClient Client;
  Client.SetReconnectOnFailure(true);
  Client.SetReconnectInterval(150);
  EXPECT_FALSE(Client.ConnectTo("127.0.0.1", UnusedPort()));
  // Cancels the reconnect the failed connect registered; 400 ms is well past the 150 ms interval,
  // so any attempt would have shown.
  Client.AbortReconnect();
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(Client.Reconnects().empty());
}

TEST(TSocketClientTest, IdleClientSendsOneKeepAliveAfterItsInterval) {
  TSocketServer Server;
  ASSERT_TRUE(Server.Start(0));
  TRecordingClient Client;
  // A NOOP after 900 ms idle, checked every 500 ms: at 0.8 s no check has found 900 ms of
  // idleness, the check near 1.0 s sends one, and Touch keeps the check near 1.5 s from sending
  // another.
  Client.SetNOOPInterval(900);
  Client.SetIdleCheckInterval(500);
  ASSERT_TRUE(Client.ConnectTo("127.0.0.1", Server.Port()));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Client.Noops(), 0);
  std::this_thread::sleep_for(700ms);  // checks at about 0.5, 1.0 (sends) and 1.5 s
  EXPECT_EQ(Client.Noops(), 1);
}

TEST(TSocketClientTest, DestroyingAClientWithPendingConnectsIsClean) {
  TSocketServer Server;
  ASSERT_TRUE(Server.Start(0));
  // Each client is destroyed right after queuing three connects, one to a refused port; the server
  // must end with no clients, so none of the queued connects outlives its client.
  for (int I = 0; I < 5; ++I) {
    auto Client = std::make_unique<TRecordingClient>();
    Client->SetReconnectOnFailure(true);
    Client->ConnectToAsync("127.0.0.1", Server.Port());
    Client->ConnectToAsync("127.0.0.1", UnusedPort());
    Client->ConnectToAsync("127.0.0.1", Server.Port());
  }
  EXPECT_TRUE(WaitUntil([&] { return Server.ClientCount() == 0; }));
}
