#include "qnXMLClientServer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "qnLogFile.h"

namespace {

constexpr size_t ReceiveChunk = 65536;
constexpr size_t StageSize = 65536;
constexpr int64_t StreamingChunk = 65536;
constexpr size_t KeepBufferCapacity = 4 * 1024 * 1024;  // a larger receive buffer is freed once empty

void PutLE32(std::string& Out, uint32_t V) {
  char B[4] = {char(V), char(V >> 8), char(V >> 16), char(V >> 24)};
  Out.append(B, 4);
}

void PutLE64(std::string& Out, uint64_t V) {
  for (int I = 0; I < 8; ++I) Out.push_back(char(V >> (8 * I)));
}

uint32_t GetLE32(const uint8_t* P) {
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

uint64_t GetLE64(const uint8_t* P) {
  uint64_t V = 0;
  for (int I = 7; I >= 0; --I) V = (V << 8) | P[I];
  return V;
}

// What the bytes of one packet will be, worked out before the first byte is sent.
struct TWireLayout {
  std::string Head;                // the 12-byte header and the XML text
  std::vector<int64_t> Lengths;    // L(i) of the ordinary streams
  std::vector<int64_t> Positions;  // their positions before sending
  std::vector<int64_t> StreamingLengths;
  std::vector<int64_t> StreamingPositions;
};

using TSink = std::function<bool(const void* Data, size_t Size)>;

}  // namespace

// ---- TPacketSyncEvent

void TPacketSyncEvent::Release() {
  {
    TLockGuard Guard(FLock);
    FReleased = true;
  }
  FWake.notify_all();
}

bool TPacketSyncEvent::WaitFor(int TimeoutMs) {
  TMutexLock Guard(FLock);
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!FReleased)
    if (!Guard.WaitUntil(FWake, Deadline)) break;
  return FReleased;
}

// ---- TXMLPacket

TXMLPacket::TXMLPacket() { FData.SetWriteDocType(false); }

TXMLPacket::TXMLPacket(std::string_view PacketType, std::string_view PacketSubType)
    : FPacketType(PacketType), FPacketSubType(PacketSubType) {
  FData.SetWriteDocType(false);
  FData.CreateElement("packet");
  FData.AddAttrib("type", PacketType);
  if (!PacketSubType.empty()) FData.AddAttrib("subtype", PacketSubType);
}

TXMLPacket::~TXMLPacket() { Release(); }

void TXMLPacket::Release() {
  if (FSyncEvent) FSyncEvent->Release();
}

void TXMLPacket::AddStream(std::unique_ptr<TStream> Stream, int64_t Position) {
  if (!Stream) return;
  if (Position >= 0) Stream->SetPosition(Position);
  FStreams.push_back(std::move(Stream));
}

std::unique_ptr<TStream> TXMLPacket::RemoveStream(int Index) {
  if (Index < 0 || Index >= StreamCount()) return nullptr;
  auto Result = std::move(FStreams[static_cast<size_t>(Index)]);
  FStreams.erase(FStreams.begin() + Index);
  return Result;
}

std::vector<std::unique_ptr<TStream>> TXMLPacket::RemoveStreams() {
  std::vector<std::unique_ptr<TStream>> Result;
  Result.swap(FStreams);
  return Result;
}

TStream* TXMLPacket::GetStream(int Index) const {
  if (Index < 0 || Index >= StreamCount()) return nullptr;
  return FStreams[static_cast<size_t>(Index)].get();
}

void TXMLPacket::AddStreamingStream(TStream& Stream) {
  FStreamingStreams.push_back(&Stream);
  FHasStreamingStream = true;
}

void TXMLPacket::AddStreamingStream(std::unique_ptr<TStream> Stream) {
  if (!Stream) return;
  AddStreamingStream(*Stream);
  FOwnedStreaming.push_back(std::move(Stream));
}

int TXMLPacket::StreamingStreamCount() const {
  return FStreamingStreams.empty() ? static_cast<int>(FStreamingSizes.size())
                                   : static_cast<int>(FStreamingStreams.size());
}

void TXMLPacket::Assign(TXMLPacket& Source) {
  FPacketType = Source.FPacketType;
  FPacketSubType = Source.FPacketSubType;
  FHasStreamingStream = Source.FHasStreamingStream;
  FStreamingSizes = Source.FStreamingSizes;
  FData.Assign(&Source.FData);
  FData.SetWriteDocType(false);
  FData.SetRoot();
  FStreamingStreams = Source.FStreamingStreams;
  FStreams.clear();
  for (auto& S : Source.FStreams) {
    auto Copy = std::make_unique<TMemoryStream>();
    S->SetPosition(0);
    Copy->CopyFrom(*S, -1);
    Copy->SetPosition(0);
    S->SetPosition(0);
    FStreams.push_back(std::move(Copy));
  }
}

