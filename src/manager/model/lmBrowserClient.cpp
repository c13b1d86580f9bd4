/*
 * Runs the browser side of a connection to a clip server. Callbacks installed on the XML client
 * run on the client's threads: they parse each received packet by its type, update shared state
 * under FLock, and pass results to the window's thread through Post, which queues a notification
 * on FHandle. Requests are built as packets and posted to the writer thread, except
 * GetProjectsAndID, which blocks for its reply. The server's "serverinfo" packet makes the client
 * send the login, and the first "msg" after that answers it. On the window's thread, the two
 * UpdateClipTreeAndCache overloads merge search pages and subclip lists into the tree and the
 * cache, and carry selection and focus over by GUID.
 */
#include "lmBrowserClient.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "lmSecrets.h"
#include "qnLogFile.h"
#include "qnTLS.h"

namespace {

// The send time limit, in milliseconds, for the login and for the blocking project request.
constexpr int RequestSendTimeoutMs = 10000;
// The longest time, in milliseconds, that ConnectAndLogin waits for each of its two counters to
// move.
constexpr int LoginWaitMs = 5000;
// The row height given to each subclip row that is added under an expanded clip.
constexpr int SubClipRowHeight = 22;

// The form two GUID texts share when SameGUID holds for them.
std::string GUIDKey(const std::string& GUID) { return UpperAscii(StripGUIDBraces(GUID)); }

// A case-insensitive comparison, used for recall IDs.
bool SameText(const std::string& A, const std::string& B) { return UpperAscii(A) == UpperAscii(B); }

// An empty A never matches, not even an empty B, so rows without a GUID are never paired.
// Otherwise both sides go through StripGUIDBraces and UpperAscii before they are compared.
bool SameGUID(const std::string& A, const std::string& B) {
  return !A.empty() && UpperAscii(StripGUIDBraces(A)) == UpperAscii(StripGUIDBraces(B));
}

// Accepts only a whole, non-empty decimal. "42" gives 42, but "42x", "" and values beyond int64
// fail, because from_chars must consume all of the text without a range error.
bool ParseDecimal(const std::string& Text, int64_t& Value) {
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Error == std::errc() && End == Text.data() + Text.size() && !Text.empty();
}

// Pages and subclip lists carry their clip elements either inside an element "clips" or right below the
// root; both are read.
std::vector<TXMLElement*> ClipElements(TXMLUnicode& Xml) {
  std::vector<TXMLElement*> Clips;
  Xml.SetRoot();
  TXMLElement* Holder = Xml.Root();
  if (Holder == nullptr) return Clips;
  // When the root has a "clips" child, only that child's elements are read; otherwise the root's
  // own children are read.
  if (TXMLElement* Inner = Holder->ByName("clips")) Holder = Inner;
  for (TXMLElement* Element : Holder->Elements())
    if (Element->Name() == "clip") Clips.push_back(Element);
  return Clips;
}

// Collects, in document order, the texts of the root children named Name, and skips the empty
// ones. The callers set the root as current first.
std::vector<std::string> NonEmptyTexts(TXMLUnicode& Xml, std::string_view Name) {
  std::vector<std::string> Texts;
  if (Xml.Root() == nullptr) return Texts;
  for (const TXMLElement* Element : Xml.Root()->Elements())
    if (Element->Name() == Name && !Element->Text().AsWideString().empty())
      Texts.push_back(Element->Text().AsWideString());
  return Texts;
}

}  // namespace

// Every handler is installed here, before any connect, so each failure and each packet finds one.
// Reconnect on failure is on, and OnReconnect starts an asynchronous connect to the same host and
// port.
TVidarcBrowserClient::TVidarcBrowserClient()
    : FClient(std::make_shared<TXMLClient>()),
      FEventLinks(std::make_shared<TEventLinks>()),
      FLastFocusedClip(std::make_unique<TClipItem>()),
      FHandle(std::make_unique<TPostedCalls>()) {
  OnFailureMessage = [](const std::string& Msg) { LogMsg("Vidarc client: " + Msg, ilInfo); };
  FClient->SetReconnectOnFailure(true);
  FClient->OnConnect = [](TXMLClient& Client) {
    LogMsg("Vidarc: Connected to vidarc at " + Client.Host() + ":" + std::to_string(Client.Port()));
  };
  // This runs on a connection thread, so the window hears of the disconnect through Post rather
  // than through a direct call.
  FClient->OnDisconnect = [this](TXMLClient& Client) {
    LogMsg("Vidarc: Disconnected.");
    Post(bnDisconnected, &Client);
  };
  // Records the cause, and the connect-failure handler that follows keeps it because
  // FConnectFailure is no longer empty.
  FClient->OnResolveFailure = [this](TXMLClient&) {
    TLockGuard Guard(FLock);
    FConnectFailure = "unknown host";
  };
  FClient->OnConnectFailure = [this](TXMLClient& Client) {
    {
      // A failed resolve comes first and has named the cause already.
      TLockGuard Guard(FLock);
      // Read here, on the connecting thread, while they belong to this attempt.
      FTLSFailure = Client.TLSFailure();
      FPeerFingerprint = Client.PeerFingerprint();
      if (FConnectFailure.empty() && !FTLSFailure.empty()) {
        FConnectFailure = "TLS: " + FTLSFailure;
      } else if (FConnectFailure.empty()) {
        const std::shared_ptr<TdsSocket> Socket = Client.Socket();
        const int Code = Socket ? Socket->LastError() : 0;
        // Maps the socket error to a short cause: refused, timed out, unreachable host or network,
        // or otherwise the system's text. A missing socket or a code of 0 reads as "no answer".
        FConnectFailure = Code == ECONNREFUSED                          ? "connection refused"
                          : Code == ETIMEDOUT                           ? "no answer"
                          : Code == EHOSTUNREACH || Code == ENETUNREACH ? "host unreachable"
                          : Code != 0                                   ? std::string(std::strerror(Code))
                                                                        : "no answer";
      }
    }
    // Posted after the lock is released, so the window can read ConnectFailure without waiting on
    // this thread.
    Post(bnConnectFailed, &Client);
  };
  // Clears the previous attempt's causes before retrying, so that the getters report only the
  // current attempt.
  FClient->OnReconnect = [this](TXMLClient& Client) {
    {
      TLockGuard Guard(FLock);
      FConnectFailure.clear();
      FTLSFailure.clear();
      FPeerFingerprint.clear();
    }
    Client.ConnectToAsync(Client.Host(), Client.Port());
  };
  FClient->OnPacket = [this](TXMLClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
    HandlePacket(Client, Packet);
  };
}

