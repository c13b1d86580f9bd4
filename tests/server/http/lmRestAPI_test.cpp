// The REST interface as web clients meet it: every URI under /vidarc/, the XML envelope, the error answers,
// API-key rights, the GetClips limits, thumbnail and proxy downloads with ranges, and the cross-origin
// headers. Every test runs over HTTP and over HTTPS against one in-process server with a real catalogue; the
// listener is switched between the schemes with "updatesvrinfo".
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lmAdminSupport.h"
#include "lmHttpInterface.h"
#include "lmHttpTestSupport.h"
#include "lmSearchSupport.h"
#include "lmServerTestSupport.h"
#include "qnXMLUnicode.h"

using namespace httptest;

namespace {

// A clip GUID whose first character is First, so that the storage sub-folder it lands in is known.
std::string GUIDStartingWith(char First) { return First + NewCatalogueGUID().substr(1); }

// Each character goes through unsigned char first, because toupper and tolower take only values in
// unsigned char's range or EOF.
std::string Upper(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return std::toupper(C); });
  return Text;
}

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return std::tolower(C); });
  return Text;
}

// Bytes that differ at every offset, so that a range taken from the wrong place cannot compare equal.
std::string PatternBytes(size_t Size, unsigned Seed) {
  std::string Bytes(Size, '\0');
  // The seed is spread by a multiplication; each step then advances X by a linear congruential
  // step and keeps its top eight bits as the byte. The same Seed always gives the same bytes, and
  // the seeds 1 and 2 give the thumbnail and the proxy their own contents.
  uint32_t X = Seed * 2654435761u + 1;
  for (size_t I = 0; I < Size; ++I) {
    X = X * 1664525u + 1013904223u;
    Bytes[I] = static_cast<char>(X >> 24);
  }
  return Bytes;
}

bool WriteFile(const std::string& FileName, const std::string& Bytes) {
  // Makes the missing folders, such as Thumbnails/3/, first; this overload throws filesystem_error
  // where it cannot.
  std::filesystem::create_directories(std::filesystem::path(FileName).parent_path());
  return WriteWholeFile(FileName, Bytes);
}

// The answer body parsed whole, so that the envelope's "result" is the root.
struct TXmlAnswer {
  // Held by pointer so that moving the answer out of ParseBody leaves the document, and the
  // element pointers taken from it, where they are.
  std::unique_ptr<TXMLUnicode> Doc = std::make_unique<TXMLUnicode>();
  // The document the method built: the envelope's only child.
  TXMLElement* Root() const {
    TXMLElement* Result = Doc->Root();
    // This is null when there is no root or when the root holds anything other than exactly one
    // element, so callers check it before use.
    return Result != nullptr && Result->Count() == 1 ? Result->GetElement(0) : nullptr;
  }
};

TXmlAnswer ParseBody(const std::string& Body) {
  TXmlAnswer Answer;
  // Whether the text parsed is not checked here; callers find out through Root() or the lookups
  // they make.
  Answer.Doc->LoadFromString(Body);
  return Answer;
}

std::vector<TXMLElement*> Children(TXMLElement* Parent, const std::string& Name) {
  std::vector<TXMLElement*> Found;
  // A null parent, such as a missing Root(), yields an empty list instead of a crash, so the
  // comparison that follows fails and shows its values.
  if (Parent == nullptr) return Found;
  for (TXMLElement* E : Parent->Elements())
    if (E->Name() == Name) Found.push_back(E);
  return Found;
}

std::string ChildText(TXMLElement* Parent, const std::string& Name) {
  TXMLElement* Child = Parent != nullptr ? Parent->ByName(Name) : nullptr;
  // "(missing)" differs from every text expected here, the empty one included, so an absent
  // element never passes a check.
  return Child != nullptr ? Child->Text().Value() : "(missing)";
}

std::string AttribText(TXMLElement* Element, const std::string& Name) {
  return Element != nullptr && Element->AttribExists(Name) ? Element->Attrib(Name).Value() : "(missing)";
}

// Headers every answer carries, whatever its kind: any origin may read it, never with credentials.
testing::AssertionResult HasCrossOriginHeaders(const httplib::Response& R) {
  // The value must be exactly "*"; echoing the request's Origin would fail too.
  if (R.get_header_value("Access-Control-Allow-Origin") != "*")
    return testing::AssertionFailure() << "Access-Control-Allow-Origin is \""
                                       << R.get_header_value("Access-Control-Allow-Origin") << "\"";
  // Any value fails; only the header's absence passes.
  if (R.has_header("Access-Control-Allow-Credentials"))
    return testing::AssertionFailure() << "Access-Control-Allow-Credentials is sent";
  return testing::AssertionSuccess();
}

// Status, content type, the envelope and the cross-origin headers of an XML answer.
testing::AssertionResult IsXmlAnswer(const httplib::Result& R, int Status) {
  // A false result means no HTTP answer at all, for instance a refused TLS handshake; the client's
  // error is named.
  if (!R) return testing::AssertionFailure() << "no answer: " << httplib::to_string(R.error());
  if (R->status != Status)
    return testing::AssertionFailure() << "status " << R->status << ", body: " << R->body.substr(0, 300);
  if (R->get_header_value("Content-Type") != XmlContentType)
    return testing::AssertionFailure() << "Content-Type \"" << R->get_header_value("Content-Type") << "\"";
  const std::string Head = "<result>\r\n", Tail = "\r\n</result>";
  // The envelope is checked byte for byte, line breaks included; the size test comes first so that
  // the tail offset cannot wrap. Example: a 20-byte body is shorter than the 10 + 11 bytes of head
  // and tail, and fails here.
  if (R->body.size() < Head.size() + Tail.size() || R->body.compare(0, Head.size(), Head) != 0 ||
      R->body.compare(R->body.size() - Tail.size(), Tail.size(), Tail) != 0)
    return testing::AssertionFailure() << "not in the envelope: " << R->body.substr(0, 300);
  if (R->body.find("<?xml") != std::string::npos)
    return testing::AssertionFailure() << "has an XML declaration";
  return HasCrossOriginHeaders(*R);
}

