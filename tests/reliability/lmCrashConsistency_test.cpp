// Crash consistency of the server program: a source server and its replica run a mixed load (uploads with
// proxy, thumbnail and flip book, registrations of files written into the storage folder, subclip edits, group
// deletes, and the replication of all of it to the replica) while one of them is killed with SIGKILL at a
// random moment. After every crash the killed program must start again, and once both are stopped in order
// their catalogues and storage folders are checked against each other:
// - every live clip has its media file, complete, with the size and digest its row holds;
// - every proxy, thumbnail and flip book at its final name is whole (each is one known content);
// - CONFIG.CLIPCOUNT counts the live clips and every clip's SCLIPCOUNT its live subclips;
// - no recall ID is held by two live subclips;
// - every upload, registration and new subclip that was acknowledged is still there (unless the load itself
//   asked to delete its clip).
//
// LMV_CRASH_ROUNDS sets the number of rounds (3 by default, as the suite runs it; `make crash-test` runs 50)
// and LMV_CRASH_SEED the random seed (printed, so that a failing run can be repeated). The last line is
// "crash: rounds=<n> failures=<m> seed=<s>".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lmAdminSupport.h"
#include "lmDBConnection.h"
#include "lmFirebird.h"
#include "lmServerProcess.h"
#include "lmServerTestSupport.h"
#include "lmStorage.h"
#include "qnStreams.h"
#include "qnTools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr const char* SyncPassword = "crash-sync";

int EnvInt(const char* Name, int Default) {
  const char* Value = std::getenv(Name);
  return Value != nullptr && *Value != '\0' ? std::atoi(Value) : Default;
}

// Bytes that differ at every position, so that a file cut short or stitched together never equals them.
std::string Pattern(size_t Size, char Salt) {
  std::string Bytes(Size, '\0');
  for (size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<char>((I * 131 + (I >> 9) * 7 + Salt) & 0xFF);
  return Bytes;
}

const std::string& ThumbBytes() {
  static const std::string Bytes = Pattern(192 * 1024, 't');
  return Bytes;
}
const std::string& FlipBookBytes() {
  static const std::string Bytes = Pattern(640 * 1024, 'f');
  return Bytes;
}
const std::string& ProxyBytes() {
  static const std::string Bytes = Pattern(6 * MiB + 3, 'p');
  return Bytes;
}

bool SameTextNoCase(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::toupper(static_cast<unsigned char>(X)) == std::toupper(static_cast<unsigned char>(Y));
         });
}

std::string WriteRandomFile(const std::string& Path, int64_t Size, uint64_t Seed) {
  std::mt19937_64 Random(Seed);
  std::vector<uint64_t> Block(MiB / 8);
  TFileStream File;
  if (!File.Open(Path, fmCreate)) return {};
  for (int64_t Done = 0; Done < Size;) {
    for (auto& Word : Block) Word = Random();
    const int64_t Part = std::min<int64_t>(Size - Done, MiB);
    File.Write(Block.data(), Part);
    Done += Part;
  }
  return Path;
}

// What the load was told had been done, and what it asked to delete.
struct TLedger {
  std::mutex Lock;
  std::vector<std::string> Clips;                  // acknowledged uploads and registrations
  std::map<std::string, std::string> Subclips;     // acknowledged new subclip -> its clip
  std::set<std::string> DeleteRequested;           // clips a group delete named, answered or not
  std::map<std::string, int64_t> ClipIDs;          // clip GUID -> its ID on the source, from lookups

  void AddClip(const std::string& GUID, int64_t ID) {
    std::lock_guard Guard(Lock);
    Clips.push_back(GUID);
    ClipIDs[GUID] = ID;
  }
  // A clip no delete was asked for, or "" when there is none yet.
  std::string PickLiveClip(std::mt19937& Random) {
    std::lock_guard Guard(Lock);
    std::vector<std::string> Live;
    for (const std::string& G : Clips)
      if (!DeleteRequested.count(G)) Live.push_back(G);
    if (Live.empty()) return {};
    return Live[std::uniform_int_distribution<size_t>(0, Live.size() - 1)(Random)];
  }
};