TVidarcBrowserClient::~TVidarcBrowserClient() {
  // The connection goes first, so that no thread posts to the hidden object or calls back into this one
  // while it is taken apart; freeing the hidden object drops what is still queued (owned data included).
  ShutdownConnection();
  FClient.reset();
  FHandle.reset();
}

void TVidarcBrowserClient::ShutdownConnection() {
  // Reconnect is switched off before Shutdown, so that closing the connection does not start a new
  // attempt through OnReconnect.
  FClient->SetReconnectOnFailure(false);
  FClient->Shutdown();
}

// All three getters copy under FLock, because the connect callbacks write these strings on another
// thread.
std::string TVidarcBrowserClient::ConnectFailure() const {
  TLockGuard Guard(FLock);
  return FConnectFailure;
}

std::string TVidarcBrowserClient::TLSFailure() const {
  TLockGuard Guard(FLock);
  return FTLSFailure;
}

std::string TVidarcBrowserClient::PeerFingerprint() const {
  TLockGuard Guard(FLock);
  return FPeerFingerprint;
}

// Clears the last attempt's causes, then starts an asynchronous connect with a copy of the config
// taken under the lock. The outcome arrives later through OnConnect, OnConnectFailure or the
// packet handlers.
void TVidarcBrowserClient::Connect() {
  {
    TLockGuard Guard(FLock);
    FConnectFailure.clear();
    FTLSFailure.clear();
    FPeerFingerprint.clear();
  }
  const TVidarcConfig Target = Config();
  FClient->SetTLS(Target.TLS);
  FClient->ConnectToAsync(Target.Host, Target.Port);
}

void TVidarcBrowserClient::Disconnect() { FClient->Close(); }

void TVidarcBrowserClient::ChangeConfig(const std::string& Host, uint16_t Port,
                                        std::shared_ptr<TTLSContext> TLS) {
  // Drops the current connection first, so the old host sends no further packets into the new
  // configuration.
  Disconnect();
  {
    TLockGuard Guard(FLock);
    FConfig.Host = Host;
    FConfig.Port = Port;
    FConfig.TLS = std::move(TLS);
  }
  // Notify runs on the caller's thread at once, unlike Post, so listeners see the change before
  // the reconnect starts.
  FEventLinks->Notify(bnConfigChanged, nullptr);
  Connect();
}

bool TVidarcBrowserClient::ConnectAndLogin() {
  // The server speaks first, possibly before a wait for its packet could start; so the packets are left to
  // the handlers, and this waits for them to have run: "serverinfo" (which sends the login), then the answer.
  const int InfoBefore = FServerInfoCount.load();
  const int MessagesBefore = FMessageCount.load();
  const TVidarcConfig Target = Config();
  FClient->SetTLS(Target.TLS);
  if (!FClient->ConnectTo(Target.Host, Target.Port)) return false;
  // Polls every 5 ms until the counter differs from the value it had before the connect, and gives
  // up after LoginWaitMs. For example, with InfoBefore at 3 it returns true once HandleServerInfo
  // has raised the count to 4.
  const auto WaitFor = [](const std::atomic<int>& Counter, int Before) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LoginWaitMs);
    while (Counter.load() == Before) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  // Without "serverinfo" no login was sent, so the call fails. The second wait's result is
  // ignored, so true comes back even when no answer to the login arrived in time.
  if (!WaitFor(FServerInfoCount, InfoBefore)) return false;
  WaitFor(FMessageCount, MessagesBefore);
  return true;
}

bool TVidarcBrowserClient::Connected() const { return FClient->Connected(); }

TVidarcConfig TVidarcBrowserClient::Config() const {
  TLockGuard Guard(FLock);
  return FConfig;
}

TVidarcServerInfo TVidarcBrowserClient::ServerInfo() {
  TLockGuard Guard(FLock);
  return FServerInfo;
}

void TVidarcBrowserClient::SetServerInfo(const TVidarcServerInfo& Info) {
  TLockGuard Guard(FLock);
  FServerInfo = Info;
}

bool TVidarcBrowserClient::SendRequest(std::unique_ptr<TXMLPacket> Packet) {
  // Posted, so that the window's thread never waits for the connection lock or a slow peer: the writer
  // thread sends it (under the connection's send time limit) while the caller goes on.
  if (!FClient->Connected()) return false;
  // Returns false when the connection is down or when PostPacket refuses the packet. The reply, if
  // any, comes later through HandlePacket.
  return FClient->PostPacket(*Packet);
}

void TVidarcBrowserClient::Post(int State, void* Data, std::shared_ptr<void> Owned) {
  // The links are captured by shared pointer, and Owned keeps the posted data alive until the
  // queued call runs or the queue is freed. Data itself is passed on as a raw pointer.
  std::shared_ptr<TEventLinks> Links = FEventLinks;
  FHandle->Post([Links, State, Data, Owned]() { Links->Notify(State, Data); });
}

void TVidarcBrowserClient::ReportFailure(const std::string& Msg) {
  if (OnFailureMessage) OnFailureMessage(Msg);
}

// --- Received packets

void TVidarcBrowserClient::HandlePacket(TXMLClient& Client, TXMLPacket& Packet) {
  // Packet types not listed are ignored. A std::exception thrown by a handler is logged together
  // with the packet type and is not passed on to the caller.
  const std::string& Type = Packet.PacketType();
  try {
    if (Type == "msg")
      HandleMessage(Packet);
    else if (Type == "serverinfo")
      HandleServerInfo(Client, Packet);
    else if (Type == "clip")
      HandleClipInfo(Packet);
    else if (Type == "clips")
      HandleClipList(Packet);
    else if (Type == "subclips")
      HandleSubClipList(Packet);
    else if (Type == "sources")
      HandleSources(Packet);
    else if (Type == "change")
      HandleChange(Packet);
    else if (Type == "flipbook")
      HandleFlipBook(Packet);
    else if (Type == "groupdeletestatus")
      HandleGroupDeleteStatus(Client, Packet);
    else if (Type == "grouploadreply")
      HandleGroupLoadReply(Client, Packet);
    else if (Type == "groupsetreply")
      HandleGroupSetReply(Client, Packet);
    else if (Type == "userlist")
      HandleUserList(Client, Packet);
    else if (Type == "roles")
      HandleRoles(Client, Packet);
    else if (Type == "projects")
      HandleProjects(Client, Packet);
    else if (Type == "syncservers")
      HandleSyncServers(Client, Packet);
    else if (Type == "syncstatus")
      HandleSyncStatus(Client, Packet);
    else if (Type == "instatus")
      HandleIncomingStatus(Client, Packet);
    else if (Type == "eventtracks")
      HandleEventTracks(Client, Packet);
  } catch (const std::exception& E) {
    LogMsg("Vidarc client: error while handling \"" + Type + "\": " + E.what(), ilError);
  }
}

