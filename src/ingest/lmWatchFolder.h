// The watch folder: files that appear in a folder go into the server once they stopped growing, then move to
// done/ (or are deleted) or to failed/ with a .log naming the reason.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "lmIngestCommandLine.h"
#include "qnThreadSafety.h"

// The journal of a watch folder (.lmvingest-journal inside it): every attempt's clip GUID is written (and
// forced to disk) before anything is sent under it, and a line when the file has left the folder. After a
// restart, even after kill -9, a file with attempts but no end line is asked for at the server: when one of
// its GUIDs is registered, the file went in and only its move is repeated; otherwise it goes in again.
//
// Thread safety: every member may be called from any thread; FLock guards the file and the map.
class TIngestJournal {
 public:
  explicit TIngestJournal(std::string Path) : FPath(std::move(Path)) {}
  // Reads what earlier runs left and writes it back with only the open attempts, so that the journal of a
  // folder that runs for years stays small; false with Error when the journal cannot be read or rewritten.
  bool Load(std::string& Error);
  // Attempt and Finished refuse (false, nothing written) a name with a tab or line break, which would break
  // the journal's lines; such files are never taken.
  bool Attempt(const std::string& Name, const std::string& GUID);
  bool Finished(const std::string& Name);
  // The GUIDs of the attempts on Name since it was last finished.
  std::vector<std::string> Attempts(const std::string& Name);

 private:
  bool Append(const std::string& Line) REQUIRES(FLock);
  std::string FPath;
  // Held across the journal's append and its flush to disk, so that lines never interleave; taken alone.
  TMutex FLock;
  std::map<std::string, std::vector<std::string>> FOpen GUARDED_BY(FLock);
};

// A file-name pattern with named groups (?<name>...), (?<recallid>...), (?<project>...); std::regex knows
// no named groups, so they are numbered here.
//
// Thread safety: Set before use; Apply, a const member, may then be called from any thread.
class TNamePattern {
 public:
  // False with Error when the expression is not valid.
  bool Set(const std::string& Pattern, std::string& Error);
  bool Empty() const { return FGroups.empty() && !FSet; }
  // Fills the names the pattern's groups caught from FileName (without folder); false when it does not match.
  bool Apply(const std::string& FileName, TIngestNames& Names) const;

 private:
  bool FSet = false;
  std::regex FExpression;
  std::map<std::string, size_t> FGroups;
};

// Reads a sidecar FILE.json: {"name": ..., "recallid": ..., "project": ...}. False with Error when it is
// not such an object.
bool ReadSidecar(const std::string& FileName, TIngestNames& Names, std::string& Error);

class TMonitorAgent;

// Runs until SIGINT or SIGTERM, or a refused login (then false, the server's text on standard error). Agent,
// when given, receives the counts "lmIngestDone", "lmIngestFailed" and "lmIngestWaiting" and an alert per
// failed file.
bool RunWatchFolder(const TIngestCommandLine& Line, TMonitorAgent* Agent = nullptr);
