// Which sync account each sending server replicates with, so that one sync login cannot move the confirmed
// change number of another server.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "qnThreadSafety.h"

// A server GUID belongs to the account whose connection first confirmed a change for it; the binding is kept
// in a small file of the data folder, so that it outlives restarts.
//
// Thread safety: any thread (the receiving handlers of many connections); FLock guards the map and the file.
class TSyncAccounts {
 public:
  explicit TSyncAccounts(std::string FileName) : FFileName(std::move(FileName)) {}

  // Whether UserID may act for the server GUID: no account holds it yet, or UserID does.
  bool Allowed(const std::string& GUID, int64_t UserID);
  // Binds GUID to UserID when no account holds it yet (and writes the file); false when another account
  // holds it or the binding cannot be stored.
  bool Claim(const std::string& GUID, int64_t UserID);

 private:
  void LoadOnce() REQUIRES(FLock);

  const std::string FFileName;
  TMutex FLock;
  bool FLoaded GUARDED_BY(FLock) = false;
  std::map<std::string, int64_t> FAccounts GUARDED_BY(FLock);
};
