#include "lmEventTracks.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "lmAdmin.h"
#include "lmDBConnection.h"
#include "lmExceptionTrace.h"
#include "qnLogFile.h"
#include "qnTools.h"

namespace {

constexpr int SendTimeoutMs = 10000;

std::unique_ptr<TXMLPacket> ErrorPacket(const std::string& Message) {
  return TXMLClient::CreatePacket("", Message);
}

std::string TrimBlanks(std::string_view Text) {
  size_t Begin = 0, End = Text.size();
  while (Begin < End && static_cast<unsigned char>(Text[Begin]) <= ' ') ++Begin;
  while (End > Begin && static_cast<unsigned char>(Text[End - 1]) <= ' ') --End;
  return std::string(Text.substr(Begin, End - Begin));
}

// What a track looks like as it arrives.
struct TTrackRecord {
  int64_t ID = 0;
  std::string GUID;
  std::string Name;
  std::string Description;
  bool Deleted = false;
  std::string Document;
};

// Reads the track record under the cursor; false with Error set when a value cannot be used.
bool ReadTrackRecord(TXMLUnicode& Xml, TTrackRecord& Track, std::string& Error) {
  if (!StrictInt64Element(Xml.TextByName("id").Value(), 0, Track.ID)) {
    Error = "The event track's ID is not a number.";
    return false;
  }
  const std::string GUID = TrimBlanks(Xml.TextByName("guid").Value());
  if (GUID.empty()) {
    Track.GUID = TGUID::New().ToString(false);
  } else if (!CatalogueTrackGUID(GUID, Track.GUID)) {
    Error = "The event track's unique ID is not a valid GUID.";
    return false;
  }
  Track.Name = Xml.TextByName("name").AsWideString("");
  Track.Description = Xml.TextByName("desc").AsWideString("");
  Track.Deleted = Xml.TextByName("deleted").AsInteger(0) > 0;
  std::string Bytes;
  if (!Base64Decode(TrimBlanks(Xml.TextByName("data").Value()), Bytes)) {
    Error = "The event track's data is not valid Base64.";
    return false;
  }
  // The document is text: bytes that are not UTF-8 become U+FFFD rather than reaching the catalogue, whose
  // column takes only UTF-8. Valid UTF-8 passes unchanged.
  Track.Document = Utf16ToUtf8(Utf8ToUtf16(Bytes));
  return true;
}

}  // namespace

bool CatalogueTrackGUID(const std::string& Text, std::string& GUID) {
  if (!IsWellFormedGUID(Text, false) && !IsWellFormedGUID(Text, true)) return false;
  GUID = StripGUIDBraces(Text);
  return true;
}

namespace {

// A track saved on behalf of a replicating peer ("sync" set) needs the sync right; one saved by a manager
// needs a login with an account.
TCommandAccess UpdateEventTrackAccess(TXMLPacket& Packet) {
  TXMLElement* Track = Packet.Data().Root() != nullptr ? Packet.Data().Root()->ByName("track") : nullptr;
  return Track != nullptr && Track->Attrib("sync").AsBool(false) ? caSync : caCredentialed;
}

constexpr TCommandRule UpdateEventTrackRule{caCredentialed, rfErrorPacket, &UpdateEventTrackAccess};

}  // namespace

TEventTrackCommands::TEventTrackCommands(TVidarcServer& Server) : FServer(Server) {
  Server.RegisterHandler(
      "geteventtracks", AnyLogin,
      [this](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
        GetEventTracks(Client, Packet, Reply);
      });
  Server.RegisterHandler(
      "updateeventtrack", UpdateEventTrackRule,
      [this](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
        UpdateEventTrack(Client, Packet, Reply);
      });
  Server.RegisterHandler(
      "deleteeventtrack", {caCredentialed, rfErrorPacket},
      [this](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
        DeleteEventTrack(Client, Packet, Reply);
      });
}

