/*
 * Checks the group commands. SequentialRecallID numbers a selection from a start text. groupdelete
 * runs as a task on the module's action thread: it reports "prepared", totals, one progress status
 * per item and a result, and sends a "change" for each clip it deletes. groupload and groupset
 * resolve a "searchmatch" plus ranges against the current catalogue, and groupdeleteprojects and
 * groupdeletecancel are checked with bad input. A gated subclass of the delete task, registered
 * under an extra command, holds the task between steps so that a cancel can land at a known point.
 * Catalogue rows are written directly, and each test uses its own project name on the shared
 * server.
 */
#include "lmGroupActions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "lmAdminSupport.h"
#include "lmDorvelClient.h"
#include "lmStorage.h"
#include "qnXMLUnicode.h"

namespace fs = std::filesystem;

// Trailing digits count on by Index: "CLIP9" at 1 gives "CLIP10", and leading zeros are dropped
// once numbering starts ("X007" at 0 of 2 gives "X7"). Surrounding spaces are trimmed ("  R1 " at
// 1 gives "R2"). A start without digits gets 1 to Count appended. A blank start, an Index outside
// 0 to Count-1, or a Count of 0 gives "".
TEST(SequentialRecallIDTest, NumbersTheSelectionFromItsStart) {
  struct TCase {
    std::string Start;
    int32_t Index, Count;
    std::string Expected;
  };
  for (const TCase& C :
       {TCase{"CLIP", 0, 3, "CLIP1"}, TCase{"CLIP", 1, 3, "CLIP2"}, TCase{"CLIP", 2, 3, "CLIP3"},
        TCase{"A7", 0, 3, "A7"}, TCase{"A7", 1, 3, "A8"}, TCase{"A7", 2, 3, "A9"}, TCase{"X007", 0, 2, "X7"},
        TCase{"X007", 1, 2, "X8"}, TCase{"B5", 0, 1, "B5"},
        TCase{"X007", 0, 1, "X007"},  // a single subclip keeps the start as typed
        TCase{"CLIP9", 0, 2, "CLIP9"}, TCase{"CLIP9", 1, 2, "CLIP10"}, TCase{"  R1 ", 1, 2, "R2"},
        TCase{"7", 2, 3, "9"}, TCase{"000", 0, 2, "0"},
        // A trailing number longer than any integer type still counts on.
        TCase{"N99999999999999999999", 1, 2, "N100000000000000000000"}, TCase{"", 0, 2, ""},
        TCase{"   ", 0, 2, ""}, TCase{"A1", -1, 2, ""}, TCase{"A1", 2, 2, ""}, TCase{"A1", 0, 0, ""}}) {
    SCOPED_TRACE("\"" + C.Start + "\" " + std::to_string(C.Index) + "/" + std::to_string(C.Count));
    EXPECT_EQ(SequentialRecallID(C.Start, C.Index, C.Count), C.Expected);
  }
}

namespace {

// A deletion task that runs a step only when the test allows one, so that a cancel can land between two
// given steps.
class TGatedDeleteTask : public TGroupDeleteClipsTask {
 public:
  TGatedDeleteTask(std::weak_ptr<TXMLClient> Client, std::vector<std::string> Clips)
      : TGroupDeleteClipsTask(std::move(Client), std::move(Clips), {}) {
    // One clip per step, so each permit moves "current" on by exactly one.
    SetClipsPerStep(1);
  }

  // Waits for a permit and uses it up, then runs a real step. A cancel alone does not release this
  // wait, because the predicate looks only at FPermits.
  bool ExecuteTask(TVidarcServer& Server) override {
    {
      std::unique_lock Guard(FGateLock);
      FGate.wait(Guard, [this] { return FPermits > 0; });
      --FPermits;
    }
    return TGroupDeleteClipsTask::ExecuteTask(Server);
  }
  // The base cancel runs before the flag is set, so WaitCancelled returns only once the task
  // itself has been told to stop.
  void Cancel() override {
    TGroupDeleteClipsTask::Cancel();
    std::lock_guard Guard(FGateLock);
    FCancelled = true;
    FGate.notify_all();
  }
  // Adds Steps permits and wakes the waiting step.
  void Permit(int Steps) {
    std::lock_guard Guard(FGateLock);
    FPermits += Steps;
    FGate.notify_all();
  }
  // Returns false if no cancel arrives within TimeoutMs.
  bool WaitCancelled(int TimeoutMs) {
    std::unique_lock Guard(FGateLock);
    return FGate.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [this] { return FCancelled; });
  }

 private:
  std::mutex FGateLock;
  std::condition_variable FGate;
  int FPermits = 0;         // guarded by FGateLock
  bool FCancelled = false;  // guarded by FGateLock
};

