/*
 * Wraps the embedded Firebird engine's object interface in attachments, transactions, prepared
 * statements, cursors, typed field readers and service calls for physical backup and restore. The
 * usual path is TFbAttachment::Attach or Create, then TFbTransaction::Start, then a TFbStatement
 * prepared in that transaction and run with Execute or opened into a TFbCursor, whose TFbField
 * objects read the cursor's current row. An attachment owns one status object that its
 * transactions, statements, cursors and fields reuse for their calls, so none of them may outlive
 * it. Lock timeout and write-commit count are process-wide atomics, and every engine failure is
 * rethrown as EDatabaseError, usually as a TEngineError carrying all its codes. The engine is shut
 * down once, either by TFbEngine::Shutdown or by the exit hook that the first use of the provider
 * registers.
 */
#include "lmFirebird.h"

#include <dlfcn.h>
#include <firebird/Interface.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>

#include "qnTools.h"

using Firebird::FbException;
using Firebird::IMaster;
using Firebird::IProvider;
using Firebird::IStatus;
using Firebird::IUtil;
using Firebird::IXpbBuilder;
using Firebird::ThrowStatusWrapper;

namespace {

// Charset ids of the engine that matter here.
constexpr unsigned CsOctets = 1, CsUtf8 = 4;
// Longest value a VARCHAR slot of a message can carry.
constexpr unsigned MaxVarchar = 32765;
// Keeps every attachment inside the process: the embedded engine only, never a network server.
constexpr const char* EmbeddedOnly = "Providers=Engine12";

// Obtained on the first call and kept for the life of the process; a function-local static is
// initialised exactly once even when several threads make that first call together.
IMaster* Master() {
  static IMaster* const M = Firebird::fb_get_master_interface();
  return M;
}

// Same one-time initialisation; the utility interface formats status vectors and builds every
// parameter block used below.
IUtil* Util() {
  static IUtil* const U = Master()->getUtilInterface();
  return U;
}

// A plain function because std::atexit takes a function pointer without captures.
void ShutdownEngineAtExit() { TFbEngine::Shutdown(); }

// The dispatcher routes by the attachment's own configuration (Providers=Engine12 above). It lives as long
// as the process. Its first use also arranges the engine's shutdown at exit: registered after the address
// sanitizer's own exit hook, it runs before the leak check, which then finds no engine thread still ending
// (left to the engine's library destructor, the shutdown came after the check and the check's thread
// tracer crashed on those threads).
std::atomic<bool> GEngineStarted{false};
// Set by the first Shutdown; exchange makes every later call, the one at exit included, return at
// once.
std::atomic<bool> GEngineShutDown{false};

// The lambda runs on the first call only, so the exit hook is registered once per process.
IProvider* Provider() {
  static IProvider* const P = [] {
    IProvider* Dispatcher = Master()->getDispatcher();
    GEngineStarted = true;
    std::atexit(ShutdownEngineAtExit);
    return Dispatcher;
  }();
  return P;
}

// Lock wait in seconds, read by TFbTransaction::Start, so a change reaches only transactions
// started after it.
std::atomic<int> GLockTimeout{10};
// Counts write commits and restores of every thread, read through TFbTransaction::WriteCommits.
std::atomic<uint64_t> GWriteCommits{0};

// A status object for calls made without an attachment.
class TLocalStatus {
 public:
  // The wrapper turns any failing call made with this status into an FbException; the status is
  // disposed with the object, so the object must outlive those calls.
  TLocalStatus() : FStatus(Master()->getStatus()), FWrapper(FStatus) {}
  ~TLocalStatus() { FStatus->dispose(); }
  ThrowStatusWrapper* W() { return &FWrapper; }

 private:
  IStatus* FStatus;
  ThrowStatusWrapper FWrapper;
};

// The message is cut to the 4096-byte buffer. Code is the first gds code when the vector starts
// with one and 0 otherwise; SqlCode is the SQL code the client library derives from the whole
// vector.
EDatabaseError ErrorFromStatus(const IStatus* Status) {
  char Buffer[4096];
  Util()->formatStatus(Buffer, sizeof Buffer, const_cast<IStatus*>(Status));
  const intptr_t* Errors = const_cast<IStatus*>(Status)->getErrors();
  intptr_t Code = 0;
  if (Errors && Errors[0] == isc_arg_gds) Code = Errors[1];
  const int SqlCode = Errors ? static_cast<int>(isc_sqlcode(Errors)) : 0;
  EDatabaseError Error(Buffer, Code, SqlCode);
  return Error;
}

// Collects every gds code of a status vector, to tell lock conflicts that the engine reports second.
std::vector<intptr_t> ErrorCodes(const IStatus* Status) {
  std::vector<intptr_t> Codes;
  const intptr_t* P = const_cast<IStatus*>(Status)->getErrors();
  // Each entry is a tag and one value, except isc_arg_cstring, which has a length and a pointer:
  // {gds A, cstring 3 "abc", gds B, end} gives [A, B].
  while (P && *P != isc_arg_end) {
    const intptr_t Kind = *P++;
    if (Kind == isc_arg_cstring) {
      P += 2;
      continue;
    }
    if (Kind == isc_arg_gds) Codes.push_back(*P);
    ++P;
  }
  return Codes;
}

// Keeps the whole list of gds codes next to the first one, so IsRecordLocked can find a conflict
// reported after another error.
class TEngineError : public EDatabaseError {
 public:
  TEngineError(const EDatabaseError& E, std::vector<intptr_t> Codes)
      : EDatabaseError(E), FCodes(std::move(Codes)) {}
  std::vector<intptr_t> FCodes;
};

// Never returns, so the catch blocks that call it need no return value after the call.
[[noreturn]] void Rethrow(const FbException& E) {
  const IStatus* Status = E.getStatus();
  throw TEngineError(ErrorFromStatus(Status), ErrorCodes(Status));
}

// Shared by Attach, Create and SetForcedWrites: the embedded engine only, SYSDBA when no user is
// given, a password only when one is given, and UTF8 as the connection character set. The caller
// disposes the builder, on failure as well.
IXpbBuilder* NewDpb(ThrowStatusWrapper* St, const std::string& UserName, const std::string& Password) {
  IXpbBuilder* Dpb = Util()->getXpbBuilder(St, IXpbBuilder::DPB, nullptr, 0);
  Dpb->insertString(St, isc_dpb_config, EmbeddedOnly);
  Dpb->insertString(St, isc_dpb_user_name, UserName.empty() ? "SYSDBA" : UserName.c_str());
  if (!Password.empty()) Dpb->insertString(St, isc_dpb_password, Password.c_str());
  Dpb->insertString(St, isc_dpb_lc_ctype, "UTF8");
  return Dpb;
}

// Days since 17-11-1858 (the engine's date zero) to a civil date.
void DecodeDate(int Days, int& Y, int& M, int& D) {
  // Traced for Days = 0: Z = 678881, Era 4, Doe 94493, Yoe 258, Doy 261, Mp 8, giving day 17,
  // month 11 and year 258 + 1600 = 1858.
  int64_t Z = static_cast<int64_t>(Days) - 40587 + 719468;  // shift to days since 0000-03-01
  // Subtracting 146096 first makes the division round toward minus infinity for dates before
  // 0000-03-01.
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t Doe = Z - Era * 146097;
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const int64_t Mp = (5 * Doy + 2) / 153;
  D = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
  M = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
  Y = static_cast<int>(Yoe + Era * 400 + (M <= 2 ? 1 : 0));
}

// Time counts ten-thousandths of a second since midnight: 451234567 gives 12:32:03.456, the fourth
// fraction digit dropped.
void DecodeTime(unsigned Time, TDateTime& V) {
  V.Hour = static_cast<int>(Time / (3600u * 10000u));
  V.Minute = static_cast<int>(Time / (60u * 10000u) % 60u);
  V.Second = static_cast<int>(Time / 10000u % 60u);
  V.MilliSecond = static_cast<int>(Time % 10000u / 10u);
}

// Zero or negative N gives 1.
int64_t Pow10(int N) {
  int64_t R = 1;
  while (N-- > 0) R *= 10;
  return R;
}

// Value holds -Scale decimals: -1205 at scale -2 gives "-12.05", 5 at scale -2 gives "0.05", and 3
// at scale 1 gives "30".
std::string FormatScaled(int64_t Value, int Scale) {
  if (Scale >= 0) return std::to_string(Value * Pow10(Scale));
  const int64_t Div = Pow10(-Scale);
  const bool Neg = Value < 0;
  // The negation goes through uint64_t, so the smallest int64_t keeps its magnitude of 2^63.
  const uint64_t Abs = Neg ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  std::string Frac = std::to_string(Abs % static_cast<uint64_t>(Div));
  Frac.insert(0, static_cast<size_t>(-Scale) - Frac.size(), '0');
  return (Neg ? "-" : "") + std::to_string(Abs / static_cast<uint64_t>(Div)) + "." + Frac;
}

// Digits are significant digits of "%g": AsString passes 7 for single and 15 for double precision.
std::string FormatDouble(double Value, int Digits) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.*g", Digits, Value);
  return Buf;
}

