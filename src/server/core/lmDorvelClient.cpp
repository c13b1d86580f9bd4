/*
 * Keeps the login state and rights of one connection behind a single mutex. Login handling calls
 * AddRole, GrantRights and Validate; command handlers later ask CheckAccess or RightsMask, which
 * read the same flags. Rights only build up, since nothing here clears them. The destructor shuts
 * the connection down first and then logs the release of a validated client.
 */
#include "lmDorvelClient.h"

#include "lmServerRights.h"
#include "qnLogFile.h"
#include "qnSocket.h"

const char* ClientTypeLogText(TClientType Type) {
  switch (Type) {
    case ctIncoder:
      return "INcoder";
    case ctBrowser:
      return "Clip Browser";
    case ctManager:
      return "Manager";
    case ctSync:
      return "Sync";
    case ctAPI:
      return "API";
  }
  // Reached only for a value outside the enum, such as an integer cast to TClientType.
  return "";
}

TDorvelClient::~TDorvelClient() {
  // The connection threads must be gone before the fields below are destroyed.
  Shutdown();
  TLockGuard Guard(FLock);
  if (FValidated) LogMsg(std::string("Releasing client of type: ") + ClientTypeLogText(FClientType));
}

bool TDorvelClient::CheckAccess(uint32_t Required, std::string& Message) const {
  TLockGuard Guard(FLock);
  bool Result = true;
  Message.clear();
  // Every check except the admin one also passes for admin accounts. Example: Required = rbDelete
  // | rbTrim with only delete granted passes delete, fails trim, and the message names "trim".
  auto Fail = [&](const char* Right) {
    Result = false;
    Message = std::string("This account does not have the required ") + Right + " rights.";
  };
  // The order matters: a later failure's message replaces an earlier one.
  if ((Required & rbAdmin) != 0 && !FAdminAccess) Fail("admin");
  if ((Required & rbSync) != 0 && !FSyncAccess && !FAdminAccess) Fail("sync");
  if ((Required & rbDelete) != 0 && !FDeleteAccess && !FAdminAccess) Fail("delete");
  if ((Required & rbTrim) != 0 && !FTrimAccess && !FAdminAccess) Fail("trim");
  return Result;
}

uint32_t TDorvelClient::RightsMask() const {
  TLockGuard Guard(FLock);
  uint32_t Mask = 0;
  if (FAdminAccess) Mask |= rbAdmin;
  if (FDeleteAccess) Mask |= rbDelete;
  if (FTrimAccess) Mask |= rbTrim;
  if (FSyncAccess) Mask |= rbSync;
  return Mask;
}

void TDorvelClient::AddRole(int64_t RoleID) {
  TLockGuard Guard(FLock);
  FRoles.push_back({RoleID});
  // Role 1 grants administration whatever its rights columns say.
  if (RoleID == 1) FAdminAccess = true;
}

void TDorvelClient::GrantRights(bool Admin, bool Delete, bool Trim, bool Sync) {
  TLockGuard Guard(FLock);
  // Because the values are ORed, a role can add rights but never withdraw those granted by an
  // earlier role or by role 1.
  FAdminAccess = FAdminAccess || Admin;
  FDeleteAccess = FDeleteAccess || Delete;
  FTrimAccess = FTrimAccess || Trim;
  FSyncAccess = FSyncAccess || Sync;
}

void TDorvelClient::Validate(TClientType ClientType, int64_t UserID) {
  TLockGuard Guard(FLock);
  FValidated = true;
  FClientType = ClientType;
  FUserID = UserID;
}

bool TDorvelClient::Validated() const {
  TLockGuard Guard(FLock);
  return FValidated;
}

TClientType TDorvelClient::ClientType() const {
  TLockGuard Guard(FLock);
  return FClientType;
}

int64_t TDorvelClient::UserID() const {
  TLockGuard Guard(FLock);
  return FUserID;
}

std::string TDorvelClient::HandshakeUID() const {
  TLockGuard Guard(FLock);
  return FHandshakeUID;
}

void TDorvelClient::SetHandshakeUID(const std::string& UID) {
  TLockGuard Guard(FLock);
  FHandshakeUID = UID;
}

std::string TDorvelClient::ServerGUID() const {
  TLockGuard Guard(FLock);
  return FServerGUID;
}

void TDorvelClient::SetServerGUID(const std::string& GUID) {
  TLockGuard Guard(FLock);
  FServerGUID = GUID;
}

std::string TDorvelClient::RemoteAddress() {
  TLockGuard Guard(FLock);
  if (FAddressText.empty()) {
    // The address is cached only once it is non-empty: while no socket is attached, the result is
    // empty and the next call tries again.
    if (auto Sock = Socket()) FAddressText = IPToString(Sock->RemoteAddress());
  }
  return FAddressText;
}
