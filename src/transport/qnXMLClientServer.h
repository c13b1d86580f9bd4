// The packet protocol: the packet object and its bytes on a TCP connection, the framing of received bytes,
// and the connection and server objects that send, receive and dispatch packets.
//
// Bytes of one packet (little-endian):
//   TotalSize   int32   bytes after this field up to the end of the last ordinary stream, plus 8 for every
//                       streaming stream (streaming data itself is not counted)
//   XmlSize     uint32  length of the XML text
//   StreamCount int32   number of ordinary streams, or -1 when there are streaming streams and no ordinary
//   one XML text, then for each ordinary stream a uint32 length and its bytes, then an int64 length for each
//   streaming stream, then the streaming data, stream after stream.
// The root element "packet" carries "type", "subtype" (when not empty) and "sc" (number of streaming
// streams).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qnSocketServer.h"
#include "qnStreams.h"
#include "qnThreadSafety.h"
#include "qnXMLUnicode.h"

class TXMLClient;
class TXMLServer;

// Cap on the buffered part of one received packet (XML and ordinary streams) unless a connection sets
// another.
constexpr int64_t DefaultMaxPacketSize = 256LL * 1024 * 1024;

// How long a send may make no progress (the peer takes no byte) before it is given up and the connection
// closed, unless a connection sets another limit. Long transfers to a peer that keeps reading are never cut.
// The limit is kept by the sending thread inside each system send (TdsSocket::WriteBuffer waits for room with
// poll), not by the reader's idle check: it counts from the last byte the peer took rather than from the
// start of the packet, it holds to a fraction of a second instead of a 5-second check interval, and it also
// bounds sends that run on the reader thread itself (keep-alives), which that check could never interrupt.
constexpr int DefaultSendTimeoutMs = 30000;

// Caps on the packets posted to one connection and not yet sent: a peer that stops reading loses its
// connection when either is exceeded, instead of making the sender hold ever more.
constexpr int PostQueueLimit = 1000;
constexpr int64_t PostQueueByteLimit = 16LL * 1024 * 1024;

// Released when the holder of a delivered reply with streaming data is done with it.
//
// Thread safety: all members may be called from any thread.
class TPacketSyncEvent {
 public:
  void Release();
  // True once released; false after TimeoutMs.
  bool WaitFor(int TimeoutMs);

 private:
  TMutex FLock;
  std::condition_variable FWake;
  bool FReleased GUARDED_BY(FLock) = false;
};

// One packet: an XML document whose root element names the command, plus binary streams. Ordinary streams are
// owned and travel inside the packet; streaming streams are not owned and are sent after it without being
// buffered. A received packet that announced streaming streams carries only their sizes: the data is read by
// its handler with TXMLClient::ReadStream.
//
// Thread safety: none; a packet belongs to one thread at a time.
class TXMLPacket {
 public:
  // An empty packet (no root element) whose document writes no XML declaration.
  TXMLPacket();
  // A packet whose root "packet" has "type" and, when not empty, "subtype"; the cursor is on the root.
  TXMLPacket(std::string_view PacketType, std::string_view PacketSubType);
  ~TXMLPacket();
  TXMLPacket(const TXMLPacket&) = delete;
  TXMLPacket& operator=(const TXMLPacket&) = delete;

  TXMLUnicode& Data() { return FData; }
  const std::string& PacketType() const { return FPacketType; }
  const std::string& PacketSubType() const { return FPacketSubType; }
  // True exactly when the subtype is "1".
  bool Success() const { return FPacketSubType == "1"; }
  // The connection a received packet arrived on; not owned (a received packet never outlives it, except a
  // reply handed to a sender, who holds the connection anyway).
  TXMLClient* Client() const { return FClient; }
  void SetClient(TXMLClient* Client) { FClient = Client; }

