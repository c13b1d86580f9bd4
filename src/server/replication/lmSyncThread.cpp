/*
 * Runs replication passes on one thread that waits on an auto-reset event. The event is set by a
 * timer thread (at most every StartupTickMs during the start-up delay, then every PassIntervalMs)
 * or directly by StartSync. Each pass reads the enabled SYNCSERVERS rows into TSyncTarget values
 * and runs a TSyncSender for each one in name order. It then schedules the next wake for the
 * earliest item owed to any server. FTickLock keeps moves of the timer in order, and FActive holds
 * the open connection so that StopSync can cut it off from another thread.
 */
#include "lmSyncThread.h"

#include <algorithm>
#include <vector>

#include "lmDBConnection.h"
#include "lmExceptionTrace.h"
#include "lmSyncSender.h"
#include "lmSyncStatus.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnXMLClientServer.h"

namespace {

// 10 s during the start-up delay, 120 s afterwards.
constexpr int32_t StartupTickMs = 10000;
constexpr int32_t PassIntervalMs = 120000;

}  // namespace

TSyncThread::TSyncThread(TVidarcServer& Server, TSyncStatus& Status, int StartupDelaySeconds,
                         int RetryGapSeconds)
    : TqnThread("SyncThread"),
      FServer(Server),
      FStatus(Status),
      FStartupTime(std::chrono::steady_clock::now()),
      FStartupDelayMs(std::max(StartupDelaySeconds, 0) * 1000),
      FRetryGapSeconds(std::max(RetryGapSeconds, 1)) {
  FTimer = std::make_unique<TTimerThread>("SyncTimer");
  FTimer->SetOnTimer([this] { OnTimer(); });
  Start();
  FTimer->Start();
  // A shortened delay is also looked at sooner, so that the first pass follows it closely.
  TLockGuard Guard(FTickLock);
  // For example, a 250 s delay gives 250,050 ms, clamped to 10,000; a delay of 0 gives 50, raised
  // to 100 ms; a 5 s delay gives 5,050 ms.
  PlanTick(std::clamp(FStartupDelayMs + 50, 100, StartupTickMs));
}

TSyncThread::~TSyncThread() {
  StopSync();
  FTimer->Shutdown();
}

void TSyncThread::StartSync(int DelayMs) {
  if (Terminated()) return;
  if (DelayMs <= 0) {
    // An immediate pass only sets the event and leaves the planned tick as it is.
    FEvent.Set();
    return;
  }
  TLockGuard Guard(FTickLock);
  const auto Due = std::chrono::steady_clock::now() + std::chrono::milliseconds(DelayMs);
  // A tick still in the future and due no later than the request is kept. For example, with a tick
  // due in 30 s, a request for 60 s changes nothing, while a request for 10 s moves the tick. A
  // tick that has already passed is always replaced.
  if (FNextTick > std::chrono::steady_clock::now() && FNextTick <= Due) return;
  PlanTick(DelayMs);
}

void TSyncThread::PlanTick(int32_t DelayMs) {
  FNextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(DelayMs);
  FTimer->ResetTimer(DelayMs, false);
}

void TSyncThread::StopSync() {
  // The timer is cancelled first so it cannot wake the thread again. Terminate sets the event
  // through TerminatedSet, and closing the open connection makes a blocked transfer return before
  // WaitFor.
  FTimer->Cancel();
  Terminate();  // wakes the thread
  {
    TLockGuard Guard(FActiveLock);
    if (FActive) FActive->Close();
  }
  WaitFor();
}

void TSyncThread::OnTimer() {
  FEvent.Set();
  // During the start-up delay the short period keeps running, so the end of the delay is noticed
  // within one tick.
  const bool Starting = FStartupDelay.load();
  TLockGuard Guard(FTickLock);
  PlanTick(Starting ? std::clamp(FStartupDelayMs + 50, 100, StartupTickMs) : PassIntervalMs);
}

