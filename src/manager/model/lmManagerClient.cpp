/*
 * Client of the server protocol that logs in as type "manager". It sends requests whose answers
 * arrive later as separate packets, and commands that wait for an answer. The handlers of incoming
 * packets parse XML lists and status into newly created objects and hand them on with PostOwned
 * under a notification code. The Save methods build one packet per record type and go through
 * SaveRecord, which waits in SendPacketAndParseResult and writes a new record's server-given ID
 * back. User name and digest are shared under FUserLock; the event tracks are kept under
 * FEventTracksLock and handed out as copies.
 */
#include "lmManagerClient.h"

#include <chrono>

#include "lmSecrets.h"
#include "qnLogFile.h"

namespace {

// Bounds only the sending of a command; the wait for its answer uses the caller's TimeoutMs.
constexpr int RequestSendTimeoutMs = 10000;

// Packets the server sends on its own (announcements and progress) rather than as the answer to a command;
// one that arrives while a command waits for its answer is handled as usual and the wait goes on.
// The packets a command is answered with (a refusal may come untyped). Anything else that arrives while a
// command waits is an announcement or the reply to a request sent just before (a list the window asked for),
// and is handled as such.
bool IsCommandAnswer(const std::string& Type) {
  // Serves as the AcceptsReply filter in SendPacketAndParseResult: a packet for which this is
  // false is never taken as the command's reply.
  return Type == "success" || Type == "error" || Type == "msg" || Type == "result" || Type.empty();
}

// Puts the ID on the root as an "id" attribute. DeleteUserPacket and DeleteUserRolePacket instead
// pass the ID as CreatePacket's second argument.
std::unique_ptr<TXMLPacket> PacketWithID(const char* Type, int64_t ID) {
  auto Packet = TXMLClient::CreatePacket(Type);
  Packet->Data().AddAttrib("id", ID);
  return Packet;
}

}  // namespace

TVidarcManagerClient::TVidarcManagerClient() = default;
TVidarcManagerClient::~TVidarcManagerClient() {
  // The connection stops before this part of the object goes, so that no handler of it runs half-destroyed:
  // closing alone would leave the processing thread inside a handler or with packets still queued.
  ShutdownConnection();
}

// The roles drop to 0 until HandleLoginSucceeded stores the new user's, so no right of the
// previous user lingers. FLoggedInUserRoles is set outside the name and digest it belongs with,
// through its own store.
void TVidarcManagerClient::ChangeUser(const std::string& UserName, const std::string& StoredDigest) {
  TLockGuard Guard(FUserLock);
  FUserName = UserName;
  FPassword = StoredDigest;
  FLoggedInUserRoles.store(0);
}

std::string TVidarcManagerClient::UserName() {
  TLockGuard Guard(FUserLock);
  return FUserName;
}

// Name and digest are copied under the lock, and the XML is written after it is released. The
// password element carries a digest derived from the stored one and the server's UID, not the
// stored digest itself. The roles are sent as 0; the server's answer supplies them.
void TVidarcManagerClient::AddLoginFields(TXMLPacket& Packet) {
  std::string Login, Digest;
  {
    TLockGuard Guard(FUserLock);
    Login = FUserName;
    Digest = FPassword;
  }
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  Xml.WriteElement("type", "manager");
  Xml.WriteElement("login", Login);
  Xml.WriteElement("password", LoginPasswordDigest(Digest, ServerInfo().UID));
  Xml.WriteElement("roles", static_cast<uint32_t>(0));
}

// Only a success of subtype "login" sets roles. A success without a roles element stores 255. The
// bnLoginRoles notification tells listeners to read the new roles.
void TVidarcManagerClient::HandleLoginSucceeded(TXMLPacket& Packet) {
  if (Packet.PacketSubType() != "login") return;
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  FLoggedInUserRoles.store(Xml.ElementExists("roles") ? Xml.TextByName("roles").AsDWORD(255) : 255);
  EventLinks().Notify(bnLoginRoles, nullptr);
}