// The error answer's "errorText", after checking it is a 400 XML answer whose "errorCode" is 400.
std::string ErrorText(const httplib::Result& R) {
  // Every mismatch comes back as a text in parentheses, which no expected error text equals, so
  // the caller's EXPECT_EQ fails and prints the reason.
  const testing::AssertionResult Xml = IsXmlAnswer(R, 400);
  if (!Xml) return std::string("(not an error answer: ") + Xml.message() + ")";
  TXmlAnswer Answer = ParseBody(R->body);
  TXMLElement* Code = Answer.Doc->Root()->Find("errorCode", true);
  TXMLElement* Text = Answer.Doc->Root()->Find("errorText", true);
  if (Code == nullptr || Text == nullptr) return "(no errorCode/errorText: " + R->body + ")";
  // The code inside the document must repeat the HTTP status 400.
  if (Code->Text().Value() != "400") return "(errorCode " + Code->Text().Value() + ")";
  return Text->Text().Value();
}

}  // namespace

// The parameter is the scheme, true for HTTPS. Both instantiations share the static server,
// catalogue and keys; only Client belongs to a single test.
class RestAPITest : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    CertDir = new TTempDir;
    CertFile = CertDir->File("cert.pem");
    // Written into the temporary folder, which lives until TearDownTestSuite, so the files stay
    // readable while the server runs.
    ASSERT_TRUE(MakeSelfSignedCertificate(CertFile, CertDir->File("key.pem")));
    Fixture = new TTestServer(
        [](TVidarcServer&) { ASSERT_TRUE(WriteCertificateSettings(CertFile, CertDir->File("key.pem"))); });
    ASSERT_TRUE(Fixture->Started());
    Admin = ConnectAs(Fixture->Port()).release();
    ASSERT_NE(Admin, nullptr);
    // Concatenated directly with "Thumbnails/" and "Proxies/" below, with no separator added.
    Storage = Server().StorageFolder();
    ASSERT_FALSE(Storage.empty());

    // Gone, whose last field is true, is the clip the error test expects to be already marked as
    // deleted. The two filter clips differ in project, date and duration, so each GetClips
    // criterion below picks one of them.
    Alpha = AddTestClip({"rest alpha", "REST-1"});
    AlphaPart = AddTestSubclip(Alpha, "rest alpha part", "REST-SUB");
    Projected = AddTestClip({"rest projected", "REST-P", "NewsDesk"});
    Gone = AddTestClip({"rest gone", "", "", "2024-01-10 12:00:00", 10, 2, true});
    AddTestClip({"filter one", "FLT-1", "FilterDesk", "2023-03-01 10:00:00", 5});
    AddTestClip({"filter two", "FLT-2", "", "2024-06-01 10:00:00", 50});
    // More clips than one answer may hold, in one statement: a row at a time would cost seconds.
    ExecSql(
        "EXECUTE BLOCK AS DECLARE I INTEGER = 0; DECLARE CID BIGINT; DECLARE G VARCHAR(36); BEGIN "
        "WHILE (I < " +
        std::to_string(BulkClips) +
        ") DO BEGIN CID = GEN_ID(CLIPS_ID_GEN, 1); G = UUID_TO_CHAR(GEN_UUID()); "
        "INSERT INTO CLIPS (ID, GUID, SOURCEID, FILENAME, FILESIZE, DURATION, WIDTH, HEIGHT, FRAMERATE, "
        "BITDEPTH, AUDIOCH, ADDED, FILEEXT, PROJECTID, DELETED) VALUES (:CID, :G, 0, 'bulk ' || :I, 1000, "
        "250, 720, 576, 25, 32, 2, '2024-01-10 12:00:00', 'avi', 0, 0); "
        "INSERT INTO SUBCLIPS (ID, CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT, SADDED, DURSECS, "
        "RECID, SDELETED) VALUES (GEN_ID(SUBCLIPS_ID_GEN, 1), :CID, :G, :G, 'bulk ' || :I, 0, 249, "
        "'2024-01-10 12:00:00', 10, NULL, 0); I = I + 1; END END");

    // Each role carries exactly one flag, so a key's rights come only from the roles given to its
    // user below.
    const int64_t DeleteRole = Role("REST delete", "delete");
    const int64_t TrimRole = Role("REST trim", "trim");
    const int64_t AdminRole = Role("REST admin", "admin");
    KeyDelete = User("restdelete", {DeleteRole});
    KeyTrim = User("resttrim", {TrimRole});
    KeyAdmin = User("restadmin", {AdminRole});
    KeyBoth = User("restboth", {DeleteRole, TrimRole});
    KeyNone = User("restnone", {});
    // A key that is there but blank must never stand for anybody, however many rights its user has.
    User("restblank", {DeleteRole, TrimRole, AdminRole});
    // The key is blanked with SQL after the user exists; the ASSERT_EQ then proves the column
    // holds a value rather than NULL, so the empty string really is stored.
    CatalogueExec("UPDATE USERS SET APIKEY = ? WHERE LOGIN = ?", {"", "restblank"});
    ASSERT_EQ(
        CatalogueNumber("SELECT COUNT(*) FROM USERS WHERE LOGIN = ? AND APIKEY IS NOT NULL", {"restblank"}),
        1);

    // The thumbnail and the proxy are written where the tests expect the server to look: in a
    // sub-folder named by the GUID's first character.
    ThumbGUID = GUIDStartingWith('3');
    ThumbBytes = "\x89PNG\r\n\x1a\n" + PatternBytes(3000, 1);
    ASSERT_TRUE(WriteFile(Storage + "Thumbnails/3/" + ThumbGUID + ".thumb", ThumbBytes));
    ProxyGUID = GUIDStartingWith('C');
    // ProxySize bytes, the length the range test checks Content-Range against.
    ProxyBytes = PatternBytes(ProxySize, 2);
    // The proxy lands in Proxies/C/. Below, for "../../secret" the first character '.' is the
    // sub-folder, hence the "./": Storage + "Thumbnails/./../../secret.thumb" normalises to
    // secret.thumb in the folder above Storage, and likewise for the proxy.
    ASSERT_TRUE(WriteFile(Storage + "Proxies/C/" + ProxyGUID + ".webm", ProxyBytes));
    // Where a "guid" of "../../secret" would lead from either media folder.
    for (const char* File : {"Thumbnails/./../../secret.thumb", "Proxies/./../../secret.webm"})
      ASSERT_TRUE(WriteFile(std::filesystem::path(Storage + File).lexically_normal(), Secret));
  }
  static void TearDownTestSuite() {
    // The connection goes before the server, and the certificate folder goes last, since the
    // server's settings name the files in it.
    delete Admin;
    Admin = nullptr;
    delete Fixture;
    Fixture = nullptr;
    delete CertDir;
    CertDir = nullptr;
  }
  void SetUp() override {
    // The fixture is null after a failed SetUpTestSuite; this check turns every later test into
    // one clear failure.
    ASSERT_TRUE(Fixture != nullptr && Fixture->Started() && Admin != nullptr);
    THttpInterface& H = Http(Server());
    // A server that would not switch once will not for the next test either: fail at once instead of
    // waiting out the time limit again.
    ASSERT_FALSE(Unswitchable) << "\"updatesvrinfo\" did not switch the interface before";
    // Only a change of scheme restarts the listener, and consecutive tests of one scheme reuse it;
    // with port 0, each restart may choose another port.
    if (!H.Running() || H.SSL() != GetParam()) {
      Unswitchable = !ApplyHttpMode(*Admin, Server(), {.Enable = true, .SSL = GetParam()});
      ASSERT_FALSE(Unswitchable) << "\"updatesvrinfo\" did not start the interface with SSL " << GetParam();
    }
    // Made after the switch so that it aims at the port now in use.
    Client = NewClient();
  }

  static TVidarcServer& Server() { return Fixture->Server(); }
  static std::unique_ptr<httplib::Client> NewClient() {
    // The self-signed certificate is its own issuer, so it serves as the CA file; WebClient
    // ignores it over HTTP.
    return WebClient(GetParam(), Http(Server()).Port(), CertFile);
  }

  static int64_t Role(const std::string& Name, const std::string& Flag) {
    // The Result of "updateuserrole" with id 0, expected above 0, is used as the new role's ID;
    // EXPECT_GT is used because ASSERT macros only compile in functions returning void.
    const TCommandResult R =
        SendAndParseResult(*Admin, MakePacket("updateuserrole", {{"id", "0"}, {"name", Name}, {Flag, "1"}}));
    EXPECT_GT(R.Result, 0) << R.Failure;
    return R.Result;
  }
  // A user holding Roles; returns the user's API key (upper case, so that a lower-case copy differs).
  static std::string User(const std::string& Login, const std::vector<int64_t>& Roles) {
    const std::string Key = Upper(NewCatalogueGUID());
    auto Packet = MakePacket("updateuser", {{"id", "0"}, {"name", Login}, {"login", Login}, {"apikey", Key}});
    // A "roles" element with one "id" child per role; it stays empty for a user without roles.
    Packet->Data().CreateElement("roles");
    for (int64_t R : Roles) Packet->Data().WriteElement("id", R);
    Packet->Data().CloseElement();
    const TCommandResult R = SendAndParseResult(*Admin, std::move(Packet));
    EXPECT_GT(R.Result, 0) << R.Failure;
    return Key;
  }

  httplib::Result Send(const std::string& Method, const std::string& Path, httplib::Headers Headers = {}) {
    // Built by hand so that any method name, including OPTIONS and HEAD, can be sent; every
    // request carries an Origin header, as a browser on another site would send.
    httplib::Request Request;
    Request.method = Method;
    Request.path = Path;
    Request.headers = std::move(Headers);
    Request.headers.emplace("Origin", "https://newsroom.example");
    return Client->send(Request);
  }

  // 20 more than the cap of 500. SetUpTestSuite inserts this many clips, named "bulk 0" to "bulk
  // 519", each with one subclip of the same name and GUID, so startindex 515 leaves 5.
  static constexpr int BulkClips = 520;
  static constexpr size_t ProxySize = 100000;
  static inline const std::string Secret = "not for the web";

  static TTestServer* Fixture;
  static inline bool Unswitchable = false;
  static TTempDir* CertDir;
  static std::string CertFile;
  static TTestClient* Admin;
  static std::string Storage;
  static TTestClipIDs Alpha, Projected, Gone;
  static std::string AlphaPart;
  static std::string KeyDelete, KeyTrim, KeyAdmin, KeyBoth, KeyNone;
  static std::string ThumbGUID, ThumbBytes, ProxyGUID, ProxyBytes;
  std::unique_ptr<httplib::Client> Client;
};

