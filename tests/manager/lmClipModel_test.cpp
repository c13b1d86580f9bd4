// Clip items, time codes, flip books, the clip cache's ranges and trimming, search ranges and event links,
// without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lmBrowserClient.h"
#include "lmClipCache.h"
#include "lmClipItem.h"
#include "lmEventLinks.h"
#include "lmFlipBook.h"
#include "lmManagerTestSupport.h"
#include "lmTimeCode.h"

namespace {

// One row of the parameter table: the frame rate, whether drop-frame counting is asked for, an
// absolute frame number, the text it must print as, and the hours, minutes, seconds and frames
// that must encode back to the same number.
struct TTimeCodeCase {
  uint32_t Rate;
  bool DropFrame;
  int64_t Frame;
  const char* Text;
  int64_t H, M, S, F;
};

// Lets gtest name a failing case by rate, drop-frame flag, frame and text instead of dumping the
// struct's bytes.
void PrintTo(const TTimeCodeCase& Case, std::ostream* Out) {
  *Out << Case.Rate << (Case.DropFrame ? " DF " : " ") << Case.Frame << " " << Case.Text;
}

class TimeCodeTest : public ::testing::TestWithParam<TTimeCodeCase> {};

TEST_P(TimeCodeTest, FramesAndTimeCodesConvertBothWays) {
  const TTimeCodeCase& Case = GetParam();
  TTimeCodeObj TC;
  TC.SetFramesPerSecond(Case.Rate);
  EXPECT_EQ(TC.FramesToTimeCodeStr(Case.Frame, true, true, Case.DropFrame, true), Case.Text);
  // Each case is checked both ways: the frame number must print as Text, and Text's parts must
  // encode back to Frame, through the drop-frame encoder only when the case asks for it.
  const int64_t Back = Case.DropFrame ? TC.EncodeTimeCodeDF(Case.H, Case.M, Case.S, Case.F)
                                      : TC.EncodeTimeCode(Case.H, Case.M, Case.S, Case.F);
  EXPECT_EQ(Back, Case.Frame);
}

// At 25 per second 90061 = 1 * 90000 + 2 * 25 + 11, and 1499 = 59 * 25 + 24 is the last frame of
// the first minute; at 29.97, 17982 = 10 * 1800 - 9 * 2 and 107892 = 6 * 17982; at 59.94, 35964 =
// 10 * 3600 - 9 * 4.
INSTANTIATE_TEST_SUITE_P(
    Rates, TimeCodeTest,
    ::testing::Values(TTimeCodeCase{25, false, 90061, "01:00:02.11", 1, 0, 2, 11},
                      TTimeCodeCase{25, false, 1499, "00:00:59.24", 0, 0, 59, 24},
                      // 29.97: two frame numbers are skipped at each minute that is not a tenth minute.
                      TTimeCodeCase{30, true, 1799, "00:00:59.29", 0, 0, 59, 29},
                      TTimeCodeCase{30, true, 1800, "00:01:00.02", 0, 1, 0, 2},
                      TTimeCodeCase{30, true, 17982, "00:10:00.00", 0, 10, 0, 0},
                      TTimeCodeCase{30, true, 107892, "01:00:00.00", 1, 0, 0, 0},
                      // 59.94: four.
                      TTimeCodeCase{60, true, 3599, "00:00:59.59", 0, 0, 59, 59},
                      TTimeCodeCase{60, true, 3600, "00:01:00.04", 0, 1, 0, 4},
                      TTimeCodeCase{60, true, 35964, "00:10:00.00", 0, 10, 0, 0},
                      // At a rate without drop-frame counting a drop-frame request counts plainly.
                      TTimeCodeCase{25, true, 1500, "00:01:00.00", 0, 1, 0, 0}));

// Ten minutes hold the plain frames less nine dropped minutes: 18000 - 9 * 2 = 17982. A dropped
// minute holds 1800 - 2 = 1798 frames, and 25 per second gives 3600 * 25 = 90000 frames an hour.
TEST(TimeCodeTest, DropFrameConstantsFollowTheRate) {
  TTimeCodeObj TC;
  TC.SetFramesPerSecond(30);
  EXPECT_EQ(TC.DropFrames(), 2u);
  EXPECT_EQ(TC.DropFramesPer10Minutes(), 17982u);
  EXPECT_EQ(TC.DropFramesPerMinute(), 1798u);
  TC.SetFramesPerSecond(60);
  EXPECT_EQ(TC.DropFrames(), 4u);
  EXPECT_EQ(TC.DropFramesPer10Minutes(), 35964u);
  TC.SetFramesPerSecond(25);
  EXPECT_EQ(TC.DropFrames(), 0u);
  EXPECT_EQ(TC.FramesPerHour(), 90000u);
}

// No rate is set, and the expectations show a fresh object counting 25 per second: 61 = 2 * 25 +
// 11, and 1561 = 62 * 25 + 11 is one minute, two seconds and eleven frames.
TEST(TimeCodeTest, ShortFormsLeaveOutZeroHoursAndMinutes) {
  TTimeCodeObj TC;
  EXPECT_EQ(TC.FramesToTimeCodeStr(61, false, false, false, true), "02.11");
  EXPECT_EQ(TC.FramesToTimeCodeStr(1561, false, false, false, true), "01:02.11");
  // Without frames the seconds are rounded by them.
  EXPECT_EQ(TC.FramesToTimeCodeStr(63, false, true, false, false), "00:03");
  // 63 frames is 2.52 seconds and rounds up to 3; 55 frames is 2.2 and rounds down to 2.
  EXPECT_EQ(TC.FramesToTimeCodeStr(55, false, true, false, false), "00:02");
}

TEST(PackedTimeCodeTest, ReadsLikeTheRecordSays) {
  EXPECT_EQ(PackedTimeCodeText(1 << 26, 25), "00:00:00.00");
  // With bit 27 set, frame 3 reads at 50 per second as 3 * 2 + 1 = 7, the second of a pair, while
  // at 25 it stays 3; the raw text marks the bit with a trailing asterisk instead.
  const int32_t FieldAndThree = 3 | (1 << 27);
  EXPECT_EQ(PackedTimeCodeText(FieldAndThree, 50), "00:00:00.07");
  EXPECT_EQ(PackedTimeCodeText(FieldAndThree, 25), "00:00:00.03");
  EXPECT_EQ(PackedTimeCodeRawText(FieldAndThree), "00:00:00.03*");
  // Encoding and decoding must give back every part, the drop-frame flag included, at the 29.97
  // rate.
  const int32_t Packed = EncodePackedTimeCode({23, 59, 58, 29, true, false});
  const TPackedTimeCode Code = DecodePackedTimeCode(Packed, 29.97);
  EXPECT_EQ(Code.Hours, 23);
  EXPECT_EQ(Code.Minutes, 59);
  EXPECT_EQ(Code.Seconds, 58);
  EXPECT_EQ(Code.Frames, 29);
  EXPECT_TRUE(Code.DropFrame);
}

TEST(PackedTimeCodeTest, FirstFrameNumberFollowsRateAndDropFrame) {
  TClipItem Clip;
  Clip.SetFrameRate(25);
  Clip.SetFrameDiv(1);
  Clip.SetFirstFrameTC(EncodePackedTimeCode({1, 2, 3, 4, false, false}));
  // 1 * 90000 + 2 * 1500 + 3 * 25 + 4 = 93079.
  EXPECT_EQ(Clip.FirstFrameTCFrames(), 93079);
  EXPECT_EQ(Clip.FirstFrameTCString(), "01:02:03.04");
  // 30000 / 1001 is 29.97, where the packed 00:01:00.02 is the first label after the two skipped
  // at minute one, so frame 1800.
  Clip.SetFrameRate(30000);
  Clip.SetFrameDiv(1001);
  Clip.SetFirstFrameTC(EncodePackedTimeCode({0, 1, 0, 2, true, false}));
  EXPECT_EQ(Clip.FirstFrameTCFrames(), 1800);
  Clip.FInPoint = 0;
  Clip.FOutPoint = 1799;
  // In 0 and out 1799 span 1800 frames, as the length counts both ends, and 1800 prints back as
  // 00:01:00.02.
  EXPECT_EQ(Clip.LengthString(), "00:01:00.02");
  EXPECT_TRUE(Clip.IsDropFrame());
  // 59.94: the stored frame counts pairs; frame 2 of the second field is frame 5.
  Clip.SetFrameRate(60000);
  // The divisor is still 1001, so 60000 / 1001 is 59.94: second 1 is 60 frames, plus frame 5 gives
  // 65.
  Clip.SetFirstFrameTC(EncodePackedTimeCode({0, 0, 1, 2, false, true}));
  EXPECT_EQ(Clip.FirstFrameTCString(), "00:00:01.05");
  EXPECT_EQ(Clip.FirstFrameTCFrames(), 65);
}

// Parses Text, moves to its root element and reads it as a clip the way a received packet is read.
std::unique_ptr<TClipItem> ClipFromXml(const std::string& Text) {
  TXMLUnicode Xml;
  Xml.LoadFromString(Text);
  Xml.SetRoot();
  return ReadClipFromPacket(Xml);
}

TEST(ClipItemTest, ReadsTheClipRecord) {
  auto Clip = ClipFromXml(
      "<clip id=\"12\" cid=\"7\" guid=\"0A1B2C3D-0000-4000-8000-00000000000A\" "
      "cguid=\"0A1B2C3D-0000-4000-8000-0000000000CC\" sourceid=\"3\"><source>/media/</source>"
      "<filename>news</filename><fileext>mxf</fileext><size>123456789012</size><duration>250</duration>"
      "<width>1920</width><height>1080</height><framerate>25</framerate><framediv>1</framediv><fieldm>1</"
      "fieldm>"
      "<name>Evening</name><recid>R1</recid><inp>10</inp><outp>109</outp><sadded>02-03-2024 10:11:12</sadded>"
      "<eventtracks><track guid=\"T1\"/><track guid=\"T2\"/></eventtracks><hasproxy>1</hasproxy></clip>");
  EXPECT_EQ(Clip->FID, 12);
  EXPECT_EQ(Clip->FClipID, 7);
  EXPECT_EQ(Clip->FGUIDStr, "0A1B2C3D-0000-4000-8000-00000000000A");
  EXPECT_EQ(Clip->FGUID.ToString(false), "0A1B2C3D-0000-4000-8000-00000000000A");
  EXPECT_EQ(Clip->ClipGUIDStr(), "0A1B2C3D-0000-4000-8000-0000000000CC");
  EXPECT_EQ(Clip->FSize, 123456789012);
  // 1920x1080 at 25 with fieldm 1 prints as interlaced.
  EXPECT_EQ(Clip->VideoMode(), "1920x1080@25i");
  // The trimmed duration counts in to out inclusive: 109 - 10 + 1 = 100, and 100 frames at 25 per
  // second is the 4.0 seconds below; the stored duration of 250 plays no part in either.
  EXPECT_EQ(Clip->DurationTrimmed(), 100);
  EXPECT_DOUBLE_EQ(Clip->DurationInSecs(), 4.0);
  EXPECT_EQ(Clip->InPointString(), "00:00:00.10");
  EXPECT_EQ(Clip->FAdded.Hour, 10);
  EXPECT_EQ(Clip->FEventTracks, (std::vector<std::string>{"T1", "T2"}));
  EXPECT_TRUE(Clip->FHasProxy);
  EXPECT_TRUE(Clip->FHoldLast);  // missing: the default
  EXPECT_FLOAT_EQ(Clip->FVolume, 1.0f);
  // The path joins the source folder, a fixed clips part, the file name, a dash and the clip GUID,
  // then the extension.
  EXPECT_EQ(Clip->CompleteFileName(), "/media/clips\\0\\news-0A1B2C3D-0000-4000-8000-0000000000CC.mxf");
}

// Each value here is unreadable or out of range, and each must read as a default instead of
// failing the read.
TEST(ClipItemTest, MalformedValuesGiveDefaults) {
  auto Clip = ClipFromXml(
      "<clip guid=\"\" id=\"x\"><framerate>30000</framerate><framediv>0</framediv><width>720</width>"
      "<height>486</height><size>big</size><holdl>0</holdl><sadded>31-02-2024</sadded></clip>");
  EXPECT_TRUE(Clip->FGUID.IsNull());
  EXPECT_EQ(Clip->FID, 0);
  EXPECT_EQ(Clip->FSize, 0);
  EXPECT_FALSE(Clip->FHoldLast);
  // A zero divisor still lets the rate print: 30000 reads as 29.97, and with no fieldm element the
  // mode is progressive.
  EXPECT_EQ(Clip->VideoMode(), "720x486@29.97p");
  // 31 February is no date, so the added time stays empty.
  EXPECT_EQ(Clip->FAdded, TDateTime());
  EXPECT_TRUE(ClipFromXml("<clip guid=\"not a guid\"/>")->FGUID.IsNull());
}

TEST(ClipItemTest, CompactFormKeepsTheRecord) {
  auto Clip = ClipFromXml(
      "<clip id=\"12\" cid=\"7\" guid=\"0A1B2C3D-0000-4000-8000-00000000000A\" "
      "cguid=\"0A1B2C3D-0000-4000-8000-0000000000CC\"><filename>news</filename><framerate>30000</framerate>"
      "<framediv>1001</framediv><tc>67117058</tc><name>Evening &amp; "
      "late</name><recid>R1</recid><vol>0.5</vol>"
      "<holdl>0</holdl><expires>02-03-2024 10:11:12</expires><inp>3</inp><outp>99</outp></clip>");
  // The record is saved in the compact item form and loaded into a fresh item; the loop then
  // checks the same fields on the original and the copy alike.
  TXMLUnicode Xml;
  Xml.CreateElement("item");
  Clip->SaveToXML(Xml);
  TXMLUnicode Back;
  Back.LoadFromString(Xml.SaveToString());
  Back.SetRoot();
  TClipItem Copy;
  Copy.LoadFromXML(Back);
  for (const TClipItem* Item : {Clip.get(), &Copy}) {
    EXPECT_EQ(Item->FGUIDStr, "0A1B2C3D-0000-4000-8000-00000000000A");
    EXPECT_EQ(Item->FName, "Evening & late");
    EXPECT_FLOAT_EQ(Item->FVolume, 0.5f);
    EXPECT_FALSE(Item->FHoldLast);
    EXPECT_EQ(Item->FExpires.Second, 12);
    // In 3 and out 99 span 97 frames: at 29.97, 90 for three seconds and 7 more.
    EXPECT_EQ(Item->LengthString(), "00:00:03.07");
  }
  EXPECT_EQ(Copy.FGUID, Clip->FGUID);
  EXPECT_EQ(Copy.FClipGUID, Clip->FClipGUID);
  EXPECT_EQ(Copy.FirstFrameTCFrames(), Clip->FirstFrameTCFrames());

  TXMLUnicode Local;
  Local.LoadFromString("<item><fname>a.mov</fname><local>1</local></item>");
  Local.SetRoot();
  // Loading reuses Copy; the local flag switches its item type.
  Copy.LoadFromXML(Local);
  EXPECT_EQ(Copy.FItemType, citLocal);

  // The group-load form writes the GUID in braces and, with the recall ID in use, the recall ID
  // and project as attributes; the ampersand in the name stays escaped.
  Clip->FUseRecallID = true;
  Clip->FProject = "P";
  TXMLPacket Packet("groupload", "");
  Clip->WriteToPacket(Packet);
  const std::string Text = Packet.Data().SaveToString(false);
  EXPECT_NE(Text.find("<clip clipitemtype=\"0\" clipguid=\"{0A1B2C3D-0000-4000-8000-00000000000A}\" "
                      "recallid=\"R1\" userecallid=\"1\" useproject=\"0\" project=\"P\">"
                      "<clipname>Evening &amp; late</clipname></clip>"),
            std::string::npos)
      << Text;
}

TEST(ClipItemTest, SubClipsBelongToTheirClip) {
  TClipItem Clip;
  auto Sub = std::make_unique<TClipItem>();
  Sub->FGUIDStr = "AA";
  TClipItem* Raw = Sub.get();
  Clip.AddSubClip(std::move(Sub));
  EXPECT_TRUE(Raw->IsSubClip());
  EXPECT_EQ(Raw->ParentClip(), &Clip);
  // The lookup ignores case: "aa" finds "AA".
  EXPECT_EQ(Clip.GetSubClipByGUID("aa"), Raw);
  // Index 5 is past the one sub clip, and nothing is removed.
  Clip.DeleteSubClip(5);
  EXPECT_EQ(Clip.SubClipCountLoaded(), 1);
  // Hands ownership back to the caller and clears the parent link, so the item is no longer a sub
  // clip of Clip.
  auto Back = Clip.RemoveFromSubClips(Raw);
  EXPECT_EQ(Back.get(), Raw);
  EXPECT_EQ(Back->ParentClip(), nullptr);
  EXPECT_EQ(Clip.SubClipCountLoaded(), 0);
}

TEST(ThumbnailTest, PNGWithAlphaGivesMatteAndCheckerBoard) {
  // Alpha 0 in the first column band, opaque elsewhere.
  const std::string PNG = EncodeImage(
      16, 16, "PNG", [](int X, int) { return X < 8 ? qRgba(200, 100, 50, 0) : qRgba(200, 100, 50, 255); });
  TClipItem Clip;
  // A bit depth of 32 makes the loader build the alpha matte, black where alpha is 0 and white
  // where it is opaque; at 24 below no matte is made.
  Clip.FBitDepth = 32;
  Clip.LoadThumbnailFromStream(PNG);
  ASSERT_FALSE(Clip.Thumbnail().isNull());
  EXPECT_EQ(qAlpha(Clip.Thumbnail().pixel(0, 0)), 0);
  EXPECT_EQ(Clip.AlphaThumbnail().pixel(0, 0), 0xFF000000u);
  EXPECT_EQ(Clip.AlphaThumbnail().pixel(8, 0), 0xFFFFFFFFu);
  // Flattened: transparent pixels show the board (124 * 255 / 256, then 108 in the next band), opaque ones
  // themselves scaled by 255 / 256.
  EXPECT_EQ(Clip.ThumbnailPNG().pixel(0, 0), qRgba(123, 123, 123, 255));
  EXPECT_EQ(Clip.ThumbnailPNG().pixel(0, 8), qRgba(107, 107, 107, 255));
  // 200, 100 and 50, each times 255 / 256, are 199.2, 99.6 and 49.8, cut down to 199, 99 and 49.
  EXPECT_EQ(Clip.ThumbnailPNG().pixel(8, 0), qRgba(199, 99, 49, 255));

  Clip.FBitDepth = 24;
  Clip.LoadThumbnailFromStream(PNG);
  EXPECT_TRUE(Clip.AlphaThumbnail().isNull());
}

TEST(ThumbnailTest, JPEGAndUndecodableBytes) {
  TClipItem Clip;
  Clip.LoadThumbnailFromStream(EncodeImage(32, 18, "JPEG", [](int, int) { return qRgb(10, 200, 10); }));
  EXPECT_EQ(Clip.Thumbnail().size(), QSize(32, 18));
  // Only a PNG gets the flattened copy; a JPEG has none.
  EXPECT_TRUE(Clip.ThumbnailPNG().isNull());

  // Plain text, a bare PNG signature with no chunks, and no bytes at all each leave no thumbnail.
  for (const std::string& Bad :
       {std::string("not an image"), std::string("\x89PNG\r\n\x1a\n", 8), std::string()}) {
    Clip.LoadThumbnailFromStream(Bad);
    EXPECT_TRUE(Clip.Thumbnail().isNull());
  }
  // A PNG whose header claims 100000 columns is never handed to the decoder.
  std::string Huge = EncodeImage(4, 4, "PNG", [](int, int) { return qRgb(1, 2, 3); });
  // Bytes 16 to 19 of a PNG hold the header chunk's width, big-endian; 0x000186A0 is 100000.
  Huge[16] = 0;
  Huge[17] = 1;
  Huge[18] = static_cast<char>(0x86);
  Huge[19] = static_cast<char>(0xA0);
  Clip.LoadThumbnailFromStream(Huge);
  EXPECT_TRUE(Clip.Thumbnail().isNull());
}

// Builds Count opaque 8 x 4 PNG frames whose red channel is 40 times the frame index, so frames
// can be told apart after decoding.
std::vector<std::string> PNGFrames(int Count) {
  std::vector<std::string> Frames;
  for (int I = 0; I < Count; ++I)
    Frames.push_back(EncodeImage(8, 4, "PNG", [I](int, int) { return qRgba(I * 40, 0, 0, 255); }));
  return Frames;
}

TEST(FlipBookTest, LoadsAndDecodesEveryFrame) {
  TFlipBook Book;
  TMemoryStream Stream(FlipBookBytes(2, PNGFrames(3)));
  ASSERT_TRUE(Book.LoadFromStream(Stream));
  EXPECT_EQ(Book.Count(), 3);
  // The size the book needs to save equals the bytes it came from, and saving reproduces them byte
  // for byte.
  EXPECT_EQ(Book.GetRequiredStreamSize(), Stream.Size());
  TMemoryStream Saved;
  ASSERT_TRUE(Book.SaveToStream(Saved));
  EXPECT_EQ(Saved.ToString(), Stream.ToString());
  Book.Decompress(true);
  ASSERT_EQ(Book.Count(), 3);
  EXPECT_EQ(Book.GetBitmap(2)->size(), QSize(8, 4));
  // Frame 2 was drawn with red 80 and reads back as 79.
  EXPECT_EQ(Book.GetBitmap(2)->pixel(0, 0), qRgba(79, 0, 0, 255));
  // Index 3 is one past the last frame and gives null.
  EXPECT_EQ(Book.GetBitmap(3), nullptr);

  // A version 1 book holding a JPEG frame decodes too; the blue check allows for lossy
  // compression.
  TMemoryStream JPEGBook(
      FlipBookBytes(1, {EncodeImage(16, 16, "JPEG", [](int, int) { return qRgb(0, 0, 255); })}));
  ASSERT_TRUE(Book.LoadFromStream(JPEGBook));
  Book.Decompress(false);
  ASSERT_EQ(Book.Count(), 1);
  EXPECT_GT(qBlue(Book.GetBitmap(0)->pixel(8, 8)), 200);
}

TEST(FlipBookTest, DamagedBooksFailOrShrink) {
  TFlipBook Book;
  // A header with no frames is a valid, empty book.
  TMemoryStream Empty(FlipBookBytes(2, {}));
  EXPECT_TRUE(Book.LoadFromStream(Empty));
  EXPECT_EQ(Book.Count(), 0);

  // Fifty bytes fall short of the header, so loading fails.
  TMemoryStream ShortHeader(FlipBookBytes(2, {}).substr(0, 50));
  EXPECT_FALSE(Book.LoadFromStream(ShortHeader));

  // The header counts two frames but the bytes hold one and a bit.
  std::string Cut = FlipBookBytes(2, PNGFrames(2));
  Cut.resize(Cut.size() - 5);
  TMemoryStream CutStream(Cut);
  // Loading fails yet keeps the one frame that arrived whole.
  EXPECT_FALSE(Book.LoadFromStream(CutStream));
  EXPECT_EQ(Book.Count(), 1);

  // A frame length of 2 GiB backed by 4 bytes fails at once instead of allocating.
  std::string Lying = FlipBookBytes(2, {}) + std::string(
                                                 "\xFF\xFF\xFF\x7F"
                                                 "abcd",
                                                 8);
  Lying[1] = 1;
  TMemoryStream LyingStream(Lying);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Book.LoadFromStream(LyingStream));
  // The time limit shows the reader rejects the length against the bytes left instead of
  // allocating or reading that much.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1));

