/*
 * Builds and runs the packet server. The constructor sets up the database manager, a plain and a
 * TLS TXMLServer with one shared configuration, the metrics and the command modules. Init then
 * loads the stored configuration, clears stale temp files, starts listening and starts the
 * modules. Each new connection is sent serverinfo with a fresh handshake UID. Every packet passes
 * through OnXMLPacket: login is handled there, and other commands reach their registered handler
 * only after Permit checks the command's rule. Server information is shared between threads under
 * FInfoLock.
 */
#include "lmVidarcServer.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "lmDBConnection.h"
#include "lmDatabase.h"
#include "lmExceptionTrace.h"
#include "lmSecrets.h"
#include "qnLogFile.h"
#include "qnSettings.h"
#include "qnTools.h"
#include "qnVersionInfo.h"

namespace {

std::string WithTrailingSlash(const std::string& Folder) { return SetTrailingChar(Folder, true, '/'); }

const char* const SettingsSection = "Quillon\\lmVidarc";

}  // namespace

TServerTLSSettings LoadServerTLSSettings() {
  TServerTLSSettings Result;
  TSettingsFile Settings(TSettingsFile::MachinePath());
  if (!Settings.Load()) return Result;
  // Text returns Default for a missing or empty key, which lets each TLS setting fall back to
  // another one.
  auto Text = [&](const char* Key, const std::string& Default = {}) {
    const std::string Value = Settings.ReadString(SettingsSection, Key, "");
    return Value.empty() ? Default : Value;
  };
  Result.Port = static_cast<int>(Settings.ReadInteger(SettingsSection, "TLSPort", 0, 0, 65535));
  // Without TLS-specific files, the listener reuses the HTTP certificate and key.
  Result.CertificateFile = Text("TLSCertificateFile", Text("HTTPCertificateFile"));
  Result.PrivateKeyFile = Text("TLSPrivateKeyFile", Text("HTTPPrivateKeyFile"));
  Result.ClientCAFile = Text("TLSClientCAFile");
  // Only the exact value 1 turns this on; any other number leaves sync logins over TLS without the
  // certificate requirement.
  Result.RequireClientCertForSync =
      Settings.ReadInteger(SettingsSection, "TLSRequireClientCertForSync", 0) == 1;
  Result.CAFile = Text("TLSCAFile");
  // The sync certificate falls back to the listener certificate already resolved above, so one
  // certificate can serve both roles.
  Result.SyncCertificateFile = Text("TLSSyncCertificateFile", Result.CertificateFile);
  Result.SyncPrivateKeyFile = Text("TLSSyncPrivateKeyFile", Result.PrivateKeyFile);
  return Result;
}

TVidarcServer::TVidarcServer(TServerOptions Options, const TCommandModuleFactory& CreateModules)
    : FDataFolder(WithTrailingSlash(Options.DataFolder.empty() ? DefaultDataFolder() : Options.DataFolder)) {
  std::vector<std::string> DatabaseArgs;
  // The database name is passed to GetDatabaseFileName only when one was given; otherwise the
  // argument list is empty.
  if (!Options.DatabaseName.empty()) DatabaseArgs.push_back("DBNAME:" + Options.DatabaseName);
  FDatabaseMgr = std::make_unique<TDatabaseManager>(
      FDataFolder, GetDatabaseFileName(FDataFolder, DatabaseArgs),
      Options.SchemaLibraryFileName.empty() ? TSchemaLibrary::DefaultFileName()
                                            : Options.SchemaLibraryFileName);
  FXMLServer = std::make_unique<TXMLServer>(true);
  ConfigurePacketServer(*FXMLServer);
  // Both listeners get the same client class and handlers, so a command behaves the same on
  // either; only the TLS listener logs its failed handshakes.
  FTLSServer = std::make_unique<TXMLServer>(true);
  ConfigurePacketServer(*FTLSServer);
  // Handshakes that fail are worth a line: a peer that does not trust this server, or noise on the port.
  FTLSServer->OnLog = [](TSocketServer&, const std::string& Text) { LogMsg(Text, ilWarning); };
  // "login" is answered by ProcessLogin rather than by a registered handler, so it is added to the
  // packet counters here; without this its packets would count as "other".
  FMetrics.AddCommand("login");
  FMetrics.AddCollector([this](TMetricsText& Out) { WriteCoreMetrics(Out); });
  // The modules are made last, once the listeners and metrics they may use already exist.
  if (CreateModules) FModules = CreateModules(*this);
}

