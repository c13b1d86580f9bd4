#include "lmSyncSender.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <vector>

#include "lmAdmin.h"
#include "lmClipRecord.h"
#include "lmDBConnection.h"
#include "lmExceptionTrace.h"
#include "lmSecrets.h"
#include "lmStorage.h"
#include "lmSyncStatus.h"
#include "lmVidarcServer.h"
#include "qnLogFile.h"
#include "qnStreams.h"
#include "qnTLS.h"
#include "qnThreadSafety.h"
#include "qnTools.h"
#include "qnXMLClientServer.h"

namespace {

constexpr int GreetingTimeoutMs = 3000;
constexpr int AnswerTimeoutMs = 10000;
// The wait for the result of a record: the peer stores it under its catalogue lock, behind other writers.
constexpr int ResultTimeoutMs = 10000;

// The wait for the result of a media transfer: besides the catalogue step the peer forces the file to disk
// and moves it into place, which takes longer the larger the file; a second per 8 MiB covers a slow disk.
// The wait ends at once when the connection closes.
int MediaResultTimeoutMs(int64_t Bytes) {
  return static_cast<int>(std::min<int64_t>(ResultTimeoutMs + Bytes / (8 * 1024 * 1024) * 1000, INT32_MAX));
}

// Packets that arrive when nobody waits for a reply: only the greeting, which the server sends on its own.
struct TInbox {
  TMutex Lock;
  std::condition_variable Wake;
  std::unique_ptr<TXMLPacket> First GUARDED_BY(Lock);
};

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UpperGUID(const std::string& Text) { return UpperAscii(StripGUIDBraces(Text)); }

// The file as an ordinary stream of the packet, when it can be read.
void AttachFile(TXMLPacket& Packet, const std::string& FileName) {
  if (FileName.empty()) return;
  auto File = std::make_unique<TMemoryStream>();
  if (File->LoadFromFile(FileName)) Packet.AddStream(std::move(File), 0);
}

// Thumbnail and flip book of a clip sent with its media. A receiver that follows positions takes the first
// attached stream for the thumbnail and the second for the flip book, so a flip book without a thumbnail goes
// second behind an empty placeholder; "hasthumb" and "hasflip" say which of the two are real.
void AttachSideFiles(TXMLPacket& Packet, const std::string& Root, const std::string& ClipGUID) {
  auto Thumb = std::make_unique<TMemoryStream>();
  auto Flip = std::make_unique<TMemoryStream>();
  const bool HasThumb = Thumb->LoadFromFile(ThumbnailFileName(Root, ClipGUID)) && Thumb->Size() > 0;
  const bool HasFlip = Flip->LoadFromFile(FlipBookFileName(Root, ClipGUID)) && Flip->Size() > 0;
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  Xml.AddAttrib("hasthumb", HasThumb);
  Xml.AddAttrib("hasflip", HasFlip);
  if (HasThumb || HasFlip)
    Packet.AddStream(HasThumb ? std::move(Thumb) : std::make_unique<TMemoryStream>(), 0);
  if (HasFlip) Packet.AddStream(std::move(Flip), 0);
}

}  // namespace

bool ProjectInMask(const std::string& Mask, int64_t ProjectID) {
  if (TrimBlanks(Mask).empty()) return true;
  // A mask that names no project as a number holds none (the pair itself would take it for "every project").
  const TSyncServerPair Pair({}, Mask);
  return !Pair.Projects().empty() && Pair.HasProject(ProjectID);
}

TSyncSender::TSyncSender(TVidarcServer& Server, TSyncStatus& Status, TSyncTarget Target,
                         TStopCheck StopRequested, TConnectionEvent OnConnection)
    : FServer(Server),
      FStatus(Status),
      FTarget(std::move(Target)),
      FOwnGUID(UpperGUID(Server.ServerGUID())),
      FStopRequested(std::move(StopRequested)),
      FOnConnection(std::move(OnConnection)) {
  // Named after the row's ID: a sync server renamed or moved to another host still owes the same items.
  FRetries = std::make_unique<TSyncRetryList>(
      Server.DataFolder() + "replication/syncserver-" + std::to_string(FTarget.ID) + ".retry",
      FTarget.RetryGapSeconds);
  if (!FRetries->Load()) LogMsg("Could not read the replication retry list of " + FTarget.Name);
  FStatus.SetFailing(FTarget.Name, static_cast<int64_t>(FRetries->Size()));
}