namespace {

// Names of elements and attributes as peers write them: letters, digits and "_-.:" (and any character beyond
// ASCII). The parser takes whatever stands between the delimiters it knows, so a header with a quote or a
// bracket inside a name reads as a tree that, written again, parses differently; such a header is refused.
bool SaneName(const std::string& Name) {
  if (Name.empty()) return false;
  for (unsigned char C : Name)
    if (!(std::isalnum(C) || C == '_' || C == '-' || C == '.' || C == ':' || C >= 0x80)) return false;
  return true;
}

bool SaneNames(const TXMLElement* Root) {
  std::vector<const TXMLElement*> Open;  // a tree may nest deeper than the stack would allow recursion
  if (Root != nullptr) Open.push_back(Root);
  while (!Open.empty()) {
    const TXMLElement* Element = Open.back();
    Open.pop_back();
    if (!SaneName(Element->Name())) return false;
    for (const TXMLAttribute& A : Element->Attributes())
      if (!SaneName(A.Name())) return false;
    Open.insert(Open.end(), Element->Elements().begin(), Element->Elements().end());
  }
  return true;
}

// The XML text of a packet about to be sent: the cursor's open elements are closed and the root announces
// the streaming streams.
std::string PacketXml(TXMLUnicode& Data, size_t StreamingCount) {
  Data.CloseElement();
  if (StreamingCount > 0 && Data.Root() != nullptr)
    Data.Root()->AddOrUpdateAttribute("sc", std::to_string(StreamingCount));
  return Data.SaveToString(true);
}

// Works out header and lengths around the XML text; false (with Error) when the packet cannot be expressed on
// the wire.
bool PrepareWire(const std::string& PacketType, const std::string& Xml,
                 const std::vector<std::unique_ptr<TStream>>& Streams, const std::vector<TStream*>& Streaming,
                 TWireLayout& W, std::string& Error) {
  int64_t Total = 8 + static_cast<int64_t>(Xml.size());
  for (auto& S : Streams) {
    int64_t Pos = S->Position();
    int64_t L = std::max<int64_t>(0, S->Size() - Pos);
    if (L > UINT32_MAX) {
      Error = "an attached stream of " + std::to_string(L) + " bytes is too large for a packet";
      return false;
    }
    W.Positions.push_back(Pos);
    W.Lengths.push_back(L);
    Total += 4 + L;
  }
  for (auto* S : Streaming) {
    int64_t Pos = S->Position();
    W.StreamingPositions.push_back(Pos);
    W.StreamingLengths.push_back(std::max<int64_t>(0, S->Size() - Pos));
    Total += 8;
  }
  if (Total > INT32_MAX) {
    Error = "packet \"" + PacketType + "\" of " + std::to_string(Total) + " bytes is too large";
    return false;
  }
  int32_t Count = static_cast<int32_t>(Streams.size());
  if (Count == 0 && !Streaming.empty()) Count = -1;
  W.Head.reserve(12 + Xml.size());
  PutLE32(W.Head, static_cast<uint32_t>(Total));
  PutLE32(W.Head, static_cast<uint32_t>(Xml.size()));
  PutLE32(W.Head, static_cast<uint32_t>(Count));
  W.Head += Xml;
  return true;
}

// Emits the packet through Sink: the buffered part in blocks of up to StageSize bytes, then the streaming
// data in chunks of StreamingChunk bytes. Puts every stream back where it was. BufferedSize receives the
// bytes before the streaming data.
bool EmitWire(const TStreamProgressEvent& OnStreamProgress,
              const std::vector<std::unique_ptr<TStream>>& Streams, const std::vector<TStream*>& Streaming,
              TWireLayout& W, const TSink& Sink, int64_t* BufferedSize) {
  bool Ok = true;
  std::string Stage;
  Stage.reserve(StageSize);
  int64_t Buffered = 0;
  auto Flush = [&] {
    if (Ok && !Stage.empty()) {
      Ok = Sink(Stage.data(), Stage.size());
      Buffered += static_cast<int64_t>(Stage.size());
    }
    Stage.clear();
  };
  auto Put = [&](const char* P, size_t N) {
    while (Ok && N > 0) {
      size_t Part = std::min(N, StageSize - Stage.size());
      Stage.append(P, Part);
      P += Part;
      N -= Part;
      if (Stage.size() >= StageSize) Flush();
    }
  };
  Put(W.Head.data(), W.Head.size());
  std::vector<char> Chunk(StreamingChunk);
  for (size_t I = 0; I < Streams.size() && Ok; ++I) {
    std::string Len;
    PutLE32(Len, static_cast<uint32_t>(W.Lengths[I]));
    Put(Len.data(), 4);
    int64_t Left = W.Lengths[I];
    while (Ok && Left > 0) {
      int64_t Got = Streams[I]->Read(Chunk.data(), std::min<int64_t>(Left, StreamingChunk));
      if (Got <= 0) {
        Ok = false;  // the stream delivered less than its size announced
        break;
      }
      Put(Chunk.data(), static_cast<size_t>(Got));
      Left -= Got;
    }
  }
  for (size_t J = 0; J < Streaming.size() && Ok; ++J) {
    std::string Len;
    PutLE64(Len, static_cast<uint64_t>(W.StreamingLengths[J]));
    Put(Len.data(), 8);
  }
  Flush();
  if (BufferedSize) *BufferedSize = Buffered;
  for (size_t J = 0; J < Streaming.size() && Ok; ++J) {
    TStream& S = *Streaming[J];
    int64_t Left = W.StreamingLengths[J];
    while (Ok && Left > 0) {
      int64_t Got = S.Read(Chunk.data(), std::min<int64_t>(Left, StreamingChunk));
      if (OnStreamProgress) OnStreamProgress(S, std::max<int64_t>(Got, 0));
      if (Got <= 0) {
        Ok = false;
        break;
      }
      Ok = Sink(Chunk.data(), static_cast<size_t>(Got));
      Left -= Got;
    }
    if (Ok && OnStreamProgress) OnStreamProgress(S, 0);
  }
  for (size_t I = 0; I < Streams.size(); ++I) Streams[I]->SetPosition(W.Positions[I]);
  for (size_t J = 0; J < Streaming.size(); ++J) Streaming[J]->SetPosition(W.StreamingPositions[J]);
  return Ok;
}

}  // namespace

