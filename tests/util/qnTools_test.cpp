/*
 * Tests a set of standalone helpers. They cover Base64 encoding and decoding, and UTF-8/UTF-16
 * conversion that turns bad input into U+FFFD. They also cover byte-size formatting, small
 * splitting and token helpers, the self-inverse ScrambleText, and GUID creation, parsing and
 * checking. The rest covers file, folder and executable-path helpers. Some tests change
 * environment variables that the path helpers read.
 */
#include "qnTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lmvTestSupport.h"

// --- Base64

TEST(Base64Test, EncodesRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> Cases = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"},
                                                                  {std::string("\xFB\xFF\x00", 3), "+/8A"}};
  // Each pair checks both directions: encoding the bytes gives the text, and decoding the text
  // gives the bytes back.
  for (const auto& [Bytes, Text] : Cases) {
    EXPECT_EQ(Base64Encode(Bytes), Text);
    std::string Decoded;
    EXPECT_TRUE(Base64Decode(Text, Decoded)) << Text;
    EXPECT_EQ(Decoded, Bytes) << Text;
  }
}

TEST(Base64Test, DecodeDropsShortTailAndRejectsForeignCharacters) {
  std::string Bytes;
  EXPECT_TRUE(Base64Decode("Zm9vYmE", Bytes));  // "Zm9v" + 3 left over
  EXPECT_EQ(Bytes, "foo");
  // A newline or a character outside the alphabet makes the whole decode fail.
  EXPECT_FALSE(Base64Decode("Zm9v\nYmFy", Bytes));
  EXPECT_FALSE(Base64Decode("Zm9v-A==", Bytes));
  EXPECT_TRUE(Base64Decode("Zg==", Bytes));
  EXPECT_EQ(Bytes, "f");
}

// --- UTF conversions

TEST(UtfTest, RoundTripsAcrossPlanes) {
  const std::string Text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC";  // A é € 🎬
  // The last character lies above U+FFFF, so it becomes a surrogate pair of two units.
  const std::u16string Units = Utf8ToUtf16(Text);
  EXPECT_EQ(Units, (std::u16string{u'A', u'\u00E9', u'\u20AC', 0xD83C, 0xDFAC}));
  EXPECT_EQ(Utf16ToUtf8(Units), Text);
  // Each UTF-16 unit is written low byte first, so 'é' becomes E9 00.
  EXPECT_EQ(Utf8ToUtf16LEBytes("A\xC3\xA9"), std::string("A\0\xE9\0", 4));
}

TEST(UtfTest, InvalidInputBecomesReplacementCharacters) {
  struct TCase {
    std::string Utf8;
    std::u16string Expected;
  };
  // Each ill-formed byte becomes its own U+FFFD. The cases are a stray continuation byte, a
  // truncated lead, an overlong form, an encoded surrogate and a value above U+10FFFF.
  const std::vector<TCase> Cases = {
      {"\xFF", u"\uFFFD"},
      {"a\x80z", u"a\uFFFDz"},
      {"\xC3", u"\uFFFD"},                                // truncated
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& Case : Cases) EXPECT_EQ(Utf8ToUtf16(Case.Utf8), Case.Expected) << Case.Utf8.size();
  // An unpaired high or low surrogate becomes U+FFFD, encoded as three bytes.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', 0xD800}), "x\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00, u'y'}), "\xEF\xBF\xBDy");
  std::string Out;
  // A code point above U+10FFFF is written as U+FFFD.
  AppendUtf8(Out, 0x110000);
  EXPECT_EQ(Out, "\xEF\xBF\xBD");
}

// --- Sizes and text pieces

TEST(FormatByteSizeTest, FollowsTheUnitTable) {
  // Units step by 1024, and sizes under 1024 print as whole bytes. Larger sizes show one decimal
  // only when it is not zero, and TB is the largest unit. 123456789/1048576 is 117.74, shown as
  // 117.7 MB. 1048575 rounds to 1024 KB rather than moving up to MB. Negative sizes always stay in
  // bytes.
  const std::vector<std::pair<int64_t, std::string>> Cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {123456789, "117.7 MB"},
      {int64_t{5} << 30, "5 GB"},
      {int64_t{3} << 40, "3 TB"},
      {int64_t{2048} << 40, "2048 TB"},
      {-5, "-5 B"},
      {-123456789, "-123456789 B"},
  };
  for (const auto& [Size, Text] : Cases) EXPECT_EQ(FormatByteSize(Size), Text) << Size;
}

