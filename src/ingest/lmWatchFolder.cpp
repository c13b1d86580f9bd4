/*
 * Watches one folder and ingests each file once its size and modification time have held still for
 * StableSeconds. Run lists the folder on inotify events, while files wait, and at the rescan
 * interval; Scan moves stable names into a shared queue, and ParallelUploads worker threads each
 * take a name and run Process. Process checks the journal and server for an earlier ingest, reads
 * names from a sidecar or the pattern, runs the job and hands the outcome to Finish, which moves
 * or deletes the file. TIngestJournal keeps, on disk, the GUIDs tried for each unfinished file so
 * a restart can tell whether one already went in.
 */
#include "lmWatchFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lmIngestClient.h"
#include "lmMonitorAgent.h"

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

// Set only from the signal handler; an atomic store is the one thing it does there, and the loops
// of Run and Process read it.
std::atomic<bool> StopRequested{false};

void OnStopSignal(int) { StopRequested.store(true); }

// Whether a name in the folder is a file to ingest: not our own files, not hidden (copies in progress by
// rsync and the like are hidden), not a sidecar or a reason log.
bool IsCandidateName(const std::string& Name) {
  // The journal ".lmvingest-journal" starts with a dot, so it is skipped here too.
  if (Name.empty() || Name[0] == '.') return false;
  // The length check leaves a name that is exactly ".json" or ".log" to the hidden-name rule
  // above.
  for (const char* Own : {".json", ".log"})
    if (Name.size() > std::strlen(Own) &&
        Name.compare(Name.size() - std::strlen(Own), std::string::npos, Own) == 0)
      return false;
  return true;
}

// The journal separates fields with tabs and records with line breaks, so a name holding either
// could not be written back as one record.
bool IsJournalName(const std::string& Name) { return Name.find_first_of("\t\r\n") == std::string::npos; }

// Target inside Folder for Name that does not exist yet: Name, else Name with ".1", ".2", ... before it.
fs::path FreeTarget(const fs::path& Folder, const std::string& Name) {
  fs::path Target = Folder / Name;
  std::error_code Code;
  // For "a.mov" already in the folder this tries "1.a.mov", then "2.a.mov", until a name is free.
  for (int I = 1; fs::exists(Target, Code); ++I) Target = Folder / (std::to_string(I) + "." + Name);
  return Target;
}

bool MoveInto(const fs::path& File, const fs::path& Folder, std::string& Error) {
  std::error_code Code;
  // A rename, so it only works within one file system; the error text names both paths for the
  // failed log.
  fs::rename(File, FreeTarget(Folder, File.filename().string()), Code);
  if (Code) Error = "cannot move " + File.string() + " to " + Folder.string() + ": " + Code.message();
  return !Code;
}

// What the folder knows of a file it has seen.
struct TSighting {
  uintmax_t Size = 0;
  fs::file_time_type Modified;
  // Scan queues a file once this is StableSeconds old with no change in between.
  TClock::time_point Since;  // when Size and Modified were last seen to change
};

// The folder's state shared by the scanning thread and the upload workers.
//
// Thread safety: FLock guards every field below it; the workers wait on FWake.
class TWatchFolder {
 public:
  // The journal lives in the watch folder itself, so it follows the folder and its done/ and
  // failed/ subfolders.
  TWatchFolder(const TIngestCommandLine& Line, TMonitorAgent* Agent)
      : FLine(Line),
        FAgent(Agent),
        FFolder(Line.WatchFolder),
        FJournal((fs::path(Line.WatchFolder) / ".lmvingest-journal").string()) {}

  bool Run();

 private:
  void Scan();
  void Worker();
  void Process(const std::string& Name);
  bool AlreadyIn(const std::string& Name, std::string& GUID, bool& Unknown);
  void Finish(const std::string& Name, bool Success, const std::string& Reason);

  const TIngestCommandLine& FLine;
  TMonitorAgent* FAgent;  // may be null; reports from any thread
  fs::path FFolder;
  TIngestJournal FJournal;
  TNamePattern FPattern;

