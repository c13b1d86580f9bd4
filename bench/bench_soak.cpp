// Load and soak: two server programs, the second the first's sync server, under the load of a small station
// for LMV_SOAK_SECONDS (default 1800): 4 incoders, 16 browsers and 2 managers on the first.
//
// - Incoders upload a clip (media, thumbnail, flip book, recall ID, a project for two clips in three), add a
//   subclip with a recall ID and edit it, checking each step; then pause 4 to 8 s.
// - Browsers page through the catalogue with and without criteria in several sort orders, find clips by
//   their unique names, by recall ID, by select and focus, fetch thumbnails, flip books and subclips; they
//   pause 1 to 2 s between requests, as people do.
// - Managers list users and projects, rename a project of their own, edit a subclip, and every fourth round
//   group-delete a few clips the incoders are done with; they pause 3 to 6 s.
//
// Every answer is checked against what the load wrote (a clip that changed while a check was in flight is
// not judged). At the end the first server must list exactly the live clips the load knows, and once
// replication has settled the second the same. Every failed command, timeout, disconnect or wrong answer is
// an error; the first few are printed.
//
// The first server's threads, open descriptors and resident memory are sampled every 5 s. After the warm-up
// (the first 20 % of the run) threads may exceed the warm-up's highest count by at most ThreadSlack,
// descriptors by at most FdSlack, and resident memory may grow by at most RssBoundMiB (median of the last
// samples against the median at the end of the warm-up). Search p95 must stay within SearchGoalMs.
// Last line: "soak: errors=<n> search_p95_ms=<x> rss_growth_mib=<y>"; the exit code is 1 when an error
// occurred or a bound was broken.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lmBenchProcess.h"
#include "lmSecrets.h"
#include "lmServerProcess.h"
#include "lmServerRights.h"
#include "qnThreadSafety.h"
#include "qnXMLClientServer.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int IncoderCount = 4;
constexpr int BrowserCount = 16;
constexpr int ManagerCount = 2;
constexpr int RequestTimeoutMs = 10000;
constexpr int UploadTimeoutMs = 30000;
constexpr int GroupDeleteTimeoutMs = 60000;
constexpr int SampleIntervalS = 5;
constexpr double WarmUpShare = 0.2;
// Clients are constant, so after the warm-up only connections being opened or closed at the moment of a
// sample (uploads, replication passes) may add threads and descriptors.
constexpr int ThreadSlack = 16;
constexpr int FdSlack = 32;
constexpr double RssBoundMiB = 64;
constexpr double SearchGoalMs = 150;
// Once the load stops, the replica must hold the primary's live clips within this time.
constexpr int SettleTimeoutS = 300;
constexpr int MediaBytes = 256 * 1024;
constexpr size_t PrintedErrors = 10;

const char* const SortFields[] = {"NAME", "SADDED", "DURSECS", "RECID", "PROJECT", "AUDIOCH", "WIDTH"};

std::string Format(const char* Pattern, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* Pattern, ...) {
  char Text[512];
  va_list Args;
  va_start(Args, Pattern);
  std::vsnprintf(Text, sizeof Text, Pattern, Args);
  va_end(Args);
  return Text;
}

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const size_t Index =
      std::min(Values.size() - 1, static_cast<size_t>(P * static_cast<double>(Values.size() - 1) + 0.5));
  return Values[Index];
}

double Median(std::vector<double> Values) { return Percentile(std::move(Values), 0.5); }

// The bytes of attached stream Index of Packet; "" when it has none.
std::string StreamBytes(TXMLPacket& Packet, int Index) {
  if (Index >= Packet.StreamCount()) return {};
  TStream* Stream = Packet.GetStream(Index);
  if (Stream == nullptr) return {};
  std::string Bytes(static_cast<size_t>(std::max<int64_t>(0, Stream->Size())), '\0');
  Stream->SetPosition(0);
  if (!Bytes.empty() && !Stream->ReadBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()))) return "<unreadable>";
  return Bytes;
}

std::string Text(const TXMLElement* Element, const char* Name) {
  const TXMLElement* Child = Element == nullptr ? nullptr : Element->ByName(Name);
  return Child == nullptr ? std::string() : Child->Text().AsWideString();
}

std::string RootAttrib(TXMLPacket& Packet, const char* Name) {
  Packet.Data().SetRoot();
  return Packet.Data().Root() == nullptr ? std::string() : Packet.Data().Root()->Attrib(Name).AsWideString();
}

std::string RootText(TXMLPacket& Packet, const char* Name) {
  Packet.Data().SetRoot();
  return Text(Packet.Data().Root(), Name);
}

// The "clip" children of a reply's root.
std::vector<TXMLElement*> ClipRows(TXMLPacket& Reply) {
  std::vector<TXMLElement*> Rows;
  Reply.Data().SetRoot();
  if (Reply.Data().Root() == nullptr) return Rows;
  for (TXMLElement* Child : Reply.Data().Root()->Elements())
    if (Child->Name() == "clip") Rows.push_back(Child);
  return Rows;
}

// Random bytes, so that nothing on the way can gain by compressing.
bool WriteRandomFile(const std::string& FileName, size_t Size, uint64_t Seed) {
  std::mt19937_64 Random(Seed);
  std::string Bytes(Size, '\0');
  for (char& Byte : Bytes) Byte = static_cast<char>(Random());
  return WriteWholeFile(FileName, Bytes);
}

// ---- errors and latencies

// What the run counts. Thread safety: every member may be called from any thread; FLock guards the fields.
class TSoakStats {
 public:
  void Error(const std::string& Who, const std::string& What) {
    TLockGuard Guard(FLock);
    if (++FErrors <= static_cast<int64_t>(PrintedErrors))
      std::fprintf(stderr, "soak: error %lld (%s, at %.0f s): %s\n", static_cast<long long>(FErrors), Who.c_str(),
                   SecondsSince(FStart), What.c_str());
  }
  void Search(double Ms) {
    TLockGuard Guard(FLock);
    FSearchMs.push_back(Ms);
  }
  void Request() {
    TLockGuard Guard(FLock);
    ++FRequests;
  }
  // A check whose clip changed while it was in flight.
  void Skipped() {
    TLockGuard Guard(FLock);
    ++FSkipped;
  }
  int64_t Errors() {
    TLockGuard Guard(FLock);
    return FErrors;
  }
  int64_t Requests() {
    TLockGuard Guard(FLock);
    return FRequests;
  }
  int64_t SkippedChecks() {
    TLockGuard Guard(FLock);
    return FSkipped;
  }
  // Search latencies from index From on.
  std::vector<double> Searches(size_t From = 0) {
    TLockGuard Guard(FLock);
    return {FSearchMs.begin() + static_cast<ptrdiff_t>(std::min(From, FSearchMs.size())), FSearchMs.end()};
  }

 private:
  const TClock::time_point FStart = TClock::now();
  TMutex FLock;
  int64_t FErrors GUARDED_BY(FLock) = 0;
  int64_t FRequests GUARDED_BY(FLock) = 0;
  int64_t FSkipped GUARDED_BY(FLock) = 0;
  std::vector<double> FSearchMs GUARDED_BY(FLock);
};

// ---- what the load knows it wrote

enum class TClipState { csLive, csDeleting, csDeleted };

struct TSoakSubclip {
  std::string GUID;
  int64_t ID = 0;
  std::string Name;
  std::string RecallID;
};

