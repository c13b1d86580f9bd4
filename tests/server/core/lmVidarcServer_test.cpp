/*
 * Checks the server's login handshake, rights checks and command dispatch against one server
 * shared by the suite. The setup callback registers nine commands again, each with its module's
 * own rule but with CountingHandler behind it. A test can then tell from HandlerRuns whether the
 * rights check let a packet through. Helpers write users and roles straight into the database.
 * Because the database and the counter are shared, tests compare the count with a value read at
 * their own start, and rows changed inside a test are restored before its assertions.
 */
#include "lmVidarcServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "lmDBConnection.h"
#include "lmSecrets.h"
#include "lmServerTestSupport.h"
#include "qnTools.h"

namespace {

// Counts the commands that reached CountingHandler over the whole suite; tests only compare it
// before and after their own requests.
std::atomic<int> HandlerRuns{0};

// Answers every packet that passes with a success msg, so a Request waiting for "msg" receives it.
void CountingHandler(TDorvelClient&, TXMLPacket&, std::unique_ptr<TXMLPacket>& Reply) {
  ++HandlerRuns;
  Reply = TVidarcServer::CreateMsgPacket(true, "handled");
}

// A failed ASSERT here returns only from this helper; errors from the statement itself go
// unreported.
void Sql(const std::string& Statement, const TSqlParams& Params = {}) {
  auto Conn = TConnectionManager::GetConnection();
  ASSERT_TRUE(Conn) << TConnectionManager::LastConnectError();
  Conn->Execute(Statement, Params);
}

// Takes the ID from the USERS_ID_GEN sequence, stores the digest of Password rather than the text,
// and adds one USERROLES row per role. An empty Roles gives a user without any role.
int64_t CreateUser(const std::string& Login, const std::string& Password, const std::vector<int64_t>& Roles) {
  auto Conn = TConnectionManager::GetConnection();
  const int64_t ID = Conn->GetSequenceValue("USERS_ID_GEN");
  Conn->Execute("INSERT INTO USERS (ID, NAME, LOGIN, PASSWORD) VALUES (?, ?, ?, ?)",
                {std::to_string(ID), Login, Login, PasswordDigest(Password)});
  for (int64_t Role : Roles) {
    Conn->Execute("INSERT INTO USERROLES (USERID, ROLEID) VALUES (?, ?)",
                  {std::to_string(ID), std::to_string(Role)});
  }
  return ID;
}

// Takes the ID from ROLES_ID_GEN and writes each right through BoolText into its own column.
int64_t CreateRole(const std::string& Name, bool Admin, bool Delete, bool Trim, bool Sync) {
  auto Conn = TConnectionManager::GetConnection();
  const int64_t ID = Conn->GetSequenceValue("ROLES_ID_GEN");
  Conn->Execute(
      "INSERT INTO ROLES (ID, NAME, \"ADMIN\", \"DELETE\", \"TRIM\", SYNC) VALUES (?, ?, ?, ?, ?, ?)",
      {std::to_string(ID), Name, BoolText(Admin), BoolText(Delete), BoolText(Trim), BoolText(Sync)});
  return ID;
}

std::string Success(TXMLPacket& Reply) { return ElementText(Reply, "success"); }

}  // namespace

class VidarcServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The modules' own rules, in front of a handler that only counts, so that what passes is visible.
    Fixture = new TTestServer([](TVidarcServer& Server) {
      // Each of these commands must already have a module rule; registering it again with that
      // rule keeps the rights check and sends passing packets to CountingHandler.
      for (const char* Command : {"getusers", "updateuser", "deleteclipbyrec", "regenhash", "deletedb",
                                  "searchclips", "getincomingstatus", "updateeventtrack", "deleteclip"}) {
        const TCommandRule* Rule = Server.CommandRule(Command);
        ASSERT_NE(Rule, nullptr) << Command;
        Server.RegisterHandler(Command, *Rule, CountingHandler);
      }
    });
    ASSERT_TRUE(Fixture->Started());
    // Wrong-credential pauses are part of what is tested; keep them at their real length.
    DeleteOnlyRole = CreateRole("Deleters", false, true, false, false);
    // "nobody" has a correct password but no role at all.
    CreateUser("nobody", "pw1", {});
    CreateUser("deleter", "pw2", {DeleteOnlyRole});
  }
  static void TearDownTestSuite() {
    delete Fixture;
    Fixture = nullptr;
  }
  uint16_t Port() { return Fixture->Port(); }
  TVidarcServer& Server() { return Fixture->Server(); }

  static TTestServer* Fixture;
  static int64_t DeleteOnlyRole;
};

