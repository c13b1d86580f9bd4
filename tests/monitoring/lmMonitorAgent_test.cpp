// The monitor agent against our monitor service and against a bare packet listener that shows the wire form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "lmMonitorAgent.h"
#include "lmMonitorService.h"
#include "lmvTestSupport.h"
#include "qnLogFile.h"
#include "qnSocket.h"
#include "qnXMLClientServer.h"

namespace {

// Polls Condition every 10 ms until it holds or the deadline passes. The call after the loop gives
// it one last check, so a condition that became true during the final sleep still counts.
bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 10000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    if (Condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Condition();
}

std::vector<std::string> AgentArguments(uint16_t Port) {
  // A heartbeat far away keeps its packets out of the tests that count packets.
  return {"MONITORPORT:" + std::to_string(Port), "MONITORHEARTBEAT:600000"};
}

// Our service in this process, with every event it reports kept in arrival order, and the process log in a
// temporary folder.
class TMonitorAgentTest : public testing::Test {
 protected:
  // The log is opened in the temporary folder before any agent exists, so every line an agent
  // writes lands in agent.log, which LogText reads. FEvents is appended under FLock, the same lock
  // every reader takes.
  void SetUp() override {
    ASSERT_TRUE(OpenLog(FLogDir.Path(), "agent", "test", false, 0, 31, lrNone));
    Service.OnEvent = [this](const TMonitorEvent& Event) {
      TLockGuard Guard(FLock);
      FEvents.push_back(Event);
    };
  }
  // Stops the service before closing the process log.
  void TearDown() override {
    Service.Stop();
    CloseLog();
  }

  // Returns a copy taken under the lock, so callers can iterate while events keep arriving.
  std::vector<TMonitorEvent> Events() {
    TLockGuard Guard(FLock);
    return FEvents;
  }
  void ClearEvents() {
    TLockGuard Guard(FLock);
    FEvents.clear();
  }
  // The values reported under Key, in order.
  std::vector<std::string> Values(const std::string& Key, TMonitorEvent::TKind Kind = TMonitorEvent::mekStatus) {
    // Only sent changes show up here. In the first test lmTestValue is added as "1", "1", "2" and
    // 2, and this yields {"1", "2"}.
    std::vector<std::string> Result;
    for (const TMonitorEvent& E : Events())
      if (E.Kind == Kind && E.Key == Key) Result.push_back(E.Value);
    return Result;
  }
  // An empty Key matches any key of that Kind.
  bool HasEvent(TMonitorEvent::TKind Kind, const std::string& Key = {}) {
    for (const TMonitorEvent& E : Events())
      if (E.Kind == Kind && (Key.empty() || E.Key == Key)) return true;
    return false;
  }
  std::string LogText() {
    // Buffered log lines are flushed first, so the file holds everything written so far.
    FlushLog();
    return ReadWholeFile(FLogDir.File("agent.log"));
  }
  bool WaitForLog(const std::string& Text) {
    return WaitUntil([&] { return LogText().find(Text) != std::string::npos; });
  }

  // The agent reports this version string as ServiceVersion, and it also appears in the
  // protocol-mismatch log line.
  TMonitorService Service{"9.9 build 42"};

