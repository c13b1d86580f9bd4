/*
 * Converts between calendar fields and a day count since 01-01-1970 with Hinnant's proleptic
 * Gregorian formulas, and does all arithmetic, ordering and week numbers through that count or
 * milliseconds since 1970. FormatDateTime walks a pattern matching lower-case tokens
 * case-insensitively. The two parsers share ReadNumber and ParseTimePart, build into a local value
 * that starts at midnight, and assign Value only after the whole text was consumed and IsValid
 * passed.
 */
#include "qnDateTime.h"

#include <sys/time.h>

#include <cctype>
#include <ctime>

namespace {

// Days since 01-01-1970 of a proleptic Gregorian date (H. Hinnant's algorithm, exact for any int year).
int64_t DaysFromCivil(int64_t Y, int M, int D) {
  // Counts years from March, so the leap day is the last day of the year and January and February
  // belong to the year before.
  Y -= M <= 2;
  // Floor division, so negative years fall into the right 400-year era.
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t YearOfEra = Y - Era * 400;
  // Month index from March as 0; (153 * m + 2) / 5 gives the days before that month. Example:
  // 01-03-2000 gives Era 5, YearOfEra 0, DayOfYear 0, so 5 * 146097 - 719468 = 11017.
  const int64_t DayOfYear = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + DayOfEra - 719468;
}

void CivilFromDays(int64_t Z, int& Year, int& Month, int& Day) {
  Z += 719468;
  // The inverse of DaysFromCivil, with the same floor division for days before 1970.
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t DayOfEra = Z - Era * 146097;
  const int64_t YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  const int64_t MP = (5 * DayOfYear + 2) / 153;
  Day = static_cast<int>(DayOfYear - (153 * MP + 2) / 5 + 1);
  Month = static_cast<int>(MP < 10 ? MP + 3 : MP - 9);
  Year = static_cast<int>(YearOfEra + Era * 400 + (Month <= 2));
}

// Rounds toward minus infinity: FloorDiv(-1, 86400000) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

void AppendNumber(std::string& Out, int Value, int Width) {
  // Width counts digits only, the sign goes before the padding: -5 at width 4 gives "-0005".
  std::string Digits = std::to_string(Value < 0 ? -Value : Value);
  if (Value < 0) Out += '-';
  if (static_cast<int>(Digits.size()) < Width) Out.append(Width - Digits.size(), '0');
  Out += Digits;
}

// Only Text is lowered, so Token must be given in small letters.
bool StartsWithNoCase(std::string_view Text, size_t Pos, std::string_view Token) {
  if (Pos + Token.size() > Text.size()) return false;
  for (size_t K = 0; K < Token.size(); ++K) {
    if (std::tolower(static_cast<unsigned char>(Text[Pos + K])) != Token[K]) return false;
  }
  return true;
}

// Reads MinDigits to MaxDigits decimal digits at Pos.
bool ReadNumber(std::string_view Text, size_t& Pos, int MinDigits, int MaxDigits, int& Value,
                int* Digits = nullptr) {
  int Count = 0;
  Value = 0;
  // At most MaxDigits digits are taken, so Value cannot overflow for the widths used here.
  while (Pos < Text.size() && Count < MaxDigits && Text[Pos] >= '0' && Text[Pos] <= '9') {
    Value = Value * 10 + (Text[Pos] - '0');
    ++Pos;
    ++Count;
  }
  if (Digits != nullptr) *Digits = Count;
  // More digits than allowed is a malformed field, not a shorter one.
  if (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9') return false;
  return Count >= MinDigits;
}

}  // namespace

bool IsLeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int DaysInMonth(int Year, int Month) {
  static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12) return 0;
  return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

TDateTime TDateTime::Now() {
  timespec Ts{};
  clock_gettime(CLOCK_REALTIME, &Ts);
  tm Local{};
  const time_t Seconds = Ts.tv_sec;
  // localtime_r applies the local time zone, so Now is wall-clock time, unlike FromUnixMs.
  localtime_r(&Seconds, &Local);
  TDateTime Result;
  Result.Year = Local.tm_year + 1900;
  Result.Month = Local.tm_mon + 1;
  Result.Day = Local.tm_mday;
  Result.Hour = Local.tm_hour;
  Result.Minute = Local.tm_min;
  // A leap second is shown as the last second of its minute.
  Result.Second = Local.tm_sec > 59 ? 59 : Local.tm_sec;
  Result.MilliSecond = static_cast<int>(Ts.tv_nsec / 1000000);
  return Result;
}

// Ms = -1 gives Days -1 and Rest 86399999, that is 31-12-1969 23:59:59.999.
TDateTime TDateTime::FromUnixMs(int64_t Ms) {
  const int64_t Days = FloorDiv(Ms, 86400000);
  int64_t Rest = Ms - Days * 86400000;
  TDateTime Result;
  CivilFromDays(Days, Result.Year, Result.Month, Result.Day);
  Result.Hour = static_cast<int>(Rest / 3600000);
  Rest %= 3600000;
  Result.Minute = static_cast<int>(Rest / 60000);
  Rest %= 60000;
  Result.Second = static_cast<int>(Rest / 1000);
  Result.MilliSecond = static_cast<int>(Rest % 1000);
  return Result;
}

// Fields are not checked; an out-of-range hour or day still adds its count linearly.
int64_t TDateTime::ToUnixMs() const {
  return DaysFromCivil(Year, Month, Day) * 86400000 + int64_t{Hour} * 3600000 + int64_t{Minute} * 60000 +
         int64_t{Second} * 1000 + MilliSecond;
}

// Going through milliseconds carries overflow into the next minute, day, month or year.
TDateTime TDateTime::AddMilliSeconds(int64_t Ms) const { return FromUnixMs(ToUnixMs() + Ms); }

bool TDateTime::IsValid() const {
  return Year >= 1 && Year <= 9999 && Month >= 1 && Month <= 12 && Day >= 1 &&
         Day <= DaysInMonth(Year, Month) && Hour >= 0 && Hour <= 23 && Minute >= 0 && Minute <= 59 &&
         Second >= 0 && Second <= 59 && MilliSecond >= 0 && MilliSecond <= 999;
}

int TDateTime::DayOfWeek() const {
  // 01-01-1970 was a Thursday (4).
  const int64_t Days = DaysFromCivil(Year, Month, Day);
  // Offset 3 makes day 0 (a Thursday) give 4; the extra +7 keeps the result positive for days
  // before 1970.
  return static_cast<int>(((Days + 3) % 7 + 7) % 7) + 1;
}

namespace {

// The Thursday of the ISO week holding the date decides the week's year and number.
void IsoWeekOf(const TDateTime& Value, int& Week, int& WeekYear) {
  const int64_t Days = DaysFromCivil(Value.Year, Value.Month, Value.Day);
  // Moves to the Thursday of the same Monday-based week. Example: 01-01-2021 is a Friday (5), so
  // the Thursday is 31-12-2020, week year 2020, and (365 / 7) + 1 = week 53.
  const int64_t Thursday = Days - Value.DayOfWeek() + 4;
  int Y = 0, M = 0, D = 0;
  CivilFromDays(Thursday, Y, M, D);
  WeekYear = Y;
  Week = static_cast<int>((Thursday - DaysFromCivil(Y, 1, 1)) / 7) + 1;
}

}  // namespace

int TDateTime::IsoWeek() const {
  int Week = 0, WeekYear = 0;
  IsoWeekOf(*this, Week, WeekYear);
  return Week;
}

int TDateTime::IsoWeekYear() const {
  int Week = 0, WeekYear = 0;
  IsoWeekOf(*this, Week, WeekYear);
  return WeekYear;
}

std::string FormatDateTime(std::string_view Pattern, const TDateTime& Value) {
  std::string Out;
  Out.reserve(Pattern.size() + 8);
  // True right after an hh token, so that a following mm means minutes.
  bool AfterHour = false;
  size_t Pos = 0;
  while (Pos < Pattern.size()) {
    // Longer tokens are tried first, so "yyyy" is never read as two "yy".
    if (StartsWithNoCase(Pattern, Pos, "yyyy")) {
      AppendNumber(Out, Value.Year, 4), Pos += 4, AfterHour = false;
    } else if (StartsWithNoCase(Pattern, Pos, "yy")) {
      AppendNumber(Out, ((Value.Year % 100) + 100) % 100, 2), Pos += 2, AfterHour = false;
    } else if (StartsWithNoCase(Pattern, Pos, "zzz")) {
      AppendNumber(Out, Value.MilliSecond, 3), Pos += 3, AfterHour = false;
    } else if (StartsWithNoCase(Pattern, Pos, "dd")) {
      AppendNumber(Out, Value.Day, 2), Pos += 2, AfterHour = false;
    } else if (StartsWithNoCase(Pattern, Pos, "mm")) {
      AppendNumber(Out, AfterHour ? Value.Minute : Value.Month, 2), Pos += 2, AfterHour = false;
    } else if (StartsWithNoCase(Pattern, Pos, "hh")) {
      AppendNumber(Out, Value.Hour, 2), Pos += 2, AfterHour = true;
    } else if (StartsWithNoCase(Pattern, Pos, "nn")) {
      AppendNumber(Out, Value.Minute, 2), Pos += 2, AfterHour = false;
    } else if (StartsWithNoCase(Pattern, Pos, "ss")) {
      AppendNumber(Out, Value.Second, 2), Pos += 2, AfterHour = false;
    } else {
      // A letter that is no token ends the hour context; punctuation such as ':' keeps it, so
      // "hh:mm" shows the minute and "dd-mm" the month.
      if (std::isalpha(static_cast<unsigned char>(Pattern[Pos]))) AfterHour = false;
      Out += Pattern[Pos++];
    }
  }
  return Out;
}

namespace {

std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.front()))) Text.remove_prefix(1);
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.back()))) Text.remove_suffix(1);
  return Text;
}

