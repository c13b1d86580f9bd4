/*
 * Holds a flip book's frames either as encoded images or, after Decompress, as decoded QImage
 * bitmaps. FDecompressed picks which list Count, GetFrame and GetBitmap read. Once decompressed
 * the encoded frames are gone, so Add and SaveToStream stop working until Clear or a load.
 */
#include "lmFlipBook.h"

#include "lmClipItem.h"
#include "lmFlipBookStream.h"

void TFlipBook::Clear() {
  FFrames.clear();
  FBitmaps.clear();
  FDecompressed = false;
}

void TFlipBook::Add(std::string EncodedFrame) {
  // Frames added after decompression are dropped.
  if (!FDecompressed) FFrames.push_back(std::move(EncodedFrame));
}

bool TFlipBook::SaveToStream(TStream& Stream) const {
  // Fails without writing once decompressed, since the encoded frames are gone.
  return !FDecompressed && WriteFlipBookStream(Stream, FlipBookVersionPNG, FFrames);
}

bool TFlipBook::LoadFromStream(TStream& Stream) {
  Clear();
  return ReadFlipBookStream(Stream, Version, FFrames);
}

int64_t TFlipBook::GetRequiredStreamSize() const { return FlipBookStreamSize(FFrames); }

void TFlipBook::Decompress(bool UseCheckerBoard) {
  if (FDecompressed) return;
  // Any other version leaves the book encoded.
  if (Version != FlipBookVersionJPEG && Version != FlipBookVersionPNG) return;
  for (const std::string& Frame : FFrames) {
    QImage Image;
    // A frame that fails to decode is skipped, so 10 frames with one bad give 9 bitmaps.
    if (!DecodeImage(Frame, Version == FlipBookVersionJPEG ? ikJPEG : ikPNG, Image)) continue;
    // Only PNG frames are drawn on the checker board.
    if (Version == FlipBookVersionPNG && UseCheckerBoard) DrawOnCheckerBoard(Image);
    FBitmaps.push_back(std::move(Image));
  }
  FFrames.clear();
  FDecompressed = true;
}

void TFlipBook::Assign(const TFlipBook& Source) {
  Version = Source.Version;
  FFrames = Source.FFrames;
  FBitmaps = Source.FBitmaps;
  FDecompressed = Source.FDecompressed;
}

int TFlipBook::Count() const { return static_cast<int>(FDecompressed ? FBitmaps.size() : FFrames.size()); }

const QImage* TFlipBook::GetBitmap(int Index) const {
  if (!FDecompressed || Index < 0 || Index >= static_cast<int>(FBitmaps.size())) return nullptr;
  return &FBitmaps[static_cast<size_t>(Index)];
}

const std::string* TFlipBook::GetFrame(int Index) const {
  if (FDecompressed || Index < 0 || Index >= static_cast<int>(FFrames.size())) return nullptr;
  return &FFrames[static_cast<size_t>(Index)];
}
