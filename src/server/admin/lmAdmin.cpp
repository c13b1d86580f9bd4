#include "lmAdmin.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "lmDBConnection.h"
#include "lmExceptionTrace.h"
#include "qnLogFile.h"
#include "qnTLS.h"
#include "qnTools.h"

namespace {

// List answers go out with this send time-out; a stalled manager must not hold the connection's thread
// longer.
constexpr int ListSendTimeoutMs = 10000;

// The media folders of the storage layout that a wipe of the catalogue empties. Temp stays: uploads in
// progress own their files there.
const char* const MediaFolders[] = {"Clips", "Thumbnails", "FlipBooks", "Proxies"};

// The failure form the administration program reads at once: an empty type and the message as subtype.
std::unique_ptr<TXMLPacket> ErrorPacket(const std::string& Message) {
  return TXMLClient::CreatePacket("", Message);
}

std::unique_ptr<TXMLPacket> SuccessPacket(int64_t Result) {
  auto Packet = TXMLClient::CreatePacket("success");
  Packet->Data().WriteElement("result", Result);
  return Packet;
}

// The text of a body element exactly as sent ("" when missing).
std::string ElementValue(TXMLUnicode& Xml, std::string_view Name) {
  return Xml.TextByName(Name).AsWideString("");
}

// Flags are stored as 0 or 1 whatever number arrives, so that every reader (the server tests "> 0", the
// administration program reads "1") agrees on them.
std::string FlagText(TXMLUnicode& Xml, std::string_view Name, int32_t Default) {
  return BoolText(Xml.TextByName(Name).AsInteger(Default) > 0);
}

// Firebird's codes for a duplicate in a unique index or constraint.
constexpr intptr_t IscNoDup = 335544349;
constexpr intptr_t IscUniqueKeyViolation = 335544665;

bool IsDuplicateKey(const EDatabaseError& E) {
  return E.ErrorCode() == IscNoDup || E.ErrorCode() == IscUniqueKeyViolation;
}

// A fixed-width OCTETS column keeps its padding bytes; callers want the value that was stored.
std::string StripPadding(std::string Text) {
  while (!Text.empty() && (Text.back() == '\0' || Text.back() == ' ')) Text.pop_back();
  return Text;
}

// A port or other integer setting: strict, and within [Low, High].
bool ReadRanged(TXMLUnicode& Xml, std::string_view Name, int64_t Default, int64_t Low, int64_t High,
                int32_t& Value) {
  int64_t Read = 0;
  if (!StrictInt64Element(Xml.TextByName(Name).Value(), Default, Read) || Read < Low || Read > High)
    return false;
  Value = static_cast<int32_t>(Read);
  return true;
}

}  // namespace

bool StrictInt64(std::string_view Text, int64_t& Value) {
  if (Text.empty()) return false;
  int64_t Parsed = 0;
  const char* End = Text.data() + Text.size();
  const auto [Ptr, Error] = std::from_chars(Text.data(), End, Parsed, 10);
  if (Error != std::errc() || Ptr != End) return false;
  Value = Parsed;
  return true;
}

bool StrictInt64Element(std::string_view Text, int64_t Default, int64_t& Value) {
  const std::string Trimmed = TrimBlanks(Text);
  if (Trimmed.empty()) {
    Value = Default;
    return true;
  }
  return StrictInt64(Trimmed, Value);
}

std::string TrimBlanks(std::string_view Text) {
  size_t Begin = 0, End = Text.size();
  while (Begin < End && static_cast<unsigned char>(Text[Begin]) <= ' ') ++Begin;
  while (End > Begin && static_cast<unsigned char>(Text[End - 1]) <= ' ') --End;
  return std::string(Text.substr(Begin, End - Begin));
}

// ---- TSyncServerPair

TSyncServerPair::TSyncServerPair(std::string Name, std::string_view ProjectList) : FName(std::move(Name)) {
  while (!ProjectList.empty()) {
    const size_t Comma = ProjectList.find(',');
    const std::string Part = TrimBlanks(ProjectList.substr(0, Comma));
    int64_t ID = 0;
    if (StrictInt64(Part, ID)) FProjects.push_back(ID);
    if (Comma == std::string_view::npos) break;
    ProjectList.remove_prefix(Comma + 1);
  }
}

