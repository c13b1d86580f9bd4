// The server program reports its states to the monitor service of its machine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lmMonitorService.h"
#include "lmServerProcess.h"

namespace {

// Polls every 20 ms until TimeoutMs has passed, then tests Condition once more, so a condition
// that turns true right at the deadline still counts.
bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    if (Condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Condition();
}

TEST(ServerMonitorTest, ReportsInitialisingRunningAndTerminating) {
  TMonitorService Service("1.0");
  TMutex Lock;
  std::vector<std::string> States;  // guarded by Lock
  // Only status events under the key lmAppStatus are kept. States is shared with Seen() and is
  // read under the same lock.
  Service.OnEvent = [&](const TMonitorEvent& Event) {
    if (Event.Kind != TMonitorEvent::mekStatus || Event.Key != "lmAppStatus") return;
    TLockGuard Guard(Lock);
    States.push_back(Event.Value);
  };
  auto Seen = [&] {
    TLockGuard Guard(Lock);
    return States;
  };
  ASSERT_TRUE(Service.Start(0));

  TServerProcess Server;
  // Start(0) lets the service pick its port, so the port it reports is passed to the server on its
  // command line.
  Server.ExtraArguments = {"MONITORPORT:" + std::to_string(Service.Port()), "MONITORHEARTBEAT:500"};
  ASSERT_TRUE(Server.Start()) << Server.LastError();
  ASSERT_TRUE(WaitUntil([&] { return Seen().size() >= 2; }, 10000));
  const std::string Application = "lmVidarc(" + std::to_string(Server.Pid()) + ")";
  auto Programs = Service.Programs();
  ASSERT_EQ(Programs.size(), 1u);
  EXPECT_EQ(Programs[0].Application, Application);
  EXPECT_EQ(Programs[0].Status("lmAppName"), "Lumora Vidarc");
  EXPECT_EQ(Programs[0].Status("lmAppProcessId"), std::to_string(Server.Pid()));
  ASSERT_TRUE(WaitUntil([&] { return !Service.Programs()[0].Status("lmAppHeartbeat").empty(); }, 5000));

  Server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !Service.Programs()[0].Connected; }, 10000));
  // All three states must arrive in this order, with no repeats, between start and stop.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(Server.WaitForLog("Connection with Monitor Service validated", 1000));
}

}  // namespace