// A source server and its replica with a sync account, kept for all rounds: the state grows round by round,
// as a store's does.
class TCrashPair {
 public:
  TCrashPair() {
    const std::initializer_list<std::pair<const std::string, std::string>> Settings{
        {"SyncStartupDelaySeconds", "0"}};
    Source = std::make_unique<TServerProcess>(Settings);
    Replica = std::make_unique<TServerProcess>(Settings);
  }
  bool Setup(std::string& Error) {
    if (!Source->Start()) return Error = "source: " + Source->LastError(), false;
    if (!Replica->Start()) return Error = "replica: " + Replica->LastError(), false;
    const TCommandResult Role = AddRole(Replica->Port(), "Replication", rbSync | rbDelete);
    if (!Role.Failure.empty()) return Error = "role: " + Role.Failure, false;
    const TCommandResult User = AddUser(Replica->Port(), "sync", SyncPassword, {Role.Result});
    if (!User.Failure.empty()) return Error = "user: " + User.Failure, false;
    TSyncServerEntry Entry;
    Entry.Name = "replica";
    Entry.Port = Replica->Port();
    Entry.Login = "sync";
    Entry.Password = SyncPassword;
    const TCommandResult Link = UpdateSyncServer(Source->Port(), Entry);
    if (!Link.Failure.empty()) return Error = "sync server: " + Link.Failure, false;
    return true;
  }
  std::unique_ptr<TServerProcess> Source, Replica;
};

// The mixed load against the source; every worker ends soon after Stop is set (or its server is gone).
class TLoad {
 public:
  TLoad(TServerProcess& Source, TLedger& Ledger, const std::vector<std::string>& Media, uint32_t Seed)
      : FSource(Source), FLedger(Ledger), FMedia(Media), FSeed(Seed) {}
  ~TLoad() { Stop(); }

  void Start() {
    FWorkers.emplace_back([this] { Uploads(1); });
    FWorkers.emplace_back([this] { Uploads(2); });
    FWorkers.emplace_back([this] { Registrations(); });
    FWorkers.emplace_back([this] { SubclipEdits(); });
    FWorkers.emplace_back([this] { GroupDeletes(); });
  }
  void Stop() {
    FStop = true;
    for (std::thread& T : FWorkers) T.join();
    FWorkers.clear();
  }

 private:
  std::string RecallID(std::mt19937& Random) {
    // A small pool, so that uploads, registrations and edits keep taking recall IDs from each other.
    return "CR-" + std::to_string(std::uniform_int_distribution<int>(1, 6)(Random));
  }
  // The clip's ID on the source, from a lookup of its primary subclip; 0 when not found.
  int64_t LookUpClipID(const std::string& GUID) {
    auto Record = FetchClipRecord(FSource.Port(), GUID);
    return Record.empty() ? 0 : std::atoll(Record["@cid"].c_str());
  }

  void Uploads(uint32_t Stream) {
    std::mt19937 Random(FSeed * 31 + Stream);
    while (!FStop) {
      TClipUpload Clip;
      Clip.MediaFile = FMedia[std::uniform_int_distribution<size_t>(0, FMedia.size() - 1)(Random)];
      Clip.ProxyFile = FProxyFile;
      Clip.Thumbnail = ThumbBytes();
      Clip.FlipBook = FlipBookBytes();
      Clip.RecallID = RecallID(Random);
      Clip.FileName = "up" + std::to_string(Stream);
      const std::string GUID = UploadClip(FSource.Port(), Clip, nullptr, 15000);
      if (GUID.empty()) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (const int64_t ID = LookUpClipID(GUID)) FLedger.AddClip(GUID, ID);
    }
  }

  void Registrations() {
    std::mt19937 Random(FSeed * 37);
    while (!FStop) {
      TTestClient Incoder;
      if (!Incoder.Connect(FSource.Port(), 2000) || !Incoder.Login("incoder")) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      auto Info = Incoder.Request(MakePacket("newclip", {{"filename", "reg"}, {"ext", "mxf"}}), "newclipinfo");
      if (!Info) continue;
      const std::string GUID = ElementText(*Info, "guid");
      const std::string Path = ElementText(*Info, "storagefolder") + ElementText(*Info, "filename");
      // The client writes the whole file before it registers it.
      const std::string& Source = FMedia[std::uniform_int_distribution<size_t>(0, FMedia.size() - 1)(Random)];
      std::error_code Code;
      if (!fs::copy_file(Source, Path, fs::copy_options::overwrite_existing, Code)) continue;
      auto Reg = TXMLClient::CreatePacket("regclip");
      TXMLUnicode& Xml = Reg->Data();
      Xml.CreateElement("clip");
      Xml.WriteElement("rootfolder", ElementText(*Info, "rootfolder"));
      Xml.WriteElement("guid", GUID);
      Xml.WriteElement("name", "registered");
      Xml.WriteElement("recid", RecallID(Random));
      Xml.WriteElement("noexp", true);
      Xml.WriteElement("filename", "reg");
      Xml.WriteElement("ext", "mxf");
      Xml.WriteElement("filesize", static_cast<int64_t>(fs::file_size(Path, Code)));
      Xml.WriteElement("duration", 250);
      Xml.WriteElement("framerate", 25);
      Xml.WriteElement("framediv", 1);
      Xml.CloseElement();
      Reg->AddStream(std::make_unique<TMemoryStream>(ThumbBytes()));
      Reg->AddStream(std::make_unique<TMemoryStream>(FlipBookBytes()));
      auto Result = Incoder.Request(std::move(Reg), "msg", 10000);
      if (!Result || ElementText(*Result, "success") != "1") continue;
      // The registration answers before its catalogue work; a lookup after it on the same connection comes
      // after that work.
      if (const int64_t ID = LookUpClipID(GUID)) FLedger.AddClip(GUID, ID);
    }
  }