void TVidarcServer::ConfigurePacketServer(TXMLServer& Server) {
  Server.SetClientClass([] {
    auto Client = std::make_shared<TDorvelClient>();
    // Every new connection starts with the smaller unvalidated limit; ProcessLogin raises it to
    // DefaultMaxPacketSize after a login.
    Client->SetMaxPacketSize(UnvalidatedMaxPacketSize);
    return Client;
  });
  Server.OnClientConnect = [this](TSocketServer&, TSocketClient& Client) {
    // The static_cast relies on the client class set above, which makes every connection a
    // TDorvelClient.
    ClientConnect(static_cast<TDorvelClient&>(Client));
  };
  Server.OnClientDisconnect = [this](TSocketServer&, TSocketClient& Client) {
    ClientDisconnect(static_cast<TDorvelClient&>(Client));
  };
  Server.OnPacket = [this](TXMLClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
    OnXMLPacket(static_cast<TDorvelClient&>(Client), Packet, Reply);
  };
}

std::vector<TXMLServer*> TVidarcServer::PacketServers() {
  std::vector<TXMLServer*> Result{FXMLServer.get()};
  // The TLS server is included only while it listens, so notifications and connection counts skip
  // it when TLS is off or failed to start.
  if (FTLSListening.load()) Result.push_back(FTLSServer.get());
  return Result;
}

uint16_t TVidarcServer::TLSPort() const { return FTLSListening.load() ? FTLSServer->Port() : 0; }

TServerTLSSettings TVidarcServer::TLSSettings() const {
  TLockGuard Guard(FInfoLock);
  return FTLSSettings;
}

void TVidarcServer::StartTLSListener() {
  const TServerTLSSettings Settings = LoadServerTLSSettings();
  {
    TLockGuard Guard(FInfoLock);
    // Stored before the port check, so TLSSettings reports what the settings file says even when
    // no TLS listener runs; RefuseUnprovenSync reads the settings from there.
    FTLSSettings = Settings;
  }
  // A port of 0 or less leaves TLS off.
  if (Settings.Port <= 0) return;
  const std::string What = "Starting Vidarc TLS on TCP port " + std::to_string(Settings.Port);
  std::string Error;
  auto Context = TTLSContext::NewServer(
      {Settings.CertificateFile, Settings.PrivateKeyFile, Settings.ClientCAFile}, Error);
  // With no usable context the listener is not started and FTLSListening stays false, so
  // PacketServers and TLSPort ignore it.
  if (!Context) {
    LogResult(What, false, Error + " (TLSCertificateFile, TLSPrivateKeyFile, TLSClientCAFile)");
    return;
  }
  FTLSServer->SetTLS(Context);
  const bool Listening = FTLSServer->Start(static_cast<uint16_t>(Settings.Port));
  LogResult(What, Listening, FTLSServer->LastError());
  // Set only after Start returns, so no reader sees the TLS server as listening before it does.
  FTLSListening.store(Listening);
  if (!Listening) return;
  LogMsg("TLS listener: certificate " + Settings.CertificateFile + ", client certificates " +
         (Settings.ClientCAFile.empty() ? std::string("not asked for")
                                        : "checked against " + Settings.ClientCAFile) +
         ", sync logins over TLS " +
         (Settings.RequireClientCertForSync ? "need a client certificate" : "need no client certificate"));
  if (Settings.RequireClientCertForSync && Settings.ClientCAFile.empty())
    LogMsg("TLSRequireClientCertForSync is set without TLSClientCAFile: every sync login over TLS is refused",
           ilWarning);
}