bool TSyncServerPair::HasProject(int64_t ProjectID) const {
  if (FProjects.empty()) return true;
  for (int64_t ID : FProjects) {
    if (ID == ProjectID) return true;
  }
  return false;
}

// ---- TAdminCommands

TAdminCommands::TAdminCommands(TVidarcServer& Server) : FServer(Server) {
  using THandler = void (TAdminCommands::*)(TDorvelClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>&);
  struct TEntry {
    const char* Command;
    TCommandRule Rule;
    THandler Handler;
  };
  const TEntry Commands[] = {
      {"getusers", {caAdmin, rfMsg}, &TAdminCommands::GetUsers},
      {"updateuser", {caAdmin, rfErrorPacket}, &TAdminCommands::UpdateUser},
      {"deleteuser", {caAdmin, rfErrorPacket}, &TAdminCommands::DeleteUser},
      {"getroles", {caAdmin, rfMsg}, &TAdminCommands::GetRoles},
      {"updateuserrole", {caAdmin, rfErrorPacket}, &TAdminCommands::UpdateUserRole},
      {"deleteuserrole", {caAdmin, rfErrorPacket}, &TAdminCommands::DeleteUserRole},
      {"getprojects", {caAdmin, rfMsg}, &TAdminCommands::GetProjects},
      {"updateproject", {caAdmin, rfErrorPacket}, &TAdminCommands::UpdateProject},
      {"deleteproject", {caAdmin, rfErrorPacket}, &TAdminCommands::DeleteProject},
      {"getsyncservers", {caAdmin, rfMsg}, &TAdminCommands::GetSyncServers},
      {"updatesyncserver", {caAdmin, rfErrorPacket}, &TAdminCommands::UpdateSyncServer},
      {"deletesyncserver", {caAdmin, rfErrorPacket}, &TAdminCommands::DeleteSyncServer},
      {"updatesvrinfo", {caAdmin, rfNone}, &TAdminCommands::UpdateServerInfo},
      {"deletedb", {caAdmin, rfNone}, &TAdminCommands::DeleteDB},
  };
  for (const TEntry& Entry : Commands) {
    const THandler Handler = Entry.Handler;
    Server.RegisterHandler(
        Entry.Command, Entry.Rule,
        [this, Handler](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
          (this->*Handler)(Client, Packet, Reply);
        });
  }
}

// ---- users

void TAdminCommands::GetUsers(TDorvelClient& Client, TXMLPacket&, std::unique_ptr<TXMLPacket>& Reply) {
  try {
    auto Conn = TConnectionManager::OpenConnection();
    // Every link at once rather than one query per user.
    std::unordered_map<int64_t, std::vector<int64_t>> RolesByUser;
    {
      TQuery& Links = Conn->ExecuteQ("SELECT USERID, ROLEID FROM USERROLES ORDER BY ID");
      const TFbField& UserID = Links.FieldByName("USERID");
      const TFbField& RoleID = Links.FieldByName("ROLEID");
      for (; !Links.Eof(); Links.Next()) {
        if (!RoleID.IsNull()) RolesByUser[UserID.AsInt64()].push_back(RoleID.AsInt64());
      }
    }
    auto List = TXMLClient::CreatePacket("userlist");
    TXMLUnicode& Xml = List->Data();
    TQuery& Users = Conn->ExecuteQ("SELECT * FROM USERS WHERE DELETED=0 ORDER BY \"NAME\"");
    const TFbField& ID = Users.FieldByName("ID");
    for (; !Users.Eof(); Users.Next()) {
      Xml.CreateElement("user");
      Xml.WriteElement("id", ID.AsInt64());
      for (const char* Column : {"name", "login", "description", "department", "email", "phone"}) {
        Xml.WriteElement(Column, Users.FieldByName(Column).AsString());
      }
      // API keys go to administrators only; the rights table sees to that before this runs.
      Xml.WriteElement("apikey", StripPadding(Users.FieldByName("APIKEY").AsString()));
      Xml.CreateElement("roles");
      for (int64_t Role : RolesByUser[ID.AsInt64()]) Xml.WriteElement("id", Role);
      Xml.CloseElement();
      Xml.CloseElement();
    }
    Client.SendPacket(std::move(List), {.SendTimeoutMs = ListSendTimeoutMs});
  } catch (const std::exception& E) {
    LogHandlerError("GetUsers", E);
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
  }
}

