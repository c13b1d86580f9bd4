// The program's diagnostic log and the process-wide routines nearly every message goes through.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qnDateTime.h"
#include "qnLogCommon.h"
#include "qnStreams.h"

class TSettingsFile;

// Receives every message a log writes, before the log writes it (the syslog client plugs in here).
// Forward runs on the log's writer thread, one message at a time; it must not block for long and must not
// throw (an exception is swallowed and the message is still written).
class ILogForwarder {
 public:
  virtual ~ILogForwarder() = default;
  virtual void Forward(const TDateTime& TimeStamp, TInfoLevel Level, const std::string& Msg) = 0;
};

// One queued message. Attached data is copied when the message is built, so the caller's stream is free
// again as soon as Log returns.
struct TLogObject {
  TDateTime TimeStamp;  // local time the message was submitted; chooses the file
  std::string Msg;
  std::unique_ptr<TMemoryStream> Stream;  // attached data, or none
  bool Base64 = false;                    // write the attached data as Base64 text
  // Every message reaches the kernel before the writer thread waits for more work, so this changes nothing
  // here; syncing to the disk per line would cost more than the log may. The file is synced when closed.
  bool Flush = true;
  TInfoLevel InfoLevel = ilInfo;
  uint32_t Components = 1;
  std::string ID;  // empty: no repeat limit
  TLogFrequency Frequency;
};

// Called on the writer thread after each written message with its time stamp and its tagged text
// ("[ Info      ] text"), while FLock is held: it must not call back into the same log except Log/Submit.
using TLogEvent = std::function<void(const TDateTime& TimeStamp, const std::string& TaggedText)>;

// A log file written by a background thread of its own: one text file per day, week, month or size step in
// a folder, one CR LF line per message, old files pruned. The log level comes from the per-user settings
// file, section "Quillon\<BaseName>" ("LogLevelInfoLevel", "LogLevelComponents"); the last write time of
// each message ID is kept in "Quillon\<BaseName>\Log Times".
//
// Thread safety: Log, Flush, ReloadLogLevel and the setters may be called from any thread. Submitting never
// blocks and never fails visibly: a message that does not fit into the bounded queue is dropped. Only the
// writer thread touches the file, the folder, the filter state and the message times, so they need no lock;
// FQueueLock guards the queue, FLock guards the live cache, the OnLog handler and the forwarder. Messages of
// one thread are written in the order submitted. No member throws.
class TqnLogFile {
 public:
  static constexpr size_t DefaultMaxQueuedMessages = 100000;
  static constexpr size_t DefaultMaxQueuedBytes = 64 * 1024 * 1024;

  // Stores the settings, reads the log level and the message times from SettingsPath (empty: the per-user
  // settings file of BaseName) and starts the writer thread, named ThreadName (at most 15 characters are
  // kept). No file is opened until the first message is written. MaxFiles <= 0 switches pruning off;
  // MaxSize (bytes) only matters for lrSize, where <= 0 means one file without limit.
  TqnLogFile(const std::string& Path, const std::string& BaseName, const std::string& VersionString,
             TLogRotation LogRotation = lrDaily, int64_t MaxFiles = 31, int64_t MaxSize = 0,
             const std::string& ThreadName = "LogFile", const std::string& SettingsPath = {});
  // Writes everything queued, saves the message times, ends the thread and closes (and syncs) the file.
  ~TqnLogFile();
  TqnLogFile(const TqnLogFile&) = delete;
  TqnLogFile& operator=(const TqnLogFile&) = delete;

  // Returns once the writer thread takes messages (false when it could not be started: messages are dropped).
  bool WaitForStart();

  // Queues a text message stamped with the current local time.
  void Log(const std::string& Msg, bool Flush = true, TInfoLevel InfoLevel = ilInfo, uint32_t Components = 1,
           const std::string& ID = {}, const TLogFrequency& Frequency = {});
  // Queues a message with a copy of Stream from its position to its end, written as Base64 text when
  // ABase64Encode is set and Stream is a TMemoryStream. Stream's position is left at its end. More than
  // 16 MiB is not copied: a short note stands in its place.
  void Log(const std::string& Msg, TStream& Stream, bool ABase64Encode, TInfoLevel InfoLevel = ilInfo,
           uint32_t Components = 1, const std::string& ID = {}, const TLogFrequency& Frequency = {});
  // Queues a message whose attached data is Lines, each followed by CR LF.
  void Log(const std::string& Msg, const std::vector<std::string>& Lines, TInfoLevel InfoLevel = ilInfo,
           uint32_t Components = 1, const std::string& ID = {}, const TLogFrequency& Frequency = {});
  // Queues a prepared message as it is, time stamp included (tests use it to place messages in time).
  void Submit(std::unique_ptr<TLogObject> Message);
  // Debug-only messages: compiled in, never written.
  template <typename... TArgs>
  void DbgLog(TArgs&&...) {}

  // Blocks until everything queued before the call has been written to the kernel (not synced to the disk).
  // Returns at once on the writer thread itself and once the log is being destroyed.
  void Flush();
  // Asks the writer thread to read the log level from the settings file again (in queue order).
  void ReloadLogLevel();

