// The web server of the HTTP interface: listens on one port (HTTP or HTTPS), serves the REST methods on a
// fixed set of workers, and writes one line per request to a log of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class TVidarcServer;
class TRestAPI;
class TqnLogFile;
namespace httplib {
class Server;
}

// Thread safety: Start and Stop belong to one thread at a time (the interface's lock serialises them);
// requests run on the workers and only read what Start set before the first one was accepted. Running and
// Port may be read from any thread.
class TlmWebServer {
 public:
  static constexpr int WorkerCount = 32;

  // LogFolder: where the web log "WebLog" goes.
  TlmWebServer(TVidarcServer& PluginServer, const std::string& LogFolder);
  // Stop.
  ~TlmWebServer();
  TlmWebServer(const TlmWebServer&) = delete;
  TlmWebServer& operator=(const TlmWebServer&) = delete;

  // Stops a running server, then listens on Port (0: any free port) for every address, with TLS when SSL is
  // set (certificate and key from CertificateFile and PrivateKeyFile). False, logged, when it cannot.
  bool Start();
  // Stops listening and waits for the requests in flight.
  void Stop();

  int Port() const { return FPort; }
  void SetPort(int Value) { FPort = Value; }
  bool SSL() const { return FSSL; }
  void SetSSL(bool Value) { FSSL = Value; }
  void SetCertificate(const std::string& CertificateFile, const std::string& PrivateKeyFile) {
    FCertificateFile = CertificateFile;
    FPrivateKeyFile = PrivateKeyFile;
  }
  bool Running() const { return FIsRunning.load(); }
  // The port listened on (the one chosen when Port is 0); 0 when not running.
  uint16_t BoundPort() const { return FBoundPort.load(); }
  TRestAPI& RestServer() { return *FRestServer; }
  TqnLogFile& Log() { return *FLog; }

 private:
  void LogRequest(const std::string& Line, int Status, const std::string& Body);

  TVidarcServer& FPluginServer;
  int FPort = 0;
  bool FSSL = false;
  std::string FCertificateFile;
  std::string FPrivateKeyFile;
  std::unique_ptr<TRestAPI> FRestServer;
  std::unique_ptr<httplib::Server> FWebServer;
  std::unique_ptr<TqnLogFile> FLog;
  std::thread FListener;
  std::atomic<bool> FIsRunning{false};
  std::atomic<uint16_t> FBoundPort{0};
};
