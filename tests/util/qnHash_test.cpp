/*
 * Tests the MD5 helpers, whose digests come out as 32 uppercase hex characters. BytesMD5 digests a
 * byte string, and StringMD5 digests text as UTF-16LE. TMD5Generator accumulates data over Update
 * calls and can save and reload its 88-byte context. TMD5Stream wraps another stream and hashes
 * bytes as they pass through it. Saving the context lets a transfer hash part of its data, store
 * the state and later continue to the same final digest.
 */
#include "qnHash.h"

#include <gtest/gtest.h>

#include <string>

#include "lmvTestSupport.h"

namespace {

// One reference pair: the message bytes and their expected digest.
struct TVector {
  std::string Input;
  std::string Digest;
};

class MD5VectorTest : public testing::TestWithParam<TVector> {};

}  // namespace

// RFC 1321, appendix A.5.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, MD5VectorTest,
    testing::Values(TVector{"", "D41D8CD98F00B204E9800998ECF8427E"},
                    TVector{"a", "0CC175B9C0F1B6A831C399E269772661"},
                    TVector{"abc", "900150983CD24FB0D6963F7D28E17F72"},
                    TVector{"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
                    TVector{"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
                    TVector{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                            "D174AB98D277D9F5A5611C2C9F419D9F"},
                    TVector{
                        "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                        "57EDF4A22BE3C955AC49DA2E2107B67A"}));

TEST_P(MD5VectorTest, MatchesTheReferenceDigest) {
  EXPECT_EQ(BytesMD5(GetParam().Input), GetParam().Digest);
  // Fed one byte at a time the result is the same: the block buffer joins the pieces.
  TMD5Generator Generator;
  for (const char C : GetParam().Input) Generator.Update(&C, 1);
  EXPECT_EQ(Generator.Finalize(), GetParam().Digest);
}

TEST(MD5Test, PaddingBoundariesAgreeWhateverTheSplit) {
  // Lengths around the 56-byte padding limit and the block size, fed whole and in two uneven pieces.
  for (size_t Length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    // Bytes follow I*7+3 cut to a char, so the data is not uniform and a misplaced byte would
    // change the digest.
    std::string Data(Length, '\0');
    for (size_t I = 0; I < Length; ++I) Data[I] = static_cast<char>(I * 7 + 3);
    const std::string Whole = BytesMD5(Data);
    TMD5Generator Split;
    // The split point is Length/3, for example 21 and 43 for 64 bytes, so the break falls away
    // from any block boundary.
    Split.Update(Data.substr(0, Length / 3));
    Split.Update(Data.substr(Length / 3));
    EXPECT_EQ(Split.Finalize(), Whole) << Length;
  }
  // A known digest past one block: 1,000 bytes of 'a'.
  EXPECT_EQ(BytesMD5(std::string(1000, 'a')), "CABE45DCC9AE5B66BA86600CCA6B8BA8");
}

TEST(MD5Test, StringMD5HashesUtf16LEBytesAndEmptyTextGivesEmptyString) {
  // Empty text gives an empty string rather than the digest of zero bytes.
  EXPECT_EQ(StringMD5(""), "");
  // 'abc' is hashed as the six UTF-16LE bytes a,0,b,0,c,0.
  EXPECT_EQ(StringMD5("abc"), BytesMD5(std::string("a\0b\0c\0", 6)));
  // A letter outside ASCII is one UTF-16 unit, not its two UTF-8 bytes.
  EXPECT_EQ(StringMD5("\xC3\xA9"), BytesMD5(std::string("\xE9\x00", 2)));
}

TEST(MD5Test, FinalizeLeavesTheContextUsable) {
  TMD5Generator Generator;
  Generator.Update("ab");
  EXPECT_EQ(Generator.Finalize(), BytesMD5("ab"));
  // Finalize does not reset the context, so after 'ab' adding 'c' gives the digest of 'abc'.
  Generator.Update("c");
  EXPECT_EQ(Generator.Finalize(), BytesMD5("abc"));
}

TEST(MD5Test, ContextStreamIs88BytesLittleEndian) {
  TMD5Generator Generator;
  // Ten bytes sit buffered, short of a full 64-byte block.
  Generator.Update("0123456789");
  TMemoryStream Stream;
  ASSERT_TRUE(Generator.SaveToStream(Stream));
  // The layout is 16 bytes of state words, then an 8-byte bit count, then the 64-byte block
  // buffer, 88 bytes in all.
  ASSERT_EQ(Stream.Size(), 88);
  const std::string Bytes = Stream.ToString();
  // The count is in bits: 10 bytes give 80, stored little-endian.
  EXPECT_EQ(Bytes.substr(16, 8), std::string("\x50\0\0\0\0\0\0\0", 8));  // 80 bits
  EXPECT_EQ(Bytes.substr(24, 10), "0123456789");
  // Before any block was hashed the state words are the initial ones, A first.
  EXPECT_EQ(Bytes.substr(0, 4), "\x01\x23\x45\x67");

  Stream.SetPosition(0);
  TMD5Generator Loaded;
  // Loading restores the state, the count and the buffered bytes, so continuing with 'abcde'
  // matches hashing all fifteen bytes at once.
  ASSERT_TRUE(Loaded.LoadFromStream(Stream));
  Loaded.Update("abcde");
  EXPECT_EQ(Loaded.Finalize(), BytesMD5("0123456789abcde"));

  // 87 bytes is one short of a full context. The load fails and leaves the generator untouched, so
  // it still yields the empty digest.
  TMemoryStream Short(std::string(87, 'x'));
  TMD5Generator Untouched;
  EXPECT_FALSE(Untouched.LoadFromStream(Short));
  EXPECT_EQ(Untouched.Finalize(), BytesMD5(""));
}

TEST(MD5StreamTest, ResumedTransferThroughContextFileGivesDigestOfAllBytes) {
  TTempDir Dir;
  const std::string Context = Dir.File("transfer.md5");
  {
    // First owns its memory stream. Second further down is given the stack object Target by
    // pointer instead.
    TMD5Stream First(std::make_unique<TMemoryStream>());
    ASSERT_TRUE(First.WriteString("0123456789"));
    // This saves the context after ten bytes. The file size is checked as 88 below.
    ASSERT_TRUE(First.SaveHashToFile(Context));
  }
  EXPECT_EQ(ReadWholeFile(Context).size(), 88u);
  TMemoryStream Target;
  TMD5Stream Second(&Target, false);
  ASSERT_TRUE(Second.LoadHashFromFile(Context));
  ASSERT_TRUE(Second.WriteString("abcde"));
  EXPECT_EQ(Second.MD5Hash(), BytesMD5("0123456789abcde"));
  // Target receives only the bytes written after the load; the earlier ten survive only as hash
  // state.
  EXPECT_EQ(Target.ToString(), "abcde");
}

TEST(MD5StreamTest, MissingOrDamagedContextFileLeavesTheDigestAlone) {
  TTempDir Dir;
  TMD5Stream Stream(std::make_unique<TMemoryStream>());
  ASSERT_TRUE(Stream.WriteString("abc"));
  // A missing file and a 40-byte file both fail to load, and neither changes the running digest of
  // 'abc'.
  EXPECT_FALSE(Stream.LoadHashFromFile(Dir.File("missing.md5")));
  ASSERT_TRUE(WriteWholeFile(Dir.File("short.md5"), std::string(40, 'x')));
  EXPECT_FALSE(Stream.LoadHashFromFile(Dir.File("short.md5")));
  EXPECT_EQ(Stream.MD5Hash(), BytesMD5("abc"));
  // Saving fails when the parent folders do not exist.
  EXPECT_FALSE(Stream.SaveHashToFile(Dir.File("no/such/folder/ctx.md5")));
}

TEST(MD5StreamTest, HashIsFixedOnceReadUntilReset) {
  TMD5Stream Stream(std::make_unique<TMemoryStream>());
  ASSERT_TRUE(Stream.WriteString("abc"));
  const std::string First = Stream.MD5Hash();
  EXPECT_EQ(First, "900150983CD24FB0D6963F7D28E17F72");
  ASSERT_TRUE(Stream.WriteString("more"));
  // The first MD5Hash call fixes the value. Later writes still reach the stream, which reaches
  // size 7, but they do not change the digest.
  EXPECT_EQ(Stream.MD5Hash(), First);
  EXPECT_EQ(Stream.Size(), 7);
  // Reset starts a fresh digest, so the next value covers only 'a'.
  Stream.Reset();
  ASSERT_TRUE(Stream.WriteString("a"));
  EXPECT_EQ(Stream.MD5Hash(), BytesMD5("a"));
}

TEST(MD5StreamTest, ReadingHashesWhatWasReadAndSeekDoesNot) {
  TTempDir Dir;
  const std::string Content(100000, 'q');
  ASSERT_TRUE(WriteWholeFile(Dir.File("data.bin"), Content));
  auto File = std::make_unique<TFileStream>();
  ASSERT_TRUE(File->Open(Dir.File("data.bin"), fmOpenRead));
  TMD5Stream Stream(std::move(File));
  // Seeking moves the position without hashing anything.
  EXPECT_EQ(Stream.Seek(0, soEnd), 100000);
  EXPECT_EQ(Stream.Seek(0, soBeginning), 0);
  TMemoryStream Copy;
  // A count of -1 copies to the end, with every read passing through the hash, so the digest
  // covers all 100000 bytes.
  EXPECT_EQ(Copy.CopyFrom(Stream, -1), 100000);
  EXPECT_EQ(Stream.MD5Hash(), BytesMD5(Content));
}