  // A negative length.
  std::string Negative = FlipBookBytes(2, {}) + std::string("\x00\x00\x00\x80", 4);
  // The appended 0x80000000, read little-endian, is the lowest 32-bit signed value.
  Negative[1] = 1;
  TMemoryStream NegativeStream(Negative);
  EXPECT_FALSE(Book.LoadFromStream(NegativeStream));

  // Frames that are not what the version says, or not images, are dropped when decoding.
  std::vector<std::string> Mixed = PNGFrames(2);
  // A JPEG frame in a version 2 book and a frame of garbage are both dropped by Decompress,
  // leaving the two PNG frames.
  Mixed.insert(Mixed.begin() + 1, EncodeImage(8, 8, "JPEG", [](int, int) { return qRgb(1, 1, 1); }));
  Mixed.push_back("garbage");
  TMemoryStream MixedStream(FlipBookBytes(2, Mixed));
  ASSERT_TRUE(Book.LoadFromStream(MixedStream));
  Book.Decompress(true);
  EXPECT_EQ(Book.Count(), 2);

  // An unknown version keeps its frames encoded.
  TMemoryStream Unknown(FlipBookBytes(7, PNGFrames(2)));
  // Version 7 still loads, but Decompress leaves the frames as bytes, so no bitmap is available.
  ASSERT_TRUE(Book.LoadFromStream(Unknown));
  Book.Decompress(true);
  EXPECT_FALSE(Book.Decompressed());
  EXPECT_EQ(Book.Count(), 2);
  EXPECT_EQ(Book.GetBitmap(0), nullptr);
}