void TAdminCommands::UpdateUser(TDorvelClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  int64_t ID = 0;
  if (!StrictInt64Element(Xml.TextByName("id").Value(), 0, ID)) {
    Reply = ErrorPacket("Failed saving user: the user ID is not a number.");
    return;
  }
  const std::string Login = ElementValue(Xml, "login");
  const std::string Password = ElementValue(Xml, "password");
  const std::string APIKey = ElementValue(Xml, "apikey");
  std::vector<int64_t> Roles;
  const bool HasRoles = Xml.ElementExists("roles");
  if (HasRoles) {
    for (TXMLElement* Role : Xml.Root()->ByName("roles")->Elements()) {
      if (Role->Name() != "id") continue;
      int64_t RoleID = 0;
      if (!StrictInt64Element(Role->Text().Value(), 0, RoleID)) {
        Reply = ErrorPacket("Failed saving user: a role ID is not a number.");
        return;
      }
      Roles.push_back(RoleID);
    }
  }

  try {
    // Held so that the check for a login that differs only in letter case cannot race another save.
    std::lock_guard Guard(FServer.DBLock());
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    // Logins are looked up without regard to case, so two that differ only in case would make one account
    // unreachable; the unique index alone compares exactly.
    if (!Conn->ExecuteQ("SELECT ID FROM USERS WHERE UPPER(LOGIN) = UPPER(?) AND ID <> ?",
                        {Login, std::to_string(ID)})
             .Eof()) {
      Reply = ErrorPacket("A user with that login already exists.");
      return;
    }
    TQueryBuilder& B = Conn->QBuilder();
    B.Reset();
    B.SetInto("USERS");
    const std::pair<const char*, const char*> Columns[] = {
        {"NAME", "name"},   {"LOGIN", "login"}, {"DESCRIPTION", "description"}, {"DEPARTMENT", "department"},
        {"EMAIL", "email"}, {"PHONE", "phone"}};
    for (const auto& [Column, Element] : Columns) B.AddInsert(Column, ElementValue(Xml, Element));
    // No key is NULL, never an empty text: an empty key must not match anything.
    if (APIKey.empty()) {
      B.AddInsert("APIKEY", "NULL", qfNoQuote);
    } else {
      B.AddInsert("APIKEY", APIKey);
    }
    // An empty password keeps the stored digest; a new account without one stays NULL and cannot log in.
    if (!Password.empty()) B.AddInsert("PASSWORD", Password);
    if (ID != 0) {
      B.AddWhere("ID", ID);
      Conn->ExecUpdate();
    } else {
      ID = Conn->GetSequenceValue("USERS_ID_GEN");
      if (ID == 0) throw std::runtime_error("No new user ID could be drawn.");
      B.AddInsert("ID", ID, qfNoQuote);
      Conn->ExecInsert();
    }
    // The built-in account keeps its roles whatever is sent, so that it can never lock itself out.
    if (ID != 1 && HasRoles) {
      Conn->Execute("DELETE FROM USERROLES WHERE USERID = ?", {std::to_string(ID)});
      for (int64_t Role : Roles) {
        Conn->Execute("INSERT INTO USERROLES (USERID, ROLEID) VALUES (?, ?)",
                      {std::to_string(ID), std::to_string(Role)});
      }
    }
    Conn->Commit();
    Reply = SuccessPacket(ID);
  } catch (const EDatabaseError& E) {
    LogHandlerError("UpdateUser", E);
    Reply = ErrorPacket(IsDuplicateKey(E) ? "A user with that login already exists." : E.what());
  } catch (const std::exception& E) {
    LogHandlerError("UpdateUser", E);
    Reply = ErrorPacket(E.what());
  }
}