TEST(TextToolsTest, TrailingCharactersAndSplits) {
  // Empty input comes back unchanged whether the character is asked for or not.
  EXPECT_EQ(SetTrailingChar("", true, '/'), "");
  EXPECT_EQ(SetTrailingChar("", false, '/'), "");
  EXPECT_EQ(SetTrailingChar("a", true, '/'), "a/");
  EXPECT_EQ(SetTrailingChar("a/", true, '/'), "a/");
  // With false every trailing copy is stripped, not just one.
  EXPECT_EQ(SetTrailingChar("a///", false, '/'), "a");
  // Both slash kinds are stripped, and a lone '/' becomes empty.
  EXPECT_EQ(StripTrailingSlashes("dir\\/\\"), "dir");
  EXPECT_EQ(StripTrailingSlashes("/"), "");
  EXPECT_EQ(TextAfterLast("a.b.c", '.'), "c");
  // Without the separator the whole text comes back.
  EXPECT_EQ(TextAfterLast("abc", '.'), "abc");

  std::string Text = "Clips/a/b.mxf", Tail;
  // The cut is at the last '/': the head stays in Text and the tail goes to Tail. With no '/' Text
  // becomes empty and Tail holds everything.
  SplitAtLast(Text, '/', Tail);
  EXPECT_EQ(Text, "Clips/a");
  EXPECT_EQ(Tail, "b.mxf");
  Text = "nochar";
  SplitAtLast(Text, '/', Tail);
  EXPECT_EQ(Text, "");
  EXPECT_EQ(Tail, "nochar");
}

TEST(TextToolsTest, TokensAndPositions) {
  std::string Text = ",,a,b,,c", Token;
  // true skips leading empty tokens, while false returns the empty token between ',,'. Text keeps
  // whatever follows the separator that was consumed.
  NextToken(Text, ',', Token, true);
  EXPECT_EQ(Token, "a");
  EXPECT_EQ(Text, "b,,c");
  NextToken(Text, ',', Token, false);
  EXPECT_EQ(Token, "b");
  NextToken(Text, ',', Token, false);
  EXPECT_EQ(Token, "");
  EXPECT_EQ(Text, "c");
  NextToken(Text, ',', Token, false);
  EXPECT_EQ(Token, "c");
  EXPECT_EQ(Text, "");

  // Leading separators are skipped, and text made only of separators gives an empty token.
  EXPECT_EQ(FirstToken("  SELECT x FROM y", ' '), "SELECT");
  EXPECT_EQ(FirstToken("   ", ' '), "");
  EXPECT_EQ(FirstToken("one", ' '), "one");

  // Positions start at 1 and 0 means not found; the 'a's in 'banana' are at 2, 4 and 6. A start of
  // 0 or past the end also gives 0.
  EXPECT_EQ(PosFrom('a', "banana", 1), 2);
  EXPECT_EQ(PosFrom('a', "banana", 3), 4);
  EXPECT_EQ(PosFrom('a', "banana", 6), 6);
  EXPECT_EQ(PosFrom('a', "banana", 7), 0);
  EXPECT_EQ(PosFrom('a', "banana", 0), 0);
  EXPECT_EQ(PosFrom('x', "banana", 1), 0);
  EXPECT_EQ(BoolText(true, "yes", "no"), "yes");
  // With no texts given, false prints as '0'.
  EXPECT_EQ(BoolText(false), "0");
}

// --- Scrambler

TEST(ScrambleTextTest, IsSelfInverseForAllBytesAndKeepsLength) {
  std::string All;
  for (int B = 0; B < 256; ++B) All += static_cast<char>(B);
  All += All;  // every byte value under two different mask bytes
  const std::string Scrambled = ScrambleText(All);
  ASSERT_EQ(Scrambled.size(), All.size());
  // Scrambling twice restores the input.
  EXPECT_EQ(ScrambleText(Scrambled), All);
  // The per-byte XOR mask is never 0 or 255, so every byte changes and none is simply inverted.
  for (size_t I = 0; I < All.size(); ++I) {
    const auto Mask = static_cast<uint8_t>(All[I] ^ Scrambled[I]);
    EXPECT_TRUE(Mask >= 1 && Mask <= 254) << I;
  }
  EXPECT_EQ(ScrambleText(""), "");
}

