/*
 * Reads, writes and sizes the stream form of a flip book, and checks encoded frames without
 * decoding them. ReadFlipBookStream reads the header, then each frame through ReadFrame.
 * ImageKindOf tells PNG from JPEG by signature, and ReadImageDimensions reads the declared size
 * from the PNG IHDR chunk or from the first JPEG start-of-frame segment. FlipBookFrameAcceptable
 * joins both with the version and the size limits, before any decoder sees the bytes.
 */
#include "lmFlipBookStream.h"

#include <algorithm>
#include <cstring>

namespace {

// ImageKindOf compares this byte for byte with the first 8 bytes of a frame.
constexpr unsigned char PNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Frames are copied in pieces, so that a length the bytes do not back costs no more than the piece.
constexpr int64_t CopyPiece = 256 * 1024;

// PNG and JPEG headers store big-endian values, unlike the little-endian lengths of the stream
// form.
uint32_t BigEndian32(const unsigned char* P) {
  return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | uint32_t(P[3]);
}
uint16_t BigEndian16(const unsigned char* P) { return static_cast<uint16_t>((P[0] << 8) | P[1]); }

// Frame grows only as each piece arrives. A length of 600 KiB is read as 256, 256 and 88 KiB, and
// a stream that ends early fails at the piece that is missing. The caller drops a Frame that
// failed.
bool ReadFrame(TStream& Stream, std::string& Frame) {
  unsigned char LengthBytes[4];
  if (!Stream.ReadBuffer(LengthBytes, 4)) return false;
  const int32_t Length =
      static_cast<int32_t>(uint32_t(LengthBytes[0]) | (uint32_t(LengthBytes[1]) << 8) |
                           (uint32_t(LengthBytes[2]) << 16) | (uint32_t(LengthBytes[3]) << 24));
  // A length of 2 GiB or more turns negative in the signed cast and ends the read. A length of 0
  // gives an empty frame.
  if (Length < 0) return false;
  Frame.clear();
  int64_t Left = Length;
  while (Left > 0) {
    const int64_t Piece = std::min(Left, CopyPiece);
    const size_t Old = Frame.size();
    Frame.resize(Old + static_cast<size_t>(Piece));
    if (!Stream.ReadBuffer(Frame.data() + Old, Piece)) return false;
    Left -= Piece;
  }
  return true;
}

// Starts just after start-of-image and skips each segment by its length, which counts its own two
// bytes. An APP0 segment at Pos 2 with length 16 moves Pos to 20.
bool JPEGDimensions(std::string_view Bytes, int& Width, int& Height) {
  const auto* P = reinterpret_cast<const unsigned char*>(Bytes.data());
  const size_t N = Bytes.size();
  size_t Pos = 2;  // after start-of-image
  while (Pos + 4 <= N) {
    if (P[Pos] != 0xFF) return false;
    const unsigned char Marker = P[Pos + 1];
    if (Marker == 0xFF) {  // fill byte
      ++Pos;
      continue;
    }
    if (Marker == 0x01 || (Marker >= 0xD0 && Marker <= 0xD7)) {  // markers without a segment
      Pos += 2;
      continue;
    }
    if (Marker == 0xD9 || Marker == 0xDA) return false;  // end of image, start of scan: no frame header
    const uint16_t Length = BigEndian16(P + Pos + 2);
    if (Length < 2) return false;
    // C0 to CF, leaving out the Huffman-table, reserved and arithmetic-conditioning markers.
    const bool StartOfFrame =
        Marker >= 0xC0 && Marker <= 0xCF && Marker != 0xC4 && Marker != 0xC8 && Marker != 0xCC;
    if (StartOfFrame) {
      // The height is at Pos + 5 and the width ends at Pos + 8, so both must lie within the bytes.
      if (Length < 7 || Pos + 9 > N) return false;
      Height = BigEndian16(P + Pos + 5);
      Width = BigEndian16(P + Pos + 7);
      return true;
    }
    Pos += 2 + Length;
  }
  return false;
}

}  // namespace