  // Appends an ordinary stream (owned from now on); with Position >= 0 the stream is moved there first. It is
  // sent from its position to its end.
  void AddStream(std::unique_ptr<TStream> Stream, int64_t Position = -1);
  // Takes a stream out of the packet; null for an index out of range.
  std::unique_ptr<TStream> RemoveStream(int Index);
  std::vector<std::unique_ptr<TStream>> RemoveStreams();
  // Null for an index out of range.
  TStream* GetStream(int Index) const;
  TStream* str(int Index) const { return GetStream(Index); }
  int StreamCount() const { return static_cast<int>(FStreams.size()); }

  // Appends a stream sent after the packet; not owned, it must outlive the send.
  void AddStreamingStream(TStream& Stream);
  // The same for a stream the packet owns, for a reply that is sent after its handler has returned.
  void AddStreamingStream(std::unique_ptr<TStream> Stream);
  bool HasStreamingStream() const { return FHasStreamingStream; }
  // Sending: the streams added; received: the number announced.
  int StreamingStreamCount() const;
  // Received packets: the announced sizes of the streaming streams.
  const std::vector<int64_t>& StreamingSizes() const { return FStreamingSizes; }
  // Received packets: the bytes the packet took on the wire before any streaming data.
  int64_t WireSize() const { return FWireSize; }

  // Copies type, subtype, document (through its text form) and the streaming flag and sizes; refers to the
  // same streaming streams; copies every ordinary stream whole into a new memory stream at position 0 (the
  // source stream is left at position 0).
  void Assign(TXMLPacket& Source);
  // Lets the connection that delivered this reply go on; freeing the packet does the same.
  void Release();

  // Progress of sending the streaming streams.
  TStreamProgressEvent OnStreamProgress;

  // The complete wire form, streaming data included (for files and tests; connections send piecewise).
  bool SaveToStream(TStream& Stream);
  // The complete wire form of a packet without streaming streams, built without changing the packet (its
  // ordinary streams are read and put back), so that one packet can be posted to many connections. False with
  // Error for a packet with streaming streams or one too large for the wire.
  bool SaveToString(std::string& Bytes, std::string& Error) const;

 private:
  friend class TXMLClient;
  friend class TPacketFramer;

  std::string FPacketType;
  std::string FPacketSubType;
  TXMLUnicode FData;
  std::vector<std::unique_ptr<TStream>> FStreams;
  std::vector<TStream*> FStreamingStreams;
  std::vector<std::unique_ptr<TStream>> FOwnedStreaming;
  std::shared_ptr<TPacketSyncEvent> FSyncEvent;
  bool FHasStreamingStream = false;
  std::vector<int64_t> FStreamingSizes;
  int64_t FWireSize = 0;
  TXMLClient* FClient = nullptr;
};

// Turns received bytes into packets, without any socket, so that the receive path can be driven from a
// buffer. Caps what a peer can make it allocate: the buffered part of a packet may not exceed MaxPacketSize,
// and sizes that do not add up are an error after which the byte stream cannot be trusted.
//
// Thread safety: none; the owning connection serialises access.
class TPacketFramer {
 public:
  enum TFrameResult { frNeedMore, frPacket, frError };

  explicit TPacketFramer(int64_t MaxPacketSize = DefaultMaxPacketSize) : FMaxPacketSize(MaxPacketSize) {}
  void SetMaxPacketSize(int64_t Value) { FMaxPacketSize = Value; }
  int64_t MaxPacketSize() const { return FMaxPacketSize; }

  // Room for Size more bytes at the end of the buffer; Commit tells how many a receive put there.
  uint8_t* Reserve(size_t Size);
  void Commit(size_t Count) { FEnd += Count; }
  void Append(const void* Data, size_t Size);
  // The next complete packet (frPacket), frNeedMore, or frError with Error describing the fault. A negative
  // TotalSize is logged and skipped. The consumed bytes leave the buffer; after a packet with streaming
  // streams the following bytes are its streaming data.
  TFrameResult Next(std::unique_ptr<TXMLPacket>& Packet, std::string& Error);
  size_t Buffered() const { return FEnd - FBegin; }
  // Moves up to Size buffered bytes (streaming data) into Buffer; the count moved.
  size_t Take(void* Buffer, size_t Size);
  void Clear();