void TVidarcBrowserClient::HandleMessage(TXMLPacket& Packet) {
  // Counted before the packet is parsed, so ConnectAndLogin sees the answer even when a later step
  // throws.
  ++FMessageCount;
  // The first "msg" after the login was sent answers it; the server gives a refusal no subtype.
  const bool LoginAnswer = FAwaitingLogin.exchange(false);
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  // A success runs HandleLoginSucceeded whether or not a login was awaited, and the awaited flag
  // has already been cleared above.
  if (Xml.TextByName("success").AsBool(false)) {
    HandleLoginSucceeded(Packet);
    return;
  }
  const std::string Reason = Xml.TextByName("message").AsWideString();
  ReportFailure(Reason);
  // Only the answer to the login is posted as a refusal; any other failure message goes to
  // OnFailureMessage alone.
  if (LoginAnswer) PostOwned(bnLoginRefused, std::make_unique<std::string>(Reason));
}

void TVidarcBrowserClient::HandleServerInfo(TXMLClient& Client, TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  TVidarcServerInfo Info;
  Info.Name = Xml.TextByName("name").AsWideString();
  Info.GUID = Xml.TextByName("guid").AsGUID();
  Info.Description = Xml.TextByName("description").AsWideString();
  Info.Location = Xml.TextByName("location").AsWideString();
  Info.SchemaVersion = Xml.TextByName("schemaversion").AsInteger();
  Info.ClipCount = Xml.TextByName("clipcount").AsInteger();
  Info.StorageFolder = Xml.TextByName("storagefolder").AsWideString();
  Info.ServerPort = Xml.TextByName("serverport").AsInteger();
  Info.DuplicateRecallMode = Xml.TextByName("drecmode").AsInteger();
  Info.DuplicateRecallIDs = Xml.TextByName("duprec").AsBool();
  Info.EnableHTTP = Xml.TextByName("enablehttp").AsBool();
  Info.HTTPPort = Xml.TextByName("httpport").AsInteger();
  Info.HTTPSPort = Xml.TextByName("httpsport").AsInteger();
  Info.HTTPUseSSL = Xml.TextByName("usessl").AsBool();
  Info.Version = Xml.TextByName("version").AsWideString();
  Info.ProtocolVersion = Xml.TextByName("protocolversion").AsInteger();
  Info.UID = Xml.TextByName("uid").AsWideString();
  SetServerInfo(Info);

  // The login's subtype is HandshakeAnswer of the server's uid, and AddLoginFields adds the
  // client's type.
  auto Login = TXMLClient::CreatePacket("login", HandshakeAnswer(Info.UID));
  AddLoginFields(*Login);
  TSendOptions Options;
  Options.SendTimeoutMs = RequestSendTimeoutMs;
  // The flag is set before sending, so an answer that arrives quickly finds it set. The counter is
  // raised last, after the send has returned.
  FAwaitingLogin.store(true);
  // bnLoggedIn is posted when the login was sent, before the server's answer; the answer then goes
  // through HandleMessage.
  if (Client.SendPacket(std::move(Login), Options)) Post(bnLoggedIn, &Client);
  ++FServerInfoCount;
}

void TVidarcBrowserClient::AddLoginFields(TXMLPacket& Packet) {
  Packet.Data().SetRoot();
  Packet.Data().WriteElement("type", "browser");
}

// The "guid" element takes precedence over "recallid" and selects which lookup is answered. A
// packet with neither element posts nothing.
void TVidarcBrowserClient::HandleClipInfo(TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  const bool NotFound = Xml.TextByName("notfound").AsBool(false);
  auto Info = std::make_unique<TLookupClipInfo>();
  if (Xml.ElementExists("guid")) {
    Info->GUID = Xml.TextByName("guid").AsWideString();
    if (NotFound) LogMsg("Vidarc reports clip not found. GUID: " + Info->GUID);
    // Only a lookup by GUID writes into the cache, together with the thumbnail stream rewound to
    // its start, or with a null stream when there is none.
    if (Xml.MoveTo("clip")) {
      Info->ClipFound = true;
      ReadClipFromPacket(Xml, *Info->Clip);
      Info->Clip->FKnown = true;
      TStream* Thumbnail = Packet.GetStream(0);
      if (Thumbnail) Thumbnail->SetPosition(0);
      TLockGuard Guard(FLock);
      FCache.UpdateClip(Info->GUID, *Info->Clip, Thumbnail);
    }
  } else if (Xml.ElementExists("recallid")) {
    const std::string RecallID = Xml.TextByName("recallid").AsWideString();
    if (NotFound) {
      // On a miss the requested recall ID and project are kept, so the posted record names the
      // lookup that failed.
      Info->Clip->FRecallID = RecallID;
      Info->Clip->FProject = Xml.TextByName("project").AsWideString();
      LogMsg("Vidarc reports clip not found. RecallID: " + RecallID);
    }
    if (Xml.MoveTo("clip")) {
      Info->ClipFound = true;
      ReadClipFromPacket(Xml, *Info->Clip);
      Info->Clip->FKnown = true;
      // A lookup by recall ID learns the GUID only from the clip that was found.
      Info->GUID = Info->Clip->FGUIDStr;
    }
  } else {
    return;
  }
  PostOwned(bnClipInfo, std::move(Info));
}

