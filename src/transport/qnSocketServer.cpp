/*
 * Runs connections over TdsSocket: a process-wide reconnect thread, connection objects with their
 * reader threads, and a listening server with an accept thread and an idle-check thread. A
 * TSocketClient either connects out itself (ConnectTo, or ConnectToAsync on a chain of threads)
 * and starts its own reader, or is handed an accepted socket by the server's accept loop, which
 * starts a reader thread for it that first runs the TLS handshake when the server has a TLS
 * context. When a reader ends it runs the disconnect hooks and, for an outgoing client that may
 * reconnect, registers with the reconnect pool, whose thread later calls DoReconnect. The server
 * keeps clients in FClients under FLock and reader threads in FReaders, from which each finished
 * reader moves itself to FFinishedReaders to be joined later.
 */
#include "qnSocketServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

// Monotonic milliseconds: only differences and deadlines are compared, so a change of the wall
// clock never shortens or stretches idle, send or reconnect times.
int64_t SocketTickMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- Reconnect pool: one thread per process, alive while any TSocketClient exists.

// Calls DoReconnect of every registered client once its reconnect time has come.
//
// Thread safety: Add/Remove from any thread. CallLock is held while a client is picked and its DoReconnect
// runs, so that a client being destroyed (Remove) waits until the pool is no longer inside it and can no
// longer pick it. CallLock is recursive because a client may leave the pool from inside its own DoReconnect.
// Lock order: CallLock, then Lock.
class TReconnectPool {
 public:
  // A weak_ptr lets the pool, and its thread, die with the last TSocketClient that holds it; the
  // next client then makes a fresh one. InstanceLock keeps two first calls from making two pools.
  static std::shared_ptr<TReconnectPool> Acquire() {
    static TMutex InstanceLock;
    static std::weak_ptr<TReconnectPool> Instance;
    TLockGuard Guard(InstanceLock);
    auto Pool = Instance.lock();
    if (!Pool) {
      Pool = std::make_shared<TReconnectPool>();
      Instance = Pool;
    }
    return Pool;
  }

  TReconnectPool() : FState(std::make_shared<TState>()) {
    // The thread holds its own reference to the state, not to this object, so it can outlive the
    // pool after a detach.
    FThread = std::thread([State = FState] { Run(*State); });
  }