void TVidarcServer::WriteCoreMetrics(TMetricsText& Out) {
  // Every type appears, with 0 when none is connected, so that a dashboard's series never vanish.
  int64_t ByType[ctAPI + 1] = {};
  int64_t Unvalidated = 0;
  for (TXMLServer* Server : PacketServers()) {
    for (const auto& Socket : Server->Clients()) {
      // Sockets that are not TDorvelClient objects are skipped rather than counted.
      auto* Client = dynamic_cast<TDorvelClient*>(Socket.get());
      if (Client == nullptr) continue;
      if (Client->Validated()) {
        ++ByType[Client->ClientType()];
      } else {
        ++Unvalidated;
      }
    }
  }
  // TypeNames is indexed by the same client type values as ByType, so both follow the enum's order
  // from ctIncoder to ctAPI.
  static const char* const TypeNames[] = {"incoder", "browser", "manager", "sync", "api"};
  Out.Family("lmvidarc_connections", "gauge", "Packet connections by client type (\"unvalidated\": not logged in).");
  for (int Type = ctIncoder; Type <= ctAPI; ++Type)
    Out.Sample("lmvidarc_connections", {{"type", TypeNames[Type]}}, static_cast<double>(ByType[Type]));
  Out.Sample("lmvidarc_connections", {{"type", "unvalidated"}}, static_cast<double>(Unvalidated));
  Out.Family("lmvidarc_received_bytes_total", "counter", "Bytes received on packet connections, peers' included.");
  Out.Sample("lmvidarc_received_bytes_total", static_cast<double>(SocketBytesReceived()));
  Out.Family("lmvidarc_sent_bytes_total", "counter", "Bytes sent on packet connections, peers' included.");
  Out.Sample("lmvidarc_sent_bytes_total", static_cast<double>(SocketBytesSent()));
}

TVidarcServer::~TVidarcServer() {
  // In reverse order: a module may use those made before it until it stops.
  for (auto Module = FModules.rbegin(); Module != FModules.rend(); ++Module) (*Module)->Stop();
  // Connections first: their handlers use the catalogue, which goes next.
  FTLSListening.store(false);
  FTLSServer->Stop();
  FXMLServer->Stop();
  // Listeners are destroyed before the modules are cleared, and the database manager goes last, so
  // each object stays alive while anything made after it can still call it.
  FTLSServer.reset();
  FXMLServer.reset();
  FModules.clear();
  FDatabaseMgr.reset();
}

bool TVidarcServer::Init(int ServerPort) {
  try {
    LogMsg("Starting server...");
    // A database that fails to open ends start-up before anything listens.
    if (!FDatabaseMgr->Init("VidarcServer", "sysdba", "")) return false;
    LoadServerInfo();

    // Stripping the trailing slashes and then adding one back reduces any number of trailing
    // slashes to exactly one.
    FStorageFolder = StripTrailingSlashes(FStorageFolder);
    if (FStorageFolder.rfind("//", 0) == 0) {
      // Network storage is mounted by the system; there is nothing for us to connect.
      LogMsg("Remote storage path (" + FStorageFolder + ") detected; it must be mounted by the system");
    }
    FStorageFolder = WithTrailingSlash(FStorageFolder);
    // The temp folder is emptied only below a real storage folder, never when the path is empty or
    // the root.
    if (!FStorageFolder.empty() && FStorageFolder != "/") EmptyTempFolder();

    // A non-zero argument overrides the stored port: with 0 as the argument and a stored 9595, the
    // server listens on 9595.
    const int Port = ServerPort != 0 ? ServerPort : ServerInfo().ServerPort;
    const bool Listening = Port > 0 && Port <= 65535 && FXMLServer->Start(static_cast<uint16_t>(Port));
    // An out-of-range port is reported as such, instead of with the listener's last error.
    LogResult("Starting Vidarc on TCP port " + std::to_string(Port), Listening,
              Port > 0 && Port <= 65535 ? FXMLServer->LastError() : "invalid port number");
    if (!Listening) return false;
    // TLS is tried only once the plain listener runs; if TLS fails, the failure is logged but Init
    // still succeeds.
    StartTLSListener();

    // Asks for a sync at once, with a delay of 0; TriggerSync does nothing while no sync trigger
    // is set.
    TriggerSync(0);
    ReadHashCheckSwitch();
    // Modules start last, once both listeners and the storage folder are ready.
    for (auto& Module : FModules) Module->Start();
    return true;
  } catch (const std::exception& E) {
    LogHandlerError("Init", E);
    return false;
  }
}

