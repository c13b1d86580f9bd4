/*
 * Reads an AVI file through a mapping, or through buffered reads on network file systems, and
 * builds per-stream chunk indexes. Parse walks the top-level chunks: the header list goes through
 * ParseHeaderList to ParseStreamList, which creates the streams and keeps their "indx" chunks, and
 * to ParseExtendedHeaderList; the "movi" list sets FMoviPos; "idx1" is indexed at once.
 * BuildIdx1Index needs the streams and FMoviPos, so it works only when the header list and "movi"
 * come before "idx1". After the walk, ReadOpenDMLIndexes replaces idx1 data when any "indx" was
 * seen, and then each stream's Finish runs. Both index builders draw on FIndexBudget. Streams
 * later fetch frames through the parser's map.
 */
#include "lmRiffParser.h"

#include <sys/vfs.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "qnBufferedFile.h"
#include "qnMappedFile.h"

namespace {

// Bit 31 of TIndex::Size marks a key frame; OpenDML standard index entries use the same bit with
// the opposite meaning.
constexpr uint32_t KeyFrameBit = 0x80000000u;
constexpr uint32_t AviIndexKeyFrame = 0x10;  // AVIIF_KEYFRAME of an idx1 entry

// memcpy reads values that may be unaligned; the header asserts that the host is little-endian,
// which matches the file.
uint16_t U16(const uint8_t* P) {
  uint16_t V;
  std::memcpy(&V, P, sizeof(V));
  return V;
}
uint32_t U32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, sizeof(V));
  return V;
}
uint64_t U64(const uint8_t* P) {
  uint64_t V;
  std::memcpy(&V, P, sizeof(V));
  return V;
}
bool IsFourCC(const uint8_t* P, const char* Tag) { return std::memcmp(P, Tag, 4) == 0; }
// RIFF chunks other than lists are padded to an even length.
uint64_t Even(uint64_t Size) { return Size + (Size & 1); }

// A short format block leaves the remaining fields zero. For example, a 16-byte WAVEFORMAT copied
// into the 18-byte TWaveFormatEx leaves cbSize at 0.
template <typename T>
T CopyPadded(const std::vector<uint8_t>& Bytes) {
  T Value{};
  std::memcpy(&Value, Bytes.data(), std::min(Bytes.size(), sizeof(T)));
  return Value;
}

}  // namespace

// --- Streams

bool TRIFFStream::Interlaced() const { return FParser->Interlaced(); }

bool TRIFFStream::GetFrameSize(uint64_t Index, uint32_t& FrameSize) const {
  // TotalFrames can be larger than IndexLength, so both bounds are checked.
  if (Index >= TotalFrames() || !HasIndex() || Index >= FIndexLength) return false;
  FrameSize = Entry(Index).Length();
  return true;
}

bool TRIFFStream::GetFramePtr(uint64_t Index, const uint8_t*& Data, bool& IsKeyFrame, uint32_t& FrameSize) {
  Data = nullptr;
  if (Index >= TotalFrames() || !HasIndex() || Index >= FIndexLength || FParser->Map() == nullptr)
    return false;
  const TIndex Frame = Entry(Index);
  FrameSize = Frame.Length();
  IsKeyFrame = Frame.IsKeyFrame();
  // A dropped frame has length 0: the call succeeds with Data null and does not touch the map.
  if (FrameSize == 0) return true;
  IMappedFile& Map = *FParser->Map();
  // A view of three frames usually serves the next two requests of a player without remapping.
  if (!FParser->UseFileIO()) Data = Map.GetView(Frame.Position, 3ull * FrameSize);
  // This is the fallback when the larger view is refused, for example near the end of the file,
  // and it is the only path in file-I/O mode.
  if (Data == nullptr) Data = Map.GetView(Frame.Position, FrameSize);
  return Data != nullptr;
}

