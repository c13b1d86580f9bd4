/*
 * Tests TqnLogFile and the process-wide routines built on it. Messages are queued with Submit or
 * Log and written by the log's own writer, so each test calls Flush (or destroys the log) before
 * it reads the folder. The file name comes from the message's time stamp and the rotation. Older
 * .log files are pruned by creation time. Level and component filters are read from the settings
 * file, repeats of an ID are limited by a frequency whose last times are kept in that file, and a
 * live cache, OnLog, a forwarder and the queue limits are checked byte for byte against the
 * written lines.
 */
#include "qnLogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "lmvTestSupport.h"
#include "qnSettings.h"
#include "qnStreams.h"

namespace fs = std::filesystem;

namespace {

// Arguments run day, month, year, as in the file names; with no time given the stamp is noon.
TDateTime Stamp(int Day, int Month, int Year, int Hour = 12, int Minute = 0, int Second = 0, int Ms = 0) {
  return TDateTime{Year, Month, Day, Hour, Minute, Second, Ms};
}

// By default a message is Info with component bit 1, no ID and no frequency, so the default level
// setting lets it through.
std::unique_ptr<TLogObject> Message(const TDateTime& TimeStamp, const std::string& Msg,
                                    TInfoLevel Level = ilInfo, uint32_t Components = 1,
                                    const std::string& ID = {}, const TLogFrequency& Frequency = {}) {
  auto M = std::make_unique<TLogObject>();
  M->TimeStamp = TimeStamp;
  M->Msg = Msg;
  M->InfoLevel = Level;
  M->Components = Components;
  M->ID = ID;
  M->Frequency = Frequency;
  return M;
}

// Splits only on CRLF, so a lone "\n" or "\x01" stays inside its line; a final piece without CRLF
// is kept, and a trailing CRLF adds no empty element.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  for (size_t Pos; (Pos = Text.find("\r\n", Start)) != std::string::npos; Start = Pos + 2)
    Lines.push_back(Text.substr(Start, Pos - Start));
  if (Start < Text.size()) Lines.push_back(Text.substr(Start));
  return Lines;
}

std::set<std::string> FilesIn(const std::string& Folder) {
  std::set<std::string> Names;
  for (const auto& E : fs::directory_iterator(Folder)) Names.insert(E.path().filename().string());
  return Names;
}

// The expected first line of each new file: base name, version and the log's start time to the
// second, ending in CRLF.
std::string Header(const TqnLogFile& Log, const std::string& Version = "1.0.1.1") {
  return "*** " + Log.BaseName() + " " + Version + " started @ " +
         FormatDateTime("dd-mm-yy hh:nn:ss", Log.StartTime()) + "\r\n";
}

class LogFileTest : public ::testing::Test {
 protected:
  std::string LogDir() const { return FTemp.File("logs"); }
  std::string SettingsPath() const { return FTemp.File("settings.conf"); }

  // Writes the level and component mask into the section for BaseName; it must run before MakeLog
  // or before ReloadLogLevel to take effect.
  void WriteLevel(const std::string& BaseName, int64_t Level, int64_t Components) {
    TSettingsFile S(SettingsPath());
    ASSERT_TRUE(S.Load());
    S.WriteInteger("Quillon\\" + BaseName, "LogLevelInfoLevel", Level);
    S.WriteInteger("Quillon\\" + BaseName, "LogLevelComponents", Components);
    ASSERT_TRUE(S.Save());
  }

  // Waits until the writer is running; by default files rotate daily, at most 31 are kept and
  // there is no size limit.
  std::unique_ptr<TqnLogFile> MakeLog(TLogRotation Rotation = lrDaily, int64_t MaxFiles = 31,
                                      int64_t MaxSize = 0, const std::string& BaseName = "Server") {
    auto Log = std::make_unique<TqnLogFile>(LogDir(), BaseName, "1.0.1.1", Rotation, MaxFiles, MaxSize,
                                            "TestLog", SettingsPath());
    EXPECT_TRUE(Log->WaitForStart());
    return Log;
  }

  std::string Read(const std::string& Name) const { return ReadWholeFile(LogDir() + "/" + Name); }

  TTempDir FTemp;
};