  ~TReconnectPool() {
    {
      // Stop is set under Lock so WaitUntilDue cannot check it and then sleep past the notify.
      TLockGuard Guard(FState->Lock);
      FState->Stop = true;
    }
    FState->Wake.notify_all();
    // When the last client is released inside its own DoReconnect, the destructor runs on the pool
    // thread, which cannot join itself; after DoReconnect returns, Run sees Stop in WaitUntilDue
    // and ends.
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();  // the last client died inside its own DoReconnect; the thread keeps its state alive
    } else if (FThread.joinable()) {
      FThread.join();
    }
  }

  void Add(TSocketClient* Client) {
    {
      TLockGuard Guard(FState->Lock);
      // A client already present is not added twice; the notify makes a sleeping WaitUntilDue
      // recompute its earliest deadline.
      if (std::find(FState->Clients.begin(), FState->Clients.end(), Client) == FState->Clients.end())
        FState->Clients.push_back(Client);
    }
    FState->Wake.notify_all();
  }

  void Remove(TSocketClient* Client) {
    // Taking CallLock first makes Remove wait for any DoReconnect in progress, so once it returns
    // the pool holds no pointer to the client and the client may be destroyed. A client not in the
    // list is left as is.
    TLockGuard Call(FState->CallLock);
    TLockGuard Guard(FState->Lock);
    auto& List = FState->Clients;
    List.erase(std::remove(List.begin(), List.end(), Client), List.end());
  }

 private:
  struct TState {
    TRecursiveMutex CallLock;
    TMutex Lock ACQUIRED_AFTER(CallLock);
    std::condition_variable Wake;
    std::vector<TSocketClient*> Clients GUARDED_BY(Lock);
    bool Stop GUARDED_BY(Lock) = false;
  };

  // Sleeps without CallLock until a client is due, so that clients can leave meanwhile; false once stopped.
  static bool WaitUntilDue(TState& State) {
    TMutexLock Guard(State.Lock);
    for (;;) {
      if (State.Stop) return false;
      // Example: clients due at 1000 and 1500 with Now 900 give a wait of 101 ms; an Add or Stop
      // wakes it earlier.
      int64_t Now = SocketTickMs();
      int64_t Earliest = INT64_MAX;
      // Reading the clients' fields here relies on Remove taking Lock, so no listed client can be
      // destroyed meanwhile.
      for (TSocketClient* C : State.Clients) Earliest = std::min(Earliest, C->FReconnectAt.load());
      if (Earliest <= Now) return true;
      if (Earliest == INT64_MAX)
        Guard.Wait(State.Wake);
      else
        Guard.WaitFor(State.Wake, std::chrono::milliseconds(Earliest - Now + 1));
    }
  }

  // Each due client is taken out of the list before its DoReconnect, so one registration gives at
  // most one call; exceptions from the call are swallowed so the thread keeps serving other
  // clients.
  static void Run(TState& State) {
    while (WaitUntilDue(State)) {
      TLockGuard Call(State.CallLock);
      TSocketClient* Due = nullptr;
      {
        TLockGuard Guard(State.Lock);
        if (State.Stop) return;
        int64_t Now = SocketTickMs();
        // Picked again under CallLock: the client seen due may have left the pool in between.
        auto It = std::find_if(State.Clients.begin(), State.Clients.end(),
                               [Now](TSocketClient* C) { return C->FReconnectAt.load() <= Now; });
        // Nothing due any more (the client left or its time moved): back to waiting, with CallLock
        // released at the end of the iteration.
        if (It == State.Clients.end()) continue;
        Due = *It;
        State.Clients.erase(It);
      }
      // Cleared before the call so that a ScheduleReconnect made from within DoReconnect can
      // register again.
      Due->FRegisteredForReconnect.store(false);
      try {
        Due->DoReconnect();
      } catch (...) {
      }
    }
  }

  std::shared_ptr<TState> FState;
  std::thread FThread;
};

// ---- TSocketClient

TSocketClient::TSocketClient() : FLastUsed(SocketTickMs()), FPool(TReconnectPool::Acquire()) {}

// Shutdown returns at once when it already ran, so an explicit earlier call makes this a no-op.
TSocketClient::~TSocketClient() { Shutdown(); }

void TSocketClient::Shutdown() {
  std::thread Chain;
  {
    TLockGuard Guard(FConnectMutex);
    if (FShutdown) return;
    // Both flags are set under FConnectMutex, which ConnectTo and ConnectToAsync check, so no new
    // connect starts after this point.
    FShutdown = true;
    FConnectThreadDisabled = true;
    Chain = std::move(FConnectThread);
  }
  AbortReconnect();
  // Closing the socket releases a connect or handshake blocked in the chain thread so the join
  // below does not wait for it.
  if (auto S = Socket()) S->Close();  // abandons a connect in progress
  if (Chain.joinable()) {
    // Shutdown called from a hook running on the connect thread itself cannot join that thread, so
    // it is detached.
    if (Chain.get_id() == std::this_thread::get_id())
      Chain.detach();
    else
      Chain.join();
  }
  // Repeated because a ConnectTo running in the chain clears FNoReconnect and may have scheduled a
  // reconnect after the first call.
  AbortReconnect();
  Close();
  std::vector<std::thread> Retired;
  {
    TLockGuard Guard(FSocketLock);
    Retired.swap(FRetiredReaders);
  }
  // Readers that closed their own connection could not join themselves and were parked here by
  // JoinReader.
  for (auto& T : Retired) {
    if (T.get_id() == std::this_thread::get_id())
      T.detach();
    else
      T.join();
  }
  ShutdownThreads();
}

std::shared_ptr<TdsSocket> TSocketClient::Socket() const {
  TLockGuard Guard(FSocketLock);
  // A copy of the shared_ptr keeps the socket alive for the caller even if the connection replaces
  // or drops it meanwhile.
  return FSocket;
}