void TEventTrackCommands::WriteTracks(TConnection& Conn, TXMLUnicode& Xml, bool WithClipCount) {
  std::unordered_map<std::string, int64_t> ClipCounts;
  if (WithClipCount) {
    TQuery& Counts = Conn.ExecuteQ(
        "SELECT CLIPTRACKS.TRACKGUID, COUNT(*) FROM CLIPTRACKS INNER JOIN SUBCLIPS "
        "ON CLIPTRACKS.SCLIPGUID = SUBCLIPS.GUID WHERE SUBCLIPS.SDELETED = 0 GROUP BY CLIPTRACKS.TRACKGUID");
    for (; !Counts.Eof(); Counts.Next()) ClipCounts[Counts.Fields(0).AsString()] = Counts.Fields(1).AsInt64();
  }
  TQuery& Tracks = Conn.ExecuteQ("SELECT * FROM EVENTTRACKS WHERE DELETED = 0 ORDER BY \"NAME\"");
  const TFbField& ID = Tracks.FieldByName("ID");
  const TFbField& GUID = Tracks.FieldByName("GUID");
  const TFbField& Name = Tracks.FieldByName("NAME");
  const TFbField& Description = Tracks.FieldByName("DESCRIPTION");
  const TFbField& Deleted = Tracks.FieldByName("DELETED");
  const TFbField& Data = Tracks.FieldByName("DATA");
  for (; !Tracks.Eof(); Tracks.Next()) {
    const std::string TrackGUID = GUID.AsString();
    Xml.CreateElement("track");
    Xml.WriteElement("id", ID.AsInt64());
    Xml.WriteElement("guid", TrackGUID);
    Xml.WriteElement("name", Name.AsString());
    Xml.WriteElement("desc", Description.AsString());
    Xml.WriteElement("deleted", Deleted.AsInteger());
    Xml.WriteElementBase64("data", Data.AsString());
    if (WithClipCount) Xml.WriteElement("count", ClipCounts[TrackGUID]);
    Xml.CloseElement();
  }
}

void TEventTrackCommands::GetEventTracks(TDorvelClient& Client, TXMLPacket& Packet,
                                         std::unique_ptr<TXMLPacket>& Reply) {
  try {
    const bool WithClipCount =
        Packet.Data().Root() != nullptr && Packet.Data().Root()->Attrib("getclipcount").AsBool(false);
    auto Conn = TConnectionManager::OpenConnection();
    auto List = TXMLClient::CreatePacket("eventtracks");
    WriteTracks(*Conn, List->Data(), WithClipCount);
    Client.SendPacket(std::move(List), {.SendTimeoutMs = SendTimeoutMs});
  } catch (const std::exception& E) {
    LogHandlerError("GetEventTracks", E);
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
  }
}

