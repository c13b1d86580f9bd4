/*
 * Carries out the subclip and clip commands a client sends: adding and updating subclips,
 * switching single subclip values, changing or checking recall IDs, and marking subclips or whole
 * clips deleted. The constructor registers each handler with the server under its packet name.
 * Most handlers read the request XML, do their writes in one transaction on a fresh connection
 * while holding the server's database lock, answer, notify the other clients and trigger a sync.
 * On an exception most put the exception text in a failure reply, log it and roll back.
 * OnDeleteClipByGUID and OnRemoveRecallId reuse these handlers without a client connection.
 */
#include "lmSubclips.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "lmDBConnection.h"
#include "lmDorvelClient.h"
#include "lmExceptionTrace.h"
#include "lmRecallIDs.h"
#include "lmStorage.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnXMLClientServer.h"

namespace {

// Rolls back what a command's connection left open when the command fails half way.
void RollbackQuietly(TConnection* Conn) {
  // Conn is null when the failure came before a connection was opened. A failing rollback is
  // swallowed so that the caller's failure reply, which already holds the first error, stands.
  if (!Conn) return;
  try {
    Conn->Rollback();
  } catch (const std::exception&) {
  }
}

// Adds the subclip elements of the request under the cursor as columns of an INSERT or UPDATE.
void AddSubclipColumns(TQueryBuilder& B, TXMLUnicode& Xml, const std::string& RecallID) {
  // A missing element falls back to 0, and volume to 1.0, so a sparse request still sets every
  // column. UpdateSubClip uses these same AddInsert columns with ExecUpdate, so one list serves
  // both statements.
  B.AddInsert("NAME", Xml.TextByName("name").AsWideString());
  B.AddInsert("INPOINT", Xml.TextByName("inp").AsInteger(0));
  B.AddInsert("OUTPOINT", Xml.TextByName("outp").AsInteger(0));
  B.AddInsert("LOOPIN", Xml.TextByName("lin").AsInteger(0));
  B.AddInsert("LOOPOUT", Xml.TextByName("lout").AsInteger(0));
  B.AddInsert("LOOPCOUNT", Xml.TextByName("lcount").AsInteger(0));
  B.AddInsert("LOOP", Xml.TextByName("loop").AsInteger(0));
  B.AddInsert("MULTIPTLOOP", Xml.TextByName("mloop").AsInteger(0));
  B.AddInsert("HOLDLAST", Xml.TextByName("holdl").AsInteger(0));
  B.AddInsert("DURSECS", static_cast<float>(Xml.TextByName("durs").AsFloat(0)));
  B.AddInsert("FIRSTFRAMETC", Xml.TextByName("tc").AsInteger(0));
  B.AddInsert("VOLUME", static_cast<float>(Xml.TextByName("vol").AsFloat(1.0)));
  B.AddInsert("EVENTS", Xml.TextByName("events").AsBase64String());
  AddExpiryAndRecallIDColumns(B, Xml, RecallID);
}

// With AllowDuplicateRecallIDs set, the message names the project. For example, recall ID A1 in
// project News gives: The Recall ID "A1" is already in use within the "News" project.
std::string ClashMessage(TVidarcServer& Server, const std::string& RecallID, const std::string& Project) {
  if (Server.ServerInfo().AllowDuplicateRecallIDs)
    return "The Recall ID \"" + RecallID + "\" is already in use within the \"" + Project + "\" project.";
  return "The Recall ID \"" + RecallID + "\" is already in use.";
}

}  // namespace

// qfNoQuote writes NULL as the SQL keyword rather than the text 'NULL'. With noexp true the
// expires element is not read at all.
void AddExpiryAndRecallIDColumns(TQueryBuilder& B, TXMLUnicode& Xml, const std::string& RecallID) {
  if (Xml.TextByName("noexp").AsBool(false))
    B.AddInsert("EXPIRES", "NULL", qfNoQuote);
  else
    B.AddInsertDateTime("EXPIRES", Xml.TextByName("expires").AsDateTime());
  // An empty recall ID is stored as NULL rather than as empty text, which is how a subclip ends up
  // with no recall ID.
  if (RecallID.empty())
    B.AddInsert("RECID", "NULL", qfNoQuote);
  else
    B.AddInsert("RECID", RecallID);
}

