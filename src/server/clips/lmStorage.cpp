/*
 * Builds the store's paths and does the file work on them. Every path builder goes through
 * SpreadFolder or ClipMediaName, which check the GUID, name and extension first, so a bad part
 * ends in the empty text. An atomic save writes PendingFileName, flushes it, renames it into place
 * with MoveFileIntoPlace and then forces the folder to disk with SyncParentFolder.
 */
#include "lmStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "lmDBConnection.h"
#include "qnHash.h"
#include "qnStreams.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

// The folder Root + Area + "/" + c + "/", created on request.
std::string SpreadFolder(const std::string& Root, const char* Area, const std::string& GUID, bool Create) {
  if (!IsStorageGUID(GUID)) return {};
  // Root must end with '/'. Example: Root "/data/", Area "Clips", GUID "3F2A…" gives
  // "/data/Clips/3/".
  std::string Folder = Root + Area + "/" + GUID.substr(0, 1) + "/";
  if (Create && !ForceFolder(Folder)) return {};
  return Folder;
}

std::string SideFile(const std::string& Root, const char* Area, const std::string& GUID, const char* Suffix) {
  const std::string Folder = SpreadFolder(Root, Area, GUID, true);
  // Always creates the folder; the empty text when the GUID fails or creation fails.
  return Folder.empty() ? std::string() : Folder + GUID + Suffix;
}

}  // namespace

bool IsStorageGUID(std::string_view GUID) { return IsWellFormedGUID(GUID, false); }

bool IsSafeFileNamePart(std::string_view Part) {
  // Names such as "..x" pass: only the two exact dot names and separator or NUL characters are
  // refused.
  if (Part == "." || Part == "..") return false;
  for (const char C : Part) {
    if (C == '/' || C == '\\' || C == '\0') return false;
  }
  return true;
}

bool IsPathInsideFolder(const std::string& Path, const std::string& Folder) {
  if (Path.empty() || Folder.empty()) return false;
  std::error_code Code;
  // Any error from resolving either path answers false rather than guessing.
  const fs::path Base = fs::weakly_canonical(fs::absolute(Folder, Code), Code);
  if (Code) return false;
  const fs::path Target = fs::weakly_canonical(fs::absolute(Path, Code), Code);
  if (Code) return false;
  // Compare whole components, so that "/store-evil" is not taken for a child of "/store".
  auto B = Base.begin();
  auto T = Target.begin();
  // Target must have every component of Base in order. "/store/Clips/a" and "/store" itself pass;
  // a shorter Target fails at the end check.
  for (; B != Base.end(); ++B, ++T) {
    if (B->empty()) continue;  // the empty last component of a folder path with a trailing separator
    if (T == Target.end() || *T != *B) return false;
  }
  return true;
}

std::string NewGUIDText() { return TGUID::New().ToString(false); }

std::string ClipMediaName(const std::string& GUID, const std::string& FileName, const std::string& Ext) {
  if (!IsStorageGUID(GUID) || !IsSafeFileNamePart(FileName) || !IsSafeFileNamePart(Ext)) return {};
  // Example: "Interview", "mov" gives "Interview-" + G + ".mov"; an empty extension drops the dot.
  std::string Name = FileName + "-" + GUID;
  if (!Ext.empty()) Name += "." + Ext;
  return Name;
}

std::string ClipFolder(const std::string& Root, const std::string& GUID) {
  return SpreadFolder(Root, "Clips", GUID, false);
}

std::string ForceClipFolder(const std::string& Root, const std::string& GUID) {
  return SpreadFolder(Root, "Clips", GUID, true);
}

std::string ClipMediaPath(const std::string& Root, const std::string& GUID, const std::string& FileName,
                          const std::string& Ext) {
  const std::string Name = ClipMediaName(GUID, FileName, Ext);
  // ClipFolder is used, not ForceClipFolder, so building the path never creates a folder.
  return Name.empty() ? std::string() : ClipFolder(Root, GUID) + Name;
}

std::string ThumbnailFileName(const std::string& Root, const std::string& GUID) {
  return SideFile(Root, "Thumbnails", GUID, ".thumb");
}

std::string FlipBookFileName(const std::string& Root, const std::string& GUID) {
  return SideFile(Root, "FlipBooks", GUID, ".flipb");
}

std::string ProxyFileName(const std::string& Root, const std::string& GUID) {
  return SideFile(Root, "Proxies", GUID, ".webm");
}

std::string TempFileName(const std::string& Root, const std::string& GUID, const std::string& FileName,
                         const std::string& Ext) {
  const std::string Name = ClipMediaName(GUID, FileName, Ext);
  // Temp is not spread by the GUID's first character.
  return Name.empty() ? std::string() : Root + "Temp/" + Name;
}