  TMutex FLock;  // a leaf lock: nothing else is taken while it is held, and no file or network work
  std::condition_variable FWake;
  // Holds every name seen and not yet finished, queued and in-progress ones included, which is why
  // Run compares its size with FTaken's.
  std::map<std::string, TSighting> FSeen GUARDED_BY(FLock);
  std::set<std::string> FTaken GUARDED_BY(FLock);  // queued or being ingested
  // Each name here is also in FTaken, so Scan never queues the same file twice.
  std::deque<std::string> FQueue GUARDED_BY(FLock);
  // Set once by Run when the loop ends; workers return on it without draining FQueue, and those
  // files stay for the next run.
  bool FStopping GUARDED_BY(FLock) = false;
  std::string FRefusal GUARDED_BY(FLock);  // the server's text when it refused the login
  // Counted only here so the monitor gets running totals for the whole run.
  int64_t FDone GUARDED_BY(FLock) = 0;
  int64_t FFailed GUARDED_BY(FLock) = 0;
};

bool TWatchFolder::Run() {
  std::error_code Code;
  // done/ and failed/ are made before any file is taken, since Finish moves files into them.
  fs::create_directories(FFolder / "done", Code);
  fs::create_directories(FFolder / "failed", Code);
  if (!fs::is_directory(FFolder / "failed", Code)) {
    std::fprintf(stderr, "lmVidarcIngest: cannot use the folder %s\n", FFolder.c_str());
    return false;
  }
  std::string Error;
  // A journal that cannot be read or rewritten stops the run, as does an unusable pattern; without
  // the journal a restart could ingest a file twice.
  if (!FJournal.Load(Error) || !FPattern.Set(FLine.Settings.Pattern, Error)) {
    std::fprintf(stderr, "lmVidarcIngest: %s\n", Error.c_str());
    return false;
  }
  // Without SA_RESTART a signal can cut poll or sleep short, so the loop sees the stop request
  // within one pass.
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);

  // inotify only makes pick-up prompt; the timed listing below still finds files on mounts it cannot see.
  const int Notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch covers the folder itself, not done/ or failed/, and events only wake the loop; their
  // contents are never read.
  if (Notify >= 0)
    ::inotify_add_watch(Notify, FFolder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB);
  std::vector<std::thread> Workers;
  // Workers start before the first listing and block on FWake until Scan queues something.
  for (int I = 0; I < FLine.Settings.ParallelUploads; ++I) Workers.emplace_back([this] { Worker(); });
  std::printf("watching %s\n", FFolder.c_str());
  std::fflush(stdout);

  // Starting an hour back makes the first pass list the folder at once for any rescan interval up
  // to an hour.
  auto LastListing = TClock::now() - std::chrono::hours(1);
  while (!StopRequested.load()) {
    {
      TLockGuard Guard(FLock);
      // A refused login from any worker ends the loop; Run reports it after the workers have
      // stopped.
      if (!FRefusal.empty()) break;
    }
    bool Event = false;
    if (Notify >= 0) {
      pollfd Poll{Notify, POLLIN, 0};
      if (::poll(&Poll, 1, 500) > 0) {
        // The buffer is drained until read fails; only whether any event arrived matters.
        char Buffer[4096];
        while (::read(Notify, Buffer, sizeof(Buffer)) > 0) Event = true;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    bool Waiting = false;
    {
      TLockGuard Guard(FLock);
      // More seen than taken means some file is still waiting to become stable, so it is looked at
      // again on this pass.
      Waiting = FSeen.size() > FTaken.size();
    }
    // Files that are waiting to become stable are looked at twice a second; otherwise the folder is listed on
    // an event or at the rescan interval.
    if (Event || Waiting ||
        TClock::now() - LastListing >= std::chrono::seconds(FLine.Settings.RescanSeconds)) {
      Scan();
      LastListing = TClock::now();
    }
  }
  {
    TLockGuard Guard(FLock);
    FStopping = true;
  }
  // Waking every worker after FStopping is set lets each one leave its wait; join then waits only
  // for files already in Process.
  FWake.notify_all();
  for (std::thread& Worker : Workers) Worker.join();
  if (Notify >= 0) ::close(Notify);
  TLockGuard Guard(FLock);
  if (!FRefusal.empty()) {
    std::fprintf(stderr, "lmVidarcIngest: the server refused the login: %s\n", FRefusal.c_str());
    return false;
  }
  return true;
}

// The lock is taken per entry rather than around the listing, so workers are never held up by
// directory reads.
void TWatchFolder::Scan() {
  std::error_code Code;
  std::set<std::string> Present;
  for (auto It = fs::directory_iterator(FFolder, Code); !Code && It != fs::directory_iterator();
       It.increment(Code)) {
    const std::string Name = It->path().filename().string();
    if (!IsCandidateName(Name) || !It->is_regular_file(Code)) continue;
    const uintmax_t Size = It->file_size(Code);
    const fs::file_time_type Modified = It->last_write_time(Code);
    // A file that vanished or became unreadable between listing and stat is skipped this pass and
    // dropped below.
    if (Code) continue;
    Present.insert(Name);
    TLockGuard Guard(FLock);
    if (FTaken.count(Name) != 0) continue;
    auto Found = FSeen.find(Name);
    // A new name, or any change of size or time, restarts its clock; with StableSeconds 10, a file
    // first seen unchanged at t=0 is queued on the first scan at or after t=10.
    if (Found == FSeen.end() || Found->second.Size != Size || Found->second.Modified != Modified) {
      FSeen[Name] = TSighting{Size, Modified, TClock::now()};
      continue;
    }
    // An unchanged file is queued only once, since the FTaken check above skips it afterwards.
    if (TClock::now() - Found->second.Since >= std::chrono::seconds(FLine.Settings.StableSeconds)) {
      FTaken.insert(Name);
      FQueue.push_back(Name);
      FWake.notify_one();
    }
  }
  int64_t Waiting = 0;
  {
    TLockGuard Guard(FLock);
    for (auto It = FSeen.begin(); It != FSeen.end();)
      It = Present.count(It->first) == 0 && FTaken.count(It->first) == 0 ? FSeen.erase(It) : std::next(It);
    Waiting = static_cast<int64_t>(FSeen.size());
  }
  // Files seen but not finished: those growing, those queued and those going in.
  if (FAgent != nullptr) FAgent->AddStatus("lmIngestWaiting", Waiting);
}

void TWatchFolder::Worker() {
  for (;;) {
    std::string Name;
    {
      TMutexLock Guard(FLock);
      while (!FStopping && FQueue.empty()) Guard.Wait(FWake);
      if (FStopping) return;
      Name = FQueue.front();
      FQueue.pop_front();
    }
    // Process runs without the lock; file and network work must never happen while FLock is held.
    Process(Name);
    TLockGuard Guard(FLock);
    FTaken.erase(Name);
    // Forgetting the sighting as well means a file left behind (transient error, server
    // unreachable, stop) must hold still for another StableSeconds before it is taken again.
    FSeen.erase(Name);
  }
}

// True when the server has a record under any GUID the journal lists for Name, i.e. an earlier run
// already ingested it; Unknown is set when the server could not be asked, and the caller must then
// not ingest.
bool TWatchFolder::AlreadyIn(const std::string& Name, std::string& GUID, bool& Unknown) {
  Unknown = false;
  const std::vector<std::string> Attempts = FJournal.Attempts(Name);
  // A name with no open attempts never went in, so no connection is made for it.
  if (Attempts.empty()) return false;
  TIngestClient Client;
  const TIngestOptions& O = FLine.Options;
  if (!Client.Connect(O)) {
    Unknown = true;
    return false;
  }
  for (const std::string& Attempt : Attempts) {
    std::map<std::string, std::string> Record;
    if (Client.FetchRecord(Attempt, Record)) {
      GUID = Attempt;
      return true;
    }
    // A failed fetch on a live connection only means this GUID is absent, so the next one is
    // tried; a lost connection makes the answer unknown.
    if (!Client.Connected()) {
      Unknown = true;
      return false;
    }
  }
  return false;
}

void TWatchFolder::Finish(const std::string& Name, bool Success, const std::string& Reason) {
  const fs::path File = FFolder / Name;
  const fs::path Sidecar = FFolder / (Name + ".json");
  std::error_code Code;
  std::string Error;
  // With DoneAction "delete" a successful file and its sidecar are removed; failures are always
  // moved to failed/ with a reason log.
  if (Success && FLine.Settings.DeleteDone) {
    fs::remove(File, Code);
    fs::remove(Sidecar, Code);
  } else {
    const fs::path Into = FFolder / (Success ? "done" : "failed");
    if (!Success) {
      // The log goes first, under the name the file will have, so the reason is never missing beside it.
      const fs::path Target = FreeTarget(Into, Name);
      std::ofstream Log(Target.string() + ".log");
      Log << Reason << "\n";
    }
    // Move errors land in Error and are not reported; the journal is marked finished either way.
    MoveInto(File, Into, Error);
    if (fs::exists(Sidecar, Code)) MoveInto(Sidecar, Into, Error);
  }
  FJournal.Finished(Name);
  if (FAgent != nullptr) {
    int64_t Done = 0, Failed = 0;
    {
      TLockGuard Guard(FLock);
      // The counters change under the lock, but the agent is called after it is released, keeping
      // FLock a leaf lock.
      Done = Success ? ++FDone : FDone;
      Failed = Success ? FFailed : ++FFailed;
    }
    FAgent->AddStatus("lmIngestDone", Done);
    FAgent->AddStatus("lmIngestFailed", Failed);
    if (!Success) FAgent->AddAlert("Ingest of " + Name + " failed: " + Reason);
  }
  // For success Reason holds the GUID (plus any warning), so the line reads "name: in as GUID".
  std::printf("%s: %s%s\n", Name.c_str(), Success ? "in as " : "failed: ", Reason.c_str());
  std::fflush(stdout);
}

void TWatchFolder::Process(const std::string& Name) {
  // Checked first because the journal could not record such a name, and AlreadyIn would never find
  // it.
  if (!IsJournalName(Name)) {
    Finish(Name, false, "a file name with a tab or line break is not taken");
    return;
  }
  std::string GUID;
  bool Unknown = false;
  if (AlreadyIn(Name, GUID, Unknown)) {
    Finish(Name, true, GUID);
    return;
  }
  // Returning without Finish leaves the file in place; the worker then forgets the sighting, so it
  // is tried again later.
  if (Unknown) return;  // the server cannot be asked now; the next sighting tries again

  const fs::path File = FFolder / Name;
  TIngestNames Names;
  std::string Error;
  std::error_code Code;
  // A sidecar "<name>.json" takes precedence over the pattern; the pattern is used only when no
  // sidecar exists, and an unreadable sidecar fails the file.
  if (fs::exists(FFolder / (Name + ".json"), Code)) {
    if (!ReadSidecar((FFolder / (Name + ".json")).string(), Names, Error)) {
      Finish(Name, false, Error);
      return;
    }
  } else if (!FPattern.Empty()) {
    FPattern.Apply(Name, Names);
  }
  TIngestJob Job(FLine.Options);
  // Every GUID the job reports is journaled at once, so after a crash AlreadyIn can ask the server
  // for it.
  Job.OnAttempt = [this, &Name](const std::string& Attempt) { FJournal.Attempt(Name, Attempt); };
  const TIngestResult Result = Job.Run(File.string(), Names, nullptr);
  if (Result.LoginRefused) {
    TLockGuard Guard(FLock);
    // The file is not finished: the refusal stops the whole run and the file stays for a later
    // one.
    FRefusal = Result.Error;
    return;
  }
  // The file is not finished and its journal attempts stay open, so the next run checks the server
  // before trying again.
  if (StopRequested.load() && !Result.Success) return;  // stopped in the middle: the next run goes on
  if (Result.Transient) {
    // The file is not to blame: it stays, and goes in once the server answers again.
    std::printf("%s: will try again: %s\n", Name.c_str(), Result.Error.c_str());
    std::fflush(stdout);
    return;
  }
  // A success with a warning still counts as done; the warning rides along after the GUID.
  Finish(Name, Result.Success,
         Result.Success ? Result.GUID + (Result.Warning.empty() ? "" : "; " + Result.Warning) : Result.Error);
}

}  // namespace

