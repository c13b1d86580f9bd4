/*
 * Tests the server's administration commands through one test server that the whole suite shares.
 * Two plain tests first check the parsers for sync project masks and strict integers. The
 * AdminTest fixture then gives each test a fresh administrator connection. Tests send update, list
 * and delete packets through it and check both the answers and the catalogue rows, read directly
 * with CatalogueNumber and CatalogueValue. Because the catalogue outlives each test, tests make
 * rows under fresh names or GUIDs and compare counts against values read at their start. The wipe
 * tests come last because they empty tables the earlier tests filled.
 */
#include "lmAdmin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lmAdminSupport.h"
#include "lmSecrets.h"
#include "qnTools.h"

namespace {

// The item of a list answer (children of the root named Item) whose child Key has the text Value.
TXMLElement* FindItem(TXMLPacket& List, const std::string& Item, const std::string& Key,
                      const std::string& Value) {
  // An answer without data has no root; returning null then lets the caller's ASSERT_NE report it
  // instead of crashing.
  TXMLElement* Root = List.Data().Root();
  if (Root == nullptr) return nullptr;
  // Only direct children of the root are scanned, and the first match wins, so two items with the
  // same key text yield the earlier one.
  for (TXMLElement* E : Root->Elements()) {
    if (E->Name() != Item) continue;
    // Items that lack the key element are skipped rather than treated as a mismatch or an error.
    TXMLElement* K = E->ByName(Key);
    if (K != nullptr && K->Text().Value() == Value) return E;
  }
  return nullptr;
}

// An absent element gives "(missing)" rather than an empty string. An expectation of "" therefore
// fails when the element is left out, and passes only when it is present and empty.
std::string Child(TXMLElement* Element, const std::string& Name) {
  TXMLElement* C = Element != nullptr ? Element->ByName(Name) : nullptr;
  return C != nullptr ? C->Text().Value() : "(missing)";
}

// Collects the texts in document order and keeps duplicates. A null element yields an empty
// vector, which compares equal to a list that has no entries.
std::vector<std::string> ChildTexts(TXMLElement* Element, const std::string& Name) {
  std::vector<std::string> Texts;
  if (Element == nullptr) return Texts;
  for (TXMLElement* C : Element->Elements()) {
    if (C->Name() == Name) Texts.push_back(C->Text().Value());
  }
  return Texts;
}

// Root() is dereferenced without a check, so the packet must already have a root. The delete
// commands for projects and sync servers take their ID as this root attribute, not as a child
// element.
std::unique_ptr<TXMLPacket> WithAttribute(std::unique_ptr<TXMLPacket> Packet, const std::string& Name,
                                          const std::string& Value) {
  Packet->Data().Root()->AddAttribute(Name, Value);
  return Packet;
}

// Shorthand for turning IDs into SQL parameters and element texts.
std::string Str(int64_t Value) { return std::to_string(Value); }

}  // namespace

// Spaces around each entry are trimmed, and empty entries or entries that are not whole decimals
// (abc, 0x10, 9x) are dropped. A negative number is kept, and 99999999999 shows that values beyond
// 32 bits survive. Example: "4,abc,,0x10, -2,9x" keeps only 4 and -2.
TEST(SyncServerPairTest, ParsesTheProjectMaskLikeThePeersWriteIt) {
  struct TCase {
    std::string Text;
    std::vector<int64_t> Projects;
  };
  for (const TCase& Case :
       {TCase{"", {}}, TCase{" 3 , 5,7 ", {3, 5, 7}}, TCase{"4,abc,,0x10, -2,9x", {4, -2}},
        TCase{"99999999999", {99999999999}}, TCase{",,,", {}}}) {
    SCOPED_TRACE(Case.Text);
    // The first argument is only a name; the second is the mask text being parsed.
    TSyncServerPair Pair("peer", Case.Text);
    EXPECT_EQ(Pair.Projects(), Case.Projects);
  }
  // An empty mask restricts nothing, so every project ID is carried.
  EXPECT_TRUE(TSyncServerPair("all", "").HasProject(12345));
  EXPECT_TRUE(TSyncServerPair("some", "1,12345").HasProject(12345));
  EXPECT_FALSE(TSyncServerPair("some", "1,2").HasProject(12345));
  // A mask of nothing but junk replicates everything: there is no project in it to restrict to.
  EXPECT_TRUE(TSyncServerPair("junk", "x,y").HasProject(7));
}

// Value starts at 42 and is checked after every refused input, which shows a failed parse leaves
// the output untouched. Blanks, a plus sign, hex, decimals and a 20-digit overflow are all
// refused.
TEST(StrictInt64Test, AcceptsOnlyWholeDecimalIntegers) {
  int64_t Value = 42;
  for (const char* Bad : {"", "abc", "1 ", " 1", "5x", "0x10", "+3", "1.0", "99999999999999999999", "--1"}) {
    SCOPED_TRACE(Bad);
    EXPECT_FALSE(StrictInt64(Bad, Value));
    EXPECT_EQ(Value, 42);
  }
  EXPECT_TRUE(StrictInt64("-17", Value));
  EXPECT_EQ(Value, -17);
  // The largest int64 is accepted exactly, so the overflow check cuts in only beyond it.
  EXPECT_TRUE(StrictInt64("9223372036854775807", Value));
  EXPECT_EQ(Value, INT64_MAX);
  // The element form trims surrounding whitespace, including a trailing CR LF, before the strict
  // parse.
  EXPECT_TRUE(StrictInt64Element("  12\r\n", 0, Value));
  EXPECT_EQ(Value, 12);
  // Empty element text is not an error: the default in the second argument is stored instead.
  EXPECT_TRUE(StrictInt64Element("", 7, Value));
  EXPECT_EQ(Value, 7);
  // Trimming covers only whitespace; trailing letters still make the whole element fail.
  EXPECT_FALSE(StrictInt64Element("12abc", 0, Value));
}