void TSocketClient::SetSocket(std::shared_ptr<TdsSocket> Socket) {
  TLockGuard Guard(FSocketLock);
  FSocket = std::move(Socket);
}

bool TSocketClient::SocketConnected() const {
  auto S = Socket();
  return S && S->Connected();
}

std::string TSocketClient::Host() const {
  TLockGuard Guard(FSocketLock);
  return FHost;
}

void TSocketClient::SetTLS(std::shared_ptr<TTLSContext> ClientContext) {
  TLockGuard Guard(FSocketLock);
  FTLSContext = std::move(ClientContext);
}

std::shared_ptr<TTLSContext> TSocketClient::TLSContext() const {
  TLockGuard Guard(FSocketLock);
  return FTLSContext;
}

bool TSocketClient::IsTLS() const {
  auto S = Socket();
  return S && S->IsTLS();
}

std::string TSocketClient::TLSFailure() const {
  TLockGuard Guard(FSocketLock);
  return FTLSFailure;
}

std::string TSocketClient::PeerFingerprint() const {
  TLockGuard Guard(FSocketLock);
  return FPeerFingerprint;
}

bool TSocketClient::PeerCertificateVerified() const { return FPeerVerified.load(); }

void TSocketClient::KeepHandshakeOutcome(const TdsSocket& Socket) {
  // The flag is atomic and stored outside the lock; the two strings need FSocketLock.
  FPeerVerified.store(Socket.PeerCertificateVerified());
  TLockGuard Guard(FSocketLock);
  FTLSFailure = Socket.TLSFailure();
  FPeerFingerprint = Socket.PeerFingerprint();
}

// The previous outcome is cleared first so a failed attempt never shows the last connection's
// fingerprint. Without a TLS context the link stays plain and this succeeds; the name sent is the
// configured ServerName, else the host connected to.
bool TSocketClient::ClientHandshake(TdsSocket& S, const std::string& Host) {
  auto Context = TLSContext();
  {
    TLockGuard Guard(FSocketLock);
    FTLSFailure.clear();
    FPeerFingerprint.clear();
  }
  FPeerVerified.store(false);
  if (!Context) return true;
  const std::string& Name = Context->ClientOptions().ServerName;
  if (!S.StartTLS(Context, Name.empty() ? Host : Name)) {
    TLockGuard Guard(FSocketLock);
    FTLSFailure = "cannot make a TLS session";
    return false;
  }
  const bool Ok = S.TLSHandshake(FTLSHandshakeTimeoutMs.load());
  KeepHandshakeOutcome(S);
  if (!Ok) return false;
  // With VerifyPeer off the handshake is only for reading the peer certificate: it returns false
  // so ConnectTo closes the socket, and FNoReconnect keeps the pool from retrying, while the
  // fingerprint stays readable.
  if (!Context->ClientOptions().VerifyPeer) {
    // Only the certificate was wanted: no data goes over a link whose peer nobody vouched for.
    FNoReconnect.store(true);
    if (!FPeerVerified.load()) {
      TLockGuard Guard(FSocketLock);
      if (FTLSFailure.empty()) FTLSFailure = "certificate not verified (fingerprint only)";
    }
    return false;
  }
  return true;
}

bool TSocketClient::ServerHandshake(TSocketServer& Server, TdsSocket& S, int TimeoutMs) {
  const bool Ok = S.TLSHandshake(TimeoutMs);
  KeepHandshakeOutcome(S);
  // A failed server-side handshake is logged and the socket closed; the caller still runs the
  // reader, which ends on the closed socket.
  if (!Ok) {
    Server.DoLog("TLS handshake with " + IPToString(S.RemoteAddress()) + ":" +
                 std::to_string(S.RemotePort()) + " failed: " + S.TLSFailure());
    S.Close();
  }
  return Ok;
}

void TSocketClient::SetTTL(int Value) {
  // Kept so that the socket made by the next ConnectTo gets it too.
  FTTL = Value;
  if (auto S = Socket()) S->SetTTL(Value);
}