void TVidarcServer::LoadServerInfo() {
  TServerInfo Info;
  // These defaults apply when CONFIG has no row: a Storage/ folder under the data folder and port
  // 9595.
  Info.StorageFolder = FDataFolder + "Storage/";
  Info.ServerPort = 9595;
  std::string GUID;

  auto Conn = TConnectionManager::OpenConnection();
  TQuery& Q = Conn->ExecuteQ("SELECT FIRST 1 * FROM CONFIG");
  if (!Q.Eof()) {
    Info.StorageFolder = WithTrailingSlash(Q.FieldByName("STORAGEFOLDER").AsString());
    Info.ServerPort = Q.FieldByName("SERVERPORT").AsInteger();
    Info.DuplicateRecallMode = Q.FieldByName("DRECMODE").AsInteger();
    Info.AllowDuplicateRecallIDs = Q.FieldByName("DUPREC").AsInteger() > 0;
    Info.EnableHTTPServer = Q.FieldByName("ENABLEHTTP").AsInteger() > 0;
    Info.HTTPPort = Q.FieldByName("HTTPPORT").AsInteger();
    Info.HTTPSPort = Q.FieldByName("HTTPSPORT").AsInteger();
    Info.HTTPUseSSL = Q.FieldByName("HTTPUSESSL").AsInteger() > 0;
    TGUID Parsed;
    // The stored GUID has no braces; they are added for parsing and the parsed form is kept, so an
    // unparsable value leaves ServerGUID empty.
    if (TGUID::TryParse("{" + Q.FieldByName("GUID").AsString() + "}", Parsed)) GUID = Parsed.ToString();
  }
  {
    // Info and GUID are published together under FInfoLock, so no reader sees one updated without
    // the other.
    TLockGuard Guard(FInfoLock);
    FServerInfo = Info;
    FServerGUID = GUID;
  }
  FStorageFolder = Info.StorageFolder;
  std::error_code Ignored;
  // A failure to create the storage folder is ignored here.
  std::filesystem::create_directories(FStorageFolder, Ignored);
}

void TVidarcServer::EmptyTempFolder() {
  const std::string Temp = FStorageFolder + "Temp/";
  LogMsg("Deleting temp files from: " + Temp);
  namespace fs = std::filesystem;
  // A replicated file cut off by a crash or a restart is kept with its saved digest state, so that the
  // sender can resume it instead of sending gigabytes again; a pair nobody resumed within a week is dropped.
  const auto KeepSince = fs::file_time_type::clock::now() - std::chrono::hours(24 * 7);
  std::error_code Code;
  std::vector<fs::path> Files;
  // With the error_code overload, a missing or unreadable Temp folder yields no entries instead of
  // throwing; directories are never deleted.
  for (const auto& Entry : fs::directory_iterator(Temp, Code)) {
    std::error_code Ignored;
    if (!Entry.is_directory(Ignored)) Files.push_back(Entry.path());
  }
  auto IsFile = [](const fs::path& Path) {
    std::error_code Ignored;
    return fs::is_regular_file(Path, Ignored);
  };
  auto Recent = [&KeepSince](const fs::path& Path) {
    std::error_code Ignored;
    const auto Time = fs::last_write_time(Path, Ignored);
    // A timestamp that cannot be read counts as old.
    return !Ignored && Time >= KeepSince;
  };
  // Decided for every file before any goes: a partial file may itself end in ".hash".
  std::vector<fs::path> Drop;
  int Kept = 0;
  // A data file is kept when its ".hash" state file exists and is recent; a state file is kept
  // when it is recent and its data file still exists. For example, "a.mp4" with a two-day-old
  // "a.mp4.hash" keeps both and counts one, while an eight-day-old "a.mp4.hash" drops both; an
  // orphaned "b.mp4.hash" is dropped as well.
  for (const fs::path& File : Files) {
    const std::string Name = File.string();
    const fs::path State(Name + ".hash");
    const bool HasState = IsFile(State) && Recent(State);
    const bool IsState = Name.size() > 5 && Name.compare(Name.size() - 5, 5, ".hash") == 0 &&
                         IsFile(fs::path(Name.substr(0, Name.size() - 5))) && Recent(File);
    // Kept counts pairs, by their data file, not single files.
    if (HasState) ++Kept;
    if (!HasState && !IsState) Drop.push_back(File);
  }
  for (const fs::path& File : Drop) {
    std::error_code Ignored;
    fs::remove(File, Ignored);
  }
  if (Kept > 0) LogMsg("Keeping " + std::to_string(Kept) + " partly received file(s) in " + Temp + " for resumption");
}

