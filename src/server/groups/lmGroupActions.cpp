/*
 * Runs the catalogue's group actions: bulk deletion of clips and subclips, loading a selection's
 * GUIDs, numbering recall IDs over a selection, and deleting projects. TGroupCommands registers
 * the handlers, which run on connection threads and resolve a selection (explicit GUIDs plus pages
 * of a search) while holding DBLock. A group delete becomes a TGroupDeleteClipsTask queued on
 * TGroupActionThread, which calls ExecuteTask again and again until it returns false. Each call
 * deletes one batch under DBLock and posts progress into the requester's packet queue. Change
 * notifications and replies go out after the writes they describe are committed.
 */
#include "lmGroupActions.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "lmDBConnection.h"
#include "lmDorvelClient.h"
#include "lmExceptionTrace.h"
#include "lmRecallIDs.h"
#include "lmSearch.h"
#include "lmStorage.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnXMLClientServer.h"
#include "qnXMLUnicode.h"

namespace {

// Catalogue GUIDs are 36-character texts; anything else can match no row, and a longer text would only make
// the engine fail the comparison with the fixed-width column.
bool IsCatalogueGUID(const std::string& Text) { return IsWellFormedGUID(Text, false); }

// " OR "-joined "<Column>=?" for Count values, in parentheses.
std::string OrConditions(const std::string& Column, size_t Count) {
  // For Column "GUID" and Count 3 the result is "(GUID=? OR GUID=? OR GUID=?)". Count 0 would give
  // "()", but the deletion callers return before building a statement when no GUID is left.
  std::string Text = "(";
  for (size_t I = 0; I < Count; ++I) {
    if (I > 0) Text += " OR ";
    Text += Column + "=?";
  }
  return Text + ")";
}

// The live (not blank-trimmed) GUIDs of Items[Start .. Start + Count - 1] that can be catalogue GUIDs; the
// others are logged, so that an operator sees why they were left alone.
std::vector<std::string> BatchGUIDs(const std::vector<std::string>& Items, size_t Start, size_t Count,
                                    const char* What) {
  std::vector<std::string> GUIDs;
  if (Start >= Items.size()) return GUIDs;
  // Count is clipped to what remains: with 10 items, Start 8 and Count 5, End is 10 and only two
  // items are read.
  const size_t End = Start + std::min(Count, Items.size() - Start);
  for (size_t I = Start; I < End; ++I) {
    if (IsCatalogueGUID(Items[I]))
      GUIDs.push_back(Items[I]);
    else
      LogMsg(std::string("Group delete skipped the ") + What + " \"" + Items[I] + "\": not a GUID");
  }
  return GUIDs;
}

// Strips every byte up to and including the space (blanks and control bytes) at both ends, and
// returns an empty text when nothing else remains. GUIDs read back from the catalogue pass through
// here before they are compared or announced.
std::string Trimmed(const std::string& Text) {
  size_t First = 0, Last = Text.size();
  while (First < Last && static_cast<unsigned char>(Text[First]) <= ' ') ++First;
  while (Last > First && static_cast<unsigned char>(Text[Last - 1]) <= ' ') --Last;
  return Text.substr(First, Last - First);
}

// Digits (a decimal number of any length) plus Add, as decimal text without leading zeros.
std::string AddDecimal(const std::string& Digits, uint32_t Add) {
  std::string Sum = Digits;
  uint64_t Carry = Add;
  // Adds from the last digit and stops as soon as no carry is left. For "099" + 5 the digits
  // become "104". For "999" + 2 they become "001" with carry 1, and the carry is then prefixed to
  // give "1001".
  for (size_t I = Sum.size(); I-- > 0 && Carry > 0;) {
    const uint64_t D = static_cast<uint64_t>(Sum[I] - '0') + Carry;
    Sum[I] = static_cast<char>('0' + D % 10);
    Carry = D / 10;
  }
  if (Carry > 0) Sum.insert(0, std::to_string(Carry));
  // Leading zeros are removed, and an all-zero text gives "0".
  const size_t NonZero = Sum.find_first_not_of('0');
  return NonZero == std::string::npos ? "0" : Sum.substr(NonZero);
}

// Each text once, where it first appears: a range and an explicit GUID may name the same clip, which must be
// deleted, counted and announced once.
std::vector<std::string> FirstOfEach(std::vector<std::string> Items) {
  // Texts are compared exactly and the order of first appearance is kept: {A, B, A} becomes {A,
  // B}.
  std::unordered_set<std::string> Seen;
  std::vector<std::string> Unique;
  Unique.reserve(Items.size());
  for (std::string& Item : Items)
    if (Seen.insert(Item).second) Unique.push_back(std::move(Item));
  return Unique;
}

bool ParseDecimal(const std::string& Text, int64_t& Value) {
  if (Text.empty()) return false;
  const char* End = Text.data() + Text.size();
  // The whole text must be a number that fits in int64_t. "12x" fails because Ptr stops short of
  // End, and an out-of-range value fails with a non-zero Ec.
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Value);
  return Ec == std::errc() && Ptr == End;
}

