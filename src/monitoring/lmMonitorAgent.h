// The monitor agent: reports a program's identity, state and heartbeat to the monitor service on the same
// machine, over the packet protocol on the loopback interface.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lmMonitorCommon.h"
#include "lmTimerThread.h"
#include "qnThreadSafety.h"
#include "qnThreads.h"

class TXMLClient;
class TXMLPacket;
class TMonitorAgent;

// A queued message; each makes one packet.
class TMonitorMsgBase {
 public:
  virtual ~TMonitorMsgBase() = default;
  virtual std::unique_ptr<TXMLPacket> CreatePacket() const = 0;
};

// Packet type "alert", the text as its subtype.
class TMonitorAlert : public TMonitorMsgBase {
 public:
  explicit TMonitorAlert(std::string Msg) : FMsg(std::move(Msg)) {}
  std::unique_ptr<TXMLPacket> CreatePacket() const override;

 private:
  std::string FMsg;
};

// Packet type "status" holding one element named like the identifier, the value as its text.
class TMonitorStatus : public TMonitorMsgBase {
 public:
  TMonitorStatus(std::string Identifier, std::string Value)
      : FIdentifier(std::move(Identifier)), FValue(std::move(Value)) {}
  std::unique_ptr<TXMLPacket> CreatePacket() const override;
  virtual std::unique_ptr<TMonitorStatus> Clone() const;
  // The entry of the agent's status table this value belongs to.
  virtual std::string Key() const { return FIdentifier; }

  const std::string& Identifier() const { return FIdentifier; }
  const std::string& Value() const { return FValue; }

 protected:
  std::string FIdentifier;
  std::string FValue;
};

// One row of a status table: the identifier's element holds one child per index besides its value.
class TMonitorElementStatus : public TMonitorStatus {
 public:
  TMonitorElementStatus(std::string Identifier, TMonitorTableIndices Indices, std::string Value)
      : TMonitorStatus(std::move(Identifier), std::move(Value)), FIndices(std::move(Indices)) {}
  std::unique_ptr<TXMLPacket> CreatePacket() const override;
  std::unique_ptr<TMonitorStatus> Clone() const override;
  std::string Key() const override { return MonitorTableKey(FIdentifier, FIndices); }

 protected:
  TMonitorTableIndices FIndices;
};

// Announces that a table row is gone: the row's packet with removal="1" on the root.
class TMonitorElementRemoval : public TMonitorElementStatus {
 public:
  using TMonitorElementStatus::TMonitorElementStatus;
  std::unique_ptr<TXMLPacket> CreatePacket() const override;
  std::unique_ptr<TMonitorStatus> Clone() const override;
};

// Watches one part of a program; a watchdog that reports a critical error makes a running program report
// itself as critical. The program keeps the watchdog alive while it is registered.
class TMonitorWatchdogBase {
 public:
  TMonitorWatchdogBase(std::string TrapIdentifier, std::string StateIdentifier, std::string DetailsIdentifier)
      : FTrapIdentifier(std::move(TrapIdentifier)),
        FStateIdentifier(std::move(StateIdentifier)),
        FDetailsIdentifier(std::move(DetailsIdentifier)) {}
  virtual ~TMonitorWatchdogBase() = default;

  virtual std::string GetState() = 0;
  virtual std::string GetStateDetails() = 0;
  virtual bool GetCriticalError() { return false; }

  const std::string& TrapIdentifier() const { return FTrapIdentifier; }
  const std::string& StateIdentifier() const { return FStateIdentifier; }
  const std::string& DetailsIdentifier() const { return FDetailsIdentifier; }

 protected:
  friend class TMonitorAgent;
  std::string FTrapIdentifier;
  std::string FStateIdentifier;
  std::string FDetailsIdentifier;
  TMonitorAgent* FAgent = nullptr;  // set while registered
};

// An exception handler that reports through the agent once attached.
class IMonitorExceptionSource {
 public:
  virtual ~IMonitorExceptionSource() = default;
  virtual void AttachAgent(TMonitorAgent* Agent) = 0;
  virtual void DetachAgent() = 0;
};

// Keeps a table of named status values, sends each change to the monitor service, keeps the connection
// alive with a heartbeat, logs in with a challenge-response exchange, re-sends the whole table after a
// reconnection and queues what it cannot send yet (at most MaxPendingMessages while there is no service).
//
// Thread safety: any thread may report (AddStatus, AddAlert, ReportAppStatus, ...). The agent thread alone
// sends queued messages and removes them from the queue; the heartbeat thread only reports the heartbeat;
// packets from the service arrive on the connection's processing thread. FLock guards the queue, the table,
// the connection flags and the exception state; FWatchdogLock guards the watchdogs and is never held while
// taking FLock. Destroy the agent on a thread of the program, never on one of its own.
class TMonitorAgent {
 public:
  static constexpr size_t MaxPendingMessages = 4096;
  // Exceptions closer together than this are folded into one report.
  static constexpr int ExceptionReportGapMs = 500;

  // Arguments are the program's own (without its name); they choose the service's port and the heartbeat.
  explicit TMonitorAgent(std::vector<std::string> Arguments);
  TMonitorAgent();
  ~TMonitorAgent();
  TMonitorAgent(const TMonitorAgent&) = delete;
  TMonitorAgent& operator=(const TMonitorAgent&) = delete;

