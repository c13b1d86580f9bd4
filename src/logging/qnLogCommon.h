// Types shared by the log file and whatever forwards its messages.
#pragma once

#include <cstdint>

// Severity of a message; the ordinals equal the syslog severities.
enum TInfoLevel { ilEmergency, ilAlert, ilCritical, ilError, ilWarning, ilNotice, ilInfo, ilDebug };

// The filter of a log: a message passes when its level is at most InfoLevel or its components share a bit.
struct TLogLevel {
  uint32_t Components = 0;
  TInfoLevel InfoLevel = ilInfo;
};

// A minimum repeat interval for messages that carry an ID; all zero means no limit.
struct TLogFrequency {
  uint16_t Years = 0, Months = 0, Weeks = 0, Days = 0, Hours = 0, Minutes = 0, Seconds = 0, MilliSeconds = 0;
  bool IsZero() const {
    return Years == 0 && Months == 0 && Weeks == 0 && Days == 0 && Hours == 0 && Minutes == 0 && Seconds == 0 &&
           MilliSeconds == 0;
  }
};

enum TLogRotation { lrNone, lrDaily, lrWeekly, lrMonthly, lrSize };
