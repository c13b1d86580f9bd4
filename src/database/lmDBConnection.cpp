/*
 * Builds SQL for Firebird and runs it through pooled attachments. TQueryBuilder collects fields,
 * conditions and values and renders them either as literal SQL or as text with '?' markers plus
 * bound values. TConnection runs statements in an implicit transaction, which commits after each
 * Execute or stays open while a query's rows are read, or in an explicit one from BeginTrans to
 * Commit or Rollback, and keeps a most-recently-used cache of prepared statements. TQuery objects
 * register with their connection so their rows can be detached before any transaction ends.
 * TConnectionManager holds named definitions and a bounded pool of idle attachments with their
 * statement caches, hands the newest out first and detaches dropped ones outside its lock.
 */
#include "lmDBConnection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "qnLogFile.h"
#include "qnTools.h"

namespace {

// Shared by all connections and read at each cache insertion, so a new size applies from the next
// prepared statement.
std::atomic<size_t> GStatementCacheSize{32};
// Per thread, so LastConnectError reports the calling thread's own last GetConnection.
thread_local std::string GLastConnectError;

constexpr const char* BusyText =
    "Please, try the operation later. At moment, the record is busy. command state: ";

// Generator names are written into the statement text, so only plain identifiers get there.
bool IsPlainIdentifier(const std::string& Name) {
  // "GEN_CLIPS" passes; "1X", an empty name or a name of 64 characters fails.
  if (Name.empty() || Name.size() > 63 || !std::isalpha(static_cast<unsigned char>(Name[0]))) return false;
  return std::all_of(Name.begin(), Name.end(), [](char C) {
    return std::isalnum(static_cast<unsigned char>(C)) || C == '_' || C == '$';
  });
}

// Leading blanks dropped, the part before the next blank.
std::string FirstWord(const std::string& Text) {
  // "  SUM(X) TOTAL" gives "SUM(X)"; text of blanks only gives an empty string.
  const size_t Start = Text.find_first_not_of(' ');
  if (Start == std::string::npos) return {};
  const size_t End = Text.find(' ', Start);
  return Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
}

}  // namespace

// ---- TQueryBuilder

// Writes one statement either as literal text (values quoted in place) or as text with '?' markers plus the
// values, from the same sequence of calls, so the two forms cannot drift apart.
class TQueryBuilder::TWriter {
 public:
  explicit TWriter(bool Bound) : FBound(Bound) {}
  TWriter& operator<<(std::string_view Text) {
    Out.Text += Text;
    return *this;
  }
  // In bound form the n-th value pushed matches the n-th marker written by Value, which keeps
  // Params aligned with the text.
  void Value(const std::string& V) {
    if (FBound) {
      Out.Text += '?';
      Out.Params.push_back(V);
    } else {
      Out.Text += QuotedStr(V);
    }
  }
  // A value as the caller's flags want it: unquoted SQL text with qfNoQuote, else a quoted value. Numbers the
  // builder formatted itself are bound in either case, so that a statement run again with other numbers is
  // the same statement to the engine.
  void Key(const TValue& K) {
    // An expression's '?' take the given values in order: "BETWEEN ? AND ?" with {"1","5"} becomes
    // "BETWEEN '1' AND '5'" as text, or stays as written with params 1 and 5 when bound; a '?'
    // beyond the values stays literal.
    if (K.Expression) {
      size_t Next = 0;
      for (char C : K.Text) {
        if (C == '?' && Next < K.Values.size())
          Value(K.Values[Next++]);
        else
          Out.Text += C;
      }
      return;
    }
    // Without qfNoQuote the value is quoted or bound; with it, a number the builder formatted is
    // still bound in bound mode, and any other text goes in raw.
    if (!K.Flags.Has(qfNoQuote))
      Value(K.Text);
    else if (K.Number && FBound)
      Value(K.Text);
    else
      Out.Text += K.Text;
  }
  TSqlStatement Out;

 private:
  bool FBound;
};

// Clears everything a statement was built from, but not the SQL mode or the case-sensitivity
// setting, which carry over to the next statement.
void TQueryBuilder::Reset() {
  FFrom.clear();
  FFields.clear();
  FFieldsAlias.clear();
  FJoins.clear();
  FWhere.clear();
  FWhereKeys.clear();
  FContains.clear();
  FContainsKeys.clear();
  FOrderBy.clear();
  FInto.clear();
  FInsert.clear();
  FInsertKeys.clear();
  FAppend.clear();
  FLimit.clear();
  FSkip.clear();
  FGroupBy.clear();
  FMatching.clear();
}

void TQueryBuilder::AddFrom(const std::string& TableName) { FFrom.push_back(TableName); }

void TQueryBuilder::AddField(const std::string& FieldName, const std::string& Alias) {
  FFields.push_back(FieldName);
  // Aliases are kept in step with fields, an empty alias meaning none, so RenderSelect can index
  // both by one position.
  FFieldsAlias.push_back(Alias);
}