  // Reports who the program is and lasInitializing, then starts the heartbeat (and so the connection).
  void Init(const std::string& AppTitle, TLumoraAppTypes AppTypes = 0,
            IMonitorExceptionSource* AttachToExceptionHandler = nullptr);
  // Reports "lmAppStatus" (lasRunning as lasCriticalError while a watchdog reports a critical error) and the
  // alert "lmAppStatusEvent".
  void ReportAppStatus(TLumoraAppStatus AppStatus);

  // Queue the value when it is new or differs from the one last reported under that identifier.
  void AddStatus(const std::string& Identifier, const std::string& Value);
  void AddStatus(const std::string& Identifier, const char* Value) { AddStatus(Identifier, std::string(Value)); }
  void AddStatus(const std::string& Identifier, int64_t Value) { AddStatus(Identifier, std::to_string(Value)); }
  void AddStatus(const std::string& Identifier, int Value) { AddStatus(Identifier, int64_t{Value}); }
  // One "1" or "0" per element.
  void AddStatus(const std::string& Identifier, const std::vector<bool>& Values);
  // The same for one row of a status table.
  void AddStatus(const std::string& Identifier, const TMonitorTableIndices& Indices, const std::string& Value);
  void AddStatus(const std::string& Identifier, const TMonitorTableIndices& Indices, const char* Value) {
    AddStatus(Identifier, Indices, std::string(Value));
  }
  void AddStatus(const std::string& Identifier, const TMonitorTableIndices& Indices, int64_t Value) {
    AddStatus(Identifier, Indices, std::to_string(Value));
  }
  void AddStatus(const std::string& Identifier, const TMonitorTableIndices& Indices, int Value) {
    AddStatus(Identifier, Indices, int64_t{Value});
  }
  void AddStatus(const std::string& Identifier, const TMonitorTableIndices& Indices, bool Value) {
    AddStatus(Identifier, Indices, std::string(Value ? "1" : "0"));
  }
  // Forgets the row and announces its removal, when it was known.
  void RemoveStatus(const std::string& Identifier, const TMonitorTableIndices& Indices);
  void AddAlert(const std::string& AlertMsg);
  // The value last reported under a status key (an identifier or a MonitorTableKey); false when none.
  bool GetStatus(const std::string& Key, std::string& Value);

  // False (and a log line) when a watchdog with the same trap or state identifier is registered already.
  bool RegisterWatchdog(TMonitorWatchdogBase& Watchdog);
  // False (and a log line) when the watchdog was not registered.
  bool DeregisterWatchdog(TMonitorWatchdogBase& Watchdog);

  // Called by the attached exception handler: sends "lmAppLastException" and "lmAppExceptionEvent", at most
  // once per ExceptionReportGapMs. A description that comes sooner replaces any held one; the agent thread
  // sends it on its first run after the gap (the next change or heartbeat).
  void ReportException(const std::string& Description);

  // For the program and its tests.
  const std::string& Application() const { return FApplication; }
  int HeartbeatPeriod() const { return FHeartbeatPeriod; }
  uint16_t ServerPort();
  bool Connected() const;
  bool Validated();
  std::string ServiceVersion();
  size_t PendingCount();
  // Waits up to TimeoutMs for the queue to empty while connected; true when it did.
  bool Flush(int TimeoutMs);

 private:
  void Queue(std::unique_ptr<TMonitorMsgBase> Msg) REQUIRES(FLock);
  void QueueStatus(std::unique_ptr<TMonitorStatus> Status);
  void EnsureConnection();
  void AgentRun();
  void HeartbeatTick();
  void SendHeldException();
  bool AnyCriticalWatchdog();
  // Connection events.
  void ClientConnected();
  void ClientConnectFailed();
  void ClientDisconnected();
  void ClientReconnect();
  void PacketReceived(TXMLClient& Client, TXMLPacket& Packet);

  const std::vector<std::string> FArguments;
  const std::string FApplication;
  const int FHeartbeatPeriod;
  const int64_t FTicksAtStart;

  mutable TMutex FLock;
  TLumoraAppTypes FAppTypes GUARDED_BY(FLock) = 0;
  std::deque<std::unique_ptr<TMonitorMsgBase>> FPendingMsgs GUARDED_BY(FLock);
  std::map<std::string, std::unique_ptr<TMonitorStatus>> FStatuses GUARDED_BY(FLock);
  uint16_t FServerPort GUARDED_BY(FLock) = 0;
  bool FConnecting GUARDED_BY(FLock) = false;
  bool FValidated GUARDED_BY(FLock) = false;
  std::string FServiceVersion GUARDED_BY(FLock);
  TLumoraAppStatus FLastReportedAppStatus GUARDED_BY(FLock) = lasOffline;
  std::string FLastException GUARDED_BY(FLock);  // held, not yet sent
  int64_t FTicksAtLastException GUARDED_BY(FLock) = 0;
  IMonitorExceptionSource* FAttachToExceptionHandler GUARDED_BY(FLock) = nullptr;

  TMutex FWatchdogLock;
  std::vector<TMonitorWatchdogBase*> FWatchdogs GUARDED_BY(FWatchdogLock);

  // Made in the constructor, ended in the destructor; the objects themselves are thread-safe.
  std::shared_ptr<TXMLClient> FClient;
  std::unique_ptr<TSignalThread> FAgentThread;
  std::unique_ptr<TTimerThread> FHeartbeatThread;
};

// The agent of this process, or null before the program made one. The program owns it.
TMonitorAgent* MonitorAgent();
void SetMonitorAgent(TMonitorAgent* Agent);