// White space around the number and one leading '+' are allowed; anything else left over, or
// nothing at all, fails: " +42 " gives 42, "42x" and "" fail.
bool ParseInt64(std::string_view Text, int64_t& Value) {
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.front()))) Text.remove_prefix(1);
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.back()))) Text.remove_suffix(1);
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  auto [Ptr, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Ec == std::errc() && Ptr == Text.data() + Text.size() && !Text.empty();
}

// "yyyy-mm-dd[ hh:nn[:ss[.zzz]]]", the form the engine writes for time stamps cast to text.
bool ParseIsoDateTime(std::string_view Text, TDateTime& V) {
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0, Frac = 0, FracDigits = 0;
  const std::string T(Text);
  const int N = std::sscanf(T.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &Y, &Mo, &D, &H, &Mi, &S);
  // Three fields are a date alone, five or six add a time; four (an hour without minutes) or fewer
  // than three are rejected.
  if (N != 3 && N < 5) return false;
  // The search starts past the ten date characters. A fraction is read only after seconds, at most
  // three digits, right-padded: ".5" gives 500 ms and ".123456" gives 123.
  const size_t Dot = T.find('.', 10);
  if (N == 6 && Dot != std::string::npos) {
    for (size_t I = Dot + 1; I < T.size() && FracDigits < 3 && std::isdigit(static_cast<unsigned char>(T[I]));
         ++I) {
      Frac = Frac * 10 + (T[I] - '0');
      ++FracDigits;
    }
    while (FracDigits++ < 3) Frac *= 10;
  }
  TDateTime R{Y, Mo, D, H, Mi, S, Frac};
  // Out-of-range parts such as month 13 return false and leave V as it was.
  if (!R.IsValid()) return false;
  V = R;
  return true;
}

// Accepts null, for cleanup paths where the object was never obtained.
void ReleaseQuietly(Firebird::IReferenceCounted* Object) {
  if (Object) Object->release();
}

}  // namespace

// ---- EDatabaseError

bool EDatabaseError::IsRecordLocked() const {
  // A record counts as locked when the first code, or for a TEngineError any code of its vector,
  // is one of these four conflicts.
  auto IsLock = [](intptr_t C) {
    return C == isc_lock_conflict || C == isc_update_conflict || C == isc_deadlock || C == isc_lock_timeout;
  };
  if (IsLock(FErrorCode)) return true;
  if (const auto* E = dynamic_cast<const TEngineError*>(this))
    return std::any_of(E->FCodes.begin(), E->FCodes.end(), IsLock);
  return false;
}

// ---- TFbEngine