TTestServer* RestAPITest::Fixture = nullptr;
TTempDir* RestAPITest::CertDir = nullptr;
std::string RestAPITest::CertFile;
TTestClient* RestAPITest::Admin = nullptr;
std::string RestAPITest::Storage;
TTestClipIDs RestAPITest::Alpha, RestAPITest::Projected, RestAPITest::Gone;
std::string RestAPITest::AlphaPart;
std::string RestAPITest::KeyDelete, RestAPITest::KeyTrim, RestAPITest::KeyAdmin, RestAPITest::KeyBoth,
    RestAPITest::KeyNone;
std::string RestAPITest::ThumbGUID, RestAPITest::ThumbBytes, RestAPITest::ProxyGUID, RestAPITest::ProxyBytes;

INSTANTIATE_TEST_SUITE_P(Schemes, RestAPITest, testing::Bool(), [](const testing::TestParamInfo<bool>& Info) {
  // Test names end in HTTP or HTTPS instead of 0 or 1.
  return Info.param ? "HTTPS" : "HTTP";
});

TEST_P(RestAPITest, EveryReadingMethodAnswersItsDocumentInTheEnvelope) {
  struct TCase {
    std::string Path;
    std::string Root;
    std::function<void(TXMLElement*)> Check;
  };
  // Builds a check that the document holds exactly one clip, with this GUID and name.
  auto IsClip = [](const TTestClipIDs& Clip, const std::string& Name) {
    return [=](TXMLElement* Root) {
      const std::vector<TXMLElement*> Clips = Children(Root, "clip");
      ASSERT_EQ(Clips.size(), 1u);
      EXPECT_EQ(AttribText(Clips[0], "guid"), Clip.GUID);
      EXPECT_EQ(ChildText(Clips[0], "name"), Name);
    };
  };
  const std::vector<TCase> Cases = {
      {"/vidarc/ServerInfo", "serverinfo",
       [](TXMLElement* Root) {
         EXPECT_EQ(ChildText(Root, "storagefolder"), Storage);
         EXPECT_EQ(ChildText(Root, "name"), "HTTP test");
         // Only the leading "v" of the version is checked.
         EXPECT_EQ(ChildText(Root, "version").substr(0, 1), "v");
       }},
      {"/vidarc/Clip?guid=" + Alpha.GUID, "clip", IsClip(Alpha, "rest alpha")},
      {"/vidarc/Clip?recallid=REST-1", "clip", IsClip(Alpha, "rest alpha")},
      {"/vidarc/Clip?recallid=REST-P&project=NewsDesk", "clip", IsClip(Projected, "rest projected")},
      // Both given: the recall ID decides.
      {"/vidarc/Clip?recallid=REST-P&guid=" + Alpha.GUID, "clip", IsClip(Projected, "rest projected")},
      {"/vidarc/Clip?guid=" + NewCatalogueGUID(), "clip",
       [](TXMLElement* Root) {
         // An unknown GUID is not an error: the answer is 200 with a "notfound" element and no
         // clip.
         EXPECT_NE(Root->ByName("notfound"), nullptr);
         EXPECT_TRUE(Children(Root, "clip").empty());
       }},
      {"/vidarc/Clip?recallid=NO-SUCH-ID", "clip",
       [](TXMLElement* Root) { EXPECT_NE(Root->ByName("notfound"), nullptr); }},
      {"/vidarc/GetClips?name=rest%20alpha", "clip", IsClip(Alpha, "rest alpha")},
      {"/vidarc/GetProjectList", "projectlist",
       [](TXMLElement* Root) {
         std::vector<std::string> Names;
         for (TXMLElement* P : Children(Root, "p")) Names.push_back(AttribText(P, "name"));
         EXPECT_NE(std::find(Names.begin(), Names.end(), "NewsDesk"), Names.end());
         EXPECT_NE(std::find(Names.begin(), Names.end(), "FilterDesk"), Names.end());
       }},
      {"/vidarc/GetSubClips?cid=" + std::to_string(Alpha.ID), "subclips",
       [](TXMLElement* Root) {
         // Alpha's subclip list holds only the subclip added with AddTestSubclip.
         const std::vector<TXMLElement*> Subclips = Children(Root, "clip");
         ASSERT_EQ(Subclips.size(), 1u);
         EXPECT_EQ(AttribText(Subclips[0], "guid"), AlphaPart);
         EXPECT_EQ(ChildText(Subclips[0], "name"), "rest alpha part");
       }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Path);
    const httplib::Result R = Send("GET", Case.Path);
    // An ASSERT inside the loop ends the whole test at the first failing case; the trace names
    // that case's path.
    ASSERT_TRUE(IsXmlAnswer(R, 200));
    TXmlAnswer Answer = ParseBody(R->body);
    ASSERT_NE(Answer.Root(), nullptr) << R->body;
    EXPECT_EQ(Answer.Root()->Name(), Case.Root);
    // The check's own ASSERTs return only from the lambda, so the next case still runs.
    Case.Check(Answer.Root());
  }
}