struct TSoakClip {
  std::string GUID;
  int64_t ID = 0;
  std::string Name;  // unique; also the media file name
  std::string RecallID;
  std::string Project;
  std::string Thumbnail;
  std::string FlipBook;
  std::vector<TSoakSubclip> Subclips;  // the secondary ones
  TClipState State = TClipState::csLive;
  bool Retired = false;  // its incoder is done with it: managers may edit or delete it
  bool Busy = false;     // a manager is editing it
  bool Changing = false;  // a change has been sent and not yet confirmed
  uint64_t Version = 0;   // grows with every change
};

// The clips the load has written, as copies handed out and changes made under one lock. A check in flight
// judges an answer only when the clip's Version is still the one it started with.
//
// Thread safety: every member may be called from any thread; FLock guards the fields.
class TSoakModel {
 public:
  void Add(const TSoakClip& Clip) {
    TLockGuard Guard(FLock);
    FClips[Clip.GUID] = Clip;
    FOrder.push_back(Clip.GUID);
  }
  // A change of the clip is about to be sent: checks in flight from now until EndChange are not judged,
  // since the server may answer with either state.
  void BeginChange(const std::string& GUID) {
    TLockGuard Guard(FLock);
    TSoakClip& Clip = FClips.at(GUID);
    Clip.Changing = true;
    ++Clip.Version;
  }
  // The change is done (Apply, when given, brings the copy here in line with it).
  void EndChange(const std::string& GUID, const std::function<void(TSoakClip&)>& Apply = {}) {
    TLockGuard Guard(FLock);
    TSoakClip& Clip = FClips.at(GUID);
    if (Apply) Apply(Clip);
    Clip.Changing = false;
    ++Clip.Version;
  }
  void Retire(const std::string& GUID) {
    TLockGuard Guard(FLock);
    FClips.at(GUID).Retired = true;
  }
  // A copy of a random clip in State, for a check.
  std::optional<TSoakClip> Pick(TClipState State, std::mt19937& Random) {
    TLockGuard Guard(FLock);
    if (FOrder.empty()) return std::nullopt;
    for (int Try = 0; Try < 20; ++Try) {
      const TSoakClip& Clip = FClips.at(FOrder[std::uniform_int_distribution<size_t>(0, FOrder.size() - 1)(Random)]);
      if (Clip.State == State) return Clip;
    }
    return std::nullopt;
  }
  bool Unchanged(const TSoakClip& Clip) {
    TLockGuard Guard(FLock);
    const TSoakClip& Now = FClips.at(Clip.GUID);
    return Now.Version == Clip.Version && Now.State == Clip.State && !Now.Changing;
  }
  // A retired live clip with a secondary subclip that nobody else edits now, marked busy.
  std::optional<TSoakClip> TakeForEdit(std::mt19937& Random) {
    TLockGuard Guard(FLock);
    for (int Try = 0; Try < 20 && !FOrder.empty(); ++Try) {
      TSoakClip& Clip = FClips.at(FOrder[std::uniform_int_distribution<size_t>(0, FOrder.size() - 1)(Random)]);
      if (Clip.State != TClipState::csLive || !Clip.Retired || Clip.Busy || Clip.Subclips.empty()) continue;
      Clip.Busy = true;
      return Clip;
    }
    return std::nullopt;
  }
  void Release(const std::string& GUID) {
    TLockGuard Guard(FLock);
    FClips.at(GUID).Busy = false;
  }
  // Up to Count retired live clips nobody edits, marked as being deleted.
  std::vector<TSoakClip> TakeForDeletion(size_t Count, std::mt19937& Random) {
    TLockGuard Guard(FLock);
    std::vector<TSoakClip> Taken;
    for (int Try = 0; Try < 40 && Taken.size() < Count && !FOrder.empty(); ++Try) {
      TSoakClip& Clip = FClips.at(FOrder[std::uniform_int_distribution<size_t>(0, FOrder.size() - 1)(Random)]);
      if (Clip.State != TClipState::csLive || !Clip.Retired || Clip.Busy) continue;
      Clip.State = TClipState::csDeleting;
      ++Clip.Version;
      Taken.push_back(Clip);
    }
    return Taken;
  }
  void SetState(const std::string& GUID, TClipState State) {
    TLockGuard Guard(FLock);
    TSoakClip& Clip = FClips.at(GUID);
    Clip.State = State;
    ++Clip.Version;
  }
  // Copies of every clip in State.
  std::vector<TSoakClip> Clips(TClipState State) {
    TLockGuard Guard(FLock);
    std::vector<TSoakClip> Result;
    for (const auto& [GUID, Clip] : FClips)
      if (Clip.State == State) Result.push_back(Clip);
    return Result;
  }

 private:
  TMutex FLock;
  std::map<std::string, TSoakClip> FClips GUARDED_BY(FLock);
  std::vector<std::string> FOrder GUARDED_BY(FLock);  // GUIDs in upload order, for random picks
};

// ---- one logged-in connection

// A packet connection logged in as one client type. Notifications ("change") are dropped; the progress
// packets of a group deletion are kept for WaitGroupDelete.
//
// Thread safety: one thread sends (Request, Send, WaitGroupDelete); the connection's own threads call the
// events. FLock guards the fields written by the events.
class TSoakSession {
 public:
  ~TSoakSession() {
    FClosing.store(true);
    FClient->Shutdown();
  }

  bool Open(uint16_t Port, const std::string& Type) {
    FClient->OnPacket = [this](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
      const std::string PacketType = Packet.PacketType();
      if (PacketType == "serverinfo") {
        const std::string UID = RootText(Packet, "uid");
        TLockGuard Guard(FLock);
        FUID = UID;
        FWake.notify_all();
      } else if (PacketType == "groupdeletestatus" && Packet.Data().SetRoot() &&
                 Packet.Data().Root()->AttribExists("result")) {
        const std::string Result = RootAttrib(Packet, "result");
        TLockGuard Guard(FLock);
        FGroupResult = Result;
        FWake.notify_all();
      }
    };
    FClient->OnDisconnect = [this](TXMLClient&) { FDisconnected.store(true); };
    if (!FClient->ConnectTo("127.0.0.1", Port)) return false;
    std::string UID;
    {
      TMutexLock Guard(FLock);
      const auto Deadline = TClock::now() + std::chrono::milliseconds(RequestTimeoutMs);
      while (FUID.empty())
        if (!Guard.WaitUntil(FWake, Deadline) && FUID.empty()) return false;
      UID = FUID;
    }
    auto Login = TXMLClient::CreatePacket("login", HandshakeAnswer(UID));
    Login->Data().WriteElement("type", Type);
    if (Type == "manager") {
      Login->Data().WriteElement("login", "Admin");
      Login->Data().WriteElement("password", LoginPasswordDigest(PasswordDigest(InitialPassword()), UID));
    }
    auto Reply = Request(std::move(Login), {"msg"});
    return Reply && RootText(*Reply, "success") == "1";
  }

  // Sends Packet and waits for the next packet of one of ReplyTypes; null when none came in time.
  std::unique_ptr<TXMLPacket> Request(std::unique_ptr<TXMLPacket> Packet, std::vector<std::string> ReplyTypes,
                                      int TimeoutMs = RequestTimeoutMs) {
    std::unique_ptr<TXMLPacket> Reply;
    FClient->SendPacket(std::move(Packet), {.Reply = &Reply,
                                            .AcceptsReply =
                                                [ReplyTypes](const std::string& Type) {
                                                  return std::find(ReplyTypes.begin(), ReplyTypes.end(),
                                                                   Type) != ReplyTypes.end();
                                                },
                                            .ReplyTimeoutMs = TimeoutMs});
    return Reply;
  }

