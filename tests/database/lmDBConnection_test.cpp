// The statement builder's texts, and connections running them against a real embedded database.
#include "lmDBConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "lmvTestSupport.h"

namespace {

// Walks the bound statement along the literal one: every marker must stand where the literal text has the
// value, quoted (or, for a number the builder formatted, unquoted), and everything else must be the same.
::testing::AssertionResult SameStatement(const TSqlStatement& S, const std::string& Literal) {
  // L is the read position in Literal and Next is the next unused value. Take Text "ID=?", Params
  // {"9"} and Literal "ID=9". At L=3 the quoted "'9'" does not match, but "9" looks numeric and
  // does, so L becomes 4. At the end Next==1 and L==4, so the statements agree.
  size_t L = 0, Next = 0;
  for (char C : S.Text) {
    // A '?' found after every value has been used is compared as an ordinary character.
    if (C == '?' && Next < S.Params.size()) {
      const std::string& V = S.Params[Next++];
      // Quoting with the builder's own rule makes a value such as O'Neil match the doubled
      // 'O''Neil' form of the literal text.
      const std::string Quoted = TQueryBuilder::QuotedStr(V);
      if (Literal.compare(L, Quoted.size(), Quoted) == 0)
        L += Quoted.size();
      else if (!V.empty() && V.find_first_not_of("0123456789-+.E") == std::string::npos &&
               Literal.compare(L, V.size(), V) == 0)
        L += V.size();
      else
        return ::testing::AssertionFailure() << "value " << V << " not at " << Literal.substr(L);
    } else if (L >= Literal.size() || Literal[L++] != C) {
      return ::testing::AssertionFailure() << "texts part at " << S.Text;
    }
  }
  // Unused values or literal text left over after the walk mean the bound statement says less than
  // the literal one.
  if (Next != S.Params.size() || L != Literal.size())
    return ::testing::AssertionFailure() << "lengths differ";
  return ::testing::AssertionSuccess();
}

// Each case is a builder script with its expected literal text. Name also becomes the generated
// test name.
struct TBuilderCase {
  const char* Name;
  std::function<std::string(TQueryBuilder&)> Build;  // fills the builder, returns the text to compare
  const char* Expected;
};

// The default mode is Postgres, as ResetKeepsModeAndCaseSensitivity checks. That is why every text
// case starts from a builder switched to Firebird.
TQueryBuilder Firebird() {
  TQueryBuilder B;
  B.SetSQLMode(sqlmFirebird);
  return B;
}

// The expected texts reproduce the builder's spacing exactly, doubled and trailing blanks
// included. Any change to how the builder joins its parts shows up here first.
const TBuilderCase BuilderCases[] = {
    {"SelectWithIntegerConditionAndOrder",
     [](TQueryBuilder& B) {
       B.AddFrom("users");
       B.AddWhere("deleted", 0);
       B.SetOrderBy("name");
       return B.SelectStr();
     },
     "SELECT * FROM users WHERE deleted=0 ORDER BY name"},
    {"FirstSkipAndPattern",
     [](TQueryBuilder& B) {
       // In Firebird mode the row limit and offset are written as FIRST and SKIP right after
       // SELECT.
       B.SetLimit(10);
       B.SetSkip(20);
       B.AddFrom("SUBCLIPS");
       // The first pattern condition gets no AND in front, even with bfAnd, because nothing
       // precedes it.
       B.AddContains("SUBCLIPS.NAME", "abc", bfAnd);
       return B.SelectStr();
     },
     "SELECT  FIRST 10  SKIP 20 * FROM SUBCLIPS WHERE   LOWER(SUBCLIPS.NAME)  LIKE  LOWER('%abc%')  "},
    {"InsertOfTheBuiltInRole",
     [](TQueryBuilder& B) {
       B.SetInto("roles");
       B.AddInsert("NAME", "Administrators");
       // qfNoQuote writes the 1 bare, while the text values of the same insert are quoted.
       B.AddInsert("ADMIN", 1, qfNoQuote);
       B.AddInsert("DELETE", 1, qfNoQuote);
       B.AddInsert("TRIM", 1, qfNoQuote);
       B.AddInsert("SYNC", 1, qfNoQuote);
       B.AddInsert("DESCRIPTION", "Built-in administrator role");
       return B.InsertStr();
     },
     "INSERT INTO roles (\"NAME\",\"ADMIN\",\"DELETE\",\"TRIM\",\"SYNC\",\"DESCRIPTION\") VALUES "
     "('Administrators',1,1,1,1,'Built-in administrator role')"},
    {"LimitZeroAndNegativeSkipWriteNothing",
     [](TQueryBuilder& B) {
       // A limit of 0 and a negative skip both write nothing, so the statement reads as if neither
       // were set.
       B.SetLimit(0);
       B.SetSkip(-5);
       B.AddFrom("CLIPS");
       return B.SelectStr();
     },
     "SELECT * FROM CLIPS"},
    {"SingleQuoteIsDoubled",
     [](TQueryBuilder& B) {
       B.AddFrom("USERS");
       B.AddWhere("NAME", "O'Neil");
       return B.SelectStr();
     },
     "SELECT * FROM USERS WHERE NAME='O''Neil'"},
    {"PercentInPatternIsDoubled",
     [](TQueryBuilder& B) {
       B.AddFrom("SUBCLIPS");
       B.AddWhere("SDELETED", 0);
       // The value is wrapped in % and a % inside it is doubled, so "50%" becomes '%50%%%'.
       B.AddContains("NAME", "50%", bfAnd);
       return B.SelectStr();
     },
     "SELECT * FROM SUBCLIPS WHERE SDELETED=0  AND   LOWER(NAME)  LIKE  LOWER('%50%%%')  "},
    {"CaseSensitivePatternHasNoLower",
     [](TQueryBuilder& B) {
       // Case-sensitive matching drops the LOWER() on both sides of LIKE.
       B.SetCaseSensitive(true);
       B.AddFrom("SUBCLIPS");
       B.AddContains("NAME", "Ab", bfOr);
       return B.SelectStr();
     },
     "SELECT * FROM SUBCLIPS WHERE  NAME LIKE '%Ab%' "},
    {"InsertedIntegerIsQuoted",
     [](TQueryBuilder& B) {
       B.SetInto("USERROLES");
       // Without qfNoQuote both int and int64 values are quoted in an insert ('1'). The engine
       // converts them to the column's type.
       B.AddInsert("USERID", 1);
       B.AddInsert("ROLEID", int64_t{1});
       return B.InsertStr();
     },
     "INSERT INTO USERROLES (\"USERID\",\"ROLEID\") VALUES ('1','1')"},
    {"ResetDropsAliases",
     [](TQueryBuilder& B) {
       // The alias CID set here must not survive Reset. The expected text has the bare field.
       B.AddField("CLIPS.ID", "CID");
       B.AddFrom("CLIPS");
       (void)B.SelectStr();
       B.Reset();
       B.AddField("CLIPS.ID");
       B.AddFrom("CLIPS");
       return B.SelectStr();
     },
     "SELECT CLIPS.ID FROM CLIPS"},
    {"DeleteIgnoresGreaterThan",
     [](TQueryBuilder& B) {
       // As the expected text shows, DeleteStr writes each condition as column='value'. The
       // comparison and is-null flags given here do not appear in it.
       B.SetInto("CLIPS");
       B.AddWhere("ID", "5", qfGreaterThan);
       B.AddWhere("HASH", "", qfIsNull);
       return B.DeleteStr();
     },
     "DELETE FROM CLIPS WHERE ID='5' AND HASH=''"},
    {"PostgresDropsSkipAndPutsLimitLast",
     [](TQueryBuilder& B) {
       // In Postgres mode SKIP is dropped, the pattern becomes ILIKE without LOWER, and LIMIT
       // follows ORDER BY. The appended text comes last of all.
       B.SetSQLMode(sqlmPostgres);
       B.SetLimit(5);
       B.SetSkip(10);
       B.AddFrom("clips");
       B.AddContains("name", "x", bfAnd);
       B.SetOrderBy("id");
       B.Append("FOR UPDATE");
       return B.SelectStr();
     },
     "SELECT * FROM clips WHERE  name ILIKE '%x%'  ORDER BY id LIMIT 5 FOR UPDATE"},
    {"BracketedConditionGroup",
     [](TQueryBuilder& B) {
       B.AddFrom("SUBCLIPS");
       B.AddWhere("SDELETED", 0);
       // For AddWhere an entry's flag picks the joiner written after it. "(" with qfNoAndOrClause
       // joins nothing to NAME. NAME with qfOr puts OR before RECID, and RECID with
       // qfNoAndOrClause joins nothing to ")".
       B.AddWhere("(", "", qfNoAndOrClause);
       B.AddWhere("NAME", "x", qfOr);
       B.AddWhere("RECID", "x", qfNoAndOrClause);
       B.AddWhere(")", "");
       return B.SelectStr();
     },
     "SELECT * FROM SUBCLIPS WHERE SDELETED=0 AND (NAME='x' OR RECID='x')"},
    {"BracketedPatternGroup",
     [](TQueryBuilder& B) {
       B.AddFrom("SUBCLIPS");
       // For AddContains the flag picks the joiner written before the entry, unlike AddWhere. Here
       // RECID's bfOr yields the OR, and bfIgnore on NAME and ")" yields none.
       B.AddContains("(", "", bfAnd);
       B.AddContains("NAME", "a", bfIgnore);
       B.AddContains("RECID", "a", bfOr);
       B.AddContains(")", "", bfIgnore);
       return B.SelectStr();
     },
     "SELECT * FROM SUBCLIPS WHERE (  LOWER(NAME)  LIKE  LOWER('%a%')   OR   LOWER(RECID)  LIKE  "
     "LOWER('%a%')  )"},
    {"ComparisonOperatorsAndIsNull",
     [](TQueryBuilder& B) {
       B.AddFrom("CLIPS");
       // In a where clause, numbers are written unquoted with the chosen operator. A column text
       // with an empty value, such as "DURATION > 10", is written as it stands.
       B.AddWhere("ID", int64_t{4}, qfGreaterThan);
       B.AddWhere("ID", 9, qfSmallerThan);
       B.AddWhereNot("NAME", "a");
       B.AddWhere("EXPIRES", "", qfIsNull);
       B.AddWhere("DURATION > 10", "");
       return B.SelectStr();
     },
     "SELECT * FROM CLIPS WHERE ID>4 AND ID<9 AND NAME!='a' AND EXPIRES is null AND DURATION > 10"},
    {"FieldsAliasesJoinsGroupBy",
     [](TQueryBuilder& B) {
       // AutoGenGroupBy lists every field without its alias, the aggregate included. The second
       // field keeps its leading blanks in the select list but not in GROUP BY.
       B.AddField("CLIPS.ID", "SEARCHCLIPID");
       B.AddField("  COUNT(SUBCLIPS.ID) AS N");
       B.AddFrom("CLIPS");
       B.InnerJoin("SUBCLIPS", "SUBCLIPS.CLIPID", "CLIPS.ID");
       B.LeftJoin("SOURCES", "SOURCES.ID", "CLIPS.SOURCEID");
       B.AutoGenGroupBy();
       return B.SelectStr();
     },
     "SELECT CLIPS.ID AS SEARCHCLIPID,  COUNT(SUBCLIPS.ID) AS N FROM CLIPS INNER JOIN SUBCLIPS ON "
     "SUBCLIPS.CLIPID=CLIPS.ID  LEFT JOIN SOURCES ON SOURCES.ID=CLIPS.SOURCEID  GROUP BY "
     "CLIPS.ID,COUNT(SUBCLIPS.ID)"},
    {"UpdateWithOrConditionAndAppend",
     [](TQueryBuilder& B) {
       B.SetInto("SUBCLIPS");
       B.AddInsert("NAME", "n");
       B.AddInsert("SDELETED", 1, qfNoQuote);
       // UpdateStr turns the insert list into SET pairs. The qfOr on ID puts OR before the next
       // condition, and the appended text ends the statement.
       B.AddWhere("ID", "1", qfOr);
       B.AddWhereNot("GUID", "g");
       B.Append("RETURNING ID");
       return B.UpdateStr();
     },
     "UPDATE SUBCLIPS SET \"NAME\"='n',\"SDELETED\"=1 WHERE ID='1' OR GUID!='g' RETURNING ID"},
    {"UpdateOrInsertMatching",
     [](TQueryBuilder& B) {
       B.SetInto("SYNCINFO");
       B.AddInsert("SERVERGUID", "G");
       B.AddInsert("SYNCID", int64_t{7}, qfNoQuote);
       // The matching column names the key UPDATE OR INSERT decides on.
       B.AddMatching("SERVERGUID");
       return B.UpdateOrInsertStr();
     },
     "UPDATE OR INSERT INTO SYNCINFO (\"SERVERGUID\",\"SYNCID\") VALUES ('G',7) MATCHING (SERVERGUID)"},
    {"ValueInsideASubquery",
     [](TQueryBuilder& B) {
       B.AddFrom("CLIPS");
       // The ? markers inside the expression are filled, in order, with the listed values, quoted
       // and with quotes doubled.
       B.AddWhereExpr("PROJECTID", "(SELECT ID FROM PROJECTS WHERE PROJECT=? OR PROJECT=?)", {"O'Neil", "b"});
       B.AddWhere("DELETED", 0);
       return B.SelectStr();
     },
     "SELECT * FROM CLIPS WHERE PROJECTID=(SELECT ID FROM PROJECTS WHERE PROJECT='O''Neil' OR PROJECT='b') "
     "AND "
     "DELETED=0"},
    {"FloatsAndDateTimes",
     [](TQueryBuilder& B) {
       B.AddFrom("SUBCLIPS");
       // A float without qfNoQuote is quoted ('2.5'). 1.5e-10f with qfNoQuote shows the float's
       // widened value to 15 digits, 1.49999998533268E-10. The date-time drops its 999
       // milliseconds.
       B.AddWhere("DURSECS", 2.5f, qfGreaterThan);
       B.AddWhere("DURSECS", 1.5e-10f, {qfSmallerThan, qfNoQuote});
       B.AddWhereDateTime("SADDED", TDateTime{2024, 3, 7, 9, 5, 1, 999}, qfGreaterThan);
       return B.SelectStr();
     },
     "SELECT * FROM SUBCLIPS WHERE DURSECS>'2.5' AND DURSECS<1.49999998533268E-10 AND SADDED>'2024-03-07 "
     "09:05:01'"},
    {"InsertBoolFloatDateTime",
     [](TQueryBuilder& B) {
       B.SetInto("T");
       B.AddInsert("B", true, qfNoQuote);
       // 0.1f is not exactly representable, so its text is '0.100000001490116'. 1e20f likewise
       // becomes 1.00000002004088E20.
       B.AddInsert("F", 0.1f);
       B.AddInsert("BIG", 1e20f, qfNoQuote);
       B.AddInsertDateTime("D", TDateTime{1999, 12, 31, 23, 59, 58, 0});
       return B.InsertStr();
     },
     "INSERT INTO T (\"B\",\"F\",\"BIG\",\"D\") VALUES "
     "(true,'0.100000001490116',1.00000002004088E20,'1999-12-31 "
     "23:59:58')"},
};

class QueryBuilderTextTest : public testing::TestWithParam<TBuilderCase> {};

// Each case gets a fresh Firebird builder, so no state carries over between cases.
TEST_P(QueryBuilderTextTest, WritesTheExpectedText) {
  TQueryBuilder B = Firebird();
  EXPECT_EQ(GetParam().Build(B), GetParam().Expected);
}

// The bound form, with the values put back, is the literal form: both are built from the same parts.
TEST_P(QueryBuilderTextTest, BoundFormMeansTheSameStatement) {
  TQueryBuilder B = Firebird();
  const std::string Literal = GetParam().Build(B);
  TSqlStatement S;
  // The statement kind comes from the literal's first word. "UPDATE OR" must be tested before
  // "UPDATE", whose prefix matches both.
  if (Literal.rfind("SELECT", 0) == 0)
    S = B.SelectStatement();
  else if (Literal.rfind("INSERT", 0) == 0)
    S = B.InsertStatement();
  else if (Literal.rfind("UPDATE OR", 0) == 0)
    S = B.UpdateOrInsertStatement();
  else if (Literal.rfind("UPDATE", 0) == 0)
    S = B.UpdateStatement();
  else
    S = B.DeleteStatement();
  EXPECT_TRUE(SameStatement(S, Literal));
  // No single quote may be left in the bound text: every quoted value must have become a
  // parameter.
  EXPECT_EQ(S.Text.find('\''), std::string::npos) << "a value stayed in the text: " << S.Text;
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryBuilderTextTest, testing::ValuesIn(BuilderCases),
                         [](const testing::TestParamInfo<TBuilderCase>& Info) { return Info.param.Name; });

TEST(QueryBuilderTest, ResetKeepsModeAndCaseSensitivity) {
  TQueryBuilder B;
  // A new builder starts in Postgres mode.
  EXPECT_EQ(B.SQLMode(), sqlmPostgres);
  B.SetSQLMode(sqlmFirebird);
  B.SetCaseSensitive(true);
  B.AddFrom("X");
  B.SetLimit(3);
  B.Append("A");
  // Reset clears the table, limit and appended text but keeps the mode and case sensitivity. The
  // SELECT below therefore has no FIRST and no trailing "A".
  B.Reset();
  EXPECT_EQ(B.SQLMode(), sqlmFirebird);
  EXPECT_TRUE(B.CaseSensitive());
  B.AddFrom("Y");
  EXPECT_EQ(B.SelectStr(), "SELECT * FROM Y");
}

// Numbers are bound even where the literal text shows them unquoted; unquoted text is SQL and stays.
TEST(QueryBuilderTest, NumbersAreBoundAndUnquotedTextStaysInTheStatement) {
  TQueryBuilder B = Firebird();
  B.SetInto("SUBCLIPS");
  // A number is bound even with qfNoQuote, as "5" and "0.5" in Params show.
  B.AddInsert("INPOINT", 5, qfNoQuote);
  // Unquoted text is SQL, not a value. NULL and the subquery stay in the statement and take no
  // parameter.
  B.AddInsert("RECID", "NULL", qfNoQuote);
  B.AddInsert("VOLUME", 0.5f, qfNoQuote);
  B.AddWhere("ID", int64_t{9});
  B.AddWhere("CLIPID", "(SELECT 1 FROM RDB$DATABASE)", qfNoQuote);
  const TSqlStatement S = B.UpdateStatement();
  EXPECT_EQ(S.Text,
            "UPDATE SUBCLIPS SET \"INPOINT\"=?,\"RECID\"=NULL,\"VOLUME\"=? WHERE ID=? AND "
            "CLIPID=(SELECT 1 FROM RDB$DATABASE)");
  EXPECT_EQ(S.Params, (TSqlParams{"5", "0.5", "9"}));
  EXPECT_EQ(B.UpdateStr(),
            "UPDATE SUBCLIPS SET \"INPOINT\"=5,\"RECID\"=NULL,\"VOLUME\"=0.5 WHERE ID=9 AND "
            "CLIPID=(SELECT 1 FROM RDB$DATABASE)");
}

TEST(QueryBuilderTest, FlagsAreTheDocumentedBits) {
  // qfNoQuote is bit value 1, and the other six flags together give 126.
  EXPECT_EQ(TQueryFlags(qfNoQuote).Bits(), 1);
  EXPECT_EQ((TQueryFlags{qfNot, qfOr, qfGreaterThan, qfSmallerThan, qfIsNull, qfNoAndOrClause}).Bits(), 126);
}

TEST(QueryBuilderTest, FloatTextUsesTheClassicGeneralForm) {
  // Float text keeps whole numbers without a fraction. 0.00002f prints its widened value in plain
  // notation, and 123456789012.0f prints as the float rounds it, 123456790528.
  EXPECT_EQ(TQueryBuilder::FloatText(0), "0");
  EXPECT_EQ(TQueryBuilder::FloatText(-3), "-3");
  EXPECT_EQ(TQueryBuilder::FloatText(0.5f), "0.5");
  EXPECT_EQ(TQueryBuilder::FloatText(0.00002f), "0.0000199999994947575");
  EXPECT_EQ(TQueryBuilder::FloatText(123456789012.0f), "123456790528");
}

// ---- Against the engine

// One database for the whole suite: creating one costs a noticeable fraction of a second.
class ConnectionTest : public testing::Test {
 protected:
  // Builds one database with the tables, generators and selectable procedure every test uses. The
  // creating connection is closed at the end of the inner block, before the definition is
  // registered.
  static void SetUpTestSuite() {
    Dir = new TTempDir();
    const std::string Db = Dir->File("conn.fdb");
    {
      auto Att = TFbAttachment::Create(Db);
      TConnection C(std::move(Att));
      for (const char* Ddl : {"CREATE TABLE PEOPLE (ID BIGINT NOT NULL PRIMARY KEY, NAME VARCHAR(100) "
                              "CHARACTER SET UTF8 COLLATE "
                              "UNICODE_CI, NOTE BLOB SUB_TYPE 1, GUID CHAR(36) CHARACTER SET OCTETS, AGE "
                              "SMALLINT, SCORE INTEGER, "
                              "RATIO DOUBLE PRECISION, DURSECS FLOAT, BORN TIMESTAMP)",
                              "CREATE GENERATOR PEOPLE_ID_GEN", "CREATE GENERATOR GEN_UNUSED",
                              "CREATE TABLE NAMES (NAME VARCHAR(200) CHARACTER SET UTF8 NOT NULL COLLATE "
                              "UNICODE_CI, ID INTEGER)",
                              "CREATE PROCEDURE GETNAMEID (NAME VARCHAR(200) CHARACTER SET UTF8 COLLATE "
                              "UNICODE_CI) RETURNS (ID "
                              "INTEGER) AS BEGIN SELECT ID FROM NAMES WHERE NAME = :NAME INTO :ID; IF (ID IS "
                              "NULL) THEN BEGIN ID = "
                              "(SELECT COUNT(*) + 1 FROM NAMES); INSERT INTO NAMES (NAME, ID) VALUES (:NAME, "
                              ":ID); END SUSPEND; END"})
        C.Execute(Ddl);
    }
    // Later tests reach the database through GetConnection() with no name.
    // UnknownDefinitionGivesNoConnection shows that removing this definition makes that call fail
    // with an error naming VIDARCSERVER.
    TConnectionManager::Instance().AddConnectionDef("VIDARCSERVER", {Db});
  }
  static void TearDownTestSuite() {
    TConnectionManager::Instance().RemoveConnectionDef("VIDARCSERVER");
    delete Dir;
    Dir = nullptr;
  }
  // Tables are emptied before each test so counts start at zero. Generators are not reset, so
  // sequence values keep rising across tests.
  void SetUp() override {
    auto C = Connect();
    C->Execute("DELETE FROM PEOPLE");
    C->Execute("DELETE FROM NAMES");
  }
  // A failed connect is recorded as a test failure, but the null pointer is still returned, and
  // callers dereference it.
  static std::unique_ptr<TConnection> Connect() {
    auto C = TConnectionManager::GetConnection();
    if (!C) ADD_FAILURE() << TConnectionManager::LastConnectError();
    return C;
  }
  // Where is pasted into the SQL text, so only fixed conditions from these tests belong there.
  static int64_t Count(TConnection& C, const std::string& Where = "1=1") {
    return C.ExecuteQ("SELECT COUNT(*) FROM PEOPLE WHERE " + Where).Fields(0).AsInt64();
  }
  static void InsertPerson(TConnection& C, int64_t Id, const std::string& Name) {
    C.QBuilder().SetInto("PEOPLE");
    C.QBuilder().AddInsert("ID", Id);
    C.QBuilder().AddInsert("NAME", Name);
    // ASSERT_TRUE here leaves only this helper, so the calling test goes on after a failed insert.
    ASSERT_TRUE(C.ExecInsert());
  }
  static TTempDir* Dir;
};
TTempDir* ConnectionTest::Dir = nullptr;

TEST_F(ConnectionTest, TypedColumnsComeBackAsStored) {
  auto C = Connect();
  const std::string LongNote(100000, 'n');
  // 9000000000 exceeds 32 bits, which checks that BIGINT is read as 64-bit. The 100000-character
  // note checks that a long text blob is read back whole.
  C->Execute(
      "INSERT INTO PEOPLE (ID, NAME, NOTE, GUID, AGE, SCORE, RATIO, DURSECS, BORN) VALUES "
      "(?,?,?,?,?,?,?,?,?)",
      {"9000000000", "Zo\xc3\xab \xe2\x82\xac", LongNote, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "-12", "42",
       "0.25", "2.5", "2024-02-29 23:59:58.123"});
  C->Execute("INSERT INTO PEOPLE (ID) VALUES (1)");
  // The newest ID comes first, so the fully filled row is read before the row holding only ID 1.
  TQuery& Q = C->ExecuteQ("SELECT * FROM PEOPLE ORDER BY ID DESC");
  ASSERT_FALSE(Q.Eof());
  // Column names are matched regardless of letter case ("id").
  EXPECT_EQ(Q.FieldByName("id").AsInt64(), 9000000000);
  EXPECT_EQ(Q.FieldByName("NAME").AsString(), "Zo\xc3\xab \xe2\x82\xac");
  EXPECT_EQ(Q.FieldByName("NOTE").AsString(), LongNote);
  EXPECT_EQ(Q.FieldByName("GUID").AsString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(Q.FieldByName("AGE").AsInteger(), -12);
  EXPECT_EQ(Q.FieldByName("SCORE").AsString(), "42");
  EXPECT_DOUBLE_EQ(Q.FieldByName("RATIO").AsFloat(), 0.25);
  EXPECT_DOUBLE_EQ(Q.FieldByName("DURSECS").AsFloat(), 2.5);
  EXPECT_EQ(Q.FieldByName("BORN").AsDateTime(), (TDateTime{2024, 2, 29, 23, 59, 58, 123}));
  // As text the timestamp drops its milliseconds, while AsDateTime keeps 123.
  EXPECT_EQ(Q.FieldByName("BORN").AsString(), "2024-02-29 23:59:58");
  EXPECT_FALSE(Q.FieldByName("AGE").IsNull());
  Q.Next();
  ASSERT_FALSE(Q.Eof());
  EXPECT_EQ(Q.FieldByName("ID").AsInt64(), 1);
  // The nulls of the second row read as empty text, a default TDateTime and 0.
  EXPECT_TRUE(Q.FieldByName("NAME").IsNull());
  EXPECT_EQ(Q.FieldByName("NAME").AsString(), "");
  EXPECT_EQ(Q.FieldByName("BORN").AsDateTime(), TDateTime{});
  EXPECT_EQ(Q.FieldByName("SCORE").AsInt64(), 0);
  Q.Next();
  EXPECT_TRUE(Q.Eof());
  EXPECT_THROW(Q.FieldByName("NOSUCHCOLUMN"), EDatabaseError);
}

// Quotes, pattern characters and statement fragments are data on every path of the builder.
TEST_F(ConnectionTest, HostileValuesAreStoredAndFoundUnchanged) {
  // Each case pairs a stored name with a part searched for by pattern. There is a quote, an
  // injection attempt, a '?' that must not act as a marker, and accented UTF-8.
  const std::pair<std::string, std::string> Cases[] = {{"O'Neil", "'N"},
                                                       {"%x'; DROP TABLE PEOPLE; --", "x'; DROP"},
                                                       {"a?b", "?"},
                                                       {"\xc3\x84rger \xc3\xa9t\xc3\xa9", "\xc3\xa9t"}};
  for (const auto& [Value, Part] : Cases) {
    SCOPED_TRACE(Value);
    auto C = Connect();
    // The loop runs in one test, so each case clears what the previous one left.
    C->Execute("DELETE FROM PEOPLE");
    InsertPerson(*C, 1, Value);

    // Each successful Exec leaves the builder empty. That is why every block starts again with
    // AddFrom or SetInto.
    auto& B = C->QBuilder();
    B.AddFrom("PEOPLE");
    B.AddWhere("NAME", Value);
    TQuery& ByEquality = C->ExecSelect();
    ASSERT_FALSE(ByEquality.Eof());
    EXPECT_EQ(ByEquality.FieldByName("NAME").AsString(), Value);

    B.AddFrom("PEOPLE");
    B.AddContains("PEOPLE.NAME", Part, bfAnd);
    TQuery& ByPattern = C->ExecSelect();
    ASSERT_FALSE(ByPattern.Eof());
    EXPECT_EQ(ByPattern.FieldByName("ID").AsInt64(), 1);

    B.AddFrom("PEOPLE");
    B.AddWhereNot("NAME", Value);
    EXPECT_TRUE(C->ExecSelect().Eof());

    B.AddFrom("PEOPLE");
    B.AddWhereExpr("ID", "(SELECT MIN(ID) FROM PEOPLE WHERE NAME=?)", {Value});
    EXPECT_FALSE(C->ExecSelect().Eof());

    B.SetInto("PEOPLE");
    B.AddInsert("NAME", Value + Value);
    B.AddWhere("NAME", Value);
    EXPECT_TRUE(C->ExecUpdate());

    // ID 2 does not exist yet, so this inserts a second row with Value. The final delete removes
    // it, leaving row 1 (Value+Value), hence the count of 1.
    B.SetInto("PEOPLE");
    B.AddInsert("ID", 2);
    B.AddInsert("NAME", Value);
    B.AddMatching("ID");
    EXPECT_TRUE(C->ExecUpdateOrInsert());

    EXPECT_EQ(C->ExecuteQ("SELECT NAME FROM PEOPLE WHERE ID=1").Fields(0).AsString(), Value + Value);
    B.SetInto("PEOPLE");
    B.AddWhere("NAME", Value);
    EXPECT_TRUE(C->ExecDelete());
    EXPECT_EQ(Count(*C), 1);
  }
}

TEST_F(ConnectionTest, QuotedNumbersTimesAndGuidsAreConvertedByTheEngine) {
  auto C = Connect();
  auto& B = C->QBuilder();
  B.SetInto("PEOPLE");
  // The values reach the engine as text: '5' for ID, and so on. The engine must convert each to
  // its column's type for the select below to match.
  B.AddInsert("ID", 5);  // quoted
  B.AddInsert("AGE", 7);
  B.AddInsert("DURSECS", 1.25f);
  B.AddInsert("GUID", "00000000-0000-0000-0000-000000000001");
  B.AddInsertDateTime("BORN", TDateTime{2001, 2, 3, 4, 5, 6, 0});
  ASSERT_TRUE(C->ExecInsert());
  B.AddFrom("PEOPLE");
  B.AddWhere("GUID", "00000000-0000-0000-0000-000000000001");
  B.AddWhere("AGE", "7");
  B.AddWhere("DURSECS", 1.0f, qfGreaterThan);
  // BORN one second earlier with qfGreaterThan must still find the row stored at 04:05:06.
  B.AddWhereDateTime("BORN", TDateTime{2001, 2, 3, 4, 5, 5, 0}, qfGreaterThan);
  TQuery& Q = C->ExecSelect();
  ASSERT_FALSE(Q.Eof());
  EXPECT_EQ(Q.FieldByName("ID").AsInt64(), 5);
}

TEST_F(ConnectionTest, PatternMatchIgnoresCaseOfAccentedLetters) {
  auto C = Connect();
  // Finding ÄRGER by ärg depends on LOWER and the UNICODE_CI collation both handling non-ASCII
  // letters.
  InsertPerson(*C, 1, "\xc3\x84RGER");  // ÄRGER
  auto& B = C->QBuilder();
  B.AddFrom("PEOPLE");
  B.AddContains("NAME", "\xc3\xa4rg", bfAnd);  // ärg
  EXPECT_FALSE(C->ExecSelect().Eof());
}

TEST_F(ConnectionTest, ExecuteCountsAffectedRows) {
  auto C = Connect();
  for (int I = 1; I <= 3; ++I) InsertPerson(*C, I, "p");
  // IDs 2 and 3 exceed 1, so two rows change. Execute returns that count.
  EXPECT_EQ(C->Execute("UPDATE PEOPLE SET AGE=1 WHERE ID>?", {"1"}), 2);
  EXPECT_EQ(C->Execute("DELETE FROM PEOPLE WHERE ID=99"), 0);
  auto& B = C->QBuilder();
  B.SetInto("PEOPLE");
  B.AddWhere("ID", "99");
  // A delete that matches no row reports false.
  EXPECT_FALSE(C->ExecDelete());
}

TEST_F(ConnectionTest, FailedStatementKeepsTheBuilderAndCarriesTheEngineMessage) {
  auto C = Connect();
  auto& B = C->QBuilder();
  // A failed statement must not clear the builder, so the text can still be read after the error.
  B.AddFrom("NOSUCHTABLE");
  try {
    C->ExecSelect();
    FAIL() << "no error";
  } catch (const EDatabaseError& E) {
    // The engine's own message, naming the unknown table, is carried in the exception.
    EXPECT_NE(std::string(E.what()).find("Table unknown"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("NOSUCHTABLE"), std::string::npos) << E.what();
  }
  EXPECT_EQ(B.SelectStr(), "SELECT * FROM NOSUCHTABLE");
  // The connection stays usable.
  EXPECT_EQ(Count(*C), 0);
}

TEST_F(ConnectionTest, RollbackUndoesAndAnUncommittedTransactionDiesWithItsConnection) {
  {
    auto C = Connect();
    // The rolled-back insert leaves no row.
    C->BeginTrans();
    InsertPerson(*C, 1, "a");
    C->Rollback();
    EXPECT_EQ(Count(*C), 0);
    C->BeginTrans();
    // This transaction is never committed. When the connection is destroyed at the end of the
    // block, row 2 must be gone for the next connection.
    InsertPerson(*C, 2, "b");
  }
  auto C = Connect();
  EXPECT_EQ(Count(*C), 0);
  C->BeginTrans();
  InsertPerson(*C, 3, "c");
  // Only the committed row 3 is counted.
  C->Commit();
  EXPECT_FALSE(C->InTransaction());
  EXPECT_EQ(Count(*C), 1);
}

// Caches of query results are keyed on the count of writing commits: reads on a read-only connection must
// leave it alone, every committed change must move it, and a read-only connection must not be able to write.
TEST_F(ConnectionTest, ReadOnlyConnectionsReadWithoutCountingAndCannotWrite) {
  auto Writer = Connect();
  auto Reader = Connect();
  Reader->SetReadOnly(true);
  // WriteCommits counts writing commits across all connections. It is read before and after to
  // prove reads leave it unchanged.
  const uint64_t Before = TFbTransaction::WriteCommits();
  EXPECT_EQ(Count(*Reader), 0);
  Reader->BeginTrans();
  EXPECT_EQ(Count(*Reader), 0);
  // Switching a connection out of read-only inside an open transaction throws.
  EXPECT_THROW(Reader->SetReadOnly(false), EDatabaseError);
  Reader->Commit();
  EXPECT_EQ(Count(*Reader), 0);
  EXPECT_EQ(TFbTransaction::WriteCommits(), Before);

  InsertPerson(*Writer, 1, "a");
  const uint64_t AfterInsert = TFbTransaction::WriteCommits();
  EXPECT_GT(AfterInsert, Before);
  // The insert committed before the counter moved, so the reader sees the row once the counter has
  // changed.
  EXPECT_EQ(Count(*Reader), 1);  // committed before the count moved, so visible to every later read

  EXPECT_THROW(Reader->Execute("INSERT INTO PEOPLE (ID, NAME) VALUES (2, 'b')"), EDatabaseError);
  // GETNAMEID inserts into NAMES, so selecting from it on a read-only connection must fail. NAMES
  // stays empty, as the last check confirms.
  EXPECT_THROW(Reader->ExecuteQ("SELECT ID FROM GETNAMEID('x')"), EDatabaseError);
  EXPECT_EQ(Count(*Writer), 1);
  EXPECT_EQ(Writer->ExecuteQ("SELECT COUNT(*) FROM NAMES").Fields(0).AsInt64(), 0);
}

TEST_F(ConnectionTest, ResultStaysReadableAfterItsTransactionEnds) {
  auto C = Connect();
  for (int I = 1; I <= 5; ++I) {
    C->Execute("INSERT INTO PEOPLE (ID, NOTE) VALUES (?, ?)",
               {std::to_string(I), "note " + std::to_string(I)});
  }
  C->BeginTrans();
  TQuery& Q = C->ExecuteQ("SELECT ID, NOTE FROM PEOPLE ORDER BY ID");
  // The field references are taken once and must follow the cursor. They must also stay readable
  // after Commit, from row 2 through row 5, so Expected ends at 6.
  const TFbField& Id = Q.FieldByName("ID");
  const TFbField& Note = Q.FieldByName("NOTE");
  ASSERT_EQ(Id.AsInt64(), 1);
  Q.Next();
  C->Commit();
  int64_t Expected = 2;
  for (; !Q.Eof(); Q.Next(), ++Expected) {
    EXPECT_EQ(Id.AsInt64(), Expected);
    EXPECT_EQ(Note.AsString(), "note " + std::to_string(Expected));
  }
  EXPECT_EQ(Expected, 6);
}

TEST_F(ConnectionTest, SelectableProcedureOutsideATransactionKeepsWhatItWrote) {
  {
    auto C = Connect();
    // The procedure runs outside an explicit transaction. The row it inserts must outlive this
    // connection, which the next block checks.
    EXPECT_EQ(C->ExecuteQ("SELECT * FROM GETNAMEID(?)", {"News"}).FieldByName("ID").AsInt64(), 1);
  }
  auto C = Connect();
  // UNICODE_CI: the same name in other letter case is the same row.
  EXPECT_EQ(C->ExecuteQ("SELECT * FROM GETNAMEID(?)", {"NEWS"}).FieldByName("ID").AsInt64(), 1);
  // A new name gets COUNT(*)+1, so Sport becomes 2 after News.
  EXPECT_EQ(C->ExecuteQ("SELECT * FROM GETNAMEID(?)", {"Sport"}).FieldByName("ID").AsInt64(), 2);
  EXPECT_EQ(C->ExecuteQ("SELECT COUNT(*) FROM NAMES").Fields(0).AsInt64(), 2);
}

TEST_F(ConnectionTest, SecondQueryReadsWhileTheFirstIsOpen) {
  auto C = Connect();
  for (int I = 1; I <= 3; ++I) InsertPerson(*C, I, "p" + std::to_string(I));
  const std::string Sql = "SELECT ID FROM PEOPLE ORDER BY ID";
  TQuery& Outer = C->ExecuteQ(Sql);
  int Pairs = 0;
  for (; !Outer.Eof(); Outer.Next()) {
    // A second query on the same connection runs while Outer is open. Three rows times three gives
    // 9.
    TQuery Inner(*C);
    for (Inner.Open(Sql); !Inner.Eof(); Inner.Next()) ++Pairs;
  }
  EXPECT_EQ(Pairs, 9);
}

TEST_F(ConnectionTest, SequenceValuesComeFromTheGeneratorAndFailuresGiveZero) {
  auto C = Connect();
  const int64_t First = C->GetSequenceValue("PEOPLE_ID_GEN");
  EXPECT_GT(First, 0);
  // The generator name is matched regardless of letter case, and each call advances it by one.
  EXPECT_EQ(C->GetSequenceValue("people_id_gen"), First + 1);
  EXPECT_EQ(C->GetSequenceValue("NO_SUCH_GEN"), 0);
  // A name carrying SQL, an unknown name and an empty one all give 0 rather than an exception.
  EXPECT_EQ(C->GetSequenceValue("PEOPLE_ID_GEN, 1) FROM RDB$DATABASE; --"), 0);
  EXPECT_EQ(C->GetSequenceValue(""), 0);
}

TEST_F(ConnectionTest, LockedRecordGivesTheBusyMessage) {
  // A short lock timeout makes B's conflicting update fail quickly. The usual 10 is restored at
  // the end.
  TFbTransaction::SetLockTimeout(1);
  auto A = Connect();
  auto B = Connect();
  InsertPerson(*A, 1, "x");
  A->BeginTrans();
  A->Execute("UPDATE PEOPLE SET AGE=1 WHERE ID=1");
  B->BeginTrans();
  try {
    B->Execute("UPDATE PEOPLE SET AGE=2 WHERE ID=1");
    FAIL() << "no conflict";
  } catch (const EDatabaseError& E) {
    // A lock conflict is reported with this fixed message, not the engine's text.
    EXPECT_EQ(std::string(E.what()),
              "Please, try the operation later. At moment, the record is busy. command state: 0");
  }
  B->Rollback();
  A->Commit();
  TFbTransaction::SetLockTimeout(10);
}

TEST_F(ConnectionTest, WrongNumberOfValuesIsAnError) {
  auto C = Connect();
  // Two markers with one value throws.
  EXPECT_THROW(C->Execute("UPDATE PEOPLE SET AGE=? WHERE ID=?", {"1"}), EDatabaseError);
}

TEST_F(ConnectionTest, DefinitionChangeAfterCachedStatementsWorks) {
  auto C = Connect();
  InsertPerson(*C, 1, "x");
  // Counting prepares and caches a statement on PEOPLE. The ALTERs below must still succeed with
  // it cached, and the count must work again afterwards.
  EXPECT_EQ(Count(*C), 1);  // prepared and cached: PEOPLE is in use by this attachment
  C->Execute("ALTER TABLE PEOPLE ADD EXTRA INTEGER");
  C->Execute("ALTER TABLE PEOPLE DROP EXTRA");
  EXPECT_EQ(Count(*C), 1);
}

// Statements prepared on a pooled attachment stay with it for the next connection, and still no definition
// change is kept from its table by them.
TEST_F(ConnectionTest, StatementsTravelWithIdleAttachmentsAndGiveWayToDefinitionChanges) {
  auto& M = TConnectionManager::Instance();
  // ClearIdle starts the pool empty, so the idle counts below are exact.
  M.ClearIdle();
  Connect()->Execute("CREATE TABLE SCRATCH (ID INTEGER)");
  {
    auto First = Connect();
    auto Second = Connect();
    InsertPerson(*First, 1, "x");
    EXPECT_EQ(Count(*First), 1);
    EXPECT_EQ(Second->ExecuteQ("SELECT COUNT(*) FROM SCRATCH").Fields(0).AsInt64(), 0);
    // Second goes idle before First, so First is idle last. First, whose statements do not touch
    // SCRATCH, is the one handed out next, which the drop below relies on.
    Second.reset();  // idle first, so that the next connection takes the other one
  }
  ASSERT_EQ(M.IdleCount(), 2u);
  {
    // One idle attachment keeps SCRATCH prepared while this one drops the table.
    auto C = Connect();
    // Second's attachment, with SCRATCH prepared, is still idle in the pool while this connection
    // drops the table.
    ASSERT_EQ(M.IdleCount(), 1u);
    EXPECT_NO_THROW(C->Execute("DROP TABLE SCRATCH"));
  }
  // Statements prepared before stay usable on the attachment they came back with.
  auto C = Connect();
  // The attachment used here may be the one that prepared statements before the drop; they must
  // still run.
  EXPECT_EQ(Count(*C), 1);
  InsertPerson(*C, 2, "y");
  EXPECT_EQ(Count(*C), 2);
}

TEST_F(ConnectionTest, IdleAttachmentsAreReused) {
  auto& M = TConnectionManager::Instance();
  M.ClearIdle();
  { auto C = Connect(); }
  // A closed connection puts its attachment back in the pool.
  EXPECT_EQ(M.IdleCount(), 1u);
  {
    auto C = Connect();
    // The next connection takes it, leaving the pool empty until it closes.
    EXPECT_EQ(M.IdleCount(), 0u);
    EXPECT_EQ(Count(*C), 0);
  }
  EXPECT_EQ(M.IdleCount(), 1u);
}

TEST_F(ConnectionTest, UnknownDefinitionGivesNoConnection) {
  TConnection C;
  // Init with an unknown definition name throws.
  EXPECT_THROW(C.Init("NOSUCHDEF"), EDatabaseError);
  TConnectionDef Def;
  // Definition names are looked up regardless of letter case.
  ASSERT_TRUE(TConnectionManager::Instance().FindConnectionDef("vidarcserver", Def));
  TConnectionManager::Instance().RemoveConnectionDef("VIDARCSERVER");
  EXPECT_EQ(TConnectionManager::GetConnection(), nullptr);
  EXPECT_NE(TConnectionManager::LastConnectError().find("VIDARCSERVER"), std::string::npos);
  // The definition is put back so later tests in the suite can connect.
  TConnectionManager::Instance().AddConnectionDef("VIDARCSERVER", Def);
}

TEST_F(ConnectionTest, ConnectionsOnSeveralThreadsEachDoTheirWork) {
  constexpr int Threads = 4, Rows = 25;
  std::atomic<int> Failures{0};
  std::vector<std::thread> Pool;
  for (int T = 0; T < Threads; ++T) {
    // Each thread has its own connection and transaction, and failures are counted for the main
    // thread to check. IDs T*1000+R never collide; thread 3's last row is 3024.
    Pool.emplace_back([T, &Failures] {
      try {
        auto C = TConnectionManager::GetConnection();
        if (!C) throw std::runtime_error(TConnectionManager::LastConnectError());
        C->BeginTrans();
        for (int R = 0; R < Rows; ++R) {
          C->QBuilder().SetInto("PEOPLE");
          C->QBuilder().AddInsert("ID", T * 1000 + R);
          C->QBuilder().AddInsert("NAME", "t" + std::to_string(T));
          if (!C->ExecInsert()) ++Failures;
        }
        C->Commit();
      } catch (const std::exception&) {
        ++Failures;
      }
    });
  }
  for (auto& Th : Pool) Th.join();
  EXPECT_EQ(Failures, 0);
  auto C = Connect();
  // All 4 times 25 rows must be committed.
  EXPECT_EQ(Count(*C), Threads * Rows);
}

}  // namespace

// A server runs requests on a few dozen connections at once: each hands its attachment back to the pool, and
// the next burst finds them all there instead of attaching anew.
TEST_F(ConnectionTest, PoolKeepsAnAttachmentForEveryConnectionOfABurst) {
  auto& M = TConnectionManager::Instance();
  // Each round opens 24 connections at once and closes them all.
  M.ClearIdle();
  constexpr size_t Burst = 24;
  for (int Round = 0; Round < 2; ++Round) {
    std::vector<std::unique_ptr<TConnection>> Open;
    for (size_t I = 0; I < Burst; ++I) Open.push_back(Connect());
    EXPECT_EQ(M.IdleCount(), 0u);
    for (auto& C : Open) EXPECT_EQ(Count(*C), 0);
    Open.clear();
    // All 24 attachments return to the pool. The second round then finds the pool at 24 and takes
    // every one, bringing it to 0 while they are open.
    EXPECT_EQ(M.IdleCount(), Burst);
  }
}