// A line is "dd-mm-yy hh:nn:ss.zzz: [ tag ] text" plus CRLF; milliseconds are padded to three
// digits (7 becomes "007"), and UTF-8 text is written unchanged.
TEST_F(LogFileTest, HeaderAndLineAreByteExact) {
  auto Log = MakeLog();
  Log->Submit(Message(Stamp(5, 3, 2024, 17, 2, 9, 123), "Starting service..."));
  Log->Submit(Message(Stamp(5, 3, 2024, 17, 2, 10, 7), "Grüße", ilError));
  Log->Flush();
  EXPECT_EQ(Read("Server-05-03-2024.log"), Header(*Log) +
                                               "05-03-24 17:02:09.123: [ Info      ] Starting service...\r\n"
                                               "05-03-24 17:02:10.007: [ Error     ] Grüße\r\n");
  EXPECT_EQ(Log->Path(), LogDir() + "/");
}

// Level 7 lets every severity through, and the messages carry no component bits, so only the level
// decides. Eight severities plus the header give nine lines; each tag counts its trailing space
// toward the 14 characters.
TEST_F(LogFileTest, EverySeverityHasItsFourteenCharacterTag) {
  WriteLevel("Server", 7, 0);
  auto Log = MakeLog();
  for (int L = ilEmergency; L <= ilDebug; ++L) Log->Submit(Message(Stamp(1, 1, 2024), "x", TInfoLevel(L), 0));
  Log->Flush();
  const std::vector<std::string> Lines = SplitLines(Read("Server-01-01-2024.log"));
  const std::vector<std::string> Tags = {"[ Emergency ] ", "[ Alert     ] ", "[ Critical  ] ",
                                         "[ Error     ] ", "[ Warning   ] ", "[ Notice    ] ",
                                         "[ Info      ] ", "[ Debug     ] "};
  ASSERT_EQ(Lines.size(), 9u);
  for (size_t K = 0; K < Tags.size(); ++K) {
    EXPECT_EQ(Tags[K].size(), 14u);
    EXPECT_EQ(Lines[K + 1], "01-01-24 12:00:00.000: " + Tags[K] + "x");
  }
}

struct TNamingCase {
  TLogRotation Rotation;
  TDateTime TimeStamp;
  std::string FileName;
};

void PrintTo(const TNamingCase& C, std::ostream* Out) { *Out << C.FileName; }

class LogFileNamingTest : public LogFileTest, public ::testing::WithParamInterface<TNamingCase> {};

// Only one file may appear, named from the message's own time. Weekly names use the ISO week and
// its year, so 5 March 2024 falls in week 10.
TEST_P(LogFileNamingTest, FileIsNamedAfterTheMessageTime) {
  auto Log = MakeLog(GetParam().Rotation);
  Log->Submit(Message(GetParam().TimeStamp, "hello"));
  Log->Flush();
  EXPECT_EQ(FilesIn(LogDir()), std::set<std::string>{GetParam().FileName});
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, LogFileNamingTest,
    ::testing::Values(TNamingCase{lrDaily, Stamp(5, 3, 2024), "Server-05-03-2024.log"},
                      TNamingCase{lrWeekly, Stamp(5, 3, 2024), "Server-10-2024.log"},
                      // The last days of 2024 belong to week 1 of 2025, the first of 2027 to week 53 of 2026.
                      TNamingCase{lrWeekly, Stamp(30, 12, 2024), "Server-1-2025.log"},
                      TNamingCase{lrWeekly, Stamp(1, 1, 2027), "Server-53-2026.log"},
                      TNamingCase{lrMonthly, Stamp(5, 3, 2024), "Server-2024-03.log"},
                      TNamingCase{lrNone, Stamp(5, 3, 2024), "Server.log"},
                      TNamingCase{lrSize, Stamp(5, 3, 2024), "Server.log"}));

// Each message goes into its own day's file, and each new file starts with its own header.
TEST_F(LogFileTest, MessageStampedBeforeMidnightGoesIntoTheEarlierDaysFile) {
  auto Log = MakeLog();
  // Both are queued together and written after midnight (the wall clock is long past both).
  Log->Submit(Message(Stamp(5, 3, 2024, 23, 59, 59, 999), "late"));
  Log->Submit(Message(Stamp(6, 3, 2024, 0, 0, 0, 0), "early"));
  Log->Flush();
  EXPECT_EQ(Read("Server-05-03-2024.log"), Header(*Log) + "05-03-24 23:59:59.999: [ Info      ] late\r\n");
  EXPECT_EQ(Read("Server-06-03-2024.log"), Header(*Log) + "06-03-24 00:00:00.000: [ Info      ] early\r\n");
}

