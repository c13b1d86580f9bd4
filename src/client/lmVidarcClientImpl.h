// The automation client: one packet connection to a server, logged in as an API client, that asks whether a
// recall ID exists and deletes the subclips carrying one. The C interface of liblmVidarcClient.so is a thin
// layer over this class.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "qnThreadSafety.h"
#include "qnXMLClientServer.h"

// The fields of the "serverinfo" packet the server greets a connection with. Only UID is used (it salts the
// login); the rest is kept for hosts and diagnostics.
struct TClientServerInfo {
  std::string Name, GUID, Description, Location, SchemaVersion, ClipCount, StorageFolder, ServerPort,
      DuplicateRecallMode, Version, ProtocolVersion, UID;
};

// Thread safety: every public member may be called from any thread. FLock is held for the whole of each
// member, network waits included, so calls on one object are serialised and see each other's results in
// call order.
class TVidarcClient {
 public:
  // How long Connect waits for the server's greeting, and the other members for an answer.
  static constexpr int ServerInfoTimeoutMs = 5000;
  static constexpr int ReplyTimeoutMs = 5000;
  static constexpr int LoginTimeoutMs = 10000;

  TVidarcClient() = default;
  ~TVidarcClient();
  TVidarcClient(const TVidarcClient&) = delete;
  TVidarcClient& operator=(const TVidarcClient&) = delete;

  // Closes any earlier connection, connects and logs in as "api" asking for the administration right. False
  // with LastError when that fails; also false (with the server's rights message) when the account lacks the
  // right, though the connection then stays logged in and usable.
  bool Connect(const std::string& Host, int Port, const std::string& UserName, const std::string& Password)
      EXCLUDES(FLock);
  // The same over TLS (a server's TLSPort). The server's certificate must verify against CAFile (empty: the
  // system's CA store) and carry the name Host, or, when PinnedSHA256 is given, have that SHA-256
  // fingerprint (then neither chain nor name count). A refused certificate fails the connect with the reason
  // and the certificate's fingerprint in LastError.
  bool ConnectTLS(const std::string& Host, int Port, const std::string& UserName, const std::string& Password,
                  const std::string& CAFile, const std::string& PinnedSHA256) EXCLUDES(FLock);
  // The text of the most recent failure; a success never clears it.
  std::string LastError() const EXCLUDES(FLock);
  // For a caller that caught a failure the members could not report themselves.
  void SetLastError(const std::string& Text) EXCLUDES(FLock);
  // True with Exists set when the server answered; Exists is left alone otherwise.
  bool GetRecallIDExists(const std::string& RecallID, bool& Exists) EXCLUDES(FLock);
  // True only when the server reports that it deleted subclips carrying RecallID.
  bool DeleteClipByRecallID(const std::string& RecallID) EXCLUDES(FLock);
  // Kept for a future event interface; never called or dereferenced.
  void SetEventSink(void* Sink) EXCLUDES(FLock);
  void* EventSink() const EXCLUDES(FLock);
  TClientServerInfo ServerInfo() const EXCLUDES(FLock);

 private:
  void CloseConnection() REQUIRES(FLock);
  // Connect's work; TLS null: plain.
  bool ConnectLocked(const std::string& Host, int Port, const std::string& UserName,
                     const std::string& Password, std::shared_ptr<TTLSContext> TLS) REQUIRES(FLock);
  // The first packet the server sent on this connection, waiting up to TimeoutMs; null when none came.
  std::unique_ptr<TXMLPacket> WaitForGreeting(int TimeoutMs) REQUIRES(FLock);
  bool Login(const std::string& Host, int Port) REQUIRES(FLock);
  // Sends Type with subtype RecallID and returns the answer in Reply (null when none came in time); false
  // with LastError when it could not be sent.
  bool Request(const std::string& Type, const std::string& RecallID, std::unique_ptr<TXMLPacket>& Reply)
      REQUIRES(FLock);

  mutable TMutex FLock;
  // Shared because the transport's background work holds weak references to its connections.
  std::shared_ptr<TXMLClient> FClient GUARDED_BY(FLock);
  std::string FLastError GUARDED_BY(FLock);
  TClientServerInfo FServerInfo GUARDED_BY(FLock);
  std::string FUserName GUARDED_BY(FLock);
  std::string FPassword GUARDED_BY(FLock);  // the password's digest, never the password itself
  void* FEvents GUARDED_BY(FLock) = nullptr;

  // Packets that arrived while no request was waiting: the greeting, and late answers to requests that gave
  // up, which are dropped before the next request so they cannot be taken for its answer. Shared with the
  // connection's packet handler, which may run until the connection is gone, whatever happens to this object.
  struct TInbox {
    TMutex Lock;  // a leaf lock: taken inside FLock or on the connection's processing thread
    std::condition_variable Wake;
    std::deque<std::unique_ptr<TXMLPacket>> Packets GUARDED_BY(Lock);
  };
  std::shared_ptr<TInbox> FInbox GUARDED_BY(FLock);
};
