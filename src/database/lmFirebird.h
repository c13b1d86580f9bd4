// A thin RAII layer over the Firebird OO API, as the catalogue uses it: embedded attachments (the Engine12
// provider only, so nothing ever reaches a network server), read-committed transactions, statements whose
// inputs are all bound as UTF-8 text, result rows with typed access by column name, and the services calls
// for a physical (nbackup) backup and restore.
//
// Errors of the engine come out as EDatabaseError carrying the engine's own message text.
//
// Thread safety: the client library entry points may be used from any thread. An attachment and everything
// made from it (transactions, statements, cursors) belong to one thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qnDateTime.h"

namespace Firebird {
class IAttachment;
class ITransaction;
class IStatement;
class IResultSet;
class IMessageMetadata;
class IStatus;
}  // namespace Firebird

// An error reported by the database engine (or by this layer about a request it cannot carry out).
// what() is the engine's message, its lines joined with line breaks as the client library formats them.
class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& Message, intptr_t ErrorCode = 0, int SqlCode = 0)
      : std::runtime_error(Message), FErrorCode(ErrorCode), FSqlCode(SqlCode) {}
  // The first error code of the engine's status vector (isc_...), 0 for errors of this layer.
  intptr_t ErrorCode() const { return FErrorCode; }
  int SqlCode() const { return FSqlCode; }
  // True when the engine refused because another transaction holds the record (lock conflict, update
  // conflict, deadlock, lock time-out).
  bool IsRecordLocked() const;

 private:
  intptr_t FErrorCode;
  int FSqlCode;
};

// Values handed to a statement, one per '?' marker, in order. All are bound as UTF-8 text (or as a text blob
// where the engine expects a blob); the engine converts each to the type it expects, as it converts a quoted
// literal.
using TSqlParams = std::vector<std::string>;

// The embedded engine as a whole.
//
// Thread safety: Shutdown may be called from any thread, once or more; only the first call acts.
class TFbEngine {
 public:
  // Ends every attachment and service still open, stops the engine's threads and waits up to TimeoutMs for
  // them, then up to a fifth of that until the engine's threads have left (until the calling thread is the
  // process's only one). For a process's way out only: the engine cannot be started again, so attachments
  // fail after it. A process that used the engine and ends through exit() calls it by itself; a program
  // calls it at the end of its orderly stop, after its own threads and attachments are gone. False when the
  // engine reported an error (or did not end in time); true when it had been shut down already.
  static bool Shutdown(unsigned TimeoutMs = 5000);
  static bool IsShutDown();
};

// One attachment to a database file through the embedded engine.
class TFbAttachment {
 public:
  // Attaches as UserName (the embedded engine trusts it; Password may stay empty) with UTF8 as connection
  // character set. Throws EDatabaseError.
  static std::unique_ptr<TFbAttachment> Attach(const std::string& Database,
                                               const std::string& UserName = "SYSDBA",
                                               const std::string& Password = {});
  // Creates a new database file: page size PageSize, SQL dialect 3, default character set UTF8. The file
  // starts with forced writes off, so that building its schema (hundreds of small commits) does not wait
  // for the disk at every commit; SetForcedWrites(true) makes it safe for use once it is built.
  // Throws EDatabaseError, for instance when the file exists already.
  static std::unique_ptr<TFbAttachment> Create(const std::string& Database, int PageSize = 4096,
                                               const std::string& UserName = "SYSDBA",
                                               const std::string& Password = {});
  // Turns synchronous writes of Database on or off (a setting kept in the file). Throws EDatabaseError.
  static void SetForcedWrites(const std::string& Database, bool On, const std::string& UserName = "SYSDBA",
                              const std::string& Password = {});
  // Detaches; an error on the way out is swallowed (the handle is released either way).
  ~TFbAttachment();
  TFbAttachment(const TFbAttachment&) = delete;
  TFbAttachment& operator=(const TFbAttachment&) = delete;

  const std::string& Database() const { return FDatabase; }
  // A cheap round trip that fails when the attachment is no longer usable.
  bool Ping();

  Firebird::IAttachment* Handle() const { return FHandle; }
  Firebird::IStatus* Status() const { return FStatus; }

 private:
  TFbAttachment(Firebird::IAttachment* Handle, Firebird::IStatus* Status, std::string Database);
  Firebird::IAttachment* FHandle;
  Firebird::IStatus* FStatus;  // one status object per attachment: the attachment is used by one thread
  std::string FDatabase;
};

// A read-committed (record version) read-write transaction that waits for locks up to a time limit.
// Rolls back in its destructor unless it was committed or rolled back before.
class TFbTransaction {
 public:
  explicit TFbTransaction(TFbAttachment& Attachment);
  ~TFbTransaction();
  TFbTransaction(const TFbTransaction&) = delete;
  TFbTransaction& operator=(const TFbTransaction&) = delete;

