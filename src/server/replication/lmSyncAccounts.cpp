/*
 * Binds each sending server GUID to one sync account, read on first use from a file of "GUID
 * UserID" lines; Allowed only reads the bindings, while Claim adds one and rewrites the whole file
 * atomically before reporting success.
 */
#include "lmSyncAccounts.h"

#include <filesystem>
#include <sstream>

#include "lmStorage.h"
#include "qnStreams.h"

void TSyncAccounts::LoadOnce() {
  if (FLoaded) return;
  // Set before reading, so a missing or unreadable file is tried only once and leaves the map
  // empty; the first malformed pair ends the read.
  FLoaded = true;
  TMemoryStream File;
  if (!File.LoadFromFile(FFileName)) return;
  std::istringstream Lines{std::string(File.View())};
  std::string GUID;
  int64_t UserID = 0;
  while (Lines >> GUID >> UserID) FAccounts.emplace(GUID, UserID);
}

bool TSyncAccounts::Allowed(const std::string& GUID, int64_t UserID) {
  TLockGuard Guard(FLock);
  LoadOnce();
  const auto Found = FAccounts.find(GUID);
  return Found == FAccounts.end() || Found->second == UserID;
}

bool TSyncAccounts::Claim(const std::string& GUID, int64_t UserID) {
  TLockGuard Guard(FLock);
  LoadOnce();
  const auto Found = FAccounts.find(GUID);
  if (Found != FAccounts.end()) return Found->second == UserID;
  FAccounts.emplace(GUID, UserID);
  std::ostringstream Text;
  for (const auto& [Server, Account] : FAccounts) Text << Server << ' ' << Account << '\n';
  ForceFolder(std::filesystem::path(FFileName).parent_path().string() + "/");
  if (SaveBytesAtomically(Text.str(), FFileName)) return true;
  // A binding that would be forgotten at the next start protects nothing: refuse rather than pretend.
  FAccounts.erase(GUID);
  return false;
}
