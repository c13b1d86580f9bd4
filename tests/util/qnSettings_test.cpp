/*
 * Tests TSettingsFile, an INI-style file held in memory. Load parses sections of key/value pairs,
 * the Read* and Write* calls work on that copy, and Save rewrites the file. Section and key names
 * compare without regard to case, and values round-trip even with arbitrary bytes. Integer and
 * boolean reads fall back to the caller's default when the text does not parse. LastError holds
 * the message of the last failed Load or Save.
 */
#include "qnSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lmvTestSupport.h"

TEST(SettingsTest, RoundTripsEveryKindOfValue) {
  TTempDir Dir;
  // The nested folders do not exist yet, and Save must still succeed.
  const std::string Path = Dir.File("sub/folder/lmvidarc.conf");
  std::string AllBytes;
  // Every byte value from 1 to 255, without 0, goes through as a single value.
  for (int B = 1; B < 256; ++B) AllBytes += static_cast<char>(B);
  const std::string Long(5000, 'L');
  {
    TSettingsFile Settings(Path);
    ASSERT_TRUE(Settings.Load());  // missing file: empty and valid
    Settings.WriteString("Server", "StoragePath", "/srv/clips");
    Settings.WriteInteger("Server", "Port", 9595);
    // INT64_MIN checks that the most negative value survives writing and parsing.
    Settings.WriteInteger("Server", "Big", INT64_MIN);
    Settings.WriteBool("Log", "Debug", true);
    // Padding spaces, ';', '#' and a leading quote could be taken as trimming, comments or quoting
    // when read back. The round trip below shows they are kept.
    Settings.WriteString("Log", "Spaces", "  padded  ");
    Settings.WriteString("Log", "Comment", "a ; not a comment # either");
    Settings.WriteString("Log", "Quoted", "\"starts with a quote");
    Settings.WriteString("Log", "Bytes", AllBytes);
    Settings.WriteString("Log", "Long", Long);
    Settings.WriteString("Log", "Empty", "");
    // An empty section name holds keys that belong to no section.
    Settings.WriteString("", "TopLevel", "yes");
    ASSERT_TRUE(Settings.Save()) << Settings.LastError();
  }
  TSettingsFile Settings(Path);
  ASSERT_TRUE(Settings.Load()) << Settings.LastError();
  EXPECT_EQ(Settings.ReadString("Server", "StoragePath", ""), "/srv/clips");
  EXPECT_EQ(Settings.ReadInteger("Server", "Port", 0), 9595);
  EXPECT_EQ(Settings.ReadInteger("Server", "Big", 0), INT64_MIN);
  EXPECT_TRUE(Settings.ReadBool("Log", "Debug", false));
  EXPECT_EQ(Settings.ReadString("Log", "Spaces", ""), "  padded  ");
  EXPECT_EQ(Settings.ReadString("Log", "Comment", ""), "a ; not a comment # either");
  EXPECT_EQ(Settings.ReadString("Log", "Quoted", ""), "\"starts with a quote");
  EXPECT_EQ(Settings.ReadString("Log", "Bytes", ""), AllBytes);
  EXPECT_EQ(Settings.ReadString("Log", "Long", ""), Long);
  // ReadValue tells an empty value from a missing key: an empty value comes back as an engaged
  // optional holding "".
  EXPECT_EQ(Settings.ReadValue("Log", "Empty"), std::optional<std::string>(""));
  EXPECT_EQ(Settings.ReadString("", "TopLevel", ""), "yes");
  // Names compare without regard to case, as registry names did.
  EXPECT_EQ(Settings.ReadInteger("server", "PORT", 0), 9595);
  // Server holds three keys, and 'Big' comes first, ahead of 'Port' and 'StoragePath'.
  EXPECT_EQ(Settings.ReadSection("Server").size(), 3u);
  EXPECT_EQ(Settings.ReadSection("Server").begin()->first, "Big");
  EXPECT_TRUE(Settings.ReadSection("Nothing").empty());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.File("sub/folder")), {}), 1);
}

TEST(SettingsTest, ReadsHandWrittenFilesAndValidatesValues) {
  TTempDir Dir;
  const std::string Path = Dir.File("hand.conf");
  ASSERT_TRUE(WriteWholeFile(Path,
                             "; machine settings\n"
                             "[Monitor]\n"
                             "Port = 9600 ; inline comment\n"
                             "Hex=0x1F\n"
                             "Negative=-12\n"
                             "Word=twelve\n"
                             "Float=1.5\n"
                             "Huge=99999999999999999999\n"
                             "Trailing=12abc\n"
                             "Yes=YES\n"
                             "Off=off\n"
                             "Maybe=maybe\n"
                             "# another comment\n"
                             "[Log]\n"
                             "Level: 5\n"));
  TSettingsFile Settings(Path);
  ASSERT_TRUE(Settings.Load()) << Settings.LastError();
  struct TCase {
    const char* Key;
    int64_t Expected;
  };
  // Only plain decimal or 0x hex integers parse, so 0x1F gives 31. A word, a fraction, a number
  // too big for int64, trailing letters and a missing key all give the default 7. 'Port' parses
  // despite the spaces around '=' and the trailing ';' comment.
  const std::vector<TCase> Integers = {{"Port", 9600}, {"Hex", 31}, {"Negative", -12}, {"Word", 7},
                                       {"Float", 7},   {"Huge", 7}, {"Trailing", 7},   {"Missing", 7}};
  for (const auto& Case : Integers)
    EXPECT_EQ(Settings.ReadInteger("Monitor", Case.Key, 7), Case.Expected) << Case.Key;
  // With the bounds 1 to 65535, a value outside them, such as -12, gives the default 1.
  EXPECT_EQ(Settings.ReadInteger("Monitor", "Port", 1, 1, 65535), 9600);
  EXPECT_EQ(Settings.ReadInteger("Monitor", "Negative", 1, 1, 65535), 1);
  EXPECT_TRUE(Settings.ReadBool("Monitor", "Yes", false));
  EXPECT_FALSE(Settings.ReadBool("Monitor", "Off", true));
  // 'maybe' is not a boolean, so each call returns its own default.
  EXPECT_TRUE(Settings.ReadBool("Monitor", "Maybe", true));
  EXPECT_FALSE(Settings.ReadBool("Monitor", "Maybe", false));
  EXPECT_FALSE(Settings.ReadBool("Monitor", "Port", false));
  // ':' works as a separator as well as '='.
  EXPECT_EQ(Settings.ReadInteger("Log", "Level", 0), 5);
}