void TVidarcServer::ReadHashCheckSwitch() {
  TSettingsFile Settings(TSettingsFile::MachinePath());
  // Only the exact value 1 sets FDisableHashCheck; a settings file that fails to load leaves it
  // false.
  FDisableHashCheck =
      Settings.Load() && Settings.ReadInteger("Quillon\\lmVidarc", "DisableHashCheck", 0) == 1;
}

TServerInfo TVidarcServer::ServerInfo() const {
  TLockGuard Guard(FInfoLock);
  // Returns a copy taken under the lock, so callers can use it while another thread calls
  // SetServerInfo.
  return FServerInfo;
}

void TVidarcServer::SetServerInfo(const TServerInfo& Info) {
  TLockGuard Guard(FInfoLock);
  FServerInfo = Info;
}

std::string TVidarcServer::ServerGUID() const {
  TLockGuard Guard(FInfoLock);
  return FServerGUID;
}

void TVidarcServer::RegisterHandler(const std::string& Command, const TCommandRule& Rule,
                                    TCommandHandler Handler) {
  // Registering the same command a second time replaces its rule and handler but keeps its packet
  // counter.
  FHandlers[Command] = {Rule, std::move(Handler)};
  FMetrics.AddCommand(Command);
}

const TCommandRule* TVidarcServer::CommandRule(const std::string& Command) const {
  const auto Found = FHandlers.find(Command);
  // Null for a command that has no registered handler.
  return Found == FHandlers.end() ? nullptr : &Found->second.Rule;
}

std::unique_ptr<TXMLPacket> TVidarcServer::CreateMsgPacket(bool Success, const std::string& Message,
                                                           const std::string& SubType) {
  auto Packet = TXMLClient::CreatePacket("msg", SubType);
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("success", Success);
  Xml.WriteElement("message", Message);
  return Packet;
}

bool TVidarcServer::WriteServerInfoRecord(TXMLUnicode& Xml) {
  auto Conn = TConnectionManager::OpenConnection();
  TQuery& Q = Conn->ExecuteQ("SELECT * FROM config WHERE id=?", {"1"});
  // Without the row whose id is 1, nothing is written and the caller sends no serverinfo.
  if (Q.Eof()) return false;
  const TServerInfo Info = ServerInfo();
  Xml.WriteElement("version", VersionText("v"));
  Xml.WriteElement("protocolversion", static_cast<uint16_t>(1));
  Xml.WriteElement("clipcount", Q.FieldByName("CLIPCOUNT").AsInteger());
  Xml.WriteElement("schemaversion", Q.FieldByName("SCHEMAVERSION").AsInteger());
  Xml.WriteElement("name", Q.FieldByName("NAME").AsString());
  // The GUID is sent wrapped in braces, though it is stored without them.
  Xml.WriteElement("guid", "{" + Q.FieldByName("GUID").AsString() + "}");
  Xml.WriteElement("description", Q.FieldByName("DESCRIPTION").AsString());
  Xml.WriteElement("location", Q.FieldByName("LOCATION").AsString());
  Xml.WriteElement("storagefolder", Info.StorageFolder);
  Xml.WriteElement("serverport", Info.ServerPort);
  Xml.WriteElement("drecmode", Info.DuplicateRecallMode);
  Xml.WriteElement("duprec", Info.AllowDuplicateRecallIDs);
  Xml.WriteElement("enablehttp", Info.EnableHTTPServer);
  Xml.WriteElement("httpport", Info.HTTPPort);
  Xml.WriteElement("httpsport", Info.HTTPSPort);
  Xml.WriteElement("usessl", Info.HTTPUseSSL);
  return true;
}

