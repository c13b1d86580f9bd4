// The statement builder, the connection that runs its statements, and the process-wide factory of
// connections.
//
// Values never travel inside SQL text: the builder renders the literal statement (for logs and tests) and,
// from the same parts, the statement with a '?' marker for every quoted value, which TConnection executes
// with the values bound as parameters. Identifiers - table and column names, aliases, join terms, sort and
// group clauses, the appended text, and every value given with qfNoQuote - are written into the text as they
// stand and are never bound: callers must only pass identifiers and SQL terms of their own, never text from a
// client (a sort field from a client, for instance, is accepted only from the list of known result columns).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lmFirebird.h"
#include "qnDateTime.h"

// Dialect of the generated text.
enum TSQLMode { sqlmPostgres, sqlmFirebird };

// Modifiers of a value or condition.
enum TQueryFlag { qfNoQuote, qfNot, qfOr, qfGreaterThan, qfSmallerThan, qfIsNull, qfNoAndOrClause };

// A set of TQueryFlag, stored as bits (qfNoQuote = 1, qfNot = 2, ... qfNoAndOrClause = 64).
class TQueryFlags {
 public:
  constexpr TQueryFlags() = default;
  constexpr TQueryFlags(TQueryFlag Flag) : FBits(static_cast<uint8_t>(1u << Flag)) {}
  constexpr TQueryFlags(std::initializer_list<TQueryFlag> Flags) {
    for (TQueryFlag F : Flags) FBits = static_cast<uint8_t>(FBits | (1u << F));
  }
  static constexpr TQueryFlags FromBits(uint8_t Bits) {
    TQueryFlags R;
    R.FBits = Bits;
    return R;
  }
  constexpr bool Has(TQueryFlag Flag) const { return (FBits & (1u << Flag)) != 0; }
  constexpr TQueryFlags operator+(TQueryFlag Flag) const {
    return FromBits(static_cast<uint8_t>(FBits | (1u << Flag)));
  }
  constexpr uint8_t Bits() const { return FBits; }
  constexpr bool operator==(const TQueryFlags&) const = default;

 private:
  uint8_t FBits = 0;
};

// How a pattern condition joins the one before it.
enum TBoolFlag { bfOr, bfAnd, bfIgnore };

// A statement ready to run: Text with a '?' for each value, and the values in marker order.
struct TSqlStatement {
  std::string Text;
  TSqlParams Params;
};

// Composes SELECT, INSERT, UPDATE, UPDATE OR INSERT and DELETE statements one part at a time.
//
// Text is UTF-8 throughout; the byte-string forms of the classic builder are the same calls here, because the
// catalogue stores text as UTF-8 as it is.
//
// Thread safety: a plain value; one thread at a time.
class TQueryBuilder {
 public:
  // Empties every list and text (aliases included); SQLMode and CaseSensitive keep their values.
  void Reset();

  // A table, or a table and its alias ("CLIPS C").
  void AddFrom(const std::string& TableName);
  // A result column (name or SQL term) and its alias (empty = none).
  void AddField(const std::string& FieldName, const std::string& Alias = {});
  // "LEFT JOIN " / "INNER JOIN " + TableName + " ON " + Join1 + "=" + Join2; TableName may be a parenthesised
  // subquery with an alias.
  void LeftJoin(const std::string& TableName, const std::string& Join1, const std::string& Join2);
  void InnerJoin(const std::string& TableName, const std::string& Join1, const std::string& Join2);

