/*
 * Serves the replication commands of sync peers and receives their clips. The constructor
 * registers a handler for each command, a metrics collector and the server's sync trigger, all
 * bound to this object; Start and Stop own the background TSyncThread under FThreadLock. A peer
 * first names its server GUID with reqsyncid, which the connection remembers so that a later
 * changeid may store that server's progress in SYNCINFO. For each clip a peer sends checksync,
 * which answers sendclip (with a resume offset taken from a partial file and its saved MD5 state),
 * clipok or sendthumb. It then sends clipsync, which writes media into the partial file while
 * hashing it, checks the hash, moves the file into place and updates CLIPS and SUBCLIPS in one
 * transaction under the server's DBLock before notifying clients. FReceiving, guarded by
 * FReceivingLock, holds the GUIDs of clips whose partial files are being cut back or written.
 */
#include "lmReplication.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "lmClipRecord.h"
#include "lmDBConnection.h"
#include "lmDorvelClient.h"
#include "lmExceptionTrace.h"
#include "lmIngest.h"
#include "lmRecallIDs.h"
#include "lmServerRights.h"
#include "lmStorage.h"
#include "lmSubclips.h"
#include "lmSyncThread.h"
#include "lmTransferStatus.h"
#include "lmVidarcServer.h"
#include "qnHash.h"
#include "qnLogFile.h"
#include "qnSettings.h"
#include "qnStreams.h"
#include "qnTools.h"
#include "qnXMLClientServer.h"

namespace fs = std::filesystem;

namespace {

// Receptions save their digest state at this interval (and the file is forced to disk at it).
constexpr int64_t StateSaveInterval = 64LL * 1024 * 1024;

// A sender from whom nothing arrives for this long in the middle of a file has lost its link.
constexpr int DefaultStallTimeoutSeconds = 60;

// The wait before the first new attempt at an item that failed to reach a peer; it doubles with each attempt.
constexpr int DefaultRetryGapSeconds = 5;

// Tunables read once by the constructor; each field starts at its built-in default and keeps it
// when the settings lack the key.
struct TReplicationSettings {
  int StartupDelaySeconds = TSyncThread::DefaultStartupDelaySeconds;
  int StallTimeoutSeconds = DefaultStallTimeoutSeconds;
  int RetryGapSeconds = DefaultRetryGapSeconds;
  // Zero means no pause at all in ProcessCheckSync.
  int ResumeCutDelayMs = 0;
};

// Returns the defaults unchanged when the machine settings file cannot be loaded; values are taken
// as read here and only bounded by the constructor.
TReplicationSettings ReadReplicationSettings() {
  TReplicationSettings Result;
  TSettingsFile Settings(TSettingsFile::MachinePath());
  if (!Settings.Load()) return Result;
  const std::string Section = "Quillon\\lmVidarc";
  Result.StartupDelaySeconds =
      Settings.ReadInteger(Section, "SyncStartupDelaySeconds", Result.StartupDelaySeconds);
  Result.StallTimeoutSeconds =
      Settings.ReadInteger(Section, "SyncStallTimeoutSeconds", Result.StallTimeoutSeconds);
  Result.RetryGapSeconds = Settings.ReadInteger(Section, "SyncRetrySeconds", Result.RetryGapSeconds);
  // Exists for tests only (off unless set): it widens the moment between claiming a clip for "checksync" and
  // cutting its partial file back, so that a test can put a competing reception in it.
  Result.ResumeCutDelayMs = Settings.ReadInteger(Section, "TestResumeCutDelayMs", Result.ResumeCutDelayMs);
  return Result;
}

// Brace-free upper-case form, so that a GUID written with or without braces or in lower case names
// one SYNCINFO row and one account entry; for example "{ab12}" becomes "AB12".
std::string CatalogueGUID(const std::string& Text) { return UpperAscii(StripGUIDBraces(Text)); }

// Gives -1 when the size cannot be read (missing file), so a missing file never equals a sender's
// size, not even a size of 0.
int64_t FileSizeOf(const std::string& Path) {
  std::error_code Code;
  const auto Size = fs::file_size(Path, Code);
  return Code ? -1 : static_cast<int64_t>(Size);
}

// Serialises the MD5 context into memory first, so nothing is written when SaveToStream fails;
// ReceiveMedia ignores the result, and a failed save only means an older state stands.
bool SaveDigestState(const TMD5Generator& Digest, const std::string& FileName) {
  TMemoryStream State;
  return Digest.SaveToStream(State) && SaveBytesAtomically(State.View(), FileName);
}

// A file of any other length than ContextFileSize is rejected before it is parsed, so a torn or
// foreign file never becomes a digest state.
bool LoadDigestState(TMD5Generator& Digest, const std::string& FileName) {
  TMemoryStream State;
  return State.LoadFromFile(FileName) && State.Size() == TMD5Generator::ContextFileSize &&
         Digest.LoadFromStream(State);
}

// The MD5 context counts bits; dividing by 8 gives the bytes hashed, e.g. a Count of 1073741824
// bits is 134217728 bytes (128 MiB).
int64_t CoveredBytes(const TMD5Generator& Digest) { return static_cast<int64_t>(Digest.Context().Count / 8); }

// The partial file and its state file always go together, so no state outlives the bytes it
// describes.
void RemovePartial(const std::string& PartialFileName) {
  DeleteStorageFile(PartialFileName);
  DeleteStorageFile(SyncStateFileName(PartialFileName));
}

// Rebuilds the digest of the first Count bytes of File (left positioned at Count); false when they cannot
// be read.
bool RehashPrefix(TFileStream& File, int64_t Count, TMD5Generator& Digest) {
  // Starts from an empty digest, because the prefix is hashed from byte 0 whatever the digest held
  // before.
  Digest.Reset();
  if (File.Seek(0, soBeginning) != 0) return false;
  // Reads at most 1 MiB at a time: a Count of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
  std::vector<char> Buffer(1 << 20);
  int64_t Left = Count;
  while (Left > 0) {
    const int64_t Got =
        File.Read(Buffer.data(), std::min<int64_t>(Left, static_cast<int64_t>(Buffer.size())));
    // A short file or read error ends with false rather than hashing fewer bytes than asked.
    if (Got <= 0) return false;
    Digest.Update(Buffer.data(), static_cast<size_t>(Got));
    Left -= Got;
  }
  return true;
}

// Gives 0 for a stream the packet does not announce, e.g. index 1 (the proxy) when only the clip
// stream is listed.
int64_t StreamingSize(const TXMLPacket& Packet, int Index) {
  const auto& Sizes = Packet.StreamingSizes();
  return Index < static_cast<int>(Sizes.size()) ? Sizes[static_cast<size_t>(Index)] : 0;
}

}  // namespace

