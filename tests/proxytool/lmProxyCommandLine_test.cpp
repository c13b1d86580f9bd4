/*
 * Checks how the proxy tool reads its arguments and how a whole run reports itself. Parse turns a
 * word list into an argv for ParseProxyCommandLine. One test is a table of argument lists, each
 * with its expected validity and whether a run is wanted. The other runs RunProxyCommandLine
 * against a storage tree of built AVI clips, using the fake ffmpeg whose exit code depends on the
 * input's name.
 */
#include "lmProxyCommandLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "lmAviBuilder.h"
#include "lmFakeFFmpeg.h"
#include "lmvTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Args is taken by value so that Arg.data() gives writable pointers that stay valid through the
// call. The program name is inserted as argv[0].
bool Parse(std::vector<std::string> Args, TProxyCommandLine& Options, bool& Wanted, std::string& Error) {
  Args.insert(Args.begin(), "lmVidarcProxyTool");
  std::vector<char*> Argv;
  for (std::string& Arg : Args) Argv.push_back(Arg.data());
  return ParseProxyCommandLine(static_cast<int>(Argv.size()), Argv.data(), Options, Wanted, Error);
}

TEST(ProxyCommandLineTest, ArgumentsAreChecked) {
  struct TCase {
    std::vector<std::string> Args;
    bool Valid, Wanted;
  } Cases[] = {
      {{}, true, false},
      {{"--storage", "/s", "--threads", "3", "--force", "--ffmpeg", "/x/ffmpeg"}, true, true},
      {{"--threads", "2"}, false, true},
      {{"--storage", "/s", "--threads", "0"}, false, true},
      {{"--storage", "/s", "--threads", "2x"}, false, true},
      {{"--storage"}, false, true},
      {{"--storage", "/s", "--bogus"}, false, true},
      {{"--help"}, false, true},
  };
  for (const TCase& Case : Cases) {
    TProxyCommandLine Options;
    bool Wanted = false;
    std::string Error;
    EXPECT_EQ(Parse(Case.Args, Options, Wanted, Error), Case.Valid) << ::testing::PrintToString(Case.Args);
    EXPECT_EQ(Wanted, Case.Wanted);
    EXPECT_EQ(Error.find("usage:") != std::string::npos, !Case.Valid) << Error;
    // Only the full argument list is both valid and wanted, so the field checks apply to it alone.
    if (Case.Valid && Wanted) {
      EXPECT_EQ(Options.Storage, "/s");
      EXPECT_EQ(Options.Threads, 3);
      EXPECT_TRUE(Options.Force);
      EXPECT_EQ(Options.FFmpeg, "/x/ffmpeg");
    }
  }
}

TEST(ProxyCommandLineTest, PrintsALinePerFileAndFailsWhenOneFailed) {
  TTempDir Dir;
  ::setenv("FAKE_LOG", Dir.File("log").c_str(), 1);
  ::setenv("FAKE_FRAMES", "2", 1);
  ::setenv("FAKE_DELAY", "0.01", 1);
  const std::string Root = Dir.File("storage") + "/";
  fs::create_directories(Root + "Clips/a");
  // The fake script exits with 3 when its input contains "fail", so one clip succeeds and one
  // fails. Only the GUID after the dash goes into the proxy name.
  for (const char* Name :
       {"ok-A0000000-0000-4000-8000-000000000001", "fail-A0000000-0000-4000-8000-000000000002"})
    WriteWholeFile(Root + "Clips/a/" + Name + ".avi", TAviBuilder::Build(TAviSpec{}).Bytes);
  TProxyCommandLine Options;
  Options.Storage = Root;
  Options.Threads = 2;
  Options.FFmpeg = WriteFakeFFmpeg(Dir);
  std::ostringstream Out, Err;
  // A run in which any file failed returns 1.
  EXPECT_EQ(RunProxyCommandLine(Options, Out, Err), 1);
  const std::string Text = Out.str();
  EXPECT_NE(Text.find("2 clip files need a proxy\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("] ok     Clips/a/ok-A0000000-0000-4000-8000-000000000001.avi -> "
                      "Proxies/a/A0000000-0000-4000-8000-000000000001.webm ("),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("] FAILED Clips/a/fail-A0000000-0000-4000-8000-000000000002.avi ("), std::string::npos);
  EXPECT_NE(Text.find("): ffmpeg ended with exit code 3\n"), std::string::npos);
  EXPECT_NE(Text.find("1 of 2 proxies made, 1 failed, "), std::string::npos);

  // Run again: only the failed file is still missing; a storage folder without Clips is refused.
  std::ostringstream Again;
  // The first run placed the "ok" proxy, so only the failed clip is listed again, in the singular
  // wording.
  EXPECT_EQ(RunProxyCommandLine(Options, Again, Err), 1);
  EXPECT_NE(Again.str().find("1 clip file needs a proxy\n"), std::string::npos) << Again.str();
  Options.Storage = Dir.File("nowhere");
  // A storage folder that does not exist returns 2 and reports on the error stream.
  EXPECT_EQ(RunProxyCommandLine(Options, Again, Err), 2);
  EXPECT_NE(Err.str().find("The specified path was not found"), std::string::npos);
}

}  // namespace
