// What the catalogue's connection layer costs over the bare Firebird OO API, on a real catalogue:
//   1. opening an attachment,
//   2. 10,000 subclip inserts through the statement builder in one transaction,
//   3. reading 100,000 subclips in index order, column by column.
// Each figure is paired with the same statements run as raw OO-API calls in the same run (raw inserts prepare
// once and bind typed values; raw reads decode the same columns). Rounds alternate between the two sides and
// the best round of each counts. Cost is the process's CPU time (the embedded engine works inside the
// process), which other load on the machine disturbs far less than wall time; wall time is shown beside it.
// The catalogue runs with forced writes off here, so that the disk's latency does not drown the figures.
// The last line gives the worst overhead of the three.
#include <firebird/Interface.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lmDBConnection.h"
#include "lmDatabase.h"
#include "lmFirebird.h"
#include "qnDateTime.h"

using namespace Firebird;
namespace fs = std::filesystem;

namespace {

// Rows each side inserts per round. With 5 rounds and two sides, part 2 adds 5 × 2 × 10,000 =
// 100,000 subclips, which is the amount the read in part 3 needs.
constexpr int Inserts = 10000;
constexpr int ReadRows = 100000;
// Each side is measured this many times per part, and only its best round is kept.
constexpr int Rounds = 5;

// Starts at 1e18 so that the first Keep takes the round's figures. CPU and wall time are minimised
// separately, so the two kept values may come from different rounds.
struct TCost {
  double Cpu = 1e18, Wall = 1e18;  // milliseconds; the best round
  void Keep(const TCost& Round) {
    Cpu = std::min(Cpu, Round.Cpu);
    Wall = std::min(Wall, Round.Wall);
  }
};

// Counts CPU time for all threads of the process, so work done by the embedded engine's threads is
// included. For example, tv_sec 2 and tv_nsec 500,000,000 give 2,500 ms.
double CpuMs() {
  timespec T;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return T.tv_sec * 1e3 + T.tv_nsec / 1e6;
}

// Runs Work once and returns the CPU and wall time spent. Both are divided by Divide, so a loop of
// N operations reports the cost of one; part 1 passes N = 40.
TCost Measure(const std::function<void()>& Work, int Divide = 1) {
  const double C0 = CpuMs();
  const auto T0 = std::chrono::steady_clock::now();
  Work();
  const double Wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0).count();
  return {(CpuMs() - C0) / Divide, Wall / Divide};
}

// Builds a GUID-shaped string of 36 characters from N. The fourth group holds N / 10^12 mod 10,000
// and the last group holds N mod 10^12, zero-padded to 12 digits. For example, N = 42 gives
// "00000000-0000-0000-0000-000000000042". Distinct N below 10^16 give distinct strings.
std::string Guid(int64_t N) {
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "00000000-0000-0000-%04d-%012lld",
                static_cast<int>(N / 1000000000000LL % 10000), static_cast<long long>(N % 1000000000000LL));
  return Buf;
}

// ---- Raw OO API

struct TRaw {
  // Taken from the client library at construction; every raw call below goes through these
  // interfaces.
  IMaster* Master = fb_get_master_interface();
  IStatus* StatusObj = Master->getStatus();
  // Any failing call through St throws FbException, which main catches and formats.
  ThrowStatusWrapper St{StatusObj};
  IUtil* Util = Master->getUtilInterface();
  IProvider* Provider = Master->getDispatcher();
  std::string Db;
  // Built once by the constructor and passed unchanged to every Attach.
  std::vector<unsigned char> Dpb;

  // The Providers=Engine12 entry keeps the attachment on the embedded engine inside this process.
  // The finished buffer is copied out before dispose() because it belongs to the builder.
  explicit TRaw(std::string Database) : Db(std::move(Database)) {
    IXpbBuilder* B = Util->getXpbBuilder(&St, IXpbBuilder::DPB, nullptr, 0);
    B->insertString(&St, isc_dpb_config, "Providers=Engine12");
    B->insertString(&St, isc_dpb_user_name, "SYSDBA");
    B->insertString(&St, isc_dpb_lc_ctype, "UTF8");
    Dpb.assign(B->getBuffer(&St), B->getBuffer(&St) + B->getBufferLength(&St));
    B->dispose();
  }
  // Each call opens a new attachment that the caller must detach.
  IAttachment* Attach() { return Provider->attachDatabase(&St, Db.c_str(), Dpb.size(), Dpb.data()); }
  // Every raw transaction is read-committed with record versions, has write access and waits on
  // lock conflicts.
  ITransaction* Start(IAttachment* Att) {
    const unsigned char Tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                 isc_tpb_wait};
    return Att->startTransaction(&St, sizeof Tpb, Tpb);
  }
};

