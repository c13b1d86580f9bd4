/*
 * Creates, upgrades, seeds and backs up the catalogue database file. Init registers the connection
 * definition with TConnectionManager, tests a connection and reads config.schemaversion; a current
 * database only gets its name index checked, an older one is backed up and upgraded, and a missing
 * one is built from version 0 and given its first role, user and user-role rows. UpgradeSchema
 * builds a new file through an attachment held in FCreateConnection, runs the CREATEDB script on
 * it, frees it, and then runs each later version step on a pooled connection from NewConnection. A
 * timer thread calls BackupTimerTick, which allows one backup per day in hour 2. FBackupLock
 * guards the stored credentials and the day of the last backup, and it serialises backups.
 */
#include "lmDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "lmDBConnection.h"
#include "lmFirebird.h"
#include "lmSecrets.h"
#include "lmTimerThread.h"
#include "qnLogFile.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

// Strips every byte at or below ' ' from both ends, so control characters go too: "  END^\r"
// becomes "END^", which lets scripts with CRLF line ends parse the same as LF ones.
std::string Trim(std::string_view Line) {
  size_t B = 0, E = Line.size();
  while (B < E && static_cast<unsigned char>(Line[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(Line[E - 1]) <= ' ') --E;
  return std::string(Line.substr(B, E - B));
}

// The loop runs while Start <= size, so a script ending in '\n' yields a final empty line
// ("a\nb\n" gives "a", "b", "") and an empty script yields one empty line.
std::vector<std::string> ScriptLines(const std::string& Script) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start <= Script.size()) {
    size_t End = Script.find('\n', Start);
    if (End == std::string::npos) End = Script.size();
    Lines.push_back(Trim(std::string_view(Script).substr(Start, End - Start)));
    Start = End + 1;
  }
  return Lines;
}

// Lines joined by '\n' with no trailing newline; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& Lines) {
  std::string Text;
  for (size_t I = 0; I < Lines.size(); ++I) {
    if (I) Text += '\n';
    Text += Lines[I];
  }
  return Text;
}

// ASCII case-insensitive prefix test; toupper gets unsigned char values so bytes above 127 are
// passed correctly.
bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I)
    if (std::toupper(static_cast<unsigned char>(Text[I])) !=
        std::toupper(static_cast<unsigned char>(Prefix[I])))
      return false;
  return true;
}

// Creation time where the file system keeps one, else the last modification, in nanoseconds.
int64_t CreationTimeNs(const std::string& Path) {
  // statx is asked for birth and modification time; when the file system reports no birth time,
  // STATX_BTIME is missing from stx_mask and the modification time is used. A failed call returns
  // 0, which makes the file sort as the oldest when backups are pruned. Example: 12 s and 500 ns
  // give 12000000500.
  struct statx Stx {};
  if (::statx(AT_FDCWD, Path.c_str(), 0, STATX_BTIME | STATX_MTIME, &Stx) == 0) {
    const auto& T = (Stx.stx_mask & STATX_BTIME) ? Stx.stx_btime : Stx.stx_mtime;
    return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
  }
  return 0;
}

}  // namespace

std::string DefaultDataFolder() { return "/var/lib/lmvidarc/"; }

// The default is <DataFolder>/database/Vidarc.FDB. Each "DBNAME:" argument (any case) replaces it
// with the text after its last ':', so the last non-empty one wins. A relative name is made
// absolute against the working directory and stays relative when that fails.
std::string GetDatabaseFileName(const std::string& DataFolder, const std::vector<std::string>& Args) {
  std::string Name = SetTrailingChar(DataFolder, true, '/') + "database/Vidarc.FDB";
  for (const std::string& Arg : Args) {
    if (!StartsWithNoCase(Arg, "DBNAME:")) continue;
    const std::string Value = Arg.substr(Arg.rfind(':') + 1);
    if (!Value.empty()) Name = Value;
  }
  std::error_code Ec;
  if (fs::path(Name).is_relative()) {
    const fs::path Abs = fs::absolute(Name, Ec);
    if (!Ec) Name = Abs.string();
  }
  return Name;
}

std::string GetBackupFolder(const std::string& DataFolder) {
  return SetTrailingChar(DataFolder, true, '/') + "database/backup/";
}

// The name carries only day and minute, so two backups started in the same minute share one file
// name.
std::string GetBackupFileName(const std::string& DataFolder, const TDateTime& Start) {
  return GetBackupFolder(DataFolder) + "Vidarc-" + FormatDateTime("dd-mm-yyyy_hhnn", Start) + ".gbk";
}

