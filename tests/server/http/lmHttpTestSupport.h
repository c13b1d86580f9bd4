// Helpers of the HTTP interface's tests: a self-signed certificate, the settings that name it, switching the
// interface through "updatesvrinfo" as the administration program does, and cpp-httplib clients for both
// schemes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lmAdminSupport.h"
#include "lmHttpInterface.h"
#include "lmVidarcServer.h"
#include "qnSettings.h"

namespace httptest {

constexpr const char* XmlContentType = "text/xml; charset=UTF-8";

// What "updatesvrinfo" is to set; the ports 0 mean "any free port".
struct THttpMode {
  bool Enable = true;
  bool SSL = false;
  int HTTPPort = 0;
  int HTTPSPort = 0;
};

// An EC key and a certificate for 127.0.0.1 valid for two days, made with the openssl command line.
inline bool MakeSelfSignedCertificate(const std::string& CertFile, const std::string& KeyFile) {
  const std::string Command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      KeyFile + "' -out '" + CertFile + "' >/dev/null 2>&1";
  return std::system(Command.c_str()) == 0 && std::filesystem::file_size(CertFile) > 0;
}

// Names the certificate and key in the machine-wide settings file the in-process server reads.
inline bool WriteCertificateSettings(const std::string& CertFile, const std::string& KeyFile) {
  TSettingsFile Settings(TSettingsFile::MachinePath());
  Settings.Load();  // missing before the first write
  Settings.WriteString("Quillon\\lmVidarc", "HTTPCertificateFile", CertFile);
  Settings.WriteString("Quillon\\lmVidarc", "HTTPPrivateKeyFile", KeyFile);
  return Settings.Save();
}

inline bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 10000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline THttpInterface& Http(TVidarcServer& Server) {
  THttpInterface* Module = Server.FindModule<THttpInterface>();
  if (Module == nullptr) throw std::runtime_error("the server has no HTTP interface");
  return *Module;
}

// Sends "updatesvrinfo" with the server's own storage folder and packet port and Mode, and returns once the
// server has applied it: "updatesvrinfo" has no answer, but the packets of one connection are handled in
// order, so the answer to the list request that follows comes after it.
inline bool SendHttpSettings(TTestClient& Admin, TVidarcServer& Server, const THttpMode& Mode) {
  const TServerInfo Info = Server.ServerInfo();
  if (!Admin.Send(MakePacket("updatesvrinfo", {{"name", "HTTP test"},
                                               {"storagefolder", Info.StorageFolder},
                                               {"serverport", std::to_string(Server.Port())},
                                               {"drecmode", std::to_string(Info.DuplicateRecallMode)},
                                               {"duprec", Info.AllowDuplicateRecallIDs ? "1" : "0"},
                                               {"enablehttp", Mode.Enable ? "1" : "0"},
                                               {"httpport", std::to_string(Mode.HTTPPort)},
                                               {"httpsport", std::to_string(Mode.HTTPSPort)},
                                               {"usessl", Mode.SSL ? "1" : "0"}})))
    return false;
  return Admin.Request(TXMLClient::CreatePacket("getroles"), "roles") != nullptr;
}

// Sends Mode and waits until the interface listens as it asks (or, disabled, has stopped).
inline bool ApplyHttpMode(TTestClient& Admin, TVidarcServer& Server, const THttpMode& Mode) {
  if (!SendHttpSettings(Admin, Server, Mode)) return false;
  THttpInterface& H = Http(Server);
  return WaitUntil([&] {
    if (!Mode.Enable) return !H.Running() && H.Port() == 0;
    const int Wanted = Mode.SSL ? Mode.HTTPSPort : Mode.HTTPPort;
    return H.Running() && H.SSL() == Mode.SSL && H.Port() != 0 && (Wanted == 0 || H.Port() == Wanted);
  });
}

// A client for 127.0.0.1:Port; over TLS it trusts only CAFile and checks the host name against it.
inline std::unique_ptr<httplib::Client> WebClient(bool SSL, uint16_t Port, const std::string& CAFile = {}) {
  auto Client = std::make_unique<httplib::Client>(std::string(SSL ? "https" : "http") +
                                                  "://127.0.0.1:" + std::to_string(Port));
  if (SSL) {
    Client->set_ca_cert_path(CAFile);
    Client->enable_server_certificate_verification(true);
  }
  Client->set_connection_timeout(5);
  Client->set_read_timeout(15);
  return Client;
}

// A TCP port that nothing listens on and that "updatesvrinfo" accepts (the catalogue keeps HTTP ports as
// SMALLINT, so the ephemeral range above 32767 is out).
inline uint16_t FreeSmallPort() {
  for (int Port = 20000 + ::getpid() % 9000; Port < 32767; Port += 13) {
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    if (S < 0) return 0;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_ANY);
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    const bool Free = ::bind(S, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
    ::close(S);
    if (Free) return static_cast<uint16_t>(Port);
  }
  return 0;
}

inline std::string ReadFileText(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

}  // namespace httptest
