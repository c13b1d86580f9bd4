/*
 * Tests the server's subclip commands end to end: one test server is started for the whole suite,
 * a manager client logs in once, and each test sends XML packets through that client and checks
 * the reply, the database rows through SQL and the "change" announcements sent back to the client.
 * Recall-ID clash rules are set per test through the server info: store-wide or per project, and a
 * duplicate mode that decides what happens to an old holder of a recall ID. SetUp resets both to
 * store-wide mode 0 and TearDown drains unread changes, so each test starts alike and reads only
 * its own announcements. Some tests call the module or the duplicate-resolution functions
 * directly, under the server's database lock.
 */
#include "lmSubclips.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lmDBConnection.h"
#include "lmRecallIDs.h"
#include "lmSearchSupport.h"
#include "lmServerTestSupport.h"
#include "lmStorage.h"

namespace {

// Builds the body shared by "addsclip" and "updatesclip": project, a name made from the recall ID,
// in and out points 5 and 50, volume 0.5, no expiry and the recall ID; callers add the identifying
// attributes on the root afterwards.
std::unique_ptr<TXMLPacket> SubclipRequest(const std::string& Type, const std::string& RecallID,
                                           const std::string& Project) {
  auto Packet = TXMLClient::CreatePacket(Type);
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("project", Project);
  Xml.WriteElement("name", "sub " + RecallID);
  Xml.WriteElement("inp", 5);
  Xml.WriteElement("outp", 50);
  Xml.WriteElement("vol", 0.5);
  Xml.WriteElement("noexp", true);
  Xml.WriteElement("recid", RecallID);
  return Packet;
}

// The type and four parameters of one change announcement, read as text; what each parameter holds
// depends on the type, as the tests below show.
struct TChange {
  std::string Type, P1, P2, P3, P4;
};

TChange ReadChange(TXMLPacket& Packet) {
  return {ElementText(Packet, "type"), ElementText(Packet, "param1"), ElementText(Packet, "param2"),
          ElementText(Packet, "param3"), ElementText(Packet, "param4")};
}

}  // namespace

class SubclipTest : public testing::Test {
 protected:
  // Started once for the whole suite; the login reply must report success before any test sends
  // commands.
  static void SetUpTestSuite() {
    Fixture = new TTestServer();
    ASSERT_TRUE(Fixture->Started());
    ASSERT_TRUE(Manager.Connect(Fixture->Port()));
    auto Login = Manager.Login("manager", "Admin", "tulip", 1);
    ASSERT_TRUE(Login);
    ASSERT_EQ(ElementText(*Login, "success"), "1");
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }
  // Every test starts with store-wide recall IDs and duplicate mode 0, whatever an earlier test
  // set.
  void SetUp() override { SetMode(false, 0); }
  // Changes a test caused but did not look at must not reach the next test.
  void TearDown() override {
    // Reads changes until one wait of 300 passes with none arriving.
    while (Manager.Next("change", 300)) {
    }
  }

  // Copies the current server info, changes only the two recall-ID settings and writes it back, so
  // other settings survive; PerProject true lets one recall ID exist in different projects, as the
  // clash test shows.
  static void SetMode(bool PerProject, int DuplicateMode) {
    TServerInfo Info = Fixture->Server().ServerInfo();
    Info.AllowDuplicateRecallIDs = PerProject;
    Info.DuplicateRecallMode = DuplicateMode;
    Fixture->Server().SetServerInfo(Info);
  }
  // "addsclip" for Clip; the reply ("msg").
  static std::unique_ptr<TXMLPacket> AddSubclip(const TTestClipIDs& Clip, const std::string& RecallID,
                                                const std::string& Project = {}) {
    auto Packet = SubclipRequest("addsclip", RecallID, Project);
    // Returns to the root before adding attributes, so cid and cguid attach there and not to the
    // last written element.
    Packet->Data().SetRoot();
    Packet->Data().AddAttrib("cid", Clip.ID);
    Packet->Data().AddAttrib("cguid", Clip.GUID);
    return Manager.Request(std::move(Packet), "msg");
  }
  static std::unique_ptr<TXMLPacket> UpdateRecallID(int64_t ID, const std::string& GUID,
                                                    const std::string& RecallID,
                                                    const std::string& Project = {}) {
    // Carries only the subclip's ID and GUID, the new recall ID and the project; its reply holds
    // the clash message too.
    auto Packet = TXMLClient::CreatePacket("updaterecid");
    Packet->Data().AddAttrib("id", ID);
    Packet->Data().AddAttrib("guid", GUID);
    Packet->Data().WriteElement("recid", RecallID);
    Packet->Data().WriteElement("project", Project);
    return Manager.Request(std::move(Packet), "msg");
  }
  // The FindModule result is dereferenced unchecked, so the server must have this module loaded.
  static TSubclipCommands& Module() { return *Fixture->Server().FindModule<TSubclipCommands>(); }