// ---- TIngestJournal

bool TIngestJournal::Load(std::string& Error) {
  // Replays the journal in order: each "attempt" adds a GUID under its name, each "finished" drops
  // the name, so only unfinished files remain in FOpen.
  TLockGuard Guard(FLock);
  FOpen.clear();
  std::error_code Code;
  if (fs::exists(FPath, Code)) {
    std::ifstream In(FPath);
    if (!In) {
      Error = "cannot read the journal " + FPath;
      return false;
    }
    std::string Line;
    while (std::getline(In, Line)) {
      const size_t Tab = Line.find('\t');
      if (Tab == std::string::npos) continue;  // a line cut short by a crash
      const std::string Kind = Line.substr(0, Tab);
      const std::string Rest = Line.substr(Tab + 1);
      if (Kind == "finished") {
        FOpen.erase(Rest);
      } else if (Kind == "attempt") {
        // The GUID is taken after the last tab; names never hold tabs, so the split is
        // unambiguous.
        const size_t Second = Rest.rfind('\t');
        if (Second != std::string::npos) FOpen[Rest.substr(0, Second)].push_back(Rest.substr(Second + 1));
      }
    }
  }
  // The rewritten journal holds only open attempts, keeping its size bounded by the files not yet
  // finished.
  std::string Kept;
  for (const auto& [Name, GUIDs] : FOpen)
    for (const std::string& GUID : GUIDs) Kept += "attempt\t" + Name + "\t" + GUID + "\n";
  // A new file renamed over the old one: a crash in between leaves one whole journal or the other.
  const std::string Temporary = FPath + ".new";
  const int Fd = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool Written = Fd >= 0 &&
                       ::write(Fd, Kept.data(), Kept.size()) == static_cast<ssize_t>(Kept.size()) &&
                       ::fsync(Fd) == 0;
  if (Fd >= 0) ::close(Fd);
  // The rename happens only after the data has reached the disk, so the old journal is replaced
  // only by a complete new one.
  if (!Written || ::rename(Temporary.c_str(), FPath.c_str()) != 0) {
    Error = "cannot write the journal " + FPath;
    return false;
  }
  return true;
}