// Thirty-one daily files fill the limit; the file for 1 February is the 32nd, so the oldest, 1
// January, is removed.
TEST_F(LogFileTest, ThirtySecondDailyFileRemovesTheOldest) {
  auto Log = MakeLog(lrDaily, 31);
  for (int Day = 1; Day <= 31; ++Day) {
    Log->Submit(Message(Stamp(Day, 1, 2024), "day"));
    Log->Flush();
  }
  EXPECT_EQ(FilesIn(LogDir()).size(), 31u);
  Log->Submit(Message(Stamp(1, 2, 2024), "next month"));
  Log->Flush();
  const std::set<std::string> Files = FilesIn(LogDir());
  EXPECT_EQ(Files.size(), 31u);
  EXPECT_FALSE(Files.count("Server-01-01-2024.log"));
  EXPECT_TRUE(Files.count("Server-02-01-2024.log"));
  EXPECT_TRUE(Files.count("Server-01-02-2024.log"));
}

// Zulu, Mike and Alpha are created in that order. With a limit of 3 and the new daily file, Zulu
// is removed as the oldest even though it sorts last by name, and notes.txt neither counts nor
// goes.
TEST_F(LogFileTest, PruningGoesByCreationTimeNotByName) {
  fs::create_directories(LogDir());
  // Creation times are kept at the kernel's clock tick; a short pause makes the order unambiguous.
  for (const char* Name : {"Zulu.log", "Mike.log", "Alpha.log"}) {
    ASSERT_TRUE(WriteWholeFile(LogDir() + "/" + Name, "old\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  ASSERT_TRUE(WriteWholeFile(LogDir() + "/notes.txt", "another extension is never pruned"));
  auto Log = MakeLog(lrDaily, 3);
  Log->Submit(Message(Stamp(1, 1, 2024), "x"));
  Log->Flush();
  EXPECT_EQ(FilesIn(LogDir()),
            (std::set<std::string>{"Mike.log", "Alpha.log", "Server-01-01-2024.log", "notes.txt"}));
}

// Server.log is the oldest file, but it is the one being opened under size rotation with a limit
// of 1, so Newer.log goes instead. The existing file is continued without a new header.
TEST_F(LogFileTest, TheFileBeingOpenedIsNeverPruned) {
  fs::create_directories(LogDir());
  ASSERT_TRUE(WriteWholeFile(LogDir() + "/Server.log", "older\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  ASSERT_TRUE(WriteWholeFile(LogDir() + "/Newer.log", "newer\r\n"));
  auto Log = MakeLog(lrSize, 1, 1000);
  Log->Submit(Message(Stamp(1, 1, 2024), "kept"));
  Log->Flush();
  EXPECT_EQ(FilesIn(LogDir()), std::set<std::string>{"Server.log"});
  EXPECT_EQ(Read("Server.log"), "older\r\n01-01-24 12:00:00.000: [ Info      ] kept\r\n");
}

// Each log counts every .log file in the folder. After Alpha's three days, Beta's second day makes
// five files, so Alpha-01 goes; Alpha's fourth day makes five again, so Alpha-02 goes.
TEST_F(LogFileTest, TwoLogsInOneFolderPruneEachOthersFiles) {
  auto Alpha = MakeLog(lrDaily, 4, 0, "Alpha");
  auto Beta = MakeLog(lrDaily, 4, 0, "Beta");
  for (int Day = 1; Day <= 3; ++Day) {
    Alpha->Submit(Message(Stamp(Day, 1, 2024), "a"));
    Alpha->Flush();
  }
  for (int Day = 1; Day <= 2; ++Day) {
    Beta->Submit(Message(Stamp(Day, 1, 2024), "b"));
    Beta->Flush();
  }
  EXPECT_EQ(FilesIn(LogDir()), (std::set<std::string>{"Alpha-02-01-2024.log", "Alpha-03-01-2024.log",
                                                      "Beta-01-01-2024.log", "Beta-02-01-2024.log"}));
  Alpha->Submit(Message(Stamp(4, 1, 2024), "a"));
  Alpha->Flush();
  EXPECT_EQ(FilesIn(LogDir()), (std::set<std::string>{"Alpha-03-01-2024.log", "Alpha-04-01-2024.log",
                                                      "Beta-01-01-2024.log", "Beta-02-01-2024.log"}));
}

TEST_F(LogFileTest, SizeRotationMovesOnToNumberedFiles) {
  auto Log = MakeLog(lrSize, 100, 1000);
  // 21 characters of time, ": ", a 14-character tag, 60 x and CRLF: 21 + 2 + 14 + 60 + 2 = 99.
  const std::string Text(60, 'x');  // 99 bytes per line
  for (int K = 0; K < 25; ++K) Log->Submit(Message(Stamp(1, 1, 2024), Text));
  Log->Flush();
  // The header takes 48 bytes. After nine lines a file holds 939 bytes and after ten 1038, so
  // files fill with 10, 10 and 5 lines.
  EXPECT_EQ(FilesIn(LogDir()), (std::set<std::string>{"Server.log", "Server_1.log", "Server_2.log"}));
  for (const char* Name : {"Server.log", "Server_1.log"}) {
    const std::string Content = Read(Name);
    EXPECT_EQ(Content.rfind(Header(*Log), 0), 0u) << Name;
    EXPECT_GT(Content.size(), 1000u) << Name;
    EXPECT_LE(Content.size(), 1000u + 99u) << Name;  // it stops right after going past the limit
  }
  EXPECT_EQ(Read("Server_2.log").rfind(Header(*Log), 0), 0u);
  // A new log over the same folder starts after the full files.
  Log.reset();
  // A new log over the same folder does not reuse Server_2.log; it opens Server_3.log, the fourth
  // file.
  auto Again = MakeLog(lrSize, 100, 1000);
  Again->Submit(Message(Stamp(1, 1, 2024), "after restart"));
  Again->Flush();
  EXPECT_EQ(FilesIn(LogDir()).size(), 4u);
  EXPECT_NE(Read("Server_3.log").find("after restart"), std::string::npos);
}

struct TFilterCase {
  int64_t SettingsLevel;
  int64_t SettingsComponents;
  TInfoLevel Level;
  uint32_t Components;
  bool Written;
};

class LogFileFilterTest : public LogFileTest, public ::testing::WithParamInterface<TFilterCase> {};

// A message is written when its level is at or below the setting, or when its component bits share
// a bit with the setting's mask. Mask 6 shares no bit with 1, so that Debug probe is dropped,
// while mask 1 lets it through. Level 9 is taken as 7.
TEST_P(LogFileFilterTest, LevelOrSharedComponentBitLetsAMessageThrough) {
  const TFilterCase& C = GetParam();
  WriteLevel("Server", C.SettingsLevel, C.SettingsComponents);
  auto Log = MakeLog();
  Log->Submit(Message(Stamp(1, 1, 2024), "probe", C.Level, C.Components));
  Log->Submit(Message(Stamp(1, 1, 2024), "marker", ilEmergency, 0));
  Log->Flush();
  EXPECT_EQ(Read("Server-01-01-2024.log").find("probe") != std::string::npos, C.Written);
}

INSTANTIATE_TEST_SUITE_P(Table, LogFileFilterTest,
                         ::testing::Values(TFilterCase{6, 0, ilDebug, 1, false},  //
                                           TFilterCase{6, 1, ilDebug, 1, true},   //
                                           TFilterCase{6, 6, ilDebug, 1, false},  //
                                           TFilterCase{6, 0, ilInfo, 0, true},    //
                                           TFilterCase{3, 0, ilWarning, 0, false},
                                           TFilterCase{3, 0, ilError, 0, true},  //
                                           TFilterCase{9, 0, ilDebug, 0, true},  // above 7 counts as 7
                                           TFilterCase{-2, 0, ilAlert, 0, false}));

// A missing level means Info with no components, and those values are written back to the settings
// file as "6" and "0".
TEST_F(LogFileTest, MissingLevelIsWrittenAsInfoWithNoComponents) {
  auto Log = MakeLog();
  EXPECT_EQ(Log->LogLevel().InfoLevel, ilInfo);
  EXPECT_EQ(Log->LogLevel().Components, 0u);
  TSettingsFile S(SettingsPath());
  ASSERT_TRUE(S.Load());
  EXPECT_EQ(S.ReadValue("Quillon\\Server", "LogLevelInfoLevel"), "6");
  EXPECT_EQ(S.ReadValue("Quillon\\Server", "LogLevelComponents"), "0");
}

// Level 9 is read as Debug; after the settings change, ReloadLogLevel picks up Critical (2) and
// mask 4.
TEST_F(LogFileTest, LevelNineIsUsedAsSevenAndReloadPicksUpChanges) {
  WriteLevel("Server", 9, 0);
  auto Log = MakeLog();
  EXPECT_EQ(Log->LogLevel().InfoLevel, ilDebug);
  WriteLevel("Server", 2, 4);
  Log->ReloadLogLevel();
  Log->Flush();
  EXPECT_EQ(Log->LogLevel().InfoLevel, ilCritical);
  EXPECT_EQ(Log->LogLevel().Components, 4u);
}

// Memory streams are logged from their current position, so "skip:" is left out, and they are read
// to the end. Base64 is applied to the memory stream only, while the file stream is written raw.
TEST_F(LogFileTest, AttachedDataIsFramedAsStreamBase64OrLines) {
  auto Log = MakeLog();
  TMemoryStream Memory("skip:payload\x01");
  Memory.SetPosition(5);
  Log->Log("memory", Memory, false);
  Memory.SetPosition(5);
  Log->Log("base64", Memory, true);
  ASSERT_TRUE(WriteWholeFile(FTemp.File("data.bin"), "file bytes"));
  TFileStream File;
  ASSERT_TRUE(File.Open(FTemp.File("data.bin"), fmOpenRead));
  Log->Log("file", File, true);  // Base64 applies to memory streams only
  Log->Log("lines", std::vector<std::string>{"one", "two"});
  Log->Flush();
  EXPECT_EQ(Memory.Position(), Memory.Size());

  std::string Content;
  for (const auto& Name : FilesIn(LogDir())) Content = Read(Name);
  const std::vector<std::string> Lines = SplitLines(Content);
  // The header, then three attachments of four lines each (message, start, body, end), then six
  // lines for the text list, which ends with an empty line before "[OBJECT END]".
  ASSERT_EQ(Lines.size(), 1u + 3 * 4 + 6);
  auto Body = [&](size_t First) {
    return std::vector<std::string>(Lines.begin() + First, Lines.begin() + First + 3);
  };
  // Dropping the first 21 characters skips the time stamp, leaving ": [" and the tag.
  EXPECT_EQ(Lines[1].substr(21), ": [ Info      ] memory");
  EXPECT_EQ(Body(2), (std::vector<std::string>{"[OBJECT START]", "payload\x01", "[OBJECT END]"}));
  EXPECT_EQ(Body(6), (std::vector<std::string>{"[OBJECT START]", "cGF5bG9hZAE=", "[OBJECT END]"}));
  EXPECT_EQ(Body(10), (std::vector<std::string>{"[OBJECT START]", "file bytes", "[OBJECT END]"}));
  EXPECT_EQ(Lines[13].substr(21), ": [ Info      ] lines");
  EXPECT_EQ(std::vector<std::string>(Lines.begin() + 14, Lines.end()),
            (std::vector<std::string>{"[OBJECT START]", "one", "two", "", "[OBJECT END]"}));
}

// Above 16 MiB the body is replaced by a note, yet the stream is still read to its end. The file
// has five lines: header, message, start, note and end.
TEST_F(LogFileTest, OversizedAttachmentIsReplacedByANote) {
  auto Log = MakeLog(lrNone);
  TMemoryStream Big(std::string(16 * 1024 * 1024 + 1, 'b'));
  Log->Log("big", Big, false);
  Log->Flush();
  EXPECT_EQ(Big.Position(), Big.Size());
  const std::vector<std::string> Lines = SplitLines(Read("Server.log"));
  ASSERT_EQ(Lines.size(), 5u);
  EXPECT_EQ(Lines[2], "[OBJECT START]");
  EXPECT_EQ(Lines[3], "(attachment not logged: more than 16777216 bytes)");
}

struct TFrequencyCase {
  TDateTime Last;
  TDateTime Now;
  TLogFrequency Frequency;
  bool Written;
};

class LogFileFrequencyTest : public LogFileTest, public ::testing::WithParamInterface<TFrequencyCase> {};

// The second message with the same ID is dropped if it falls within the interval after the first.
// A different ID is never affected.
TEST_P(LogFileFrequencyTest, RepeatWithinTheIntervalIsDropped) {
  const TFrequencyCase& C = GetParam();
  auto Log = MakeLog(lrNone);
  Log->Submit(Message(C.Last, "first", ilInfo, 1, "disk-full", C.Frequency));
  Log->Submit(Message(C.Now, "second", ilInfo, 1, "disk-full", C.Frequency));
  Log->Submit(Message(C.Now, "other id", ilInfo, 1, "other", C.Frequency));
  Log->Flush();
  const std::string Content = Read("Server.log");
  EXPECT_NE(Content.find("first"), std::string::npos);
  EXPECT_NE(Content.find("other id"), std::string::npos);
  EXPECT_EQ(Content.find("second") != std::string::npos, C.Written);
}

TLogFrequency Seconds(uint16_t N) {
  TLogFrequency F;
  F.Seconds = N;
  return F;
}

TLogFrequency Months(uint16_t N) {
  TLogFrequency F;
  F.Months = N;
  return F;
}

// At 10 seconds, a repeat at 9.999 s and at exactly 10 s is dropped, and one at 10.001 s is
// written.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFileFrequencyTest,
    ::testing::Values(
        TFrequencyCase{Stamp(1, 1, 2024, 10, 0, 0), Stamp(1, 1, 2024, 10, 0, 9, 999), Seconds(10), false},
        TFrequencyCase{Stamp(1, 1, 2024, 10, 0, 0), Stamp(1, 1, 2024, 10, 0, 10), Seconds(10), false},
        TFrequencyCase{Stamp(1, 1, 2024, 10, 0, 0), Stamp(1, 1, 2024, 10, 0, 10, 1), Seconds(10), true},
        // 31 March minus one month is 29 February (day clamped to the shorter month).
        TFrequencyCase{Stamp(29, 2, 2024), Stamp(31, 3, 2024), Months(1), false},
        TFrequencyCase{Stamp(28, 2, 2024), Stamp(31, 3, 2024), Months(1), true},
        // No interval: every repeat is written.
        TFrequencyCase{Stamp(1, 1, 2024), Stamp(1, 1, 2024), TLogFrequency{}, true},
        // The clock was set back: the earlier "last write" must not silence the message.
        TFrequencyCase{Stamp(2, 1, 2024), Stamp(1, 1, 2024), Seconds(10), true}));

// Closing the scope destroys the first log, which stores each ID's last time with milliseconds in
// the settings. The next log reads it back, so 10:30 is still within the hour and dropped, while
// 11:00:01 is written.
TEST_F(LogFileTest, MessageTimesSurviveInTheSettingsFile) {
  TLogFrequency Hour;
  Hour.Hours = 1;
  {
    auto First = MakeLog(lrNone);
    First->Submit(Message(Stamp(1, 1, 2024, 10, 0, 0, 250), "first", ilInfo, 1, "nightly", Hour));
    // An ID the settings file cannot carry as a key is limited in memory only and spoils nothing.
    First->Submit(Message(Stamp(1, 1, 2024, 10, 0, 0), "odd id", ilInfo, 1, "[disk=full]", Hour));
  }
  TSettingsFile S(SettingsPath());
  ASSERT_TRUE(S.Load());
  EXPECT_EQ(S.ReadSection("Quillon\\Server\\Log Times"),
            (std::map<std::string, std::string>{{"nightly", "01-01-2024 10:00:00.250"}}));

  auto Log = MakeLog(lrNone);
  Log->Submit(Message(Stamp(1, 1, 2024, 10, 30, 0), "within the hour", ilInfo, 1, "nightly", Hour));
  Log->Submit(Message(Stamp(1, 1, 2024, 11, 0, 1), "an hour later", ilInfo, 1, "nightly", Hour));
  Log->Flush();
  const std::string Content = Read("Server.log");
  EXPECT_EQ(Content.find("within the hour"), std::string::npos);
  EXPECT_NE(Content.find("an hour later"), std::string::npos);
}

// The cache keeps the two newest written lines without CRLF. OnLog gets the time apart and the
// text from the tag on; the filtered Debug message reaches neither.
TEST_F(LogFileTest, LiveCacheKeepsTheNewestLinesAndOnLogSeesEachMessage) {
  auto Log = MakeLog();
  std::vector<std::string> Seen;
  Log->SetLiveCacheCount(2);
  Log->SetOnLog([&](const TDateTime& T, const std::string& Text) {
    Seen.push_back(FormatDateTime("hh:nn", T) + Text);
  });
  for (int Minute = 1; Minute <= 3; ++Minute) Log->Submit(Message(Stamp(1, 1, 2024, 10, Minute), "m"));
  Log->Submit(Message(Stamp(1, 1, 2024, 10, 4), "filtered", ilDebug, 0));
  Log->Flush();
  EXPECT_EQ(Log->LiveCache(), (std::vector<std::string>{"01-01-24 10:02:00.000: [ Info      ] m",
                                                        "01-01-24 10:03:00.000: [ Info      ] m"}));
  EXPECT_EQ(Seen, (std::vector<std::string>{"10:01[ Info      ] m", "10:02[ Info      ] m",
                                            "10:03[ Info      ] m"}));
  // With the live cache off, OnLog is no longer called either; Seen stays at three.
  Log->SetUseLiveCache(false);
  Log->Submit(Message(Stamp(1, 1, 2024, 10, 5), "m"));
  Log->Flush();
  EXPECT_EQ(Seen.size(), 3u);
}

class TRecordingForwarder : public ILogForwarder {
 public:
  // The level is recorded as its number, so Notice shows as 5 and Warning as 4.
  void Forward(const TDateTime& TimeStamp, TInfoLevel Level, const std::string& Msg) override {
    Calls.push_back(FormatDateTime("dd-mm-yyyy hh:nn:ss.zzz", TimeStamp) + " " + std::to_string(Level) + " " +
                    Msg);
    // The forwarder goes first: nothing of this message is in the file yet.
    FileHadIt.push_back(ReadWholeFile(FileName).find(Msg) != std::string::npos);
  }
  std::string FileName;
  std::vector<std::string> Calls;
  std::vector<bool> FileHadIt;
};

// Only messages that pass the filter are forwarded, each before its line reaches the file; a null
// forwarder stops forwarding.
TEST_F(LogFileTest, ForwarderGetsEveryWrittenMessageFirst) {
  auto Log = MakeLog();
  auto Forwarder = std::make_shared<TRecordingForwarder>();
  Forwarder->FileName = LogDir() + "/Server-01-01-2024.log";
  Log->SetForwarder(Forwarder);
  Log->Submit(Message(Stamp(1, 1, 2024, 8, 0, 0, 5), "Starting", ilNotice, 0));
  Log->Submit(Message(Stamp(1, 1, 2024, 8, 0, 1), "dropped", ilDebug, 0));
  Log->Submit(Message(Stamp(1, 1, 2024, 8, 0, 2), "Stopping", ilWarning, 0));
  Log->Flush();
  EXPECT_EQ(Forwarder->Calls, (std::vector<std::string>{"01-01-2024 08:00:00.005 5 Starting",
                                                        "01-01-2024 08:00:02.000 4 Stopping"}));
  EXPECT_EQ(Forwarder->FileHadIt, (std::vector<bool>{false, false}));
  Log->SetForwarder(nullptr);
  Log->Submit(Message(Stamp(1, 1, 2024, 8, 0, 3), "after", ilWarning, 0));
  Log->Flush();
  EXPECT_EQ(Forwarder->Calls.size(), 2u);
}

// Holds the writer thread inside Forward until released.
class TGateForwarder : public ILogForwarder {
 public:
  // Signals that the writer has entered, then blocks it until the test sets the gate's promise.
  void Forward(const TDateTime&, TInfoLevel, const std::string&) override {
    Entered.set_value();
    Gate.wait();
  }
  std::promise<void> Entered;
  std::shared_future<void> Gate;
};

// While the writer is held with the first message, the queue takes 10 messages and the other 15 of
// 25 are dropped at once instead of blocking Submit. After release, "queued 9" is the last one
// written.
TEST_F(LogFileTest, FullQueueDropsInsteadOfBlocking) {
  auto Log = MakeLog(lrNone);
  Log->SetQueueLimits(10, 1 << 20);
  std::promise<void> Release;
  auto Gate = std::make_shared<TGateForwarder>();
  Gate->Gate = Release.get_future().share();
  Log->SetForwarder(Gate);
  Log->Submit(Message(Stamp(1, 1, 2024), "holds the writer"));
  Gate->Entered.get_future().wait();
  Log->SetForwarder(nullptr);
  for (int K = 0; K < 25; ++K) Log->Submit(Message(Stamp(1, 1, 2024), "queued " + std::to_string(K)));
  EXPECT_EQ(Log->DroppedCount(), 15u);
  Release.set_value();
  Log->Flush();
  const std::string Content = Read("Server.log");
  EXPECT_NE(Content.find("queued 9\r\n"), std::string::npos);
  EXPECT_EQ(Content.find("queued 10\r\n"), std::string::npos);
}

// A plain file sits where the folder should be, so the first message is lost. Once it is removed,
// the next message creates the folder and a file with its header.
TEST_F(LogFileTest, FolderThatCannotBeCreatedLosesMessagesUntilItCan) {
  ASSERT_TRUE(WriteWholeFile(LogDir(), "a file where the folder should be"));
  auto Log = MakeLog(lrNone);
  Log->Submit(Message(Stamp(1, 1, 2024), "lost"));
  Log->Flush();
  ASSERT_TRUE(fs::remove(LogDir()));
  Log->Submit(Message(Stamp(1, 1, 2024), "kept"));
  Log->Flush();
  EXPECT_EQ(Read("Server.log"), Header(*Log) + "01-01-24 12:00:00.000: [ Info      ] kept\r\n");
}

TEST_F(LogFileTest, DebugStringCopiesEachLineToStandardError) {
  auto Log = MakeLog(lrNone);
  Log->SetUseDebugString(true);
  const std::string Captured = FTemp.File("stderr.txt");
  // Standard error is pointed at a file with dup2 and restored afterwards. The copy ends with
  // "\n", not the file's CRLF.
  const int Saved = ::dup(STDERR_FILENO);
  const int Fd = ::open(Captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(Fd, 0);
  ::dup2(Fd, STDERR_FILENO);
  Log->Submit(Message(Stamp(2, 1, 2024, 9, 8, 7, 6), "to the console"));
  Log->Flush();
  ::dup2(Saved, STDERR_FILENO);
  ::close(Saved);
  ::close(Fd);
  EXPECT_EQ(ReadWholeFile(Captured), "02-01-24 09:08:07.006: [ Info      ] to the console\n");
}

// Four threads each log 500 lines, so there are 2000 lines plus the header. Destroying the log
// writes everything still queued.
TEST_F(LogFileTest, DestructionWritesEverythingQueued) {
  auto Log = MakeLog(lrNone);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&Log, T] {
      for (int K = 0; K < 500; ++K) Log->Log("t" + std::to_string(T) + " " + std::to_string(K));
    });
  for (auto& T : Threads) T.join();
  Log.reset();
  const std::vector<std::string> Lines = SplitLines(ReadWholeFile(LogDir() + "/Server.log"));
  ASSERT_EQ(Lines.size(), 1u + 2000u);
  // Each thread's messages keep their order.
  std::vector<int> Next(4, 0);
  for (size_t K = 1; K < Lines.size(); ++K) {
    const std::string Text = Lines[K].substr(Lines[K].find("] ") + 2);
    // Text is "tN K", so its second character is the thread's digit.
    const int T = Text[1] - '0';
    EXPECT_EQ(Text, "t" + std::to_string(T) + " " + std::to_string(Next[T]++));
  }
}

// The process-wide routines keep their settings in the per-user file, so each test points the user's
// configuration folder into its own temporary folder.
class SharedLogTest : public LogFileTest {
 protected:
  // CloseLog in TearDown keeps a failed test from leaving the shared log open for the next one.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", FTemp.File("config").c_str(), 1); }
  void TearDown() override { CloseLog(); }
};

// A second OpenLog fails while one is open. LogResult returns its success flag, and on success the
// detail text is not written. Header, three result lines and the Data message with its start,
// Base64 and end lines make eight; the Debug line is filtered by the default Info level.
TEST_F(SharedLogTest, LogResultWritesItsThreeForms) {
  ASSERT_TRUE(OpenLog(LogDir(), "lmVidarc", "2.0", false, 0, 31, lrNone));
  EXPECT_FALSE(OpenLog(LogDir(), "Other", "2.0", false, 0, 31, lrNone));
  EXPECT_TRUE(LogResult("Opening database", true, "ignored"));
  EXPECT_FALSE(LogResult("Opening database", false, "disk full"));
  EXPECT_FALSE(LogResult("Opening database", false));
  TMemoryStream Data("abc");
  LogStream("Data", Data, true);
  LogMsg("Debug noise", ilDebug, 0);
  CloseLog();
  LogMsg("after close");  // nothing open: nothing happens

  const std::vector<std::string> Lines = SplitLines(ReadWholeFile(LogDir() + "/lmVidarc.log"));
  ASSERT_EQ(Lines.size(), 8u);
  EXPECT_EQ(Lines[0].rfind("*** lmVidarc 2.0 started @ ", 0), 0u);
  EXPECT_EQ(Lines[1].substr(21), ": [ Info      ] Opening database: Success.");
  EXPECT_EQ(Lines[2].substr(21), ": [ Info      ] Opening database: Failed (disk full)");
  EXPECT_EQ(Lines[3].substr(21), ": [ Info      ] Opening database: Failed");
  EXPECT_EQ(Lines[6], "YWJj");
  EXPECT_TRUE(fs::exists(TSettingsFile::UserPath("lmVidarc")));
  EXPECT_EQ(TSettingsFile::UserPath("lmVidarc").rfind(FTemp.File("config"), 0), 0u);
}

// After CloseLog the shared log can be opened again under another base name, which gives a new
// file.
TEST_F(SharedLogTest, SharedLogCanBeOpenedAgainAfterClose) {
  ASSERT_TRUE(OpenLog(LogDir(), "First", "1", false, 0, 31, lrNone));
  LogMsg("one");
  FlushLog();
  EXPECT_NE(ReadWholeFile(LogDir() + "/First.log").find("one"), std::string::npos);
  CloseLog();
  ASSERT_TRUE(OpenLog(LogDir(), "Second", "1", false, 0, 31, lrNone));
  LogMsg("two");
  CloseLog();
  EXPECT_NE(ReadWholeFile(LogDir() + "/Second.log").find("two"), std::string::npos);
}

}  // namespace
