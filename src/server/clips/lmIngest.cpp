/*
 * Implements the ingest commands, through which clip media, proxies, thumbnails and flip books
 * reach the storage folder and clips enter the catalogue. An upload runs in two steps on one
 * connection: "rxprepare" creates the clip's empty file exclusively and parks it open in the
 * client's FRXStream, and "rxclip" takes that file back, streams the bytes into it while hashing
 * them, then stores any proxy and attachments and registers the clip. "regclip" instead registers
 * a file already inside the storage folder, after hashing it, and "newclip" only hands out a fresh
 * GUID with its file name and folders. The database work of both registrations runs in one
 * transaction under the server's DBLock. FIncoming lists the transfers in progress, and
 * "getincomingstatus" reports them.
 */
#include "lmIngest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "lmDBConnection.h"
#include "lmDorvelClient.h"
#include "lmExceptionTrace.h"
#include "lmRecallIDs.h"
#include "lmStorage.h"
#include "lmStreamReceiver.h"
#include "lmVidarcServer.h"
#include "qnHash.h"
#include "qnLogFile.h"
#include "qnStreams.h"
#include "qnThreadSafety.h"
#include "qnTools.h"
#include "qnXMLClientServer.h"

namespace {

// Size of the Index-th streaming stream the packet announces, or 0 when it announces fewer; for a
// packet with one stream, Index 1 gives 0.
int64_t StreamingSize(const TXMLPacket& Packet, int Index) {
  const auto& Sizes = Packet.StreamingSizes();
  return Index < static_cast<int>(Sizes.size()) ? Sizes[static_cast<size_t>(Index)] : 0;
}

// Writes Source whole into FileName (created or truncated); false when the file cannot be written completely.
// A thumbnail or flip book is replaced whole, so that a reader or a crash never meets half of one.
bool SaveStreamToFile(TStream& Source, const std::string& FileName) {
  return SaveStreamAtomically(Source, FileName);
}

// Creates the file exactly when it does not exist yet, so that two connections preparing the same name cannot
// both write into it. Result: 1 created, 0 existed already, -1 failed.
int CreateNewFile(const std::string& FileName) {
  // O_EXCL makes the existence check and the creation one step, failing with EEXIST when the name
  // is taken. The descriptor is closed at once, and the caller reopens the file for writing.
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Fd < 0) return errno == EEXIST ? 0 : -1;
  ::close(Fd);
  return 1;
}

// Answers "rxprepare". A true result without "sendclip" means the file exists already and the clip
// is not asked for. "acceptsproxy" is written only alongside "sendclip".
void SendRXResult(TDorvelClient& Client, bool Result, bool SendClip = false, bool AcceptsProxy = false) {
  auto Answer = TXMLClient::CreatePacket("rxresult");
  TXMLUnicode& Xml = Answer->Data();
  Xml.WriteElement("result", Result);
  if (SendClip) {
    Xml.WriteElement("sendclip", true);
    Xml.WriteElement("acceptsproxy", AcceptsProxy);
  }
  Client.SendPacket(std::move(Answer));
}

// Whether the file Stream has open lies inside Folder: checked on the open file itself, so that a link
// swapped in between the check of the path and the opening cannot lead outside.
bool OpenedInside(const TFileStream& Stream, const std::string& Folder) {
  std::error_code Code;
  // The /proc/self/fd link names the path the descriptor really refers to. Any error reading it,
  // such as a missing /proc, makes the check fail, so the file is refused.
  const std::filesystem::path Opened =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(Stream.Handle()), Code);
  return !Code && IsPathInsideFolder(Opened.string(), Folder);
}

// Runs Sql with its one argument and returns the "ID" field of the first row, or 0 when the query
// yields no row.
int64_t ProcedureID(TConnection& Conn, const std::string& Sql, const std::string& Argument) {
  TQuery& Q = Conn.ExecuteQ(Sql, {Argument});
  return Q.Eof() ? 0 : Q.FieldByName("ID").AsInt64();
}