std::string ClipFileName(const std::string& Root, const std::string& GUID) {
  if (!IsStorageGUID(GUID)) return {};
  auto Conn = TConnectionManager::OpenConnection();
  return ClipFileName(*Conn, Root, GUID);
}

std::string ClipFileName(TConnection& Conn, const std::string& Root, const std::string& GUID) {
  if (!IsStorageGUID(GUID)) return {};
  TQuery& Q = Conn.ExecuteQ("SELECT FILENAME, FILEEXT FROM CLIPS WHERE GUID = ?", {GUID});
  if (Q.Eof()) return {};
  // Rows written by other servers carry their names too, so the row is checked like a request.
  return ClipMediaPath(Root, GUID, Q.FieldByName("FILENAME").AsString(), Q.FieldByName("FILEEXT").AsString());
}

bool HasProxy(const std::string& Root, const std::string& GUID) {
  const std::string Folder = SpreadFolder(Root, "Proxies", GUID, false);
  if (Folder.empty()) return false;
  std::error_code Code;
  return fs::is_regular_file(Folder + GUID + ".webm", Code);
}

bool ForceFolder(const std::string& Folder) {
  if (Folder.empty()) return false;
  std::error_code Code;
  fs::create_directories(Folder, Code);
  return fs::is_directory(Folder, Code);
}

std::string FileMD5(const std::string& FileName) {
  if (FileName.empty()) return {};
  TFileStream File;
  // Writers are denied while the file is read, so the digest covers one consistent content.
  if (!File.Open(FileName, fmOpenRead | fmShareDenyWrite)) return {};
  TMD5Stream Hasher(&File, false);
  char Buffer[8192];
  for (;;) {
    const int64_t Got = Hasher.Read(Buffer, sizeof(Buffer));
    // A read error gives the empty text, never a digest of part of the file.
    if (Got < 0) return {};
    if (Got == 0) break;
  }
  return Hasher.MD5Hash();
}

bool DeleteStorageFile(const std::string& FileName) {
  if (FileName.empty()) return false;
  std::error_code Code;
  fs::remove(FileName, Code);
  // symlink_status makes a dangling link count as still present. A file that was already missing
  // gives true.
  return !fs::exists(fs::symlink_status(FileName, Code));
}

void DeleteClipSideFiles(const std::string& Root, const std::string& GUID) {
  if (!IsStorageGUID(GUID)) return;
  // The folders are not created just to find nothing in them.
  DeleteStorageFile(SpreadFolder(Root, "Thumbnails", GUID, false) + GUID + ".thumb");
  DeleteStorageFile(SpreadFolder(Root, "FlipBooks", GUID, false) + GUID + ".flipb");
  DeleteStorageFile(SpreadFolder(Root, "Proxies", GUID, false) + GUID + ".webm");
}

std::string PendingFileName(const std::string& FileName) {
  if (FileName.empty()) return {};
  // Example: "/data/Clips/3/a.mov" gives "/data/Clips/3/.a.mov.pending"; a name without '/' gives
  // ".a.mov.pending".
  const size_t Slash = FileName.rfind('/');
  const size_t Start = Slash == std::string::npos ? 0 : Slash + 1;
  // Hidden and with a suffix of its own, so that no listing or lookup of final names ever sees it.
  return FileName.substr(0, Start) + "." + FileName.substr(Start) + ".pending";
}

bool SyncParentFolder(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  // No '/' means the current folder, and a '/' at the start means the root folder.
  const std::string Folder = Slash == std::string::npos ? "." : (Slash == 0 ? "/" : Path.substr(0, Slash));
  const int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return false;
  const bool Ok = ::fsync(Fd) == 0;
  ::close(Fd);
  return Ok;
}

bool MoveFileIntoPlace(const std::string& From, const std::string& To) {
  if (From.empty() || To.empty()) return false;
  if (std::rename(From.c_str(), To.c_str()) != 0) return false;
  // The rename has already happened, so a failed folder sync does not turn the result into false.
  SyncParentFolder(To);
  return true;
}

bool SaveStreamAtomically(TStream& Source, const std::string& FileName) {
  const std::string Pending = PendingFileName(FileName);
  if (Pending.empty()) return false;
  bool Ok = false;
  {
    TFileStream File;
    if (!File.Open(Pending, fmCreate)) return false;
    if (Source.Seek(0, soBeginning) >= 0) {
      const int64_t Size = Source.Size();
      // Succeeds only when every byte of Source was copied and the flush to disk succeeded.
      Ok = File.CopyFrom(Source, -1) == Size && File.Flush();
    }
  }
  if (Ok && MoveFileIntoPlace(Pending, FileName)) return true;
  // On any failure the pending file is removed and FileName is left as it was.
  DeleteStorageFile(Pending);
  return false;
}

bool SaveBytesAtomically(std::string_view Bytes, const std::string& FileName) {
  TMemoryStream Source(Bytes);
  return SaveStreamAtomically(Source, FileName);
}