bool TXMLPacket::SaveToStream(TStream& Stream) {
  TWireLayout W;
  std::string Error;
  if (!PrepareWire(FPacketType, PacketXml(FData, FStreamingStreams.size()), FStreams, FStreamingStreams, W,
                   Error))
    return false;
  return EmitWire(
      OnStreamProgress, FStreams, FStreamingStreams, W,
      [&](const void* Data, size_t Size) { return Stream.WriteBuffer(Data, Size); }, nullptr);
}

bool TXMLPacket::SaveToString(std::string& Bytes, std::string& Error) const {
  Bytes.clear();
  if (FHasStreamingStream || !FStreamingStreams.empty()) {
    Error = "packet \"" + FPacketType + "\" has streaming streams";
    return false;
  }
  TWireLayout W;
  if (!PrepareWire(FPacketType, FData.SaveToString(true), FStreams, {}, W, Error)) return false;
  bool Ok = EmitWire(
      {}, FStreams, {}, W,
      [&](const void* Data, size_t Size) {
        Bytes.append(static_cast<const char*>(Data), Size);
        return true;
      },
      nullptr);
  if (!Ok) Error = "an attached stream of packet \"" + FPacketType + "\" ended early";
  return Ok;
}

// ---- TPacketFramer

uint8_t* TPacketFramer::Reserve(size_t Size) {
  if (FBegin == FEnd) FBegin = FEnd = 0;
  if (FCapacity - FEnd < Size && FBegin > 0) {
    std::memmove(FData.get(), FData.get() + FBegin, FEnd - FBegin);
    FEnd -= FBegin;
    FBegin = 0;
  }
  if (FCapacity - FEnd < Size) {
    size_t NewCapacity = std::max({FCapacity * 2, FEnd + Size, ReceiveChunk});
    std::unique_ptr<uint8_t[]> Grown(new uint8_t[NewCapacity]);
    if (FEnd > FBegin) std::memcpy(Grown.get(), FData.get() + FBegin, FEnd - FBegin);
    FEnd -= FBegin;
    FBegin = 0;
    FData = std::move(Grown);
    FCapacity = NewCapacity;
  }
  return FData.get() + FEnd;
}

void TPacketFramer::Append(const void* Data, size_t Size) {
  if (Size == 0) return;
  std::memcpy(Reserve(Size), Data, Size);
  Commit(Size);
}

size_t TPacketFramer::Take(void* Buffer, size_t Size) {
  size_t N = std::min(Size, FEnd - FBegin);
  if (N > 0) std::memcpy(Buffer, FData.get() + FBegin, N);
  FBegin += N;
  if (FBegin == FEnd) FBegin = FEnd = 0;
  return N;
}

void TPacketFramer::Clear() {
  FBegin = FEnd = 0;
  if (FCapacity > KeepBufferCapacity) {
    FData.reset();
    FCapacity = 0;
  }
}

TPacketFramer::TFrameResult TPacketFramer::Next(std::unique_ptr<TXMLPacket>& Packet, std::string& Error) {
  for (;;) {
    size_t Avail = FEnd - FBegin;
    if (Avail < 4) return frNeedMore;
    const uint8_t* P = FData.get() + FBegin;
    int32_t Total = static_cast<int32_t>(GetLE32(P));
    if (Total < 0) {
      LogMsg("Invalid socket size " + std::to_string(Total) + " message received.", ilInfo);
      FBegin += 4;
      continue;
    }
    if (Total < 8) {
      Error = "packet size " + std::to_string(Total) + " is too small for a packet header";
      return frError;
    }
    if (Total > FMaxPacketSize) {
      Error = "packet of " + std::to_string(Total) + " bytes exceeds the limit of " +
              std::to_string(FMaxPacketSize) + " bytes";
      return frError;
    }
    if (Avail - 4 < static_cast<size_t>(Total)) {
      // Room for the rest of the packet, but only up to a modest size on the strength of a header: larger
      // buffers grow as the bytes really arrive.
      Reserve(std::min<size_t>(static_cast<size_t>(Total) + 4 - Avail, ReceiveChunk));
      return frNeedMore;
    }
    const uint8_t* Body = P + 4;
    const uint8_t* End = Body + Total;
    uint32_t XmlSize = GetLE32(Body);
    int32_t StreamCount = static_cast<int32_t>(GetLE32(Body + 4));
    const uint8_t* Q = Body + 8;
    if (XmlSize > static_cast<uint32_t>(End - Q)) {
      Error = "XML size " + std::to_string(XmlSize) + " runs past the end of a packet of " +
              std::to_string(Total) + " bytes";
      return frError;
    }
    const uint8_t* Xml = Q;
    Q += XmlSize;
    if (StreamCount < -1 || (StreamCount > 0 && StreamCount > (End - Q) / 4)) {
      Error = "stream count " + std::to_string(StreamCount) + " does not fit a packet of " +
              std::to_string(Total) + " bytes";
      return frError;
    }
    std::vector<std::pair<const uint8_t*, uint32_t>> Parts;
    for (int32_t I = 0; I < StreamCount; ++I) {
      if (End - Q < 4) {
        Error = "attached stream " + std::to_string(I) + " has no length";
        return frError;
      }
      uint32_t L = GetLE32(Q);
      Q += 4;
      if (L > static_cast<uint64_t>(End - Q)) {
        Error = "attached stream " + std::to_string(I) + " of " + std::to_string(L) +
                " bytes runs past the end of the packet";
        return frError;
      }
      Parts.emplace_back(Q, L);
      Q += L;
    }
    auto Result = std::make_unique<TXMLPacket>();
    Result->FData.LoadFromBuffer(Xml, XmlSize);  // malformed XML yields whatever the parser made of it
    if (!SaneNames(Result->FData.Root())) {
      Error = "packet header holds an element or attribute name with characters no name may hold";
      return frError;
    }
    Result->FData.SetRoot();
    Result->FPacketType = Result->FData.GetAttrib("type").AsString("");
    Result->FPacketSubType = Result->FData.GetAttrib("subtype").AsString("");
    int32_t Sc = Result->FData.GetAttrib("sc").AsInteger(0);
    if (StreamCount == -1 && Sc <= 0) {
      Error = "packet announces streaming data without a streaming stream";
      return frError;
    }
    if (Sc > 0) {
      if (Sc > (End - Q) / 8) {
        Error = "streaming stream count " + std::to_string(Sc) + " does not fit the packet";
        return frError;
      }
      for (int32_t J = 0; J < Sc; ++J) {
        int64_t M = static_cast<int64_t>(GetLE64(Q));
        Q += 8;
        if (M < 0) {
          Error = "streaming stream " + std::to_string(J) + " has a negative size";
          return frError;
        }
        Result->FStreamingSizes.push_back(M);
      }
      Result->FHasStreamingStream = true;
    }
    if (Q != End) {
      Error = "packet sizes do not add up (" + std::to_string(End - Q) + " bytes left over)";
      return frError;
    }
    for (auto& [Data, L] : Parts)
      Result->FStreams.push_back(
          std::make_unique<TMemoryStream>(std::string_view(reinterpret_cast<const char*>(Data), L)));
    Result->FWireSize = 4 + static_cast<int64_t>(Total);
    FBegin += 4 + static_cast<size_t>(Total);
    if (FBegin == FEnd) Clear();
    Packet = std::move(Result);
    return frPacket;
  }
}

