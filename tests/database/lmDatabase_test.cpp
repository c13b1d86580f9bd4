// The database manager against the real engine and the real schema library: creation, upgrades from older
// versions, the schema the scripts leave behind, the triggers' bookkeeping, backups and their pruning.
#include "lmDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "lmDBConnection.h"
#include "lmSecrets.h"
#include "lmvTestSupport.h"
#include "qnLogFile.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

// Returns the folder holding the built programs and libraries. The LMVIDARC_BIN environment
// variable wins when set. Otherwise it is the "bin" folder beside the folder of the running test
// program, read through /proc/self/exe, which works only on Linux. For example,
// /b/tests/lmDatabase_test gives /b/bin.
std::string BinFolder() {
  if (const char* Env = std::getenv("LMVIDARC_BIN")) return Env;
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

// Every manager in this file is handed this path. The template cache name is also keyed on this
// file's size and time.
std::string SchemaLibrary() { return BinFolder() + "/liblmVidarcSchema.so"; }

// __FILE__ is relative to the build folder when the compiler was given relative paths (as a compiler cache
// does); the test programs sit one folder below it.
std::string SourceFolder() {
  // An absolute __FILE__ already names the source file, so its folder is the answer.
  const fs::path File(__FILE__);
  if (File.is_absolute()) return File.parent_path().string();
  // A relative __FILE__ is joined to the build folder, which is the test program's grandparent.
  // Dropping the file name then leaves the source folder.
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / File).parent_path().string();
}

// The process-wide log, written into a folder of its own; tests read back the lines a step wrote.
class TLogCapture : public testing::Environment {
 public:
  // XDG_CONFIG_HOME is pointed at the capture folder first, so anything that looks under the XDG
  // config home during the run lands in the temporary folder. The ASSERT in SetUp stops the run
  // when the log cannot be opened.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", FDir.Path().c_str(), 1);
    ASSERT_TRUE(OpenLog(FDir.Path() + "/", "dbtest", "v1", false, 0, 0, lrNone));
  }
  void TearDown() override { CloseLog(); }
  // Returns the log's length in bytes after a flush, so buffered lines are counted. Pass it to
  // Since to read only what comes later.
  static size_t Mark() {
    FlushLog();
    return ReadWholeFile(File()).size();
  }
  // The texts of the lines written since Mark, without their time stamps and severity tags.
  static std::vector<std::string> Since(size_t Mark) {
    FlushLog();
    const std::string All = ReadWholeFile(File());
    std::vector<std::string> Lines;
    // The mark is clamped to the file length. A log shorter than the mark gives no lines instead
    // of an out-of-range substr.
    std::istringstream In(All.substr(std::min(Mark, All.size())));
    for (std::string Line; std::getline(In, Line);) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      // Only the text after the first "] " is kept, and lines without one are dropped. Leading
      // spaces after the tag survive. StepsRun's prefix and the indented "  Initializing ..."
      // expectations rely on that.
      const size_t Tag = Line.find("] ");
      if (Tag != std::string::npos) Lines.push_back(Line.substr(Tag + 2));
    }
    return Lines;
  }
  // Instance is set when the environment is registered below, so File works in every test and in
  // suite setup.
  static std::string File() { return Instance->FDir.Path() + "/dbtest.log"; }
  static TLogCapture* Instance;

 private:
  TTempDir FDir;
};
TLogCapture* TLogCapture::Instance = nullptr;

// Registering at static initialisation runs SetUp before any test or suite fixture. Googletest
// takes ownership of the registered environment. The variable exists only to force the call, hence
// maybe_unused.
[[maybe_unused]] const auto* const GLogEnvironment =
    testing::AddGlobalTestEnvironment(TLogCapture::Instance = new TLogCapture);

