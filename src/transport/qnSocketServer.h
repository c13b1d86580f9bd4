// Long-lived TCP connections with threads of their own: a listening server that adopts every accepted
// connection and watches it for inactivity, and the connection object used on both ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qnSocket.h"
#include "qnTLS.h"
#include "qnThreadSafety.h"

enum TClientState { csConnected, csResolving, csConnecting, csDisconnected };

enum TSocketServerMonitoredState { sssDisabled, sssStarted, sssListening, sssTerminated };

class TSocketServer;
class TReconnectPool;

// Milliseconds of a monotonic clock; differences never wrap.
int64_t SocketTickMs();

// One connection: accepted by a TSocketServer (server side) or opened by the program (client side).
// It owns its socket and a reader thread that waits for incoming data and calls DataAvailable; on the client
// side it also sends keep-alives through SendNOOP, notices a send that blocks too long, connects in the
// background and can reconnect through the process-wide reconnect pool.
//
// Thread safety: every public member may be called from any thread. Lock() is the connection lock that
// serialises sends and timeout handling; the server's lock is always taken before it, never after, and no
// thread waits for it while holding the server's lock (the idle check only tries it). Hooks run
// on the thread named at each hook and must not call ConnectTo (use ConnectToAsync) when they run on the
// reader thread. Server-side connections are owned by std::shared_ptr (the server and the reader each hold
// one); others may keep a std::weak_ptr. A connection is never destroyed on one of its own threads (inside a
// hook or handler). A subclass that overrides hooks must call Shutdown() first thing in its destructor, so no
// thread calls a hook of a half-destroyed object.
class TSocketClient : public std::enable_shared_from_this<TSocketClient> {
 public:
  TSocketClient();
  virtual ~TSocketClient();
  TSocketClient(const TSocketClient&) = delete;
  TSocketClient& operator=(const TSocketClient&) = delete;

  // Client side only (false on a server-side connection): closes any connection, resolves Host, connects and
  // starts the reader. Failures call DoResolveFailure/DoConnectFailure and schedule a reconnect when
  // ReconnectOnFailure is set. Connects of one object are serialised.
  bool ConnectTo(const std::string& Host, uint16_t Port);
  // Connects in the background and returns at once; several calls connect one after another in call order,
  // so the connection left open is the one to the target of the last call.
  void ConnectToAsync(const std::string& Host, uint16_t Port);
  // Client side: TLS for the following connects (null: plain). ConnectTo then does the handshake on the
  // connecting thread after the TCP connect, within TLSHandshakeTimeoutMs; a failed handshake is a failed
  // connect (DoConnectFailure, reconnects as for a refused connect) and TLSFailure says why. With a context
  // made with VerifyPeer false the handshake completes and the connection is closed at once as a failed
  // connect without reconnects: PeerFingerprint, PeerCertificateVerified and TLSFailure then tell what a
  // verifying connect would have found.
  void SetTLS(std::shared_ptr<TTLSContext> ClientContext);
  std::shared_ptr<TTLSContext> TLSContext() const;
  int TLSHandshakeTimeoutMs() const { return FTLSHandshakeTimeoutMs.load(); }
  void SetTLSHandshakeTimeoutMs(int Ms) {
    FTLSHandshakeTimeoutMs.store(Ms > 0 ? Ms : DefaultTLSHandshakeTimeoutMs);
  }
  // The current connection runs over TLS.
  bool IsTLS() const;
  // Why the last handshake failed ("certificate verify failed: self-signed certificate", "fingerprint
  // mismatch: ...", "handshake timed out", "peer did not speak TLS (...)"); empty when it did not.
  std::string TLSFailure() const;
  // Colon-form SHA-256 of the peer's leaf certificate from the last handshake, also when it did not verify.
  std::string PeerFingerprint() const;
  // Server side: the client presented a certificate that verified against the server's client CA. Client
  // side: the server's certificate verified against the trusted CAs and the name (a pin is not counted).
  bool PeerCertificateVerified() const;
  // Datagram mode towards Address:Port (network order); no reader is started.
  bool ConnectToUDP(uint32_t Address, uint16_t Port);
  // Closes the connection and stops automatic reconnects until the next ConnectTo. On the client side it
  // waits for the reader thread (unless called on it). Safe from any thread; never takes the connection lock.
  virtual void Close();
  // Takes the connection out of the reconnect pool.
  void AbortReconnect();
  // While disabled more often than enabled, the server's idle timeout and the client's keep-alive leave this
  // connection alone (long transfers).
  void DisableTimeout() { ++FTimeoutDisabled; }
  void EnableTimeout() { --FTimeoutDisabled; }
  bool TimeoutDisabled() const { return FTimeoutDisabled.load() > 0; }