// Reads the criteria of the "searchmatch" element Match.
TSearchFields ReadMatch(TXMLUnicode& Xml, TXMLElement* Match) {
  TSearchFields Fields;
  // ReadSearchFields reads from the current element, so the cursor is moved to Match for the read
  // and then back to the root, where the callers continue reading.
  Xml.SetCurrentElement(Match);
  ReadSearchFields(Xml, Fields);
  Xml.SetRoot();
  return Fields;
}

void ResolveRangeElement(TConnection& Conn, const TSearchFields& Fields, const TXMLElement& Range,
                         std::vector<std::string>& GUIDs) {
  // A missing offset reads as -1 and a missing num reads as 0. ResolveClipRange ignores both, so
  // an incomplete range adds nothing.
  ResolveClipRange(Conn, Fields, Range.Attrib("offset").AsInt64(-1), Range.Attrib("num").AsInt64(0), GUIDs);
}

// The selection of "groupload" and "groupset": "guid" and "cliprange" children that follow "searchmatch", in
// document order. The caller holds DBLock.
std::vector<std::string> ResolveFollowingSelection(TXMLUnicode& Xml, TXMLElement* Match) {
  // Elements before "searchmatch" are ignored. "guid" texts are taken as sent, with no trimming,
  // check or de-duplication. A database connection is opened only at the first "cliprange". The
  // GUIDs keep document order, with each range's page inserted where that range stands.
  std::vector<std::string> GUIDs;
  const TSearchFields Fields = ReadMatch(Xml, Match);
  const auto& Children = Xml.Root()->Elements();
  auto It = std::find(Children.begin(), Children.end(), Match);
  std::unique_ptr<TConnection> Conn;
  for (++It; It != Children.end(); ++It) {
    const TXMLElement& E = **It;
    if (E.Name() == "guid") {
      GUIDs.push_back(E.Text().Value());
    } else if (E.Name() == "cliprange") {
      if (!Conn) Conn = TConnectionManager::OpenConnection();
      ResolveRangeElement(*Conn, Fields, E, GUIDs);
    }
  }
  return GUIDs;
}

}  // namespace

// --- Ranges and recall IDs

void ResolveClipRange(TConnection& Conn, const TSearchFields& Fields, int64_t Offset, int64_t Num,
                      std::vector<std::string>& ClipGUIDs) {
  // A negative Offset or a Num below 1 appends nothing. ClipGUIDs is appended to, never cleared.
  if (Offset < 0 || Num < 1) return;
  // The same view and order as the listing the client paged through.
  const TSqlStatement Page = SearchPageStatement(Fields, {"SUBCLIPS.GUID AS SGUID"}, Offset, Num);
  TQuery& Q = Conn.ExecuteQ(Page.Text, Page.Params);
  const TFbField& GUID = Q.FieldByName("SGUID");
  for (; !Q.Eof(); Q.Next()) ClipGUIDs.push_back(Trimmed(GUID.AsString()));
}

// Numbers Count recall IDs from Start by adding Index to Start's trailing digits. For Start "CAM9"
// and Count 3 the results are "CAM9", "CAM10" and "CAM11". A Start without trailing digits gets
// Index + 1 appended, so "TAKE" with Count 2 gives "TAKE1" and "TAKE2". Count 1 returns the
// trimmed Start as it is. An Index outside 0 .. Count - 1, or a blank Start, gives an empty text,
// which the callers treat as removing the recall ID.
std::string SequentialRecallID(const std::string& Start, int32_t Index, int32_t Count) {
  const std::string S = Trimmed(Start);
  if (Index < 0 || Index >= Count || S.empty()) return {};
  if (Count == 1) return S;
  size_t DigitsAt = S.size();
  while (DigitsAt > 0 && S[DigitsAt - 1] >= '0' && S[DigitsAt - 1] <= '9') --DigitsAt;
  // Widened to int64_t so that Index + 1 cannot overflow at INT32_MAX.
  if (DigitsAt == S.size()) return S + std::to_string(static_cast<int64_t>(Index) + 1);
  return S.substr(0, DigitsAt) + AddDecimal(S.substr(DigitsAt), static_cast<uint32_t>(Index));
}