void TVidarcBrowserClient::HandleClipList(TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  // Pages of an earlier search carry an older searchid and stop here; the window's thread checks
  // the generation again before it merges.
  if (Xml.GetAttrib("searchid").AsInt64(0) != static_cast<int64_t>(FCache.SearchID())) return;
  auto List = std::make_unique<TClipList>();
  List->FSearchID = FCache.SearchID();
  List->FStartIndex = Xml.GetAttrib("startindex").AsInteger(0);
  List->FTotalCount = static_cast<int32_t>(Xml.GetAttrib("totalcount").AsInt64(0));
  List->FSelectClip = Xml.GetAttrib("select").AsBool(false);
  if (List->FStartIndex < 0 || List->FTotalCount < 0) {
    LogMsg("Vidarc client: a search page with a negative start or total was dropped", ilWarning);
    return;
  }
  const std::vector<TXMLElement*> Elements = ClipElements(Xml);
  // Keeps every row number within int32. For example, a start of 2147483600 with 100 clips would
  // reach beyond INT32_MAX, so that page is dropped.
  if (static_cast<int64_t>(List->FStartIndex) + static_cast<int64_t>(Elements.size()) > INT32_MAX) {
    LogMsg("Vidarc client: a search page beyond the last possible row was dropped", ilWarning);
    return;
  }
  int N = 0;
  for (TXMLElement* Element : Elements) {
    Xml.SetCurrentElement(Element);
    auto Clip = ReadClipFromPacket(Xml);
    // Thumbnails pair with clips by position: the Nth clip element takes stream N when that stream
    // exists.
    if (TStream* Thumbnail = Packet.GetStream(N)) {
      Thumbnail->SetPosition(0);
      Clip->LoadThumbnailFromStream(*Thumbnail);
    }
    List->FItems.push_back(std::move(Clip));
    ++N;
  }
  List->FItemCount = N;
  PostOwned(bnClipList, std::move(List));
}

void TVidarcBrowserClient::HandleSubClipList(TXMLPacket& Packet) {
  auto List = std::make_unique<TSubClipList>();
  // The subtype carries the parent clip's ID in decimal, as RequestSubClips sends it. A page whose
  // subtype does not parse is dropped.
  if (!ParseDecimal(Packet.PacketSubType(), List->FClipID)) return;
  TXMLUnicode& Xml = Packet.Data();
  for (TXMLElement* Element : ClipElements(Xml)) {
    Xml.SetCurrentElement(Element);
    List->FItems.push_back(ReadClipFromPacket(Xml));
  }
  PostOwned(bnSubClipList, std::move(List));
}

void TVidarcBrowserClient::HandleSources(TXMLPacket& Packet) {
  std::vector<TSourceItem> Sources;
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  if (Xml.Root() != nullptr) {
    for (TXMLElement* Element : Xml.Root()->Elements()) {
      if (Element->Name() != "source") continue;
      TSourceItem Item;
      // The ID comes as an attribute; an element of that name is read when there is no attribute.
      const TXMLElement* IDElement = Element->ByName("id");
      Item.FID = Element->AttribExists("id") ? Element->Attrib("id").AsInt64()
                                             : (IDElement ? IDElement->Text().AsInt64() : 0);
      if (const TXMLElement* Folder = Element->ByName("folder")) Item.FFolder = Folder->Text().AsWideString();
      Sources.push_back(std::move(Item));
    }
  }
  {
    TLockGuard Guard(FLock);
    // The swap keeps the lock short, and the old list is freed when Sources leaves scope, after
    // the lock has been released.
    FSources.swap(Sources);
  }
  Post(bnSources, nullptr);
}

void TVidarcBrowserClient::HandleChange(TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  const std::string Type = Xml.TextByName("type").AsWideString();
  // Reads the element named "param" followed by N, for example "param2".
  const auto Param = [&Xml](int N) { return Xml.TextByName("param" + std::to_string(N)).AsWideString(); };
  if (Type == "newclip") {
    PostOwned(bnNewClip, std::make_unique<TNewClipInfo>(TNewClipInfo{Param(1), Param(2), Param(3)}));
  } else if (Type == "newsclip") {
    PostOwned(bnNewSubClip,
              std::make_unique<TNewSubclipInfo>(TNewSubclipInfo{Param(1), Param(2), Param(3), Param(4)}));
  } else if (Type == "updatedclip") {
    PostOwned(bnClipUpdated,
              std::make_unique<TUpdatedClipInfo>(TUpdatedClipInfo{Param(1), Param(3), Param(4)}));
  } else if (Type == "delclip") {
    // The second field is true when param1 and param2 differ.
    PostOwned(bnClipDeleted,
              std::make_unique<TDeletedClipInfo>(TDeletedClipInfo{Param(1), Param(1) != Param(2)}));
  } else if (Type == "updatedeventtrack") {
    Post(bnEventTrackUpdated, nullptr);
  }
}

void TVidarcBrowserClient::HandleFlipBook(TXMLPacket& Packet) {
  TStream* Stream = Packet.GetStream(0);
  if (Stream == nullptr) return;
  Stream->SetPosition(0);
  {
    TLockGuard Guard(FLock);
    // FFlipBook is filled and decompressed under the lock, and its address, not a copy, is posted,
    // so the window reads the shared object.
    FFlipBook.LoadFromStream(*Stream);
    FFlipBook.Decompress(true);
  }
  Post(bnFlipBook, &FFlipBook);
}

void TVidarcBrowserClient::HandleGroupLoadReply(TXMLClient&, TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  auto List = std::make_unique<TClipLoadList>();
  List->FLoadType = Xml.TextByName("loadtype").AsWideString();
  List->FClipBrowserFocus = Xml.TextByName("browserfocus").AsBool();
  // Keeps the texts of every "guid" child that is not empty, in order.
  List->FGUIDList = NonEmptyTexts(Xml, "guid");
  PostOwned(bnGroupLoad, std::move(List));
}

void TVidarcBrowserClient::HandleGroupSetReply(TXMLClient&, TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  auto List = std::make_unique<TClipSetList>();
  List->FSetType = Xml.TextByName("settype").AsWideString();
  List->FStartRecallID = Xml.TextByName("recallid").AsWideString();
  List->FGUIDList = NonEmptyTexts(Xml, "guid");
  PostOwned(bnGroupSet, std::move(List));
}

// --- Requests

bool TVidarcBrowserClient::RequestSources() { return SendRequest(TXMLClient::CreatePacket("getsourcelist")); }

bool TVidarcBrowserClient::RequestEventTracks(bool RequestClipCount) {
  auto Packet = TXMLClient::CreatePacket("geteventtracks");
  // The clip-count attribute is added only when asked for.
  if (RequestClipCount) Packet->Data().AddAttrib("getclipcount", true);
  return SendRequest(std::move(Packet));
}

bool TVidarcBrowserClient::RequestFlipBook(const std::string& GUID) {
  return SendRequest(TXMLClient::CreatePacket("getflipbook", GUID));
}

bool TVidarcBrowserClient::RequestClipSearch(int StartIndex) {
  auto Packet = TXMLClient::CreatePacket("searchclips");
  // The current search generation goes out with the request and comes back on each page, where
  // HandleClipList compares it.
  Packet->Data().AddAttrib("searchid", static_cast<int64_t>(FCache.SearchID()));
  // OnAddSearchFields supplies the criteria and the StartIndex; without it the request carries
  // only the generation.
  if (OnAddSearchFields) OnAddSearchFields(Packet->Data(), StartIndex);
  return SendRequest(std::move(Packet));
}