void TVidarcServer::ClientConnect(TDorvelClient& Client) {
  try {
    auto Packet = TXMLClient::CreatePacket("serverinfo");
    // The handshake UID is set only when serverinfo is sent; a client that never got one keeps an
    // empty UID, which ProcessLogin always refuses.
    if (!WriteServerInfoRecord(Packet->Data())) {
      LogMsg("Error retrieving server info");
    } else {
      const std::string UID = NewGUIDString();
      Client.SetHandshakeUID(UID);
      Packet->Data().WriteElement("uid", UID);
      Client.SendPacket(std::move(Packet));
    }
    LogMsg("Client connected: " + Client.RemoteAddress());
  } catch (const std::exception& E) {
    LogHandlerError("Send Server Info", E);
  }
}

void TVidarcServer::ClientDisconnect(TDorvelClient& Client) {
  LogMsg("Client disconnected: " + Client.RemoteAddress());
}

void TVidarcServer::NotifyClients(const std::string& ChangeType, const std::string& Param1,
                                  const std::string& Param2, const std::string& Param3,
                                  const std::string& Param4) {
  auto Packet = TXMLClient::CreatePacket("change");
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("type", ChangeType);
  Xml.WriteElement("param1", Param1);
  Xml.WriteElement("param2", Param2);
  // param3 and param4 are left out when empty, while param1 and param2 are always written.
  if (!Param3.empty()) Xml.WriteElement("param3", Param3);
  if (!Param4.empty()) Xml.WriteElement("param4", Param4);
  // Posted, never sent from here: the caller may hold DBLock, and a browser that stops reading must cost its
  // own connection only, not every writer of the catalogue.
  for (TXMLServer* Server : PacketServers()) {
    Server->PostPacketToClients(*Packet, [](TXMLClient& Connection) {
      auto& Client = static_cast<TDorvelClient&>(Connection);
      // Only validated browser and manager connections receive change notices; station, sync and
      // api logins are skipped.
      if (!Client.Validated()) return false;
      const TClientType Type = Client.ClientType();
      return Type == ctBrowser || Type == ctManager;
    });
  }
}

void TVidarcServer::TriggerSync(int DelayMs) {
  // Does nothing until something sets FSyncTrigger.
  if (FSyncTrigger) FSyncTrigger(DelayMs);
}

void TVidarcServer::OnXMLPacket(TDorvelClient& Client, TXMLPacket& Packet,
                                std::unique_ptr<TXMLPacket>& Reply) {
  const std::string Type = Packet.PacketType();
  // Counted before any check, so packets from unvalidated connections and refused commands also
  // show up in the metrics.
  FMetrics.CountPacket(Type);
  try {
    if (Type == "login") {
      ProcessLogin(Client, Packet, Reply);
      return;
    }
    // Any packet other than login that arrives before validation closes the connection without an
    // answer.
    if (!Client.Validated()) {
      Client.Close();
      return;
    }
    const auto Command = FHandlers.find(Type);
    // An unknown command from a validated client is ignored and gets no reply.
    if (Command == FHandlers.end()) return;
    if (!Permit(Client, Command->second.Rule, Packet, Reply)) return;
    Command->second.Handler(Client, Packet, Reply);
  } catch (const std::exception& E) {
    // Any reply prepared before the exception is discarded, so the client gets no answer for a
    // failed command.
    Reply.reset();
    LogMsg("Error in OnXMLPacket: " + Type + "(" + E.what() + ")");
    LogExceptionTrace();
  }
}