// Global so the registered handler can hand the task to the test; each testgatedgroupdelete
// request replaces it.
std::shared_ptr<TGatedDeleteTask> GatedTask;  // the task "testgatedgroupdelete" queued last

struct TClip {
  std::string GUID;
  int64_t ID = 0;
  std::string Media, Thumb;
};

std::string Str(int64_t Value) { return std::to_string(Value); }

// A "groupdeletestatus" without its task GUID ("clips=3 current=1"), a "change" as "type param1 param2".
struct TEvents {
  // Taken from the "prepared" attribute, or else from the first status with a guid.
  std::string TaskGUID;
  std::vector<std::string> Status;
  std::vector<std::string> Changes;
  // The index matches Status, so a test can check that a clip's change came before the progress
  // that counts it.
  std::vector<size_t> ChangesBefore;  // per Status entry: how many changes had arrived before it
};

// Joins every root attribute except guid, type and subtype as name=value, in attribute order, e.g.
// "clips=3 current=1".
std::string StatusText(TXMLPacket& Packet) {
  std::string Text;
  for (const TXMLAttribute& A : Packet.Data().Root()->Attributes()) {
    if (A.Name() == "guid" || A.Name() == "type" || A.Name() == "subtype") continue;
    Text += (Text.empty() ? "" : " ") + A.Name() + "=" + A.Value();
  }
  return Text;
}

}  // namespace

class GroupActionsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fixture = new TTestServer([](TVidarcServer& Server) {
      TGroupCommands* Module = Server.FindModule<TGroupCommands>();
      ASSERT_NE(Module, nullptr);
      // The extra command reuses the groupdelete rule, so it needs the same rights.
      Server.RegisterHandler("testgatedgroupdelete", *Server.CommandRule("groupdelete"),
                             [Module](TDorvelClient& Client, TXMLPacket& Packet, auto&) {
                               // The text of every root element is taken as a clip, whatever the
                               // element's name; no reply is set.
                               std::vector<std::string> Clips;
                               for (TXMLElement* E : Packet.Data().Root()->Elements())
                                 Clips.push_back(E->Text().Value());
                               GatedTask = std::make_shared<TGatedDeleteTask>(Client.WeakRef(), Clips);
                               // Queued on the module's own action thread, like a real group
                               // deletion.
                               Module->ActionThread().AddGroupTask(GatedTask);
                             });
    });
    ASSERT_TRUE(Fixture->Started());
    ASSERT_FALSE(Fixture->Server().StorageFolder().empty());
  }
  static void TearDownTestSuite() {
    // Releases a task still waiting at its gate, so that the server can shut down.
    if (GatedTask) GatedTask->Permit(1000);
    delete Fixture;
    Fixture = nullptr;
    GatedTask.reset();
  }
  void SetUp() override {
    Admin = ConnectAs(Fixture->Port());
    ASSERT_TRUE(Admin);
  }
  // A gated task left waiting by a failed test would hold up every later one.
  void TearDown() override {
    if (GatedTask) GatedTask->Permit(1000);
  }
  static TVidarcServer& Server() { return Fixture->Server(); }
  static std::string Root() { return Server().StorageFolder(); }

  static int64_t NewProject(const std::string& Name) {
    CatalogueExec("INSERT INTO PROJECTS (PROJECT) VALUES (?)", {Name});
    // The ID is looked up by name, so each test needs a project name of its own.
    return CatalogueNumber("SELECT ID FROM PROJECTS WHERE PROJECT=?", {Name});
  }
  // A live clip with its primary subclip named Name, and (WithFiles) a media file and a thumbnail.
  static TClip NewClip(int64_t ProjectID, const std::string& Name, const std::string& RecallID = {},
                       bool WithFiles = false, bool Deleted = false) {
    TClip C;
    C.GUID = NewCatalogueGUID();
    C.ID = InsertClip(C.GUID, ProjectID, Deleted);
    InsertSubClip(C.ID, C.GUID, C.GUID, Deleted);
    // Both the name and the recall ID of the primary subclip are set; an empty RecallID is turned
    // into NULL just below.
    CatalogueExec("UPDATE SUBCLIPS SET \"NAME\"=?, RECID=? WHERE GUID=?",
                  {Name, RecallID.empty() ? std::string() : RecallID, C.GUID});
    // An empty RecallID is stored as NULL, not as an empty string.
    if (RecallID.empty()) CatalogueExec("UPDATE SUBCLIPS SET RECID=NULL WHERE GUID=?", {C.GUID});
    CatalogueExec("UPDATE CLIPS SET SCLIPCOUNT=1 WHERE ID=?", {Str(C.ID)});
    if (WithFiles) {
      C.Media = ClipFileName(Root(), C.GUID);
      C.Thumb = ThumbnailFileName(Root(), C.GUID);
      EXPECT_FALSE(C.Media.empty());
      // The clip folder must exist before the two small files are written; their existence later
      // shows whether a deletion removed them.
      ForceClipFolder(Root(), C.GUID);
      WriteWholeFile(C.Media, "media");
      WriteWholeFile(C.Thumb, "thumb");
    }
    return C;
  }
  static std::string AddSubClip(const TClip& Clip, const std::string& Name) {
    const std::string GUID = NewCatalogueGUID();
    // A further, non-primary subclip of Clip, with a NULL recall ID.
    InsertSubClip(Clip.ID, Clip.GUID, GUID);
    CatalogueExec("UPDATE SUBCLIPS SET \"NAME\"=?, RECID=NULL WHERE GUID=?", {Name, GUID});
    return GUID;
  }
  static int64_t ClipDeleted(const std::string& GUID) {
    return CatalogueNumber("SELECT DELETED FROM CLIPS WHERE GUID=?", {GUID});
  }
  static int64_t SubClipDeleted(const std::string& GUID) {
    return CatalogueNumber("SELECT SDELETED FROM SUBCLIPS WHERE GUID=?", {GUID});
  }
  static std::string RecallIDOf(const std::string& GUID) {
    return CatalogueValue("SELECT RECID FROM SUBCLIPS WHERE GUID=?", {GUID});
  }

  // The packets the connection receives until a "groupdeletestatus" with "result" arrives (or nothing for 10
  // s).
  static TEvents CollectUntilResult(TTestClient& Client) {
    TEvents Events;
    // Next with no type returns any packet. The loop ends on the result or after 10 s of silence,
    // so a stuck task shows as failed assertions instead of a hang.
    while (auto P = Client.Next({}, 10000)) {
      if (P->PacketType() == "change") {
        Events.Changes.push_back(ElementText(*P, "type") + " " + ElementText(*P, "param1") + " " +
                                 ElementText(*P, "param2"));
        continue;
      }
      if (P->PacketType() != "groupdeletestatus") continue;
      TXMLElement* R = P->Data().Root();
      // The "prepared" status carries the task GUID in its own attribute; every later status must
      // carry the same GUID as "guid".
      if (R->AttribExists("prepared")) {
        Events.TaskGUID = R->Attrib("prepared").Value();
        Events.Status.push_back("prepared");
        Events.ChangesBefore.push_back(Events.Changes.size());
        continue;
      }
      EXPECT_TRUE(Events.TaskGUID.empty() || R->Attrib("guid").Value() == Events.TaskGUID);
      if (Events.TaskGUID.empty()) Events.TaskGUID = R->Attrib("guid").Value();
      Events.Status.push_back(StatusText(*P));
      Events.ChangesBefore.push_back(Events.Changes.size());
      if (R->AttribExists("result")) break;
    }
    return Events;
  }

  static std::unique_ptr<TXMLPacket> Request(
      const std::string& Type, const std::vector<std::pair<std::string, std::string>>& Elements) {
    return MakePacket(Type, Elements);
  }
  // A "searchmatch" for the clips of Project sorted by name, as a packet element.
  static void AddSearchMatch(TXMLPacket& Packet, const std::string& Project) {
    TXMLUnicode& X = Packet.Data();
    X.SetRoot();
    X.CreateElement("searchmatch");
    // Sorting by NAME makes range offsets count in alphabetical order of clip names.
    X.AddAttrib("sortfield", "NAME");
    X.WriteElement("project", Project);
    X.CloseElement();
  }
  static void AddRange(TXMLPacket& Packet, int64_t Offset, int64_t Num) {
    TXMLUnicode& X = Packet.Data();
    X.SetRoot();
    X.CreateElement("cliprange");
    X.AddAttrib("offset", Offset);
    X.AddAttrib("num", Num);
    X.CloseElement();
  }
  static void AddText(TXMLPacket& Packet, const std::string& Name, const std::string& Text) {
    Packet.Data().SetRoot();
    Packet.Data().WriteElement(Name, Text);
  }
  // Waits until the connection's earlier requests are handled: handlers run in arrival order.
  void Sync(TTestClient& Client) {
    auto P = TXMLClient::CreatePacket("groupload");
    ASSERT_TRUE(Client.Request(std::move(P), "grouploadreply"));
  }
  static std::vector<std::string> GUIDsOf(TXMLPacket& Reply) {
    std::vector<std::string> List;
    for (TXMLElement* E : Reply.Data().Root()->Elements())
      if (E->Name() == "guid") List.push_back(E->Text().Value());
    return List;
  }

  static TTestServer* Fixture;
  std::unique_ptr<TTestClient> Admin;
};