// ---- TXMLClient

namespace {

// Keeps the server's idle timeout off a connection for a scope: a connection that sends, waits for a reply or
// has a request being handled is busy, not idle.
class TIdleTimeoutPause {
 public:
  explicit TIdleTimeoutPause(TSocketClient& Client) : FClient(Client) { FClient.DisableTimeout(); }
  ~TIdleTimeoutPause() { FClient.EnableTimeout(); }
  TIdleTimeoutPause(const TIdleTimeoutPause&) = delete;
  TIdleTimeoutPause& operator=(const TIdleTimeoutPause&) = delete;

 private:
  TSocketClient& FClient;
};

std::string PeerText(const TdsSocket& Socket) {
  return IPToString(Socket.RemoteAddress()) + ":" + std::to_string(Socket.RemotePort());
}

std::string DurationText(int Ms) {
  return Ms % 1000 == 0 ? std::to_string(Ms / 1000) + " s" : std::to_string(Ms) + " ms";
}

void JoinOrDetach(std::thread& Thread) {
  if (!Thread.joinable()) return;
  // A thread that ends itself (its connection destroyed by one of its own hooks) cannot wait for itself.
  if (Thread.get_id() == std::this_thread::get_id())
    Thread.detach();
  else
    Thread.join();
}

}  // namespace

TXMLClient::TXMLClient() : FRxStreamSize{0} {}

TXMLClient::~TXMLClient() { Shutdown(); }

void TXMLClient::ShutdownThreads() {
  StopProcessing(false);
  StopWriter();
}

std::unique_ptr<TXMLPacket> TXMLClient::CreatePacket(std::string_view PacketType,
                                                     std::string_view PacketSubType) {
  return std::make_unique<TXMLPacket>(PacketType, PacketSubType);
}

std::unique_ptr<TXMLPacket> TXMLClient::CreatePacket(std::string_view PacketType, bool Success) {
  return std::make_unique<TXMLPacket>(PacketType, Success ? "1" : "0");
}

std::weak_ptr<TXMLClient> TXMLClient::WeakRef() {
  return std::dynamic_pointer_cast<TXMLClient>(weak_from_this().lock());
}

void TXMLClient::SetMaxPacketSize(int64_t Value) { FMaxPacketSize.store(Value); }

int64_t TXMLClient::MaxPacketSize() { return FMaxPacketSize.load(); }

int TXMLClient::EffectiveSendTimeout(int SendTimeoutMs) const {
  return SendTimeoutMs > 0 ? SendTimeoutMs : FSendTimeoutValue.load();
}

bool TXMLClient::SendPacket(std::unique_ptr<TXMLPacket> Packet, const TSendOptions& Options) {
  if (Options.Reply) Options.Reply->reset();
  if (!Packet) return false;
  return DoSend(*Packet, Options, false);
}

bool TXMLClient::SendPacketRef(TXMLPacket& Packet, const TSendOptions& Options) {
  return DoSend(Packet, Options, false);
}