// All tests share one server, built once per suite; only the administrator connection is made anew
// for each test.
class AdminTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The login failure delay is set low so that refused logins in these tests do not stall them.
    // The raw pointer is owned by the suite and deleted in TearDownTestSuite.
    Fixture = new TTestServer([](TVidarcServer& Server) { Server.SetLoginFailureDelay(10); });
    ASSERT_TRUE(Fixture->Started());
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }
  void SetUp() override {
    // ConnectAs with its defaults logs in with the rights the commands below need; each test fails
    // at once if that login does not succeed.
    Admin = ConnectAs(Port());
    ASSERT_TRUE(Admin);
  }
  static uint16_t Port() { return Fixture->Port(); }
  static TVidarcServer& Server() { return Fixture->Server(); }

  // Sends a bare command and waits for the given reply type. It only EXPECTs an answer, so callers
  // ASSERT on the pointer before they use it.
  std::unique_ptr<TXMLPacket> List(const std::string& Command, const std::string& ReplyType) {
    auto Reply = Admin->Request(TXMLClient::CreatePacket(Command), ReplyType);
    EXPECT_TRUE(Reply) << Command;
    return Reply;
  }
  // An ID of 0 asks for a new project; the new ID comes back as the result and must be positive.
  int64_t CreateProject(const std::string& Name) {
    const TCommandResult R =
        SendAndParseResult(*Admin, MakePacket("updateproject", {{"id", "0"}, {"project", Name}}));
    EXPECT_GT(R.Result, 0) << R.Failure;
    return R.Result;
  }

  static TTestServer* Fixture;
  std::unique_ptr<TTestClient> Admin;
};

// Stays null outside the suite, between TearDownTestSuite and the next SetUpTestSuite.
TTestServer* AdminTest::Fixture = nullptr;

// ---- users

TEST_F(AdminTest, ANewUserWithoutPasswordIsListedButCannotLogInUntilOneIsSet) {
  // A role is made first so the new user can be linked to it, and later unlinked.
  const TCommandResult Role = SendAndParseResult(
      *Admin,
      MakePacket("updateuserrole", {{"id", "0"}, {"name", "Editors"}, {"delete", "1"}, {"trim", "1"}}));
  ASSERT_GT(Role.Result, 0) << Role.Failure;
  // A fresh GUID serves as API key, so the key is unique even in a catalogue earlier runs left
  // rows in.
  const std::string Key = NewCatalogueGUID();
  auto Create = MakePacket("updateuser", {{"id", "0"},
                                          {"name", "Zoë Ångström"},
                                          {"login", "zoe"},
                                          {"description", "Nachtschicht – Regie"},
                                          {"department", "News"},
                                          {"email", "zoe@example.org"},
                                          {"phone", "+49 40 1234"},
                                          {"apikey", Key}});
  // The roles element is nested after the plain fields: CreateElement opens it, WriteElement adds
  // one id, and CloseElement ends it.
  TXMLUnicode& Xml = Create->Data();
  Xml.CreateElement("roles");
  Xml.WriteElement("id", Role.Result);
  Xml.CloseElement();
  const TCommandResult User = SendAndParseResult(*Admin, std::move(Create));
  // The result must be above 1, because ID 1 is the built-in account.
  ASSERT_GT(User.Result, 1) << User.Failure;
  // No password was sent, so the row is stored with a NULL password.
  EXPECT_EQ(
      CatalogueNumber("SELECT COUNT(*) FROM USERS WHERE ID = ? AND PASSWORD IS NULL", {Str(User.Result)}), 1);

  auto Users = List("getusers", "userlist");
  ASSERT_TRUE(Users);
  TXMLElement* Zoe = FindItem(*Users, "user", "login", "zoe");
  ASSERT_NE(Zoe, nullptr);
  EXPECT_EQ(Child(Zoe, "id"), Str(User.Result));
  EXPECT_EQ(Child(Zoe, "name"), "Zoë Ångström");
  EXPECT_EQ(Child(Zoe, "description"), "Nachtschicht – Regie");
  EXPECT_EQ(Child(Zoe, "department"), "News");
  EXPECT_EQ(Child(Zoe, "email"), "zoe@example.org");
  EXPECT_EQ(Child(Zoe, "phone"), "+49 40 1234");
  EXPECT_EQ(Child(Zoe, "apikey"), Key);
  EXPECT_EQ(ChildTexts(Zoe->ByName("roles"), "id"), std::vector<std::string>{Str(Role.Result)});
  // The list never includes a password element, not even an empty one.
  EXPECT_EQ(Zoe->ByName("password"), nullptr);

  TTestClient Attempt;
  ASSERT_TRUE(Attempt.Connect(Port()));
  // With a NULL password any password is refused, and the message does not reveal whether the
  // login exists.
  auto Refused = Attempt.Login("manager", "zoe", "anything", 0);
  ASSERT_TRUE(Refused);
  EXPECT_EQ(ElementText(*Refused, "message"), "Invalid password for login.");

  // Setting a password (the digest, as the administration program sends it) opens the account; saving again
  // without one keeps it, and the roles element replaces the links.
  const TCommandResult Set =
      SendAndParseResult(*Admin, MakePacket("updateuser", {{"id", Str(User.Result)},
                                                           {"name", "Zoë"},
                                                           {"login", "zoe"},
                                                           {"password", PasswordDigest("s3cret")},
                                                           {"apikey", ""}}));
  // An empty apikey element clears the key; the later IS NULL check confirms it.
  EXPECT_EQ(Set.Result, User.Result) << Set.Failure;
  // This save has no password element and an empty roles element: the password stays, and every
  // role link is removed.
  auto Empty = MakePacket("updateuser", {{"id", Str(User.Result)}, {"name", "Zoë"}, {"login", "zoe"}});
  Empty->Data().CreateElement("roles");
  EXPECT_EQ(SendAndParseResult(*Admin, std::move(Empty)).Result, User.Result);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM USERROLES WHERE USERID = ?", {Str(User.Result)}), 0);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM USERS WHERE ID = ? AND APIKEY IS NULL", {Str(User.Result)}),
            1);
  // The digest saved above now lets the plain password log in.
  EXPECT_TRUE(ConnectAs(Port(), "zoe", "s3cret", "manager", 0));

  // A key shorter than the column comes back as it was given, without the column's padding.
  const TCommandResult Short = SendAndParseResult(
      *Admin, MakePacket("updateuser", {{"id", "0"}, {"login", "shortkey"}, {"apikey", "k-1"}}));
  ASSERT_GT(Short.Result, 0) << Short.Failure;
  auto Again = List("getusers", "userlist");
  ASSERT_TRUE(Again);
  // The key comes back as "k-1", with no padding added by the column.
  EXPECT_EQ(Child(FindItem(*Again, "user", "login", "shortkey"), "apikey"), "k-1");
}