TTestServer* GroupActionsTest::Fixture = nullptr;

TEST_F(GroupActionsTest, DeletesClipsThenSubclipsReportingEachStep) {
  const int64_t P = NewProject("grp-order");
  std::vector<TClip> Clips;
  for (int I = 0; I < 3; ++I) Clips.push_back(NewClip(P, "order" + Str(I), "ORD" + Str(I), true));
  const TClip Host = NewClip(P, "host", {}, true);
  const std::string Sub1 = AddSubClip(Host, "s1"), Sub2 = AddSubClip(Host, "s2");
  // A recall ID on one of the subclips, to check that deleting a subclip clears it too.
  CatalogueExec("UPDATE SUBCLIPS SET RECID='ORDS1' WHERE GUID=?", {Sub1});

  auto Packet = TXMLClient::CreatePacket("groupdelete");
  for (const TClip& C : Clips) AddText(*Packet, "clip", C.GUID);
  AddText(*Packet, "subclip", Sub1);
  AddText(*Packet, "subclip", Sub2);
  ASSERT_TRUE(Admin->Send(std::move(Packet)));
  const TEvents E = CollectUntilResult(*Admin);

  // Order: prepared, the clip total, the subclip total, one progress status per clip, one per
  // subclip, then the result.
  EXPECT_EQ(E.Status, (std::vector<std::string>{"prepared", "clips=3", "subclips=2", "clips=3 current=1",
                                                "clips=3 current=2", "clips=3 current=3",
                                                "subclips=2 current=1", "subclips=2 current=2", "result=1"}));
  EXPECT_TRUE(IsWellFormedGUID(E.TaskGUID, false)) << E.TaskGUID;
  std::vector<std::string> Expected;
  for (const TClip& C : Clips) Expected.push_back("delclip " + C.GUID + " " + C.GUID);
  // A deleted subclip is announced with an empty param2, unlike a clip, which repeats its own
  // GUID.
  Expected.push_back("delclip " + Sub1 + " ");
  Expected.push_back("delclip " + Sub2 + " ");
  EXPECT_EQ(E.Changes, Expected);
  for (const TClip& C : Clips) {
    EXPECT_EQ(ClipDeleted(C.GUID), 1);
    EXPECT_EQ(SubClipDeleted(C.GUID), 1);
    EXPECT_EQ(RecallIDOf(C.GUID), "");
    EXPECT_FALSE(fs::exists(C.Media));
    EXPECT_FALSE(fs::exists(C.Thumb));
  }
  EXPECT_EQ(SubClipDeleted(Sub1), 1);
  EXPECT_EQ(RecallIDOf(Sub1), "");
  EXPECT_EQ(SubClipDeleted(Sub2), 1);
  // Deleting subclips leaves their clip, its primary subclip and its files alone.
  EXPECT_EQ(ClipDeleted(Host.GUID), 0);
  EXPECT_EQ(SubClipDeleted(Host.GUID), 0);
  EXPECT_TRUE(fs::exists(Host.Media));
}

TEST_F(GroupActionsTest, CancelAfterTheSecondClipStopsTheDeletion) {
  const int64_t P = NewProject("grp-cancel");
  std::vector<TClip> Clips;
  for (int I = 0; I < 4; ++I) Clips.push_back(NewClip(P, "cancel" + Str(I), {}, true));
  auto Packet = TXMLClient::CreatePacket("testgatedgroupdelete");
  for (const TClip& C : Clips) AddText(*Packet, "clip", C.GUID);
  ASSERT_TRUE(Admin->Send(std::move(Packet)));
  // The barrier ensures the handler has run and GatedTask is set before it is used.
  Sync(*Admin);
  ASSERT_TRUE(GatedTask);
  // Two permits let exactly two one-clip steps run.
  GatedTask->Permit(2);

  std::vector<std::string> Seen;
  while (auto P2 = Admin->Next("groupdeletestatus", 10000)) {
    Seen.push_back(StatusText(*P2));
    if (Seen.back() == "clips=4 current=2") break;
  }
  ASSERT_EQ(Seen,
            (std::vector<std::string>{"clips=4", "subclips=0", "clips=4 current=1", "clips=4 current=2"}));
  auto Cancel = TXMLClient::CreatePacket("groupdeletecancel");
  // The cancel names the task by the same GUID that its status packets carry.
  Cancel->Data().Root()->AddAttribute("guid", GatedTask->TaskGUIDText());
  ASSERT_TRUE(Admin->Send(std::move(Cancel)));
  ASSERT_TRUE(GatedTask->WaitCancelled(5000));
  // One more permit lets the waiting step run and find the cancel, which ends the task with
  // result=0.
  GatedTask->Permit(1);

  auto Last = Admin->Next("groupdeletestatus", 10000);
  ASSERT_TRUE(Last);
  EXPECT_EQ(StatusText(*Last), "result=0");
  EXPECT_EQ(Last->Data().Root()->Attrib("guid").Value(), GatedTask->TaskGUIDText());
  EXPECT_EQ(ClipDeleted(Clips[0].GUID), 1);
  EXPECT_EQ(ClipDeleted(Clips[1].GUID), 1);
  // The third and fourth clips stay, files included.
  EXPECT_EQ(ClipDeleted(Clips[2].GUID), 0);
  EXPECT_EQ(ClipDeleted(Clips[3].GUID), 0);
  EXPECT_TRUE(fs::exists(Clips[2].Media));
  // Nothing follows the result.
  EXPECT_FALSE(Admin->Next("groupdeletestatus", 300));
}

