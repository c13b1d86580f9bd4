/*
 * Runs real child processes through RunChildProcess. A TChildRun carries the argument vector,
 * whether stderr joins the line stream, a per-line callback and an optional stop poll. The
 * returned TChildResult reports whether the child started or was stopped, its exit code, and any
 * error or start-failure text. Programs are found by name as well as by path, and no shell is
 * involved unless the arguments start one.
 */
#include "qnChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>

namespace {

// The callback captures Lines by reference, so Lines must outlive the run.
TChildRun Shell(const std::string& Script, bool JoinErrors, std::vector<std::string>& Lines) {
  TChildRun Run;
  Run.Args = {"/bin/sh", "-c", Script};
  Run.JoinErrors = JoinErrors;
  Run.OnLine = [&Lines](const std::string& Line) { Lines.push_back(Line); };
  return Run;
}

TEST(ChildProcessTest, LinesEndAtLineFeedOrCarriageReturnAndErrorsJoinWhenAsked) {
  struct TCase {
    bool Join;
    std::vector<std::string> Lines;
    std::string ErrorText;
  } Cases[] = {
      {true, {"one", "two", "oops", "three"}, ""},
      {false, {"one", "two", "three"}, "oops\n"},
  };
  for (const TCase& Case : Cases) {
    std::vector<std::string> Lines;
    const TChildResult Result = RunChildProcess(
        Shell("printf 'one\\rtwo\\n'; echo oops >&2; sleep 0.1; printf three; exit 4", Case.Join, Lines));
    EXPECT_TRUE(Result.Started);
    EXPECT_FALSE(Result.Stopped);
    EXPECT_EQ(Result.ExitCode, 4);
    EXPECT_EQ(Lines, Case.Lines) << Case.Join;
    // With Join false, stderr is kept whole in ErrorText, newline included, instead of becoming
    // lines.
    EXPECT_EQ(Result.ErrorText, Case.ErrorText);
  }
}

TEST(ChildProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  std::vector<std::string> Lines;
  TChildRun Run;
  // Without a shell, "$(...)" and ";" are plain text. printf reuses "%s|" for each argument,
  // giving one unterminated line.
  Run.Args = {"printf", "%s|", "a b", "$(touch /nonexistent)", ";ls"};
  Run.OnLine = [&Lines](const std::string& Line) { Lines.push_back(Line); };
  EXPECT_EQ(RunChildProcess(Run).ExitCode, 0);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "a b|$(touch /nonexistent)|;ls|");
}

TEST(ChildProcessTest, MissingProgramReportsWhyItDidNotStart) {
  TChildRun Run;
  Run.Args = {"lmv-no-such-program-here"};
  const TChildResult Result = RunChildProcess(Run);
  EXPECT_FALSE(Result.Started);
  // When the program cannot be found, ExitCode holds the errno value.
  EXPECT_EQ(Result.ExitCode, ENOENT);
  EXPECT_NE(Result.StartError.find("lmv-no-such-program-here could not be started"), std::string::npos);
}

TEST(ChildProcessTest, SignalEndsAreCountedAbove128) {
  std::vector<std::string> Lines;
  // A child ended by a signal reports 128 plus the signal number.
  EXPECT_EQ(RunChildProcess(Shell("kill -TERM $$", true, Lines)).ExitCode, 128 + SIGTERM);
}

TEST(ChildProcessTest, StopEndsASilentChildAndWhatItStarted) {
  std::vector<std::string> Lines;
  TChildRun Run = Shell("sleep 30 & wait", true, Lines);
  const auto Start = std::chrono::steady_clock::now();
  // The child prints nothing, so this poll must run on a timer rather than only when output
  // arrives.
  Run.ShouldStop = [Start] {
    return std::chrono::steady_clock::now() - Start > std::chrono::milliseconds(200);
  };
  const TChildResult Result = RunChildProcess(Run);
  EXPECT_TRUE(Result.Stopped);
  // The grandchild held the pipe open; had it survived, the run would have lasted 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
}

}  // namespace