// Everything in the function is inside the measured time: one attachment, one transaction, a
// single prepare, then Inserts executions that reuse one input message, then commit and detach.
void RawInserts(TRaw& R, int64_t ClipId, const std::string& ClipGuid, int64_t FirstGuid) {
  IAttachment* Att = R.Attach();
  ITransaction* Tra = R.Start(Att);
  IStatement* Stmt =
      Att->prepare(&R.St, Tra, 0,
                   "INSERT INTO SUBCLIPS (CLIPID,GUID,CLIPGUID,NAME,INPOINT,OUTPOINT,RECID,DURSECS) "
                   "VALUES (?,?,?,?,?,?,?,?)",
                   3, IStatement::PREPARE_PREFETCH_METADATA);
  IMessageMetadata* Meta = Stmt->getInputMetadata(&R.St);
  // The buffer is made of uint64_t so that the message starts 8-byte aligned for the int64 and
  // float stores. The extra word covers a length that is not a multiple of 8.
  std::vector<uint64_t> Buf(Meta->getMessageLength(&R.St) / 8 + 1);
  auto* Msg = reinterpret_cast<unsigned char*>(Buf.data());
  // Offsets are cached because the input metadata does not change between executions. Every null
  // indicator is cleared once and never set again, so all eight parameters are always sent as
  // non-null.
  unsigned Off[8];
  for (unsigned I = 0; I < 8; ++I) {
    Off[I] = Meta->getOffset(&R.St, I);
    *reinterpret_cast<short*>(Msg + Meta->getNullOffset(&R.St, I)) = 0;
  }
  // With Fixed set, only the bytes are copied, for CHAR parameters whose length the metadata
  // fixes. Otherwise the VARCHAR layout is written: a 2-byte length, then the bytes. For example,
  // "Subclip 7" is written as 9 followed by 9 bytes.
  auto PutText = [&](unsigned I, const std::string& V, bool Fixed) {
    if (Fixed) {
      std::memcpy(Msg + Off[I], V.data(), V.size());
    } else {
      const uint16_t L = static_cast<uint16_t>(V.size());
      std::memcpy(Msg + Off[I], &L, 2);
      std::memcpy(Msg + Off[I] + 2, V.data(), V.size());
    }
  };
  // Parameter indexes follow the column order of the INSERT: 0 is CLIPID and 7 is DURSECS.
  for (int N = 0; N < Inserts; ++N) {
    *reinterpret_cast<int64_t*>(Msg + Off[0]) = ClipId;
    PutText(1, Guid(FirstGuid + N), true);
    PutText(2, ClipGuid, true);
    PutText(3, "Subclip " + std::to_string(N), false);
    *reinterpret_cast<int32_t*>(Msg + Off[4]) = N;
    *reinterpret_cast<int32_t*>(Msg + Off[5]) = N + 250;
    PutText(6, "REC" + std::to_string(FirstGuid + N), false);
    *reinterpret_cast<float*>(Msg + Off[7]) = 10.0f;
    Stmt->execute(&R.St, Tra, Meta, Msg, nullptr, nullptr);
  }
  Tra->commit(&R.St);
  Meta->release();
  Stmt->free(&R.St);
  Att->detach(&R.St);
}

// Writes the same rows through the connection layer. It takes a pooled connection and one
// transaction, and refills the builder column by column for each row; SetInto starts every row.
// Numeric values carry qfNoQuote and text uses the default. If a row is reported as not inserted,
// the function throws, and main prints the error and returns 1.
void LayerInserts(int64_t ClipId, const std::string& ClipGuid, int64_t FirstGuid) {
  auto C = TConnectionManager::GetConnection();
  C->BeginTrans();
  TQueryBuilder& B = C->QBuilder();
  for (int N = 0; N < Inserts; ++N) {
    B.SetInto("SUBCLIPS");
    B.AddInsert("CLIPID", ClipId, qfNoQuote);
    B.AddInsert("GUID", Guid(FirstGuid + N));
    B.AddInsert("CLIPGUID", ClipGuid);
    B.AddInsert("NAME", "Subclip " + std::to_string(N));
    B.AddInsert("INPOINT", N, qfNoQuote);
    B.AddInsert("OUTPOINT", N + 250, qfNoQuote);
    B.AddInsert("RECID", "REC" + std::to_string(FirstGuid + N));
    B.AddInsert("DURSECS", 10.0f);
    if (!C->ExecInsert()) throw std::runtime_error("insert affected no row");
  }
  C->Commit();
}