  // A condition: FieldName (a column or any SQL term) compared with Key. Key is a value (bound) unless
  // qfNoQuote is given, in which case it is SQL text written as it stands.
  void AddWhere(const std::string& FieldName, const std::string& Key, TQueryFlags Flags = {});
  // An integer condition value is written unquoted (qfNoQuote is added). Numbers given as numbers are bound
  // like every other value; unquoted, they only look different in the literal text.
  template <std::integral T>
  requires(!std::same_as<T, bool>) void AddWhere(const std::string& FieldName, T Key,
                                                 TQueryFlags Flags = {}) {
    AddValue(FWhere, FWhereKeys, FieldName, std::to_string(static_cast<int64_t>(Key)), Flags + qfNoQuote,
             true);
  }
  // A single-precision value in the general decimal form (up to 15 significant digits, "."); quoted unless
  // qfNoQuote is given.
  template <std::floating_point T>
  void AddWhere(const std::string& FieldName, T Key, TQueryFlags Flags = {}) {
    AddValue(FWhere, FWhereKeys, FieldName, FloatText(static_cast<float>(Key)), Flags, true);
  }
  // A condition whose right side is SQL text with a '?' for each of Values, in order - for a value inside a
  // subquery: ("PROJECTID", "(SELECT ID FROM PROJECTS WHERE PROJECT=?)", {Name}). The values are bound; the
  // literal text shows them quoted in place. Expression must hold no other '?'.
  void AddWhereExpr(const std::string& FieldName, const std::string& Expression, const TSqlParams& Values,
                    TQueryFlags Flags = {});
  // The value as "yyyy-mm-dd hh:nn:ss"; quoted unless qfNoQuote is given.
  void AddWhereDateTime(const std::string& FieldName, const TDateTime& Key, TQueryFlags Flags = {});
  // AddWhere with qfNot added.
  void AddWhereNot(const std::string& FieldName, const std::string& Key, TQueryFlags Flags = {});
  // A pattern condition: FieldName contains Contains (case-insensitive unless CaseSensitive). FieldName
  // "(" or ")" opens or closes a bracketed group of pattern conditions.
  void AddContains(const std::string& FieldName, const std::string& Contains, TBoolFlag BoolFlag);

  // Target table of INSERT, UPDATE and DELETE.
  void SetInto(const std::string& TableName);
  // A column and its value for INSERT and UPDATE. The column name is written in double quotes, so it must be
  // spelt as in the schema (capitals). The value is quoted (bound) unless qfNoQuote is given.
  void AddInsert(const std::string& FieldName, const std::string& Key, TQueryFlags Flags = {});
  // Integers in decimal, quoted unless qfNoQuote is given (bound either way); a bool as "true" / "false".
  template <std::integral T>
  void AddInsert(const std::string& FieldName, T Key, TQueryFlags Flags = {}) {
    if constexpr (std::same_as<T, bool>)
      AddInsert(FieldName, std::string(Key ? "true" : "false"), Flags);
    else
      AddValue(FInsert, FInsertKeys, "\"" + FieldName + "\"", std::to_string(static_cast<int64_t>(Key)),
               Flags, true);
  }
  template <std::floating_point T>
  void AddInsert(const std::string& FieldName, T Key, TQueryFlags Flags = {}) {
    AddValue(FInsert, FInsertKeys, "\"" + FieldName + "\"", FloatText(static_cast<float>(Key)), Flags, true);
  }
  // The value as "yyyy-mm-dd hh:nn:ss", always quoted.
  void AddInsertDateTime(const std::string& FieldName, const TDateTime& Value);
  // A column of the MATCHING clause of UPDATE OR INSERT.
  void AddMatching(const std::string& FieldName);

  // A value below 1 clears the setting.
  void SetLimit(int64_t Limit);
  void SetSkip(int64_t Skip);
  void SetOrderBy(const std::string& OrderBy) { FOrderBy = OrderBy; }
  void SetGroupBy(const std::string& GroupBy) { FGroupBy = GroupBy; }
  // GROUP BY the result columns, each cut at its first blank after leading blanks.
  void AutoGenGroupBy();
  // Replaces the appended text by " " + Value (SELECT, INSERT and UPDATE).
  void Append(const std::string& Value) { FAppend = " " + Value; }

  // The literal statement texts, values quoted in place.
  std::string SelectStr() const;
  std::string InsertStr() const;
  std::string UpdateStr() const;
  std::string UpdateOrInsertStr() const;
  std::string DeleteStr() const;
  // The same statements with a '?' for every quoted value, and those values.
  TSqlStatement SelectStatement() const;
  TSqlStatement InsertStatement() const;
  TSqlStatement UpdateStatement() const;
  TSqlStatement UpdateOrInsertStatement() const;
  TSqlStatement DeleteStatement() const;

