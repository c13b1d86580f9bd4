/*
 * Writes clip and subclip rows straight into the catalogue for search tests and builds the
 * "searchclips" request. AddTestClip inserts a CLIPS row and its primary subclip in one
 * transaction; the two rows share the clip's GUID. AddTestSubclip adds more subclips to the
 * TTestClipIDs that AddTestClip returned. Each helper opens its own connection through Open.
 * ValueOrNull turns optional text such as a recall ID into SQL NULL instead of binding an empty
 * string.
 */
#include "lmSearchSupport.h"

#include <stdexcept>

#include "lmDBConnection.h"
#include "lmRecallIDs.h"
#include "qnTools.h"

namespace {

std::unique_ptr<TConnection> Open() {
  auto Conn = TConnectionManager::GetConnection();
  if (!Conn) throw std::runtime_error(TConnectionManager::LastConnectError());
  return Conn;
}

// NULL when the value is empty; every other value is bound.
std::string ValueOrNull(const std::string& Value, TSqlParams& Params) {
  // Returns the SQL text to splice in and appends to Params only when it returns "?". It must
  // therefore be called after every earlier placeholder's value has been pushed, so that Params
  // stays in placeholder order.
  if (Value.empty()) return "NULL";
  Params.push_back(Value);
  return "?";
}

}  // namespace

TTestClipIDs AddTestClip(const TTestClip& Clip) {
  auto Conn = Open();
  TTestClipIDs Ids;
  // The ID and GUID are taken before the transaction begins; ProjectIDOf resolves the project name
  // on the same connection.
  Ids.ID = Conn->GetSequenceValue("CLIPS_ID_GEN");
  Ids.GUID = TGUID::New().ToString(false);
  const int64_t ProjectID = ProjectIDOf(*Conn, Clip.Project);
  // Both inserts are committed together.
  Conn->BeginTrans();
  Conn->Execute(
      "INSERT INTO CLIPS (ID, GUID, SOURCEID, FILENAME, FILESIZE, DURATION, WIDTH, HEIGHT, FRAMERATE, "
      "BITDEPTH, "
      "AUDIOCH, ADDED, FILEEXT, PROJECTID, DELETED) VALUES (?, ?, 0, ?, 1000, 250, 720, 576, 25, 32, ?, ?, "
      "'avi', ?, ?)",
      {std::to_string(Ids.ID), Ids.GUID, Clip.Name, std::to_string(Clip.AudioCh), Clip.Added,
       std::to_string(ProjectID), Clip.Deleted ? "1" : "0"});
  Ids.SubclipID = Conn->GetSequenceValue("SUBCLIPS_ID_GEN");
  // The subclip reuses the clip's GUID as both its own GUID and its CLIPGUID; DurSecs is bound as
  // text via FloatText.
  TSqlParams Params{std::to_string(Ids.SubclipID),
                    std::to_string(Ids.ID),
                    Ids.GUID,
                    Ids.GUID,
                    Clip.Name,
                    Clip.Added,
                    TQueryBuilder::FloatText(Clip.DurSecs)};
  // Called after the seven fixed values, so a bound recall ID is the eighth parameter; the deleted
  // flag is spliced in as a literal.
  const std::string RecID = ValueOrNull(Clip.RecallID, Params);
  Conn->Execute(
      "INSERT INTO SUBCLIPS (ID, CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT, SADDED, DURSECS, "
      "RECID, SDELETED) VALUES (?, ?, ?, ?, ?, 0, 249, ?, ?, " +
          RecID + ", " + (Clip.Deleted ? "1" : "0") + ")",
      Params);
  Conn->Commit();
  return Ids;
}

std::string AddTestSubclip(const TTestClipIDs& Clip, const std::string& Name, const std::string& RecallID,
                           float DurSecs, const std::string& Added, int64_t* SubclipID) {
  auto Conn = Open();
  const int64_t ID = Conn->GetSequenceValue("SUBCLIPS_ID_GEN");
  const std::string GUID = TGUID::New().ToString(false);
  // Unlike the primary subclip, this one gets a fresh GUID, spans INPOINT 10 to OUTPOINT 20, and
  // leaves SDELETED out of the insert.
  TSqlParams Params{std::to_string(ID),
                    std::to_string(Clip.ID),
                    GUID,
                    Clip.GUID,
                    Name,
                    Added,
                    TQueryBuilder::FloatText(DurSecs)};
  const std::string RecID = ValueOrNull(RecallID, Params);
  Conn->Execute(
      "INSERT INTO SUBCLIPS (ID, CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT, SADDED, DURSECS, "
      "RECID) VALUES (?, ?, ?, ?, ?, 10, 20, ?, ?, " +
          RecID + ")",
      Params);
  // The ID is reported only through the optional pointer; the GUID is the return value.
  if (SubclipID) *SubclipID = ID;
  return GUID;
}

std::string QueryValue(const std::string& Sql, const std::vector<std::string>& Params) {
  auto Conn = Open();
  TQuery& Q = Conn->ExecuteQ(Sql, Params);
  return Q.Eof() ? std::string() : Q.Fields(0).AsString();
}

void ExecSql(const std::string& Sql, const std::vector<std::string>& Params) { Open()->Execute(Sql, Params); }

std::unique_ptr<TXMLPacket> SearchRequest(int MaxResults, int StartIndex) {
  auto Packet = TXMLClient::CreatePacket("searchclips");
  // The paging values go in as the attributes "maxres" and "startindex" rather than as elements;
  // no search criteria are added here.
  Packet->Data().AddAttrib("maxres", MaxResults);
  Packet->Data().AddAttrib("startindex", StartIndex);
  return Packet;
}