void TAdminCommands::DeleteUser(TDorvelClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  const std::string& SubType = Packet.PacketSubType();
  int64_t ID = 0;
  if (!StrictInt64(SubType, ID) || ID == 1) {
    Reply = ErrorPacket("Failed deleting user ID: " + SubType);
    return;
  }
  try {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    // The login is cleared so that a new account may take it; the role links stay with the deleted row.
    Conn->Execute("UPDATE USERS SET DELETED=1, LOGIN=NULL WHERE ID = ?", {std::to_string(ID)});
    Conn->Commit();
    Reply = TXMLClient::CreatePacket("success");
  } catch (const std::exception& E) {
    LogHandlerError("DeleteUser", E);
    Reply = ErrorPacket(E.what());
  }
}

// ---- roles

void TAdminCommands::GetRoles(TDorvelClient& Client, TXMLPacket&, std::unique_ptr<TXMLPacket>& Reply) {
  try {
    auto Conn = TConnectionManager::OpenConnection();
    auto List = TXMLClient::CreatePacket("roles");
    TXMLUnicode& Xml = List->Data();
    TQuery& Roles = Conn->ExecuteQ("SELECT * FROM ROLES ORDER BY ID");
    for (; !Roles.Eof(); Roles.Next()) {
      Xml.CreateElement("role");
      Xml.WriteElement("id", Roles.FieldByName("ID").AsInt64());
      Xml.WriteElement("name", Roles.FieldByName("NAME").AsString());
      for (const char* Column : {"delete", "trim", "admin", "sync"}) {
        Xml.WriteElement(Column, Roles.FieldByName(Column).AsInteger());
      }
      Xml.WriteElement("description", Roles.FieldByName("DESCRIPTION").AsString());
      Xml.CloseElement();
    }
    Client.SendPacket(std::move(List), {.SendTimeoutMs = ListSendTimeoutMs});
  } catch (const std::exception& E) {
    LogHandlerError("GetRoles", E);
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
  }
}

void TAdminCommands::UpdateUserRole(TDorvelClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  int64_t ID = 0;
  if (!StrictInt64Element(Xml.TextByName("id").Value(), 0, ID)) {
    Reply = ErrorPacket("Failed saving user role: the role ID is not a number.");
    return;
  }
  try {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    TQueryBuilder& B = Conn->QBuilder();
    B.Reset();
    B.SetInto("ROLES");
    B.AddInsert("NAME", ElementValue(Xml, "name"));
    B.AddInsert("DESCRIPTION", ElementValue(Xml, "description"));
    B.AddInsert("DELETE", FlagText(Xml, "delete", 0));
    B.AddInsert("TRIM", FlagText(Xml, "trim", 0));
    B.AddInsert("ADMIN", FlagText(Xml, "admin", 0));
    B.AddInsert("SYNC", FlagText(Xml, "sync", 0));
    if (ID != 0) {
      B.AddWhere("ID", ID);
      Conn->ExecUpdate();
    } else {
      ID = Conn->GetSequenceValue("ROLES_ID_GEN");
      if (ID == 0) throw std::runtime_error("No new role ID could be drawn.");
      B.AddInsert("ID", ID, qfNoQuote);
      Conn->ExecInsert();
    }
    Conn->Commit();
    Reply = SuccessPacket(ID);
  } catch (const std::exception& E) {
    LogHandlerError("UpdateUserRole", E);
    Reply = ErrorPacket(E.what());
  }
}

void TAdminCommands::DeleteUserRole(TDorvelClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  const std::string& SubType = Packet.PacketSubType();
  int64_t ID = 0;
  if (!StrictInt64(SubType, ID) || ID == 1) {
    Reply = ErrorPacket("Failed deleting user role ID: " + SubType);
    return;
  }
  try {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    Conn->Execute("DELETE FROM ROLES WHERE ID = ?", {std::to_string(ID)});
    Conn->Commit();
    Reply = TXMLClient::CreatePacket("success");
  } catch (const std::exception& E) {
    LogHandlerError("DeleteUserRole", E);
    Reply = ErrorPacket(E.what());
  }
}

// ---- projects