uint64_t TRIFFStream::GetKeyFrame(uint64_t Position, bool Forward) const {
  const uint64_t Frames = std::min<uint64_t>(TotalFrames(), FIndexLength);
  // Frame 0 and frames that are already key frames are returned as they are.
  if (Position >= Frames || !HasIndex() || Position == 0 || Entry(Position).IsKeyFrame()) return Position;
  // Entries past the filled ones are empty, never key frames: the search stays among the filled ones, so a
  // frame count of billions announced by a damaged header costs nothing.
  const uint64_t Filled = std::min<uint64_t>(Frames, Indices.size());
  if (Forward) {
    for (uint64_t I = Position + 1; I < Filled; ++I)
      if (Indices[I].IsKeyFrame()) return I;
  } else {
    // The "I-- > 0" form checks Position-1 down to 0. For example, Position 10 with a key frame at
    // 7 gives 7.
    for (uint64_t I = std::min(Position, Filled); I-- > 0;)
      if (Indices[I].IsKeyFrame()) return I;
  }
  return Position;
}

TBitmapInfoHeader TVideoStream::BitmapInfo() const { return CopyPadded<TBitmapInfoHeader>(FBmi); }

uint32_t TVideoStream::TotalFrames() const { return FParser->AVIHeader().dwTotalFrames; }

void TVideoStream::Finish() {
  if (Hdr.dwScale == 0 || Hdr.dwRate == 0) return;  // a damaged header gives no rate rather than infinity
  // For example, a rate of 30000 over a scale of 1001 gives 29.97 frames per second and a
  // half-frame time of about 0.01668 s.
  FFramesPerSec = static_cast<float>(Hdr.dwRate) / static_cast<float>(Hdr.dwScale);
  FHalfFrameTime = 0.5f / FFramesPerSec;
}

TWaveFormatEx TAudioStream::WaveFormatEx() const { return CopyPadded<TWaveFormatEx>(Wfe); }

uint64_t TAudioStream::GetAudioFrameIndex(int64_t Position, uint32_t Rate, uint64_t& SampleOffset) const {
  SampleOffset = 0;
  const uint64_t Frame = Position < 0 ? 0 : static_cast<uint64_t>(Position);
  // The fallback guess assumes evenly spaced audio chunks, each covering FInterleavePos video
  // frames.
  const uint64_t Fallback = Frame / std::max<uint32_t>(FInterleavePos, 1);
  const TWaveFormatEx Format = WaveFormatEx();
  const uint64_t BytesPerSample = (Format.wBitsPerSample + 7u) / 8u;
  Rate &= 0x7FFFFFFFu;
  // Rates is indexed by Rate, so the TFrameRateMode values from 0 to fr60 must follow the order of
  // that array.
  if (FValidIndexCount == 0 || BytesPerSample == 0 || Format.nChannels == 0 || Rate > fr60) return Fallback;

  // Samples before the frame; the 1001-divided rates follow the 48 kHz five-frame cadence.
  static const uint64_t T29[5] = {0, 1602, 3203, 4805, 6406};
  // In 48 kHz samples, five frames take 48000*5005/30000 = 8008 samples at 29.97 and 4004 at
  // 59.94; the tables give the offsets inside each group. For example, frame 7 at 29.97 gives 8008
  // + 3203 = 11211.
  static const uint64_t T59[5] = {0, 801, 1602, 2403, 3204};
  static const double Rates[8] = {24000.0 / 1001.0, 24, 25, 30000.0 / 1001.0, 30, 50, 60000.0 / 1001.0, 60};
  const uint64_t SamplesPerSec = Format.nSamplesPerSec;
  uint64_t Samples;
  if (Rate == fr2997)
    Samples = Frame / 5 * (SamplesPerSec * 5005 / 30000) + T29[Frame % 5];
  else if (Rate == fr5994)
    Samples = Frame / 5 * (SamplesPerSec * 5005 / 60000) + T59[Frame % 5];
  else
    Samples = Frame * static_cast<uint64_t>(std::nearbyint(SamplesPerSec / Rates[Rate]));
  // This is the byte position within the stream's concatenated audio data. For 16-bit stereo at 25
  // fps, frame 1 gives 1920*2*2 = 7680.
  const uint64_t Byte = Samples * BytesPerSample * Format.nChannels;

  const uint64_t Last = FValidIndexCount - 1;
  // The search starts at the fallback guess, walks back while Byte lies before the chunk, then
  // forward while it lies past the chunk's end.
  uint64_t I = std::min<uint64_t>(Fallback, Last);
  while (I > 0 && Byte < Indices[I].ByteOffset) --I;
  while (I < Last && Byte > Indices[I].ByteOffset + Indices[I].Length()) ++I;
  const TIndex& Chunk = Indices[I];
  // When the walk ends on a chunk that does not contain Byte, the even-spacing guess is used
  // instead.
  if (Byte < Chunk.ByteOffset || Byte > Chunk.ByteOffset + Chunk.Length()) return Fallback;
  // For example, Byte 10000 in a chunk starting at byte 7680, with 2 bytes and 2 channels, gives
  // sample 580.
  SampleOffset = (Byte - Chunk.ByteOffset) / BytesPerSample / Format.nChannels;
  return I;
}