// Records the ranges the cache asks the server for.
struct TRequestLog {
  // Each request the cache sends out, as start row and count, in order.
  std::vector<std::pair<int, int>> Calls;
  void Attach(TClipCache& Cache) {
    // Replaces any earlier OnRequest handler of the cache.
    Cache.OnRequest = [this](int Start, int Count) { Calls.emplace_back(Start, Count); };
  }
};

// Builds a page of Count clips from row Start in a search of Total rows; each clip's ID is its row
// and its GUID is "G" plus the row, so tests can tell rows apart after moves.
std::unique_ptr<TClipList> Page(int Start, int Count, int Total) {
  auto List = std::make_unique<TClipList>();
  List->FStartIndex = Start;
  List->FTotalCount = Total;
  for (int I = 0; I < Count; ++I) {
    auto Clip = std::make_unique<TClipItem>();
    Clip->FID = Start + I;
    Clip->FGUIDStr = "G" + std::to_string(Start + I);
    List->FItems.push_back(std::move(Clip));
  }
  List->FItemCount = Count;
  return List;
}

TEST(ClipCacheTest, RangesFollowTheScrollDirection) {
  TClipCache Cache;
  TRequestLog Log;
  Log.Attach(Cache);
  // A one-row request at row 10 sends nothing here, while the 40-row request that follows goes out
  // as asked.
  Cache.AddRequest(10, 1);
  EXPECT_TRUE(Log.Calls.empty());
  Cache.AddRequest(10, 40);
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0], std::make_pair(10, 40));

  TClipCache Up;
  TRequestLog UpLog;
  UpLog.Attach(Up);
  Up.AddRequest(30, 2);
  // After a request at row 30, the request at row 10 goes out as a range ending at row 10 and
  // reaching back to row 0, where it is cut off: rows 0 to 10 are 11 rows. Row 32, past the first
  // request, stays unrequested.
  Up.AddRequest(10, 40);
  ASSERT_EQ(UpLog.Calls.size(), 2u);
  EXPECT_EQ(UpLog.Calls[1], std::make_pair(0, 11));
  EXPECT_TRUE(Up.WasRequested(0));
  EXPECT_TRUE(Up.WasRequested(31));
  EXPECT_FALSE(Up.WasRequested(32));
}

