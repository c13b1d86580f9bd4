#include "lmRiffParser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "lmAviBuilder.h"
#include "lmvTestSupport.h"
#include "qnBufferedFile.h"
#include "qnMappedFile.h"

namespace {

// Every case runs through both access classes: mapped views and plain reads.
class RiffParserTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Open(const std::string& Bytes, const std::string& Name = "clip.avi") {
    const std::string File = FDir.File(Name);
    EXPECT_TRUE(WriteWholeFile(File, Bytes));
    FParser.SetForceFileIO(GetParam());
    return FParser.OpenRead(File);
  }
  std::vector<uint64_t> Positions(const TRIFFStream& Stream) {
    std::vector<uint64_t> Result;
    for (uint32_t I = 0; I < Stream.ValidIndexCount(); ++I) Result.push_back(Stream.Entry(I).Position);
    return Result;
  }
  TTempDir FDir;
  TRiffParser FParser;
};

TEST_P(RiffParserTest, ReadsAClipMadeByFFmpeg) {
  const std::string File = FDir.File("real.avi");
  const std::string Command =
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
      "sine=sample_rate=48000 -t 0.4 -c:v mjpeg -c:a pcm_s16le -ac 2 -y '" +
      File + "'";
  ASSERT_EQ(std::system(Command.c_str()), 0);
  FParser.SetForceFileIO(GetParam());
  ASSERT_TRUE(FParser.OpenRead(File)) << FParser.LastError();
  EXPECT_EQ(FParser.UseFileIO(), GetParam());
  EXPECT_EQ(FParser.TotalFrames(), 10u);
  ASSERT_EQ(FParser.VideoStreamCount(), 1u);
  ASSERT_EQ(FParser.AudioStreamCount(), 1u);
  TVideoStream& Video = FParser.VideoStream(0);
  EXPECT_EQ(Video.BitmapInfo().biWidth, 160);
  EXPECT_EQ(Video.BitmapInfo().biHeight, 120);
  EXPECT_FLOAT_EQ(Video.FramesPerSecond(), 25.0f);
  EXPECT_EQ(Video.ValidIndexCount(), 10u);
  for (uint64_t Frame = 0; Frame < 10; ++Frame) {
    const uint8_t* Data = nullptr;
    bool Key = false;
    uint32_t Size = 0;
    ASSERT_TRUE(Video.GetFramePtr(Frame, Data, Key, Size));
    ASSERT_GT(Size, 2u);
    EXPECT_EQ(Data[0], 0xFF);  // each frame is a whole JPEG picture
    EXPECT_EQ(Data[1], 0xD8);
    EXPECT_TRUE(Key);
  }
  const uint8_t* Data = nullptr;
  bool Key = false;
  uint32_t Size = 0;
  EXPECT_FALSE(Video.GetFramePtr(10, Data, Key, Size));

  TAudioStream& Audio = FParser.AudioStream(0);
  EXPECT_EQ(Audio.WaveFormatEx().nChannels, 2);
  EXPECT_EQ(Audio.WaveFormatEx().nSamplesPerSec, 48000u);
  ASSERT_GT(Audio.ValidIndexCount(), 0u);
  // Frame 5 at 25 fps starts at sample 9600: the chunk found must hold that byte of the stream.
  uint64_t SampleOffset = 0;
  const uint64_t Chunk = Audio.GetAudioFrameIndex(5, fr25, SampleOffset);
  const TIndex Entry = Audio.Entry(Chunk);
  EXPECT_LE(Entry.ByteOffset, 9600u * 4);
  EXPECT_LE(9600u * 4, Entry.ByteOffset + Entry.Length());
  EXPECT_EQ(SampleOffset, (9600u * 4 - Entry.ByteOffset) / 4);
}