// --- Deletion

void DeleteClipBatch(TVidarcServer& Server, const std::vector<std::string>& Clips, size_t Start,
                     size_t Count) {
  // Texts that are not GUIDs were already dropped and logged by BatchGUIDs. An empty result means
  // the batch has nothing to delete, and the update statements would otherwise get an empty
  // condition.
  const std::vector<std::string> GUIDs = BatchGUIDs(Clips, Start, Count, "clip");
  if (GUIDs.empty()) return;
  std::vector<std::string> Announce;
  {
    std::lock_guard Guard(Server.DBLock());
    auto Conn = TConnectionManager::OpenConnection();
    const std::string& Root = Server.StorageFolder();
    std::vector<bool> WasDeleted;
    std::vector<std::string> Media;
    for (const std::string& G : GUIDs) {
      // Read before the transaction but under the same DBLock, so the state recorded here is the
      // state the updates change. A missing row or one already marked deleted counts as already
      // deleted and is not announced again.
      TQuery& Q = Conn->ExecuteQ("SELECT DELETED, FILENAME, FILEEXT FROM CLIPS WHERE GUID=?", {G});
      WasDeleted.push_back(Q.Eof() || Q.Fields(0).AsInteger() > 0);
      Media.push_back(Q.Eof() ? std::string()
                              : ClipMediaPath(Root, G, Q.Fields(1).AsString(), Q.Fields(2).AsString()));
    }
    // Both updates take the same GUIDs in the same order, so one parameter list serves both
    // conditions.
    const TSqlParams Params(GUIDs.begin(), GUIDs.end());
    Conn->BeginTrans();
    // Subclips are marked deleted and lose their recall IDs, which frees those IDs for other
    // subclips. The clips are then marked deleted with a subclip count of zero.
    Conn->Execute(
        "UPDATE SUBCLIPS SET SDELETED=1, RECID=NULL WHERE " + OrConditions("CLIPGUID", GUIDs.size()), Params);
    Conn->Execute("UPDATE CLIPS SET DELETED=1, SCLIPCOUNT=0 WHERE " + OrConditions("GUID", GUIDs.size()),
                  Params);
    Conn->Commit();
    // The files go while DBLock is still held, so a registration of the same GUID cannot slip in between.
    for (size_t I = 0; I < GUIDs.size(); ++I) {
      if (!Media[I].empty()) {
        DeleteStorageFile(Media[I]);
        LogMsg("Deleted clip: " + Media[I]);
      }
      DeleteClipSideFiles(Root, GUIDs[I]);
      if (!WasDeleted[I]) Announce.push_back(GUIDs[I]);
    }
  }
  // Only clips that were live before this batch are announced, and only after DBLock is released.
  for (const std::string& G : Announce) Server.NotifyClients("delclip", G, G);
}

void DeleteSubClipBatch(TVidarcServer& Server, const std::vector<std::string>& SubClips, size_t Start,
                        size_t Count) {
  // Subclips are only marked; no file belongs to them here. Every well-formed GUID in the batch is
  // announced, with an empty second parameter where clip deletions repeat the GUID.
  const std::vector<std::string> GUIDs = BatchGUIDs(SubClips, Start, Count, "subclip");
  if (GUIDs.empty()) return;
  {
    std::lock_guard Guard(Server.DBLock());
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    Conn->Execute("UPDATE SUBCLIPS SET SDELETED=1, RECID=NULL WHERE " + OrConditions("GUID", GUIDs.size()),
                  TSqlParams(GUIDs.begin(), GUIDs.end()));
    Conn->Commit();
  }
  for (const std::string& G : GUIDs) Server.NotifyClients("delclip", G, "");
}

// --- TGroupDeleteClipsTask

