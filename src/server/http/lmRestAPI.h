// The REST methods of the HTTP interface: every URI under /vidarc/, its checks and its XML answer. The work
// behind each method is done by the handlers of the packet commands, called without a connection.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <string>

#include "qnThreadSafety.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

class TVidarcServer;
class TWebFiles;
class TXMLUnicode;

// The rights bits an API key carries: administration 1, delete 2, trim 4, sync 8.
constexpr uint32_t ApiRightDelete = 2;
constexpr uint32_t ApiRightTrim = 4;

// Thread safety: Handle runs on the web server's workers, many at once; the object keeps no state of its own
// after construction, and every method opens its own catalogue connection and takes the locks of the packet
// handler it runs.
class TRestAPI {
 public:
  explicit TRestAPI(TVidarcServer& Server) : FServer(Server) {}

  // Whether GET /metrics answers with the server's counters (Prometheus text, no key asked); off by default,
  // because they tell anyone who can reach the port about the store's traffic.
  void SetMetricsEnabled(bool Value) { FMetricsEnabled.store(Value); }
  // The folder whose files (the catalogue's web page) answer GET requests outside /vidarc/ and /metrics;
  // empty serves none.
  void SetWebRoot(const std::string& Folder);

  // Answers Request completely: status, headers and body.
  void Handle(const httplib::Request& Request, httplib::Response& Response);

  // The union of the rights of the roles of the user whose API key is Key (compared without regard to case
  // and in a time that does not depend on where the texts differ); 0 for the empty key or an unknown one.
  uint32_t OnGetAccessRights(const std::string& Key);

 private:
  void Dispatch(const std::string& Method, const httplib::Request& Request, httplib::Response& Response);
  void ServeFile(const httplib::Request& Request, httplib::Response& Response, const std::string& Folder,
                 const std::string& Suffix, const char* ContentType, const char* Extension);
  // An error when the request's "x-api-key" lacks Right (Text names the right); empty when it holds it.
  std::string CheckApiKey(const httplib::Request& Request, uint32_t Right, const char* Text);

  TVidarcServer& FServer;
  std::atomic<bool> FMetricsEnabled{false};
  TMutex FWebLock;
  // Replaced whole by SetWebRoot; a request keeps the one it found.
  std::shared_ptr<const TWebFiles> FWebFiles GUARDED_BY(FWebLock);
};

// The answer envelope: the document (or the error elements) between "<result>" CR LF and CR LF "</result>".
std::string RestEnvelope(const std::string& Xml);
void SetRestError(httplib::Response& Response, const std::string& Text, int Status = 400);