TEST_F(GroupActionsTest, AlreadyDeletedAndMalformedClipsAreDeletedQuietly) {
  const int64_t P = NewProject("grp-quiet");
  const TClip Gone = NewClip(P, "gone", {}, true, true);
  const TClip Live = NewClip(P, "live", {}, true);
  // Texts that are not GUIDs must not name a file or reach the fixed-width GUID column.
  const std::string Outside = Root() + "outside.txt";
  WriteWholeFile(Outside, "keep");
  auto Packet = TXMLClient::CreatePacket("groupdelete");
  AddText(*Packet, "clip", Gone.GUID);
  // A relative path and a GUID in braces must not be taken as GUIDs: the outside file and the live
  // clip both survive.
  AddText(*Packet, "clip", "../outside.txt");
  AddText(*Packet, "clip", "{" + Live.GUID + "}");
  AddText(*Packet, "subclip", "not a guid");
  ASSERT_TRUE(Admin->Send(std::move(Packet)));
  const TEvents E = CollectUntilResult(*Admin);

  EXPECT_EQ(E.Status.back(), "result=1");
  // Eight entries are prepared, two totals, four progress statuses for the four texts, and the
  // result, so even texts that delete nothing are stepped over.
  EXPECT_EQ(E.Status.size(), 8u);
  // No change is sent, not even for the clip that was already deleted, although its files are
  // removed.
  EXPECT_TRUE(E.Changes.empty()) << E.Changes.front();
  EXPECT_EQ(ClipDeleted(Gone.GUID), 1);
  EXPECT_FALSE(fs::exists(Gone.Media));
  EXPECT_FALSE(fs::exists(Gone.Thumb));
  EXPECT_TRUE(fs::exists(Outside));
  EXPECT_EQ(ClipDeleted(Live.GUID), 0);
  EXPECT_TRUE(fs::exists(Live.Media));
}

TEST_F(GroupActionsTest, RangesAreResolvedByRepeatingTheSearch) {
  const int64_t P = NewProject("grp-range");
  std::map<std::string, TClip> ByName;
  // The clips are created out of order; sorted by name they are a, b, c, d, e at offsets 0 to 4.
  for (const char* Name : {"d", "b", "e", "a", "c"}) ByName[Name] = NewClip(P, std::string("range-") + Name);
  // A clip deleted earlier, and one whose primary subclip is deleted, are not rows of the result.
  NewClip(P, "range-0", {}, false, true);
  const TClip Half = NewClip(P, "range-00");
  AddSubClip(Half, "range-sec");
  CatalogueExec("UPDATE SUBCLIPS SET SDELETED=1 WHERE GUID=?", {Half.GUID});

  auto Load = TXMLClient::CreatePacket("groupload");
  AddSearchMatch(*Load, "grp-range");
  // Offset 1 with 2 rows gives b and c.
  AddRange(*Load, 1, 2);
  AddRange(*Load, -1, 5);  // ignored
  AddRange(*Load, 0, 0);   // ignored
  // Offset 4 with 10 rows gives only e, the last row.
  AddRange(*Load, 4, 10);  // cut at the end
  auto Reply = Admin->Request(std::move(Load), "grouploadreply");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(GUIDsOf(*Reply),
            (std::vector<std::string>{ByName["b"].GUID, ByName["c"].GUID, ByName["e"].GUID}));

  auto Delete = TXMLClient::CreatePacket("groupdelete");
  AddSearchMatch(*Delete, "grp-range");
  // Offsets 0 and 1 give a and b; with e named by GUID, the total is clips=3.
  AddRange(*Delete, 0, 2);
  AddText(*Delete, "clip", ByName["e"].GUID);
  ASSERT_TRUE(Admin->Send(std::move(Delete)));
  const TEvents E = CollectUntilResult(*Admin);
  EXPECT_EQ(E.Status.back(), "result=1");
  EXPECT_EQ(E.Status[1], "clips=3");
  for (const char* Name : {"a", "b", "e"}) EXPECT_EQ(ClipDeleted(ByName[Name].GUID), 1) << Name;
  for (const char* Name : {"c", "d"}) EXPECT_EQ(ClipDeleted(ByName[Name].GUID), 0) << Name;

  // The same range now names other clips: it is resolved against the current catalogue.
  auto Again = TXMLClient::CreatePacket("groupload");
  AddSearchMatch(*Again, "grp-range");
  AddRange(*Again, 0, 5);
  Reply = Admin->Request(std::move(Again), "grouploadreply");
  ASSERT_TRUE(Reply);
  // With a, b and e gone, offsets 0 and 1 are now c and d.
  EXPECT_EQ(GUIDsOf(*Reply), (std::vector<std::string>{ByName["c"].GUID, ByName["d"].GUID}));
}