TGroupDeleteClipsTask::TGroupDeleteClipsTask(std::weak_ptr<TXMLClient> Client,
                                             std::vector<std::string> ClipList,
                                             std::vector<std::string> SubClipList)
    : FClient(std::move(Client)),
      FClipList(FirstOfEach(std::move(ClipList))),
      FSubClipList(FirstOfEach(std::move(SubClipList))) {}

// Returns true while batches remain, so the thread calls again. The pass that returns false is the
// final one, whether the lists are done, a cancel was seen or Step threw. That pass asks for
// replication and posts "result". "result" is "1" only when the task was neither cancelled nor
// failed. A cancel takes effect between batches; a batch already started runs to its end.
bool TGroupDeleteClipsTask::ExecuteTask(TVidarcServer& Server) {
  bool Result = false;
  bool Failed = false;
  if (!FCancel.load()) {
    try {
      Result = Step(Server);
    } catch (const std::exception& E) {
      LogHandlerError("GroupDeleteTask", E);
      Failed = true;
    }
  }
  if (!Result) {
    // Requested on every ending, including cancel and failure, because batches deleted before the
    // stop must still replicate.
    Server.TriggerSync(0);
    PostStatus({{"result", !FCancel.load() && !Failed ? "1" : "0"}});
  }
  return Result;
}

bool TGroupDeleteClipsTask::Step(TVidarcServer& Server) {
  // True only on the first call. Both totals go out before any progress, including when both lists
  // are empty and the task ends at once.
  if (FCurrentClipIndex == 0 && FCurrentSubClipIndex == 0) {
    PostStatus({{"clips", std::to_string(FClipList.size())}});
    PostStatus({{"subclips", std::to_string(FSubClipList.size())}});
  }
  const size_t Clips = FClipList.size(), SubClips = FSubClipList.size();
  // Clips are all processed before any subclip. Each call handles at most FClipsPerStep items: if
  // that were 100, 250 clips would take calls of 100, 100 and 50.
  if (static_cast<size_t>(FCurrentClipIndex) < Clips) {
    const size_t Count =
        std::min(Clips - static_cast<size_t>(FCurrentClipIndex), static_cast<size_t>(FClipsPerStep));
    DeleteClipBatch(Server, FClipList, static_cast<size_t>(FCurrentClipIndex), Count);
    // Progress is posted once per item after the whole batch is done. "current" counts items
    // skipped by BatchGUIDs too, so it reaches the total.
    for (size_t I = 0; I < Count; ++I) {
      ++FCurrentClipIndex;
      PostStatus({{"clips", std::to_string(Clips)}, {"current", std::to_string(FCurrentClipIndex)}});
    }
    return true;
  }
  if (static_cast<size_t>(FCurrentSubClipIndex) < SubClips) {
    const size_t Count =
        std::min(SubClips - static_cast<size_t>(FCurrentSubClipIndex), static_cast<size_t>(FClipsPerStep));
    DeleteSubClipBatch(Server, FSubClipList, static_cast<size_t>(FCurrentSubClipIndex), Count);
    for (size_t I = 0; I < Count; ++I) {
      ++FCurrentSubClipIndex;
      PostStatus({{"subclips", std::to_string(SubClips)}, {"current", std::to_string(FCurrentSubClipIndex)}});
    }
    return true;
  }
  return false;
}

void TGroupDeleteClipsTask::PostStatus(const std::vector<std::pair<std::string, std::string>>& Attributes) {
  // Once the requester is found gone, no further status is built for this task. The deletions
  // still continue.
  if (FClientGone) return;
  std::shared_ptr<TXMLClient> Client = FClient.lock();
  if (!Client || !Client->Connected()) {
    FClientGone = true;
    return;
  }
  auto Packet = TXMLClient::CreatePacket("groupdeletestatus");
  TXMLUnicode& Xml = Packet->Data();
  Xml.SetRoot();
  Xml.AddAttrib("guid", TaskGUIDText());
  for (const auto& [Name, Value] : Attributes) Xml.AddAttrib(Name, Value);
  // Posted into the same queue as the "delclip" notifications of the step, so that a client sees a clip
  // announced before the progress that counts it, and every announcement before the final "result". A direct
  // send would overtake them, and would hold this thread while the requester is slow to read.
  if (!Client->PostPacket(*Packet)) FClientGone = true;
}