  TSQLMode SQLMode() const { return FSQLMode; }
  void SetSQLMode(TSQLMode Mode) { FSQLMode = Mode; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value) { FCaseSensitive = Value; }

  // Text doubled single quotes inside, wrapped in single quotes.
  static std::string QuotedStr(std::string_view Value);
  // The general decimal form of a single-precision value: 15 significant digits at most, "." as separator,
  // scientific notation ("1.5E-10") for very large and very small values.
  static std::string FloatText(float Value);
  // Count value markers for an IN list: "?,?,?".
  static std::string ValueMarkers(size_t Count);

 private:
  class TWriter;
  void RenderSelect(TWriter& W) const;
  void RenderInsert(TWriter& W) const;
  void RenderUpdate(TWriter& W) const;
  void RenderDelete(TWriter& W) const;
  void RenderSimpleConditions(TWriter& W) const;

  struct TValue {
    std::string Text;
    TQueryFlags Flags;
    bool Number = false;      // formatted here from a number: bound even when written unquoted
    bool Expression = false;  // Text is SQL with a '?' for each of Values
    TSqlParams Values;
  };
  void AddValue(std::vector<std::string>& Names, std::vector<TValue>& Values, std::string Name,
                std::string Text, TQueryFlags Flags, bool Number) {
    Names.push_back(std::move(Name));
    Values.push_back({std::move(Text), Flags, Number});
  }
  struct TPattern {
    std::string Field;
    TBoolFlag BoolFlag;
  };
  std::vector<std::string> FFrom;
  std::vector<std::string> FFields;
  std::vector<std::string> FFieldsAlias;
  std::vector<std::string> FJoins;
  std::vector<std::string> FWhere;
  std::vector<TValue> FWhereKeys;
  std::vector<TPattern> FContains;
  std::vector<std::string> FContainsKeys;
  std::string FOrderBy;
  std::string FInto;
  std::vector<std::string> FInsert;
  std::vector<TValue> FInsertKeys;
  std::string FAppend;
  std::string FLimit;
  std::string FSkip;
  TSQLMode FSQLMode = sqlmPostgres;
  std::string FGroupBy;
  std::vector<std::string> FMatching;
  bool FCaseSensitive = false;
};

class TConnection;

// A result set of a connection: rows read one at a time, columns by name or position.
//
// A TQuery other than the connection's own must be destroyed before its connection. When the connection's
// transaction ends (Commit, Rollback, or the end of an implicit transaction), the rows not read yet are
// fetched into memory, so that a result stays readable after its transaction (should the engine fail while
// they are read, they are dropped with a log line and the transaction still ends).
//
// Thread safety: belongs to its connection's thread.
class TQuery {
 public:
  explicit TQuery(TConnection& Connection);
  ~TQuery();
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  // Opens Sql (with a '?' for each value of Params), positioned on the first row. Errors propagate.
  void Open(const std::string& Sql, const TSqlParams& Params = {});
  void Close();
  bool Active() const { return FCursor.Active(); }
  // True when there is no current row.
  bool Eof() const { return FCursor.Eof(); }
  void Next() { FCursor.Next(); }

  unsigned FieldCount() const { return FCursor.FieldCount(); }
  const TFbField& Fields(unsigned Index) const { return FCursor.Field(Index); }
  // Case-insensitive; see TFbCursor::FindField. The reference stays valid, reading the current row, until the
  // query is opened again or closed: look a column up once and read it on every row.
  const TFbField& FieldByName(std::string_view Name) const { return FCursor.FieldByName(Name); }
  const TFbField* FindField(std::string_view Name) const { return FCursor.FindField(Name); }

  // State of the query's command: 0 inactive, 1 prepared, 2 executing, 3 open, 4 fetching, 5 aborting.
  int CommandState() const { return FState; }

 private:
  friend class TConnection;
  void DetachRows();

