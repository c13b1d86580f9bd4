/*
 * Tests the media probe. ParseProbeOutput turns ffprobe's JSON description (streams and format)
 * into a TMediaInfo or a reason, PackTimeCodeText packs time code text into a binary coded decimal
 * integer, and TMediaProbe runs ffprobe on real files made by MakeMediaFile. The JSON cases come
 * from Video, a 1920x1080, 25 fps stream a case can extend, wrapped by Document in a four-second
 * container.
 */
#include "lmMediaProbe.h"

#include <gtest/gtest.h>

#include "lmIngestSupport.h"
#include "lmTimeCode.h"

namespace {

// Extra is appended after the fixed fields, so a key given again appears twice in the object; the
// cases expect the later value to count.
std::string Video(const std::string& Extra) {
  return R"({"codec_type":"video","codec_name":"h264","codec_tag_string":"avc1","width":1920,"height":1080,)"
         R"("r_frame_rate":"25/1","pix_fmt":"yuv420p")" +
         (Extra.empty() ? "" : "," + Extra) + "}";
}

// The default container lasts 4.000 s, which is 100 frames at 25 fps when no frame count is given.
std::string Document(const std::string& Streams, const std::string& Format = R"({"duration":"4.000"})") {
  return R"({"streams":[)" + Streams + R"(],"format":)" + Format + "}";
}

// "60000/2002" reduces to 30000/1001, and 4 s at that rate is about 119.88 frames, expected as
// 120. Bit depth sums all components: yuv420p 3×8 = 24, yuv422p10le 3×10 = 30, yuva444p10le 4×10 =
// 40, rgba 4×8 = 32.
TEST(ProbeOutputTest, FiguresComeFromTheVideoStreamTheAudioStreamsAndTheContainer) {
  struct TCase {
    const char* Label;
    std::string Json;
    int Rate, Div;
    int64_t Duration;
    int FieldMode, Channels, BitDepth;
    const char* Codec;
    const char* TimeCode;  // "" for none
  } Cases[] = {
      {"plain", Document(Video("")), 25, 1, 100, 0, 0, 24, "avc1", ""},
      {"frame count wins over duration", Document(Video(R"("nb_frames":"99")")), 25, 1, 99, 0, 0, 24, "avc1",
       ""},
      {"ntsc rate reduced", Document(Video(R"("r_frame_rate":"60000/2002")")), 30000, 1001, 120, 0, 0, 24,
       "avc1", ""},
      {"no fourcc gives the codec name",
       Document(Video(R"("codec_tag_string":"[0][0][0][0]","codec_name":"mpeg2video")")), 25, 1, 100, 0, 0,
       24, "mpeg2video", ""},
      {"upper field first", Document(Video(R"("field_order":"tt")")), 25, 1, 100, 1, 0, 24, "avc1", ""},
      {"lower field first", Document(Video(R"("field_order":"bb")")), 25, 1, 100, 2, 0, 24, "avc1", ""},
      {"ten bit", Document(Video(R"("pix_fmt":"yuv422p10le")")), 25, 1, 100, 0, 0, 30, "avc1", ""},
      {"alpha", Document(Video(R"("pix_fmt":"yuva444p10le")")), 25, 1, 100, 0, 0, 40, "avc1", ""},
      {"eight bit alpha", Document(Video(R"("pix_fmt":"rgba")")), 25, 1, 100, 0, 0, 32, "avc1", ""},
      {"channels over all audio streams",
       Document(Video("") + R"(,{"codec_type":"audio","channels":1},{"codec_type":"audio","channels":1},)"
                            R"({"codec_type":"audio","channels":2})"),
       25, 1, 100, 0, 4, 24, "avc1", ""},
      {"time code of the container",
       Document(Video(""), R"({"duration":"4.0","tags":{"timecode":"10:00:00:00"}})"), 25, 1, 100, 0, 0, 24,
       "avc1", "10:00:00.00"},
      {"time code of a data stream",
       Document(Video("") + R"(,{"codec_type":"data","tags":{"timecode":"01:02:03:04"}})"), 25, 1, 100, 0, 0,
       24, "avc1", "01:02:03.04"},
      {"unreadable time code is none", Document(Video(R"("tags":{"timecode":"soon"})")), 25, 1, 100, 0, 0, 24,
       "avc1", ""},
      {"cover art is no video",
       Document(
           R"({"codec_type":"video","width":10,"height":10,"r_frame_rate":"90000/1","disposition":{"attached_pic":1}},)" +
           Video("")),
       25, 1, 100, 0, 0, 24, "avc1", ""},
  };
  // Every case keeps Video's 1920 width, including the cover-art case, where the small attached
  // picture stream listed first must be passed over. Channels add up over all audio streams: 1 + 1
  // + 2 = 4.
  for (const TCase& Case : Cases) {
    TMediaInfo Info;
    std::string Error;
    ASSERT_TRUE(ParseProbeOutput(Case.Json, Info, Error)) << Case.Label << ": " << Error;
    EXPECT_EQ(Info.Width, 1920) << Case.Label;
    EXPECT_EQ(Info.FrameRate, Case.Rate) << Case.Label;
    EXPECT_EQ(Info.FrameDiv, Case.Div) << Case.Label;
    EXPECT_EQ(Info.Duration, Case.Duration) << Case.Label;
    EXPECT_EQ(Info.FieldMode, Case.FieldMode) << Case.Label;
    EXPECT_EQ(Info.AudioChannels, Case.Channels) << Case.Label;
    EXPECT_EQ(Info.BitDepth, Case.BitDepth) << Case.Label;
    EXPECT_EQ(Info.Codec, Case.Codec) << Case.Label;
    // An empty expected text skips the check. Otherwise the packed value is turned back into text
    // at 25 fps, so the tag "10:00:00:00" comes back as "10:00:00.00".
    EXPECT_EQ(*Case.TimeCode == '\0' ? "" : PackedTimeCodeText(Info.FirstFrameTC, 25), Case.TimeCode)
        << Case.Label;
  }
}

// Text that is not a JSON object, including 100000 opening brackets that never close, gets the
// same "no readable description" reason. A "0/0" in both rate fields counts as no frame rate.
TEST(ProbeOutputTest, DescriptionsWithoutAUsableVideoStreamAreRefusedWithAReason) {
  struct TCase {
    std::string Json;
    const char* Error;
  } Cases[] = {
      {"not json", "ffprobe gave no readable description"},
      {"[1,2]", "ffprobe gave no readable description"},
      {std::string(100000, '['), "ffprobe gave no readable description"},
      {Document(R"({"codec_type":"audio","channels":2})"), "the file holds no video stream"},
      {Document(Video(R"("r_frame_rate":"0/0","avg_frame_rate":"0/0")")),
       "the video stream has no frame rate"},
      {Document(Video(R"("width":0)")), "the video stream has no picture size"},
  };
  for (const TCase& Case : Cases) {
    TMediaInfo Info;
    std::string Error;
    EXPECT_FALSE(ParseProbeOutput(Case.Json, Info, Error));
    EXPECT_EQ(Error, Case.Error);
  }
}

// From "23:59:59:24": hour tens 2 at bit 24, hour units 3 at bit 20, minute tens 5 at bit 17,
// minute units 9 at bit 13, second tens 5 at bit 10, second units 9 at bit 6, frame tens 2 at bit
// 4 and frame units 4 at the bottom. At 29.97 fps, ";" or "." before the frames sets bit 26.
TEST(ProbeOutputTest, TimeCodeTextsPackAsBinaryCodedDecimal) {
  struct TCase {
    const char* Text;
    double FPS;
    bool Valid;
    int32_t Packed;
  } Cases[] = {
      {"00:00:00:00", 25, true, 0},
      {"10:00:00:00", 25, true, 1 << 24},
      {"23:59:59:24", 25, true,
       (2 << 24) | (3 << 20) | (5 << 17) | (9 << 13) | (5 << 10) | (9 << 6) | (2 << 4) | 4},
      {"01:00:00;02", 29.97, true, (1 << 26) | (1 << 20) | 2},
      {"00:00:00.00", 29.97, true, 1 << 26},
      // Above 30 frames per second the frames count pairs and the field flag names the second of a pair.
      {"00:00:00:07", 50, true, (1 << 27) | 3},
      {"00:00:00:06", 50, true, 3},
      {"1:2", 25, false, 0},
      {"00:60:00:00", 25, false, 0},
      {"00:00:00:00 ", 25, false, 0},
  };
  // At 50 fps, frame 7 is pair 3 with bit 27 set and frame 6 is pair 3 without it. A wrong field
  // count, minute 60 and a trailing space are all refused.
  for (const TCase& Case : Cases) {
    int32_t Packed = 0;
    EXPECT_EQ(PackTimeCodeText(Case.Text, Case.FPS, Packed), Case.Valid) << Case.Text;
    if (Case.Valid) {
      EXPECT_EQ(Packed, Case.Packed) << Case.Text;
    }
  }
}

// One second at 30000/1001 gives 30 frames. With the flag set the probe finds two audio channels,
// and the drop-frame time code text is kept with its ";".
TEST(MediaProbeTest, RealFileIsDescribedAndAFileThatIsNoMediaGivesFFprobesReason) {
  TTempDir Dir;
  const std::string Media = Dir.File("odd name.mov");
  ASSERT_TRUE(
      MakeMediaFile(Media, 320, 240, 30000, 1001, 1.0, true, {"-c:v", "mjpeg", "-timecode", "00:59:59;29"}));
  TMediaInfo Info;
  std::string Error;
  ASSERT_TRUE(TMediaProbe().Probe(Media, Info, Error)) << Error;
  EXPECT_EQ(Info.Width, 320);
  EXPECT_EQ(Info.FrameRate, 30000);
  EXPECT_EQ(Info.FrameDiv, 1001);
  EXPECT_EQ(Info.Duration, 30);
  EXPECT_EQ(Info.AudioChannels, 2);
  EXPECT_EQ(Info.TimeCodeText, "00:59:59;29");

  const std::string Text = Dir.File("notes.mov");
  ASSERT_TRUE(WriteWholeFile(Text, "these are not moving pictures\n"));
  EXPECT_FALSE(TMediaProbe().Probe(Text, Info, Error));
  // For a file that is no media, the reason is ffprobe's own error lines joined by "; " after a
  // fixed prefix.
  EXPECT_EQ(Error,
            "ffprobe cannot read the file: moov atom not found; Invalid data found when processing input");
  // A program path that cannot be run gives a "could not be started" reason instead.
  EXPECT_FALSE(TMediaProbe("lmv-no-ffprobe-here").Probe(Text, Info, Error));
  EXPECT_NE(Error.find("could not be started"), std::string::npos);
}

}  // namespace