// What a reader keeps of a row: the same work on both sides.
struct TRow {
  int64_t Id;
  std::string Guid, Name;
  int32_t In, Out;
  TDateTime Added;
  double Secs;
};

// Returns the number of rows with ID > AfterId, fetched in ID order. One is added only if the
// checksum happens to equal 42, which also keeps the decoding from being optimised away.
int64_t RawRead(TRaw& R, int64_t AfterId) {
  IAttachment* Att = R.Attach();
  ITransaction* Tra = R.Start(Att);
  IStatement* Stmt = Att->prepare(&R.St, Tra, 0,
                                  "SELECT ID, GUID, NAME, INPOINT, OUTPOINT, SADDED, DURSECS FROM SUBCLIPS "
                                  "WHERE ID > ? ORDER BY ID",
                                  3, IStatement::PREPARE_PREFETCH_METADATA);
  // The single input as BIGINT.
  IMessageMetadata* In = Stmt->getInputMetadata(&R.St);
  std::vector<uint64_t> InBuf(In->getMessageLength(&R.St) / 8 + 1);
  auto* InMsg = reinterpret_cast<unsigned char*>(InBuf.data());
  *reinterpret_cast<short*>(InMsg + In->getNullOffset(&R.St, 0)) = 0;
  *reinterpret_cast<int64_t*>(InMsg + In->getOffset(&R.St, 0)) = AfterId;
  IMessageMetadata* Out = Stmt->getOutputMetadata(&R.St);
  // Offsets, null offsets and lengths of the output columns are read once before fetching. Len[1]
  // gives the fixed width of the GUID column.
  unsigned Off[7], NullOff[7], Len[7];
  for (unsigned I = 0; I < 7; ++I) {
    Off[I] = Out->getOffset(&R.St, I);
    NullOff[I] = Out->getNullOffset(&R.St, I);
    Len[I] = Out->getLength(&R.St, I);
  }
  std::vector<uint64_t> OutBuf(Out->getMessageLength(&R.St) / 8 + 1);
  const auto* Row = reinterpret_cast<const unsigned char*>(OutBuf.data());
  // The cursor is opened with Out, so each fetched row lands in OutBuf in the layout described by
  // Off.
  IResultSet* Rs = Stmt->openCursor(&R.St, Tra, In, InMsg, Out, 0);
  int64_t Count = 0, Sum = 0;
  TRow V;
  // A NULL column gives an empty string; otherwise the VARCHAR's 2-byte length prefix sets how
  // many bytes are taken.
  auto Text = [&](unsigned I) {
    if (*reinterpret_cast<const short*>(Row + NullOff[I])) return std::string();
    const uint16_t L = *reinterpret_cast<const uint16_t*>(Row + Off[I]);
    return std::string(reinterpret_cast<const char*>(Row + Off[I] + 2), L);
  };
  while (Rs->fetchNext(&R.St, OutBuf.data()) == IStatus::RESULT_OK) {
    V.Id = *reinterpret_cast<const int64_t*>(Row + Off[0]);
    // GUID is taken as a fixed-width CHAR of Len[1] bytes, so any trailing pad stays in the
    // string.
    V.Guid.assign(reinterpret_cast<const char*>(Row + Off[1]), Len[1]);
    V.Name = Text(2);
    V.In = *reinterpret_cast<const int32_t*>(Row + Off[3]);
    V.Out = *reinterpret_cast<const int32_t*>(Row + Off[4]);
    // IUtil splits the engine's date and time into parts. The time fraction F is in
    // ten-thousandths of a second, so F / 10 gives thousandths.
    const auto* Ts = reinterpret_cast<const ISC_TIMESTAMP*>(Row + Off[5]);
    unsigned Y, Mo, D, H, Mi, S, F;
    R.Util->decodeDate(Ts->timestamp_date, &Y, &Mo, &D);
    R.Util->decodeTime(Ts->timestamp_time, &H, &Mi, &S, &F);
    V.Added =
        TDateTime{static_cast<int>(Y),  static_cast<int>(Mo), static_cast<int>(D),     static_cast<int>(H),
                  static_cast<int>(Mi), static_cast<int>(S),  static_cast<int>(F / 10)};
    V.Secs = *reinterpret_cast<const float*>(Row + Off[6]);
    // Several decoded fields are folded into Sum so that each conversion's result is used.
    // LayerRead uses the same formula.
    Sum += V.Id + V.In + static_cast<int64_t>(V.Name.size() + V.Guid.size()) + V.Added.Second;
    ++Count;
  }
  Rs->close(&R.St);
  Tra->commit(&R.St);
  In->release();
  Out->release();
  Stmt->free(&R.St);
  Att->detach(&R.St);
  return Count + (Sum == 42 ? 1 : 0);  // keeps Sum alive
}