// The CLIPS columns both registrations write.
void AddClipColumns(TQueryBuilder& Q, const TClipMetadata& Meta, int64_t ClipID, const std::string& GUID,
                    int64_t SourceID, int64_t CodecID, int64_t ProjectID, const std::string& Hash) {
  Q.SetInto("CLIPS");
  Q.AddInsert("ID", ClipID);
  Q.AddInsert("GUID", GUID);
  Q.AddInsert("SOURCEID", SourceID);
  Q.AddInsert("ORGFILENAME", Meta.OrgFileName);
  Q.AddInsert("FILENAME", Meta.FileName);
  Q.AddInsert("FILESIZE", Meta.FileSize);
  Q.AddInsert("DURATION", Meta.Duration);
  Q.AddInsert("WIDTH", Meta.Width);
  Q.AddInsert("HEIGHT", Meta.Height);
  Q.AddInsert("FRAMERATE", Meta.FrameRate);
  // A FrameDiv of 0 or below is stored as 1, matching how DurationSeconds treats it.
  Q.AddInsert("FRAMEDIV", std::max(Meta.FrameDiv, 1));
  Q.AddInsert("FIELDMODE", Meta.FieldMode);
  Q.AddInsert("AUDIOCH", Meta.AudioChannels);
  Q.AddInsert("THUMBFRAME", Meta.ThumbFrame);
  Q.AddInsert("BITDEPTH", Meta.BitDepth);
  Q.AddInsert("FILEEXT", Meta.Ext);
  Q.AddInsert("CODECID", CodecID);
  Q.AddInsert("PREMUL", Meta.Premul);
  Q.AddInsert("PROJECTID", ProjectID);
  Q.AddInsert("HASH", Hash);
}

// The primary-subclip columns both registrations write.
void AddPrimarySubclipColumns(TQueryBuilder& Q, const TClipMetadata& Meta, int64_t ClipID,
                              const std::string& GUID, const std::string& Name) {
  // The primary subclip takes the clip's own GUID both as its GUID and as CLIPGUID. Its in, out
  // and loop points span the whole clip: Duration 250 gives 0 to 249 for both pairs.
  Q.SetInto("SUBCLIPS");
  Q.AddInsert("CLIPID", ClipID);
  Q.AddInsert("GUID", GUID);
  Q.AddInsert("CLIPGUID", GUID);
  Q.AddInsert("NAME", Name);
  Q.AddInsert("INPOINT", 0);
  Q.AddInsert("OUTPOINT", Meta.Duration - 1);
  Q.AddInsert("LOOPIN", 0);
  Q.AddInsert("LOOPOUT", Meta.Duration - 1);
  Q.AddInsert("LOOPCOUNT", 0);
  Q.AddInsert("LOOP", Meta.Loop);
  Q.AddInsert("MULTIPTLOOP", Meta.MultiPointLoop);
  Q.AddInsert("HOLDLAST", Meta.HoldLast);
  Q.AddInsert("DURSECS", Meta.DurationSeconds());
  Q.AddInsert("FIRSTFRAMETC", Meta.FirstFrameTC);
  Q.AddInsert("VOLUME", static_cast<float>(Meta.Volume));
}

// Source, codec and project of a clip being registered, found or added through the catalogue's procedures.
struct TClipReferences {
  // Each ID stays 0 when it is not looked up; CodecID, for example, stays 0 when the metadata
  // names no codec.
  int64_t SourceID = 0;
  int64_t CodecID = 0;
  int64_t ProjectID = 0;
};

// The source is found by the folder the clip lives under, and the codec is looked up only when one
// is named. The project goes through ProjectIDOf, so an empty project name is resolved there.
TClipReferences LookUpReferences(TConnection& Conn, const TClipMetadata& Meta,
                                 const std::string& SourceFolder) {
  TClipReferences Refs;
  Refs.SourceID = ProcedureID(Conn, "SELECT ID FROM GETSOURCEID(?)", SourceFolder);
  if (!Meta.Codec.empty()) Refs.CodecID = ProcedureID(Conn, "SELECT ID FROM GETCODECID(?)", Meta.Codec);
  Refs.ProjectID = ProjectIDOf(Conn, Meta.Project);
  return Refs;
}

}  // namespace

// Reads from Xml's current element, so callers first set the root or move to "clip". A missing
// element takes its default: 0 or empty, except BitDepth 32 and Volume 1.0. Note the short element
// names "mloop", "tc" and "vol".
void TClipMetadata::Read(const TXMLUnicode& Xml) {
  FileName = Xml.TextByName("filename").AsWideString("");
  Ext = Xml.TextByName("ext").AsWideString("");
  OrgFileName = Xml.TextByName("orgfilename").AsWideString("");
  FileSize = Xml.TextByName("filesize").AsInt64(0);
  Duration = Xml.TextByName("duration").AsInteger(0);
  Width = Xml.TextByName("width").AsInteger(0);
  Height = Xml.TextByName("height").AsInteger(0);
  FrameRate = Xml.TextByName("framerate").AsInteger(0);
  FrameDiv = Xml.TextByName("framediv").AsInteger(0);
  FieldMode = Xml.TextByName("fieldmode").AsInteger(0);
  AudioChannels = Xml.TextByName("audiochannels").AsInteger(0);
  ThumbFrame = Xml.TextByName("thumbframe").AsInteger(0);
  BitDepth = Xml.TextByName("bitdepth").AsInteger(32);
  Premul = Xml.TextByName("premul").AsInteger(0);
  Codec = Xml.TextByName("codec").AsWideString("");
  Project = Xml.TextByName("project").AsWideString("");
  Loop = Xml.TextByName("loop").AsInteger(0);
  MultiPointLoop = Xml.TextByName("mloop").AsInteger(0);
  HoldLast = Xml.TextByName("holdlast").AsInteger(0);
  FirstFrameTC = Xml.TextByName("tc").AsInteger(0);
  Volume = Xml.TextByName("vol").AsFloat(1.0);
}

