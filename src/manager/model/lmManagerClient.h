// The browser client logged in as a manager: the user's login and rights, the administrative lists and their
// parsing into the model classes, the synchronous command call every create, update and delete goes through,
// and the clip commands only an administrator's window needs (group delete, hash regeneration, manual sync,
// server settings).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lmBrowserClient.h"
#include "lmEventTracks.h"
#include "lmManagerModel.h"
#include "qnThreadSafety.h"

// Bits of the rights mask.
enum TManagerRight : uint32_t { mrAdmin = 1, mrDelete = 2, mrTrim = 4, mrSync = 8 };

// The most rows one group delete names.
constexpr int MaxGroupDeleteRows = 65536;

// The failure text of a command that got no answer or an answer without a text.
inline constexpr const char* UnknownActionError =
    "An unknown error has occurred while executing this action.";

// Thread safety: as TVidarcBrowserClient. The login name and digest are guarded by FUserLock (read on the
// receive thread when the login is written); the rights mask is atomic; FEventTracksLock guards the track
// list. Requests are posted, as in the browser client. The commands (SendPacketAndParseResult and the
// Save..., WipeDatabase and SetSyncServersEnabled members built on it) wait for their answer and are called
// on worker threads only, never the window's; while one waits it holds only the connection's exchange lock,
// never the client lock or the connection lock, so the window's posted requests, the processing thread and
// the answers of other requests keep moving.
class TVidarcManagerClient : public TVidarcBrowserClient {
 public:
  TVidarcManagerClient();
  ~TVidarcManagerClient() override;

  // Stores the login name and the stored password digest (PasswordDigest of the typed password; the password
  // itself is never kept) and clears the rights until the next login answer.
  void ChangeUser(const std::string& UserName, const std::string& StoredDigest);
  std::string UserName();
  uint32_t LoggedInUserRoles() const { return FLoggedInUserRoles.load(); }

  // Sends Packet and waits up to TimeoutMs for its reply. A "success" reply gives its int64 element "result"
  // (0 when missing); anything else reports the reply's subtype (or UnknownActionError when empty or when no
  // reply came in time) through OnFailureMessage and gives -1. A packet that could not be sent gives -1
  // silently, and one whose connection went before its reply came gives CommandLost silently: whether the
  // server carried it out is unknown, which only the caller can put to the user.
  int64_t SendPacketAndParseResult(std::unique_ptr<TXMLPacket> Packet, int TimeoutMs = 10000);
  static constexpr int64_t CommandLost = -2;

  // --- Fire-and-forget requests; each returns whether the packet was sent.
  bool RequestUsers();
  bool RequestUserRoles();
  bool RequestProjects();
  bool RequestSyncServers();
  bool RequestSyncStatus();
  bool RequestIncomingStatus();
  bool RequestClipHashRegen(IClipTree& ClipTree);
  bool RequestManualClipSync(IClipTree& ClipTree);
  // Nothing is sent for an empty ActionGUID.
  bool RequestDeleteCancel(const std::string& ActionGUID);
  // Sends the server's settings from ServerInfo().
  bool UpdateServerInfo();
  // Deletes the selected rows of the clip tree after asking OnConfirm (needs the delete right); clears the
  // selection and the remembered selections. False when nothing was sent.
  bool RequestDeleteSelectedClips(IClipTree& ClipTree);
  // The "groupdelete" packet for the first 65536 selected rows: loaded root rows by GUID ("clip"), child rows
  // by GUID ("subclip"), unloaded root rows as ranges of the current search.
  std::unique_ptr<TXMLPacket> BuildGroupDeletePacket(IClipTree& ClipTree);

  // Asks the user a warning question with Yes and No; true for Yes. Without it nothing is deleted.
  std::function<bool(const std::string& Question)> OnConfirm;