// ---- TDatabaseManager

TDatabaseManager::TDatabaseManager(std::string DataFolder, std::string DatabaseFileName,
                                   const std::string& SchemaLibraryFileName, int32_t TimerIntervalMs,
                                   TClock Clock)
    : FDataFolder(SetTrailingChar(DataFolder, true, '/')),
      FDatabaseFileName(std::move(DatabaseFileName)),
      FClock(Clock ? std::move(Clock) : TClock(&TDateTime::Now)) {
  // A library that fails to load is only logged; UpgradeSchema and UpdateToVersion later report
  // FSchema.LastError when they ask it for a script.
  if (!FSchema.Load(SchemaLibraryFileName)) LogMsg("Schema library not loaded: " + FSchema.LastError());
  // A non-positive interval starts no timer, so this manager never makes nightly backups.
  if (TimerIntervalMs > 0) {
    FBackupTimer = std::make_unique<TTimerThread>("BackupTimer");
    FBackupTimer->SetOnTimer([this] { BackupTimerTick(); });
    FBackupTimer->ResetTimer(TimerIntervalMs, false);
    FBackupTimer->Start();
  }
}

TDatabaseManager::~TDatabaseManager() {
  // The timer is shut down first so that no tick can run BackupDatabase on a manager being
  // destroyed. The creation attachment is freed before the definition is removed, and removing it
  // detaches the idle attachments, which lets the database file go.
  if (FBackupTimer) FBackupTimer->Shutdown();
  FCreateConnection.reset();
  if (!FConnDefName.empty()) TConnectionManager::Instance().RemoveConnectionDef(FConnDefName);
}

bool TDatabaseManager::Init(const std::string& ConnDefName, const std::string& UserName,
                            const std::string& Password) {
  std::error_code Ec;
  fs::create_directories(BackupFolder(), Ec);
  FConnDefName = ConnDefName;
  {
    // The credentials are stored under FBackupLock because BackupDatabase reads them on the timer
    // thread.
    std::lock_guard<std::mutex> Lock(FBackupLock);
    FUserName = UserName;
    FPassword = Password;
  }
  if (!LogResult("Initializing database connection", CreateConnectionDef(), FLastError)) return false;

  // A failed test is logged as a failure but is read as "no database yet" and leads to creation
  // below.
  const bool Exists = TestConnection();
  LogResult("Verifying database structure", Exists, FLastError);
  if (Exists) {
    int Version = 0;
    if (!LogResult("Retrieving schema version", GetSchemaVersion(Version), FLastError)) return false;
    // A version above CurrentSchemaVersion is accepted as it is.
    if (Version >= CurrentSchemaVersion) {
      LogMsg("Current database schema version: " + std::to_string(Version));
      EnsureNameIndex();
      return true;
    }
    // The backup result is not checked: the upgrade runs even when the backup failed.
    BackupDatabase();
    const std::string Current = std::to_string(CurrentSchemaVersion);
    LogMsg("Upgrading database schema from version " + std::to_string(Version) + " to version: " + Current);
    return LogResult("  Upgrade to database schema version: " + Current, UpgradeSchema(Version), FLastError);
  }

  if (!LogResult("Creating new database structure", UpgradeSchema(0), FLastError)) return false;
  if (!LogResult("  Initializing roles", InitRoles(), FLastError)) return false;
  if (!LogResult("  Initializing users", InitUsers(), FLastError)) return false;
  return LogResult("  Initializing userroles", InitUserRoles(), FLastError);
}

void TDatabaseManager::EnsureNameIndex() {
  auto Connection = NewConnection();
  if (!Connection) return;
  std::string Error;
  try {
    // The index is created only when the page size is at least 8192 and no index of that name
    // exists; the second ExecuteQ replaces the first result on the connection's query.
    if (Connection->ExecuteQ("SELECT MON$PAGE_SIZE FROM MON$DATABASE").Fields(0).AsInt64() < 8192) return;
    if (!Connection->ExecuteQ("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME='IDX_SUBCLIPS4'").Eof()) return;
    Connection->Execute("CREATE INDEX IDX_SUBCLIPS4 ON SUBCLIPS (\"NAME\", ID)");
  } catch (const std::exception& E) {
    Error = E.what();
  }
  // A catalogue without the index still works; searches sorted by name just run without their index.
  LogResult("Creating the subclip name index", Error.empty(), Error);
}