// Frames per second are FrameRate divided by FrameDiv. FrameRate 30000, FrameDiv 1001 and Duration
// 300 give 29.97 fps and about 10.01 seconds. A FrameRate below 1 gives 0 rather than dividing by
// zero.
float TClipMetadata::DurationSeconds() const {
  if (FrameRate < 1) return 0;
  const double Rate = static_cast<double>(FrameRate) / std::max(FrameDiv, 1);
  return static_cast<float>(Duration / Rate);
}

TIngestCommands::TIngestCommands(TVidarcServer& Server) : FServer(Server) {
  // Only "newclip" answers through Reply. The other handlers send their own packets, or none at
  // all, and leave Reply empty.
  Server.RegisterHandler("newclip", AnyLogin,
                         [this](TDorvelClient& Client, TXMLPacket& Packet,
                                std::unique_ptr<TXMLPacket>& Reply) { NewClip(Client, Packet, Reply); });
  Server.RegisterHandler("rxprepare", AnyLogin,
                         [this](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
                           RXPrepare(Client, Packet);
                         });
  Server.RegisterHandler("rxclip", AnyLogin,
                         [this](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
                           RXClip(Client, Packet);
                         });
  Server.RegisterHandler("rxproxy", AnyLogin,
                         [this](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
                           RXProxy(Client, Packet);
                         });
  Server.RegisterHandler("regclip", AnyLogin,
                         [this](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
                           RegClip(Client, Packet);
                         });
  Server.RegisterHandler("updatethumb", AnyLogin,
                         [this](TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
                           UpdateThumb(Client, Packet);
                         });
  Server.RegisterHandler(
      "regenhash", {caCredentialed, rfNone},
      [this](TDorvelClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) { RegenHash(Packet); });
  Server.RegisterHandler("getincomingstatus", {caCredentialed, rfMsg},
                         [this](TDorvelClient& Client, TXMLPacket&, std::unique_ptr<TXMLPacket>&) {
                           GetIncomingStatus(Client);
                         });
}

// Each call draws a new GUID. An empty media name from ClipMediaName means the file name or
// extension was refused. On success the client learns the name and the folders its clip belongs
// in.
void TIngestCommands::NewClip(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply) {
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const std::string FileName = Xml.TextByName("filename").AsWideString("");
    const std::string Ext = Xml.TextByName("ext").AsWideString("");
    const std::string GUID = NewGUIDText();
    const std::string MediaName = ClipMediaName(GUID, FileName, Ext);
    if (MediaName.empty()) {
      LogMsg("Refused newclip from " + Client.RemoteAddress() + ": file name or extension not allowed");
      Reply = TVidarcServer::CreateMsgPacket(false, "The file name or extension is not allowed.");
      return;
    }
    const std::string& Root = FServer.StorageFolder();
    const std::string Folder = ForceClipFolder(Root, GUID);
    Reply = TXMLClient::CreatePacket("newclipinfo");
    TXMLUnicode& Out = Reply->Data();
    Out.WriteElement("filename", MediaName);
    Out.WriteElement("rootfolder", Root);
    Out.WriteElement("storagefolder", Folder);
    Out.WriteElement("guid", GUID);
  } catch (const std::exception& E) {
    LogHandlerError("NewClip", E);
    // Any exception becomes a failed message packet carrying the exception text.
    Reply = TVidarcServer::CreateMsgPacket(false, E.what());
  }
}