void TSocketClient::SetState(TClientState State) {
  // exchange fires DoStateChanged only on a real change, so Close and the ending reader both
  // setting csDisconnected give one call.
  if (FState.exchange(State) != State) {
    try {
      DoStateChanged();
    } catch (...) {
    }
  }
}

// Opens a send window checked by IdleCheck; TimeoutMs 0 means no limit. Example: BeginSend(5000)
// at tick 10000 and a check at 15001 call DoSendTimeout.
void TSocketClient::BeginSend(int TimeoutMs) {
  FSendTime.store(SocketTickMs());
  FSendTimeout.store(TimeoutMs);
}

void TSocketClient::EndSend() { FSendTimeout.store(0); }

void TSocketClient::DataAvailable() {
  // Nobody interprets the bytes at this level; reading them lets the reader notice a closed peer.
  char Scratch[4096];
  // A read of 0 bytes closes the socket, so the reader loop then finds it not connected and ends.
  if (auto S = Socket()) S->Read(Scratch, sizeof(Scratch));
}

void TSocketClient::JoinReader() {
  std::thread Reader;
  {
    TLockGuard Guard(FSocketLock);
    Reader = std::move(FReader);
  }
  if (!Reader.joinable()) return;
  // Close called from a hook on the reader thread cannot join that thread; it is parked in
  // FRetiredReaders and joined by Shutdown.
  if (Reader.get_id() == std::this_thread::get_id()) {
    TLockGuard Guard(FSocketLock);
    FRetiredReaders.push_back(std::move(Reader));
    return;
  }
  Reader.join();
}

void TSocketClient::Close() {
  // Set before the socket closes so the ending reader does not schedule a reconnect; closing
  // releases a WaitForData blocked in the reader. A server-side reader belongs to the server, so
  // only an outgoing client joins it.
  FNoReconnect.store(true);
  FReaderStop.store(true);
  if (auto S = Socket()) S->Close();
  if (!FServerSide) JoinReader();
  SetState(csDisconnected);
}

void TSocketClient::AbortReconnect() {
  if (FPool) FPool->Remove(this);
  FRegisteredForReconnect.store(false);
}

void TSocketClient::ScheduleReconnect() {
  if (FServerSide || !FReconnectOnFailure.load() || FNoReconnect.load()) return;
  // exchange keeps a second ScheduleReconnect before the pool fires from moving the deadline.
  // Example: interval 5000 at tick 1000 makes the client due at 6000.
  if (FRegisteredForReconnect.exchange(true)) return;
  FReconnectAt.store(SocketTickMs() + FReconnectInterval.load());
  FPool->Add(this);
}

bool TSocketClient::ConnectTo(const std::string& Host, uint16_t Port) {
  if (FServerSide) return false;
  // Serialises direct calls with those from the async chain so two connects never interleave.
  TLockGuard Serial(FConnectToLock);
  {
    // A connection that was shut down stays down: its owner may already be gone.
    TLockGuard Guard(FConnectMutex);
    if (FShutdown) return false;
  }
  // Ends the old connection and joins its reader; since Close sets FNoReconnect, it is cleared
  // again right after.
  Close();
  FNoReconnect.store(false);
  {
    TLockGuard Guard(FSocketLock);
    FSocket.reset();
    FHost = Host;
  }
  FPort.store(Port);
  FUDP = false;
  SetState(csResolving);
  uint32_t Address = 0;
  if (ResolveHost(Host, Address) != 0) {
    SetState(csDisconnected);
    try {
      DoResolveFailure();
      DoConnectFailure();
    } catch (...) {
    }
    ScheduleReconnect();
    return false;
  }
  auto S = std::make_shared<TdsSocket>(false);
  S->SetLowLatencyOverBandWidth(FLowLatency);
  bool Created = S->CreateSocket();
  if (Created && FTTL != 0) S->SetTTL(FTTL);
  SetSocket(S);
  SetState(csConnecting);
  // Short-circuit order: connect only with a created socket, handshake only after a connect.
  if (Created && S->ConnectTo(Address, Port) && ClientHandshake(*S, Host)) {
    SetState(csConnected);
    Touch();
    FReaderStop.store(false);
    {
      TLockGuard Guard(FSocketLock);
      // The reader holds the socket by shared_ptr, so it survives a later SetSocket; the thread is
      // stored under FSocketLock where JoinReader takes it.
      FReader = std::thread([this, S] { RunReader(S); });
    }
    try {
      DoConnect();
    } catch (...) {
    }
    return true;
  }
  // Every failure path ends here: the socket is closed, hooks run, and a reconnect is scheduled
  // when allowed.
  S->Close();
  SetState(csDisconnected);
  try {
    DoConnectFailure();
  } catch (...) {
  }
  ScheduleReconnect();
  return false;
}