// Makes the CLIPTRACKS rows for subclip Key match the track GUIDs listed under eventtracks, using
// the caller's transaction. Rows no longer listed are deleted, listed GUIDs with no row are
// inserted, and common ones are left untouched. For example, Have {a,b} and Wanted {b,c} delete a
// and insert c. A GUID listed twice is added only once. A request without eventtracks leaves
// Wanted empty, which deletes every track row of the subclip.
void SetSubClipTracks(TConnection& Conn, TXMLUnicode& Xml, const std::string& Key) {
  std::vector<std::string> Wanted;
  if (TXMLElement* Tracks = Xml.Root()->ByName("eventtracks")) {
    for (TXMLElement* Track : Tracks->Elements()) {
      if (Track->Name() != "track") continue;
      const std::string GUID = Track->Attrib("guid").AsWideString();
      if (std::find(Wanted.begin(), Wanted.end(), GUID) == Wanted.end()) Wanted.push_back(GUID);
    }
  }
  std::vector<std::string> Have;
  TQuery& Q = Conn.ExecuteQ("SELECT TRACKGUID FROM CLIPTRACKS WHERE SCLIPGUID=?", {Key});
  for (; !Q.Eof(); Q.Next()) Have.push_back(Q.Fields(0).AsString());
  for (const std::string& GUID : Have)
    if (std::find(Wanted.begin(), Wanted.end(), GUID) == Wanted.end())
      Conn.Execute("DELETE FROM CLIPTRACKS WHERE SCLIPGUID=? AND TRACKGUID=?", {Key, GUID});
  for (const std::string& GUID : Wanted)
    if (std::find(Have.begin(), Have.end(), GUID) == Have.end())
      Conn.Execute("INSERT INTO CLIPTRACKS (SCLIPGUID, TRACKGUID) VALUES (?, ?)", {Key, GUID});
}

// The lambdas capture this, so this object must outlive the server's use of its handlers. setloop,
// setholdlast and setvolume share SetSubClipValue, with the column fixed here. The three delete
// commands need the caDelete right, and the others accept any login.
TSubclipCommands::TSubclipCommands(TVidarcServer& Server) : FServer(Server) {
  using TReply = std::unique_ptr<TXMLPacket>;
  Server.RegisterHandler("addsclip", AnyLogin,
                         [this](TDorvelClient& C, TXMLPacket& P, TReply& R) { AddSubClip(C, P, R); });
  Server.RegisterHandler("updatesclip", AnyLogin,
                         [this](TDorvelClient& C, TXMLPacket& P, TReply& R) { UpdateSubClip(C, P, R); });
  Server.RegisterHandler("setloop", AnyLogin,
                         [this](TDorvelClient&, TXMLPacket& P, TReply& R) { SetSubClipValue("LOOP", P, R); });
  Server.RegisterHandler("setholdlast", AnyLogin, [this](TDorvelClient&, TXMLPacket& P, TReply& R) {
    SetSubClipValue("HOLDLAST", P, R);
  });
  Server.RegisterHandler("setvolume", AnyLogin, [this](TDorvelClient&, TXMLPacket& P, TReply& R) {
    SetSubClipValue("VOLUME", P, R);
  });
  Server.RegisterHandler("updaterecid", AnyLogin,
                         [this](TDorvelClient& C, TXMLPacket& P, TReply& R) { UpdateRecallID(&C, P, R); });
  Server.RegisterHandler("getrecidexists", AnyLogin,
                         [this](TDorvelClient&, TXMLPacket& P, TReply& R) { GetRecallIDExists(P, R); });
  Server.RegisterHandler("deletesubclip", {caDelete, rfNone},
                         [this](TDorvelClient&, TXMLPacket& P, TReply&) { DeleteSubClip(P); });
  Server.RegisterHandler("deleteclip", {caDelete, rfNone},
                         [this](TDorvelClient&, TXMLPacket& P, TReply&) { DeleteClip(P.PacketSubType()); });
  Server.RegisterHandler("deleteclipbyrec", {caDelete, rfResult},
                         [this](TDorvelClient&, TXMLPacket& P, TReply& R) { DeleteClipByRecallID(P, R); });
}