void TQueryBuilder::LeftJoin(const std::string& TableName, const std::string& Join1,
                             const std::string& Join2) {
  // Join columns are written as given, neither quoted nor bound.
  FJoins.push_back("LEFT JOIN " + TableName + " ON " + Join1 + "=" + Join2);
}

void TQueryBuilder::InnerJoin(const std::string& TableName, const std::string& Join1,
                              const std::string& Join2) {
  FJoins.push_back("INNER JOIN " + TableName + " ON " + Join1 + "=" + Join2);
}

void TQueryBuilder::AddWhere(const std::string& FieldName, const std::string& Key, TQueryFlags Flags) {
  FWhere.push_back(FieldName);
  FWhereKeys.push_back({Key, Flags});
}

void TQueryBuilder::AddWhereExpr(const std::string& FieldName, const std::string& Expression,
                                 const TSqlParams& Values, TQueryFlags Flags) {
  FWhere.push_back(FieldName);
  // Marked as an expression with qfNoQuote added, so Key fills its '?' from Values instead of
  // quoting the whole text.
  FWhereKeys.push_back({Expression, Flags + qfNoQuote, false, true, Values});
}

void TQueryBuilder::AddWhereDateTime(const std::string& FieldName, const TDateTime& Key, TQueryFlags Flags) {
  // Formatted as text and then handled like any other key, so it is quoted or bound as a string.
  AddWhere(FieldName, FormatDateTime("yyyy-mm-dd hh:nn:ss", Key), Flags);
}

void TQueryBuilder::AddWhereNot(const std::string& FieldName, const std::string& Key, TQueryFlags Flags) {
  AddWhere(FieldName, Key, Flags + qfNot);
}

void TQueryBuilder::AddContains(const std::string& FieldName, const std::string& Contains,
                                TBoolFlag BoolFlag) {
  FContains.push_back({FieldName, BoolFlag});
  FContainsKeys.push_back(Contains);
}

void TQueryBuilder::SetInto(const std::string& TableName) { FInto = TableName; }

void TQueryBuilder::AddInsert(const std::string& FieldName, const std::string& Key, TQueryFlags Flags) {
  // Insert field names are double-quoted, which makes them case-sensitive identifiers in the
  // statement.
  FInsert.push_back("\"" + FieldName + "\"");
  FInsertKeys.push_back({Key, Flags});
}

void TQueryBuilder::AddInsertDateTime(const std::string& FieldName, const TDateTime& Value) {
  AddInsert(FieldName, FormatDateTime("yyyy-mm-dd hh:nn:ss", Value));
}

void TQueryBuilder::AddMatching(const std::string& FieldName) { FMatching.push_back(FieldName); }

// Zero or a negative number clears the limit; 10 gives "10".
void TQueryBuilder::SetLimit(int64_t Limit) { FLimit = Limit < 1 ? std::string() : std::to_string(Limit); }

void TQueryBuilder::SetSkip(int64_t Skip) { FSkip = Skip < 1 ? std::string() : std::to_string(Skip); }

void TQueryBuilder::AutoGenGroupBy() {
  // Groups by the first word of each field, ignoring aliases: fields "A.ID" and "B.NAME X" give
  // "A.ID,B.NAME".
  std::string Body;
  for (size_t I = 0; I < FFields.size(); ++I) {
    if (I) Body += ",";
    Body += FirstWord(FFields[I]);
  }
  FGroupBy = Body;
}

std::string TQueryBuilder::QuotedStr(std::string_view Value) {
  std::string R;
  R.reserve(Value.size() + 2);
  R += '\'';
  for (char C : Value) {
    // Single quotes are doubled: it's becomes 'it''s'.
    if (C == '\'') R += '\'';
    R += C;
  }
  R += '\'';
  return R;
}

std::string TQueryBuilder::ValueMarkers(size_t Count) {
  std::string Text;
  // 3 gives "?,?,?"; 0 gives an empty string.
  for (size_t I = 0; I < Count; ++I) Text += I ? ",?" : "?";
  return Text;
}

