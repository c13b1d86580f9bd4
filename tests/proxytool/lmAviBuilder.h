// Small AVI files built byte by byte, so that tests can place every chunk where a case needs it and know
// where each frame's data lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TAviSpec {
  uint32_t TotalFrames = 3;  // avih.dwTotalFrames and the number of video chunks written
  int32_t Width = 320, Height = 240;
  bool WithVideo = true;
  bool WithAudio = true;
  uint16_t Channels = 2;
  bool AudioFirst = false;  // the audio stream list comes before the video one
  bool Idx1 = true;
  bool AbsoluteIdx1 = false;  // idx1 offsets are file offsets instead of counting from "movi"
  bool OpenDML = false;       // a super index in the video stream list and an ix00 chunk instead of idx1
  bool Dmlh = true;           // with OpenDML: an odml list whose dmlh says TotalFrames + 7
  uint32_t VprpFields = 0;    // 0: no vprp chunk
  bool Movi = true;
  std::string Form = "AVI ";
  uint32_t AudioChunkBytes = 0;  // 0: audio chunk I holds 8 + 4 I bytes
};

struct TAviFile {
  std::string Bytes;
  std::vector<uint64_t> VideoPos, AudioPos;  // file offsets of the chunks' data
  std::vector<uint32_t> VideoLen, AudioLen;
};

class TAviBuilder {
 public:
  static std::string U32(uint32_t V) { return std::string(reinterpret_cast<const char*>(&V), 4); }
  static std::string U16(uint16_t V) { return std::string(reinterpret_cast<const char*>(&V), 2); }
  static std::string U64(uint64_t V) { return std::string(reinterpret_cast<const char*>(&V), 8); }
  static std::string Chunk(const std::string& FourCC, const std::string& Data) {
    return FourCC + U32(static_cast<uint32_t>(Data.size())) + Data +
           (Data.size() % 2 ? std::string(1, '\0') : "");
  }
  static std::string List(const std::string& Type, const std::string& Content) {
    return "LIST" + U32(static_cast<uint32_t>(Content.size() + 4)) + Type + Content;
  }

  static TAviFile Build(const TAviSpec& Spec) {
    // The super index names the ix00 chunk's offset, which depends on the header's size: built twice.
    TAviFile File = BuildOnce(Spec, 0);
    if (Spec.OpenDML) File = BuildOnce(Spec, File.Bytes.size() - IxChunk(Spec, File, 0).size());
    return File;
  }

 private:
  static std::string StreamHeader(const char* Type, uint32_t Scale, uint32_t Rate, uint32_t SampleSize) {
    std::string H = std::string(Type) + std::string(4, '\0') + U32(0) + U16(0) + U16(0) + U32(0) +
                    U32(Scale) + U32(Rate) + U32(0) + U32(0) + U32(0) + U32(0) + U32(SampleSize);
    return H + std::string(8, '\0');
  }

  static std::string VideoList(const TAviSpec& Spec, uint64_t IxOffset, uint32_t IxSize) {
    std::string Bmi = U32(40) + U32(static_cast<uint32_t>(Spec.Width)) +
                      U32(static_cast<uint32_t>(Spec.Height)) + U16(1) + U16(24) + "MJPG" + U32(0) + U32(0) +
                      U32(0) + U32(0) + U32(0);
    std::string Content = Chunk("strh", StreamHeader("vids", 1, 25, 0)) + Chunk("strf", Bmi);
    if (Spec.VprpFields != 0) {
      std::string Vprp;
      for (int I = 0; I < 8; ++I) Vprp += U32(I == 6 ? Spec.Width : I == 7 ? Spec.Height : 0);
      Vprp += U32(Spec.VprpFields);
      Content += Chunk("vprp", Vprp);
    }
    if (Spec.OpenDML) {
      std::string Indx = U16(4) + std::string(1, '\0') + std::string(1, '\0') + U32(1) + "00dc" + U32(0) +
                         U32(0) + U32(0) + U64(IxOffset) + U32(IxSize) + U32(Spec.TotalFrames);
      Content += Chunk("indx", Indx);
    }
    return List("strl", Content);
  }

