#include "lmStreamReceiver.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lmDorvelClient.h"
#include "lmTransferStatus.h"
#include "qnHash.h"
#include "qnLogFile.h"
#include "qnStreams.h"
#include "qnThreadSafety.h"

namespace {

// Keeps the connection's idle timeout off while a stream is read: a large file on a slow line can take far
// longer than the idle limit without a packet in between.
class TIdleTimeoutOff {
 public:
  explicit TIdleTimeoutOff(TSocketClient& Client) : FClient(Client) { FClient.DisableTimeout(); }
  ~TIdleTimeoutOff() { FClient.EnableTimeout(); }
  TIdleTimeoutOff(const TIdleTimeoutOff&) = delete;
  TIdleTimeoutOff& operator=(const TIdleTimeoutOff&) = delete;

 private:
  TSocketClient& FClient;
};

// Memory aligned for direct writes, freed with std::free.
struct TFreeMemory {
  void operator()(char* Memory) const { std::free(Memory); }
};
using TAlignedBuffer = std::unique_ptr<char, TFreeMemory>;

// Buffers of one size kept for the next reception: fresh memory costs a page fault per page on first touch,
// which on a virtual machine can take longer than receiving and hashing the bytes that fill it.
//
// Thread safety: Take and Give may be called from any thread; FLock guards FFree.
class TBufferPool {
 public:
  TBufferPool(size_t Size, size_t Keep) : FSize(Size), FKeep(Keep) {}
  size_t Size() const { return FSize; }
  // A buffer of Size bytes aligned to 4096; null when memory is short.
  TAlignedBuffer Take() {
    {
      TLockGuard Guard(FLock);
      if (!FFree.empty()) {
        TAlignedBuffer Buffer = std::move(FFree.back());
        FFree.pop_back();
        return Buffer;
      }
    }
    void* Memory = nullptr;
    if (::posix_memalign(&Memory, 4096, FSize) != 0) return nullptr;
    return TAlignedBuffer(static_cast<char*>(Memory));
  }
  void Give(TAlignedBuffer Buffer) {
    if (!Buffer) return;
    TLockGuard Guard(FLock);
    if (FFree.size() < FKeep) FFree.push_back(std::move(Buffer));
  }

 private:
  const size_t FSize;
  const size_t FKeep;
  TMutex FLock;
  std::vector<TAlignedBuffer> FFree GUARDED_BY(FLock);
};

// Enough for one reception at full speed; more at once allocate the rest and give it back.
TBufferPool& BlockPool() {
  static TBufferPool Pool(static_cast<size_t>(IngestBlockSize), 256);
  return Pool;
}
TBufferPool& StagingPool() {
  static TBufferPool Pool(8u << 20, 2);
  return Pool;
}

// Writes a file at increasing offsets past the page cache (O_DIRECT), through an aligned staging buffer.
// A head up to the first aligned offset, and at each Sync the unaligned tail, go through the ordinary
// descriptor; the tail stays staged and is written again, aligned, with what follows it.
//
// Thread safety: none; it belongs to the writer thread.
class TDirectFileWriter {
 public:
  static constexpr int64_t Alignment = 4096;
  static constexpr int64_t StagingSize = 8LL * 1024 * 1024;  // the staging pool's size