// Login names must be unique regardless of case, both when a user is created and when one is
// renamed.
TEST_F(AdminTest, ALoginThatClashesIsRefusedAtOnceAndNothingIsWritten) {
  const TCommandResult First =
      SendAndParseResult(*Admin, MakePacket("updateuser", {{"id", "0"}, {"login", "Clash"}}));
  ASSERT_GT(First.Result, 0) << First.Failure;
  const TCommandResult Other =
      SendAndParseResult(*Admin, MakePacket("updateuser", {{"id", "0"}, {"login", "other"}}));
  ASSERT_GT(Other.Result, 0) << Other.Failure;
  // The user count is read before the refused attempts so the final check can show that nothing
  // was inserted.
  const int64_t Users = CatalogueNumber("SELECT COUNT(*) FROM USERS");

  for (const char* Login : {"Clash", "CLASH", "clash"}) {
    SCOPED_TRACE(Login);
    const TCommandResult New =
        SendAndParseResult(*Admin, MakePacket("updateuser", {{"id", "0"}, {"login", Login}}));
    // A refused user command answers with no reply type. The project command further down answers
    // "error" instead.
    EXPECT_EQ(New.ReplyType, "");
    EXPECT_EQ(New.Failure, "A user with that login already exists.");
    const TCommandResult Rename =
        SendAndParseResult(*Admin, MakePacket("updateuser", {{"id", Str(Other.Result)}, {"login", Login}}));
    EXPECT_EQ(Rename.Failure, "A user with that login already exists.");
  }
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM USERS"), Users);
  // The refused rename left the other user's login as it was.
  EXPECT_EQ(CatalogueValue("SELECT LOGIN FROM USERS WHERE ID = ?", {Str(Other.Result)}), "other");
  // Saving a user under its own login is no clash.
  EXPECT_EQ(
      SendAndParseResult(*Admin, MakePacket("updateuser", {{"id", Str(First.Result)}, {"login", "clash"}}))
          .Result,
      First.Result);
}

TEST_F(AdminTest, TheBuiltInAccountKeepsItsRolesAndCannotBeDeleted) {
  // The deleted rows are counted now, so the check at the end shows that none of the refused
  // deletes marked anything.
  const int64_t DeletedBefore = CatalogueNumber("SELECT COUNT(*) FROM USERS WHERE DELETED <> 0");
  // All role IDs of the built-in account are read as one aggregated string, so any added or
  // removed link changes it.
  const std::string RolesBefore = CatalogueValue("SELECT LIST(ROLEID) FROM USERROLES WHERE USERID = 1");
  // The update names a role ID, 4242, that the account must not gain; its name still changes.
  auto Update = MakePacket("updateuser", {{"id", "1"}, {"name", "Administrator"}, {"login", "Admin"}});
  Update->Data().CreateElement("roles");
  Update->Data().WriteElement("id", int64_t{4242});
  Update->Data().CloseElement();
  EXPECT_EQ(SendAndParseResult(*Admin, std::move(Update)).Result, 1);
  EXPECT_EQ(CatalogueValue("SELECT \"NAME\" FROM USERS WHERE ID = 1"), "Administrator");
  EXPECT_EQ(CatalogueValue("SELECT LIST(ROLEID) FROM USERROLES WHERE USERID = 1"), RolesBefore);
  EXPECT_TRUE(ConnectAs(Port(), "Admin", "tulip"));  // an empty password kept the stored one

  // "1" is the built-in account, and the rest are not strict integers. Each is refused with a
  // message that repeats the subtype as it was sent.
  for (const char* SubType : {"1", "abc", "", " 2", "2x", "0x2"}) {
    SCOPED_TRACE(SubType);
    // The third argument of MakePacket is the subtype, which carries the ID for deleteuser.
    const TCommandResult R = SendAndParseResult(*Admin, MakePacket("deleteuser", {}, SubType));
    EXPECT_EQ(R.ReplyType, "");
    EXPECT_EQ(R.Failure, std::string("Failed deleting user ID: ") + SubType);
  }
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM USERS WHERE DELETED <> 0"), DeletedBefore);
}

// Deleting a user is a soft delete. The row stays with DELETED = 1 and a NULL login, its role
// links remain, it drops out of the list, and its login can be used again.
TEST_F(AdminTest, DeletingAUserFreesItsLoginAndKeepsItsRoleLinks) {
  auto Create = MakePacket("updateuser", {{"id", "0"}, {"name", "Temp"}, {"login", "temp"}});
  Create->Data().CreateElement("roles");
  Create->Data().WriteElement("id", int64_t{1});
  Create->Data().CloseElement();
  const TCommandResult User = SendAndParseResult(*Admin, std::move(Create));
  ASSERT_GT(User.Result, 0);
  const TCommandResult Deleted = SendAndParseResult(*Admin, MakePacket("deleteuser", {}, Str(User.Result)));
  EXPECT_EQ(Deleted.ReplyType, "success");
  EXPECT_EQ(Deleted.Result, 0);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM USERS WHERE ID = ? AND DELETED = 1 AND LOGIN IS NULL",
                            {Str(User.Result)}),
            1);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM USERROLES WHERE USERID = ?", {Str(User.Result)}), 1);
  auto Users = List("getusers", "userlist");
  ASSERT_TRUE(Users);
  EXPECT_EQ(FindItem(*Users, "user", "id", Str(User.Result)), nullptr);
  // The login "temp" is free again, because the deleted row's LOGIN was set to NULL.
  EXPECT_GT(SendAndParseResult(*Admin, MakePacket("updateuser", {{"id", "0"}, {"login", "temp"}})).Result, 0);
}