std::string TQueryBuilder::FloatText(float Value) {
  // The float is widened to double first, so digits the float does not hold show up: 0.1f gives
  // "0.100000001490116" from %.15g.
  const double D = Value;
  if (std::isnan(D)) return "NAN";
  if (std::isinf(D)) return D < 0 ? "-INF" : "INF";
  if (D == 0) return "0";
  char Buf[64];
  // Decimal exponent of the magnitude, used only to spot values from 0.00001 to just below 0.0001,
  // which %.15g writes in exponent form.
  const int Exp = static_cast<int>(std::floor(std::log10(std::fabs(D))));
  std::snprintf(Buf, sizeof Buf, "%.15g", D);
  std::string Text = Buf;
  const size_t E = Text.find('e');
  if (E == std::string::npos) return Text;
  if (Exp == -5) {
    // Fixed notation reaches down to 0.00001 in the classic general format.
    std::snprintf(Buf, sizeof Buf, "%.19f", D);
    Text = Buf;
    while (!Text.empty() && Text.back() == '0') Text.pop_back();
    if (!Text.empty() && Text.back() == '.') Text.pop_back();
    return Text;
  }
  // "1.5e-10" -> "1.5E-10", "1e+20" -> "1E20".
  std::string Mantissa = Text.substr(0, E);
  std::string Exponent = Text.substr(E + 1);
  bool Negative = false;
  if (!Exponent.empty() && (Exponent[0] == '+' || Exponent[0] == '-')) {
    Negative = Exponent[0] == '-';
    Exponent.erase(0, 1);
  }
  while (Exponent.size() > 1 && Exponent[0] == '0') Exponent.erase(0, 1);
  return Mantissa + "E" + (Negative ? "-" : "") + Exponent;
}

void TQueryBuilder::RenderSelect(TWriter& W) const {
  // Firebird puts FIRST and SKIP right after SELECT; other modes get LIMIT at the end and no skip
  // at all.
  const bool Firebird = FSQLMode == sqlmFirebird;
  W << "SELECT ";
  if (Firebird) {
    if (!FLimit.empty()) W << " FIRST " << FLimit << " ";
    if (!FSkip.empty()) W << " SKIP " << FSkip << " ";
  }
  if (FFields.empty()) {
    W << "*";
  } else {
    for (size_t I = 0; I < FFields.size(); ++I) {
      if (I) W << ",";
      W << FFields[I];
      if (!FFieldsAlias[I].empty()) W << " AS " << FFieldsAlias[I];
    }
  }
  W << " FROM ";
  for (size_t I = 0; I < FFrom.size(); ++I) {
    if (I) W << ",";
    W << FFrom[I];
  }
  for (const std::string& Join : FJoins) W << " " << Join << " ";

  if (!FWhere.empty()) {
    W << " WHERE ";
    for (size_t I = 0; I < FWhere.size(); ++I) {
      if (I) {
        // The joiner comes from the previous condition's flags: AddWhere("A","1",qfOr) then
        // AddWhere("B","2") gives A='1' OR B='2'; qfNoAndOrClause on the previous one writes no
        // joiner.
        const TQueryFlags Prev = FWhereKeys[I - 1].Flags;
        if (!Prev.Has(qfNoAndOrClause)) W << (Prev.Has(qfOr) ? " OR " : " AND ");
      }
      const TValue& K = FWhereKeys[I];
      const char* Op = "";
      // Greater-than wins over smaller-than, then not-equal; an empty key with qfIsNull gives " is
      // null", and an empty key without it writes the field text alone.
      if (!K.Text.empty()) {
        Op = K.Flags.Has(qfGreaterThan)   ? ">"
             : K.Flags.Has(qfSmallerThan) ? "<"
             : K.Flags.Has(qfNot)         ? "!="
                                          : "=";
      } else if (K.Flags.Has(qfIsNull)) {
        Op = " is null";
      }
      W << FWhere[I] << Op;
      // An is-null test takes no value: quoting the empty value would leave "is null''" behind.
      if (!K.Text.empty()) W.Key(K);
    }
  }

  if (!FContains.empty()) {
    // Contains conditions follow the WHERE conditions with no parenthesis added, joined by each
    // entry's own flag.
    W << (FWhere.empty() ? " WHERE " : " ");
    const char* Op = Firebird ? "LIKE" : "ILIKE";
    const bool Lower = Firebird && !FCaseSensitive;
    for (size_t I = 0; I < FContains.size(); ++I) {
      // The first entry gets no joiner when there is no WHERE part; later ones, and the first
      // after WHERE conditions, use their flag, and bfIgnore writes none.
      if (I || !FWhere.empty()) {
        switch (FContains[I].BoolFlag) {
          case bfOr:
            W << " OR ";
            break;
          case bfAnd:
            W << " AND ";
            break;
          case bfIgnore:
            break;
        }
      }
      const std::string& Field = FContains[I].Field;
      // "(" and ")" entries are written bare, after their joiner, to group the conditions around
      // them.
      if (Field == "(" || Field == ")") {
        W << Field;
        continue;
      }
      // Each '%' in the text is doubled and the whole is wrapped in '%': "50%" becomes "%50%%%".
      std::string Pattern = "%";
      for (char C : FContainsKeys[I]) {
        if (C == '%') Pattern += '%';
        Pattern += C;
      }
      Pattern += '%';
      // Firebird matches with LIKE, lowering both sides unless FCaseSensitive; other modes use
      // ILIKE without lowering.
      if (Lower) {
        W << "  LOWER(" << Field << ")  " << Op << "  LOWER(";
        W.Value(Pattern);
        W << ")  ";
      } else {
        W << " " << Field << " " << Op << " ";
        W.Value(Pattern);
        W << " ";
      }
    }
  }
  if (!FGroupBy.empty()) W << " GROUP BY " << FGroupBy;
  if (!FOrderBy.empty()) W << " ORDER BY " << FOrderBy;
  if (!Firebird && !FLimit.empty()) W << " LIMIT " << FLimit;
  // FAppend is written last and raw, after any LIMIT.
  W << FAppend;
}

