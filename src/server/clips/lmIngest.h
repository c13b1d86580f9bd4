// The commands through which recording workstations put clips into the store: "newclip" (reserve a GUID and a
// file name), "rxprepare" and "rxclip" (upload a clip over the connection, with proxy, thumbnail and flip
// book), "rxproxy" (upload a proxy alone), "regclip" (register a clip file the client wrote into the storage
// folder itself), "updatethumb" and "regenhash"; and "getincomingstatus", the list of files being received.
//
// Uploads are read straight from the connection in blocks, hashed while they are written and flushed to disk
// at intervals, so a clip is never held in memory. Only the catalogue work takes the server's DBLock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lmCommandModule.h"
#include "lmStreamReceiver.h"
#include "lmTransferStatus.h"

class TVidarcServer;
class TDorvelClient;
class TXMLPacket;
class TXMLUnicode;
class TStream;
class TFileStream;
class TMD5Generator;

// Clip metadata as "rxclip" and "regclip" carry it.
struct TClipMetadata {
  std::string FileName;
  std::string Ext;
  std::string OrgFileName;
  int64_t FileSize = 0;
  int32_t Duration = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t FrameRate = 0;
  int32_t FrameDiv = 0;
  int32_t FieldMode = 0;
  int32_t AudioChannels = 0;
  int32_t ThumbFrame = 0;
  int32_t BitDepth = 32;
  int32_t Premul = 0;
  std::string Codec;
  std::string Project;
  int32_t Loop = 0;
  int32_t MultiPointLoop = 0;
  int32_t HoldLast = 0;
  int32_t FirstFrameTC = 0;
  double Volume = 1.0;

  // Reads the metadata elements among the children of Xml's current element; missing ones keep the defaults.
  void Read(const TXMLUnicode& Xml);
  // Seconds: Duration / (FrameRate / FrameDiv), FrameDiv below 1 taken as 1, 0 when FrameRate is below 1.
  float DurationSeconds() const;
};

// The ingest commands.
//
// Thread safety: handlers run on the processing threads of their connections, several at once; the only
// shared state is the incoming-file status (locked inside) and the catalogue (under the server's DBLock for
// registration).
class TIngestCommands : public ICommandModule {
 public:
  explicit TIngestCommands(TVidarcServer& Server);

  // The files being received by this server's connections.
  TIncomingFileStatus& IncomingStatus() { return FIncoming; }

 private:
  void NewClip(TDorvelClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply);
  void RXPrepare(TDorvelClient& Client, TXMLPacket& Packet);
  void RXClip(TDorvelClient& Client, TXMLPacket& Packet);
  void RXProxy(TDorvelClient& Client, TXMLPacket& Packet);
  void RegClip(TDorvelClient& Client, TXMLPacket& Packet);
  void UpdateThumb(TDorvelClient& Client, TXMLPacket& Packet);
  void RegenHash(TXMLPacket& Packet);
  void GetIncomingStatus(TDorvelClient& Client);

  // Receives the proxy stream StreamIndex into the clip's proxy file (TransferName names it in the status).
  void ReceiveProxy(TDorvelClient& Client, TXMLPacket& Packet, int StreamIndex, const std::string& GUID,
                    const std::string& TransferName);
  // Stores the thumbnail and flip book attached to Packet (as far as present) for GUID.
  void SaveAttachedFiles(TXMLPacket& Packet, const std::string& GUID, bool LogSizes);
  // Catalogue part of "rxclip"; fills DeletedClips with clips the recall-ID resolution deleted.
  void RegisterUpload(TXMLPacket& Packet, const TClipMetadata& Meta, const std::string& GUID,
                      const std::string& Hash, std::vector<std::string>& DeletedClips);

  TVidarcServer& FServer;
  TIncomingFileStatus FIncoming;
};
