// A calendar date and time of day to the millisecond, without a time zone: the catalogue's time stamps, the
// "dd-mm-yyyy hh:nn:ss" values of packets and the log time stamps.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

// The default value is 30-12-1899 00:00:00.000, the zero of the classic date-time, so that a value nobody set
// stands out. Fields are not normalised on assignment; IsValid says whether they name a real instant.
//
// Thread safety: a plain value; Now may be called from any thread.
struct TDateTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;

  // The local wall-clock time.
  static TDateTime Now();
  // The fields of a count of milliseconds since 01-01-1970 00:00 UTC, as UTC.
  static TDateTime FromUnixMs(int64_t Ms);
  // The fields read as UTC, for arithmetic and ordering. Only meaningful for a valid value.
  int64_t ToUnixMs() const;
  TDateTime AddMilliSeconds(int64_t Ms) const;

  // Year 1 to 9999, an existing day of that month, hour 0-23, minute and second 0-59, millisecond 0-999.
  bool IsValid() const;
  // 1 = Monday ... 7 = Sunday.
  int DayOfWeek() const;
  // The ISO 8601 week (1-53) and the year it belongs to, which differs from Year near New Year.
  int IsoWeek() const;
  int IsoWeekYear() const;

  auto operator<=>(const TDateTime&) const = default;
};

bool IsLeapYear(int Year);
// 0 for a month outside 1-12.
int DaysInMonth(int Year, int Month);

// Pattern letters: dd (day), mm (month), yyyy, yy (last two digits of the year), hh (hour, 24-hour clock),
// nn (minute), ss (second), zzz (millisecond), each zero-padded, in either case. As in the classic date
// formats, mm standing right after hh (only non-letters between) means the minute, so "hhmm" and "hh:mm" show
// hour and minute. Everything else, single letters included, is copied literally.
std::string FormatDateTime(std::string_view Pattern, const TDateTime& Value);

// Reads "dd-mm-yyyy hh:nn:ss": day and month of one or two digits, a four-digit year, '-', '/' or '.' between
// them; the time part may be absent, its seconds too; milliseconds may follow the seconds: after '.' as a
// decimal fraction (".5" is 500 ms), after ':' as a count (":5" is 5 ms), one to three digits either way.
// Surrounding blanks are ignored.
// False, and Value unchanged, when the text is not a valid date-time.
bool TryParseDateTimeDMY(std::string_view Text, TDateTime& Value);
// Reads "yyyy-mm-dd hh:nn:ss" (the catalogue's text form of a TIMESTAMP): month and day of one or two digits,
// the time part optional (also after 'T'), its seconds optional, and a decimal fraction of a second after '.'
// of any length (rounded down to the millisecond). False, and Value unchanged, when not a valid date-time.
bool TryParseDateTimeYMD(std::string_view Text, TDateTime& Value);