void TQueryBuilder::RenderInsert(TWriter& W) const {
  W << "INSERT INTO " << FInto << " (";
  for (size_t I = 0; I < FInsert.size(); ++I) {
    if (I) W << ",";
    W << FInsert[I];
  }
  W << ") VALUES (";
  for (size_t I = 0; I < FInsertKeys.size(); ++I) {
    if (I) W << ",";
    W.Key(FInsertKeys[I]);
  }
  W << ")";
  // MATCHING names the columns an UPDATE OR INSERT compares on; it is written only when fields
  // were added to it.
  if (!FMatching.empty()) {
    W << " MATCHING (";
    for (size_t I = 0; I < FMatching.size(); ++I) {
      if (I) W << ",";
      W << FMatching[I];
    }
    W << ")";
  }
  W << FAppend;
}

void TQueryBuilder::RenderSimpleConditions(TWriter& W) const {
  if (FWhere.empty()) return;
  W << " WHERE ";
  for (size_t I = 0; I < FWhere.size(); ++I) {
    // Update and delete conditions honour only qfOr and qfNot; greater-than, null tests and
    // qfNoAndOrClause are ignored here.
    if (I) W << (FWhereKeys[I - 1].Flags.Has(qfOr) ? " OR " : " AND ");
    const TValue& K = FWhereKeys[I];
    W << FWhere[I] << (K.Flags.Has(qfNot) ? "!=" : "=");
    W.Key(K);
  }
}

void TQueryBuilder::RenderUpdate(TWriter& W) const {
  W << "UPDATE " << FInto << " SET ";
  for (size_t I = 0; I < FInsert.size(); ++I) {
    if (I) W << ",";
    W << FInsert[I] << "=";
    W.Key(FInsertKeys[I]);
  }
  RenderSimpleConditions(W);
  W << FAppend;
}

void TQueryBuilder::RenderDelete(TWriter& W) const {
  W << "DELETE FROM " << FInto;
  // No FAppend here, unlike select, insert and update.
  RenderSimpleConditions(W);
}

std::string TQueryBuilder::SelectStr() const {
  // Literal form: values are quoted in place and no parameters are produced.
  TWriter W(false);
  RenderSelect(W);
  return std::move(W.Out.Text);
}

std::string TQueryBuilder::InsertStr() const {
  TWriter W(false);
  RenderInsert(W);
  return std::move(W.Out.Text);
}

std::string TQueryBuilder::UpdateStr() const {
  TWriter W(false);
  RenderUpdate(W);
  return std::move(W.Out.Text);
}

// Firebird's UPDATE OR INSERT is the insert text, MATCHING clause included, with this prefix.
std::string TQueryBuilder::UpdateOrInsertStr() const { return "UPDATE OR " + InsertStr(); }

std::string TQueryBuilder::DeleteStr() const {
  TWriter W(false);
  RenderDelete(W);
  return std::move(W.Out.Text);
}

TSqlStatement TQueryBuilder::SelectStatement() const {
  // Bound form: the same text with '?' markers, and Out.Params holds the values in marker order.
  TWriter W(true);
  RenderSelect(W);
  return std::move(W.Out);
}

TSqlStatement TQueryBuilder::InsertStatement() const {
  TWriter W(true);
  RenderInsert(W);
  return std::move(W.Out);
}

TSqlStatement TQueryBuilder::UpdateStatement() const {
  TWriter W(true);
  RenderUpdate(W);
  return std::move(W.Out);
}

TSqlStatement TQueryBuilder::UpdateOrInsertStatement() const {
  TWriter W(true);
  // The prefix is written through the same writer, so text and params stay in step.
  W << "UPDATE OR ";
  RenderInsert(W);
  return std::move(W.Out);
}

TSqlStatement TQueryBuilder::DeleteStatement() const {
  TWriter W(true);
  RenderDelete(W);
  return std::move(W.Out);
}

// ---- TQuery

TQuery::TQuery(TConnection& Connection) : FConnection(&Connection) { Connection.FQueries.push_back(this); }

// Leaves its connection's list, unless that connection was destroyed first and cleared
// FConnection.
TQuery::~TQuery() {
  FCursor.Close();
  FOwnStatement.reset();
  if (FConnection) std::erase(FConnection->FQueries, this);
}