// --- TGroupActionThread

TGroupActionThread::TGroupActionThread(TVidarcServer& Server)
    : TqnThread("GroupActionThread"), FServer(Server) {
  // The thread starts in the constructor, after FServer is initialised, because members are
  // initialised before the body runs.
  Start();
}

TGroupActionThread::~TGroupActionThread() {
  // Execute checks Terminated between tasks and between calls of ExecuteTask, so the wait ends
  // after the current step at most.
  Terminate();
  WaitFor();
}

bool TGroupActionThread::AddGroupTask(std::shared_ptr<IVidarcGroupTask> Task) {
  {
    TLockGuard Guard(FLock);
    // The running task stays in FActionList until it finishes, so it counts toward MaxQueuedTasks.
    if (FActionList.size() >= MaxQueuedTasks) return false;
    FActionList.push_back(std::move(Task));
  }
  // Signalled after the lock is released; Execute then drains the list.
  FEvent.Set();
  return true;
}

bool TGroupActionThread::CancelGroupTask(const TGUID& TaskGUID) {
  TLockGuard Guard(FLock);
  // The running task is found here as well, because it stays at the front while it runs. Cancel
  // only sets a flag, which the task reads at its next ExecuteTask. An unknown GUID returns false.
  for (const auto& Task : FActionList) {
    if (Task && Task->GetTaskGUID() == TaskGUID) {
      Task->Cancel();
      return true;
    }
  }
  return false;
}

size_t TGroupActionThread::TaskCount() const {
  TLockGuard Guard(FLock);
  return FActionList.size();
}

void TGroupActionThread::Execute() {
  while (!Terminated()) {
    FEvent.Wait();
    while (!Terminated()) {
      std::shared_ptr<IVidarcGroupTask> Task;
      {
        TLockGuard Guard(FLock);
        if (FActionList.empty()) break;
        // The task is read from the front but not popped, so CancelGroupTask and TaskCount still
        // see it while it runs. FLock is not held while it runs, so new tasks can be queued
        // meanwhile.
        Task = FActionList.front();
        if (!Task) {
          FActionList.pop_front();
          continue;
        }
      }
      try {
        // Each call does one step; false means the task has finished.
        while (!Terminated() && Task->ExecuteTask(FServer)) {
        }
      } catch (const std::exception& E) {
        LogHandlerError("Group Task", E);
      }
      TLockGuard Guard(FLock);
      // Removed by identity rather than with pop_front, once the task ends or the thread is
      // terminated.
      auto It = std::find(FActionList.begin(), FActionList.end(), Task);
      if (It != FActionList.end()) FActionList.erase(It);
    }
  }
}

// --- TGroupCommands

TGroupCommands::TGroupCommands(TVidarcServer& Server)
    : FServer(Server), FThread(std::make_unique<TGroupActionThread>(Server)) {
  // Refusals follow each rule: "groupdelete" without delete rights gets a message,
  // "groupdeletecancel" gets nothing, and "groupdeleteprojects" needs admin rights. Only
  // "groupdeleteprojects" answers through Reply; the other handlers send their packets themselves.
  Server.RegisterHandler(
      "groupdelete", {caDelete, rfMsg},
      [this](TDorvelClient& Client, TXMLPacket& Packet, auto&) { GroupDelete(Client, Packet); });
  Server.RegisterHandler("groupdeletecancel", {caDelete, rfNone},
                         [this](TDorvelClient&, TXMLPacket& Packet, auto&) { GroupDeleteCancel(Packet); });
  Server.RegisterHandler("groupload", AnyLogin, [this](TDorvelClient& Client, TXMLPacket& Packet, auto&) {
    GroupLoad(Client, Packet);
  });
  Server.RegisterHandler("groupset", AnyLogin, [this](TDorvelClient& Client, TXMLPacket& Packet, auto&) {
    GroupSet(Client, Packet);
  });
  Server.RegisterHandler(
      "groupdeleteprojects", {caAdmin, rfErrorPacket},
      [this](TDorvelClient&, TXMLPacket& Packet, auto& Reply) { GroupDeleteProjects(Packet, Reply); });
}

// Stops and joins the worker before any member of this object is destroyed; the worker uses
// FServer and the task list until it ends.
TGroupCommands::~TGroupCommands() { FThread.reset(); }