// Returns -1 when not connected, when sending fails, or when the answer is not "success" (the
// failure is then reported). Returns CommandLost when the wait ended early with no reply.
// Otherwise it returns the "result" element as a 64-bit number, 0 by default.
int64_t TVidarcManagerClient::SendPacketAndParseResult(std::unique_ptr<TXMLPacket> Packet, int TimeoutMs) {
  if (!Connected()) return -1;
  std::unique_ptr<TXMLPacket> Reply;
  TSendOptions Options;
  Options.Reply = &Reply;
  Options.ReplyTimeoutMs = TimeoutMs;
  Options.SendTimeoutMs = RequestSendTimeoutMs;
  // An announcement that arrives before the answer is handled as any other, and the wait goes on: waiting
  // again after taking it would let an answer that came meanwhile go past the wait.
  Options.AcceptsReply = IsCommandAnswer;
  const auto Sent = std::chrono::steady_clock::now();
  if (!Client().SendPacket(std::move(Packet), Options)) return -1;
  // A wait that ends before its time without a reply was ended by the connection closing (its state may
  // still read as connected for a moment when this side closes it).
  if (!Reply &&
      (!Connected() || std::chrono::steady_clock::now() - Sent < std::chrono::milliseconds(TimeoutMs)))
    return CommandLost;
  if (Reply && Reply->PacketType() == "success") {
    Reply->Data().SetRoot();
    return Reply->Data().TextByName("result").AsInt64(0);
  }
  // With no reply, or with an answer of empty subtype, the reported failure is UnknownActionError.
  std::string Failure = Reply ? Reply->PacketSubType() : "";
  if (Failure.empty()) Failure = UnknownActionError;
  ReportFailure(Failure);
  return -1;
}

// --- Requests

bool TVidarcManagerClient::RequestUsers() { return SendRequest(TXMLClient::CreatePacket("getusers")); }
bool TVidarcManagerClient::RequestUserRoles() { return SendRequest(TXMLClient::CreatePacket("getroles")); }
bool TVidarcManagerClient::RequestProjects() { return SendRequest(TXMLClient::CreatePacket("getprojects")); }
bool TVidarcManagerClient::RequestSyncServers() {
  return SendRequest(TXMLClient::CreatePacket("getsyncservers"));
}
bool TVidarcManagerClient::RequestSyncStatus() {
  return SendRequest(TXMLClient::CreatePacket("getsyncstatus"));
}
bool TVidarcManagerClient::RequestIncomingStatus() {
  return SendRequest(TXMLClient::CreatePacket("getincomingstatus"));
}

// Only the first selected node counts. An empty string, for no selection or no identifier, tells
// callers there is nothing to send.
std::string TVidarcManagerClient::FirstSelectedGUID(IClipTree& ClipTree) {
  const std::vector<TClipNode*> Selected = ClipTree.SelectedNodes(1);
  if (Selected.empty()) return {};
  TClipIdentifier* Identifier = ClipTree.Identifier(Selected.front());
  return Identifier ? Identifier->FGUID : std::string();
}

// Regenerating a hash names the clip in a "guid" attribute; a manual sync uses "sclipguid".
bool TVidarcManagerClient::RequestClipHashRegen(IClipTree& ClipTree) {
  const std::string GUID = FirstSelectedGUID(ClipTree);
  if (GUID.empty()) return false;
  auto Packet = TXMLClient::CreatePacket("regenhash");
  Packet->Data().AddAttrib("guid", GUID);
  return SendRequest(std::move(Packet));
}

bool TVidarcManagerClient::RequestManualClipSync(IClipTree& ClipTree) {
  const std::string GUID = FirstSelectedGUID(ClipTree);
  if (GUID.empty()) return false;
  auto Packet = TXMLClient::CreatePacket("manualsync");
  Packet->Data().AddAttrib("sclipguid", GUID);
  return SendRequest(std::move(Packet));
}

bool TVidarcManagerClient::RequestDeleteCancel(const std::string& ActionGUID) {
  if (ActionGUID.empty()) return false;
  auto Packet = TXMLClient::CreatePacket("groupdeletecancel");
  Packet->Data().AddAttrib("guid", ActionGUID);
  return SendRequest(std::move(Packet));
}

// Sends the server info as it is when called. This is a request, so the answer is not waited for.
bool TVidarcManagerClient::UpdateServerInfo() {
  const TVidarcServerInfo Info = ServerInfo();
  auto Packet = TXMLClient::CreatePacket("updatesvrinfo");
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("name", Info.Name);
  Xml.WriteElement("location", Info.Location);
  Xml.WriteElement("description", Info.Description);
  Xml.WriteElement("storagefolder", Info.StorageFolder);
  Xml.WriteElement("serverport", Info.ServerPort);
  Xml.WriteElement("drecmode", Info.DuplicateRecallMode);
  Xml.WriteElement("duprec", Info.DuplicateRecallIDs);
  Xml.WriteElement("enablehttp", Info.EnableHTTP);
  Xml.WriteElement("httpport", Info.HTTPPort);
  Xml.WriteElement("httpsport", Info.HTTPSPort);
  Xml.WriteElement("usessl", Info.HTTPUseSSL);
  return SendRequest(std::move(Packet));
}

