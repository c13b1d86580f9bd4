#include "MainUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lmvTestSupport.h"

struct TPortCase {
  std::vector<std::string> Args;
  int Port;
};

class ServerPortArgumentTest : public testing::TestWithParam<TPortCase> {};

TEST_P(ServerPortArgumentTest, TakesTheLastValidNumberAfterTheLastColon) {
  EXPECT_EQ(ParseServerCommandLine(GetParam().Args).ServerPort, GetParam().Port);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerPortArgumentTest,
                         testing::Values(TPortCase{{"-noservice", "SERVERPORT:9600"}, 9600},
                                         TPortCase{{"SERVERPORT:abc"}, 0}, TPortCase{{"-SERVERPORT:9600"}, 0},
                                         TPortCase{{}, 0}, TPortCase{{"serverport:9601"}, 9601},
                                         TPortCase{{"SERVERPORT:9600", "SERVERPORT:xyz"}, 9600},
                                         TPortCase{{"SERVERPORT:9600", "SERVERPORT:9700"}, 9700},
                                         TPortCase{{"SERVERPORT:1:9602"}, 9602},
                                         TPortCase{{"SERVERPORT:96x"}, 0}));

TEST(ServerCommandLineTest, ReadsSwitchesWithEitherPrefixAndAnyCase) {
  EXPECT_TRUE(ParseServerCommandLine({"-noservice"}).NoService);
  EXPECT_TRUE(ParseServerCommandLine({"/NOSERVICE"}).NoService);
  EXPECT_FALSE(ParseServerCommandLine({"noservice"}).NoService);
  const TServerCommandLine Line = ParseServerCommandLine(
      {"DATADIR:/srv/vidarc", "dbname:c:/x/Cat.fdb", "DBNAME:/abs/path.fdb", "/install", "SILENT"});
  EXPECT_EQ(Line.DataFolder, "/srv/vidarc");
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
  EXPECT_NE(Unit.find("ExecStart=\"/opt/lmvidarc/lmVidarc\" \"DATADIR:/srv/vidarc\"\n"), std::string::npos);
  EXPECT_NE(Unit.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_FALSE(InstallService("/opt/x\nExecStartPre=/bin/evil", "", Error));
  ASSERT_TRUE(UninstallService(Error)) << Error;
  EXPECT_TRUE(ReadWholeFile(Dir.File("lmvidarc.service")).empty());
  ::unsetenv("LMVIDARC_UNITDIR");
}