// --- Parser

bool TRiffParser::IsNetworkPath(const std::string& Path) {
  // These are compared with the f_type values that statfs reports for the listed file systems.
  constexpr long NfsMagic = 0x6969, SmbMagic = 0x517B, FuseMagic = 0x65735546;
  constexpr unsigned long CifsMagic = 0xFF534D42ul, Smb2Magic = 0xFE534D42ul;
  struct statfs Info {};
  std::filesystem::path Probe(Path);
  // The loop climbs to parent directories until statfs succeeds, so a path that does not exist yet
  // is judged by its nearest existing ancestor; it gives false once there is no parent left.
  while (::statfs(Probe.c_str(), &Info) != 0) {
    if (!Probe.has_parent_path() || Probe.parent_path() == Probe) return false;
    Probe = Probe.parent_path();
  }
  const auto Type = static_cast<unsigned long>(Info.f_type);
  return Type == NfsMagic || Type == SmbMagic || Type == FuseMagic || Type == CifsMagic || Type == Smb2Magic;
}

std::string TRiffParser::LastError() {
  std::string Message;
  // Swapping hands the message to the caller and leaves FLastError empty.
  Message.swap(FLastError);
  return Message;
}

void TRiffParser::Close() {
  if (FMap) FMap->Close();
  // Streams keep raw pointers into the parser and read frames through FMap, so both are dropped
  // together.
  FMap.reset();
  FVideoStreams.clear();
  FAudioStreams.clear();
  FAVIHeader = {};
  FAVIHeaderEx = {};
  FVideoPropHdr = {};
  FRiffSize = 0;
  FMoviPos = 0;
  FHasSuperIndex = false;
  FHasVideoPropHeader = false;
  FUseFileIO = false;
  FIndexBudget = 0;
}

bool TRiffParser::OpenRead(const std::string& FileName) {
  Close();
  bool Opened = false;
  try {
    std::error_code Error;
    const std::filesystem::path Full = std::filesystem::absolute(FileName, Error);
    // When the absolute form cannot be made, the name is used as given.
    const std::string Name = Error ? FileName : Full.string();
    FUseFileIO = FForceFileIO || IsNetworkPath(Name);
    if (FUseFileIO)
      FMap = std::make_shared<TBufferedFile>();
    else
      FMap = std::make_shared<TMappedFile>();
    if (!FMap->OpenRead(Name)) {
      FLastError = FMap->LastError();
    } else {
      Opened = Parse();
    }
  } catch (const std::exception& E) {
    FLastError = E.what();
    Opened = false;
  }
  // A failed open never leaves partly built streams or a map behind.
  if (!Opened) Close();
  return Opened;
}