TEST_F(AdminTest, AnIDThatIsNotANumberChangesNothing) {
  // Counts are read first so that the checks at the end show none of the refused commands inserted
  // anything.
  const int64_t Users = CatalogueNumber("SELECT COUNT(*) FROM USERS");
  const int64_t Roles = CatalogueNumber("SELECT COUNT(*) FROM ROLES");
  const int64_t Projects = CatalogueNumber("SELECT COUNT(*) FROM PROJECTS");
  for (const char* Command : {"updateuser", "updateuserrole", "updateproject", "updatesyncserver"}) {
    SCOPED_TRACE(Command);
    // "abc" would read as the hexadecimal 2748 through the lenient readers.
    const TCommandResult R = SendAndParseResult(
        *Admin, MakePacket(Command, {{"id", "abc"}, {"name", "x"}, {"project", "x"}, {"port", "9595"}}));
    EXPECT_EQ(R.ReplyType, "");
    EXPECT_FALSE(R.Failure.empty());
  }
  for (const char* Command : {"deleteproject", "deletesyncserver"}) {
    // IDs that begin with a digit but carry more text are refused as a whole rather than read up
    // to the first non-digit.
    for (const char* ID : {"abc", "", "1;DROP TABLE PROJECTS", "1 OR 1=1"}) {
      SCOPED_TRACE(std::string(Command) + " " + ID);
      const TCommandResult R =
          SendAndParseResult(*Admin, WithAttribute(TXMLClient::CreatePacket(Command), "id", ID));
      EXPECT_EQ(R.ReplyType, "");
      EXPECT_FALSE(R.Failure.empty());
    }
  }
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM USERS"), Users);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM ROLES"), Roles);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM PROJECTS"), Projects);
}

// ---- roles

TEST_F(AdminTest, RolesAreCreatedListedEditedAndDeletedButTheBuiltInRoleStays) {
  // A role with every flag given, so each one can be checked in the list.
  const TCommandResult Role =
      SendAndParseResult(*Admin, MakePacket("updateuserrole", {{"id", "0"},
                                                               {"name", "Trimmers"},
                                                               {"description", "Schnitt ✂"},
                                                               {"trim", "1"},
                                                               {"sync", "0"},
                                                               {"admin", "0"}}));
  // The result must be above 1, because ID 1 is the built-in role.
  ASSERT_GT(Role.Result, 1) << Role.Failure;
  auto Roles = List("getroles", "roles");
  ASSERT_TRUE(Roles);
  TXMLElement* Trimmers = FindItem(*Roles, "role", "id", Str(Role.Result));
  ASSERT_NE(Trimmers, nullptr);
  EXPECT_EQ(Child(Trimmers, "name"), "Trimmers");
  EXPECT_EQ(Child(Trimmers, "description"), "Schnitt ✂");
  // The delete flag was not sent and is listed as "0".
  EXPECT_EQ(Child(Trimmers, "delete"), "0");
  EXPECT_EQ(Child(Trimmers, "trim"), "1");
  EXPECT_EQ(Child(Trimmers, "admin"), "0");
  EXPECT_EQ(Child(Trimmers, "sync"), "0");
  // Listed in ID order, the built-in role first.
  EXPECT_EQ(Child(Roles->Data().Root()->ByName("role"), "id"), "1");

  // This edit sends only name and delete. The catalogue then shows "Cutters10": name "Cutters",
  // DELETE "1", and TRIM "0", though trim was "1" before. A flag left out of an edit is stored as
  // 0.
  EXPECT_EQ(
      SendAndParseResult(*Admin, MakePacket("updateuserrole",
                                            {{"id", Str(Role.Result)}, {"name", "Cutters"}, {"delete", "1"}}))
          .Result,
      Role.Result);
  EXPECT_EQ(
      CatalogueValue("SELECT \"NAME\" || \"DELETE\" || \"TRIM\" FROM ROLES WHERE ID = ?", {Str(Role.Result)}),
      "Cutters10");

  // The built-in role "1" and the non-number "x" are both refused, and the message repeats the ID.
  for (const char* SubType : {"1", "x"}) {
    const TCommandResult R = SendAndParseResult(*Admin, MakePacket("deleteuserrole", {}, SubType));
    EXPECT_EQ(R.Failure, std::string("Failed deleting user role ID: ") + SubType);
  }
  EXPECT_EQ(SendAndParseResult(*Admin, MakePacket("deleteuserrole", {}, Str(Role.Result))).ReplyType,
            "success");
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM ROLES WHERE ID = ?", {Str(Role.Result)}), 0);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM ROLES WHERE ID = 1"), 1);
}

// ---- projects and sync servers

