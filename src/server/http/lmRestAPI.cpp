/*
 * Answers the HTTP server's REST and web-page requests. RouteRestRequest turns a request into a
 * TRestCall holding a target with its parsed parameters, or an error. Handle answers the cheap
 * targets itself and passes the rest to Dispatch, which works through the search and subclip
 * modules. Catalogue work in Dispatch waits at one process-wide fair gate shared by all workers,
 * while file downloads skip the gate and stream from disk with single byte-range support. Deleting
 * and trimming need an x-api-key whose users' roles grant the right, looked up in the catalogue on
 * each call.
 */
#include "lmRestAPI.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "lmAdmin.h"
#include "lmDBConnection.h"
#include "lmExceptionTrace.h"
#include "lmSearch.h"
#include "lmSearchFields.h"
#include "lmStorage.h"
#include "lmSubclips.h"
#include "lmVidarcServer.h"
#include "lmWebFiles.h"
#include "qnLogFile.h"
#include "qnThreadSafety.h"
#include "qnTools.h"
#include "qnXMLUnicode.h"

namespace {

constexpr const char* XmlContentType = "text/xml; charset=UTF-8";
// GetClips answers at most this many clips per page unless asked for all (0 or less).
constexpr int32_t MaxPageSize = 500;
constexpr int32_t DefaultPageSize = 20;
// Pieces a file is sent in.
constexpr size_t FileChunk = 256 * 1024;

// Escapes the characters that matter in element text; the result goes inside errorText.
std::string EscapeXml(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (const char C : Text) {
    switch (C) {
      case '&':
        Out += "&amp;";
        break;
      case '<':
        Out += "&lt;";
        break;
      case '>':
        Out += "&gt;";
        break;
      case '"':
        Out += "&quot;";
        break;
      default:
        Out += C;
    }
  }
  return Out;
}

// A document whose root element is Root, ready to be filled at its root.
std::unique_ptr<TXMLUnicode> NewDocument(const char* Root) {
  auto Doc = std::make_unique<TXMLUnicode>();
  Doc->SetWriteDocType(false);
  Doc->CreateElement(Root);
  Doc->SetRoot();
  return Doc;
}

// Every XML answer goes out as status 200 with the document wrapped by RestEnvelope.
void SetDocument(httplib::Response& Response, TXMLUnicode& Doc) {
  Doc.SetWriteDocType(false);
  Response.status = 200;
  Response.set_content(RestEnvelope(Doc.SaveToString()), XmlContentType);
}

// The query parameter Name, or Default when it is absent.
std::string Param(const httplib::Request& Request, const char* Name, const std::string& Default = {}) {
  return Request.has_param(Name) ? Request.get_param_value(Name) : Default;
}

// A decimal integer; a leading '+' is allowed besides the '-' of StrictInt64.
bool ParseInt64(const std::string& Text, int64_t& Value) {
  std::string_view Digits = Text;
  // The plus is dropped only when no minus follows, so "+5" becomes "5" while "+-5" and a lone "+"
  // reach StrictInt64 unchanged.
  if (Digits.size() > 1 && Digits[0] == '+' && Digits[1] != '-') Digits.remove_prefix(1);
  return StrictInt64(Digits, Value);
}

// Text that does not parse yields Default, and values outside int32 are clamped: "99999999999"
// gives 2147483647 rather than a wrapped number.
int32_t ParseInt32(const std::string& Text, int32_t Default) {
  int64_t Value = 0;
  if (!ParseInt64(Text, Value)) return Default;
  return static_cast<int32_t>(
      std::clamp<int64_t>(Value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Compares in a time that depends only on the lengths, so that a caller cannot find a key byte by byte.
bool SameKey(const std::string& A, const std::string& B) {
  // The loop walks the longer length and pads the shorter text with zeros. Difference starts at 1
  // when the lengths differ, so "AB" and "AB\0" never compare equal even though the padded bytes
  // match.
  const size_t Length = std::max(A.size(), B.size());
  unsigned char Difference = A.size() == B.size() ? 0 : 1;
  for (size_t I = 0; I < Length; ++I) {
    const unsigned char X = I < A.size() ? static_cast<unsigned char>(A[I]) : 0;
    const unsigned char Y = I < B.size() ? static_cast<unsigned char>(B[I]) : 0;
    Difference |= static_cast<unsigned char>(X ^ Y);
  }
  return Difference == 0;
}

}  // namespace

// Parses a single "bytes=" range only; anything else yields rrWhole and the whole file is sent.
// With Size 1000: "bytes=500-" gives 500..999, "bytes=900-2000" gives 900..999 and "bytes=-100"
// gives 900..999, while "bytes=1000-" and "bytes=-0" are rrUnsatisfiable.
TRangeResult ParseRange(const std::string& Header, int64_t Size, int64_t& First, int64_t& Last) {
  if (Header.rfind("bytes=", 0) != 0) return rrWhole;
  const std::string Spec = Header.substr(6);
  // Several ranges would need a multipart answer; the whole file is as valid an answer.
  if (Spec.find(',') != std::string::npos) return rrWhole;
  const size_t Dash = Spec.find('-');
  if (Dash == std::string::npos) return rrWhole;
  const std::string From = TrimBlanks(Spec.substr(0, Dash));
  const std::string To = TrimBlanks(Spec.substr(Dash + 1));
  int64_t A = 0;
  int64_t B = 0;
  if (From.empty()) {
    // The last B bytes.
    if (!ParseInt64(To, B) || B < 0) return rrWhole;
    if (B == 0 || Size == 0) return rrUnsatisfiable;
    // A suffix longer than the file, such as "-5000" on 1000 bytes, starts at byte 0.
    First = std::max<int64_t>(0, Size - B);
    Last = Size - 1;
    return rrPart;
  }
  if (!ParseInt64(From, A) || A < 0) return rrWhole;
  // An end before the start, as in "500-400", is treated as no range at all.
  if (!To.empty() && (!ParseInt64(To, B) || B < A)) return rrWhole;
  // For an empty file, every "N-" form lands here as unsatisfiable.
  if (A >= Size) return rrUnsatisfiable;
  First = A;
  Last = To.empty() ? Size - 1 : std::min(B, Size - 1);
  return rrPart;
}

namespace {

// Lets at most as many requests work in the catalogue at once as there are processors, in the order they
// came: with every worker inside the engine at once, the processors are shared so unevenly that some answers
// wait many times longer than the rest.
//
// Thread safety: Enter and Leave may be called from any thread; FLock guards the counters.
class TFairGate {
 public:
  // A limit below 1 becomes 1, as when hardware_concurrency reports 0, so at least one request can
  // always pass.
  explicit TFairGate(int Limit) : FLimit(std::max(Limit, 1)) {}
  void Enter() {
    TMutexLock Guard(FLock);
    // Tickets follow arrival order, and a caller proceeds only when its ticket is next and a slot
    // is free. With limit 2, tickets 0 and 1 enter, ticket 2 waits for a Leave, and ticket 3 waits
    // until ticket 2 has entered.
    const uint64_t Ticket = FNext++;
    while (Ticket != FServing || FActive >= FLimit) Guard.Wait(FWake);
    ++FServing;
    ++FActive;
    // Advancing FServing and waking every waiter lets the holder of the next ticket recheck at
    // once; the others go back to waiting.
    FWake.notify_all();
  }
  void Leave() {
    TLockGuard Guard(FLock);
    --FActive;
    // Every waiter is woken because only the holder of ticket FServing may take the freed slot.
    FWake.notify_all();
  }

 private:
  const int FLimit;
  TMutex FLock;
  std::condition_variable FWake;
  uint64_t FNext GUARDED_BY(FLock) = 0;
  uint64_t FServing GUARDED_BY(FLock) = 0;
  int FActive GUARDED_BY(FLock) = 0;
};

TFairGate& CatalogueGate() {
  // A function-local static: one gate, created on first use, is shared by every request, with a
  // limit of twice the reported processor count.
  static TFairGate Gate(2 * static_cast<int>(std::thread::hardware_concurrency()));
  return Gate;
}

// Holds a gate slot for its lifetime, so every way out of Dispatch, exceptions included, frees the
// slot.
class TGatePass {
 public:
  TGatePass() { CatalogueGate().Enter(); }
  ~TGatePass() { CatalogueGate().Leave(); }
  TGatePass(const TGatePass&) = delete;
  TGatePass& operator=(const TGatePass&) = delete;
};

}  // namespace

// Every answer body, data or error, sits inside a result element with CRLF around the content.
std::string RestEnvelope(const std::string& Xml) { return "<result>\r\n" + Xml + "\r\n</result>"; }

void SetRestError(httplib::Response& Response, const std::string& Text, int Status) {
  Response.status = Status;
  // errorCode repeats the HTTP status inside the body.
  Response.set_content(RestEnvelope("<errorCode>" + std::to_string(Status) + "</errorCode><errorText>" +
                                    EscapeXml(Text) + "</errorText>"),
                       XmlContentType);
}

TRestCall RouteRestRequest(const httplib::Request& Request, bool MetricsEnabled) {
  TRestCall Call;
  // Marks Call as an error and returns a copy, so each check can end with return Fail(...).
  auto Fail = [&Call](std::string Text, int Status = 400) {
    Call.Target = rtError;
    Call.Error = std::move(Text);
    Call.Status = Status;
    return Call;
  };
  static const std::string Root = "/vidarc/";
  // With metrics off, "/metrics" falls through to the web files like any other path outside
  // /vidarc/.
  if (Request.path == "/metrics" && MetricsEnabled && Request.method == "GET") {
    Call.Target = rtMetrics;
    return Call;
  }
  // Paths outside /vidarc/, and "/vidarc/" itself, go to the static web files.
  if (Request.path.rfind(Root, 0) != 0 || Request.path.size() == Root.size()) {
    Call.Target = rtWebFile;
    return Call;
  }
  // For example, "/vidarc/GetClips" gives Method "GetClips"; names match case by case in the table
  // below.
  Call.Method = Request.path.substr(Root.size());
  // A CORS preflight is answered for any method name, known or not, before the table is searched.
  if (Request.method == "OPTIONS" && Request.has_header("Access-Control-Request-Method")) {
    Call.Target = rtPreflight;
    return Call;
  }

  struct TMethodInfo {
    const char* Name;
    TRestTarget Target;
    bool AllowsDelete;
    std::vector<const char*> Required;
  };
  // AllowsDelete marks the only entry that also takes DELETE. Required lists query parameters
  // whose absence fails the call before any of them is parsed.
  static const TMethodInfo Methods[] = {
      {"ServerInfo", rtServerInfo, false, {}},
      {"Clip", rtGetClip, true, {}},
      {"GetClips", rtGetClips, false, {}},
      {"GetProjectList", rtGetProjectList, false, {}},
      {"GetSubClips", rtGetSubClips, false, {"cid"}},
      {"Thumbnail", rtThumbnail, false, {"guid"}},
      {"ClipProxy", rtClipProxy, false, {"guid"}},
      {"RemoveRecallId", rtRemoveRecallId, false, {"id", "cid", "guid"}},
  };
  const TMethodInfo* Info = nullptr;
  for (const TMethodInfo& Candidate : Methods)
    if (Call.Method == Candidate.Name) Info = &Candidate;
  if (Info == nullptr) return Fail("Not found: " + Request.path, 404);
  const bool IsDelete = Request.method == "DELETE";
  // Any method other than GET fails, except DELETE on Clip.
  if (Request.method != "GET" && !(IsDelete && Info->AllowsDelete))
    return Fail(Request.method + " is not supported.");
  for (const char* Name : Info->Required)
    if (!Request.has_param(Name)) return Fail(std::string("Input parameter: ") + Name + " missing.");
  Call.Target = Info->Target;

  switch (Call.Target) {
    case rtThumbnail:
    case rtClipProxy:
      // The GUID is upper-cased before the check, so a lower-case GUID from the client still names
      // the stored file.
      Call.GUID = UpperAscii(Param(Request, "guid"));
      // The GUID names a file: anything but a GUID text opens nothing.
      if (!IsStorageGUID(Call.GUID)) return Fail("Invalid clip guid");
      break;
    case rtGetClip:
      // recallid wins over guid when both are given.
      Call.ByRecallID = Request.has_param("recallid");
      if (!Call.ByRecallID && !Request.has_param("guid"))
        return Fail("Must specify either recallid or guid to retrieve clip");
      Call.RecallID = Param(Request, "recallid");
      Call.Project = Param(Request, "project");
      Call.GUID = Param(Request, "guid");
      // DELETE on Clip becomes its own target; the parameters are parsed the same way.
      if (IsDelete) Call.Target = rtDeleteClip;
      break;
    case rtGetClips: {
      TSearchFields& Fields = Call.Fields;
      const int32_t Max = ParseInt32(Param(Request, "maxresults"), DefaultPageSize);
      // Values above 500 are cut to 500, while 0 or less passes through and asks for all; text
      // that does not parse gives 20.
      Fields.MaxResults = Max > MaxPageSize ? MaxPageSize : Max;
      Fields.StartIndex = ParseInt32(Param(Request, "startindex"), 0);
      Fields.sName = Param(Request, "name");
      Fields.sSource = Param(Request, "source");
      Fields.sRecallID = Param(Request, "recallid");
      Fields.sQuickFind = Param(Request, "quickfind");
      Fields.Project = Param(Request, "project");
      if (Request.has_param("durmin")) {
        // Durations are whole numbers only; a value that does not parse becomes 0 but still counts
        // as set.
        Fields.sDurMin = static_cast<float>(ParseInt32(Param(Request, "durmin"), 0));
        Fields.DurMinValid = true;
      }
      if (Request.has_param("durmax")) {
        Fields.sDurMax = static_cast<float>(ParseInt32(Param(Request, "durmax"), 0));
        Fields.DurMaxValid = true;
      }
      if (Request.has_param("datmin")) {
        // Dates are passed on as given; the Valid flags tell the search which bounds apply.
        Fields.sDateMin = Param(Request, "datmin");
        Fields.DateMinValid = true;
      }
      if (Request.has_param("datmax")) {
        Fields.sDateMax = Param(Request, "datmax");
        Fields.DateMaxValid = true;
      }
      break;
    }
    case rtGetSubClips:
      // A cid that does not parse fails the call before the catalogue is touched.
      if (!ParseInt64(Param(Request, "cid"), Call.CID)) return Fail("Invalid clip id");
      break;
    case rtRemoveRecallId:
      Call.GUID = Param(Request, "guid");
      // All three are present by now; id and cid must parse, and an empty guid also fails here.
      if (!ParseInt64(Param(Request, "id"), Call.ID) || !ParseInt64(Param(Request, "cid"), Call.CID) ||
          Call.GUID.empty())
        return Fail("Requires valid id, cid and guid");
      break;
    default:
      break;
  }
  return Call;
}

void TRestAPI::Handle(const httplib::Request& Request, httplib::Response& Response) {
  Response.set_header("Server", "Lumora Vidarc");
  // Any page may read; none is given credentials (keys travel only in their header, never in cookies).
  Response.set_header("Access-Control-Allow-Origin", "*");
  // The metrics flag is read once per request, so SetMetricsEnabled can change it while requests
  // run.
  const TRestCall Call = RouteRestRequest(Request, FMetricsEnabled.load());
  switch (Call.Target) {
    case rtMetrics:
      Response.set_content(FServer.Metrics().Render(), "text/plain; version=0.0.4; charset=utf-8");
      return;
    case rtWebFile: {
      std::shared_ptr<const TWebFiles> Files;
      {
        // The shared pointer is copied under the lock, so SetWebRoot can swap the set while this
        // request keeps serving from the old one.
        TLockGuard Guard(FWebLock);
        Files = FWebFiles;
      }
      if (Files && Files->Serve(Request, Response)) return;
      SetRestError(Response, "Not found: " + Request.path, 404);
      return;
    }
    case rtPreflight:
      // The answer lets the page send the request, which is then checked like any other.
      Response.status = 204;
      Response.set_header("Access-Control-Allow-Methods", "GET, DELETE");
      Response.set_header("Access-Control-Allow-Headers", "x-api-key");
      Response.set_header("Access-Control-Max-Age", "600");
      return;
    case rtError:
      SetRestError(Response, Call.Error, Call.Status);
      return;
    default:
      break;
  }
  // A thrown error is logged with the method name and answered as an XML error carrying the
  // exception text.
  try {
    Dispatch(Call, Request, Response);
  } catch (const std::exception& E) {
    LogHandlerError("REST " + Call.Method, E);
    SetRestError(Response, E.what());
  }
}

void TRestAPI::SetWebRoot(const std::string& Folder) {
  // An empty folder clears the web files, so every path outside the REST routes answers 404.
  auto Files = Folder.empty() ? nullptr : std::make_shared<const TWebFiles>(Folder);
  TLockGuard Guard(FWebLock);
  FWebFiles = std::move(Files);
}

void TRestAPI::Dispatch(const TRestCall& Call, const httplib::Request& Request, httplib::Response& Response) {
  // File downloads run before the gate is entered: they read only the disk and last as long as the
  // transfer.
  if (Call.Target == rtThumbnail) {
    ServeFile(Call, Request, Response, "Thumbnails", ".thumb", "image/png", ".png");
    return;
  }
  if (Call.Target == rtClipProxy) {
    ServeFile(Call, Request, Response, "Proxies", ".webm", "video/webm", ".webm");
    return;
  }
  // From here until Dispatch returns, this request holds one catalogue slot.
  TGatePass Pass;
  auto* Search = FServer.FindModule<TSearchCommands>();
  auto* Subclips = FServer.FindModule<TSubclipCommands>();
  switch (Call.Target) {
    case rtServerInfo: {
      auto Doc = NewDocument("serverinfo");
      FServer.WriteServerInfoRecord(*Doc);
      SetDocument(Response, *Doc);
      break;
    }
    case rtGetClip: {
      auto Doc = NewDocument("clip");
      if (Call.ByRecallID) {
        Search->OnGetClipByRecallID(*Doc, Call.RecallID, Call.Project);
      } else {
        Search->OnGetClipByGUID(*Doc, Call.GUID);
      }
      SetDocument(Response, *Doc);
      break;
    }
    case rtDeleteClip: {
      // The key is checked before the recall-ID form is rejected, so a DELETE without a valid key
      // reports the key error first.
      if (std::string Error = CheckApiKey(Request, ApiRightDelete, "delete"); !Error.empty()) {
        SetRestError(Response, Error);
        return;
      }
      if (Call.ByRecallID) {
        SetRestError(Response, "Delete clip does not support using recallid, must provide clip guid");
        return;
      }
      std::string Error;
      if (!Subclips->OnDeleteClipByGUID(Call.GUID, Error)) {
        SetRestError(Response, "Failed: " + Error);
        return;
      }
      // Success is an empty 200 answer.
      Response.status = 200;
      break;
    }
    case rtGetClips: {
      auto Doc = NewDocument("clip");
      Search->OnSearchClips(*Doc, Call.Fields);
      SetDocument(Response, *Doc);
      break;
    }
    case rtGetProjectList: {
      auto Doc = NewDocument("projectlist");
      Search->OnGetProjectList(*Doc);
      SetDocument(Response, *Doc);
      break;
    }
    case rtGetSubClips: {
      auto Doc = NewDocument("subclips");
      Search->OnGetSubClips(*Doc, Call.CID);
      SetDocument(Response, *Doc);
      break;
    }
    case rtRemoveRecallId: {
      // Taking a recall ID away changes what goes on air: only a key with the trim right may.
      if (std::string Error = CheckApiKey(Request, ApiRightTrim, "trim"); !Error.empty()) {
        SetRestError(Response, Error);
        return;
      }
      auto Doc = NewDocument("removerecallidresponse");
      Subclips->OnRemoveRecallId(*Doc, Call.ID, Call.CID, Call.GUID);
      SetDocument(Response, *Doc);
      break;
    }
    default:
      break;
  }
}

// Returns an empty string when the key's rights include Right; otherwise it returns the error text
// for the caller to send.
std::string TRestAPI::CheckApiKey(const httplib::Request& Request, uint32_t Right, const char* Text) {
  const std::string Key = TrimBlanks(Request.get_header_value("x-api-key"));
  if (Key.empty()) return "x-api-key header has not been specified.";
  if ((OnGetAccessRights(Key) & Right) == 0) return std::string("API Key does not have ") + Text + " rights";
  return {};
}

uint32_t TRestAPI::OnGetAccessRights(const std::string& Key) {
  // Keys are compared trimmed and upper-cased, so letter case and surrounding blanks do not
  // matter.
  const std::string Wanted = UpperAscii(TrimBlanks(Key));
  if (Wanted.empty()) return 0;
  auto Conn = TConnectionManager::OpenConnection();
  Conn->SetReadOnly(true);
  // Every key is compared, each in full, rather than asking the catalogue for the one that matches.
  std::vector<int64_t> Users;
  // Matching user IDs are collected over the whole key list before any role is queried; several
  // users sharing a key get the union of their rights.
  TQuery& Q = Conn->ExecuteQ("SELECT ID, APIKEY FROM USERS WHERE APIKEY IS NOT NULL");
  for (; !Q.Eof(); Q.Next()) {
    const std::string Stored = UpperAscii(TrimBlanks(Q.Fields(1).AsString()));
    if (!Stored.empty() && SameKey(Stored, Wanted)) Users.push_back(Q.Fields(0).AsInt64());
  }
  uint32_t Rights = 0;
  for (const int64_t User : Users) {
    TQuery& Roles = Conn->ExecuteQ(
        "SELECT R.\"ADMIN\", R.\"DELETE\", R.\"TRIM\", R.SYNC FROM USERROLES UR JOIN ROLES R ON R.ID = "
        "UR.ROLEID "
        "WHERE UR.USERID = ?",
        {std::to_string(User)});
    for (; !Roles.Eof(); Roles.Next()) {
      // Each role column above 0 sets one bit (ADMIN 1, DELETE 2, TRIM 4, SYNC 8), OR-ed over
      // every role of every matching user.
      if (Roles.Fields(0).AsInteger() > 0) Rights |= 1;
      if (Roles.Fields(1).AsInteger() > 0) Rights |= 2;
      if (Roles.Fields(2).AsInteger() > 0) Rights |= 4;
      if (Roles.Fields(3).AsInteger() > 0) Rights |= 8;
    }
  }
  return Rights;
}

void TRestAPI::ServeFile(const TRestCall& Call, const httplib::Request& Request, httplib::Response& Response,
                         const std::string& Folder, const std::string& Suffix, const char* ContentType,
                         const char* Extension) {
  const std::string& GUID = Call.GUID;
  const std::string& Storage = FServer.StorageFolder();
  // Without a storage folder, nothing is set on Response.
  if (Storage.empty()) return;
  // The GUID's first character picks a subfolder: a thumbnail for GUID "A1B2…" opens the storage
  // folder's "Thumbnails/A/A1B2….thumb".
  const std::string Path = Storage + Folder + "/" + GUID.substr(0, 1) + "/" + GUID + Suffix;
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat Info {};
  // Anything that is not an openable regular file, such as a folder of that name, answers 404.
  if (Fd < 0 || ::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    if (Fd >= 0) ::close(Fd);
    SetRestError(Response, "File not found", 404);
    return;
  }
  // The descriptor is shared with the content provider and closed when the last copy goes, so it
  // stays open after ServeFile returns, for the transfer.
  auto File = std::shared_ptr<int>(new int(Fd), [](int* Handle) {
    ::close(*Handle);
    delete Handle;
  });
  const int64_t Size = Info.st_size;
  Response.set_header("Accept-Ranges", "bytes");
  // The download is named after the GUID with the extension given, such as ".png" for a ".thumb"
  // file.
  Response.set_header("Content-Disposition", "attachment; filename=\"" + GUID + Extension + "\"");
  int64_t First = 0;
  int64_t Last = Size - 1;
  const TRangeResult Range = Request.has_header("Range")
                                 ? ParseRange(Request.get_header_value("Range"), Size, First, Last)
                                 : rrWhole;
  // The range is answered here, whole: the library's own handling of ranges would apply it a second time
  // to the part given below, and answers ranges past the end wrongly. The request object the library passes
  // is its own, not a constant, so its parsed ranges may be dropped.
  const_cast<httplib::Request&>(Request).ranges.clear();
  if (Range == rrUnsatisfiable) {
    Response.status = 416;
    // The 416 answer carries the total size, so the client can ask again within it.
    Response.set_header("Content-Range", "bytes */" + std::to_string(Size));
    return;
  }
  if (Range == rrPart) {
    Response.status = 206;
    Response.set_header("Content-Range", "bytes " + std::to_string(First) + "-" + std::to_string(Last) + "/" +
                                             std::to_string(Size));
  } else {
    Response.status = 200;
    First = 0;
    Last = Size - 1;
  }
  // A range of 900..999 gives a Length of 100 bytes.
  const int64_t Length = Last - First + 1;
  // Read from the disk piece by piece as the client takes it: proxies are large and never held whole.
  Response.set_content_provider(static_cast<size_t>(Length), ContentType,
                                [File, First](size_t Offset, size_t Count, httplib::DataSink& Sink) {
                                  // Offset counts from the start of the range, so it is added to
                                  // First: for the range 900..999, Offset 0 reads from byte 900.
                                  // Each call reads at most 256 KiB.
                                  std::vector<char> Buffer(std::min(Count, FileChunk));
                                  const ssize_t Got = ::pread(*File, Buffer.data(), Buffer.size(),
                                                              First + static_cast<int64_t>(Offset));
                                  // A read error or end of file returns false, which ends the
                                  // transfer.
                                  if (Got <= 0) return false;
                                  return Sink.write(Buffer.data(), static_cast<size_t>(Got));
                                });
}