// First step of an upload: on success the clip's file exists, empty, and is held open in
// Client.FRXStream until the matching "rxclip".
void TIngestCommands::RXPrepare(TDorvelClient& Client, TXMLPacket& Packet) {
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const std::string GUID = StripGUIDBraces(Xml.TextByName("clipguid").AsWideString(""));
    const std::string MediaName = ClipMediaName(GUID, Xml.TextByName("filename").AsWideString(""),
                                                Xml.TextByName("ext").AsWideString(""));
    if (MediaName.empty()) {
      LogMsg("Could not prepare to receive clip from " + Client.RemoteAddress() +
             ": the clip GUID, file name or extension is not allowed.");
      SendRXResult(Client, false);
      return;
    }
    const std::string Folder = ForceClipFolder(FServer.StorageFolder(), GUID);
    // A connection holds one prepared file at a time. A second "rxprepare" before its "rxclip"
    // fails and leaves the first prepared file untouched.
    if (Client.FRXStream) {
      SendRXResult(Client, false);
      return;
    }
    // An empty folder counts as a failed creation (-1).
    const int Created = Folder.empty() ? -1 : CreateNewFile(Folder + MediaName);
    if (Created == 0) {
      LogMsg("Could not prepare to receive clip: " + MediaName + " already exists.");
      SendRXResult(Client, true);
      return;
    }
    auto File = std::make_unique<TFileStream>();
    // Created is 1 here. Reopening the file that CreateNewFile just made exclusively means no
    // other connection can be writing the same name.
    if (Created < 0 || !File->Open(Folder + MediaName, fmOpenWrite)) {
      LogMsg("Could not prepare to receive clip: " + MediaName + ". Could not open file for writing.");
      SendRXResult(Client, false);
      return;
    }
    Client.FRXStream = std::move(File);
    LogMsg("Successfully prepared to receive clip: " + MediaName);
    // A proxy is accepted only when none is stored for the GUID yet.
    SendRXResult(Client, true, true, !HasProxy(FServer.StorageFolder(), GUID));
  } catch (const std::exception& E) {
    // On an exception nothing is answered; the error is only logged.
    LogHandlerError("RXPrepare", E);
  }
}

// A packet without a streaming stream does nothing but log and trigger a sync.
void TIngestCommands::RXClip(TDorvelClient& Client, TXMLPacket& Packet) {
  try {
    if (Packet.HasStreamingStream()) {
      TInFlight Upload(FServer.Metrics().UploadsInFlight);
      TXMLUnicode& Xml = Packet.Data();
      Xml.SetRoot();
      const std::string GUID = StripGUIDBraces(Xml.TextByName("clipguid").AsWideString(""));
      TClipMetadata Meta;
      Meta.Read(Xml);
      const std::string& Root = FServer.StorageFolder();
      const std::string MediaName = ClipMediaName(GUID, Meta.FileName, Meta.Ext);
      // The clip's bytes are streaming stream 0.
      const int64_t Size = StreamingSize(Packet, 0);
      std::string Refusal;
      if (MediaName.empty()) {
        Refusal = "the clip GUID, file name or extension is not allowed";
      } else {
        LogMsg("Receiving clip: " + MediaName + " Size: " + FormatByteSize(Size));
        const std::string Folder = ForceClipFolder(Root, GUID);
        if (!Client.FRXStream) {
          Refusal = "no file was prepared for it";
        } else if (Client.FRXStream->FileName() != Folder + MediaName) {
          // Registering under other names than the file that received the bytes would point the catalogue at
          // a file that does not hold them.
          Refusal = "it names another file than the one prepared (" + Client.FRXStream->FileName() + ")";
        }
      }
      // The announced bytes are still on their way and "rxclip" has no answer, so a refusal closes
      // the connection. The prepared file handle is dropped with it.
      if (!Refusal.empty()) {
        LogMsg("Closing connection " + Client.RemoteAddress() + ": clip upload refused, " + Refusal);
        Client.FRXStream.reset();
        Client.Close();
      } else {
        std::string Hash;
        std::string WriteError;
        int64_t Received = 0;
        // The path is taken before the stream leaves the client, because the write-error branch
        // needs it to delete the file.
        const std::string MediaPath = Client.FRXStream->FileName();
        {
          TIncomingFileEntry Entry(FIncoming, Meta.FileName, Size, Client.RemoteAddress());
          // Moving the stream out clears FRXStream, so a later "rxprepare" on this connection can
          // prepare again. The file closes when this block ends, while Entry lists the transfer in
          // FIncoming only for the block's lifetime.
          const std::unique_ptr<TFileStream> File = std::move(Client.FRXStream);
          TMD5Generator Digest;
          Received =
              ReceiveStreamingStream(Client, 0, Size, *File, &Digest, &Entry.File(), nullptr, 0, &WriteError);
          Hash = Digest.Finalize();
        }
        if (Received < Size && !WriteError.empty()) {
          // The disk refused the clip (full, most likely). Its partial file would sit at the clip's final
          // name, holding the space that ran out and making the next "rxprepare" for the clip answer that it
          // exists already, so that it would never be sent again: it goes. The rest of the stream is still on
          // its way; closing the connection is the incoder's failure answer, as "rxclip" has no answer of its
          // own.
          LogMsg("Could not write clip file " + MediaPath + " (" + WriteError +
                 "): the partial file is removed, the clip is not registered and the connection " +
                 Client.RemoteAddress() + " is closed");
          DeleteStorageFile(MediaPath);
          Client.Close();
        } else if (Received < Size) {
          LogMsg("Clip reception incomplete: " + MediaName + " (" + std::to_string(Received) + " of " +
                 std::to_string(Size) + " bytes); the clip is not registered");
        } else {
          LogMsg("Finished receiving: " + Meta.FileName);
          const bool HasProxyStream = Xml.Root()->Attrib("hasproxy").AsBool(false);
          // The proxy is streaming stream 1, and it is read only when the root says "hasproxy" and
          // at least two streams are announced.
          if (HasProxyStream && Packet.StreamingSizes().size() >= 2) {
            ReceiveProxy(Client, Packet, 1, GUID, Meta.FileName + "_proxy");
          }
          // Further streams are not used, but must leave the connection for it to go on.
          for (int I = HasProxyStream ? 2 : 1; I < static_cast<int>(Packet.StreamingSizes().size()); ++I)
            DiscardStreamingStream(Client, I);
          SaveAttachedFiles(Packet, GUID, true);
          std::vector<std::string> DeletedClips;
          // Deleted clips are removed only after RegisterUpload returns, that is, after its commit
          // and outside the DBLock.
          RegisterUpload(Packet, Meta, GUID, Hash, DeletedClips);
          RemoveDeletedClips(FServer, DeletedClips);
        }
      }
    }
  } catch (const std::exception& E) {
    LogHandlerError("RXClip", E);
  }
  LogMsg("Finished RX Clip");
  // Runs on every path, including refusals and errors.
  FServer.TriggerSync(5000);
}

