// The thumbnail and the flip book of a clip, made by one ffmpeg run that seeks to each frame it needs, so
// that the file is never decoded whole.
#pragma once

#include <string>
#include <vector>

#include "lmMediaProbe.h"

struct TPreviews {
  std::string Thumbnail;  // PNG bytes
  std::string FlipBook;   // the flip-book stream form, PNG frames
  int FlipBookFrames = 0;
};

// Thread-safe: every call works in a temporary folder of its own.
class TPreviewMaker {
 public:
  static constexpr int ThumbnailWidth = 320;
  static constexpr int FlipBookWidth = 160;
  static constexpr int FlipBookFrames = 10;

  explicit TPreviewMaker(std::string PathToFFMPEG = "ffmpeg") : FPathToFFMPEG(std::move(PathToFFMPEG)) {}
  // ThumbFrame is the frame the thumbnail shows. False with Error when ffmpeg made no thumbnail; a flip book
  // with fewer frames than asked (a very short clip) is still a flip book.
  bool Make(const std::string& FileName, const TMediaInfo& Info, int64_t ThumbFrame, TPreviews& Previews,
            std::string& Error) const;

  // The times (seconds) the flip book's frames are taken from: spread evenly, each in the middle of its
  // share.
  static std::vector<double> FlipBookTimes(const TMediaInfo& Info, int Count);

 private:
  std::string FPathToFFMPEG;
};