// Opened per record with O_APPEND and synced before returning, so a record that reports success
// survives a crash; callers hold FLock, which keeps concurrent records whole and in order.
bool TIngestJournal::Append(const std::string& Line) {
  const int Fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Fd < 0) return false;
  const bool Written = ::write(Fd, Line.data(), Line.size()) == static_cast<ssize_t>(Line.size());
  const bool Synced = ::fdatasync(Fd) == 0;
  ::close(Fd);
  return Written && Synced;
}

bool TIngestJournal::Attempt(const std::string& Name, const std::string& GUID) {
  if (!IsJournalName(Name)) return false;
  TLockGuard Guard(FLock);
  // Memory is updated even when the disk write fails; the return value tells the caller which.
  FOpen[Name].push_back(GUID);
  return Append("attempt\t" + Name + "\t" + GUID + "\n");
}

bool TIngestJournal::Finished(const std::string& Name) {
  if (!IsJournalName(Name)) return false;
  TLockGuard Guard(FLock);
  FOpen.erase(Name);
  return Append("finished\t" + Name + "\n");
}

std::vector<std::string> TIngestJournal::Attempts(const std::string& Name) {
  TLockGuard Guard(FLock);
  const auto Found = FOpen.find(Name);
  // Returns a copy so callers can use it after the lock is released.
  return Found == FOpen.end() ? std::vector<std::string>() : Found->second;
}