TEST_F(AdminTest, ProjectNamesAreUniqueWithoutRegardToCase) {
  // Project names must be unique regardless of case, for both new projects and renames.
  const int64_t News = CreateProject("Nachrichten");
  for (const char* Name : {"Nachrichten", "NACHRICHTEN", "nachrichten"}) {
    SCOPED_TRACE(Name);
    const TCommandResult New =
        SendAndParseResult(*Admin, MakePacket("updateproject", {{"id", "0"}, {"project", Name}}));
    EXPECT_EQ(New.ReplyType, "error");
    EXPECT_EQ(New.Failure, "A project with that name already exists.");
    const TCommandResult Rename =
        SendAndParseResult(*Admin, MakePacket("updateproject", {{"id", Str(News)}, {"project", Name}}));
    EXPECT_EQ(Rename.Failure, "A project with that name already exists.");
  }
  // Only the first project exists, under any spelling of its name.
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM PROJECTS WHERE UPPER(PROJECT) = 'NACHRICHTEN'"), 1);
  // Renaming to a different name succeeds and returns the same ID.
  EXPECT_EQ(
      SendAndParseResult(*Admin, MakePacket("updateproject", {{"id", Str(News)}, {"project", "Wetter"}}))
          .Result,
      News);
  EXPECT_EQ(CatalogueValue("SELECT PROJECT FROM PROJECTS WHERE ID = ?", {Str(News)}), "Wetter");
}

TEST_F(AdminTest, ProjectsListTheirClipsAndTheEnabledSyncServersThatCarryThem) {
  const int64_t Alpha = CreateProject("Alpha");
  const int64_t Beta = CreateProject("Beta");
  InsertClip(NewCatalogueGUID(), Alpha);
  InsertClip(NewCatalogueGUID(), Alpha);
  // The third clip is inserted with the extra true flag, and the expected count of 2 shows it is
  // left out of the project's count.
  InsertClip(NewCatalogueGUID(), Alpha, true);
  auto SaveServer = [&](const std::string& Name, const std::string& Mask, const std::string& Enabled) {
    const TCommandResult R =
        SendAndParseResult(*Admin, MakePacket("updatesyncserver", {{"id", "0"},
                                                                   {"name", Name},
                                                                   {"host", "peer.example"},
                                                                   {"port", "9595"},
                                                                   {"login", "sync"},
                                                                   {"password", PasswordDigest("peer")},
                                                                   {"enabled", Enabled},
                                                                   {"projsynclist", Mask}}));
    EXPECT_GT(R.Result, 0) << R.Failure;
    return R.Result;
  };
  const int64_t All = SaveServer("PeerAll", "", "1");
  // The mask " <Alpha> , junk" keeps only Alpha, by the same rules the parser test above checks.
  const int64_t OnlyAlpha = SaveServer("PeerAlpha", " " + Str(Alpha) + " , junk", "1");
  // A disabled server is left out of every project's syncto list.
  const int64_t Disabled = SaveServer("PeerOff", "", "0");

  auto Projects = List("getprojects", "projects");
  ASSERT_TRUE(Projects);
  TXMLElement* A = FindItem(*Projects, "project", "id", Str(Alpha));
  TXMLElement* B = FindItem(*Projects, "project", "id", Str(Beta));
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(Child(A, "project"), "Alpha");
  EXPECT_EQ(Child(A, "count"), "2");
  // syncto joins the names of the enabled carriers with a comma and no spaces.
  EXPECT_EQ(Child(A, "syncto"), "PeerAll,PeerAlpha");
  EXPECT_EQ(Child(B, "count"), "0");
  // Beta appears in no mask, so only PeerAll carries it, through its empty mask.
  EXPECT_EQ(Child(B, "syncto"), "PeerAll");

  // Deleting a project moves its clips to no project.
  EXPECT_EQ(
      SendAndParseResult(*Admin, WithAttribute(TXMLClient::CreatePacket("deleteproject"), "id", Str(Alpha)))
          .ReplyType,
      "success");
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM PROJECTS WHERE ID = ?", {Str(Alpha)}), 0);
  // No clip is left with the deleted project's ID.
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM CLIPS WHERE PROJECTID = ?", {Str(Alpha)}), 0);

  for (int64_t ID : {All, OnlyAlpha, Disabled}) {
    EXPECT_EQ(
        SendAndParseResult(*Admin, WithAttribute(TXMLClient::CreatePacket("deletesyncserver"), "id", Str(ID)))
            .ReplyType,
        "success");
  }
  // The zero count holds only if no earlier test leaves a sync server behind, so each test that
  // creates one must delete it.
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM SYNCSERVERS"), 0);
}

