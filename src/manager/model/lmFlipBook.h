// A flip book held by a browsing program: the encoded frames of the stream form (lmFlipBookStream.h) and,
// once decompressed, the frames as 32-bit images ready to draw.
#pragma once

#include <QImage>
#include <cstdint>
#include <string>
#include <vector>

#include "qnStreams.h"

// Thread safety: none; the browser client loads it under its lock and the window reads it under the same
// lock.
class TFlipBook {
 public:
  uint8_t Version = 2;

  void Clear();
  // Appends one encoded frame (a PNG file's bytes for a version-2 book).
  void Add(std::string EncodedFrame);
  // Writes version 2, the count and the encoded frames. False once the book is decompressed (its encoded
  // frames are gone) or a write fails.
  bool SaveToStream(TStream& Stream) const;
  // Clears the book, then reads the stream form; see ReadFlipBookStream. A failed load keeps the frames read
  // before the fault.
  bool LoadFromStream(TStream& Stream);
  int64_t GetRequiredStreamSize() const;
  // Replaces every encoded frame by a 32-bit image: version 1 frames as JPEG, version 2 as PNG (flattened
  // onto the checker board with UseCheckerBoard). A frame that is not an image of that kind, declares a size
  // beyond a preview's or cannot be decoded is dropped, so the book may come out shorter. Other versions keep
  // their encoded frames. Nothing happens a second time.
  void Decompress(bool UseCheckerBoard);
  void Assign(const TFlipBook& Source);
  // Frames in the book: encoded ones before Decompress, images after.
  int Count() const;
  bool Decompressed() const { return FDecompressed; }
  // The image of frame Index; null before Decompress or out of range.
  const QImage* GetBitmap(int Index) const;
  // The encoded bytes of frame Index; null after Decompress or out of range.
  const std::string* GetFrame(int Index) const;

 private:
  std::vector<std::string> FFrames;
  std::vector<QImage> FBitmaps;
  bool FDecompressed = false;
};
