// Receiving a streamed file from a connection onto the disk: read in blocks, hashed on one thread of its own
// and written on another, so that a clip is never held in memory and reading the network, computing the
// digest and writing the disk all go on at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TDorvelClient;
class TFileStream;
class TIncomingFile;
class TMD5Generator;

// Largest piece of a streamed file read from the connection at a time.
constexpr int64_t IngestBlockSize = 0x20000;
// Bytes written between two forced writes to disk, so that a crash loses at most this much of an upload and
// the page cache does not fill with one client's clip.
constexpr int64_t IngestFlushInterval = 0xA00000;

// How a reception that may be resumed later saves its digest state as it goes.
struct TReceiveCheckpoint {
  // Bytes between two saves.
  int64_t Interval = 64LL * 1024 * 1024;
  // Called on the writing thread with the digest of everything written so far, once all of it is forced to
  // disk, so that a saved state never covers bytes a crash could lose.
  std::function<void(const TMD5Generator& Digest)> Save;
};

// Receives streaming stream StreamIndex of the packet being handled on Client into File (from its position),
// Size bytes in blocks of at most IngestBlockSize, adding each block to Digest (when given; on another
// thread, so Digest is only read once this returns) and to Progress (when given) once written. Stops early
// when a read yields nothing (the connection failed) or a write falls short. Returns the number of bytes
// written to File, all of them forced to disk. The connection's idle timeout is off meanwhile. The rest of a
// stream cut off by a failed write stays unread.
//
// WriteError, when given, receives why a write to File failed ("No space left on device" on a full disk) and
// stays empty when the reception ended for another reason: callers treat a disk that refuses bytes
// differently from a sender that stopped sending.
//
// With Digest the file is written past the page cache where the file system allows it, which keeps large
// transfers from waiting on the cache's writeback; without, through the page cache. Without Checkpoint the
// file is forced to disk after every IngestFlushInterval bytes. With Checkpoint (Digest required) the digest
// state is saved through Checkpoint at its interval, each time once the file is forced to disk.
//
// With StallTimeoutMs above 0, a sender from whom nothing arrives for that long loses its connection, which
// ends the reception: a peer whose link died without a word would otherwise hold it for ever.
int64_t ReceiveStreamingStream(TDorvelClient& Client, int StreamIndex, int64_t Size, TFileStream& File,
                               TMD5Generator* Digest, TIncomingFile* Progress,
                               const TReceiveCheckpoint* Checkpoint = nullptr, int StallTimeoutMs = 0,
                               std::string* WriteError = nullptr);

// Reads and drops what is left of streaming stream StreamIndex, so that the connection stays usable.
void DiscardStreamingStream(TDorvelClient& Client, int StreamIndex);