void TQuery::Open(const std::string& Sql, const TSqlParams& Params) {
  // A query whose connection was destroyed is left as an empty shell and can only throw here.
  if (!FConnection) throw EDatabaseError("The query's connection has been closed");
  TConnection& C = *FConnection;
  C.RequireConnected();
  // This query's earlier cursor goes before a new transaction may be started.
  Close();
  const bool Implicit = !C.FExplicit;
  try {
    // Outside an explicit transaction, this commits any implicit one still open, detaching every
    // query's rows, and starts one that stays open while this query's rows are read.
    C.PrepareTransaction(true);
    // FState records how far the open got; a busy error reports it.
    FState = 2;
    TFbStatement& S = C.Statement(Sql, FOwnStatement);
    S.Open(*C.FTrans, Params, FCursor);
    FState = 3;
  } catch (const EDatabaseError& E) {
    const bool Busy = E.IsRecordLocked();
    // The state reported for a busy record comes from the connection's own query, which is this
    // one when opened through ExecuteQ.
    const int State = C.FQuery ? C.FQuery->FState : FState;
    FState = 0;
    FOwnStatement.reset();
    // Only an implicit transaction is ended here; an explicit one stays for the caller to roll
    // back.
    if (Implicit && C.FImplicitOpen) {
      // Nothing was read in it: let the implicit transaction go.
      C.FImplicitOpen = false;
      try {
        // Every query's rows are detached before the rollback; a failure there is swallowed so the
        // original error is rethrown.
        C.DetachQueries();
        C.FTrans->Rollback();
      } catch (const EDatabaseError&) {
      }
    }
    // A locked record becomes the busy message with the state appended, keeping the engine's error
    // and SQL codes.
    if (Busy) throw EDatabaseError(BusyText + std::to_string(State), E.ErrorCode(), E.SqlCode());
    throw;
  }
}

void TQuery::Close() {
  FCursor.Close();
  FOwnStatement.reset();
  FState = 0;
}

void TQuery::DetachRows() {
  try {
    // Only a live cursor is detached; the private statement is freed either way.
    if (FCursor.Live()) FCursor.Detach();
  } catch (const EDatabaseError& E) {
    // The transaction must still end as asked; the rows that could not be read are gone, and say so.
    LogMsg("Unread rows of a query were dropped: " + std::string(E.what()), ilWarning);
    FCursor.Close();
  }
  FOwnStatement.reset();
}

// ---- TConnection

void TConnection::SetStatementCacheSize(size_t Size) { GStatementCacheSize = Size; }

// Every connection owns one query, which ExecuteQ reuses; it registers itself in FQueries like any
// other.
TConnection::TConnection() { FQuery = std::make_unique<TQuery>(*this); }

TConnection::TConnection(std::unique_ptr<TFbAttachment> Attachment) : TConnection() {
  FAttachment = std::move(Attachment);
  // A transaction object needs the attachment, so none is made for a null one, and
  // RequireConnected then refuses use.
  if (FAttachment) FTrans = std::make_unique<TFbTransaction>(*FAttachment);
}

TConnection::~TConnection() {
  // Queries other than our own may outlive us only as empty shells.
  for (TQuery* Q : FQueries) {
    Q->FCursor.Close();
    Q->FOwnStatement.reset();
    Q->FState = 0;
    // Foreign queries lose their pointer, so their destructors leave this list alone and their
    // Open throws.
    if (Q != FQuery.get()) Q->FConnection = nullptr;
  }
  // Only the own query stays listed; it is destroyed next.
  FQueries.erase(
      std::remove_if(FQueries.begin(), FQueries.end(), [this](TQuery* Q) { return Q != FQuery.get(); }),
      FQueries.end());
  FQuery.reset();
  bool Healthy = true;
  // An open implicit transaction is committed and an explicit one left open is rolled back; a
  // failure marks the attachment unfit for pooling.
  if (FTrans && FTrans->Active()) {
    try {
      if (FImplicitOpen)
        FTrans->Commit();
      else
        FTrans->Rollback();
    } catch (const EDatabaseError&) {
      Healthy = false;
    }
  }
  FTrans.reset();
  // A healthy named attachment goes back to the pool with its prepared statements; otherwise the
  // statements are freed before the attachment is detached.
  if (FAttachment && Healthy && !FDefName.empty())
    TConnectionManager::Instance().ReleaseAttachment(FDefName, std::move(FAttachment), std::move(FCache));
  FCache.Clear();
  FAttachment.reset();
}

bool TConnection::Init(const std::string& ConnectionName) {
  // A connection is initialised once; a second Init throws instead of replacing the first
  // attachment.
  if (FAttachment) throw EDatabaseError("The connection is open already");
  // Throws when the definition is unknown, and the name is stored only after that, so the
  // destructor pools nothing for a failed Init.
  FAttachment = TConnectionManager::Instance().AcquireAttachment(ConnectionName, FCache);
  FDefName = ConnectionName;
  FTrans = std::make_unique<TFbTransaction>(*FAttachment);
  // Failure is reported by exception; true is the only return.
  return true;
}

void TConnection::SetReadOnly(bool Value) {
  RequireConnected();
  // Read-only can change only between transactions.
  if (FExplicit || FImplicitOpen) throw EDatabaseError("A transaction is active");
  FTrans->SetReadOnly(Value);
}