// Matches a whole line exactly, leading spaces included; a line that merely contains the text does
// not count.
bool Contains(const std::vector<std::string>& Lines, const std::string& Line) {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

// The step lines " Updating database schema to version n" in the order they were written.
std::vector<int> StepsRun(const std::vector<std::string>& Lines) {
  // The prefix keeps its leading space because Since keeps whatever follows the tag.
  const std::string Prefix = " Updating database schema to version ";
  std::vector<int> Steps;
  for (const std::string& L : Lines)
    if (L.rfind(Prefix, 0) == 0) Steps.push_back(std::stoi(L.substr(Prefix.size())));
  return Steps;
}

// Both ends are inclusive and 7 is always skipped. Range(1, 27) has 26 entries. Range(7, 27) and
// Range(8, 27) both give 8..27. A From above To gives an empty list.
std::vector<int> Range(int From, int To) {
  std::vector<int> R;
  for (int V = From; V <= To; ++V)
    if (V != 7) R.push_back(V);
  return R;
}

// ---- The schema as the engine's system tables describe it, in the notation of schema_v27.txt.

std::string TypeText(TQuery& Q, const std::string& Prefix) {
  auto F = [&](const char* Name) -> const TFbField& { return Q.FieldByName(Prefix + Name); };
  std::string T;
  switch (F("TYPE").AsInteger()) {
    case 7:
      T = "SMALLINT";
      break;
    case 8:
      T = "INTEGER";
      break;
    case 16:
      // Code 16 with a non-zero scale prints as bare NUMERIC, without precision or scale.
      T = F("SCALE").AsInteger() == 0 ? "BIGINT" : "NUMERIC";
      break;
    case 10:
      T = "FLOAT";
      break;
    case 27:
      T = "DOUBLE PRECISION";
      break;
    case 35:
      T = "TIMESTAMP";
      break;
    case 12:
      T = "DATE";
      break;
    case 13:
      T = "TIME";
      break;
    case 14:
      T = "CHAR(" + F("CHARLEN").AsString() + ")";
      break;
    case 37:
      T = "VARCHAR(" + F("CHARLEN").AsString() + ")";
      break;
    case 261:
      T = "BLOB SUB_TYPE " + F("SUBTYPE").AsString();
      break;
    default:
      T = "TYPE" + F("TYPE").AsString();
  }
  // A character set is written for every non-blob type, and for blobs only of sub type 1. A
  // collation is added only when it differs from the set's default, so default collations never
  // appear.
  if (!F("CHARSET").IsNull() && (F("TYPE").AsInteger() != 261 || F("SUBTYPE").AsInteger() == 1)) {
    T += " CHARACTER SET " + F("CHARSET").AsString();
    if (!F("COLL").IsNull() && F("COLL").AsString() != F("DEFCOLL").AsString())
      T += " COLLATE " + F("COLL").AsString();
  }
  return T;
}

// The X_ aliases match the prefix TypeText is called with. TRIM removes the padding of the
// fixed-length name columns so the names compare with the text file. The trailing space lets
// callers append the next clause directly.
const char* const FieldTypeColumns =
    "F.RDB$FIELD_TYPE AS X_TYPE, F.RDB$FIELD_SUB_TYPE AS X_SUBTYPE, F.RDB$FIELD_SCALE AS X_SCALE, "
    "F.RDB$CHARACTER_LENGTH AS X_CHARLEN, TRIM(CS.RDB$CHARACTER_SET_NAME) AS X_CHARSET, "
    "TRIM(CS.RDB$DEFAULT_COLLATE_NAME) AS X_DEFCOLL, TRIM(CO.RDB$COLLATION_NAME) AS X_COLL ";

// LEFT joins keep fields that have no character set; they come back with null set and collation
// columns. The collation is the column's own id when it is not null, otherwise the field's. The
// spaces at both ends let the text be spliced between other clauses.
std::string FieldTypeJoins(const std::string& OwnCollation) {
  return " LEFT JOIN RDB$CHARACTER_SETS CS ON CS.RDB$CHARACTER_SET_ID = F.RDB$CHARACTER_SET_ID "
         " LEFT JOIN RDB$COLLATIONS CO ON CO.RDB$CHARACTER_SET_ID = F.RDB$CHARACTER_SET_ID AND "
         " CO.RDB$COLLATION_ID = COALESCE(" +
         OwnCollation + ", F.RDB$COLLATION_ID) ";
}

// Lists the user objects of the catalogue as one text line each, in a fixed order of kinds:
// tables, columns, constraints, indexes, generators, triggers, procedures, parameters and external
// functions. SYSTEM_FLAG 0 filters out the engine's own objects. Each statement runs in a fresh
// query.
std::vector<std::string> DumpSchema(TConnection& C) {
  std::vector<std::string> Out;
  auto Each = [&](const std::string& Sql, const std::function<void(TQuery&)>& Row) {
    TQuery Q(C);
    for (Q.Open(Sql); !Q.Eof(); Q.Next()) Row(Q);
  };
  Each(
      "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND "
      "RDB$VIEW_BLR IS NULL",
      [&](TQuery& Q) { Out.push_back("TABLE " + Q.Fields(0).AsString()); });
  // NOT NULL and the default come from the column when it sets them and from its field otherwise.
  // Rows are ordered by table and then by position, the order Normalised keeps.
  Each(std::string("SELECT TRIM(RF.RDB$RELATION_NAME) AS TBL, TRIM(RF.RDB$FIELD_NAME) AS FLD, ") +
           FieldTypeColumns +
           ", COALESCE(RF.RDB$NULL_FLAG, F.RDB$NULL_FLAG, 0) AS NOTNULL, "
           "COALESCE(RF.RDB$DEFAULT_SOURCE, F.RDB$DEFAULT_SOURCE) AS DEF FROM RDB$RELATION_FIELDS RF "
           "JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME = RF.RDB$RELATION_NAME "
           "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE" +
           FieldTypeJoins("RF.RDB$COLLATION_ID") +
           "WHERE COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1, RF.RDB$FIELD_POSITION",
       [&](TQuery& Q) {
         std::string L = "COLUMN " + Q.FieldByName("TBL").AsString() + "." + Q.FieldByName("FLD").AsString() +
                         " " + TypeText(Q, "X_");
         if (Q.FieldByName("NOTNULL").AsInteger()) L += " NOT NULL";
         // The default's source text is trimmed at both ends. An empty result adds nothing, so a
         // column without a default ends after its type or NOT NULL.
         std::string Def = Q.FieldByName("DEF").AsString();
         while (!Def.empty() && std::isspace(static_cast<unsigned char>(Def.back()))) Def.pop_back();
         while (!Def.empty() && std::isspace(static_cast<unsigned char>(Def.front()))) Def.erase(0, 1);
         if (!Def.empty()) L += " " + Def;
         Out.push_back(L);
       });
  // Constraints and indexes, with their columns in order.
  std::map<std::string, std::string> IndexColumns;
  // Index columns are collected first because both the constraint pass and the index pass look
  // them up. They are comma-joined in segment order, so an index on A then B gives "A, B".
  Each(
      "SELECT TRIM(RDB$INDEX_NAME), TRIM(RDB$FIELD_NAME) FROM RDB$INDEX_SEGMENTS ORDER BY 1, "
      "RDB$FIELD_POSITION",
      [&](TQuery& Q) {
        std::string& Cols = IndexColumns[Q.Fields(0).AsString()];
        Cols += (Cols.empty() ? "" : ", ") + Q.Fields(1).AsString();
      });
  // This records every index that backs a constraint. The index pass then skips those, so each
  // such index appears once, as its constraint.
  std::map<std::string, bool> ConstraintIndex;
  Each(
      "SELECT TRIM(RC.RDB$CONSTRAINT_TYPE), TRIM(RC.RDB$RELATION_NAME), TRIM(RC.RDB$CONSTRAINT_NAME), "
      "TRIM(RC.RDB$INDEX_NAME) FROM RDB$RELATION_CONSTRAINTS RC JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME "
      "= "
      "RC.RDB$RELATION_NAME WHERE COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0 AND RC.RDB$INDEX_NAME IS NOT NULL",
      [&](TQuery& Q) {
        const std::string Type = Q.Fields(0).AsString(), Name = Q.Fields(2).AsString(),
                          Index = Q.Fields(3).AsString();
        ConstraintIndex[Index] = true;
        // A primary key named by the engine (INTEG_...) is shown as "*", since that name is not
        // fixed. Other constraints keep their names, e.g. "PRIMARY KEY CLIPS (ID) *".
        const std::string Shown = Type == "PRIMARY KEY" && Name.rfind("INTEG_", 0) == 0 ? "*" : Name;
        Out.push_back(Type + " " + Q.Fields(1).AsString() + " (" + IndexColumns[Index] + ") " + Shown);
      });
  Each(
      "SELECT TRIM(RDB$INDEX_NAME), TRIM(RDB$RELATION_NAME), COALESCE(RDB$UNIQUE_FLAG, 0), "
      "COALESCE(RDB$INDEX_TYPE, 0), COALESCE(RDB$INDEX_INACTIVE, 0) FROM RDB$INDICES WHERE "
      "COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      [&](TQuery& Q) {
        const std::string Name = Q.Fields(0).AsString();
        if (ConstraintIndex.count(Name)) return;
        std::string L = "INDEX " + Name + " " + Q.Fields(1).AsString() + " (" + IndexColumns[Name] + ")";
        if (Q.Fields(2).AsInteger()) L += " UNIQUE";
        if (Q.Fields(3).AsInteger()) L += " DESCENDING";
        if (Q.Fields(4).AsInteger()) L += " INACTIVE";
        Out.push_back(L);
      });
  Each("SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
       [&](TQuery& Q) { Out.push_back("GENERATOR " + Q.Fields(0).AsString()); });
  Each(
      "SELECT TRIM(RDB$TRIGGER_NAME), TRIM(RDB$RELATION_NAME), RDB$TRIGGER_TYPE, RDB$TRIGGER_SEQUENCE, "
      "COALESCE(RDB$TRIGGER_INACTIVE, 0) FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      [&](TQuery& Q) {
        // Trigger types 1 to 6 are named through this table, and index 0 is never used. Any other
        // type value prints as "TYPE<n>". POSITION is the trigger's sequence.
        static const char* const Kinds[] = {
            "?",           "BEFORE INSERT", "AFTER INSERT", "BEFORE UPDATE", "AFTER UPDATE", "BEFORE DELETE",
            "AFTER DELETE"};
        const int64_t Kind = Q.Fields(2).AsInt64();
        Out.push_back("TRIGGER " + Q.Fields(0).AsString() + " " + Q.Fields(1).AsString() + " " +
                      (Kind >= 1 && Kind <= 6 ? Kinds[Kind] : "TYPE" + std::to_string(Kind)) + " POSITION " +
                      Q.Fields(3).AsString() + (Q.Fields(4).AsInteger() ? " INACTIVE" : " ACTIVE"));
      });
  Each(
      "SELECT TRIM(RDB$PROCEDURE_NAME), RDB$PROCEDURE_TYPE FROM RDB$PROCEDURES WHERE "
      "COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      [&](TQuery& Q) {
        // Procedure type 1 prints as SELECTABLE; every other value, null included, prints as
        // EXECUTABLE.
        Out.push_back("PROCEDURE " + Q.Fields(0).AsString() +
                      (Q.Fields(1).AsInteger() == 1 ? " SELECTABLE" : " EXECUTABLE"));
      });
  Each(
      std::string("SELECT TRIM(P.RDB$PROCEDURE_NAME) AS PRC, TRIM(P.RDB$PARAMETER_NAME) AS PRM, "
                  "P.RDB$PARAMETER_TYPE AS DIR, COALESCE(P.RDB$NULL_FLAG, F.RDB$NULL_FLAG, 0) AS NOTNULL, ") +
          FieldTypeColumns +
          "FROM RDB$PROCEDURE_PARAMETERS P JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = P.RDB$FIELD_SOURCE" +
          FieldTypeJoins("P.RDB$COLLATION_ID") + "WHERE COALESCE(P.RDB$SYSTEM_FLAG, 0) = 0",
      [&](TQuery& Q) {
        // Parameter type 0 is written as IN and any other value as OUT. Parameter lines carry no
        // default.
        std::string L = "PARAMETER " + Q.FieldByName("PRC").AsString() + "." +
                        Q.FieldByName("PRM").AsString() +
                        (Q.FieldByName("DIR").AsInteger() == 0 ? " IN " : " OUT ") + TypeText(Q, "X_");
        if (Q.FieldByName("NOTNULL").AsInteger()) L += " NOT NULL";
        Out.push_back(L);
      });
  Each(
      "SELECT TRIM(RDB$FUNCTION_NAME), TRIM(RDB$MODULE_NAME), TRIM(RDB$ENTRYPOINT) FROM RDB$FUNCTIONS WHERE "
      "COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      [&](TQuery& Q) {
        Out.push_back("EXTERNAL FUNCTION " + Q.Fields(0).AsString() + " " + Q.Fields(1).AsString() + " " +
                      Q.Fields(2).AsString());
      });
  return Out;
}