// AddConnectionDef replaces a definition of the same name, so a second Init points the name at the
// current FDatabaseFileName again.
bool TDatabaseManager::CreateConnectionDef() {
  LogMsg("Creating connection definition...");
  try {
    // Every connection of the server is SYSDBA through the embedded engine, whatever user Init was given.
    TConnectionManager::Instance().AddConnectionDef(FConnDefName, {FDatabaseFileName, "SYSDBA", ""});
    return true;
  } catch (const std::exception& E) {
    FLastError = E.what();
    return false;
  }
}

// Every exception, for an unknown definition or a missing file among others, counts as no
// database. Destroying the connection hands its attachment back to the idle pool.
bool TDatabaseManager::TestConnection() {
  try {
    TConnection Connection;
    return Connection.Init(FConnDefName);
  } catch (const std::exception&) {
    return false;
  }
}

// Callers get nullptr on failure and read the reason from FLastError; an Init that returns false
// without throwing gets a generic message.
std::unique_ptr<TConnection> TDatabaseManager::NewConnection() {
  auto Connection = std::make_unique<TConnection>();
  Connection->QBuilder().SetSQLMode(sqlmFirebird);
  try {
    if (Connection->Init(FConnDefName)) return Connection;
    FLastError = "The connection attempt was abandoned";
  } catch (const std::exception& E) {
    FLastError = E.what();
  }
  return nullptr;
}

bool TDatabaseManager::GetSchemaVersion(int& Version) {
  auto Connection = NewConnection();
  if (!Connection) return false;
  try {
    // Only the first config row is read.
    TQuery& Q = Connection->ExecuteQ("SELECT schemaversion FROM config");
    if (Q.Eof()) {
      FLastError = "The server information row is missing";
      return false;
    }
    Version = Q.Fields(0).AsInteger();
    return true;
  } catch (const std::exception& E) {
    FLastError = E.what();
    return false;
  }
}

bool TDatabaseManager::CreateDatabase() {
  // The credentials are copied under the lock and used without it, so a running backup does not
  // hold up creation.
  std::string User, Password;
  {
    std::lock_guard<std::mutex> Lock(FBackupLock);
    User = FUserName;
    Password = FPassword;
  }
  try {
    std::error_code Ec;
    const fs::path Folder = fs::path(FDatabaseFileName).parent_path();
    if (!Folder.empty()) fs::create_directories(Folder, Ec);
    // The attachment that created the file is kept in FCreateConnection until UpgradeSchema resets
    // it. A connection made over such an attachment is detached at its end, not pooled. FPageSize
    // is the value CreateAtVersion set, or the member's initial value.
    FCreateConnection =
        std::make_unique<TConnection>(TFbAttachment::Create(FDatabaseFileName, FPageSize, User, Password));
    FCreateConnection->QBuilder().SetSQLMode(sqlmFirebird);
    return true;
  } catch (const std::exception& E) {
    FLastError = E.what();
    LogMsg("Error creating database: " + FLastError);
    return false;
  }
}

// The creation script is written for the command-line tool: comment lines, "SET TERM ^ ;" frames around
// bodies that end with "END^", and an empty line after every statement.
bool TDatabaseManager::RunCreateScript(TConnection& Connection, const std::string& Script) {
  std::vector<std::string> Buffer;
  try {
    for (const std::string& Line : ScriptLines(Script)) {
      // Lines of two or more characters that start with '/' or have '*' second are dropped as
      // comments; one-character lines are kept.
      if (Line.size() >= 2 && (Line[0] == '/' || Line[1] == '*')) continue;
      if (Line.empty()) {
        // Each statement runs through Execute with no explicit transaction, so it commits on its
        // own; on an error the statements before it stay committed.
        if (!Buffer.empty()) Connection.Execute(Join(Buffer));
        Buffer.clear();
        continue;
      }
      // "SET TERM ^ ;" lines are dropped and "END^" becomes "END", so a body reaches the engine
      // without the terminator; the test for END is case-sensitive.
      if (Line.find('^') != std::string::npos) {
        if (Line.rfind("END", 0) == 0) Buffer.push_back("END");
        continue;
      }
      // A statement runs only when an empty line follows it; ScriptLines supplies that empty last
      // line when the script ends in a newline.
      Buffer.push_back(Line);
    }
    return true;
  } catch (const std::exception& E) {
    FLastError = E.what();
    return false;
  }
}