  static TTestServer* Fixture;
  static TTestClient Manager;
};

TTestServer* SubclipTest::Fixture = nullptr;
TTestClient SubclipTest::Manager;

TEST_F(SubclipTest, AddSubclipAnswersItsIDAndGuidAndAnnouncesIt) {
  const TTestClipIDs Clip = AddTestClip({"add clip", "ADD-1"});
  auto Reply = AddSubclip(Clip, "ADD-2", "Sport");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "success"), "1");
  const std::string GUID = ElementText(*Reply, "GUID");
  EXPECT_TRUE(IsStorageGUID(GUID));
  // The reply's ID must match the row found by its GUID, tying both answers to the one new
  // subclip.
  EXPECT_EQ(QueryValue("SELECT ID FROM SUBCLIPS WHERE GUID=?", {GUID}), ElementText(*Reply, "ID"));
  EXPECT_EQ(QueryValue("SELECT RECID FROM SUBCLIPS WHERE GUID=?", {GUID}), "ADD-2");
  // noexp true in the request leaves EXPIRES NULL.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM SUBCLIPS WHERE GUID=? AND EXPIRES IS NULL", {GUID}), "1");
  // The test clip starts with one subclip, so one added subclip makes the count 2.
  EXPECT_EQ(QueryValue("SELECT SCLIPCOUNT FROM CLIPS WHERE ID=?", {std::to_string(Clip.ID)}), "2");
  // newsclip carries the parent clip GUID, the new subclip GUID, the recall ID and the project in
  // param1 to param4.
  auto Change = Manager.Next("change");
  ASSERT_TRUE(Change);
  const TChange C = ReadChange(*Change);
  EXPECT_EQ(C.Type, "newsclip");
  EXPECT_EQ(C.P1, Clip.GUID);
  EXPECT_EQ(C.P2, GUID);
  EXPECT_EQ(C.P3, "ADD-2");
  EXPECT_EQ(C.P4, "Sport");

  // An empty recall ID never clashes and is stored as NULL.
  for (int I = 0; I < 2; ++I) {
    // Done twice, so a second empty recall ID would be refused if empty counted as a value.
    Reply = AddSubclip(Clip, "");
    ASSERT_TRUE(Reply);
    EXPECT_EQ(ElementText(*Reply, "success"), "1");
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM SUBCLIPS WHERE GUID=? AND RECID IS NULL",
                         {ElementText(*Reply, "GUID")}),
              "1");
  }
}