TTestServer* VidarcServerTest::Fixture = nullptr;
int64_t VidarcServerTest::DeleteOnlyRole = 0;

// Two connections show that the handshake UID is new for each connection. The element list is
// compared in full and in order, so adding or moving a serverinfo element fails this test.
TEST_F(VidarcServerTest, ServerInfoCarriesTheRecordAndAFreshHandshakeUID) {
  TTestClient A, B;
  ASSERT_TRUE(A.Connect(Port()));
  ASSERT_TRUE(B.Connect(Port()));
  TXMLUnicode& Xml = A.ServerInfo()->Data();
  Xml.SetRoot();
  std::vector<std::string> Names;
  for (int I = 0; I < Xml.Root()->Count(); ++I) Names.push_back(Xml.Root()->GetElement(I)->Name());
  EXPECT_EQ(Names, (std::vector<std::string>{"version", "protocolversion", "clipcount", "schemaversion",
                                             "name", "guid", "description", "location", "storagefolder",
                                             "serverport", "drecmode", "duprec", "enablehttp", "httpport",
                                             "httpsport", "usessl", "uid"}));
  EXPECT_EQ(ElementText(*A.ServerInfo(), "schemaversion"), "27");
  EXPECT_EQ(ElementText(*A.ServerInfo(), "protocolversion"), "1");
  // The storage folder is the fixture's data folder followed by "Storage/".
  EXPECT_EQ(ElementText(*A.ServerInfo(), "storagefolder"), Fixture->DataFolder() + "Storage/");
  EXPECT_TRUE(IsWellFormedGUID(A.UID(), true)) << A.UID();
  EXPECT_TRUE(IsWellFormedGUID(ElementText(*A.ServerInfo(), "guid"), true));
  EXPECT_NE(A.UID(), B.UID());
}

TEST_F(VidarcServerTest, APacketBeforeLoginClosesTheConnectionWithoutReply) {
  TTestClient Client;
  ASSERT_TRUE(Client.Connect(Port()));
  ASSERT_TRUE(Client.Send(TXMLClient::CreatePacket("getcliplist")));
  EXPECT_TRUE(Client.WaitClosed());
  // Next with a 200 ms wait returning null shows that nothing was queued before the close.
  EXPECT_EQ(Client.Next({}, 200), nullptr);
}

// The login names "admin", "ADMIN" and "Admin" all pass, so name lookup ignores case. Incoder and
// browser logins need no credentials and get no roles element. 15 is the mask of an account
// holding every right.
TEST_F(VidarcServerTest, EachClientTypeLogsIn) {
  struct TCase {
    std::string Type, Login, Password;
    std::string Roles;  // expected "roles" element; empty when the reply has none
  };
  for (const TCase& Case :
       {TCase{"incoder", "", "", ""}, TCase{"browser", "", "", ""}, TCase{"manager", "admin", "tulip", "15"},
        TCase{"sync", "ADMIN", "tulip", "15"}, TCase{"api", "Admin", "tulip", "15"}}) {
    SCOPED_TRACE(Case.Type);
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port()));
    auto Reply = Client.Login(Case.Type, Case.Login, Case.Password);
    ASSERT_TRUE(Reply);
    EXPECT_EQ(Reply->PacketSubType(), "login");
    EXPECT_EQ(Success(*Reply), "1");
    EXPECT_EQ(ElementText(*Reply, "roles"), Case.Roles);
  }
}