void TSyncThread::Execute() {
  while (!Terminated()) {
    // Several Sets before the thread wakes collapse into a single pass.
    FEvent.Wait();
    if (Terminated()) break;
    // The delay is counted from construction; the first wake after it ends clears the flag once
    // and logs it.
    if (FStartupDelay.load() && std::chrono::steady_clock::now() - FStartupTime >=
                                    std::chrono::milliseconds(FStartupDelayMs)) {
      LogMsg("Server syncing process started");
      FStartupDelay.store(false);
    }
    if (!FStartupDelay.load()) SyncAllServers();
  }
}

void TSyncThread::SetActive(const std::shared_ptr<TXMLClient>& Connection) {
  TLockGuard Guard(FActiveLock);
  FActive = Connection;
  // A stop that came before the connection existed still ends it.
  if (FActive && Terminated()) FActive->Close();
}

void TSyncThread::SyncAllServers() {
  try {
    std::vector<TSyncTarget> Targets;
    const TServerTLSSettings TLS = LoadServerTLSSettings();
    {
      auto Conn = TConnectionManager::OpenConnection();
      // The database connection is released at the end of this block, before any sender runs, so
      // it is not held during long transfers.
      Conn->SetReadOnly(true);
      TQuery& Q = Conn->ExecuteQ("SELECT * FROM syncservers ORDER BY name");
      for (; !Q.Eof(); Q.Next()) {
        if (Q.FieldByName("ENABLED").AsInteger() <= 0) continue;
        TSyncTarget Target;
        Target.ID = Q.FieldByName("ID").AsInt64();
        Target.RetryGapSeconds = FRetryGapSeconds;
        Target.Name = Q.FieldByName("NAME").AsString();
        Target.Host = Q.FieldByName("HOST").AsString();
        Target.Login = Q.FieldByName("LOGIN").AsString();
        Target.Password = Q.FieldByName("PASSWORD").AsString();
        Target.Port = Q.FieldByName("PORT").AsInteger();
        Target.Projects = Q.FieldByName("SYNCPROJECTS").AsString();
        Target.SkipDeleted = Q.FieldByName("SKIPDELETED").AsInteger() > 0;
        Target.ContinueOnFail = Q.FieldByName("CONTINUEONFAIL").AsInteger() > 0;
        Target.UseTLS = Q.FieldByName("USETLS").AsInteger() > 0;
        Target.TLSFingerprint = Q.FieldByName("TLSFINGERPRINT").AsString();
        Target.TLSCAFile = TLS.CAFile;
        Target.TLSCertificateFile = TLS.SyncCertificateFile;
        Target.TLSPrivateKeyFile = TLS.SyncPrivateKeyFile;
        Targets.push_back(std::move(Target));
      }
    }
    int64_t NextRetry = 0;
    for (TSyncTarget& Target : Targets) {
      // A stop request takes effect between sync servers.
      if (Terminated()) break;
      // The name is copied because Target is moved into the sender.
      const std::string Name = Target.Name;
      TSyncSender Sender(
          FServer, FStatus, std::move(Target), [this] { return Terminated(); },
          [this](const std::shared_ptr<TXMLClient>& Connection) { SetActive(Connection); });
      Sender.ConnectSyncTarget();
      // Recorded after every pass, whether it succeeded or failed.
      FStatus.PassEnded(Name);
      // Keeps the earliest non-zero retry time across all servers; 0 means nothing is owed.
      if (Sender.NextRetry() > 0 && (NextRetry == 0 || Sender.NextRetry() < NextRetry))
        NextRetry = Sender.NextRetry();
    }
    // Items owed are tried again when their gap has passed, not only at the next regular pass.
    if (NextRetry > 0 && !Terminated()) {
      const int64_t Now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // For example, a retry 30 s away gives 30,000 ms, an overdue one gives 1,000 ms, and one 500
      // s away gives 120,000 ms. Going through StartSync means an earlier tick is never put off.
      StartSync(static_cast<int>(std::clamp<int64_t>(NextRetry - Now, 1, PassIntervalMs / 1000) * 1000));
    }
  } catch (const std::exception& E) {
    // The thread keeps running and waits for the next wake.
    FStatus.SetIdle();
    LogHandlerError("SyncAllServers", E);
  }
}
