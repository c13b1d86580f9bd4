// One connection to the server and what its login established.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qnStreams.h"
#include "qnThreadSafety.h"
#include "qnXMLClientServer.h"

enum TClientType { ctIncoder, ctBrowser, ctManager, ctSync, ctAPI };

// "INcoder", "Clip Browser", "Manager", "Sync", "API": how log lines name each type.
const char* ClientTypeLogText(TClientType Type);

struct TRole {
  int64_t RoleID = 0;
};

// Packets a connection may send before its login is accepted are small: the login itself is a few hundred
// bytes, so a larger announcement is an attack on memory, not a client.
constexpr int64_t UnvalidatedMaxPacketSize = 64 * 1024;

// The server's connection object: a packet connection plus identity, rights and the upload in progress.
//
// Thread safety: the login fields are written by the connection's processing thread and read by other threads
// (notifications, background tasks), so FLock guards them. FRXStream belongs to the processing thread.
class TDorvelClient : public TXMLClient {
 public:
  TDorvelClient() = default;
  ~TDorvelClient() override;

  // Whether the rights cover Required (a rights mask); Message names the last missing right.
  bool CheckAccess(uint32_t Required, std::string& Message) const;
  uint32_t RightsMask() const;
  // Appends a role; the role with ID 1 grants administration.
  void AddRole(int64_t RoleID);
  // Applies the rights columns of one of the account's roles.
  void GrantRights(bool Admin, bool Delete, bool Trim, bool Sync);

  // Marks the login accepted for ClientType and UserID.
  void Validate(TClientType ClientType, int64_t UserID);
  bool Validated() const;
  TClientType ClientType() const;
  int64_t UserID() const;

  std::string HandshakeUID() const;
  void SetHandshakeUID(const std::string& UID);
  // GUID text of the sending server on a replication connection; set only by "changeid".
  std::string ServerGUID() const;
  void SetServerGUID(const std::string& GUID);

  // The peer's IPv4 address in dotted form, remembered so that it can still be logged after the socket
  // closed.
  std::string RemoteAddress();

  // The destination of a clip upload in progress; processing thread only.
  std::unique_ptr<TFileStream> FRXStream;

 private:
  mutable TMutex FLock;
  std::string FHandshakeUID GUARDED_BY(FLock);
  bool FValidated GUARDED_BY(FLock) = false;
  TClientType FClientType GUARDED_BY(FLock) = ctIncoder;
  int64_t FUserID GUARDED_BY(FLock) = 0;
  std::vector<TRole> FRoles GUARDED_BY(FLock);
  bool FAdminAccess GUARDED_BY(FLock) = false;
  bool FDeleteAccess GUARDED_BY(FLock) = false;
  bool FTrimAccess GUARDED_BY(FLock) = false;
  bool FSyncAccess GUARDED_BY(FLock) = false;
  std::string FServerGUID GUARDED_BY(FLock);
  std::string FAddressText GUARDED_BY(FLock);
};