bool TXMLClient::DoSend(TXMLPacket& Packet, const TSendOptions& Options, bool OnlyIfIdle) {
  if (Options.Reply) Options.Reply->reset();
  auto S = Socket();
  if (!S || !S->Connected()) return false;
  if (!Options.Reply) {
    // The keep-alive is sent from the reader thread, which must never wait for this lock: a writer holding it
    // may be stuck on a peer that only reads again once the reader has delivered something.
    if (OnlyIfIdle) {
      if (!TryLock()) return false;
    } else {
      Lock();
    }
    TLockGuard Guard(FLock, std::adopt_lock);
    TIdleTimeoutPause Busy(*this);
    const bool Ok = SendLocked(*S, Packet, Options);
    if (Ok) Touch();
    return Ok;
  }
  // An exchange. Replies carry no request number and are told apart by type, so one exchange at a time;
  // the connection lock is held only while the bytes go out, so that other senders, posted packets and the
  // window's requests are not held up by a peer that takes its time to answer.
  if (OnlyIfIdle) {
    if (!FExchangeLock.try_lock()) return false;
  } else {
    FExchangeLock.lock();
  }
  TLockGuard Exchange(FExchangeLock, std::adopt_lock);
  TIdleTimeoutPause Busy(*this);
  // Registered before the first byte goes out, so a fast reply cannot slip past.
  auto Wait = std::make_shared<TReplyWait>();
  Wait->Type = Options.ReplyType;
  Wait->Accepts = Options.AcceptsReply;
  {
    TLockGuard WaitGuard(FWaitLock);
    FWaitForPacket = Wait;
  }
  bool Ok;
  {
    Lock();
    TLockGuard Guard(FLock, std::adopt_lock);
    Ok = SendLocked(*S, Packet, Options);
  }
  // The send limit is over: a slow reply is the peer's business and has its own limit.
  TMutexLock WaitGuard(FWaitLock);
  if (Ok) {
    auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(Options.ReplyTimeoutMs, 0));
    while (!Wait->Done && !Wait->Aborted)
      if (!WaitGuard.WaitUntil(FWaitForEvent, Deadline)) break;
  }
  if (Wait->Done) *Options.Reply = std::move(Wait->Packet);
  if (FWaitForPacket == Wait) FWaitForPacket.reset();
  WaitGuard.Unlock();
  if (Ok) Touch();
  return Ok;
}

bool TXMLClient::SendLocked(TdsSocket& Socket, TXMLPacket& Packet, const TSendOptions& Options) {
  const int Limit = EffectiveSendTimeout(Options.SendTimeoutMs);
  bool TimedOut = false;
  const bool Ok = WritePacket(Socket, Packet, Limit, Options.TXSize, TimedOut);
  if (TimedOut) SendTimedOut(Socket, Limit);
  return Ok;
}

// Closing the socket makes the reader see the connection end and overwrite the socket's error, so whether the
// send timed out is taken before that.
bool TXMLClient::WritePacket(TdsSocket& Socket, TXMLPacket& Packet, int TimeoutMs, int64_t* TXSize,
                             bool& TimedOut) {
  TWireLayout W;
  std::string Error;
  if (!PrepareWire(Packet.FPacketType, PacketXml(Packet.FData, Packet.FStreamingStreams.size()),
                   Packet.FStreams, Packet.FStreamingStreams, W, Error)) {
    LogMsg("Packet not sent: " + Error, ilError);
    return false;
  }
  Socket.BytesWritten = 0;
  bool Ok = EmitWire(
      Packet.OnStreamProgress, Packet.FStreams, Packet.FStreamingStreams, W,
      [&Socket, TimeoutMs](const void* Data, size_t Size) {
        if (!Socket.WriteBuffer(Data, static_cast<int64_t>(Size), TimeoutMs)) return false;
        Socket.BytesWritten += static_cast<int64_t>(Size);
        return true;
      },
      TXSize);
  if (!Ok) {
    TimedOut = Socket.LastError() == ETIMEDOUT;
    // A packet broken off half-way leaves the peer unable to find the next one.
    Socket.Close();
  }
  return Ok;
}

bool TXMLClient::WriteBytes(TdsSocket& Socket, const std::string& Bytes, int TimeoutMs, bool& TimedOut) {
  Socket.BytesWritten = 0;
  if (!Socket.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()), TimeoutMs)) {
    TimedOut = Socket.LastError() == ETIMEDOUT;
    Socket.Close();  // as in WritePacket
    return false;
  }
  Socket.BytesWritten = static_cast<int64_t>(Bytes.size());
  return true;
}

void TXMLClient::SendTimedOut(TdsSocket& Socket, int TimeoutMs) {
  LogMsg(
      "Send to " + PeerText(Socket) + " timed out after " + DurationText(TimeoutMs) + ": connection closed",
      ilWarning);
  try {
    DoSendTimeout();
  } catch (...) {
  }
}

bool TXMLClient::WaitForPacket(std::unique_ptr<TXMLPacket>& Packet, int TimeoutMs) {
  Packet.reset();
  TLockGuard Exchange(FExchangeLock);
  auto Wait = std::make_shared<TReplyWait>();
  TMutexLock WaitGuard(FWaitLock);
  FWaitForPacket = Wait;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  while (!Wait->Done && !Wait->Aborted)
    if (!WaitGuard.WaitUntil(FWaitForEvent, Deadline)) break;
  if (Wait->Done) Packet = std::move(Wait->Packet);
  if (FWaitForPacket == Wait) FWaitForPacket.reset();
  return Packet != nullptr;
}

void TXMLClient::AbortWaiter() {
  {
    TLockGuard Guard(FWaitLock);
    if (FWaitForPacket) FWaitForPacket->Aborted = true;
  }
  FWaitForEvent.notify_all();
}

void TXMLClient::Close() {
  FClosing.store(true);
  AbortWaiter();
  { TLockGuard Guard(FQueueLock); }
  FQueueWake.notify_all();
  TSocketClient::Close();
  DropPosted();
}

void TXMLClient::FailConnection(const std::string& Why) {
  LogMsg("Connection " + std::to_string(ID()) + " closed: " + Why, ilWarning);
  Close();
}

// ---- Posted packets

std::shared_ptr<const std::string> TXMLClient::SerialisePacket(const TXMLPacket& Packet) {
  auto Bytes = std::make_shared<std::string>();
  std::string Error;
  if (!Packet.SaveToString(*Bytes, Error)) {
    LogMsg("Packet not posted: " + Error, ilError);
    return nullptr;
  }
  return Bytes;
}

