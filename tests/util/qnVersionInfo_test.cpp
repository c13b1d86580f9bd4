/*
 * Checks that VersionText joins a prefix, major.minor and the build number, adding " beta" when
 * the release is zero, and that TqnStopWatch measures a real sleep and prints it with two
 * decimals.
 */
#include "qnVersionInfo.h"

#include <gtest/gtest.h>

#include <thread>

#include "qnStopwatch.h"

TEST(VersionTextTest, ShowsMajorMinorBuildAndBetaWhenReleaseIsZero) {
  EXPECT_EQ(VersionText("v", TVERSION_INFO{2, 4, 1, 300}), "v2.4 build 300");
  // Field order is major, minor, release, build, so {2, 4, 0, 300} has release zero and gains "
  // beta".
  EXPECT_EQ(VersionText("v", TVERSION_INFO{2, 4, 0, 300}), "v2.4 build 300 beta");
  EXPECT_EQ(VersionText("", TVERSION_INFO{}), "0.0 build 0 beta");
  EXPECT_EQ(VersionText("Version ", TVERSION_INFO{65535, 1, 7, 65535}), "Version 65535.1 build 65535");
}

TEST(VersionTextTest, ProgramVersionComesFromTheBuild) {
  const TVERSION_INFO& Info = VersionInfo();
  EXPECT_GE(Info.Major, 1);
  const std::string Expected = "v" + std::to_string(Info.Major) + "." + std::to_string(Info.Minor) +
                               " build " + std::to_string(Info.Build) + (Info.Release == 0 ? " beta" : "");
  // Given only a prefix, VersionText formats the program's own VersionInfo(), so the expected text
  // is rebuilt from the same fields.
  EXPECT_EQ(VersionText("v"), Expected);
}

TEST(StopWatchTest, MeasuresAndFormatsWithTwoDecimals) {
  TqnStopWatch Watch;
  Watch.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(Watch.RunningTime(), 19.0f);
  Watch.Stop();
  const float Elapsed = Watch.ElapsedMilliseconds();
  EXPECT_GE(Elapsed, 19.0f);
  EXPECT_LT(Elapsed, 2000.0f);
  const std::string Text = Watch.Elapsed();
  ASSERT_GE(Text.size(), 4u);
  // Two decimals put the point third from the end, as in "20.31".
  EXPECT_EQ(Text[Text.size() - 3], '.');
  EXPECT_NEAR(std::stof(Text), Elapsed, 0.01f);
  // A fresh stopwatch that was never stopped shows zero.
  EXPECT_EQ(TqnStopWatch().Elapsed(), "0.00");
}
