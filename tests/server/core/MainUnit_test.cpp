/*
 * Tests the server's command-line parsing, the systemd service unit that installing writes and
 * uninstalling removes, and the notify messages the running server sends. Port parsing is checked
 * through a table of argument lists; the install tests point the unit folder at a temporary folder
 * through LMVIDARC_UNITDIR, and the notify test binds its own datagram socket and hands its path
 * to the server through NOTIFY_SOCKET.
 */
#include "MainUnit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lmServerProcess.h"
#include "lmServiceUnit.h"
#include "lmvTestSupport.h"

// One argument list and the port it should give; 0 means no valid port.
struct TPortCase {
  std::vector<std::string> Args;
  int Port;
};

class ServerPortArgumentTest : public testing::TestWithParam<TPortCase> {};

TEST_P(ServerPortArgumentTest, TakesTheLastValidNumberAfterTheLastColon) {
  EXPECT_EQ(ParseServerCommandLine(GetParam().Args).ServerPort, GetParam().Port);
}

// "SERVERPORT:1:9602" gives 9602 from after the last colon; a later invalid value keeps an earlier
// valid port, a later valid one replaces it; a leading dash or trailing non-digits give 0; the key
// matches in any case.
INSTANTIATE_TEST_SUITE_P(Cases, ServerPortArgumentTest,
                         testing::Values(TPortCase{{"-noservice", "SERVERPORT:9600"}, 9600},
                                         TPortCase{{"SERVERPORT:abc"}, 0}, TPortCase{{"-SERVERPORT:9600"}, 0},
                                         TPortCase{{}, 0}, TPortCase{{"serverport:9601"}, 9601},
                                         TPortCase{{"SERVERPORT:9600", "SERVERPORT:xyz"}, 9600},
                                         TPortCase{{"SERVERPORT:9600", "SERVERPORT:9700"}, 9700},
                                         TPortCase{{"SERVERPORT:1:9602"}, 9602},
                                         TPortCase{{"SERVERPORT:96x"}, 0}));

TEST(ServerCommandLineTest, ReadsSwitchesWithEitherPrefixAndAnyCase) {
  // Switches need a leading "-" or "/"; a bare word is not taken as a switch, while KEY:value
  // arguments need no prefix.
  EXPECT_TRUE(ParseServerCommandLine({"-noservice"}).NoService);
  EXPECT_TRUE(ParseServerCommandLine({"/NOSERVICE"}).NoService);
  EXPECT_FALSE(ParseServerCommandLine({"noservice"}).NoService);
  const TServerCommandLine Line = ParseServerCommandLine(
      {"DATADIR:/srv/vidarc", "dbname:c:/x/Cat.fdb", "DBNAME:/abs/path.fdb", "/install", "SILENT"});
  EXPECT_EQ(Line.DataFolder, "/srv/vidarc");
  // A repeated key keeps its last value.
  EXPECT_EQ(Line.DatabaseName, "/abs/path.fdb");
  EXPECT_TRUE(Line.Install);
  EXPECT_TRUE(Line.Silent);
  EXPECT_FALSE(Line.Uninstall);
}

TEST(ServiceInstallTest, WritesAndRemovesTheUnit) {
  TTempDir Dir;
  ::setenv("LMVIDARC_UNITDIR", Dir.Path().c_str(), 1);
  std::string Error;
  ASSERT_TRUE(InstallService("/opt/lmvidarc/lmVidarc", "/srv/vidarc", Error)) << Error;
  const std::string Unit = ReadWholeFile(Dir.File("lmvidarc.service"));
  // The program and the data folder are written quoted.
  EXPECT_NE(Unit.find("\nExecStart=\"/opt/lmvidarc/lmVidarc\" \"DATADIR:/srv/vidarc\"\n"), std::string::npos);
  // The sandbox leaves only these writable, so a data folder of its own must be among them.
  EXPECT_NE(Unit.find("\nReadWritePaths=/var/lib/lmvidarc /var/log/lmvidarc \"/srv/vidarc\"\n"),
            std::string::npos);
  EXPECT_NE(Unit.find("\nUser=lmvidarc\n"), std::string::npos);
  EXPECT_NE(Unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(Unit.find("WantedBy=multi-user.target"), std::string::npos);
  // A newline in the program path would add its own line to the unit, so installing is refused.
  EXPECT_FALSE(InstallService("/opt/x\nExecStartPre=/bin/evil", "", Error));
  ASSERT_TRUE(UninstallService(Error)) << Error;
  EXPECT_TRUE(ReadWholeFile(Dir.File("lmvidarc.service")).empty());
  ::unsetenv("LMVIDARC_UNITDIR");
}

// What INSTALL writes for the packaged program is the packaged unit, byte for byte.
TEST(ServiceInstallTest, TheUnitForThePackagedProgramIsThePackagedUnit) {
  // With the packaged program path and no data folder, the text equals PackagedServiceUnit
  // exactly.
  EXPECT_EQ(ServiceUnitText("/usr/lib/lmvidarc/lmVidarc", ""), std::string(PackagedServiceUnit));
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // Checked with a program that exists here, as systemd checks ExecStart.
  TTempDir Dir;
  WriteWholeFile(Dir.File("lmvidarc.service"), ServiceUnitText("/bin/true", "/srv/vidarc"));
  const std::string Output = Dir.File("verify.out");
  // Output is captured to a file that must stay empty, so warnings from verify fail the test as
  // well.
  const int Status = std::system(
      ("systemd-analyze verify " + Dir.File("lmvidarc.service") + " >" + Output + " 2>&1").c_str());
  EXPECT_EQ(Status, 0) << ReadWholeFile(Output);
  EXPECT_EQ(ReadWholeFile(Output), "");
}

// Started by systemd as Type=notify, the server says it is ready once it answers, and that it stops.
TEST(ServiceNotifyTest, ReadinessAndStoppingReachTheNotifySocket) {
  TTempDir Dir;
  const std::string SocketPath = Dir.File("notify");
  // The test plays systemd's part: a Unix datagram socket bound at a path the server learns from
  // NOTIFY_SOCKET.
  const int Socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Socket, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  std::strncpy(Address.sun_path, SocketPath.c_str(), sizeof Address.sun_path - 1);
  ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  // A 30-second receive timeout makes a missing message fail the test instead of hanging it.
  const timeval Wait{30, 0};
  ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
  const auto Receive = [&] {
    char Buffer[512];
    const ssize_t Got = ::recv(Socket, Buffer, sizeof Buffer, 0);
    // A failed or timed-out receive gives an empty string.
    return Got > 0 ? std::string(Buffer, static_cast<size_t>(Got)) : std::string();
  };

  ::setenv("NOTIFY_SOCKET", SocketPath.c_str(), 1);
  TServerProcess Server;
  const bool Started = Server.Start();
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(Started) << Server.LastError();
  // rfind at 0 checks that the message begins with READY=1 and a newline; more fields may follow.
  EXPECT_EQ(Receive().rfind("READY=1\n", 0), 0u);
  Server.Stop();
  EXPECT_EQ(Receive().rfind("STOPPING=1\n", 0), 0u);
  ::close(Socket);
}
