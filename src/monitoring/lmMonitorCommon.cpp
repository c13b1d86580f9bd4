/*
 * Helpers shared by agent and service: the table key of a status row, the service port and
 * heartbeat period chosen from the program's arguments or the machine settings, and the answer to
 * the login challenge.
 */
#include "lmMonitorCommon.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "lmSecrets.h"
#include "qnHash.h"
#include "qnSettings.h"

namespace {

// The text after the last colon of the last argument that starts with Prefix (any letter case); false when
// no argument does.
bool LastSwitchValue(const std::vector<std::string>& Arguments, const char* Prefix, std::string& Value) {
  const size_t Length = std::strlen(Prefix);
  bool Found = false;
  for (const std::string& Arg : Arguments) {
    if (Arg.size() >= Length && ::strncasecmp(Arg.c_str(), Prefix, Length) == 0) {
      // The prefix itself ends in a colon, so a matching argument always contains one. Example:
      // "MonitorPort:9000" then "MONITORPORT:9100" give "9100", the last match.
      Value = Arg.substr(Arg.rfind(':') + 1);
      Found = true;
    }
  }
  return Found;
}

// A whole decimal number within [Min, Max]; false for anything else.
bool ParseNumber(const std::string& Text, int64_t Min, int64_t Max, int64_t& Value) {
  const char* End = Text.data() + Text.size();
  const auto [Stop, Error] = std::from_chars(Text.data(), End, Value);
  // The whole text must be the number: "123x", "+5" and "" are refused, as are values outside
  // [Min, Max].
  return !Text.empty() && Error == std::errc() && Stop == End && Value >= Min && Value <= Max;
}

}  // namespace

std::string MonitorTableKey(const std::string& Identifier, const TMonitorTableIndices& Indices) {
  std::string Key = Identifier + "[";
  // Example: identifier "lmChan" with channel = "3" and side = "A" gives "lmChan[channel:3,
  // side:A]"; no indices give "lmChan[]".
  for (size_t I = 0; I < Indices.size(); ++I) {
    if (I > 0) Key += ", ";
    Key += Indices[I].Identifier + ":" + Indices[I].Value;
  }
  return Key + "]";
}

uint16_t MonitorServicePort(const std::vector<std::string>& Arguments) {
  std::string Text;
  int64_t Port = 0;
  if (LastSwitchValue(Arguments, "MONITORPORT:", Text))
    return ParseNumber(Text, 1, 65535, Port) ? static_cast<uint16_t>(Port) : DefaultMonitorPort;
  TSettingsFile Settings(TSettingsFile::MachinePath());
  if (Settings.Load() && ParseNumber(Settings.ReadString("Quillon\\lmMonitor", "ServerPort", ""), 1, 65535, Port))
    return static_cast<uint16_t>(Port);
  return DefaultMonitorPort;
}

int MonitorHeartbeatPeriod(const std::vector<std::string>& Arguments) {
  std::string Text;
  int64_t Period = 0;
  if (LastSwitchValue(Arguments, "MONITORHEARTBEAT:", Text) && ParseNumber(Text, 1, INT32_MAX, Period))
    return static_cast<int>(Period);
  return DefaultMonitorHeartbeatMs;
}

// The same function answers the challenge on both sides, so agent and service must share the
// monitor key.
std::string MonitorLoginAnswer(const std::string& UID) { return StringMD5(MonitorKey() + UID); }