bool TVidarcBrowserClient::RequestSubClips(int Index, bool AllSubClips) {
  int64_t ClipID = 0;
  {
    // Marked before the packet leaves, and without the lock while it is built and sent: nothing sends
    // while holding the client lock.
    TLockGuard Guard(FLock);
    TClipItem* Clip = FCache.GetItem(Index);
    // An unknown row, or one whose subclips were already requested, returns false, so repeated
    // expansions of a row send one request.
    if (Clip == nullptr || Clip->FSubClipsRequested) return false;
    Clip->FSubClipsRequested = true;
    ClipID = Clip->FClipID;
  }
  auto Packet = TXMLClient::CreatePacket("getsubclips", std::to_string(ClipID));
  // Without AllSubClips the request is narrowed by the current search fields, written inside a
  // "search" element from index 0.
  if (!AllSubClips) {
    Packet->Data().CreateElement("search");
    if (OnAddSearchFields) OnAddSearchFields(Packet->Data(), 0);
    Packet->Data().CloseElement();
  }
  if (SendRequest(std::move(Packet))) return true;
  TLockGuard Guard(FLock);
  // After a failed send the mark is cleared only if the row still holds the same clip, because the
  // cache may have changed while the lock was released.
  if (TClipItem* Clip = FCache.GetItem(Index); Clip != nullptr && Clip->FClipID == ClipID)
    Clip->FSubClipsRequested = false;
  return false;
}

bool TVidarcBrowserClient::RequestClipInfoByGUID(const std::string& GUID, bool IncludeThumbnail) {
  auto Packet = TXMLClient::CreatePacket("getclipbyguid");
  Packet->Data().WriteElement("guid", GUID);
  if (IncludeThumbnail) Packet->Data().WriteElement("thumb", true);
  return SendRequest(std::move(Packet));
}

bool TVidarcBrowserClient::RequestClipInfoByRecallID(const std::string& RecallID,
                                                     const std::string& Project) {
  auto Packet = TXMLClient::CreatePacket("getclipbyrec");
  Packet->Data().WriteElement("recallid", RecallID);
  Packet->Data().WriteElement("project", Project);
  return SendRequest(std::move(Packet));
}

bool TVidarcBrowserClient::RequestProjectNames() {
  return SendRequest(TXMLClient::CreatePacket("getprojectlist"));
}

bool TVidarcBrowserClient::ClearRecallID(const TClipItem& Clip) {
  auto Packet = TXMLClient::CreatePacket("updaterecid");
  TXMLUnicode& Xml = Packet->Data();
  Xml.AddAttrib("id", Clip.FID);
  Xml.AddAttrib("cid", Clip.FClipID);
  Xml.AddAttrib("guid", Clip.FGUIDStr);
  Xml.AddAttrib("recid", "");
  Xml.AddAttrib("project", Clip.FProject);
  // The server reads the recall ID and project as elements; both forms are written.
  Xml.WriteElement("recid", "");
  Xml.WriteElement("project", Clip.FProject);
  return SendRequest(std::move(Packet));
}

// Blocks the caller until the "projects" reply arrives, for up to 10 s. The list is cleared first,
// so any failure leaves it empty. A reply without a root returns true with no entries.
bool TVidarcBrowserClient::GetProjectsAndID(std::vector<TProjectItem>& Projects) {
  Projects.clear();
  if (!FClient->Connected()) return false;
  std::unique_ptr<TXMLPacket> Reply;
  TSendOptions Options;
  Options.Reply = &Reply;
  Options.ReplyType = "projects";
  Options.ReplyTimeoutMs = 10000;
  Options.SendTimeoutMs = RequestSendTimeoutMs;
  if (!FClient->SendPacket(TXMLClient::CreatePacket("getprojectlist"), Options) || !Reply) return false;
  TXMLUnicode& Xml = Reply->Data();
  Xml.SetRoot();
  if (Xml.Root() == nullptr) return true;
  for (const TXMLElement* Element : Xml.Root()->Elements())
    if (Element->Name() == "p")
      Projects.push_back({Element->Attrib("name").AsString(), Element->Attrib("id").AsInt64()});
  return true;
}

// Appends the names to Projects without clearing it first, and returns whether the server
// answered.
bool TVidarcBrowserClient::GetProjects(std::vector<std::string>& Projects) {
  std::vector<TProjectItem> Items;
  const bool Answered = GetProjectsAndID(Items);
  for (const TProjectItem& Item : Items) Projects.push_back(Item.FName);
  return Answered;
}

void TVidarcBrowserClient::SaveServerInfoToAPI(TXMLUnicode& Xml) {
  const TVidarcServerInfo Info = ServerInfo();
  Xml.CreateElement("clipserverinfo");
  Xml.WriteElement("host", FClient->Host());
  // Writes the port that matches HTTPUseSSL. For example, with SSL on and ports 80 and 443 it
  // writes 443.
  Xml.WriteElement("httpport", Info.HTTPUseSSL ? Info.HTTPSPort : Info.HTTPPort);
  Xml.WriteElement("httpssl", Info.HTTPUseSSL);
  Xml.CloseElement();
}

// --- Cache and tree

bool TVidarcBrowserClient::GetSource(int Index, TSourceItem& Source) {
  TLockGuard Guard(FLock);
  // Out-of-range indexes, negative ones included, return false and leave Source unchanged.
  if (Index < 0 || Index >= static_cast<int>(FSources.size())) return false;
  Source = FSources[static_cast<size_t>(Index)];
  return true;
}

int TVidarcBrowserClient::SourcesCount() {
  TLockGuard Guard(FLock);
  return static_cast<int>(FSources.size());
}

// A root node maps to the cached clip at its row. A child maps to the subclip at its index inside
// the parent's cached clip. The result is null when either one is not cached.
TClipItem* TVidarcBrowserClient::FindClipInCache(TClipNode* Node, IClipTree& ClipTree) {
  if (Node == nullptr) return nullptr;
  TClipNode* Parent = ClipTree.Parent(Node);
  if (Parent == nullptr) return FCache.GetItem(ClipTree.Index(Node));
  TClipItem* Clip = FCache.GetItem(ClipTree.Index(Parent));
  return Clip ? Clip->SubClip(ClipTree.Index(Node)) : nullptr;
}

TClipItem* TVidarcBrowserClient::GetLastFocusedClip() {
  // The focused copy counts as empty while its GUID is null.
  return FLastFocusedClip->FGUID.IsNull() ? nullptr : FLastFocusedClip.get();
}

