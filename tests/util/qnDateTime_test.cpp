/*
 * Covers TDateTime: Unix-millisecond conversion, field validation and ISO week numbering. It also
 * covers FormatDateTime patterns and the two parsers, TryParseDateTimeDMY for day-first text and
 * TryParseDateTimeYMD for year-first timestamps.
 */
#include "qnDateTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fields are assigned directly, so impossible dates can be built for the validity checks. N is
// minutes and Z is milliseconds.
TDateTime Make(int Y, int M, int D, int H = 0, int N = 0, int S = 0, int Z = 0) {
  TDateTime V;
  V.Year = Y, V.Month = M, V.Day = D, V.Hour = H, V.Minute = N, V.Second = S, V.MilliSecond = Z;
  return V;
}

}  // namespace

TEST(DateTimeTest, UnixMillisecondsRoundTripIncludingBeforeTheEpoch) {
  EXPECT_EQ(Make(1970, 1, 1).ToUnixMs(), 0);
  // 2000-03-01 is day 11017 after the epoch. 11017 × 86400 + 45015 s for 12:30:15 is 951913815 s,
  // and adding 250 ms gives this value.
  EXPECT_EQ(Make(2000, 3, 1, 12, 30, 15, 250).ToUnixMs(), 951913815250);
  EXPECT_EQ(TDateTime::FromUnixMs(951913815250), Make(2000, 3, 1, 12, 30, 15, 250));
  // One millisecond before the epoch lands on the last millisecond of 1969, so negative values
  // round toward the earlier time, not toward zero.
  EXPECT_EQ(TDateTime::FromUnixMs(-1), Make(1969, 12, 31, 23, 59, 59, 999));
  const TDateTime Zero;  // the classic zero date
  // The default-constructed date lies far before 1970, so this round trip exercises large negative
  // milliseconds.
  EXPECT_EQ(TDateTime::FromUnixMs(Zero.ToUnixMs()), Zero);
  EXPECT_EQ(Make(2024, 2, 28, 23, 59, 59, 999).AddMilliSeconds(1), Make(2024, 2, 29));
  EXPECT_EQ(Make(2023, 1, 1).AddMilliSeconds(-1), Make(2022, 12, 31, 23, 59, 59, 999));
  EXPECT_LT(Make(2023, 1, 1), Make(2023, 1, 1, 0, 0, 0, 1));
  EXPECT_LT(Make(2022, 12, 31, 23), Make(2023, 1, 1));
}

TEST(DateTimeTest, ValidityChecksEveryField) {
  EXPECT_TRUE(Make(2024, 2, 29, 23, 59, 59, 999).IsValid());
  EXPECT_FALSE(Make(2023, 2, 29).IsValid());
  // 1900 is divisible by 100 but not by 400, so it has no leap day, while 2000 does.
  EXPECT_FALSE(Make(1900, 2, 29).IsValid());
  EXPECT_TRUE(Make(2000, 2, 29).IsValid());
  EXPECT_FALSE(Make(2023, 4, 31).IsValid());
  EXPECT_FALSE(Make(2023, 13, 1).IsValid());
  EXPECT_FALSE(Make(2023, 1, 1, 24).IsValid());
  EXPECT_FALSE(Make(2023, 1, 1, 0, 60).IsValid());
  EXPECT_FALSE(Make(2023, 1, 1, 0, 0, 0, 1000).IsValid());
  EXPECT_FALSE(Make(0, 1, 1).IsValid());
  EXPECT_TRUE(TDateTime::Now().IsValid());
}

TEST(DateTimeTest, IsoWeeksAroundNewYear) {
  struct TCase {
    TDateTime Date;
    int Week, WeekYear, DayOfWeek;
  };
  const std::vector<TCase> Cases = {
      {Make(2021, 1, 3), 53, 2020, 7},   {Make(2021, 1, 4), 1, 2021, 1},   {Make(2024, 12, 30), 1, 2025, 1},
      {Make(2026, 12, 31), 53, 2026, 4}, {Make(2023, 6, 15), 24, 2023, 4}, {Make(1970, 1, 1), 1, 1970, 4},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(Case.Date.IsoWeek(), Case.Week) << FormatDateTime("dd-mm-yyyy", Case.Date);
    EXPECT_EQ(Case.Date.IsoWeekYear(), Case.WeekYear) << FormatDateTime("dd-mm-yyyy", Case.Date);
    EXPECT_EQ(Case.Date.DayOfWeek(), Case.DayOfWeek) << FormatDateTime("dd-mm-yyyy", Case.Date);
  }
}