// The recall ID and the event-track GUIDs are read from the packet before the DBLock is taken, so
// the lock covers only database work.
void TIngestCommands::RegisterUpload(TXMLPacket& Packet, const TClipMetadata& Meta, const std::string& GUID,
                                     const std::string& Hash, std::vector<std::string>& DeletedClips) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  const bool HasRecallID = Xml.ElementExists("recallid");
  std::string RecallID = HasRecallID ? CutRecallID(Xml.TextByName("recallid").AsWideString("")) : "";
  std::vector<std::string> Tracks;
  if (TXMLElement* List = Xml.Root()->ByName("eventtracks")) {
    for (const TXMLElement* Track : List->Elements()) {
      if (Track->Name() == "track") Tracks.push_back(StripGUIDBraces(Track->Attrib("guid").AsString("")));
    }
  }

  // The lock spans the whole transaction and the "newclip" notification.
  std::lock_guard Lock(FServer.DBLock());
  try {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    LogMsg("Registering clip in database");
    const TClipReferences Refs = LookUpReferences(*Conn, Meta, FServer.StorageFolder());
    // A new ID is drawn on every upload, even for a clip that is already registered.
    const int64_t ClipID = Conn->GetSequenceValue("CLIPS_ID_GEN");
    // Existed must be checked before the update-or-insert below, which would otherwise always find
    // the row.
    const bool Existed = !Conn->ExecuteQ("SELECT ID FROM CLIPS WHERE GUID = ?", {GUID}).Eof();

    TQueryBuilder& Q = Conn->QBuilder();
    Q.Reset();
    AddClipColumns(Q, Meta, ClipID, GUID, Refs.SourceID, Refs.CodecID, Refs.ProjectID, Hash);
    // Matching on GUID updates an existing clip row, giving it the new ID, or inserts a new one.
    Q.AddMatching("GUID");
    Conn->ExecUpdateOrInsert();
    if (Existed) {
      // The clip row was written with a new ID; its other subclips follow it so that none is left pointing at
      // an ID that no longer exists.
      Conn->Execute("UPDATE SUBCLIPS SET CLIPID = ? WHERE CLIPGUID = ? AND CLIPID <> ?",
                    {std::to_string(ClipID), GUID, std::to_string(ClipID)});
    }

    if (HasRecallID) {
      LogMsg("Assiging recallid: " + RecallID);
      // Settled before the primary subclip is written with the RECID. Any clips this deletes are
      // collected in DeletedClips for removal after the commit.
      ResolveDuplicateRecallID(FServer, *Conn, RecallID, GUID, Refs.ProjectID, DeletedClips);
    }
    Q.Reset();
    AddPrimarySubclipColumns(Q, Meta, ClipID, GUID, Meta.FileName);
    // A "recallid" element whose text cuts to empty leaves RECID unwritten.
    if (!RecallID.empty()) Q.AddInsert("RECID", RecallID);
    Q.AddMatching("GUID");
    Conn->ExecUpdateOrInsert();

    // A track GUID that is not in EVENTTRACKS is logged and skipped. The clip's other tracks are
    // still linked.
    for (const std::string& Track : Tracks) {
      if (Conn->ExecuteQ("SELECT ID FROM EVENTTRACKS WHERE GUID = ?", {Track}).Eof()) {
        LogMsg("Error, could not find event track with trackguid of " + Track);
        continue;
      }
      // A clip sent again keeps one link per track.
      if (Conn->ExecuteQ("SELECT ID FROM CLIPTRACKS WHERE SCLIPGUID = ? AND TRACKGUID = ?", {GUID, Track})
              .Eof())
        Conn->Execute("INSERT INTO CLIPTRACKS (SCLIPGUID, TRACKGUID) VALUES (?, ?)", {GUID, Track});
    }
    Conn->Commit();
    // Only a clip new to the catalogue is announced.
    if (!Existed) FServer.NotifyClients("newclip", GUID, RecallID, Meta.Project);
  } catch (const std::exception& E) {
    DeletedClips.clear();  // rolled back: nothing was deleted
    LogHandlerError("RXClip", E);
  }
}