TEST_P(RestAPITest, RequestErrorsAre400DocumentsWithTheirText) {
  struct TCase {
    std::string Method;
    std::string Path;
    httplib::Headers Headers;
    std::string Text;
  };
  // A key with delete rights, so that these cases reach the check they are about instead of
  // stopping at the key.
  const httplib::Headers DeleteKey{{"x-api-key", KeyDelete}};
  const std::vector<TCase> Cases = {
      {"POST", "/vidarc/ServerInfo", {}, "POST is not supported."},
      {"POST", "/vidarc/Clip?guid=" + Alpha.GUID, {}, "POST is not supported."},
      {"PUT", "/vidarc/GetClips", {}, "PUT is not supported."},
      {"OPTIONS", "/vidarc/ServerInfo", {}, "OPTIONS is not supported."},
      {"DELETE", "/vidarc/GetProjectList", DeleteKey, "DELETE is not supported."},
      {"DELETE", "/vidarc/Thumbnail?guid=" + ThumbGUID, DeleteKey, "DELETE is not supported."},
      {"GET", "/vidarc/GetSubClips", {}, "Input parameter: cid missing."},
      {"GET", "/vidarc/GetSubClips?cid=", {}, "Invalid clip id"},
      {"GET", "/vidarc/Clip", {}, "Must specify either recallid or guid to retrieve clip"},
      {"GET", "/vidarc/Clip?project=NewsDesk", {}, "Must specify either recallid or guid to retrieve clip"},
      {"DELETE", "/vidarc/Clip", DeleteKey, "Must specify either recallid or guid to retrieve clip"},
      // The key is checked before the way the clip is named.
      {"DELETE", "/vidarc/Clip?recallid=REST-1", {}, "x-api-key header has not been specified."},
      {"DELETE", "/vidarc/Clip?recallid=REST-1", DeleteKey,
       "Delete clip does not support using recallid, must provide clip guid"},
      {"DELETE", "/vidarc/Clip?recallid=REST-1&guid=" + Gone.GUID, DeleteKey,
       "Delete clip does not support using recallid, must provide clip guid"},
      {"DELETE", "/vidarc/Clip?guid=" + Gone.GUID, DeleteKey, "Failed: Clip is already marked as deleted."},
      {"GET", "/vidarc/Thumbnail", {}, "Input parameter: guid missing."},
      {"GET", "/vidarc/Thumbnail?guid=", {}, "Invalid clip guid"},
      {"GET", "/vidarc/ClipProxy", {}, "Input parameter: guid missing."},
      {"GET", "/vidarc/ClipProxy?guid=", {}, "Invalid clip guid"},
      // Parameters are checked before the key is asked for, the first missing one named.
      {"GET", "/vidarc/RemoveRecallId", {}, "Input parameter: id missing."},
      {"GET", "/vidarc/RemoveRecallId?id=1&guid=" + Alpha.GUID, {}, "Input parameter: cid missing."},
      {"GET", "/vidarc/RemoveRecallId?id=1&cid=1", {}, "Input parameter: guid missing."},
      {"GET", "/vidarc/RemoveRecallId?id=&cid=1&guid=" + Alpha.GUID, {}, "Requires valid id, cid and guid"},
      {"GET", "/vidarc/RemoveRecallId?id=1&cid=&guid=" + Alpha.GUID, {}, "Requires valid id, cid and guid"},
      {"GET", "/vidarc/RemoveRecallId?id=1&cid=1&guid=", {}, "Requires valid id, cid and guid"},
      {"POST",
       "/vidarc/RemoveRecallId?id=1&cid=1&guid=" + Alpha.GUID,
       {{"x-api-key", KeyTrim}},
       "POST is not supported."},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Method + " " + Case.Path);
    EXPECT_EQ(ErrorText(Send(Case.Method, Case.Path, Case.Headers)), Case.Text);
  }
  const std::string Unknown = NewCatalogueGUID();
  // The text names the GUID that was asked for.
  EXPECT_EQ(ErrorText(Send("DELETE", "/vidarc/Clip?guid=" + Unknown, DeleteKey)),
            "Failed: Clip " + Unknown + " not found.");
  // HEAD is not among the methods of any URI; its answer has no body to hold a text.
  const httplib::Result Head = Send("HEAD", "/vidarc/ServerInfo");
  ASSERT_TRUE(Head);
  EXPECT_EQ(Head->status, 400);
  // A browser's question before a page deletes with a key is answered, without credentials.
  const httplib::Result Preflight = Send(
      "OPTIONS", "/vidarc/Clip?guid=" + Alpha.GUID,
      {{"Access-Control-Request-Method", "DELETE"}, {"Access-Control-Request-Headers", "x-api-key"}});
  ASSERT_TRUE(Preflight);
  EXPECT_EQ(Preflight->status, 204);
  EXPECT_EQ(Preflight->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(Preflight->get_header_value("Access-Control-Allow-Methods").find("DELETE"), std::string::npos);
  // Exactly the one header asked for, not a list.
  EXPECT_EQ(Preflight->get_header_value("Access-Control-Allow-Headers"), "x-api-key");
  EXPECT_FALSE(Preflight->has_header("Access-Control-Allow-Credentials"));
  // None of the refusals above changed anything.
  EXPECT_EQ(CatalogueNumber("SELECT DELETED FROM CLIPS WHERE ID = ?", {std::to_string(Alpha.ID)}), 0);
  // REST-1 survives the DELETE cases that named the clip by recall ID with a valid key.
  EXPECT_EQ(QueryValue("SELECT RECID FROM SUBCLIPS WHERE ID = ?", {std::to_string(Alpha.SubclipID)}),
            "REST-1");
}