TEST(ScrambleTextTest, SameResultOnEveryThread) {
  const std::string Secret = "Vd7#kQ2";
  const std::string Scrambled = ScrambleText(Secret);
  EXPECT_NE(Scrambled, Secret);
  std::vector<std::string> Restored(8);
  std::vector<std::thread> Threads;
  for (size_t I = 0; I < Restored.size(); ++I) {
    Threads.emplace_back([&, I] {
      // Eight threads descramble 1000 times each at once, and every result must equal the
      // original.
      for (int K = 0; K < 1000; ++K) Restored[I] = ScrambleText(Scrambled);
    });
  }
  for (auto& T : Threads) T.join();
  for (const auto& R : Restored) EXPECT_EQ(R, Secret);
}

// --- GUIDs

TEST(GUIDTest, NewGUIDsAreRandomVersion4InBracedUpperCase) {
  std::set<std::string> Seen;
  for (int I = 0; I < 100; ++I) {
    const std::string Text = NewGUIDString();
    // The braced form has 36 characters plus two braces.
    ASSERT_EQ(Text.size(), 38u);
    EXPECT_TRUE(IsWellFormedGUID(Text, true)) << Text;
    // Index 15 holds the version digit, 4. Index 20 holds the variant, one of 8, 9, A or B.
    EXPECT_EQ(Text[15], '4') << Text;
    EXPECT_NE(std::string("89AB").find(Text[20]), std::string::npos) << Text;
    for (const char C : Text) EXPECT_FALSE(C >= 'a' && C <= 'z') << Text;
    Seen.insert(Text);
  }
  // All 100 values are distinct.
  EXPECT_EQ(Seen.size(), 100u);
}

TEST(GUIDTest, ParsesBothFormsAndFormatsBack) {
  TGUID Guid;
  // Lower-case hex parses. ToString prints upper case, braced unless false is passed.
  ASSERT_TRUE(TGUID::TryParse("{0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b}", Guid));
  EXPECT_EQ(Guid.D1, 0x0123ABCDu);
  EXPECT_EQ(Guid.D2, 0x4567);
  EXPECT_EQ(Guid.D3, 0x89EF);
  EXPECT_EQ(Guid.D4[0], 0x0A);
  EXPECT_EQ(Guid.D4[7], 0x7B);
  EXPECT_EQ(Guid.ToString(), "{0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B}");
  EXPECT_EQ(Guid.ToString(false), "0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B");
  TGUID Bare;
  ASSERT_TRUE(TGUID::TryParse("0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B", Bare));
  // The braced and bare forms parse to equal GUIDs with equal std::hash values.
  EXPECT_EQ(Bare, Guid);
  EXPECT_EQ(std::hash<TGUID>()(Bare), std::hash<TGUID>()(Guid));
  EXPECT_FALSE(IsNullGUID(Guid));
  // A default TGUID counts as null, and so does the parsed all-zero text.
  EXPECT_TRUE(IsNullGUID(TGUID{}));
  ASSERT_TRUE(TGUID::TryParse("{00000000-0000-0000-0000-000000000000}", Guid));
  EXPECT_TRUE(IsNullGUID(Guid));
}