 private:
  std::unique_ptr<uint8_t[]> FData;
  size_t FCapacity = 0;
  size_t FBegin = 0;
  size_t FEnd = 0;
  int64_t FMaxPacketSize;
};

using TPacketEvent =
    std::function<void(TXMLClient& Client, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>& Reply)>;
using TXMLClientEvent = std::function<void(TXMLClient& Client)>;

// How a packet is sent directly (TXMLClient::SendPacket, SendPacketRef), for call sites that name what they
// set: SendPacket(std::move(P), {.Reply = &Reply, .ReplyType = "projects"}).
struct TSendOptions {
  // Receives the reply (null when none came in time or the connection closed); null: no reply is awaited.
  std::unique_ptr<TXMLPacket>* Reply = nullptr;
  // How long the send may make no progress; 0 = the connection's SendTimeoutValue.
  int SendTimeoutMs = 0;
  // Type of the packet that counts as the reply; empty: the next packet of any type.
  std::string ReplyType;
  // When set, decides instead of ReplyType which packet types count as the reply; other packets go to OnPacket
  // as usual while the wait goes on. Called on the processing thread, so it must only look at the type.
  std::function<bool(const std::string& Type)> AcceptsReply;
  int ReplyTimeoutMs = 10000;
  // Receives the bytes sent before the streaming data.
  int64_t* TXSize = nullptr;
};

// A connection that speaks the packet protocol. The reader thread frames packets and queues them; the
// processing thread runs DispatchPacket for one packet at a time, in arrival order, and sends the reply a
// handler set. While a packet with streaming streams is handled the reader waits, so that only the handler
// (through ReadStream) reads from the socket. A writer thread of its own, started with the first posted
// packet and ended with the connection, sends what was posted.
//
// Thread safety: every public member may be called from any thread; events are assigned before the connection
// starts and are not guarded. One policy governs sending, so that a peer that stops reading costs its own
// connection and nothing else:
// - Direct sends (SendPacket, SendPacketRef) are for replies, which the processing thread sends, and for
//   request/response exchanges. Each holds the connection lock while its bytes go out, so direct sends on one
//   connection never interleave, and each is bounded by the send time limit: a send that makes no progress
//   for SendTimeoutValue() (30 s unless set) fails, closes the connection and logs
//   "Send to <address> timed out after <limit>: connection closed".
// - An exchange (a send with Options.Reply, or WaitForPacket) also holds FExchangeLock from before its send
//   to the end of its wait: replies are told apart only by type, so exchanges on one connection are
//   serialised. The wait itself holds neither the connection lock nor any other, so other sends, posted
//   packets and keep-alives go out while a peer takes its time to answer.
// - Notifications and broadcasts are posted (PostPacket, TXMLServer::PostPacketToClients). Posting never
//   waits: it takes only the leaf lock of the outgoing queue, neither the connection lock nor the network.
//   The writer thread sends posted packets in posting order, each under the connection lock and the send time
//   limit, so they never interleave with a direct send (which may go out before packets posted earlier). A
//   queue over PostQueueLimit packets or PostQueueByteLimit bytes closes the connection.
// - Nobody holds the server's client-list lock while waiting for a connection lock or the network.
// Handlers (OnPacket, the server's OnPacket) run on the processing thread; they must not wait for a reply on
// their own connection's processing. Lock order: FExchangeLock, the server's lock, FLock (connection), then
// one of FWaitLock, FRxLock, FQueueLock, FPostLock (never two of them), then the socket lock of the base.
//
// Teardown: Close only stops the reader; the processing thread may still be inside a handler, and the
// connection itself may outlive its owner (the reconnect pool or a weak reference holds it). So an object
// whose events (OnPacket, OnDisconnect, ...) reach its own members calls Shutdown() first thing in its
// destructor, before any of those members goes; a subclass does the same with its own hooks. After Shutdown
// returns no event or hook of the connection runs again and it does not connect again.
class TXMLClient : public TSocketClient {
 public:
  TXMLClient();
  ~TXMLClient() override;