TEST_P(RiffParserTest, AbsoluteIdx1OffsetsGiveTheSamePositionsAsRelativeOnes) {
  TAviSpec Spec;
  const TAviFile Relative = TAviBuilder::Build(Spec);
  Spec.AbsoluteIdx1 = true;
  const TAviFile Absolute = TAviBuilder::Build(Spec);
  ASSERT_EQ(Relative.Bytes.size(), Absolute.Bytes.size());
  for (const TAviFile* File : {&Relative, &Absolute}) {
    ASSERT_TRUE(Open(File->Bytes)) << FParser.LastError();
    EXPECT_EQ(Positions(FParser.VideoStream(0)), File->VideoPos);
    EXPECT_EQ(Positions(FParser.AudioStream(0)), File->AudioPos);
    const uint8_t* Data = nullptr;
    bool Key = false;
    uint32_t Size = 0;
    ASSERT_TRUE(FParser.VideoStream(0).GetFramePtr(2, Data, Key, Size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Data), Size), "\xFF\xD8 frame 2");
    EXPECT_TRUE(Key);
    ASSERT_TRUE(FParser.VideoStream(0).GetFramePtr(1, Data, Key, Size));
    EXPECT_FALSE(Key);
  }
}

TEST_P(RiffParserTest, StreamsAreNumberedVideoFirstWhateverTheHeaderOrder) {
  TAviSpec Spec;
  Spec.AudioFirst = true;
  const TAviFile File = TAviBuilder::Build(Spec);
  ASSERT_TRUE(Open(File.Bytes)) << FParser.LastError();
  TAudioStream& Audio = FParser.AudioStream(0);
  EXPECT_EQ(Positions(Audio), File.AudioPos);  // from the "01wb" chunks
  EXPECT_EQ(Positions(FParser.VideoStream(0)), File.VideoPos);
  EXPECT_EQ(Audio.TotalFrames(), 3u);
  EXPECT_EQ(Audio.InterleavePos(), 1u);
  // Audio byte offsets add up the earlier chunks' lengths.
  EXPECT_EQ(Audio.Entry(0).ByteOffset, 0u);
  EXPECT_EQ(Audio.Entry(2).ByteOffset, uint64_t{File.AudioLen[0] + File.AudioLen[1]});
}

TEST_P(RiffParserTest, OpenDMLIndexesAndTheirFrameCount) {
  for (const bool Dmlh : {true, false}) {
    TAviSpec Spec;
    Spec.TotalFrames = 4;
    Spec.OpenDML = true;
    Spec.Dmlh = Dmlh;
    const TAviFile File = TAviBuilder::Build(Spec);
    ASSERT_TRUE(Open(File.Bytes)) << FParser.LastError();
    EXPECT_EQ(FParser.TotalFrames(), Dmlh ? 11u : 0u);  // from dmlh, never from avih
    TVideoStream& Video = FParser.VideoStream(0);
    EXPECT_EQ(Positions(Video), File.VideoPos);
    EXPECT_EQ(Video.IndexLength(), Dmlh ? 11u : 4u);
    // The standard index marks the chunks that are not key frames (every second one here).
    EXPECT_TRUE(Video.Entry(0).IsKeyFrame());
    EXPECT_FALSE(Video.Entry(1).IsKeyFrame());
    EXPECT_EQ(Video.GetKeyFrame(3, false), 2u);
    EXPECT_EQ(Video.GetKeyFrame(1, true), 2u);
    EXPECT_EQ(FParser.AudioStream(0).ValidIndexCount(), 0u);  // idx1 is not read beside a super index
  }
}

TEST_P(RiffParserTest, VprpWithTwoFieldsMeansInterlaced) {
  for (const uint32_t Fields : {0u, 1u, 2u}) {
    TAviSpec Spec;
    Spec.VprpFields = Fields;
    ASSERT_TRUE(Open(TAviBuilder::Build(Spec).Bytes)) << FParser.LastError();
    EXPECT_EQ(FParser.HasVideoPropHeader(), Fields != 0);
    EXPECT_EQ(FParser.Interlaced(), Fields == 2) << Fields;
    EXPECT_EQ(FParser.VideoStream(0).Interlaced(), Fields == 2);
  }
}

