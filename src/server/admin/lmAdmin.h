// The administration commands of the server: users, roles, projects, sync servers, the server settings and
// the wiping of the clip catalogue. The administration program is their usual sender; the rights table of the
// dispatcher decides who may send them before a handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lmCommandModule.h"
#include "lmVidarcServer.h"

// Reads Text as a 64-bit decimal integer: an optional '-' and digits, nothing else (no blanks, no
// hexadecimal, no range overflow). Value is left alone when the result is false. Every identifier a client
// sends as text goes through here before it reaches a statement.
bool StrictInt64(std::string_view Text, int64_t& Value);

// The same for the text of an element: blanks around the number are allowed, and an empty text is Default.
bool StrictInt64Element(std::string_view Text, int64_t Default, int64_t& Value);

// Text without the blanks and control bytes (every byte up to ' ', NUL included) at either end.
std::string TrimBlanks(std::string_view Text);

// A sync server's name with the projects it replicates, from its SYNCPROJECTS text.
//
// Thread safety: a plain value.
class TSyncServerPair {
 public:
  // ProjectList is split at ","; each part is trimmed of blanks, and parts that are not integers are skipped.
  TSyncServerPair(std::string Name, std::string_view ProjectList);

  // True when the list is empty (every project is replicated) or holds ProjectID.
  bool HasProject(int64_t ProjectID) const;
  const std::string& Name() const { return FName; }
  const std::vector<int64_t>& Projects() const { return FProjects; }

 private:
  std::string FName;
  std::vector<int64_t> FProjects;
};

// "getusers", "updateuser", "deleteuser", "getroles", "updateuserrole", "deleteuserrole", "getprojects",
// "updateproject", "deleteproject", "getsyncservers", "updatesyncserver", "deletesyncserver", "updatesvrinfo"
// and "deletedb".
//
// Thread safety: handlers run on the processing threads of many connections at once; the module keeps no
// state of its own apart from OnServerInfoChanged, which is assigned before the server starts and only read
// after. "updateuser", "updateproject", "deleteproject" and "deletedb" hold the server's DBLock for their
// database work; change notifications and the closing of browser connections take the packet server's
// client-list lock after it, never before.
class TAdminCommands : public ICommandModule {
 public:
  explicit TAdminCommands(TVidarcServer& Server);

  // Called by "updatesvrinfo" after the new settings are stored and in effect in memory, with the settings
  // before and after the change, on the thread of the connection that sent them. The HTTP interface hooks in
  // here to follow its enable switch, port and TLS setting.
  std::function<void(const TServerInfo& Old, const TServerInfo& New)> OnServerInfoChanged;

  // Empties the clip catalogue (clips, subclips, their metadata and links, the clip change log and the
  // receivers' replication progress) and deletes the media folders of the storage folder. Users, roles,
  // projects, sources, codecs, sync servers and event tracks stay. Takes DBLock. Errors are logged; the
  // result says whether both steps succeeded.
  bool DeleteDatabase();

 private:
  void GetUsers(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void UpdateUser(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void DeleteUser(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetRoles(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void UpdateUserRole(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void DeleteUserRole(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetProjects(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void UpdateProject(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void DeleteProject(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetSyncServers(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void UpdateSyncServer(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void DeleteSyncServer(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void UpdateServerInfo(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void DeleteDB(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);

  // Closes every logged-in browser connection, so that browsers reconnect under changed rules.
  void CloseBrowserConnections();

  TVidarcServer& FServer;
};