void TGroupCommands::Stop() {
  FThread->Terminate();
  FThread->WaitFor();
}

// Every "cliprange" child is resolved against the "searchmatch", wherever it stands, and the
// explicit "clip" and "subclip" children are then appended. DBLock is held only while the ranges
// are paged, so "prepared" and any refusal go out without it. The GUIDs are checked later, batch
// by batch, and duplicates are dropped when the task is built. A request without a root sends
// nothing.
void TGroupCommands::GroupDelete(TDorvelClient& Client, TXMLPacket& Packet) {
  try {
    TXMLUnicode& Xml = Packet.Data();
    TXMLElement* Root = Xml.Root();
    if (Root == nullptr) return;
    std::vector<std::string> Clips, SubClips;
    if (TXMLElement* Match = Root->ByName("searchmatch")) {
      const TSearchFields Fields = ReadMatch(Xml, Match);
      std::lock_guard Guard(FServer.DBLock());
      std::unique_ptr<TConnection> Conn;
      for (TXMLElement* E : Root->Elements()) {
        if (E->Name() != "cliprange") continue;
        if (!Conn) Conn = TConnectionManager::OpenConnection();
        ResolveRangeElement(*Conn, Fields, *E, Clips);
      }
    }
    for (TXMLElement* E : Root->Elements()) {
      if (E->Name() == "clip")
        Clips.push_back(E->Text().Value());
      else if (E->Name() == "subclip")
        SubClips.push_back(E->Text().Value());
    }
    auto Task =
        std::make_shared<TGroupDeleteClipsTask>(Client.WeakRef(), std::move(Clips), std::move(SubClips));
    // "prepared" goes out before the task is queued, so it always precedes the task's first progress packet.
    auto Prepared = TXMLClient::CreatePacket("groupdeletestatus");
    Prepared->Data().SetRoot();
    Prepared->Data().AddAttrib("prepared", Task->TaskGUIDText());
    Client.SendPacket(std::move(Prepared));
    // On a full queue the task never runs. The requester gets "result" 0 for the task GUID it was
    // just given in "prepared".
    if (!FThread->AddGroupTask(Task)) {
      LogMsg("Error in GroupDeleteClips: " + std::to_string(TGroupActionThread::MaxQueuedTasks) +
             " group tasks are waiting already; task " + Task->TaskGUIDText() + " refused");
      auto Refused = TXMLClient::CreatePacket("groupdeletestatus");
      Refused->Data().SetRoot();
      Refused->Data().AddAttrib("guid", Task->TaskGUIDText());
      Refused->Data().AddAttrib("result", "0");
      Client.SendPacket(std::move(Refused));
    }
  } catch (const std::exception& E) {
    LogHandlerError("GroupDeleteClips", E);
  }
}

void TGroupCommands::GroupDeleteCancel(TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  if (!Xml.SetRoot() || !Xml.AttribExists("guid")) return;
  const std::string Text = Xml.GetAttrib("guid").Value();
  TGUID TaskGUID;
  // The GUID arrives without braces, so braces are added for both the format check and the parse.
  // A bad GUID is logged, and no reply is sent in either case.
  if (!IsWellFormedGUID("{" + Text + "}", true) || !TGUID::TryParse("{" + Text + "}", TaskGUID)) {
    LogMsg("groupdeletecancel ignored: \"" + Text + "\" is not a GUID");
    return;
  }
  FThread->CancelGroupTask(TaskGUID);
}

// "loadtype" and "browserfocus" are echoed back. The GUIDs come from the selection after
// "searchmatch". Without one, the reply carries no GUIDs. The reply leaves after DBLock is
// released.
void TGroupCommands::GroupLoad(TDorvelClient& Client, TXMLPacket& Packet) {
  try {
    TXMLUnicode& Xml = Packet.Data();
    if (!Xml.SetRoot()) return;
    const std::string LoadType = Xml.TextByName("loadtype").AsWideString();
    const bool BrowserFocus = Xml.TextByName("browserfocus").AsBool(false);
    std::vector<std::string> GUIDs;
    if (TXMLElement* Match = Xml.Root()->ByName("searchmatch")) {
      std::lock_guard Guard(FServer.DBLock());
      GUIDs = ResolveFollowingSelection(Xml, Match);
    }
    auto Out = TXMLClient::CreatePacket("grouploadreply");
    TXMLUnicode& R = Out->Data();
    R.SetRoot();
    R.WriteElement("loadtype", LoadType);
    R.WriteElement("browserfocus", BrowserFocus);
    for (const std::string& G : GUIDs) R.WriteElement("guid", G);
    Client.SendPacket(std::move(Out));
  } catch (const std::exception& E) {
    LogHandlerError("GroupLoadClips", E);
  }
}