  void Lock() ACQUIRE(FLock) { FLock.lock(); }
  void UnLock() RELEASE(FLock) { FLock.unlock(); }
  bool TryLock() TRY_ACQUIRE(true, FLock) { return FLock.try_lock(); }

  uint32_t ID() const { return FID.load(); }
  bool IsServerSide() const { return FServerSide; }
  // The server that adopted this connection, null on the client side and after it left the server. Only
  // valid while the caller runs on one of the connection's own threads.
  TSocketServer* Server() const { return FServer.load(); }
  // The current socket (shared: a caller may keep using it after the connection moved on).
  std::shared_ptr<TdsSocket> Socket() const;
  TClientState State() const { return FState.load(); }
  bool SocketConnected() const;
  std::string Host() const;
  uint16_t Port() const { return FPort.load(); }

  int64_t LastUsed() const { return FLastUsed.load(); }
  void Touch() { FLastUsed.store(SocketTickMs()); }

  // Server side: idle time after which the server closes the connection (default 60000 ms).
  int TimeoutValue() const { return FTimeoutValue.load(); }
  void SetTimeoutValue(int Ms) { FTimeoutValue.store(Ms); }
  // Client side: idle time after which SendNOOP is called (default 10000 ms).
  int NOOPInterval() const { return FNOOPInterval.load(); }
  void SetNOOPInterval(int Ms) { FNOOPInterval.store(Ms); }
  // How long the reader waits for data before its idle check (default 5000 ms).
  int IdleCheckInterval() const { return FIdleCheckInterval.load(); }
  void SetIdleCheckInterval(int Ms) { FIdleCheckInterval.store(Ms > 0 ? Ms : 5000); }
  // Delay before a reconnect attempt (default 2000 ms); values of 100 ms or less are ignored.
  int ReconnectInterval() const { return FReconnectInterval.load(); }
  void SetReconnectInterval(int Ms) {
    if (Ms > 100) FReconnectInterval.store(Ms);
  }
  bool ReconnectOnFailure() const { return FReconnectOnFailure.load(); }
  void SetReconnectOnFailure(bool Value) { FReconnectOnFailure.store(Value); }
  bool RegisteredForReconnect() const { return FRegisteredForReconnect.load(); }
  bool LowLatency() const { return FLowLatency; }
  void SetLowLatency(bool Value) { FLowLatency = Value; }
  void SetTTL(int Value);

  void* UserData = nullptr;  // free for the owner; not guarded

 protected:
  // Hooks, empty unless stated. Reader thread: ReaderStarted, DataAvailable (the socket is readable; the base
  // reads and discards), SendNOOP, ReaderEnded. Accept thread: Attached. Connecting thread: DoConnect,
  // DoConnectFailure, DoResolveFailure. Reconnect pool thread: DoReconnect. Whichever thread closes or breaks
  // the connection: DoDisconnect, DoStateChanged. Timeout thread, holding the connection lock but not the
  // server's: TimedOut (default Close). DoSendTimeout: the reader thread for a send bracketed by
  // BeginSend/EndSend; a subclass that limits its sends itself calls it on the sending thread.
  virtual void ReaderStarted() {}
  virtual void Attached() {}
  virtual void DoDisconnect() {}
  virtual void DoConnectFailure() {}
  virtual void DoResolveFailure() {}
  virtual void DataAvailable();
  virtual void TimedOut() { Close(); }
  virtual void DoConnect() {}
  virtual void SendNOOP() {}
  virtual void DoReconnect() {}
  virtual void DoStateChanged() {}
  virtual void DoSendTimeout() {}
  // Reader thread, after DoDisconnect, on both sides.
  virtual void ReaderEnded() {}
  // Reader thread of a server-side connection, just before it leaves its server: the last moment at which
  // Server() may be used. Subclasses stop their own threads here.
  virtual void LeavingServer() {}