  // Sends a "groupdelete" and waits for its final progress packet; its "result", "" when none came.
  std::string GroupDelete(std::unique_ptr<TXMLPacket> Packet) {
    {
      TLockGuard Guard(FLock);
      FGroupResult.clear();
    }
    if (!FClient->SendPacket(std::move(Packet))) return {};
    TMutexLock Guard(FLock);
    const auto Deadline = TClock::now() + std::chrono::milliseconds(GroupDeleteTimeoutMs);
    while (FGroupResult.empty())
      if (!Guard.WaitUntil(FWake, Deadline) && FGroupResult.empty()) return {};
    return FGroupResult;
  }

  // Whether the connection broke (rather than being closed here).
  bool Broken() const { return FDisconnected.load() && !FClosing.load(); }
  void Close() {
    FClosing.store(true);
    FClient->Close();
  }

 private:
  std::shared_ptr<TXMLClient> FClient = std::make_shared<TXMLClient>();
  TMutex FLock;
  std::condition_variable FWake;
  std::string FUID GUARDED_BY(FLock);
  std::string FGroupResult GUARDED_BY(FLock);
  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FClosing{false};
};

// ---- the load

// What the load clients share. Thread safety: Stats and Model lock themselves; Port is set before the clients
// start; Stop is atomic and set under StopLock so that Pause cannot miss the wake-up.
struct TSoakContext {
  uint16_t Port = 0;
  TSoakStats Stats;
  TSoakModel Model;
  std::atomic<bool> Stop{false};
  TMutex StopLock;
  std::condition_variable StopWake;

  // Sleeps for a random time in [MinMs, MaxMs]; false when the run is to end.
  bool Pause(std::mt19937& Random, int MinMs, int MaxMs) {
    const auto Deadline =
        TClock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(MinMs, MaxMs)(Random));
    TMutexLock Guard(StopLock);
    while (!Stop.load() && TClock::now() < Deadline) Guard.WaitUntil(StopWake, Deadline);
    return !Stop.load();
  }
  void End() {
    {
      TLockGuard Guard(StopLock);
      Stop.store(true);
    }
    StopWake.notify_all();
  }
};

// A load client: its session, reopened after a break, and the checks every role shares.
class TSoakActor {
 public:
  TSoakActor(TSoakContext& Context, std::string Name, std::string Type, uint64_t Seed)
      : FContext(Context), FName(std::move(Name)), FType(std::move(Type)), FRandom(static_cast<uint32_t>(Seed)) {}

 protected:
  void Error(const std::string& What) { FContext.Stats.Error(FName, What); }

  // The session, opened (again after a break, which counts as an error); null when it cannot be opened.
  TSoakSession* Session() {
    if (FSession && FSession->Broken()) {
      Error("the connection broke");
      FSession.reset();
    }
    if (!FSession) {
      auto Session = std::make_unique<TSoakSession>();
      if (!Session->Open(FContext.Port, FType)) {
        Error("cannot log in as " + FType);
        return nullptr;
      }
      FSession = std::move(Session);
    }
    return FSession.get();
  }

  // Request on the session, counting it; a missing answer is an error (What names the request).
  std::unique_ptr<TXMLPacket> Ask(std::unique_ptr<TXMLPacket> Packet, std::vector<std::string> ReplyTypes,
                                  const std::string& What) {
    TSoakSession* Current = Session();
    if (Current == nullptr) return nullptr;
    FContext.Stats.Request();
    auto Reply = Current->Request(std::move(Packet), std::move(ReplyTypes));
    if (!Reply) Error("no answer to " + What);
    return Reply;
  }

  // A "msg" answer with "success" 1; else an error naming What.
  bool AskSuccess(std::unique_ptr<TXMLPacket> Packet, const std::string& What,
                  std::unique_ptr<TXMLPacket>* Answer = nullptr) {
    auto Reply = Ask(std::move(Packet), {"msg"}, What);
    if (!Reply) return false;
    if (RootText(*Reply, "success") != "1") {
      Error(What + " failed: " + RootText(*Reply, "message"));
      return false;
    }
    if (Answer != nullptr) *Answer = std::move(Reply);
    return true;
  }

  // "searchclips" timed; the criteria are set by Fill.
  std::unique_ptr<TXMLPacket> Search(const std::function<void(TXMLUnicode&)>& Fill, const std::string& What) {
    auto Packet = TXMLClient::CreatePacket("searchclips");
    Packet->Data().AddAttrib("searchid", ++FSearchID);
    Fill(Packet->Data());
    TSoakSession* Current = Session();
    if (Current == nullptr) return nullptr;
    FContext.Stats.Request();
    const auto Start = TClock::now();
    auto Reply = Current->Request(std::move(Packet), {"clips"});
    if (!Reply) {
      Error("no answer to searchclips (" + What + ")");
      return nullptr;
    }
    FContext.Stats.Search(SecondsSince(Start) * 1000.0);
    if (RootAttrib(*Reply, "searchid") != std::to_string(FSearchID))
      Error("searchclips (" + What + ") echoed searchid " + RootAttrib(*Reply, "searchid"));
    return Reply;
  }

  // The record of subclip GUID ("getclipbyguid"); null when it did not answer; NotFound tells an unknown one.
  std::unique_ptr<TXMLPacket> ClipByGUID(const std::string& GUID, bool Thumb, bool& NotFound) {
    auto Packet = TXMLClient::CreatePacket("getclipbyguid");
    Packet->Data().WriteElement("guid", GUID);
    Packet->Data().WriteElement("thumb", Thumb);
    auto Reply = Ask(std::move(Packet), {"clip"}, "getclipbyguid");
    NotFound = Reply && RootText(*Reply, "notfound") == "1";
    return Reply;
  }

  // Checks that a live clip's record in Row matches the model; "" or what differs.
  static std::string Mismatch(const TXMLElement* Row, const TSoakClip& Clip) {
    if (Row == nullptr) return "no clip row";
    const std::string Found = Format("cguid %s name '%s' recid '%s' project '%s'",
                                     Row->Attrib("cguid").AsWideString().c_str(), Text(Row, "name").c_str(),
                                     Text(Row, "recid").c_str(), Text(Row, "project").c_str());
    if (Row->Attrib("cguid").AsWideString() != Clip.GUID || Text(Row, "name") != Clip.Name ||
        Text(Row, "recid") != Clip.RecallID || Text(Row, "project") != Clip.Project)
      return Found + ", expected " + Clip.GUID + " '" + Clip.Name + "' '" + Clip.RecallID + "' '" + Clip.Project + "'";
    return {};
  }

  // Writes the subclip elements of an "addsclip" or "updatesclip" request.
  static void WriteSubclip(TXMLUnicode& Xml, const TSoakClip& Clip, const std::string& Name,
                           const std::string& RecallID, int OutPoint) {
    Xml.WriteElement("project", Clip.Project);
    Xml.WriteElement("name", Name);
    Xml.WriteElement("inp", 0);
    Xml.WriteElement("outp", OutPoint);
    Xml.WriteElement("lin", 0);
    Xml.WriteElement("lout", OutPoint);
    Xml.WriteElement("lcount", 0);
    Xml.WriteElement("loop", 0);
    Xml.WriteElement("mloop", 0);
    Xml.WriteElement("holdl", 0);
    Xml.WriteElement("durs", (OutPoint + 1) / 25.0);
    Xml.WriteElement("tc", 0);
    Xml.WriteElement("vol", 1.0);
    Xml.WriteElement("noexp", true);
    Xml.WriteElement("recid", RecallID);
  }