void TVidarcBrowserClient::FocusOnClip(const TClipItem* Clip) {
  // While UpdateClipTreeAndCache runs, FUpdateCount is above zero and focus changes are ignored,
  // so rows that the merge selects do not replace the remembered focus.
  if (FUpdateCount != 0 || Clip == nullptr) return;
  // Clip may be a cached one, which the receive thread refreshes under the client lock.
  TLockGuard Guard(FLock);
  FLastFocusedClip->Clear();
  FLastFocusedClip->Assign(*Clip);
}

void TVidarcBrowserClient::OnClipFocusChanged(TClipNode* Node, IClipTree& ClipTree) {
  TLockGuard Guard(FLock);
  FocusOnClip(FindClipInCache(Node, ClipTree));
}

void TVidarcBrowserClient::OnClipUpdated(const TUpdatedClipInfo& Info) {
  // Only a clip that is cached, or that is the focused one, is fetched again, and the fetch
  // includes its thumbnail.
  if (FCache.GetItemByClipGUID(Info.GUID, true) != nullptr || SameGUID(FLastFocusedClip->FGUIDStr, Info.GUID))
    RequestClipInfoByGUID(Info.GUID, true);
}

// Returns false for a GUID that does not parse or for a parent that is not cached. An expanded
// parent has its request mark cleared, because RequestSubClips skips rows that are already marked.
bool TVidarcBrowserClient::OnNewSubClip(const TNewSubclipInfo& Info, IClipTree& ClipTree, bool AllSubClips) {
  int Row = -1;
  TGUID GUID;
  if (!TGUID::TryParse(Info.ClipGUID, GUID)) return false;
  // Cached records are refreshed on the receive thread under the client lock; the requests leave after it
  // is released.
  int ExpandedRow = -1;
  {
    TLockGuard Guard(FLock);
    TClipItem* Clip = FCache.GetItemByClipTGUID(GUID, Row, true);
    if (Clip == nullptr) return false;
    TClipNode* Node = Clip->FNode;
    if (Node != nullptr && ClipTree.Expanded(Node)) {
      Clip->FSubClipsRequested = false;
      ExpandedRow = ClipTree.Index(Node);
    }
  }
  // The parent is fetched again without its thumbnail, so it picks up its new subclip count.
  RequestClipInfoByGUID(Info.ClipGUID, false);
  if (ExpandedRow >= 0) RequestSubClips(ExpandedRow, AllSubClips);
  return true;
}

void TVidarcBrowserClient::OnSubClipDeleted(const TDeletedClipInfo& Info, IClipTree& ClipTree,
                                            bool AllSubClips) {
  std::string ClipGUID;
  int ExpandedRow = -1;
  {
    TLockGuard Guard(FLock);
    // Record is the deleted subclip's cached entry. Its parent clip is fetched again, and the
    // parent's subclips are reloaded when it is expanded.
    TClipItem* Record = FCache.GetItemByClipGUID(Info.GUID, true);
    if (Record == nullptr) return;
    ClipGUID = Record->ClipGUIDStr();
    TClipItem* Parent = Record->ParentClip();
    if (Parent != nullptr && Parent->FNode != nullptr && ClipTree.Expanded(Parent->FNode)) {
      Parent->FSubClipsRequested = false;
      ExpandedRow = ClipTree.Index(Parent->FNode);
    }
  }
  RequestClipInfoByGUID(ClipGUID, false);
  if (ExpandedRow >= 0) RequestSubClips(ExpandedRow, AllSubClips);
}

void TVidarcBrowserClient::OnNewClipInfo(const TLookupClipInfo& Info, IClipTree& ClipTree, bool AllSubClips) {
  TLockGuard Guard(FLock);
  TClipItem* Record = FCache.GetItemByClipGUID(Info.GUID, false);
  if (Record != nullptr && Record->FNode != nullptr) {
    // With AllSubClips a row shows an expander only when the clip has more than one subclip;
    // otherwise any search match counts. For example, with both counts at 1 there is no expander
    // under AllSubClips and one expander without it.
    ClipTree.SetHasChildren(Record->FNode, (AllSubClips && Record->FSubClipCount > 1) ||
                                               (!AllSubClips && Record->FSearchSubClipCount > 0));
    ClipTree.Repaint();
  }
  // The focused copy takes the fresh data only when the GUIDs are equal and not null.
  if (Info.Clip && !Info.Clip->FGUID.IsNull() && Info.Clip->FGUID == FLastFocusedClip->FGUID)
    FLastFocusedClip->Assign(*Info.Clip);
}

void TVidarcBrowserClient::ClearClipTreeAndCache(IClipTree& ClipTree) {
  ClipTree.Clear();
  FCache.Clear();
  // Remembered selections go too, because the rows they were waiting for are gone.
  FOldSelections.clear();
}

// Removes only the first GUID that matches, and reports whether one was found.
bool TVidarcBrowserClient::TakeFrom(std::vector<std::string>& List, const std::string& GUID) {
  const auto It =
      std::find_if(List.begin(), List.end(), [&](const std::string& Item) { return SameGUID(Item, GUID); });
  if (It == List.end()) return false;
  List.erase(It);
  return true;
}

void TVidarcBrowserClient::RememberSelected(TClipNode* Node, IClipTree& ClipTree) {
  // Adds the GUIDs of Node and of its selected children, each GUID once, ignoring case and braces.
  const auto Remember = [this](TClipIdentifier* Identifier) {
    if (Identifier == nullptr || Identifier->FGUID.empty()) return;
    if (std::none_of(FOldSelections.begin(), FOldSelections.end(),
                     [&](const std::string& Item) { return SameGUID(Item, Identifier->FGUID); }))
      FOldSelections.push_back(Identifier->FGUID);
  };
  if (ClipTree.Selected(Node)) Remember(ClipTree.Identifier(Node));
  for (int I = 0; I < ClipTree.ChildCount(Node); ++I) {
    TClipNode* Child = ClipTree.Child(Node, I);
    if (ClipTree.Selected(Child)) Remember(ClipTree.Identifier(Child));
  }
}

