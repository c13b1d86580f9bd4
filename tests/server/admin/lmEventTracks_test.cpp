/*
 * Tests the event-track administration commands against one test server shared by the whole suite.
 * Each test builds an "updateeventtrack" packet from a TTrack with TrackPacket and sends it on a
 * logged-in client. It then checks the numeric result, the catalogue rows read back with
 * CatalogueValue or CatalogueNumber, the change-log counts from Changes, and the "change"
 * notifications that a second connection receives. Listings come from "geteventtracks" through
 * Tracks, and FindTrack and Child pick one track and one child text out of the reply. The
 * catalogue persists across tests, so checks compare counts before and after an action, or look
 * rows up by fresh GUIDs, rather than assuming empty tables.
 */
#include "lmEventTracks.h"

#include <gtest/gtest.h>

#include "lmAdminSupport.h"
#include "qnTools.h"

namespace {

// Field values for one packet. The defaults give ID "0", no GUID, no flags and an empty action
// document, so each test sets only the fields it exercises.
struct TTrack {
  std::string ID = "0";
  std::string GUID;  // left out when empty
  std::string Name = "Track";
  std::string Description;
  std::string Document = "<actions/>";
  bool NewTrack = false;
  bool Sync = false;
};

// The track's children are written in the order id, guid, name, desc, deleted, data, and the first
// test expects the listing to return that same order. deleted is always sent as "0".
std::unique_ptr<TXMLPacket> TrackPacket(const TTrack& Track) {
  auto Packet = TXMLClient::CreatePacket("updateeventtrack");
  TXMLUnicode& Xml = Packet->Data();
  // The administration program marks a new track on the packet; a replicating server marks its tracks.
  if (Track.NewTrack) Xml.AddAttrib("newtrack", true);
  Xml.CreateElement("track");
  if (Track.Sync) Xml.AddAttrib("sync", true);
  Xml.WriteElement("id", Track.ID);
  // Without a guid the server generates one, which the first test reads back through GUIDOf.
  if (!Track.GUID.empty()) Xml.WriteElement("guid", Track.GUID);
  Xml.WriteElement("name", Track.Name);
  Xml.WriteElement("desc", Track.Description);
  Xml.WriteElement("deleted", "0");
  // The document travels Base64-encoded. The listing returns it in the same encoding, which the
  // second test compares against Base64Encode.
  Xml.WriteElementBase64("data", Track.Document);
  Xml.CloseElement();
  return Packet;
}

// The "track" element of the list whose "guid" is GUID, or null.
TXMLElement* FindTrack(TXMLPacket& List, const std::string& GUID) {
  // Only the root's direct children are searched. A "track" without a guid child is skipped, so a
  // null ByName result is never dereferenced.
  for (TXMLElement* E : List.Data().Root()->Elements()) {
    if (E->Name() == "track" && E->ByName("guid") != nullptr && E->ByName("guid")->Text().Value() == GUID)
      return E;
  }
  return nullptr;
}

// Gives "(missing)" both for a null element and for an absent child. This lets
// Child(FindTrack(...)) be called without a null check, and lets a test assert that an element was
// not sent.
std::string Child(TXMLElement* Element, const std::string& Name) {
  TXMLElement* C = Element != nullptr ? Element->ByName(Name) : nullptr;
  return C != nullptr ? C->Text().Value() : "(missing)";
}

std::string Str(int64_t Value) { return std::to_string(Value); }

// Counts CHANGELOG rows of change type Type for item ItemID. Tests take this count before and
// after an action to see how many change entries the action logged.
int64_t Changes(int Type, int64_t ItemID) {
  return CatalogueNumber("SELECT COUNT(*) FROM CHANGELOG WHERE CHANGETYPE = ? AND SCLIPID = ?",
                         {Str(Type), Str(ItemID)});
}

}  // namespace

