// Subclips and recall IDs: the commands that add, change, flag, look up and delete subclips and whole clips
// ("addsclip", "updatesclip", "setloop", "setholdlast", "setvolume", "updaterecid", "getrecidexists",
// "deletesubclip", "deleteclip", "deleteclipbyrec"), and the entry points the REST interface calls.
//
// Recall IDs stay unique (store-wide or per project) because every writer here tests and writes under the
// server's DBLock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lmCommandModule.h"

class TConnection;
class TQueryBuilder;
class TDorvelClient;
class TVidarcServer;
class TXMLPacket;
class TXMLUnicode;

// Thread safety: handlers run on the requesting connection's processing thread; the writers hold the server's
// DBLock for their whole catalogue work ("deleteclip" lets go of it before it deletes files and notifies).
// "getrecidexists" reads without it. The module has no state of its own after construction.
// Brings the event-track links of subclip Key in line with the "track" children of the "eventtracks" element
// under Xml's root (none when it is missing): links not listed go, missing ones are added, the rest stay
// untouched so that an unchanged list logs no change. Runs in Conn's transaction.
void SetSubClipTracks(TConnection& Conn, TXMLUnicode& Xml, const std::string& Key);
// The subclip columns EXPIRES ("noexp" true: none, else "expires" under Xml's current element) and RECID
// (RecallID, NULL when empty).
void AddExpiryAndRecallIDColumns(TQueryBuilder& B, TXMLUnicode& Xml, const std::string& RecallID);

class TSubclipCommands : public ICommandModule {
 public:
  explicit TSubclipCommands(TVidarcServer& Server);

  // Deletes the clip GUID as "deleteclip" does. False with ErrorStr set when there is no such clip, when it
  // was deleted already, or when it is not marked deleted afterwards.
  bool OnDeleteClipByGUID(const std::string& GUID, std::string& ErrorStr);
  // Removes the recall ID of subclip ID as "updaterecid" without a recall ID does, and merges the result
  // ("msg") into Reply's root. Always true.
  bool OnRemoveRecallId(TXMLUnicode& Reply, int64_t ID, int64_t CID, const std::string& GUID);

  // The command bodies; Client is null for REST callers.
  void AddSubClip(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void UpdateSubClip(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  // Column is "LOOP", "HOLDLAST" or "VOLUME".
  void SetSubClipValue(const std::string& Column, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void UpdateRecallID(TDorvelClient* Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void GetRecallIDExists(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void DeleteSubClip(TXMLPacket& Packet);
  void DeleteClip(const std::string& GUID);
  void DeleteClipByRecallID(TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);

 private:
  TVidarcServer& FServer;
};