void TSubclipCommands::AddSubClip(TDorvelClient& Client, TXMLPacket& Packet,
                                  std::unique_ptr<TXMLPacket>& Reply) {
  std::unique_ptr<TConnection> Conn;
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    // The attribute is parsed as a number and turned back into text, so a missing cid is stored as
    // "0".
    const std::string CID = std::to_string(Xml.GetAttrib("cid").AsInt64(0));
    const std::string CGUID = Xml.GetAttrib("cguid").AsWideString();
    const std::string Project = Xml.TextByName("project").AsWideString();
    const std::string RecallID = Xml.TextByName("recid").AsWideString();
    const std::string GUID = NewGUIDText();
    int64_t ID = 0;
    {
      // The recall-ID check and the insert share one hold of the lock, so two concurrent adds
      // cannot both pass the check with the same recall ID.
      std::lock_guard Guard(FServer.DBLock());
      Conn = TConnectionManager::OpenConnection();
      if (RecallIDInUse(FServer, *Conn, RecallID, -1, Project)) {
        Reply = TVidarcServer::CreateMsgPacket(false, "This recall ID is already in use.");
        // This return leaves the function, so the TriggerSync at its end is not reached on a
        // clash.
        return;
      }
      ID = Conn->GetSequenceValue("SUBCLIPS_ID_GEN");
      // A sequence value of 0 or below is treated as a failure before any transaction is opened.
      if (ID <= 0) throw std::runtime_error("No new subclip ID could be drawn");
      Conn->BeginTrans();
      TQueryBuilder& B = Conn->QBuilder();
      B.SetInto("SUBCLIPS");
      B.AddInsert("ID", ID);
      B.AddInsert("CLIPID", CID);
      B.AddInsert("GUID", GUID);
      B.AddInsert("CLIPGUID", CGUID);
      AddSubclipColumns(B, Xml, RecallID);
      Conn->ExecInsert();
      Conn->Commit();
    }
    // Outside the lock: a sender that does not read its answer must not hold up every other writer.
    auto Ok = TVidarcServer::CreateMsgPacket(true, "");
    Ok->Data().SetRoot();
    Ok->Data().WriteElement("ID", ID);
    Ok->Data().WriteElement("GUID", GUID);
    // On success Reply stays empty. The answer carrying the new ID and GUID goes straight to the
    // client instead.
    Client.SendPacket(std::move(Ok));
    FServer.NotifyClients("newsclip", CGUID, GUID, RecallID, Project);
  } catch (const std::exception& E) {
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
    LogHandlerError("AddSubClip", E);
    RollbackQuietly(Conn.get());
  }
  // Reached after success or after a caught error.
  FServer.TriggerSync(0);
}

void TSubclipCommands::UpdateSubClip(TDorvelClient& Client, TXMLPacket& Packet,
                                     std::unique_ptr<TXMLPacket>& Reply) {
  std::unique_ptr<TConnection> Conn;
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const int64_t ID = Xml.GetAttrib("id").AsInt64(0);
    const int64_t CID = Xml.GetAttrib("cid").AsInt64(0);
    const std::string GUID = Xml.GetAttrib("guid").AsWideString();
    const std::string Project = Xml.TextByName("project").AsWideString();
    const std::string RecallID = Xml.TextByName("recid").AsWideString();
    {
      std::lock_guard Guard(FServer.DBLock());
      Conn = TConnectionManager::OpenConnection();
      // Passes the subclip's own ID, where AddSubClip passes -1.
      if (RecallIDInUse(FServer, *Conn, RecallID, ID, Project)) {
        Reply = TVidarcServer::CreateMsgPacket(false, ClashMessage(FServer, RecallID, Project));
        return;
      }
      // ProjectIDOf is looked up before BeginTrans. The clip's project and premul update, the
      // subclip's columns and its track list then commit or roll back together.
      const int64_t ProjectID = ProjectIDOf(*Conn, Project);
      Conn->BeginTrans();
      Conn->Execute("UPDATE CLIPS SET PROJECTID=?, PREMUL=? WHERE ID=?",
                    {std::to_string(ProjectID), std::to_string(Xml.TextByName("premul").AsInteger(0)),
                     std::to_string(CID)});
      TQueryBuilder& B = Conn->QBuilder();
      B.SetInto("SUBCLIPS");
      AddSubclipColumns(B, Xml, RecallID);
      B.AddWhere("ID", ID);
      Conn->ExecUpdate();
      // Tracks are keyed by the guid attribute of the request, not by the numeric ID.
      SetSubClipTracks(*Conn, Xml, GUID);
      Conn->Commit();
    }
    // Outside the lock: a sender that does not read its answer must not hold up every other writer.
    Client.SendPacket(TVidarcServer::CreateMsgPacket(true, ""));
    FServer.NotifyClients("updatedclip", GUID, std::to_string(ID), RecallID, Project);
  } catch (const std::exception& E) {
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
    LogHandlerError("UpdateSClip", E);
    RollbackQuietly(Conn.get());
  }
  FServer.TriggerSync(0);
}