TEST(SettingsTest, SyntaxErrorIsReportedWithItsLine) {
  TTempDir Dir;
  const std::string Path = Dir.File("bad.conf");
  ASSERT_TRUE(WriteWholeFile(Path, "[Ok]\nA=1\nthis line has no separator\n[Broken\nB=2\n"));
  TSettingsFile Settings(Path);
  EXPECT_FALSE(Settings.Load());
  EXPECT_NE(Settings.LastError().find("line 3"), std::string::npos) << Settings.LastError();
  // Entries parsed before the error stay loaded, so A is still 1 although Load failed.
  EXPECT_EQ(Settings.ReadInteger("Ok", "A", 0), 1);
}

TEST(SettingsTest, UnreadableFileAndUnwritableNamesFail) {
  TTempDir Dir;
  std::filesystem::create_directory(Dir.File("a-folder"));
  // A folder cannot be loaded as a settings file.
  TSettingsFile Folder(Dir.File("a-folder"));
  EXPECT_FALSE(Folder.Load());
  EXPECT_NE(Folder.LastError().find("folder"), std::string::npos);

  TSettingsFile Settings(Dir.File("names.conf"));
  // Save refuses names that would not read back the same: a key with '=', a section with ']', and
  // a 50-character section name. LastError names the offending key. Each bad entry is removed
  // before the next check, so the last Save succeeds.
  Settings.WriteString("Section", "Key=Value", "x");
  EXPECT_FALSE(Settings.Save());
  EXPECT_NE(Settings.LastError().find("Key=Value"), std::string::npos);
  Settings.DeleteKey("Section", "Key=Value");
  Settings.WriteString("Bad]Section", "Key", "x");
  EXPECT_FALSE(Settings.Save());
  Settings.EraseSection("Bad]Section");
  Settings.WriteString(std::string(50, 'S'), "Key", "x");  // the parser would cut the name
  EXPECT_FALSE(Settings.Save());
  Settings.EraseSection(std::string(50, 'S'));
  EXPECT_TRUE(Settings.Save()) << Settings.LastError();
  EXPECT_FALSE(std::filesystem::exists(Dir.File("names.conf.tmp")));
}

TEST(SettingsTest, SaveKeepsTheFileModeAndDeletesRemoveEntries) {
  TTempDir Dir;
  const std::string Path = Dir.File("mode.conf");
  ASSERT_TRUE(WriteWholeFile(Path, "[S]\nA=1\nB=2\n"));
  // The mode is set to 0600 before the rewrite, which must keep it.
  ASSERT_EQ(::chmod(Path.c_str(), 0600), 0);
  TSettingsFile Settings(Path);
  ASSERT_TRUE(Settings.Load());
  // Key names fold case, so 'a' deletes 'A'.
  Settings.DeleteKey("S", "a");
  ASSERT_TRUE(Settings.Save());
  struct stat St {};
  ASSERT_EQ(::stat(Path.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  // Save writes '[Section]' headers and 'Key=Value' lines with no spaces, each followed by a
  // newline.
  EXPECT_EQ(ReadWholeFile(Path), "[S]\nB=2\n");
}

TEST(SettingsTest, PathsFollowTheEnvironment) {
  // LMVIDARC_CONFIG replaces the machine path outright. Without it the fixed /etc path is used.
  setenv("LMVIDARC_CONFIG", "/tmp/x/lmv.conf", 1);
  EXPECT_EQ(TSettingsFile::MachinePath(), "/tmp/x/lmv.conf");
  unsetenv("LMVIDARC_CONFIG");
  EXPECT_EQ(TSettingsFile::MachinePath(), "/etc/lmvidarc/lmvidarc.conf");
  // A trailing slash on XDG_CONFIG_HOME does not double up. Without that variable the path falls
  // back to HOME/.config, and both forms add quillon/<name>.conf.
  setenv("XDG_CONFIG_HOME", "/tmp/cfg/", 1);
  EXPECT_EQ(TSettingsFile::UserPath("lmVidarcManager"), "/tmp/cfg/quillon/lmVidarcManager.conf");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(TSettingsFile::UserPath("p"), "/home/op/.config/quillon/p.conf");
}

TEST(SettingsTest, ConcurrentReadersAndWritersAreSafe) {
  TTempDir Dir;
  TSettingsFile Settings(Dir.File("threads.conf"));
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T) {
    // Four threads each write their own section 200 times while reading T0, so reads and writes
    // overlap. The last value each thread writes is 199.
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 200; ++I) {
        Settings.WriteInteger("T" + std::to_string(T), "I", I);
        Settings.ReadInteger("T0", "I", 0);
      }
    });
  }
  for (auto& Thread : Threads) Thread.join();
  ASSERT_TRUE(Settings.Save());
  TSettingsFile Again(Dir.File("threads.conf"));
  ASSERT_TRUE(Again.Load());
  // T3's final value of 199 must be what Save wrote.
  EXPECT_EQ(Again.ReadInteger("T3", "I", 0), 199);
}