  static std::unique_ptr<TXMLPacket> CreatePacket(std::string_view PacketType,
                                                  std::string_view PacketSubType = {});
  static std::unique_ptr<TXMLPacket> CreatePacket(std::string_view PacketType, const char* PacketSubType) {
    return CreatePacket(PacketType, std::string_view(PacketSubType));
  }
  static std::unique_ptr<TXMLPacket> CreatePacket(std::string_view PacketType,
                                                  const std::string& PacketSubType) {
    return CreatePacket(PacketType, std::string_view(PacketSubType));
  }
  // Subtype "1" or "0". (A string literal takes the text overloads above, not this one.)
  static std::unique_ptr<TXMLPacket> CreatePacket(std::string_view PacketType, bool Success);

  // Sends Packet directly (freed afterwards, sent or not). With Options.Reply, waits up to ReplyTimeoutMs for
  // the next packet of ReplyType and stores it there. False only when the packet could not be sent completely
  // (the connection is then closed). A reply with streaming streams holds this connection's processing until
  // it is freed (or released); read its data with ReadStream before that.
  bool SendPacket(std::unique_ptr<TXMLPacket> Packet, const TSendOptions& Options = {});
  // The same without taking ownership (the packet may be sent again).
  bool SendPacketRef(TXMLPacket& Packet, const TSendOptions& Options = {});
  // Queues Packet for the writer thread and returns at once. False when the connection is closed, the packet
  // has streaming streams (they cannot be posted) or cannot be put on the wire, or the queue is over its caps
  // (the connection is then closed).
  bool PostPacket(const TXMLPacket& Packet);
  // The same for the wire form of a packet (SerialisePacket), shared by every connection it is posted to.
  bool PostPacket(std::shared_ptr<const std::string> Bytes);
  // The wire form of Packet for PostPacket; null (and a log line) when it cannot be posted.
  static std::shared_ptr<const std::string> SerialisePacket(const TXMLPacket& Packet);

  // Waits up to TimeoutMs for the next packet of any type; false and Packet null on timeout.
  bool WaitForPacket(std::unique_ptr<TXMLPacket>& Packet, int TimeoutMs);
  // Reads up to Size bytes of streaming stream StreamIndex of the packet being handled (or of a delivered
  // reply): bytes already buffered first, then at most one receive. Returns the count (0 when nothing of that
  // stream remains, an earlier stream is unfinished, or the connection failed). Streams must be read
  // completely and in order.
  int64_t ReadStream(void* Buffer, int64_t Size, int StreamIndex = 0);
  // Remaining bytes of streaming stream StreamIndex (0 when out of range).
  int64_t GetStreamingStreamSize(int StreamIndex);
  int64_t StreamSize() { return GetStreamingStreamSize(0); }
  bool Connected() const { return SocketConnected(); }
  void Close() override;
  // Closes the connection for good and returns once no thread of it (reader, processing, writer, connect,
  // reconnect) runs or will run an event or hook; from a handler of this connection it returns without
  // waiting for that handler. Idempotent.
  using TSocketClient::Shutdown;

