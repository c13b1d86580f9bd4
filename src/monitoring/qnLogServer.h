// Forwarding of log messages to a syslog server (RFC 5424 over UDP or TCP), switched on per machine by the
// section [Quillon\lmSysLog] of the machine-wide settings file: "host", "port" and "tcp".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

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

// Sends messages to one syslog server. Every network wait is bounded: a server that accepts and then stops
// reading costs at most TimeoutMs per message and per connection attempt.
//
// Thread safety: none; one thread sends (the forwarder's own). SetAbortFlag lets another thread cut a wait
// short.
class TSysLogClient {
 public:
  static constexpr int DefaultTimeoutMs = 2000;

  TSysLogClient() = default;
  ~TSysLogClient();
  TSysLogClient(const TSysLogClient&) = delete;
  TSysLogClient& operator=(const TSysLogClient&) = delete;

  // Resolves Host (IPv4) and prepares a UDP socket, or with TCP connects; false when that failed (sends
  // then fail until Reconnect succeeds).
  bool ConnectToHost(const std::string& Host, uint16_t Port, bool TCP);
  // TCP: connects again to the address ConnectToHost resolved; true at once when connected.
  bool Reconnect();
  bool Connected() const { return FSocket >= 0; }
  // Sends the syslog form of Message (or its bare text); false when it was not sent completely within the
  // time limit. A TCP connection that took part of a message is closed: the rest would garble the stream.
  bool WriteToServer(const TSysLogMessage& Message, bool ConvertToSysLog = true);
  void SetTimeout(int TimeoutMs) { FTimeoutMs = TimeoutMs; }
  // While *Flag is true, waits end at once (checked every few milliseconds).
  void SetAbortFlag(const std::atomic<bool>* Flag) { FAbort = Flag; }
  std::string Target() const;

 private:
  // Waits until the socket is ready for Events or the deadline passes; false on time-out, error or abort.
  bool WaitFor(short Events, std::chrono::steady_clock::time_point Deadline) const;
  void Close();

  int FSocket = -1;
  bool FTCP = false;
  bool FResolved = false;
  uint32_t FHost = 0;  // network byte order
  uint16_t FPort = 0;
  int FTimeoutMs = DefaultTimeoutMs;
  const std::atomic<bool>* FAbort = nullptr;
};

// The forwarder a log calls for every message it writes. Forward only queues the message (a bounded queue;
// what does not fit is dropped and counted), so that neither the log's writer nor anyone who logs ever waits
// for the network; a thread of its own sends. When the server cannot be reached or stops reading, messages
// are dropped and counted, the log says once that forwarding is interrupted, and a new connection is tried
// every RetryMs; the log says when it works again and how many messages were lost.
//
// Thread safety: Forward and Dropped from any thread; FLock guards the queue and the stop request. The
// client belongs to the sending thread.
class TSysLogForwarder : public ILogForwarder {
 public:
  static constexpr size_t DefaultMaxQueued = 10000;
  static constexpr int DefaultRetryMs = 10000;

  explicit TSysLogForwarder(std::unique_ptr<TSysLogClient> Client, size_t MaxQueued = DefaultMaxQueued,
                            int RetryMs = DefaultRetryMs);
  // Sends what is queued for at most a moment more, then stops the thread.
  ~TSysLogForwarder() override;
  void Forward(const TDateTime& TimeStamp, TInfoLevel Level, const std::string& Msg) override;
  // Messages that never reached the server.
  uint64_t Dropped() const { return FDropped.load(); }

 private:
  struct TItem {
    TDateTime TimeStamp;
    TInfoLevel Level;
    std::string Msg;
  };
  void Run();
  bool Send(const TItem& Item);

  const size_t FMaxQueued;
  const int FRetryMs;
  std::unique_ptr<TSysLogClient> FClient;  // the sending thread's
  TSysLogMessage FTemplate;                // host, program and process, taken once
  std::atomic<uint64_t> FDropped{0};
  std::atomic<bool> FAbort{false};
  TMutex FLock;
  std::condition_variable FWake;
  std::deque<TItem> FQueue GUARDED_BY(FLock);
  bool FStop GUARDED_BY(FLock) = false;
  std::thread FThread;
};

// The forwarder the machine's settings ask for, or null when they ask for none (no section, no host, or a
// port that is not a number).
std::shared_ptr<ILogForwarder> CreateSysLogForwarder();
// Gives the shared log the forwarder the settings ask for; false when they ask for none.
bool InstallSysLogForwarding();