TEST_F(AdminTest, SyncServerPasswordsAreStoredButNeverSentBack) {
  const std::string Digest = PasswordDigest("peer-secret");
  const TCommandResult Saved =
      SendAndParseResult(*Admin, MakePacket("updatesyncserver", {{"id", "0"},
                                                                 {"name", "Außenstelle"},
                                                                 {"host", "10.0.0.7"},
                                                                 {"port", "9696"},
                                                                 {"login", "replicator"},
                                                                 {"password", Digest},
                                                                 {"description", "Zweigstelle Süd"},
                                                                 {"projsynclist", "1,2"},
                                                                 {"skipdeleted", "1"},
                                                                 {"continueonfailure", "1"}}));
  ASSERT_GT(Saved.Result, 0) << Saved.Failure;
  auto Servers = List("getsyncservers", "syncservers");
  ASSERT_TRUE(Servers);
  TXMLElement* S = FindItem(*Servers, "server", "id", Str(Saved.Result));
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(Child(S, "name"), "Außenstelle");
  EXPECT_EQ(Child(S, "host"), "10.0.0.7");
  EXPECT_EQ(Child(S, "port"), "9696");
  EXPECT_EQ(Child(S, "login"), "replicator");
  EXPECT_EQ(Child(S, "description"), "Zweigstelle Süd");
  EXPECT_EQ(Child(S, "enabled"), "1");  // missing means enabled
  EXPECT_EQ(Child(S, "projsynclist"), "1,2");
  EXPECT_EQ(Child(S, "skipdeleted"), "1");
  EXPECT_EQ(Child(S, "continueonfailure"), "1");
  EXPECT_EQ(S->ByName("password"), nullptr);
  // The whole serialised answer is searched, so the digest must not appear anywhere in it, not
  // just in a password element.
  std::string Wire;
  Servers->Data().SaveToString(Wire);
  EXPECT_EQ(Wire.find(Digest), std::string::npos);

  // Saving without a password keeps the stored one; a port that is not one is refused.
  EXPECT_EQ(SendAndParseResult(*Admin, MakePacket("updatesyncserver", {{"id", Str(Saved.Result)},
                                                                       {"name", "Süd"},
                                                                       {"host", "10.0.0.8"},
                                                                       {"port", "9595"},
                                                                       {"login", "replicator"},
                                                                       {"enabled", "0"}}))
                .Result,
            Saved.Result);
  // The second save had no password, so the stored digest is unchanged.
  EXPECT_EQ(CatalogueValue("SELECT PASSWORD FROM SYNCSERVERS WHERE ID = ?", {Str(Saved.Result)}), Digest);
  EXPECT_EQ(CatalogueNumber("SELECT ENABLED FROM SYNCSERVERS WHERE ID = ?", {Str(Saved.Result)}), 0);
  // Zero, a value beyond 65535, a non-number and an empty port are each refused.
  for (const char* Port : {"abc", "0", "70000", ""}) {
    SCOPED_TRACE(Port);
    EXPECT_FALSE(
        SendAndParseResult(
            *Admin, MakePacket("updatesyncserver",
                               {{"id", Str(Saved.Result)}, {"name", "X"}, {"host", "h"}, {"port", Port}}))
            .Failure.empty());
  }
  // The name is still "Süd", so none of the refused saves wrote anything.
  EXPECT_EQ(CatalogueValue("SELECT \"NAME\" FROM SYNCSERVERS WHERE ID = ?", {Str(Saved.Result)}), "Süd");
  EXPECT_EQ(SendAndParseResult(
                *Admin, WithAttribute(TXMLClient::CreatePacket("deletesyncserver"), "id", Str(Saved.Result)))
                .ReplyType,
            "success");
}

// An entry saved by an administration program that knows nothing of TLS is plain; editing an encrypted entry
// there keeps its encryption and pin; a pin is stored in one form whatever form it came in.
TEST_F(AdminTest, SyncServerTLSChoiceAndPinTravelAndOlderProgramsLeaveThemAlone) {
  // The stored form: 32 upper-case hex pairs separated by colons.
  const std::string Pin =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  // Every save repeats the same base fields, and optional fields are appended after them.
  const auto Entry = [](const std::string& ID, std::vector<std::pair<std::string, std::string>> More = {}) {
    std::vector<std::pair<std::string, std::string>> Fields = {
        {"id", ID}, {"name", "far"}, {"host", "far.example"}, {"port", "9596"}, {"login", "sync"}};
    Fields.insert(Fields.end(), More.begin(), More.end());
    return MakePacket("updatesyncserver", Fields);
  };
  // "(no entry)" tells a missing server apart from the "(missing)" of a missing child element.
  const auto Listed = [&](int64_t ID, const char* Name) {
    auto Servers = List("getsyncservers", "syncservers");
    TXMLElement* S = Servers ? FindItem(*Servers, "server", "id", Str(ID)) : nullptr;
    return S != nullptr ? Child(S, Name) : std::string("(no entry)");
  };
  const TCommandResult Saved = SendAndParseResult(*Admin, Entry("0"));
  ASSERT_GT(Saved.Result, 0) << Saved.Failure;
  const std::string ID = Str(Saved.Result);
  // A save that sends no TLS elements makes a plain entry with no fingerprint.
  EXPECT_EQ(CatalogueNumber("SELECT USETLS FROM SYNCSERVERS WHERE ID = ?", {ID}), 0);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM SYNCSERVERS WHERE ID = ? AND TLSFINGERPRINT IS NULL", {ID}),
            1);
  EXPECT_EQ(Listed(Saved.Result, "tls"), "0");
  EXPECT_EQ(Listed(Saved.Result, "tlsfingerprint"), "");

  // Lower case without colons, with blanks around it.
  std::string Bare;
  // Bare is the same 64 hex digits, in lower case and without colons; the server must store it in
  // Pin's form.
  for (char C : Pin)
    if (C != ':') Bare += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  ASSERT_EQ(
      SendAndParseResult(*Admin, Entry(ID, {{"tls", "1"}, {"tlsfingerprint", " " + Bare + " "}})).Result,
      Saved.Result);
  EXPECT_EQ(Listed(Saved.Result, "tls"), "1");
  EXPECT_EQ(Listed(Saved.Result, "tlsfingerprint"), Pin);

  // An older program sends neither element: nothing about TLS changes.
  ASSERT_EQ(SendAndParseResult(*Admin, Entry(ID, {{"description", "edited elsewhere"}})).Result,
            Saved.Result);
  EXPECT_EQ(CatalogueNumber("SELECT USETLS FROM SYNCSERVERS WHERE ID = ?", {ID}), 1);
  EXPECT_EQ(CatalogueValue("SELECT TLSFINGERPRINT FROM SYNCSERVERS WHERE ID = ?", {ID}), Pin);

  // What is not a SHA-256 fingerprint is refused, and the entry stays as it was.
  for (const std::string& Bad : {std::string("zz"), Pin.substr(0, Pin.size() - 3), Pin + ":00",
                                 std::string(64, 'g'), Pin.substr(3) + ":0"}) {
    SCOPED_TRACE(Bad);
    const TCommandResult Refused =
        SendAndParseResult(*Admin, Entry(ID, {{"tls", "1"}, {"tlsfingerprint", Bad}}));
    EXPECT_NE(Refused.Failure.find("fingerprint"), std::string::npos) << Refused.Failure;
  }
  EXPECT_EQ(CatalogueValue("SELECT TLSFINGERPRINT FROM SYNCSERVERS WHERE ID = ?", {ID}), Pin);

  // An empty pin clears it; "0" turns TLS off.
  ASSERT_EQ(SendAndParseResult(*Admin, Entry(ID, {{"tls", "0"}, {"tlsfingerprint", ""}})).Result,
            Saved.Result);
  // An empty fingerprint element clears the stored pin to NULL, rather than keeping it the way an
  // absent element does.
  EXPECT_EQ(CatalogueNumber("SELECT USETLS FROM SYNCSERVERS WHERE ID = ?", {ID}), 0);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM SYNCSERVERS WHERE ID = ? AND TLSFINGERPRINT IS NULL", {ID}),
            1);
  // Removes the entry so it does not remain among the sync servers in the shared catalogue.
  SendAndParseResult(*Admin, WithAttribute(TXMLClient::CreatePacket("deletesyncserver"), "id", ID));
}