// COLUMN lines keep their order within a table; everything else is compared as a set.
std::vector<std::string> Normalised(std::vector<std::string> Lines) {
  std::vector<std::string> Columns, Others;
  for (auto& L : Lines) (L.rfind("COLUMN ", 0) == 0 ? Columns : Others).push_back(L);
  std::stable_sort(Columns.begin(), Columns.end(), [](const std::string& A, const std::string& B) {
    return A.substr(0, A.find('.')) < B.substr(0, B.find('.'));
  });
  std::sort(Others.begin(), Others.end());
  Others.insert(Others.end(), Columns.begin(), Columns.end());
  return Others;
}

// Reads schema_v27.txt from the source folder. It drops carriage returns, blank lines and '#'
// comment lines. A missing file yields too few lines, and the size check in ExpectVersion27Schema
// reports it.
std::vector<std::string> ExpectedSchema() {
  std::vector<std::string> Lines;
  std::istringstream In(ReadWholeFile(SourceFolder() + "/schema_v27.txt"));
  for (std::string L; std::getline(In, L);) {
    if (!L.empty() && L.back() == '\r') L.pop_back();
    if (L.empty() || L[0] == '#') continue;
    Lines.push_back(L);
  }
  return Lines;
}

void ExpectVersion27Schema(TConnection& C) {
  const auto Expected = Normalised(ExpectedSchema());
  // ASSERT returns from this helper at once, so a missing list is reported once instead of as
  // hundreds of missing lines.
  ASSERT_GT(Expected.size(), 100u) << "schema_v27.txt not found in " << SourceFolder();
  std::vector<std::string> Dumped = DumpSchema(C);
  // "*" in the list stands for a constraint name that is not fixed.
  for (std::string& L : Dumped) {
    // A dumped primary key line the list already holds is left alone. Otherwise its last word, the
    // constraint name, is replaced by "*" when the list expects that starred form. For example,
    // "PRIMARY KEY X (ID) PK_X" becomes "PRIMARY KEY X (ID) *".
    if (L.rfind("PRIMARY KEY ", 0) != 0 || std::count(Expected.begin(), Expected.end(), L)) continue;
    const std::string Starred = L.substr(0, L.rfind(' ')) + " *";
    if (std::count(Expected.begin(), Expected.end(), Starred)) L = Starred;
  }
  const auto Actual = Normalised(Dumped);
  std::vector<std::string> Missing, Extra;
  // set_difference needs sorted input, so sorted copies are compared. Duplicate lines count by
  // multiplicity, and each missing or unexpected line fails on its own.
  std::vector<std::string> E = Expected, A = Actual;
  std::sort(E.begin(), E.end());
  std::sort(A.begin(), A.end());
  std::set_difference(E.begin(), E.end(), A.begin(), A.end(), std::back_inserter(Missing));
  std::set_difference(A.begin(), A.end(), E.begin(), E.end(), std::back_inserter(Extra));
  for (const auto& L : Missing) ADD_FAILURE() << "missing: " << L;
  for (const auto& L : Extra) ADD_FAILURE() << "unexpected: " << L;
  // Once both hold the same lines, the only thing left that can differ in the normalised lists is
  // the order of columns within a table.
  if (Missing.empty() && Extra.empty()) {
    EXPECT_EQ(Actual, Expected) << "column order differs";
  }
}

std::unique_ptr<TConnection> Open(const std::string& DefName) {
  auto C = std::make_unique<TConnection>();
  // The SQL mode is set before Init so the connection's query builder uses the engine's dialect
  // from the start.
  C->QBuilder().SetSQLMode(sqlmFirebird);
  C->Init(DefName);
  return C;
}

// A version-27 catalogue built once and kept beside the test programs, named after the schema library it was
// built from; fixtures that only need a current catalogue copy it instead of building their own (building
// one takes a second or two, and every test runs in a process of its own under ctest).
std::string TemplateDatabase() {
  // The lambda runs once per process because it initialises a function-local static. Every later
  // call returns the same path.
  static const std::string Path = [] {
    std::error_code Ec;
    // The cache name carries the schema library's size and write time, so a rebuilt library gets a
    // new template. If a query fails, std::filesystem returns -1 and the minimum time, and a name
    // is still formed.
    const auto Size = fs::file_size(SchemaLibrary(), Ec);
    const auto Time = fs::last_write_time(SchemaLibrary(), Ec).time_since_epoch().count();
    const fs::path Cache = fs::canonical("/proc/self/exe").parent_path() /
                           ("catalogue-v27-" + std::to_string(Size) + "-" + std::to_string(Time) + ".fdb");
    // An existing cache file is used as is. Only its name, not its content, ties it to the
    // library.
    if (fs::exists(Cache)) return Cache.string();
    TTempDir Build;
    {
      TDatabaseManager M(Build.Path(), GetDatabaseFileName(Build.Path(), {}), SchemaLibrary(), 0);
      // A failed Init is recorded as a failure of whichever test first asked for the template.
      if (!M.Init("TemplateBuild", "sysdba", "")) ADD_FAILURE() << M.LastError();
    }  // the manager lets go of the file
    // Copied under a name of this process, then renamed: programs running side by side never see half a file.
    const fs::path Part = Cache.string() + "." + std::to_string(::getpid());
    // overwrite_existing replaces a leftover part file of the same process id. The rename within
    // one folder replaces the target whole, so a second process doing the same work just installs
    // an equal file.
    fs::copy_file(GetDatabaseFileName(Build.Path(), {}), Part, fs::copy_options::overwrite_existing);
    fs::rename(Part, Cache);
    return Cache.string();
  }();
  return Path;
}

// ---- Paths

TEST(DatabasePathTest, DatabaseFileComesFromTheDataFolderUnlessNamed) {
  // "DBNAME:" options match in any letter case and the last one wins. A drive prefix such as "D:"
  // is dropped, and a relative name resolves against the working folder. Other options are
  // ignored, and the data folder may lack its trailing slash.
  EXPECT_EQ(GetDatabaseFileName("/var/lib/lmvidarc/", {}), "/var/lib/lmvidarc/database/Vidarc.FDB");
  EXPECT_EQ(GetDatabaseFileName("/data", {"NOSERVICE"}), "/data/database/Vidarc.FDB");
  EXPECT_EQ(GetDatabaseFileName("/data/", {"DBNAME:/abs/path.fdb"}), "/abs/path.fdb");
  EXPECT_EQ(GetDatabaseFileName("/data/", {"dbname:/first.fdb", "DbName:D:/second.fdb"}), "/second.fdb");
  EXPECT_EQ(GetDatabaseFileName("/data/", {"DBNAME:rel.fdb"}), (fs::current_path() / "rel.fdb").string());
  EXPECT_EQ(DefaultDataFolder(), "/var/lib/lmvidarc/");
}

TEST(DatabasePathTest, BackupFileCarriesTheStartTime) {
  // Names are day-month-year_hourminute. Seconds are dropped, so 02:05:59 becomes 0205.
  EXPECT_EQ(GetBackupFileName("/d/", TDateTime{2024, 3, 7, 2, 5, 59, 0}),
            "/d/database/backup/Vidarc-07-03-2024_0205.gbk");
  EXPECT_EQ(GetBackupFileName("/d", TDateTime{1999, 12, 31, 23, 59, 0, 0}),
            "/d/database/backup/Vidarc-31-12-1999_2359.gbk");
}

// The calls are stateful and must stay in this order. The yes at 2:20 makes 2:50 the same day a
// no. Hours 1 and 3 are never due. The next day at 2:00 and a later month at 2:59 are due again.
TEST(DatabaseManagerTest, NightlyBackupAtMostOncePerDayDuringHourTwo) {
  TTempDir Dir;
  TDatabaseManager M(Dir.Path(), Dir.File("none.fdb"), SchemaLibrary(), 0);
  EXPECT_FALSE(M.NightlyBackupDue({2024, 5, 6, 1, 50, 0, 0}));
  EXPECT_TRUE(M.NightlyBackupDue({2024, 5, 6, 2, 20, 0, 0}));
  EXPECT_FALSE(M.NightlyBackupDue({2024, 5, 6, 2, 50, 0, 0}));
  EXPECT_FALSE(M.NightlyBackupDue({2024, 5, 6, 3, 20, 0, 0}));
  EXPECT_TRUE(M.NightlyBackupDue({2024, 5, 7, 2, 0, 0, 0}));
  EXPECT_TRUE(M.NightlyBackupDue({2024, 6, 6, 2, 59, 0, 0}));
}