  // Last step of Shutdown, on the destroying thread: subclasses end the threads of their own here (the
  // virtual call still reaches them when Shutdown runs in the most derived destructor).
  virtual void ShutdownThreads() {}

  // Stops everything that could call a hook: background connects, the reconnect pool, the reader and, through
  // ShutdownThreads, the threads of subclasses. Idempotent; subclasses call it first in their destructors.
  void Shutdown();
  void SetState(TClientState State);
  // Marks the beginning and end of a send that the reader aborts (DoSendTimeout) when it lasts longer than
  // TimeoutMs in total (0 = no limit); the check runs at the reader's idle checks, so it is coarse.
  void BeginSend(int TimeoutMs);
  void EndSend();
  void ScheduleReconnect();
  bool NoReconnect() const { return FNoReconnect.load(); }

  // The connection lock (Lock/UnLock): serialises sends and timeout handling. Taken after the server's lock.
  // Subclasses name it in their lock contracts.
  TRecursiveMutex FLock;

 private:
  friend class TSocketServer;
  friend class TReconnectPool;

  void AttachToServer(TSocketServer& Server, std::unique_ptr<TdsSocket> Socket, int TimeoutValue);
  // Client side: the handshake of a TCP-connected socket; false (and the failure kept) when it failed.
  bool ClientHandshake(TdsSocket& Socket, const std::string& Host);
  // Server side, reader thread: the handshake of an accepted connection; false when it failed (logged).
  bool ServerHandshake(TSocketServer& Server, TdsSocket& Socket, int TimeoutMs);
  void KeepHandshakeOutcome(const TdsSocket& Socket);
  void RunReader(std::shared_ptr<TdsSocket> Socket);
  void IdleCheck();
  void JoinReader();
  void SetSocket(std::shared_ptr<TdsSocket> Socket);

  std::atomic<uint32_t> FID{0};
  std::atomic<TSocketServer*> FServer{nullptr};
  bool FServerSide = false;
  mutable TMutex FSocketLock;  // leaf lock
  std::shared_ptr<TdsSocket> FSocket GUARDED_BY(FSocketLock);
  std::atomic<TClientState> FState{csDisconnected};
  std::atomic<int64_t> FLastUsed;
  std::atomic<int> FTimeoutValue{60000};
  std::atomic<int> FNOOPInterval{10000};
  std::atomic<int> FIdleCheckInterval{5000};
  std::atomic<int64_t> FSendTime{0};
  std::atomic<int> FSendTimeout{0};
  std::thread FReader GUARDED_BY(FSocketLock);  // client side
  // Readers that ended while a hook on them reconnected.
  std::vector<std::thread> FRetiredReaders GUARDED_BY(FSocketLock);
  std::atomic<bool> FReaderStop{false};
  std::atomic<int> FTimeoutDisabled{0};
  TMutex FConnectMutex;  // guards the background-connect chain
  bool FConnectThreadDisabled GUARDED_BY(FConnectMutex) = false;
  std::thread FConnectThread GUARDED_BY(FConnectMutex);  // newest connect thread
  TMutex FConnectToLock;                                 // serialises ConnectTo
  std::atomic<bool> FNoReconnect{false};
  std::atomic<bool> FReconnectOnFailure{false};
  std::atomic<bool> FRegisteredForReconnect{false};
  std::atomic<int> FReconnectInterval{2000};
  std::atomic<int64_t> FReconnectAt{0};
  std::string FHost GUARDED_BY(FSocketLock);
  std::atomic<uint16_t> FPort{0};
  bool FLowLatency = true;
  bool FUDP = false;
  uint32_t FUDPAddr = 0;
  uint16_t FUDPPort = 0;
  int FTTL = 0;
  bool FShutdown GUARDED_BY(FConnectMutex) = false;
  std::shared_ptr<TReconnectPool> FPool;  // keeps the process-wide pool alive while this object lives
  std::shared_ptr<TTLSContext> FTLSContext GUARDED_BY(FSocketLock);  // client side
  std::atomic<int> FTLSHandshakeTimeoutMs{DefaultTLSHandshakeTimeoutMs};
  std::string FTLSFailure GUARDED_BY(FSocketLock);       // of the last handshake
  std::string FPeerFingerprint GUARDED_BY(FSocketLock);  // of the last handshake
  std::atomic<bool> FPeerVerified{false};
  // Server side: OnClientConnect ran, so OnClientDisconnect is due (a TLS connection whose handshake failed
  // was never reported as connected).
  std::atomic<bool> FConnectReported{false};
};

