// The sending side of replication: one pass to one sync server, over a connection of its own on which this
// server logs in as a "sync" client and pushes every subclip and event track that changed since the peer's
// last confirmed change number, with clip media resumed where an earlier transfer stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lmSyncRetries.h"

class TVidarcServer;
class TSyncStatus;
class TTLSContext;
class TXMLClient;
class TXMLPacket;

// A row of SYNCSERVERS as a pass uses it.
struct TSyncTarget {
  int64_t ID = 0;  // of the SYNCSERVERS row
  std::string Name;
  std::string Host;
  int32_t Port = 0;
  std::string Login;
  std::string Password;  // the digest of the peer account's password; never logged
  std::string Projects;  // comma-separated project IDs of this server; empty: every project
  bool SkipDeleted = false;
  bool ContinueOnFail = false;
  bool UseTLS = false;
  // Non-empty: the receiver's certificate must have this SHA-256 fingerprint (instead of verifying against a
  // certificate authority).
  std::string TLSFingerprint;
  // Not of the row: the wait before the first new attempt at an item that failed (it doubles afterwards).
  int64_t RetryGapSeconds = 5;
  // Not of the row either: this server's settings for its encrypted links (TServerTLSSettings, read at each
  // pass so that an edit needs no restart).
  std::string TLSCAFile;           // empty: the system's certificate authorities
  std::string TLSCertificateFile;  // the client certificate presented; empty: none
  std::string TLSPrivateKeyFile;
};

// Whether the project ProjectID lies in Mask: a blank mask holds every project; otherwise the mask, split at
// "," with blanks trimmed, must name it as a number.
bool ProjectInMask(const std::string& Mask, int64_t ProjectID);

// One pass to one sync server.
//
// Thread safety: runs on the replication thread only. OnConnection is told the connection while it is open
// (and null afterwards), so that a stop request from another thread can close it and end a long transfer.
//
// An item that fails does not hold back the ones after it: it is logged with its reason, put on the sync
// server's retry list (see lmSyncRetries.h) and tried again once its gap has passed; only items that arrived
// are confirmed to the peer.
class TSyncSender {
 public:
  using TStopCheck = std::function<bool()>;
  using TConnectionEvent = std::function<void(const std::shared_ptr<TXMLClient>& Connection)>;

  TSyncSender(TVidarcServer& Server, TSyncStatus& Status, TSyncTarget Target, TStopCheck StopRequested,
              TConnectionEvent OnConnection);
  ~TSyncSender();

  // Connects, logs in and sends the changes; every outcome is logged.
  void ConnectSyncTarget();
  // When an item owed to this sync server is next due (seconds since 1970), 0 when none is owed.
  int64_t NextRetry() const;

 private:
  enum TItemResult { irSent, irHandled, irFailed };

  // The client context of the target's encrypted link; null with Error when it cannot be made.
  std::shared_ptr<TTLSContext> MakeTLSContext(std::string& Error) const;
  // Says in the log how the receiver's certificate was accepted.
  void LogTLSLink(const std::string& Where) const;
  bool Login();
  void SyncToServer();
  // ChangeNumber 0 confirms nothing: an item retried from the list lies behind what the peer confirmed.
  bool SendChangeID(int64_t ChangeNumber);
  // One item of the change log; ChangeNumber as for SendChangeID.
  TItemResult SyncItem(int32_t Type, int64_t ItemID, int64_t ChangeNumber);
  // Puts a failed item on the retry list and logs it.
  void ItemFailed(int32_t Type, int64_t ItemID, int64_t ChangeNumber);
  // The items owed whose gap has passed, except those the change list sends anyway.
  void RetryDueItems(const std::vector<std::pair<int32_t, int64_t>>& Changed);
  TItemResult Fail(const std::string& Reason);
  TItemResult SyncSubClip(int64_t SubClipID, int64_t ChangeNumber);
  struct TMediaFile {
    std::string ClipGUID;
    std::string FileName;
    std::string Ext;
  };
  TItemResult SendMedia(const TMediaFile& Clip, std::unique_ptr<TXMLPacket> Packet, TXMLPacket& Answer);
  TItemResult SyncEventTrack(int64_t TrackID, int64_t ChangeNumber);
  bool SyncServerStillEnabled();
  // The answer to a record sent: true when the peer reported it handled.
  static bool Handled(const std::unique_ptr<TXMLPacket>& Answer);

  TVidarcServer& FServer;
  TSyncStatus& FStatus;
  const TSyncTarget FTarget;
  const std::string FOwnGUID;  // without braces
  TStopCheck FStopRequested;
  TConnectionEvent FOnConnection;
  std::shared_ptr<TXMLClient> FConnection;
  std::string FPeerUID;
  std::unique_ptr<TSyncRetryList> FRetries;
  std::string FItemName;  // the clip or track GUID of the item being sent
  std::string FFailure;   // why the last item failed
};