  // False when the file system does not take direct writes; the caller then writes the ordinary way.
  bool Open(TFileStream& File) {
    FFile = &File;
    FOffset = File.Position();
    if (FOffset < 0 || File.FileName().empty()) return false;
    FDirect = ::open(File.FileName().c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (FDirect < 0) return false;
    FStaging = StagingPool().Take();
    if (!FStaging) return false;
    FHead = (Alignment - FOffset % Alignment) % Alignment;
    return true;
  }
  ~TDirectFileWriter() {
    if (FDirect >= 0) ::close(FDirect);
    StagingPool().Give(std::move(FStaging));
  }

  // Takes Count bytes; false when a write failed.
  bool Write(const char* Data, int64_t Count) {
    while (Count > 0) {
      if (FHead > 0) {
        const int64_t Part = std::min(FHead, Count);
        if (!PWriteAll(FFile->Handle(), Data, Part, FOffset)) return false;
        FOffset += Part;
        FHead -= Part;
        Data += Part;
        Count -= Part;
        continue;
      }
      const int64_t Part = std::min(StagingSize - FStaged, Count);
      std::memcpy(FStaging.get() + FStaged, Data, static_cast<size_t>(Part));
      FStaged += Part;
      Data += Part;
      Count -= Part;
      if (FStaged == StagingSize && !WriteAligned()) return false;
    }
    return true;
  }

  // Whether whole aligned buffers can go to the disk as they are: nothing is staged or owed to alignment.
  bool Aligned() const { return FHead == 0 && FStaged == 0; }
  // Writes Count aligned buffers of Alignment-multiple lengths in one request, without copying them; only
  // when Aligned().
  bool WriteBuffers(const iovec* Buffers, int Count) {
    int64_t Total = 0;
    for (int I = 0; I < Count; ++I) Total += static_cast<int64_t>(Buffers[I].iov_len);
    int64_t Done = 0;
    while (Done < Total) {
      // A short write is finished through the staging path, which takes any length.
      const ssize_t Wrote = ::pwritev(FDirect, Buffers, Count, FOffset);
      if (Wrote <= 0) return false;
      FOffset += Wrote;
      Done += Wrote;
      if (Done < Total) {
        int64_t Skip = Wrote;
        int I = 0;
        while (Skip >= static_cast<int64_t>(Buffers[I].iov_len)) Skip -= static_cast<int64_t>(Buffers[I++].iov_len);
        for (; I < Count; ++I, Skip = 0)
          if (!Write(static_cast<const char*>(Buffers[I].iov_base) + Skip,
                     static_cast<int64_t>(Buffers[I].iov_len) - Skip))
            return false;
        return true;
      }
    }
    return true;
  }

  // Everything taken so far on the disk; false when a write or the flush failed.
  bool Sync() {
    if (!WriteAligned()) return false;
    if (FStaged > 0 && !PWriteAll(FFile->Handle(), FStaging.get(), FStaged, FOffset)) return false;
    return FFile->Flush();
  }

 private:
  // Writes the aligned part of the staging buffer and keeps the rest at its start.
  bool WriteAligned() {
    const int64_t Aligned = FStaged / Alignment * Alignment;
    if (Aligned == 0) return true;
    if (!PWriteAll(FDirect, FStaging.get(), Aligned, FOffset)) return false;
    FOffset += Aligned;
    FStaged -= Aligned;
    if (FStaged > 0) std::memmove(FStaging.get(), FStaging.get() + Aligned, static_cast<size_t>(FStaged));
    return true;
  }

  static bool PWriteAll(int Fd, const char* Data, int64_t Count, int64_t Offset) {
    while (Count > 0) {
      const ssize_t Done = ::pwrite(Fd, Data, static_cast<size_t>(Count), Offset);
      if (Done <= 0) return false;
      Data += Done;
      Count -= Done;
      Offset += Done;
    }
    return true;
  }

  TFileStream* FFile = nullptr;
  int FDirect = -1;
  TAlignedBuffer FStaging;
  int64_t FStaged = 0;  // bytes in FStaging, which belong at FOffset
  int64_t FOffset = 0;  // where the next aligned write goes
  int64_t FHead = 0;    // bytes still to write the ordinary way before FOffset is aligned
};

// Hashes and writes blocks on threads of their own, so that reading the connection, computing the digest and
// writing the disk overlap: the digest, the one step that cannot go faster, never waits for the other two. A
// fixed set of blocks circulates between the threads, which bounds the memory a transfer takes.
//
// Thread safety: Acquire, Submit and Finish belong to one thread (the connection's); the hashing thread takes
// blocks from FHashQueue and passes them on to FQueue, the writer thread takes them from FQueue and gives
// them back to FFree. FLock guards the three lists, FFailed, FDone and FHashed. The digest belongs to the
// hashing thread until Finish returns.
class TBlockWriter {
 public:
  struct TBlock {
    TAlignedBuffer Data;  // IngestBlockSize bytes from the block pool
    int64_t Count = 0;
    // The digest up to the end of this block, to be saved once the block is on the disk.
    std::unique_ptr<TMD5Generator> Snapshot;
  };