// --- Group delete

bool TVidarcManagerClient::ConfirmDelete(IClipTree& ClipTree) {
  // Without an OnConfirm callback no delete can be confirmed, so none is sent.
  if (!OnConfirm) return false;
  const int Count = ClipTree.SelectedCount();
  // One selected node: a root clip, with no parent, warns that its on-disk resource is deleted
  // too; a subclip does not.
  if (Count == 1) {
    TClipNode* Node = ClipTree.SelectedNodes(1).front();
    return OnConfirm(
        ClipTree.Parent(Node) == nullptr
            ? "Are you sure you want to delete this clip?\nNote that this action will delete the "
              "on-disk clip resource!"
            : "Are you sure you want to delete this sub clip?");
  }
  // Over the limit, the user answers a second question after this one; refusing here ends the
  // delete.
  if (Count > MaxGroupDeleteRows) {
    const std::string Limit = std::to_string(MaxGroupDeleteRows);
    if (!OnConfirm("More than " + Limit + " items are selected. Only the first " + Limit +
                   " will be deleted.\nDo you want to proceed?"))
      return false;
  }
  bool Roots = false, Children = false;
  // Only the first MaxGroupDeleteRows nodes are scanned, the same ones BuildGroupDeletePacket
  // sends. The scan stops once both kinds are seen.
  for (TClipNode* Node : ClipTree.SelectedNodes(MaxGroupDeleteRows)) {
    (ClipTree.Parent(Node) == nullptr ? Roots : Children) = true;
    if (Roots && Children) break;
  }
  if (Roots && Children)
    return OnConfirm(
        "Are you sure you want to delete the selected clips and subclips?\nNote that this action will delete "
        "the "
        "on-disk clip resource of every selected clip!");
  if (Roots)
    return OnConfirm(
        "Are you sure you want to delete the selected clips?\nNote that this action will delete the on-disk "
        "clip "
        "resources!");
  return OnConfirm("Are you sure you want to delete the selected sub clips?");
}

// Root clips with a GUID become "clip" elements, and subclips with a GUID become "subclip"
// elements. Root clips without one are sent by their index through the search ranges, with the
// fields that OnAddSearchFields adds, and subclips without a GUID are left out. For example, 3
// known roots, 1 unknown root and 2 subclips of which one has no GUID give 3 clip elements, 1
// subclip element and 1 index.
std::unique_ptr<TXMLPacket> TVidarcManagerClient::BuildGroupDeletePacket(IClipTree& ClipTree) {
  auto Packet = TXMLClient::CreatePacket("groupdelete");
  TXMLUnicode& Xml = Packet->Data();
  TSearchRangeList Ranges;
  for (TClipNode* Node : ClipTree.SelectedNodes(MaxGroupDeleteRows)) {
    TClipIdentifier* Identifier = ClipTree.Identifier(Node);
    const bool Known = Identifier != nullptr && !Identifier->FGUID.empty();
    if (ClipTree.Parent(Node) == nullptr) {
      if (Known)
        Xml.WriteElement("clip", Identifier->FGUID);
      else
        Ranges.AddUnknownIndex(ClipTree.Index(Node));
    } else if (Known) {
      Xml.WriteElement("subclip", Identifier->FGUID);
    }
  }
  Ranges.AddToPacket(*Packet, OnAddSearchFields);
  return Packet;
}

bool TVidarcManagerClient::RequestDeleteSelectedClips(IClipTree& ClipTree) {
  // Needs the mrDelete role bit and a non-empty selection.
  if ((LoggedInUserRoles() & mrDelete) == 0 || ClipTree.SelectedCount() == 0) return false;
  if (!ConfirmDelete(ClipTree)) return false;
  // The packet is built before the selection is cleared; in the other order it would hold nothing.
  auto Packet = BuildGroupDeletePacket(ClipTree);
  ClipTree.ClearSelection();
  ClearOldSelections();
  return SendRequest(std::move(Packet));
}

// --- Replies