  static std::string AudioList(const TAviSpec& Spec) {
    std::string Wfe = U16(1) + U16(Spec.Channels) + U32(48000) + U32(48000 * 2 * Spec.Channels) +
                      U16(static_cast<uint16_t>(2 * Spec.Channels)) + U16(16) + U16(0);
    return List("strl",
                Chunk("strh", StreamHeader("auds", 1, 48000, 2 * Spec.Channels)) + Chunk("strf", Wfe));
  }

  static std::string IxChunk(const TAviSpec& Spec, const TAviFile& File, uint64_t Base) {
    std::string Data = U16(2) + std::string(1, '\0') + std::string(1, '\1') + U32(Spec.TotalFrames) + "00dc" +
                       U64(Base) + U32(0);
    for (size_t I = 0; I < File.VideoPos.size(); ++I)  // every second frame is not a key frame
      Data += U32(static_cast<uint32_t>(File.VideoPos[I] - Base)) +
              U32(File.VideoLen[I] | (I % 2 ? 0x80000000u : 0));
    return Chunk("ix00", Data);
  }

  static TAviFile BuildOnce(const TAviSpec& Spec, uint64_t IxOffset) {
    TAviFile File;
    const uint32_t Streams = (Spec.WithVideo ? 1 : 0) + (Spec.WithAudio ? 1 : 0);
    std::string Avih = U32(40000) + U32(0) + U32(0) + U32(0x10) + U32(Spec.TotalFrames) + U32(0) +
                       U32(Streams) + U32(0) + U32(static_cast<uint32_t>(Spec.Width)) +
                       U32(static_cast<uint32_t>(Spec.Height)) + std::string(16, '\0');
    const uint32_t IxSize = 32 + 8 * Spec.TotalFrames;  // the ix00 chunk with its header
    std::string Lists;
    if (Spec.AudioFirst && Spec.WithAudio) Lists += AudioList(Spec);
    if (Spec.WithVideo) Lists += VideoList(Spec, IxOffset, IxSize);
    if (!Spec.AudioFirst && Spec.WithAudio) Lists += AudioList(Spec);
    if (Spec.OpenDML && Spec.Dmlh)
      Lists += List("odml", Chunk("dmlh", U32(Spec.TotalFrames + 7) + std::string(244, '\0')));
    const std::string Hdrl = List("hdrl", Chunk("avih", Avih) + Lists);

    const uint64_t MoviStart = 12 + Hdrl.size();  // offset of "LIST" of the movi list
    std::string Movi, Idx1;
    uint64_t Pos = MoviStart + 12;
    // Video chunks are "00dc" and audio chunks "01wb" whatever the header order: video streams count first.
    for (uint32_t I = 0; I < Spec.TotalFrames; ++I) {
      const auto AddChunk = [&](const std::string& Id, const std::string& Data, bool Video) {
        const uint32_t Offset = static_cast<uint32_t>(Spec.AbsoluteIdx1 ? Pos : Pos - (MoviStart + 8));
        Idx1 +=
            Id + U32(Video && I % 2 == 0 ? 0x10 : 0) + U32(Offset) + U32(static_cast<uint32_t>(Data.size()));
        (Video ? File.VideoPos : File.AudioPos).push_back(Pos + 8);
        (Video ? File.VideoLen : File.AudioLen).push_back(static_cast<uint32_t>(Data.size()));
        const std::string C = Chunk(Id, Data);
        Movi += C;
        Pos += C.size();
      };
      if (Spec.WithVideo) AddChunk("00dc", "\xFF\xD8 frame " + std::to_string(I), true);
      if (Spec.WithAudio)
        AddChunk(
            Spec.WithVideo ? "01wb" : "00wb",
            std::string(Spec.AudioChunkBytes != 0 ? Spec.AudioChunkBytes : 8 + 4 * I, static_cast<char>(I)),
            false);
    }
    std::string Body = Hdrl;
    if (Spec.Movi) Body += List("movi", Movi);
    if (Spec.OpenDML)
      Body += IxChunk(Spec, File, MoviStart);
    else if (Spec.Idx1)
      Body += Chunk("idx1", Idx1);
    File.Bytes = "RIFF" + U32(static_cast<uint32_t>(Body.size() + 4)) + Spec.Form + Body;
    return File;
  }
};