  // Digest, when given, takes every submitted block in order; Checkpoint needs it.
  TBlockWriter(TFileStream& File, TMD5Generator* Digest, TIncomingFile* Progress,
               const TReceiveCheckpoint* Checkpoint)
      : FFile(File),
        FDigest(Digest),
        FProgress(Progress),
        FCheckpoint(Digest != nullptr ? Checkpoint : nullptr) {
    // Past the page cache whenever the digest is made here (uploads and replication): the writes then cost no
    // copy into the cache and never wait on its writeback, both of which take CPU time and wall time from the
    // hashing thread on a busy machine.
    if (FDigest != nullptr) {
      FDirect = std::make_unique<TDirectFileWriter>();
      if (!FDirect->Open(FFile)) FDirect.reset();
    }
    FMaxBlocks = FDirect ? MaxDirectBlocks : MaxBufferedBlocks;
    if (FDigest != nullptr) {
      FHasher = std::thread([this] { Hash(); });
    } else {
      FHashed = true;
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TBlockWriter() {
    Finish();
    for (auto& Block : FBlocks) BlockPool().Give(std::move(Block->Data));
  }
  TBlockWriter(const TBlockWriter&) = delete;
  TBlockWriter& operator=(const TBlockWriter&) = delete;

  // A block to fill; waits while all are queued. Null once a write has failed.
  TBlock* Acquire() {
    TMutexLock Guard(FLock);
    // Blocks are made as they are first needed, so that a small file costs no more than it uses.
    if (FFree.empty() && !FFailed && FBlocks.size() < FMaxBlocks) {
      auto Block = std::make_unique<TBlock>();
      Block->Data = BlockPool().Take();
      if (Block->Data) {
        FBlocks.push_back(std::move(Block));
        return FBlocks.back().get();
      }
      if (FBlocks.empty()) return nullptr;  // no memory for even one block
    }
    while (FFree.empty() && !FFailed) {
      FReaderWaiting = true;
      Guard.Wait(FFreeWake);
      FReaderWaiting = false;
    }
    if (FFailed) return nullptr;
    TBlock* Block = FFree.back();
    FFree.pop_back();
    return Block;
  }
  // Queues a block acquired before; its first Count bytes are hashed and written.
  void Submit(TBlock* Block) {
    bool WakeHasher = false;
    bool WakeWriter = false;
    {
      TLockGuard Guard(FLock);
      if (FDigest != nullptr) {
        FHashQueue.push_back(Block);
        WakeHasher = FHasherWaiting;
      } else {
        FQueue.push_back(Block);
        WakeWriter = WriterWanted();
      }
    }
    if (WakeHasher) FHashWake.notify_one();
    if (WakeWriter) FWriteWake.notify_one();
  }
  // Waits until every queued block is written and the file is forced to disk; the number of bytes written.
  int64_t Finish() {
    if (!FThread.joinable()) return FWritten;
    {
      TLockGuard Guard(FLock);
      FDone = true;
      FHashWake.notify_one();
      FWriteWake.notify_one();
    }
    if (FHasher.joinable()) FHasher.join();
    FThread.join();
    return FWritten;
  }
  // Why a write or the final forced write failed; empty when none did. Only after Finish.
  const std::string& Error() const { return FError; }

 private:
  void Run() {
    int64_t SinceFlush = 0;
    std::vector<TBlock*> Batch;
    for (;;) {
      bool Failed = false;
      {
        TMutexLock Guard(FLock);
        while (FQueue.empty() && !(FDone && FHashed)) {
          FWriterWaiting = true;
          Guard.Wait(FWriteWake);
          FWriterWaiting = false;
        }
        if (FQueue.empty()) break;
        // Whatever has arrived goes in one request, so that the disk sees few large writes.
        while (!FQueue.empty() && Batch.size() < MaxBatch) {
          Batch.push_back(FQueue.front());
          FQueue.pop_front();
        }
        Failed = FFailed;
      }
      if (!Failed) {
        errno = 0;
        Failed = !WriteBatch(Batch);
        if (Failed) NoteError();
      }
      if (!Failed) {
        const TMD5Generator* Snapshot = nullptr;
        for (TBlock* Block : Batch) {
          SinceFlush += Block->Count;
          if (Block->Snapshot) Snapshot = Block->Snapshot.get();
        }
        if (Snapshot != nullptr) {
          // The saved state may only cover bytes that are on the disk: a state ahead of the file would make
          // a resumed digest wrong after a crash. The last state of the batch covers no more than it wrote.
          if (Sync()) FCheckpoint->Save(*Snapshot);
          SinceFlush = 0;
        } else if (FCheckpoint == nullptr && SinceFlush >= IngestFlushInterval) {
          if (FDirect) {
            Sync();
          } else {
            FFile.Flush();
          }
          SinceFlush = 0;
        }
      }
      for (TBlock* Block : Batch) Block->Snapshot.reset();
      bool WakeReader = false;
      {
        TLockGuard Guard(FLock);
        FFree.insert(FFree.end(), Batch.begin(), Batch.end());
        FFailed = FFailed || Failed;
        WakeReader = FReaderWaiting;
      }
      Batch.clear();
      if (WakeReader) FFreeWake.notify_one();
    }
    if (!Sync()) {
      NoteError();
      FWritten = FSynced;
    }
  }

  // The hashing thread: adds each block to the digest in order and, at each checkpoint interval, gives the
  // block a copy of the digest so far, which the writer saves once the block is on the disk.
  void Hash() {
    int64_t SinceCheckpoint = 0;
    std::deque<TBlock*> Taken;
    std::vector<TBlock*> Hashed;
    for (;;) {
      {
        TMutexLock Guard(FLock);
        while (FHashQueue.empty() && !FDone) {
          // Nothing more to hash for now (a slow sender): what was handed on is written without waiting for
          // a whole batch.
          if (FWriterWaiting && !FQueue.empty()) FWriteWake.notify_one();
          FHasherWaiting = true;
          Guard.Wait(FHashWake);
          FHasherWaiting = false;
        }
        if (FHashQueue.empty()) {
          FHashed = true;
          break;
        }
        // Everything queued at once: on a busy machine each taking of the lock can cost the hashing thread a
        // time slice, when the thread holding it has been put aside.
        Taken.swap(FHashQueue);
      }
      for (TBlock* Block : Taken) {
        if (Block->Count > 0) {
          FDigest->Update(Block->Data.get(), static_cast<size_t>(Block->Count));
          SinceCheckpoint += Block->Count;
          if (FCheckpoint != nullptr && SinceCheckpoint >= FCheckpoint->Interval) {
            Block->Snapshot = std::make_unique<TMD5Generator>(*FDigest);
            SinceCheckpoint = 0;
          }
        }
        Hashed.push_back(Block);
        if (Hashed.size() >= WriterWakeBlocks) PassOn(Hashed);
      }
      Taken.clear();
      PassOn(Hashed);
    }
    FWriteWake.notify_one();
  }

  // Hands hashed blocks to the writer.
  void PassOn(std::vector<TBlock*>& Hashed) {
    if (Hashed.empty()) return;
    bool Wake = false;
    {
      TLockGuard Guard(FLock);
      FQueue.insert(FQueue.end(), Hashed.begin(), Hashed.end());
      Wake = WriterWanted();
    }
    Hashed.clear();
    if (Wake) FWriteWake.notify_one();
  }

  // A waiting writer is woken once a batch worth a request has gathered (or at the end), and the waking
  // thread signals after letting go of the lock: a wake-up per block, and a woken thread that finds the lock
  // still held, cost the hashing thread, on a busy machine, a quarter of its time in hand-overs.
  bool WriterWanted() REQUIRES(FLock) {
    return FWriterWaiting && (FQueue.size() >= WriterWakeBlocks || FDone || FDigest == nullptr);
  }

  // Keeps the reason of the first failure, from errno as the failed call left it.
  void NoteError() {
    if (!FError.empty()) return;
    FError = errno != 0 ? std::strerror(errno) : "the file took no more bytes";
  }

  // A short write is followed by another, so that a full disk reports itself through errno.
  bool WriteBuffered(const char* Data, int64_t Count) {
    while (Count > 0) {
      const int64_t Done = FFile.Write(Data, Count);
      if (Done <= 0) return false;
      Data += Done;
      Count -= Done;
    }
    return true;
  }

  // Writes the blocks in order; runs of whole blocks go to the disk straight from their buffers.
  bool WriteBatch(const std::vector<TBlock*>& Batch) {
    size_t I = 0;
    while (I < Batch.size()) {
      const TBlock& Block = *Batch[I];
      if (FDirect && FDirect->Aligned() && Block.Count == IngestBlockSize) {
        iovec Buffers[MaxBatch];
        int Count = 0;
        for (; I < Batch.size() && Batch[I]->Count == IngestBlockSize; ++I)
          Buffers[Count++] = {Batch[I]->Data.get(), static_cast<size_t>(IngestBlockSize)};
        if (!FDirect->WriteBuffers(Buffers, Count)) return false;
        Written(static_cast<int64_t>(Count) * IngestBlockSize);
        continue;
      }
      if (Block.Count > 0) {
        const bool Ok = FDirect ? FDirect->Write(Block.Data.get(), Block.Count)
                                : WriteBuffered(Block.Data.get(), Block.Count);
        if (!Ok) return false;
        Written(Block.Count);
      }
      ++I;
    }
    return true;
  }

  void Written(int64_t Count) {
    FWritten += Count;
    if (FProgress != nullptr) FProgress->AddReceived(Count);
  }

  bool Sync() {
    const bool Ok = FDirect ? FDirect->Sync() : FFile.Flush();
    if (Ok) FSynced = FWritten;
    return Ok;
  }

  TFileStream& FFile;  // written by the writer thread only until Finish returns
  TMD5Generator* FDigest;  // the hashing thread's until Finish returns
  TIncomingFile* FProgress;
  const TReceiveCheckpoint* FCheckpoint;
  std::unique_ptr<TDirectFileWriter> FDirect;  // writer thread only after construction
  // In flight at most: 12 MiB through the page cache, more than one flush interval, so that the next
  // interval can arrive and be hashed while the disk completes a forced flush; 32 MiB past it, so that the
  // next blocks arrive while a large direct write is under way.
  static constexpr size_t MaxBufferedBlocks = 96;
  static constexpr size_t MaxDirectBlocks = 256;
  static constexpr size_t MaxBatch = 128;  // 16 MiB
  size_t FMaxBlocks = MaxBufferedBlocks;  // fixed before the writer thread starts
  TMutex FLock;
  // The writer uses only the blocks it is given.
  std::vector<std::unique_ptr<TBlock>> FBlocks GUARDED_BY(FLock);
  // One per waiting thread, each signalled only while that thread waits: the reader for a free block, the
  // hashing thread for a block to hash, the writer for blocks to write.
  std::condition_variable FFreeWake;
  std::condition_variable FHashWake;
  std::condition_variable FWriteWake;
  bool FReaderWaiting GUARDED_BY(FLock) = false;
  bool FHasherWaiting GUARDED_BY(FLock) = false;
  bool FWriterWaiting GUARDED_BY(FLock) = false;
  static constexpr size_t WriterWakeBlocks = 8;  // 1 MiB
  std::vector<TBlock*> FFree GUARDED_BY(FLock);
  std::deque<TBlock*> FHashQueue GUARDED_BY(FLock);
  std::deque<TBlock*> FQueue GUARDED_BY(FLock);
  bool FFailed GUARDED_BY(FLock) = false;
  bool FDone GUARDED_BY(FLock) = false;
  bool FHashed GUARDED_BY(FLock) = false;  // the hashing thread has passed on its last block
  int64_t FWritten = 0;  // writer thread until joined
  int64_t FSynced = 0;   // writer thread until joined: bytes known to be on the disk
  std::string FError;    // writer thread until joined
  std::thread FHasher;
  std::thread FThread;
};

// Closes the connection when no byte has arrived for the time limit: a read then returns at once.
//
// Thread safety: Progress belongs to the reading thread; the watching thread reads the atomic tick. FLock
// guards FDone.
class TStallWatch {
 public:
  TStallWatch(TDorvelClient& Client, int LimitMs) : FClient(Client), FLimitMs(LimitMs) {
    if (FLimitMs <= 0) return;
    Progress();
    FThread = std::thread([this] { Watch(); });
  }
  ~TStallWatch() {
    if (!FThread.joinable()) return;
    {
      TLockGuard Guard(FLock);
      FDone = true;
      FWake.notify_all();
    }
    FThread.join();
  }
  TStallWatch(const TStallWatch&) = delete;
  TStallWatch& operator=(const TStallWatch&) = delete;

  void Progress() { FLastTick.store(NowMs(), std::memory_order_relaxed); }

 private:
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Watch() {
    TMutexLock Guard(FLock);
    while (!FDone) {
      Guard.WaitFor(FWake, std::chrono::milliseconds(std::min(FLimitMs, 1000)));
      if (!FDone && NowMs() - FLastTick.load(std::memory_order_relaxed) > FLimitMs) {
        LogMsg("Nothing received from " + FClient.RemoteAddress() + " for " + std::to_string(FLimitMs / 1000) +
               " s during a file transfer: connection closed");
        FClient.Close();
        return;
      }
    }
  }

  TDorvelClient& FClient;
  const int FLimitMs;
  std::atomic<int64_t> FLastTick{0};
  TMutex FLock;
  std::condition_variable FWake;
  bool FDone GUARDED_BY(FLock) = false;
  std::thread FThread;
};

}  // namespace

void DiscardStreamingStream(TDorvelClient& Client, int StreamIndex) {
  TIdleTimeoutOff TimeoutOff(Client);
  std::vector<char> Buffer(static_cast<size_t>(IngestBlockSize));
  while (Client.GetStreamingStreamSize(StreamIndex) > 0) {
    if (Client.ReadStream(Buffer.data(), IngestBlockSize, StreamIndex) <= 0) break;
  }
}

int64_t ReceiveStreamingStream(TDorvelClient& Client, int StreamIndex, int64_t Size, TFileStream& File,
                               TMD5Generator* Digest, TIncomingFile* Progress,
                               const TReceiveCheckpoint* Checkpoint, int StallTimeoutMs,
                               std::string* WriteError) {
  TIdleTimeoutOff TimeoutOff(Client);
  TStallWatch Watch(Client, StallTimeoutMs);
  TBlockWriter Writer(File, Digest, Progress, Checkpoint);
  int64_t Done = 0;
  while (Done < Size) {
    TBlockWriter::TBlock* Block = Writer.Acquire();
    if (Block == nullptr) break;  // a write failed: the rest cannot be stored
    // Blocks are filled whole, so that they can go to the disk without being copied again.
    const int64_t Want = std::min(IngestBlockSize, Size - Done);
    int64_t Got = 0;
    while (Got < Want) {
      const int64_t Part = Client.ReadStream(Block->Data.get() + Got, Want - Got, StreamIndex);
      if (Part <= 0) break;
      Got += Part;
      Watch.Progress();
    }
    Block->Count = Got;
    Writer.Submit(Block);
    if (Got <= 0) break;
    Done += Got;
  }
  const int64_t Written = Writer.Finish();
  if (WriteError != nullptr) *WriteError = Writer.Error();
  return Written;
}