bool TXMLClient::PostPacket(const TXMLPacket& Packet) {
  if (!SocketConnected()) return false;
  auto Bytes = SerialisePacket(Packet);
  return Bytes && PostPacket(std::move(Bytes));
}

bool TXMLClient::PostPacket(std::shared_ptr<const std::string> Bytes) {
  if (!Bytes || Bytes->empty() || !SocketConnected()) return false;
  const auto Size = static_cast<int64_t>(Bytes->size());
  std::thread Ended;
  size_t Count = 0;
  int64_t Queued = 0;
  bool Over;
  {
    TLockGuard Guard(FPostLock);
    if (FPostStop) return false;
    // One packet is always let in, however large: the caps are about a peer that does not read, not about
    // the size of what the program sends.
    Over = !FPostQueue.empty() && (static_cast<int>(FPostQueue.size()) >= PostQueueLimit ||
                                   FPostedBytes + Size > PostQueueByteLimit);
    if (Over) {
      Count = FPostQueue.size();
      Queued = FPostedBytes;
      FPostQueue.clear();
      FPostedBytes = 0;
      ++FPostEpoch;
    } else {
      if (!FWriterRunning) {
        // Started here rather than by the constructor, so that it never runs before the object is whole;
        // the one before it has left its loop and only has to end.
        std::thread Writer([this] { WriterLoop(); });
        Ended = std::exchange(FWriterThread, std::move(Writer));
        FWriterRunning = true;
      }
      FPostQueue.push_back(std::move(Bytes));
      FPostedBytes += Size;
    }
  }
  FPostWake.notify_all();
  JoinOrDetach(Ended);
  if (Over) {
    auto S = Socket();
    LogMsg("Outgoing queue to " + (S ? PeerText(*S) : "connection " + std::to_string(ID())) + " is full (" +
               std::to_string(Count) + (Count == 1 ? " packet, " : " packets, ") + std::to_string(Queued) +
               " bytes): connection closed",
           ilWarning);
    // Only the socket: the reader ends and reports the disconnect, and nothing here waits.
    if (S) S->Close();
  }
  return !Over;
}

void TXMLClient::WriterLoop() {
  for (;;) {
    std::shared_ptr<const std::string> Bytes;
    uint64_t Epoch;
    {
      TMutexLock Guard(FPostLock);
      while (!FPostStop && FPostQueue.empty() && SocketConnected()) Guard.Wait(FPostWake);
      if (FPostStop || FPostQueue.empty()) {
        FWriterRunning = false;
        return;
      }
      Bytes = FPostQueue.front();
      Epoch = FPostEpoch;
    }
    bool Ok = false;
    try {
      TLockGuard Guard(FLock);
      auto S = Socket();
      // A connection closed while this thread waited for the lock has dropped the packet, and the socket now
      // in place may belong to a new connection (a client that reconnected), which must not get it. The
      // socket is taken first: a new one only appears after the drop.
      bool Dropped;
      {
        TLockGuard PostGuard(FPostLock);
        Dropped = FPostEpoch != Epoch;
      }
      if (!Dropped && S && S->Connected()) {
        const int Limit = EffectiveSendTimeout(0);
        bool TimedOut = false;
        Ok = WriteBytes(*S, *Bytes, Limit, TimedOut);
        if (Ok) Touch();
        if (TimedOut) SendTimedOut(*S, Limit);
      }
    } catch (...) {
    }
    TLockGuard Guard(FPostLock);
    if (FPostEpoch != Epoch) continue;  // emptied meanwhile: the front is no longer this packet
    FPostQueue.pop_front();
    FPostedBytes -= static_cast<int64_t>(Bytes->size());
    if (!Ok) {
      // The connection is closed: nothing after this packet can reach the peer.
      FPostQueue.clear();
      FPostedBytes = 0;
      ++FPostEpoch;
    }
  }
}

void TXMLClient::DropPosted() {
  {
    TLockGuard Guard(FPostLock);
    FPostQueue.clear();
    FPostedBytes = 0;
    ++FPostEpoch;
  }
  FPostWake.notify_all();
}

void TXMLClient::StopWriter() {
  std::thread Writer;
  {
    TLockGuard Guard(FPostLock);
    FPostStop = true;
    FPostQueue.clear();
    FPostedBytes = 0;
    ++FPostEpoch;
    Writer = std::move(FWriterThread);
  }
  FPostWake.notify_all();
  JoinOrDetach(Writer);
}

// ---- Receiving and processing

int64_t TXMLClient::ReadStream(void* Buffer, int64_t Size, int StreamIndex) {
  if (Size <= 0 || Buffer == nullptr) return 0;
  TLockGuard Guard(FRxLock);
  if (StreamIndex < 0 || StreamIndex >= static_cast<int>(FRxStreamSize.size())) return 0;
  for (int J = 0; J < StreamIndex; ++J)
    if (FRxStreamSize[static_cast<size_t>(J)] > 0) return 0;  // its bytes come first on the wire
  int64_t& Remaining = FRxStreamSize[static_cast<size_t>(StreamIndex)];
  if (Remaining <= 0) return 0;
  int64_t Want = std::min(Size, Remaining);
  int64_t Got = static_cast<int64_t>(FRX.Take(Buffer, static_cast<size_t>(Want)));
  if (Got < Want) {
    if (auto S = Socket()) {
      int64_t More = S->Read(static_cast<uint8_t*>(Buffer) + Got, Want - Got);
      if (More > 0) Got += More;
    }
  }
  Remaining -= Got;
  if (Got > 0) Touch();
  return Got;
}