TEST_F(VidarcServerTest, WrongHandshakeAndWrongPasswordAnswerLateAndMayRetry) {
  TTestClient Client;
  ASSERT_TRUE(Client.Connect(Port()));
  // A GUID-shaped handshake answer that cannot match the UID the server sent.
  auto Bad = TXMLClient::CreatePacket("login", "0123456789ABCDEF0123456789ABCDEF");
  Bad->Data().WriteElement("type", "browser");
  auto Start = std::chrono::steady_clock::now();
  auto Reply = Client.Request(std::move(Bad), "msg", 6000);
  ASSERT_TRUE(Reply);
  // The suite keeps the real failure delay, so the reply may not come before about 2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(1900));
  EXPECT_EQ(Success(*Reply), "0");
  EXPECT_EQ(ElementText(*Reply, "message"), "Handshake failed.");
  // An empty subtype shows the refusal is a plain msg, not a login reply.
  EXPECT_EQ(Reply->PacketSubType(), "");

  Start = std::chrono::steady_clock::now();
  // A wrong password pauses just as long, and the connection stays open for the retry below.
  Reply = Client.Login("manager", "admin", "wrong", -1, 6000);
  ASSERT_TRUE(Reply);
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(1900));
  EXPECT_EQ(ElementText(*Reply, "message"), "Invalid password for login.");

  Reply = Client.Login("manager", "admin", "tulip");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Success(*Reply), "1");
}

// An empty login name and an unknown login name are told apart by their messages.
TEST_F(VidarcServerTest, CredentialFailuresNameTheirReason) {
  TTestClient Client;
  ASSERT_TRUE(Client.Connect(Port()));
  auto Reply = Client.Login("manager");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "message"), "Vidarc login field is empty.");
  Reply = Client.Login("api", "nosuchuser", "x");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(ElementText(*Reply, "message"), "Vidarc login does not exist.");
  // Still unvalidated: any other command ends the connection.
  ASSERT_TRUE(Client.Send(TXMLClient::CreatePacket("searchclips")));
  EXPECT_TRUE(Client.WaitClosed());
}

TEST_F(VidarcServerTest, RightsMaskAndRoleRules) {
  {  // no roles and no "roles" element: administration is asked for and refused, yet the login stands
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port()));
    // Without a rights argument the login asks for administration. "nobody" is refused with roles
    // "0", yet the searchclips below still reaches the handler.
    auto Reply = Client.Login("manager", "nobody", "pw1");
    ASSERT_TRUE(Reply);
    EXPECT_EQ(Success(*Reply), "0");
    EXPECT_EQ(ElementText(*Reply, "message"), "This account does not have the required admin rights.");
    EXPECT_EQ(ElementText(*Reply, "roles"), "0");
    const int Before = HandlerRuns;
    auto Answer = Client.Request(TXMLClient::CreatePacket("searchclips"), "msg");
    ASSERT_TRUE(Answer);
    EXPECT_EQ(HandlerRuns, Before + 1);
  }
  {  // asking for no rights passes for any correct password
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port()));
    // A rights mask of 0 asks for nothing, so any correct password is enough.
    auto Reply = Client.Login("manager", "nobody", "pw1", 0);
    ASSERT_TRUE(Reply);
    EXPECT_EQ(Success(*Reply), "1");
  }
  {  // asking for delete and trim with only delete: the trim message wins
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port()));
    // 2 | 4 is 6, asking for delete and trim. The deleter holds only 2, so trim is missing and
    // roles reports "2".
    auto Reply = Client.Login("manager", "deleter", "pw2", 2 | 4);
    ASSERT_TRUE(Reply);
    EXPECT_EQ(ElementText(*Reply, "message"), "This account does not have the required trim rights.");
    EXPECT_EQ(ElementText(*Reply, "roles"), "2");
  }
  {  // role 1 grants administration by its ID alone
    // Clearing every flag of role 1 leaves admin its only source of rights, which gives roles "1".
    Sql("UPDATE ROLES SET \"ADMIN\" = 0, \"DELETE\" = 0, \"TRIM\" = 0, SYNC = 0 WHERE ID = 1");
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port()));
    auto Reply = Client.Login("manager", "admin", "tulip");
    // The restore comes before ASSERT_TRUE so that a missing reply cannot leave role 1 stripped
    // for later tests.
    Sql("UPDATE ROLES SET \"ADMIN\" = 1, \"DELETE\" = 1, \"TRIM\" = 1, SYNC = 1 WHERE ID = 1");
    ASSERT_TRUE(Reply);
    EXPECT_EQ(Success(*Reply), "1");
    EXPECT_EQ(ElementText(*Reply, "roles"), "1");
  }
}

