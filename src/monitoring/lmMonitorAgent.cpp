/*
 * Turns a program's reports into queued packets for the monitor service and sends them from a
 * background thread. Each AddStatus goes through QueueStatus, which keeps the latest value per key
 * in FStatuses, drops a value equal to the stored one, appends a message to FPendingMsgs and wakes
 * the agent thread. AgentRun starts a connection when none is wanted yet and sends from the front
 * of the queue, removing a message only after its send succeeded. Client events update FConnecting
 * and FValidated, and a disconnection queues the whole table again. The heartbeat thread, given
 * its period by Init, reports elapsed time and also retries the connection.
 */
#include "lmMonitorAgent.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "qnLogFile.h"
#include "qnTools.h"
#include "qnVersionInfo.h"
#include "qnXMLClientServer.h"

namespace {

// Process-wide pointer to the agent; atomic so any thread may read it while the program sets it,
// and it owns nothing.
std::atomic<TMonitorAgent*> ProcessAgent{nullptr};

// The packet of one status element: the value as the element's text, the indexes (if any) as its children.
std::unique_ptr<TXMLPacket> StatusPacket(const std::string& Identifier, const std::string& Value,
                                         const TMonitorTableIndices* Indices, bool Removal) {
  auto Packet = TXMLClient::CreatePacket("status");
  TXMLUnicode& Data = Packet->Data();
  // The flag is set on the root before the element is opened, so it is an attribute of the root,
  // which is where HandleStatus of the service looks for it.
  if (Removal) Data.AddAttrib("removal", "1");
  Data.CreateElement(Identifier, Value);
  if (Indices != nullptr) {
    // For Identifier "lmChan", value "ok" and one index channel = "3", the element lmChan gets the
    // text "ok" and one child channel with the text "3".
    for (const TMonitorTableIndex& Index : *Indices) Data.WriteElement(Index.Identifier, Index.Value);
  }
  Data.CloseElement();
  return Packet;
}

}  // namespace

TMonitorAgent* MonitorAgent() { return ProcessAgent.load(); }
void SetMonitorAgent(TMonitorAgent* Agent) { ProcessAgent.store(Agent); }

// ---- Messages

std::unique_ptr<TXMLPacket> TMonitorAlert::CreatePacket() const { return TXMLClient::CreatePacket("alert", FMsg); }

std::unique_ptr<TXMLPacket> TMonitorStatus::CreatePacket() const {
  return StatusPacket(FIdentifier, FValue, nullptr, false);
}

// The copy is what FStatuses keeps while the original goes to the queue, so table and queue never
// share an object.
std::unique_ptr<TMonitorStatus> TMonitorStatus::Clone() const {
  return std::make_unique<TMonitorStatus>(FIdentifier, FValue);
}

std::unique_ptr<TXMLPacket> TMonitorElementStatus::CreatePacket() const {
  return StatusPacket(FIdentifier, FValue, &FIndices, false);
}

// The indices are copied too, so the clone's Key is the same MonitorTableKey as the original's.
std::unique_ptr<TMonitorStatus> TMonitorElementStatus::Clone() const {
  return std::make_unique<TMonitorElementStatus>(FIdentifier, FIndices, FValue);
}

std::unique_ptr<TXMLPacket> TMonitorElementRemoval::CreatePacket() const {
  return StatusPacket(FIdentifier, FValue, &FIndices, true);
}

std::unique_ptr<TMonitorStatus> TMonitorElementRemoval::Clone() const {
  // A cloned removal stays a removal and still sets removal="1" on its packet.
  return std::make_unique<TMonitorElementRemoval>(FIdentifier, FIndices, FValue);
}

// ---- The agent

TMonitorAgent::TMonitorAgent() : TMonitorAgent(ProgramArguments()) {}