// ---- TNamePattern

bool TNamePattern::Set(const std::string& Pattern, std::string& Error) {
  // std::regex has no named groups, so Set rewrites each "(?<name>" to a plain "(" and remembers
  // its group number: "(?<recallid>\d+)_(?<name>.*)" becomes "(\d+)_(.*)" with recallid 1 and name
  // 2.
  FGroups.clear();
  FSet = false;
  if (Pattern.empty()) return true;
  std::string Plain;
  size_t Group = 0;
  bool InClass = false;
  for (size_t I = 0; I < Pattern.size(); ++I) {
    const char C = Pattern[I];
    // An escaped character is copied whole, so "\(" or "\[" neither opens a group nor starts a
    // class.
    if (C == '\\' && I + 1 < Pattern.size()) {
      Plain += Pattern.substr(I, 2);
      ++I;
      continue;
    }
    if (InClass) {
      // Inside a character class "(" is literal and must not be counted as a group.
      InClass = C != ']';
    } else if (C == '[') {
      InClass = true;
    } else if (C == '(') {
      // "(?<=" and "(?<!" are lookbehinds, not names, and fall through to the non-capturing rule
      // below.
      if (Pattern.compare(I, 3, "(?<") == 0 && I + 3 < Pattern.size() && Pattern[I + 3] != '=' &&
          Pattern[I + 3] != '!') {
        const size_t Close = Pattern.find('>', I + 3);
        if (Close == std::string::npos) {
          Error = "the pattern has an unclosed group name";
          return false;
        }
        FGroups[Pattern.substr(I + 3, Close - I - 3)] = ++Group;
        Plain += '(';
        I = Close;
        continue;
      }
      // Any other "(?" form ("(?:", "(?=", "(?!") captures nothing and takes no number.
      if (Pattern.compare(I, 2, "(?") != 0) ++Group;
    }
    Plain += C;
  }
  try {
    FExpression = std::regex(Plain, std::regex::ECMAScript);
  } catch (const std::regex_error& E) {
    Error = "the pattern is not a regular expression: " + std::string(E.what());
    return false;
  }
  FSet = true;
  return true;
}