  // "updatesclip" of Subclip of Clip with a new name, then its record must carry it.
  bool RenameSubclip(const TSoakClip& Clip, const TSoakSubclip& Subclip, const std::string& Name, int OutPoint) {
    auto Update = TXMLClient::CreatePacket("updatesclip");
    Update->Data().AddAttrib("id", Subclip.ID);
    Update->Data().AddAttrib("cid", Clip.ID);
    Update->Data().AddAttrib("guid", Subclip.GUID);
    Update->Data().WriteElement("premul", 0);
    WriteSubclip(Update->Data(), Clip, Name, Subclip.RecallID, OutPoint);
    FContext.Model.BeginChange(Clip.GUID);
    const bool Updated = AskSuccess(std::move(Update), "updatesclip");
    FContext.Model.EndChange(Clip.GUID, [&](TSoakClip& Copy) {
      for (TSoakSubclip& Held : Copy.Subclips)
        if (Held.GUID == Subclip.GUID && Updated) Held.Name = Name;
    });
    if (!Updated) return false;
    bool NotFound = false;
    auto Record = ClipByGUID(Subclip.GUID, false, NotFound);
    if (!Record) return false;
    const auto Rows = ClipRows(*Record);
    if (NotFound || Rows.size() != 1 || Text(Rows[0], "name") != Name || Text(Rows[0], "recid") != Subclip.RecallID ||
        Text(Rows[0], "outp") != std::to_string(OutPoint)) {
      Error("the edited subclip " + Subclip.GUID + " reads back as name '" +
            (Rows.empty() ? "" : Text(Rows[0], "name")) + "' recid '" +
            (Rows.empty() ? "" : Text(Rows[0], "recid")) + "', expected '" + Name + "' '" + Subclip.RecallID + "'");
      return false;
    }
    return true;
  }

  TSoakContext& FContext;
  const std::string FName;
  const std::string FType;
  std::mt19937 FRandom;
  std::unique_ptr<TSoakSession> FSession;
  int32_t FSearchID = 0;
};

// A recording station: uploads clips and adds and edits a subclip of each.
class TIncoder : public TSoakActor {
 public:
  TIncoder(TSoakContext& Context, int Index, std::string MediaFile)
      : TSoakActor(Context, "incoder " + std::to_string(Index), "incoder", 1000 + Index),
        FIndex(Index),
        FMediaFile(std::move(MediaFile)) {}

  void Run() {
    Session();  // logged in from the start, so that the warm-up samples see every connection
    while (FContext.Pause(FRandom, 100, 1000) && Round()) {
      while (FMine.size() > 3) {
        FContext.Model.Retire(FMine.front());
        FMine.erase(FMine.begin());
      }
      if (!FContext.Pause(FRandom, 4000, 8000)) break;
    }
  }

 private:
  // One clip; false only when the run is to end.
  bool Round() {
    const int N = ++FCount;
    TSoakClip Clip;
    Clip.Name = Format("soak-i%d-c%05d", FIndex, N);
    Clip.RecallID = Format("R%d-%05d", FIndex, N);
    Clip.Project = N % 3 == 0 ? "" : (N % 3 == 1 ? "soak news" : "soak sport");
    Clip.Thumbnail = "thumbnail of " + Clip.Name + std::string(2048, 't');
    Clip.FlipBook = "flip book of " + Clip.Name + std::string(8192, 'f');
    TClipUpload Upload{.MediaFile = FMediaFile,
                       .Thumbnail = Clip.Thumbnail,
                       .FlipBook = Clip.FlipBook,
                       .FileName = Clip.Name,
                       .Ext = "avi",
                       .RecallID = Clip.RecallID,
                       .Project = Clip.Project};
    std::string Failure;
    FContext.Stats.Request();
    Clip.GUID = UploadClip(FContext.Port, Upload, &Failure, UploadTimeoutMs);
    if (Clip.GUID.empty()) {
      Error("upload of " + Clip.Name + " failed: " + Failure);
      return true;
    }
    bool NotFound = false;
    auto Record = ClipByGUID(Clip.GUID, false, NotFound);
    if (!Record) return true;
    const auto Rows = ClipRows(*Record);
    if (NotFound || Rows.size() != 1) {
      Error("the uploaded clip " + Clip.Name + " is not found by its GUID");
      return true;
    }
    if (const std::string Wrong = Mismatch(Rows[0], Clip); !Wrong.empty()) {
      Error("the uploaded clip " + Clip.Name + " reads back as " + Wrong);
      return true;
    }
    Clip.ID = Rows[0]->Attrib("cid").AsInt64();
    FContext.Model.Add(Clip);
    FMine.push_back(Clip.GUID);

    // A subclip with a recall ID of its own, as an operator marks a take.
    TSoakSubclip Subclip{.Name = Clip.Name + "-take", .RecallID = Format("S%d-%05d", FIndex, N)};
    auto Add = TXMLClient::CreatePacket("addsclip");
    Add->Data().AddAttrib("cid", Clip.ID);
    Add->Data().AddAttrib("cguid", Clip.GUID);
    WriteSubclip(Add->Data(), Clip, Subclip.Name, Subclip.RecallID, 99);
    std::unique_ptr<TXMLPacket> Added;
    FContext.Model.BeginChange(Clip.GUID);
    if (AskSuccess(std::move(Add), "addsclip", &Added)) {
      Subclip.ID = std::atoll(RootText(*Added, "ID").c_str());
      Subclip.GUID = RootText(*Added, "GUID");
    }
    FContext.Model.EndChange(Clip.GUID, [&](TSoakClip& Copy) {
      if (Subclip.ID > 0 && !Subclip.GUID.empty()) Copy.Subclips.push_back(Subclip);
    });
    if (!Added) return true;
    if (Subclip.ID <= 0 || Subclip.GUID.empty()) {
      Error("addsclip answered without ID or GUID");
      return true;
    }

    auto ByRecall = TXMLClient::CreatePacket("getclipbyrec");
    ByRecall->Data().WriteElement("recallid", Subclip.RecallID);
    ByRecall->Data().WriteElement("project", Clip.Project);
    auto Found = Ask(std::move(ByRecall), {"clip"}, "getclipbyrec");
    if (!Found) return true;
    const auto FoundRows = ClipRows(*Found);
    if (FoundRows.size() != 1 || FoundRows[0]->Attrib("guid").AsWideString() != Subclip.GUID ||
        FoundRows[0]->Attrib("cguid").AsWideString() != Clip.GUID) {
      Error("recall ID " + Subclip.RecallID + " does not resolve to subclip " + Subclip.GUID);
      return true;
    }
    RenameSubclip(Clip, Subclip, Subclip.Name + " edited", 119);
    return true;
  }

  const int FIndex;
  const std::string FMediaFile;
  int FCount = 0;
  std::vector<std::string> FMine;  // the clips still being worked on, oldest first
};

// A browsing station: pages, searches, recall IDs, select and focus, thumbnails and flip books.
class TBrowser : public TSoakActor {
 public:
  TBrowser(TSoakContext& Context, int Index)
      : TSoakActor(Context, "browser " + std::to_string(Index), "browser", 2000 + Index) {}