TEST_F(SubclipTest, RecallIDClashesAreRefusedStoreWideAndPerProject) {
  // P1's subclip holds recall ID A1 in project P; Q1 has no recall ID and lives in project Q.
  const TTestClipIDs P1 = AddTestClip({"clash p", "A1", "P"});
  const TTestClipIDs Q1 = AddTestClip({"clash q", "", "Q"});
  const std::string Before = QueryValue("SELECT COUNT(*) FROM SUBCLIPS");

  // "a1" differs from "A1" only in case and is still refused store-wide, so the comparison ignores
  // case.
  auto Reply = AddSubclip(Q1, "a1", "Q");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "success"), "0");
  EXPECT_EQ(ElementText(*Reply, "message"), "This recall ID is already in use.");
  // The update command words its refusal differently from the add command and quotes the recall
  // ID.
  Reply = UpdateRecallID(Q1.SubclipID, Q1.GUID, "A1", "Q");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "message"), "The Recall ID \"A1\" is already in use.");
  // Neither refused request added a row.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM SUBCLIPS"), Before);

  // With per-project recall IDs A1 is free in project Q, so this add succeeds.
  SetMode(true, 0);
  Reply = AddSubclip(Q1, "A1", "Q");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "success"), "1");
  // Moving Q1 into project P with A1 now clashes with P1 there, and both update commands name the
  // project in the message.
  auto Update = SubclipRequest("updatesclip", "A1", "P");
  Update->Data().SetRoot();
  Update->Data().AddAttrib("id", Q1.SubclipID);
  Update->Data().AddAttrib("cid", Q1.ID);
  Update->Data().AddAttrib("guid", Q1.GUID);
  Reply = Manager.Request(std::move(Update), "msg");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "success"), "0");
  EXPECT_EQ(ElementText(*Reply, "message"),
            "The Recall ID \"A1\" is already in use within the \"P\" project.");
  Reply = UpdateRecallID(Q1.SubclipID, Q1.GUID, "A1", "P");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "message"),
            "The Recall ID \"A1\" is already in use within the \"P\" project.");

  // Giving a subclip the recall ID it already holds is no clash.
  Reply = UpdateRecallID(P1.SubclipID, P1.GUID, "A1", "P");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "success"), "1");
}

TEST_F(SubclipTest, UpdateSubclipWritesValuesProjectAndEventTrackLinks) {
  const TTestClipIDs Clip = AddTestClip({"update clip", "UPD-1"});
  const std::string T1 = "11111111-1111-1111-1111-111111111111", T2 = "22222222-2222-2222-2222-222222222222";
  // A link to T1 exists before the update; the result holds only T2, so the update replaces the
  // event-track links rather than adding to them.
  ExecSql("INSERT INTO CLIPTRACKS (SCLIPGUID, TRACKGUID) VALUES (?, ?)", {Clip.GUID, T1});
  auto Update = SubclipRequest("updatesclip", "UPD-9", "Drama");
  TXMLUnicode& Xml = Update->Data();
  Xml.SetRoot();
  Xml.AddAttrib("id", Clip.SubclipID);
  Xml.AddAttrib("cid", Clip.ID);
  Xml.AddAttrib("guid", Clip.GUID);
  Xml.WriteElement("premul", 1);
  Xml.CreateElement("eventtracks");
  // The same track is sent twice and stored once, so duplicates are collapsed.
  for (const std::string& T : {T2, T2}) {
    Xml.CreateElement("track");
    Xml.AddAttrib("guid", T);
    Xml.CloseElement();
  }
  Xml.CloseElement();
  auto Reply = Manager.Request(std::move(Update), "msg");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "success"), "1");
  const std::string ID = std::to_string(Clip.SubclipID);
  EXPECT_EQ(QueryValue("SELECT RECID FROM SUBCLIPS WHERE ID=?", {ID}), "UPD-9");
  // Volume comes from SubclipRequest's 0.5.
  EXPECT_EQ(QueryValue("SELECT VOLUME FROM SUBCLIPS WHERE ID=?", {ID}), "0.5");
  // The project is stored on the parent clip through PROJECTS, not on the subclip row.
  EXPECT_EQ(QueryValue("SELECT P.PROJECT FROM CLIPS C JOIN PROJECTS P ON P.ID=C.PROJECTID WHERE C.ID=?",
                       {std::to_string(Clip.ID)}),
            "Drama");
  EXPECT_EQ(QueryValue("SELECT LIST(TRACKGUID) FROM CLIPTRACKS WHERE SCLIPGUID=?", {Clip.GUID}), T2);
  // For updatedclip, param2 is the subclip ID as text rather than a GUID.
  auto Change = Manager.Next("change");
  ASSERT_TRUE(Change);
  const TChange C = ReadChange(*Change);
  EXPECT_EQ(C.Type, "updatedclip");
  EXPECT_EQ(C.P1, Clip.GUID);
  EXPECT_EQ(C.P2, ID);
  EXPECT_EQ(C.P3, "UPD-9");
  EXPECT_EQ(C.P4, "Drama");
}