void TSocketClient::ConnectToAsync(const std::string& Host, uint16_t Port) {
  if (FServerSide) return;
  TLockGuard Guard(FConnectMutex);
  if (FConnectThreadDisabled) return;
  std::thread Previous = std::move(FConnectThread);
  // Each thread owns and joins the one before it, so Shutdown joining only the latest waits for
  // the whole chain.
  FConnectThread = std::thread([this, Host, Port, Previous = std::move(Previous)]() mutable {
    // Each request waits for the one before it, so the connections happen in call order.
    if (Previous.joinable()) Previous.join();
    try {
      ConnectTo(Host, Port);
    } catch (...) {
    }
  });
}

bool TSocketClient::ConnectToUDP(uint32_t Address, uint16_t Port) {
  if (FServerSide) return false;
  Close();
  FUDP = true;
  FUDPAddr = Address;
  FUDPPort = Port;
  auto S = std::make_shared<TdsSocket>(true);
  bool Created = S->CreateSocket();
  SetSocket(S);
  // No reader is started here, and the state is csConnected as soon as the datagram socket exists.
  SetState(Created ? csConnected : csDisconnected);
  return Created;
}

void TSocketClient::AttachToServer(TSocketServer& Server, std::unique_ptr<TdsSocket> Socket,
                                   int TimeoutValue) {
  // Marks the object server-side, which makes ConnectTo, ConnectToAsync and ConnectToUDP refuse,
  // prevents reconnects and leaves reader joining to the server; Touch keeps a new client from
  // counting as idle at once.
  FServerSide = true;
  FServer.store(&Server);
  FTimeoutValue.store(TimeoutValue);
  SetSocket(std::shared_ptr<TdsSocket>(std::move(Socket)));
  Touch();
  Attached();
}

void TSocketClient::IdleCheck() {
  int64_t Now = SocketTickMs();
  // A NOOP is sent only by an outgoing client, when no disabling of timeouts is in force and the
  // link was unused for longer than FNOOPInterval.
  if (!FServerSide && FTimeoutDisabled.load() <= 0 && Now - FLastUsed.load() > FNOOPInterval.load()) {
    try {
      SendNOOP();
    } catch (...) {
    }
  }
  int Limit = FSendTimeout.load();
  if (Limit != 0 && Now - FSendTime.load() > Limit) {
    try {
      DoSendTimeout();
    } catch (...) {
    }
  }
}

void TSocketClient::RunReader(std::shared_ptr<TdsSocket> S) {
  try {
    ReaderStarted();
    while (!FReaderStop.load()) {
      int Wait = FIdleCheckInterval.load();
      // Waits in slices of FIdleCheckInterval ms so the idle check runs between reads. Example:
      // 2500 gives 2 s and 500000 µs.
      int Ready = S->WaitForData(Wait / 1000, (Wait % 1000) * 1000);
      if (Ready == 1) {
        Touch();
        try {
          DataAvailable();
        } catch (...) {
        }
      } else if (Ready == 0 && !FUDP) {
        IdleCheck();
      }
      // UDP readers are not required to be connected; any error, a lost handle or a stop request
      // ends the loop.
      if (FReaderStop.load() || (!FUDP && !S->Connected()) || S->Error() || S->Socket() < 0) break;
    }
  } catch (...) {
  }
  // Teardown order: socket closed, state, DoDisconnect, ReaderEnded, and last the reconnect, which
  // does nothing after Close or on the server side.
  S->Close();
  SetState(csDisconnected);
  try {
    DoDisconnect();
  } catch (...) {
  }
  try {
    ReaderEnded();
  } catch (...) {
  }
  ScheduleReconnect();
}