// Deleting a clip needs a key whose user's roles carry the delete flag, removing a recall ID one with the
// trim flag; no other flag stands in, the key is matched without regard to case, and only the header counts.
TEST_P(RestAPITest, ApiKeysNeedTheirRightToDeleteOrRemoveRecallIds) {
  enum TAction { aDelete, aRemoveRecallId };
  struct TCase {
    std::string Label;
    TAction Action;
    std::optional<std::string> Key;  // the x-api-key header; none when empty
    std::string Text;                // the error; empty: the request succeeds
    bool KeyInQuery = false;
  };
  const std::string NoHeader = "x-api-key header has not been specified.";
  const std::string NoDelete = "API Key does not have delete rights";
  const std::string NoTrim = "API Key does not have trim rights";
  const std::vector<TCase> Cases = {
      {"delete without header", aDelete, std::nullopt, NoHeader},
      {"delete with the key in the query only", aDelete, std::nullopt, NoHeader, true},
      {"delete with an unknown key", aDelete, Upper(NewCatalogueGUID()), NoDelete},
      {"delete with a user without roles", aDelete, KeyNone, NoDelete},
      {"delete with the administration flag", aDelete, KeyAdmin, NoDelete},
      {"delete with the trim flag", aDelete, KeyTrim, NoDelete},
      {"delete with the delete flag", aDelete, KeyDelete, ""},
      {"delete with the key in lower case", aDelete, Lower(KeyDelete), ""},
      {"delete with delete and trim from two roles", aDelete, KeyBoth, ""},
      {"remove without header", aRemoveRecallId, std::nullopt, NoHeader},
      {"remove with the key in the query only", aRemoveRecallId, std::nullopt, NoHeader, true},
      {"remove with an unknown key", aRemoveRecallId, Upper(NewCatalogueGUID()), NoTrim},
      {"remove with the delete flag", aRemoveRecallId, KeyDelete, NoTrim},
      {"remove with the administration flag", aRemoveRecallId, KeyAdmin, NoTrim},
      {"remove with the trim flag", aRemoveRecallId, KeyTrim, ""},
      {"remove with the key in lower case", aRemoveRecallId, Lower(KeyTrim), ""},
      {"remove with delete and trim from two roles", aRemoveRecallId, KeyBoth, ""},
  };
  int N = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    // A recall ID unique to the scheme and the case, e.g. "KEY-1-7" for the seventh case over
    // HTTPS, since clips made in the other scheme's run stay in the shared catalogue.
    const std::string RecallID = "KEY-" + std::to_string(GetParam()) + "-" + std::to_string(++N);
    // A fresh clip for each case, so a successful delete or removal cannot change what a later
    // case sees.
    const TTestClipIDs Clip = AddTestClip({"key case", RecallID});
    std::string Path = Case.Action == aDelete
                           ? "/vidarc/Clip?guid=" + Clip.GUID
                           : "/vidarc/RemoveRecallId?id=" + std::to_string(Clip.SubclipID) +
                                 "&cid=" + std::to_string(Clip.ID) + "&guid=" + Clip.GUID;
    // KeyBoth has both rights, yet these cases expect the missing-header error, so the keys in the
    // query must be ignored.
    if (Case.KeyInQuery) Path += "&x-api-key=" + KeyBoth + "&apikey=" + KeyBoth;
    httplib::Headers Headers;
    if (Case.Key) Headers.emplace("x-api-key", *Case.Key);
    // Deleting is a DELETE on /vidarc/Clip; removing a recall ID is a GET on
    // /vidarc/RemoveRecallId.
    const httplib::Result R = Send(Case.Action == aDelete ? "DELETE" : "GET", Path, std::move(Headers));
    if (!Case.Text.empty()) {
      EXPECT_EQ(ErrorText(R), Case.Text);
    } else if (Case.Action == aDelete) {
      // A successful delete's body is not inspected, only its status and cross-origin headers.
      ASSERT_TRUE(R);
      EXPECT_EQ(R->status, 200) << R->body;
      EXPECT_TRUE(HasCrossOriginHeaders(*R));
    } else {
      ASSERT_TRUE(IsXmlAnswer(R, 200));
      TXmlAnswer Answer = ParseBody(R->body);
      ASSERT_NE(Answer.Root(), nullptr) << R->body;
      EXPECT_EQ(Answer.Root()->Name(), "removerecallidresponse");
      EXPECT_EQ(ChildText(Answer.Root(), "message"), "API request to remove recallid processed");
    }
    // Example: "remove with the trim flag" is done, so DELETED stays 0 and RECID is empty; every
    // refused case leaves DELETED at 0 and RECID as made.
    const bool Done = Case.Text.empty();
    EXPECT_EQ(CatalogueNumber("SELECT DELETED FROM CLIPS WHERE ID = ?", {std::to_string(Clip.ID)}),
              Done && Case.Action == aDelete ? 1 : 0);
    // A deleted clip gives up its recall IDs as well.
    EXPECT_EQ(QueryValue("SELECT RECID FROM SUBCLIPS WHERE ID = ?", {std::to_string(Clip.SubclipID)}),
              Done ? "" : RecallID);
  }
}