// Upgrade scripts separate their statements by empty lines; bodies keep their own semicolons.
bool TDatabaseManager::RunUpdateScript(TConnection& Connection, const std::string& Script) {
  std::vector<std::string> Buffer;
  try {
    for (const std::string& Line : ScriptLines(Script)) {
      if (!Line.empty()) {
        Buffer.push_back(Line);
        continue;
      }
      // The statements run in the transaction the caller began, so an error lets UpdateToVersion
      // roll back the whole script.
      if (!Buffer.empty()) Connection.Execute(Join(Buffer));
      Buffer.clear();
    }
    // Unlike the creation script, a last statement with no empty line after it still runs.
    if (!Buffer.empty()) Connection.Execute(Join(Buffer));
    return true;
  } catch (const std::exception& E) {
    FLastError = E.what();
    return false;
  }
}

bool TDatabaseManager::CreateAtVersion(const std::string& ConnDefName, int Version, int PageSize) {
  FConnDefName = ConnDefName;
  FPageSize = PageSize;
  std::error_code Ec;
  fs::create_directories(BackupFolder(), Ec);
  // Only versions 1 to CurrentSchemaVersion can be built, and an existing file is never
  // overwritten; an error from exists counts as "no file".
  if (Version < 1 || Version > CurrentSchemaVersion) {
    FLastError = "No such schema version: " + std::to_string(Version);
    return false;
  }
  if (fs::exists(FDatabaseFileName, Ec)) {
    FLastError = "The database file exists already: " + FDatabaseFileName;
    return false;
  }
  if (!CreateConnectionDef() || !UpgradeSchema(0, Version)) return false;
  if (Version == 7) {
    // Version 7 brought no schema change, only the number: such a database is one at 6 that says 7.
    auto Connection = NewConnection();
    if (!Connection || !UpdateServerInfo(*Connection, 7)) return false;
  }
  return InitRoles() && InitUsers() && InitUserRoles();
}

bool TDatabaseManager::UpgradeSchema(int FromVersion, int ToVersion) {
  // A FromVersion of 0 or less means building the file from nothing before the version steps.
  if (FromVersion <= 0) {
    if (!CreateDatabase()) return false;
    std::string Script;
    bool Created = FSchema.Resource("CREATEDB", Script);
    if (!Created)
      FLastError = FSchema.IsLoaded() ? "The schema library has no script CREATEDB" : FSchema.LastError();
    else
      Created = RunCreateScript(*FCreateConnection, Script);
    FCreateConnection.reset();
    if (!Created) {
      // A file without the version-1 schema could never be opened or upgraded: let the next start try again.
      std::error_code Ec;
      fs::remove(FDatabaseFileName, Ec);
      return false;
    }
  }
  bool Ok = true;
  if (auto Connection = NewConnection()) {
    // Steps up to FromVersion are skipped, as is 7, and the loop stops at the first failure.
    // Example: from 5 to 9 runs steps 6, 8 and 9.
    for (int Version = 1; Version <= ToVersion && Ok; ++Version) {
      if (Version == 7 || FromVersion > Version - 1) continue;  // version 7 changed nothing
      Ok = Version == 1 ? UpdateToVersion1(*Connection) : UpdateToVersion(*Connection, Version);
    }
  } else {
    Ok = false;
  }
  // Forced writes are switched on even after a failed step; a failure to switch them also makes
  // the result false.
  if (FromVersion <= 0) {
    // The file was built without waiting for the disk at each commit; from now on every commit is durable.
    try {
      TFbAttachment::SetForcedWrites(FDatabaseFileName, true);
    } catch (const std::exception& E) {
      FLastError = E.what();
      Ok = false;
    }
  }
  return Ok;
}

bool TDatabaseManager::UpdateToVersion1(TConnection& Connection) {
  LogMsg(" Updating database schema to version 1");
  try {
    Connection.BeginTrans();
    // InitServerInfo inserts through a connection of its own, so that insert does not belong to
    // the transaction begun here.
    const bool Ok = LogResult("  Initializing server info", InitServerInfo(), FLastError);
    if (Ok)
      Connection.Commit();
    else
      Connection.Rollback();
    return Ok;
  } catch (const std::exception& E) {
    FLastError = E.what();
    // Rollback sits in its own try so that FLastError keeps the first error rather than one from
    // the rollback.
    try {
      Connection.Rollback();
    } catch (const std::exception&) {
    }
    return false;
  }
}