// One server is started for the whole suite and deleted after its last test. Each test gets a
// freshly connected Manager client in SetUp.
class EventTracksTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fixture = new TTestServer;
    ASSERT_TRUE(Fixture->Started());
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }
  void SetUp() override {
    Manager = ConnectAs(Fixture->Port());
    ASSERT_TRUE(Manager);
  }
  // EXPECT_TRUE records a missing "eventtracks" reply but still returns the null pointer, so
  // callers must ASSERT on the result before using it.
  std::unique_ptr<TXMLPacket> Tracks(bool WithClipCount) {
    auto Request = TXMLClient::CreatePacket("geteventtracks");
    if (WithClipCount) Request->Data().AddAttrib("getclipcount", true);
    auto List = Manager->Request(std::move(Request), "eventtracks");
    EXPECT_TRUE(List);
    return List;
  }
  // Reads the GUID straight from the catalogue row with that ID, independent of any reply the
  // server sent.
  std::string GUIDOf(int64_t ID) {
    return CatalogueValue("SELECT GUID FROM EVENTTRACKS WHERE ID = ?", {Str(ID)});
  }

  static TTestServer* Fixture;
  std::unique_ptr<TTestClient> Manager;
};

TTestServer* EventTracksTest::Fixture = nullptr;

TEST_F(EventTracksTest, ANewTrackGetsAGUIDAnIDAChangeAndANotification) {
  // Connected before the track is sent, so that it is already connected when the change
  // notification is broadcast.
  auto Watcher = ConnectAs(Fixture->Port());
  ASSERT_TRUE(Watcher);
  TTrack Track;
  Track.Name = "Opening";
  Track.Description = "Start of show";
  Track.NewTrack = true;
  const TCommandResult R = SendAndParseResult(*Manager, TrackPacket(Track));
  ASSERT_GT(R.Result, 0) << R.Failure;
  const std::string GUID = GUIDOf(R.Result);
  EXPECT_TRUE(IsWellFormedGUID(GUID, false)) << GUID;
  // Exactly one change-log entry of type 1 for the new ID.
  EXPECT_EQ(Changes(1, R.Result), 1);

  auto Change = Watcher->Next("change");
  ASSERT_TRUE(Change);
  EXPECT_EQ(ElementText(*Change, "type"), "updatedeventtrack");
  EXPECT_EQ(ElementText(*Change, "param1"), GUID);

  auto List = Tracks(false);
  ASSERT_TRUE(List);
  TXMLElement* Listed = FindTrack(*List, GUID);
  ASSERT_NE(Listed, nullptr);
  std::vector<std::string> Names;
  for (TXMLElement* E : Listed->Elements()) Names.push_back(E->Name());
  // The listed children must match TrackPacket's write order exactly, with nothing added or
  // missing.
  EXPECT_EQ(Names, (std::vector<std::string>{"id", "guid", "name", "desc", "deleted", "data"}));
  EXPECT_EQ(Child(Listed, "id"), Str(R.Result));
  EXPECT_EQ(Child(Listed, "name"), "Opening");
  EXPECT_EQ(Child(Listed, "desc"), "Start of show");
  EXPECT_EQ(Child(Listed, "deleted"), "0");
}

TEST_F(EventTracksTest, DocumentsComeBackExactlyAsTheyWereSent) {
  const std::string Guid = NewCatalogueGUID();
  TTrack Track;
  Track.GUID = Guid;
  // Non-ASCII names and a document with CRLF line ends check that text survives the round trip
  // byte for byte.
  Track.Name = "Grafik – Köln ✓";
  Track.Document =
      "<actions>\r\n<action type=\"quillontalk\" msg=\"TAKE 1:2:3 – Überblendung 東京\"/>\r\n</actions>";
  const TCommandResult R = SendAndParseResult(*Manager, TrackPacket(Track));
  ASSERT_GT(R.Result, 0) << R.Failure;
  // The DATA column holds the decoded document, while the listing returns it Base64-encoded again.
  EXPECT_EQ(CatalogueValue("SELECT DATA FROM EVENTTRACKS WHERE ID = ?", {Str(R.Result)}), Track.Document);
  auto List = Tracks(false);
  ASSERT_TRUE(List);
  TXMLElement* Listed = FindTrack(*List, Guid);
  ASSERT_NE(Listed, nullptr);
  EXPECT_EQ(Child(Listed, "data"), Base64Encode(Track.Document));
  EXPECT_EQ(Child(Listed, "name"), Track.Name);

  // Bytes that are not UTF-8 cannot be text; they arrive as replacement characters rather than failing.
  Track.ID = Str(R.Result);
  // With ID set to the existing row, this send updates that row and must return the same ID.
  Track.Document = std::string("<a>\xff</a>");
  ASSERT_EQ(SendAndParseResult(*Manager, TrackPacket(Track)).Result, R.Result);
  EXPECT_EQ(CatalogueValue("SELECT DATA FROM EVENTTRACKS WHERE ID = ?", {Str(R.Result)}),
            "<a>\xEF\xBF\xBD</a>");
}