// ---- TSocketServer

TSocketServer::TSocketServer(bool LowLatency)
    : FClientClass([] { return std::make_shared<TSocketClient>(); }), FLowLatency(LowLatency) {}

TSocketServer::~TSocketServer() {
  Stop();
  // Readers that finished after Stop's own join are collected here.
  JoinFinishedReaders();
}

void TSocketServer::DoLog(const std::string& Text) {
  if (OnLog) OnLog(*this, Text);
}

void TSocketServer::SetTLS(std::shared_ptr<TTLSContext> ServerContext, int HandshakeTimeoutMs) {
  FTLSContext = std::move(ServerContext);
  // A non-positive timeout falls back to the default.
  FTLSHandshakeTimeoutMs = HandshakeTimeoutMs > 0 ? HandshakeTimeoutMs : DefaultTLSHandshakeTimeoutMs;
}

void TSocketServer::Report(TSocketServerMonitoredState State) {
  if (OnMonitoredStateChanged) {
    try {
      OnMonitoredStateChanged(*this, State, LastError());
    } catch (...) {
    }
  }
}

std::string TSocketServer::LastError() const {
  TLockGuard Guard(FErrorLock);
  return FLastError;
}

bool TSocketServer::Start(uint16_t Port) {
  // Stop first, so a restart ends the previous threads before a new listener is made. With Port 0
  // the system picks one; FPort gets the port actually bound.
  Stop();
  Report(sssStarted);
  auto Fail = [this](const char* Text) {
    {
      TLockGuard Guard(FErrorLock);
      FLastError = Text;
    }
    FListener.reset();
    Report(sssTerminated);
    return false;
  };
  {
    TLockGuard Guard(FErrorLock);
    FLastError.clear();
  }
  auto Listener = std::make_shared<TdsSocket>(false);
  Listener->SetLowLatencyOverBandWidth(FLowLatency);
  if (!Listener->CreateSocket()) return Fail("error creating socket");
  Listener->SetAddress(FListenAddress.load());
  Listener->SetPort(Port);
  if (!Listener->Bind()) return Fail("unable to bind socket to port");
  // A deeper backlog than the classic 5 so that a burst of stations reconnecting after a restart is not
  // turned away while the accept thread catches up.
  if (!Listener->Listen(64)) return Fail("unable to set socket to listen");
  FPort.store(Listener->Port());
  FListener = Listener;
  FStopAccept.store(false);
  FServerThread = std::thread([this, Listener] { AcceptLoop(Listener); });
  // The idle check calls the derived server's DoTimeoutCheck, so it runs only between Start and Stop: never
  // while a derived object is still being built, nor after its destructor has stopped it.
  {
    TLockGuard Guard(FTimeoutMutex);
    FTimeoutStop = false;
  }
  FTimeOutMonitor = std::thread([this] { TimeoutLoop(); });
  return true;
}

bool TSocketServer::Running() const { return FServerThread.joinable() && !FStopAccept.load(); }