// The fields of a "clipsync" record that decide where its files go.
struct TReplicationCommands::TSyncRecord {
  // The clip GUID as sent; ClipMediaPath and TempFileName reject it when it is not allowed.
  std::string ClipGUID;
  std::string Hash;
  // Offset the sender continues from; 0 means a whole new transfer.
  int64_t ResumePos = 0;
  std::string FileName;
  std::string Ext;
  // True when the sender's "deleted" element is above 0.
  bool Deleted = false;
  // Final place of the media file; empty when the GUID, name or extension is refused.
  std::string StoragePath;
  // File the media is written into until its hash checks out and it is moved to StoragePath.
  std::string PartialPath;
};

// What the catalogue step did, for the notifications that follow it.
struct TReplicationCommands::TApplied {
  // Set when a live copy arrives for a clip deleted here; no catalogue change and no notification
  // follow.
  bool Ignored = false;
  bool ClipNew = false;
  // True only when a clip live here is deleted by this sync, which sends "delclip".
  bool LiveClipDeleted = false;
  bool SubClipNew = false;
  // Drawn from SUBCLIPS_ID_GEN for a new subclip, else the existing row's ID; used in the
  // "updatedclip" notification.
  int64_t SubClipID = 0;
  std::string SubClipGUID;
  std::string RecallID;
  std::string Project;
};

// For example, the partial file "a.mov" keeps its digest state in "a.mov.hash".
std::string SyncStateFileName(const std::string& PartialFileName) {
  // Appended rather than replacing the extension: two clips whose names differ only after a dot, or a clip
  // whose extension is "hash", would otherwise share one state file.
  return PartialFileName.empty() ? std::string() : PartialFileName + ".hash";
}

// Decides how far a partial file can be resumed and cuts it to exactly that point. A missing or
// empty file, an unreadable or wrongly sized state, or a state covering nothing or more than the
// file, removes both files and gives 0. Example: a 200 MiB file whose state covers 128 MiB is cut
// to 128 MiB and 128 MiB is returned; if the state covers all 200 MiB the file is left as it is.
int64_t SyncResumePosition(const std::string& PartialFileName) {
  if (PartialFileName.empty()) return 0;
  const std::string StateFile = SyncStateFileName(PartialFileName);
  const int64_t Size = FileSizeOf(PartialFileName);
  TMD5Generator Digest;
  if (Size <= 0 || !LoadDigestState(Digest, StateFile) || CoveredBytes(Digest) > Size ||
      CoveredBytes(Digest) == 0) {
    RemovePartial(PartialFileName);
    return 0;
  }
  const int64_t Covered = CoveredBytes(Digest);
  if (Covered < Size) {
    TFileStream File;
    // Bytes past the covered point were written after the last saved state; keeping them would put
    // unhashed data under a resumed digest, so the file is cut, and any failure discards the
    // partial instead.
    if (!File.Open(PartialFileName, fmOpenReadWrite) || !File.SetSize(Covered) || !File.Flush()) {
      RemovePartial(PartialFileName);
      return 0;
    }
  }
  return Covered;
}

// The stall timeout is bounded to at least 1 s and kept in ms (a setting of 0 becomes 1000 ms),
// the retry gap to at least 1 s and the test delay to no less than 0; the startup delay is passed
// on as read.
TReplicationCommands::TReplicationCommands(TVidarcServer& Server)
    : FServer(Server), FAccounts(Server.DataFolder() + "replication/senders") {
  const TReplicationSettings Settings = ReadReplicationSettings();
  FStartupDelaySeconds = Settings.StartupDelaySeconds;
  FStallTimeoutMs = std::max(Settings.StallTimeoutSeconds, 1) * 1000;
  FRetryGapSeconds = std::max(Settings.RetryGapSeconds, 1);
  FResumeCutDelayMs = std::max(Settings.ResumeCutDelayMs, 0);
  // Reads one snapshot of the per-server backlogs per scrape and writes three gauge families from
  // it, one sample per sync server name.
  Server.Metrics().AddCollector([this](TMetricsText& Out) {
    const auto Backlogs = FStatus.Backlogs();
    Out.Family("lmvidarc_replication_backlog", "gauge",
               "Changes still to send to a sync server, as counted by its last pass.");
    for (const auto& [Name, Backlog] : Backlogs)
      Out.Sample("lmvidarc_replication_backlog", {{"server", Name}}, static_cast<double>(Backlog.StillToSync));
    Out.Family("lmvidarc_replication_last_pass_timestamp_seconds", "gauge",
               "When the last replication pass to a sync server ended.");
    for (const auto& [Name, Backlog] : Backlogs) {
      // A server with no finished pass yet (LastPassEnd 0) gets no timestamp sample rather than
      // one at the epoch.
      if (Backlog.LastPassEnd > 0)
        Out.Sample("lmvidarc_replication_last_pass_timestamp_seconds", {{"server", Name}},
                   static_cast<double>(Backlog.LastPassEnd));
    }
    Out.Family("lmvidarc_replication_failing_items", "gauge",
               "Items that failed to reach a sync server and wait for another attempt.");
    for (const auto& [Name, Backlog] : Backlogs)
      Out.Sample("lmvidarc_replication_failing_items", {{"server", Name}},
                 static_cast<double>(Backlog.Failing));
  });
  using TReply = std::unique_ptr<TXMLPacket>;
  // Peer commands need caSync; only getsyncstatus is open to any credentialed login.
  Server.RegisterHandler("reqsyncid", {caSync, rfMsg},
                         [this](TDorvelClient& C, TXMLPacket& P, TReply& R) { RequestSyncID(C, P, R); });
  Server.RegisterHandler("changeid", {caSync, rfNone},
                         [this](TDorvelClient& C, TXMLPacket& P, TReply&) { ChangeID(C, P); });
  Server.RegisterHandler("checksync", {caSync, rfMsg},
                         [this](TDorvelClient& C, TXMLPacket& P, TReply& R) { ProcessCheckSync(C, P, R); });
  Server.RegisterHandler("clipsync", {caSync, rfMsg},
                         [this](TDorvelClient& C, TXMLPacket& P, TReply&) { ProcessClipSync(C, P); });
  Server.RegisterHandler("manualsync", {caSync, rfNone},
                         [this](TDorvelClient&, TXMLPacket& P, TReply&) { ManualSync(P); });
  Server.RegisterHandler("getsyncstatus", {caCredentialed, rfMsg},
                         [this](TDorvelClient& C, TXMLPacket&, TReply&) { GetSyncStatus(C); });
  // Lets other parts of the server ask for a replication pass through this object's thread.
  Server.SetSyncTrigger([this](int DelayMs) { TriggerSync(DelayMs); });
}