int64_t TXMLClient::GetStreamingStreamSize(int StreamIndex) {
  TLockGuard Guard(FRxLock);
  if (StreamIndex < 0 || StreamIndex >= static_cast<int>(FRxStreamSize.size())) return 0;
  return FRxStreamSize[static_cast<size_t>(StreamIndex)];
}

bool TXMLClient::ReaderMustStop() { return FClosing.load() || !SocketConnected(); }

void TXMLClient::DataAvailable() {
  auto S = Socket();
  if (!S) return;
  {
    TLockGuard Guard(FRxLock);
    uint8_t* Space = FRX.Reserve(ReceiveChunk);
    int64_t Got = S->Read(Space, ReceiveChunk);
    if (Got <= 0) return;
    FRX.Commit(static_cast<size_t>(Got));
  }
  for (;;) {
    std::unique_ptr<TXMLPacket> Packet;
    std::string Error;
    TPacketFramer::TFrameResult Result;
    {
      TLockGuard Guard(FRxLock);
      FRX.SetMaxPacketSize(FMaxPacketSize.load());
      Result = FRX.Next(Packet, Error);
    }
    if (Result == TPacketFramer::frNeedMore) return;
    if (Result == TPacketFramer::frError) {
      FailConnection(Error);
      return;
    }
    Packet->SetClient(this);
    bool Streaming = Packet->HasStreamingStream();
    if (!Enqueue(std::move(Packet))) return;
    if (Streaming) {
      // The bytes after this packet belong to its handler until it is done.
      TMutexLock Guard(FQueueLock);
      while (FStreamingPending && !FProcessStop) {
        Guard.WaitFor(FQueueWake, std::chrono::milliseconds(100));
        if (FStreamingPending && ReaderMustStop()) return;
      }
    }
  }
}

bool TXMLClient::Enqueue(std::unique_ptr<TXMLPacket> Packet) {
  TMutexLock Guard(FQueueLock);
  for (;;) {
    if (FProcessStop) return false;
    bool Full = !FQueue.empty() && (static_cast<int>(FQueue.size()) >= FQueueLimit.load() ||
                                    FQueuedBytes + Packet->WireSize() > FQueueByteLimit.load());
    if (!Full) break;
    // A full queue stops the reader, which in turn makes the peer's sends wait: the peer cannot make us
    // hold more than the queue limits.
    Guard.WaitFor(FQueueWake, std::chrono::milliseconds(100));
    if (ReaderMustStop()) return false;
  }
  // Started with the first packet rather than by the constructor, so that it never calls into an object
  // whose derived part is still being built.
  if (!FProcessThread.joinable()) FProcessThread = std::thread([this] { ProcessLoop(); });
  if (Packet->HasStreamingStream()) FStreamingPending = true;
  FQueuedBytes += Packet->WireSize();
  FQueue.push_back(std::move(Packet));
  Guard.Unlock();
  FQueueWake.notify_all();
  return true;
}

void TXMLClient::ProcessLoop() {
  try {
    ProcessThreadStarted();
  } catch (...) {
  }
  for (;;) {
    std::unique_ptr<TXMLPacket> Packet;
    {
      TMutexLock Guard(FQueueLock);
      while (!FProcessStop && FQueue.empty()) Guard.Wait(FQueueWake);
      if (FQueue.empty()) break;  // stopped and nothing left
      Packet = std::move(FQueue.front());
      FQueue.pop_front();
      FQueuedBytes -= Packet->WireSize();
    }
    FQueueWake.notify_all();  // room in the queue
    bool Streaming = Packet->HasStreamingStream();
    std::string Type = Packet->PacketType();
    if (Streaming) {
      TLockGuard Guard(FRxLock);
      FRxStreamSize = Packet->StreamingSizes();
    }
    std::shared_ptr<TPacketSyncEvent> Sync;
    {
      // A connection whose request is still being handled is not idle: its peer is waiting for the answer
      // and cannot send a keep-alive meanwhile, so the idle timeout must not cut a long handler short.
      TIdleTimeoutPause Busy(*this);
      try {
        auto Reply = DispatchPacket(Packet);
        if (!Packet && Streaming) Sync = FDeliveredSync;
        FDeliveredSync.reset();
        if (Reply) DoSend(*Reply, {}, false);
      } catch (const std::exception& E) {
        LogMsg("Exception in handler of packet \"" + Type + "\": " + E.what(), ilError);
      } catch (...) {
        LogMsg("Exception in handler of packet \"" + Type + "\"", ilError);
      }
      Touch();
    }
    Packet.reset();
    if (Sync) {
      // A sender holds the reply and reads its streaming data; the connection waits for it.
      while (!Sync->WaitFor(100))
        if (FClosing.load()) break;
    }
    if (Streaming) {
      bool Unread = false;
      {
        TLockGuard Guard(FRxLock);
        for (int64_t Left : FRxStreamSize) Unread = Unread || Left > 0;
        FRxStreamSize.assign(1, 0);
      }
      if (Unread && !FClosing.load())
        FailConnection("streaming data of packet \"" + Type + "\" was not read completely");
      {
        TLockGuard Guard(FQueueLock);
        FStreamingPending = false;
      }
      FQueueWake.notify_all();
    }
  }
  try {
    ProcessThreadEnded();
  } catch (...) {
  }
}

void TXMLClient::StopProcessing(bool Drain) {
  std::thread Processor;
  {
    TLockGuard Guard(FQueueLock);
    if (!Drain) {
      FQueue.clear();
      FQueuedBytes = 0;
    }
    FProcessStop = true;
    Processor = std::move(FProcessThread);
  }
  FQueueWake.notify_all();
  JoinOrDetach(Processor);
  TLockGuard Guard(FQueueLock);
  FQueue.clear();
  FQueuedBytes = 0;
  FStreamingPending = false;
}