TEST_F(SubclipTest, FlagsAndVolumeChangeTheSubclipAndAnUnknownGuidChangesNothing) {
  const TTestClipIDs Clip = AddTestClip({"flag clip", "FLG-1"});
  // Sent without awaiting a reply; the change announcement is how the test knows the command was
  // handled.
  auto Loop = TXMLClient::CreatePacket("setloop", Clip.GUID);
  Loop->Data().AddAttrib("enabled", true);
  ASSERT_TRUE(Manager.Send(std::move(Loop)));
  auto Change = Manager.Next("change");
  ASSERT_TRUE(Change);
  // param3 of the change is the subclip's recall ID.
  EXPECT_EQ(ReadChange(*Change).P3, "FLG-1");
  EXPECT_EQ(QueryValue("SELECT LOOP FROM SUBCLIPS WHERE GUID=?", {Clip.GUID}), "1");
  auto Volume = TXMLClient::CreatePacket("setvolume", Clip.GUID);
  Volume->Data().AddAttrib("vol", 0.25);
  ASSERT_TRUE(Manager.Send(std::move(Volume)));
  ASSERT_TRUE(Manager.Next("change"));
  EXPECT_EQ(QueryValue("SELECT VOLUME FROM SUBCLIPS WHERE GUID=?", {Clip.GUID}), "0.25");

  // A GUID that belongs to no subclip changes nothing and brings no announcement within the wait.
  ASSERT_TRUE(Manager.Send(TXMLClient::CreatePacket("setholdlast", "00000000-0000-0000-0000-000000000000")));
  EXPECT_FALSE(Manager.Next("change", 500));
}

TEST_F(SubclipTest, RecallIDExistsAndDeleteByRecallID) {
  const TTestClipIDs Clip = AddTestClip({"rec clip", "REC-1"});
  // The answer comes as the reply's subtype, "1" or "0".
  auto Reply = Manager.Request(TXMLClient::CreatePacket("getrecidexists", "REC-1"), "result");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketSubType(), "1");

  Reply = Manager.Request(TXMLClient::CreatePacket("deleteclipbyrec", "REC-1"), "result");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketSubType(), "1");
  // Deleting by recall ID marks the subclip SDELETED rather than removing its row.
  EXPECT_EQ(QueryValue("SELECT SDELETED FROM SUBCLIPS WHERE ID=?", {std::to_string(Clip.SubclipID)}), "1");
  ASSERT_TRUE(Manager.Next("change"));

  // Nothing to delete: the answer is false and the change is still announced.
  Reply = Manager.Request(TXMLClient::CreatePacket("deleteclipbyrec", "NO-SUCH"), "result");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketSubType(), "0");
  auto Change = Manager.Next("change");
  ASSERT_TRUE(Change);
  const TChange C = ReadChange(*Change);
  EXPECT_EQ(C.Type, "delclip");
  // param1 echoes the recall ID that was asked for.
  EXPECT_EQ(C.P1, "NO-SUCH");
  EXPECT_EQ(C.P2, "");
  // After the deletion REC-1 no longer counts as existing, so the lookup passes over
  // marked-deleted subclips.
  Reply = Manager.Request(TXMLClient::CreatePacket("getrecidexists", "REC-1"), "result");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketSubType(), "0");
}