TEST_F(VidarcServerTest, AnUnknownLoginTypeGetsNoReplyAndStaysUnvalidated) {
  TTestClient Client;
  ASSERT_TRUE(Client.Connect(Port()));
  // "Browser" with a capital B is no known type, so type names are matched by case, unlike login
  // names. No reply comes within 700 ms.
  EXPECT_EQ(Client.Login("Browser", {}, {}, -1, 700), nullptr);
  ASSERT_TRUE(Client.Send(TXMLClient::CreatePacket("searchclips")));
  EXPECT_TRUE(Client.WaitClosed());
}

TEST_F(VidarcServerTest, UnknownCommandsAreIgnoredAndTheConnectionStays) {
  TTestClient Client;
  ASSERT_TRUE(Client.Connect(Port()));
  ASSERT_TRUE(Client.Login("browser"));
  // No reply within 500 ms, and the next request still gets its answer on the same connection.
  EXPECT_EQ(Client.Request(TXMLClient::CreatePacket("nosuchcommand"), {}, 500), nullptr);
  EXPECT_TRUE(Client.Request(TXMLClient::CreatePacket("searchclips"), "msg"));
}

TEST_F(VidarcServerTest, NotificationsReachOnlyBrowsersAndManagers) {
  TTestClient Browser, Manager, Incoder, Api, Unvalidated;
  for (TTestClient* Client : {&Browser, &Manager, &Incoder, &Api, &Unvalidated})
    ASSERT_TRUE(Client->Connect(Port()));
  ASSERT_TRUE(Browser.Login("browser"));
  ASSERT_TRUE(Manager.Login("manager", "admin", "tulip"));
  ASSERT_TRUE(Incoder.Login("incoder"));
  ASSERT_TRUE(Api.Login("api", "admin", "tulip"));

  // Three arguments give a change packet with exactly type, param1 and param2. Five arguments fill
  // param1 to param4.
  Server().NotifyClients("newclip", "{A}", "R1");
  Server().NotifyClients("newsclip", "{A}", "{B}", "R2", "News");
  for (TTestClient* Client : {&Browser, &Manager}) {
    auto First = Client->Next("change");
    ASSERT_TRUE(First);
    TXMLUnicode& Xml = First->Data();
    Xml.SetRoot();
    ASSERT_EQ(Xml.Root()->Count(), 3);
    EXPECT_EQ(ElementText(*First, "type"), "newclip");
    EXPECT_EQ(ElementText(*First, "param1"), "{A}");
    EXPECT_EQ(ElementText(*First, "param2"), "R1");
    auto Second = Client->Next("change");
    ASSERT_TRUE(Second);
    EXPECT_EQ(ElementText(*Second, "param3"), "R2");
    EXPECT_EQ(ElementText(*Second, "param4"), "News");
  }
  // Incoder, api and unvalidated connections receive neither notification within 300 ms.
  for (TTestClient* Client : {&Incoder, &Api, &Unvalidated}) EXPECT_EQ(Client->Next("change", 300), nullptr);
}