int64_t TSyncSender::NextRetry() const { return FRetries->NextAttempt(); }

TSyncSender::~TSyncSender() {
  if (FConnection) {
    if (FOnConnection) FOnConnection(nullptr);
    FConnection->Shutdown();
  }
}

void TSyncSender::ConnectSyncTarget() {
  const std::string Where = FTarget.Name + " (" + FTarget.Host + ":" + std::to_string(FTarget.Port) + ")";
  FStatus.SetConnecting(FTarget.Name, FTarget.Host);
  LogMsg("Connecting to sync target: " + Where);

  auto Inbox = std::make_shared<TInbox>();
  FConnection = std::make_shared<TXMLClient>();
  // Holds the inbox, not this object: the connection may deliver a packet while it is being closed.
  FConnection->OnPacket = [Inbox](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
    TLockGuard Guard(Inbox->Lock);
    if (Inbox->First) return;
    Inbox->First = std::make_unique<TXMLPacket>();
    Inbox->First->Assign(Packet);
    Inbox->Wake.notify_all();
  };
  if (FOnConnection) FOnConnection(FConnection);

  std::string TLSError;
  std::shared_ptr<TTLSContext> TLS = FTarget.UseTLS ? MakeTLSContext(TLSError) : nullptr;
  FConnection->SetTLS(TLS);
  const bool Connected = (!FTarget.UseTLS || TLS) && FTarget.Port > 0 && FTarget.Port <= 65535 &&
                         FConnection->ConnectTo(FTarget.Host, static_cast<uint16_t>(FTarget.Port));
  if (FTarget.UseTLS && !TLS) {
    // Without its certificates the link would not be what the entry asks for: nothing goes over it.
    LogMsg("- TLS link to " + Where + " refused: " + TLSError + "; nothing sent.");
  } else if (!Connected) {
    LogMsg("- failed connecting to: " + Where);
    if (FTarget.UseTLS && !FConnection->TLSFailure().empty())
      LogMsg("- TLS link to " + Where + " refused: " + FConnection->TLSFailure() + "; nothing sent.");
  } else {
    if (FTarget.UseTLS) LogTLSLink(Where);
    std::unique_ptr<TXMLPacket> Greeting;
    {
      TMutexLock Guard(Inbox->Lock);
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GreetingTimeoutMs);
      while (!Inbox->First && Guard.WaitUntil(Inbox->Wake, Deadline)) {
      }
      Greeting = std::move(Inbox->First);
    }
    if (!Greeting) {
      LogMsg("- connection timed out.");
    } else if (Greeting->PacketType() != "serverinfo") {
      LogMsg("- unexpected packet received.");
    } else {
      TXMLUnicode& Info = Greeting->Data();
      Info.SetRoot();
      const std::string PeerGUID = UpperGUID(Info.TextByName("guid").AsWideString(""));
      FPeerUID = Info.TextByName("uid").AsWideString("");
      if (!PeerGUID.empty() && PeerGUID == FOwnGUID) {
        LogMsg("- cannot sync to a server with the same GUID.");
      } else if (Login()) {
        SyncToServer();
      }
    }
  }
  if (FOnConnection) FOnConnection(nullptr);
  FConnection->Shutdown();
  FConnection.reset();
  FStatus.SetIdle();
}