// The optional " hh:nn[:ss[(.|:)fraction]]" after a date. LongFractions: the fraction after '.' may have any
// number of digits (only the first three count); otherwise one to three.
bool ParseTimePart(std::string_view Text, size_t& Pos, TDateTime& Result, bool LongFractions) {
  if (Pos == Text.size()) return true;
  // A single 'T' or any number of spaces separates date and time.
  if (Text[Pos] == 'T') {
    ++Pos;
  } else if (Text[Pos] == ' ') {
    while (Pos < Text.size() && Text[Pos] == ' ') ++Pos;
  } else {
    return false;
  }
  if (!ReadNumber(Text, Pos, 1, 2, Result.Hour) || Pos >= Text.size() || Text[Pos] != ':') return false;
  ++Pos;
  if (!ReadNumber(Text, Pos, 1, 2, Result.Minute)) return false;
  if (Pos == Text.size()) return true;
  if (Text[Pos] != ':') return false;
  ++Pos;
  if (!ReadNumber(Text, Pos, 1, 2, Result.Second)) return false;
  if (Pos == Text.size()) return true;
  const char Separator = Text[Pos++];
  // Digits past the third are read and ignored: ".123456" gives 123 ms, ".05" gives 50 ms.
  if (Separator == '.' && LongFractions) {
    int Digits = 0;
    Result.MilliSecond = 0;
    for (; Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9'; ++Pos, ++Digits) {
      if (Digits < 3) Result.MilliSecond = Result.MilliSecond * 10 + (Text[Pos] - '0');
    }
    if (Digits == 0) return false;
    for (; Digits < 3; ++Digits) Result.MilliSecond *= 10;
    return true;
  }
  int Digits = 0;
  // After ':' the digits are a plain count (":5" is 5 ms); after '.' they are scaled below (".5"
  // is 500 ms).
  if ((Separator != ':' && Separator != '.') || !ReadNumber(Text, Pos, 1, 3, Result.MilliSecond, &Digits)) {
    return false;
  }
  if (Separator == '.') {
    for (; Digits < 3; ++Digits) Result.MilliSecond *= 10;
  }
  return true;
}