// Stopping here ends the sync thread before the members it uses are destroyed.
TReplicationCommands::~TReplicationCommands() { Stop(); }

// The thread is built before the lock is taken, so TriggerSync callers never wait on its
// construction.
void TReplicationCommands::Start() {
  auto Thread = std::make_unique<TSyncThread>(FServer, FStatus, FStartupDelaySeconds, FRetryGapSeconds);
  TLockGuard Guard(FThreadLock);
  FSyncThread = std::move(Thread);
}

// After the move FSyncThread is null, so a TriggerSync arriving during or after shutdown does
// nothing.
void TReplicationCommands::Stop() {
  std::unique_ptr<TSyncThread> Thread;
  {
    TLockGuard Guard(FThreadLock);
    Thread = std::move(FSyncThread);
  }
  // Outside the lock: ending a pass can take a moment, and handlers asking for passes must not wait for it.
  if (Thread) Thread->StopSync();
}

// Does nothing before Start or after Stop.
void TReplicationCommands::TriggerSync(int DelayMs) {
  TLockGuard Guard(FThreadLock);
  if (FSyncThread) FSyncThread->StartSync(DelayMs);
}

// Null when the server has no ingest module; receptions then run without an entry in the
// incoming-file list.
TIncomingFileStatus* TReplicationCommands::IncomingStatus() const {
  auto* Ingest = FServer.FindModule<TIngestCommands>();
  return Ingest != nullptr ? &Ingest->IncomingStatus() : nullptr;
}

// True only for the first caller with a given GUID; a second caller gets false until EndReceiving
// erases it.
bool TReplicationCommands::BeginReceiving(const std::string& ClipGUID) {
  TLockGuard Guard(FReceivingLock);
  return FReceiving.insert(ClipGUID).second;
}

void TReplicationCommands::EndReceiving(const std::string& ClipGUID) {
  TLockGuard Guard(FReceivingLock);
  FReceiving.erase(ClipGUID);
}

// Refusals leave Reply empty and only log. Otherwise the answer always carries "dupid", and "id"
// and "projsynclist" only when SYNCINFO holds a row for the GUID; with no row the log shows a sync
// ID of 0.
void TReplicationCommands::RequestSyncID(TDorvelClient& Client, TXMLPacket& Packet,
                                         std::unique_ptr<TXMLPacket>& Reply) {
  const std::string Address = Client.RemoteAddress();
  try {
    const std::string GUID = CatalogueGUID(Packet.PacketSubType());
    if (!IsStorageGUID(GUID)) {
      LogMsg("Refused reqsyncid from " + Address + ": the server GUID is not allowed");
      return;
    }
    // A server replicates with one account; another sync login may not learn or move its progress.
    if (!FAccounts.Allowed(GUID, Client.UserID())) {
      LogMsg("Refused reqsyncid from " + Address + ": server " + GUID + " replicates with another account");
      return;
    }
    // Remembered on the connection: ChangeID accepts progress only for this GUID.
    Client.SetServerGUID(GUID);
    const bool OwnDuplicates = FServer.ServerInfo().AllowDuplicateRecallIDs;
    auto Answer = TXMLClient::CreatePacket("syncid");
    TXMLUnicode& Xml = Answer->Data();
    int64_t SyncID = 0;
    {
      auto Conn = TConnectionManager::OpenConnection();
      TQuery& Q = Conn->ExecuteQ("SELECT SYNCID,SYNCPROJECTS FROM SYNCINFO WHERE SERVERGUID=?", {GUID});
      if (!Q.Eof()) {
        SyncID = Q.FieldByName("SYNCID").AsInt64();
        Xml.WriteElement("id", SyncID);
        Xml.WriteElement("projsynclist", Q.FieldByName("SYNCPROJECTS").AsString());
      }
    }
    Xml.WriteElement("dupid", OwnDuplicates);
    TXMLUnicode& Request = Packet.Data();
    Request.SetRoot();
    // A differing duplicate-recall-ID setting is logged as an error, yet the answer is still sent,
    // so the peer sees the mismatch in "dupid" itself.
    if (Request.TextByName("dupid").AsBool(false) != OwnDuplicates) {
      LogMsg("ERROR - Cannot sync from server: " + Address +
             " due to mismatched \"duplicate recall ID configurations\".");
    } else {
      LogMsg("Server " + Address + " requesting sync ID (" + std::to_string(SyncID) + ")");
    }
    Reply = std::move(Answer);
  } catch (const std::exception& E) {
    // An exception may come after Answer was built but before it was moved; resetting ensures no
    // half-built reply goes out.
    Reply.reset();
    LogMsg("Error in RequestSyncID: " + std::string(E.what()));
    LogExceptionTrace();
  }
}