 private:
  TTempDir FLogDir;
  TMutex FLock;
  std::vector<TMonitorEvent> FEvents GUARDED_BY(FLock);
};

TEST_F(TMonitorAgentTest, LogsInReportsWhoItIsAndSendsOnlyChanges) {
  ASSERT_TRUE(Service.Start(0));
  TMonitorAgent Agent(AgentArguments(Service.Port()));
  Agent.Init("Lumora Vidarc");
  ASSERT_TRUE(WaitUntil([&] { return Agent.Validated(); }));
  EXPECT_EQ(Agent.ServiceVersion(), "9.9 build 42");
  EXPECT_TRUE(WaitForLog("Connected to Monitor Service"));
  EXPECT_TRUE(WaitForLog("Connection with Monitor Service validated"));

  // The repeated "1" is not sent again.
  Agent.AddStatus("lmTestValue", "1");
  Agent.AddStatus("lmTestValue", "1");
  Agent.AddStatus("lmTestValue", std::string("2"));
  // The integer 2 gives the same text as the string "2" before it, so it is not sent either.
  Agent.AddStatus("lmTestValue", 2);
  // A bool vector is reported as one digit per element: {true, false, true} becomes "101".
  Agent.AddStatus("lmTestFlags", std::vector<bool>{true, false, true});
  // The key fields are folded into the reported key as "lmChannel[port:3, name:A]", and true is
  // reported as "1".
  Agent.AddStatus("lmChannel", {{"port", 3}, {"name", "A"}}, true);
  Agent.AddStatus("lmChannel", {{"port", 3}, {"name", "A"}}, true);
  Agent.RemoveStatus("lmChannel", {{"port", 3}, {"name", "A"}});
  Agent.RemoveStatus("lmChannel", {{"port", 3}, {"name", "A"}});  // unknown by now: nothing is sent
  // lasRunning is reported as "2" (the watchdog test shows the same). The two expected lmAppStatus
  // values are an earlier "1" and this "2", each with its own lmAppStatusEvent alert.
  Agent.ReportAppStatus(lasRunning);
  // Flush waits up to 5000 ms for the agent's queue to drain. The wait on lmAppStatus that follows
  // covers delivery to the service.
  ASSERT_TRUE(Agent.Flush(5000));
  ASSERT_TRUE(WaitUntil([&] { return Values("lmAppStatus").size() == 2; }));

  EXPECT_EQ(Values("lmTestValue"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Values("lmTestFlags"), (std::vector<std::string>{"101"}));
  EXPECT_EQ(Values("lmChannel[port:3, name:A]"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Values("lmChannel[port:3, name:A]", TMonitorEvent::mekRemoval).size(), 1u);
  EXPECT_EQ(Values("lmAppStatus"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Values("lmAppStatusEvent", TMonitorEvent::mekAlert).size(), 2u);

  // The service keeps one record per agent, named by the module file name with the process id in
  // parentheses.
  auto Programs = Service.Programs();
  ASSERT_EQ(Programs.size(), 1u);
  const TMonitoredProgram& P = Programs[0];
  EXPECT_EQ(P.Application, Agent.Application());
  EXPECT_EQ(P.Application, ModuleFileName() + "(" + std::to_string(getpid()) + ")");
  EXPECT_EQ(P.Status("lmAppName"), "Lumora Vidarc");
  EXPECT_EQ(P.Status("lmAppSupplier"), "Quillon");
  EXPECT_EQ(P.Status("lmAppProcessId"), std::to_string(getpid()));
  EXPECT_EQ(P.Status("lmAppFilename"), ModuleFileName());
  EXPECT_EQ(P.Status("lmAppFolder"), ModuleFolder());
  EXPECT_EQ(P.Status("lmAppVersion").rfind("v", 0), 0u);
  // The removed row is gone on both sides: absent from the service's statuses, and GetStatus fails
  // for it on the agent.
  EXPECT_EQ(P.Statuses.count("lmChannel[port:3, name:A]"), 0u);
  std::string Value;
  EXPECT_TRUE(Agent.GetStatus("lmTestValue", Value));
  EXPECT_EQ(Value, "2");
  EXPECT_FALSE(Agent.GetStatus("lmChannel[port:3, name:A]", Value));
}

TEST_F(TMonitorAgentTest, WithoutServiceTheQueueKeepsTheNewestMessages) {
  // Nothing listens on this port yet, so the agent cannot connect and every message stays queued.
  const uint16_t Port = FindFreeTCPPort();
  ASSERT_NE(Port, 0);
  TMonitorAgent Agent(AgentArguments(Port));
  // 5000 additions exceed MaxPendingMessages. The wait checks that the queue stays at that bound
  // rather than growing.
  for (int I = 0; I < 5000; ++I) Agent.AddStatus("lmCounter", I);
  ASSERT_TRUE(WaitUntil([&] { return Agent.PendingCount() == TMonitorAgent::MaxPendingMessages; }));
  EXPECT_FALSE(Agent.Connected());

  // The agent keeps trying every two seconds; once the service is there it gets the newest 4096 in order.
  ASSERT_TRUE(Service.Start(Port));
  ASSERT_TRUE(WaitUntil([&] { return !Values("lmCounter").empty() && Values("lmCounter").back() == "4999"; }));
  const auto Received = Values("lmCounter");
  ASSERT_EQ(Received.size(), TMonitorAgent::MaxPendingMessages);
  // The oldest additions were dropped. With 4096 kept, Received[0] is "904" (5000 - 4096) and
  // Received[4095] is "4999".
  for (size_t I = 0; I < Received.size(); ++I) ASSERT_EQ(Received[I], std::to_string(5000 - 4096 + I));
}

TEST_F(TMonitorAgentTest, AfterAReconnectionEveryStatusArrivesBeforeNewerChanges) {
  ASSERT_TRUE(Service.Start(0));
  const uint16_t Port = Service.Port();
  TMonitorAgent Agent(AgentArguments(Port));
  Agent.AddStatus("lmA", "1");
  Agent.AddStatus("lmB", "1");
  Agent.AddStatus("lmA", "2");
  Agent.AddStatus("lmRow", {{"i", 1}}, "x");
  // lmRow is the last status added, so its arrival shows the first connection carried traffic
  // before the stop.
  ASSERT_TRUE(WaitUntil([&] { return Values("lmRow[i:1]").size() == 1; }));

  Service.Stop();
  // Waiting for the disconnect line makes sure lmNew is added while no service is there.
  ASSERT_TRUE(WaitForLog("Disconnected from Monitor Service"));
  Agent.AddStatus("lmNew", "after");
  // Clearing events here means Position only sees what the second connection delivered.
  ClearEvents();
  ASSERT_TRUE(Service.Start(Port));
  ASSERT_TRUE(WaitUntil([&] { return !Values("lmNew").empty(); }));

  const auto Arrived = Events();
  // Position returns the index of the first status event for Key, or -1. It is checked against 0
  // first because -1 would also pass the comparison with lmNew.
  auto Position = [&](const std::string& Key) {
    for (size_t I = 0; I < Arrived.size(); ++I)
      if (Arrived[I].Kind == TMonitorEvent::mekStatus && Arrived[I].Key == Key) return static_cast<int>(I);
    return -1;
  };
  for (const char* Key : {"lmA", "lmB", "lmRow[i:1]"}) {
    EXPECT_GE(Position(Key), 0) << Key;
    EXPECT_LT(Position(Key), Position("lmNew")) << Key;
  }
  auto Programs = Service.Programs();
  ASSERT_EQ(Programs.size(), 1u);
  // What arrives again for lmA is its latest value, "2", not its history.
  EXPECT_EQ(Programs[0].Status("lmA"), "2");
  EXPECT_TRUE(Programs[0].Connected);
}

TEST_F(TMonitorAgentTest, ProtocolMismatchIsLoggedAndNoLoginFollows) {
  // The service now announces protocol version 2, which the agent does not accept. The agent stays
  // connected but never logs in.
  Service.SetProtocolVersion(2);
  ASSERT_TRUE(Service.Start(0));
  TMonitorAgent Agent(AgentArguments(Service.Port()));
  Agent.AddStatus("lmA", "1");
  ASSERT_TRUE(WaitForLog("Monitoring protocol mismatch for monitor service version: 9.9 build 42"));
  // A missing login cannot be waited for, so the test pauses long enough for one to have arrived
  // had it been sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Agent.Connected());
  EXPECT_FALSE(Agent.Validated());
  EXPECT_FALSE(HasEvent(TMonitorEvent::mekLogin));
  EXPECT_FALSE(HasEvent(TMonitorEvent::mekLoginRefused));
  EXPECT_TRUE(Service.Programs().empty());
}

TEST_F(TMonitorAgentTest, HeartbeatFollowsItsArgument) {
  ASSERT_TRUE(Service.Start(0));
  // Argument prefixes are matched regardless of case.
  TMonitorAgent Agent({"monitorport:" + std::to_string(Service.Port()), "MonitorHeartbeat:1000"});
  EXPECT_EQ(Agent.HeartbeatPeriod(), 1000);
  Agent.Init("Lumora Vidarc");
  ASSERT_TRUE(WaitUntil([&] { return Values("lmAppHeartbeat").size() >= 4; }, 8000));
  EXPECT_EQ(Agent.ServerPort(), Service.Port());
  // Hundredths of a second since the agent started, one period apart.
  const auto Beats = Values("lmAppHeartbeat");
  // Beats 1000 ms apart differ by about 100 hundredths. The 90 to 150 bounds allow for timing
  // jitter, and the gap between the first two beats is not checked.
  for (size_t I = 2; I < Beats.size(); ++I) {
    const long Step = std::stol(Beats[I]) - std::stol(Beats[I - 1]);
    EXPECT_GE(Step, 90) << I;
    EXPECT_LE(Step, 150) << I;
  }
}

// A watchdog with a switch the test flips.
class TTestWatchdog : public TMonitorWatchdogBase {
 public:
  using TMonitorWatchdogBase::TMonitorWatchdogBase;
  // The watchdog reads as critical exactly while Critical is set.
  std::string GetState() override { return Critical ? "down" : "up"; }
  std::string GetStateDetails() override { return {}; }
  bool GetCriticalError() override { return Critical; }
  bool Critical = false;
};

TEST_F(TMonitorAgentTest, CriticalWatchdogTurnsRunningIntoCriticalError) {
  ASSERT_TRUE(Service.Start(0));
  TMonitorAgent Agent(AgentArguments(Service.Port()));
  TTestWatchdog Disk("lmDiskTrap", "lmDiskState", "lmDiskDetails");
  TTestWatchdog SameTrap("lmDiskTrap", "lmOtherState", "lmOtherDetails");
  EXPECT_TRUE(Agent.RegisterWatchdog(Disk));
  // A second watchdog on a trap that is already taken is refused, even though its state and
  // details keys differ.
  EXPECT_FALSE(Agent.RegisterWatchdog(SameTrap));
  EXPECT_TRUE(WaitForLog("Watchdog already registerd for trap: \"lmDiskTrap\", state: \"lmOtherState\"."));
  // Deregistering the refused watchdog fails and is logged, and Disk stays registered.
  EXPECT_FALSE(Agent.DeregisterWatchdog(SameTrap));
  EXPECT_TRUE(WaitForLog("No watchdog registered for \"lmDiskTrap\"."));

  // The expected values trace as follows: running gives "2"; running while Disk is critical gives
  // "4"; terminating gives "3" even while critical; and once Disk is deregistered, running gives
  // "2" again.
  Agent.ReportAppStatus(lasRunning);
  Disk.Critical = true;
  Agent.ReportAppStatus(lasRunning);
  Agent.ReportAppStatus(lasTerminating);
  EXPECT_TRUE(Agent.DeregisterWatchdog(Disk));
  Agent.ReportAppStatus(lasRunning);
  ASSERT_TRUE(WaitUntil([&] { return Values("lmAppStatus").size() == 4; }));
  EXPECT_EQ(Values("lmAppStatus"), (std::vector<std::string>{"2", "4", "3", "2"}));
}

TEST_F(TMonitorAgentTest, ExceptionsCloseTogetherAreFoldedIntoOneLaterReport) {
  ASSERT_TRUE(Service.Start(0));
  TMonitorAgent Agent(AgentArguments(Service.Port()));
  // The first exception is reported at once. Exceptions within ExceptionReportGapMs of it are
  // folded, so "second" is never reported on its own.
  Agent.ReportException("first");
  Agent.ReportException("second");
  Agent.ReportException("third");
  ASSERT_TRUE(WaitUntil([&] { return Values("lmAppExceptionEvent", TMonitorEvent::mekAlert).size() == 1; }));
  EXPECT_EQ(Values("lmAppLastException"), (std::vector<std::string>{"first"}));
  // Once the gap has passed, the AddStatus gives the agent something to send. The folded report
  // then follows, carrying the latest text, "third".
  std::this_thread::sleep_for(std::chrono::milliseconds(TMonitorAgent::ExceptionReportGapMs + 100));
  Agent.AddStatus("lmWake", "1");
  ASSERT_TRUE(WaitUntil([&] { return Values("lmAppExceptionEvent", TMonitorEvent::mekAlert).size() == 2; }));
  EXPECT_EQ(Values("lmAppLastException"), (std::vector<std::string>{"first", "third"}));
}

TEST(MonitorSettingsTest, PortAndHeartbeatComeFromTheLastArgumentThenTheSettings) {
  TTempDir Dir;
  const std::string Settings = Dir.File("machine.conf");
  ::setenv("LMVIDARC_CONFIG", Settings.c_str(), 1);
  struct TCase {
    std::vector<std::string> Arguments;
    std::string SettingsText;
    uint16_t Port;
  };
  // The last matching argument wins, whatever its case. An unreadable argument ("abc") gives 9875
  // even when the settings hold 7123. A prefix that does not start the argument is ignored. A
  // settings value that cannot be read also gives 9875.
  const TCase Cases[] = {
      {{"MONITORPORT:7001"}, "", 7001},
      {{"monitorport:7001"}, "", 7001},
      {{"MONITORPORT:7001", "MonitorPort:7002"}, "", 7002},
      {{"MONITORPORT:abc"}, "[Quillon\\lmMonitor]\nServerPort=7123\n", 9875},
      {{"x:MONITORPORT:7001"}, "", 9875},
      {{}, "[Quillon\\lmMonitor]\nServerPort=7123\n", 7123},
      {{}, "[Quillon\\lmMonitor]\nServerPort=seven\n", 9875},
      {{}, "", 9875},
  };
  for (const TCase& Case : Cases) {
    // The file is rewritten for each case, and empty text means no port is set.
    ASSERT_TRUE(WriteWholeFile(Settings, Case.SettingsText));
    EXPECT_EQ(MonitorServicePort(Case.Arguments), Case.Port) << Case.SettingsText;
  }
  ::unsetenv("LMVIDARC_CONFIG");
  EXPECT_EQ(MonitorHeartbeatPeriod({"MONITORHEARTBEAT:1000"}), 1000);
  // The last argument wins even when it cannot be read: "abc" gives the default 5000, not the
  // earlier 250.
  EXPECT_EQ(MonitorHeartbeatPeriod({"monitorheartbeat:250", "MONITORHEARTBEAT:abc"}), 5000);
  EXPECT_EQ(MonitorHeartbeatPeriod({}), 5000);
}

// A bare listener: greets like a service and keeps copies of what arrives, so the wire form can be read.
class TBareListener {
 public:
  explicit TBareListener(int ProtocolVersion) {
    // Each connecting client is greeted first with a serverinfo packet giving the protocol version
    // and UID, the way the service greets it.
    FServer.OnClientConnect = [this, ProtocolVersion](TSocketServer&, TSocketClient& Client) {
      TXMLPacket Info("serverinfo", "");
      Info.Data().WriteElement("version", "1.0");
      Info.Data().WriteElement("protocolversion", ProtocolVersion);
      Info.Data().WriteElement("uid", UID);
      static_cast<TXMLClient&>(Client).PostPacket(Info);
    };
    FServer.OnPacket = [this](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
      // noop packets are not recorded, so Count covers only the packets the tests look at.
      if (Packet.PacketType() == "noop") return;
      // A copy is stored rather than the passed reference, so it outlives the callback.
      auto Copy = std::make_unique<TXMLPacket>();
      Copy->Assign(Packet);
      TLockGuard Guard(FLock);
      FPackets.push_back(std::move(Copy));
      // Any login is answered with success, so the agent counts itself validated.
      if (Packet.PacketType() == "login") {
        Reply = TXMLClient::CreatePacket("msg", "login");
        Reply->Data().WriteElement("success", "1");
      }
    };
    FServer.Start(0);
  }
  uint16_t Port() const { return FServer.Port(); }
  size_t Count() {
    TLockGuard Guard(FLock);
    return FPackets.size();
  }
  // The text of packet Index ("type/subtype" and its document).
  std::string Text(size_t Index) {
    TLockGuard Guard(FLock);
    TXMLPacket& P = *FPackets.at(Index);
    TMemoryStream Stream;
    P.Data().SaveToStream(Stream, false);
    return P.PacketType() + "/" + P.PacketSubType() + " " + Stream.ToString();
  }

  // The UID goes out in serverinfo, and the expected login subtype below depends on it.
  const std::string UID = "{0A1B2C3D-0000-4000-8000-000000000001}";

 private:
  TXMLServer FServer;
  TMutex FLock;
  std::vector<std::unique_ptr<TXMLPacket>> FPackets GUARDED_BY(FLock);
};

TEST(MonitorAgentWireTest, PacketsHaveTheFormTheServiceReads) {
  TBareListener Listener(1);
  {
    TMonitorAgent Agent(AgentArguments(Listener.Port()));
    Agent.AddStatus("lmFirst", "a<b");
    ASSERT_TRUE(WaitUntil([&] { return Agent.Validated(); }));
    ASSERT_TRUE(Agent.Flush(5000));
    Agent.AddStatus("lmRow", {{"port", 3}, {"name", "A"}}, "on");
    Agent.RemoveStatus("lmRow", {{"port", 3}, {"name", "A"}});
    Agent.AddAlert("lmSomethingHappened");
    ASSERT_TRUE(Agent.Flush(5000));
    // Five packets are expected: the login, the lmFirst status, the lmRow status, the lmRow
    // removal and the alert. The agent is destroyed at the end of the block, before the packets
    // are read.
    ASSERT_TRUE(WaitUntil([&] { return Listener.Count() == 5; }));
  }
  std::vector<std::string> Texts;
  for (size_t I = 0; I < Listener.Count(); ++I) Texts.push_back(Listener.Text(I));
  // The first status may go out before the login: the agent sends whenever it is connected.
  const auto Login = std::find_if(Texts.begin(), Texts.end(), [](const std::string& T) { return T.rfind("login/", 0) == 0; });
  ASSERT_NE(Login, Texts.end());
  // MD5 of the UTF-16LE bytes of the built-in key "Mn8$wR4z" followed by the UID, computed elsewhere.
  EXPECT_NE(Login->find("login/0913456C3C517E3504BF1C1E139241AA "), std::string::npos) << *Login;
  EXPECT_NE(Login->find("<appname>" + ModuleFileName() + "(" + std::to_string(getpid()) + ")</appname>"),
            std::string::npos)
      << *Login;
  // With the login removed, the remaining four are in the order the agent sent them.
  Texts.erase(Login);
  ASSERT_EQ(Texts.size(), 4u);
  EXPECT_NE(Texts[0].find("status/ "), std::string::npos);
  // The "<" in the value is escaped in the XML.
  EXPECT_NE(Texts[0].find("<lmFirst>a&lt;b</lmFirst>"), std::string::npos) << Texts[0];
  // The added row carries its key fields as child elements, followed by its value, and has no
  // removal attribute.
  EXPECT_NE(Texts[1].find("<lmRow><port>3</port><name>A</name>on</lmRow>"), std::string::npos) << Texts[1];
  EXPECT_EQ(Texts[1].find("removal"), std::string::npos) << Texts[1];
  // The removal repeats the same element body, marked by removal="1".
  EXPECT_NE(Texts[2].find("removal=\"1\""), std::string::npos) << Texts[2];
  EXPECT_NE(Texts[2].find("<lmRow><port>3</port><name>A</name>on</lmRow>"), std::string::npos) << Texts[2];
  // An alert's name is carried in the packet subtype.
  EXPECT_EQ(Texts[3].rfind("alert/lmSomethingHappened ", 0), 0u) << Texts[3];
}

}  // namespace