TEST_F(GroupActionsTest, AClipNamedTwiceIsDeletedCountedAndAnnouncedOnce) {
  const int64_t P = NewProject("grp-twice");
  std::map<std::string, TClip> ByName;
  for (const char* Name : {"c", "a", "d", "b"})
    ByName[Name] = NewClip(P, std::string("twice-") + Name, {}, true);
  const std::string Sub = AddSubClip(ByName["d"], "twice-sub");

  // The range names a, b and c; "c" is listed again, "d" only by its GUID, and the subclip twice.
  auto Delete = TXMLClient::CreatePacket("groupdelete");
  AddText(*Delete, "clip", ByName["c"].GUID);
  AddSearchMatch(*Delete, "grp-twice");
  AddRange(*Delete, 0, 3);
  AddText(*Delete, "clip", ByName["d"].GUID);
  AddText(*Delete, "clip", ByName["c"].GUID);
  AddText(*Delete, "subclip", Sub);
  AddText(*Delete, "subclip", Sub);
  ASSERT_TRUE(Admin->Send(std::move(Delete)));
  const TEvents E = CollectUntilResult(*Admin);

  // The range gives a, b and c, and d comes by GUID; the repeated c and subclip count once each,
  // so the totals are 4 clips and 1 subclip.
  EXPECT_EQ(E.Status, (std::vector<std::string>{"prepared", "clips=4", "subclips=1", "clips=4 current=1",
                                                "clips=4 current=2", "clips=4 current=3", "clips=4 current=4",
                                                "subclips=1 current=1", "result=1"}));
  std::vector<std::string> Expected;
  for (const char* Name : {"a", "b", "c", "d"})
    Expected.push_back("delclip " + ByName[Name].GUID + " " + ByName[Name].GUID);
  Expected.push_back("delclip " + Sub + " ");
  EXPECT_EQ(E.Changes, Expected);
  for (const auto& [Name, C] : ByName) {
    EXPECT_EQ(ClipDeleted(C.GUID), 1) << Name;
    EXPECT_FALSE(fs::exists(C.Media)) << Name;
  }
  EXPECT_EQ(SubClipDeleted(Sub), 1);
}

TEST_F(GroupActionsTest, EveryClipIsAnnouncedBeforeTheProgressThatCountsIt) {
  const int64_t P = NewProject("grp-before");
  auto Delete = TXMLClient::CreatePacket("groupdelete");
  // A full step of DefaultClipsPerStep clips and a second step of 8.
  const int Count = TGroupDeleteClipsTask::DefaultClipsPerStep + 8;  // a full step and a part
  for (int I = 0; I < Count; ++I) AddText(*Delete, "clip", NewClip(P, "before" + Str(I)).GUID);
  ASSERT_TRUE(Admin->Send(std::move(Delete)));
  const TEvents E = CollectUntilResult(*Admin);

  // Count plus 4: prepared, two totals, one progress status per clip and the result, so progress
  // is per clip even when steps take many clips.
  ASSERT_EQ(E.Status.size(), static_cast<size_t>(Count) + 4);
  EXPECT_EQ(E.Status.back(), "result=1");
  EXPECT_EQ(E.Changes.size(), static_cast<size_t>(Count));
  for (int K = 1; K <= Count; ++K) {
    // Progress for clip K sits at index K+2, after prepared and the two totals.
    const size_t At = static_cast<size_t>(K) + 2;
    EXPECT_EQ(E.Status[At], "clips=" + Str(Count) + " current=" + Str(K));
    // At least K changes must have arrived before the status that reports clip K.
    EXPECT_GE(E.ChangesBefore[At], static_cast<size_t>(K)) << E.Status[At];
  }
  EXPECT_EQ(E.ChangesBefore.back(), static_cast<size_t>(Count));
}