  void Run() {
    Session();  // logged in from the start, so that the warm-up samples see every connection
    while (FContext.Pause(FRandom, 1000, 2000)) {
      const int Dice = std::uniform_int_distribution<int>(0, 99)(FRandom);
      if (Dice < 30)
        Page();
      else if (Dice < 55)
        FindByName();
      else if (Dice < 63)
        FindDeleted();
      else if (Dice < 73)
        ByRecallID();
      else if (Dice < 83)
        SelectOrFocus();
      else if (Dice < 93)
        ThumbnailAndFlipBook();
      else
        Subclips();
    }
  }

 private:
  void Sort(TXMLUnicode& Xml) {
    Xml.AddAttrib("sortfield",
                  SortFields[std::uniform_int_distribution<size_t>(0, std::size(SortFields) - 1)(FRandom)]);
    Xml.AddAttrib("sortdirasc", std::uniform_int_distribution<int>(0, 1)(FRandom) == 1);
  }

  // A page of the whole catalogue: its counts must agree with each other and the rows be primary subclips.
  void Page() {
    const int MaxResults = std::uniform_int_distribution<int>(0, 1)(FRandom) == 1 ? 40 : 20;
    const int Start =
        FTotal > 0 ? std::uniform_int_distribution<int>(0, static_cast<int>(FTotal - 1))(FRandom) : 0;
    auto Reply = Search(
        [&](TXMLUnicode& Xml) {
          Xml.AddAttrib("maxres", MaxResults);
          Xml.AddAttrib("startindex", Start);
          Sort(Xml);
        },
        "page");
    if (!Reply) return;
    const auto Rows = ClipRows(*Reply);
    FTotal = std::atoll(RootAttrib(*Reply, "totalcount").c_str());
    const int64_t Expected = std::clamp<int64_t>(FTotal - Start, 0, MaxResults);
    // Clips come and go meanwhile, so the page may be shorter than the total said a moment before; it is
    // never longer than asked, and its own counts agree.
    if (static_cast<int64_t>(Rows.size()) > MaxResults ||
        RootAttrib(*Reply, "itemcount") != std::to_string(Rows.size()) ||
        Reply->StreamCount() != static_cast<int>(Rows.size()) ||
        static_cast<int64_t>(Rows.size()) != Expected)
      Error(Format("a page at %d of %d rows has %zu rows, itemcount %s, %d thumbnails (total %lld)", Start,
                   MaxResults, Rows.size(), RootAttrib(*Reply, "itemcount").c_str(), Reply->StreamCount(),
                   static_cast<long long>(FTotal)));
    for (const TXMLElement* Row : Rows)
      if (Row->Attrib("guid").AsWideString() != Row->Attrib("cguid").AsWideString()) {
        Error("a page lists subclip " + Row->Attrib("guid").AsWideString() + " instead of its clip");
        break;
      }
  }

  // A live clip by its unique name (part match or exact quick find): found once, with its thumbnail.
  void FindByName() {
    const auto Clip = FContext.Model.Pick(TClipState::csLive, FRandom);
    if (!Clip) return;
    const bool Exact = std::uniform_int_distribution<int>(0, 1)(FRandom) == 1;
    auto Reply = Search(
        [&](TXMLUnicode& Xml) {
          Xml.AddAttrib("maxres", 20);
          Xml.AddAttrib("startindex", 0);
          Sort(Xml);
          if (Exact) {
            Xml.AddAttrib("qff", 1);
            Xml.AddAttrib("qfexact", true);
            Xml.WriteElement("quickfind", Clip->Name);
          } else {
            Xml.WriteElement("name", Clip->Name);
          }
          if (!Clip->Project.empty() && std::uniform_int_distribution<int>(0, 1)(FRandom) == 1)
            Xml.WriteElement("project", Clip->Project);
        },
        "by name");
    if (!Reply) return;
    if (!FContext.Model.Unchanged(*Clip)) return FContext.Stats.Skipped();
    const auto Rows = ClipRows(*Reply);
    if (RootAttrib(*Reply, "totalcount") != "1" || Rows.size() != 1) {
      Error("a search for " + Clip->Name + " gave total " + RootAttrib(*Reply, "totalcount") + ", expected 1");
      return;
    }
    if (const std::string Wrong = Mismatch(Rows[0], *Clip); !Wrong.empty())
      Error("a search for " + Clip->Name + " found " + Wrong);
    else if (StreamBytes(*Reply, 0) != Clip->Thumbnail)
      Error("a search for " + Clip->Name + " carried a wrong thumbnail");
  }

  // A deleted clip is found neither by name nor by GUID.
  void FindDeleted() {
    const auto Clip = FContext.Model.Pick(TClipState::csDeleted, FRandom);
    if (!Clip) return FindByName();
    auto Reply = Search(
        [&](TXMLUnicode& Xml) {
          Xml.AddAttrib("maxres", 20);
          Xml.AddAttrib("startindex", 0);
          Xml.WriteElement("name", Clip->Name);
        },
        "deleted by name");
    if (Reply && RootAttrib(*Reply, "totalcount") != "0")
      Error("the deleted clip " + Clip->Name + " is still found by name");
    bool NotFound = false;
    if (ClipByGUID(Clip->GUID, false, NotFound) && !NotFound)
      Error("the deleted clip " + Clip->Name + " is still found by GUID");
  }

  // The primary or the secondary recall ID resolves to the subclip holding it.
  void ByRecallID() {
    const auto Clip = FContext.Model.Pick(TClipState::csLive, FRandom);
    if (!Clip) return;
    const bool Secondary = !Clip->Subclips.empty() && std::uniform_int_distribution<int>(0, 1)(FRandom) == 1;
    const std::string RecallID = Secondary ? Clip->Subclips[0].RecallID : Clip->RecallID;
    const std::string Holder = Secondary ? Clip->Subclips[0].GUID : Clip->GUID;
    auto Packet = TXMLClient::CreatePacket("getclipbyrec");
    Packet->Data().WriteElement("recallid", RecallID);
    Packet->Data().WriteElement("project", Clip->Project);
    auto Reply = Ask(std::move(Packet), {"clip"}, "getclipbyrec");
    if (!Reply) return;
    if (!FContext.Model.Unchanged(*Clip)) return FContext.Stats.Skipped();
    const auto Rows = ClipRows(*Reply);
    if (Rows.size() != 1 || Rows[0]->Attrib("guid").AsWideString() != Holder ||
        Rows[0]->Attrib("cguid").AsWideString() != Clip->GUID)
      Error("recall ID " + RecallID + " resolves to " +
            (Rows.empty() ? std::string("nothing") : Rows[0]->Attrib("guid").AsWideString()) + ", expected " +
            Holder);
  }

  // The page that select (by recall ID) or focus (by GUID) moves to holds the clip.
  void SelectOrFocus() {
    const auto Clip = FContext.Model.Pick(TClipState::csLive, FRandom);
    if (!Clip) return;
    const bool Focus = std::uniform_int_distribution<int>(0, 1)(FRandom) == 1;
    auto Reply = Search(
        [&](TXMLUnicode& Xml) {
          Xml.AddAttrib("maxres", 20);
          Xml.AddAttrib("startindex", 0);
          Sort(Xml);
          if (Focus) {
            Xml.WriteElement("focusguid", Clip->GUID);
          } else {
            Xml.AddAttrib("select", true);
            Xml.AddAttrib("qff", 2);
            Xml.AddAttrib("qfexact", true);
            Xml.WriteElement("quickfind", Clip->RecallID);
          }
        },
        Focus ? "focus" : "select");
    if (!Reply) return;
    if (!FContext.Model.Unchanged(*Clip)) return FContext.Stats.Skipped();
    const auto Rows = ClipRows(*Reply);
    const bool Held = std::any_of(Rows.begin(), Rows.end(), [&](const TXMLElement* Row) {
      return Row->Attrib("cguid").AsWideString() == Clip->GUID;
    });
    if (!Held) {
      Error(std::string(Focus ? "focus on " : "select of ") + Clip->Name + " gave page " +
            RootAttrib(*Reply, "startindex") + " without it");
    }
  }

