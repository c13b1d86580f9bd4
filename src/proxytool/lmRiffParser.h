// Reader of AVI clip files (RIFF "AVI ", with the OpenDML extensions): the main header, one object per
// stream and a per-stream index of chunk positions, enough to learn a clip's frame count, frame size and
// audio channels and to find single frames.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lmVideoModes.h"
#include "qnMappedFileInterface.h"

static_assert(std::endian::native == std::endian::little, "AVI structures are copied as they are stored");

#pragma pack(push, 1)
struct TMainAVIHeader {
  uint32_t dwMicroSecPerFrame, dwMaxBytesPerSec, dwPaddingGranularity, dwFlags, dwTotalFrames,
      dwInitialFrames, dwStreams, dwSuggestedBufferSize, dwWidth, dwHeight, dwReserved[4];
};
struct TODMLAVIExtendedHeader {
  uint32_t dwTotalFrames;
};
struct TVideoPropHeader {
  uint32_t VideoFormatToken, VideoStandard, dwVerticalRefreshRate, dwHTotalInT, dwVTotalInLines,
      dwFrameAspectRatio, dwFrameWidthInPixels, dwFrameHeightInLines, nbFieldPerFrame;
};
struct TAVIStreamHeader {
  uint32_t fccType, fccHandler, dwFlags;
  uint16_t wPriority, wLanguage;
  uint32_t dwInitialFrames, dwScale, dwRate, dwStart, dwLength, dwSuggestedBufferSize, dwQuality,
      dwSampleSize;
  int16_t rcFrame[4];
};
struct TBitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth, biHeight;
  uint16_t biPlanes, biBitCount;
  uint32_t biCompression, biSizeImage;
  int32_t biXPelsPerMeter, biYPelsPerMeter;
  uint32_t biClrUsed, biClrImportant;
};
struct TWaveFormatEx {
  uint16_t wFormatTag, nChannels;
  uint32_t nSamplesPerSec, nAvgBytesPerSec;
  uint16_t nBlockAlign, wBitsPerSample, cbSize;
};
#pragma pack(pop)
static_assert(sizeof(TMainAVIHeader) == 56 && sizeof(TVideoPropHeader) == 36 &&
              sizeof(TAVIStreamHeader) == 56);
static_assert(sizeof(TBitmapInfoHeader) == 40 && sizeof(TWaveFormatEx) == 18);

// One chunk of a stream: Position is the file offset of its data (past the 8-byte chunk header); Size holds
// the data length in bits 0..30 and the key-frame mark in bit 31; ByteOffset is, for audio, the data length
// of the stream's earlier chunks.
struct TIndex {
  uint64_t Position = 0;
  uint32_t Size = 0;
  uint64_t ByteOffset = 0;
  uint32_t Length() const { return Size & 0x7FFFFFFFu; }
  bool IsKeyFrame() const { return (Size & 0x80000000u) != 0; }
};

class TRiffParser;

// A stream of an open AVI file. Owned by its parser and valid until the parser closes.
//
// Thread safety: none; used on the thread that uses the parser.
class TRIFFStream {
 public:
  TRIFFStream(TRiffParser& Parser, const TAVIStreamHeader& Header) : Hdr(Header), FParser(&Parser) {}
  virtual ~TRIFFStream() = default;

  virtual uint32_t Compression() const = 0;
  virtual uint32_t TotalFrames() const = 0;
  const TAVIStreamHeader& StreamHeader() const { return Hdr; }
  float FramesPerSecond() const { return FFramesPerSec; }
  float HalfFrameTime() const { return FHalfFrameTime; }
  bool Interlaced() const;
  uint32_t ValidIndexCount() const { return FValidIndexCount; }
  // Number of index entries the stream answers for: the filled ones, then empty (dropped) frames up to the
  // frame count the file announced.
  uint64_t IndexLength() const { return FIndexLength; }
  // Entry Index (an empty entry past the filled ones); Index must be below IndexLength.
  TIndex Entry(uint64_t Index) const { return Index < Indices.size() ? Indices[Index] : TIndex{}; }

  // False when Index is not below TotalFrames or the stream has no index.
  bool GetFrameSize(uint64_t Index, uint32_t& FrameSize) const;
  // The frame's bytes, valid until the next frame is asked for or the parser closes. A dropped frame (length
  // 0) gives true with Data null.
  bool GetFramePtr(uint64_t Index, const uint8_t*& Data, bool& IsKeyFrame, uint32_t& FrameSize);
  // The nearest key frame at or around Position, searching forward or backward; Position when none is found.
  uint64_t GetKeyFrame(uint64_t Position, bool Forward) const;

 protected:
  friend class TRiffParser;
  // Runs once after the file is parsed.
  virtual void Finish() {}
  bool HasIndex() const { return FIndexLength > 0; }

  TAVIStreamHeader Hdr;
  std::vector<uint8_t> SuperIndices;  // the stream's "indx" chunk while the file is opened
  std::vector<TIndex> Indices;
  TRiffParser* FParser;  // not owned
  float FFramesPerSec = 0;
  float FHalfFrameTime = 0;
  uint32_t FValidIndexCount = 0;
  uint64_t FIndexLength = 0;
};

// Thread safety: as TRIFFStream.
class TVideoStream : public TRIFFStream {
 public:
  TVideoStream(TRiffParser& Parser, const TAVIStreamHeader& Header, std::vector<uint8_t> Format)
      : TRIFFStream(Parser, Header), FBmi(std::move(Format)) {}