void TSubclipCommands::SetSubClipValue(const std::string& Column, TXMLPacket& Packet,
                                       std::unique_ptr<TXMLPacket>& Reply) {
  std::unique_ptr<TConnection> Conn;
  try {
    const std::string GUID = Packet.PacketSubType();
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    // VOLUME stores float text from vol, defaulting to 1.0. LOOP and HOLDLAST store "1" or "0"
    // from enabled, so enabled="true" stores "1" and a missing attribute stores "0".
    const std::string Value =
        Column == "VOLUME" ? TQueryBuilder::FloatText(static_cast<float>(Xml.GetAttrib("vol").AsFloat(1.0)))
                           : std::string(Xml.GetAttrib("enabled").AsBool(false) ? "1" : "0");
    // This guard is not scoped, so the lock is held until the function leaves the try, through the
    // commit and the notification.
    std::lock_guard Guard(FServer.DBLock());
    Conn = TConnectionManager::OpenConnection();
    // The LEFT JOIN keeps a clip that has no project, and Project is then empty. The fetched
    // subclip ID, recall ID and project feed only the notification.
    TQuery& Q = Conn->ExecuteQ(
        "SELECT CLIPS.ID, SUBCLIPS.RECID, SUBCLIPS.ID AS SCLIPID, PROJECTS.PROJECT FROM CLIPS LEFT JOIN "
        "PROJECTS ON "
        "PROJECTS.ID=CLIPS.PROJECTID INNER JOIN SUBCLIPS ON SUBCLIPS.CLIPID=CLIPS.ID WHERE SUBCLIPS.GUID=?",
        {GUID});
    // An unknown GUID updates nothing, notifies no one and sets no reply.
    if (!Q.Eof()) {
      const std::string SubclipID = Q.FieldByName("SCLIPID").AsString();
      const std::string RecallID = Q.FieldByName("RECID").AsString();
      const std::string Project = Q.FieldByName("PROJECT").AsString();
      Conn->BeginTrans();
      // Column is one of three names of our own, never text from the request.
      Conn->Execute("UPDATE SUBCLIPS SET " + Column + "=? WHERE GUID=?", {Value, GUID});
      Conn->Commit();
      FServer.NotifyClients("updatedclip", GUID, SubclipID, RecallID, Project);
    }
  } catch (const std::exception& E) {
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
    // The log prefix tells volume failures apart from flag failures, and names the column for the
    // latter.
    LogMsg((Column == "VOLUME" ? std::string("Error in ProcessSetVolume: ")
                               : "Error in ProcessSetFlag (" + Column + "): ") +
           E.what());
    LogExceptionTrace();
    RollbackQuietly(Conn.get());
  }
  FServer.TriggerSync(0);
}