  void ThumbnailAndFlipBook() {
    const auto Clip = FContext.Model.Pick(TClipState::csLive, FRandom);
    if (!Clip) return;
    bool NotFound = false;
    auto Record = ClipByGUID(Clip->GUID, true, NotFound);
    auto Flip = Ask(TXMLClient::CreatePacket("getflipbook", Clip->GUID), {"flipbook"}, "getflipbook");
    if (!Record || !Flip) return;
    if (!FContext.Model.Unchanged(*Clip)) return FContext.Stats.Skipped();
    const auto Rows = ClipRows(*Record);
    if (NotFound || Rows.size() != 1)
      Error("the live clip " + Clip->Name + " is not found by its GUID");
    else if (const std::string Wrong = Mismatch(Rows[0], *Clip); !Wrong.empty())
      Error("the record of " + Clip->Name + " is " + Wrong);
    else if (StreamBytes(*Record, 0) != Clip->Thumbnail)
      Error("the thumbnail of " + Clip->Name + " differs from the one uploaded");
    if (StreamBytes(*Flip, 0) != Clip->FlipBook)
      Error("the flip book of " + Clip->Name + " differs from the one uploaded");
  }

  // The secondary subclips of a clip, as the model has them.
  void Subclips() {
    const auto Clip = FContext.Model.Pick(TClipState::csLive, FRandom);
    if (!Clip) return;
    auto Reply = Ask(TXMLClient::CreatePacket("getsubclips", std::to_string(Clip->ID)), {"subclips"},
                     "getsubclips");
    if (!Reply) return;
    if (!FContext.Model.Unchanged(*Clip)) return FContext.Stats.Skipped();
    std::set<std::string> Expected, Found;
    for (const TSoakSubclip& Subclip : Clip->Subclips)
      Expected.insert(Subclip.GUID + " '" + Subclip.Name + "' " + Subclip.RecallID);
    for (const TXMLElement* Row : ClipRows(*Reply))
      Found.insert(Row->Attrib("guid").AsWideString() + " '" + Text(Row, "name") + "' " + Text(Row, "recid"));
    if (Expected != Found)
      Error(Format("getsubclips of %s lists %zu subclips (%s), expected %zu (%s)", Clip->Name.c_str(), Found.size(),
                   Found.empty() ? "" : Found.begin()->c_str(), Expected.size(),
                   Expected.empty() ? "" : Expected.begin()->c_str()));
  }

  int64_t FTotal = 0;  // total of the last page, where the next one starts at random
};

// The administration program: lists, a project of its own, subclip edits, group deletions.
class TManager : public TSoakActor {
 public:
  TManager(TSoakContext& Context, int Index)
      : TSoakActor(Context, "manager " + std::to_string(Index), "manager", 3000 + Index), FIndex(Index) {}

  void Run() {
    Session();  // logged in from the start, so that the warm-up samples see every connection
    for (int Round = 1; FContext.Pause(FRandom, 3000, 6000); ++Round) {
      Lists();
      Project(Round);
      EditSubclip(Round);
      if (Round % 4 == 0) GroupDelete();
    }
  }

 private:
  void Lists() {
    auto Users = Ask(TXMLClient::CreatePacket("getusers"), {"userlist"}, "getusers");
    if (Users) {
      Users->Data().SetRoot();
      if (Users->Data().Root() == nullptr || Users->Data().Root()->Count() < 1) Error("getusers listed nobody");
    }
    Ask(TXMLClient::CreatePacket("getprojects"), {"projects"}, "getprojects");
  }

  // Creates the manager's own project, then renames it every round; the project list must show the name.
  void Project(int Round) {
    const std::string Name = Format("soak manager %d round %d", FIndex, Round);
    auto Update = MakePacket("updateproject", {{"id", std::to_string(FProjectID)}, {"project", Name}});
    auto Reply = Ask(std::move(Update), {"success", "error", "msg"}, "updateproject");
    if (!Reply) return;
    if (Reply->PacketType() != "success") {
      Error("updateproject answered " + Reply->PacketType() + " " + Reply->PacketSubType());
      return;
    }
    if (FProjectID == 0) FProjectID = std::atoll(RootText(*Reply, "result").c_str());
    auto List = Ask(TXMLClient::CreatePacket("getprojectlist"), {"projects"}, "getprojectlist");
    if (!List) return;
    List->Data().SetRoot();
    bool Listed = false;
    for (const TXMLElement* Entry : List->Data().Root()->Elements())
      Listed |= Entry->Attrib("id").AsInt64() == FProjectID && Entry->Attrib("name").AsWideString() == Name;
    if (!Listed) Error(Format("project %lld is not listed as '%s'", static_cast<long long>(FProjectID), Name.c_str()));
  }

  void EditSubclip(int Round) {
    const auto Clip = FContext.Model.TakeForEdit(FRandom);
    if (!Clip) return;
    const TSoakSubclip& Subclip = Clip->Subclips[0];
    RenameSubclip(*Clip, Subclip, Format("%s-take manager %d round %d", Clip->Name.c_str(), FIndex, Round),
                  80 + Round % 40);
    FContext.Model.Release(Clip->GUID);
  }

  // Deletes two to four clips in one "groupdelete"; afterwards none of them is found.
  void GroupDelete() {
    const auto Clips = FContext.Model.TakeForDeletion(std::uniform_int_distribution<size_t>(2, 4)(FRandom), FRandom);
    if (Clips.empty()) return;
    auto Packet = TXMLClient::CreatePacket("groupdelete");
    for (const TSoakClip& Clip : Clips) Packet->Data().WriteElement("clip", Clip.GUID);
    TSoakSession* Current = Session();
    if (Current == nullptr) return;
    FContext.Stats.Request();
    const std::string Result = Current->GroupDelete(std::move(Packet));
    // Whatever the answer, the clips may be gone now; only the checks below say which.
    for (const TSoakClip& Clip : Clips) FContext.Model.SetState(Clip.GUID, TClipState::csDeleted);
    if (Result.empty()) return Error("a group deletion of " + std::to_string(Clips.size()) + " clips did not finish");
    if (Result != "1" && Result != "true") Error("a group deletion ended with result " + Result);
    for (const TSoakClip& Clip : Clips) {
      bool NotFound = false;
      if (ClipByGUID(Clip.GUID, false, NotFound) && !NotFound)
        Error("the group-deleted clip " + Clip.Name + " is still found by GUID");
    }
  }

  const int FIndex;
  int64_t FProjectID = 0;
};

// ---- the server process

struct TProcessSample {
  double Seconds = 0;
  int Threads = 0;
  int Descriptors = 0;
  double RssMiB = 0;
};