  // How long a send on this connection may make no progress before the connection is closed; values <= 0
  // restore DefaultSendTimeoutMs. A send's own SendTimeoutMs overrides it for that send.
  int SendTimeoutValue() const { return FSendTimeoutValue.load(); }
  void SetSendTimeoutValue(int Ms) { FSendTimeoutValue.store(Ms > 0 ? Ms : DefaultSendTimeoutMs); }
  // Cap on the buffered part of a received packet; a larger TotalSize closes the connection.
  void SetMaxPacketSize(int64_t Value);
  int64_t MaxPacketSize();
  // Most packets (default 1000) and most buffered bytes (default 256 MiB) waiting for the processing thread;
  // the reader stops reading while the queue is full. One packet is always let in.
  void SetQueueLimit(int Value) { FQueueLimit.store(Value > 0 ? Value : 1); }
  void SetQueueByteLimit(int64_t Value) { FQueueByteLimit.store(Value > 0 ? Value : 1); }
  // A weak reference for background work that may outlive the connection (empty unless owned by shared_ptr).
  std::weak_ptr<TXMLClient> WeakRef();

  TXMLClientEvent OnDisconnect;
  TXMLClientEvent OnConnect;
  TPacketEvent OnPacket;
  TXMLClientEvent OnConnectFailure;
  TXMLClientEvent OnResolveFailure;
  TXMLClientEvent OnReconnect;
  TXMLClientEvent OnStateChanged;
  // A send gave up after its time limit; runs on the sending thread (or the writer thread), holding the
  // connection lock, after the connection was closed. The reader reports the disconnect as usual.
  TXMLClientEvent OnSendTimeout;

 protected:
  void DoDisconnect() override;
  void DoConnectFailure() override;
  void DoResolveFailure() override;
  void DataAvailable() override;
  void DoConnect() override;
  void SendNOOP() override;
  void DoReconnect() override;
  void DoStateChanged() override;
  void DoSendTimeout() override;
  void ReaderStarted() override;
  void ReaderEnded() override;
  void LeavingServer() override;
  void ShutdownThreads() override;

  // Processing thread hooks.
  virtual void ProcessThreadStarted() {}
  virtual void ProcessThreadEnded() {}
  // Hands Packet to a waiting sender (Packet becomes null) or to the handlers, and returns their reply.
  virtual std::unique_ptr<TXMLPacket> DispatchPacket(std::unique_ptr<TXMLPacket>& Packet);

 private:
  struct TReplyWait {
    std::string Type;
    std::function<bool(const std::string& Type)> Accepts;
    std::unique_ptr<TXMLPacket> Packet;
    bool Done = false;
    bool Aborted = false;
  };

  bool DoSend(TXMLPacket& Packet, const TSendOptions& Options, bool OnlyIfIdle);
  // Writes Packet within the send time limit (no reply wait).
  bool SendLocked(TdsSocket& Socket, TXMLPacket& Packet, const TSendOptions& Options) REQUIRES(FLock);
  // Both close the socket when they fail, and tell whether it was for want of progress.
  bool WritePacket(TdsSocket& Socket, TXMLPacket& Packet, int TimeoutMs, int64_t* TXSize, bool& TimedOut)
      REQUIRES(FLock);
  bool WriteBytes(TdsSocket& Socket, const std::string& Bytes, int TimeoutMs, bool& TimedOut) REQUIRES(FLock);
  void SendTimedOut(TdsSocket& Socket, int TimeoutMs) REQUIRES(FLock);
  int EffectiveSendTimeout(int SendTimeoutMs) const;
  void AbortWaiter();
  void ProcessLoop();
  // Ends the processing thread; with Drain the packets still queued are handled first, else dropped.
  void StopProcessing(bool Drain);
  bool Enqueue(std::unique_ptr<TXMLPacket> Packet);
  bool ReaderMustStop();
  void FailConnection(const std::string& Why);
  void WriterLoop();
  // Drops what is posted and wakes the writer, which ends once the connection is closed.
  void DropPosted();
  // Ends the writer for good: nothing can be posted afterwards.
  void StopWriter();

  TMutex FExchangeLock;  // one exchange (send and reply wait) at a time; taken before every other lock
  TMutex FRxLock;
  TPacketFramer FRX GUARDED_BY(FRxLock);  // receive buffer
  // Remaining bytes of the streaming streams being read.
  std::vector<int64_t> FRxStreamSize GUARDED_BY(FRxLock);