void TVidarcBrowserClient::RemoveSurplusRows(TClipList& Clips, IClipTree& ClipTree) {
  // Every row past the new end goes, with its cached clip. The GUIDs of the selected ones (and of their
  // selected subclips) are kept, last row first, so that their clips are selected again wherever a later page
  // places them. Only selected rows are looked at, so a search that shrinks by millions of rows costs no more
  // than its selection.
  const int Total = Clips.FTotalCount;
  std::vector<TClipNode*> Surplus;
  for (TClipNode* Node : ClipTree.SelectedNodes()) {
    TClipNode* Root = ClipTree.Parent(Node) ? ClipTree.Parent(Node) : Node;
    // A selected child stands for its root row. A root is added again only when it is not the one
    // added last.
    if (ClipTree.Index(Root) >= Total && (Surplus.empty() || Surplus.back() != Root)) Surplus.push_back(Root);
  }
  for (auto It = Surplus.rbegin(); It != Surplus.rend(); ++It) RememberSelected(*It, ClipTree);
  // Rows and cached clips from Total onwards go. For example, when 1000 rows shrink to 400, rows
  // 400 to 999 are removed.
  ClipTree.SetRootCount(Total);
  FCache.DeleteFrom(Total);
}

void TVidarcBrowserClient::UpdateClipTreeAndCache(TClipList& Clips, IClipTree& ClipTree, bool SelectAClip,
                                                  const std::string& SelectRecallID) {
  // The receive thread checked the generation, but a new search may have started while the page waited in
  // the window's queue.
  if (Clips.FSearchID != FCache.SearchID()) return;
  ClipTree.BeginUpdate();
  // The surplus path removes rows and keeps their selection; otherwise the root count only grows
  // or stays the same.
  if (Clips.FTotalCount < ClipTree.RootCount())
    RemoveSurplusRows(Clips, ClipTree);
  else
    ClipTree.SetRootCount(Clips.FTotalCount);

  // Node walks from sibling to sibling, starting at the page's first row, and the walk ends early
  // when the tree runs out of rows.
  TClipNode* Node = ClipTree.RootNode(Clips.FStartIndex);
  ++FUpdateCount;
  // Moved holds the GUIDs whose selected row now shows another clip. Each is selected again if its
  // clip appears later in the page, and otherwise goes to FOldSelections.
  std::vector<std::string> Moved;
  TClipNode* FocusCandidate = nullptr;
  const std::string LastFocused = FLastFocusedClip->FGUID.IsNull() ? "" : FLastFocusedClip->FGUIDStr;
  // The selected root rows by GUID, looked up once per clip of the page: a selection of 65,536 rows must not
  // be walked for every clip.
  std::unordered_map<std::string, TClipNode*> SelectedRoots;
  for (TClipNode* Selected : ClipTree.SelectedNodes()) {
    TClipIdentifier* Other = ClipTree.Identifier(Selected);
    if (ClipTree.Parent(Selected) == nullptr && Other != nullptr && !Other->FGUID.empty())
      SelectedRoots.emplace(GUIDKey(Other->FGUID), Selected);
  }
  const auto Select = [&](TClipNode* Row, const std::string& GUID) {
    ClipTree.SetSelected(Row, true);
    SelectedRoots.emplace(GUIDKey(GUID), Row);
  };
  const auto Unselect = [&](TClipNode* Row, const std::string& GUID) {
    ClipTree.SetSelected(Row, false);
    const auto It = SelectedRoots.find(GUIDKey(GUID));
    if (It != SelectedRoots.end() && It->second == Row) SelectedRoots.erase(It);
  };
  for (const auto& Clip : Clips.FItems) {
    if (Node == nullptr) break;
    // A null entry still uses up a row, so the rows after it stay aligned with their clips.
    if (!Clip) {
      Node = ClipTree.NextSibling(Node);
      continue;
    }
    if (Clip->FSearchSubClipCount > 0) {
      ClipTree.SetHasChildren(Node, true);
    } else {
      // A row with no search matches is collapsed before its expander is removed.
      ClipTree.SetExpanded(Node, false);
      ClipTree.SetHasChildren(Node, false);
    }
    Clip->FNode = Node;
    TClipIdentifier& Identifier = ClipTree.EnsureIdentifier(Node);
    // The row was selected for a different clip, so the selection follows the GUID rather than
    // staying on the row.
    if (ClipTree.Selected(Node) && !Identifier.FGUID.empty() && !SameGUID(Identifier.FGUID, Clip->FGUIDStr)) {
      Moved.push_back(Identifier.FGUID);
      Unselect(Node, Identifier.FGUID);
    }
    Identifier.FGUID = Clip->FGUIDStr;
    Identifier.FRecallID = Clip->FRecallID;

    // A clip that is already selected on another root row has its selection moved here, so it
    // stays selected on one row only. For example, a clip selected at row 5 that now arrives at
    // row 3 ends up selected at row 3 only.
    TClipNode* SelectedElsewhere = nullptr;
    if (!Clip->FGUIDStr.empty()) {
      const auto It = SelectedRoots.find(GUIDKey(Clip->FGUIDStr));
      if (It != SelectedRoots.end() && It->second != Node) SelectedElsewhere = It->second;
    }
    if (SelectedElsewhere != nullptr) {
      Unselect(SelectedElsewhere, Clip->FGUIDStr);
      Select(Node, Clip->FGUIDStr);
    } else if (TakeFrom(Moved, Clip->FGUIDStr) || TakeFrom(FOldSelections, Clip->FGUIDStr)) {
      Select(Node, Clip->FGUIDStr);
    }
    // The focused clip is selected again wherever it lands, and the last such row of the page
    // receives focus.
    if (!LastFocused.empty() && SameGUID(Clip->FGUIDStr, LastFocused)) {
      Select(Node, Clip->FGUIDStr);
      FocusCandidate = Node;
    }
    Node = ClipTree.NextSibling(Node);
  }
  // GUIDs whose clip did not appear in this page wait in FOldSelections for a later page.
  for (const std::string& GUID : Moved) FOldSelections.push_back(GUID);

  // The clips are cached after the walk, with FNode already pointing at their rows. The count
  // drops back, so focus changes are handled again from here on.
  FCache.AddClips(Clips);
  --FUpdateCount;
  if (FocusCandidate != nullptr) ClipTree.SetFocusedNode(FocusCandidate);

  if (SelectAClip) {
    // An empty result forgets the focused clip.
    if (Clips.FTotalCount == 0) FLastFocusedClip->Clear();
    if (!SelectRecallID.empty()) {
      // The page's clips are cached now, so the receive thread may refresh them: their recall IDs are read
      // under the client lock, the tree is changed after it is released. The last match wins.
      TClipNode* RecallRow = nullptr;
      {
        TLockGuard Guard(FLock);
        for (int Row = Clips.FStartIndex; Row < Clips.FStartIndex + Clips.Count(); ++Row) {
          TClipItem* Clip = FCache.GetItem(Row);
          if (Clip != nullptr && Clip->FNode != nullptr && SameText(Clip->FRecallID, SelectRecallID))
            RecallRow = Clip->FNode;
        }
      }
      if (RecallRow != nullptr) {
        ClipTree.ClearSelection();
        ClipTree.SetSelected(RecallRow, true);
        ClipTree.SetFocusedNode(RecallRow);
        ClipTree.ScrollIntoView(RecallRow, true, false);
      }
    }
    // When nothing is selected after all of this, the first row is selected and focused.
    if (ClipTree.SelectedCount() == 0) {
      if (TClipNode* First = ClipTree.RootNode(0)) {
        ClipTree.SetSelected(First, true);
        ClipTree.SetFocusedNode(First);
      }
    }
  }
  ClipTree.EndUpdate();
}