// Creates the connection objects of a server (the "client class").
using TClientFactory = std::function<std::shared_ptr<TSocketClient>()>;
using TClientEvent = std::function<void(TSocketServer& Server, TSocketClient& Client)>;

// Listens on a TCP port, wraps every accepted connection in a client object made by its client factory,
// numbers the connections 1, 2, 3, ... and closes those idle longer than their TimeoutValue.
//
// Thread safety: every public member may be called from any thread except Stop and destruction, which must
// not run on a connection's own threads. Lock() guards the client list; it is taken before any connection
// lock, and whoever holds it never waits for a connection lock or for the network: one peer that stops
// reading must not stall accepting, disconnects, the idle check or other connections. The server's own
// threads keep to this by touching only the list under the lock and acting on connections after it (the idle
// check merely tries their locks); callers of Lock() must do the same, which is why notifications are posted
// (TXMLClient::PostPacket), not sent. Events run on the accept thread (OnClientConnect), a reader thread
// (OnClientDisconnect) or the timeout thread (DoTimeoutCheck), none of them under the lock except
// DoTimeoutCheck, and are assigned before Start. On a TLS server OnClientConnect runs on the connection's
// reader thread once its handshake succeeded. Start and Stop belong to the owner's thread.
class TSocketServer {
 public:
  explicit TSocketServer(bool LowLatency = true);
  virtual ~TSocketServer();
  TSocketServer(const TSocketServer&) = delete;
  TSocketServer& operator=(const TSocketServer&) = delete;

  // Stops any previous run, then listens on Port (0 = any free port, see Port()) on the listen address (all
  // local addresses unless SetListenAddress chose one).
  // False with LastError "error creating socket", "unable to bind socket to port" or "unable to set socket to
  // listen".
  bool Start(uint16_t Port);
  // Speaks TLS on every connection accepted from the next Start on (null: plain). Each connection does its
  // handshake on its own reader thread within HandshakeTimeoutMs; only then does OnClientConnect run (on that
  // thread) and data reach DataAvailable. A failed or late handshake closes the connection and logs "TLS
  // handshake with <ip>:<port> failed: <why>" (DoLog); it is never reported to OnClientDisconnect.
  void SetTLS(std::shared_ptr<TTLSContext> ServerContext,
              int HandshakeTimeoutMs = DefaultTLSHandshakeTimeoutMs);
  bool IsTLS() const { return FTLSContext != nullptr; }
  // Ends the accept thread, closes every connection, waits until all have left, and restarts the numbering.
  void Stop();
  bool Running() const;
  // The port listened on (the one the system chose when Start was given 0).
  uint16_t Port() const { return FPort.load(); }
  std::string LastError() const;