TDateTime Midnight() {
  TDateTime Result;
  // A text without time part gives 00:00:00.000.
  Result.Hour = Result.Minute = Result.Second = Result.MilliSecond = 0;
  return Result;
}

}  // namespace

bool TryParseDateTimeDMY(std::string_view Text, TDateTime& Value) {
  Text = TrimBlanks(Text);
  TDateTime Result = Midnight();
  size_t Pos = 0;
  if (!ReadNumber(Text, Pos, 1, 2, Result.Day) || Pos >= Text.size()) return false;
  const char Separator = Text[Pos++];
  if (Separator != '-' && Separator != '/' && Separator != '.') return false;
  // The second separator must match the first, so "01-02/2020" is rejected.
  if (!ReadNumber(Text, Pos, 1, 2, Result.Month) || Pos >= Text.size() || Text[Pos] != Separator)
    return false;
  ++Pos;
  // Exactly four digits, so "1-2-20" fails and so does a five-digit year.
  if (!ReadNumber(Text, Pos, 4, 4, Result.Year)) return false;
  // Trailing text fails the parse; IsValid rejects dates such as 31-02.
  if (!ParseTimePart(Text, Pos, Result, false) || Pos != Text.size() || !Result.IsValid()) return false;
  Value = Result;
  return true;
}

bool TryParseDateTimeYMD(std::string_view Text, TDateTime& Value) {
  Text = TrimBlanks(Text);
  TDateTime Result = Midnight();
  size_t Pos = 0;
  // The year must be exactly four digits and followed by '-'.
  if (!ReadNumber(Text, Pos, 4, 4, Result.Year) || Pos >= Text.size() || Text[Pos] != '-') return false;
  ++Pos;
  if (!ReadNumber(Text, Pos, 1, 2, Result.Month) || Pos >= Text.size() || Text[Pos] != '-') return false;
  ++Pos;
  if (!ReadNumber(Text, Pos, 1, 2, Result.Day)) return false;
  // Long fractions are allowed here, so database stamps with microseconds parse, rounded down to
  // the millisecond.
  if (!ParseTimePart(Text, Pos, Result, true) || Pos != Text.size() || !Result.IsValid()) return false;
  Value = Result;
  return true;
}