bool TDatabaseManager::UpdateToVersion(TConnection& Connection, int Version) {
  const std::string N = std::to_string(Version);
  LogMsg(" Updating database schema to version " + N);
  std::string Script;
  // Version N needs the library resource "SCHEMAV" + N; without it nothing is changed.
  if (!FSchema.Resource("SCHEMAV" + N, Script)) {
    FLastError = FSchema.IsLoaded() ? "The schema library has no script SCHEMAV" + N : FSchema.LastError();
    return false;
  }
  try {
    Connection.BeginTrans();
    if (!RunUpdateScript(Connection, Script)) {
      Connection.Rollback();
      return false;
    }
    // The script is committed before the version changes: a failed version update leaves the old version.
    Connection.Commit();
    Connection.BeginTrans();
    const bool Ok = LogResult("  Updating server info", UpdateServerInfo(Connection, Version), FLastError);
    if (Ok)
      Connection.Commit();
    else
      Connection.Rollback();
    return Ok;
  } catch (const std::exception& E) {
    FLastError = E.what();
    try {
      Connection.Rollback();
    } catch (const std::exception&) {
    }
    return false;
  }
}

bool TDatabaseManager::UpdateServerInfo(TConnection& Connection, int Version) {
  try {
    // Each update must touch exactly one config row; any other count counts as failure.
    if (Version == 2) {
      const std::string Folder = DefaultStorageFolder();
      LogMsg("Setting default storage folder to: " + Folder);
      if (Connection.Execute("UPDATE config SET storagefolder=?", {Folder}) != 1) {
        FLastError = "The server information row was not updated";
        return false;
      }
    }
    if (Version == 11)
      Connection.Execute(
          "UPDATE clips SET thumbframe= CASE WHEN duration >= 50 THEN 25 ELSE (duration / 2) END");
    // The version is an int written as digits, so putting it into the text binds nothing that came
    // from outside.
    if (Connection.Execute("UPDATE config SET schemaversion=" + std::to_string(Version)) != 1) {
      FLastError = "The server information row was not updated";
      return false;
    }
    return true;
  } catch (const std::exception& E) {
    FLastError = E.what();
    return false;
  }
}

bool TDatabaseManager::InitServerInfo() {
  auto Connection = NewConnection();
  if (!Connection) return false;
  try {
    // An existing config row is left untouched and counts as success.
    if (!Connection->ExecuteQ("SELECT * FROM config").Eof()) return true;
    std::string Guid = NewGUIDString();  // braced; the catalogue keeps GUIDs without braces
    // Strips the first and last characters, the braces: "{ABC}" becomes "ABC".
    Guid = Guid.substr(1, Guid.size() - 2);
    TQueryBuilder& B = Connection->QBuilder();
    B.SetInto("config");
    B.AddInsert("NAME", "Lumora Vidarc");
    B.AddInsert("GUID", Guid);
    B.AddInsert("DESCRIPTION", "");
    B.AddInsert("LOCATION", "");
    B.AddInsert("SCHEMAVERSION", 1);
    B.AddInsert("SERVERPORT", 9595);
    return Connection->ExecInsert();
  } catch (const std::exception& E) {
    FLastError = E.what();
    return false;
  }
}

// Any row from Test means the table is seeded already and nothing is inserted. Otherwise Fill
// fills the connection's builder and ExecInsert runs it and resets it, so running this again never
// inserts twice.
bool TDatabaseManager::InitTable(const std::string& Test, const std::function<void(TConnection&)>& Fill) {
  auto Connection = NewConnection();
  if (!Connection) return false;
  try {
    if (!Connection->ExecuteQ(Test).Eof()) return true;
    Fill(*Connection);
    return Connection->ExecInsert();
  } catch (const std::exception& E) {
    FLastError = E.what();
    return false;
  }
}

bool TDatabaseManager::InitRoles() {
  return InitTable("SELECT FIRST 1 * FROM roles", [](TConnection& C) {
    TQueryBuilder& B = C.QBuilder();
    B.SetInto("roles");
    B.AddInsert("NAME", "Administrators");
    // AddInsert writes each column name in double quotes, so names such as "DELETE" stay column
    // names. qfNoQuote changes only the literal text: numbers are bound either way.
    B.AddInsert("ADMIN", 1, qfNoQuote);
    B.AddInsert("DELETE", 1, qfNoQuote);
    B.AddInsert("TRIM", 1, qfNoQuote);
    B.AddInsert("SYNC", 1, qfNoQuote);
    B.AddInsert("DESCRIPTION", "Built-in administrator role");
  });
}

