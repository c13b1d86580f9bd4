/*
 * Implements the recall-ID routines. CutRecallID trims a text on character boundaries, and
 * ProjectIDOf and RecallIDInUse only query the catalogue. ResolveDuplicateRecallID changes other
 * clips' subclips inside the caller's transaction and collects the GUIDs of clips it deleted
 * whole. RemoveDeletedClips later takes that list and, on a connection of its own, announces each
 * clip and removes its files. The catalogue rows are only flagged as deleted, never removed, so
 * the file names can still be read from them afterwards.
 */
#include "lmRecallIDs.h"

#include "lmDBConnection.h"
#include "lmStorage.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnTools.h"

namespace {

// One subclip that holds a recall ID being given to a new clip.
struct THolder {
  // The holding subclip's own GUID.
  std::string GUID;
  // The GUID of the clip the subclip belongs to; equal to GUID when the subclip is that clip's
  // primary.
  std::string ClipGUID;
  // The clip's SCLIPCOUNT; mode 1 deletes a whole clip only when this is 1.
  int32_t ClipSubclipCount = 0;
};

// With Delete the subclip is also flagged deleted; either way its row stays.
void ClearRecallID(TConnection& Conn, const std::string& SubclipGUID, bool Delete) {
  Conn.Execute(Delete ? "UPDATE SUBCLIPS SET RECID = NULL, SDELETED = 1 WHERE GUID = ?"
                      : "UPDATE SUBCLIPS SET RECID = NULL WHERE GUID = ?",
               {SubclipGUID});
}

void DeleteWholeClip(TConnection& Conn, const std::string& ClipGUID) {
  // Every subclip of the clip loses its recall ID and is flagged deleted, not only the holder.
  Conn.Execute("UPDATE SUBCLIPS SET SDELETED = 1, RECID = NULL WHERE CLIPGUID = ?", {ClipGUID});
  Conn.Execute("UPDATE CLIPS SET DELETED = 1, SCLIPCOUNT = 0 WHERE GUID = ?", {ClipGUID});
}

}  // namespace

std::string CutRecallID(const std::string& RecallID) {
  // Ends of the whole characters, so that the cuts below fall only between characters.
  std::vector<size_t> Ends;
  // Stops after MaxRecallIDLength characters; Ends holds the byte offset just past each character
  // read.
  for (size_t Pos = 0; Pos < RecallID.size() && Ends.size() < MaxRecallIDLength;) {
    NextUtf8CodePoint(RecallID, Pos);
    Ends.push_back(Pos);
  }
  while (!Ends.empty() && Ends.back() > MaxRecallIDLength) Ends.pop_back();
  // An empty input leaves Ends empty, and the result is the empty text.
  return RecallID.substr(0, Ends.empty() ? 0 : Ends.back());
}

int64_t ProjectIDOf(TConnection& Conn, const std::string& Project) {
  if (Project.empty()) return 0;
  TQuery& Q = Conn.ExecuteQ("SELECT ID FROM GETPROJECTID(?)", {Project});
  // No row gives 0, the same value as the empty name.
  return Q.Eof() ? 0 : Q.FieldByName("ID").AsInt64();
}

bool RecallIDInUse(TVidarcServer& Server, TConnection& Conn, const std::string& RecallID, int64_t IgnoreID,
                   const std::string& Project) {
  if (RecallID.empty()) return false;
  std::string Sql = "SELECT SC.ID FROM SUBCLIPS SC LEFT JOIN CLIPS C ON C.ID = SC.CLIPID WHERE SC.RECID = ?";
  TSqlParams Params{RecallID};
  // The project filter goes through the joined clip, so a subclip without a CLIPS row never
  // matches in this mode.
  if (Server.ServerInfo().AllowDuplicateRecallIDs) {
    const int64_t ProjectID = ProjectIDOf(Conn, Project);
    Sql += " AND C.PROJECTID = ?";
    Params.push_back(std::to_string(ProjectID));
  }
  TQuery& Q = Conn.ExecuteQ(Sql, Params);
  if (Q.Eof()) return false;
  // Reached only when a row exists: new subclips pass -1, so any holder counts as in use.
  if (IgnoreID < 0) return true;
  return Q.FieldByName("ID").AsInt64() != IgnoreID;
}