void TVidarcManagerClient::HandleGroupDeleteStatus(TXMLClient&, TXMLPacket& Packet) {
  // The attributes are tried in order: result, clips, subclips, prepared, and the first one
  // present decides what is posted. A packet with none of them posts nothing.
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  auto Info = std::make_unique<TActionInfo>();
  Info->FGUID = Xml.GetAttrib("guid").AsString();
  if (Xml.AttribExists("result")) {
    Info->FResult = Xml.GetAttrib("result").AsBool();
    PostOwned(bnGroupDeleteResult, std::move(Info));
  } else if (Xml.AttribExists("clips")) {
    Info->FCurrent = Xml.GetAttrib("current").AsInteger();
    Info->FTotal = Xml.GetAttrib("clips").AsInteger();
    PostOwned(bnGroupDeleteClips, std::move(Info));
  } else if (Xml.AttribExists("subclips")) {
    Info->FCurrent = Xml.GetAttrib("current").AsInteger();
    Info->FTotal = Xml.GetAttrib("subclips").AsInteger();
    PostOwned(bnGroupDeleteSubClips, std::move(Info));
  } else if (Xml.AttribExists("prepared")) {
    // For "prepared" the GUID is that attribute's value and no longer the "guid" attribute.
    Info->FGUID = Xml.GetAttrib("prepared").AsString();
    PostOwned(bnGroupDeletePrepared, std::move(Info));
  }
}

namespace {

// Calls Read with the cursor on each child of the root named Name (or of the root's child Holder).
template <typename TRead>
void ForEachElement(TXMLUnicode& Xml, std::string_view Holder, std::string_view Name, TRead Read) {
  // Only direct children named exactly Name are visited. A missing root or holder calls Read
  // never, so the handlers then post empty lists.
  Xml.SetRoot();
  TXMLElement* Parent = Xml.Root();
  if (Parent != nullptr && !Holder.empty()) Parent = Parent->ByName(Holder);
  if (Parent == nullptr) return;
  for (TXMLElement* Element : Parent->Elements()) {
    if (Element->Name() != Name) continue;
    // The cursor is moved before each call, so Read's TextByName calls look in that element.
    Xml.SetCurrentElement(Element);
    Read(Xml, *Element);
  }
}

std::string Text(TXMLUnicode& Xml, std::string_view Name) { return Xml.TextByName(Name).AsWideString(); }

}  // namespace

void TVidarcManagerClient::HandleUserList(TXMLClient&, TXMLPacket& Packet) {
  auto Users = std::make_unique<TUsers>();
  ForEachElement(Packet.Data(), "", "user", [&Users](TXMLUnicode& Xml, TXMLElement& Element) {
    auto User = std::make_unique<TUser>();
    User->FID = Xml.TextByName("id").AsInt64();
    User->FName = Text(Xml, "name");
    User->FLogin = Text(Xml, "login");
    User->FDescription = Text(Xml, "description");
    User->FDepartment = Text(Xml, "department");
    User->FEmail = Text(Xml, "email");
    User->FPhone = Text(Xml, "phone");
    User->FAPIKey = Text(Xml, "apikey");
    // Roles come as bare "id" children of "roles" and are added by ID alone.
    if (const TXMLElement* Roles = Element.ByName("roles"))
      for (const TXMLElement* ID : Roles->Elements())
        if (ID->Name() == "id") User->AddPlaceholderRole(ID->Text().AsInt64());
    Users->Add(std::move(User));
  });
  PostOwned(bnUserList, std::move(Users));
}

void TVidarcManagerClient::HandleRoles(TXMLClient&, TXMLPacket& Packet) {
  auto Roles = std::make_unique<TUserRoles>();
  ForEachElement(Packet.Data(), "", "role", [&Roles](TXMLUnicode& Xml, TXMLElement&) {
    auto Role = std::make_unique<TUserRole>();
    Role->FID = Xml.TextByName("id").AsInt64();
    Role->FName = Text(Xml, "name");
    Role->FDeleteAccess = Xml.TextByName("delete").AsBool();
    Role->FTrimAccess = Xml.TextByName("trim").AsBool();
    Role->FAdminAccess = Xml.TextByName("admin").AsBool();
    Role->FSyncAccess = Xml.TextByName("sync").AsBool();
    Role->FDescription = Text(Xml, "description");
    Roles->Add(std::move(Role));
  });
  PostOwned(bnRoleList, std::move(Roles));
}