TEST(GUIDTest, WellFormedCheckRefusesPathTricks) {
  // The bare form needs exactly 36 characters: hex digits in either case, with '-' at the dash
  // positions. The braced check wants the same inside '{' and '}'. Path text such as '../', a
  // wrong separator or a non-hex letter fails.
  const std::vector<std::pair<std::string, bool>> BareCases = {
      {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B", true},
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b", true},
      {"{0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B}", false},
      {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7", false},
      {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7BB", false},
      {"0123ABCD+4567-89EF-0A1B-2C3D4E5F6A7B", false},
      {"../../ABCD-4567-89EF-0A1B-2C3D4E5F6A7B", false},
      {"0123ABCG-4567-89EF-0A1B-2C3D4E5F6A7B", false},
      {"", false},
  };
  for (const auto& [Text, Expected] : BareCases) {
    EXPECT_EQ(IsWellFormedGUID(Text, false), Expected) << Text;
    EXPECT_EQ(IsWellFormedGUID("{" + Text + "}", true), Expected) << Text;
  }
  // Only curly braces count as the braced form.
  EXPECT_FALSE(IsWellFormedGUID("(0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B)", true));
  TGUID Guid;
  // Parsing fails when the closing brace is missing.
  EXPECT_FALSE(TGUID::TryParse("{0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B", Guid));
}

TEST(ToolsTest, StripGUIDBracesTakesOffOnlyAPairAroundThirtySixCharacters) {
  const std::string G = "0123ABCD-4567-89ef-0A1B-2C3D4E5F6A7B";
  // Braces come off only as one pair around exactly 36 characters. A single brace, doubled braces
  // or short content are left alone.
  const std::pair<std::string, std::string> Cases[] = {
      {"{" + G + "}", G}, {G, G}, {"{" + G, "{" + G}, {"{{" + G + "}}", "{{" + G + "}}"}, {"{ab}", "{ab}"},
      {"", ""},
  };
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(StripGUIDBraces(Text), Expected) << Text;
  // Only a-z change; multibyte sequences and punctuation stay as they are.
  EXPECT_EQ(UpperAscii("abz\xC3\xA4{x}"), "ABZ\xC3\xA4{X}");
}

// --- Files and folders

TEST(FileToolsTest, SizesFoldersAndTimes) {
  TTempDir Dir;
  ASSERT_TRUE(WriteWholeFile(Dir.File("f.bin"), std::string(1234, 'x')));
  int64_t Size = -1;
  EXPECT_TRUE(FileSizeOf(Dir.File("f.bin"), Size));
  EXPECT_EQ(Size, 1234);
  // A folder succeeds with size 0.
  EXPECT_TRUE(FileSizeOf(Dir.Path(), Size));
  EXPECT_EQ(Size, 0);
  EXPECT_FALSE(FileSizeOf(Dir.File("missing"), Size));

  TDateTime Modified;
  ASSERT_TRUE(FileModifiedDateTime(Dir.File("f.bin"), Modified));
  EXPECT_TRUE(Modified.IsValid());
  EXPECT_FALSE(FileModifiedDateTime(Dir.File("missing"), Modified));
  // 86400+61 seconds and 5,000,000 nanoseconds after the epoch format as 1970-01-02 00:01:01.005,
  // with the nanoseconds shown as milliseconds.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", FileTimeAsDateTime(timespec{86400 + 61, 5000000})),
            "1970-01-02 00:01:01.005");

  const std::string Tree = Dir.File("tree");
  std::filesystem::create_directories(Tree + "/a/b");
  ASSERT_TRUE(WriteWholeFile(Tree + "/a/b/c.txt", "c"));
  // Trailing slashes on the path are accepted.
  EXPECT_TRUE(DeleteFolderTree(Tree + "//"));
  EXPECT_FALSE(std::filesystem::exists(Tree));
  // A folder already gone, the root, an empty path and a plain file all fail, and the file is left
  // in place.
  EXPECT_FALSE(DeleteFolderTree(Tree));
  EXPECT_FALSE(DeleteFolderTree("/"));
  EXPECT_FALSE(DeleteFolderTree(""));
  EXPECT_FALSE(DeleteFolderTree(Dir.File("f.bin")));
  EXPECT_TRUE(std::filesystem::exists(Dir.File("f.bin")));
}

TEST(FileToolsTest, ExecutableNamesComeFromProc) {
  const std::string Folder = ModuleFolder();
  ASSERT_FALSE(Folder.empty());
  EXPECT_EQ(Folder.back(), '/');
  // ModuleFileName is the running test binary's name, and ModuleFolder ends with '/'.
  EXPECT_EQ(ModuleFileName(), "qnTools_test");
  EXPECT_TRUE(std::filesystem::exists(Folder + ModuleFileName()));
  // ExeFolderName is the last folder name in ModuleFolder, followed by '/'.
  EXPECT_EQ(ExeFolderName(), std::filesystem::path(Folder).parent_path().filename().string() + "/");
  // A 300-character path comes back unchanged.
  EXPECT_EQ(AddLongPathPrefix(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_FALSE(DNSHostName().empty());
}

TEST(FileToolsTest, CommonAppDataFolderHonoursOverride) {
  const char* Old = std::getenv("LMVIDARC_APPDATA");
  const std::string Saved = Old != nullptr ? Old : "";
  setenv("LMVIDARC_APPDATA", "/tmp/lmv-appdata", 1);
  // LMVIDARC_APPDATA overrides the folder and gains a trailing '/'. Without it the result ends in
  // quillon/lumora/.
  EXPECT_EQ(CommonAppDataFolder(), "/tmp/lmv-appdata/");
  unsetenv("LMVIDARC_APPDATA");
  const std::string Default = CommonAppDataFolder();
  EXPECT_TRUE(Default == "/var/lib/quillon/lumora/" || Default.ends_with("/quillon/lumora/")) << Default;
  // Puts back any value the variable had before the test.
  if (Old != nullptr) setenv("LMVIDARC_APPDATA", Saved.c_str(), 1);
}
