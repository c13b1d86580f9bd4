// Where the server keeps clip media and the files that go with each clip.
//
// Under the storage root R (ending with '/'), for a clip with GUID text G (36 characters, no braces) whose
// first character is c:
//   R + "Clips/"      + c + "/" + N + "-" + G [+ "." + E]   the media file, byte for byte as uploaded
//   R + "Proxies/"    + c + "/" + G + ".webm"               low-resolution web proxy
//   R + "Thumbnails/" + c + "/" + G + ".thumb"              thumbnail image as the client sent it
//   R + "FlipBooks/"  + c + "/" + G + ".flipb"              flip book as the client sent it
//   R + "Temp/"       + N + "-" + G [+ "." + E]              files being received by replication
// N is the clip's file name (CLIPS.FILENAME) and E its extension (CLIPS.FILEEXT).
//
// GUIDs, names and extensions reach these functions from clients and peers, so every function that builds a
// path first checks its parts: a GUID must be a well-formed 36-character GUID text, a name or extension may
// not hold '/', '\' or NUL and may not be "." or "..". A function given a part that fails returns the empty
// text (or false) and touches nothing; opening the empty path fails, so a caller that forgot to check still
// cannot reach outside the storage folder.
//
// Thread safety: free functions without shared state; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TConnection;
class TStream;

// --- Checks of client-supplied path parts.

// A GUID text in the catalogue's form: 36 characters XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, hex digits in
// either case.
bool IsStorageGUID(std::string_view GUID);
// A name or extension that may become part of a file name: no '/', '\' or NUL, not "." or "..". The empty
// text is allowed (an extension may be empty; callers that need a name check for emptiness themselves).
bool IsSafeFileNamePart(std::string_view Part);
// Whether Path, once made absolute and normalised with symbolic links of its existing part resolved
// (weakly_canonical), lies inside Folder (resolved the same way) or is Folder itself.
bool IsPathInsideFolder(const std::string& Path, const std::string& Folder);

// --- Names and paths.

// A new random GUID as 36-character upper-case text without braces.
std::string NewGUIDText();
// N + "-" + G, then "." + E when E is not empty; empty when a part fails its check.
std::string ClipMediaName(const std::string& GUID, const std::string& FileName, const std::string& Ext);
// Root + "Clips/" + c + "/"; empty for an ill-formed GUID. Does not create the folder.
std::string ClipFolder(const std::string& Root, const std::string& GUID);
// ClipFolder, created with its missing parents; empty when the GUID is ill-formed or the folder cannot be
// created.
std::string ForceClipFolder(const std::string& Root, const std::string& GUID);
// The media path ClipFolder + ClipMediaName; empty when a part fails. Does not create anything.
std::string ClipMediaPath(const std::string& Root, const std::string& GUID, const std::string& FileName,
                          const std::string& Ext);
// The thumbnail, flip-book and proxy paths of G. Each creates its folder (with missing parents) first; empty
// for an ill-formed GUID.
std::string ThumbnailFileName(const std::string& Root, const std::string& GUID);
std::string FlipBookFileName(const std::string& Root, const std::string& GUID);
std::string ProxyFileName(const std::string& Root, const std::string& GUID);
// Root + "Temp/" + ClipMediaName(G, N, E); empty when a part fails. Does not create the folder.
std::string TempFileName(const std::string& Root, const std::string& GUID, const std::string& FileName,
                         const std::string& Ext);
// The media path of the clip whose CLIPS row has GUID G, from that row's FILENAME and FILEEXT; empty when
// there is no such row or the row's name parts fail their checks. The first form opens its own connection;
// database errors propagate as exceptions.
std::string ClipFileName(const std::string& Root, const std::string& GUID);
std::string ClipFileName(TConnection& Conn, const std::string& Root, const std::string& GUID);
// Whether the proxy file of G exists (false for an ill-formed GUID).
bool HasProxy(const std::string& Root, const std::string& GUID);

// --- Files.

// Creates Folder with its missing parents; true when it exists afterwards.
bool ForceFolder(const std::string& Folder);
// The MD5 digest (32 upper-case hex digits) of the file, read in 8 KiB blocks with writers denied; empty when
// the file cannot be opened or read.
std::string FileMD5(const std::string& FileName);
// Removes the file; a missing file is not a failure. False only when a file was there and stays.
bool DeleteStorageFile(const std::string& FileName);
// Removes the thumbnail, flip-book and proxy files of G (not the media file); failures are ignored.
void DeleteClipSideFiles(const std::string& Root, const std::string& GUID);

// --- Files that appear whole or not at all. A file is written under a temporary name beside its final
// path, forced to disk, renamed into place and its folder forced to disk, so that a crash at any moment
// leaves either the old file or the complete new one at the final path, never a torn one.

// The temporary name FileName is written under before it is renamed into place.
std::string PendingFileName(const std::string& FileName);
// Forces the folder that holds Path (its directory entries) to disk.
bool SyncParentFolder(const std::string& Path);
// Replaces FileName with the bytes of Source from its start; false (FileName untouched) when it cannot.
bool SaveStreamAtomically(TStream& Source, const std::string& FileName);
bool SaveBytesAtomically(std::string_view Bytes, const std::string& FileName);
// Renames the complete file From (already forced to disk) to To, replacing To, and forces To's folder to
// disk; From and To must be on one file system. False when the rename fails.
bool MoveFileIntoPlace(const std::string& From, const std::string& To);