namespace {

// In a thread-sanitizer build: keeps the engine's plugin libraries, and the libraries they loaded, mapped
// until the process ends. The sanitizer is told to ignore what these uninstrumented libraries do, and it ends
// the process when such a library is unloaded, as the engine unloads its plugins when it shuts down.
void PinEngineLibraries() {
#if defined(__SANITIZE_THREAD__)
  // Names of loaded libraries whose path contains "/firebird/" or "libicu": the engine's plugins
  // and the ICU libraries.
  std::vector<std::string> Names;
  dl_iterate_phdr(
      [](dl_phdr_info* Info, size_t, void* Data) -> int {
        const char* Name = Info->dlpi_name;
        if (Name != nullptr && (std::strstr(Name, "/firebird/") != nullptr || std::strstr(Name, "libicu") != nullptr))
          static_cast<std::vector<std::string>*>(Data)->emplace_back(Name);
        return 0;
      },
      &Names);
  // Never destroyed: the last call comes from the engine's shutdown at exit, after static destructors ran.
  static auto* const Lock = new std::mutex;
  static auto* const Pinned = new std::vector<std::string>;
  std::lock_guard<std::mutex> Guard(*Lock);
  for (const std::string& Name : Names) {
    // Each name is pinned once; RTLD_NOLOAD only takes a library that is loaded already and loads
    // nothing new.
    if (std::find(Pinned->begin(), Pinned->end(), Name) != Pinned->end()) continue;
    // The handle is kept on purpose: with RTLD_NODELETE the library stays even when every handle is closed.
    if (::dlopen(Name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) Pinned->push_back(Name);
  }
#endif
}

// Counts this process's threads as entries of /proc/self/task; a read error stops the count, and a
// folder that cannot be opened gives 0, which ends Shutdown's wait at once.
size_t ThreadCount() {
  std::error_code Code;
  size_t Count = 0;
  for (std::filesystem::directory_iterator It("/proc/self/task", Code), End; !Code && It != End;
       It.increment(Code))
    ++Count;
  return Count;
}

}  // namespace

// True when there was nothing to stop or the engine's shutdown call succeeded; false only when
// that call failed. The thread wait runs either way.
bool TFbEngine::Shutdown(unsigned TimeoutMs) {
  // A process that never attached has no engine threads to stop.
  if (!GEngineStarted || GEngineShutDown.exchange(true)) return true;
  // Pinned before the shutdown call, because that call is what unloads the plugins.
  PinEngineLibraries();
  TLocalStatus Local;
  bool Ok = true;
  try {
    Provider()->shutdown(Local.W(), TimeoutMs, fb_shutrsn_app_stopped);
  } catch (const FbException&) {
    Ok = false;
  }
  // The engine tells its threads to end but does not wait until they are gone; a thread still on its way
  // out when the process exits is what the leak check's thread tracer crashes on. Its own threads are the
  // last ones when a program has stopped everything else, so wait (briefly) until this one is alone.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs / 5);
  // The wait is capped at a fifth of TimeoutMs: 5000 gives at most 1000 ms, polled every
  // millisecond.
  while (ThreadCount() > 1 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Ok;
}

bool TFbEngine::IsShutDown() { return GEngineShutDown.load(); }

// ---- TFbAttachment

TFbAttachment::TFbAttachment(Firebird::IAttachment* Handle, IStatus* Status, std::string Database)
    : FHandle(Handle), FStatus(Status), FDatabase(std::move(Database)) {}

// The status made here passes to the new attachment, which uses it for all later calls and
// disposes it. On failure the error and its codes are copied out before the status is disposed.
std::unique_ptr<TFbAttachment> TFbAttachment::Attach(const std::string& Database, const std::string& UserName,
                                                     const std::string& Password) {
  IStatus* Status = Master()->getStatus();
  ThrowStatusWrapper St(Status);
  IXpbBuilder* Dpb = nullptr;
  try {
    Dpb = NewDpb(&St, UserName, Password);
    Firebird::IAttachment* Att =
        Provider()->attachDatabase(&St, Database.c_str(), Dpb->getBufferLength(&St), Dpb->getBuffer(&St));
    Dpb->dispose();
    // Pinned after the attach, once the engine has loaded its plugins.
    PinEngineLibraries();
    return std::unique_ptr<TFbAttachment>(new TFbAttachment(Att, Status, Database));
  } catch (const FbException& E) {
    if (Dpb) Dpb->dispose();
    EDatabaseError Error = ErrorFromStatus(E.getStatus());
    std::vector<intptr_t> Codes = ErrorCodes(E.getStatus());
    Status->dispose();
    throw TEngineError(Error, std::move(Codes));
  }
}

// Creates the file with the given page size, SQL dialect 3 and UTF8 as the database's default
// character set; an existing file makes the engine fail, which is rethrown.
std::unique_ptr<TFbAttachment> TFbAttachment::Create(const std::string& Database, int PageSize,
                                                     const std::string& UserName,
                                                     const std::string& Password) {
  IStatus* Status = Master()->getStatus();
  ThrowStatusWrapper St(Status);
  IXpbBuilder* Dpb = nullptr;
  try {
    Dpb = NewDpb(&St, UserName, Password);
    Dpb->insertInt(&St, isc_dpb_page_size, PageSize);
    Dpb->insertInt(&St, isc_dpb_sql_dialect, 3);
    Dpb->insertString(&St, isc_dpb_set_db_charset, "UTF8");
    // Created with forced writes off; SetForcedWrites changes the setting through an attachment of
    // its own.
    Dpb->insertInt(&St, isc_dpb_force_write, 0);
    Firebird::IAttachment* Att =
        Provider()->createDatabase(&St, Database.c_str(), Dpb->getBufferLength(&St), Dpb->getBuffer(&St));
    Dpb->dispose();
    PinEngineLibraries();
    return std::unique_ptr<TFbAttachment>(new TFbAttachment(Att, Status, Database));
  } catch (const FbException& E) {
    if (Dpb) Dpb->dispose();
    EDatabaseError Error = ErrorFromStatus(E.getStatus());
    std::vector<intptr_t> Codes = ErrorCodes(E.getStatus());
    Status->dispose();
    throw TEngineError(Error, std::move(Codes));
  }
}

// Attaches with the flag in the parameter block only so the engine stores it in the database, then
// detaches at once; Dpb is nulled after disposal so the catch never disposes it twice.
void TFbAttachment::SetForcedWrites(const std::string& Database, bool On, const std::string& UserName,
                                    const std::string& Password) {
  TLocalStatus Local;
  ThrowStatusWrapper* St = Local.W();
  IXpbBuilder* Dpb = nullptr;
  try {
    Dpb = NewDpb(St, UserName, Password);
    Dpb->insertInt(St, isc_dpb_force_write, On ? 1 : 0);
    Firebird::IAttachment* Att =
        Provider()->attachDatabase(St, Database.c_str(), Dpb->getBufferLength(St), Dpb->getBuffer(St));
    Dpb->dispose();
    Dpb = nullptr;
    Att->detach(St);
  } catch (const FbException& E) {
    if (Dpb) Dpb->dispose();
    Rethrow(E);
  }
}

// A failed detach only drops the reference. The status is disposed here, and it is the one every
// transaction, statement and cursor of this attachment uses.
TFbAttachment::~TFbAttachment() {
  ThrowStatusWrapper St(FStatus);
  try {
    FHandle->detach(&St);  // releases the handle on success
  } catch (const FbException&) {
    FHandle->release();
  }
  FStatus->dispose();
}

// False on any engine error, such as a lost connection; the error itself is discarded.
bool TFbAttachment::Ping() {
  ThrowStatusWrapper St(FStatus);
  try {
    FHandle->ping(&St);
    return true;
  } catch (const FbException&) {
    return false;
  }
}

// ---- TFbTransaction

TFbTransaction::TFbTransaction(TFbAttachment& Attachment) : FAttachment(Attachment) {}

// A transaction still active at destruction is rolled back; when that fails the handle is only
// released.
TFbTransaction::~TFbTransaction() {
  if (!FHandle) return;
  ThrowStatusWrapper St(FAttachment.Status());
  try {
    FHandle->rollback(&St);
  } catch (const FbException&) {
    FHandle->release();
  }
  FHandle = nullptr;
}

// Clamped to 1..3600 seconds: 0 becomes 1 and 7200 becomes 3600. Process-wide, for every
// transaction started afterwards in any thread.
void TFbTransaction::SetLockTimeout(int Seconds) { GLockTimeout = std::clamp(Seconds, 1, 3600); }

uint64_t TFbTransaction::WriteCommits() { return GWriteCommits.load(); }

// For changes made outside a transaction commit, as NRestore does.
void TFbTransaction::CountWrite() { GWriteCommits.fetch_add(1); }

void TFbTransaction::Start() {
  if (FHandle) throw EDatabaseError("The transaction is active already");
  // The timeout goes into the block as a 4-byte little-endian number whose two high bytes are
  // always 0; the clamp keeps it within two bytes: 3600 is written as 0x10, 0x0E, 0, 0.
  const int Timeout = GLockTimeout.load();
  // Read committed, record version: a reader sees the last committed version and is never blocked; a writer
  // waits for a record another transaction holds, but not forever.
  const unsigned char Tpb[] = {isc_tpb_version3,
                               static_cast<unsigned char>(FReadOnly ? isc_tpb_read : isc_tpb_write),
                               isc_tpb_read_committed,
                               isc_tpb_rec_version,
                               isc_tpb_wait,
                               isc_tpb_lock_timeout,
                               4,
                               static_cast<unsigned char>(Timeout & 0xFF),
                               static_cast<unsigned char>((Timeout >> 8) & 0xFF),
                               0,
                               0};
  ThrowStatusWrapper St(FAttachment.Status());
  try {
    // When the start fails FHandle stays null, so Start may be called again.
    FHandle = FAttachment.Handle()->startTransaction(&St, sizeof Tpb, Tpb);
  } catch (const FbException& E) {
    Rethrow(E);
  }
}

namespace {

// Counts a commit when it ends, whether or not the engine reports success: a failed commit may still have
// changed data.
struct TCountedCommit {
  // Decided when the commit starts: read-only transactions and those with FCounted off are never
  // counted.
  bool Counts;
  // Runs on normal return and also while the exception thrown by Rethrow unwinds.
  ~TCountedCommit() {
    if (Counts) GWriteCommits.fetch_add(1);
  }
};

}  // namespace

// On failure the handle is kept, so the transaction stays active and can still be rolled back, by
// Rollback or by the destructor.
void TFbTransaction::Commit() {
  if (!FHandle) throw EDatabaseError("No transaction is active");
  ThrowStatusWrapper St(FAttachment.Status());
  const TCountedCommit Counted{!FReadOnly && FCounted};
  try {
    FHandle->commit(&St);
    FHandle = nullptr;
  } catch (const FbException& E) {
    Rethrow(E);
  }
}

void TFbTransaction::Rollback() {
  if (!FHandle) throw EDatabaseError("No transaction is active");
  ThrowStatusWrapper St(FAttachment.Status());
  try {
    FHandle->rollback(&St);
    FHandle = nullptr;
  } catch (const FbException& E) {
    // A transaction the engine cannot roll back is gone all the same.
    FHandle->release();
    FHandle = nullptr;
    Rethrow(E);
  }
}

// Makes the changes permanent but keeps the transaction and its handle open; counted like Commit.
void TFbTransaction::CommitRetaining() {
  if (!FHandle) throw EDatabaseError("No transaction is active");
  ThrowStatusWrapper St(FAttachment.Status());
  const TCountedCommit Counted{!FReadOnly && FCounted};
  try {
    FHandle->commitRetaining(&St);
  } catch (const FbException& E) {
    Rethrow(E);
  }
}

// Undoes the uncommitted changes but keeps the transaction and its handle open.
void TFbTransaction::RollbackRetaining() {
  if (!FHandle) throw EDatabaseError("No transaction is active");
  ThrowStatusWrapper St(FAttachment.Status());
  try {
    FHandle->rollbackRetaining(&St);
  } catch (const FbException& E) {
    Rethrow(E);
  }
}

// ---- TFbStatement

TFbStatement::TFbStatement(TFbTransaction& Transaction, const std::string& Sql)
    : FAttachment(Transaction.Attachment()), FSql(Sql) {
  // Prepared in dialect 3 inside Transaction with the metadata fetched along; the input message is
  // built later, by BindParams on the first run.
  ThrowStatusWrapper St(FAttachment.Status());
  Firebird::IMessageMetadata* In = nullptr;
  try {
    FHandle = FAttachment.Handle()->prepare(&St, Transaction.Handle(), static_cast<unsigned>(Sql.size()),
                                            Sql.c_str(), 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    FType = FHandle->getFlags(&St);
    FStmtType = FHandle->getType(&St);
    FOutMeta = FHandle->getOutputMetadata(&St);
    In = FHandle->getInputMetadata(&St);
    const unsigned Count = In->getCount(&St);
    FParamTypes.resize(Count);
    FParamSubTypes.resize(Count);
    for (unsigned I = 0; I < Count; ++I) {
      // The low bit of a type is the nullable flag; clearing it lets the type be compared with
      // SQL_BLOB and the other plain codes.
      FParamTypes[I] = In->getType(&St, I) & ~1u;
      FParamSubTypes[I] = In->getSubType(&St, I);
    }
    In->release();
  } catch (const FbException& E) {
    // Everything obtained so far is released; the constructor then throws, so the destructor never
    // runs for this object.
    ReleaseQuietly(In);
    ReleaseQuietly(FOutMeta);
    if (FHandle) FHandle->release();
    Rethrow(E);
  }
}

// A failed free only drops the reference to the statement.
TFbStatement::~TFbStatement() {
  ReleaseQuietly(FInMeta);
  ReleaseQuietly(FOutMeta);
  ThrowStatusWrapper St(FAttachment.Status());
  try {
    FHandle->free(&St);
  } catch (const FbException&) {
    FHandle->release();
  }
}

bool TFbStatement::HasCursor() const { return (FType & Firebird::IStatement::FLAG_HAS_CURSOR) != 0; }

bool TFbStatement::IsDdl() const { return FStmtType == isc_info_sql_stmt_ddl; }

// A statement without a cursor that still returns columns, such as EXECUTE PROCEDURE or INSERT ...
// RETURNING.
bool TFbStatement::HasSingletonResult() const {
  if (HasCursor() || !FOutMeta) return false;
  ThrowStatusWrapper St(FAttachment.Status());
  try {
    return FOutMeta->getCount(&St) > 0;
  } catch (const FbException& E) {
    Rethrow(E);
  }
}

// Every non-blob parameter is declared as UTF8 VARYING whatever its column type, so the engine
// converts the text. Blob parameters keep the blob type and carry a blob id; text blobs (subtype
// 1) get UTF8.
void TFbStatement::RebuildInputMetadata(const TSqlParams& Params) {
  ThrowStatusWrapper St(FAttachment.Status());
  const unsigned Count = ParamCount();
  Firebird::IMetadataBuilder* Builder = nullptr;
  try {
    Builder = Master()->getMetadataBuilder(&St, Count);
    FParamCapacity.resize(Count);
    for (unsigned I = 0; I < Count; ++I) {
      if (FParamTypes[I] == SQL_BLOB) {
        Builder->setType(&St, I, SQL_BLOB + 1);
        Builder->setSubType(&St, I, FParamSubTypes[I]);
        Builder->setLength(&St, I, sizeof(ISC_QUAD));
        if (FParamSubTypes[I] == 1) Builder->setCharSet(&St, I, CsUtf8);
        continue;
      }
      // Slots grow in steps, so that a statement run again and again rarely rebuilds its message.
      const unsigned Need = static_cast<unsigned>(Params[I].size());
      // Rounded up to a multiple of 32 and never shrunk: 45 bytes give 64, a later 10-byte value
      // keeps 64, and 0 bytes becomes 1 through the clamp.
      unsigned Cap = std::max(FParamCapacity[I], (Need + 31u) & ~31u);
      Cap = std::clamp(Cap, 1u, MaxVarchar);
      FParamCapacity[I] = Cap;
      Builder->setType(&St, I, SQL_VARYING + 1);
      Builder->setSubType(&St, I, 0);
      Builder->setScale(&St, I, 0);
      Builder->setCharSet(&St, I, CsUtf8);
      Builder->setLength(&St, I, Cap);
    }
    Firebird::IMessageMetadata* Meta = Builder->getMetadata(&St);
    Builder->release();
    Builder = nullptr;
    ReleaseQuietly(FInMeta);
    FInMeta = Meta;
    FParamOffset.resize(Count);
    FParamNullOffset.resize(Count);
    for (unsigned I = 0; I < Count; ++I) {
      FParamOffset[I] = FInMeta->getOffset(&St, I);
      FParamNullOffset[I] = FInMeta->getNullOffset(&St, I);
    }
    // Held in 8-byte words, length/8 + 1 of them, so the engine's aligned offsets fit: a 100-byte
    // message gets 13 words, 104 bytes.
    FInBuffer.assign(FInMeta->getMessageLength(&St) / 8 + 1, 0);
  } catch (const FbException& E) {
    ReleaseQuietly(Builder);
    Rethrow(E);
  }
}

void TFbStatement::BindParams(TFbTransaction& Transaction, const TSqlParams& Params) {
  const unsigned Count = ParamCount();
  if (Params.size() != Count)
    throw EDatabaseError("The statement takes " + std::to_string(Count) + " values, " +
                         std::to_string(Params.size()) + " were given");
  if (Count == 0) return;
  // Rebuilt when no input message exists yet or a value outgrows its slot.
  bool Rebuild = FInMeta == nullptr;
  for (unsigned I = 0; I < Count && !Rebuild; ++I)
    if (FParamTypes[I] != SQL_BLOB && Params[I].size() > FParamCapacity[I]) Rebuild = true;
  // Checked before the rebuild, since no slot is larger than MaxVarchar and a longer value would
  // not fit.
  for (unsigned I = 0; I < Count; ++I)
    if (FParamTypes[I] != SQL_BLOB && Params[I].size() > MaxVarchar)
      throw EDatabaseError("A value of " + std::to_string(Params[I].size()) +
                           " bytes is too long for parameter " + std::to_string(I + 1));
  if (Rebuild) RebuildInputMetadata(Params);
  auto* Msg = reinterpret_cast<uint8_t*>(FInBuffer.data());
  // Every parameter is marked non-null: an empty string is sent as empty text, never as NULL.
  for (unsigned I = 0; I < Count; ++I) {
    const std::string& V = Params[I];
    *reinterpret_cast<int16_t*>(Msg + FParamNullOffset[I]) = 0;
    // The blob is created in Transaction and filled in 32768-byte segments: 70000 bytes go as
    // 32768, 32768 and 4464; its id then goes into the message.
    if (FParamTypes[I] == SQL_BLOB) {
      ThrowStatusWrapper St(FAttachment.Status());
      Firebird::IBlob* Blob = nullptr;
      try {
        ISC_QUAD Id{};
        Blob = FAttachment.Handle()->createBlob(&St, Transaction.Handle(), &Id, 0, nullptr);
        for (size_t Pos = 0; Pos < V.size(); Pos += 32768) {
          const unsigned Len = static_cast<unsigned>(std::min<size_t>(32768, V.size() - Pos));
          Blob->putSegment(&St, Len, V.data() + Pos);
        }
        Blob->close(&St);
        Blob = nullptr;
        std::memcpy(Msg + FParamOffset[I], &Id, sizeof Id);
      } catch (const FbException& E) {
        ReleaseQuietly(Blob);
        Rethrow(E);
      }
      continue;
    }
    // A VARYING slot is a 2-byte length followed by the bytes; the MaxVarchar check keeps the
    // length within 16 bits.
    const uint16_t Len = static_cast<uint16_t>(V.size());
    std::memcpy(Msg + FParamOffset[I], &Len, sizeof Len);
    std::memcpy(Msg + FParamOffset[I] + sizeof Len, V.data(), V.size());
  }
}

// Returns the count of affected rows. A statement with a cursor is opened and closed without
// reading a row and gives 0; a singleton's output row is read into a local buffer and dropped.
uint64_t TFbStatement::Execute(TFbTransaction& Transaction, const TSqlParams& Params) {
  if (!Transaction.Active()) throw EDatabaseError("No transaction is active");
  BindParams(Transaction, Params);
  ThrowStatusWrapper St(FAttachment.Status());
  // No message at all when the statement takes no parameters.
  void* In = ParamCount() ? FInBuffer.data() : nullptr;
  try {
    if (HasCursor()) {
      Firebird::IResultSet* Rs = FHandle->openCursor(&St, Transaction.Handle(), FInMeta, In, FOutMeta, 0);
      Rs->close(&St);
      return 0;
    }
    if (HasSingletonResult()) {
      std::vector<uint64_t> Out(FOutMeta->getMessageLength(&St) / 8 + 1);
      FHandle->execute(&St, Transaction.Handle(), FInMeta, In, FOutMeta, Out.data());
    } else {
      FHandle->execute(&St, Transaction.Handle(), FInMeta, In, nullptr, nullptr);
    }
    return FHandle->getAffectedRecords(&St);
  } catch (const FbException& E) {
    Rethrow(E);
  }
}

void TFbStatement::Open(TFbTransaction& Transaction, const TSqlParams& Params, TFbCursor& Cursor) {
  if (!Transaction.Active()) throw EDatabaseError("No transaction is active");
  // Closing first ends whatever this cursor held before, clearing the busy flag of its earlier
  // statement.
  Cursor.Close();
  // One open result per statement; Close or Detach of the cursor clears the flag.
  if (FBusy) throw EDatabaseError("The statement has an open result already");
  BindParams(Transaction, Params);
  ThrowStatusWrapper St(FAttachment.Status());
  void* In = ParamCount() ? FInBuffer.data() : nullptr;
  Cursor.Setup(*this, Transaction);
  try {
    if (HasCursor()) {
      Cursor.FResultSet = FHandle->openCursor(&St, Transaction.Handle(), FInMeta, In, FOutMeta, 0);
      FBusy = true;
      Cursor.FActive = true;
      // The first row is fetched at once, so Eof is known right after Open.
      Cursor.FetchRow();
      return;
    }
    // A statement that answers with one row at most (EXECUTE PROCEDURE, INSERT ... RETURNING): the row is
    // kept as if it had been read ahead, so it outlives the transaction like any detached row.
    TFbCursor::TDetachedRow Row;
    // Sized from FBuffer, which Setup sized to the output message.
    Row.Data.assign(Cursor.FBuffer.size(), 0);
    if (HasSingletonResult()) {
      FHandle->execute(&St, Transaction.Handle(), FInMeta, In, FOutMeta, Row.Data.data());
      Cursor.FDetached.push_back(std::move(Row));
    } else {
      FHandle->execute(&St, Transaction.Handle(), FInMeta, In, nullptr, nullptr);
    }
  } catch (const FbException& E) {
    // Resets the cursor, and the busy flag when a result set was already open, before the error
    // leaves.
    Cursor.Close();
    Rethrow(E);
  }
  Cursor.FActive = true;
  Cursor.FDetachedPos = 0;
  // A statement with no output leaves the cursor active and at its end.
  Cursor.FEof = Cursor.FDetached.empty();
  if (!Cursor.FEof) {
    Cursor.FRow = reinterpret_cast<const uint8_t*>(Cursor.FDetached[0].Data.data());
    // Blobs are read now, while the transaction and statement are still set, because ReadBlob
    // serves a detached row from memory only.
    if (Cursor.FHasBlobs) {
      auto& Blobs = Cursor.FDetached[0].Blobs;
      Blobs.resize(Cursor.FFields.size());
      for (const TFbField& F : Cursor.FFields)
        if (F.FType == SQL_BLOB) Blobs[F.FIndex] = F.ReadBlob();
    }
  }
  // Blobs of the row are now held in memory; the cursor needs neither the transaction nor the statement.
  Cursor.FTransaction = nullptr;
  Cursor.FStatement = nullptr;
}

// ---- TFbCursor

TFbCursor::~TFbCursor() { Close(); }

// Clears every earlier row and name. FRow points at FBuffer, so a live cursor always reads what
// the last fetch wrote there.
void TFbCursor::Setup(TFbStatement& Statement, TFbTransaction& Transaction) {
  FStatement = &Statement;
  FTransaction = &Transaction;
  FFields.clear();
  FIndexByName.clear();
  FDetached.clear();
  FDetachedPos = 0;
  FHasBlobs = false;
  Firebird::IMessageMetadata* Meta = Statement.OutputMetadata();
  ThrowStatusWrapper St(Statement.FAttachment.Status());
  try {
    const unsigned Count = Meta->getCount(&St);
    FBuffer.assign(Meta->getMessageLength(&St) / 8 + 1, 0);
    FRow = reinterpret_cast<const uint8_t*>(FBuffer.data());
    FFields.resize(Count);
    for (unsigned I = 0; I < Count; ++I) {
      TFbField& F = FFields[I];
      F.FOwner = this;
      F.FIndex = I;
      F.FName = Meta->getAlias(&St, I);
      // A column without an alias is found by its field name.
      if (F.FName.empty()) F.FName = Meta->getField(&St, I);
      F.FRelation = Meta->getRelation(&St, I);
      F.FType = Meta->getType(&St, I) & ~1u;
      F.FSubType = Meta->getSubType(&St, I);
      F.FScale = Meta->getScale(&St, I);
      F.FLength = Meta->getLength(&St, I);
      F.FCharSet = Meta->getCharSet(&St, I);
      F.FOffset = Meta->getOffset(&St, I);
      F.FNullOffset = Meta->getNullOffset(&St, I);
      if (F.FType == SQL_BLOB) FHasBlobs = true;
      // The first column of a name keeps it; later namesakes (CLIPS.* next to SUBCLIPS.*) get _1, _2, ...
      const std::string Upper = UpperAscii(F.FName);
      // Keys are uppercased, so lookups ignore ASCII case. Two columns named ID give "ID" and
      // "ID_1", a third "ID_2".
      if (!FIndexByName.emplace(Upper, I).second) {
        for (int N = 1;; ++N) {
          if (FIndexByName.emplace(Upper + "_" + std::to_string(N), I).second) break;
        }
      }
      // Each column with a relation is also found as RELATION.FIELD, such as "CLIPS.ID"; emplace
      // keeps the first column of a pair.
      const std::string Field = Meta->getField(&St, I);
      if (!F.FRelation.empty() && !Field.empty())
        FIndexByName.emplace(UpperAscii(F.FRelation) + "." + UpperAscii(Field), I);
    }
  } catch (const FbException& E) {
    Rethrow(E);
  }
}

void TFbCursor::FetchRow() {
  ThrowStatusWrapper St(FStatement->FAttachment.Status());
  try {
    // Any result other than RESULT_OK, the end of the data, sets Eof.
    FEof = FResultSet->fetchNext(&St, FBuffer.data()) != IStatus::RESULT_OK;
  } catch (const FbException& E) {
    Rethrow(E);
  }
}

void TFbCursor::Next() {
  if (FEof) return;
  if (FResultSet) {
    FetchRow();
    return;
  }
  // A detached cursor steps through its stored rows; passing the last one sets Eof and leaves FRow
  // on the last row.
  if (++FDetachedPos < FDetached.size()) {
    FRow = reinterpret_cast<const uint8_t*>(FDetached[FDetachedPos].Data.data());
  } else {
    FEof = true;
  }
}

// Errors on closing are swallowed. It can be called again: with nothing open it only resets the
// flags, ending with Eof set and no rows.
void TFbCursor::Close() {
  if (FResultSet) {
    ThrowStatusWrapper St(FStatement->FAttachment.Status());
    try {
      FResultSet->close(&St);
    } catch (const FbException&) {
      FResultSet->release();
    }
    FResultSet = nullptr;
  }
  if (FStatement) FStatement->FBusy = false;
  FStatement = nullptr;
  FTransaction = nullptr;
  FDetached.clear();
  FDetachedPos = 0;
  FActive = false;
  FEof = true;
}

// Copies the current row and all remaining ones, blob text included, into memory and closes the
// result set, so the cursor needs neither transaction nor statement afterwards. Does nothing
// without a live result set.
void TFbCursor::Detach() {
  if (!FResultSet) return;
  std::vector<TDetachedRow> Rows;
  // The copy takes FBuffer as the last fetch left it, and blobs must be read before the next fetch
  // overwrites their ids.
  auto Keep = [&] {
    TDetachedRow Row;
    Row.Data = FBuffer;
    if (FHasBlobs) {
      Row.Blobs.resize(FFields.size());
      for (const TFbField& F : FFields)
        if (F.FType == SQL_BLOB) Row.Blobs[F.FIndex] = F.ReadBlob();
    }
    Rows.push_back(std::move(Row));
  };
  while (!FEof) {
    Keep();
    FetchRow();
  }
  ThrowStatusWrapper St(FStatement->FAttachment.Status());
  try {
    FResultSet->close(&St);
  } catch (const FbException&) {
    FResultSet->release();
  }
  FResultSet = nullptr;
  FStatement->FBusy = false;
  FStatement = nullptr;
  FTransaction = nullptr;
  FDetached = std::move(Rows);
  FDetachedPos = 0;
  FEof = FDetached.empty();
  if (!FEof) FRow = reinterpret_cast<const uint8_t*>(FDetached[0].Data.data());
}

// Null when no key matches; the name is uppercased like the keys Setup stored.
const TFbField* TFbCursor::FindField(std::string_view Name) const {
  auto It = FIndexByName.find(UpperAscii(Name));
  return It == FIndexByName.end() ? nullptr : &FFields[It->second];
}

const TFbField& TFbCursor::FieldByName(std::string_view Name) const {
  const TFbField* F = FindField(Name);
  if (!F) throw EDatabaseError("Field '" + std::string(Name) + "' not found");
  return *F;
}

// ---- TFbField

bool TFbField::IsNull() const {
  // Past the end every field reads as NULL, so each reader returns its empty value.
  if (FOwner->FEof) return true;
  // A nonzero indicator marks NULL.
  return *reinterpret_cast<const int16_t*>(FOwner->Row() + FNullOffset) != 0;
}

std::string_view TFbField::RawText() const {
  const uint8_t* P = FOwner->Row() + FOffset;
  if (FType == SQL_VARYING) {
    uint16_t Len;
    std::memcpy(&Len, P, sizeof Len);
    // The first two bytes hold the text's length.
    return {reinterpret_cast<const char*>(P + 2), Len};
  }
  std::string_view V(reinterpret_cast<const char*>(P), FLength);
  // CHAR columns come padded with blanks; OCTETS values are bytes and keep every one.
  if (FCharSet != CsOctets)
    while (!V.empty() && V.back() == ' ') V.remove_suffix(1);
  return V;
}

// A detached row is served from the blob texts stored with it; a live row opens the blob by its id
// in the cursor's transaction.
std::string TFbField::ReadBlob() const {
  if (!FOwner->FResultSet && FOwner->FTransaction == nullptr) {
    // A row read ahead: its blob text was fetched with it.
    const auto& Rows = FOwner->FDetached;
    // A row read ahead without blob texts, or an index past them, gives an empty string.
    if (FOwner->FDetachedPos < Rows.size() && FIndex < Rows[FOwner->FDetachedPos].Blobs.size())
      return Rows[FOwner->FDetachedPos].Blobs[FIndex];
    return {};
  }
  TFbAttachment& Att = FOwner->FStatement->FAttachment;
  ThrowStatusWrapper St(Att.Status());
  ISC_QUAD Id;
  std::memcpy(&Id, FOwner->Row() + FOffset, sizeof Id);
  Firebird::IBlob* Blob = nullptr;
  std::string Text;
  try {
    Blob = Att.Handle()->openBlob(&St, FOwner->FTransaction->Handle(), &Id, 0, nullptr);
    char Buf[32768];
    for (;;) {
      unsigned Got = 0;
      const int R = Blob->getSegment(&St, sizeof Buf, Buf, &Got);
      // RESULT_SEGMENT means the buffer held only part of a segment; the loop keeps reading until
      // no data is left.
      if (R == IStatus::RESULT_OK || R == IStatus::RESULT_SEGMENT) {
        Text.append(Buf, Got);
        continue;
      }
      break;  // RESULT_NO_DATA
    }
    Blob->close(&St);
  } catch (const FbException& E) {
    ReleaseQuietly(Blob);
    Rethrow(E);
  }
  return Text;
}

std::string TFbField::AsString() const {
  if (IsNull()) return {};
  const uint8_t* P = FOwner->Row() + FOffset;
  // NULL and unknown types give an empty string, like empty text. Scaled integers go through
  // FormatScaled, so a stored 1205 with scale -2 gives "12.05".
  switch (FType) {
    case SQL_TEXT:
    case SQL_VARYING:
      return std::string(RawText());
    case SQL_SHORT:
      return FormatScaled(*reinterpret_cast<const int16_t*>(P), FScale);
    case SQL_LONG:
      return FormatScaled(*reinterpret_cast<const int32_t*>(P), FScale);
    case SQL_INT64:
      return FormatScaled(*reinterpret_cast<const int64_t*>(P), FScale);
    case SQL_FLOAT:
      return FormatDouble(*reinterpret_cast<const float*>(P), 7);
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return FormatDouble(*reinterpret_cast<const double*>(P), 15);
    case SQL_BOOLEAN:
      return *P ? "1" : "0";
    // Dates and times leave out milliseconds; a date has no time part and a time no date part.
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: {
      const TDateTime V = AsDateTime();
      if (FType == SQL_TYPE_DATE) return FormatDateTime("yyyy-mm-dd", V);
      if (FType == SQL_TYPE_TIME) return FormatDateTime("hh:nn:ss", V);
      return FormatDateTime("yyyy-mm-dd hh:nn:ss", V);
    }
    case SQL_BLOB:
      return ReadBlob();
    default:
      return {};
  }
}

// NULL and unknown types give 0. Scaled integers are truncated toward zero: 1299 at scale -2 gives
// 12 and -1299 gives -12. Floats round half away from zero, 2.5 giving 3. Text and blobs are
// parsed by ParseInt64, 0 when that fails.
int64_t TFbField::AsInt64() const {
  if (IsNull()) return 0;
  const uint8_t* P = FOwner->Row() + FOffset;
  auto Scaled = [this](int64_t V) { return FScale < 0 ? V / Pow10(-FScale) : V * Pow10(FScale); };
  switch (FType) {
    case SQL_SHORT:
      return Scaled(*reinterpret_cast<const int16_t*>(P));
    case SQL_LONG:
      return Scaled(*reinterpret_cast<const int32_t*>(P));
    case SQL_INT64:
      return Scaled(*reinterpret_cast<const int64_t*>(P));
    case SQL_FLOAT:
      return static_cast<int64_t>(std::llround(*reinterpret_cast<const float*>(P)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return static_cast<int64_t>(std::llround(*reinterpret_cast<const double*>(P)));
    case SQL_BOOLEAN:
      return *P ? 1 : 0;
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_BLOB: {
      int64_t V = 0;
      const std::string T = FType == SQL_BLOB ? ReadBlob() : std::string(RawText());
      return ParseInt64(T, V) ? V : 0;
    }
    default:
      return 0;
  }
}

// NULL, blobs, dates and unknown types give 0. Text goes through strtod, which reads the leading
// number and ignores the rest: "3.5kg" gives 3.5 and "kg" gives 0.
double TFbField::AsFloat() const {
  if (IsNull()) return 0;
  const uint8_t* P = FOwner->Row() + FOffset;
  switch (FType) {
    case SQL_SHORT:
      return *reinterpret_cast<const int16_t*>(P) * std::pow(10.0, FScale);
    case SQL_LONG:
      return *reinterpret_cast<const int32_t*>(P) * std::pow(10.0, FScale);
    case SQL_INT64:
      return static_cast<double>(*reinterpret_cast<const int64_t*>(P)) * std::pow(10.0, FScale);
    case SQL_FLOAT:
      return *reinterpret_cast<const float*>(P);
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return *reinterpret_cast<const double*>(P);
    case SQL_BOOLEAN:
      return *P ? 1 : 0;
    case SQL_TEXT:
    case SQL_VARYING: {
      const std::string T(RawText());
      char* End = nullptr;
      const double V = std::strtod(T.c_str(), &End);
      return End && End != T.c_str() ? V : 0;
    }
    default:
      return 0;
  }
}

bool TFbField::AsBoolean() const {
  if (IsNull()) return false;
  // Text counts as true only for "1", "TRUE", "T" or "Y" in any ASCII case; every other type is
  // true when its AsFloat value is nonzero.
  if (FType == SQL_TEXT || FType == SQL_VARYING) {
    const std::string T = UpperAscii(RawText());
    return T == "1" || T == "TRUE" || T == "T" || T == "Y";
  }
  return AsFloat() != 0;
}

// Ticks are ten-thousandths of a second: days times 864000000 plus the time, so day 1 at 00:00:01
// gives 864010000. NULL or a non-timestamp column gives 0.
int64_t TFbField::AsTimeStampTicks() const {
  if (IsNull() || FType != SQL_TIMESTAMP) return 0;
  ISC_TIMESTAMP Ts;
  std::memcpy(&Ts, FOwner->Row() + FOffset, sizeof Ts);
  return static_cast<int64_t>(Ts.timestamp_date) * 864000000 + static_cast<int64_t>(Ts.timestamp_time);
}

TDateTime TFbField::AsDateTime() const {
  TDateTime V;
  if (IsNull()) return V;
  const uint8_t* P = FOwner->Row() + FOffset;
  switch (FType) {
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP Ts;
      std::memcpy(&Ts, P, sizeof Ts);
      DecodeDate(Ts.timestamp_date, V.Year, V.Month, V.Day);
      DecodeTime(Ts.timestamp_time, V);
      return V;
    }
    case SQL_TYPE_DATE: {
      ISC_DATE D;
      std::memcpy(&D, P, sizeof D);
      DecodeDate(D, V.Year, V.Month, V.Day);
      return V;
    }
    case SQL_TYPE_TIME: {
      ISC_TIME T;
      std::memcpy(&T, P, sizeof T);
      DecodeTime(T, V);
      return V;
    }
    case SQL_TEXT:
    case SQL_VARYING: {
      const std::string T(RawText());
      // The engine's ISO form is tried first, then TryParseDateTimeDMY; ParseIsoDateTime leaves V
      // untouched when it fails.
      if (!ParseIsoDateTime(T, V)) TryParseDateTimeDMY(T, V);
      return V;
    }
    default:
      return V;
  }
}

// ---- TFbServices

namespace {

// Attaches to the embedded engine's service manager, lets Fill add the action, starts it and
// drains its output, collecting lines when Lines is given, then detaches. Failures are rethrown as
// TEngineError after every object obtained so far is released.
void RunService(const std::string& UserName, const std::string& Password,
                const std::function<void(ThrowStatusWrapper*, IXpbBuilder*)>& Fill,
                std::vector<std::string>* Lines) {
  TLocalStatus Local;
  ThrowStatusWrapper* const St = Local.W();
  IXpbBuilder* Spb = nullptr;
  IXpbBuilder* Start = nullptr;
  Firebird::IService* Svc = nullptr;
  try {
    Spb = Util()->getXpbBuilder(St, IXpbBuilder::SPB_ATTACH, nullptr, 0);
    Spb->insertString(St, isc_spb_user_name, UserName.empty() ? "SYSDBA" : UserName.c_str());
    if (!Password.empty()) Spb->insertString(St, isc_spb_password, Password.c_str());
    Spb->insertString(St, isc_spb_config, EmbeddedOnly);
    Svc = Provider()->attachServiceManager(St, "service_mgr", Spb->getBufferLength(St), Spb->getBuffer(St));
    Start = Util()->getXpbBuilder(St, IXpbBuilder::SPB_START, nullptr, 0);
    Fill(St, Start);
    Svc->start(St, Start->getBufferLength(St), Start->getBuffer(St));
    // The service runs until its output is drained: ask for lines until an empty one comes.
    const unsigned char Request[] = {isc_info_svc_line};
    std::vector<unsigned char> Out(32 * 1024);
    for (bool More = true; More;) {
      Svc->query(St, 0, nullptr, sizeof Request, Request, static_cast<unsigned>(Out.size()), Out.data());
      More = false;
      const unsigned char* P = Out.data();
      const unsigned char* End = P + Out.size();
      // Each reply item starts with a tag; a line item then has a 2-byte little-endian length and
      // that many bytes of text.
      while (P < End && *P != isc_info_end) {
        const unsigned char Tag = *P++;
        if (Tag == isc_info_svc_line && P + 2 <= End) {
          // Bytes 5, 0 followed by "hello" give a 5-byte line.
          const unsigned Len = P[0] | (P[1] << 8);
          P += 2;
          if (P + Len > End) break;
          if (Len) {
            More = true;
            if (Lines) Lines->emplace_back(reinterpret_cast<const char*>(P), Len);
          }
          P += Len;
        } else if (Tag == isc_info_truncated || Tag == isc_info_svc_timeout) {
          More = true;
        } else {
          // Any other tag ends the reading of this reply.
          break;
        }
      }
    }
    Svc->detach(St);
    Svc = nullptr;
    Start->dispose();
    Spb->dispose();
  } catch (const FbException& E) {
    // The error and its codes are copied out before the cleanup releases the objects.
    EDatabaseError Error = ErrorFromStatus(E.getStatus());
    std::vector<intptr_t> Codes = ErrorCodes(E.getStatus());
    ReleaseQuietly(Svc);
    if (Start) Start->dispose();
    if (Spb) Spb->dispose();
    throw TEngineError(Error, std::move(Codes));
  }
}

}  // namespace

// Level 0 copies the whole database; a higher level copies the pages changed since the last backup
// of the level below.
void TFbServices::NBackup(const std::string& Database, const std::string& BackupFile, int Level,
                          const std::string& UserName, const std::string& Password,
                          std::vector<std::string>* Lines) {
  RunService(
      UserName, Password,
      [&](ThrowStatusWrapper* St, IXpbBuilder* B) {
        B->insertTag(St, isc_action_svc_nbak);
        B->insertString(St, isc_spb_dbname, Database.c_str());
        B->insertString(St, isc_spb_nbk_file, BackupFile.c_str());
        B->insertInt(St, isc_spb_nbk_level, Level);
      },
      Lines);
}

void TFbServices::NRestore(const std::string& BackupFile, const std::string& Database,
                           const std::string& UserName, const std::string& Password,
                           std::vector<std::string>* Lines) {
  RunService(
      UserName, Password,
      [&](ThrowStatusWrapper* St, IXpbBuilder* B) {
        B->insertTag(St, isc_action_svc_nrest);
        B->insertString(St, isc_spb_dbname, Database.c_str());
        B->insertString(St, isc_spb_nbk_file, BackupFile.c_str());
      },
      Lines);
  // A restore replaces the database's content, so it is counted like a write commit.
  TFbTransaction::CountWrite();
}

#if defined(__SANITIZE_ADDRESS__)
// The engine's plugins and the ICU libraries they open carry thread-local blocks of their own. The runtime of
// this compiler takes such a block whose address happens to sit a header's length past a page boundary for one
// with an old C library's header, reads its bounds from the words before it, and the leak check's thread
// tracer then faults at exit ("Tracer caught signal 11") after every test has passed. Without the
// interception those blocks are ordinary heap blocks reached from the thread's vector, so the leak check
// still sees everything they point to.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

// The client library, the engine and the ICU and iconv tables they load keep allocations for the life of the
// process; they are not ours to free. Every program that links this layer gets these suppressions.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is "leak:" and a pattern matched against the frames of a leak's allocation stack.
  return "leak:libfbclient.so\n"
         "leak:libEngine12.so\n"
         "leak:libicuuc.so\n"
         "leak:libicui18n.so\n"
         "leak:__gconv\n"
         "leak:iconv_open\n";
}
#endif