TEST_P(RiffParserTest, AFileWithoutIndexOpensWithoutFrames) {
  TAviSpec Spec;
  Spec.Idx1 = false;
  ASSERT_TRUE(Open(TAviBuilder::Build(Spec).Bytes)) << FParser.LastError();
  EXPECT_EQ(FParser.TotalFrames(), 3u);
  const uint8_t* Data = nullptr;
  bool Key = false;
  uint32_t Size = 0;
  EXPECT_FALSE(FParser.VideoStream(0).GetFramePtr(0, Data, Key, Size));
  EXPECT_FALSE(FParser.VideoStream(0).GetFrameSize(0, Size));
}

TEST_P(RiffParserTest, RefusedFilesSayWhy) {
  TAviSpec NoMovi;
  NoMovi.Movi = false;
  TAviSpec Wave;
  Wave.Form = "WAVE";
  struct TCase {
    std::string Bytes;
    std::string Message;
  } Cases[] = {
      {"", "Invalid file size (0 bytes) for file: "},
      {TAviBuilder::Build(Wave).Bytes, ""},
      {"RIFF", ""},
      {TAviBuilder::Build(NoMovi).Bytes, "Unable to find valid \"movi\" entry"},
  };
  for (const TCase& Case : Cases) {
    EXPECT_FALSE(Open(Case.Bytes));
    const std::string Message = FParser.LastError();
    EXPECT_EQ(Message.substr(0, Case.Message.size()), Case.Message);
    EXPECT_EQ(Message.empty(), Case.Message.empty()) << Message;
    EXPECT_EQ(FParser.LastError(), "");  // reading it cleared it
    EXPECT_EQ(FParser.VideoStreamCount(), 0u);
    EXPECT_EQ(FParser.TotalFrames(), 0u);
  }
  EXPECT_FALSE(FParser.OpenRead(FDir.File("missing.avi")));
  EXPECT_EQ(FParser.LastError(), "File not found: " + FDir.File("missing.avi"));
}

TEST_P(RiffParserTest, DamagedFilesNeverReadOutsideThemselves) {
  TAviSpec Spec;
  Spec.OpenDML = true;
  const std::string OpenDML = TAviBuilder::Build(Spec).Bytes;
  const std::string Plain = TAviBuilder::Build(TAviSpec{}).Bytes;
  // Every prefix of a valid file, and the files with one size field made huge: each either opens or fails,
  // and what opens hands out only frames that lie inside the file.
  std::vector<std::string> Variants;
  for (const std::string* File : {&Plain, &OpenDML}) {
    for (size_t Length = 1; Length < File->size(); Length += 13) Variants.push_back(File->substr(0, Length));
    for (size_t At = 4; At + 4 <= File->size(); At += 4) {
      std::string Damaged = *File;
      std::memcpy(Damaged.data() + At, "\xF0\xFF\xFF\x7F", 4);
      Variants.push_back(Damaged);
    }
  }
  size_t Opened = 0;
  for (const std::string& Bytes : Variants) {
    if (!Open(Bytes)) continue;
    ++Opened;
    for (size_t S = 0; S < FParser.VideoStreamCount(); ++S) {
      TVideoStream& Video = FParser.VideoStream(S);
      // A frame count of billions from a damaged header must not make the key-frame search walk it.
      Video.GetKeyFrame(1, true);
      Video.GetKeyFrame(Video.IndexLength() - 1, false);
      for (uint64_t Frame = 0; Frame < std::min<uint64_t>(Video.IndexLength(), 8); ++Frame) {
        const uint8_t* Data = nullptr;
        bool Key = false;
        uint32_t Size = 0;
        if (Video.GetFramePtr(Frame, Data, Key, Size) && Size > 0) {
          EXPECT_LE(Video.Entry(Frame).Position + Size, Bytes.size());
        }
      }
    }
  }
  // Both outcomes occur: the check above ran on most variants (a parser refusing everything would pass it
  // trivially), and damage is refused too.
  EXPECT_GT(Opened, Variants.size() / 2);
  EXPECT_LT(Opened, Variants.size());
}