// ---- A new database (created once for the suite)

class NewDatabaseTest : public testing::Test {
 protected:
  // The catalogue is built once for the suite. Log keeps only the lines Init wrote, between the
  // mark and the end of Init. The statics live on the heap so TearDownTestSuite controls the order
  // of their destruction.
  static void SetUpTestSuite() {
    Dir = new TTempDir();
    const size_t Mark = TLogCapture::Mark();
    Manager = new TDatabaseManager(Dir->Path(), GetDatabaseFileName(Dir->Path(), {}), SchemaLibrary(), 0);
    InitResult = Manager->Init("VidarcServer", "sysdba", "");
    Log = new std::vector<std::string>(TLogCapture::Since(Mark));
  }
  static void TearDownTestSuite() {
    // The manager is deleted before the folder, so the database file is released before its folder
    // is removed.
    delete Manager;
    delete Log;
    delete Dir;
  }
  // Each test stops here with the manager's error when the suite's Init failed, instead of failing
  // on a query.
  void SetUp() override { ASSERT_TRUE(InitResult) << Manager->LastError(); }
  static TTempDir* Dir;
  static TDatabaseManager* Manager;
  static bool InitResult;
  static std::vector<std::string>* Log;
};
TTempDir* NewDatabaseTest::Dir = nullptr;
TDatabaseManager* NewDatabaseTest::Manager = nullptr;
bool NewDatabaseTest::InitResult = false;
std::vector<std::string>* NewDatabaseTest::Log = nullptr;

TEST_F(NewDatabaseTest, CreationRunsEveryStepAndLogsIt) {
  const auto& L = *Log;
  for (const char* Line : {"Creating connection definition...", "Initializing database connection: Success.",
                           "Verifying database structure: Failed", "  Initializing server info: Success.",
                           "Creating new database structure: Success.", "  Initializing roles: Success.",
                           "  Initializing users: Success.", "  Initializing userroles: Success."})
    EXPECT_TRUE(Contains(L, Line)) << Line;
  EXPECT_TRUE(Contains(L, "Setting default storage folder to: " + Dir->Path() + "/Storage"));
  // Range(1, 27) lists 26 steps; StepsRun must give exactly these, in this order, with no repeats.
  EXPECT_EQ(StepsRun(L), Range(1, 27));
  EXPECT_EQ(std::count(L.begin(), L.end(), "  Updating server info: Success."), 25);
  EXPECT_TRUE(fs::is_directory(Dir->Path() + "/database/backup"));
  EXPECT_TRUE(fs::is_regular_file(Dir->Path() + "/database/Vidarc.FDB"));
}

TEST_F(NewDatabaseTest, HasTheVersion27Schema) {
  auto C = Open("VIDARCSERVER");
  ExpectVersion27Schema(*C);
}

TEST_F(NewDatabaseTest, HasOneConfigRowAndTheBuiltInAccount) {
  auto C = TConnectionManager::GetConnection();
  ASSERT_TRUE(C) << TConnectionManager::LastConnectError();
  EXPECT_EQ(C->ExecuteQ("SELECT COUNT(*) FROM CONFIG").Fields(0).AsInt64(), 1);
  TQuery& Config = C->ExecuteQ("SELECT * FROM CONFIG");
  EXPECT_EQ(Config.FieldByName("ID").AsInt64(), 1);
  EXPECT_EQ(Config.FieldByName("SCHEMAVERSION").AsInt64(), 27);
  EXPECT_EQ(Config.FieldByName("SERVERPORT").AsInt64(), 9595);
  EXPECT_EQ(Config.FieldByName("NAME").AsString(), "Lumora Vidarc");
  EXPECT_TRUE(IsWellFormedGUID(Config.FieldByName("GUID").AsString(), false))
      << Config.FieldByName("GUID").AsString();
  EXPECT_EQ(Config.FieldByName("STORAGEFOLDER").AsString(), Dir->Path() + "/Storage");
  EXPECT_EQ(Config.FieldByName("HTTPSPORT").AsInt64(), 9444);

  TQuery& Role = C->ExecuteQ("SELECT * FROM ROLES");
  EXPECT_EQ(Role.FieldByName("ID").AsInt64(), 1);
  EXPECT_EQ(Role.FieldByName("NAME").AsString(), "Administrators");
  for (const char* Right : {"ADMIN", "DELETE", "TRIM", "SYNC"})
    EXPECT_EQ(Role.FieldByName(Right).AsInt64(), 1);
  // Moving past the first row and finding the end proves the table holds exactly one role.
  Role.Next();
  EXPECT_TRUE(Role.Eof());

  TQuery& User = C->ExecuteQ("SELECT * FROM USERS");
  EXPECT_EQ(User.FieldByName("ID").AsInt64(), 1);
  EXPECT_EQ(User.FieldByName("LOGIN").AsString(), "Admin");
  EXPECT_EQ(User.FieldByName("NAME").AsString(), "Administrator");
  // The stored value is compared with the digest, so the table never holds the plain password.
  EXPECT_EQ(User.FieldByName("PASSWORD").AsString(), PasswordDigest("tulip"));

  TQuery& Link = C->ExecuteQ("SELECT ID, USERID, ROLEID FROM USERROLES");
  EXPECT_EQ(Link.Fields(0).AsInt64(), 1);
  EXPECT_EQ(Link.Fields(1).AsInt64(), 1);
  EXPECT_EQ(Link.Fields(2).AsInt64(), 1);
}

// The whole log file is searched, not just this suite's lines, for both the plain initial password
// and its digest.
TEST_F(NewDatabaseTest, InitialPasswordNeverReachesTheLog) {
  const std::string All = ReadWholeFile(TLogCapture::File());
  EXPECT_EQ(All.find(InitialPassword()), std::string::npos);
  EXPECT_EQ(All.find(PasswordDigest(InitialPassword())), std::string::npos);
}

TEST_F(NewDatabaseTest, CurrentDatabaseIsUsedUnchanged) {
  const size_t Mark = TLogCapture::Mark();
  {
    // The schema library path does not exist. Init still succeeding shows that opening a current
    // catalogue needs no library.
    TDatabaseManager Again(Dir->Path(), GetDatabaseFileName(Dir->Path(), {}), "/nonexistent/lib.so", 0);
    EXPECT_TRUE(Again.Init("VidarcServer2", "sysdba", ""));
  }
  const auto L = TLogCapture::Since(Mark);
  EXPECT_TRUE(Contains(L, "Current database schema version: 27"));
  EXPECT_TRUE(StepsRun(L).empty());
  // No line starting with "Backing Up" shows that a current catalogue is opened without a backup.
  EXPECT_FALSE(
      std::any_of(L.begin(), L.end(), [](const std::string& S) { return S.rfind("Backing Up", 0) == 0; }));
}

// ---- A current catalogue: the triggers' bookkeeping, backups

// A current catalogue (a copy of the template) opened by a manager, for the suite.
class CatalogueTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TTempDir();
    const std::string Db = GetDatabaseFileName(Dir->Path(), {});
    // copy_file does not create parent folders, so the database folder is made first. In the fresh
    // temporary folder the copy never meets an existing file.
    fs::create_directories(fs::path(Db).parent_path());
    fs::copy_file(TemplateDatabase(), Db);
    Manager = new TDatabaseManager(Dir->Path(), Db, SchemaLibrary(), 0);
    InitResult = Manager->Init("VidarcServer", "sysdba", "");
  }
  static void TearDownTestSuite() {
    delete Manager;
    delete Dir;
  }
  void SetUp() override {
    ASSERT_TRUE(InitResult) << Manager->LastError();
    // Each test gets its own connection, released when the fixture object is destroyed after the
    // test.
    C = Open("VIDARCSERVER");
  }
  // Returns the first field of the first row. It is also used for INSERT ... RETURNING to get the
  // new ID.
  int64_t Scalar(const std::string& Sql, const TSqlParams& Params = {}) {
    return C->ExecuteQ(Sql, Params).Fields(0).AsInt64();
  }
  int64_t Changes() { return Scalar("SELECT COUNT(*) FROM CHANGELOG"); }
  int64_t ClipCount() { return Scalar("SELECT CLIPCOUNT FROM CONFIG"); }
  int64_t NewClip(const std::string& Guid) {
    return Scalar(
        "INSERT INTO CLIPS (GUID, SOURCEID, FILENAME, FILESIZE, DURATION, WIDTH, HEIGHT, FRAMERATE, "
        "BITDEPTH) VALUES (?, 0, 'f.avi', 1, 100, 720, 576, 25, 8) RETURNING ID",
        {Guid});
  }
  int64_t NewSubclip(int64_t ClipId, const std::string& ClipGuid, const std::string& Guid) {
    return Scalar(
        "INSERT INTO SUBCLIPS (CLIPID, GUID, CLIPGUID, INPOINT, OUTPOINT) VALUES (?, ?, ?, 0, 10) "
        "RETURNING ID",
        {std::to_string(ClipId), Guid, ClipGuid});
  }
  // N is zero-padded to twelve digits, so Guid(701) is "00000000-0000-0000-0000-000000000701". The
  // 40-byte buffer holds the 36 characters and the terminator. The tests in this suite share one
  // catalogue and each picks its own numbers.
  static std::string Guid(int N) {
    char Buf[40];
    std::snprintf(Buf, sizeof Buf, "00000000-0000-0000-0000-%012d", N);
    return Buf;
  }
  std::unique_ptr<TConnection> C;
  static TTempDir* Dir;
  static TDatabaseManager* Manager;
  static bool InitResult;
};
TTempDir* CatalogueTest::Dir = nullptr;
TDatabaseManager* CatalogueTest::Manager = nullptr;
bool CatalogueTest::InitResult = false;

