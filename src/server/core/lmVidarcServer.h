// The server object: the packet server clients connect to, the catalogue, logins, rights, the routing of
// commands to their handlers, and the change notifications that keep browsers and managers current.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lmCommandModule.h"
#include "lmDorvelClient.h"
#include "lmServerMetrics.h"
#include "lmServerRights.h"
#include "qnThreadSafety.h"
#include "qnXMLClientServer.h"

class TDatabaseManager;

// The settings of the catalogue's CONFIG row as the server uses them.
struct TServerInfo {
  std::string StorageFolder;  // always ends with '/' when not empty
  int32_t ServerPort = 9595;
  int32_t DuplicateRecallMode = 0;
  bool AllowDuplicateRecallIDs = false;
  bool EnableHTTPServer = false;
  int32_t HTTPPort = 0;
  int32_t HTTPSPort = 0;
  bool HTTPUseSSL = false;
};

// The settings of the packet protocol over TLS, from section [Quillon\lmVidarc] of the machine-wide settings
// file (read at start).
struct TServerTLSSettings {
  int Port = 0;                           // TLSPort: the TLS listener's port; 0, the default, is none
  std::string CertificateFile;            // TLSCertificateFile, else HTTPCertificateFile
  std::string PrivateKeyFile;             // TLSPrivateKeyFile, else HTTPPrivateKeyFile
  std::string ClientCAFile;               // TLSClientCAFile: empty: no client certificate is asked for
  bool RequireClientCertForSync = false;  // TLSRequireClientCertForSync
  std::string CAFile;                     // TLSCAFile: what the sync sender trusts; empty: the system's store
  std::string SyncCertificateFile;        // TLSSyncCertificateFile, else CertificateFile
  std::string SyncPrivateKeyFile;         // TLSSyncPrivateKeyFile, else PrivateKeyFile
};

// Reads the settings above; missing values keep their defaults.
TServerTLSSettings LoadServerTLSSettings();

// Where the server keeps its files; empty texts take the defaults (/var/lib/lmvidarc/, database/Vidarc.FDB).
struct TServerOptions {
  std::string DataFolder;
  std::string DatabaseName;
  std::string SchemaLibraryFileName;  // empty: liblmVidarcSchema.so beside the program
};

// A command handler: runs on the processing thread of the connection the request came from and may set Reply.
using TCommandHandler =
    std::function<void(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply)>;

// One per process in the program; tests may create several one after another.
//
// Thread safety: handlers of different connections run in parallel. FDBLock serialises the catalogue writers
// whose work reads before it writes, for their whole database work: clips and subclips (recall-ID uniqueness,
// clip counts), users, projects, event tracks, the group actions and the catalogue wipe; "searchclips",
// "getclipbyrec" and "getcliplist" take it shared for their queries, so that they never see half of such a
// change and still run beside each other (web clients search many at once).
// Writes of single rows that check nothing first take no lock: a user's roles, sync servers, the server
// settings, a thumbnail, a digest. Nothing waits for a peer while FDBLock is held: replies go out after it is
// released, and notifications are posted (NotifyClients), which never waits. FDBLock is taken before the
// packet server's client-list lock and never while any other lock of this object is held. FInfoLock guards
// FServerInfo and FServerGUID. The handler table is filled before Init and only read afterwards.
class TVidarcServer {
 public:
  // CreateModules makes the command modules once the server object stands (the program passes
  // CreateCommandModules).
  TVidarcServer(TServerOptions Options, const TCommandModuleFactory& CreateModules);
  ~TVidarcServer();
  TVidarcServer(const TVidarcServer&) = delete;
  TVidarcServer& operator=(const TVidarcServer&) = delete;

  // Opens (creating or upgrading) the catalogue, loads the settings, empties Temp and starts listening on
  // ServerPort (0: the stored port), and on TLSPort too when it is set. True only when the plain packet
  // server listens: a TLS listener that cannot start (a certificate missing) is logged and left off.
  bool Init(int ServerPort);

  // Adds the handler of Command and the rule of who may run it; a command without a handler is ignored when
  // it arrives.
  void RegisterHandler(const std::string& Command, const TCommandRule& Rule, TCommandHandler Handler);
  // The rule Command was registered with; null for a command without a handler.
  const TCommandRule* CommandRule(const std::string& Command) const;

