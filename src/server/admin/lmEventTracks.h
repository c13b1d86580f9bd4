// The event-track commands of the server. An event track is a named document of timed actions that subclips
// can be linked to; the server stores the document without interpreting it, lists the tracks, creates,
// updates and deletes them, and announces every change to browsers and managers.
#pragma once

#include <memory>
#include <string>

#include "lmCommandModule.h"
#include "lmVidarcServer.h"

class TConnection;

// "geteventtracks", "updateeventtrack" and "deleteeventtrack".
//
// A track travels as the elements "id", "guid" (36 characters, no braces), "name", "desc", "deleted" and
// "data" (the document's UTF-8 bytes in Base64). Inserting a track and changing its name, description,
// deletion flag or document log an event-track change, and linking or unlinking a subclip logs a change of
// that subclip, which is how replication learns of them.
//
// Thread safety: handlers run on the processing threads of many connections at once; the module keeps no
// state. The writing commands hold the server's DBLock for their database work and send their change
// notifications under it (DBLock before the packet server's client-list lock).
class TEventTrackCommands : public ICommandModule {
 public:
  explicit TEventTrackCommands(TVidarcServer& Server);

  // The "track" elements of every live track, ordered by name, each with "count" (the number of live
  // subclips linked to it) when WithClipCount is set; Xml's cursor is where they are added.
  static void WriteTracks(TConnection& Conn, TXMLUnicode& Xml, bool WithClipCount);

 private:
  void GetEventTracks(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void UpdateEventTrack(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void DeleteEventTrack(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);

  TVidarcServer& FServer;
};

// The catalogue form of a track GUID a client sent: 36 characters without braces, as sent. Braces are
// removed; false for anything that is not a well-formed GUID.
bool CatalogueTrackGUID(const std::string& Text, std::string& GUID);