// Never answers; refusals and failures show only in the log. Both checks run before any database
// work.
void TReplicationCommands::ChangeID(TDorvelClient& Client, TXMLPacket& Packet) {
  const std::string GUID = CatalogueGUID(Packet.PacketSubType());
  // Only the server that asked for its sync ID on this connection may move its own progress; a sync login
  // cannot rewrite what another server has confirmed.
  if (GUID.empty() || GUID != Client.ServerGUID()) {
    LogMsg("Refused changeid from " + Client.RemoteAddress() +
           ": it does not name the server that asked for its sync ID on this connection");
    return;
  }
  if (!FAccounts.Claim(GUID, Client.UserID())) {
    LogMsg("Refused changeid from " + Client.RemoteAddress() + ": server " + GUID +
           " replicates with another account");
    return;
  }
  try {
    TXMLElement* Root = Packet.Data().Root();
    if (Root == nullptr) return;
    // A missing "id" stores 0 and a missing "projsynclist" an empty list; MATCHING on SERVERGUID
    // keeps one row per server.
    const int64_t ID = Root->Attrib("id").AsInt64(0);
    const std::string Projects = Root->Attrib("projsynclist").AsWideString("");
    // DBLock is taken before the connection and transaction, the same order UpdateCatalogue uses.
    TLockGuard Guard(FServer.DBLock());
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    Conn->Execute(
        "UPDATE OR INSERT INTO SYNCINFO (SERVERGUID, SYNCID, SYNCPROJECTS) VALUES (?, ?, ?) MATCHING "
        "(SERVERGUID)",
        {GUID, std::to_string(ID), Projects});
    Conn->Commit();
  } catch (const std::exception& E) {
    // The connection rolls back what it left open.
    LogMsg("Error in Change ID: " + std::string(E.what()));
    LogExceptionTrace();
  }
}

// Decides what the sender must still send for one clip. A clip not deleted here whose file is
// missing (size -1) or of another size gets "sendclip"; otherwise the thumbnail frames decide
// between "clipok" and "sendthumb". A clip with no row counts as live with thumbnail frame 0, so
// e.g. a sender size of 5000 against no local file asks for the clip.
void TReplicationCommands::ProcessCheckSync(TDorvelClient& Client, TXMLPacket& Packet,
                                            std::unique_ptr<TXMLPacket>& Reply) {
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const std::string ClipGUID = Xml.GetAttrib("cguid").AsString("");
    const int64_t Size = Xml.TextByName("size").AsInt64(0);
    const int32_t ThumbFrame = Xml.TextByName("thumbframe").AsInteger(0);
    const std::string& Root = FServer.StorageFolder();
    const std::string FileName = Xml.TextByName("filename").AsWideString("");
    const std::string Ext = Xml.TextByName("fileext").AsWideString("");
    const std::string Path = ClipMediaPath(Root, ClipGUID, FileName, Ext);
    // An empty path means the clip GUID, name or extension was refused; no reply is sent.
    if (Path.empty()) {
      LogMsg("Refused checksync from " + Client.RemoteAddress() +
             ": the clip GUID, file name or extension is not allowed");
      return;
    }
    bool DeletedHere = false;
    int32_t LocalThumbFrame = 0;
    {
      TLockGuard Guard(FServer.DBLock());
      auto Conn = TConnectionManager::OpenConnection();
      TQuery& Q = Conn->ExecuteQ("SELECT DELETED,THUMBFRAME FROM CLIPS WHERE GUID=?", {ClipGUID});
      if (!Q.Eof()) {
        DeletedHere = Q.FieldByName("DELETED").AsInteger() > 0;
        LocalThumbFrame = Q.FieldByName("THUMBFRAME").AsInteger();
      }
    }
    if (!DeletedHere && FileSizeOf(Path) != Size) {
      auto Answer = TXMLClient::CreatePacket("syncreply", "sendclip");
      // A partial file another connection is writing is left alone; that reception decides its fate. The
      // clip is claimed while its partial file is cut back, so that no reception can start writing at offsets
      // the cut would then remove (a hole of zeros under a digest of the network bytes).
      const TClaim Claim(*this, ClipGUID);
      // When another connection holds the clip, the answer carries no "resumepos", so the partial
      // file is neither measured nor cut.
      if (Claim.Held()) {
        if (FResumeCutDelayMs > 0) {
          LogMsg("Test delay before the partial file of " + ClipGUID + " is cut back");
          std::this_thread::sleep_for(std::chrono::milliseconds(FResumeCutDelayMs));
        }
        // Can also remove the partial file and its state when they cannot be resumed, in which
        // case no "resumepos" is written and the sender starts at 0.
        const int64_t ResumePos = SyncResumePosition(TempFileName(Root, ClipGUID, FileName, Ext));
        if (ResumePos > 0) Answer->Data().WriteElement("resumepos", ResumePos);
      }
      // Every "sendclip" offers to take a proxy stream as well.
      Answer->Data().WriteElement("acceptsproxy", true);
      Reply = std::move(Answer);
      return;
    }
    // Also reached for a clip deleted here: its file is not asked for, only a changed thumbnail
    // frame is.
    if (ThumbFrame == LocalThumbFrame) {
      Reply = TXMLClient::CreatePacket("syncreply", "clipok");
    } else {
      LogMsg("Thumbnail frame has changed for " + ClipGUID + " requesting metadata and thumbnail.");
      Reply = TXMLClient::CreatePacket("syncreply", "sendthumb");
    }
  } catch (const std::exception& E) {
    Reply.reset();
    LogHandlerError("ProcessCheckSync", E);
  }
}

// Always answers with a "sync" packet whose "result" is false after any failure or exception, and
// asks for a replication pass 5 s later.
void TReplicationCommands::ProcessClipSync(TDorvelClient& Client, TXMLPacket& Packet) {
  TInFlight Reception(FServer.Metrics().ReceptionsInFlight);
  bool Handled = false;
  try {
    Handled = ClipSync(Client, Packet);
  } catch (const std::exception& E) {
    LogHandlerError("ProcessClipSync", E);
  }
  // Whatever was not read is drained, so that the answer reaches a sender still able to read it.
  for (int I = 0; I < static_cast<int>(Packet.StreamingSizes().size()); ++I)
    if (Client.GetStreamingStreamSize(I) > 0) DiscardStreamingStream(Client, I);
  auto Answer = TXMLClient::CreatePacket("sync");
  Answer->Data().AddAttrib("result", Handled);
  Client.SendPacket(std::move(Answer));
  FServer.TriggerSync(5000);
}