  // The common result reply "msg": "success" 1/0 and "message"; the root carries "subtype" only when given.
  static std::unique_ptr<TXMLPacket> CreateMsgPacket(bool Success, const std::string& Message,
                                                     const std::string& SubType = {});
  // Posts a "change" packet to every validated browser and manager connection; never waits for a connection,
  // so it may be called with DBLock held.
  void NotifyClients(const std::string& ChangeType, const std::string& Param1, const std::string& Param2,
                     const std::string& Param3 = {}, const std::string& Param4 = {});
  // Asks for a replication pass after DelayMs (0: at once).
  void TriggerSync(int DelayMs);
  // Where TriggerSync hands its requests: set by the replication module when it is constructed, before Init,
  // and never changed afterwards. Without one, requests are dropped.
  void SetSyncTrigger(std::function<void(int DelayMs)> Trigger) { FSyncTrigger = std::move(Trigger); }
  // Writes the server-information elements from the CONFIG row and the settings; false when CONFIG has no
  // row 1.
  bool WriteServerInfoRecord(TXMLUnicode& Xml);

  TServerInfo ServerInfo() const;
  void SetServerInfo(const TServerInfo& Info);
  std::string ServerGUID() const;
  const std::string& StorageFolder() const { return FStorageFolder; }
  const std::string& DataFolder() const { return FDataFolder; }
  bool DisableHashCheck() const { return FDisableHashCheck; }
  TSharedMutex& DBLock() RETURN_CAPABILITY(FDBLock) { return FDBLock; }
  TXMLServer& XMLServer() { return *FXMLServer; }
  // The plain packet server and, when it listens, the TLS one: what a walk over every connection covers.
  std::vector<TXMLServer*> PacketServers();
  // The port of the TLS listener; 0 when there is none.
  uint16_t TLSPort() const;
  // The TLS settings read at start.
  TServerTLSSettings TLSSettings() const;
  TDatabaseManager& DatabaseManager() { return *FDatabaseMgr; }
  // The port listened on.
  uint16_t Port() const { return FXMLServer->Port(); }
  // The command module of type T, or null.
  template <class T>
  T* FindModule() const {
    for (const auto& Module : FModules) {
      if (auto* Found = dynamic_cast<T*>(Module.get())) return Found;
    }
    return nullptr;
  }
  // The counters operators read (/metrics); modules add their own collectors before Init.
  TServerMetrics& Metrics() { return FMetrics; }

  // How long a connection waits after a wrong handshake or password (2000 ms; tests shorten it).
  void SetLoginFailureDelay(int Ms) { FLoginFailureDelayMs = Ms; }

 private:
  // Gives Server the connection class, events and handlers every packet listener shares.
  void ConfigurePacketServer(TXMLServer& Server);
  void StartTLSListener();
  // A sync login over TLS without a verified client certificate, when one is required: refused with Reply.
  bool RefuseUnprovenSync(TDorvelClient& Client, std::unique_ptr<TXMLPacket>& Reply);
  void ClientConnect(TDorvelClient& Client);
  void ClientDisconnect(TDorvelClient& Client);
  void OnXMLPacket(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void ProcessLogin(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  bool LoadCredentials(TDorvelClient& Client, TClientType Type, TXMLPacket& Packet,
                       std::unique_ptr<TXMLPacket>& Reply);
  // True when Client may run Command; otherwise answers or logs the refusal as the command expects.
  bool Permit(TDorvelClient& Client, const TCommandRule& Rule, TXMLPacket& Packet,
              std::unique_ptr<TXMLPacket>& Reply);
  void LoadServerInfo();
  void WriteCoreMetrics(TMetricsText& Out);
  void EmptyTempFolder();
  void ReadHashCheckSwitch();

  TSharedMutex FDBLock;
  TServerMetrics FMetrics;
  std::unique_ptr<TXMLServer> FXMLServer;
  // Made at construction, started by Init only when TLSPort is set; FTLSListening tells whether it runs.
  std::unique_ptr<TXMLServer> FTLSServer;
  std::atomic<bool> FTLSListening{false};
  std::unique_ptr<TDatabaseManager> FDatabaseMgr;
  std::string FDataFolder;
  std::string FStorageFolder;  // copy taken at start; every storage path is built from it
  bool FDisableHashCheck = false;
  int FLoginFailureDelayMs = 2000;
  struct TRegisteredCommand {
    TCommandRule Rule;
    TCommandHandler Handler;
  };
  std::unordered_map<std::string, TRegisteredCommand> FHandlers;  // filled before Init, read-only after
  std::vector<std::unique_ptr<ICommandModule>> FModules;  // created with the server, freed after connections
  std::function<void(int DelayMs)> FSyncTrigger;  // set before Init, read-only after

  mutable TMutex FInfoLock;
  TServerInfo FServerInfo GUARDED_BY(FInfoLock);
  std::string FServerGUID GUARDED_BY(FInfoLock);  // braced upper-case form
  TServerTLSSettings FTLSSettings GUARDED_BY(FInfoLock);
};