void TVidarcBrowserClient::UpdateClipTreeAndCache(TSubClipList& SubClips, IClipTree& ClipTree,
                                                  const std::string& SelectRecallID) {
  // The clip and its subclips are cached, so the receive thread may refresh them: they are read and written
  // under the client lock, and the tree is changed from copies after it is released. Only this thread adds or
  // removes subclips, so their order holds between the two.
  TClipNode* Row = nullptr;
  std::vector<TClipIdentifier> Rows;
  {
    TLockGuard Guard(FLock);
    TClipItem* Clip = FCache.GetItemByClipID(SubClips.FClipID);
    // When the parent has left the cache, the list is dropped and the tree is left as it was.
    if (Clip == nullptr) {
      SubClips.FItems.clear();
      return;
    }
    Clip->ClearSubClips(true);
    for (auto& SubClip : SubClips.FItems) Clip->AddSubClip(std::move(SubClip));
    SubClips.FItems.clear();
    // The search count is lowered to the number loaded but is never raised. For example, 5
    // expected and 3 loaded gives 3.
    if (Clip->SubClipCountLoaded() < Clip->FSearchSubClipCount)
      Clip->FSearchSubClipCount = Clip->SubClipCountLoaded();
    Row = Clip->FNode;
    for (int I = 0; I < Clip->SubClipCountLoaded(); ++I) {
      const TClipItem* SubClip = Clip->SubClip(I);
      Rows.push_back({SubClip->FGUIDStr, SubClip->FRecallID});
    }
  }
  if (Row == nullptr) return;

  ClipTree.BeginUpdate();
  std::vector<std::string> Remembered;
  // GUIDs of the selected children are read before the children are deleted, so the new rows can
  // be selected again.
  for (int I = 0; I < ClipTree.ChildCount(Row); ++I) {
    TClipNode* Child = ClipTree.Child(Row, I);
    TClipIdentifier* Identifier = ClipTree.Identifier(Child);
    if (ClipTree.Selected(Child) && Identifier && !Identifier->FGUID.empty())
      Remembered.push_back(Identifier->FGUID);
  }
  ClipTree.DeleteChildren(Row);
  const std::string LastFocused = FLastFocusedClip->FGUID.IsNull() ? "" : FLastFocusedClip->FGUIDStr;
  std::vector<TClipNode*> Children;
  for (const TClipIdentifier& SubRow : Rows) {
    TClipNode* Child = ClipTree.AddChild(Row, SubRow, SubClipRowHeight);
    Children.push_back(Child);
    // A row is selected again when its GUID was selected before the rebuild, or was waiting in
    // FOldSelections.
    if (TakeFrom(Remembered, SubRow.FGUID) || TakeFrom(FOldSelections, SubRow.FGUID))
      ClipTree.SetSelected(Child, true);
    if (!LastFocused.empty() && SameGUID(SubRow.FGUID, LastFocused)) {
      ClipTree.SetSelected(Child, true);
      ClipTree.SetFocusedNode(Child);
    }
  }
  // Selected GUIDs that are not in the new list are kept for a later rebuild.
  for (const std::string& GUID : Remembered) FOldSelections.push_back(GUID);
  ClipTree.SetExpanded(Row, true);
  {
    TLockGuard Guard(FLock);
    TClipItem* Clip = FCache.GetItemByClipID(SubClips.FClipID);
    // Rows are linked to the cached subclips only when the parent still sits on the same row. Both
    // counts bound the loop.
    if (Clip != nullptr && Clip->FNode == Row)
      for (int I = 0; I < Clip->SubClipCountLoaded() && I < static_cast<int>(Children.size()); ++I)
        Clip->SubClip(I)->FNode = Children[I];
  }
  ClipTree.EndUpdate();

  if (!SelectRecallID.empty()) {
    // Here the first matching recall ID wins, unlike the search page, where the last match wins.
    for (size_t I = 0; I < Rows.size(); ++I) {
      if (!SameText(Rows[I].FRecallID, SelectRecallID)) continue;
      ClipTree.ClearSelection();
      ClipTree.SetSelected(Children[I], true);
      ClipTree.SetFocusedNode(Children[I]);
      break;
    }
  }
}

void TVidarcBrowserClient::FindSelectedClipAndScrollIntoView(IClipTree& ClipTree, TClipItem* SelectedClip,
                                                             bool HorizontalScroll, bool IsSubClip) {
  if (SelectedClip == nullptr) return;
  // The cached node is used when it is known. Otherwise root rows are searched by GUID, and their
  // children too when IsSubClip is set, so the search costs time in proportion to the number of
  // rows.
  if (SelectedClip->FNode != nullptr) {
    ClipTree.ScrollIntoView(SelectedClip->FNode, HorizontalScroll, HorizontalScroll);
    return;
  }
  for (int Row = 0; Row < ClipTree.RootCount(); ++Row) {
    TClipNode* Node = ClipTree.RootNode(Row);
    TClipIdentifier* Identifier = ClipTree.Identifier(Node);
    if (Identifier && SameGUID(Identifier->FGUID, SelectedClip->FGUIDStr)) {
      ClipTree.ScrollIntoView(Node, HorizontalScroll, HorizontalScroll);
      return;
    }
    if (!IsSubClip) continue;
    for (int I = 0; I < ClipTree.ChildCount(Node); ++I) {
      TClipNode* Child = ClipTree.Child(Node, I);
      TClipIdentifier* ChildIdentifier = ClipTree.Identifier(Child);
      if (ChildIdentifier && SameGUID(ChildIdentifier->FGUID, SelectedClip->FGUIDStr)) {
        ClipTree.ScrollIntoView(Child, HorizontalScroll, HorizontalScroll);
        return;
      }
    }
  }
}