void TVidarcManagerClient::HandleProjects(TXMLClient&, TXMLPacket& Packet) {
  // "getprojectlist" is answered with the same packet type as the administrators' "getprojects", but with
  // "p" elements (name and ID only): those go to whoever shows project names, not to the projects page.
  TXMLUnicode& Names = Packet.Data();
  Names.SetRoot();
  // One "p" child is enough to take the names path; any "project" children of the same packet are
  // then ignored. Names and IDs here come from attributes, not from elements.
  if (Names.Root() != nullptr && Names.Root()->ByName("p") != nullptr) {
    auto Listed = std::make_unique<TProjects>();
    for (const TXMLElement* Element : Names.Root()->Elements()) {
      if (Element->Name() != "p") continue;
      auto Project = std::make_unique<TProject>();
      Project->FID = Element->Attrib("id").AsInt64();
      Project->FName = Element->Attrib("name").AsString();
      Listed->Add(std::move(Project));
    }
    PostOwned(bnProjectNames, std::move(Listed));
    return;
  }
  auto Projects = std::make_unique<TProjects>();
  ForEachElement(Packet.Data(), "", "project", [&Projects](TXMLUnicode& Xml, TXMLElement&) {
    auto Project = std::make_unique<TProject>();
    Project->FID = Xml.TextByName("id").AsInt64();
    Project->FName = Text(Xml, "project");
    Project->FNumClips = Xml.TextByName("count").AsInt64();
    Project->FSyncTo = Text(Xml, "syncto");
    Projects->Add(std::move(Project));
  });
  PostOwned(bnProjectList, std::move(Projects));
}

void TVidarcManagerClient::HandleSyncServers(TXMLClient&, TXMLPacket& Packet) {
  auto Servers = std::make_unique<TSyncServers>();
  ForEachElement(Packet.Data(), "", "server", [&Servers](TXMLUnicode& Xml, TXMLElement&) {
    auto Server = std::make_unique<TSyncServer>();
    Server->FID = Xml.TextByName("id").AsInt64();
    Server->FName = Text(Xml, "name");
    Server->FHost = Text(Xml, "host");
    Server->FPort = Xml.TextByName("port").AsInteger();
    Server->FLogin = Text(Xml, "login");
    Server->FDescription = Text(Xml, "description");
    // A server without an "enabled" element is read as enabled.
    Server->FEnabled = Xml.TextByName("enabled").AsBool(true);
    Server->FProjectSyncList = Text(Xml, "projsynclist");
    Server->FSkipDeletedClips = Xml.TextByName("skipdeleted").AsBool();
    Server->FContinueOnFailure = Xml.TextByName("continueonfailure").AsBool();
    // Absent from servers that cannot encrypt their links: plain.
    Server->FTLS = Xml.TextByName("tls").AsBool();
    Server->FTLSFingerprint = Text(Xml, "tlsfingerprint");
    Servers->Add(std::move(Server));
  });
  PostOwned(bnSyncServerList, std::move(Servers));
}

void TVidarcManagerClient::HandleSyncStatus(TXMLClient&, TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  auto Status = std::make_unique<TSyncStatus>();
  // Without a "status" element a TSyncStatus with its defaults is still posted.
  if (Xml.MoveTo("status")) {
    const int32_t State = Xml.TextByName("state").AsInteger();
    // State 1 is connecting and 2 is syncing; any other value, or none, is idle.
    Status->State = State == 1 ? tssConnecting : State == 2 ? tssSyncing : tssIdle;
    Status->Name = Text(Xml, "name");
    Status->Host = Text(Xml, "host");
    Status->StillToSync = Xml.TextByName("rem").AsInt64();
    Status->FileName = Text(Xml, "fn");
    Status->FileSize = Xml.TextByName("sz").AsInt64();
    Status->Sent = Xml.TextByName("sent").AsInt64();
    Status->Speed = Xml.TextByName("spd").AsInteger();
  }
  PostOwned(bnSyncStatus, std::move(Status));
}