TEST_F(VidarcServerTest, TheRightsTableRefusesInTheFormEachSenderExpects) {
  TTestClient Incoder, Deleter, Admin;
  for (TTestClient* Client : {&Incoder, &Deleter, &Admin}) ASSERT_TRUE(Client->Connect(Port()));
  ASSERT_TRUE(Incoder.Login("incoder"));
  // The deleter logs in as api with mask 0, so the login passes without admin rights.
  ASSERT_TRUE(Deleter.Login("api", "deleter", "pw2", 0));
  ASSERT_TRUE(Admin.Login("manager", "admin", "tulip"));
  const int Before = HandlerRuns;

  auto Reply = Incoder.Request(TXMLClient::CreatePacket("getusers"));
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketType(), "msg");
  EXPECT_EQ(Success(*Reply), "0");
  EXPECT_EQ(ElementText(*Reply, "message"), "This account does not have the required admin rights.");

  Reply = Deleter.Request(TXMLClient::CreatePacket("updateuser"));
  ASSERT_TRUE(Reply);
  // updateuser refuses with an empty type and the message as subtype, unlike getusers above.
  EXPECT_EQ(Reply->PacketType(), "");
  EXPECT_EQ(Reply->PacketSubType(), "This account does not have the required admin rights.");

  Reply = Incoder.Request(TXMLClient::CreatePacket("deleteclipbyrec", "REC1"));
  ASSERT_TRUE(Reply);
  // deleteclipbyrec refuses as a "result" packet with subtype "0".
  EXPECT_EQ(Reply->PacketType(), "result");
  EXPECT_EQ(Reply->PacketSubType(), "0");

  auto Track = TXMLClient::CreatePacket("updateeventtrack");
  Track->Data().CreateElement("track", "");
  // The sync attribute on the track makes updateeventtrack ask for sync rights, which the deleter
  // lacks.
  Track->Data().AddAttrib("sync", true);
  Reply = Deleter.Request(std::move(Track));
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->PacketSubType(), "This account does not have the required sync rights.");

  Reply = Incoder.Request(TXMLClient::CreatePacket("getincomingstatus"));
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Success(*Reply), "0");

  // Commands without an answer are dropped silently.
  EXPECT_EQ(Incoder.Request(TXMLClient::CreatePacket("regenhash"), {}, 300), nullptr);
  EXPECT_EQ(Deleter.Request(TXMLClient::CreatePacket("deletedb"), {}, 300), nullptr);
  EXPECT_EQ(Incoder.Request(TXMLClient::CreatePacket("deleteclip"), {}, 300), nullptr);
  // None of the refused commands reached CountingHandler.
  EXPECT_EQ(HandlerRuns, Before);

  // The same commands pass with the rights, and delete alone suffices for deleting.
  EXPECT_TRUE(Deleter.Request(TXMLClient::CreatePacket("deleteclipbyrec", "REC1"), "msg"));
  EXPECT_TRUE(Deleter.Request(TXMLClient::CreatePacket("regenhash"), "msg"));
  for (const char* Command : {"getusers", "updateuser", "deletedb", "updateeventtrack"}) {
    EXPECT_TRUE(Admin.Request(TXMLClient::CreatePacket(Command), "msg")) << Command;
  }
  // Six runs: the deleter's two commands and the admin's four.
  EXPECT_EQ(HandlerRuns, Before + 6);
  // A refusal leaves the connection open.
  EXPECT_TRUE(Incoder.Request(TXMLClient::CreatePacket("searchclips"), "msg"));
}

TEST_F(VidarcServerTest, WithoutConfigRowOneNoServerInfoIsSent) {
  // Moving row 1 to ID 2 leaves the server without its config row.
  Sql("UPDATE CONFIG SET ID = 2 WHERE ID = 1");
  TTestClient Client;
  // ConnectOnly connects without waiting for serverinfo, so Next can show that none arrives.
  ASSERT_TRUE(Client.ConnectOnly(Port()));
  auto Packet = Client.Next("serverinfo", 700);
  EXPECT_EQ(Packet, nullptr);
  // Without a UID the answer the server would expect is the same for everybody: no login may pass.
  auto Reply = Client.Login("incoder");
  // Restored before the assertions so that a failure cannot leave the config row moved for later
  // tests.
  Sql("UPDATE CONFIG SET ID = 1 WHERE ID = 2");
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Success(*Reply), "0");
  EXPECT_EQ(ElementText(*Reply, "message"), "Handshake failed.");
}