void TConnection::SetCountCommits(bool Value) {
  RequireConnected();
  FTrans->SetCounted(Value);
}

void TConnection::RequireConnected() const {
  if (!FAttachment) throw EDatabaseError("The connection is not open");
}

void TConnection::DetachQueries() {
  for (TQuery* Q : FQueries) Q->DetachRows();
}

void TConnection::EndImplicit() {
  // Marked closed before committing, so a failed commit is not ended again as implicit by the next
  // call.
  FImplicitOpen = false;
  DetachQueries();
  FTrans->Commit();
}

void TConnection::PrepareTransaction(bool KeepOpen) {
  // Inside an explicit transaction every statement joins it.
  if (FExplicit) return;
  if (FImplicitOpen) EndImplicit();
  FTrans->Start();
  // KeepOpen is true for queries, whose rows need the transaction, and false for Execute, which
  // commits at once.
  FImplicitOpen = KeepOpen;
}

void TConnection::BeginTrans() {
  RequireConnected();
  if (FExplicit) throw EDatabaseError("A transaction is active already");
  if (FImplicitOpen) EndImplicit();
  FTrans->Start();
  FExplicit = true;
}

void TConnection::Commit() {
  if (!FAttachment) return;
  if (FExplicit) {
    DetachQueries();
    FTrans->Commit();  // on failure the transaction stays active for Rollback
    FExplicit = false;
  } else if (FImplicitOpen) {
    EndImplicit();
  }
}

void TConnection::Rollback() {
  if (!FAttachment) return;
  // Nothing to undo when no transaction is open.
  if (!FExplicit && !FImplicitOpen) return;
  DetachQueries();
  const bool Explicit = FExplicit;
  // Explicit mode ends before the rollback runs, so even a failing rollback leaves the connection
  // out of it.
  FExplicit = false;
  if (Explicit) {
    FTrans->Rollback();
  } else {
    FImplicitOpen = false;
    FTrans->Commit();
  }
}

void TConnection::RollbackRetaining() {
  RequireConnected();
  if (!FTrans->Active()) throw EDatabaseError("No transaction is active");
  FTrans->RollbackRetaining();
}

TFbStatement& TConnection::Statement(const std::string& Sql, std::unique_ptr<TFbStatement>& Owned) {
  // Items is a most-recently-used list and Index maps SQL text to positions in it.
  auto& Items = FCache.Items;
  auto It = FCache.Index.find(Sql);
  if (It != FCache.Index.end()) {
    auto Pos = It->second;
    // A busy cached statement cannot serve a second user, so a hit on it gets a private statement
    // owned by the caller.
    if (!(*Pos)->Busy()) {
      // Moving the hit to the front keeps the back of the list least recently used for eviction.
      Items.splice(Items.begin(), Items, Pos);
      return *Items.front();
    }
    Owned = std::make_unique<TFbStatement>(*FTrans, Sql);
    return *Owned;
  }
  auto S = std::make_unique<TFbStatement>(*FTrans, Sql);
  const size_t Capacity = GStatementCacheSize.load();
  // DDL and a zero-size cache get an uncached statement owned by the caller.
  if (S->IsDdl() || Capacity == 0) {
    // A prepared statement keeps its tables in use, which would make a definition change on them fail: the
    // statements of this attachment and of the idle ones go.
    if (S->IsDdl()) {
      ForgetStatements();
      TConnectionManager::Instance().ClearIdle();
    }
    Owned = std::move(S);
    return *Owned;
  }
  Items.push_front(std::move(S));
  FCache.Index[Sql] = Items.begin();
  // Eviction runs from the back, skipping busy entries and the new front one: with capacity 2 and
  // [new, a, b busy, c], c and then a go, leaving [new, b]; if all others are busy the cache stays
  // over capacity.
  for (auto Rit = Items.end(); Items.size() > Capacity && Rit != Items.begin();) {
    --Rit;
    if ((*Rit)->Busy() || Rit == Items.begin()) continue;
    FCache.Index.erase((*Rit)->Sql());
    Rit = Items.erase(Rit);
  }
  return *Items.front();
}

void TConnection::ForgetStatements() {
  // Busy statements stay, still indexed, since a cursor depends on them.
  for (auto It = FCache.Items.begin(); It != FCache.Items.end();) {
    if ((*It)->Busy()) {
      ++It;
      continue;
    }
    FCache.Index.erase((*It)->Sql());
    It = FCache.Items.erase(It);
  }
}

void TConnection::ThrowBusy(const EDatabaseError& Error) {
  // The busy message carries the own query's state, or 0 without one.
  throw EDatabaseError(BusyText + std::to_string(FQuery ? FQuery->FState : 0), Error.ErrorCode(),
                       Error.SqlCode());
}

