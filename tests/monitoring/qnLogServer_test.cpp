// Syslog forwarding against UDP and TCP listeners on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "lmvTestSupport.h"
#include "qnLogServer.h"
#include "qnSettings.h"

namespace {

// A listener on a free loopback port; Receive gives what arrived within a second ("" when nothing did).
class TListener {
 public:
  explicit TListener(bool TCP) : FTCP(TCP) {
    FSocket = ::socket(AF_INET, TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
    socklen_t Length = sizeof(Address);
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
    if (TCP) ::listen(FSocket, 4);
    const timeval Limit{1, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
  }
  ~TListener() {
    if (FPeer >= 0) ::close(FPeer);
    ::close(FSocket);
  }
  uint16_t Port() const { return FPort; }
  std::string Receive() {
    int From = FSocket;
    if (FTCP) {
      if (FPeer < 0) FPeer = ::accept(FSocket, nullptr, nullptr);
      if (FPeer < 0) return {};
      const timeval Limit{1, 0};
      ::setsockopt(FPeer, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
      From = FPeer;
    }
    char Buffer[4096];
    const ssize_t Got = ::recv(From, Buffer, sizeof(Buffer), 0);
    return Got > 0 ? std::string(Buffer, static_cast<size_t>(Got)) : std::string();
  }

 private:
  bool FTCP;
  int FSocket = -1;
  int FPeer = -1;
  uint16_t FPort = 0;
};

TSysLogMessage Message(TInfoLevel Level, const std::string& Text) {
  TSysLogMessage M;
  M.FSeverity = Level;
  M.FTimeStamp = TDateTime::Now();
  M.FMessage = Text;
  return M;
}

// "<PRI>1 2026-12-13T18:45:46.123Z host app pid - - text"
const std::regex SysLogLine(R"(<(\d+)>1 (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\S+) (\d+) - - (.*))");

class SysLogTest : public testing::TestWithParam<bool> {};

TEST_P(SysLogTest, MessagesArriveInTheirSyslogFormWithTheSeverityAsPriority) {
  TListener Server(GetParam());
  TSysLogClient Client;
  ASSERT_TRUE(Client.ConnectToHost("127.0.0.1", Server.Port(), GetParam()));
  struct TCase {
    TInfoLevel Level;
    int Priority;
  };
  for (const TCase& Case : {TCase{ilInfo, 134}, TCase{ilError, 131}, TCase{ilDebug, 135}}) {
    const auto Before = std::chrono::system_clock::now();
    Client.WriteToServer(Message(Case.Level, "Clip registered: Ünïcode"));
    const std::string Line = Server.Receive();
    std::smatch Parts;
    ASSERT_TRUE(std::regex_match(Line, Parts, SysLogLine)) << Line;
    EXPECT_EQ(std::stoi(Parts[1]), Case.Priority);
    EXPECT_EQ(Parts[5].str(), std::to_string(::getpid()));
    // The message text alone, without the log file's severity tag.
    EXPECT_EQ(Parts[6].str(), "Clip registered: Ünïcode");
    // The time stamp is the message's own, in UTC.
    std::tm Utc{};
    ASSERT_NE(strptime(Parts[2].str().c_str(), "%Y-%m-%dT%H:%M:%S", &Utc), nullptr);
    const auto Stamp = std::chrono::system_clock::from_time_t(timegm(&Utc));
    EXPECT_LT(std::chrono::abs(Stamp - Before), std::chrono::seconds(3));
  }
}

INSTANTIATE_TEST_SUITE_P(UdpAndTcp, SysLogTest, testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "TCP" : "UDP"; });

// The machine's settings decide: a log with the forwarder they ask for copies each message it writes.
TEST(SysLogSettingsTest, SettingsSwitchForwardingOnAndAPortThatIsNoNumberKeepsItOff) {
  TTempDir Dir;
  const std::string Config = Dir.File("lmvidarc.conf");
  ::setenv("LMVIDARC_CONFIG", Config.c_str(), 1);
  TListener Server(false);
  auto Write = [&](const std::string& Port) {
    TSettingsFile Settings(Config);
    Settings.WriteString("Quillon\\lmSysLog", "host", "localhost");
    Settings.WriteString("Quillon\\lmSysLog", "port", Port);
    ASSERT_TRUE(Settings.Save());
  };
  EXPECT_EQ(CreateSysLogForwarder(), nullptr);  // no settings at all
  Write("five-one-four");
  EXPECT_EQ(CreateSysLogForwarder(), nullptr);
  Write(std::to_string(Server.Port()));
  auto Forwarder = CreateSysLogForwarder();
  ASSERT_NE(Forwarder, nullptr);
  {
    TqnLogFile Log(Dir.Path() + "/logs/", "Forwarded", "v1");
    Log.WaitForStart();
    Log.SetForwarder(Forwarder);
    Log.Log("Server syncing process started");
    Log.Flush();
  }
  std::smatch Parts;
  const std::string Line = Server.Receive();
  ASSERT_TRUE(std::regex_match(Line, Parts, SysLogLine)) << Line;
  EXPECT_EQ(Parts[6].str(), "Server syncing process started");
  ::unsetenv("LMVIDARC_CONFIG");
}

}  // namespace