std::shared_ptr<TTLSContext> TSyncSender::MakeTLSContext(std::string& Error) const {
  TTLSClientOptions Options;
  Options.CAFile = FTarget.TLSCAFile;
  Options.PinnedSHA256 = FTarget.TLSFingerprint;
  Options.CertificateFile = FTarget.TLSCertificateFile;
  Options.PrivateKeyFile = FTarget.TLSPrivateKeyFile;
  if (!Options.PinnedSHA256.empty() && NormalizeFingerprint(Options.PinnedSHA256).empty()) {
    Error = "the pinned fingerprint is not a SHA-256 fingerprint";
    return nullptr;
  }
  return TTLSContext::NewClient(Options, Error);
}

void TSyncSender::LogTLSLink(const std::string& Where) const {
  std::string How =
      !FTarget.TLSFingerprint.empty()
          ? "certificate matches the pinned fingerprint " + NormalizeFingerprint(FTarget.TLSFingerprint)
      : FTarget.TLSCAFile.empty() ? "certificate verified by the system's certificate authorities"
                                  : "certificate verified by " + FTarget.TLSCAFile;
  if (!FTarget.TLSCertificateFile.empty()) How += "; presenting " + FTarget.TLSCertificateFile;
  LogMsg("- TLS link to " + Where + ": " + How + ".");
}

bool TSyncSender::Login() {
  auto Packet = TXMLClient::CreatePacket("login", HandshakeAnswer(FPeerUID));
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("type", "sync");
  Xml.WriteElement("login", FTarget.Login);
  Xml.WriteElement("roles", static_cast<uint16_t>(8));  // asks for the sync right
  Xml.WriteElement("password", LoginPasswordDigest(FTarget.Password, FPeerUID));
  std::unique_ptr<TXMLPacket> Answer;
  FConnection->SendPacket(std::move(Packet), {.Reply = &Answer, .ReplyTimeoutMs = AnswerTimeoutMs});
  if (!Answer) {
    LogMsg("- error during login.");
    return false;
  }
  if (Answer->PacketType() != "msg") {
    LogMsg("- unexpected packet received.");
    return false;
  }
  TXMLUnicode& Reply = Answer->Data();
  Reply.SetRoot();
  if (!Reply.TextByName("success").AsBool(false)) {
    LogMsg("- error logging in: " + Reply.TextByName("message").AsWideString(""));
    return false;
  }
  return true;
}