// Returns false for refused paths or a failed media reception, and true without touching the
// catalogue when a deletion arrives from a login without delete rights; the caller turns the
// result into the reply.
bool TReplicationCommands::ClipSync(TDorvelClient& Client, TXMLPacket& Packet) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  TSyncRecord Record;
  Record.ClipGUID = Xml.GetAttrib("cguid").AsString("");
  Record.Hash = Xml.TextByName("hash").AsWideString("");
  Record.ResumePos = Xml.TextByName("resumepos").AsInt64(0);
  Record.FileName = Xml.TextByName("filename").AsWideString("");
  Record.Ext = Xml.TextByName("fileext").AsWideString("");
  Record.Deleted = Xml.TextByName("deleted").AsInteger(0) > 0;
  const std::string& Root = FServer.StorageFolder();
  Record.StoragePath = ClipMediaPath(Root, Record.ClipGUID, Record.FileName, Record.Ext);
  Record.PartialPath = TempFileName(Root, Record.ClipGUID, Record.FileName, Record.Ext);
  if (Record.StoragePath.empty() || Record.PartialPath.empty()) {
    LogMsg("Refused clipsync from " + Client.RemoteAddress() +
           ": the clip GUID, file name or extension is not allowed");
    return false;
  }
  LogMsg("ProcessClipSync: " + Record.ClipGUID + " " + Record.StoragePath);
  // Checked before anything is written: media of a deletion the catalogue refuses would be an orphan file.
  std::string Missing;
  // A live clip needs no extra right; only a deletion needs rbDelete, whose missing names go to
  // Missing and are not used here.
  const bool MayApply = !Record.Deleted || Client.CheckAccess(rbDelete, Missing);

  if (!MayApply) {
    // Its streams are drained by the caller.
  } else if (Packet.HasStreamingStream() && !Packet.StreamingSizes().empty()) {
    if (!ReceiveMedia(Client, Packet, Record)) return false;
  } else if (!Record.Deleted) {
    if (Packet.StreamCount() < 1) {
      LogMsg("File resource already exists, receiving metadata update only.");
    } else {
      LogMsg("File resource already exists, receiving metadata+thumbnail only.");
      // A thumbnail that cannot be saved is not reported and does not stop the catalogue update.
      SaveStreamAtomically(*Packet.GetStream(0), ThumbnailFileName(Root, Record.ClipGUID));
    }
  } else {
    LogMsg("Clip marked as deleted; receiving metadata only.");
  }

  if (!MayApply) {
    LogMsg("Not syncing deleted clip because Sync User does not have delete rights.");
    return true;
  }
  // Reached only after media, if any, is in place, so the catalogue never lists a clip whose file
  // failed to arrive.
  return UpdateCatalogue(Packet, Record);
}

// Writes stream 0 into the partial file, resumed or new, while feeding the digest. A complete
// stream with a matching hash is moved to StoragePath and its side files saved; a cut-off stream
// leaves a partial file and state for the next attempt; a mismatch removes both. Returns true only
// when the file is in place.
bool TReplicationCommands::ReceiveMedia(TDorvelClient& Client, TXMLPacket& Packet,
                                        const TSyncRecord& Record) {
  const TClaim Claim(*this, Record.ClipGUID);
  if (!Claim.Held()) {
    LogMsg("Clip " + Record.ClipGUID + " is being received on another connection; this copy is dropped.");
    return false;
  }

  const std::string& Partial = Record.PartialPath;
  const std::string StateFile = SyncStateFileName(Partial);
  // Creates the folder part of the partial path, everything up to and including the last '/'.
  ForceFolder(Partial.substr(0, Partial.rfind('/') + 1));
  ForceClipFolder(FServer.StorageFolder(), Record.ClipGUID);

  TMD5Generator Digest;
  TFileStream File;
  // The clip stream's announced length; the reception must reach exactly this many bytes to count
  // as complete.
  const int64_t Size = StreamingSize(Packet, 0);
  if (Record.ResumePos > 0) {
    // Only a position the saved state covers is resumed; a state that covers another position is rebuilt
    // from the file itself, and a file too short for the position cannot be resumed at all.
    bool Ready = File.Open(Partial, fmOpenReadWrite) && File.Size() >= Record.ResumePos;
    if (Ready) {
      const bool StateFits = LoadDigestState(Digest, StateFile) && CoveredBytes(Digest) == Record.ResumePos;
      // Example: ResumePos 128 MiB, file 150 MiB, state covering 128 MiB: the state is used, the
      // file is cut to 128 MiB and writing starts there. With a state covering 64 MiB the first
      // 128 MiB are hashed again from the file.
      Ready = (StateFits || RehashPrefix(File, Record.ResumePos, Digest)) && File.SetSize(Record.ResumePos) &&
              File.Seek(Record.ResumePos, soBeginning) == Record.ResumePos;
    }
    if (!Ready) {
      LogMsg("Cannot resume file reception at " + std::to_string(Record.ResumePos) + ": " + Partial +
             "; the partial file is discarded");
      File.Close();
      RemovePartial(Partial);
      return false;
    }
    LogMsg("Resuming file reception: " + Partial + " Position/Size: " + std::to_string(Record.ResumePos) +
           "/" + std::to_string(Size) + " bytes.");
  } else {
    // The old state goes first, so that a state written for an earlier file can never be paired
    // with the new one.
    DeleteStorageFile(StateFile);
    if (!File.Open(Partial, fmCreate)) {
      LogMsg("Failed to create filestream for file reception: " + Partial);
      return false;
    }
    LogMsg("Receiving file: " + Partial + " Size: " + std::to_string(Size) + " bytes.");
  }

  int64_t Received = 0;
  std::string WriteError;
  {
    TIncomingFileStatus* Status = IncomingStatus();
    std::unique_ptr<TIncomingFileEntry> Entry;
    if (Status != nullptr)
      Entry = std::make_unique<TIncomingFileEntry>(*Status, Record.FileName, Size, Client.RemoteAddress());
    // Every 64 MiB received, the digest state is saved for resuming after a break.
    TReceiveCheckpoint Checkpoint;
    Checkpoint.Interval = StateSaveInterval;
    Checkpoint.Save = [&StateFile](const TMD5Generator& State) { SaveDigestState(State, StateFile); };
    Received = ReceiveStreamingStream(Client, 0, Size, File, &Digest, Entry ? &Entry->File() : nullptr,
                                      &Checkpoint, FStallTimeoutMs, &WriteError);
  }
  // A reception cut off saves the state of everything written (the reception ends with a forced write), so
  // that the next one resumes right there; the digest also holds what arrived but could not be written, and
  // then the last saved state stands. A complete file needs no state: it is checked and moved at once.
  if (Received != Size && CoveredBytes(Digest) == Record.ResumePos + Received)
    SaveDigestState(Digest, StateFile);
  File.Close();
  // Finalised after closing, so the hash is taken over all bytes received, resumed prefix
  // included.
  const std::string Hash = Digest.Finalize();

  // The proxy is read only after a complete clip stream, only when the sender says it has one and
  // announces a second stream.
  if (Received == Size && Packet.Data().Root()->Attrib("hasproxy").AsBool(false) &&
      Packet.StreamingSizes().size() >= 2)
    ReceiveProxy(Client, Packet, Record);
  if (Received != Size) {
    LogMsg("Error while receiving clip stream.");
    if (!WriteError.empty()) {
      // The disk refused the file (full, most likely). The partial file is kept only as far as a saved digest
      // state lets the next transfer resume from it; a part no state covers would be thrown away by the next
      // "checksync" anyway, and until then it would hold the space that ran out.
      LogMsg("Could not write received clip file " + Partial + " (" + WriteError + ")");
      // Trims the partial file to its last saved state or removes it, freeing the space past that
      // point.
      const int64_t Kept = SyncResumePosition(Partial);
      LogMsg(Kept > 0 ? "The partial file is kept for resuming at " + std::to_string(Kept) + " bytes."
                      : "The partial file is removed.");
    }
    return false;
  }
  // Compared case-insensitively; with the hash check disabled any complete stream is accepted.
  if (!FServer.DisableHashCheck() && UpperAscii(Hash) != UpperAscii(Record.Hash)) {
    LogMsg("Hash mismatch for received clip stream.");
    RemovePartial(Partial);
    return false;
  }
  if (!MoveFileIntoPlace(Partial, Record.StoragePath)) {
    // The catalogue is not told of a clip whose file is not in place; the next pass sends it again.
    LogMsg("Error moving temp file into final destination: " + Record.StoragePath);
    return false;
  }
  // The state is removed only once the file has moved; a failed move keeps the partial and its
  // state.
  DeleteStorageFile(StateFile);
  LogMsg("File received successfully: " + Record.StoragePath);
  // Thumbnail and flip book are written only after the clip file is in place.
  SaveSideFiles(Packet, Record.ClipGUID);
  return true;
}