  void SubclipEdits() {
    std::mt19937 Random(FSeed * 41);
    while (!FStop) {
      const std::string Clip = FLedger.PickLiveClip(Random);
      auto Manager = Clip.empty() ? nullptr : ConnectAs(FSource.Port());
      if (!Manager) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      int64_t ClipID = 0;
      {
        std::lock_guard Guard(FLedger.Lock);
        ClipID = FLedger.ClipIDs[Clip];
      }
      auto Add = TXMLClient::CreatePacket("addsclip");
      TXMLUnicode& Xml = Add->Data();
      Xml.WriteElement("project", "");
      Xml.WriteElement("name", "edit");
      Xml.WriteElement("inp", 5);
      Xml.WriteElement("outp", 50);
      Xml.WriteElement("vol", 0.5);
      Xml.WriteElement("noexp", true);
      Xml.WriteElement("recid", RecallID(Random));
      Xml.SetRoot();
      Xml.AddAttrib("cid", ClipID);
      Xml.AddAttrib("cguid", Clip);
      auto Reply = Manager->Request(std::move(Add), "msg", 5000);
      if (!Reply || ElementText(*Reply, "success") != "1") continue;
      const std::string SubGUID = ElementText(*Reply, "GUID");
      const std::string SubID = ElementText(*Reply, "ID");
      {
        std::lock_guard Guard(FLedger.Lock);
        FLedger.Subclips[SubGUID] = Clip;
      }
      auto Update = TXMLClient::CreatePacket("updaterecid");
      Update->Data().AddAttrib("id", SubID);
      Update->Data().AddAttrib("guid", SubGUID);
      Update->Data().WriteElement("recid", RecallID(Random));
      Update->Data().WriteElement("project", "");
      Manager->Request(std::move(Update), "msg", 5000);
    }
  }

  void GroupDeletes() {
    std::mt19937 Random(FSeed * 43);
    while (!FStop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 900)(Random)));
      std::vector<std::string> Clips;
      for (int I = 0; I < 2; ++I) {
        const std::string Clip = FLedger.PickLiveClip(Random);
        if (Clip.empty()) break;
        std::lock_guard Guard(FLedger.Lock);
        // Named before the request goes out: a crash may leave it done without an answer.
        FLedger.DeleteRequested.insert(Clip);
        Clips.push_back(Clip);
      }
      if (Clips.empty()) continue;
      auto Manager = ConnectAs(FSource.Port());
      if (!Manager) continue;
      auto Packet = TXMLClient::CreatePacket("groupdelete");
      for (const std::string& Clip : Clips) Packet->Data().WriteElement("clip", Clip);
      Manager->Send(std::move(Packet));
      // The task runs in the background; its last status carries "result".
      for (int Wait = 0; Wait < 50 && !FStop; ++Wait) {
        auto Status = Manager->Next("groupdeletestatus", 100);
        if (Status && !Status->Data().Root()->Attrib("result").AsString("").empty()) break;
      }
    }
  }

 public:
  std::string FProxyFile;

 private:
  TServerProcess& FSource;
  TLedger& FLedger;
  const std::vector<std::string>& FMedia;
  const uint32_t FSeed;
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FWorkers;
};

// Whether Media was found with Hash in an earlier round and has not been touched since: the store grows round
// by round, and reading every file again at every check would make the rounds ever slower.
bool VerifiedBefore(const std::string& Media, const std::string& Hash) {
  static std::mutex Lock;
  static std::map<std::string, std::string> Seen;  // path + size + change time -> digest
  std::error_code Code;
  const auto Size = fs::file_size(Media, Code);
  const auto Time = fs::last_write_time(Media, Code).time_since_epoch().count();
  if (Code) return false;
  const std::string Key = Media + "|" + std::to_string(Size) + "|" + std::to_string(Time);
  std::lock_guard Guard(Lock);
  auto It = Seen.find(Key);
  if (It != Seen.end()) return SameTextNoCase(It->second, Hash);
  const std::string Digest = FileMD5(Media);
  Seen[Key] = Digest;
  return SameTextNoCase(Digest, Hash);
}