// An empty key is no key, even though a user's stored key is blank and that user may do everything.
TEST_P(RestAPITest, AnEmptyApiKeyNeverMatches) {
  // The empty key and a key of three spaces.
  for (const std::string& Key : {std::string(), std::string("   ")}) {
    SCOPED_TRACE("key \"" + Key + "\"");
    // Both rounds use this recall ID, which is why each round ends by setting the subclip's RECID
    // to NULL.
    const TTestClipIDs Clip = AddTestClip({"blank key case", "BLANK-" + std::to_string(GetParam())});
    for (const std::string& Path :
         {"/vidarc/Clip?guid=" + Clip.GUID, "/vidarc/RemoveRecallId?id=" + std::to_string(Clip.SubclipID) +
                                                "&cid=" + std::to_string(Clip.ID) + "&guid=" + Clip.GUID}) {
      SCOPED_TRACE(Path);
      // DELETE for the clip path, GET for the RemoveRecallId path.
      const httplib::Result R =
          Send(Path.find("/Clip?") != std::string::npos ? "DELETE" : "GET", Path, {{"x-api-key", Key}});
      ASSERT_TRUE(R);
      EXPECT_EQ(R->status, 400);
      // The web server itself may turn away a header without a value before the interface sees it.
      if (!R->body.empty()) {
        EXPECT_EQ(ErrorText(R), "x-api-key header has not been specified.");
      }
    }
    // Neither request changed the clip: it is not deleted and keeps its recall ID.
    EXPECT_EQ(CatalogueNumber("SELECT DELETED FROM CLIPS WHERE ID = ?", {std::to_string(Clip.ID)}), 0);
    EXPECT_NE(QueryValue("SELECT RECID FROM SUBCLIPS WHERE ID = ?", {std::to_string(Clip.SubclipID)}), "");
    CatalogueExec("UPDATE SUBCLIPS SET RECID = NULL WHERE ID = ?", {std::to_string(Clip.SubclipID)});
  }
}