TEST(ClipCacheTest, TwoRangesInFlightAndOneWaiting) {
  TClipCache Cache;
  TRequestLog Log;
  Log.Attach(Cache);
  Cache.AddRequest(0, 10);
  Cache.AddRequest(10, 10);
  Cache.AddRequest(20, 10);  // waits
  Cache.AddRequest(30, 10);  // replaces the waiting one
  // Only two requests went out; the third entry is the waiting one, now at row 30, so row 25 of
  // the replaced request counts as unrequested.
  EXPECT_EQ(Log.Calls.size(), 2u);
  ASSERT_EQ(Cache.Requested().size(), 3u);
  EXPECT_EQ(Cache.Requested()[2].StartIndex, 30);
  EXPECT_FALSE(Cache.Requested()[2].Submitted);
  EXPECT_FALSE(Cache.WasRequested(25));
  EXPECT_TRUE(Cache.WasRequested(35));

  auto First = Page(0, 10, 100);
  // The first page completes its request, which frees a slot and submits the waiting range at
  // once.
  Cache.AddClips(*First);
  ASSERT_EQ(Log.Calls.size(), 3u);
  EXPECT_EQ(Log.Calls[2], std::make_pair(30, 10));
  EXPECT_EQ(Cache.Requested().size(), 2u);
  EXPECT_EQ(Cache.GetItem(9)->FID, 9);

  // A page nobody waits for is cached and completes nothing.
  auto Stray = Page(50, 5, 100);
  Cache.AddClips(*Stray);
  EXPECT_EQ(Cache.Requested().size(), 2u);
  EXPECT_NE(Cache.GetItem(54), nullptr);
}