void TAdminCommands::GetProjects(TDorvelClient& Client, TXMLPacket&, std::unique_ptr<TXMLPacket>& Reply) {
  try {
    auto Conn = TConnectionManager::OpenConnection();
    std::vector<TSyncServerPair> SyncServers;
    {
      TQuery& Servers =
          Conn->ExecuteQ("SELECT \"NAME\", SYNCPROJECTS FROM SYNCSERVERS WHERE ENABLED = 1 ORDER BY ID");
      for (; !Servers.Eof(); Servers.Next()) {
        SyncServers.emplace_back(Servers.FieldByName("NAME").AsString(),
                                 Servers.FieldByName("SYNCPROJECTS").AsString());
      }
    }
    std::unordered_map<int64_t, int64_t> ClipCounts;
    {
      TQuery& Counts =
          Conn->ExecuteQ("SELECT PROJECTID, COUNT(*) FROM CLIPS WHERE DELETED = 0 GROUP BY PROJECTID");
      for (; !Counts.Eof(); Counts.Next())
        ClipCounts[Counts.Fields(0).AsInt64()] = Counts.Fields(1).AsInt64();
    }
    auto List = TXMLClient::CreatePacket("projects");
    TXMLUnicode& Xml = List->Data();
    TQuery& Projects = Conn->ExecuteQ("SELECT ID, PROJECT FROM PROJECTS ORDER BY PROJECT");
    for (; !Projects.Eof(); Projects.Next()) {
      const int64_t ID = Projects.FieldByName("ID").AsInt64();
      std::string SyncTo;
      for (const TSyncServerPair& Server : SyncServers) {
        if (!Server.HasProject(ID)) continue;
        if (!SyncTo.empty()) SyncTo += ',';
        SyncTo += Server.Name();
      }
      Xml.CreateElement("project");
      Xml.WriteElement("id", ID);
      Xml.WriteElement("project", Projects.FieldByName("PROJECT").AsString());
      Xml.WriteElement("syncto", SyncTo);
      Xml.WriteElement("count", ClipCounts[ID]);
      Xml.CloseElement();
    }
    Client.SendPacket(std::move(List), {.SendTimeoutMs = ListSendTimeoutMs});
  } catch (const std::exception& E) {
    LogHandlerError("GetProjects", E);
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
  }
}

void TAdminCommands::UpdateProject(TDorvelClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  int64_t ID = 0;
  if (!StrictInt64Element(Xml.TextByName("id").Value(), 0, ID)) {
    Reply = ErrorPacket("Failed saving project: the project ID is not a number.");
    return;
  }
  const std::string Name = ElementValue(Xml, "project");
  try {
    std::lock_guard Guard(FServer.DBLock());
    auto Conn = TConnectionManager::OpenConnection();
    // PROJECT compares without regard to case: a name differing only in case is the same project name, even
    // for the project being renamed.
    if (!Conn->ExecuteQ("SELECT ID FROM PROJECTS WHERE PROJECT = ?", {Name}).Eof()) {
      Reply = TXMLClient::CreatePacket("error", "A project with that name already exists.");
    } else {
      Conn->BeginTrans();
      if (ID != 0) {
        Conn->Execute("UPDATE PROJECTS SET PROJECT = ? WHERE ID = ?", {Name, std::to_string(ID)});
      } else {
        ID = Conn->GetSequenceValue("PROJECTS_ID_GEN");
        if (ID == 0) throw std::runtime_error("No new project ID could be drawn.");
        Conn->Execute("INSERT INTO PROJECTS (ID, PROJECT) VALUES (?, ?)", {std::to_string(ID), Name});
      }
      Conn->Commit();
      Reply = SuccessPacket(ID);
    }
  } catch (const std::exception& E) {
    LogHandlerError("UpdateProject", E);
    Reply = ErrorPacket(E.what());
  }
  FServer.TriggerSync(0);
}

void TAdminCommands::DeleteProject(TDorvelClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  const std::string Text = Packet.Data().Root() != nullptr ? Packet.Data().Root()->Attrib("id").Value() : "";
  int64_t ID = 0;
  if (!StrictInt64(Text, ID)) {
    Reply = ErrorPacket("Failed deleting project ID: " + Text);
    return;
  }
  try {
    std::lock_guard Guard(FServer.DBLock());
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    // Moving the clips out of the project logs a change for each, so that the peers learn of it too.
    Conn->Execute("UPDATE CLIPS SET PROJECTID = 0 WHERE PROJECTID = ?", {std::to_string(ID)});
    Conn->Execute("DELETE FROM PROJECTS WHERE ID = ?", {std::to_string(ID)});
    Conn->Commit();
    Reply = TXMLClient::CreatePacket("success");
  } catch (const std::exception& E) {
    LogHandlerError("DeleteProject", E);
    Reply = ErrorPacket(E.what());
    return;
  }
  FServer.TriggerSync(0);
}