TEST_P(RestAPITest, GetClipsCapsThePageAt500AndDefaultsTo20) {
  struct TCase {
    std::string Query;
    size_t Clips;
  };
  // The default is 20; 1000 is cut to 500; 0 and -1 give every bulk clip; from index 515, only 5
  // of the 520 remain.
  const std::vector<TCase> Cases = {
      {"", 20},
      {"&maxresults=1000", 500},
      {"&maxresults=500", 500},
      {"&maxresults=7", 7},
      {"&maxresults=0", BulkClips},
      {"&maxresults=-1", BulkClips},
      {"&maxresults=1000&startindex=515", BulkClips - 515},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Query);
    // "bulk" matches only the bulk clips, since no other clip in the suite has it in its name.
    const httplib::Result R = Send("GET", "/vidarc/GetClips?name=bulk" + Case.Query);
    ASSERT_TRUE(IsXmlAnswer(R, 200));
    TXmlAnswer Answer = ParseBody(R->body);
    ASSERT_NE(Answer.Root(), nullptr);
    EXPECT_EQ(Answer.Root()->Name(), "clip");
    EXPECT_EQ(Children(Answer.Root(), "clip").size(), Case.Clips);
  }
}

TEST_P(RestAPITest, GetClipsPassesItsCriteriaOn) {
  struct TCase {
    std::string Query;
    std::vector<std::string> Names;  // in the answer's order
  };
  // Each criterion alone picks one filter clip. Criteria combine, so the last case, FLT-1 with
  // duration 5 under durmin 30, finds none. Dates are given as day-month-year.
  const std::vector<TCase> Cases = {
      {"name=filter", {"filter one", "filter two"}},
      {"recallid=FLT-2", {"filter two"}},
      {"quickfind=FLT-1", {"filter one"}},
      {"project=FilterDesk", {"filter one"}},
      {"name=filter&durmin=30", {"filter two"}},
      {"name=filter&durmax=30", {"filter one"}},
      {"name=filter&datmin=01-01-2024", {"filter two"}},
      {"name=filter&datmax=31-12-2023", {"filter one"}},
      {"name=filter&maxresults=1&startindex=1", {"filter two"}},
      {"name=filter&recallid=FLT-1&durmin=30", {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Query);
    const httplib::Result R = Send("GET", "/vidarc/GetClips?" + Case.Query);
    ASSERT_TRUE(IsXmlAnswer(R, 200));
    TXmlAnswer Answer = ParseBody(R->body);
    std::vector<std::string> Names;
    // A missing root gives no children, so Names is empty and the comparison shows the difference.
    for (TXMLElement* Clip : Children(Answer.Root(), "clip")) Names.push_back(ChildText(Clip, "name"));
    EXPECT_EQ(Names, Case.Names);
  }
}

TEST_P(RestAPITest, ThumbnailAndProxyAreServedFromTheStorageFolder) {
  struct TCase {
    std::string Method;
    std::string GUID;
    // A pointer, so that the 100000 proxy bytes are not copied into each case.
    const std::string* Bytes;
    std::string ContentType;
    std::string Extension;
  };
  for (const TCase& Case : {TCase{"Thumbnail", ThumbGUID, &ThumbBytes, "image/png", ".png"},
                            TCase{"ClipProxy", ProxyGUID, &ProxyBytes, "video/webm", ".webm"}}) {
    SCOPED_TRACE(Case.Method);
    const httplib::Result R = Send("GET", "/vidarc/" + Case.Method + "?guid=" + Case.GUID);
    ASSERT_TRUE(R);
    EXPECT_EQ(R->status, 200);
    // EXPECT_TRUE on == rather than EXPECT_EQ, so that a mismatch prints only the size instead of
    // the binary body.
    EXPECT_TRUE(R->body == *Case.Bytes) << "body of " << R->body.size() << " bytes";
    EXPECT_EQ(R->get_header_value("Content-Type"), Case.ContentType);
    const std::string Disposition = R->get_header_value("Content-Disposition");
    // rfind from position 0 is a starts-with test.
    EXPECT_EQ(Disposition.rfind("attachment", 0), 0u) << Disposition;
    const std::string Name = Case.GUID + Case.Extension;
    // Either the quoted or the unquoted form of the file name is accepted.
    EXPECT_TRUE(Disposition.ends_with("filename=\"" + Name + "\"") ||
                Disposition.ends_with("filename=" + Name))
        << Disposition;
    EXPECT_EQ(R->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_TRUE(HasCrossOriginHeaders(*R));

    // A well-formed GUID without a file gets 404, unlike a malformed one, which the next test
    // expects to get 400.
    const httplib::Result Missing = Send("GET", "/vidarc/" + Case.Method + "?guid=" + NewCatalogueGUID());
    ASSERT_TRUE(Missing);
    EXPECT_EQ(Missing->status, 404);
  }
}

// A "guid" that is not a GUID names no file: nothing is opened, whatever lies where it would lead.
TEST_P(RestAPITest, AMalformedGuidIsRefusedBeforeAnyFileIsOpened) {
  const std::string Good = ThumbGUID;
  // Each method gets: traversal, encoded traversal, a 'Z' as the last of 36 characters, 35
  // characters, 37 characters, 36 hyphens, and the character at index 8 replaced by '/'.
  for (const std::string Method : {"Thumbnail", "ClipProxy"}) {
    for (const std::string& GUID :
         {std::string("../../secret"), std::string("..%2F..%2Fsecret"), Good.substr(0, 35) + "Z",
          Good.substr(0, 35), Good + "0", std::string(36, '-'), Good.substr(0, 8) + "/" + Good.substr(9)}) {
      SCOPED_TRACE(Method + " " + GUID);
      const httplib::Result R = Send("GET", "/vidarc/" + Method + "?guid=" + GUID);
      EXPECT_EQ(ErrorText(R), "Invalid clip guid");
      // Without an answer, ErrorText has already failed; the body is only searched when there is
      // one.
      if (R) {
        // The secret's text must not appear, whatever status was sent.
        EXPECT_EQ(R->body.find(Secret), std::string::npos);
      }
    }
  }
}

TEST_P(RestAPITest, RangesAnswerPartsOfTheFile) {
  // N is 100000, so the last byte is at offset 99999.
  const int64_t N = ProxySize;
  struct TCase {
    std::string Range;
    int Status;
    int64_t First = 0, Last = 0;  // of a 206 answer
  };
  // Suffix and open ranges end at the last byte: "bytes=-500" is 99500-99999, and
  // "bytes=99990-200000" is cut to 99990-99999; a start at or beyond N is answered with 416.
  const std::vector<TCase> Cases = {
      {"bytes=0-99", 206, 0, 99},
      {"bytes=0-0", 206, 0, 0},
      {"bytes=40000-40999", 206, 40000, 40999},
      {"bytes=-500", 206, N - 500, N - 1},
      {"bytes=99000-", 206, 99000, N - 1},
      {"bytes=99990-200000", 206, 99990, N - 1},
      {"bytes=" + std::to_string(N - 1) + "-", 206, N - 1, N - 1},
      {"bytes=" + std::to_string(N) + "-", 416},
      {"bytes=" + std::to_string(N + 10) + "-" + std::to_string(N + 20), 416},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Range);
    const httplib::Result R = Send("GET", "/vidarc/ClipProxy?guid=" + ProxyGUID, {{"Range", Case.Range}});
    // A failed request is recorded and the loop goes on, so one broken case does not hide the
    // others.
    if (!R) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(R.error());
      continue;
    }
    EXPECT_EQ(R->status, Case.Status);
    EXPECT_EQ(R->get_header_value("Accept-Ranges"), "bytes");
    if (Case.Status == 206) {
      EXPECT_EQ(
          R->get_header_value("Content-Range"),
          "bytes " + std::to_string(Case.First) + "-" + std::to_string(Case.Last) + "/" + std::to_string(N));
      EXPECT_EQ(R->get_header_value("Content-Type"), "video/webm");
      // The offset found in ProxyBytes shows where a wrong body was taken from; find returns npos
      // if the body occurs nowhere.
      EXPECT_TRUE(R->body == ProxyBytes.substr(Case.First, Case.Last - Case.First + 1))
          << "body of " << R->body.size() << " bytes, taken from offset " << ProxyBytes.find(R->body);
    } else {
      // A 416 answer must not carry the file; anything under 1000 bytes is accepted.
      EXPECT_LT(R->body.size(), 1000u);
    }
  }
  // The thumbnail takes ranges the same way.
  const httplib::Result R = Send("GET", "/vidarc/Thumbnail?guid=" + ThumbGUID, {{"Range", "bytes=-8"}});
  ASSERT_TRUE(R);
  EXPECT_EQ(R->status, 206);
  EXPECT_EQ(R->body, ThumbBytes.substr(ThumbBytes.size() - 8));
  EXPECT_EQ(R->get_header_value("Content-Type"), "image/png");
}