// The header count allocates nothing by itself, because Frames grows one frame at a time. A count
// of 0xFFFF over a short stream fails at the first missing frame. The count is stored low byte
// first: 0x02, 0x01 gives 258.
bool ReadFlipBookStream(TStream& Stream, uint8_t& Version, std::vector<std::string>& Frames) {
  Frames.clear();
  unsigned char Header[FlipBookHeaderSize];
  if (!Stream.ReadBuffer(Header, FlipBookHeaderSize)) return false;
  Version = Header[0];
  const int Count = Header[1] | (Header[2] << 8);
  for (int I = 0; I < Count; ++I) {
    std::string Frame;
    if (!ReadFrame(Stream, Frame)) return false;
    Frames.push_back(std::move(Frame));
  }
  return true;
}

bool WriteFlipBookStream(TStream& Stream, uint8_t Version, const std::vector<std::string>& Frames) {
  // The count has two bytes, and the reader treats each length as signed, which sets both limits.
  if (Frames.size() > 0xFFFF) return false;
  unsigned char Header[FlipBookHeaderSize] = {};
  Header[0] = Version;
  Header[1] = static_cast<unsigned char>(Frames.size() & 0xFF);
  Header[2] = static_cast<unsigned char>(Frames.size() >> 8);
  if (!Stream.WriteBuffer(Header, FlipBookHeaderSize)) return false;
  for (const std::string& Frame : Frames) {
    if (Frame.size() > 0x7FFFFFFF) return false;
    const uint32_t Length = static_cast<uint32_t>(Frame.size());
    const unsigned char LengthBytes[4] = {
        static_cast<unsigned char>(Length), static_cast<unsigned char>(Length >> 8),
        static_cast<unsigned char>(Length >> 16), static_cast<unsigned char>(Length >> 24)};
    if (!Stream.WriteBuffer(LengthBytes, 4) || !Stream.WriteString(Frame)) return false;
  }
  return true;
}

int64_t FlipBookStreamSize(const std::vector<std::string>& Frames) {
  int64_t Size = FlipBookHeaderSize;
  for (const std::string& Frame : Frames) Size += 4 + static_cast<int64_t>(Frame.size());
  return Size;
}

TImageKind ImageKindOf(std::string_view Bytes) {
  if (Bytes.size() >= 8 && std::memcmp(Bytes.data(), PNGSignature, 8) == 0) return ikPNG;
  if (Bytes.size() >= 3 && static_cast<unsigned char>(Bytes[0]) == 0xFF &&
      static_cast<unsigned char>(Bytes[1]) == 0xD8 && static_cast<unsigned char>(Bytes[2]) == 0xFF)
    return ikJPEG;
  return ikUnknown;
}

// A PNG needs 24 bytes: the IHDR name at 12, the width at 16 and the height at 20. Sizes beyond
// int are refused, not cast.
bool ReadImageDimensions(std::string_view Bytes, int& Width, int& Height) {
  switch (ImageKindOf(Bytes)) {
    case ikPNG: {
      // Signature, then the IHDR chunk: length, "IHDR", width, height.
      if (Bytes.size() < 24 || Bytes.substr(12, 4) != "IHDR") return false;
      const auto* P = reinterpret_cast<const unsigned char*>(Bytes.data());
      const uint32_t W = BigEndian32(P + 16), H = BigEndian32(P + 20);
      if (W > 0x7FFFFFFF || H > 0x7FFFFFFF) return false;
      Width = static_cast<int>(W);
      Height = static_cast<int>(H);
      return true;
    }
    case ikJPEG:
      return JPEGDimensions(Bytes, Width, Height);
    default:
      return false;
  }
}

// Width and Height may be written even when this returns false. The pixel limit can refuse sizes
// the side limits allow: 4096 × 4096 is 16,777,216 pixels, which is over 4,194,304, while 2000 ×
// 2000 (4,000,000) passes.
bool FlipBookFrameAcceptable(std::string_view Bytes, uint8_t Version, int& Width, int& Height) {
  const TImageKind Wanted = Version == FlipBookVersionJPEG  ? ikJPEG
                            : Version == FlipBookVersionPNG ? ikPNG
                                                            : ikUnknown;
  if (Wanted == ikUnknown || ImageKindOf(Bytes) != Wanted) return false;
  if (!ReadImageDimensions(Bytes, Width, Height)) return false;
  return Width > 0 && Height > 0 && Width <= MaxFlipBookFrameDimension &&
         Height <= MaxFlipBookFrameDimension &&
         static_cast<int64_t>(Width) * Height <= MaxFlipBookFramePixels;
}