// ---- sync servers

void TAdminCommands::GetSyncServers(TDorvelClient& Client, TXMLPacket&, std::unique_ptr<TXMLPacket>& Reply) {
  try {
    auto Conn = TConnectionManager::OpenConnection();
    auto List = TXMLClient::CreatePacket("syncservers");
    TXMLUnicode& Xml = List->Data();
    TQuery& Servers = Conn->ExecuteQ("SELECT * FROM SYNCSERVERS ORDER BY \"NAME\"");
    for (; !Servers.Eof(); Servers.Next()) {
      // The stored password digest opens the peer's account: it never leaves this server except in the login
      // to that peer.
      Xml.CreateElement("server");
      Xml.WriteElement("id", Servers.FieldByName("ID").AsInt64());
      Xml.WriteElement("name", Servers.FieldByName("NAME").AsString());
      Xml.WriteElement("host", Servers.FieldByName("HOST").AsString());
      Xml.WriteElement("port", Servers.FieldByName("PORT").AsInteger());
      Xml.WriteElement("login", Servers.FieldByName("LOGIN").AsString());
      Xml.WriteElement("description", Servers.FieldByName("DESCRIPTION").AsString());
      Xml.WriteElement("enabled", Servers.FieldByName("ENABLED").AsInteger());
      Xml.WriteElement("projsynclist", Servers.FieldByName("SYNCPROJECTS").AsString());
      Xml.WriteElement("skipdeleted", Servers.FieldByName("SKIPDELETED").AsInteger());
      Xml.WriteElement("continueonfailure", Servers.FieldByName("CONTINUEONFAIL").AsInteger());
      Xml.WriteElement("tls", Servers.FieldByName("USETLS").AsInteger());
      Xml.WriteElement("tlsfingerprint", Servers.FieldByName("TLSFINGERPRINT").AsString());
      Xml.CloseElement();
    }
    Client.SendPacket(std::move(List), {.SendTimeoutMs = ListSendTimeoutMs});
  } catch (const std::exception& E) {
    LogHandlerError("GetSyncServers", E);
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
  }
}

void TAdminCommands::UpdateSyncServer(TDorvelClient&, TXMLPacket& Packet,
                                      std::unique_ptr<TXMLPacket>& Reply) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  int64_t ID = 0;
  if (!StrictInt64Element(Xml.TextByName("id").Value(), 0, ID)) {
    Reply = ErrorPacket("Failed saving sync server: the sync server ID is not a number.");
    return;
  }
  int32_t Port = 0;
  if (!ReadRanged(Xml, "port", -1, 1, 65535, Port)) {
    Reply = ErrorPacket("Failed saving sync server: the port must be a number from 1 to 65535.");
    return;
  }
  const std::string Password = ElementValue(Xml, "password");
  // Older administration programs know neither element: a new entry is then plain, and an existing one keeps
  // what it has, so that editing it there cannot quietly turn its encryption off.
  const bool HasTLS = Xml.Root()->ByName("tls") != nullptr;
  const bool HasFingerprint = Xml.Root()->ByName("tlsfingerprint") != nullptr;
  const std::string FingerprintText = TrimBlanks(ElementValue(Xml, "tlsfingerprint"));
  const std::string Fingerprint = NormalizeFingerprint(FingerprintText);
  if (!FingerprintText.empty() && Fingerprint.empty()) {
    Reply = ErrorPacket("Failed saving sync server: the TLS fingerprint is not a SHA-256 fingerprint.");
    return;
  }
  try {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    TQueryBuilder& B = Conn->QBuilder();
    B.Reset();
    B.SetInto("SYNCSERVERS");
    B.AddInsert("NAME", ElementValue(Xml, "name"));
    B.AddInsert("HOST", ElementValue(Xml, "host"));
    B.AddInsert("LOGIN", ElementValue(Xml, "login"));
    B.AddInsert("DESCRIPTION", ElementValue(Xml, "description"));
    B.AddInsert("SYNCPROJECTS", ElementValue(Xml, "projsynclist"));
    B.AddInsert("PORT", Port);
    // The digest of the peer account's password, computed by the administration program; an empty one keeps
    // the stored digest.
    if (!Password.empty()) B.AddInsert("PASSWORD", Password);
    B.AddInsert("ENABLED", FlagText(Xml, "enabled", 1));
    B.AddInsert("SKIPDELETED", FlagText(Xml, "skipdeleted", 0));
    B.AddInsert("CONTINUEONFAIL", FlagText(Xml, "continueonfailure", 0));
    if (HasTLS || ID == 0) B.AddInsert("USETLS", FlagText(Xml, "tls", 0));
    if (HasFingerprint || ID == 0)
      B.AddInsert("TLSFINGERPRINT", Fingerprint.empty() ? "NULL" : Fingerprint,
                  Fingerprint.empty() ? TQueryFlags{qfNoQuote} : TQueryFlags{});
    if (ID != 0) {
      B.AddWhere("ID", ID);
      Conn->ExecUpdate();
    } else {
      ID = Conn->GetSequenceValue("SYNCSERVERS_ID_GEN");
      if (ID == 0) throw std::runtime_error("No new sync server ID could be drawn.");
      B.AddInsert("ID", ID, qfNoQuote);
      Conn->ExecInsert();
    }
    Conn->Commit();
    Reply = SuccessPacket(ID);
  } catch (const std::exception& E) {
    LogHandlerError("UpdateSyncServer", E);
    Reply = ErrorPacket(E.what());
    return;
  }
  FServer.TriggerSync(0);
}

