// The plain model classes of the administration program: roles, users, projects, sync servers and the
// transfer status, filled from the server's replies and edited by the dialogs. A record whose ID is 0 is new:
// saving it creates it on the server, which answers with the new ID.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// An owning list: freeing it frees what is still in it; Take hands an item back to the caller.
//
// Thread safety: none; the window's thread (or the receive thread while it is being built).
template <typename T>
class TOwningList {
 public:
  T* Add(std::unique_ptr<T> Item) {
    FItems.push_back(std::move(Item));
    return FItems.back().get();
  }
  // Removes Item from the list and returns it; null when it is not in the list.
  std::unique_ptr<T> Take(const T* Item) {
    for (auto It = FItems.begin(); It != FItems.end(); ++It) {
      if (It->get() != Item) continue;
      std::unique_ptr<T> Taken = std::move(*It);
      FItems.erase(It);
      return Taken;
    }
    return nullptr;
  }
  std::unique_ptr<T> Take(int Index) {
    return Index >= 0 && Index < Count() ? Take(FItems[Index].get()) : nullptr;
  }
  // Removes and frees Item.
  void Delete(const T* Item) { Take(Item); }
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  T* Items(int Index) const { return FItems[static_cast<size_t>(Index)].get(); }
  T* operator[](int Index) const { return Items(Index); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 protected:
  std::vector<std::unique_ptr<T>> FItems;
};

// Progress of a group action.
struct TActionInfo {
  std::string FGUID;
  bool FResult = false;
  int32_t FCurrent = 0;
  int32_t FTotal = 0;
};

struct TUserRole {
  void* FNode = nullptr;  // the window's row; not owned
  std::string FName;
  int64_t FID = 0;
  std::string FDescription;
  bool FDeleteAccess = false;
  bool FTrimAccess = false;
  bool FAdminAccess = false;
  bool FSyncAccess = false;
};

class TUserRoles : public TOwningList<TUserRole> {
 public:
  TUserRole* ByID(int64_t ID) const;
};

class TUser {
 public:
  int64_t FID = 0;
  std::string FName;
  std::string FLogin;
  std::string FDepartment;
  std::string FDescription;
  std::string FEmail;
  std::string FPhone;
  std::string FPassword;  // stored digest to send; empty leaves the password unchanged
  void* FNode = nullptr;  // the window's row; not owned
  std::string FAPIKey;
  // The roles assigned: placeholders (only the ID set, owned by the user) as read, the window's roles (not
  // owned) once ResolveRoles ran.
  std::vector<TUserRole*> FRoles;

  // Adds a placeholder role with ID, owned by the user.
  void AddPlaceholderRole(int64_t ID);
  // Replaces each placeholder by the role of the same ID in Roles, dropping IDs Roles does not know, and
  // frees the placeholders.
  void ResolveRoles(const TUserRoles& Roles);
  // The IDs of the roles assigned, in order.
  std::vector<int64_t> RoleIDs() const;
  // Replaces the roles by placeholders with these IDs, so that nothing of the user points into a role list.
  void SetRoleIDs(const std::vector<int64_t>& IDs);
  // The same with the user's own IDs: call before the role list the roles came from is freed.
  void DetachRoles() { SetRoleIDs(RoleIDs()); }

 private:
  std::vector<std::unique_ptr<TUserRole>> FPlaceholders;
};

using TUsers = TOwningList<TUser>;

struct TProject {
  int64_t FID = 0;
  std::string FName;
  void* FNode = nullptr;  // the window's row; not owned
  int64_t FNumClips = 0;
  std::string FSyncTo;
};

// Projects with an index by ID.
class TProjects : public TOwningList<TProject> {
 public:
  TProject* Add(std::unique_ptr<TProject> Item);
  std::unique_ptr<TProject> Take(const TProject* Item);
  void Delete(const TProject* Item) { Take(Item); }
  void Clear();
  TProject* ByID(int64_t ID) const;

 private:
  std::unordered_map<int64_t, TProject*> FByID;
};

struct TSyncServer {
  int64_t FID = 0;
  std::string FName;
  void* FNode = nullptr;  // the window's row; not owned
  std::string FDescription;
  std::string FHost;
  int32_t FPort = 0;
  std::string FPassword;  // only ever sent (the stored digest); never received
  std::string FLogin;
  bool FEnabled = true;
  std::string FProjectSyncList;  // comma-separated project IDs of this server; empty: every project
  std::string FProjectsSyncd;    // the same as project names, for display
  bool FSkipDeletedClips = false;
  bool FContinueOnFailure = false;
  bool FTLS = false;            // replication to it runs inside TLS
  std::string FTLSFingerprint;  // pinned SHA-256 of its certificate (colon form); empty: verified by a CA
};

using TSyncServers = TOwningList<TSyncServer>;

enum TSyncStatusState { tssIdle, tssConnecting, tssSyncing };

struct TSyncStatus {
  TSyncStatusState State = tssIdle;
  std::string Name;
  std::string Host;
  int64_t StillToSync = 0;
  std::string FileName;
  int64_t FileSize = 0;
  int64_t Sent = 0;
  int32_t Speed = 0;  // bytes per second
};

struct TIncomingFile {
  std::string Name;
  int64_t Size = 0;
  int64_t Received = 0;
  int32_t Speed = 0;
  void* Node = nullptr;  // the window's row; not owned
  std::string Source;
};

using TIncomingFiles = TOwningList<TIncomingFile>;