  int ClientCount();
  // The client at Index under the caller's Lock(); null when out of range.
  std::shared_ptr<TSocketClient> GetClient(int Index);
  // A snapshot of the connected clients.
  std::vector<std::shared_ptr<TSocketClient>> Clients();
  void Lock() ACQUIRE(FLock) { FLock.lock(); }
  void UnLock() RELEASE(FLock) { FLock.unlock(); }

  // The IPv4 address (network byte order) the next Start binds to; 0, the default, is every local address.
  // Services meant only for programs on the same machine listen on the loopback address.
  void SetListenAddress(uint32_t Address) { FListenAddress.store(Address); }
  // The class of new connection objects; default TSocketClient.
  void SetClientClass(TClientFactory Factory) { FClientClass = std::move(Factory); }
  // TimeoutValue given to every new connection (default 60000 ms).
  void SetClientTimeoutValue(int Ms) { FClientTimeoutValue.store(Ms); }
  int ClientTimeoutValue() const { return FClientTimeoutValue.load(); }
  // Period of the idle check (default 1000 ms).
  void SetTimeoutCheckInterval(int Ms) { FTimeoutCheckInterval.store(Ms > 0 ? Ms : 1000); }

  TClientEvent OnClientConnect;
  TClientEvent OnClientDisconnect;
  std::function<void(TSocketServer& Server, TSocketServerMonitoredState State, const std::string& LastError)>
      OnMonitoredStateChanged;
  std::function<void(TSocketServer& Server, int Count)> OnMonitoredClientCountChanged;
  std::function<void(TSocketServer& Server, const std::string& Text)> OnLog;
  int Tag = 0;

 protected:
  virtual void DoLog(const std::string& Text);
  // Called once per idle check, under the server lock: it must not wait for a connection lock or the network.
  virtual void DoTimeoutCheck() {}

 private:
  friend class TSocketClient;

  void AcceptLoop(std::shared_ptr<TdsSocket> Listener);
  void TimeoutLoop();
  void AddClient(const std::shared_ptr<TSocketClient>& Client);
  void RemoveClient(TSocketClient& Client);
  // OnClientConnect, remembering that OnClientDisconnect is due.
  void ReportConnect(TSocketClient& Client);
  void StartReader(const std::shared_ptr<TSocketClient>& Client);
  void JoinFinishedReaders();
  void Report(TSocketServerMonitoredState State);

  std::atomic<uint32_t> FClientIDCounter{1};  // changed under FLock
  std::thread FServerThread;                  // owner's thread (Start, Stop)
  std::atomic<bool> FStopAccept{false};
  std::shared_ptr<TdsSocket> FListener;  // owner's thread (Start, Stop)
  TRecursiveMutex FLock;                 // the client-list lock
  std::vector<std::shared_ptr<TSocketClient>> FClients GUARDED_BY(FLock);
  TClientFactory FClientClass;
  TMutex FReaderLock;                                               // leaf lock
  std::list<std::thread> FReaders GUARDED_BY(FReaderLock);          // reader threads still running
  std::list<std::thread> FFinishedReaders GUARDED_BY(FReaderLock);  // ended, waiting to be joined
  std::thread FTimeOutMonitor;                                      // runs from Start to Stop
  TMutex FTimeoutMutex;
  std::condition_variable FTimeoutWake;
  bool FTimeoutStop GUARDED_BY(FTimeoutMutex) = false;
  std::atomic<int> FTimeoutCheckInterval{1000};
  std::atomic<uint32_t> FListenAddress{0};
  std::atomic<int> FClientTimeoutValue{60000};
  mutable TMutex FErrorLock;
  std::string FLastError GUARDED_BY(FErrorLock);
  std::atomic<uint16_t> FPort{0};
  bool FLowLatency;
  std::shared_ptr<TTLSContext> FTLSContext;  // owner's thread, before Start
  int FTLSHandshakeTimeoutMs = DefaultTLSHandshakeTimeoutMs;
};