  TConnection* FConnection;
  TFbCursor FCursor;
  std::unique_ptr<TFbStatement> FOwnStatement;  // when the cached statement was busy
  int FState = 0;
};

// Prepared statements of one attachment, most recently used first. They belong to the attachment and go back
// to the idle pool with it, so that the next connection on it does not prepare them again.
struct TStatementCache {
  std::list<std::unique_ptr<TFbStatement>> Items;
  std::unordered_map<std::string, std::list<std::unique_ptr<TFbStatement>>::iterator> Index;
  void Clear() {
    Index.clear();
    Items.clear();
  }
};

// One unit of work on the catalogue: one attachment, one transaction, the connection's query and a builder.
//
// Statements run in the transaction BeginTrans started; without one, each Execute commits on its own and an
// ExecuteQ opens an implicit transaction that is committed before the next statement, BeginTrans, or the
// connection's end (so a selectable procedure that writes keeps what it wrote).
//
// Thread safety: one thread at a time; never shared between threads.
class TConnection {
 public:
  TConnection();
  // A connection over an attachment made elsewhere (the one that created the database). It is detached, not
  // pooled, at the end.
  explicit TConnection(std::unique_ptr<TFbAttachment> Attachment);
  // Closes the queries, rolls back a transaction BeginTrans left open, and hands the attachment back to the
  // factory's idle pool.
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Connects through the named connection definition (case-insensitive). Engine errors and an unknown name
  // throw EDatabaseError.
  bool Init(const std::string& ConnectionName);
  bool Connected() const { return FAttachment != nullptr; }

  TQueryBuilder& QBuilder() { return FBuilder; }
  TQuery& Query() { return *FQuery; }
  // The attachment; Connected() must be true.
  TFbAttachment& Connection() { return *FAttachment; }

  // Makes the connection's transactions read-only (or read-write again): the engine refuses every change, and
  // their commits are not counted by TFbTransaction::WriteCommits, so that caches keyed on that count stay
  // valid while the connection reads. Throws when a transaction is active.
  void SetReadOnly(bool Value);
  // Whether the connection's commits count in TFbTransaction::WriteCommits (default true); false only for
  // work that changes nothing a cache of query results reads.
  void SetCountCommits(bool Value);

  // Starts the transaction (read committed, record version). Throws when one is active already.
  void BeginTrans();
  // End the transaction; without one, nothing happens.
  void Commit();
  void Rollback();
  // Undoes the transaction's work and keeps the transaction active.
  void RollbackRetaining();
  bool InTransaction() const { return FExplicit; }

  // Runs a statement that returns no rows; the result is the number of rows it affected.
  int64_t Execute(const std::string& Sql, const TSqlParams& Params = {});
  int64_t Execute(const TSqlStatement& Statement) { return Execute(Statement.Text, Statement.Params); }
  // Opens Sql on the connection's query, replacing its previous result, and returns it on the first row.
  TQuery& ExecuteQ(const std::string& Sql, const TSqlParams& Params = {});
  TQuery& ExecuteQ(const TSqlStatement& Statement) { return ExecuteQ(Statement.Text, Statement.Params); }

  // The builder's statement, run; then the builder is reset (not when the statement fails).
  TQuery& ExecSelect();
  // True when more than 0 rows were affected.
  bool ExecInsert();
  bool ExecUpdate();
  bool ExecUpdateOrInsert();
  bool ExecDelete();

  // The next value of the generator SequenceName; 0 on any failure (also for a name that is not a plain
  // identifier). Does not touch the connection's query.
  int64_t GetSequenceValue(const std::string& SequenceName);

  // Sets how many prepared statements a connection keeps for reuse (default 32).
  static void SetStatementCacheSize(size_t Size);

