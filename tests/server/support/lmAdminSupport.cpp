/*
 * Test helpers that drive the in-process server in two ways. Over packets, ConnectAs logs in,
 * MakePacket builds a request and SendAndParseResult reads the answer into a TCommandResult.
 * Directly through a catalogue connection, each Catalogue* and Insert* call opens its own
 * connection via Open and releases it on return. A clip made by InsertClip is linked to its
 * subclips by passing the returned ID and the clip's GUID to InsertSubClip.
 */
#include "lmAdminSupport.h"

#include <algorithm>
#include <stdexcept>

#include "lmDBConnection.h"
#include "qnTools.h"

namespace {

// Throws instead of returning null, so every catalogue helper below stops the test with the
// connection manager's last error text.
std::unique_ptr<TConnection> Open() {
  auto Conn = TConnectionManager::GetConnection();
  if (!Conn) throw std::runtime_error(TConnectionManager::LastConnectError());
  return Conn;
}

}  // namespace

std::unique_ptr<TTestClient> ConnectAs(uint16_t Port, const std::string& Login, const std::string& Password,
                                       const std::string& Type, int Roles) {
  auto Client = std::make_unique<TTestClient>();
  // Null covers both a failed connect and a refused login, so callers cannot tell the two apart.
  if (!Client->Connect(Port)) return nullptr;
  auto Reply = Client->Login(Type, Login, Password, Roles);
  // The login counts only when the reply's "success" element reads exactly "1"; a missing reply is
  // a failure too.
  if (!Reply || ElementText(*Reply, "success") != "1") return nullptr;
  return Client;
}

std::unique_ptr<TXMLPacket> MakePacket(const std::string& Type,
                                       const std::vector<std::pair<std::string, std::string>>& Elements,
                                       const std::string& SubType) {
  auto Packet = TXMLClient::CreatePacket(Type, SubType);
  // Elements are written in the vector's order.
  for (const auto& [Name, Value] : Elements) Packet->Data().WriteElement(Name, Value);
  return Packet;
}

TCommandResult SendAndParseResult(TTestClient& Client, std::unique_ptr<TXMLPacket> Packet, int TimeoutMs) {
  TCommandResult Result;
  auto Reply = Client.Request(std::move(Packet), {}, TimeoutMs);
  // A notification posted by an earlier command may reach us after that command's reply (replies are sent
  // directly, notifications through the writer): it is not this command's answer, which then follows.
  static const std::vector<std::string> Notifications = {"change", "groupdeletestatus", "syncstatus", "instatus"};
  // Only one notification is passed over here: NextExcept is then asked for a packet whose type is
  // none of these, and null on timeout becomes the no-answer failure below.
  if (Reply && std::find(Notifications.begin(), Notifications.end(), Reply->PacketType()) != Notifications.end())
    Reply = Client.NextExcept(Notifications, TimeoutMs);
  if (!Reply) {
    Result.ReplyType = "(none)";
    Result.Failure = "An unknown error has occurred while executing this action.";
    return Result;
  }
  Result.ReplyType = Reply->PacketType();
  if (Reply->PacketType() == "success") {
    // Reading starts again from the root so the "result" lookup does not depend on where earlier
    // reading stopped; a missing result reads as 0.
    Reply->Data().SetRoot();
    Result.Result = Reply->Data().TextByName("result").AsInt64(0);
  } else {
    // An empty subtype falls back to the same generic text as no answer, so Failure is never empty
    // on this branch and Result stays -1.
    Result.Failure = Reply->PacketSubType().empty()
                         ? "An unknown error has occurred while executing this action."
                         : Reply->PacketSubType();
  }
  return Result;
}

void CatalogueExec(const std::string& Statement, const TSqlParams& Params) {
  Open()->Execute(Statement, Params);
}

std::string CatalogueValue(const std::string& Statement, const TSqlParams& Params) {
  auto Conn = Open();
  TQuery& Q = Conn->ExecuteQ(Statement, Params);
  // The query is read while Conn is still alive; no row gives an empty string.
  return Q.Eof() ? std::string() : Q.Fields(0).AsString();
}

int64_t CatalogueNumber(const std::string& Statement, const TSqlParams& Params) {
  auto Conn = Open();
  TQuery& Q = Conn->ExecuteQ(Statement, Params);
  return Q.Eof() ? 0 : Q.Fields(0).AsInt64();
}

int64_t InsertClip(const std::string& GUID, int64_t ProjectID, bool Deleted) {
  auto Conn = Open();
  // The ID is taken from the generator before the insert so it can be returned. The other columns
  // are fixed test values, and a GUID g gives FILENAME "clip-g".
  const int64_t ID = Conn->GetSequenceValue("CLIPS_ID_GEN");
  Conn->Execute(
      "INSERT INTO CLIPS (ID, GUID, SOURCEID, FILENAME, FILEEXT, FILESIZE, DURATION, WIDTH, HEIGHT, "
      "FRAMERATE, "
      "BITDEPTH, PROJECTID, DELETED) VALUES (?, ?, 0, ?, '.avi', 1000, 250, 1920, 1080, 25, 32, ?, ?)",
      {std::to_string(ID), GUID, "clip-" + GUID, std::to_string(ProjectID), Deleted ? "1" : "0"});
  return ID;
}

int64_t InsertSubClip(int64_t ClipID, const std::string& ClipGUID, const std::string& GUID, bool Deleted) {
  auto Conn = Open();
  const int64_t ID = Conn->GetSequenceValue("SUBCLIPS_ID_GEN");
  // ClipGUID is stored as given and not checked against ClipID; the subclip spans INPOINT 0 to
  // OUTPOINT 100.
  Conn->Execute(
      "INSERT INTO SUBCLIPS (ID, CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT, SDELETED) "
      "VALUES (?, ?, ?, ?, 'sub', 0, 100, ?)",
      {std::to_string(ID), std::to_string(ClipID), GUID, ClipGUID, Deleted ? "1" : "0"});
  return ID;
}

std::string NewCatalogueGUID() { return TGUID::New().ToString(false); }