  // --- Command packets the window sends through SendPacketAndParseResult.
  static std::unique_ptr<TXMLPacket> UserRolePacket(const TUserRole& Role);
  static std::unique_ptr<TXMLPacket> DeleteUserRolePacket(int64_t ID);
  static std::unique_ptr<TXMLPacket> UserPacket(const TUser& User);
  static std::unique_ptr<TXMLPacket> DeleteUserPacket(int64_t ID);
  static std::unique_ptr<TXMLPacket> ProjectPacket(const TProject& Project);
  static std::unique_ptr<TXMLPacket> DeleteProjectPacket(int64_t ID);
  // At most 65536 IDs are written.
  static std::unique_ptr<TXMLPacket> DeleteProjectsPacket(const std::vector<int64_t>& IDs);
  static std::unique_ptr<TXMLPacket> SyncServerPacket(const TSyncServer& Server);
  static std::unique_ptr<TXMLPacket> DeleteSyncServerPacket(int64_t ID);
  static std::unique_ptr<TXMLPacket> WipeDatabasePacket();
  // "updateeventtrack" with the track record; a track not yet saved (ID 0) is marked "newtrack".
  static std::unique_ptr<TXMLPacket> EventTrackPacket(const TEventTrack& Track);
  static std::unique_ptr<TXMLPacket> DeleteEventTrackPacket(const std::string& GUID);
  static constexpr int WipeDatabaseTimeoutMs = 240000;

  // Wipes the catalogue, waiting up to 240 s; when done the server's clip count is 0 (the window then starts
  // a new search).
  bool WipeDatabase();
  // Saves, with Enabled, each of Servers whose Enabled differs; true when every save was done. A server whose
  // save failed keeps its old value.
  bool SetSyncServersEnabled(const std::vector<TSyncServer*>& Servers, bool Enabled);

  // Saves a record through its command; a new record (ID 0) takes the ID the server gives. True when the
  // server counted it done (a new record needs an ID above 0).
  bool SaveUserRole(TUserRole& Role);
  bool SaveUser(TUser& User);
  bool SaveProject(TProject& Project);
  bool SaveSyncServer(TSyncServer& Server);
  bool SaveEventTrack(TEventTrack& Track);

  // A copy of the tracks the last "eventtracks" answer listed.
  std::unique_ptr<TEventTracks> EventTracks();

 protected:
  void HandleGroupDeleteStatus(TXMLClient& Client, TXMLPacket& Packet) override;
  void HandleUserList(TXMLClient& Client, TXMLPacket& Packet) override;
  void HandleRoles(TXMLClient& Client, TXMLPacket& Packet) override;
  void HandleProjects(TXMLClient& Client, TXMLPacket& Packet) override;
  void HandleSyncServers(TXMLClient& Client, TXMLPacket& Packet) override;
  void HandleSyncStatus(TXMLClient& Client, TXMLPacket& Packet) override;
  void HandleIncomingStatus(TXMLClient& Client, TXMLPacket& Packet) override;
  // Refills the client's list and posts bnEventTracks with a copy of it that the receiver owns: the list
  // itself is refilled on the receive thread while the window reads what it was given.
  void HandleEventTracks(TXMLClient& Client, TXMLPacket& Packet) override;
  void AddLoginFields(TXMLPacket& Packet) override;
  void HandleLoginSucceeded(TXMLPacket& Packet) override;

 private:
  bool SaveRecord(std::unique_ptr<TXMLPacket> Packet, int64_t& ID);
  // The first selected row's GUID, "" without one.
  std::string FirstSelectedGUID(IClipTree& ClipTree);
  bool ConfirmDelete(IClipTree& ClipTree);

  TMutex FUserLock;
  std::string FUserName GUARDED_BY(FUserLock);
  std::string FPassword GUARDED_BY(FUserLock);  // the stored digest
  std::atomic<uint32_t> FLoggedInUserRoles{0};
  TMutex FEventTracksLock;
  TEventTracks FEventTracks GUARDED_BY(FEventTracksLock);
};