// Stream 0 is the thumbnail and stream 1 the flip book. Present: hasthumb="false" skips stream 0
// even when it has bytes, while with no hasthumb attribute an empty stream 0 is skipped.
void TReplicationCommands::SaveSideFiles(TXMLPacket& Packet, const std::string& ClipGUID) {
  const std::string& Root = FServer.StorageFolder();
  TXMLElement* Xml = Packet.Data().Root();
  // A sender that names the roles may send an empty placeholder first; one that does not is taken by
  // position, an empty stream standing for a file it did not have.
  auto Present = [&](int Index, const char* Role) {
    if (Packet.StreamCount() <= Index) return false;
    if (Xml != nullptr && Xml->AttribExists(Role)) return Xml->Attrib(Role).AsBool(false);
    return Packet.GetStream(Index)->Size() > 0;
  };
  // A thumbnail or flip book that cannot be stored does not hold back the clip, whose file is in place.
  if (Present(0, "hasthumb")) {
    const std::string Path = ThumbnailFileName(Root, ClipGUID);
    if (!SaveStreamAtomically(*Packet.GetStream(0), Path)) LogMsg("Failed to save thumbnail: " + Path);
  }
  if (Present(1, "hasflip")) {
    const std::string Path = FlipBookFileName(Root, ClipGUID);
    if (!SaveStreamAtomically(*Packet.GetStream(1), Path)) LogMsg("Failed to save flipbook: " + Path);
  }
}

// Receives stream 1 into a pending file without digest or checkpoints, so a broken proxy transfer
// is always started over; any failure leaves the old proxy as it was and the clip reception
// unaffected.
void TReplicationCommands::ReceiveProxy(TDorvelClient& Client, TXMLPacket& Packet,
                                        const TSyncRecord& Record) {
  const std::string Path = ProxyFileName(FServer.StorageFolder(), Record.ClipGUID);
  const std::string Pending = PendingFileName(Path);
  const int64_t Size = StreamingSize(Packet, 1);
  TFileStream File;
  // On failure the stream is drained here, so the reply can still reach the sender.
  if (Pending.empty() || !File.Open(Pending, fmCreate)) {
    LogMsg("Could not open proxy file for writing from sync: " + Path);
    DiscardStreamingStream(Client, 1);
    return;
  }
  int64_t Received = 0;
  std::string WriteError;
  {
    TIncomingFileStatus* Status = IncomingStatus();
    std::unique_ptr<TIncomingFileEntry> Entry;
    if (Status != nullptr)
      Entry = std::make_unique<TIncomingFileEntry>(*Status, Record.FileName + "_proxy", Size,
                                                   Client.RemoteAddress());
    Received = ReceiveStreamingStream(Client, 1, Size, File, nullptr, Entry ? &Entry->File() : nullptr,
                                      nullptr, FStallTimeoutMs, &WriteError);
  }
  File.Close();
  if (!WriteError.empty()) LogMsg("Could not write received proxy file " + Pending + " (" + WriteError + ")");
  // A torn proxy would be served as if it were whole: only a complete one replaces the old.
  if (Received != Size || !MoveFileIntoPlace(Pending, Path)) DeleteStorageFile(Pending);
}