// ---- server settings

TEST_F(AdminTest, NewSettingsReachTheCatalogueAndTheNextConnectionsServerInfo) {
  // The new storage folder is sent without a trailing slash; the checks below expect the server to
  // add one.
  const std::string Storage = Fixture->DataFolder() + "Moved";
  const std::string OldStorage = Server().StorageFolder();
  const bool OldDuprec = Server().ServerInfo().AllowDuplicateRecallIDs;
  // The checks below expect the settings command to set this source row's FOLDER to the new
  // storage folder.
  const int64_t Source = CatalogueNumber("SELECT ID FROM GETSOURCEID(?)", {"/old/storage/"});
  ASSERT_GT(Source, 0);

  // The browser is connected and logged in before the change, so it can be seen being
  // disconnected.
  TTestClient Browser;
  ASSERT_TRUE(Browser.Connect(Port()));
  ASSERT_TRUE(Browser.Login("browser"));
  auto Manager = ConnectAs(Port());
  ASSERT_TRUE(Manager);

  auto Settings = [&](bool Duprec, const std::string& HTTPPort) {
    return MakePacket("updatesvrinfo", {{"name", "Studio Köln"},
                                        {"location", "Gebäude 2"},
                                        {"description", "Hauptserver"},
                                        {"storagefolder", Storage},
                                        {"serverport", "9700"},
                                        {"drecmode", "2"},
                                        {"duprec", Duprec ? "1" : "0"},
                                        {"enablehttp", "1"},
                                        {"httpport", HTTPPort},
                                        {"httpsport", "8443"},
                                        {"usessl", "1"}});
  };
  // The duplicate switch is flipped from its current value so that the change counts as one. Send
  // does not wait for an answer.
  ASSERT_TRUE(Admin->Send(Settings(!OldDuprec, "8080")));
  // Packets of one connection are handled in order: once this answer is here, the settings are applied.
  ASSERT_TRUE(List("getroles", "roles"));

  // A new connection receives the server info when it connects, so it shows the applied settings.
  TTestClient Next;
  ASSERT_TRUE(Next.Connect(Port()));
  TXMLPacket& Info = *Next.ServerInfo();
  EXPECT_EQ(ElementText(Info, "name"), "Studio Köln");
  EXPECT_EQ(ElementText(Info, "location"), "Gebäude 2");
  EXPECT_EQ(ElementText(Info, "description"), "Hauptserver");
  EXPECT_EQ(ElementText(Info, "storagefolder"), Storage + "/");
  EXPECT_EQ(ElementText(Info, "serverport"), "9700");
  EXPECT_EQ(ElementText(Info, "drecmode"), "2");
  EXPECT_EQ(ElementText(Info, "duprec"), !OldDuprec ? "1" : "0");
  EXPECT_EQ(ElementText(Info, "enablehttp"), "1");
  EXPECT_EQ(ElementText(Info, "httpport"), "8080");
  EXPECT_EQ(ElementText(Info, "httpsport"), "8443");
  EXPECT_EQ(ElementText(Info, "usessl"), "1");
  EXPECT_EQ(CatalogueValue("SELECT STORAGEFOLDER FROM CONFIG"), Storage + "/");
  EXPECT_EQ(CatalogueNumber("SELECT HTTPSPORT FROM CONFIG"), 8443);
  EXPECT_EQ(CatalogueValue("SELECT FOLDER FROM SOURCES WHERE ID = ?", {Str(Source)}), Storage + "/");
  // The storage paths of this run stay where they were until the next start.
  EXPECT_EQ(Server().StorageFolder(), OldStorage);

  // The duplicate switch changed: browsers are sent away to reconnect under the new rule, managers stay.
  EXPECT_TRUE(Browser.WaitClosed());
  EXPECT_TRUE(Manager->Request(TXMLClient::CreatePacket("getroles"), "roles"));

  // Unchanged switch: browsers stay. Values the catalogue or the next start cannot use change nothing.
  TTestClient Stays;
  ASSERT_TRUE(Stays.Connect(Port()));
  ASSERT_TRUE(Stays.Login("browser"));
  // An HTTP port of 40000 or "abc" is refused; the checks below find the port still at 8080.
  for (const char* BadPort : {"40000", "abc"}) ASSERT_TRUE(Admin->Send(Settings(!OldDuprec, BadPort)));
  auto Relative = Settings(OldDuprec, "81");
  Relative->Data().SetRoot();
  // A relative storage folder is refused too. Had this packet been applied, the port would read 81
  // and the duplicate switch would be flipped back; both checks show neither happened.
  Relative->Data().Root()->ByName("storagefolder")->Text().SetValue("relative/folder");
  ASSERT_TRUE(Admin->Send(std::move(Relative)));
  ASSERT_TRUE(List("getroles", "roles"));
  EXPECT_EQ(Server().ServerInfo().HTTPPort, 8080);
  EXPECT_EQ(Server().ServerInfo().AllowDuplicateRecallIDs, !OldDuprec);
  EXPECT_EQ(CatalogueNumber("SELECT HTTPPORT FROM CONFIG"), 8080);
  // A valid port after the refusals is still accepted.
  ASSERT_TRUE(Admin->Send(Settings(!OldDuprec, "8081")));
  ASSERT_TRUE(List("getroles", "roles"));
  EXPECT_EQ(CatalogueNumber("SELECT HTTPPORT FROM CONFIG"), 8081);
  // The duplicate switch never changed after Stays logged in, so it stays connected through the
  // 300 wait.
  EXPECT_FALSE(Stays.WaitClosed(300));
}