TEST_F(SubclipTest, DeleteClipRemovesItsFilesAndAnnouncesIt) {
  const TTestClipIDs Clip = AddTestClip({"doomed", "DOOM-1"});
  AddTestSubclip(Clip, "doomed part", "DOOM-2");
  const std::string Root = Fixture->Server().StorageFolder();
  // The files are placed where the storage helpers say, so the deletion must find each of them
  // from the clip GUID alone.
  const std::string Media = ClipMediaPath(Root, Clip.GUID, "doomed", "avi");
  ASSERT_TRUE(ForceFolder(ClipFolder(Root, Clip.GUID)));
  const std::vector<std::string> Files{Media, ThumbnailFileName(Root, Clip.GUID),
                                       FlipBookFileName(Root, Clip.GUID), ProxyFileName(Root, Clip.GUID)};
  for (const std::string& File : Files) ASSERT_TRUE(WriteWholeFile(File, "x"));

  ASSERT_TRUE(Manager.Send(TXMLClient::CreatePacket("deleteclip", Clip.GUID)));
  auto Change = Manager.Next("change");
  ASSERT_TRUE(Change);
  const TChange C = ReadChange(*Change);
  EXPECT_EQ(C.Type, "delclip");
  // For a whole-clip deletion, param1 and param2 both carry the clip GUID.
  EXPECT_EQ(C.P1, Clip.GUID);
  EXPECT_EQ(C.P2, Clip.GUID);
  // Media, thumbnail, flip book and proxy are all removed.
  for (const std::string& File : Files) EXPECT_FALSE(std::filesystem::exists(File)) << File;
  EXPECT_EQ(QueryValue("SELECT DELETED FROM CLIPS WHERE ID=?", {std::to_string(Clip.ID)}), "1");
  // Every subclip of the clip is marked deleted, and the next check shows their recall IDs were
  // cleared, freeing DOOM-1 and DOOM-2.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM SUBCLIPS WHERE CLIPGUID=? AND SDELETED=0", {Clip.GUID}), "0");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM SUBCLIPS WHERE RECID IN ('DOOM-1', 'DOOM-2')"), "0");

  std::string Error;
  // Called directly, a second deletion fails with a message, as does a GUID with no clip; a live
  // clip is deleted with true.
  EXPECT_FALSE(Module().OnDeleteClipByGUID(Clip.GUID, Error));
  EXPECT_EQ(Error, "Clip is already marked as deleted.");
  EXPECT_FALSE(Module().OnDeleteClipByGUID("00000000-0000-0000-0000-000000000000", Error));
  EXPECT_EQ(Error, "Clip 00000000-0000-0000-0000-000000000000 not found.");
  const TTestClipIDs Other = AddTestClip({"rest doomed"});
  EXPECT_TRUE(Module().OnDeleteClipByGUID(Other.GUID, Error));
}

TEST_F(SubclipTest, DeleteClipWithAnIllFormedGuidTouchesNothing) {
  const std::string Root = Fixture->Server().StorageFolder();
  // A file inside the storage tree that a traversal GUID could reach if it became part of a path.
  const std::string Outside = Root + "Thumbnails/x.thumb";
  ASSERT_TRUE(ForceFolder(Root + "Thumbnails/"));
  ASSERT_TRUE(WriteWholeFile(Outside, "keep"));
  const std::string Live = QueryValue("SELECT COUNT(*) FROM CLIPS WHERE DELETED=0");
  // Each of these fails the storage GUID check, so no file is removed, no clip is marked deleted
  // and nothing is announced.
  for (const char* GUID : {"../x", "x", "", "../../Thumbnails/x"}) {
    ASSERT_TRUE(Manager.Send(TXMLClient::CreatePacket("deleteclip", GUID)));
  }
  // One wait covers all four sends.
  EXPECT_FALSE(Manager.Next("change", 500));
  EXPECT_TRUE(std::filesystem::exists(Outside));
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM CLIPS WHERE DELETED=0"), Live);
}

TEST_F(SubclipTest, RemoveRecallIdForRest) {
  const TTestClipIDs Clip = AddTestClip({"rest rec", "REST-1"});
  TXMLUnicode Reply;
  Reply.CreateElement("result");
  // The module writes success and message under the given result element; SetRoot moves back to
  // the top before they are read.
  EXPECT_TRUE(Module().OnRemoveRecallId(Reply, Clip.SubclipID, Clip.ID, Clip.GUID));
  Reply.SetRoot();
  EXPECT_EQ(Reply.TextByName("success").AsWideString(), "1");
  EXPECT_EQ(Reply.TextByName("message").AsWideString(), "API request to remove recallid processed");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM SUBCLIPS WHERE ID=? AND RECID IS NULL",
                       {std::to_string(Clip.SubclipID)}),
            "1");
}