int64_t TConnection::Execute(const std::string& Sql, const TSqlParams& Params) {
  RequireConnected();
  const bool Implicit = !FExplicit;
  try {
    // Commits any implicit transaction a query left open and starts a fresh one that this call
    // commits itself.
    PrepareTransaction(false);
    // Owned receives the statement only when it is not taken from the cache, and frees it on
    // return.
    std::unique_ptr<TFbStatement> Owned;
    TFbStatement& S = Statement(Sql, Owned);
    const uint64_t Rows = S.Execute(*FTrans, Params);
    if (Implicit) FTrans->Commit();
    return static_cast<int64_t>(Rows);
  } catch (const EDatabaseError& E) {
    // An implicit transaction this call started is rolled back; a failing rollback is ignored so
    // the original error surfaces.
    if (Implicit && FTrans->Active() && !FImplicitOpen) {
      try {
        FTrans->Rollback();
      } catch (const EDatabaseError&) {
      }
    }
    if (E.IsRecordLocked()) ThrowBusy(E);
    throw;
  }
}

TQuery& TConnection::ExecuteQ(const std::string& Sql, const TSqlParams& Params) {
  FQuery->Open(Sql, Params);
  return *FQuery;
}

TQuery& TConnection::ExecSelect() {
  // The builder is reset only after success, so it keeps its state when the statement throws.
  TQuery& Q = ExecuteQ(FBuilder.SelectStatement());
  FBuilder.Reset();
  return Q;
}

bool TConnection::ExecInsert() {
  // True when at least one row was affected; 0 rows gives false.
  const bool Changed = Execute(FBuilder.InsertStatement()) > 0;
  FBuilder.Reset();
  return Changed;
}

bool TConnection::ExecUpdate() {
  const bool Changed = Execute(FBuilder.UpdateStatement()) > 0;
  FBuilder.Reset();
  return Changed;
}

bool TConnection::ExecUpdateOrInsert() {
  const bool Changed = Execute(FBuilder.UpdateOrInsertStatement()) > 0;
  FBuilder.Reset();
  return Changed;
}

bool TConnection::ExecDelete() {
  const bool Changed = Execute(FBuilder.DeleteStatement()) > 0;
  FBuilder.Reset();
  return Changed;
}

int64_t TConnection::GetSequenceValue(const std::string& SequenceName) {
  // The name goes into the statement text, so anything but a plain identifier, or a closed
  // connection, yields 0 without a query.
  if (!IsPlainIdentifier(SequenceName) || !FAttachment) return 0;
  try {
    // A separate query leaves the own query open, though in an implicit transaction opening it
    // still commits the previous one and detaches the own query's rows.
    TQuery Q(*this);
    Q.Open("SELECT GEN_ID(" + SequenceName + ", 1) FROM RDB$DATABASE;");
    return Q.Eof() ? 0 : Q.Fields(0).AsInt64();
  } catch (const std::exception&) {
    // Any failure, including a database error, gives 0, the same value as an invalid name.
    return 0;
  }
}

// ---- TConnectionManager

TConnectionManager& TConnectionManager::Instance() {
  // Never destroyed: connections may still be handed back while the process winds down.
  static TConnectionManager* const Manager = new TConnectionManager();
  return *Manager;
}

std::unique_ptr<TConnection> TConnectionManager::OpenConnection() {
  auto Connection = GetConnection();
  // GetConnection's thread-local text becomes the exception message.
  if (!Connection) throw EDatabaseError(LastConnectError());
  return Connection;
}

std::unique_ptr<TConnection> TConnectionManager::GetConnection() {
  auto Connection = std::make_unique<TConnection>();
  // Connections from the manager render SELECTs in Firebird form.
  Connection->QBuilder().SetSQLMode(sqlmFirebird);
  try {
    // Always the VIDARCSERVER definition; Init throws when it is not registered.
    if (!Connection->Init("VIDARCSERVER")) {
      GLastConnectError = "The connection attempt was abandoned";
      return nullptr;
    }
  } catch (const std::exception& E) {
    GLastConnectError = E.what();
    return nullptr;
  }
  // Cleared on success, so a later LastConnectError does not report an old failure.
  GLastConnectError.clear();
  return Connection;
}

std::string TConnectionManager::LastConnectError() { return GLastConnectError; }

void TConnectionManager::AddConnectionDef(const std::string& Name, const TConnectionDef& Def) {
  // Definition names match case-insensitively for ASCII: "vidarcserver" and "VIDARCSERVER" are one
  // entry.
  const std::string Key = UpperAscii(Name);
  // Dropped attachments collect here and are detached when it goes out of scope, after the lock is
  // released.
  std::vector<std::unique_ptr<TFbAttachment>> Drop;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    FDefs[Key] = Def;
    for (auto It = FIdle.begin(); It != FIdle.end();) {
      // Idle attachments of this name to another database are removed; those to the same database
      // stay pooled.
      if (It->Name == Key && It->Attachment->Database() != Def.Database) {
        Drop.push_back(std::move(It->Attachment));
        It = FIdle.erase(It);
      } else {
        ++It;
      }
    }
  }
}