 private:
  friend class TQuery;
  void RequireConnected() const;
  // Starts the implicit transaction when no explicit one is active, ending an implicit one still open.
  void PrepareTransaction(bool KeepOpen);
  void EndImplicit();
  void DetachQueries();
  // A prepared statement for Sql: from the cache when it is there and free, else a new one (cached, or
  // handed to Owned when the cached one is busy).
  TFbStatement& Statement(const std::string& Sql, std::unique_ptr<TFbStatement>& Owned);
  void ForgetStatements();
  // The engine's "record locked" errors, reworded for the people who see them.
  [[noreturn]] void ThrowBusy(const EDatabaseError& Error);

  std::unique_ptr<TFbAttachment> FAttachment;
  std::unique_ptr<TFbTransaction> FTrans;
  std::unique_ptr<TQuery> FQuery;
  TQueryBuilder FBuilder;
  std::string FDefName;           // definition the attachment came from; empty when it is not pooled
  bool FExplicit = false;         // BeginTrans started FTrans
  bool FImplicitOpen = false;     // FTrans is an implicit transaction kept open for a result
  std::vector<TQuery*> FQueries;  // every live query on this connection
  // Prepared statements on FAttachment; freed before it.
  TStatementCache FCache;
};

// What a named connection definition points at.
struct TConnectionDef {
  std::string Database;
  std::string UserName = "SYSDBA";
  std::string Password;
};

// The process-wide factory of connections, with the registry of named connection definitions and a small
// pool of idle attachments (opening one costs a few milliseconds; each caller still gets its own attachment,
// transaction and builder, and an attachment goes back to the pool only without open statements).
//
// Thread safety: every member may be called from any thread; FLock guards the definitions and the idle pool
// and is never held while the engine attaches or detaches.
class TConnectionManager {
 public:
  static TConnectionManager& Instance();

  // A new, ready connection on the definition "VIDARCSERVER" with its builder in Firebird mode; nullptr when
  // it cannot be opened (LastConnectError on the same thread then says why).
  static std::unique_ptr<TConnection> GetConnection();
  static std::string LastConnectError();
  // GetConnection for callers that handle failure as an exception: throws EDatabaseError with the reason.
  static std::unique_ptr<TConnection> OpenConnection();

  // Registers or replaces a definition (names compared without regard to case).
  void AddConnectionDef(const std::string& Name, const TConnectionDef& Def);
  // Forgets a definition and detaches its idle attachments (so that the database file is let go).
  void RemoveConnectionDef(const std::string& Name);
  bool FindConnectionDef(const std::string& Name, TConnectionDef& Def) const;

  // An attachment for the definition: an idle one when there is one, else a new one. Throws EDatabaseError.
  // Cache receives the statements prepared on it before (empty for a new one).
  std::unique_ptr<TFbAttachment> AcquireAttachment(const std::string& Name);
  std::unique_ptr<TFbAttachment> AcquireAttachment(const std::string& Name, TStatementCache& Cache);
  // Takes an attachment back (it must have no transaction and no open cursor), with the statements prepared
  // on it; both are freed when the pool is full or the definition has changed.
  void ReleaseAttachment(const std::string& Name, std::unique_ptr<TFbAttachment> Attachment);
  void ReleaseAttachment(const std::string& Name, std::unique_ptr<TFbAttachment> Attachment,
                         TStatementCache Cache);

  // Idle attachments kept per process (default 64; 0 turns pooling off). Every connection that runs a request
  // holds an attachment meanwhile; one handed back to a full pool is detached, and the next request attaches
  // anew and prepares its statements again, which under a load of a few dozen clients cost more than the
  // requests themselves. An idle attachment holds little (the engine's page cache is shared).
  void SetMaxIdle(size_t Count);
  size_t MaxIdle() const;
  size_t IdleCount() const;
  void ClearIdle();

 private:
  TConnectionManager() = default;
  struct TIdle {
    std::string Name;  // upper-case definition name
    std::unique_ptr<TFbAttachment> Attachment;
    TStatementCache Cache;  // declared after the attachment: freed before it
  };
  mutable std::mutex FLock;
  std::unordered_map<std::string, TConnectionDef> FDefs;  // guarded by FLock; upper-case names
  std::vector<TIdle> FIdle;                               // guarded by FLock
  size_t FMaxIdle = 64;                                   // guarded by FLock
};
