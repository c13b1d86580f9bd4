// Forwarding of log messages to a syslog server (RFC 5424 over UDP or TCP), switched on per machine by the
// section [Quillon\lmSysLog] of the machine-wide settings file: "host", "port" and "tcp".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qnDateTime.h"
#include "qnLogCommon.h"
#include "qnLogFile.h"
#include "qnThreadSafety.h"

// One message in syslog form.
struct TSysLogMessage {
  int FFacility = 16;  // local0
  TInfoLevel FSeverity = ilInfo;
  int FVersion = 1;
  TDateTime FTimeStamp;  // local time, as the log stamps it
  std::string FHostName;
  std::string FProcessName;
  std::string FProccessID;
  std::string FMessageID = "-";
  std::string FMessage;

  // Host name, program name and process ID of this process.
  TSysLogMessage();
  // "<PRI>1 yyyy-mm-ddThh:mm:ss.zzzZ host app pid - - text", the time in UTC.
  std::string ToSysLog() const;
};

// Sends messages to one syslog server.
//
// Thread safety: none; the log's writer thread alone sends.
class TSysLogClient {
 public:
  TSysLogClient() = default;
  ~TSysLogClient();
  TSysLogClient(const TSysLogClient&) = delete;
  TSysLogClient& operator=(const TSysLogClient&) = delete;

  // Resolves Host (IPv4) and prepares a UDP socket, or with TCP connects; false when that failed (sends
  // then fail silently).
  bool ConnectToHost(const std::string& Host, uint16_t Port, bool TCP);
  // Sends the syslog form of Message (or its bare text); errors are ignored.
  void WriteToServer(const TSysLogMessage& Message, bool ConvertToSysLog = true);

 private:
  int FSocket = -1;
  bool FTCP = false;
  uint32_t FHost = 0;  // network byte order
  uint16_t FPort = 0;
};

// The forwarder a log calls for every message it writes.
class TSysLogForwarder : public ILogForwarder {
 public:
  explicit TSysLogForwarder(std::unique_ptr<TSysLogClient> Client) : FClient(std::move(Client)) {}
  void Forward(const TDateTime& TimeStamp, TInfoLevel Level, const std::string& Msg) override;

 private:
  TMutex FLock;  // the log calls from its writer thread; held so that a second log could share a client
  std::unique_ptr<TSysLogClient> FClient GUARDED_BY(FLock);
};

// The forwarder the machine's settings ask for, or null when they ask for none (no section, no host, or a
// port that is not a number).
std::shared_ptr<ILogForwarder> CreateSysLogForwarder();
// Gives the shared log the forwarder the settings ask for; false when they ask for none.
bool InstallSysLogForwarding();