void TVidarcManagerClient::HandleIncomingStatus(TXMLClient&, TXMLPacket& Packet) {
  auto Files = std::make_unique<TIncomingFiles>();
  // The files sit under a "files" element and carry their data in attributes; a file without "src"
  // shows "-".
  ForEachElement(Packet.Data(), "files", "file", [&Files](TXMLUnicode&, TXMLElement& Element) {
    auto File = std::make_unique<TIncomingFile>();
    File->Name = Element.Attrib("name").AsString();
    File->Size = Element.Attrib("sz").AsInt64();
    File->Received = Element.Attrib("rx").AsInt64();
    File->Speed = Element.Attrib("spd").AsInteger();
    File->Source = Element.Attrib("src").AsString("-");
    Files->Add(std::move(File));
  });
  PostOwned(bnIncomingStatus, std::move(Files));
}

// --- Commands

std::unique_ptr<TXMLPacket> TVidarcManagerClient::UserRolePacket(const TUserRole& Role) {
  auto Packet = TXMLClient::CreatePacket("updateuserrole");
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("id", Role.FID);
  Xml.WriteElement("name", Role.FName);
  Xml.WriteElement("description", Role.FDescription);
  Xml.WriteElement("delete", Role.FDeleteAccess);
  Xml.WriteElement("trim", Role.FTrimAccess);
  Xml.WriteElement("admin", Role.FAdminAccess);
  Xml.WriteElement("sync", Role.FSyncAccess);
  return Packet;
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::DeleteUserRolePacket(int64_t ID) {
  return TXMLClient::CreatePacket("deleteuserrole", std::to_string(ID));
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::UserPacket(const TUser& User) {
  auto Packet = TXMLClient::CreatePacket("updateuser");
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("id", User.FID);
  Xml.WriteElement("name", User.FName);
  Xml.WriteElement("description", User.FDescription);
  Xml.WriteElement("department", User.FDepartment);
  Xml.WriteElement("email", User.FEmail);
  Xml.WriteElement("phone", User.FPhone);
  Xml.WriteElement("login", User.FLogin);
  Xml.WriteElement("password", User.FPassword);
  Xml.WriteElement("apikey", User.FAPIKey);
  // The built-in account keeps its roles whatever the window shows.
  if (User.FID != 1) {
    Xml.CreateElement("roles");
    for (const TUserRole* Role : User.FRoles) Xml.WriteElement("id", Role->FID);
    Xml.CloseElement();
  }
  return Packet;
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::DeleteUserPacket(int64_t ID) {
  return TXMLClient::CreatePacket("deleteuser", std::to_string(ID));
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::ProjectPacket(const TProject& Project) {
  auto Packet = TXMLClient::CreatePacket("updateproject");
  Packet->Data().WriteElement("id", Project.FID);
  Packet->Data().WriteElement("project", Project.FName);
  return Packet;
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::EventTrackPacket(const TEventTrack& Track) {
  auto Packet = TXMLClient::CreatePacket("updateeventtrack");
  // An ID of 0 marks a track the server has not stored yet.
  if (Track.FID == 0) Packet->Data().AddAttrib("newtrack", true);
  Packet->Data().CreateElement("track");
  Track.SaveToXML(Packet->Data());
  Packet->Data().CloseElement();
  return Packet;
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::DeleteEventTrackPacket(const std::string& GUID) {
  auto Packet = TXMLClient::CreatePacket("deleteeventtrack");
  Packet->Data().AddAttrib("guid", GUID);
  return Packet;
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::DeleteProjectPacket(int64_t ID) {
  return PacketWithID("deleteproject", ID);
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::DeleteProjectsPacket(const std::vector<int64_t>& IDs) {
  auto Packet = TXMLClient::CreatePacket("groupdeleteprojects");
  // IDs past the first MaxGroupDeleteRows are left out without notice.
  const size_t Count = std::min(IDs.size(), static_cast<size_t>(MaxGroupDeleteRows));
  for (size_t I = 0; I < Count; ++I) Packet->Data().WriteElement("projectID", IDs[I]);
  return Packet;
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::SyncServerPacket(const TSyncServer& Server) {
  auto Packet = TXMLClient::CreatePacket("updatesyncserver");
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("id", Server.FID);
  Xml.WriteElement("name", Server.FName);
  Xml.WriteElement("host", Server.FHost);
  Xml.WriteElement("port", Server.FPort);
  Xml.WriteElement("login", Server.FLogin);
  Xml.WriteElement("password", Server.FPassword);
  Xml.WriteElement("description", Server.FDescription);
  Xml.WriteElement("enabled", Server.FEnabled);
  Xml.WriteElement("projsynclist", Server.FProjectSyncList);
  Xml.WriteElement("skipdeleted", Server.FSkipDeletedClips);
  Xml.WriteElement("continueonfailure", Server.FContinueOnFailure);
  Xml.WriteElement("tls", Server.FTLS);
  Xml.WriteElement("tlsfingerprint", Server.FTLSFingerprint);
  return Packet;
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::DeleteSyncServerPacket(int64_t ID) {
  return PacketWithID("deletesyncserver", ID);
}

std::unique_ptr<TXMLPacket> TVidarcManagerClient::WipeDatabasePacket() {
  return TXMLClient::CreatePacket("deletedb");
}

// A record with ID 0 is new and needs a positive result, which becomes its ID. A role saved new
// that is answered with result 42 gets FID 42; an answer of 0 returns false and leaves FID at 0.
// An existing record accepts any result of 0 or more and keeps its ID.
bool TVidarcManagerClient::SaveRecord(std::unique_ptr<TXMLPacket> Packet, int64_t& ID) {
  const bool New = ID == 0;
  const int64_t Result = SendPacketAndParseResult(std::move(Packet));
  if (Result < 0 || (New && Result <= 0)) return false;
  if (New) ID = Result;
  return true;
}

bool TVidarcManagerClient::SaveUserRole(TUserRole& Role) {
  return SaveRecord(UserRolePacket(Role), Role.FID);
}
bool TVidarcManagerClient::SaveUser(TUser& User) { return SaveRecord(UserPacket(User), User.FID); }
bool TVidarcManagerClient::SaveProject(TProject& Project) {
  return SaveRecord(ProjectPacket(Project), Project.FID);
}
bool TVidarcManagerClient::SaveSyncServer(TSyncServer& Server) {
  return SaveRecord(SyncServerPacket(Server), Server.FID);
}
bool TVidarcManagerClient::SaveEventTrack(TEventTrack& Track) {
  return SaveRecord(EventTrackPacket(Track), Track.FID);
}

// The copy is made under the lock, so the caller can use it without holding the lock.
std::unique_ptr<TEventTracks> TVidarcManagerClient::EventTracks() {
  auto Copy = std::make_unique<TEventTracks>();
  TLockGuard Guard(FEventTracksLock);
  Copy->Assign(FEventTracks);
  return Copy;
}

void TVidarcManagerClient::HandleEventTracks(TXMLClient&, TXMLPacket& Packet) {
  // The tracks are parsed before the lock is taken, and the lock is held only to swap the stored
  // list.
  std::vector<std::unique_ptr<TEventTrack>> Read;
  ForEachElement(Packet.Data(), "", "track", [&Read](TXMLUnicode& Xml, TXMLElement&) {
    Read.push_back(std::make_unique<TEventTrack>());
    Read.back()->LoadFromXML(Xml);
    // A damaged track is listed with what could be read; the log says what was not.
    if (!Read.back()->LoadProblem().empty())
      LogMsg("Event track \"" + Read.back()->FName + "\" (" + Read.back()->FGUID +
                 "): " + Read.back()->LoadProblem(),
             ilWarning);
  });
  {
    TLockGuard Guard(FEventTracksLock);
    FEventTracks.Clear();
    for (auto& Track : Read) FEventTracks.Add(std::move(Track));
  }
  // Posts a separate copy, so that what is posted shares nothing with FEventTracks.
  PostOwned(bnEventTracks, EventTracks());
}

bool TVidarcManagerClient::WipeDatabase() {
  // Uses its own longer timeout. Only on success is the local clip count set to 0, by copying,
  // changing and storing the server info.
  if (SendPacketAndParseResult(WipeDatabasePacket(), WipeDatabaseTimeoutMs) < 0) return false;
  TVidarcServerInfo Info = ServerInfo();
  Info.ClipCount = 0;
  SetServerInfo(Info);
  return true;
}

// Skips servers already in the wanted state and saves each of the others with its own command. A
// server whose save fails gets its flag back, and the rest are still tried. Returns false if any
// save failed.
bool TVidarcManagerClient::SetSyncServersEnabled(const std::vector<TSyncServer*>& Servers, bool Enabled) {
  bool AllDone = true;
  for (TSyncServer* Server : Servers) {
    if (Server->FEnabled == Enabled) continue;
    Server->FEnabled = Enabled;
    if (!SaveSyncServer(*Server)) {
      Server->FEnabled = !Enabled;
      AllDone = false;
    }
  }
  return AllDone;
}