// Registration meets a recall ID held by the primary subclip of a clip with three subclips, or by a secondary
// subclip, in each duplicate mode.
TEST_F(SubclipTest, DuplicateRecallModesOnRegistration) {
  // One case per mode and holder: what the holding subclip and its clip should look like after
  // another clip takes the recall ID.
  struct TCase {
    int Mode;
    bool HeldByPrimary;
    bool ClipDeleted, HolderDeleted;
  };
  // With the primary holding the ID, modes 0 and 1 keep everything live and mode 2 deletes the
  // whole clip; with a secondary holding it, mode 0 keeps it live while modes 1 and 2 mark it
  // deleted. Every case clears the holder's recall ID.
  const std::vector<TCase> Cases{{0, true, false, false},  {1, true, false, false}, {2, true, true, true},
                                 {0, false, false, false}, {1, false, false, true}, {2, false, false, true}};
  int N = 0;
  for (const TCase& Case : Cases) {
    SetMode(false, Case.Mode);
    // A fresh recall ID per case keeps each case away from the holders of earlier ones.
    const std::string RecallID = "DUP-" + std::to_string(++N);
    const TTestClipIDs Old = AddTestClip({"dup old", Case.HeldByPrimary ? RecallID : ""});
    int64_t SecondID = 0;
    AddTestSubclip(Old, "dup second", Case.HeldByPrimary ? "" : RecallID, 5, "2024-01-10 12:00:00",
                   &SecondID);
    // A third subclip, so the old clip has three as the case table assumes.
    AddTestSubclip(Old, "dup third");
    const int64_t HolderID = Case.HeldByPrimary ? Old.SubclipID : SecondID;
    const std::string NewGUID = TGUID::New().ToString(false);
    std::vector<std::string> DeletedClips;
    {
      // The resolution runs in a transaction on a connection taken under the server's DB lock and
      // lists the clips it marked deleted; RemoveDeletedClips is then called with that list after
      // the commit, outside the lock.
      std::lock_guard Guard(Fixture->Server().DBLock());
      auto Conn = TConnectionManager::GetConnection();
      Conn->BeginTrans();
      ResolveDuplicateRecallID(Fixture->Server(), *Conn, RecallID, NewGUID, 0, DeletedClips);
      Conn->Commit();
    }
    RemoveDeletedClips(Fixture->Server(), DeletedClips);
    const std::string Where = " WHERE ID=" + std::to_string(HolderID);
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM SUBCLIPS" + Where + " AND RECID IS NULL"), "1") << N;
    EXPECT_EQ(QueryValue("SELECT SDELETED FROM SUBCLIPS" + Where), Case.HolderDeleted ? "1" : "0") << N;
    EXPECT_EQ(QueryValue("SELECT DELETED FROM CLIPS WHERE ID=?", {std::to_string(Old.ID)}),
              Case.ClipDeleted ? "1" : "0")
        << N;
    EXPECT_EQ(DeletedClips.size(), Case.ClipDeleted ? 1u : 0u) << N;
    // A deleted clip is announced with its GUID in both param1 and param2, as for deleteclip.
    if (Case.ClipDeleted) {
      auto Change = Manager.Next("change");
      ASSERT_TRUE(Change) << N;
      EXPECT_EQ(ReadChange(*Change).P1, Old.GUID);
      EXPECT_EQ(ReadChange(*Change).P2, Old.GUID);
    }
  }
}