TMonitorAgent::TMonitorAgent(std::vector<std::string> Arguments)
    : FArguments(std::move(Arguments)),
      FApplication(ModuleFileName() + "(" + std::to_string(::getpid()) + ")"),
      FHeartbeatPeriod(MonitorHeartbeatPeriod(FArguments)),
      FTicksAtStart(SocketTickMs()) {
  // The client's callbacks capture this; the destructor shuts the client down before any member is
  // destroyed.
  FClient = std::make_shared<TXMLClient>();
  FClient->SetReconnectOnFailure(true);
  FClient->SetReconnectInterval(2000);
  FClient->OnConnect = [this](TXMLClient&) { ClientConnected(); };
  FClient->OnConnectFailure = [this](TXMLClient&) { ClientConnectFailed(); };
  FClient->OnDisconnect = [this](TXMLClient&) { ClientDisconnected(); };
  // With reconnection on failure the client calls OnReconnect, and ClientReconnect retries only
  // while FConnecting says a connection is wanted.
  FClient->OnReconnect = [this](TXMLClient&) { ClientReconnect(); };
  FClient->OnPacket = [this](TXMLClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
    PacketReceived(Client, Packet);
  };
  FAgentThread = std::make_unique<TSignalThread>("MonitorAgent", true);
  FAgentThread->SetOnExecute([this](TSignalThread&) { AgentRun(); });
  FAgentThread->Start();
  // Started here without a period; Init's ResetTimer gives it FHeartbeatPeriod.
  FHeartbeatThread = std::make_unique<TTimerThread>("MonitorBeat");
  FHeartbeatThread->SetOnTimer([this] { HeartbeatTick(); });
  FHeartbeatThread->Start();
}

TMonitorAgent::~TMonitorAgent() {
  // Clears the process pointer only when it still names this agent, so a newer agent set by the
  // program is kept.
  if (MonitorAgent() == this) SetMonitorAgent(nullptr);
  IMonitorExceptionSource* Handler = nullptr;
  {
    TLockGuard Guard(FLock);
    // The handler is taken out under FLock and detached after the lock is released, so DetachAgent
    // is never called with FLock held.
    std::swap(Handler, FAttachToExceptionHandler);
  }
  if (Handler != nullptr) Handler->DetachAgent();
  // Stopped first, so no heartbeat status or connection attempt starts while the last messages are
  // flushed.
  FHeartbeatThread->Shutdown();
  // The last status of a program that ends (lasTerminating) is worth a short wait.
  if (FClient->Connected()) Flush(1000);
  // The agent thread must still run during Flush, since it is the only sender; it is stopped only
  // afterwards.
  FAgentThread->Shutdown();
  // The connection's events call into this object: every thread of it ends before any member goes.
  FClient->Shutdown();
  FClient.reset();
}

void TMonitorAgent::Init(const std::string& AppTitle, TLumoraAppTypes AppTypes,
                         IMonitorExceptionSource* AttachToExceptionHandler) {
  {
    TLockGuard Guard(FLock);
    FAppTypes = AppTypes;
  }
  // These are queued even before any connection exists; AgentRun trims the queue to
  // MaxPendingMessages while disconnected.
  AddStatus("lmAppName", AppTitle);
  AddStatus("lmAppVersion", VersionText("v"));
  AddStatus("lmAppFilename", ModuleFileName());
  AddStatus("lmAppProcessId", static_cast<int64_t>(::getpid()));
  AddStatus("lmAppSupplier", "Quillon");
  AddStatus("lmAppFolder", ModuleFolder());
  ReportAppStatus(lasInitializing);
  if (AttachToExceptionHandler != nullptr) {
    {
      TLockGuard Guard(FLock);
      // Stored under FLock so the destructor can find it and detach it.
      FAttachToExceptionHandler = AttachToExceptionHandler;
    }
    AttachToExceptionHandler->AttachAgent(this);
  }
  // The heartbeat also calls EnsureConnection, so the first connection attempt follows from this
  // call.
  FHeartbeatThread->ResetTimer(FHeartbeatPeriod, true);
}

void TMonitorAgent::ReportAppStatus(TLumoraAppStatus AppStatus) {
  {
    TLockGuard Guard(FLock);
    FLastReportedAppStatus = AppStatus;
  }
  // AnyCriticalWatchdog takes FWatchdogLock only after FLock was released above, keeping the rule
  // that FLock is never taken under FWatchdogLock. Example: lasRunning with one watchdog reporting
  // a critical error sends 4 (lasCriticalError) instead of 2.
  const bool Critical = AppStatus == lasRunning && AnyCriticalWatchdog();
  AddStatus("lmAppStatus", static_cast<int64_t>(Critical ? lasCriticalError : AppStatus));
  // The alert is queued even when the status value was unchanged and so dropped by QueueStatus.
  AddAlert("lmAppStatusEvent");
}