void ResolveDuplicateRecallID(TVidarcServer& Server, TConnection& Conn, const std::string& RecallID,
                              const std::string& NewClipGUID, int64_t ProjectID,
                              std::vector<std::string>& DeletedClips) {
  if (RecallID.empty()) return;
  // Read once, so that the flag and the mode stay the same for every holder handled below.
  const TServerInfo Info = Server.ServerInfo();
  std::string Sql =
      "SELECT SC.GUID, SC.CLIPGUID, C.SCLIPCOUNT FROM SUBCLIPS SC LEFT JOIN CLIPS C ON C.ID = SC.CLIPID "
      "WHERE SC.RECID = ? AND C.GUID <> ?";
  TSqlParams Params{RecallID, NewClipGUID};
  if (Info.AllowDuplicateRecallIDs) {
    Sql += " AND C.PROJECTID = ?";
    Params.push_back(std::to_string(ProjectID));
  }
  // Read every holder before changing any: the updates below run on the same connection.
  std::vector<THolder> Holders;
  for (TQuery& Q = Conn.ExecuteQ(Sql, Params); !Q.Eof(); Q.Next()) {
    Holders.push_back({Q.FieldByName("GUID").AsString(), Q.FieldByName("CLIPGUID").AsString(),
                       Q.FieldByName("SCLIPCOUNT").AsInteger()});
  }
  for (const THolder& Holder : Holders) {
    LogMsg("Duplicate Recall ID found; removing from existing clip: " + Holder.GUID);
    // A subclip is its clip's primary when its GUID is the clip's GUID.
    const bool Primary = Holder.GUID == Holder.ClipGUID;
    bool DeleteSubclip = false;
    bool DeleteClip = false;
    switch (Info.DuplicateRecallMode) {
      case 1:
        DeleteSubclip = !Primary;
        // Example: the primary of a clip with SCLIPCOUNT 3 sets neither flag, so it keeps its row
        // and only loses the recall ID.
        DeleteClip = Primary && Holder.ClipSubclipCount == 1;
        break;
      case 2:
        DeleteSubclip = !Primary;
        DeleteClip = Primary;
        break;
      default:
        break;
    }
    if (DeleteClip) {
      DeleteWholeClip(Conn, Holder.ClipGUID);
      bool Listed = false;
      // Keeps each clip once, also when the same vector already holds it from an earlier call.
      for (const std::string& GUID : DeletedClips) Listed = Listed || GUID == Holder.ClipGUID;
      if (!Listed) DeletedClips.push_back(Holder.ClipGUID);
    } else {
      // Only the holder itself: the new clip's own subclips may carry the same recall ID already.
      ClearRecallID(Conn, Holder.GUID, DeleteSubclip);
    }
  }
}

void RemoveDeletedClips(TVidarcServer& Server, const std::vector<std::string>& DeletedClips) {
  if (DeletedClips.empty()) return;
  const std::string& Root = Server.StorageFolder();
  // Its own connection, because the caller's transaction is committed by now.
  auto Conn = TConnectionManager::OpenConnection();
  for (const std::string& GUID : DeletedClips) {
    // Clients are told before any file goes.
    Server.NotifyClients("delclip", GUID, GUID);
    // Still found, because DeleteWholeClip only flags the CLIPS row.
    const std::string Media = ClipFileName(*Conn, Root, GUID);
    // Empty when the row's name parts fail their checks; the side files are still removed below.
    if (!Media.empty()) {
      DeleteStorageFile(Media);
      LogMsg("Deleted clip: " + Media);
    }
    DeleteClipSideFiles(Root, GUID);
  }
}
