// The REST methods of the HTTP interface: every URI under /vidarc/, its checks and its XML answer. The work
// behind each method is done by the handlers of the packet commands, called without a connection.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <string>

#include "lmSearchFields.h"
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

// What a request asks of the interface, read from its method, path, parameters and headers alone, before
// any file or the catalogue is looked at (so a hostile request can be tried without either).
enum TRestTarget {
  rtError,        // answer Error with Status
  rtMetrics,      // GET /metrics while the counters are served
  rtWebFile,      // outside /vidarc/: a file of the web page, if there is one
  rtPreflight,    // a browser's question whether it may send a request with a key
  rtServerInfo,
  rtGetClip,      // by RecallID and Project when ByRecallID, else by GUID
  rtDeleteClip,   // by GUID; ByRecallID is refused once the key is known to allow deletes
  rtGetClips,     // Fields
  rtGetProjectList,
  rtGetSubClips,  // CID
  rtThumbnail,    // GUID (upper case, a storage GUID)
  rtClipProxy,    // GUID (upper case, a storage GUID)
  rtRemoveRecallId  // ID, CID, GUID
};

struct TRestCall {
  TRestTarget Target = rtError;
  int Status = 400;
  std::string Error;
  // The name after "/vidarc/", for the log.
  std::string Method;
  bool ByRecallID = false;
  std::string RecallID;
  std::string Project;
  std::string GUID;
  int64_t ID = 0;
  int64_t CID = 0;
  TSearchFields Fields;
};

TRestCall RouteRestRequest(const httplib::Request& Request, bool MetricsEnabled);

// A single byte range of a file of Size bytes, as a "Range" header asks for it: rrPart with
// 0 <= First <= Last < Size, rrWhole when the header asks for nothing this answers by a part.
enum TRangeResult { rrWhole, rrPart, rrUnsatisfiable };
TRangeResult ParseRange(const std::string& Header, int64_t Size, int64_t& First, int64_t& Last);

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
  void Dispatch(const TRestCall& Call, const httplib::Request& Request, httplib::Response& Response);
  void ServeFile(const TRestCall& Call, const httplib::Request& Request, httplib::Response& Response,
                 const std::string& Folder, const std::string& Suffix, const char* ContentType,
                 const char* Extension);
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