namespace {

// GUIDs of the subclips other than Except that hold RecallID (within the project of Except's clip when recall
// IDs are unique per project only). An empty Except excludes nothing but still names the project's clip.
std::vector<std::string> RecallIDHolders(TConnection& Conn, bool PerProject, const std::string& RecallID,
                                         const std::string& Owner, bool ExcludeOwner) {
  // The LEFT JOIN keeps subclips without a matching clip when the search is catalogue-wide. With
  // PerProject, the subquery finds the project of Owner's clip, so Owner is needed even when
  // ExcludeOwner is false.
  std::string Sql = "SELECT SC.GUID FROM SUBCLIPS SC LEFT JOIN CLIPS C ON C.ID=SC.CLIPID WHERE SC.RECID=?";
  TSqlParams Params{RecallID};
  if (ExcludeOwner) {
    Sql += " AND SC.GUID<>?";
    Params.push_back(Owner);
  }
  if (PerProject) {
    Sql +=
        " AND C.PROJECTID=(SELECT FIRST 1 C2.PROJECTID FROM SUBCLIPS S2 JOIN CLIPS C2 ON C2.ID=S2.CLIPID "
        "WHERE S2.GUID=?)";
    Params.push_back(Owner);
  }
  std::vector<std::string> Holders;
  TQuery& Q = Conn.ExecuteQ(Sql, Params);
  for (; !Q.Eof(); Q.Next()) Holders.push_back(Trimmed(Q.Fields(0).AsString()));
  return Holders;
}

struct TChange {
  std::string GUID;
  std::string RecallID;  // empty: the recall ID was removed
};

// Whether one of the recall IDs the selection would take belongs to a subclip outside the selection.
bool HeldOutsideSelection(TConnection& Conn, bool PerProject, const std::vector<std::string>& GUIDs,
                          const std::function<std::string(int32_t)>& RecallIDAt) {
  // A holder inside the selection is no conflict, because it gets a new recall ID in the same
  // change. Example: for a selection {S1, S2} starting at "CAM7", S2 holding CAM7 is fine, but S9
  // holding CAM8 is a conflict.
  const std::set<std::string> Selected(GUIDs.begin(), GUIDs.end());
  for (int32_t I = 0; I < static_cast<int32_t>(std::min<size_t>(GUIDs.size(), INT32_MAX)); ++I) {
    const std::string R = RecallIDAt(I);
    if (R.empty()) continue;
    for (const std::string& Holder : RecallIDHolders(Conn, PerProject, R, GUIDs[I], true))
      if (Selected.count(Holder) == 0) return true;
  }
  return false;
}

}  // namespace