// Receives streaming stream StreamIndex as the proxy of GUID. TransferName is what FIncoming shows
// while the transfer runs.
void TIngestCommands::ReceiveProxy(TDorvelClient& Client, TXMLPacket& Packet, int StreamIndex,
                                   const std::string& GUID, const std::string& TransferName) {
  const std::string Path = ProxyFileName(FServer.StorageFolder(), GUID);
  // Received under a temporary name and given the final one only when complete: a torn proxy, left by a short
  // stream or by a crash in the middle, would be served as if it were whole and would stop the next upload
  // from sending one.
  const std::string Pending = PendingFileName(Path);
  const int64_t Size = StreamingSize(Packet, StreamIndex);
  LogMsg("Receiving proxy: " + TextAfterLast(Path, '/') + " Size: " + FormatByteSize(Size));
  TFileStream File;
  // The old proxy is deleted before receiving starts. If the path is empty, the delete fails or
  // the pending file cannot be created, the stream is read away, so that the connection stays in
  // step.
  if (Path.empty() || !DeleteStorageFile(Path) || !File.Open(Pending, fmCreate)) {
    LogMsg("Failed to open proxy file for writing: " + Path);
    DiscardStreamingStream(Client, StreamIndex);
    return;
  }
  int64_t Received = 0;
  std::string WriteError;
  {
    TIncomingFileEntry Entry(FIncoming, TransferName, Size, Client.RemoteAddress());
    Received = ReceiveStreamingStream(Client, StreamIndex, Size, File, nullptr, &Entry.File(), nullptr, 0,
                                      &WriteError);
  }
  // A proxy counts as complete only when all announced bytes arrived and the flush succeeded. Only
  // then is it moved from the pending name to the final one.
  const bool Complete = Received >= Size && File.Flush();
  File.Close();
  if (!Complete || !MoveFileIntoPlace(Pending, Path)) {
    LogMsg("Proxy reception incomplete: " + Path + (WriteError.empty() ? "" : " (" + WriteError + ")") +
           "; the partial file is removed");
    DeleteStorageFile(Pending);
  }
  // A proxy the disk refused leaves the rest of its stream unread; read past it, so that the clip it came
  // with is still registered and the connection stays in step with its sender.
  if (!WriteError.empty()) DiscardStreamingStream(Client, StreamIndex);
}

// Stream 0 is the thumbnail and stream 1 the flip book. These are the packet's attached streams,
// not its streaming streams. A failed save is only logged and does not stop the caller's
// registration.
void TIngestCommands::SaveAttachedFiles(TXMLPacket& Packet, const std::string& GUID, bool LogSizes) {
  const std::string& Root = FServer.StorageFolder();
  if (Packet.StreamCount() >= 1) {
    const std::string Path = ThumbnailFileName(Root, GUID);
    if (LogSizes)
      LogMsg("Receiving thumbnail: " + Path + " Size: " + FormatByteSize(Packet.GetStream(0)->Size()));
    if (!SaveStreamToFile(*Packet.GetStream(0), Path)) LogMsg("Failed to save thumbnail: " + Path);
  }
  if (Packet.StreamCount() >= 2) {
    const std::string Path = FlipBookFileName(Root, GUID);
    if (LogSizes)
      LogMsg("Receiving flipbook: " + Path + " Size: " + FormatByteSize(Packet.GetStream(1)->Size()));
    if (!SaveStreamToFile(*Packet.GetStream(1), Path)) LogMsg("Failed to save flipbook: " + Path);
  }
}

