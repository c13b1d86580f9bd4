// Arbitrary bytes into the receive path of a packet connection: the framer, the packet it builds (XML header,
// attached streams, streaming sizes) and the handler's consumption of streaming data. The first input byte
// chooses the receive chunk size and whether the small pre-login size cap applies.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "qnXMLClientServer.h"

namespace {

// What a handler does with a received packet: read its header fields and streams, copy it, and send it on.
void Handle(TXMLPacket& Packet) {
  TXMLUnicode& Doc = Packet.Data();
  Doc.SetRoot();
  (void)Doc.GetAttrib("type").AsString("");
  (void)Doc.TextByName("guid").AsString("");
  for (int I = 0; I < Packet.StreamCount(); ++I) {
    TStream* S = Packet.GetStream(I);
    if (S == nullptr) __builtin_trap();
    char Byte;
    S->SetPosition(0);
    S->Read(&Byte, 1);
  }
  TXMLPacket Copy;
  Copy.Assign(Packet);
  if (Copy.PacketType() != Packet.PacketType() || Copy.StreamCount() != Packet.StreamCount())
    __builtin_trap();

  // A packet without streaming streams, sent again, frames again.
  if (!Packet.HasStreamingStream() && !Doc.AttribExists("sc") && Packet.StreamingStreamCount() == 0) {
    TMemoryStream Wire;
    if (Copy.SaveToStream(Wire)) {
      TPacketFramer Again(INT32_MAX);
      Again.Append(Wire.Memory(), static_cast<size_t>(Wire.Size()));
      std::unique_ptr<TXMLPacket> Back;
      std::string Error;
      if (Again.Next(Back, Error) != TPacketFramer::frPacket) __builtin_trap();
      if (Back->StreamCount() != Packet.StreamCount()) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const size_t Chunk = 1 + (Data[0] & 0x3F) * 7;
  TPacketFramer Framer((Data[0] & 0x40) ? 64 * 1024 : DefaultMaxPacketSize);
  ++Data;
  --Size;

  int64_t StreamingLeft = 0;  // streaming data the current handler still has to read
  while (Size > 0) {
    size_t Part = Size < Chunk ? Size : Chunk;
    Framer.Append(Data, Part);
    Data += Part;
    Size -= Part;
    for (;;) {
      if (StreamingLeft > 0) {
        // The handler reads the streaming data straight from the connection, buffered bytes first.
        char Sink[4096];
        while (StreamingLeft > 0 && Framer.Buffered() > 0) {
          size_t Want = static_cast<size_t>(std::min<int64_t>(StreamingLeft, sizeof(Sink)));
          StreamingLeft -= static_cast<int64_t>(Framer.Take(Sink, Want));
        }
        if (StreamingLeft > 0) break;  // waits for more bytes from the peer
      }
      std::unique_ptr<TXMLPacket> Packet;
      std::string Error;
      auto Result = Framer.Next(Packet, Error);
      if (Result == TPacketFramer::frError) {
        if (Error.empty()) __builtin_trap();
        return 0;  // the connection is closed
      }
      if (Result == TPacketFramer::frNeedMore) break;
      Handle(*Packet);
      for (int64_t M : Packet->StreamingSizes())
        StreamingLeft = M > INT64_MAX - StreamingLeft ? INT64_MAX : StreamingLeft + M;
    }
  }
  return 0;
}