  // Seconds a statement waits for a record another transaction holds before it fails (default 10).
  static void SetLockTimeout(int Seconds);

  // A read-only transaction: the engine refuses any change in it, and its commits are not counted by
  // WriteCommits. Takes effect at the next Start.
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool ReadOnly() const { return FReadOnly; }
  // Whether commits count in WriteCommits (default true): false only for work that changes nothing a cache
  // of query results reads.
  void SetCounted(bool Value) { FCounted = Value; }

  // Commits (attempted) in this process of transactions that were not read-only, and restores. The count
  // goes up after the engine has answered a commit, so an unchanged count tells a reader that nothing was
  // committed since it last read it, apart from a commit still on its way to counting.
  static uint64_t WriteCommits();

  void Start();
  bool Active() const { return FHandle != nullptr; }
  void Commit();
  void Rollback();
  // Both keep the transaction context: the transaction stays active.
  void CommitRetaining();
  void RollbackRetaining();

  TFbAttachment& Attachment() const { return FAttachment; }
  Firebird::ITransaction* Handle() const { return FHandle; }

 private:
  friend class TFbServices;
  static void CountWrite();

  TFbAttachment& FAttachment;
  Firebird::ITransaction* FHandle = nullptr;
  bool FReadOnly = false;
  bool FCounted = true;
};

class TFbCursor;

// A prepared statement. Its input markers are bound as UTF-8 VARCHAR values (text blobs where the engine
// expects a blob); the input message is rebuilt only when a value no longer fits its slot.
class TFbStatement {
 public:
  // Prepares Sql (dialect 3) in Transaction. Throws EDatabaseError.
  TFbStatement(TFbTransaction& Transaction, const std::string& Sql);
  ~TFbStatement();
  TFbStatement(const TFbStatement&) = delete;
  TFbStatement& operator=(const TFbStatement&) = delete;

  const std::string& Sql() const { return FSql; }
  unsigned ParamCount() const { return static_cast<unsigned>(FParamTypes.size()); }
  // True for statements that return rows through a cursor (SELECT, selectable procedures).
  bool HasCursor() const;
  // True for statements that return at most one row without a cursor (EXECUTE PROCEDURE, ... RETURNING).
  bool HasSingletonResult() const;
  // True for data definition statements (CREATE, ALTER, DROP, ...).
  bool IsDdl() const;

  // Runs a statement that returns no cursor and gives the number of rows it inserted, updated or deleted.
  // A SELECT is opened and closed again (0 rows). Params must have ParamCount values.
  uint64_t Execute(TFbTransaction& Transaction, const TSqlParams& Params);
  // Opens the statement's result on Cursor (closing what Cursor held), positioned on the first row.
  void Open(TFbTransaction& Transaction, const TSqlParams& Params, TFbCursor& Cursor);

  // True while a cursor reads from this statement (a statement has one result open at a time).
  bool Busy() const { return FBusy; }

  Firebird::IStatement* Handle() const { return FHandle; }
  Firebird::IMessageMetadata* OutputMetadata() const { return FOutMeta; }

 private:
  friend class TFbCursor;
  friend class TFbField;
  // Fills the input message from Params (text blobs are written in Transaction).
  void BindParams(TFbTransaction& Transaction, const TSqlParams& Params);
  void RebuildInputMetadata(const TSqlParams& Params);

  TFbAttachment& FAttachment;
  std::string FSql;
  Firebird::IStatement* FHandle = nullptr;
  unsigned FType = 0;      // IStatement::FLAG_xxx
  unsigned FStmtType = 0;  // isc_info_sql_stmt_xxx
  Firebird::IMessageMetadata* FOutMeta = nullptr;
  std::vector<unsigned> FParamTypes;  // the engine's own type of each input (without the null bit)
  std::vector<int> FParamSubTypes;
  std::vector<unsigned> FParamCapacity;  // bytes each VARCHAR slot of FInMeta holds
  std::vector<unsigned> FParamOffset, FParamNullOffset;
  Firebird::IMessageMetadata* FInMeta = nullptr;
  std::vector<uint64_t> FInBuffer;  // 8-byte aligned message
  bool FBusy = false;
};