// Threads and resident memory from /proc/PID/status, descriptors from /proc/PID/fd; false when the process
// is gone.
bool SampleProcess(pid_t Pid, TProcessSample& Sample) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  if (!Status) return false;
  std::string Line;
  bool Read = false;
  while (std::getline(Status, Line)) {
    if (Line.rfind("Threads:", 0) == 0) Sample.Threads = std::atoi(Line.c_str() + 8), Read = true;
    if (Line.rfind("VmRSS:", 0) == 0) Sample.RssMiB = std::atof(Line.c_str() + 6) / 1024.0;
  }
  DIR* Folder = ::opendir(("/proc/" + std::to_string(Pid) + "/fd").c_str());
  if (Folder == nullptr) return false;
  Sample.Descriptors = 0;
  while (const dirent* Entry = ::readdir(Folder))
    if (Entry->d_name[0] != '.') ++Sample.Descriptors;
  ::closedir(Folder);
  return Read;
}

// The live clips of the server at Port (clip GUID → name), paged by name; nullopt when a page did not come.
std::optional<std::map<std::string, std::string>> LiveClips(uint16_t Port) {
  TSoakSession Session;
  if (!Session.Open(Port, "browser")) return std::nullopt;
  std::map<std::string, std::string> Clips;
  constexpr int PageSize = 200;
  for (int Start = 0;; Start += PageSize) {
    auto Packet = TXMLClient::CreatePacket("searchclips");
    Packet->Data().AddAttrib("maxres", PageSize);
    Packet->Data().AddAttrib("startindex", Start);
    Packet->Data().AddAttrib("sortfield", "NAME");
    auto Reply = Session.Request(std::move(Packet), {"clips"}, 60000);
    if (!Reply) return std::nullopt;
    const auto Rows = ClipRows(*Reply);
    for (const TXMLElement* Row : Rows) Clips[Row->Attrib("cguid").AsWideString()] = Text(Row, "name");
    if (Rows.size() < PageSize) return Clips;
  }
}

// What one side holds that the other lacks, for an error line: "<count> (<first names>)".
std::string Difference(const std::map<std::string, std::string>& Have, const std::map<std::string, std::string>& Other) {
  std::string Names;
  size_t Count = 0;
  for (const auto& [GUID, Name] : Have) {
    if (Other.count(GUID) != 0) continue;
    if (++Count <= 3) Names += (Names.empty() ? "" : ", ") + Name;
  }
  return std::to_string(Count) + (Count > 0 ? " (" + Names + ")" : "");
}

// The log lines of Server at severity error or worse: their count, the first few printed.
size_t ReportLogErrors(const char* Name, const TServerProcess& Server) {
  std::istringstream Log(Server.LogText());
  size_t Count = 0;
  for (std::string Line; std::getline(Log, Line);) {
    if (Line.find("[ Error     ]") == std::string::npos && Line.find("[ Critical  ]") == std::string::npos &&
        Line.find("[ Alert     ]") == std::string::npos && Line.find("[ Emergency ]") == std::string::npos)
      continue;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (++Count <= 5) std::printf("soak: %s log: %s\n", Name, Line.c_str());
  }
  std::printf("soak: %s log: %zu lines at error level or worse\n", Name, Count);
  return Count;
}