bool TDatabaseManager::InitUsers() {
  return InitTable("SELECT FIRST 1 * FROM users", [](TConnection& C) {
    TQueryBuilder& B = C.QBuilder();
    B.SetInto("users");
    B.AddInsert("NAME", "Administrator");
    B.AddInsert("LOGIN", "Admin");
    B.AddInsert("DESCRIPTION", "Built-in administrator account");
    // The initial password is a setting with a built-in default; only its digest reaches the database.
    B.AddInsert("PASSWORD", PasswordDigest(InitialPassword()));
  });
}

bool TDatabaseManager::InitUserRoles() {
  return InitTable("SELECT FIRST 1 * FROM USERROLES", [](TConnection& C) {
    TQueryBuilder& B = C.QBuilder();
    B.SetInto("USERROLES");
    // Links user 1 with role 1, the ids the seeded administrator user and role must have for this
    // row to pair them.
    B.AddInsert("USERID", 1);
    B.AddInsert("ROLEID", 1);
  });
}

bool TDatabaseManager::BackupDatabase() {
  // The lock is held for the whole backup and pruning, so backups from Init and from the timer
  // never overlap, and the credentials are read under it.
  std::lock_guard<std::mutex> Lock(FBackupLock);
  const std::string File = GetBackupFileName(FDataFolder, FClock());
  // Written under a name PruneBackups does not see, and renamed when complete: a failed backup never
  // leaves a truncated .gbk behind nor costs an older one its place.
  const std::string Partial = File + ".part";
  bool Ok = false;
  LogMsg("Backing Up Database to: " + File);
  std::error_code Ec;
  try {
    fs::create_directories(BackupFolder(), Ec);
    fs::remove(Partial, Ec);
    // The backup goes to the .part name; only a complete one is renamed to .gbk, and a failed one
    // is removed.
    TFbServices::NBackup(FDatabaseFileName, Partial, 0, FUserName, FPassword);
    fs::rename(Partial, File);
    Ok = true;
  } catch (const std::exception& E) {
    LogMsg("Error during backup process: " + std::string(E.what()));
    fs::remove(Partial, Ec);
  }
  LogMsg("Backup completed.");
  PruneBackups();
  return Ok;
}

// Only .gbk files are counted, so a .part file is never pruned, and an error while listing ends
// the listing early. After sorting by creation time (path breaks ties) every file but the newest
// BackupsKept is removed: with BackupsKept 5 and 7 files, the two oldest go.
void TDatabaseManager::PruneBackups() {
  struct TEntry {
    int64_t Created;
    std::string Path;
  };
  std::vector<TEntry> Entries;
  std::error_code Ec;
  for (fs::directory_iterator It(BackupFolder(), Ec), End; !Ec && It != End; It.increment(Ec)) {
    const fs::path& P = It->path();
    if (P.extension() != ".gbk") continue;
    Entries.push_back({CreationTimeNs(P.string()), P.string()});
  }
  if (Entries.size() <= BackupsKept) return;
  std::sort(Entries.begin(), Entries.end(), [](const TEntry& A, const TEntry& B) {
    return A.Created != B.Created ? A.Created < B.Created : A.Path < B.Path;
  });
  for (size_t I = 0; I + BackupsKept < Entries.size(); ++I) fs::remove(Entries[I].Path, Ec);
}

bool TDatabaseManager::NightlyBackupDue(const TDateTime& Now) {
  std::lock_guard<std::mutex> Lock(FBackupLock);
  // Allows one backup per Day, only in hour 2: after a backup on day 14 at 02:00, the tick at
  // 02:05 is refused and the first tick in hour 2 on day 15 is allowed. With a timer interval
  // above an hour, hour 2 could pass with no tick in it.
  if (Now.Day == FLastBackupDay || Now.Hour != 2) return false;
  FLastBackupDay = static_cast<uint16_t>(Now.Day);
  return true;
}

void TDatabaseManager::BackupTimerTick() {
  // Runs on the timer thread; FClock is the clock given to the constructor, TDateTime::Now by
  // default.
  if (NightlyBackupDue(FClock())) BackupDatabase();
}