void TSyncSender::SyncToServer() {
  try {
    FStatus.SetSyncing();
    int64_t ClipsSent = 0;
    int64_t TracksSent = 0;
    const bool OwnDuplicates = FServer.ServerInfo().AllowDuplicateRecallIDs;

    auto Request = TXMLClient::CreatePacket("reqsyncid", FOwnGUID);
    Request->Data().WriteElement("dupid", OwnDuplicates);
    std::unique_ptr<TXMLPacket> Answer;
    FConnection->SendPacket(std::move(Request),
                            {.Reply = &Answer, .ReplyType = "syncid", .ReplyTimeoutMs = AnswerTimeoutMs});
    if (!Answer) {
      LogMsg("- error retrieving sync ID.");
      return;
    }
    TXMLUnicode& Xml = Answer->Data();
    Xml.SetRoot();
    const bool PeerDuplicates = Xml.TextByName("dupid").AsBool(false);
    int64_t SyncID = Xml.TextByName("id").AsInt64(0);
    const std::string PeerProjects = Xml.TextByName("projsynclist").AsWideString("");
    if (PeerDuplicates != OwnDuplicates) {
      LogMsg("ERROR - Cannot sync to server: " + FTarget.Name +
             " due to mismatched \"duplicate recall ID configurations\".");
      return;
    }
    LogMsg("Received sync ID of " + std::to_string(SyncID) + " from server " + FTarget.Name);
    if (PeerProjects != FTarget.Projects) {
      LogMsg("Sync Server " + FTarget.Name + " has project mask: " + PeerProjects +
             " instead of: " + FTarget.Projects + ". Restarting sync at ID 0.");
      SyncID = 0;
      // Every item goes again under the new mask; what was owed under the old one is moot.
      FRetries->Clear();
    }

    struct TChange {
      int64_t ID;
      int64_t ItemID;
      int32_t Type;
    };
    std::vector<TChange> Changes;
    {
      auto Conn = TConnectionManager::OpenConnection();
      Conn->SetReadOnly(true);
      // One row per item, at its newest change: an item changed five times travels once, in the place of
      // its last change.
      TQuery& Q = Conn->ExecuteQ(
          "SELECT MAX(ID) ID,SCLIPID,CHANGETYPE FROM CHANGELOG WHERE ID>? GROUP BY SCLIPID, CHANGETYPE ORDER "
          "BY 1",
          {std::to_string(SyncID)});
      for (; !Q.Eof(); Q.Next())
        Changes.push_back({Q.Fields(0).AsInt64(), Q.Fields(1).AsInt64(), Q.Fields(2).AsInteger()});
    }
    FStatus.SetStillToSync(static_cast<int64_t>(Changes.size()));

    std::vector<std::pair<int32_t, int64_t>> Changed;
    for (const TChange& Change : Changes) Changed.emplace_back(Change.Type, Change.ItemID);
    RetryDueItems(Changed);

    int64_t LastID = SyncID;
    for (const TChange& Change : Changes) {
      LastID = Change.ID;
      TItemResult Result = irHandled;
      if ((Change.Type == 0 || Change.Type == 1) &&
          !FRetries->Deferred(Change.Type, Change.ItemID, UnixNow())) {
        Result = SyncItem(Change.Type, Change.ItemID, Change.ID);
        if (Result == irSent) ++(Change.Type == 0 ? ClipsSent : TracksSent);
      }
      // A lost connection fails every item after it: they stay behind the confirmed change for the next pass
      // instead of each going on the retry list.
      if (Result != irSent && !FConnection->Connected()) {
        LogMsg("- connection to sync target " + FTarget.Name + " lost.");
        break;
      }
      FStatus.DecStillToSync();
      if (FStopRequested() || !SyncServerStillEnabled()) {
        char Line[600];
        std::snprintf(Line, sizeof Line, "Stopping sync to server: %s (%s)", FTarget.Name.c_str(),
                      FTarget.Host.c_str());
        LogMsg(Line);
        return;
      }
    }
    if (ClipsSent + TracksSent > 0) {
      LogMsg("Successfully sync'd up to ID " + std::to_string(LastID) + " for sync server (" + FTarget.Name +
             ":" + FTarget.Host + "); " + std::to_string(ClipsSent) + " clips and " +
             std::to_string(TracksSent) + " tracks sync'd.");
    }
    const int64_t Remaining = FStatus.StillToSync();
    if (Remaining > 0)
      LogMsg("Failed to synchronize " + std::to_string(Remaining) + " remaining entries to server " +
             FTarget.Name);
    FStatus.SetStillToSync(0);
  } catch (const std::exception& E) {
    LogMsg("- error in sync execution.");
    LogHandlerError("SyncToServer", E);
  }
}

TSyncSender::TItemResult TSyncSender::Fail(const std::string& Reason) {
  FFailure = Reason;
  return irFailed;
}

TSyncSender::TItemResult TSyncSender::SyncItem(int32_t Type, int64_t ItemID, int64_t ChangeNumber) {
  FItemName.clear();
  FFailure.clear();
  TItemResult Result = irFailed;
  try {
    Result = Type == 0 ? SyncSubClip(ItemID, ChangeNumber) : SyncEventTrack(ItemID, ChangeNumber);
  } catch (const std::exception& E) {
    // A catalogue error on this side fails this item only.
    FFailure = E.what();
  }
  // A media transfer that failed under CONTINUEONFAIL is owed as well: it was not confirmed.
  if (Result == irSent) {
    FRetries->Arrived(Type, ItemID);
  } else {
    ItemFailed(Type, ItemID, ChangeNumber);
  }
  FStatus.SetFailing(FTarget.Name, static_cast<int64_t>(FRetries->Size()));
  return Result;
}