TEST(ClipCacheTest, TrimsToAWindowAroundTheNewestPage) {
  TClipCache Cache;
  // Three pages of a 5000-row search: rows 1000 to 1499, 1500 to 1999 and 2000 to 2500.
  for (const auto& [Start, Count] : {std::pair{1000, 500}, {1500, 500}, {2000, 501}}) {
    auto List = Page(Start, Count, 5000);
    Cache.AddClips(*List);
  }
  const std::vector<int> Rows = Cache.CachedRows();
  // The first page is trimmed away; the 1001 rows from 1500 to 2500 stay.
  ASSERT_EQ(Rows.size(), 1001u);
  EXPECT_EQ(Rows.front(), 1500);
  EXPECT_EQ(Rows.back(), 2500);

  // Near the end of a short search the window ends at the last row.
  auto Tail = Page(8, 2, 10);
  // The total drops to 10 here, and only rows 8 and 9 remain.
  Cache.AddClips(*Tail);
  EXPECT_EQ(Cache.CachedRows(), (std::vector<int>{8, 9}));
}

TEST(ClipCacheTest, DeleteMovesLaterRowsUpAndLookupsFindSubClips) {
  TClipCache Cache;
  auto List = Page(0, 5, 5);
  auto Sub = std::make_unique<TClipItem>();
  Sub->FGUIDStr = "0A1B2C3D-0000-4000-8000-00000000000A";
  TGUID::TryParse(Sub->FGUIDStr, Sub->FGUID);
  // The sub clip sits under row 3.
  List->FItems[3]->AddSubClip(std::move(Sub));
  Cache.AddClips(*List);
  int Key = -1;
  TGUID GUID;
  TGUID::TryParse("0A1B2C3D-0000-4000-8000-00000000000A", GUID);
  // With the last argument true the lookup also searches sub clips and reports the row of the
  // owning clip; with false it finds nothing and sets the key to -1.
  ASSERT_NE(Cache.GetItemByClipTGUID(GUID, Key, true), nullptr);
  EXPECT_EQ(Key, 3);
  EXPECT_EQ(Cache.GetItemByClipTGUID(GUID, Key, false), nullptr);
  EXPECT_EQ(Key, -1);

  // Deleting row 1 moves rows 2 to 4 up one, so row 1 now holds the clip with ID 2 and the sub
  // clip's owner is at row 2.
  Cache.DeleteItem(1);
  EXPECT_EQ(Cache.CachedRows(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Cache.GetItem(1)->FID, 2);
  // The string lookup accepts the GUID in braces and in lower case.
  EXPECT_NE(Cache.GetItemByClipGUID("{0a1b2c3d-0000-4000-8000-00000000000a}", true), nullptr);

  TClipItem Fresh;
  Fresh.FGUIDStr = "G3";
  Fresh.FRecallID = "NEW";
  Cache.GetItem(2)->FSubClipsRequested = true;
  // G3 now sits at row 2; updating it copies the new recall ID and clears the flag that sub clips
  // were requested, while an unknown GUID updates nothing.
  EXPECT_TRUE(Cache.UpdateClip("G3", Fresh, nullptr));
  EXPECT_EQ(Cache.GetItem(2)->FRecallID, "NEW");
  EXPECT_FALSE(Cache.GetItem(2)->FSubClipsRequested);
  EXPECT_FALSE(Cache.UpdateClip("G99", Fresh, nullptr));

  const uint32_t Generation = Cache.SearchID();
  // Clearing empties the cache and starts a new search generation, one higher.
  Cache.Clear();
  EXPECT_EQ(Cache.SearchID(), Generation + 1);
  EXPECT_EQ(Cache.CachedCount(), 0);
}

TEST(ClipTreeMergeTest, AHugeTotalCostsOnlyTheRowsInUse) {
  TVidarcBrowserClient Client;
  TClipRowTree Tree;
  // Two billion rows: the tree and cache must not spend memory per row, only on the ten loaded.
  constexpr int Total = 2000000000;
  auto Far = Page(Total - 10, 10, Total);
  Client.UpdateClipTreeAndCache(*Far, Tree, false);
  EXPECT_EQ(Tree.RootCount(), Total);
  EXPECT_EQ(Tree.Identifier(Tree.RootNode(Total - 1))->FGUID, "G" + std::to_string(Total - 1));
  // One root row and one sub clip row are selected.
  Tree.SetSelected(Tree.RootNode(Total - 5), true);
  Tree.SetSelected(Tree.AddChild(Tree.RootNode(Total - 3), {"SUB", ""}, 22), true);

  // The search shrinks to five rows: the selected GUIDs are kept for later pages.
  auto Near = Page(0, 5, 5);
  Client.UpdateClipTreeAndCache(*Near, Tree, false);
  EXPECT_EQ(Tree.RootCount(), 5);
  EXPECT_EQ(Tree.SelectedCount(), 0);
  // Both selections fall outside the five rows; their GUIDs are kept, the sub clip's first.
  EXPECT_EQ(Client.OldSelections(), (std::vector<std::string>{"SUB", "G" + std::to_string(Total - 5)}));
  EXPECT_EQ(Client.Cache().CachedRows(), (std::vector<int>{0, 1, 2, 3, 4}));

  // The search grows again: the clip is selected where its page places it.
  auto Again = Page(Total - 10, 10, Total);
  // Once a page again holds row Total - 5, its clip is reselected and leaves the kept list; "SUB"
  // stays, since this page holds no sub clips.
  Client.UpdateClipTreeAndCache(*Again, Tree, false);
  EXPECT_EQ(Tree.RootCount(), Total);
  EXPECT_TRUE(Tree.Selected(Tree.RootNode(Total - 5)));
  EXPECT_EQ(Tree.SelectedCount(), 1);
  EXPECT_EQ(Client.OldSelections(), (std::vector<std::string>{"SUB"}));
}

// A page decoded for one search and still waiting in the window's queue when a new search starts is dropped
// where it is merged; a page of the current search is merged.
TEST(ClipTreeMergeTest, APageOfAnEarlierSearchIsNotMerged) {
  TVidarcBrowserClient Client;
  TClipRowTree Tree;
  // Runs once with a new search started between stamping the page and merging it, and once
  // without.
  for (const bool NewSearchBetween : {true, false}) {
    SCOPED_TRACE(NewSearchBetween ? "new search between" : "same search");
    Client.ClearClipTreeAndCache(Tree);
    auto Waiting = Page(0, 5, 5);
    // The page is stamped with the search generation current when it was decoded.
    Waiting->FSearchID = Client.Cache().SearchID();
    // Clearing starts a new generation, so the stamped page no longer matches and none of it
    // reaches the tree or the cache.
    if (NewSearchBetween) Client.ClearClipTreeAndCache(Tree);
    Client.UpdateClipTreeAndCache(*Waiting, Tree, false);
    EXPECT_EQ(Tree.RootCount(), NewSearchBetween ? 0 : 5);
    EXPECT_EQ(Client.Cache().CachedCount(), NewSearchBetween ? 0 : 5);
  }
}

// A tree that counts how often the selection is walked.
class TCountingTree : public TClipRowTree {
 public:
  // Counts each call before handing it to the base tree, so a test can see how often a merge walks
  // the selection.
  std::vector<TClipNode*> SelectedNodes(int Max = -1) override {
    ++Walks;
    return TClipRowTree::SelectedNodes(Max);
  }
  int Walks = 0;
};

// Merging a page walks the selection once, not once per clip of the page, and still moves the selection
// with the clips: a clip selected at one row is selected where the page now puts it.
TEST(ClipTreeMergeTest, APageWalksTheSelectionOnce) {
  TVidarcBrowserClient Client;
  TCountingTree Tree;
  constexpr int Total = 70000;
  auto First = Page(0, 40, Total);
  Client.UpdateClipTreeAndCache(*First, Tree, false);
  // Every one of the 70000 rows but row 3 is selected, so a walk per clip of the page would be
  // costly.
  for (int Row = 0; Row < Total; ++Row) Tree.SetSelected(Tree.RootNode(Row), true);
  Tree.SetSelected(Tree.RootNode(3), false);
  // The next page puts clip G7 at row 3 and clip G3 at row 7.
  auto Shifted = Page(0, 40, Total);
  // Swaps the clips at rows 3 and 7 of the new page.
  std::swap(Shifted->FItems[3], Shifted->FItems[7]);
  // Reset so only the walks of the merge below are counted.
  Tree.Walks = 0;
  Client.UpdateClipTreeAndCache(*Shifted, Tree, false);
  EXPECT_EQ(Tree.Walks, 1);
  EXPECT_TRUE(Tree.Selected(Tree.RootNode(3))) << "G7 was selected";
  EXPECT_FALSE(Tree.Selected(Tree.RootNode(7))) << "G3 was not";
  // The selection only moved between rows 3 and 7, so its size stays Total - 1.
  EXPECT_EQ(Tree.SelectedCount(), Total - 1);
}

// The receive thread refreshes cached clips under the client lock, so the window reads and writes them under
// it too: while another thread holds the lock, each of these window steps waits until it is released.
TEST(ClipTreeMergeTest, TheWindowTouchesCachedClipsUnderTheClientLock) {
  // Each step prepares a fresh client, runs one window action while another thread holds the lock,
  // then checks the outcome once the lock is free.
  struct TStep {
    const char* Name;
    std::function<void(TVidarcBrowserClient&, TClipRowTree&)> Prepare;
    std::function<void(TVidarcBrowserClient&, TClipRowTree&)> Run;
    std::function<void(TVidarcBrowserClient&, TClipRowTree&)> Check;
  };
  const auto MergeFirstPage = [](TVidarcBrowserClient& Client, TClipRowTree& Tree) {
    auto First = Page(0, 5, 5);
    First->FSearchID = Client.Cache().SearchID();
    // Clip ID 77 at row 1 lets the sub clip step attach its list to that row.
    First->FItems[1]->FClipID = 77;
    Client.UpdateClipTreeAndCache(*First, Tree, false);
  };
  const std::vector<TStep> Steps{
      {"the focused clip is remembered", MergeFirstPage,
       [](TVidarcBrowserClient& Client, TClipRowTree& Tree) {
         Client.OnClipFocusChanged(Tree.RootNode(2), Tree);
       },
       [](TVidarcBrowserClient& Client, TClipRowTree&) {
         Client.Lock();
         EXPECT_EQ(Client.Cache().GetItem(2)->FGUIDStr, "G2");
         Client.UnLock();
       }},
      {"a page selects the clip of a recall ID", [](TVidarcBrowserClient&, TClipRowTree&) {},
       [](TVidarcBrowserClient& Client, TClipRowTree& Tree) {
         auto Recall = Page(0, 5, 5);
         Recall->FSearchID = Client.Cache().SearchID();
         Recall->FItems[3]->FRecallID = "R3";
         // The recall ID is passed in lower case and still selects row 3, whose recall ID is "R3".
         Client.UpdateClipTreeAndCache(*Recall, Tree, true, "r3");
       },
       [](TVidarcBrowserClient&, TClipRowTree& Tree) {
         EXPECT_TRUE(Tree.Selected(Tree.RootNode(3)));
         EXPECT_EQ(Tree.SelectedCount(), 1);
       }},
      {"subclips are merged under their clip", MergeFirstPage,
       [](TVidarcBrowserClient& Client, TClipRowTree& Tree) {
         TSubClipList SubClips;
         SubClips.FClipID = 77;
         for (const char* GUID : {"S1", "S2"}) {
           auto SubClip = std::make_unique<TClipItem>();
           SubClip->FGUIDStr = GUID;
           SubClips.FItems.push_back(std::move(SubClip));
         }
         // The list names clip ID 77, so its two sub clips go under row 1.
         Client.UpdateClipTreeAndCache(SubClips, Tree, "");
       },
       [](TVidarcBrowserClient&, TClipRowTree& Tree) {
         ASSERT_EQ(Tree.ChildCount(Tree.RootNode(1)), 2);
         EXPECT_EQ(Tree.Identifier(Tree.Child(Tree.RootNode(1), 1))->FGUID, "S2");
       }},
  };
  for (const TStep& Step : Steps) {
    SCOPED_TRACE(Step.Name);
    TVidarcBrowserClient Client;
    TClipRowTree Tree;
    Step.Prepare(Client, Tree);
    // Locked tells the main thread the lock is held; Released is set just before the lock is given
    // up.
    std::atomic<bool> Locked{false}, Released{false};
    std::thread Holder([&] {
      Client.Lock();
      Locked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Released = true;
      Client.UnLock();
    });
    while (!Locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Run starts only after the holder has the lock; had it not waited, Released would still be
    // false when it returns, as the holder sleeps 300 ms.
    Step.Run(Client, Tree);
    EXPECT_TRUE(Released.load()) << "the step went ahead while another thread held the client lock";
    Holder.join();
    // Checks run after join, with no other thread holding the lock.
    Step.Check(Client, Tree);
  }
}

TEST(SearchRangeListTest, UnloadedRowsBecomeRangesOfTheSearch) {
  TSearchRangeList Ranges;
  // Rows 10 to 19 form one run and row 25 another.
  for (int Row = 10; Row <= 19; ++Row) Ranges.AddUnknownIndex(Row);
  Ranges.AddUnknownIndex(25);
  Ranges.AddKnownGUID("G1");
  Ranges.AddKnownGUID("G2");
  TXMLPacket Packet("groupdelete", "");
  // The callback writes the search match; the ranges follow it as offset and count, then the known
  // GUIDs.
  Ranges.AddToPacket(Packet, [](TXMLUnicode& Xml, int Start) {
    Xml.WriteElement("name", "news");
    Xml.AddAttrib("startindex", Start);
  });
  const std::string Text = Packet.Data().SaveToString(false);
  const size_t Match = Text.find("<searchmatch");
  ASSERT_NE(Match, std::string::npos) << Text;
  EXPECT_EQ(
      Text.substr(Match),
      "<searchmatch startindex=\"0\"><name>news</name></searchmatch><cliprange offset=\"10\" num=\"10\"/>"
      "<cliprange offset=\"25\" num=\"1\"/><guid>G1</guid><guid>G2</guid></packet>");
  TSearchRangeList None;
  TXMLPacket Untouched("groupdelete", "");
  // An empty list adds nothing to the packet, even with a null callback.
  None.AddToPacket(Untouched, nullptr);
  EXPECT_EQ(Untouched.Data().Root()->Count(), 0);
}

TEST(EventLinksTest, SubscribersMayLeaveWhileBeingCalled) {
  TEventLinks Links;
  std::vector<std::string> Calls;
  int A = 0, B = 0, C = 0;
  Links.Add(&A, [&](int State, void*) { Calls.push_back("A" + std::to_string(State)); });
  Links.Add(&B, [&](int State, void*) {
    Calls.push_back("B" + std::to_string(State));
    Links.Remove(&A);
    Links.Remove(&B);
  });
  // AddNoDupe keeps the first link of an owner: the second is not added, so the count below is 3
  // and "C twice" never appears.
  Links.AddNoDupe(&C, [&](int, void*) { throw std::runtime_error("subscriber failed"); });
  Links.AddNoDupe(&C, [&](int, void*) { Calls.push_back("C twice"); });
  EXPECT_EQ(Links.Count(), 3);
  // B is called before A here and removes both, so A is never called; C's exception does not
  // escape Notify.
  Links.Notify(1, nullptr);
  EXPECT_EQ(Calls, (std::vector<std::string>{"B1"}));
  // Only C's link is left.
  EXPECT_EQ(Links.Count(), 1);
  Links.BeginUpdate();
  Links.Notify(2, nullptr);
  Links.EndUpdate();
  // The second EndUpdate has no matching BeginUpdate; notifying still works afterwards.
  Links.EndUpdate();
  Links.Add(&A, [&](int State, void*) { Calls.push_back("A" + std::to_string(State)); });
  // Only A records; C throws again without stopping the call.
  Links.Notify(3, nullptr);
  EXPECT_EQ(Calls, (std::vector<std::string>{"B1", "A3"}));
}

TEST(EventLinksTest, RemoveWaitsForARunningCallOnAnotherThread) {
  TEventLinks Links;
  std::atomic<bool> Entered{false}, Finished{false};
  int Owner = 0;
  Links.Add(&Owner, [&](int, void*) {
    Entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Finished = true;
  });
  // Notify runs on a second thread; the main thread waits until the callback has started.
  std::thread Caller([&] { Links.Notify(1, nullptr); });
  while (!Entered) std::this_thread::yield();
  // Remove returns only after the running callback has finished, which Finished shows.
  Links.Remove(&Owner);
  EXPECT_TRUE(Finished);
  Caller.join();
  EXPECT_EQ(Links.Count(), 0);
}

}  // namespace