// A proxy sent on its own, for a clip that may already be stored.
void TIngestCommands::RXProxy(TDorvelClient& Client, TXMLPacket& Packet) {
  try {
    if (!Packet.HasStreamingStream()) return;
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const std::string GUID = StripGUIDBraces(Xml.GetAttrib("clipguid").AsString(""));
    // The GUID is checked before any path is built from it. A refused proxy closes the connection,
    // because its bytes would still follow.
    if (!IsStorageGUID(GUID)) {
      LogMsg("Closing connection " + Client.RemoteAddress() +
             ": proxy upload refused, the clip GUID is not allowed");
      Client.Close();
      return;
    }
    ReceiveProxy(Client, Packet, 0, GUID, Xml.TextByName("filename").AsWideString("") + "_proxy");
    // Only stream 0 is used; any later streams are read away.
    for (int I = 1; I < static_cast<int>(Packet.StreamingSizes().size()); ++I)
      DiscardStreamingStream(Client, I);
  } catch (const std::exception& E) {
    LogHandlerError("RXProxy", E);
  }
}

// Registers a media file the client placed under the storage folder itself. Nothing is streamed
// here; the file is hashed where it lies.
void TIngestCommands::RegClip(TDorvelClient& Client, TXMLPacket& Packet) {
  static const char* const Failure = "Unable to open clip resource for registration.";
  std::vector<std::string> DeletedClips;
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    Xml.MoveTo("clip");
    TClipMetadata Meta;
    Meta.Read(Xml);
    std::string GUID = Xml.TextByName("guid").AsWideString("");
    // A missing "guid" gets a freshly drawn one.
    if (GUID.empty()) GUID = NewGUIDText();
    const std::string RootFolder = SetTrailingChar(Xml.TextByName("rootfolder").AsWideString(""), true, '/');
    const std::string Name = Xml.TextByName("name").AsWideString("");
    const std::string RecallID = CutRecallID(Xml.TextByName("recid").AsWideString(""));
    const bool NoExpiry = Xml.TextByName("noexp").AsBool(false);
    const TDateTime Expires = Xml.TextByName("expires").AsDateTime();

    const std::string& Storage = FServer.StorageFolder();
    const std::string MediaPath = ClipMediaPath(RootFolder, GUID, Meta.FileName, Meta.Ext);
    // The root folder and the file under it must stay inside the storage folder, links included, or a client
    // could have any file on the machine hashed and registered.
    if (MediaPath.empty() || !IsPathInsideFolder(RootFolder, Storage) ||
        !IsPathInsideFolder(MediaPath, Storage)) {
      LogMsg("Refused regclip from " + Client.RemoteAddress() +
             ": the GUID, file name, extension or root folder is not allowed");
      Client.SendPacket(TVidarcServer::CreateMsgPacket(false, Failure));
      // Sync is triggered on this refusal as on every other path.
      FServer.TriggerSync(5000);
      return;
    }
    // Attachments are saved before the media is opened, so they remain even when the open below
    // fails.
    SaveAttachedFiles(Packet, GUID, false);

    TFileStream Media;
    // fmShareDenyWrite keeps the file from changing while it is hashed. OpenedInside checks the
    // file actually opened, not just its name.
    if (!Media.Open(MediaPath, fmOpenRead | fmShareDenyWrite) || !OpenedInside(Media, Storage)) {
      Client.SendPacket(TVidarcServer::CreateMsgPacket(false, Failure));
      FServer.TriggerSync(5000);
      return;
    }
    // Success is sent before hashing and database work, so later failures in those steps never
    // reach the client.
    Client.SendPacket(TVidarcServer::CreateMsgPacket(true, ""));
    std::string Hash;
    {
      TMD5Stream Hasher(&Media, false);
      char Buffer[8192];
      // Reading through Hasher to the end feeds every byte of the media into the MD5.
      while (Hasher.Read(Buffer, sizeof(Buffer)) > 0) {
      }
      Hash = Hasher.MD5Hash();
    }
    Media.Close();

    // The lock is scoped to the try block, so it is released before RemoveDeletedClips runs below.
    std::lock_guard Lock(FServer.DBLock());
    auto Conn = TConnectionManager::OpenConnection();
    Conn->BeginTrans();
    const TClipReferences Refs = LookUpReferences(*Conn, Meta, RootFolder);
    const int64_t ClipID = Conn->GetSequenceValue("CLIPS_ID_GEN");
    TQueryBuilder& Q = Conn->QBuilder();
    Q.Reset();
    AddClipColumns(Q, Meta, ClipID, GUID, Refs.SourceID, Refs.CodecID, Refs.ProjectID, Hash);
    // A plain insert, unlike RegisterUpload's update-or-insert. A GUID already in CLIPS makes it
    // throw, and the catch drops DeletedClips.
    Conn->ExecInsert();
    if (!RecallID.empty())
      ResolveDuplicateRecallID(FServer, *Conn, RecallID, GUID, Refs.ProjectID, DeletedClips);
    Q.Reset();
    AddPrimarySubclipColumns(Q, Meta, ClipID, GUID, Name);
    if (NoExpiry)
      Q.AddInsert("EXPIRES", "NULL", qfNoQuote);
    else
      Q.AddInsertDateTime("EXPIRES", Expires);
    if (!RecallID.empty()) Q.AddInsert("RECID", RecallID);
    Conn->ExecInsert();
    Conn->Commit();
    FServer.NotifyClients("newclip", GUID, "", Meta.Project);
  } catch (const std::exception& E) {
    DeletedClips.clear();
    LogHandlerError("RegClip", E);
  }
  // A separate try block, so a failed removal is logged and still lets the sync trigger run.
  try {
    RemoveDeletedClips(FServer, DeletedClips);
  } catch (const std::exception& E) {
    LogHandlerError("RegClip", E);
  }
  FServer.TriggerSync(5000);
}