// Every change to a clip or a subclip names the clip in the search change queue; a subclip that moves names
// both its clips.
TEST_F(CatalogueTest, ClipChangesAreQueuedForTheSearchIndex) {
  // Returns the queued clip ids in queue order and then empties the queue, so each check sees only
  // what the step before it queued.
  const auto Queued = [&] {
    std::vector<int64_t> Clips;
    TQuery& Q = C->ExecuteQ("SELECT CLIPID FROM SEARCHCHANGES ORDER BY ID");
    for (; !Q.Eof(); Q.Next()) Clips.push_back(Q.Fields(0).AsInt64());
    C->Execute("DELETE FROM SEARCHCHANGES");
    return Clips;
  };
  // The suite shares one catalogue, so the queue is emptied first to drop whatever earlier tests
  // left in it.
  C->Execute("DELETE FROM SEARCHCHANGES");
  const int64_t A = NewClip(Guid(701)), B = NewClip(Guid(702));
  EXPECT_EQ(Queued(), (std::vector<int64_t>{A, B}));
  const int64_t S = NewSubclip(A, Guid(701), Guid(703));
  EXPECT_EQ(Queued(), (std::vector<int64_t>{A, A}));  // the subclip, and the clip's count of subclips
  C->Execute("UPDATE SUBCLIPS SET \"NAME\"='moved', CLIPID=? WHERE ID=?",
             {std::to_string(B), std::to_string(S)});
  // A subclip moved from A to B queues the new clip first, then the old one.
  EXPECT_EQ(Queued(), (std::vector<int64_t>{B, A}));
  C->Execute("DELETE FROM SUBCLIPS WHERE ID=?", {std::to_string(S)});
  // Deleting the subclip queues only the clip it belongs to at that moment, B.
  EXPECT_EQ(Queued(), (std::vector<int64_t>{B}));
  C->Execute("UPDATE CLIPS SET DELETED=1 WHERE ID=?", {std::to_string(A)});
  C->Execute("DELETE FROM CLIPS WHERE ID=?", {std::to_string(B)});
  // Both a soft delete (DELETED=1) and a real delete queue their clip.
  EXPECT_EQ(Queued(), (std::vector<int64_t>{A, B}));
}

// The backup is a physical copy: restored, it holds the same rows.
TEST_F(CatalogueTest, BackupRestoresToTheSameRows) {
  const size_t Mark = TLogCapture::Mark();
  ASSERT_TRUE(Manager->BackupDatabase());
  const auto L = TLogCapture::Since(Mark);
  std::vector<fs::path> Backups;
  // Only .gbk files are counted. The folder must hold no earlier backups, and this test and the
  // pruning test each clear what they wrote.
  for (const auto& E : fs::directory_iterator(Manager->BackupFolder()))
    if (E.path().extension() == ".gbk") Backups.push_back(E.path());
  ASSERT_EQ(Backups.size(), 1u);
  const std::string Name = Backups[0].filename().string();
  // The length check compares against the pattern "Vidarc-dd-mm-yyyy_hhmm.gbk", 26 characters. The
  // content of the date is not checked, since it comes from the real clock.
  EXPECT_TRUE(Name.rfind("Vidarc-", 0) == 0 &&
              Name.size() == std::string("Vidarc-dd-mm-yyyy_hhmm.gbk").size())
      << Name;
  EXPECT_TRUE(Contains(L, "Backing Up Database to: " + Backups[0].string()));
  EXPECT_TRUE(Contains(L, "Backup completed."));

  const std::string Restored = Dir->File("restored.fdb");
  // The backup is restored into a separate file and attached directly, without any manager, so it
  // is compared with the live catalogue as the engine sees it.
  TFbServices::NRestore(Backups[0].string(), Restored);
  auto Original = Open("VIDARCSERVER");
  TConnection Copy(TFbAttachment::Attach(Restored));
  for (const char* Sql :
       {"SELECT ID, NAME, GUID, SCHEMAVERSION FROM CONFIG", "SELECT ID, LOGIN, PASSWORD FROM USERS",
        "SELECT ID, NAME FROM ROLES", "SELECT ID, USERID, ROLEID FROM USERROLES"}) {
    TQuery& A = Original->ExecuteQ(Sql);
    TQuery& B = Copy.ExecuteQ(Sql);
    int Rows = 0;
    // Both results are walked in step and compared field by field as text. Afterwards both must be
    // at their end with one row read, so an extra or missing row fails.
    for (; !A.Eof() && !B.Eof(); A.Next(), B.Next(), ++Rows)
      for (unsigned I = 0; I < A.FieldCount(); ++I)
        EXPECT_EQ(A.Fields(I).AsString(), B.Fields(I).AsString()) << Sql;
    EXPECT_TRUE(A.Eof() && B.Eof()) << Sql;
    EXPECT_EQ(Rows, 1) << Sql;
  }
  fs::remove(Backups[0]);
}