TEST_P(RiffParserTest, AudioChunkOfAFrameFollowsTheCadence) {
  // 29.97 fps at 48 kHz: frames 0..4 start at samples 0, 1602, 3203, 4805, 6406.
  TAviSpec Spec;
  Spec.TotalFrames = 3;
  ASSERT_TRUE(Open(TAviBuilder::Build(Spec).Bytes));
  const TAudioStream& Audio = FParser.AudioStream(0);
  uint64_t SampleOffset = 99;
  // Chunks of 8, 12 and 16 bytes of 4-byte samples: 2, 3 and 4 samples. Sample 0 is in chunk 0.
  EXPECT_EQ(Audio.GetAudioFrameIndex(0, fr2997, SampleOffset), 0u);
  EXPECT_EQ(SampleOffset, 0u);
  // Frame 1 is far beyond the stream's 9 samples: the plain division answers.
  EXPECT_EQ(Audio.GetAudioFrameIndex(1, fr2997 | 0x80000000u, SampleOffset), 1u);
  EXPECT_EQ(SampleOffset, 0u);
  EXPECT_EQ(Audio.GetAudioFrameIndex(-4, fr25, SampleOffset), 0u);
}

// The chunk and the sample within it where a frame's audio starts, for 48 kHz stereo 16-bit audio in chunks
// of 1000 samples: 29.97 and 59.94 fps follow the five-frame cadence of 1602/1601 and 801/800 samples, 23.976
// fps takes 2002 samples a frame.
TEST_P(RiffParserTest, AudioOfTheFirstFramesStartsWhereTheCadencePutsIt) {
  TAviSpec Spec;
  Spec.TotalFrames = 12;
  Spec.AudioChunkBytes = 4000;
  ASSERT_TRUE(Open(TAviBuilder::Build(Spec).Bytes));
  const TAudioStream& Audio = FParser.AudioStream(0);
  struct TCase {
    uint32_t Rate;
    const char* Name;
    uint64_t Chunk[6];
    uint64_t Offset[6];
  };
  const TCase Cases[] = {
      {fr2997, "29.97", {0, 1, 3, 4, 6, 8}, {0, 602, 203, 805, 406, 8}},
      {fr5994, "59.94", {0, 0, 1, 2, 3, 4}, {0, 801, 602, 403, 204, 4}},
      {fr2397, "23.976", {0, 2, 4, 6, 8, 10}, {0, 2, 4, 6, 8, 10}},
  };
  for (const TCase& Case : Cases) {
    for (int Frame = 0; Frame < 6; ++Frame) {
      SCOPED_TRACE(std::string(Case.Name) + " frame " + std::to_string(Frame));
      uint64_t SampleOffset = 99;
      EXPECT_EQ(Audio.GetAudioFrameIndex(Frame, Case.Rate, SampleOffset), Case.Chunk[Frame]);
      EXPECT_EQ(SampleOffset, Case.Offset[Frame]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Access, RiffParserTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Buffered" : "Mapped"; });

TEST(MappedFileTest, ViewsStayInsideTheFileAndAreReused) {
  TTempDir Dir;
  std::string Bytes(3 * 4096 + 100, 'x');
  for (size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = static_cast<char>(I * 7);
  ASSERT_TRUE(WriteWholeFile(Dir.File("f"), Bytes));
  TMappedFile Mapped;
  TBufferedFile Buffered;
  for (IMappedFile* File : {static_cast<IMappedFile*>(&Mapped), static_cast<IMappedFile*>(&Buffered)}) {
    ASSERT_TRUE(File->OpenRead(Dir.File("f")));
    EXPECT_EQ(File->Size(), Bytes.size());
    const uint8_t* View = File->GetView(5000, 200);
    ASSERT_NE(View, nullptr);
    EXPECT_EQ(std::memcmp(View, Bytes.data() + 5000, 200), 0);
    EXPECT_EQ(File->GetView(5100, 50), View + 100);  // inside the current view
    EXPECT_EQ(File->GetView(Bytes.size() - 10, 11), nullptr);
    EXPECT_EQ(File->GetView(~uint64_t{0} - 4, 10), nullptr);
    ASSERT_NE(File->GetView(Bytes.size() - 10, 10), nullptr);
    EXPECT_EQ(std::memcmp(File->GetView(Bytes.size() - 10, 10), Bytes.data() + Bytes.size() - 10, 10), 0);
    File->Close();
    EXPECT_EQ(File->GetView(0, 1), nullptr);
  }
}

}  // namespace