void TMonitorAgent::AddStatus(const std::string& Identifier, const std::string& Value) {
  QueueStatus(std::make_unique<TMonitorStatus>(Identifier, Value));
}

void TMonitorAgent::AddStatus(const std::string& Identifier, const std::vector<bool>& Values) {
  std::string Text;
  Text.reserve(Values.size());
  // {true, false, true} becomes "101"; an empty vector becomes "".
  for (bool Value : Values) Text += Value ? '1' : '0';
  AddStatus(Identifier, Text);
}

void TMonitorAgent::AddStatus(const std::string& Identifier, const TMonitorTableIndices& Indices,
                              const std::string& Value) {
  QueueStatus(std::make_unique<TMonitorElementStatus>(Identifier, Indices, Value));
}

void TMonitorAgent::QueueStatus(std::unique_ptr<TMonitorStatus> Status) {
  // The key is computed before taking the lock; for a table row it is the MonitorTableKey of
  // identifier and indices.
  const std::string Key = Status->Key();
  {
    TLockGuard Guard(FLock);
    auto It = FStatuses.find(Key);
    // An unchanged value returns from the whole method with the lock released, so nothing is
    // queued and the agent thread is not woken.
    if (It != FStatuses.end() && It->second->Value() == Status->Value()) return;
    FStatuses.insert_or_assign(Key, Status->Clone());
    Queue(std::move(Status));
  }
  // Signalled after the lock is released, so the woken thread does not block on FLock at once.
  FAgentThread->SignalStart();
}

void TMonitorAgent::RemoveStatus(const std::string& Identifier, const TMonitorTableIndices& Indices) {
  {
    TLockGuard Guard(FLock);
    auto It = FStatuses.find(MonitorTableKey(Identifier, Indices));
    if (It == FStatuses.end()) return;
    // The removal carries the row's last value; it is queued before the erase because It still
    // refers to the entry. An unknown row queues nothing.
    Queue(std::make_unique<TMonitorElementRemoval>(Identifier, Indices, It->second->Value()));
    FStatuses.erase(It);
  }
  FAgentThread->SignalStart();
}

void TMonitorAgent::AddAlert(const std::string& AlertMsg) {
  {
    TLockGuard Guard(FLock);
    // Alerts are not compared with earlier ones; each call queues one message.
    Queue(std::make_unique<TMonitorAlert>(AlertMsg));
  }
  FAgentThread->SignalStart();
}

bool TMonitorAgent::GetStatus(const std::string& Key, std::string& Value) {
  TLockGuard Guard(FLock);
  auto It = FStatuses.find(Key);
  if (It == FStatuses.end()) return false;
  Value = It->second->Value();
  return true;
}

// The queue has no bound here; only AgentRun trims it, and only while there is no connection.
void TMonitorAgent::Queue(std::unique_ptr<TMonitorMsgBase> Msg) { FPendingMsgs.push_back(std::move(Msg)); }

// ---- Watchdogs

bool TMonitorAgent::RegisterWatchdog(TMonitorWatchdogBase& Watchdog) {
  TLockGuard Guard(FWatchdogLock);
  for (TMonitorWatchdogBase* Known : FWatchdogs) {
    // A watchdog is refused when the same object, the same trap identifier or the same state
    // identifier is already registered.
    if (Known == &Watchdog || Known->FTrapIdentifier == Watchdog.FTrapIdentifier ||
        Known->FStateIdentifier == Watchdog.FStateIdentifier) {
      LogMsg("Watchdog already registerd for trap: \"" + Watchdog.FTrapIdentifier + "\", state: \"" +
             Watchdog.FStateIdentifier + "\".");
      return false;
    }
  }
  // FAgent is set only on success, and DeregisterWatchdog clears it.
  Watchdog.FAgent = this;
  FWatchdogs.push_back(&Watchdog);
  return true;
}

