// What the monitor agent and the monitor service both know: the application states, the table indexes of
// status rows, the protocol version, where the service listens and how a login is answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Sent as their ordinals; the service and its operators read the numbers.
enum TLumoraAppStatus { lasOffline, lasInitializing, lasRunning, lasTerminating, lasCriticalError };

enum TLumoraAppType { latEngine, latGateway };
// A set of TLumoraAppType: bit (1 << type).
using TLumoraAppTypes = uint32_t;
constexpr TLumoraAppTypes AppTypeSet(TLumoraAppType Type) { return TLumoraAppTypes{1} << Type; }

// The version of the exchange between agent and service; an agent logs in only to a service that speaks it.
constexpr int MonitorProtocolVersion = 1;
// Where the service listens unless the settings or the program's arguments say otherwise.
constexpr uint16_t DefaultMonitorPort = 9875;
constexpr int DefaultMonitorHeartbeatMs = 5000;

// One index of a row of a status table, for example "channel" = "3".
struct TMonitorTableIndex {
  std::string Identifier;
  std::string Value;

  TMonitorTableIndex() = default;
  TMonitorTableIndex(std::string AIdentifier, std::string AValue)
      : Identifier(std::move(AIdentifier)), Value(std::move(AValue)) {}
  TMonitorTableIndex(std::string AIdentifier, int64_t AValue)
      : Identifier(std::move(AIdentifier)), Value(std::to_string(AValue)) {}
  bool operator==(const TMonitorTableIndex& Other) const = default;
};
using TMonitorTableIndices = std::vector<TMonitorTableIndex>;

// The key of a table row in the agent's status table: Identifier[idx1:val1, idx2:val2].
std::string MonitorTableKey(const std::string& Identifier, const TMonitorTableIndices& Indices);

// The port of the monitor service: the number after the last colon of the last argument that starts with
// "MONITORPORT:" (any letter case; DefaultMonitorPort when it is not a number); without one, "ServerPort" of
// [Quillon\lmMonitor] in the machine-wide settings when it is a number; else DefaultMonitorPort.
uint16_t MonitorServicePort(const std::vector<std::string>& Arguments);
// The heartbeat period in milliseconds from the last "MONITORHEARTBEAT:" argument (any letter case);
// DefaultMonitorHeartbeatMs when absent, not a number or not positive.
int MonitorHeartbeatPeriod(const std::vector<std::string>& Arguments);

// The answer to a service's login challenge: MD5 of the UTF-16LE bytes of the monitor key followed by the
// challenge UID, 32 upper-case hexadecimal digits.
std::string MonitorLoginAnswer(const std::string& UID);