  TMutex FWaitLock;  // also guards the TReplyWait that FWaitForPacket points to
  std::condition_variable FWaitForEvent;
  std::shared_ptr<TReplyWait> FWaitForPacket GUARDED_BY(FWaitLock);

  TMutex FQueueLock;
  std::condition_variable FQueueWake;  // packets queued, space freed, streaming finished, stop
  std::deque<std::unique_ptr<TXMLPacket>> FQueue GUARDED_BY(FQueueLock);
  bool FStreamingPending GUARDED_BY(FQueueLock) = false;
  bool FProcessStop GUARDED_BY(FQueueLock) = false;
  int64_t FQueuedBytes GUARDED_BY(FQueueLock) = 0;
  std::thread FProcessThread GUARDED_BY(FQueueLock);  // started by the first Enqueue
  std::atomic<int> FQueueLimit{1000};
  std::atomic<int64_t> FQueueByteLimit{DefaultMaxPacketSize};
  std::atomic<int64_t> FMaxPacketSize{DefaultMaxPacketSize};
  std::atomic<bool> FClosing{false};
  std::shared_ptr<TPacketSyncEvent> FDeliveredSync;  // processing thread only

  std::atomic<int> FSendTimeoutValue{DefaultSendTimeoutMs};

  // The outgoing queue of posted packets. A packet stays at the front until the writer has sent it, so the
  // caps count the one being written; FPostEpoch tells the writer that the queue was emptied meanwhile.
  TMutex FPostLock;
  std::condition_variable FPostWake;
  std::deque<std::shared_ptr<const std::string>> FPostQueue GUARDED_BY(FPostLock);
  int64_t FPostedBytes GUARDED_BY(FPostLock) = 0;
  uint64_t FPostEpoch GUARDED_BY(FPostLock) = 0;
  bool FWriterRunning GUARDED_BY(FPostLock) = false;
  bool FPostStop GUARDED_BY(FPostLock) = false;
  std::thread FWriterThread GUARDED_BY(FPostLock);
};

// A packet server whose connections are TXMLClient objects (or a subclass given with SetClientClass).
//
// Thread safety: as TSocketServer. OnPacket runs on the processing thread of the connection the packet came
// from, so it may run for several connections at once.
class TXMLServer : public TSocketServer {
 public:
  explicit TXMLServer(bool LowLatency = true);
  ~TXMLServer() override;

  bool Start() { return TSocketServer::Start(FPortSetting); }
  bool Start(uint16_t Port) { return TSocketServer::Start(Port); }
  void SetPortSetting(uint16_t Port) { FPortSetting = Port; }

  // Posts Packet to every connection for which Filter (when given) returns true, serialising it once; returns
  // the number of connections it was posted to. Never waits for a connection or the network. Filter runs on
  // the calling thread, without the server's lock.
  int PostPacketToClients(const TXMLPacket& Packet,
                          const std::function<bool(TXMLClient& Client)>& Filter = {});
  // Sends Packet to every connection, or only to the one numbered CID when CID is not 0, then frees it. A
  // packet without streaming streams is posted; one with them is sent directly to each in turn.
  void SendPacketToClients(std::unique_ptr<TXMLPacket> Packet, uint32_t CID = 0);
  // The connection numbered CID, if it is still there.
  std::shared_ptr<TXMLClient> FindClient(uint32_t CID);

  // Receives every packet that is not an awaited reply; may set Reply.
  TPacketEvent OnPacket;
  std::function<void(TXMLServer& Server)> OnTimeoutCheck;

  // Fires OnPacket with a null Reply and returns the Reply.
  virtual std::unique_ptr<TXMLPacket> DoPacket(TXMLClient& Client, TXMLPacket& Packet);

 protected:
  void DoTimeoutCheck() override;

 private:
  uint16_t FPortSetting = 9595;
};
