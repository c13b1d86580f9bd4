/*
 * Tests exception trace logging: inside a catch block LogExceptionTrace writes a marked stack
 * trace of Base64 lines to the open log, outside one it writes nothing, and the largest free
 * address region it reports is checked for plausibility. Each test opens a log in a temporary
 * folder and closes it before reading the file back.
 */
#include "lmExceptionTrace.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lmvTestSupport.h"
#include "qnLogFile.h"
#include "qnTools.h"

namespace {

// noinline keeps this function as its own frame, so its name can be found in the trace.
[[gnu::noinline]] void ThrowFromADistinctiveFunction() { throw std::runtime_error("boom"); }

}  // namespace

TEST(ExceptionTraceTest, ATracedExceptionLeavesItsStackFramedByEmptyLines) {
  TTempDir Dir;
  ASSERT_TRUE(OpenLog(Dir.Path(), "trace", "v0", false, 0, 31, lrNone));
  try {
    ThrowFromADistinctiveFunction();
  } catch (const std::exception& E) {
    LogMsg(std::string("Error in Test: ") + E.what());
    LogExceptionTrace();
  }
  CloseLog();

  const std::string Log = ReadWholeFile(Dir.File("trace.log"));
  const size_t Error = Log.find("] Error in Test: boom\r\n");
  const size_t Trace = Log.find("] ** Exception stack trace start, largest memory block available: ");
  ASSERT_NE(Error, std::string::npos) << Log;
  ASSERT_NE(Trace, std::string::npos) << Log;
  EXPECT_LT(Error, Trace);
  // An empty entry between the error line and the trace, and one after the attached trace.
  const std::string Between = Log.substr(Error, Trace - Error);
  EXPECT_NE(Between.find("] \r\n"), std::string::npos);
  const size_t End = Log.find("[OBJECT END]\r\n", Trace);
  ASSERT_NE(End, std::string::npos);
  EXPECT_NE(Log.find("] \r\n", End), std::string::npos);

  // Each frame is one Base64 line; the throwing function is among them.
  const size_t Start = Log.find("[OBJECT START]\r\n", Trace) + 16;
  const std::string Frames = Log.substr(Start, End - Start);
  bool Found = false;
  size_t Pos = 0;
  // Frames are split on CRLF; every one must decode as Base64 and one must name the throwing
  // function.
  while (Pos < Frames.size()) {
    size_t Next = Frames.find("\r\n", Pos);
    if (Next == std::string::npos) Next = Frames.size();
    std::string Frame;
    EXPECT_TRUE(Base64Decode(Frames.substr(Pos, Next - Pos), Frame));
    Found = Found || Frame.find("ThrowFromADistinctiveFunction") != std::string::npos;
    Pos = Next + 2;
  }
  EXPECT_TRUE(Found) << Frames;
}

TEST(ExceptionTraceTest, NothingIsWrittenOutsideACatchBlock) {
  TTempDir Dir;
  ASSERT_TRUE(OpenLog(Dir.Path(), "quiet", "v0", false, 0, 31, lrNone));
  // With no exception being handled there is nothing to trace.
  LogExceptionTrace();
  CloseLog();
  EXPECT_EQ(ReadWholeFile(Dir.File("quiet.log")).find("Exception stack trace"), std::string::npos);
}

TEST(ExceptionTraceTest, TheLargestFreeRegionIsPlausible) {
  const uint64_t Largest = LargestFreeAddressRegion();
  EXPECT_GT(Largest, uint64_t{1} << 30);  // a 64-bit process has far more than 1 GiB unmapped
  EXPECT_LT(Largest, uint64_t{1} << 47);  // but not more than user space
}