// Web requests run on the server's workers beside packet commands; neither waits for the other.
TEST_P(RestAPITest, ManyClientsAtOnceBesidePacketCommands) {
  // 12 threads of 8 rounds make 96 web requests, all of which must succeed.
  constexpr int Threads = 12, Rounds = 8;
  std::atomic<int> Good{0};
  std::atomic<bool> Stop{false};
  // Sends searches over a packet connection for as long as the web requests run, stopping early at
  // the first failed request; its outcome is not checked, only that the web requests succeed
  // beside it.
  std::thread Packets([&] {
    auto Browser = ConnectAs(Fixture->Port());
    while (Browser && !Stop) {
      if (!Browser->Request(SearchRequest(20), "clips")) break;
    }
  });
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T) {
    // Each worker has its own client; T is copied because the loop variable keeps changing.
    Workers.emplace_back([&, T] {
      auto Web = NewClient();
      for (int I = 0; I < Rounds; ++I) {
        bool Ok = false;
        // (T + I) % 3 rotates through the three kinds, so each thread sends all of them over its
        // eight rounds.
        if ((T + I) % 3 == 0) {
          const httplib::Result R = Web->Get("/vidarc/GetClips?name=rest%20alpha");
          Ok = R && R->status == 200 && R->body.find(Alpha.GUID) != std::string::npos;
        } else if ((T + I) % 3 == 1) {
          const httplib::Result R = Web->Get("/vidarc/Thumbnail?guid=" + ThumbGUID);
          Ok = R && R->status == 200 && R->body == ThumbBytes;
        } else {
          const httplib::Result R = Web->Get("/vidarc/ServerInfo");
          Ok = R && R->status == 200 && R->body.find("<serverinfo") != std::string::npos;
        }
        if (Ok) ++Good;
      }
    });
  }
  for (std::thread& W : Workers) W.join();
  // Stop is set only after every worker has finished, so the packet thread can keep sending
  // throughout the web requests.
  Stop = true;
  Packets.join();
  EXPECT_EQ(Good, Threads * Rounds);
}