void TSyncSender::ItemFailed(int32_t Type, int64_t ItemID, int64_t ChangeNumber) {
  const std::string What =
      (Type == 0 ? "clip " : "event track ") + (FItemName.empty() ? "#" + std::to_string(ItemID) : FItemName);
  const int64_t Gap = FRetries->Failed(Type, ItemID, ChangeNumber, FItemName,
                                       FFailure.empty() ? "no reason given" : FFailure, UnixNow());
  LogMsg("Replication of " + What + " to " + FTarget.Name + " failed (" +
         (FFailure.empty() ? "no reason given" : FFailure) + "); next attempt in " + std::to_string(Gap) +
         " s.");
  // Nothing later may be confirmed while the item is owed only in memory.
  if (!FRetries->Saved()) throw std::runtime_error("the replication retry list cannot be written");
}

void TSyncSender::RetryDueItems(const std::vector<std::pair<int32_t, int64_t>>& Changed) {
  for (const TSyncRetryItem& Item : FRetries->Due(UnixNow())) {
    if (FStopRequested()) return;
    // A newer change of the item is on the list of this pass and sends it there, confirmed.
    if (std::find(Changed.begin(), Changed.end(), std::pair{Item.Type, Item.ItemID}) != Changed.end())
      continue;
    LogMsg("Retrying " + std::string(Item.Type == 0 ? "clip " : "event track ") + Item.Name + " (attempt " +
           std::to_string(Item.Attempts + 1) + ").");
    if (SyncItem(Item.Type, Item.ItemID, 0) != irSent && !FConnection->Connected()) return;
  }
}

bool TSyncSender::SendChangeID(int64_t ChangeNumber) {
  if (ChangeNumber == 0) return true;
  auto Packet = TXMLClient::CreatePacket("changeid", FOwnGUID);
  TXMLUnicode& Xml = Packet->Data();
  Xml.AddAttrib("id", ChangeNumber);
  Xml.AddAttrib("projsynclist", FTarget.Projects);
  return FConnection->SendPacket(std::move(Packet));
}

bool TSyncSender::Handled(const std::unique_ptr<TXMLPacket>& Answer) {
  if (!Answer || Answer->PacketType() != "sync" || Answer->Data().Root() == nullptr) return false;
  return Answer->Data().Root()->Attrib("result").AsBool(false);
}