TEST_F(CatalogueTest, PruningKeepsTheNewestThirty) {
  const std::string Folder = Manager->BackupFolder();
  std::vector<std::string> Old;
  // Thirty fake backups are written oldest first, 2 ms apart, so their creation times differ. With
  // the real backup there are 31, and pruning must remove exactly the oldest, Old[0].
  for (int I = 0; I < 30; ++I) {
    Old.push_back(Folder + "Vidarc-old-" + std::to_string(100 + I) + ".gbk");
    ASSERT_TRUE(WriteWholeFile(Old.back(), "x"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct creation times, oldest first
  }
  // A file that is not a .gbk must survive pruning.
  ASSERT_TRUE(WriteWholeFile(Folder + "keep.txt", "not a backup"));
  ASSERT_TRUE(Manager->BackupDatabase());
  size_t Count = 0;
  for (const auto& E : fs::directory_iterator(Folder)) Count += E.path().extension() == ".gbk";
  EXPECT_EQ(Count, 30u);
  EXPECT_FALSE(fs::exists(Old[0]));
  for (size_t I = 1; I < Old.size(); ++I) EXPECT_TRUE(fs::exists(Old[I])) << Old[I];
  EXPECT_TRUE(fs::exists(Folder + "keep.txt"));
  // Everything in the backup folder is removed so later tests start with an empty folder.
  for (const auto& E : fs::directory_iterator(Folder)) fs::remove(E.path());
}

TEST_F(CatalogueTest, SubclipInsertCountsAndLogsOnce) {
  const int64_t Clips = ClipCount();
  const int64_t ClipId = NewClip(Guid(1));
  // Inserting a clip raises CONFIG.CLIPCOUNT by one.
  EXPECT_EQ(ClipCount(), Clips + 1);
  const int64_t Before = Changes();
  const int64_t SubId = NewSubclip(ClipId, Guid(1), Guid(1));
  EXPECT_EQ(Scalar("SELECT SCLIPCOUNT FROM CLIPS WHERE ID=?", {std::to_string(ClipId)}), 1);
  // One subclip insert adds exactly one CHANGELOG row, type 0, naming the new subclip.
  EXPECT_EQ(Changes(), Before + 1);
  TQuery& Log = C->ExecuteQ("SELECT FIRST 1 SCLIPID, CHANGETYPE FROM CHANGELOG ORDER BY ID DESC");
  EXPECT_EQ(Log.Fields(0).AsInt64(), SubId);
  EXPECT_EQ(Log.Fields(1).AsInt64(), 0);
}

TEST_F(CatalogueTest, DeletingTheLastLiveSubclipDeletesTheClip) {
  const int64_t ClipId = NewClip(Guid(2));
  const int64_t SubId = NewSubclip(ClipId, Guid(2), Guid(2));
  const int64_t Clips = ClipCount(), Before = Changes();
  // Soft-deleting the clip's only live subclip also marks the clip deleted, lowers its SCLIPCOUNT
  // to 0 and CONFIG.CLIPCOUNT by one. The change log still gains only one row.
  C->Execute("UPDATE SUBCLIPS SET SDELETED=1 WHERE ID=?", {std::to_string(SubId)});
  EXPECT_EQ(Scalar("SELECT DELETED FROM CLIPS WHERE ID=?", {std::to_string(ClipId)}), 1);
  EXPECT_EQ(Scalar("SELECT SCLIPCOUNT FROM CLIPS WHERE ID=?", {std::to_string(ClipId)}), 0);
  EXPECT_EQ(ClipCount(), Clips - 1);
  EXPECT_EQ(Changes(), Before + 1);
}

TEST_F(CatalogueTest, OnlyListedSubclipChangesAreLogged) {
  const int64_t ClipId = NewClip(Guid(3));
  const std::string Id = std::to_string(NewSubclip(ClipId, Guid(3), Guid(3)));
  struct {
    const char* Set;
    int Logged;
  } const Cases[] = {{"MULTIPTLOOP=1", 0}, {"FIRSTFRAMETC=5", 0}, {"LOOPIN=10", 0},  {"RECID='R1'", 1},
                     {"RECID=NULL", 1},    {"NAME='a'", 0},       {"NAME='b'", 1},   {"VOLUME=0.5", 1},
                     {"EVENTS='e'", 0},    {"EVENTS='f'", 1},     {"OUTPOINT=11", 1}};
  // The cases update the same subclip one after another, so each sees the row as the cases before
  // it left it. For example, EVENTS='f' follows EVENTS='e'. The count of new CHANGELOG rows must
  // match each case's Logged.
  for (const auto& Case : Cases) {
    const int64_t Before = Changes();
    C->Execute(std::string("UPDATE SUBCLIPS SET ") + Case.Set + " WHERE ID=?", {Id});
    EXPECT_EQ(Changes() - Before, Case.Logged) << Case.Set;
  }
}

TEST_F(CatalogueTest, ProjectChangeIsLoggedForTheMainSubclip) {
  const int64_t ClipId = NewClip(Guid(4));
  const int64_t MainId = NewSubclip(ClipId, Guid(4), Guid(4));
  // The main subclip here is the one whose GUID equals the clip's, Guid(4). The second subclip
  // must not get a log row of its own.
  NewSubclip(ClipId, Guid(4), Guid(5));
  const int64_t Before = Changes();
  C->Execute("UPDATE CLIPS SET PROJECTID=7 WHERE ID=?", {std::to_string(ClipId)});
  EXPECT_EQ(Changes(), Before + 1);
  EXPECT_EQ(Scalar("SELECT FIRST 1 SCLIPID FROM CHANGELOG ORDER BY ID DESC"), MainId);
}

TEST_F(CatalogueTest, TrackLinksLogSubclipChangesAndTracksTheirOwn) {
  const int64_t ClipId = NewClip(Guid(6));
  const int64_t SubId = NewSubclip(ClipId, Guid(6), Guid(6));
  int64_t Before = Changes();
  C->Execute("INSERT INTO EVENTTRACKS (GUID, NAME) VALUES (?, 'track')", {Guid(7)});
  EXPECT_EQ(Changes(), Before + 1);
  // A new event track logs one row of change type 1.
  EXPECT_EQ(Scalar("SELECT FIRST 1 CHANGETYPE FROM CHANGELOG ORDER BY ID DESC"), 1);
  Before = Changes();
  C->Execute("INSERT INTO CLIPTRACKS (SCLIPGUID, TRACKGUID) VALUES (?, ?)", {Guid(6), Guid(7)});
  C->Execute("DELETE FROM CLIPTRACKS WHERE SCLIPGUID=?", {Guid(6)});
  // Linking and unlinking a track each log a type-0 row for the subclip named by SCLIPGUID.
  EXPECT_EQ(Changes(), Before + 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM CHANGELOG WHERE ID>? AND SCLIPID=? AND CHANGETYPE=0",
                   {std::to_string(Before), std::to_string(SubId)}),
            2);
}

TEST_F(CatalogueTest, ProjectLookupIgnoresLetterCase) {
  // The first call may create the project, so the row count is taken after it. The second call, in
  // other letters, must return the same ID and add no row.
  const int64_t Id = Scalar("SELECT ID FROM GETPROJECTID(?)", {"Evening News"});
  const int64_t Rows = Scalar("SELECT COUNT(*) FROM PROJECTS");
  EXPECT_EQ(Scalar("SELECT ID FROM GETPROJECTID(?)", {"EVENING news"}), Id);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PROJECTS"), Rows);
}

TEST_F(CatalogueTest, LoginsAreUniqueExceptForDeletedUsers) {
  C->Execute("INSERT INTO USERS (\"NAME\", LOGIN) VALUES ('x', 'dup')");
  // A second live user with the same login is refused by the engine, which the connection reports
  // as EDatabaseError.
  EXPECT_THROW(C->Execute("INSERT INTO USERS (\"NAME\", LOGIN) VALUES ('y', 'dup')"), EDatabaseError);
  C->Execute("INSERT INTO USERS (\"NAME\", LOGIN, DELETED) VALUES ('gone1', NULL, 1)");
  C->Execute("INSERT INTO USERS (\"NAME\", LOGIN, DELETED) VALUES ('gone2', NULL, 1)");
  // Two deleted users may both have a NULL login, so the uniqueness rule lets them through.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM USERS WHERE LOGIN IS NULL"), 2);
}

// Hostile text through the builder into the real catalogue and back.
TEST_F(CatalogueTest, HostileSubclipNamesRoundTrip) {
  const int64_t ClipId = NewClip(Guid(8));
  const std::string Name = "%x'; DROP TABLE CLIPS; --";
  auto& B = C->QBuilder();
  // The builder is filled in a set order: target table, then column and value pairs, then
  // ExecInsert. The same builder then takes the select's field, table, conditions and contains
  // test before ExecSelect.
  B.SetInto("SUBCLIPS");
  B.AddInsert("CLIPID", ClipId);
  B.AddInsert("GUID", Guid(8));
  B.AddInsert("CLIPGUID", Guid(8));
  B.AddInsert("NAME", Name);
  B.AddInsert("INPOINT", 0);
  B.AddInsert("OUTPOINT", 5);
  ASSERT_TRUE(C->ExecInsert());
  B.AddField("SUBCLIPS.NAME");
  B.AddFrom("SUBCLIPS");
  B.AddWhere("SUBCLIPS.SDELETED", 0);
  // The contains search is given "clips" in lower case and still finds the stored "CLIPS". The
  // name must come back unchanged.
  B.AddContains("SUBCLIPS.NAME", "DROP TABLE clips", bfAnd);
  TQuery& Q = C->ExecSelect();
  ASSERT_FALSE(Q.Eof());
  EXPECT_EQ(Q.Fields(0).AsString(), Name);
  // The CLIPS table still answering a query shows the name's text never ran as a statement.
  EXPECT_GT(Scalar("SELECT COUNT(*) FROM CLIPS"), 0);
}

// The timer checks the nightly rule on every tick: during hour 2 it backs up once, however often it ticks.
TEST(BackupTimerTest, TicksDuringHourTwoBackUpOncePerDay) {
  TTempDir Dir;
  const std::string Db = GetDatabaseFileName(Dir.Path(), {});
  fs::create_directories(fs::path(Db).parent_path());
  fs::copy_file(TemplateDatabase(), Db);
  std::atomic<int> Ticks{0};
  // The injected clock always reads 02:10 on the same day and counts how often it is asked, so a
  // tick is observable as a call.
  auto Clock = [&Ticks] {
    ++Ticks;
    return TDateTime{2024, 5, 6, 2, 10, 0, 0};
  };
  TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 20, Clock);
  ASSERT_TRUE(M.Init("TimerServer", "sysdba", "")) << M.LastError();
  const std::string Expected = M.BackupFolder() + "Vidarc-06-05-2024_0210.gbk";
  // The backup name comes from the clock's time. Polling allows up to 500 × 10 ms, five seconds,
  // for the first backup.
  for (int I = 0; I < 500 && !fs::exists(Expected); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(Expected));
  // Waiting for five more ticks after the first backup gives the timer several chances to back up
  // again. Only one .gbk may exist.
  const int Seen = Ticks;
  while (Ticks < Seen + 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  size_t Backups = 0;
  for (const auto& E : fs::directory_iterator(M.BackupFolder())) Backups += E.path().extension() == ".gbk";
  EXPECT_EQ(Backups, 1u);
}

// Every row of every table of the catalogue behind DefName, as text, sorted per table: two catalogues with
// the same rows give the same map whatever order the engine returns them in.
std::map<std::string, std::vector<std::string>> AllRows(const std::string& DefName) {
  auto C = Open(DefName);
  std::vector<std::string> Tables;
  TQuery& T = C->ExecuteQ(
      "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND "
      "RDB$VIEW_BLR IS NULL ORDER BY 1");
  for (; !T.Eof(); T.Next()) Tables.push_back(T.Fields(0).AsString());
  std::map<std::string, std::vector<std::string>> Rows;
  for (const std::string& Table : Tables) {
    // Each field is written as text, or "<null>" when null, so a null and an empty string differ.
    // The 0x1F separator keeps adjacent fields from merging. Sorting makes row order irrelevant,
    // and the map compares table by table.
    std::vector<std::string>& Out = Rows[Table];
    TQuery& Q = C->ExecuteQ("SELECT * FROM \"" + Table + "\"");
    for (; !Q.Eof(); Q.Next()) {
      std::string Row;
      for (unsigned I = 0; I < Q.FieldCount(); ++I)
        Row += (Q.Fields(I).IsNull() ? std::string("<null>") : Q.Fields(I).AsString()) + '\x1f';
      Out.push_back(Row);
    }
    std::sort(Out.begin(), Out.end());
  }
  return Rows;
}

// The nightly backup is what an operator restores after losing the catalogue: restored as the catalogue of a
// new data folder, it opens, is at the current schema version, and holds exactly the rows of the moment it
// was taken, the rows of every table.
TEST(BackupTimerTest, NightlyBackupRestoresIntoANewCatalogue) {
  TTempDir Dir, NewDir;
  const std::string Db = GetDatabaseFileName(Dir.Path(), {});
  fs::create_directories(fs::path(Db).parent_path());
  fs::copy_file(TemplateDatabase(), Db);
  std::atomic<bool> Night{false};
  // The clock reads 14:30 until Night is set, which is never in the backup hour. It then reads
  // 02:30, so the backup is named ..._0230.
  auto Clock = [&Night] { return TDateTime{2024, 5, 7, Night ? 2 : 14, 30, 0, 0}; };
  TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 20, Clock);
  ASSERT_TRUE(M.Init("NightlyServer", "sysdba", "")) << M.LastError();
  {
    auto C = Open("NightlyServer");
    for (int N = 1; N <= 3; ++N) {
      // N from 1 to 3 gives GUIDs ending 801 to 803. The hashes are 32 copies of 'B', 'C' and 'D'.
      // The non-ASCII subclip names must survive the backup and restore as well.
      const std::string Guid = "00000000-0000-0000-0000-00000000080" + std::to_string(N);
      const int64_t Clip =
          C->ExecuteQ("INSERT INTO CLIPS (GUID, SOURCEID, FILENAME, FILESIZE, DURATION, WIDTH, HEIGHT, "
                      "FRAMERATE, BITDEPTH, HASH) VALUES (?, 0, ?, 1000, 250, 720, 576, 25, 8, ?) RETURNING ID",
                      {Guid, "clip " + std::to_string(N), std::string(32, 'A' + N)})
              .Fields(0)
              .AsInt64();
      C->Execute("INSERT INTO SUBCLIPS (CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT, RECID) VALUES "
                 "(?, ?, ?, ?, 0, 249, ?)",
                 {std::to_string(Clip), Guid, Guid, "Überblick " + std::to_string(N), "R" + std::to_string(N)});
    }
  }
  // The rows are captured before Night is set, so they are exactly what the timer's backup must
  // hold.
  const auto AtBackup = AllRows("NightlyServer");
  ASSERT_GE(AtBackup.at("CLIPS").size(), 3u);

  Night = true;
  const std::string Backup = M.BackupFolder() + "Vidarc-07-05-2024_0230.gbk";
  // Up to 1000 × 10 ms, ten seconds, for the timer to notice the new hour and write the backup.
  for (int I = 0; I < 1000 && !fs::exists(Backup); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(Backup));
  // Work after the backup is not in it.
  Open("NightlyServer")->Execute("UPDATE CLIPS SET FILESIZE = 2000");

  const std::string Restored = GetDatabaseFileName(NewDir.Path(), {});
  fs::create_directories(fs::path(Restored).parent_path());
  TFbServices::NRestore(Backup, Restored);
  const size_t Mark = TLogCapture::Mark();
  // The restored file is opened by a fresh manager in a new data folder. The log must show it
  // already at the current version, with nothing left to upgrade.
  TDatabaseManager R(NewDir.Path(), Restored, SchemaLibrary(), 0);
  ASSERT_TRUE(R.Init("RestoredServer", "sysdba", "")) << R.LastError();
  EXPECT_TRUE(Contains(TLogCapture::Since(Mark),
                       "Current database schema version: " +
                           std::to_string(TDatabaseManager::CurrentSchemaVersion)));
  EXPECT_EQ(Open("RestoredServer")->ExecuteQ("SELECT SCHEMAVERSION FROM CONFIG").Fields(0).AsInt64(),
            TDatabaseManager::CurrentSchemaVersion);
  EXPECT_EQ(AllRows("RestoredServer"), AtBackup);
}