void TAdminCommands::DeleteSyncServer(TDorvelClient&, TXMLPacket& Packet,
                                      std::unique_ptr<TXMLPacket>& Reply) {
  const std::string Text = Packet.Data().Root() != nullptr ? Packet.Data().Root()->Attrib("id").Value() : "";
  int64_t ID = 0;
  if (!StrictInt64(Text, ID)) {
    Reply = ErrorPacket("Failed deleting sync server ID: " + Text);
    return;
  }
  try {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    // The receivers' progress (SYNCINFO) is about other servers sending to us and stays.
    Conn->Execute("DELETE FROM SYNCSERVERS WHERE ID = ?", {std::to_string(ID)});
    Conn->Commit();
    Reply = TXMLClient::CreatePacket("success");
  } catch (const std::exception& E) {
    LogHandlerError("DeleteSyncServer", E);
    Reply = ErrorPacket(E.what());
  }
}

// ---- server settings

void TAdminCommands::UpdateServerInfo(TDorvelClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const TServerInfo Old = FServer.ServerInfo();
    TServerInfo New = Old;

    const std::string Folder = ElementValue(Xml, "storagefolder");
    // The folder is where every clip of the next start lives; a relative or empty one would land wherever
    // the program happens to run.
    if (Folder.empty() || Folder.front() != '/') {
      LogMsg("Error in UpdateServerInfo: the storage folder must be an absolute path; settings unchanged.",
             ilError);
      return;
    }
    New.StorageFolder = SetTrailingChar(Folder, true, '/');
    // Checked before anything changes: a value the catalogue cannot hold (the HTTP ports are SMALLINT) or a
    // packet port the next start could not listen on must not leave memory and catalogue disagreeing.
    if (!ReadRanged(Xml, "serverport", 0, 1, 65535, New.ServerPort) ||
        !ReadRanged(Xml, "drecmode", 0, INT32_MIN, INT32_MAX, New.DuplicateRecallMode) ||
        !ReadRanged(Xml, "httpport", 0, 0, 32767, New.HTTPPort) ||
        !ReadRanged(Xml, "httpsport", 9444, 0, 32767, New.HTTPSPort)) {
      LogMsg(
          "Error in UpdateServerInfo: a port or mode is not a number the server can use; settings unchanged.",
          ilError);
      return;
    }
    New.AllowDuplicateRecallIDs = Xml.TextByName("duprec").AsBool(false);
    New.EnableHTTPServer = Xml.TextByName("enablehttp").AsBool(false);
    New.HTTPUseSSL = Xml.TextByName("usessl").AsBool(false);

    {
      auto Conn = TConnectionManager::OpenConnection();
      Conn->BeginTrans();
      Conn->Execute(
          "UPDATE CONFIG SET \"NAME\" = ?, LOCATION = ?, DESCRIPTION = ?, STORAGEFOLDER = ?, SERVERPORT = ?, "
          "DRECMODE = ?, DUPREC = ?, ENABLEHTTP = ?, HTTPPORT = ?, HTTPUSESSL = ?, HTTPSPORT = ?",
          {ElementValue(Xml, "name"), ElementValue(Xml, "location"), ElementValue(Xml, "description"),
           New.StorageFolder, std::to_string(New.ServerPort), std::to_string(New.DuplicateRecallMode),
           BoolText(New.AllowDuplicateRecallIDs), BoolText(New.EnableHTTPServer),
           std::to_string(New.HTTPPort), BoolText(New.HTTPUseSSL), std::to_string(New.HTTPSPort)});
      // Clips registered from the old storage folder are to be found in the new one. One transaction with
      // the settings, so that a failure leaves both as they were.
      Conn->Execute("UPDATE SOURCES SET FOLDER = ?", {New.StorageFolder});
      Conn->Commit();
    }
    // The packet port and this object's storage folder copy follow at the next start; readers of the
    // settings see the new values from here on.
    FServer.SetServerInfo(New);
    LogMsg("Server settings updated.");
    if (OnServerInfoChanged) OnServerInfoChanged(Old, New);
    if (Old.AllowDuplicateRecallIDs != New.AllowDuplicateRecallIDs) CloseBrowserConnections();
  } catch (const std::exception& E) {
    LogHandlerError("UpdateServerInfo", E);
  }
}

