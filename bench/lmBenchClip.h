// The upload benchmarks' clip: pseudo-random bytes of any size, made as they are read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qnStreams.h"
#include "qnXMLClientServer.h"

// Size bytes of a fixed pseudo-random 1 MiB pattern, repeated; produced as it is read, never held whole.
class TClipStream : public TStream {
 public:
  explicit TClipStream(int64_t Size) : FSize(Size), FPattern(PatternSize) {
    std::mt19937_64 Gen(20261213);
    for (size_t I = 0; I < FPattern.size(); I += 8) {
      const uint64_t V = Gen();
      std::memcpy(FPattern.data() + I, &V, 8);
    }
  }
  int64_t Read(void* Buffer, int64_t Count) override {
    int64_t Done = 0;
    auto* Out = static_cast<char*>(Buffer);
    while (Done < Count && FPos < FSize) {
      const int64_t Offset = FPos % PatternSize;
      const int64_t N = std::min({Count - Done, PatternSize - Offset, FSize - FPos});
      std::memcpy(Out + Done, FPattern.data() + Offset, static_cast<size_t>(N));
      Done += N;
      FPos += N;
    }
    return Done;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t Base = Origin == soBeginning ? 0 : (Origin == soCurrent ? FPos : FSize);
    if (Base + Offset < 0 || Base + Offset > FSize) return -1;
    FPos = Base + Offset;
    return FPos;
  }
  int64_t Size() override { return FSize; }

 private:
  static constexpr int64_t PatternSize = 1 << 20;
  int64_t FSize;
  std::vector<char> FPattern;
  int64_t FPos = 0;
};

// The "rxclip" upload of Size bytes of TClipStream under GUID (without braces), as an incoder sends it.
inline std::unique_ptr<TXMLPacket> NewBenchClipPacket(const std::string& GUID, const std::string& FileName,
                                                      int64_t Size) {
  auto Clip = TXMLClient::CreatePacket("rxclip");
  Clip->Data().WriteElement("clipguid", "{" + GUID + "}");
  Clip->Data().WriteElement("filename", FileName);
  Clip->Data().WriteElement("ext", "mxf");
  Clip->Data().WriteElement("filesize", Size);
  Clip->Data().WriteElement("duration", 90000);
  Clip->Data().WriteElement("framerate", 25);
  Clip->Data().WriteElement("framediv", 1);
  Clip->AddStreamingStream(std::make_unique<TClipStream>(Size));
  return Clip;
}