bool TRiffParser::Parse() {
  const uint64_t FileSize = FMap->Size();
  // Every chunk takes at least 8 bytes, so FileSize/8 caps the index entries across all streams.
  FIndexBudget = FileSize / 8;
  const uint8_t* Head = Read(0, 16);
  if (Head == nullptr || !IsFourCC(Head, "RIFF") || !IsFourCC(Head + 8, "AVI ")) return false;
  // FRiffSize bounds the walk over top-level chunks; the walk also stops at the first chunk header
  // that cannot be read.
  FRiffSize = uint64_t{U32(Head + 4)} + 12;

  uint64_t Pos = 12;
  while (Pos < FRiffSize) {
    // Only 8 bytes are asked for when fewer than 12 remain, so a last small chunk can still be
    // stepped over.
    const uint8_t* Chunk = Read(Pos, 12 <= FileSize - Pos ? 12 : 8);
    if (Chunk == nullptr) break;
    const uint64_t Size = U32(Chunk + 4);
    if (IsFourCC(Chunk, "LIST")) {
      if (Size >= 4 && Pos + 12 <= FileSize && IsFourCC(Chunk + 8, "movi")) {
        // Pos+8 is the "movi" type and Pos+12 the first chunk inside it. idx1 offsets count from
        // the type, and a chunk's data starts 8 bytes past its header, so FMoviPos + offset is a
        // data position. For example, a list at 2048 gives 2064, and relative offset 4 gives data
        // at 2068.
        FMoviPos = Pos + 16;
      } else if (const uint8_t* ListHead = Read(Pos, 16);
                 ListHead != nullptr && IsFourCC(ListHead + 12, "avih")) {
        // Only the header list is read whole; other lists (INFO, rec ...) can be large and are skipped.
        const uint8_t* List = Read(Pos, Size + 8);
        if (List == nullptr) {
          FLastError = "List at offset " + std::to_string(Pos) + " runs past the end of the file";
          break;
        }
        ParseHeaderList(List, Size + 8);
      }
      // List sizes are added without padding here; other chunks are padded to an even size.
      Pos += Size + 8;
    } else {
      // idx1 is skipped once an "indx" has been seen, which relies on the header list having been
      // parsed before this chunk.
      if (IsFourCC(Chunk, "idx1") && !FHasSuperIndex) {
        if (!RangeInsideFile(Pos + 8, Size, FileSize)) {
          FLastError = "Index at offset " + std::to_string(Pos) + " runs past the end of the file";
          break;
        }
        BuildIdx1Index(Pos + 8, Size);
      }
      Pos += Even(Size) + 8;
    }
  }

  // Without a "movi" list no frame positions can be resolved, so the open fails.
  if (FMoviPos == 0) {
    FLastError = "Unable to find valid \"movi\" entry";
    return false;
  }
  if (FHasSuperIndex) {
    if (!ReadOpenDMLIndexes()) return false;
  } else {
    // Without OpenDML, the frame count comes from the main header.
    FAVIHeaderEx.dwTotalFrames = FAVIHeader.dwTotalFrames;
  }
  // Finish runs only after every index is built.
  for (auto& Stream : FVideoStreams) static_cast<TRIFFStream&>(*Stream).Finish();
  for (auto& Stream : FAudioStreams) static_cast<TRIFFStream&>(*Stream).Finish();
  return true;
}

void TRiffParser::ParseHeaderList(const uint8_t* List, uint64_t ListSize) {
  // Only the list that opens with the main header is the header list.
  if (ListSize < 20 || !IsFourCC(List + 12, "avih")) return;
  const uint64_t AvihSize = U32(List + 16);
  // The main header must hold at least the 56 bytes copied and must fit inside the list.
  if (AvihSize < sizeof(TMainAVIHeader) || AvihSize > ListSize - 20) return;
  std::memcpy(&FAVIHeader, List + 20, sizeof(TMainAVIHeader));
  uint64_t Pos = 20 + Even(AvihSize);
  // Stream lists are looked for only when a LIST directly follows the main header.
  if (Pos > ListSize || ListSize - Pos < 12 || !IsFourCC(List + Pos, "LIST")) return;
  while (ListSize - Pos >= 8) {
    const uint64_t Size = U32(List + Pos + 4);
    // A zero or overrunning size ends the walk, so a damaged chunk cannot make it loop or read
    // past the list.
    if (Size == 0 || Size > ListSize - Pos - 8) break;
    const bool IsList = IsFourCC(List + Pos, "LIST") && Size >= 4;
    if (IsList && IsFourCC(List + Pos + 8, "strl")) ParseStreamList(List + Pos, Size + 8);
    if (IsList && IsFourCC(List + Pos + 8, "odml")) ParseExtendedHeaderList(List + Pos, Size + 8);
    Pos += (IsList ? Size : Even(Size)) + 8;
    if (Pos > ListSize) break;
  }
}