TEST_F(EventTracksTest, ANewTrackWhoseGUIDExistsIsRefusedAndChangesNothing) {
  TTrack Track;
  Track.GUID = NewCatalogueGUID();
  Track.NewTrack = true;
  Track.Name = "First";
  // Rows and Logged are snapshots taken after the first insert. The refused sends that follow must
  // leave both counts unchanged.
  const TCommandResult First = SendAndParseResult(*Manager, TrackPacket(Track));
  ASSERT_GT(First.Result, 0);
  const int64_t Rows = CatalogueNumber("SELECT COUNT(*) FROM EVENTTRACKS");
  const int64_t Logged = CatalogueNumber("SELECT COUNT(*) FROM CHANGELOG");
  Track.Name = "Second";
  // The refusal must happen for both the plain and the sync variant of the packet.
  for (bool Sync : {false, true}) {
    Track.Sync = Sync;
    const TCommandResult Again = SendAndParseResult(*Manager, TrackPacket(Track));
    EXPECT_EQ(Again.ReplyType, "error");
    EXPECT_EQ(Again.Failure, "A track with that unique ID already exists.");
  }
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM EVENTTRACKS"), Rows);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM CHANGELOG"), Logged);
  // The stored name stays "First", so the refused "Second" wrote nothing.
  EXPECT_EQ(CatalogueValue("SELECT \"NAME\" FROM EVENTTRACKS WHERE ID = ?", {Str(First.Result)}), "First");
}

TEST_F(EventTracksTest, ReplicatedTracksAreKnownByTheirGUID) {
  // A separate connection made with extra login arguments, which sends the sync-marked tracks in
  // this test.
  auto Peer = ConnectAs(Fixture->Port(), "Admin", "tulip", "sync");
  ASSERT_TRUE(Peer);
  TTrack Track;
  Track.GUID = NewCatalogueGUID();
  Track.Sync = true;
  Track.ID = "777";  // the sender's own ID means nothing here
  Track.Name = "From peer";
  const TCommandResult Inserted = SendAndParseResult(*Peer, TrackPacket(Track));
  ASSERT_GT(Inserted.Result, 0) << Inserted.Failure;
  // The row gets a local ID of its own. The sender's 777 is not used as the key.
  EXPECT_NE(Inserted.Result, 777);
  EXPECT_EQ(GUIDOf(Inserted.Result), Track.GUID);

  Track.Name = "From peer, renamed";
  const TCommandResult Updated = SendAndParseResult(*Peer, TrackPacket(Track));
  // For the update of an already known GUID, the reply carries the ID that the sender sent, 777,
  // not the local ID.
  EXPECT_EQ(Updated.Result, 777);
  EXPECT_EQ(CatalogueValue("SELECT \"NAME\" FROM EVENTTRACKS WHERE GUID = ?", {Track.GUID}),
            "From peer, renamed");
  // The GUID still maps to a single row after the update.
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM EVENTTRACKS WHERE GUID = ?", {Track.GUID}), 1);
  // The insert logged one change and the rename a second, both under the local ID.
  EXPECT_EQ(Changes(1, Inserted.Result), 2);

  // The same message unchanged is no change.
  EXPECT_EQ(SendAndParseResult(*Peer, TrackPacket(Track)).Result, 777);
  EXPECT_EQ(Changes(1, Inserted.Result), 2);
}

TEST_F(EventTracksTest, MalformedTracksAreRefusedWithAReason) {
  const int64_t Rows = CatalogueNumber("SELECT COUNT(*) FROM EVENTTRACKS");
  TTrack BadGUID;
  // Each malformed packet below must be refused with its own reason text.
  BadGUID.GUID = "../../etc/passwd";
  EXPECT_EQ(SendAndParseResult(*Manager, TrackPacket(BadGUID)).Failure,
            "The event track's unique ID is not a valid GUID.");
  TTrack BadID;
  BadID.ID = "12abc";
  EXPECT_EQ(SendAndParseResult(*Manager, TrackPacket(BadID)).Failure,
            "The event track's ID is not a number.");
  auto BadData = TrackPacket(TTrack());
  // Moves the cursor back to the root so that the ByName chain can reach the already written data
  // child and overwrite its text.
  BadData->Data().SetRoot();
  BadData->Data().Root()->ByName("track")->ByName("data")->Text().SetValue("not*base64!");
  EXPECT_EQ(SendAndParseResult(*Manager, std::move(BadData)).Failure,
            "The event track's data is not valid Base64.");
  // Without a track element nothing happens and nothing is answered.
  EXPECT_EQ(Manager->Request(TXMLClient::CreatePacket("updateeventtrack"), {}, 300), nullptr);
  // None of the refused packets added a row.
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM EVENTTRACKS"), Rows);
}