bool TMonitorAgent::DeregisterWatchdog(TMonitorWatchdogBase& Watchdog) {
  TLockGuard Guard(FWatchdogLock);
  auto It = std::find(FWatchdogs.begin(), FWatchdogs.end(), &Watchdog);
  if (It == FWatchdogs.end()) {
    LogMsg("No watchdog registered for \"" + Watchdog.FTrapIdentifier + "\".");
    return false;
  }
  FWatchdogs.erase(It);
  Watchdog.FAgent = nullptr;
  return true;
}

bool TMonitorAgent::AnyCriticalWatchdog() {
  TLockGuard Guard(FWatchdogLock);
  // GetCriticalError of each watchdog runs while FWatchdogLock is held.
  return std::any_of(FWatchdogs.begin(), FWatchdogs.end(),
                     [](TMonitorWatchdogBase* W) { return W->GetCriticalError(); });
}

// ---- Exceptions

void TMonitorAgent::ReportException(const std::string& Description) {
  {
    TLockGuard Guard(FLock);
    const int64_t Now = SocketTickMs();
    // Zero means no exception has been reported yet. Example: a report at 1000 ms is sent; one at
    // 1300 ms (300 ≤ 500) is held; one at 1400 ms replaces it; SendHeldException at 1501 ms or
    // later sends the 1400 ms description.
    if (FTicksAtLastException != 0 && Now - FTicksAtLastException <= ExceptionReportGapMs) {
      // A burst of exceptions is one report: the latest description waits for the agent thread.
      FLastException = Description;
      return;
    }
    FTicksAtLastException = Now;
    // A report that is sent now supersedes any held one.
    FLastException.clear();
  }
  AddStatus("lmAppLastException", Description);
  AddAlert("lmAppExceptionEvent");
}

void TMonitorAgent::SendHeldException() {
  std::string Description;
  {
    TLockGuard Guard(FLock);
    // Nothing to send until a held description exists and more than ExceptionReportGapMs have
    // passed since the last report.
    if (FLastException.empty() || SocketTickMs() - FTicksAtLastException <= ExceptionReportGapMs) return;
    Description = std::move(FLastException);
    FLastException.clear();
    // Sending the held description counts as a report, so the next exception within the gap is
    // held again.
    FTicksAtLastException = SocketTickMs();
  }
  AddStatus("lmAppLastException", Description);
  AddAlert("lmAppExceptionEvent");
}

// ---- Connection

void TMonitorAgent::EnsureConnection() {
  uint16_t Port = 0;
  {
    TLockGuard Guard(FLock);
    // FConnecting stops a second attempt while one is under way; it stays true until
    // ClientConnected.
    if (FConnecting || FClient->Connected()) return;
    FConnecting = true;
    // The port is looked up once, on the first attempt, and reused for every reconnection.
    if (FServerPort == 0) FServerPort = MonitorServicePort(FArguments);
    Port = FServerPort;
  }
  FClient->ConnectToAsync("127.0.0.1", Port);
}

void TMonitorAgent::ClientReconnect() {
  uint16_t Port = 0;
  {
    TLockGuard Guard(FLock);
    // Reconnects only while a connection is wanted and not yet made.
    if (!FConnecting || FClient->Connected()) return;
    Port = FServerPort;
  }
  FClient->ConnectToAsync("127.0.0.1", Port);
}

void TMonitorAgent::ClientConnected() {
  {
    TLockGuard Guard(FLock);
    FConnecting = false;
    // A new connection is not validated until the service answers the login.
    FValidated = false;
  }
  LogMsg("Connected to Monitor Service");
}

void TMonitorAgent::ClientConnectFailed() {
  TLockGuard Guard(FLock);
  FValidated = false;
}

void TMonitorAgent::ClientDisconnected() {
  {
    TLockGuard Guard(FLock);
    // Setting FConnecting makes EnsureConnection skip, leaving the retries to ClientReconnect.
    FConnecting = true;
    FValidated = false;
    // The service forgets what it knew of us; after the reconnection it gets the whole table again, ahead of
    // anything reported from now on.
    for (const auto& [Key, Status] : FStatuses) Queue(Status->Clone());
  }
  LogMsg("Disconnected from Monitor Service");
}