std::unique_ptr<TXMLPacket> TXMLClient::DispatchPacket(std::unique_ptr<TXMLPacket>& Packet) {
  Touch();
  {
    TLockGuard Guard(FWaitLock);
    auto& Wait = FWaitForPacket;
    const bool Wanted = Wait && (Wait->Accepts ? Wait->Accepts(Packet->PacketType())
                                               : Wait->Type.empty() || Wait->Type == Packet->PacketType());
    if (Wanted && !Wait->Done && !Wait->Aborted) {
      if (Packet->HasStreamingStream()) {
        FDeliveredSync = std::make_shared<TPacketSyncEvent>();
        Packet->FSyncEvent = FDeliveredSync;
      }
      Wait->Packet = std::move(Packet);
      Wait->Done = true;
      Wait.reset();
      FWaitForEvent.notify_all();
      return nullptr;
    }
  }
  Packet->SetClient(this);
  std::unique_ptr<TXMLPacket> Reply;
  if (IsServerSide())
    if (auto* Server = dynamic_cast<TXMLServer*>(this->Server())) Reply = Server->DoPacket(*this, *Packet);
  if (OnPacket) OnPacket(*this, *Packet, Reply);
  return Reply;
}

void TXMLClient::ReaderStarted() {
  {
    TLockGuard Guard(FRxLock);
    FRX.Clear();
    FRxStreamSize.assign(1, 0);
  }
  FClosing.store(false);
}

void TXMLClient::ReaderEnded() {
  AbortWaiter();
  DropPosted();  // the socket is closed: the writer ends once it sees that
}

void TXMLClient::LeavingServer() {
  // What the peer sent before it went is still handled (its replies simply fail); then the threads end so
  // that no handler can reach the server after the connection left it.
  StopProcessing(true);
  StopWriter();
}

void TXMLClient::DoDisconnect() {
  if (OnDisconnect) OnDisconnect(*this);
}

void TXMLClient::DoConnectFailure() {
  if (OnConnectFailure) OnConnectFailure(*this);
}

void TXMLClient::DoResolveFailure() {
  if (OnResolveFailure) OnResolveFailure(*this);
}

void TXMLClient::DoConnect() {
  try {
    if (OnConnect) OnConnect(*this);
  } catch (const std::exception& E) {
    LogMsg(std::string("Exception in XML Client OnConnect: ") + E.what(), ilInfo);
  }
}

void TXMLClient::SendNOOP() {
  TXMLPacket Noop("noop", "");
  DoSend(Noop, {.ReplyTimeoutMs = 0}, true);
}

void TXMLClient::DoReconnect() {
  if (OnReconnect) OnReconnect(*this);
}

void TXMLClient::DoStateChanged() {
  if (OnStateChanged) OnStateChanged(*this);
}

void TXMLClient::DoSendTimeout() {
  // Only the socket is closed here, on the sending thread: the reader sees it, reports the disconnect on its
  // own thread and, on the client side, lets a configured reconnect happen.
  if (auto S = Socket()) S->Close();
  if (OnSendTimeout) OnSendTimeout(*this);
}

// ---- TXMLServer

TXMLServer::TXMLServer(bool LowLatency) : TSocketServer(LowLatency) {
  SetClientClass([] { return std::make_shared<TXMLClient>(); });
}

TXMLServer::~TXMLServer() {
  // The connections call DoPacket until they are gone, so they must go while this object is still whole.
  Stop();
}

std::unique_ptr<TXMLPacket> TXMLServer::DoPacket(TXMLClient& Client, TXMLPacket& Packet) {
  std::unique_ptr<TXMLPacket> Reply;
  if (OnPacket) OnPacket(Client, Packet, Reply);
  return Reply;
}

void TXMLServer::DoTimeoutCheck() {
  if (OnTimeoutCheck) OnTimeoutCheck(*this);
}

std::shared_ptr<TXMLClient> TXMLServer::FindClient(uint32_t CID) {
  for (auto& C : Clients())
    if (C->ID() == CID) return std::dynamic_pointer_cast<TXMLClient>(C);
  return nullptr;
}

int TXMLServer::PostPacketToClients(const TXMLPacket& Packet,
                                    const std::function<bool(TXMLClient& Client)>& Filter) {
  auto Bytes = TXMLClient::SerialisePacket(Packet);
  if (!Bytes) return 0;
  int Count = 0;
  // A snapshot of the list, so the filter runs without the server's lock; posting never waits anyway.
  for (auto& C : Clients()) {
    auto* X = dynamic_cast<TXMLClient*>(C.get());
    if (X == nullptr || (Filter && !Filter(*X))) continue;
    if (X->PostPacket(Bytes)) ++Count;
  }
  return Count;
}

void TXMLServer::SendPacketToClients(std::unique_ptr<TXMLPacket> Packet, uint32_t CID) {
  if (!Packet) return;
  if (!Packet->HasStreamingStream()) {
    PostPacketToClients(*Packet, [CID](TXMLClient& C) { return CID == 0 || C.ID() == CID; });
    return;
  }
  // Streaming data cannot be posted. The list is copied under the server lock and the sends happen outside
  // it, each bounded by its connection's send limit.
  for (auto& C : Clients()) {
    if (CID != 0 && C->ID() != CID) continue;
    auto X = std::dynamic_pointer_cast<TXMLClient>(C);
    if (X && X->Connected()) X->SendPacketRef(*Packet);
  }
}