void TSubclipCommands::UpdateRecallID(TDorvelClient* Client, TXMLPacket& Packet,
                                      std::unique_ptr<TXMLPacket>& Reply) {
  std::unique_ptr<TConnection> Conn;
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const int64_t ID = Xml.GetAttrib("id").AsInt64(0);
    const std::string GUID = Xml.GetAttrib("guid").AsWideString();
    const std::string RecallID = Xml.TextByName("recid").AsWideString();
    const std::string Project = Xml.TextByName("project").AsWideString();
    {
      std::lock_guard Guard(FServer.DBLock());
      Conn = TConnectionManager::OpenConnection();
      // As in UpdateSubClip, the subclip's own ID is passed to the check.
      if (RecallIDInUse(FServer, *Conn, RecallID, ID, Project)) {
        Reply = TVidarcServer::CreateMsgPacket(false, ClashMessage(FServer, RecallID, Project));
        return;
      }
      Conn->BeginTrans();
      // OnRemoveRecallId calls this with a request that has no recid element.
      if (RecallID.empty())
        Conn->Execute("UPDATE SUBCLIPS SET RECID=NULL WHERE ID=?", {std::to_string(ID)});
      else
        Conn->Execute("UPDATE SUBCLIPS SET RECID=? WHERE ID=?", {RecallID, std::to_string(ID)});
      Conn->Commit();
    }
    // Outside the lock: a sender that does not read its answer must not hold up every other writer.
    if (Client)
      Client->SendPacket(TVidarcServer::CreateMsgPacket(true, ""));
    else
      Reply = TVidarcServer::CreateMsgPacket(true, "API request to remove recallid processed");
    // Client is null only when called through OnRemoveRecallId. In that case the success text goes
    // into Reply for that caller to merge.
    FServer.NotifyClients("updatedclip", GUID, std::to_string(ID), RecallID, Project);
  } catch (const std::exception& E) {
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
    LogHandlerError("ProcessUpdateRecID", E);
    RollbackQuietly(Conn.get());
  }
  FServer.TriggerSync(0);
}

// This only reads, so it takes neither the database lock nor a transaction. Any subclip row whose
// RECID equals the text answers "1". The delete paths set RECID to NULL, so deleted subclips never
// count. On an error, Reply stays empty and the error is only logged.
void TSubclipCommands::GetRecallIDExists(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  try {
    auto Conn = TConnectionManager::OpenConnection();
    TQuery& Q = Conn->ExecuteQ("SELECT FIRST 1 ID FROM SUBCLIPS WHERE RECID=?", {Packet.PacketSubType()});
    Reply = TXMLClient::CreatePacket("result", std::string(Q.Eof() ? "0" : "1"));
  } catch (const std::exception& E) {
    LogHandlerError("GetRecIDExists", E);
  }
}

void TSubclipCommands::DeleteSubClip(TXMLPacket& Packet) {
  std::unique_ptr<TConnection> Conn;
  try {
    const std::string GUID = Packet.PacketSubType();
    std::lock_guard Guard(FServer.DBLock());
    Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    // This is a soft delete. Clearing RECID frees the recall ID for reuse. An unknown GUID updates
    // no row but still notifies and logs.
    Conn->Execute("UPDATE SUBCLIPS SET SDELETED=1, RECID=NULL WHERE GUID=?", {GUID});
    Conn->Commit();
    FServer.NotifyClients("delclip", GUID, "");
    LogMsg("Deleted SubClip: " + GUID);
  } catch (const std::exception& E) {
    LogHandlerError("DeleteSubClip", E);
    RollbackQuietly(Conn.get());
  }
  FServer.TriggerSync(0);
}

void TSubclipCommands::DeleteClip(const std::string& GUID) {
  // The GUID names files as well as rows: anything but a GUID text touches neither.
  if (!IsStorageGUID(GUID)) {
    // A refused GUID gets no reply, since the command is registered with rfNone. It still triggers
    // a sync.
    LogMsg("deleteclip refused the clip GUID \"" + GUID + "\": not a GUID");
    FServer.TriggerSync(0);
    return;
  }
  try {
    {
      std::lock_guard Guard(FServer.DBLock());
      auto Conn = TConnectionManager::OpenConnection();
      // Both tables are marked deleted and committed before any file is touched, and the lock is
      // released before the file work starts.
      Conn->BeginTrans();
      Conn->Execute("UPDATE SUBCLIPS SET SDELETED=1, RECID=NULL WHERE CLIPGUID=?", {GUID});
      Conn->Execute("UPDATE CLIPS SET DELETED=1, SCLIPCOUNT=0 WHERE GUID=?", {GUID});
      Conn->Commit();
    }
    LogMsg("Deleted clip: " + GUID);
    const std::string Root = FServer.StorageFolder();
    const std::string Media = ClipFileName(Root, GUID);
    // An empty name from ClipFileName means there is no media file to delete.
    if (!Media.empty()) {
      DeleteStorageFile(Media);
      LogMsg("Deleted file: " + Media);
    }
    DeleteClipSideFiles(Root, GUID);
    // An exception from the file deletion skips this notification. The rows stay marked deleted,
    // since they are already committed.
    FServer.NotifyClients("delclip", GUID, GUID);
  } catch (const std::exception& E) {
    LogHandlerError("DeleteClip", E);
  }
  FServer.TriggerSync(0);
}

