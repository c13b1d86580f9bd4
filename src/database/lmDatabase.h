// The life cycle of the catalogue database: the connection definition every connection of the server opens,
// creation of a new database, upgrades to the current schema version with the scripts of the schema library,
// physical backups before every upgrade and once a night, and pruning of old backups.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lmSchemaLibrary.h"
#include "qnDateTime.h"

class TConnection;
class TTimerThread;

// The data folder when the command line names none: "/var/lib/lmvidarc/".
std::string DefaultDataFolder();
// The database file: DataFolder + "database/Vidarc.FDB", unless an argument starts with "DBNAME:" (any letter
// case): then the text after the last ':' of the last such argument, taken from the current folder when it is
// relative. DataFolder ends with '/'.
std::string GetDatabaseFileName(const std::string& DataFolder, const std::vector<std::string>& Args);
// DataFolder + "database/backup/".
std::string GetBackupFolder(const std::string& DataFolder);
// The backup folder + "Vidarc-" + Start as "dd-mm-yyyy_hhmm" + ".gbk".
std::string GetBackupFileName(const std::string& DataFolder, const TDateTime& Start);

// Owns the catalogue database's life cycle for the server. The server constructs one at start, calls Init
// once before anything else touches the database, and destroys it last.
//
// Thread safety: Init runs on the start-up thread before clients are served. The backup timer runs on its own
// thread from construction on; FBackupLock serialises backups (timer, upgrade, callers of BackupDatabase) and
// guards the fields a backup reads. LastError belongs to the thread that runs Init.
class TDatabaseManager {
 public:
  static constexpr int CurrentSchemaVersion = 27;
  static constexpr int32_t BackupIntervalMs = 1800000;  // 30 minutes between checks for the nightly backup
  static constexpr size_t BackupsKept = 30;
  // Page size of a new database. 8 KiB rather than 4: the index that lets name-sorted pages come straight
  // from the index needs a key of a 240-character case-insensitive Unicode name, which a 4 KiB page cannot
  // hold (catalogues made with 4 KiB pages keep working, without that index).
  static constexpr int NewDatabasePageSize = 8192;

  // The local time; tests put a clock of their own in its place.
  using TClock = std::function<TDateTime()>;

  // DataFolder (a trailing '/' is added when missing) holds database/ and database/backup/ and the default
  // storage folder. DatabaseFileName comes from GetDatabaseFileName. The schema library is loaded at once;
  // when it cannot be, creation and upgrades fail, while a current database still opens. The backup timer
  // checks every TimerIntervalMs milliseconds (0: no timer) whether the nightly backup is due by Clock
  // (TDateTime::Now when empty), which also dates the backup files.
  TDatabaseManager(std::string DataFolder, std::string DatabaseFileName,
                   const std::string& SchemaLibraryFileName = TSchemaLibrary::DefaultFileName(),
                   int32_t TimerIntervalMs = BackupIntervalMs, TClock Clock = {});
  // Stops the backup timer (waiting for a running backup) and forgets the connection definition, so that its
  // idle attachments let go of the database file.
  ~TDatabaseManager();
  TDatabaseManager(const TDatabaseManager&) = delete;
  TDatabaseManager& operator=(const TDatabaseManager&) = delete;

  // Registers the connection definition ConnDefName on the database file (always as SYSDBA, no password),
  // then opens the database, creating it or bringing it up to CurrentSchemaVersion. True when a database of
  // CurrentSchemaVersion or later is ready; every step is logged.
  bool Init(const std::string& ConnDefName, const std::string& UserName, const std::string& Password);
  const std::string& LastError() const { return FLastError; }

  // Builds a new database at an older schema Version (1 to CurrentSchemaVersion), built-in role and account
  // included, as a build of that version left it: for reproducing old catalogues (the upgrade tests start
  // from them). Registers ConnDefName like Init. False when the file exists already or a step fails.
  bool CreateAtVersion(const std::string& ConnDefName, int Version, int PageSize = NewDatabasePageSize);

  // A level-0 physical backup into GetBackupFileName(now), then pruning to the newest BackupsKept files.
  // Problems are logged, never thrown; true when the backup file was written.
  bool BackupDatabase();
  // Deletes the oldest "*.gbk" files of the backup folder (by creation time) until BackupsKept remain.
  void PruneBackups();
  // The nightly rule, checked by every timer tick: true, and Now's day remembered, when Now's day of the
  // month differs from the last nightly backup's and its hour is 2.
  bool NightlyBackupDue(const TDateTime& Now);

  const std::string& DataFolder() const { return FDataFolder; }
  const std::string& DatabaseFileName() const { return FDatabaseFileName; }
  std::string BackupFolder() const { return GetBackupFolder(FDataFolder); }
  // The storage folder a new database starts with: the data folder + "Storage".
  std::string DefaultStorageFolder() const { return FDataFolder + "Storage"; }

 private:
  bool CreateConnectionDef();
  bool TestConnection();
  bool GetSchemaVersion(int& Version);
  // A current catalogue that was brought up to date with 4 KiB pages has no name index; once it is restored
  // with larger pages (by the operator), the index is built here. Problems are logged, never fatal.
  void EnsureNameIndex();
  bool CreateDatabase();
  bool RunCreateScript(TConnection& Connection, const std::string& Script);
  bool RunUpdateScript(TConnection& Connection, const std::string& Script);
  bool UpgradeSchema(int FromVersion, int ToVersion = CurrentSchemaVersion);
  bool UpdateToVersion1(TConnection& Connection);
  bool UpdateToVersion(TConnection& Connection, int Version);
  bool UpdateServerInfo(TConnection& Connection, int Version);
  bool InitServerInfo();
  bool InitRoles();
  bool InitUsers();
  bool InitUserRoles();
  // Inserts the built-in row of Table through the builder unless Test finds a row already.
  bool InitTable(const std::string& Test, const std::function<void(TConnection&)>& Fill);
  std::unique_ptr<TConnection> NewConnection();
  void BackupTimerTick();

  const std::string FDataFolder;
  const std::string FDatabaseFileName;
  const TClock FClock;
  TSchemaLibrary FSchema;
  std::string FLastError;
  std::string FConnDefName;
  int FPageSize = NewDatabasePageSize;             // of a database this manager creates
  std::unique_ptr<TConnection> FCreateConnection;  // the connection that created the database, until the
                                                   // creation script has run
  std::mutex FBackupLock;
  std::string FUserName;        // guarded by FBackupLock
  std::string FPassword;        // guarded by FBackupLock; never logged
  uint16_t FLastBackupDay = 0;  // guarded by FBackupLock
  std::unique_ptr<TTimerThread> FBackupTimer;
};