// Runs the same query through ExecuteQ with AfterId bound as text. Each field is looked up by name
// once before the loop, and the references are reused for every row.
int64_t LayerRead(int64_t AfterId) {
  auto C = TConnectionManager::GetConnection();
  TQuery& Q = C->ExecuteQ(
      "SELECT ID, GUID, NAME, INPOINT, OUTPOINT, SADDED, DURSECS FROM SUBCLIPS WHERE ID > ? ORDER BY ID",
      {std::to_string(AfterId)});
  const TFbField& Id = Q.FieldByName("ID");
  const TFbField& G = Q.FieldByName("GUID");
  const TFbField& Name = Q.FieldByName("NAME");
  const TFbField& In = Q.FieldByName("INPOINT");
  const TFbField& Out = Q.FieldByName("OUTPOINT");
  const TFbField& Added = Q.FieldByName("SADDED");
  const TFbField& Secs = Q.FieldByName("DURSECS");
  int64_t Count = 0, Sum = 0;
  TRow V;
  for (; !Q.Eof(); Q.Next()) {
    V.Id = Id.AsInt64();
    V.Guid = G.AsString();
    V.Name = Name.AsString();
    V.In = In.AsInteger();
    V.Out = Out.AsInteger();
    V.Added = Added.AsDateTime();
    V.Secs = Secs.AsFloat();
    Sum += V.Id + V.In + static_cast<int64_t>(V.Name.size() + V.Guid.size()) + V.Added.Second;
    ++Count;
  }
  return Count + (Sum == 42 ? 1 : 0);
}

void Report(const char* What, const TCost& Raw, const TCost& Layer, double& Worst) {
  const double Pct = (Layer.Cpu - Raw.Cpu) / Raw.Cpu * 100.0;
  std::printf("%-32s raw %9.3f ms cpu (%9.3f wall)   layer %9.3f ms cpu (%9.3f wall)   overhead %5.1f %%\n",
              What, Raw.Cpu, Raw.Wall, Layer.Cpu, Layer.Wall, Pct);
  Worst = std::max(Worst, Pct);
}

}  // namespace