bool TNamePattern::Apply(const std::string& FileName, TIngestNames& Names) const {
  // An empty pattern leaves the names untouched and returns false.
  if (!FSet) return false;
  std::smatch Match;
  if (!std::regex_search(FileName, Match, FExpression)) return false;
  const auto Take = [&](const char* Group, std::string& Into) {
    const auto Found = FGroups.find(Group);
    // A group that did not take part in the match leaves its name as it was, so defaults survive.
    if (Found != FGroups.end() && Found->second < Match.size() && Match[Found->second].matched)
      Into = Match[Found->second].str();
  };
  Take("name", Names.Name);
  Take("recallid", Names.RecallID);
  Take("project", Names.Project);
  return true;
}

bool ReadSidecar(const std::string& FileName, TIngestNames& Names, std::string& Error) {
  std::ifstream In(FileName);
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  const nlohmann::json Doc = nlohmann::json::parse(Text, nullptr, false);
  // An unopened file reads as empty text, which fails to parse; both cases give the same error.
  if (!In.is_open() || Doc.is_discarded() || !Doc.is_object()) {
    Error = "the sidecar " + fs::path(FileName).filename().string() + " is not a JSON object";
    return false;
  }
  for (const auto& [Key, Into] : {std::pair<const char*, std::string*>{"name", &Names.Name},
                                  {"recallid", &Names.RecallID},
                                  {"project", &Names.Project}}) {
    const auto Found = Doc.find(Key);
    // Missing keys keep the values Names already had; only a present key that is not a string is
    // an error.
    if (Found == Doc.end()) continue;
    if (!Found->is_string()) {
      Error = std::string("the sidecar's \"") + Key + "\" is not a text";
      return false;
    }
    *Into = Found->get<std::string>();
  }
  return true;
}

// Blocks until a stop signal or a refused login; false on a setup failure or a refusal.
bool RunWatchFolder(const TIngestCommandLine& Line, TMonitorAgent* Agent) {
  return TWatchFolder(Line, Agent).Run();
}