TEST_F(GroupActionsTest, GroupLoadReadsOnlyWhatFollowsTheSearchMatch) {
  const int64_t P = NewProject("grp-load");
  const TClip A = NewClip(P, "load-a"), B = NewClip(P, "load-b");
  const std::string Before = NewCatalogueGUID(), After = NewCatalogueGUID();

  // A guid before the search match is ignored, just like the range that follows it.
  auto Load = MakePacket("groupload", {{"loadtype", "playlist"}, {"browserfocus", "1"}, {"guid", Before}});
  AddRange(*Load, 0, 1);  // before "searchmatch" too: not read
  AddSearchMatch(*Load, "grp-load");
  AddText(*Load, "guid", After);
  AddRange(*Load, 0, 5);
  auto Reply = Admin->Request(std::move(Load), "grouploadreply");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "loadtype"), "playlist");
  EXPECT_EQ(ElementText(*Reply, "browserfocus"), "1");
  // The GUID given after the search match comes first and is listed even though no clip has it;
  // the range results A and B follow.
  EXPECT_EQ(GUIDsOf(*Reply), (std::vector<std::string>{After, A.GUID, B.GUID}));

  // Without "searchmatch" nothing is read at all.
  Reply = Admin->Request(MakePacket("groupload", {{"loadtype", "x"}, {"guid", After}}), "grouploadreply");
  ASSERT_TRUE(Reply);
  EXPECT_TRUE(GUIDsOf(*Reply).empty());
  // Without a search match, browserfocus falls back to "0" and loadtype is still echoed.
  EXPECT_EQ(ElementText(*Reply, "browserfocus"), "0");
}

TEST_F(GroupActionsTest, GroupSetNumbersTheSelectionAndAsksBeforeTakingARecallID) {
  const int64_t P = NewProject("grp-set");
  const TClip A = NewClip(P, "set-a", "OLDA"), B = NewClip(P, "set-b");
  auto Set = [&](const std::string& Start, bool Force) {
    auto Packet =
        MakePacket("groupset", {{"settype", "recid"}, {"recallid", Start}, {"force", Force ? "1" : "0"}});
    AddSearchMatch(*Packet, "grp-set");
    AddText(*Packet, "guid", A.GUID);
    AddText(*Packet, "guid", B.GUID);
    return Packet;
  };

  // A start of "CLIP9" numbers A and B as CLIP9 and CLIP10. A request that succeeds gets no reply,
  // so the barrier waits for it.
  ASSERT_TRUE(Admin->Send(Set("CLIP9", false)));
  Sync(*Admin);
  EXPECT_EQ(RecallIDOf(A.GUID), "CLIP9");
  EXPECT_EQ(RecallIDOf(B.GUID), "CLIP10");
  std::vector<std::string> Changes;
  while (auto C = Admin->Next("change", 1000)) {
    Changes.push_back(ElementText(*C, "type") + " " + ElementText(*C, "param1") + " " +
                      ElementText(*C, "param2") + " " + ElementText(*C, "param3"));
    if (Changes.size() == 2) break;
  }
  // Each renumbered clip is announced as updatedclip, with -1 as param2 and the new recall ID as
  // param3.
  EXPECT_EQ(Changes, (std::vector<std::string>{"updatedclip " + A.GUID + " -1 CLIP9",
                                               "updatedclip " + B.GUID + " -1 CLIP10"}));

  // "GS2" belongs to a clip outside the selection: the request is answered and nothing changes.
  const TClip Outsider = NewClip(P, "set-z", "GS2");
  // GS1 and GS2 would be A and B, but GS2 belongs to the outsider. The unforced request is
  // answered with groupsetreply, which echoes the request and its selection.
  auto Reply = Admin->Request(Set("GS1", false), "groupsetreply");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "settype"), "recid");
  EXPECT_EQ(ElementText(*Reply, "recallid"), "GS1");
  EXPECT_EQ(GUIDsOf(*Reply), (std::vector<std::string>{A.GUID, B.GUID}));
  EXPECT_EQ(RecallIDOf(A.GUID), "CLIP9");
  EXPECT_EQ(RecallIDOf(B.GUID), "CLIP10");
  EXPECT_EQ(RecallIDOf(Outsider.GUID), "GS2");

  // A recall ID held inside the selection is no conflict: it moves along.
  ASSERT_TRUE(Admin->Send(Set("CLIP10", false)));
  Sync(*Admin);
  EXPECT_EQ(RecallIDOf(A.GUID), "CLIP10");
  EXPECT_EQ(RecallIDOf(B.GUID), "CLIP11");

  // Forced, the recall ID is taken away from the outsider.
  ASSERT_TRUE(Admin->Send(Set("GS1", true)));
  Sync(*Admin);
  EXPECT_EQ(RecallIDOf(A.GUID), "GS1");
  EXPECT_EQ(RecallIDOf(B.GUID), "GS2");
  // The forced request clears the outsider's recall ID.
  EXPECT_EQ(RecallIDOf(Outsider.GUID), "");
  // A forced request gets no groupsetreply.
  EXPECT_FALSE(Admin->Next("groupsetreply", 200));
}

