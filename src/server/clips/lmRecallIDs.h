// Recall IDs: the short texts operators use to call up a subclip on air. A recall ID belongs to at most one
// live subclip, in the whole store or, with AllowDuplicateRecallIDs, within one project. These routines are
// shared by every command that gives out recall IDs; they run on the caller's connection and inside its
// transaction, so the caller holds the server's DBLock for the whole test-and-write.
//
// Thread safety: free functions; each call uses only the connection it is given (or the server's own locks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TConnection;
class TVidarcServer;

// Most characters, and most UTF-8 bytes, a stored recall ID may have.
constexpr size_t MaxRecallIDLength = 150;

// The first 150 characters of RecallID, then shortened further, whole characters at a time, until its UTF-8
// form is at most 150 bytes (a character is never cut in the middle). Bytes that are not valid UTF-8 count as
// one character each.
std::string CutRecallID(const std::string& RecallID);

// The project's ID from GETPROJECTID (which adds a project it does not know); 0 for the empty name.
int64_t ProjectIDOf(TConnection& Conn, const std::string& Project);

// Whether a subclip other than IgnoreID holds RecallID (within Project's clips when duplicates per project
// are allowed). The empty recall ID is never in use. IgnoreID < 0 (new subclips pass -1) ignores nothing;
// otherwise the recall ID counts as free when the first subclip found holding it is IgnoreID.
bool RecallIDInUse(TVidarcServer& Server, TConnection& Conn, const std::string& RecallID, int64_t IgnoreID,
                   const std::string& Project);

// Takes RecallID away from the subclips of other clips than NewClipGUID (within ProjectID's clips when
// duplicates per project are allowed), as the server's DuplicateRecallMode says: 0 clears it; 1 deletes a
// secondary subclip, or the whole clip when the subclip is the primary of a clip with one subclip, else
// clears it; 2 deletes a secondary subclip, or the whole clip when the subclip is a primary. Whole deleted
// clips are added to DeletedClips (GUID texts). Runs in Conn's transaction; database errors propagate.
void ResolveDuplicateRecallID(TVidarcServer& Server, TConnection& Conn, const std::string& RecallID,
                              const std::string& NewClipGUID, int64_t ProjectID,
                              std::vector<std::string>& DeletedClips);

// After the registering transaction is committed and DBLock released: for every clip in DeletedClips, in
// order, announces "delclip" (param1 = param2 = the GUID), deletes its media file (logging "Deleted clip: " +
// path), its thumbnail, flip book and proxy. File failures are ignored; database errors propagate.
void RemoveDeletedClips(TVidarcServer& Server, const std::vector<std::string>& DeletedClips);