TSyncSender::TItemResult TSyncSender::SyncSubClip(int64_t SubClipID, int64_t ChangeNumber) {
  // The row is read into the packets at once, so that no transaction stays open during a long transfer.
  std::unique_ptr<TXMLPacket> Check;
  std::unique_ptr<TXMLPacket> Record;
  TMediaFile Media;
  bool Deleted = false;
  {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->SetReadOnly(true);
    TQuery& Q = Conn->ExecuteQ("SELECT " + ClipRecordColumns() + ",CLIPS.PROJECTID AS PROJECTID," +
                                   TrackListColumn() +
                                   " FROM CLIPS INNER JOIN SUBCLIPS ON SUBCLIPS.CLIPID=CLIPS.ID"
                                   " LEFT JOIN CODECS ON CODECS.ID=CLIPS.CODECID"
                                   " LEFT JOIN SOURCES ON SOURCES.ID=CLIPS.SOURCEID"
                                   " LEFT JOIN PROJECTS ON PROJECTS.ID=CLIPS.PROJECTID WHERE SUBCLIPS.ID=?",
                               {std::to_string(SubClipID)});
    if (Q.Eof()) {
      LogMsg("Could not find sub clip ID: " + std::to_string(SubClipID) + " to sync.");
      return Fail("the subclip is not in the catalogue");
    }
    if (Q.FieldByName("SDELETED").AsInteger() > 0 && FTarget.SkipDeleted) return irSent;
    Media.ClipGUID = Q.FieldByName("SCLIPGUID").AsString();
    FItemName = Media.ClipGUID;
    if (!ProjectInMask(FTarget.Projects, Q.FieldByName("PROJECTID").AsInt64()))
      return SendChangeID(ChangeNumber) ? irSent : Fail("the confirmation could not be sent");
    Media.FileName = Q.FieldByName("FILENAME").AsString();
    Media.Ext = Q.FieldByName("FILEEXT").AsString();
    Deleted = Q.FieldByName("DELETED").AsInteger() > 0;
    for (auto* Packet : {&Check, &Record}) {
      *Packet = TXMLClient::CreatePacket(Packet == &Check ? "checksync" : "clipsync");
      WriteClipRecordFields((*Packet)->Data(), Q, -1);
      (*Packet)->Data().SetRoot();
    }
  }

  std::unique_ptr<TXMLPacket> Answer;
  LogMsg(" Synchronizing clip: " + Media.ClipGUID);
  FConnection->SendPacket(std::move(Check),
                          {.Reply = &Answer, .ReplyType = "syncreply", .ReplyTimeoutMs = AnswerTimeoutMs});
  if (!Answer) return Fail("no answer to \"checksync\"");

  const std::string Kind = Answer->PacketSubType();
  if (Kind == "clipok" || Kind == "sendthumb" || Deleted) {
    LogMsg(" Sending clip info for sync.");
    if (Kind == "sendthumb") {
      LogMsg("   -> Including thumbnail");
      AttachFile(*Record, ThumbnailFileName(FServer.StorageFolder(), Media.ClipGUID));
    }
    std::unique_ptr<TXMLPacket> Result;
    if (!FConnection->SendPacket(std::move(Record), {.Reply = &Result, .ReplyTimeoutMs = ResultTimeoutMs})) {
      LogMsg("Error sending clip info to target server: ");
      return Fail("the record could not be sent");
    }
    // A record the peer could not apply is not confirmed, so that it is sent again.
    if (!Handled(Result))
      return Fail(Result ? "the peer did not store the record" : "no result from the peer");
    return SendChangeID(ChangeNumber) ? irSent : Fail("the confirmation could not be sent");
  }
  if (Kind == "sendclip") {
    const TItemResult Result = SendMedia(Media, std::move(Record), *Answer);
    if (Result != irSent) return Result;
    return SendChangeID(ChangeNumber) ? irSent : Fail("the confirmation could not be sent");
  }
  LogMsg("Unexpected reply received during sync process: " + Answer->PacketType());
  return Fail("unexpected reply \"" + Kind + "\"");
}

TSyncSender::TItemResult TSyncSender::SendMedia(const TMediaFile& Clip, std::unique_ptr<TXMLPacket> Packet,
                                                TXMLPacket& Answer) {
  const TItemResult Failed = FTarget.ContinueOnFail ? irHandled : irFailed;
  auto FailMedia = [this, Failed](const std::string& Reason) {
    FFailure = Reason;
    return Failed;
  };
  const std::string& Root = FServer.StorageFolder();
  const std::string Path = ClipMediaPath(Root, Clip.ClipGUID, Clip.FileName, Clip.Ext);

  TXMLUnicode& Reply = Answer.Data();
  Reply.SetRoot();
  int64_t ResumePos = Reply.TextByName("resumepos").AsInt64(-1);
  const bool AcceptsProxy = Reply.TextByName("acceptsproxy").AsBool(false);

  TFileStream Media;
  if (Path.empty() || !Media.Open(Path, fmOpenRead | fmShareDenyWrite)) {
    LogMsg("Error opening clip stream for target server: " + Path);
    return FailMedia("the media file cannot be opened");
  }
  const int64_t Size = Media.Size();
  // A peer holding more than the whole file has something else: it gets the file from its start.
  if (ResumePos > Size) ResumePos = 0;
  TXMLUnicode& Xml = Packet->Data();
  if (ResumePos > 0) Xml.WriteElement("resumepos", ResumePos);
  AttachSideFiles(*Packet, Root, Clip.ClipGUID);
  Media.Seek(ResumePos > 0 ? ResumePos : 0, soBeginning);
  FStatus.StartTransfer(Clip.FileName, Size - std::max<int64_t>(ResumePos, 0));
  Packet->OnStreamProgress = [this, &Media](TStream& Stream, int64_t Count) {
    if (&Stream == &Media && Count > 0) FStatus.AddSent(Count);
  };
  Packet->AddStreamingStream(Media);
  TFileStream Proxy;
  const bool WithProxy = AcceptsProxy && HasProxy(Root, Clip.ClipGUID) &&
                         Proxy.Open(ProxyFileName(Root, Clip.ClipGUID), fmOpenRead);
  if (WithProxy) {
    Xml.SetRoot();
    Xml.AddAttrib("hasproxy", true);
    Packet->AddStreamingStream(Proxy);
    LogMsg(" Sending clip info, proxy, and resources for sync: " + Clip.FileName);
  } else {
    LogMsg(" Sending clip info and resources for sync: " + Clip.FileName);
  }
  const int64_t Bytes = Size - std::max<int64_t>(ResumePos, 0) + (WithProxy ? Proxy.Size() : 0);
  std::unique_ptr<TXMLPacket> Result;
  if (!FConnection->SendPacket(std::move(Packet),
                               {.Reply = &Result, .ReplyTimeoutMs = MediaResultTimeoutMs(Bytes)})) {
    LogMsg("Error sending clip stream to target server: " + Path);
    return FailMedia("the media could not be sent");
  }
  // A file the peer could not verify or store is not confirmed: it is sent again.
  if (Handled(Result)) return irSent;
  return FailMedia(Result ? "the peer did not store the media (digest or disk)" : "no result from the peer");
}