TEST_F(EventTracksTest, ClipCountsCountLiveLinkedSubclipsAndDeletionRemovesEveryLink) {
  TTrack Track;
  Track.Name = "Linked";
  Track.NewTrack = true;
  const TCommandResult R = SendAndParseResult(*Manager, TrackPacket(Track));
  ASSERT_GT(R.Result, 0);
  const std::string GUID = GUIDOf(R.Result);

  const std::string Clip = NewCatalogueGUID();
  // Three subclips of one clip are linked to the track, and the third is marked deleted.
  const int64_t ClipID = InsertClip(Clip, 0);
  std::vector<int64_t> Subclips;
  for (bool Deleted : {false, false, true}) {
    const std::string Sub = NewCatalogueGUID();
    Subclips.push_back(InsertSubClip(ClipID, Clip, Sub, Deleted));
    CatalogueExec("INSERT INTO CLIPTRACKS (SCLIPGUID, TRACKGUID) VALUES (?, ?)", {Sub, GUID});
  }
  auto Counted = Tracks(true);
  ASSERT_TRUE(Counted);
  // Only the two subclips that are not deleted are counted.
  EXPECT_EQ(Child(FindTrack(*Counted, GUID), "count"), "2");
  auto Plain = Tracks(false);
  ASSERT_TRUE(Plain);
  // Without getclipcount the listing carries no count child.
  EXPECT_EQ(Child(FindTrack(*Plain, GUID), "count"), "(missing)");

  // Per-subclip and per-track change counts taken before the delete, so the increments it causes
  // can be checked below.
  std::vector<int64_t> SubclipChanges;
  for (int64_t ID : Subclips) SubclipChanges.push_back(Changes(0, ID));
  const int64_t TrackChanges = Changes(1, R.Result);

  auto Watcher = ConnectAs(Fixture->Port());
  ASSERT_TRUE(Watcher);
  auto Delete = TXMLClient::CreatePacket("deleteeventtrack");
  // The delete command names its track by a guid attribute on the packet.
  Delete->Data().AddAttrib("guid", GUID);
  EXPECT_EQ(SendAndParseResult(*Manager, std::move(Delete)).ReplyType, "success");
  auto Change = Watcher->Next("change");
  ASSERT_TRUE(Change);
  EXPECT_EQ(ElementText(*Change, "param1"), GUID);

  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM CLIPTRACKS WHERE TRACKGUID = ?", {GUID}), 0);
  // Deletion marks the track row DELETED rather than removing it.
  EXPECT_EQ(CatalogueNumber("SELECT DELETED FROM EVENTTRACKS WHERE ID = ?", {Str(R.Result)}), 1);
  // Every linked subclip, including the deleted one, gains exactly one change entry. The track
  // gains one as well.
  for (size_t I = 0; I < Subclips.size(); ++I) EXPECT_EQ(Changes(0, Subclips[I]), SubclipChanges[I] + 1) << I;
  EXPECT_EQ(Changes(1, R.Result), TrackChanges + 1);
  auto After = Tracks(true);
  ASSERT_TRUE(After);
  // A deleted track no longer appears in the listing, even with clip counts requested.
  EXPECT_EQ(FindTrack(*After, GUID), nullptr);

  // An empty, short or quoted value is refused, and the failure text ends with the value exactly
  // as it was sent.
  for (const char* Bad : {"", "abc", "' OR 1=1 --"}) {
    auto Refused = TXMLClient::CreatePacket("deleteeventtrack");
    Refused->Data().AddAttrib("guid", Bad);
    EXPECT_EQ(SendAndParseResult(*Manager, std::move(Refused)).Failure,
              std::string("Failed deleting event track: ") + Bad);
  }
}