// Applies the clip and subclip in one transaction under DBLock: an unknown clip is inserted, a
// known one updated, and a live copy of a clip deleted here is ignored. Deleted media is removed
// after commit; client notifications go out after the lock is released. Returns false on a refused
// subclip GUID or any database error.
bool TReplicationCommands::UpdateCatalogue(TXMLPacket& Packet, const TSyncRecord& Record) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  const std::string& Root = FServer.StorageFolder();
  TApplied Applied;
  Applied.SubClipGUID = Xml.GetAttrib("guid").AsString("");
  Applied.RecallID = Xml.TextByName("recid").AsWideString("");
  Applied.Project = Xml.TextByName("project").AsWideString("");
  if (!IsStorageGUID(Applied.SubClipGUID)) {
    LogMsg("Error in clip sync: the subclip GUID is not allowed");
    return false;
  }
  try {
    TLockGuard Guard(FServer.DBLock());
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    TQuery& Existing = Conn->ExecuteQ("SELECT ID,DELETED FROM CLIPS WHERE GUID=?", {Record.ClipGUID});
    int64_t ClipID = 0;
    int64_t ProjectID = 0;
    if (Existing.Eof()) {
      ClipID = Conn->GetSequenceValue("CLIPS_ID_GEN");
      // A zero ID aborts the whole transaction through the catch below.
      if (ClipID == 0) throw std::runtime_error("No new clip ID could be drawn.");
      auto ProcedureID = [&Conn](const char* Sql, const std::string& Value) -> int64_t {
        TQuery& Q = Conn->ExecuteQ(Sql, {Value});
        return Q.Eof() ? 0 : Q.Fields(0).AsInt64();
      };
      // The source is looked up from the storage root; a clip without "codec" gets CODECID 0
      // without a lookup.
      const int64_t SourceID = ProcedureID("SELECT ID FROM GETSOURCEID(?)", Root);
      const std::string Codec = Xml.TextByName("codec").AsWideString("");
      const int64_t CodecID = Codec.empty() ? 0 : ProcedureID("SELECT ID FROM GETCODECID(?)", Codec);
      ProjectID = ProjectIDOf(*Conn, Applied.Project);
      TQueryBuilder& B = Conn->QBuilder();
      B.Reset();
      B.SetInto("CLIPS");
      B.AddInsert("ID", ClipID);
      B.AddInsert("GUID", Record.ClipGUID);
      B.AddInsert("ORGFILENAME", Xml.TextByName("orgfname").AsWideString(""));
      B.AddInsert("FILENAME", Record.FileName);
      B.AddInsert("FILEEXT", Record.Ext);
      B.AddInsert("FILESIZE", Xml.TextByName("size").AsInt64(0));
      for (const auto& [Column, Element] : {std::pair{"DURATION", "duration"},
                                            {"WIDTH", "width"},
                                            {"HEIGHT", "height"},
                                            {"FRAMERATE", "framerate"},
                                            {"FRAMEDIV", "framediv"},
                                            {"FIELDMODE", "fieldm"},
                                            {"AUDIOCH", "audioch"},
                                            {"THUMBFRAME", "thumbframe"},
                                            {"PREMUL", "premul"},
                                            {"METAFILECOUNT", "mfcount"}})
        B.AddInsert(Column, Xml.TextByName(Element).AsInteger(0));
      // Absent elements store 0, except BITDEPTH, which defaults to 32.
      B.AddInsert("BITDEPTH", Xml.TextByName("bitd").AsInteger(32));
      B.AddInsert("CODECID", CodecID);
      B.AddInsert("SOURCEID", SourceID);
      B.AddInsert("PROJECTID", ProjectID);
      B.AddInsert("DELETED", Record.Deleted ? 1 : 0);
      B.AddInsert("METATC", Xml.TextByName("metatc").AsInt64(0));
      B.AddInsert("METATRCK", Xml.TextByName("metatrck").AsInt64(0));
      B.AddInsert("HASH", Record.Hash);
      Conn->ExecInsert();
      // A clip that arrives already deleted is stored but announced as no new clip.
      Applied.ClipNew = !Record.Deleted;
    } else {
      ClipID = Existing.FieldByName("ID").AsInt64();
      const bool DeletedHere = Existing.FieldByName("DELETED").AsInteger() > 0;
      // Live here and live sent: thumbnail frame and project updated. Live here, deleted sent:
      // subclips marked deleted with their recall IDs freed, clip set DELETED with SCLIPCOUNT 0.
      // Deleted here and deleted sent: only thumbnail frame and project. Deleted here, live sent:
      // ignored.
      if (!DeletedHere || Record.Deleted) {
        Applied.LiveClipDeleted = Record.Deleted && !DeletedHere;
        if (Applied.LiveClipDeleted)
          Conn->Execute("UPDATE SUBCLIPS SET SDELETED=1, RECID=NULL WHERE CLIPGUID=?", {Record.ClipGUID});
        ProjectID = ProjectIDOf(*Conn, Applied.Project);
        std::string Sql = "UPDATE CLIPS SET THUMBFRAME=?, PROJECTID=?";
        if (Applied.LiveClipDeleted) Sql += ", DELETED=1, SCLIPCOUNT=0";
        Conn->Execute(Sql + " WHERE ID=?", {std::to_string(Xml.TextByName("thumbframe").AsInteger(0)),
                                            std::to_string(ProjectID), std::to_string(ClipID)});
      } else {
        LogMsg("Clip Sync recevied for a currently deleted clip; ignoring sync message.");
        Applied.Ignored = true;
      }
    }
    // The subclip is written in the same transaction, so clip and subclip commit or roll back
    // together.
    if (!Applied.Ignored) ApplySyncedSubClip(*Conn, Xml, ClipID, ProjectID, Record.ClipGUID, Applied);
    Conn->Commit();
    // Runs for a deletion whether the clip row was new, updated or left deleted, clearing media
    // that may still lie here.
    if (Record.Deleted) {
      // Only once the catalogue holds the clip as deleted (a server stopped in between keeps a file no row
      // lists, never a live clip without its file), and still under DBLock, so that a registration of the
      // same GUID cannot slip in between.
      std::error_code Code;
      if (fs::exists(Record.StoragePath, Code)) {
        DeleteStorageFile(Record.StoragePath);
        LogMsg("Deleted clip: " + Record.StoragePath);
      }
      DeleteClipSideFiles(Root, Record.ClipGUID);
    }
  } catch (const std::exception& E) {
    // The connection rolls back what it left open.
    LogMsg("Error in clip sync: " + std::string(E.what()));
    LogExceptionTrace();
    return false;
  }
  // An ignored sync still counts as handled, so the sender is not told of a failure.
  if (Applied.Ignored) return true;
  if (Applied.LiveClipDeleted) FServer.NotifyClients("delclip", Record.ClipGUID, Record.ClipGUID);
  if (Applied.ClipNew)
    FServer.NotifyClients("newclip", Applied.SubClipGUID, Applied.RecallID, Applied.Project);
  // Unless ignored, each sync sends either "newsclip" or "updatedclip", also for a deletion.
  if (Applied.SubClipNew) {
    FServer.NotifyClients("newsclip", Record.ClipGUID, Applied.SubClipGUID, Applied.RecallID,
                          Applied.Project);
  } else {
    FServer.NotifyClients("updatedclip", Applied.SubClipGUID, std::to_string(Applied.SubClipID),
                          Applied.RecallID, Applied.Project);
  }
  return true;
}