void TRiffParser::ParseStreamList(const uint8_t* List, uint64_t ListSize) {
  uint64_t Pos = 12;
  // "strh" must come first and "strf" second; otherwise the stream is ignored.
  if (ListSize - Pos < 8 || !IsFourCC(List + Pos, "strh")) return;
  const uint64_t HeaderSize = U32(List + Pos + 4);
  if (HeaderSize > ListSize - Pos - 8) return;
  TAVIStreamHeader Header{};
  // A short stream header is zero-filled and a longer one is cut to the struct size.
  std::memcpy(&Header, List + Pos + 8, std::min<uint64_t>(HeaderSize, sizeof(Header)));
  Pos += Even(HeaderSize) + 8;
  if (Pos > ListSize || ListSize - Pos < 8 || !IsFourCC(List + Pos, "strf")) return;
  const uint64_t FormatSize = U32(List + Pos + 4);
  if (FormatSize > ListSize - Pos - 8) return;
  std::vector<uint8_t> Format(List + Pos + 8, List + Pos + 8 + FormatSize);
  Pos += Even(FormatSize) + 8;

  TRIFFStream* Stream = nullptr;
  // Streams other than "vids" and "auds" are not kept, but their lists are still scanned; an
  // "indx" there sets FHasSuperIndex with nowhere to store it.
  const bool IsVideo = IsFourCC(reinterpret_cast<const uint8_t*>(&Header.fccType), "vids");
  if (IsVideo) {
    FVideoStreams.push_back(std::make_unique<TVideoStream>(*this, Header, std::move(Format)));
    Stream = FVideoStreams.back().get();
  } else if (IsFourCC(reinterpret_cast<const uint8_t*>(&Header.fccType), "auds")) {
    FAudioStreams.push_back(std::make_unique<TAudioStream>(*this, Header, std::move(Format)));
    Stream = FAudioStreams.back().get();
  }

  while (Pos <= ListSize && ListSize - Pos >= 8) {
    const uint64_t Size = U32(List + Pos + 4);
    if (Size == 0 || Size > ListSize - Pos - 8) break;
    // Only the first video stream's "vprp" is kept.
    if (IsFourCC(List + Pos, "vprp") && IsVideo && !FHasVideoPropHeader && Size >= sizeof(TVideoPropHeader)) {
      std::memcpy(&FVideoPropHdr, List + Pos + 8, sizeof(TVideoPropHeader));
      FHasVideoPropHeader = true;
    } else if (IsFourCC(List + Pos, "indx")) {
      // A single "indx" in any stream switches the whole file from idx1 to OpenDML indexes.
      FHasSuperIndex = true;
      if (Stream != nullptr) ReadSuperIndexChunk(Stream, List + Pos, Size + 8);
    }
    Pos += Even(Size) + 8;
  }
}

// Chunk includes its 8-byte header: the 16-bit entry size in longs is at offset 8, the index type
// at 11, the entry count at 12, and the entries start at 32. For example, ChunkSize 288 allows at
// most 16 super index entries of 16 bytes.
void TRiffParser::ReadSuperIndexChunk(TRIFFStream* Stream, const uint8_t* Chunk, uint64_t ChunkSize) {
  if (ChunkSize < 32) {
    FLastError = "Invalid OpenDML super index value";
    return;
  }
  const uint8_t Type = Chunk[11];
  const uint64_t Entries = U32(Chunk + 12);
  if (Type == 0) {  // an index of indexes
    if (U16(Chunk + 8) != 4 || Entries > (ChunkSize - 32) / 16) {
      FLastError = "Invalid OpenDML super index value";
      return;
    }
    // Only the header and the counted entries are kept, so ReadOpenDMLIndexes can trust the count.
    Stream->SuperIndices.assign(Chunk, Chunk + 32 + 16 * Entries);
  } else if (Type == 1) {  // an index of chunks, kept in the stream list itself
    if (Entries > (ChunkSize - 32) / 8) {
      FLastError = "Invalid OpenDML super index value";
      return;
    }
    Stream->SuperIndices.assign(Chunk, Chunk + 32 + 8 * Entries);
  } else {
    FLastError = "Unknown OpenDML index list";
  }
}