bool TVidarcServer::Permit(TDorvelClient& Client, const TCommandRule& Rule, TXMLPacket& Packet,
                           std::unique_ptr<TXMLPacket>& Reply) {
  const std::string& Type = Packet.PacketType();
  std::string Message;
  bool Allowed = true;
  // AccessFor lets a rule with PacketAccess demand more for particular packets; otherwise the
  // rule's Access holds.
  switch (Rule.AccessFor(Packet)) {
    case caValidated:
      // Any validated login passes; OnXMLPacket has already closed unvalidated connections.
      return true;
    case caCredentialed:
      // Only the client type is checked here, so manager, sync and api logins pass whatever their
      // rights.
      Allowed = Client.ClientType() != ctIncoder && Client.ClientType() != ctBrowser;
      if (!Allowed) Message = "This command needs a login with an account.";
      break;
    case caAdmin:
      // CheckAccess fills Message with the reason when the right is missing.
      Allowed = Client.CheckAccess(rbAdmin, Message);
      break;
    case caDelete:
      Allowed = Client.CheckAccess(rbDelete, Message);
      break;
    case caSync:
      Allowed = Client.CheckAccess(rbSync, Message);
      break;
  }
  if (Allowed) return true;

  LogMsg("Refused " + Type + " from " + Client.RemoteAddress() + ": " + Message);
  // Every refusal is logged, and it is answered only in the form the sender waits for.
  switch (Rule.Refusal) {
    case rfNone:
      break;
    case rfErrorPacket:
      Reply = TXMLClient::CreatePacket("", Message);
      break;
    case rfMsg:
      Reply = CreateMsgPacket(false, Message);
      break;
    case rfResult:
      Reply = TXMLClient::CreatePacket("result", "0");
      break;
  }
  return false;
}

void TVidarcServer::ProcessLogin(TDorvelClient& Client, TXMLPacket& Packet,
                                 std::unique_ptr<TXMLPacket>& Reply) {
  // Without a UID of ours the expected answer would be a constant that anybody can compute once: such a
  // connection (the server had no information to send) can never log in.
  const std::string UID = Client.HandshakeUID();
  // Only a missing UID is logged here; a wrong answer gets the same delay and reply without a log
  // line.
  if (UID.empty()) LogMsg("Refused login from " + Client.RemoteAddress() + ": no handshake UID was sent");
  if (UID.empty() || Packet.PacketSubType() != HandshakeAnswer(UID)) {
    // Each failed handshake holds this connection's thread for FLoginFailureDelayMs before
    // answering, which slows repeated guessing.
    std::this_thread::sleep_for(std::chrono::milliseconds(FLoginFailureDelayMs));
    Reply = CreateMsgPacket(false, "Handshake failed.");
    return;
  }
  TXMLUnicode& Xml = Packet.Data();
  // SetRoot is called first so that the field lookups start at the packet's root.
  Xml.SetRoot();
  const std::string Type = Xml.TextByName("type").AsString("");
  TClientType ClientType;
  if (Type == "incoder") {
    ClientType = ctIncoder;
  } else if (Type == "browser") {
    ClientType = ctBrowser;
  } else if (Type == "manager" || Type == "sync" || Type == "api") {
    ClientType = Type == "manager" ? ctManager : (Type == "sync" ? ctSync : ctAPI);
    // A refused sync login ends here, with the reply already set by RefuseUnprovenSync.
    if (ClientType == ctSync && RefuseUnprovenSync(Client, Reply)) return;
    // LoadCredentials sets Reply on every path; false means the login failed and the client stays
    // unvalidated.
    if (!LoadCredentials(Client, ClientType, Packet, Reply)) return;
  } else {
    return;  // an unknown type gets no answer and changes nothing
  }
  if (ClientType == ctIncoder || ClientType == ctBrowser) {
    // Station logins carry no account, so they are validated with user ID 0 and answered here;
    // credentialed types get their reply from LoadCredentials.
    Client.Validate(ClientType, 0);
    Reply = CreateMsgPacket(true, "", "login");
  }
  // Reached by every accepted type, including credentialed logins whose requested rights were
  // refused.
  Client.SetMaxPacketSize(DefaultMaxPacketSize);
  LogMsg(std::string("Validated ") + ClientTypeLogText(ClientType) + " login from " + Client.RemoteAddress());
}