// Mode 1 with a clip whose only subclip, its primary, holds the recall ID that a newly registered clip
// brings: the old clip goes as a whole (rows, files, announcement after the new clip's), and the recall ID
// moves.
TEST_F(SubclipTest, ModeOneRegistrationDeletesAClipWhoseOnlySubclipHoldsTheRecallID) {
  SetMode(false, 1);
  const TTestClipIDs Old = AddTestClip({"lone holder", "LONE-1"});
  // Only the primary subclip exists, the case in which mode 1 deletes the whole clip.
  ASSERT_EQ(QueryValue("SELECT SCLIPCOUNT FROM CLIPS WHERE ID=?", {std::to_string(Old.ID)}), "1");
  const std::string Root = Fixture->Server().StorageFolder();
  ASSERT_TRUE(ForceFolder(ClipFolder(Root, Old.GUID)));
  const std::vector<std::string> OldFiles{ClipMediaPath(Root, Old.GUID, "lone holder", "avi"),
                                          ThumbnailFileName(Root, Old.GUID), FlipBookFileName(Root, Old.GUID),
                                          ProxyFileName(Root, Old.GUID)};
  for (const std::string& File : OldFiles) ASSERT_TRUE(WriteWholeFile(File, "old"));

  // "newclip" answers a GUID and where to write the media; the test writes that file itself before
  // registering the clip with "regclip".
  auto NewClip = TXMLClient::CreatePacket("newclip");
  NewClip->Data().WriteElement("filename", "Lone");
  NewClip->Data().WriteElement("ext", "mov");
  auto Info = Manager.Request(std::move(NewClip), "newclipinfo");
  ASSERT_TRUE(Info);
  const std::string GUID = ElementText(*Info, "guid");
  const std::string NewMedia = ElementText(*Info, "storagefolder") + ElementText(*Info, "filename");
  ASSERT_TRUE(WriteWholeFile(NewMedia, "new"));
  auto Reg = TXMLClient::CreatePacket("regclip");
  TXMLUnicode& Xml = Reg->Data();
  Xml.CreateElement("clip");
  Xml.WriteElement("rootfolder", ElementText(*Info, "rootfolder"));
  Xml.WriteElement("guid", GUID);
  Xml.WriteElement("name", "lone successor");
  Xml.WriteElement("recid", "LONE-1");
  Xml.WriteElement("noexp", true);
  Xml.WriteElement("filename", "Lone");
  Xml.WriteElement("ext", "mov");
  Xml.WriteElement("duration", 50);
  Xml.CloseElement();
  auto Result = Manager.Request(std::move(Reg), "msg", 20000);
  ASSERT_TRUE(Result);
  ASSERT_EQ(ElementText(*Result, "success"), "1");

  // The new clip is announced first and the old clip's deletion second.
  auto First = Manager.Next("change", 10000);
  auto Second = Manager.Next("change", 10000);
  ASSERT_TRUE(First && Second);
  EXPECT_EQ(ReadChange(*First).Type, "newclip");
  EXPECT_EQ(ReadChange(*First).P1, GUID);
  const TChange Deleted = ReadChange(*Second);
  EXPECT_EQ(Deleted.Type, "delclip");
  EXPECT_EQ(Deleted.P1, Old.GUID);
  EXPECT_EQ(Deleted.P2, Old.GUID);
  // Handled in arrival order: once this is answered, the registration has finished with the old files too.
  auto Exists = Manager.Request(TXMLClient::CreatePacket("getrecidexists", "LONE-1"), "result");
  ASSERT_TRUE(Exists);
  EXPECT_EQ(Exists->PacketSubType(), "1");
  // No further change follows the two.
  EXPECT_FALSE(Manager.Next("change", 300));

  const std::string OldID = std::to_string(Old.ID);
  EXPECT_EQ(QueryValue("SELECT DELETED FROM CLIPS WHERE ID=?", {OldID}), "1");
  // The old clip's subclip count drops to 0, and its one subclip is marked deleted with its recall
  // ID cleared.
  EXPECT_EQ(QueryValue("SELECT SCLIPCOUNT FROM CLIPS WHERE ID=?", {OldID}), "0");
  EXPECT_EQ(
      QueryValue("SELECT COUNT(*) FROM SUBCLIPS WHERE GUID=? AND SDELETED=1 AND RECID IS NULL", {Old.GUID}),
      "1");
  for (const std::string& File : OldFiles) EXPECT_FALSE(std::filesystem::exists(File)) << File;
  // LIST yields this single GUID only when LONE-1 belongs to exactly one live subclip, the new
  // clip's.
  EXPECT_EQ(QueryValue("SELECT LIST(SC.GUID) FROM SUBCLIPS SC JOIN CLIPS C ON C.ID=SC.CLIPID "
                       "WHERE SC.RECID='LONE-1' AND SC.SDELETED=0 AND C.DELETED=0"),
            GUID);
  EXPECT_EQ(QueryValue("SELECT SCLIPCOUNT FROM CLIPS WHERE GUID=?", {GUID}), "1");
  // The new clip's media survives the removal of the old clip's files.
  EXPECT_TRUE(std::filesystem::exists(NewMedia));
}
