// Our monitor service: the other end of the monitor agents of the programs on this machine. It challenges
// each agent to log in, keeps the latest status values of every program and tells its owner about each change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lmMonitorCommon.h"
#include "qnThreadSafety.h"

class TXMLServer;
class TXMLClient;
class TXMLPacket;

// What the service knows of one program.
struct TMonitoredProgram {
  std::string Application;  // the agent's identifier: file name and process ID, "lmVidarc(1234)"
  std::vector<int> AppTypes;
  // Status values by key; table rows are keyed Identifier[index:value, ...].
  std::map<std::string, std::string> Statuses;
  bool Connected = false;
  int64_t LastSeenMs = 0;  // monotonic milliseconds of the last packet

  std::string Status(const std::string& Key) const;
};

// One thing an agent told the service, in the order it arrived on its connection.
struct TMonitorEvent {
  enum TKind { mekLogin, mekLoginRefused, mekStatus, mekRemoval, mekAlert, mekDisconnect };
  TKind Kind = mekStatus;
  std::string Application;  // empty before the connection has logged in
  std::string Key;          // status key, or the alert text
  std::string Value;
};

// Readable name of an application state number ("running"), the number itself when unknown.
std::string AppStatusText(const std::string& Number);

// Thread safety: Start and Stop belong to the owner's thread; Programs, Port and the accessors may be called
// from any thread. OnEvent is assigned before Start and runs on the connections' processing threads (events of
// one connection in arrival order), without FLock held. FLock guards the program table and the connection
// states.
class TMonitorService {
 public:
  explicit TMonitorService(std::string Version);
  ~TMonitorService();
  TMonitorService(const TMonitorService&) = delete;
  TMonitorService& operator=(const TMonitorService&) = delete;

  // Listens on the loopback address only: the agents are on this machine and nobody else has business here.
  // Port 0 takes any free port. False with LastError.
  bool Start(uint16_t Port);
  void Stop();
  uint16_t Port() const;
  std::string LastError() const;
  // The protocol version announced to agents (tests announce others to see agents refuse).
  void SetProtocolVersion(int Version) { FProtocolVersion = Version; }

  std::vector<TMonitoredProgram> Programs();
  std::function<void(const TMonitorEvent& Event)> OnEvent;

 private:
  struct TConnection {
    std::string UID;
    bool Validated = false;
    std::string Application;
    // Values that arrived before the login, applied to the program once it has logged in.
    std::vector<TMonitorEvent> Early;
  };

  void ClientConnected(TXMLClient& Client);
  void ClientDisconnected(TXMLClient& Client);
  std::unique_ptr<TXMLPacket> HandlePacket(TXMLClient& Client, TXMLPacket& Packet);
  std::unique_ptr<TXMLPacket> HandleLogin(TXMLClient& Client, TXMLPacket& Packet);
  std::unique_ptr<TXMLPacket> HandleQuery(TXMLClient& Client, TXMLPacket& Packet);
  void HandleStatus(TXMLClient& Client, TXMLPacket& Packet, bool Alert);
  // Applies Event to its program's record; the caller holds FLock.
  void Apply(const TMonitorEvent& Event) REQUIRES(FLock);
  void Notify(const std::vector<TMonitorEvent>& Events);

  const std::string FVersion;
  int FProtocolVersion = MonitorProtocolVersion;
  std::unique_ptr<TXMLServer> FServer;

  TMutex FLock;
  std::map<uint32_t, TConnection> FConnections GUARDED_BY(FLock);  // by connection number
  std::map<std::string, TMonitoredProgram> FPrograms GUARDED_BY(FLock);
};

// Asks the monitor service on Port of this machine for its programs (the request proves the monitor key as
// an agent's login does). False with Error when there is no service or it refused.
bool QueryMonitorService(uint16_t Port, std::vector<TMonitoredProgram>& Programs, std::string& Error);