TEST(DateTimeTest, FormatsPatterns) {
  const TDateTime V = Make(2009, 3, 7, 8, 5, 4, 45);
  EXPECT_EQ(FormatDateTime("dd-mm-yyyy hh:nn:ss", V), "07-03-2009 08:05:04");
  // "zzz" pads milliseconds to three digits, so 45 becomes 045.
  EXPECT_EQ(FormatDateTime("dd-mm-yy hh:nn:ss.zzz", V), "07-03-09 08:05:04.045");
  // "mm" right after the hour means minutes, as in the backup file names.
  EXPECT_EQ(FormatDateTime("Vidarc-dd-mm-yyyy_hhmm.gbk", V), "Vidarc-07-03-2009_0805.gbk");
  EXPECT_EQ(FormatDateTime("hh:mm", V), "08:05");
  EXPECT_EQ(FormatDateTime("YYYY/MM/DD", V), "2009/03/07");
  // Single letters are not pattern codes and are copied as literal text.
  EXPECT_EQ(FormatDateTime("d m y h", V), "d m y h");
  EXPECT_EQ(FormatDateTime("", V), "");
}

TEST(DateTimeTest, ParsesDayMonthYearTexts) {
  struct TCase {
    std::string Text;
    bool Ok;
    TDateTime Expected;
  };
  // A single fractional digit scales to hundreds of milliseconds. A third colon field is read as
  // whole milliseconds. Four fractional digits, two-digit years, mixed separators, an hour without
  // minutes, and trailing text are all rejected. Surrounding spaces are trimmed.
  const std::vector<TCase> Cases = {
      {"07-03-2009 08:05:04", true, Make(2009, 3, 7, 8, 5, 4)},
      {"7-3-2009 8:05:04", true, Make(2009, 3, 7, 8, 5, 4)},
      {"07-03-2009", true, Make(2009, 3, 7)},
      {"  07-03-2009 08:05  ", true, Make(2009, 3, 7, 8, 5)},
      {"07-03-2009 08:05:04.045", true, Make(2009, 3, 7, 8, 5, 4, 45)},
      {"07-03-2009 08:05:04.5", true, Make(2009, 3, 7, 8, 5, 4, 500)},
      {"07-03-2009 08:05:04:007", true, Make(2009, 3, 7, 8, 5, 4, 7)},
      {"07/03/2009", true, Make(2009, 3, 7)},
      {"29-02-2023", false, {}},
      {"31-04-2023 00:00:00", false, {}},
      {"07-03-09", false, {}},
      {"07-03/2009", false, {}},
      {"07-03-2009 24:00:00", false, {}},
      {"07-03-2009 08:05:04.1234", false, {}},
      {"07-03-2009 08", false, {}},
      {"07-03-2009x", false, {}},
      {"007-03-2009", false, {}},
      {"", false, {}},
      {"garbage", false, {}},
  };
  for (const auto& Case : Cases) {
    // Value is preset before each parse so a failed parse can be shown to leave it untouched.
    TDateTime Value = Make(1999, 9, 9);
    EXPECT_EQ(TryParseDateTimeDMY(Case.Text, Value), Case.Ok) << Case.Text;
    EXPECT_EQ(Value, Case.Ok ? Case.Expected : Make(1999, 9, 9)) << Case.Text;
  }
}

TEST(DateTimeTest, ParsesCatalogueTimestamps) {
  TDateTime Value;
  // The year-first form takes four fractional digits as a decimal second fraction: .0450 s is 45
  // ms.
  ASSERT_TRUE(TryParseDateTimeYMD("2009-03-07 08:05:04.0450", Value));
  EXPECT_EQ(Value, Make(2009, 3, 7, 8, 5, 4, 45));
  ASSERT_TRUE(TryParseDateTimeYMD("2009-03-07", Value));
  EXPECT_EQ(Value, Make(2009, 3, 7));
  ASSERT_TRUE(TryParseDateTimeYMD("2009-03-07T08:05", Value));
  EXPECT_EQ(Value, Make(2009, 3, 7, 8, 5));
  EXPECT_FALSE(TryParseDateTimeYMD("2009-02-30 00:00:00", Value));
  EXPECT_FALSE(TryParseDateTimeYMD("07-03-2009", Value));
  EXPECT_FALSE(TryParseDateTimeYMD("2009-03-07 08:05:04.", Value));
  // The failed parse above leaves the value from the last successful parse in place.
  EXPECT_EQ(Value, Make(2009, 3, 7, 8, 5));
}

TEST(DateTimeTest, FormatThenParseRoundTrips) {
  const TDateTime V = Make(2031, 12, 31, 23, 59, 58, 999);
  TDateTime Back;
  // Formatting with milliseconds and parsing the text back must reproduce every field.
  ASSERT_TRUE(TryParseDateTimeDMY(FormatDateTime("dd-mm-yyyy hh:nn:ss.zzz", V), Back));
  EXPECT_EQ(Back, V);
}