// ---- Upgrades from older versions

class UpgradeTest : public testing::TestWithParam<int> {};

TEST_P(UpgradeTest, ReachesVersion27ThroughTheRightSteps) {
  const int From = GetParam();
  TTempDir Dir;
  const std::string Db = GetDatabaseFileName(Dir.Path(), {});
  {
    TDatabaseManager Old(Dir.Path(), Db, SchemaLibrary(), 0);
    // CreateAtVersion builds a catalogue at the old version From. The manager is closed at the end
    // of the block, before the upgrade opens the file.
    ASSERT_TRUE(Old.CreateAtVersion("OldServer", From)) << Old.LastError();
    auto C = Open("OldServer");
    EXPECT_EQ(C->ExecuteQ("SELECT SCHEMAVERSION FROM CONFIG").Fields(0).AsInt64(), From);
  }
  const size_t Mark = TLogCapture::Mark();
  {
    TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 0);
    ASSERT_TRUE(M.Init("UpgradeServer", "sysdba", "")) << M.LastError();
    auto C = Open("UpgradeServer");
    EXPECT_EQ(C->ExecuteQ("SELECT SCHEMAVERSION FROM CONFIG").Fields(0).AsInt64(), 27);
    ExpectVersion27Schema(*C);
    // The upgrade keeps the existing users: the one built-in account, with none added.
    EXPECT_EQ(C->ExecuteQ("SELECT COUNT(*) FROM USERS").Fields(0).AsInt64(), 1);
  }
  const auto L = TLogCapture::Since(Mark);
  EXPECT_EQ(StepsRun(L), Range(From + 1, 27));  // 6 and 7 both go on with 8
  EXPECT_TRUE(
      Contains(L, "Upgrading database schema from version " + std::to_string(From) + " to version: 27"));
  EXPECT_TRUE(Contains(L, "  Upgrade to database schema version: 27: Success."));
  // The upgrade is preceded by exactly one backup in the data folder's backup folder.
  EXPECT_TRUE(Contains(L, "Backup completed."));
  size_t Backups = 0;
  for (const auto& E : fs::directory_iterator(Dir.Path() + "/database/backup"))
    Backups += E.path().extension() == ".gbk";
  EXPECT_EQ(Backups, 1u);
}

// 6 and 7 both expect steps 8 to 27, and 26 expects only step 27.
INSTANTIATE_TEST_SUITE_P(FromVersions, UpgradeTest, testing::Values(1, 6, 7, 24, 26));