// One column of a cursor's current row. A field stays valid, and keeps reading the current row, for as long
// as its cursor holds the same result; look it up once and read it on every row.
class TFbField {
 public:
  const std::string& Name() const { return FName; }
  // The table the column comes from ("" for computed columns).
  const std::string& Relation() const { return FRelation; }
  bool IsNull() const;
  // Text as UTF-8 (CHAR columns without trailing blanks); numbers in decimal with "." as separator; time
  // stamps as "yyyy-mm-dd hh:nn:ss"; text blobs read whole. NULL gives "".
  std::string AsString() const;
  // Numbers (and text holding a whole number); NULL or unreadable text gives 0. Scaled numbers are truncated.
  int64_t AsInt64() const;
  int32_t AsInteger() const { return static_cast<int32_t>(AsInt64()); }
  double AsFloat() const;
  // Non-zero numbers, TRUE, and the texts "1"/"true"/"T"/"Y" are true.
  bool AsBoolean() const;
  // TIMESTAMP (to the millisecond), DATE, TIME and text in "yyyy-mm-dd hh:nn:ss" form; NULL gives the
  // default value of TDateTime.
  TDateTime AsDateTime() const;
  // A TIMESTAMP exactly as the engine keeps it, in its own ticks (1/10000 s) since its day zero, so that time
  // stamps compare as the engine compares them; NULL and other types give 0.
  int64_t AsTimeStampTicks() const;
  // The bytes of a CHAR or VARCHAR column as AsString gives them, without a copy: valid until the cursor
  // moves. For reading many rows fast; other types give nothing useful.
  std::string_view RawText() const;

 private:
  friend class TFbCursor;
  friend class TFbStatement;
  std::string ReadBlob() const;

  const TFbCursor* FOwner = nullptr;
  std::string FName, FRelation;
  unsigned FIndex = 0;
  unsigned FType = 0;  // SQL_xxx without the null bit
  int FSubType = 0;
  int FScale = 0;
  unsigned FLength = 0;
  unsigned FCharSet = 0;
  unsigned FOffset = 0, FNullOffset = 0;
};

// The rows of one opened statement. Rows are fetched one at a time into a buffer reused for every row.
// Detach() reads what is left into memory and lets go of the engine's cursor, so that the rows stay readable
// after their transaction ends.
class TFbCursor {
 public:
  TFbCursor() = default;
  ~TFbCursor();
  TFbCursor(const TFbCursor&) = delete;
  TFbCursor& operator=(const TFbCursor&) = delete;

  bool Active() const { return FActive; }
  // True when there is no current row (no row at all, or Next went past the last).
  bool Eof() const { return FEof; }
  void Next();
  void Close();
  // Fetches the remaining rows (text blobs included) into memory and releases the engine's cursor.
  void Detach();
  // True while the cursor still reads from the engine.
  bool Live() const { return FResultSet != nullptr; }

  unsigned FieldCount() const { return static_cast<unsigned>(FFields.size()); }
  const TFbField& Field(unsigned Index) const { return FFields.at(Index); }
  // Case-insensitive; the column's alias (its name for plain columns), or TABLE.COLUMN. When several columns
  // carry the same name the later ones are also reachable as NAME_1, NAME_2, ... Nullptr when unknown.
  const TFbField* FindField(std::string_view Name) const;
  // As FindField, but throws EDatabaseError "Field 'Name' not found".
  const TFbField& FieldByName(std::string_view Name) const;

 private:
  friend class TFbStatement;
  friend class TFbField;
  void Setup(TFbStatement& Statement, TFbTransaction& Transaction);
  void FetchRow();
  const uint8_t* Row() const { return FRow; }

  TFbStatement* FStatement = nullptr;
  TFbTransaction* FTransaction = nullptr;
  Firebird::IResultSet* FResultSet = nullptr;
  bool FActive = false, FEof = true;
  std::vector<TFbField> FFields;
  std::unordered_map<std::string, unsigned> FIndexByName;  // upper-case names
  std::vector<uint64_t> FBuffer;                           // the live row (8-byte aligned)
  const uint8_t* FRow = nullptr;                           // the current row: FBuffer or a detached row
  // Rows read ahead by Detach, with the text of their blob columns.
  struct TDetachedRow {
    std::vector<uint64_t> Data;
    std::vector<std::string> Blobs;  // indexed by column; only blob columns are filled
  };
  std::vector<TDetachedRow> FDetached;
  size_t FDetachedPos = 0;
  bool FHasBlobs = false;
};

// The services calls of the embedded engine (service manager "service_mgr", Engine12 provider only).
class TFbServices {
 public:
  // A physical backup (nbackup) of Database at Level (0 = full) into BackupFile. Throws EDatabaseError.
  // Output lines of the service go to Lines when given.
  static void NBackup(const std::string& Database, const std::string& BackupFile, int Level,
                      const std::string& UserName = "SYSDBA", const std::string& Password = {},
                      std::vector<std::string>* Lines = nullptr);
  // Restores a level-0 physical backup into Database (a file that must not exist yet). Throws EDatabaseError.
  static void NRestore(const std::string& BackupFile, const std::string& Database,
                       const std::string& UserName = "SYSDBA", const std::string& Password = {},
                       std::vector<std::string>* Lines = nullptr);
};
