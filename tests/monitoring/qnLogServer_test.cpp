// Syslog forwarding against UDP and TCP listeners on loopback.
#include "qnLogServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "lmvTestSupport.h"
#include "qnSettings.h"

namespace {

// A listener on a free loopback port; Receive gives what arrived within a second ("" when nothing did).
class TListener {
 public:
  explicit TListener(bool TCP) : FTCP(TCP) {
    FSocket = BindLoopback(TCP ? SOCK_STREAM : SOCK_DGRAM, FPort);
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

// A server whose clock runs on a zone with daylight saving: the syslog time is the same instant in UTC, an
// hour or two behind the local fields depending on the season.
TEST(SysLogMessageTest, TheTimeStampIsTheLocalInstantInUTCInSummerAndInWinter) {
  const char* Old = std::getenv("TZ");
  const std::string Saved = Old != nullptr ? Old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  struct TCase {
    TDateTime Local;
    const char* Utc;
  };
  for (const TCase& Case : {TCase{{2026, 7, 1, 14, 30, 15, 123}, "2026-07-01T12:30:15.123Z"},
                            TCase{{2026, 1, 15, 14, 30, 15, 123}, "2026-01-15T13:30:15.123Z"},
                            TCase{{2026, 1, 1, 0, 30, 0, 5}, "2025-12-31T23:30:00.005Z"}}) {
    TSysLogMessage Message;
    Message.FTimeStamp = Case.Local;
    Message.FMessage = "stamp";
    EXPECT_NE(Message.ToSysLog().find(std::string(" ") + Case.Utc + " "), std::string::npos)
        << Message.ToSysLog();
  }
  if (Old != nullptr) {
    ::setenv("TZ", Saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// How many lines of the log files in Folder hold Text.
size_t CountLines(const std::string& Folder, const std::string& Text) {
  size_t Count = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    std::ifstream File(Entry.path());
    for (std::string Line; std::getline(File, Line);)
      if (Line.find(Text) != std::string::npos) ++Count;
  }
  return Count;
}

// A syslog server that accepts connections and never reads: the forwarder drops what it cannot send, and
// neither the log's callers nor its file wait for it.
TEST(SysLogForwarderTest, AServerThatStopsReadingLosesItsCopiesButNeitherTheFileNorTheCallersWait) {
  TTempDir Dir;
  const std::string Folder = Dir.Path() + "/logs/";
  TListener Server(true);  // listens; the kernel completes connections nobody accepts or reads
  auto Client = std::make_unique<TSysLogClient>();
  Client->SetTimeout(200);
  ASSERT_TRUE(Client->ConnectToHost("127.0.0.1", Server.Port(), true));
  auto Forwarder = std::make_shared<TSysLogForwarder>(std::move(Client), 1000, 300);
  // The process-wide log, where the forwarder also says that it is interrupted.
  ASSERT_TRUE(OpenLog(Folder, "Stalled", "v1", false, 0, 31, lrDaily));
  ASSERT_TRUE(SetLogForwarder(Forwarder));

  // About 24 MB of messages, far more than the socket buffers of loopback hold.
  constexpr int Messages = 60000;
  const std::string Padding(400, 'p');
  auto Writing = std::async(std::launch::async, [&] {
    auto Slowest = std::chrono::steady_clock::duration::zero();
    for (int I = 0; I < Messages; ++I) {
      const auto Start = std::chrono::steady_clock::now();
      LogMsg("flood " + std::to_string(I) + " " + Padding);
      Slowest = std::max(Slowest, std::chrono::steady_clock::now() - Start);
      // The log's own queue is bounded too; waiting for its writer keeps every line in the file, and the
      // pauses let the forwarder send until the socket buffers are full.
      if (I % 200 == 199) {
        FlushLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    FlushLog();
    return Slowest;
  });
  if (Writing.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    // The writer is stuck in a send; nothing can end this test cleanly.
    std::fprintf(stderr, "The log writer waits for the syslog server.\n");
    std::_Exit(1);
  }
  EXPECT_LT(Writing.get(), std::chrono::milliseconds(500));
  EXPECT_EQ(CountLines(Folder, "flood "), static_cast<size_t>(Messages));
  EXPECT_GT(Forwarder->Dropped(), 0u);
  // Said once per interruption, not once per message.
  size_t Interruptions = 0;
  for (int I = 0; I < 100 && Interruptions == 0; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FlushLog();
    Interruptions = CountLines(Folder, "is interrupted; messages are not forwarded");
  }
  EXPECT_GE(Interruptions, 1u);
  EXPECT_LT(Interruptions, 50u);

  const auto Start = std::chrono::steady_clock::now();
  CloseLog();
  Forwarder.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3));
}

// A server that is not there at first: messages are dropped, and forwarding resumes once it listens.
TEST(SysLogForwarderTest, ForwardingResumesOnceTheServerCanBeReached) {
  uint16_t Port = 0;
  {
    TListener Probe(true);
    Port = Probe.Port();
  }
  auto Client = std::make_unique<TSysLogClient>();
  Client->SetTimeout(200);
  EXPECT_FALSE(Client->ConnectToHost("127.0.0.1", Port, true));
  auto Forwarder = std::make_shared<TSysLogForwarder>(std::move(Client), 1000, 200);
  Forwarder->Forward(TDateTime::Now(), ilInfo, "lost");
  ASSERT_TRUE([&] {
    for (int I = 0; I < 100 && Forwarder->Dropped() == 0; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Forwarder->Dropped() == 1;
  }());
  // The same port again, now listening (a fresh listener may get another port: then this case is moot).
  const int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int One = 1;
  ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
  ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
  ASSERT_EQ(::listen(Socket, 4), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Forwarder->Forward(TDateTime::Now(), ilInfo, "arrives");
  const int Peer = ::accept(Socket, nullptr, nullptr);
  ASSERT_GE(Peer, 0);
  const timeval Limit{2, 0};
  ::setsockopt(Peer, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
  char Buffer[4096];
  const ssize_t Got = ::recv(Peer, Buffer, sizeof(Buffer), 0);
  ASSERT_GT(Got, 0);
  std::smatch Parts;
  const std::string Line(Buffer, static_cast<size_t>(Got));
  ASSERT_TRUE(std::regex_match(Line, Parts, SysLogLine)) << Line;
  EXPECT_EQ(Parts[6].str(), "arrives");
  EXPECT_EQ(Forwarder->Dropped(), 1u);
  Forwarder.reset();
  ::close(Peer);
  ::close(Socket);
}

}  // namespace
