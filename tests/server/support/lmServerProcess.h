// The server program run as a process of its own, and the packet-protocol helpers that set it up and look
// into it, for tests and benchmarks with several servers (replication) or with crashes and restarts. The
// catalogue of another process cannot be opened here (the catalogue is embedded), so everything is asked over
// the wire.
//
// The program is $LMVIDARC_SERVER_PROGRAM when set, else lmVidarc in $LMVIDARC_BIN, else lmVidarc beside the
// running program or in the bin folder next to its folder (build/tests-bin and build/bench-bin sit beside
// build/bin).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lmAdminSupport.h"
#include "lmvTestSupport.h"

// One server program on a temporary folder of its own: data folder (catalogue and storage), machine-wide
// settings file, per-user settings and logs, and what the program writes to standard output and error
// (server.out). The folder goes with the object.
//
// Thread safety: none; one thread owns the object. The free helpers below may be called from any thread.
class TServerProcess {
 public:
  // Settings: values for section [Quillon\lmVidarc] of the machine-wide settings file, such as
  // {{"SyncStartupDelaySeconds", "1"}}.
  explicit TServerProcess(std::initializer_list<std::pair<const std::string, std::string>> Settings = {});
  // Stops the program.
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Starts the program and returns once its log says it listens on Port() and a connection receives
  // "serverinfo". The first start picks a free port (another if that one was taken meanwhile); later starts
  // keep it. True at once when it runs already; false with LastError when the program exits, cannot listen
  // or does not answer within TimeoutMs (it is killed then).
  bool Start(int TimeoutMs = 30000);
  // SIGTERM, an orderly stop; SIGKILL after 15 s.
  void Stop();
  // SIGKILL: a crash. The process is reaped before this returns.
  void Kill();
  bool Running();
  pid_t Pid() const { return FPid; }

  uint16_t Port() const { return FPort; }
  // Both end with '/'. The storage folder is the default one, unless "updatesvrinfo" moved it.
  std::string DataFolder() const { return FDataFolder; }
  std::string StorageFolder() const { return FDataFolder + "Storage/"; }
  const std::string& LastError() const { return FLastError; }

  // Every log file of the program (they are per day), oldest first, concatenated; "" before the first start.
  std::string LogText() const;
  // How often Text occurs in LogText().
  size_t CountLog(const std::string& Text) const;
  // Waits until Text occurs at least Occurrences times in the log; false after TimeoutMs.
  bool WaitForLog(const std::string& Text, int TimeoutMs, size_t Occurrences = 1) const;

  // Sets a value of [Quillon\lmVidarc] and writes the settings file again; the program reads it when it
  // starts, so the value takes effect at the next Start.
  void SetSetting(const std::string& Name, const std::string& Value);
  // The same for a value of another section, such as [Quillon\lmSysLog].
  void SetSetting(const std::string& Section, const std::string& Name, const std::string& Value);

  // More program arguments for the next Start, after those that choose the folder and port.
  std::vector<std::string> ExtraArguments;

 private:
  bool WriteSettings();
  bool Spawn();
  // Waits for the process for up to TimeoutMs; true once it has ended and been reaped.
  bool Reap(int TimeoutMs);

  TTempDir FDir;
  std::string FDataFolder;
  std::string FSettingsFile;
  std::string FAppDataFolder;
  std::map<std::string, std::string> FSettings;
  std::map<std::pair<std::string, std::string>, std::string> FOtherSettings;  // by section and name
  pid_t FPid = 0;
  uint16_t FPort = 0;
  std::string FLastError;
};

// The GUID of the server at Port as its "serverinfo" packet carries it, in the catalogue's form (36
// characters, no braces); "" when it did not answer.
std::string FetchServerGUID(uint16_t Port);

// Adds a role with Rights (TRightsBit mask: admin 1, delete 2, trim 4, sync 8) as the built-in administrator;
// Result is its ID.
TCommandResult AddRole(uint16_t Port, const std::string& Name, uint32_t Rights);
// Adds a user who logs in with Login and Password and holds Roles; Result is its ID.
TCommandResult AddUser(uint16_t Port, const std::string& Login, const std::string& Password,
                       const std::vector<int64_t>& Roles);

// A TCP port nobody listens on, below 32768 (the catalogue keeps HTTP ports as SMALLINT, so the ephemeral
// range is out); 0 when none was found.
uint16_t FreeHttpPort();
// Switches the HTTP interface of the server at Server on, on HttpPort without TLS, as the administration
// program does ("updatesvrinfo" with the server's own storage folder and port), and waits until the server
// has applied it.
bool EnableHttp(TServerProcess& Server, uint16_t HttpPort, const std::string& Name = "Test server");

// A sync server entry ("updatesyncserver"). The peer account's password is given in plain text: the entry
// stores its digest, as the administration program sends it; empty keeps the stored one.
struct TSyncServerEntry {
  int64_t ID = 0;  // 0: a new entry
  std::string Name;
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;
  std::string Login;
  std::string Password;
  std::string Description;
  bool Enabled = true;
  std::string ProjectList;  // comma-separated project IDs of the sending server; empty: every project
  bool SkipDeleted = false;
  bool ContinueOnFailure = false;
  bool UseTLS = false;
  std::string TLSFingerprint;  // empty: the receiver's certificate is verified by a certificate authority
};
// Adds or changes the entry on the server at Port, which asks for a replication pass at once; Result is its
// ID.
TCommandResult UpdateSyncServer(uint16_t Port, const TSyncServerEntry& Entry);
TCommandResult DeleteSyncServer(uint16_t Port, int64_t ID);

// A clip as a recording station uploads it. The media and proxy files are streamed from disk, never held in
// memory.
struct TClipUpload {
  std::string MediaFile;          // required
  std::string ProxyFile;          // empty: no proxy
  std::string Thumbnail;          // bytes; empty: none
  std::string FlipBook;           // bytes; empty: none
  std::string FileName = "clip";  // stored media name is FileName-GUID.Ext; also the primary subclip's name
  std::string Ext = "avi";
  std::string RecallID;  // empty: none
  std::string Project;   // empty: no project
  int Duration = 250;    // frames at 25 per second
};
// Logs in as an incoder and runs "newclip", "rxprepare" and "rxclip"; returns the clip GUID (catalogue form)
// once the server has registered the clip, "" when any step failed (Error, when given, says which).
std::string UploadClip(uint16_t Port, const TClipUpload& Clip, std::string* Error = nullptr,
                       int TimeoutMs = 120000);

// The clip record of the live subclip GUID as "getclipbyguid" answers it: the texts of the child elements of
// its "clip" element by name, the attributes as "@" + name ("@cguid"), and "eventtracks" as the
// comma-separated track GUIDs. Empty when the subclip is unknown or deleted, or no answer came. With WaitMs
// it asks again until the record is there or WaitMs have passed: a replicated clip's file arrives before its
// row.
std::map<std::string, std::string> FetchClipRecord(uint16_t Port, const std::string& GUID, int WaitMs = 0);
