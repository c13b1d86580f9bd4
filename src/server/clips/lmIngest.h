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
#include "lmTransferStatus.h"

class TVidarcServer;
class TDorvelClient;
class TXMLPacket;
class TXMLUnicode;
class TStream;
class TFileStream;
class TMD5Generator;

// Largest piece of a streamed file read from the connection at a time.
constexpr int64_t IngestBlockSize = 0x20000;
// Bytes written between two forced writes to disk, so that a crash loses at most this much of an upload and
// the page cache does not fill with one client's clip.
constexpr int64_t IngestFlushInterval = 0xA00000;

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

// How a reception that may be resumed later saves its digest state as it goes.
struct TReceiveCheckpoint {
  // Bytes between two saves; the file is forced to disk at the same interval.
  int64_t Interval = 64LL * 1024 * 1024;
  // Called on the writing thread with the digest of everything written so far, once that much is forced to
  // disk, so that a saved state never covers bytes a crash could lose.
  std::function<void(const TMD5Generator& Digest)> Save;
};

// Receives streaming stream StreamIndex of the packet being handled on Client into File, Size bytes in blocks
// of at most IngestBlockSize, adding each block to Digest (when given) as it arrives and to Progress (when
// given) once written. The file is written, and forced to disk after every IngestFlushInterval bytes and at
// the end, on a helper thread, so that the disk works while the next blocks are read and hashed; at most 12
// MiB wait between the two. Stops early when a read yields nothing (the connection failed) or a write falls
// short. Returns the number of bytes written to File. The connection's idle timeout is off meanwhile.
// With Checkpoint, Digest takes the bytes as they are written (not as they arrive) and its state is saved
// through Checkpoint; the caller reads Digest only after the return.
int64_t ReceiveStreamingStream(TDorvelClient& Client, int StreamIndex, int64_t Size, TFileStream& File,
                               TMD5Generator* Digest, TIncomingFile* Progress,
                               const TReceiveCheckpoint* Checkpoint = nullptr);

// Reads and drops what is left of streaming stream StreamIndex, so that the connection stays usable.
void DiscardStreamingStream(TDorvelClient& Client, int StreamIndex);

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