// Every selected text must be a catalogue GUID: one bad text throws before any write, and the
// error is only logged. Success sends no reply; clients learn the outcome through "updatedclip"
// notifications. A conflict without "force" returns the request's selection so that it can be sent
// again with "force". A blank "recallid" clears the recall IDs of the whole selection.
void TGroupCommands::GroupSet(TDorvelClient& Client, TXMLPacket& Packet) {
  std::unique_ptr<TConnection> Conn;
  try {
    TXMLUnicode& Xml = Packet.Data();
    if (!Xml.SetRoot()) return;
    TXMLElement* Match = Xml.Root()->ByName("searchmatch");
    if (Match == nullptr) return;
    const std::string SetType = Xml.TextByName("settype").AsWideString();
    const std::string Start = Xml.TextByName("recallid").AsWideString();
    const bool Force = Xml.TextByName("force").AsBool(false);
    // Unique per project when duplicates are allowed across projects, otherwise unique across the
    // catalogue.
    const bool PerProject = FServer.ServerInfo().AllowDuplicateRecallIDs;

    // The refusal, when there is one, leaves after DBLock is released: the sender may not be reading.
    std::unique_ptr<TXMLPacket> Refusal;
    {
      std::lock_guard Guard(FServer.DBLock());
      const std::vector<std::string> GUIDs = ResolveFollowingSelection(Xml, Match);
      for (const std::string& G : GUIDs)
        if (!IsCatalogueGUID(G)) throw std::runtime_error("\"" + G + "\" is not a GUID");
      const int32_t Count = static_cast<int32_t>(std::min<size_t>(GUIDs.size(), INT32_MAX));
      auto RecallIDAt = [&](int32_t I) { return CutRecallID(SequentialRecallID(Start, I, Count)); };
      Conn = TConnectionManager::OpenConnection();

      if (!Force && HeldOutsideSelection(*Conn, PerProject, GUIDs, RecallIDAt)) {
        Refusal = TXMLClient::CreatePacket("groupsetreply");
        TXMLUnicode& X = Refusal->Data();
        X.SetRoot();
        X.WriteElement("settype", SetType);
        X.WriteElement("recallid", Start);
        for (const std::string& G : GUIDs) X.WriteElement("guid", G);
      } else {
        std::vector<TChange> Changes;
        Conn->BeginTrans();
        for (int32_t I = 0; I < Count; ++I) {
          const std::string R = RecallIDAt(I);
          if (!R.empty()) {
            // Runs inside the transaction, so it sees earlier updates of this loop. A selected
            // subclip may first be cleared here and later receive its own new ID. It then appears
            // twice in Changes, and the later notification carries its final state.
            for (const std::string& Holder : RecallIDHolders(*Conn, PerProject, R, GUIDs[I], false)) {
              Conn->Execute("UPDATE SUBCLIPS SET RECID=NULL WHERE GUID=?", {Holder});
              Changes.push_back({Holder, {}});
            }
            Conn->Execute("UPDATE SUBCLIPS SET RECID=? WHERE GUID=?", {R, GUIDs[I]});
          } else {
            Conn->Execute("UPDATE SUBCLIPS SET RECID=NULL WHERE GUID=?", {GUIDs[I]});
          }
          Changes.push_back({GUIDs[I], R});
        }
        Conn->Commit();
        // Announced only once the changes are committed, still under DBLock so that they arrive in order
        // (posting never waits for a browser).
        for (const TChange& C : Changes) {
          if (C.RecallID.empty())
            FServer.NotifyClients("updatedclip", C.GUID, "-1");
          else
            FServer.NotifyClients("updatedclip", C.GUID, "-1", C.RecallID);
        }
      }
    }
    if (Refusal) {
      Client.SendPacket(std::move(Refusal));
      return;
    }
    FServer.TriggerSync(0);
  } catch (const std::exception& E) {
    LogHandlerError("GroupSetClips", E);
    // The rollback also covers the refusal path's open connection, which never began a
    // transaction.
    if (Conn && Conn->InTransaction()) Conn->Rollback();
  }
}

// All "projectID" children are handled in one transaction. Blank entries, non-numbers (logged) and
// 0 are skipped. Each ID is re-formatted, so "007" is used as "7". The clips are moved to project
// 0 before the project row goes. "success" is set only after the commit; on an error the
// transaction is rolled back and Reply stays empty.
void TGroupCommands::GroupDeleteProjects(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  std::unique_ptr<TConnection> Conn;
  try {
    TXMLUnicode& Xml = Packet.Data();
    if (!Xml.SetRoot()) return;
    std::lock_guard Guard(FServer.DBLock());
    Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    for (TXMLElement* E : Xml.Root()->Elements()) {
      if (E->Name() != "projectID") continue;
      const std::string Text = Trimmed(E->Text().Value());
      if (Text.empty()) continue;
      int64_t ID = 0;
      if (!ParseDecimal(Text, ID)) {
        LogMsg("groupdeleteprojects skipped the project ID \"" + E->Text().Value() +
               "\": not a decimal number");
        continue;
      }
      if (ID == 0) continue;
      const std::string IDText = std::to_string(ID);
      Conn->Execute("UPDATE CLIPS SET PROJECTID=0 WHERE PROJECTID=?", {IDText});
      Conn->Execute("DELETE FROM PROJECTS WHERE ID=?", {IDText});
    }
    Conn->Commit();
    Reply = TXMLClient::CreatePacket("success");
  } catch (const std::exception& E) {
    LogHandlerError("GroupDeleteProjects", E);
    if (Conn && Conn->InTransaction()) Conn->Rollback();
  }
}