// The catalogue and the storage folder of a stopped server, checked against each other. Returns the faults
// found, one line each. Ledger, when given, holds what the server acknowledged.
std::vector<std::string> CheckStore(const std::string& Label, TServerProcess& Server, TLedger* Ledger) {
  std::vector<std::string> Faults;
  const auto Fault = [&](const std::string& Text) { Faults.push_back(Label + ": " + Text); };
  const std::string Root = Server.StorageFolder();
  try {
    TConnection C(TFbAttachment::Attach(Server.DataFolder() + "database/Vidarc.FDB"));
    std::set<std::string> LiveClips, AllClips, LiveSubclips, AllSubclips;
    std::set<std::string> MediaOfLiveClips;
    {
      TQuery& Q = C.ExecuteQ(
          "SELECT C.GUID, C.FILENAME, C.FILEEXT, C.FILESIZE, C.HASH, C.DELETED, C.SCLIPCOUNT, "
          "(SELECT COUNT(*) FROM SUBCLIPS S WHERE S.CLIPID = C.ID AND S.SDELETED = 0) AS LIVESUBS "
          "FROM CLIPS C");
      for (; !Q.Eof(); Q.Next()) {
        const std::string GUID = Q.FieldByName("GUID").AsString();
        AllClips.insert(GUID);
        const int64_t Live = Q.FieldByName("LIVESUBS").AsInt64();
        if (Q.FieldByName("SCLIPCOUNT").AsInt64() != Live)
          Fault("clip " + GUID + " has SCLIPCOUNT " + Q.FieldByName("SCLIPCOUNT").AsString() + " but " +
                std::to_string(Live) + " live subclips");
        if (Q.FieldByName("DELETED").AsInteger() != 0) continue;
        LiveClips.insert(GUID);
        const std::string Media = ClipMediaPath(Root, GUID, Q.FieldByName("FILENAME").AsString(),
                                                Q.FieldByName("FILEEXT").AsString());
        MediaOfLiveClips.insert(Media);
        std::error_code Code;
        const auto Size = fs::file_size(Media, Code);
        if (Code) {
          Fault("live clip " + GUID + " has no media file " + Media);
          continue;
        }
        if (static_cast<int64_t>(Size) != Q.FieldByName("FILESIZE").AsInt64())
          Fault("media of " + GUID + " has " + std::to_string(Size) + " bytes, its row says " +
                Q.FieldByName("FILESIZE").AsString());
        const std::string Hash = Q.FieldByName("HASH").AsString();
        if (!VerifiedBefore(Media, Hash))
          Fault("media of " + GUID + " does not have the digest " + Hash + " of its row");
      }
    }
    const int64_t ClipCount = C.ExecuteQ("SELECT CLIPCOUNT FROM CONFIG").Fields(0).AsInt64();
    if (ClipCount != static_cast<int64_t>(LiveClips.size()))
      Fault("CLIPCOUNT is " + std::to_string(ClipCount) + " for " + std::to_string(LiveClips.size()) +
            " live clips");
    {
      TQuery& Q = C.ExecuteQ(
          "SELECT RECID, COUNT(*) FROM SUBCLIPS WHERE SDELETED = 0 AND RECID IS NOT NULL GROUP BY RECID "
          "HAVING COUNT(*) > 1");
      for (; !Q.Eof(); Q.Next())
        Fault("recall ID " + Q.Fields(0).AsString() + " is held by " + Q.Fields(1).AsString() +
              " live subclips");
    }
    {
      TQuery& Q = C.ExecuteQ("SELECT GUID, SDELETED FROM SUBCLIPS");
      for (; !Q.Eof(); Q.Next()) {
        AllSubclips.insert(Q.Fields(0).AsString());
        if (Q.Fields(1).AsInteger() == 0) LiveSubclips.insert(Q.Fields(0).AsString());
      }
    }
    if (Ledger != nullptr) {
      std::lock_guard Guard(Ledger->Lock);
      for (const std::string& GUID : Ledger->Clips) {
        if (Ledger->DeleteRequested.count(GUID)) continue;
        if (!LiveClips.count(GUID)) Fault("acknowledged clip " + GUID + " is not live");
      }
      for (const auto& [Sub, Clip] : Ledger->Subclips) {
        if (Ledger->DeleteRequested.count(Clip)) continue;
        if (!LiveSubclips.count(Sub)) Fault("acknowledged subclip " + Sub + " of " + Clip + " is not live");
      }
    }
    // Side files at their final names are whole: each is one known content.
    const std::vector<std::tuple<std::string, std::string, const std::string*>> SideFiles{
        {"Thumbnails", ".thumb", &ThumbBytes()},
        {"FlipBooks", ".flipb", &FlipBookBytes()},
        {"Proxies", ".webm", &ProxyBytes()}};
    for (const auto& [Folder, Ext, Bytes] : SideFiles) {
      std::error_code Code;
      for (auto It = fs::recursive_directory_iterator(Root + Folder, Code);
           !Code && It != fs::recursive_directory_iterator(); It.increment(Code)) {
        if (!It->is_regular_file() || It->path().extension() != Ext) continue;
        const std::string Name = It->path().filename().string();
        if (!Name.empty() && Name[0] == '.') continue;  // a temporary name, not a final one
        const std::string Read = ReadWholeFile(It->path().string());
        if (Read != *Bytes) {
          const auto Differ = std::mismatch(Read.begin(), Read.end(), Bytes->begin(), Bytes->end());
          Fault("torn file at a final name: " + It->path().string() + " (" + std::to_string(Read.size()) +
                " bytes read, " + std::to_string(Bytes->size()) + " expected, first difference at " +
                std::to_string(Differ.first - Read.begin()) + ")");
        }
      }
    }
  } catch (const std::exception& E) {
    Fault(std::string("catalogue check failed: ") + E.what());
  }
  return Faults;
}