  // Replaces the forwarder; shared ownership, so a forwarder being replaced stays alive until its running
  // Forward call returns. nullptr removes it.
  void SetForwarder(std::shared_ptr<ILogForwarder> Forwarder);
  std::shared_ptr<ILogForwarder> Forwarder();
  void SetOnLog(TLogEvent Handler);
  // Number of recent lines kept in the live cache (0: none).
  void SetLiveCacheCount(size_t Count);
  void SetUseLiveCache(bool Use);
  // Recent lines, oldest first, as "dd-mm-yy hh:nn:ss.zzz: [ Info      ] text".
  std::vector<std::string> LiveCache() const;
  // Also write each line to standard error.
  void SetUseDebugString(bool Use) { FUseDebugString = Use; }
  void SetExtension(const std::string& Extension);  // before the first message; default ".log"
  void SetQueueLimits(size_t MaxMessages, size_t MaxBytes);

  const std::string& Path() const { return FPath; }  // always ends with '/'
  const std::string& BaseName() const { return FBaseName; }
  const TDateTime& StartTime() const { return FStartTime; }
  // The level as the writer thread last read it (for diagnostics and tests; may be stale by one reload).
  TLogLevel LogLevel() const;
  // Messages dropped because the queue was full.
  uint64_t DroppedCount() const;

 private:
  enum TRequestKind { rkMessage, rkReload, rkFlush, rkStop };
  struct TRequest {
    TRequestKind Kind = rkMessage;
    std::unique_ptr<TLogObject> Message;
    uint64_t Ticket = 0;  // rkFlush: the ticket FDoneTicket reaches once written
  };

  void Execute();
  bool Enqueue(TRequest Request, size_t Bytes, bool Bounded);
  void Process(TLogObject& Message);
  bool PassesFilter(const TLogObject& Message);
  bool ChooseFile(const TDateTime& TimeStamp);
  void CloseFile();
  void Prune(const std::string& Keep);
  void WritePending();
  void ReadLogLevel();
  void LoadMessageTimes();
  void SaveMessageTimes();
  std::string FileNameFor(const TDateTime& TimeStamp) const;
  std::string SettingsSection() const;

  // Fixed after construction.
  std::string FPath;
  std::string FBaseName;
  std::string FVersionString;
  TDateTime FStartTime;
  std::string FExtension = ".log";
  TLogRotation FLogRotation;
  int64_t FMaxFiles;
  int64_t FMaxSize;
  std::string FThreadName;
  std::unique_ptr<TSettingsFile> FSettings;  // writer thread while it runs; constructor and destructor else

  // Writer thread only.
  std::string FCurrentFileName;  // name without folder and extension; empty: choose again
  int FFile = -1;
  int64_t FFileSize = 0;  // bytes in the file plus FPending
  std::string FPending;   // formatted bytes not yet handed to the kernel
  std::map<std::string, TDateTime> FMsgTimeDict;

  std::atomic<bool> FUseDebugString{false};
  std::atomic<uint64_t> FDropped{0};  // lock-free: a submitter must never wait for the writer

  mutable std::mutex FLock;  // guards the fields below; taken after FQueueLock is released, never with it
  TLogLevel FLogLevel;
  size_t FLiveCacheCount = 0;
  bool FUseLiveCache = true;
  std::deque<std::string> FLiveCache;
  TLogEvent FOnLog;
  std::shared_ptr<ILogForwarder> FForwarder;

  mutable std::mutex FQueueLock;  // guards the fields below
  std::condition_variable FQueueChanged;
  std::condition_variable FDone;
  std::deque<TRequest> FQueue;
  size_t FQueuedBytes = 0;
  size_t FMaxQueuedMessages = DefaultMaxQueuedMessages;
  size_t FMaxQueuedBytes = DefaultMaxQueuedBytes;
  uint64_t FNextTicket = 0;
  uint64_t FDoneTicket = 0;
  bool FStarted = false;
  bool FStopping = false;

  std::thread FThread;
};

// ---- Process-wide log (one per process). Every routine may be called from any thread.

// Creates the shared log and waits until it takes messages; false (and nothing done) if one is open already.
bool OpenLog(const std::string& Path, const std::string& BaseName, const std::string& VersionString,
             bool UseDebugString, int64_t MaxSize, int64_t MaxFiles, TLogRotation LogRotation);
// Queues Msg on the shared log with Flush on; does nothing when no shared log is open.
void LogMsg(const std::string& Msg, TInfoLevel InfoLevel = ilInfo, uint32_t Components = 1,
            const TLogFrequency& Frequency = {}, const std::string& ID = {});
// Queues Msg with a copy of Stream from its position to its end (as Base64 text when ABase64Encode is set).
void LogStream(const std::string& Msg, TStream& Stream, bool ABase64Encode,
               const TLogFrequency& Frequency = {}, const std::string& ID = {}, uint32_t Components = 1,
               TInfoLevel InfoLevel = ilInfo);
// Logs Msg + ": Success." / ": Failed (" + ErrorText + ")" / ": Failed" and returns Status.
bool LogResult(const std::string& Msg, bool Status, const std::string& ErrorText = {},
               const TLogFrequency& Frequency = {}, const std::string& ID = {}, uint32_t Components = 1,
               TInfoLevel InfoLevel = ilInfo);
// Blocks until everything queued on the shared log so far is written to the kernel; nothing when none is
// open.
void FlushLog();
// Gives the shared log a forwarder (null removes it); false when no shared log is open.
bool SetLogForwarder(std::shared_ptr<ILogForwarder> Forwarder);
// The shared log's forwarder, for the other logs of the process to copy their messages to the same place
// (null when there is none).
std::shared_ptr<ILogForwarder> LogForwarder();
// Ends and frees the shared log, writing everything queued first. Also runs at program exit.
void CloseLog();