void TMonitorAgent::PacketReceived(TXMLClient& Client, TXMLPacket& Packet) {
  TXMLUnicode& Data = Packet.Data();
  if (Packet.PacketType() == "serverinfo") {
    const std::string Version = Data.TextByName("version").AsString();
    {
      TLockGuard Guard(FLock);
      FServiceVersion = Version;
    }
    // On a different protocol version no login is sent, so the connection stays unvalidated.
    if (Data.TextByName("protocolversion").AsInteger(0) != MonitorProtocolVersion) {
      LogMsg("Monitoring protocol mismatch for monitor service version: " + Version);
      return;
    }
    // The login subtype answers the UID from the greeting; the service compares it with its own
    // MonitorLoginAnswer of that UID.
    auto Login = TXMLClient::CreatePacket("login", MonitorLoginAnswer(Data.TextByName("uid").AsString()));
    TLumoraAppTypes Types = 0;
    {
      TLockGuard Guard(FLock);
      Types = FAppTypes;
    }
    Login->Data().WriteElement("appname", FApplication);
    for (int Type = latEngine; Type <= latGateway; ++Type) {
      // One apptype element per bit set: Types 3 writes apptype 0 and apptype 1, Types 0 writes
      // none.
      if ((Types & AppTypeSet(static_cast<TLumoraAppType>(Type))) != 0) Login->Data().WriteElement("apptype", Type);
    }
    Client.SendPacket(std::move(Login));
  } else if (Packet.PacketType() == "msg" && Packet.PacketSubType() == "login") {
    if (Data.TextByName("success").AsString() == "1") {
      {
        TLockGuard Guard(FLock);
        FValidated = true;
      }
      LogMsg("Connection with Monitor Service validated");
      // Woken so that anything queued is sent now.
      FAgentThread->SignalStart();
    } else {
      LogMsg("Failed to handshake with Monitor Service");
    }
  }
}

// ---- Threads

void TMonitorAgent::AgentRun() {
  // Every run first makes sure a connection is wanted and releases a held exception whose gap has
  // passed.
  EnsureConnection();
  SendHeldException();
  if (!FClient->Connected()) {
    TLockGuard Guard(FLock);
    while (FPendingMsgs.size() > MaxPendingMessages) FPendingMsgs.pop_front();
    return;
  }
  for (;;) {
    std::unique_ptr<TXMLPacket> Packet;
    {
      TLockGuard Guard(FLock);
      if (FPendingMsgs.empty()) return;
      // The packet is made from the front message without removing it.
      Packet = FPendingMsgs.front()->CreatePacket();
    }
    // Only this thread takes from the front, so the message is still there after the send.
    if (!FClient->SendPacket(std::move(Packet))) return;
    TLockGuard Guard(FLock);
    FPendingMsgs.pop_front();
  }
}

void TMonitorAgent::HeartbeatTick() {
  EnsureConnection();
  // The value is hundredths of a second since construction: 12345 ms gives 1234. It is reported
  // only while connected.
  if (FClient->Connected()) AddStatus("lmAppHeartbeat", (SocketTickMs() - FTicksAtStart) / 10);
}

// ---- State for the program and tests

uint16_t TMonitorAgent::ServerPort() {
  TLockGuard Guard(FLock);
  return FServerPort;
}

bool TMonitorAgent::Connected() const { return FClient->Connected(); }

bool TMonitorAgent::Validated() {
  TLockGuard Guard(FLock);
  return FValidated;
}

std::string TMonitorAgent::ServiceVersion() {
  TLockGuard Guard(FLock);
  return FServiceVersion;
}

size_t TMonitorAgent::PendingCount() {
  TLockGuard Guard(FLock);
  return FPendingMsgs.size();
}

bool TMonitorAgent::Flush(int TimeoutMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  FAgentThread->SignalStart();
  while (std::chrono::steady_clock::now() < Deadline) {
    // Succeeds only when connected, with an empty queue and the agent thread idle; otherwise it
    // polls every 5 ms until the deadline.
    if (FClient->Connected() && PendingCount() == 0 && !FAgentThread->Executing()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