int main() {
  // The folder name carries the process id, so simultaneous runs use separate folders. Anything
  // left under that name is removed first.
  const fs::path Dir = fs::temp_directory_path() / ("lmv-bench-catalogue-" + std::to_string(::getpid()));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  // Starts far below any real percentage so that the first Report sets it.
  double Worst = -1e9;
  try {
    const std::string Data = Dir.string() + "/";
    // Creates the catalogue in Dir. If Init fails, the error is printed and the program returns 1.
    TDatabaseManager Manager(Data, GetDatabaseFileName(Data, {}), LMV_BIN_DIR "/liblmVidarcSchema.so", 0);
    if (!Manager.Init("VidarcServer", "sysdba", "")) {
      std::fprintf(stderr, "cannot create the catalogue: %s\n", Manager.LastError().c_str());
      return 1;
    }
    const std::string Db = Manager.DatabaseFileName();
    TFbAttachment::SetForcedWrites(Db, false);
    // Only keeps the path and DPB; the raw side attaches later, once per operation.
    TRaw Raw(Db);

    // One clip that owns every subclip.
    const std::string ClipGuid = Guid(0);
    int64_t ClipId;
    {
      auto C = TConnectionManager::GetConnection();
      // Every subclip refers to this clip's ID and to Guid(0). Subclip GUIDs start at Guid(1), so
      // they never collide with it.
      ClipId =
          C->ExecuteQ(
               "INSERT INTO CLIPS (GUID, SOURCEID, FILENAME, FILESIZE, DURATION, WIDTH, HEIGHT, "
               "FRAMERATE, BITDEPTH) VALUES (?, 0, 'bench.avi', 1, 1000, 1920, 1080, 25, 10) RETURNING ID",
               {ClipGuid})
              .Fields(0)
              .AsInt64();
    }

    // 1. Attachment open (and close), the bare attachment on both sides.
    {
      constexpr int N = 40;
      // Three untimed opens come first, so one-time loading costs fall outside every round.
      for (int I = 0; I < 3; ++I) Raw.Attach()->detach(&Raw.St);  // warm
      TCost BestRaw, BestLayer;
      for (int R = 0; R < Rounds; ++R) {
        BestRaw.Keep(Measure(
            [&] {
              for (int I = 0; I < N; ++I) Raw.Attach()->detach(&Raw.St);
            },
            N));
        BestLayer.Keep(Measure(
            [&] {
              // The attachment Attach returns is discarded at once, so the figure covers whatever
              // Attach and releasing its result cost.
              for (int I = 0; I < N; ++I) TFbAttachment::Attach(Db);
            },
            N));
      }
      Report("attachment open + close (each)", BestRaw, BestLayer, Worst);
      // Measured once, not best of Rounds. It is compared by wall time with the best raw open; for
      // example, 0.05 ms against 2.0 ms prints 2.50 %.
      const TCost Pooled = Measure(
          [&] {
            for (int I = 0; I < N; ++I) TConnectionManager::GetConnection();
          },
          N);
      std::printf("%-32s %9.3f ms wall (idle pool; %.2f %% of a raw open)\n", "  GetConnection + free (each)",
                  Pooled.Wall, Pooled.Wall / BestRaw.Wall * 100.0);
    }

    // 2. 10,000 subclip inserts in one transaction (commit included).
    {
      // Advanced by Inserts after each side so that every row gets a new GUID. After 5 rounds it
      // reaches 100,001.
      int64_t NextGuid = 1;
      TCost BestRaw, BestLayer;
      for (int R = 0; R < Rounds; ++R) {
        BestRaw.Keep(Measure([&] { RawInserts(Raw, ClipId, ClipGuid, NextGuid); }));
        NextGuid += Inserts;
        BestLayer.Keep(Measure([&] { LayerInserts(ClipId, ClipGuid, NextGuid); }));
        NextGuid += Inserts;
      }
      Report("10,000 subclip inserts", BestRaw, BestLayer, Worst);
      // Enough rows for the read.
      while (NextGuid <= ReadRows) {
        RawInserts(Raw, ClipId, ClipGuid, NextGuid);
        NextGuid += Inserts;
      }
    }

    // 3. 100,000 rows in index order.
    {
      int64_t FirstId;
      {
        auto C = TConnectionManager::GetConnection();
        // Starting just below MIN(ID) makes ID > ? cover every subclip while the query keeps its
        // indexed range and order.
        FirstId = C->ExecuteQ("SELECT MIN(ID) FROM SUBCLIPS").Fields(0).AsInt64();
      }
      const int64_t AfterId = FirstId - 1;
      int64_t RawRows = 0, LayerRows = 0;
      TCost BestRaw, BestLayer;
      // One untimed read loads the pages before the rounds.
      RawRead(Raw, AfterId);  // warm the page cache
      for (int R = 0; R < Rounds; ++R) {
        BestRaw.Keep(Measure([&] { RawRows = RawRead(Raw, AfterId); }));
        BestLayer.Keep(Measure([&] { LayerRows = LayerRead(AfterId); }));
      }
      // Both sides must return the same count, and it must be at least ReadRows; otherwise the
      // program prints the counts and returns 1.
      if (RawRows != LayerRows || RawRows < ReadRows) {
        std::fprintf(stderr, "row counts differ: raw %lld, layer %lld\n", static_cast<long long>(RawRows),
                     static_cast<long long>(LayerRows));
        return 1;
      }
      char Title[64];
      // The title reports the count actually read, for example "100000-row indexed read".
      std::snprintf(Title, sizeof Title, "%lld-row indexed read", static_cast<long long>(RawRows));
      Report(Title, BestRaw, BestLayer, Worst);
    }
  } catch (const FbException& E) {
    char Buf[1024];
    fb_get_master_interface()->getUtilInterface()->formatStatus(Buf, sizeof Buf, E.getStatus());
    std::fprintf(stderr, "engine error: %s\n", Buf);
    return 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "error: %s\n", E.what());
    return 1;
  }
  // Only this success path removes the folder; the early returns leave it in place.
  fs::remove_all(Dir);
  std::printf("catalogue: overhead_pct=%.1f (goal <= 10)\n", Worst);
  return 0;
}