void TSubclipCommands::DeleteClipByRecallID(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  const std::string RecallID = Packet.PacketSubType();
  bool Deleted = false;
  std::unique_ptr<TConnection> Conn;
  try {
    std::lock_guard Guard(FServer.DBLock());
    Conn = TConnectionManager::OpenConnection();
    // The UPDATE only runs when at least one row carries the recall ID. Deleted is true only when
    // it changed rows.
    TQuery& Q = Conn->ExecuteQ("SELECT FIRST 1 ID FROM SUBCLIPS WHERE RECID=?", {RecallID});
    if (!Q.Eof()) {
      Conn->BeginTrans();
      Deleted = Conn->Execute("UPDATE SUBCLIPS SET SDELETED=1, RECID=NULL WHERE RECID=?", {RecallID}) > 0;
      Conn->Commit();
    }
    // This runs whether or not a row matched.
    FServer.NotifyClients("delclip", RecallID, "");
    LogMsg("Deleted SubClip: " + RecallID);
  } catch (const std::exception& E) {
    LogHandlerError("DeleteSubClip", E);
    RollbackQuietly(Conn.get());
  }
  FServer.TriggerSync(0);
  // A reply is always set, after the sync: "0" when nothing matched or an error occurred.
  Reply = TXMLClient::CreatePacket("result", std::string(Deleted ? "1" : "0"));
}

bool TSubclipCommands::OnDeleteClipByGUID(const std::string& GUID, std::string& ErrorStr) {
  // Each call reads the DELETED flag on a fresh connection without the database lock. Found
  // reports whether the clip row exists at all.
  auto Deleted = [&](bool& Found) {
    auto Conn = TConnectionManager::OpenConnection();
    TQuery& Q = Conn->ExecuteQ("SELECT DELETED FROM CLIPS WHERE GUID=?", {GUID});
    Found = !Q.Eof();
    return Found && Q.Fields(0).AsInteger() != 0;
  };
  try {
    bool Found = false;
    if (Deleted(Found)) {
      ErrorStr = "Clip is already marked as deleted.";
      return false;
    }
    if (!Found) {
      ErrorStr = "Clip " + GUID + " not found.";
      return false;
    }
    // DeleteClip logs and swallows its own errors, so the flag is read again to learn whether the
    // delete took effect.
    DeleteClip(GUID);
    if (Deleted(Found)) return true;
    if (Found) ErrorStr = "Clip is not marked as deleted.";
    // If the row is gone by the second read, this returns false and leaves ErrorStr unchanged.
    return false;
  } catch (const std::exception& E) {
    ErrorStr = E.what();
    LogHandlerError("DeleteClipByGUID", E);
    return false;
  }
}

bool TSubclipCommands::OnRemoveRecallId(TXMLUnicode& Reply, int64_t ID, int64_t CID,
                                        const std::string& GUID) {
  // The request carries no recid element. Passing a null client makes UpdateRecallID put its
  // answer, success or failure, into Result instead of sending it.
  auto Request = TXMLClient::CreatePacket("updaterecid");
  TXMLUnicode& Xml = Request->Data();
  Xml.SetRoot();
  Xml.AddAttrib("id", ID);
  Xml.AddAttrib("cid", CID);
  Xml.AddAttrib("guid", GUID);
  std::unique_ptr<TXMLPacket> Result;
  UpdateRecallID(nullptr, *Request, Result);
  // The answer is merged into an existing root, or copied whole when Reply has none. The outcome
  // travels in Reply, and the return value is true in every case.
  if (Result && Result->Data().Root()) {
    if (Reply.Root())
      Reply.Root()->Merge(Result->Data().Root(), true);
    else
      Reply.Assign(&Result->Data());
  }
  return true;
}