TSyncSender::TItemResult TSyncSender::SyncEventTrack(int64_t TrackID, int64_t ChangeNumber) {
  auto Conn = TConnectionManager::OpenConnection();
  Conn->SetReadOnly(true);
  TQuery& Q = Conn->ExecuteQ("SELECT * FROM EVENTTRACKS WHERE ID=?", {std::to_string(TrackID)});
  if (Q.Eof()) {
    LogMsg("Could not find event track ID: " + std::to_string(TrackID) + " to sync.");
    return Fail("the event track is not in the catalogue");
  }
  FItemName = Q.FieldByName("GUID").AsString();
  auto Packet = TXMLClient::CreatePacket("updateeventtrack");
  TXMLUnicode& Xml = Packet->Data();
  Xml.CreateElement("track");
  Xml.AddAttrib("sync", true);
  Xml.WriteElement("id", Q.FieldByName("ID").AsInt64());
  Xml.WriteElement("guid", Q.FieldByName("GUID").AsString());
  Xml.WriteElement("name", Q.FieldByName("NAME").AsString());
  Xml.WriteElement("desc", Q.FieldByName("DESCRIPTION").AsString());
  Xml.WriteElement("deleted", Q.FieldByName("DELETED").AsInteger());
  Xml.WriteElementBase64("data", Q.FieldByName("DATA").AsString());
  Xml.CloseElement();
  std::unique_ptr<TXMLPacket> Result;
  if (!FConnection->SendPacket(std::move(Packet), {.Reply = &Result, .ReplyTimeoutMs = ResultTimeoutMs})) {
    LogMsg("Error sending clip info to target server: ");
    return Fail("the event track could not be sent");
  }
  // The peer answers "success" once the track is stored; anything else leaves it owed.
  if (!Result || Result->PacketType() != "success")
    return Fail(Result ? "the peer did not store the event track" : "no result from the peer");
  return SendChangeID(ChangeNumber) ? irSent : Fail("the confirmation could not be sent");
}

bool TSyncSender::SyncServerStillEnabled() {
  try {
    auto Conn = TConnectionManager::OpenConnection();
    Conn->SetReadOnly(true);
    TQuery& Q = Conn->ExecuteQ("SELECT ENABLED FROM SYNCSERVERS WHERE \"NAME\"=? AND HOST=? AND PORT=?",
                               {FTarget.Name, FTarget.Host, std::to_string(FTarget.Port)});
    return Q.Eof() || Q.Fields(0).AsInteger() != 0;
  } catch (const std::exception&) {
    return true;
  }
}