void TAdminCommands::CloseBrowserConnections() {
  LogMsg("Duplicate recall ID setting changed; closing browser connections.");
  for (TXMLServer* Listener : FServer.PacketServers()) {
    TXMLServer& Server = *Listener;
    // Under the client-list lock so that no connection is freed while it is being closed. A closed connection
    // leaves the list from its own reader thread, after the lock is released.
    Server.Lock();
    try {
      for (int I = 0; I < Server.ClientCount(); ++I) {
        auto Client = std::dynamic_pointer_cast<TDorvelClient>(Server.GetClient(I));
        if (Client && Client->Validated() && Client->ClientType() == ctBrowser) Client->Close();
      }
    } catch (...) {
      Server.UnLock();
      throw;
    }
    Server.UnLock();
  }
}

// ---- wiping the catalogue

void TAdminCommands::DeleteDB(TDorvelClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>& Reply) {
  // The administration program refreshes its view on the answer whatever happened; the log tells what did.
  DeleteDatabase();
  Reply = TXMLClient::CreatePacket("success");
}

bool TAdminCommands::DeleteDatabase() {
  std::lock_guard Guard(FServer.DBLock());
  try {
    LogMsg("Deleting entire database!", ilWarning);
    {
      auto Conn = TConnectionManager::OpenConnection();
      Conn->BeginTrans();
      // Links first: unlinking logs subclip changes, which the change-log step below removes with the rest.
      for (const char* Table : {"CLIPTRACKS", "CLIPS", "SUBCLIPS", "METADATA", "METAFILES", "SYNCINFO"}) {
        Conn->Execute(std::string("DELETE FROM ") + Table);
      }
      // Event-track changes stay: the tracks stay, and peers still need them.
      Conn->Execute("DELETE FROM CHANGELOG WHERE CHANGETYPE = 0");
      Conn->Execute("UPDATE CONFIG SET CLIPCOUNT = 0 WHERE ID = 1");
      Conn->Commit();
    }

    LogMsg("Deleting storage folder.");
    const std::string& Storage = FServer.StorageFolder();
    if (Storage.empty() || Storage == "/") throw std::runtime_error("no storage folder is set");
    for (const char* Folder : MediaFolders) {
      std::error_code Error;
      std::filesystem::remove_all(Storage + Folder, Error);
      if (Error) throw std::runtime_error("could not delete " + Storage + Folder + ": " + Error.message());
    }
    LogMsg("Completed deleting storage folder.");
    return true;
  } catch (const std::exception& E) {
    LogHandlerError("Delete Database", E, ilError);
    return false;
  }
}
