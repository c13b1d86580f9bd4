/*
 * Tests TPreviewMaker, which takes a media file and its probed TMediaInfo and makes a PNG
 * thumbnail at a chosen frame plus a flip book of ten PNG frames. FramesOf reads the flip book
 * back through ReadFlipBookStream. Clips are probed with TMediaProbe before Make runs, and a
 * failed ffmpeg run is reported in the error text.
 */
#include "lmPreviewMaker.h"

#include <gtest/gtest.h>

#include <set>

#include "lmFlipBookStream.h"
#include "lmIngestSupport.h"
#include "qnStreams.h"

namespace {

// The frames of a flip book's stream form; empty when it does not read back.
std::vector<std::string> FramesOf(const std::string& Book) {
  TMemoryStream Stream(Book);
  uint8_t Version = 0;
  std::vector<std::string> Frames;
  // A stream that reads back with any version other than FlipBookVersionPNG also counts as
  // unreadable.
  if (!ReadFlipBookStream(Stream, Version, Frames) || Version != FlipBookVersionPNG) Frames.clear();
  return Frames;
}

TEST(PreviewMakerTest, ShortAndLongClipsGiveAPngThumbnailAndTenDistinctFrames) {
  struct TCase {
    const char* Label;
    double Seconds;
  } Cases[] = {{"short clip, exact frames", 4.0}, {"long clip, key frames", 120.0}};
  for (const TCase& Case : Cases) {
    TTempDir Dir;
    const std::string Media = Dir.File("clip.mp4");
    // A running counter in the picture, so that frames from different times differ.
    ASSERT_TRUE(MakeMediaFile(Media, 320, 180, 25, 1, Case.Seconds, false,
                              {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
    TMediaInfo Info;
    std::string Error;
    ASSERT_TRUE(TMediaProbe().Probe(Media, Info, Error)) << Error;
    TPreviews Previews;
    // The thumbnail frame is a tenth of the clip: 4 s at 25 fps is 100 frames, so frame 10, and
    // 120 s gives frame 300.
    ASSERT_TRUE(TPreviewMaker().Make(Media, Info, Info.Duration / 10, Previews, Error))
        << Case.Label << Error;
    int Width = 0, Height = 0;
    EXPECT_EQ(ImageKindOf(Previews.Thumbnail), ikPNG) << Case.Label;
    ASSERT_TRUE(ReadImageDimensions(Previews.Thumbnail, Width, Height));
    EXPECT_EQ(Width, TPreviewMaker::ThumbnailWidth);
    // The thumbnail keeps the source's 180-pixel height.
    EXPECT_EQ(Height, 180);
    const std::vector<std::string> Frames = FramesOf(Previews.FlipBook);
    ASSERT_EQ(Frames.size(), 10u) << Case.Label;
    EXPECT_EQ(Previews.FlipBookFrames, 10);
    ASSERT_TRUE(ReadImageDimensions(Frames[0], Width, Height));
    EXPECT_EQ(Width, TPreviewMaker::FlipBookWidth);
    // Ten distinct byte strings show the frames come from different times of the clip.
    EXPECT_EQ(std::set<std::string>(Frames.begin(), Frames.end()).size(), 10u) << Case.Label;
  }
}

TEST(PreviewMakerTest, FileWithoutPicturesGivesFFmpegsReason) {
  TTempDir Dir;
  const std::string Text = Dir.File("fake.mp4");
  ASSERT_TRUE(WriteWholeFile(Text, "not a film"));
  // Info is filled by hand because probing this file would fail. Make must stop at the thumbnail
  // and leave it empty.
  TMediaInfo Info;
  Info.Width = 320;
  Info.Height = 180;
  Info.FrameRate = 25;
  Info.Duration = 100;
  Info.DurationSeconds = 4;
  TPreviews Previews;
  std::string Error;
  EXPECT_FALSE(TPreviewMaker().Make(Text, Info, 10, Previews, Error));
  // rfind at position 0 checks that the error starts with the prefix.
  EXPECT_EQ(Error.rfind("ffmpeg made no thumbnail: ", 0), 0u) << Error;
  EXPECT_TRUE(Previews.Thumbnail.empty());
}

}  // namespace
