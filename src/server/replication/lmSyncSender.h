// The sending side of replication: one pass to one sync server, over a connection of its own on which this
// server logs in as a "sync" client and pushes every subclip and event track that changed since the peer's
// last confirmed change number, with clip media resumed where an earlier transfer stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TVidarcServer;
class TSyncStatus;
class TXMLClient;
class TXMLPacket;

// A row of SYNCSERVERS as a pass uses it.
struct TSyncTarget {
  std::string Name;
  std::string Host;
  int32_t Port = 0;
  std::string Login;
  std::string Password;  // the digest of the peer account's password; never logged
  std::string Projects;  // comma-separated project IDs of this server; empty: every project
  bool SkipDeleted = false;
  bool ContinueOnFail = false;
};

// Whether the project ProjectID lies in Mask: a blank mask holds every project; otherwise the mask, split at
// "," with blanks trimmed, must name it as a number.
bool ProjectInMask(const std::string& Mask, int64_t ProjectID);

// One pass to one sync server.
//
// Thread safety: runs on the replication thread only. OnConnection is told the connection while it is open
// (and null afterwards), so that a stop request from another thread can close it and end a long transfer.
class TSyncSender {
 public:
  using TStopCheck = std::function<bool()>;
  using TConnectionEvent = std::function<void(const std::shared_ptr<TXMLClient>& Connection)>;

  TSyncSender(TVidarcServer& Server, TSyncStatus& Status, TSyncTarget Target, TStopCheck StopRequested,
              TConnectionEvent OnConnection);
  ~TSyncSender();

  // Connects, logs in and sends the changes; every outcome is logged.
  void ConnectSyncTarget();

 private:
  enum TItemResult { irSent, irHandled, irFailed };

  bool Login();
  void SyncToServer();
  bool SendChangeID(int64_t ChangeNumber);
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
};
