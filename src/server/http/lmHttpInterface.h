// The HTTP interface as a part of the server: started after the packet server when the settings enable it,
// reconfigured by "updatesvrinfo", stopped before anything else at shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lmCommandModule.h"
#include "qnThreadSafety.h"

class TAdminCommands;
class TVidarcServer;
class TlmWebServer;
struct TServerInfo;

// Settings of the machine-wide settings file, section [Quillon\lmVidarc]: HTTPCertificateFile and
// HTTPPrivateKeyFile name the PEM files HTTPS serves with; WebRoot the folder of the catalogue's web page
// (default share/lmvidarc/web/ beside the program's bin folder). A stored HTTP port of 0 listens on any free
// port (Port() tells which).
//
// Thread safety: Configure runs on the thread of the connection that changed the settings, Start and Stop on
// the program's; FLock guards FWebServer, so that a request to reconfigure never meets a half-built server.
// Requests themselves run on the web server's own workers.
class THttpInterface : public ICommandModule {
 public:
  // Admin (when given) tells the interface of every change of the server settings.
  THttpInterface(TVidarcServer& Server, TAdminCommands* Admin);
  ~THttpInterface() override;

  // Starts the web server when the settings enable it.
  void Start() override;
  // Stops it: requests in flight end before the packet server and the catalogue go.
  void Stop() override;

  // Stops the web server, then starts it again when Info enables it: on HTTPSPort with TLS when HTTPUseSSL
  // is set, else on HTTPPort. True when it runs afterwards, or when it is meant to be off.
  bool Configure(const TServerInfo& Info);

  bool Running() const;
  // The port listened on; 0 when not running.
  uint16_t Port() const;
  bool SSL() const;
  // The web log's current file.
  std::string WebLogFileName() const;

 private:
  TVidarcServer& FServer;
  mutable TMutex FLock;
  std::unique_ptr<TlmWebServer> FWebServer GUARDED_BY(FLock);
};