TEST_F(GroupActionsTest, GroupDeleteProjectsSkipsTextsThatAreNotNumbers) {
  const int64_t P1 = NewProject("grp-proj-1"), P2 = NewProject("grp-proj-2"), Kept = NewProject("grp-proj-3");
  const TClip C1 = NewClip(P1, "proj-1"), C2 = NewClip(P2, "proj-2"), C3 = NewClip(Kept, "proj-3");
  // Only the plain numbers P1 and P2 are used. The text with a trailing statement, "0", the empty
  // text and "abc" are skipped.
  auto Reply =
      Admin->Request(MakePacket("groupdeleteprojects", {{"projectID", Str(P1)},
                                                        {"projectID", Str(Kept) + "; DROP TABLE CLIPS"},
                                                        {"projectID", "0"},
                                                        {"projectID", ""},
                                                        {"projectID", "abc"},
                                                        {"projectID", Str(P2)}}),
                     "success");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketSubType(), "");
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM PROJECTS WHERE ID=? OR ID=?", {Str(P1), Str(P2)}), 0);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM PROJECTS WHERE ID=?", {Str(Kept)}), 1);
  // Clips of a deleted project are left with project 0; the clip of the kept project keeps its
  // project.
  EXPECT_EQ(CatalogueNumber("SELECT PROJECTID FROM CLIPS WHERE GUID=?", {C1.GUID}), 0);
  EXPECT_EQ(CatalogueNumber("SELECT PROJECTID FROM CLIPS WHERE GUID=?", {C2.GUID}), 0);
  EXPECT_EQ(CatalogueNumber("SELECT PROJECTID FROM CLIPS WHERE GUID=?", {C3.GUID}), Kept);
}

TEST_F(GroupActionsTest, CancelWithATextThatIsNoGUIDIsIgnored) {
  // An empty text, a text that is no GUID, and a well-formed GUID that names no task: none of them
  // disturb the connection.
  for (const char* Text : {"", "nonsense", "{6F1C2A3E-0000-0000-0000-000000000000}"}) {
    auto Cancel = TXMLClient::CreatePacket("groupdeletecancel");
    Cancel->Data().Root()->AddAttribute("guid", Text);
    ASSERT_TRUE(Admin->Send(std::move(Cancel)));
  }
  Sync(*Admin);  // the connection still works
}

TEST_F(GroupActionsTest, DeletionGoesOnWhenTheRequesterHasGone) {
  const int64_t P = NewProject("grp-gone");
  std::vector<TClip> Clips;
  for (int I = 0; I < 8; ++I) Clips.push_back(NewClip(P, "gone" + Str(I), {}, true));
  {
    auto Client = ConnectAs(Fixture->Port());
    ASSERT_TRUE(Client);
    auto Packet = TXMLClient::CreatePacket("groupdelete");
    for (const TClip& C : Clips) AddText(*Packet, "clip", C.GUID);
    ASSERT_TRUE(Client->Send(std::move(Packet)));
    ASSERT_TRUE(Client->Next("groupdeletestatus", 5000));  // "prepared"
    // The first total shows the task is running before the requesting connection goes away.
    ASSERT_TRUE(Client->Next("groupdeletestatus", 5000));  // the first total: the task is running
  }                                                        // the connection closes while the task runs
  TGroupActionThread& Thread = Server().FindModule<TGroupCommands>()->ActionThread();
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls the action thread for up to 20 s, until it holds no task.
  while (Thread.TaskCount() > 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Thread.TaskCount(), 0u);
  // Every clip is deleted, files included, although no one was left to receive the progress.
  for (const TClip& C : Clips) {
    EXPECT_EQ(ClipDeleted(C.GUID), 1);
    EXPECT_FALSE(fs::exists(C.Media));
  }
}