TEST(CrashConsistencyTest, EveryRoundRestartsCleanAndStaysConsistent) {
  const int Rounds = EnvInt("LMV_CRASH_ROUNDS", 3);
  const uint32_t Seed = static_cast<uint32_t>(
      EnvInt("LMV_CRASH_SEED", static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() &
                                                0x7FFFFFFF)));
  std::printf("crash: seed=%u rounds=%d\n", Seed, Rounds);
  std::mt19937 Random(Seed);

  TTempDir Files;
  std::vector<std::string> Media;
  for (int I = 0; I < 3; ++I)
    Media.push_back(WriteRandomFile(Files.File("media" + std::to_string(I) + ".avi"),
                                    (1 + 5 * I) * MiB + 1000 + I, Seed + I));
  const std::string ProxyFile = Files.File("proxy.webm");
  ASSERT_TRUE(WriteWholeFile(ProxyFile, ProxyBytes()));

  TCrashPair Pair;
  std::string Error;
  ASSERT_TRUE(Pair.Setup(Error)) << Error;
  TLedger Ledger;
  int Failures = 0;
  for (int Round = 1; Round <= Rounds; ++Round) {
    std::vector<std::string> Faults;
    // Mostly the source, where every kind of work happens; the replica in between, where receptions are.
    const bool KillSource = std::uniform_int_distribution<int>(0, 9)(Random) < 7;
    TServerProcess& Victim = KillSource ? *Pair.Source : *Pair.Replica;
    {
      TLoad Load(*Pair.Source, Ledger, Media, Seed + static_cast<uint32_t>(Round) * 1000);
      Load.FProxyFile = ProxyFile;
      Load.Start();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1500, 6000)(Random)));
      Victim.Kill();
      Load.Stop();
    }
    if (!Victim.Start()) Faults.push_back(std::string(KillSource ? "source" : "replica") +
                                          " did not start after the crash: " + Victim.LastError());
    // Replication resumes after the restart; give it a moment to be cut off again by the orderly stop.
    std::this_thread::sleep_for(500ms);
    Pair.Source->Stop();
    Pair.Replica->Stop();
    for (const std::string& F : CheckStore("source", *Pair.Source, &Ledger)) Faults.push_back(F);
    for (const std::string& F : CheckStore("replica", *Pair.Replica, nullptr)) Faults.push_back(F);
    std::printf("crash: round %d killed the %s: %zu clips acknowledged so far, %zu fault(s)\n", Round,
                KillSource ? "source" : "replica", Ledger.Clips.size(), Faults.size());
    std::fflush(stdout);
    if (!Faults.empty()) {
      ++Failures;
      for (const std::string& F : Faults) ADD_FAILURE() << "round " << Round << ": " << F;
    }
    if (!Pair.Source->Start() || !Pair.Replica->Start()) {
      ADD_FAILURE() << "round " << Round << ": restart for the next round failed: " << Pair.Source->LastError()
                    << Pair.Replica->LastError();
      ++Failures;
      break;
    }
  }
  std::printf("crash: rounds=%d failures=%d seed=%u\n", Rounds, Failures, Seed);
  std::fflush(stdout);
}

}  // namespace