// Replaces a stored clip's thumbnail file and records its new thumbnail frame.
void TIngestCommands::UpdateThumb(TDorvelClient& Client, TXMLPacket& Packet) {
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const std::string GUID = StripGUIDBraces(Xml.TextByName("clipguid").AsWideString(""));
    // An empty GUID ends the handler silently, apart from the sync trigger.
    if (GUID.empty()) {
      // nothing to update
    } else if (!IsStorageGUID(GUID)) {
      LogMsg("Refused updatethumb from " + Client.RemoteAddress() + ": the clip GUID is not allowed");
    } else if (Packet.StreamCount() < 1) {
      LogMsg("Update thumbnail message was missing thumbnail");
    } else {
      const std::string Path = ThumbnailFileName(FServer.StorageFolder(), GUID);
      if (!SaveStreamToFile(*Packet.GetStream(0), Path)) {
        LogMsg("Failed to open thumbnail file for updating: " + Path);
      } else {
        // The update runs on its own connection, without the DBLock or a notification.
        auto Conn = TConnectionManager::OpenConnection();
        Conn->Execute("UPDATE CLIPS SET THUMBFRAME = ? WHERE GUID = ?",
                      {std::to_string(Xml.TextByName("thumbframe").AsInteger(0)), GUID});
      }
    }
  } catch (const std::exception& E) {
    LogHandlerError("UpdateThumb", E);
  }
  // Unlike the uploads, this sync is triggered with 0.
  FServer.TriggerSync(0);
}

// Recomputes the MD5 of a stored clip's file and stores it, then announces the clip as updated.
void TIngestCommands::RegenHash(TXMLPacket& Packet) {
  try {
    TXMLUnicode& Xml = Packet.Data();
    Xml.SetRoot();
    const std::string GUID = Xml.GetAttrib("guid").AsString("");
    if (GUID.empty()) return;
    if (!IsStorageGUID(GUID)) {
      LogMsg("Refused regenhash: the clip GUID is not allowed");
      return;
    }
    const std::string Hash = FileMD5(ClipFileName(FServer.StorageFolder(), GUID));
    // An empty hash ends the handler with the row unchanged and no notification sent.
    if (Hash.empty()) return;
    auto Conn = TConnectionManager::OpenConnection();
    Conn->Execute("UPDATE CLIPS SET HASH = ? WHERE GUID = ?", {Hash, GUID});
    FServer.NotifyClients("updatedclip", GUID, "");
  } catch (const std::exception& E) {
    LogHandlerError("RegenHash", E);
  }
}

// Reports the transfers FIncoming holds, which are the clip and proxy streams currently being
// received by any connection.
void TIngestCommands::GetIncomingStatus(TDorvelClient& Client) {
  try {
    auto Answer = TXMLClient::CreatePacket("instatus");
    FIncoming.SaveToPacket(Answer->Data());
    Client.SendPacket(std::move(Answer));
  } catch (const std::exception& E) {
    LogHandlerError("GetIncomingStatus", E);
  }
}