void TSocketServer::AcceptLoop(std::shared_ptr<TdsSocket> Listener) {
  Report(sssListening);
  while (!FStopAccept.load() && !Listener->Error()) {
    try {
      // Waits in 250 ms slices so a stop request is seen within a quarter second.
      int Ready = Listener->WaitForData(0, 250000);
      if (FStopAccept.load()) break;
      if (Ready == 0) continue;
      if (Ready == 2) break;
      auto Accepted = Listener->AcceptSocket();
      if (!Accepted) {
        int Code = Listener->LastError();
        if (FStopAccept.load()) break;
        DoLog("*Error, accept didn't return a client: " + std::to_string(Code));
        // Running out of descriptors or a connection aborted before accept is passing trouble, not a reason
        // to stop accepting for good.
        if (Code == EMFILE || Code == ENFILE || Code == ENOBUFS || Code == ENOMEM || Code == ECONNABORTED ||
            Code == EPROTO || Code == EPERM) {
          // The error is cleared because the loop ends once the listener reports one; the pause
          // avoids spinning while descriptors are exhausted.
          Listener->SetLastError(0);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        break;
      }
      if (FTLSContext && !Accepted->StartTLS(FTLSContext, {})) {
        DoLog("TLS session for " + IPToString(Accepted->RemoteAddress()) + " could not be made");
        // The accepted socket is dropped with its unique_ptr.
        continue;
      }
      std::shared_ptr<TSocketClient> Client;
      try {
        Client = FClientClass();
        Client->AttachToServer(*this, std::move(Accepted), FClientTimeoutValue.load());
      } catch (const std::exception& E) {
        DoLog(std::string("Exception during client initialization: ") + E.what());
        continue;
      }
      try {
        AddClient(Client);
        // When the reader cannot be started the client is closed.
        StartReader(Client);
      } catch (const std::exception& E) {
        DoLog(std::string("Exception while starting the client: ") + E.what());
        Client->Close();
      }
    } catch (const std::exception& E) {
      DoLog(std::string("Exception in accept loop: ") + E.what());
    } catch (...) {
      DoLog("Exception in accept loop: unknown exception");
    }
  }
  Report(sssTerminated);
}

void TSocketServer::AddClient(const std::shared_ptr<TSocketClient>& Client) {
  int Count;
  {
    TLockGuard Guard(FLock);
    // IDs start at 1 and rise by one per accepted client until Stop resets the counter.
    if (FClientIDCounter.load() == 0) FClientIDCounter.store(1);
    Client->FID.store(FClientIDCounter.fetch_add(1));
    FClients.push_back(Client);
    Count = static_cast<int>(FClients.size());
  }
  // Called outside FLock, so the hook may call back into the server.
  if (OnMonitoredClientCountChanged) OnMonitoredClientCountChanged(*this, Count);
  // A TLS connection is announced by its reader once the handshake is done: OnClientConnect may send.
  if (!FTLSContext) ReportConnect(*Client);
}

void TSocketServer::ReportConnect(TSocketClient& Client) {
  Client.FConnectReported.store(true);
  if (OnClientConnect) OnClientConnect(*this, Client);
}

void TSocketServer::RemoveClient(TSocketClient& Client) {
  std::shared_ptr<TSocketClient> Keep;
  int Count;
  {
    TLockGuard Guard(FLock);
    auto It = std::find_if(FClients.begin(), FClients.end(), [&](auto& C) { return C.get() == &Client; });
    if (It == FClients.end()) return;
    // Keep holds the client alive through the hooks after it leaves the list. A disconnect is
    // reported only for a client whose connect was reported, so a TLS client with a failed
    // handshake gives neither.
    Keep = *It;
    FClients.erase(It);
    Count = static_cast<int>(FClients.size());
  }
  try {
    if (OnMonitoredClientCountChanged) OnMonitoredClientCountChanged(*this, Count);
    if (OnClientDisconnect && Client.FConnectReported.load()) OnClientDisconnect(*this, Client);
  } catch (...) {
  }
}

void TSocketServer::StartReader(const std::shared_ptr<TSocketClient>& Client) {
  TLockGuard Guard(FReaderLock);
  // A list iterator stays valid while others are added or spliced, so the thread can later move
  // its own node to FFinishedReaders without touching the thread object.
  auto Slot = FReaders.emplace(FReaders.end());
  auto S = Client->Socket();
  // The thread object is stored before the thread can finish: finishing needs FReaderLock, held here.
  const bool TLS = S && S->IsTLS();
  *Slot = std::thread([this, C = Client, S, Slot, TLS]() mutable {
    if (TLS && C->ServerHandshake(*this, *S, FTLSHandshakeTimeoutMs)) {
      try {
        ReportConnect(*C);
      } catch (const std::exception& E) {
        DoLog(std::string("Exception while starting the client: ") + E.what());
      }
    }
    C->RunReader(S);
    try {
      C->LeavingServer();
    } catch (...) {
    }
    RemoveClient(*C);
    C->FServer.store(nullptr);
    // Dropped before taking FReaderLock, so the connection's destructor never runs under that
    // lock.
    C.reset();  // usually the last reference: the connection object goes here
    TLockGuard Finish(FReaderLock);
    // A thread cannot join itself: after the splice it is joined by JoinFinishedReaders.
    FFinishedReaders.splice(FFinishedReaders.end(), FReaders, Slot);
  });
}

void TSocketServer::JoinFinishedReaders() {
  std::list<std::thread> Done;
  {
    TLockGuard Guard(FReaderLock);
    Done.swap(FFinishedReaders);
  }
  for (auto& T : Done)
    if (T.joinable()) T.join();
}

void TSocketServer::Stop() {
  {
    TLockGuard Guard(FTimeoutMutex);
    FTimeoutStop = true;
  }
  FTimeoutWake.notify_all();
  // The timeout thread stops first because it calls DoTimeoutCheck and TimedOut; then the accept
  // thread, so no client arrives while the others are closed.
  if (FTimeOutMonitor.joinable()) FTimeOutMonitor.join();
  FStopAccept.store(true);
  if (FListener) FListener->Close();
  if (FServerThread.joinable()) FServerThread.join();
  FListener.reset();
  // Closed outside the list lock: Close is virtual and runs hooks, which must not run under it.
  for (auto& C : Clients()) C->Close();
  // Readers signal their end only by splicing themselves out, so the list is polled every 5 ms
  // until empty.
  for (;;) {
    {
      TLockGuard Guard(FReaderLock);
      if (FReaders.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  JoinFinishedReaders();
  {
    TLockGuard Guard(FLock);
    // IDs start again at 1 after a restart.
    FClientIDCounter.store(1);
  }
  Report(sssDisabled);
}

int TSocketServer::ClientCount() {
  TLockGuard Guard(FLock);
  return static_cast<int>(FClients.size());
}

std::shared_ptr<TSocketClient> TSocketServer::GetClient(int Index) {
  TLockGuard Guard(FLock);
  // An out-of-range index gives null; indices shift as clients leave.
  if (Index < 0 || Index >= static_cast<int>(FClients.size())) return nullptr;
  return FClients[Index];
}

std::vector<std::shared_ptr<TSocketClient>> TSocketServer::Clients() {
  TLockGuard Guard(FLock);
  return FClients;
}

void TSocketServer::TimeoutLoop() {
  for (;;) {
    {
      TMutexLock Guard(FTimeoutMutex);
      auto Deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(FTimeoutCheckInterval.load());
      // Sleeps one FTimeoutCheckInterval unless Stop sets FTimeoutStop and notifies.
      while (!FTimeoutStop && Guard.WaitUntil(FTimeoutWake, Deadline)) {
      }
      if (FTimeoutStop) return;
    }
    try {
      std::vector<std::shared_ptr<TSocketClient>> Idle;
      {
        TLockGuard Guard(FLock);
        // DoTimeoutCheck and the idle scan run under FLock; TimedOut runs later without it.
        // Example: TimeoutValue 60000 and last use at 10000 make a client idle from tick 70001.
        DoTimeoutCheck();
        int64_t Now = SocketTickMs();
        for (auto& C : FClients)
          if (C->FTimeoutDisabled.load() <= 0 && Now - C->LastUsed() > C->TimeoutValue()) Idle.push_back(C);
      }
      // Outside the list lock, and only trying the connection lock: a connection whose lock is taken is in
      // the middle of a send, so it is not idle, and a send that blocks is bounded by its own time limit.
      for (auto& C : Idle) {
        // A client whose lock cannot be taken is skipped this round and checked again on the next.
        if (!C->TryLock()) continue;
        try {
          C->TimedOut();
        } catch (...) {
        }
        C->UnLock();
      }
    } catch (...) {
    }
    // Finished reader threads are joined every round so they do not pile up while the server runs.
    JoinFinishedReaders();
  }
}
