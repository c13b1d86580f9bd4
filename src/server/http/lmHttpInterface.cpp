/*
 * Runs the server's optional web server and configures it from the server settings and the
 * machine-wide settings file. Start applies the current settings, the admin callback reapplies
 * them when they change, and Stop halts the server. Every access to FWebServer takes FLock. Once
 * made, the web server object is kept and reused across later stops and restarts.
 */
#include "lmHttpInterface.h"

#include <algorithm>
#include <filesystem>

#include "lmAdmin.h"
#include "lmDBConnection.h"
#include "lmRestAPI.h"
#include "lmVidarcServer.h"
#include "lmWebFiles.h"
#include "lmWebServer.h"
#include "qnLogFile.h"
#include "qnSettings.h"
#include "qnTools.h"

namespace {

// This is the folder the web server is given for its logs, and the folder WebLogFileName searches.
std::string WebLogFolder() { return CommonAppDataFolder() + ExeFolderName() + "logs/"; }

// Only these four fields decide whether a settings change touches the web server.
bool SameHttpSettings(const TServerInfo& A, const TServerInfo& B) {
  return A.EnableHTTPServer == B.EnableHTTPServer && A.HTTPPort == B.HTTPPort && A.HTTPSPort == B.HTTPSPort &&
         A.HTTPUseSSL == B.HTTPUseSSL;
}

}  // namespace

THttpInterface::THttpInterface(TVidarcServer& Server, TAdminCommands* Admin) : FServer(Server) {
  // Assigned while the server is being built, before any command can run.
  if (Admin != nullptr) {
    // Saving the same settings again retries a web server that could not start (a certificate mended).
    Admin->OnServerInfoChanged = [this](const TServerInfo& Old, const TServerInfo& New) {
      // Reconfigures when a relevant field changed, or when nothing relevant changed but the
      // server should run and does not, as when the same settings are saved again after a failed
      // start.
      if (!SameHttpSettings(Old, New) || (New.EnableHTTPServer && !Running())) Configure(New);
    };
  }
}

THttpInterface::~THttpInterface() { Stop(); }

void THttpInterface::Start() { Configure(FServer.ServerInfo()); }

void THttpInterface::Stop() {
  TLockGuard Guard(FLock);
  if (FWebServer) FWebServer->Stop();
}

bool THttpInterface::Configure(const TServerInfo& Info) {
  TLockGuard Guard(FLock);
  // Stopping comes first, so a failed restart leaves no old listener behind.
  if (FWebServer) FWebServer->Stop();
  // Disabled counts as success: the server stays stopped and the object is kept for a later
  // enable.
  if (!Info.EnableHTTPServer) return true;
  // Every worker may run a query at once: each finds an attachment with its statements prepared.
  TConnectionManager& Connections = TConnectionManager::Instance();
  // Raises the pool's idle limit to at least the worker count plus eight, and never lowers a
  // larger value already set.
  Connections.SetMaxIdle(std::max<size_t>(Connections.MaxIdle(), TlmWebServer::WorkerCount + 8));
  if (!FWebServer) FWebServer = std::make_unique<TlmWebServer>(FServer, WebLogFolder());
  FWebServer->SetSSL(Info.HTTPUseSSL);
  FWebServer->SetPort(Info.HTTPUseSSL ? Info.HTTPSPort : Info.HTTPPort);
  TSettingsFile Settings(TSettingsFile::MachinePath());
  std::string Certificate;
  std::string PrivateKey;
  bool Metrics = false;
  std::string WebRoot;
  // When the file cannot be loaded, there is no certificate, metrics stay off and the default web
  // root is used.
  if (Settings.Load()) {
    WebRoot = Settings.ReadString("Quillon\\lmVidarc", "WebRoot", "");
    Certificate = Settings.ReadString("Quillon\\lmVidarc", "HTTPCertificateFile", "");
    PrivateKey = Settings.ReadString("Quillon\\lmVidarc", "HTTPPrivateKeyFile", "");
    // Only the exact text "1" enables metrics.
    Metrics = Settings.ReadString("Quillon\\lmVidarc", "HTTPMetrics", "0") == "1";
  }
  FWebServer->RestServer().SetMetricsEnabled(Metrics);
  FWebServer->RestServer().SetWebRoot(WebRoot.empty() ? DefaultWebRoot() : WebRoot);
  FWebServer->SetCertificate(Certificate, PrivateKey);
  return FWebServer->Start();
}

bool THttpInterface::Running() const {
  TLockGuard Guard(FLock);
  return FWebServer && FWebServer->Running();
}

uint16_t THttpInterface::Port() const {
  TLockGuard Guard(FLock);
  return FWebServer ? FWebServer->BoundPort() : 0;
}

bool THttpInterface::SSL() const {
  TLockGuard Guard(FLock);
  // Reports TLS only while the server runs, so a stopped HTTPS server reads as false.
  return FWebServer && FWebServer->Running() && FWebServer->SSL();
}

std::string THttpInterface::WebLogFileName() const {
  namespace fs = std::filesystem;
  std::string Newest;
  fs::file_time_type NewestTime{};
  std::error_code Code;
  // A missing or unreadable folder sets Code and yields no entries, so the result is an empty
  // string.
  for (const auto& Entry : fs::directory_iterator(WebLogFolder(), Code)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.rfind("WebLog", 0) != 0) continue;
    std::error_code Ignored;
    const auto Time = Entry.last_write_time(Ignored);
    // Keeps the file with the latest write time among names beginning with "WebLog"; on equal
    // times, the first one met stays.
    if (Newest.empty() || Time > NewestTime) {
      Newest = Entry.path().string();
      NewestTime = Time;
    }
  }
  return Newest;
}