void TRiffParser::ParseExtendedHeaderList(const uint8_t* List, uint64_t ListSize) {
  uint64_t Pos = 12;
  while (Pos <= ListSize && ListSize - Pos >= 8) {
    const uint64_t Size = U32(List + Pos + 4);
    if (Size > ListSize - Pos - 8) break;
    // The "dmlh" frame count becomes TotalFrames and later sets the minimum IndexLength of OpenDML
    // streams.
    if (IsFourCC(List + Pos, "dmlh") && Size >= 4) FAVIHeaderEx.dwTotalFrames = U32(List + Pos + 8);
    if (IsFourCC(List + Pos, "vprp") && Size >= sizeof(TVideoPropHeader)) {
      std::memcpy(&FVideoPropHdr, List + Pos + 8, sizeof(TVideoPropHeader));
      FHasVideoPropHeader = true;
    }
    Pos += Even(Size) + 8;
  }
}

void TRiffParser::BuildIdx1Index(uint64_t DataPosition, uint64_t DataSize) {
  // Each idx1 entry is 16 bytes: chunk id, flags, offset and length; trailing bytes that do not
  // fill an entry are ignored.
  const uint64_t Count = DataSize / 16;
  if (Count == 0) return;
  const uint8_t* Data = Read(DataPosition, Count * 16);
  if (Data == nullptr) return;
  // Offsets count from the "movi" list type unless the first one already points at or past the first chunk
  // inside the list, in which case the writer stored file offsets.
  const bool Absolute = static_cast<int64_t>(U32(Data + 8)) >= static_cast<int64_t>(FMoviPos) - 4;

  std::vector<TRIFFStream*> Streams;
  for (auto& Stream : FVideoStreams) Streams.push_back(Stream.get());
  for (auto& Stream : FAudioStreams) Streams.push_back(Stream.get());
  const uint64_t Wanted = FAVIHeader.dwTotalFrames;
  // Chunk names carry two decimal digits, so streams from 100 on cannot be named.
  for (size_t Number = 0; Number < Streams.size() && Number < 100; ++Number) {
    // Number counts video streams first and audio streams after; stream 3 matches ids that begin
    // with "03".
    const uint8_t D0 = static_cast<uint8_t>('0' + Number / 10), D1 = static_cast<uint8_t>('0' + Number % 10);
    auto Belongs = [&](uint64_t Entry) { return Data[Entry * 16] == D0 && Data[Entry * 16 + 1] == D1; };
    uint64_t First = 0;
    while (First < Count && !Belongs(First)) ++First;
    // The loop stops at the first stream that has no entries, so later streams get no idx1 index.
    if (First == Count) break;

    TRIFFStream& Stream = *Streams[Number];
    const bool IsAudio = Number >= FVideoStreams.size();
    Stream.Indices.clear();
    uint64_t ByteOffset = 0;
    // Every stream, audio included, takes at most the main header's frame count, and all streams
    // draw on the shared budget.
    for (uint64_t Entry = First; Entry < Count && Stream.Indices.size() < Wanted && FIndexBudget > 0;
         ++Entry) {
      if (!Belongs(Entry)) continue;
      const uint8_t* E = Data + Entry * 16;
      const uint32_t Flags = U32(E + 4), Offset = U32(E + 8), Length = U32(E + 12) & ~KeyFrameBit;
      TIndex Index;
      Index.Position = Absolute ? uint64_t{Offset} + 8 : FMoviPos + Offset;
      // An empty entry is never marked as a key frame.
      Index.Size = Length | (Length != 0 && (Flags & AviIndexKeyFrame) ? KeyFrameBit : 0);
      // For audio, this is a running sum of lengths: chunks of 7680 and 7680 bytes get offsets 0
      // and 7680.
      Index.ByteOffset = IsAudio ? ByteOffset : 0;
      ByteOffset += Length;
      Stream.Indices.push_back(Index);
      --FIndexBudget;
    }
    const auto Taken = static_cast<uint32_t>(Stream.Indices.size());
    Stream.FValidIndexCount = Taken;
    // Entries past the filled ones read as empty, dropped frames up to the announced count.
    Stream.FIndexLength = Wanted;
    if (IsAudio) {
      auto& Audio = static_cast<TAudioStream&>(Stream);
      Audio.FTotalFrames = Taken;
      // This is the number of video frames per audio chunk. For example, 250 frames and 50 chunks
      // give 5, which GetAudioFrameIndex uses for its guess.
      Audio.FInterleavePos = Taken == 0 ? 1 : std::max<uint32_t>(1, static_cast<uint32_t>(Wanted / Taken));
    }
  }
}

