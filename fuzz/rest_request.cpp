// Arbitrary bytes as HTTP requests to the REST interface, read by the web server's own request parser from
// memory instead of a socket, then routed and their parameters read as the interface does before it looks at
// the catalogue; paths outside the interface go to the web page's files, served from a small folder. Nothing
// may crash, and:
// - a refusal carries its text and a 400 or 404;
// - a file request names a storage GUID and nothing else;
// - the criteria of a clip listing stay within the page limit and reach the statement only as bound values;
// - the web page answers only with the bytes of one of its own files;
// - a byte range, whatever the "Range" header says, lies inside the file.
#include <httplib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "lmCriteriaStatementCheck.h"
#include "lmRestAPI.h"
#include "lmSearchFields.h"
#include "lmStorage.h"
#include "lmWebFiles.h"

namespace {

// The request bytes in, the answer bytes dropped.
class TMemoryStream : public httplib::Stream {
 public:
  TMemoryStream(const uint8_t* Data, size_t Size) : FData(reinterpret_cast<const char*>(Data)), FSize(Size) {}
  bool is_readable() const override { return FPosition < FSize; }
  bool is_writable() const override { return true; }
  ssize_t read(char* Buffer, size_t Size) override {
    const size_t Count = std::min(Size, FSize - FPosition);
    std::copy(FData + FPosition, FData + FPosition + Count, Buffer);
    FPosition += Count;
    return static_cast<ssize_t>(Count);
  }
  ssize_t write(const char*, size_t Size) override { return static_cast<ssize_t>(Size); }
  void get_remote_ip_and_port(std::string& Ip, int& Port) const override {
    Ip = "127.0.0.1";
    Port = 40000;
  }
  void get_local_ip_and_port(std::string& Ip, int& Port) const override {
    Ip = "127.0.0.1";
    Port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  const char* FData;
  size_t FSize;
  size_t FPosition = 0;
};

// Lets one request at a time be processed from a stream.
class TFuzzServer : public httplib::Server {
 public:
  bool ProcessOne(httplib::Stream& Stream, bool& Closed) {
    return process_request(Stream, false, Closed, [](httplib::Request&) {});
  }
};

struct TWebRoot {
  std::string Folder;
  std::set<std::string> Contents;
  std::unique_ptr<TWebFiles> Files;

  TWebRoot() {
    char Template[] = "/tmp/fuzz-rest-XXXXXX";
    if (::mkdtemp(Template) == nullptr) std::abort();
    Folder = Template;
    const std::pair<const char*, const char*> Pages[] = {
        {"index.html", "<!doctype html><title>Catalogue</title>"},
        {"app.js", "'use strict';"},
        {"sub/app.css", "body{}"},
    };
    for (const auto& [Name, Text] : Pages) {
      const std::filesystem::path Path = std::filesystem::path(Folder) / Name;
      std::filesystem::create_directories(Path.parent_path());
      std::ofstream(Path) << Text;
      Contents.insert(Text);
    }
    // A file beside the folder that a path escaping it would reach.
    std::ofstream(Folder + "-secret.html") << "secret";
    Files = std::make_unique<TWebFiles>(Folder);
  }
  ~TWebRoot() {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
    std::filesystem::remove(Folder + "-secret.html", Ignored);
  }
};

// The page limit holds, and the texts reach the statement only as bound values.
void CheckCriteria(const TSearchFields& Fields) {
  if (Fields.MaxResults > 500) __builtin_trap();
  fuzzcheck::CheckCriteriaStatement(
      Fields, {&Fields.sName, &Fields.sSource, &Fields.sRecallID, &Fields.sQuickFind, &Fields.Project,
               &Fields.sDateMin, &Fields.sDateMax});
}

void CheckRange(const httplib::Request& Request) {
  if (!Request.has_header("Range")) return;
  const std::string Header = Request.get_header_value("Range");
  for (const int64_t Size : {int64_t{0}, int64_t{1}, int64_t{4096}}) {
    int64_t First = 0;
    int64_t Last = Size - 1;
    if (ParseRange(Header, Size, First, Last) == rrPart && !(0 <= First && First <= Last && Last < Size))
      __builtin_trap();
  }
}

TWebRoot* Root = nullptr;

void Route(const httplib::Request& Request) {
  const TRestCall Call = RouteRestRequest(Request, (Request.path.size() & 1) != 0);
  switch (Call.Target) {
    case rtError:
      if (Call.Error.empty() || (Call.Status != 400 && Call.Status != 404)) __builtin_trap();
      break;
    case rtThumbnail:
    case rtClipProxy:
      if (!IsStorageGUID(Call.GUID)) __builtin_trap();
      CheckRange(Request);
      break;
    case rtGetClips:
      CheckCriteria(Call.Fields);
      break;
    case rtWebFile: {
      httplib::Response Response;
      if (Root->Files->Serve(Request, Response) && Response.status == 200 &&
          !Root->Contents.count(Response.body))
        __builtin_trap();
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static TWebRoot WebRoot;
  Root = &WebRoot;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TFuzzServer* Server = [] {
    auto* Result = new TFuzzServer;
    Result->set_pre_routing_handler([](const httplib::Request& Request, httplib::Response&) {
      Route(Request);
      return httplib::Server::HandlerResponse::Handled;
    });
    return Result;
  }();
  TMemoryStream Stream(Data, Size);
  // A connection may carry several requests one after another.
  bool Closed = false;
  for (int Count = 0; Count < 4 && Stream.is_readable() && !Closed; ++Count)
    if (!Server->ProcessOne(Stream, Closed)) break;
  return 0;
}
