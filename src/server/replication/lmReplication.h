// Replication between servers: the receiving commands a peer's replication thread sends ("reqsyncid",
// "changeid", "checksync", "clipsync"), "manualsync" and "getsyncstatus", and the replication thread of this
// server, which pushes its own changes to its sync servers.
//
// Received media is written to the Temp folder beside a saved digest state, and appears at its final path
// only complete and verified: forced to disk, renamed into place, its folder forced to disk. The digest state
// is saved at intervals, each time covering exactly the bytes already on disk, so that a transfer cut off
// by a broken link or a crash of either side resumes from the last state saved.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "lmCommandModule.h"
#include "lmSyncAccounts.h"
#include "lmSyncStatus.h"
#include "qnThreadSafety.h"

class TDorvelClient;
class TIncomingFileStatus;
class TSyncThread;
class TVidarcServer;
class TXMLPacket;
class TXMLUnicode;
class TConnection;

// The hash state file of a partly received file: its path with ".hash" appended.
std::string SyncStateFileName(const std::string& PartialFileName);
// Where a partly received file may resume: the byte count its saved digest state covers. The partial file
// is cut back to that count when it is longer (a crash after the last save); a missing or unreadable state,
// or a partial file shorter than its state, removes both and gives 0.
int64_t SyncResumePosition(const std::string& PartialFileName);

// Thread safety: handlers run on the processing threads of many connections at once. FThreadLock guards
// FSyncThread, which Start creates and Stop ends while handlers may ask for passes; FReceivingLock guards
// FReceiving, the clips whose media is being received, so that two senders never write one partial file.
// Neither lock is held while the server's DBLock is taken or the network is used.
class TReplicationCommands : public ICommandModule {
 public:
  explicit TReplicationCommands(TVidarcServer& Server);
  ~TReplicationCommands() override;

  // Starts the replication thread, once the catalogue is open.
  void Start() override;
  // Ends the replication thread before the connections close.
  void Stop() override;

  TSyncStatus& Status() { return FStatus; }

 private:
  struct TSyncRecord;
  struct TApplied;

  void TriggerSync(int DelayMs);
  void RequestSyncID(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void ChangeID(TDorvelClient& Client, TXMLPacket& Packet);
  void ProcessCheckSync(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void ProcessClipSync(TDorvelClient& Client, TXMLPacket& Packet);
  void ManualSync(TXMLPacket& Packet);
  void GetSyncStatus(TDorvelClient& Client);

  // The parts of "clipsync"; each false when the message fails.
  bool ClipSync(TDorvelClient& Client, TXMLPacket& Packet);
  bool ReceiveMedia(TDorvelClient& Client, TXMLPacket& Packet, const TSyncRecord& Record);
  void ReceiveProxy(TDorvelClient& Client, TXMLPacket& Packet, const TSyncRecord& Record);
  // Stores the thumbnail and flip book that came with a clip's media.
  void SaveSideFiles(TXMLPacket& Packet, const std::string& ClipGUID);
  bool UpdateCatalogue(TXMLPacket& Packet, const TSyncRecord& Record);
  void ApplySyncedSubClip(TConnection& Conn, TXMLUnicode& Xml, int64_t ClipID, int64_t ProjectID,
                          const std::string& ClipGUID, TApplied& Applied);
  TIncomingFileStatus* IncomingStatus() const;

  // Marks ClipGUID as being received; false when another connection receives it already.
  bool BeginReceiving(const std::string& ClipGUID);
  void EndReceiving(const std::string& ClipGUID);
  // Holds a clip's claim (when it could be taken) for its lifetime: only its holder writes or cuts the
  // clip's partial file.
  class TClaim {
   public:
    TClaim(TReplicationCommands& Owner, std::string GUID)
        : FOwner(Owner), FGUID(std::move(GUID)), FHeld(Owner.BeginReceiving(FGUID)) {}
    ~TClaim() {
      if (FHeld) FOwner.EndReceiving(FGUID);
    }
    TClaim(const TClaim&) = delete;
    TClaim& operator=(const TClaim&) = delete;
    bool Held() const { return FHeld; }

   private:
    TReplicationCommands& FOwner;
    const std::string FGUID;
    const bool FHeld;
  };

  TVidarcServer& FServer;
  TSyncStatus FStatus;
  // Read from the settings file when the module is made; fixed afterwards.
  int FStartupDelaySeconds = 0;
  int FStallTimeoutMs = 0;
  int FRetryGapSeconds = 0;
  int FResumeCutDelayMs = 0;
  TSyncAccounts FAccounts;
  TMutex FThreadLock;
  std::unique_ptr<TSyncThread> FSyncThread GUARDED_BY(FThreadLock);
  TMutex FReceivingLock;
  std::set<std::string> FReceiving GUARDED_BY(FReceivingLock);
};