bool TRiffParser::AppendStandardIndex(TRIFFStream& Stream, const uint8_t* Chunk, uint64_t ChunkSize) {
  // A standard index has 8-byte entries from offset 32 and a 64-bit base offset at 20; the count
  // check keeps every entry inside the chunk.
  if (ChunkSize < 32 || uint64_t{U32(Chunk + 12)} > (ChunkSize - 32) / 8) {
    FLastError = "Damaged OpenDML standard index";
    return false;
  }
  const uint64_t Entries = U32(Chunk + 12);
  // The budget is shared by all streams and all their index chunks, so a count is refused before
  // anything is allocated.
  if (Entries > FIndexBudget) {
    FLastError = "The OpenDML index names more chunks than the file can hold";
    return false;
  }
  FIndexBudget -= Entries;
  const uint64_t Base = U64(Chunk + 20);
  uint64_t ByteOffset =
      Stream.Indices.empty() ? 0 : Stream.Indices.back().ByteOffset + Stream.Indices.back().Length();
  for (uint64_t I = 0; I < Entries; ++I) {
    const uint8_t* E = Chunk + 32 + I * 8;
    const uint32_t Stored = U32(E + 4), Length = Stored & ~KeyFrameBit;
    TIndex Index;
    // Entry offsets are relative to the base and point at the chunk data.
    Index.Position = Base + U32(E);
    // The standard index marks the chunks that are not key frames.
    Index.Size = Length | ((Stored & KeyFrameBit) ? 0 : KeyFrameBit);
    Index.ByteOffset = ByteOffset;
    ByteOffset += Length;
    Stream.Indices.push_back(Index);
  }
  return true;
}

bool TRiffParser::ReadOpenDMLIndexes() {
  std::vector<TRIFFStream*> Streams;
  for (auto& Stream : FVideoStreams) Streams.push_back(Stream.get());
  for (auto& Stream : FAudioStreams) Streams.push_back(Stream.get());
  for (TRIFFStream* Stream : Streams) {
    if (Stream->SuperIndices.empty()) continue;
    // Moving the chunk out frees the stream's copy; the clear leaves the moved-from vector empty.
    const std::vector<uint8_t> Super = std::move(Stream->SuperIndices);
    Stream->SuperIndices.clear();
    Stream->Indices.clear();
    if (Super[11] == 0) {
      // The count was already checked against the chunk size in ReadSuperIndexChunk, so every
      // entry read here lies inside Super.
      const uint64_t Entries = U32(Super.data() + 12);
      for (uint64_t I = 0; I < Entries; ++I) {
        const uint8_t* E = Super.data() + 32 + I * 16;
        const uint64_t Offset = U64(E), Size = U32(E + 8);
        // A range outside the file gives null and fails the whole open.
        const uint8_t* Chunk = Read(Offset, Size);
        if (Chunk == nullptr) {
          FLastError = "OpenDML index at offset " + std::to_string(Offset) + " cannot be read";
          return false;
        }
        if (!AppendStandardIndex(*Stream, Chunk, Size)) return false;
      }
    } else if (!AppendStandardIndex(*Stream, Super.data(), Super.size())) {
      return false;
    }
    const uint64_t Taken = Stream->Indices.size();
    Stream->FValidIndexCount = static_cast<uint32_t>(std::min<uint64_t>(Taken, UINT32_MAX));
    // IndexLength is at least the "dmlh" frame count, so frames beyond the index read as dropped.
    Stream->FIndexLength = std::max<uint64_t>(Taken, FAVIHeaderEx.dwTotalFrames);
    if (auto* Audio = dynamic_cast<TAudioStream*>(Stream)) Audio->FTotalFrames = Stream->FValidIndexCount;
  }
  return true;
}