bool TVidarcServer::RefuseUnprovenSync(TDorvelClient& Client, std::unique_ptr<TXMLPacket>& Reply) {
  // A sync account may write into the catalogue; over a link that leaves the building the password alone
  // does not do, when the operator said so: the sending site must also hold a certificate of the trusted CA.
  if (!Client.IsTLS() || Client.PeerCertificateVerified() || !TLSSettings().RequireClientCertForSync)
    return false;
  // An empty fingerprint means no certificate was presented; otherwise it names the certificate
  // that failed verification.
  const std::string Fingerprint = Client.PeerFingerprint();
  LogMsg(
      "Refused sync login from " + Client.RemoteAddress() + " over TLS: " +
          (Fingerprint.empty() ? std::string("no client certificate was presented")
                               : "its client certificate " + Fingerprint + " is not one of TLSClientCAFile"),
      ilWarning);
  Reply = CreateMsgPacket(false, "A sync login over TLS needs a client certificate of the trusted CA.");
  return true;
}

bool TVidarcServer::LoadCredentials(TDorvelClient& Client, TClientType Type, TXMLPacket& Packet,
                                    std::unique_ptr<TXMLPacket>& Reply) {
  TXMLUnicode& Xml = Packet.Data();
  const std::string Login = Xml.TextByName("login").AsWideString("");
  if (Login.empty()) {
    Reply = CreateMsgPacket(false, "Vidarc login field is empty.");
    return false;
  }
  auto Conn = TConnectionManager::OpenConnection();
  // The login name is matched without regard to case.
  TQuery& User = Conn->ExecuteQ("SELECT ID, PASSWORD FROM USERS WHERE UPPER(LOGIN) = UPPER(?)", {Login});
  if (User.Eof()) {
    Reply = CreateMsgPacket(false, "Vidarc login does not exist.");
    return false;
  }
  const int64_t UserID = User.FieldByName("ID").AsInt64();
  // An account without a password can never log in: its digest is NULL, not the digest of an empty text.
  const bool HasPassword = !User.FieldByName("PASSWORD").IsNull();
  // The expected answer is a digest of the stored password value combined with this connection's
  // handshake UID, so an answer seen on one connection does not match on another.
  const std::string Expected =
      HasPassword ? LoginPasswordDigest(User.FieldByName("PASSWORD").AsString(), Client.HandshakeUID()) : "";
  if (!HasPassword || Xml.TextByName("password").AsWideString("") != Expected) {
    // A wrong password and a missing password get the same delay and the same message.
    std::this_thread::sleep_for(std::chrono::milliseconds(FLoginFailureDelayMs));
    Reply = CreateMsgPacket(false, "Invalid password for login.");
    return false;
  }

  // The client is validated before its roles are read, so it stays validated even when CheckAccess
  // below fails.
  Client.Validate(Type, UserID);
  TQuery& Roles = Conn->ExecuteQ(
      "SELECT R.ID, R.\"ADMIN\", R.\"DELETE\", R.\"TRIM\", R.SYNC FROM USERROLES UR JOIN ROLES R ON R.ID = "
      "UR.ROLEID "
      "WHERE UR.USERID = ?",
      {std::to_string(UserID)});
  // AddRole and GrantRights are called once for each role the user holds; a user with no roles is
  // granted nothing.
  for (; !Roles.Eof(); Roles.Next()) {
    Client.AddRole(Roles.FieldByName("ID").AsInt64());
    Client.GrantRights(Roles.FieldByName("ADMIN").AsInteger() > 0,
                       Roles.FieldByName("DELETE").AsInteger() > 0, Roles.FieldByName("TRIM").AsInteger() > 0,
                       Roles.FieldByName("SYNC").AsInteger() > 0);
  }

  std::string Message;
  // The rights the client asks for, as a bit mask (rbAdmin 1, rbDelete 2, rbTrim 4, rbSync 8);
  // without a "roles" element it asks for 1, the administration right.
  const uint32_t Requested = static_cast<uint32_t>(Xml.TextByName("roles").AsInteger(1));
  const bool Passed = Client.CheckAccess(Requested, Message);
  // The reply says whether CheckAccess accepted the request, and in either case it carries the
  // rights mask the client actually holds.
  Reply = Passed ? CreateMsgPacket(true, "", "login") : CreateMsgPacket(false, Message);
  Reply->Data().SetRoot();
  Reply->Data().WriteElement("roles", static_cast<int32_t>(Client.RightsMask()));
  // Returns true even when the requested rights were refused; the caller then raises the packet
  // size limit and logs the validated login.
  return true;
}