void TConnectionManager::RemoveConnectionDef(const std::string& Name) {
  const std::string Key = UpperAscii(Name);
  // Same collection as in AddConnectionDef: every idle attachment of the name is detached once the
  // lock is released.
  std::vector<std::unique_ptr<TFbAttachment>> Drop;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    FDefs.erase(Key);
    for (auto It = FIdle.begin(); It != FIdle.end();) {
      if (It->Name == Key) {
        Drop.push_back(std::move(It->Attachment));
        It = FIdle.erase(It);
      } else {
        ++It;
      }
    }
  }
}

bool TConnectionManager::FindConnectionDef(const std::string& Name, TConnectionDef& Def) const {
  std::lock_guard<std::mutex> Lock(FLock);
  auto It = FDefs.find(UpperAscii(Name));
  if (It == FDefs.end()) return false;
  Def = It->second;
  return true;
}

std::unique_ptr<TFbAttachment> TConnectionManager::AcquireAttachment(const std::string& Name) {
  // For callers without a cache: the statements that come with an idle attachment are freed at
  // once.
  TStatementCache Unused;
  auto Attachment = AcquireAttachment(Name, Unused);
  Unused.Clear();
  return Attachment;
}

std::unique_ptr<TFbAttachment> TConnectionManager::AcquireAttachment(const std::string& Name,
                                                                     TStatementCache& Cache) {
  const std::string Key = UpperAscii(Name);
  TConnectionDef Def;
  // Retries until a live idle attachment is found or none is left, re-reading the definition under
  // the lock each round.
  for (;;) {
    TIdle Idle;
    {
      std::lock_guard<std::mutex> Lock(FLock);
      auto It = FDefs.find(Key);
      if (It == FDefs.end()) throw EDatabaseError("Connection definition [" + Name + "] is not found");
      Def = It->second;
      // Searched from the back, so the most recently released attachment of this name is reused
      // first.
      for (size_t I = FIdle.size(); I-- > 0;) {
        if (FIdle[I].Name == Key) {
          Idle = std::move(FIdle[I]);
          FIdle.erase(FIdle.begin() + static_cast<std::ptrdiff_t>(I));
          break;
        }
      }
    }
    if (!Idle.Attachment) break;
    // The ping runs outside the lock, so other threads can use the pool while it waits on the
    // server.
    if (Idle.Attachment->Ping()) {
      Cache = std::move(Idle.Cache);
      return std::move(Idle.Attachment);
    }
    // A dead idle attachment is dropped (outside the lock, its statements first) and the next one tried.
    Idle.Cache.Clear();
  }
  // With no idle one left, a new attachment is made from the definition copied under the lock.
  return TFbAttachment::Attach(Def.Database, Def.UserName, Def.Password);
}

void TConnectionManager::ReleaseAttachment(const std::string& Name,
                                           std::unique_ptr<TFbAttachment> Attachment) {
  ReleaseAttachment(Name, std::move(Attachment), TStatementCache());
}

void TConnectionManager::ReleaseAttachment(const std::string& Name, std::unique_ptr<TFbAttachment> Attachment,
                                           TStatementCache Cache) {
  if (!Attachment) return;
  const std::string Key = UpperAscii(Name);
  {
    std::lock_guard<std::mutex> Lock(FLock);
    auto It = FDefs.find(Key);
    // Pooled only while the definition still exists and names the same database, and the pool is
    // below FMaxIdle; with FMaxIdle 0 nothing is pooled.
    if (It != FDefs.end() && It->second.Database == Attachment->Database() && FIdle.size() < FMaxIdle) {
      FIdle.push_back({Key, std::move(Attachment), std::move(Cache)});
      return;
    }
  }
  // Statements are freed before their attachment is detached.
  Cache.Clear();
  Attachment.reset();  // detached outside the lock
}

void TConnectionManager::SetMaxIdle(size_t Count) {
  std::vector<TIdle> Drop;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    FMaxIdle = Count;
    // Oldest first: with 5 idle and Count 2, the three released earliest are dropped, after the
    // lock is released.
    while (FIdle.size() > FMaxIdle) {
      Drop.push_back(std::move(FIdle.front()));
      FIdle.erase(FIdle.begin());
    }
  }
}

size_t TConnectionManager::MaxIdle() const {
  std::lock_guard<std::mutex> Lock(FLock);
  return FMaxIdle;
}

size_t TConnectionManager::IdleCount() const {
  std::lock_guard<std::mutex> Lock(FLock);
  return FIdle.size();
}

void TConnectionManager::ClearIdle() {
  std::vector<TIdle> Drop;
  {
    std::lock_guard<std::mutex> Lock(FLock);
    // Swapped out under the lock and detached when Drop is destroyed, outside it.
    Drop.swap(FIdle);
  }
}