// Writes one SUBCLIPS row by GUID, inserting or updating, and fills Applied.SubClipNew and
// SubClipID. Before that a non-empty recall ID is taken away from every other subclip holding it:
// only within the clip's project when duplicate recall IDs are allowed, across all projects
// otherwise. A failure while freeing it is logged and the row is still written.
void TReplicationCommands::ApplySyncedSubClip(TConnection& Conn, TXMLUnicode& Xml, int64_t ClipID,
                                              int64_t ProjectID, const std::string& ClipGUID,
                                              TApplied& Applied) {
  const std::string& GUID = Applied.SubClipGUID;
  const std::string& RecallID = Applied.RecallID;
  TQuery& Existing = Conn.ExecuteQ("SELECT ID FROM SUBCLIPS WHERE GUID=?", {GUID});
  Applied.SubClipNew = Existing.Eof();
  Applied.SubClipID =
      Applied.SubClipNew ? Conn.GetSequenceValue("SUBCLIPS_ID_GEN") : Existing.Fields(0).AsInt64();
  // A new subclip without an ID aborts the transaction through the exception.
  if (Applied.SubClipID == 0) throw std::runtime_error("No new subclip ID could be drawn.");

  if (!RecallID.empty()) {
    try {
      if (FServer.ServerInfo().AllowDuplicateRecallIDs) {
        Conn.Execute(
            "UPDATE SUBCLIPS SET RECID=NULL WHERE RECID=? AND GUID<>? AND CLIPID IN (SELECT ID FROM CLIPS "
            "WHERE PROJECTID=?)",
            {RecallID, GUID, std::to_string(ProjectID)});
      } else {
        Conn.Execute("UPDATE SUBCLIPS SET RECID=NULL WHERE RECID=? AND GUID<>?", {RecallID, GUID});
      }
    } catch (const std::exception&) {
      LogMsg("Exception trying to clear existing recall ID during sync.");
      LogExceptionTrace();
    }
  }

  // Resets the XML cursor to the root, since the caller's reads may have moved it.
  Xml.SetRoot();
  TQueryBuilder& B = Conn.QBuilder();
  B.Reset();
  B.SetInto("SUBCLIPS");
  B.AddInsert("ID", Applied.SubClipID);
  B.AddInsert("CLIPID", ClipID);
  B.AddInsert("GUID", GUID);
  B.AddInsert("CLIPGUID", ClipGUID);
  B.AddInsert("NAME", Xml.TextByName("name").AsWideString(""));
  for (const auto& [Column, Element] : {std::pair{"INPOINT", "inp"},
                                        {"OUTPOINT", "outp"},
                                        {"LOOPIN", "lin"},
                                        {"LOOPOUT", "lout"},
                                        {"LOOPCOUNT", "lcount"},
                                        {"LOOP", "loop"},
                                        {"MULTIPTLOOP", "mloop"},
                                        {"HOLDLAST", "holdl"},
                                        {"SDELETED", "sdeleted"},
                                        {"FIRSTFRAMETC", "tc"}})
    B.AddInsert(Column, Xml.TextByName(Element).AsInteger(0));
  B.AddInsertDateTime("SADDED", Xml.TextByName("sadded").AsDateTime());
  B.AddInsertDateTime("CHANGED", Xml.TextByName("changed").AsDateTime());
  B.AddInsert("DURSECS", Xml.TextByName("dursecs").AsFloat(0));
  // A missing volume means full volume, 1.0; the other numeric columns default to 0.
  B.AddInsert("VOLUME", Xml.TextByName("vol").AsFloat(1.0));
  B.AddInsert("EVENTS", Xml.TextByName("events").AsBase64String(""));
  AddExpiryAndRecallIDColumns(B, Xml, RecallID);
  // MATCHING on GUID turns the insert into an update for a subclip that already exists.
  B.AddMatching("GUID");
  Conn.ExecUpdateOrInsert();
  // Tracks are written after the row, so they refer to a subclip that exists in this transaction.
  SetSubClipTracks(Conn, Xml, GUID);
}

// Queues one change of type 0 in CHANGELOG for the named subclip and asks for a pass at once. An
// empty or unknown subclip GUID does nothing; the GUID is matched with its braces stripped but its
// case unchanged.
void TReplicationCommands::ManualSync(TXMLPacket& Packet) {
  try {
    TXMLElement* Root = Packet.Data().Root();
    const std::string GUID = Root != nullptr ? Root->Attrib("sclipguid").AsString("") : "";
    if (GUID.empty()) return;
    auto Conn = TConnectionManager::OpenConnection();
    TQuery& Q = Conn->ExecuteQ("SELECT ID FROM SUBCLIPS WHERE GUID=?", {StripGUIDBraces(GUID)});
    if (Q.Eof()) return;
    const std::string ID = std::to_string(Q.Fields(0).AsInt64());
    Conn->Execute("INSERT INTO CHANGELOG (SCLIPID, CHANGETYPE) VALUES (?, 0)", {ID});
    TriggerSync(0);
  } catch (const std::exception& E) {
    LogHandlerError("ManualSync", E);
  }
}

// Sends its answer itself on the connection rather than through the handler's reply; on an
// exception nothing is sent and the error is logged.
void TReplicationCommands::GetSyncStatus(TDorvelClient& Client) {
  try {
    auto Answer = TXMLClient::CreatePacket("syncstatus");
    FStatus.SaveToPacket(Answer->Data());
    Client.SendPacket(std::move(Answer));
  } catch (const std::exception& E) {
    LogHandlerError("GetSyncStatus", E);
  }
}