  // The BITMAPINFOHEADER of the stream format (missing bytes read as 0).
  TBitmapInfoHeader BitmapInfo() const;
  // The whole stream format as stored.
  const std::vector<uint8_t>& Format() const { return FBmi; }
  uint32_t Compression() const override { return BitmapInfo().biCompression; }
  uint32_t TotalFrames() const override;

 protected:
  void Finish() override;

 private:
  std::vector<uint8_t> FBmi;
};

// Thread safety: as TRIFFStream.
class TAudioStream : public TRIFFStream {
 public:
  TAudioStream(TRiffParser& Parser, const TAVIStreamHeader& Header, std::vector<uint8_t> Format)
      : TRIFFStream(Parser, Header), Wfe(std::move(Format)) {}

  // The WAVEFORMATEX of the stream format (missing bytes read as 0).
  TWaveFormatEx WaveFormatEx() const;
  uint32_t Compression() const override { return 0; }
  uint32_t TotalFrames() const override { return FTotalFrames; }
  uint32_t InterleavePos() const { return FInterleavePos; }
  bool NativePCMDecoding() const { return FNativePCMDecoding; }
  void SetNativePCMDecoding(bool Value) { FNativePCMDecoding = Value; }

  // The chunk that holds the first audio sample of video frame Position at the frame rate Rate (a
  // TFrameRateMode; its top bit is ignored); SampleOffset is that sample's number inside the chunk.
  uint64_t GetAudioFrameIndex(int64_t Position, uint32_t Rate, uint64_t& SampleOffset) const;

 private:
  friend class TRiffParser;
  std::vector<uint8_t> Wfe;
  uint32_t FTotalFrames = 0;
  uint32_t FInterleavePos = 1;
  bool FNativePCMDecoding = false;
};

// Opens one AVI file and keeps its headers, streams and indexes until Close.
//
// Every size and offset read from the file is checked against the file's length before it is used, and
// what is allocated is bounded by that length: a damaged or hostile file gives a failed open (or a stream
// without index), never a read outside the file.
//
// Thread safety: none; one parser is used by one thread at a time.
class TRiffParser {
 public:
  TRiffParser() = default;
  ~TRiffParser() { Close(); }
  TRiffParser(const TRiffParser&) = delete;
  TRiffParser& operator=(const TRiffParser&) = delete;

  // Closes any open file, then opens and parses FileName. On false the parser is closed and LastError may
  // say why.
  bool OpenRead(const std::string& FileName);
  void Close();

  size_t VideoStreamCount() const { return FVideoStreams.size(); }
  size_t AudioStreamCount() const { return FAudioStreams.size(); }
  TVideoStream& VideoStream(size_t Index) const { return *FVideoStreams.at(Index); }
  TAudioStream& AudioStream(size_t Index) const { return *FAudioStreams.at(Index); }
  const TMainAVIHeader& AVIHeader() const { return FAVIHeader; }
  uint32_t TotalFrames() const { return FAVIHeaderEx.dwTotalFrames; }
  bool Interlaced() const { return FHasVideoPropHeader && FVideoPropHdr.nbFieldPerFrame == 2; }
  bool HasVideoPropHeader() const { return FHasVideoPropHeader; }
  const TVideoPropHeader& VideoPropHeader() const { return FVideoPropHdr; }
  // The last message; reading it clears it.
  std::string LastError();
  // Whether the open file is read through plain reads (network file system) instead of mappings.
  bool UseFileIO() const { return FUseFileIO; }
  // Reads every file through plain reads, wherever it lives (for tools and tests of that path).
  void SetForceFileIO(bool Value) { FForceFileIO = Value; }
  IMappedFile* Map() const { return FMap.get(); }

  // Whether Path lies on a network file system (NFS, SMB/CIFS, FUSE), where files are read with plain reads.
  static bool IsNetworkPath(const std::string& Path);

 private:
  bool Parse();
  const uint8_t* Read(uint64_t Position, uint64_t Length) { return FMap->GetView(Position, Length); }
  void ParseHeaderList(const uint8_t* List, uint64_t ListSize);
  void ParseStreamList(const uint8_t* List, uint64_t ListSize);
  void ParseExtendedHeaderList(const uint8_t* List, uint64_t ListSize);
  void ReadSuperIndexChunk(TRIFFStream* Stream, const uint8_t* Chunk, uint64_t ChunkSize);
  void BuildIdx1Index(uint64_t DataPosition, uint64_t DataSize);
  bool ReadOpenDMLIndexes();
  // Appends the entries of one standard index chunk (Chunk of ChunkSize bytes from its fourcc).
  bool AppendStandardIndex(TRIFFStream& Stream, const uint8_t* Chunk, uint64_t ChunkSize);

  IMappedFilePtr FMap;
  uint64_t FRiffSize = 0;
  std::string FLastError;
  TMainAVIHeader FAVIHeader{};
  TODMLAVIExtendedHeader FAVIHeaderEx{};
  TVideoPropHeader FVideoPropHdr{};
  std::vector<std::unique_ptr<TVideoStream>> FVideoStreams;
  std::vector<std::unique_ptr<TAudioStream>> FAudioStreams;
  bool FHasSuperIndex = false;
  uint64_t FMoviPos = 0;
  bool FHasVideoPropHeader = false;
  bool FUseFileIO = false;
  bool FForceFileIO = false;
  // Index entries still allowed for this file: every chunk takes at least 8 bytes, so no honest index names
  // more chunks than the file's length / 8.
  uint64_t FIndexBudget = 0;
};
