// The monitor service program as operators run it: an agent logs in, the service prints the changes, and
// "--status" shows the table of programs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "lmMonitorAgent.h"
#include "lmvTestSupport.h"

extern char** environ;

namespace {

// Polls the condition every 20 ms until the deadline, then checks it once more, so a condition
// that became true during the last sleep still counts as met.
bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 10000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    if (Condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Condition();
}

// The binary folder comes from LMVIDARC_BIN, or the current directory when that variable is not
// set.
std::string ServiceProgram() {
  const char* Bin = std::getenv("LMVIDARC_BIN");
  return std::string(Bin != nullptr ? Bin : ".") + "/lmMonitorService";
}

// Runs the program with Args, its output going to OutputFile; the process ID, or 0.
pid_t Spawn(const std::vector<std::string>& Args, const std::string& OutputFile) {
  std::vector<std::string> Argv{ServiceProgram()};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::string Error;
  return SpawnTiedChild(Argv, nullptr, OutputFile, Error);
}

// Gives the exit code for a normal exit, 128 plus the signal number when a signal ended the child,
// and -1 when waitpid fails.
int WaitExit(pid_t Pid) {
  int Status = 0;
  if (waitpid(Pid, &Status, 0) != Pid) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

TEST(MonitorServiceProgramTest, PrintsChangesAndAnswersStatus) {
  TTempDir Dir;
  const std::string Output = Dir.File("service.out");
  // Port 0 lets the service pick a free port, which the test then reads from its "listening on"
  // line.
  const pid_t Service = Spawn({"--port", "0"}, Output);
  ASSERT_NE(Service, 0);
  std::smatch Match;
  const std::regex Listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::string Text;
  // The output file grows while the service runs, so it is re-read on each poll. Match points into
  // Text, so the port is copied out before Text is assigned again.
  ASSERT_TRUE(WaitUntil([&] {
    Text = ReadWholeFile(Output);
    return std::regex_search(Text, Match, Listening);
  })) << Text;
  const std::string Port = Match[1];

  {
    TMonitorAgent Agent({"MONITORPORT:" + Port, "MONITORHEARTBEAT:600000"});
    Agent.Init("Lumora Vidarc");
    Agent.ReportAppStatus(lasRunning);
    // Waiting for the status line first means the earlier login and name lines should already be
    // in the file.
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(Output).find("lmAppStatus = 2 (running)") != std::string::npos; }))
        << ReadWholeFile(Output);
    Text = ReadWholeFile(Output);
    EXPECT_NE(Text.find(Agent.Application() + " logged in"), std::string::npos) << Text;
    EXPECT_NE(Text.find(Agent.Application() + " lmAppName = Lumora Vidarc"), std::string::npos) << Text;
    EXPECT_NE(Text.find(Agent.Application() + " alert lmAppStatusEvent"), std::string::npos) << Text;

    const std::string StatusFile = Dir.File("status.out");
    // A second instance with --status queries the running service on the same port and must exit
    // with 0.
    ASSERT_EQ(WaitExit(Spawn({"--port", Port, "--status"}, StatusFile)), 0) << ReadWholeFile(StatusFile);
    const std::string Table = ReadWholeFile(StatusFile);
    EXPECT_EQ(Table.rfind("PROGRAM", 0), 0u) << Table;
    // Parentheses in the application name are escaped so the regex matches them literally.
    const std::regex Row(std::regex_replace(Agent.Application(), std::regex("[()]"), "\\$&") +
                         " +Lumora Vidarc +v[0-9.]+ build [0-9]+.* +running +yes +[0-9]+ s ago");
    EXPECT_TRUE(std::regex_search(Table, Row)) << Table;
  }
  EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(Output).find(" disconnected") != std::string::npos; }));

  kill(Service, SIGTERM);
  // SIGTERM must lead to exit code 0 rather than the 128 + 15 that WaitExit reports for a death by
  // signal.
  EXPECT_EQ(WaitExit(Service), 0);

  // Without a service the query fails clearly.
  const std::string NoneFile = Dir.File("none.out");
  EXPECT_EQ(WaitExit(Spawn({"--port", Port, "--status"}, NoneFile)), 1);
  EXPECT_NE(ReadWholeFile(NoneFile).find("No monitor service on port " + Port), std::string::npos);
  // A port that is not a number is a usage error, exit code 2, kept apart from the 1 of a missing
  // service.
  EXPECT_EQ(WaitExit(Spawn({"--port", "x"}, NoneFile)), 2);
}

}  // namespace