void TEventTrackCommands::UpdateEventTrack(TDorvelClient& Client, TXMLPacket& Packet,
                                           std::unique_ptr<TXMLPacket>& Reply) {
  TXMLUnicode& Xml = Packet.Data();
  TXMLElement* Root = Xml.Root();
  TXMLElement* Element = Root != nullptr ? Root->ByName("track") : nullptr;
  if (Element == nullptr) return;
  // "sync" is read where the dispatcher read it for the rights check, and nowhere else.
  const bool Sync = Element->Attrib("sync").AsBool(false);
  // The administration program marks a new track on the packet itself; the track element may carry it too.
  const bool NewTrack = Element->Attrib("newtrack").AsBool(false) || Root->Attrib("newtrack").AsBool(false);
  Xml.SetCurrentElement(Element);
  TTrackRecord Track;
  std::string Error;
  if (!ReadTrackRecord(Xml, Track, Error)) {
    Reply = ErrorPacket(Error);
    return;
  }

  bool Answered = false;
  try {
    int64_t Result = Track.ID;
    {
      std::lock_guard Guard(FServer.DBLock());
      auto Conn = TConnectionManager::OpenConnection();
      TQuery& Existing = Conn->ExecuteQ("SELECT ID FROM EVENTTRACKS WHERE GUID = ?", {Track.GUID});
      const bool Exists = !Existing.Eof();
      if (NewTrack && Exists) {
        Reply = TXMLClient::CreatePacket("error", "A track with that unique ID already exists.");
        return;
      }
      Conn->BeginTrans();
      const std::string Deleted = BoolText(Track.Deleted);
      // A replicated track is known by its GUID; a local one by its ID, 0 meaning new.
      const bool Insert = Sync ? !Exists : Track.ID == 0;
      if (Insert) {
        Result = Conn->GetSequenceValue("EVENTTRACKS_ID_GEN");
        if (Result == 0) throw std::runtime_error("No new event track ID could be drawn.");
        Conn->Execute(
            "INSERT INTO EVENTTRACKS (ID, \"NAME\", GUID, DESCRIPTION, DATA, DELETED) VALUES (?, ?, ?, ?, ?, "
            "?)",
            {std::to_string(Result), Track.Name, Track.GUID, Track.Description, Track.Document, Deleted});
      } else if (Sync) {
        Conn->Execute(
            "UPDATE EVENTTRACKS SET \"NAME\" = ?, DESCRIPTION = ?, DATA = ?, DELETED = ? WHERE GUID = ?",
            {Track.Name, Track.Description, Track.Document, Deleted, Track.GUID});
      } else {
        Conn->Execute(
            "UPDATE EVENTTRACKS SET \"NAME\" = ?, GUID = ?, DESCRIPTION = ?, DATA = ?, DELETED = ? WHERE ID "
            "= ?",
            {Track.Name, Track.GUID, Track.Description, Track.Document, Deleted, std::to_string(Track.ID)});
      }
      Conn->Commit();
    }
    // Outside the lock, so that a sender that does not read cannot hold up other writers. The answer goes
    // out before the notification: the sender takes the next packet it receives as the answer.
    auto Success = TXMLClient::CreatePacket("success");
    Success->Data().WriteElement("result", Result);
    Client.SendPacket(std::move(Success), {.SendTimeoutMs = SendTimeoutMs});
    Answered = true;
    FServer.NotifyClients("updatedeventtrack", Track.GUID, "");
    FServer.TriggerSync(0);
  } catch (const std::exception& E) {
    LogHandlerError("UpdateEventTrack", E);
    if (!Answered) Reply = ErrorPacket(E.what());
  }
}

void TEventTrackCommands::DeleteEventTrack(TDorvelClient& Client, TXMLPacket& Packet,
                                           std::unique_ptr<TXMLPacket>& Reply) {
  const std::string Text =
      Packet.Data().Root() != nullptr ? Packet.Data().Root()->Attrib("guid").Value() : "";
  std::string GUID;
  if (!CatalogueTrackGUID(Text, GUID)) {
    Reply = ErrorPacket("Failed deleting event track: " + Text);
    return;
  }
  bool Answered = false;
  try {
    {
      std::lock_guard Guard(FServer.DBLock());
      auto Conn = TConnectionManager::OpenConnection();
      Conn->BeginTrans();
      // The row stays, marked deleted, so that the deletion itself replicates; each removed link logs a
      // change of its subclip.
      Conn->Execute("UPDATE EVENTTRACKS SET DELETED = 1 WHERE GUID = ?", {GUID});
      Conn->Execute("DELETE FROM CLIPTRACKS WHERE TRACKGUID = ?", {GUID});
      Conn->Commit();
    }
    Client.SendPacket(TXMLClient::CreatePacket("success"), {.SendTimeoutMs = SendTimeoutMs});
    Answered = true;
    FServer.NotifyClients("updatedeventtrack", GUID, "");
    FServer.TriggerSync(0);
  } catch (const std::exception& E) {
    LogHandlerError("DeleteEventTrack", E);
    if (!Answered) Reply = ErrorPacket(E.what());
  }
}