int EnvSeconds() {
  const char* Value = std::getenv("LMV_SOAK_SECONDS");
  return Value != nullptr && std::atoi(Value) > 0 ? std::atoi(Value) : 1800;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("LMVIDARC_BIN", LMV_BIN_DIR, 0);
  const int RunSeconds = EnvSeconds();
  const double WarmUpSeconds = RunSeconds * WarmUpShare;

  TTempDir Work;
  std::vector<std::string> MediaFiles;
  for (int I = 0; I < IncoderCount; ++I) {
    MediaFiles.push_back(Work.File("media" + std::to_string(I) + ".avi"));
    if (!WriteRandomFile(MediaFiles.back(), MediaBytes, I + 1)) {
      std::fprintf(stderr, "soak: cannot write %s\n", MediaFiles.back().c_str());
      return 1;
    }
  }

  // Replication passes start one second after start instead of minutes.
  TServerProcess Primary({{"SyncStartupDelaySeconds", "1"}});
  TServerProcess Replica({{"SyncStartupDelaySeconds", "1"}});
  if (!Primary.Start() || !Replica.Start()) {
    std::fprintf(stderr, "soak: a server did not start: %s%s\n", Primary.LastError().c_str(),
                 Replica.LastError().c_str());
    return 1;
  }
  const std::string SyncPassword = "soak-sync";
  const TCommandResult Role = AddRole(Replica.Port(), "Replication", rbSync | rbDelete);
  const TCommandResult User = Role.Result > 0 ? AddUser(Replica.Port(), "sync", SyncPassword, {Role.Result}) : TCommandResult{};
  const TCommandResult Entry =
      User.Result > 0 ? UpdateSyncServer(Primary.Port(), {.Name = "replica", .Port = Replica.Port(), .Login = "sync",
                                                          .Password = SyncPassword})
                      : TCommandResult{};
  if (Entry.Result <= 0) {
    std::fprintf(stderr, "soak: replication could not be set up: %s%s%s\n", Role.Failure.c_str(),
                 User.Failure.c_str(), Entry.Failure.c_str());
    return 1;
  }
  std::printf("soak: primary pid %d port %u, replica pid %d port %u; %d incoders, %d browsers, %d managers for %d s "
              "(warm-up %.0f s)\n",
              Primary.Pid(), Primary.Port(), Replica.Pid(), Replica.Port(), IncoderCount, BrowserCount, ManagerCount,
              RunSeconds, WarmUpSeconds);

  TSoakContext Context;
  Context.Port = Primary.Port();
  std::vector<std::thread> Threads;
  for (int I = 0; I < IncoderCount; ++I)
    Threads.emplace_back([&, I] { TIncoder(Context, I + 1, MediaFiles[I]).Run(); });
  for (int I = 0; I < BrowserCount; ++I) Threads.emplace_back([&, I] { TBrowser(Context, I + 1).Run(); });
  for (int I = 0; I < ManagerCount; ++I) Threads.emplace_back([&, I] { TManager(Context, I + 1).Run(); });

  // Samples every SampleIntervalS, a progress line every minute.
  const auto Start = TClock::now();
  std::vector<TProcessSample> Samples;
  size_t MinuteSearches = 0;
  int64_t MinuteRequests = 0;
  bool ServerGone = false;
  for (int Tick = 1; SecondsSince(Start) < RunSeconds; ++Tick) {
    std::this_thread::sleep_until(Start + std::chrono::seconds(Tick * SampleIntervalS));
    TProcessSample Sample{.Seconds = SecondsSince(Start)};
    if (!SampleProcess(Primary.Pid(), Sample) || !Primary.Running()) {
      Context.Stats.Error("sampler", "the primary server process ended");
      ServerGone = true;
      break;
    }
    Samples.push_back(Sample);
    if (Tick % (60 / SampleIntervalS) == 0 || SecondsSince(Start) >= RunSeconds) {
      const auto Recent = Context.Stats.Searches(MinuteSearches);
      MinuteSearches += Recent.size();
      const int64_t Requests = Context.Stats.Requests();
      std::printf("soak: %4.0f s: %lld requests (%.1f/s), %zu searches p50 %.1f ms p95 %.1f ms, errors %lld, "
                  "clips live %zu deleted %zu; server threads %d fds %d rss %.1f MiB\n",
                  Sample.Seconds, static_cast<long long>(Requests),
                  (Requests - MinuteRequests) / 60.0, Recent.size(), Percentile(Recent, 0.5), Percentile(Recent, 0.95),
                  static_cast<long long>(Context.Stats.Errors()), Context.Model.Clips(TClipState::csLive).size(),
                  Context.Model.Clips(TClipState::csDeleted).size(), Sample.Threads, Sample.Descriptors, Sample.RssMiB);
      MinuteRequests = Requests;
    }
  }
  Context.End();
  for (std::thread& Thread : Threads) Thread.join();
  const double LoadSeconds = SecondsSince(Start);

  // The primary holds exactly the live clips; the replica the same once replication has settled.
  std::map<std::string, std::string> Expected;
  for (const TSoakClip& Clip : Context.Model.Clips(TClipState::csLive)) Expected[Clip.GUID] = Clip.Name;
  double SettleSeconds = -1;
  if (!ServerGone) {
    const auto OnPrimary = LiveClips(Primary.Port());
    if (!OnPrimary) {
      Context.Stats.Error("final check", "the primary did not list its clips");
    } else if (*OnPrimary != Expected) {
      Context.Stats.Error("final check", "the primary lists " + std::to_string(OnPrimary->size()) + " live clips, the load " +
                                             std::to_string(Expected.size()) + "; extra " + Difference(*OnPrimary, Expected) +
                                             ", missing " + Difference(Expected, *OnPrimary));
    }
    const auto SettleStart = TClock::now();
    std::optional<std::map<std::string, std::string>> OnReplica;
    while (SecondsSince(SettleStart) < SettleTimeoutS) {
      OnReplica = LiveClips(Replica.Port());
      if (OnReplica && OnPrimary && *OnReplica == *OnPrimary) {
        SettleSeconds = SecondsSince(SettleStart);
        break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (SettleSeconds < 0)
      Context.Stats.Error("final check",
                          !OnReplica || !OnPrimary
                              ? std::string("the replica did not list its clips")
                              : Format("after %d s the replica lacks %s and holds %s more than the primary",
                                       SettleTimeoutS, Difference(*OnPrimary, *OnReplica).c_str(),
                                       Difference(*OnReplica, *OnPrimary).c_str()));
    // Recall IDs of secondary subclips resolve on the replica as on the primary.
    if (SettleSeconds >= 0) {
      TSoakSession Session;
      if (!Session.Open(Replica.Port(), "browser")) {
        Context.Stats.Error("final check", "cannot log in on the replica");
      } else {
        int Checked = 0;
        for (const TSoakClip& Clip : Context.Model.Clips(TClipState::csLive)) {
          for (const TSoakSubclip& Subclip : Clip.Subclips) {
            auto Packet = TXMLClient::CreatePacket("getclipbyrec");
            Packet->Data().WriteElement("recallid", Subclip.RecallID);
            Packet->Data().WriteElement("project", Clip.Project);
            auto Reply = Session.Request(std::move(Packet), {"clip"});
            const auto Rows = Reply ? ClipRows(*Reply) : std::vector<TXMLElement*>{};
            if (Rows.size() != 1 || Rows[0]->Attrib("guid").AsWideString() != Subclip.GUID ||
                Text(Rows[0], "name") != Subclip.Name)
              Context.Stats.Error("final check", "on the replica recall ID " + Subclip.RecallID + " does not resolve to " +
                                                     Subclip.GUID + " '" + Subclip.Name + "'");
            ++Checked;
          }
        }
        std::printf("soak: the replica resolves %d secondary recall IDs\n", Checked);
      }
    }
  }

  // What the servers noticed themselves (a peer's refusal, a handler's exception) is shown, not counted: the
  // answers and the final comparison say whether it mattered.
  ReportLogErrors("primary", Primary);
  ReportLogErrors("replica", Replica);

  // Growth after the warm-up.
  std::vector<TProcessSample> WarmUp, After;
  for (const TProcessSample& Sample : Samples) (Sample.Seconds <= WarmUpSeconds ? WarmUp : After).push_back(Sample);
  auto Max = [](const std::vector<TProcessSample>& List, int TProcessSample::*Field) {
    int Result = 0;
    for (const TProcessSample& Sample : List) Result = std::max(Result, Sample.*Field);
    return Result;
  };
  auto RssMedian = [](std::vector<TProcessSample>::const_iterator From, std::vector<TProcessSample>::const_iterator To) {
    std::vector<double> Values;
    for (auto It = From; It != To; ++It) Values.push_back(It->RssMiB);
    return Median(Values);
  };
  const size_t Window = 5;
  double RssGrowth = 0;
  bool BoundsBroken = false;
  if (!WarmUp.empty() && !After.empty()) {
    const int ThreadBase = Max(WarmUp, &TProcessSample::Threads), ThreadPeak = Max(After, &TProcessSample::Threads);
    const int FdBase = Max(WarmUp, &TProcessSample::Descriptors), FdPeak = Max(After, &TProcessSample::Descriptors);
    const double RssBase = RssMedian(WarmUp.end() - static_cast<ptrdiff_t>(std::min(Window, WarmUp.size())), WarmUp.end());
    const double RssEnd = RssMedian(After.end() - static_cast<ptrdiff_t>(std::min(Window, After.size())), After.end());
    RssGrowth = RssEnd - RssBase;
    std::printf("soak: server threads %d after warm-up %d at most, bound +%d; descriptors %d then %d, bound +%d; "
                "rss %.1f MiB then %.1f MiB (growth %.1f MiB, bound %.0f MiB), peak %.1f MiB\n",
                ThreadBase, ThreadPeak, ThreadSlack, FdBase, FdPeak, FdSlack, RssBase, RssEnd, RssGrowth, RssBoundMiB,
                std::max_element(Samples.begin(), Samples.end(),
                                 [](const TProcessSample& A, const TProcessSample& B) { return A.RssMiB < B.RssMiB; })
                    ->RssMiB);
    if (ThreadPeak > ThreadBase + ThreadSlack) {
      std::printf("soak: bound broken: server threads grew from %d to %d\n", ThreadBase, ThreadPeak);
      BoundsBroken = true;
    }
    if (FdPeak > FdBase + FdSlack) {
      std::printf("soak: bound broken: server descriptors grew from %d to %d\n", FdBase, FdPeak);
      BoundsBroken = true;
    }
    if (RssGrowth > RssBoundMiB) {
      std::printf("soak: bound broken: server resident memory grew by %.1f MiB\n", RssGrowth);
      BoundsBroken = true;
    }
  } else {
    std::printf("soak: too short a run to sample growth\n");
    BoundsBroken = true;
  }

  const auto Searches = Context.Stats.Searches();
  const double P95 = Percentile(Searches, 0.95);
  if (P95 > SearchGoalMs) {
    std::printf("soak: bound broken: search p95 %.1f ms over %.0f ms\n", P95, SearchGoalMs);
    BoundsBroken = true;
  }
  const int64_t Errors = Context.Stats.Errors();
  std::printf("soak: %.0f s of load, %lld requests, %zu searches p50 %.1f ms p95 %.1f ms max %.1f ms; %zu clips live, "
              "%zu deleted; %lld checks skipped (clip changed meanwhile); replica settled in %.0f s\n",
              LoadSeconds, static_cast<long long>(Context.Stats.Requests()), Searches.size(), Percentile(Searches, 0.5),
              P95, Searches.empty() ? 0.0 : *std::max_element(Searches.begin(), Searches.end()), Expected.size(),
              Context.Model.Clips(TClipState::csDeleted).size(), static_cast<long long>(Context.Stats.SkippedChecks()),
              SettleSeconds);
  std::printf("soak: errors=%lld search_p95_ms=%.1f rss_growth_mib=%.1f\n", static_cast<long long>(Errors), P95,
              RssGrowth);
  return Errors > 0 || BoundsBroken ? 1 : 0;
}