// ---- wiping the catalogue (declared last, so run last: it empties what the tests above made)

// A catalogue with something in every table the wipe empties and in the ones it keeps, and a file in every
// storage folder.
static void PopulateCatalogue(TVidarcServer& Server) {
  // A new clip with a subclip, an event track, a track link and a sync record, covering the tables
  // the wipe empties and the ones it keeps.
  const std::string Clip = NewCatalogueGUID();
  const std::string Sub = NewCatalogueGUID();
  const int64_t ClipID = InsertClip(Clip, 0);
  InsertSubClip(ClipID, Clip, Sub);
  CatalogueExec("INSERT INTO EVENTTRACKS (GUID, \"NAME\", DATA) VALUES (?, 'Track', 'doc')",
                {NewCatalogueGUID()});
  CatalogueExec("INSERT INTO CLIPTRACKS (SCLIPGUID, TRACKGUID) VALUES (?, ?)", {Sub, NewCatalogueGUID()});
  CatalogueExec("INSERT INTO SYNCINFO (SERVERGUID, SYNCID) VALUES (?, 5)", {NewCatalogueGUID()});
  // Temp also gets a file, which the wipe must leave in place.
  for (const char* Folder : {"Clips/A", "Thumbnails/A", "FlipBooks/A", "Proxies/A", "Temp"}) {
    std::filesystem::create_directories(Server.StorageFolder() + Folder);
    ASSERT_TRUE(WriteWholeFile(Server.StorageFolder() + Folder + "/f.bin", "x"));
  }
}

// The table name is joined into the SQL, so this is called only with literal names.
static int64_t Count(const std::string& Table) { return CatalogueNumber("SELECT COUNT(*) FROM " + Table); }

// A login without the administration right gets no answer to the wipe. Nothing is deleted, and a
// later command still runs.
TEST_F(AdminTest, WipeWithoutTheAdministrationRightNothingIsDeletedAndLockedCommandsStillRun) {
  PopulateCatalogue(Server());
  ASSERT_GT(SendAndParseResult(
                *Admin, MakePacket("updateuser",
                                   {{"id", "0"}, {"login", "plain"}, {"password", PasswordDigest("pw")}}))
                .Result,
            0);
  // The login "plain" is made without any role, so it lacks the administration right.
  auto Plain = ConnectAs(Port(), "plain", "pw", "manager", 0);
  ASSERT_TRUE(Plain);
  const int64_t Clips = Count("CLIPS");
  ASSERT_GT(Clips, 0);
  // With an empty reply type and a 1000 wait, Request returns null when no answer arrives in time.
  EXPECT_EQ(Plain->Request(TXMLClient::CreatePacket("deletedb"), {}, 1000), nullptr);
  EXPECT_EQ(Count("CLIPS"), Clips);
  EXPECT_TRUE(std::filesystem::exists(Server().StorageFolder() + "Clips/A/f.bin"));
  // A later command still succeeds, so the refused wipe did not leave command handling blocked.
  EXPECT_GT(CreateProject("After refusal"), 0);
}

TEST_F(AdminTest, WipeByAnAdministratorEmptiesTheClipCatalogueAndTheMediaFolders) {
  PopulateCatalogue(Server());
  // Change log entries of type 1 must survive the wipe, while type 0 entries must be removed.
  const int64_t TrackChanges = CatalogueNumber("SELECT COUNT(*) FROM CHANGELOG WHERE CHANGETYPE = 1");
  ASSERT_GT(TrackChanges, 0);
  ASSERT_GT(CatalogueNumber("SELECT CLIPCOUNT FROM CONFIG WHERE ID = 1"), 0);
  const int64_t Users = Count("USERS"), Projects = Count("PROJECTS"), Tracks = Count("EVENTTRACKS");

  // The longer wait allows for the wipe deleting the catalogue rows and the media folders.
  const TCommandResult R = SendAndParseResult(*Admin, TXMLClient::CreatePacket("deletedb"), 60000);
  EXPECT_EQ(R.ReplyType, "success");
  for (const char* Table : {"CLIPTRACKS", "CLIPS", "SUBCLIPS", "METADATA", "METAFILES", "SYNCINFO"}) {
    EXPECT_EQ(Count(Table), 0) << Table;
  }
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM CHANGELOG WHERE CHANGETYPE = 0"), 0);
  EXPECT_EQ(CatalogueNumber("SELECT COUNT(*) FROM CHANGELOG WHERE CHANGETYPE = 1"), TrackChanges);
  EXPECT_EQ(CatalogueNumber("SELECT CLIPCOUNT FROM CONFIG WHERE ID = 1"), 0);
  EXPECT_EQ(Count("USERS"), Users);
  EXPECT_EQ(Count("PROJECTS"), Projects);
  EXPECT_EQ(Count("EVENTTRACKS"), Tracks);
  // The media folders are removed entirely, not just emptied; Temp is kept, with its file.
  for (const char* Folder : {"Clips", "Thumbnails", "FlipBooks", "Proxies"}) {
    EXPECT_FALSE(std::filesystem::exists(Server().StorageFolder() + Folder)) << Folder;
  }
  EXPECT_TRUE(std::filesystem::exists(Server().StorageFolder() + "Temp/f.bin"));

  TTestClient Next;
  ASSERT_TRUE(Next.Connect(Port()));
  // A new connection's server info reports a clip count of 0, as CONFIG does after the wipe.
  EXPECT_EQ(ElementText(*Next.ServerInfo(), "clipcount"), "0");
}