// A current catalogue without the name index (one upgraded with small pages, restored with larger ones) gets
// it when it is opened.
TEST(NameIndexTest, IsBuiltWhenMissingAndThePagesAllow) {
  TTempDir Dir;
  const std::string Db = GetDatabaseFileName(Dir.Path(), {});
  {
    TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 0);
    ASSERT_TRUE(M.Init("NameIndexServer", "sysdba", "")) << M.LastError();
    // The index is dropped while the catalogue is current. The second Init, with no upgrade to do,
    // must rebuild it and log it.
    Open("NameIndexServer")->Execute("DROP INDEX IDX_SUBCLIPS4");
  }
  const size_t Mark = TLogCapture::Mark();
  TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 0);
  ASSERT_TRUE(M.Init("NameIndexServer", "sysdba", "")) << M.LastError();
  EXPECT_TRUE(Contains(TLogCapture::Since(Mark), "Creating the subclip name index: Success."));
  EXPECT_FALSE(Open("NameIndexServer")
                   ->ExecuteQ("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME='IDX_SUBCLIPS4'")
                   .Eof());
}

// Catalogues made before version 26 have 4 KiB pages, too small for a key of the name index: the upgrade
// still succeeds and builds the other indexes.
TEST(UpgradeSmallPagesTest, SkipsOnlyTheNameIndex) {
  TTempDir Dir;
  const std::string Db = GetDatabaseFileName(Dir.Path(), {});
  {
    TDatabaseManager Old(Dir.Path(), Db, SchemaLibrary(), 0);
    ASSERT_TRUE(Old.CreateAtVersion("SmallPageServer", 25, 4096)) << Old.LastError();
  }
  TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 0);
  ASSERT_TRUE(M.Init("SmallPageServer", "sysdba", "")) << M.LastError();
  auto C = Open("SmallPageServer");
  // The upgrade leaves the page size at 4096, the size the old catalogue was made with.
  EXPECT_EQ(C->ExecuteQ("SELECT MON$PAGE_SIZE FROM MON$DATABASE").Fields(0).AsInt64(), 4096);
  EXPECT_EQ(C->ExecuteQ("SELECT SCHEMAVERSION FROM CONFIG").Fields(0).AsInt64(), 27);
  std::vector<std::string> Indexes;
  TQuery& Q = C->ExecuteQ(
      "SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES WHERE RDB$INDEX_NAME STARTING WITH 'IDX_SUBCLIPS' ORDER "
      "BY 1");
  for (; !Q.Eof(); Q.Next()) Indexes.push_back(Q.Fields(0).AsString());
  // Every subclip index but IDX_SUBCLIPS4, the name index, is present after the upgrade.
  EXPECT_EQ(Indexes, (std::vector<std::string>{"IDX_SUBCLIPS", "IDX_SUBCLIPS1", "IDX_SUBCLIPS2",
                                               "IDX_SUBCLIPS3", "IDX_SUBCLIPS5"}));
}

TEST(UpgradeDataTest, ThumbnailFramesAreSetWhenVersion11IsReached) {
  TTempDir Dir;
  const std::string Db = GetDatabaseFileName(Dir.Path(), {});
  {
    TDatabaseManager Old(Dir.Path(), Db, SchemaLibrary(), 0);
    ASSERT_TRUE(Old.CreateAtVersion("V10Server", 10)) << Old.LastError();
    auto C = Open("V10Server");
    for (const char* Row :
         {"'00000000-0000-0000-0000-000000000001', 30", "'00000000-0000-0000-0000-000000000002', 100"})
      C->Execute(
          std::string("INSERT INTO CLIPS (GUID, DURATION, SOURCEID, FILENAME, FILESIZE, WIDTH, HEIGHT, "
                      "FRAMERATE, BITDEPTH) VALUES (") +
          Row + ", 0, 'f', 1, 1, 1, 25, 8)");
  }
  TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 0);
  ASSERT_TRUE(M.Init("V10Server", "sysdba", "")) << M.LastError();
  auto C = Open("V10Server");
  TQuery& Q = C->ExecuteQ("SELECT DURATION, THUMBFRAME FROM CLIPS ORDER BY DURATION");
  // Rows come back in duration order, so the clip of duration 30 comes first. Its THUMBFRAME must
  // be 15, and that of the clip of duration 100 must be 25.
  EXPECT_EQ(Q.Fields(1).AsInt64(), 15);
  Q.Next();
  EXPECT_EQ(Q.Fields(1).AsInt64(), 25);
  // The upgrade also sets CONFIG.CLIPCOUNT to the two clips already present.
  EXPECT_EQ(C->ExecuteQ("SELECT CLIPCOUNT FROM CONFIG").Fields(0).AsInt64(), 2);
}

// Sync servers entered before links could be encrypted go on over plain TCP, with nothing pinned.
TEST(UpgradeDataTest, SyncServersOfVersion26StayPlain) {
  TTempDir Dir;
  const std::string Db = GetDatabaseFileName(Dir.Path(), {});
  {
    TDatabaseManager Old(Dir.Path(), Db, SchemaLibrary(), 0);
    ASSERT_TRUE(Old.CreateAtVersion("V26Server", 26)) << Old.LastError();
    Open("V26Server")
        ->Execute(
            "INSERT INTO SYNCSERVERS (ID, \"NAME\", HOST, PORT, LOGIN, \"PASSWORD\", SKIPDELETED) VALUES "
            "(1, 'far', 'far.example', 9595, 'sync', 'D1', 1)");
  }
  TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 0);
  ASSERT_TRUE(M.Init("V26Server", "sysdba", "")) << M.LastError();
  auto C = Open("V26Server");
  TQuery& Q = C->ExecuteQ("SELECT HOST, PORT, SKIPDELETED, USETLS, TLSFINGERPRINT FROM SYNCSERVERS");
  ASSERT_FALSE(Q.Eof());
  EXPECT_EQ(Q.Fields(0).AsString(), "far.example");
  EXPECT_EQ(Q.Fields(1).AsInt64(), 9595);
  EXPECT_EQ(Q.Fields(2).AsInt64(), 1);
  // After the upgrade the existing entry has USETLS 0 and a null TLSFINGERPRINT, and its other
  // columns are unchanged.
  EXPECT_EQ(Q.Fields(3).AsInt64(), 0);
  EXPECT_TRUE(Q.Fields(4).IsNull());
  // A new entry that names neither is plain as well.
  C->Execute("INSERT INTO SYNCSERVERS (ID, \"NAME\", HOST, PORT, LOGIN) VALUES (2, 'near', 'h', 1, 's')");
  EXPECT_EQ(C->ExecuteQ("SELECT USETLS FROM SYNCSERVERS WHERE ID=2").Fields(0).AsInt64(), 0);
}

TEST(DatabaseManagerTest, WithoutTheSchemaLibraryNoDatabaseIsLeftBehind) {
  TTempDir Dir;
  const size_t Mark = TLogCapture::Mark();
  TDatabaseManager M(Dir.Path(), GetDatabaseFileName(Dir.Path(), {}), Dir.File("missing.so"), 0);
  // With the library missing, Init fails and logs "Creating new database structure: Failed ("
  // followed by a reason. It must remove the database file it began.
  EXPECT_FALSE(M.Init("NoSchema", "sysdba", ""));
  const auto L = TLogCapture::Since(Mark);
  EXPECT_TRUE(std::any_of(L.begin(), L.end(), [](const std::string& S) {
    return S.rfind("Creating new database structure: Failed (", 0) == 0;
  }));
  EXPECT_FALSE(fs::exists(GetDatabaseFileName(Dir.Path(), {})));
}

TEST(DatabaseManagerTest, UnreadableDatabaseFileFailsInit) {
  TTempDir Dir;
  const std::string Db = GetDatabaseFileName(Dir.Path(), {});
  fs::create_directories(fs::path(Db).parent_path());
  // 8192 bytes of 'z' sit where the database file is expected, so there is a file that is not a
  // database.
  ASSERT_TRUE(WriteWholeFile(Db, std::string(8192, 'z')));
  TDatabaseManager M(Dir.Path(), Db, SchemaLibrary(), 0);
  EXPECT_FALSE(M.Init("Garbage", "sysdba", ""));
  // Init fails with a non-empty error and leaves the file's bytes exactly as they were.
  EXPECT_FALSE(M.LastError().empty());
  EXPECT_EQ(ReadWholeFile(Db), std::string(8192, 'z'));  // someone else's file is left alone
}

}  // namespace
