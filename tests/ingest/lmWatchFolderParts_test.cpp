// The parts of the watch folder that need no server: name pattern, sidecar, journal, command line.
#include <gtest/gtest.h>

#include "lmIngestCommandLine.h"
#include "lmIngestSupport.h"
#include "lmWatchFolder.h"

namespace {

// Groups without one of the three names leave that field empty, as does a case that does not
// match. The third pattern has no anchors, so it matches inside the name.
TEST(NamePatternTest, NamedGroupsFillNameRecallIDAndProject) {
  struct TCase {
    const char* Pattern;
    const char* File;
    bool Matches;
    const char* Name;
    const char* RecallID;
    const char* Project;
  } Cases[] = {
      {R"(^(?<project>[A-Z]+)_(?<recallid>\d+)_(?<name>.+)\.\w+$)", "NEWS_0042_fire downtown.mxf", true,
       "fire downtown", "0042", "NEWS"},
      // Unnamed and non-capturing groups and brackets do not shift the numbering of the named ones.
      {R"(^(?:x|y)(\d)[(](?<name>[^.]+)\.(mov|mp4)$)", "x1(clip.mov", true, "clip", "", ""},
      {R"(\((?<recallid>\w+)\))", "promo (P17) final.mov", true, "", "P17", ""},
      {R"(^(?<name>\w+)\.mxf$)", "other.mov", false, "", "", ""},
  };
  // Set compiles the pattern; Apply fills Name, RecallID and Project from the groups called name,
  // recallid and project.
  for (const TCase& Case : Cases) {
    TNamePattern Pattern;
    std::string Error;
    ASSERT_TRUE(Pattern.Set(Case.Pattern, Error)) << Case.Pattern << ": " << Error;
    TIngestNames Names;
    EXPECT_EQ(Pattern.Apply(Case.File, Names), Case.Matches) << Case.Pattern;
    EXPECT_EQ(Names.Name, Case.Name) << Case.Pattern;
    EXPECT_EQ(Names.RecallID, Case.RecallID) << Case.Pattern;
    EXPECT_EQ(Names.Project, Case.Project) << Case.Pattern;
  }
  // An unfinished group name and an unclosed group are both refused, each with a reason.
  for (const char* Bad : {"(?<name", "([a-z"}) {
    TNamePattern Pattern;
    std::string Error;
    EXPECT_FALSE(Pattern.Set(Bad, Error)) << Bad;
    EXPECT_FALSE(Error.empty());
  }
}

// A sidecar must be a JSON object whose "name", "recallid" and "project" are texts; other keys
// such as "other" are ignored and absent ones stay empty. An array or cut-off text is refused as
// not an object, naming the sidecar by file name without its folder.
TEST(SidecarTest, TextsAreTakenAndAnythingElseIsRefusedWithAReason) {
  TTempDir Dir;
  struct TCase {
    const char* Json;
    bool Valid;
    const char* Name;
    const char* RecallID;
    const char* Error;
  } Cases[] = {
      {R"({"name":"Interview","recallid":"R1","project":"News","other":3})", true, "Interview", "R1", ""},
      {R"({"recallid":"R2"})", true, "", "R2", ""},
      {R"({"name":5})", false, "", "", "the sidecar's \"name\" is not a text"},
      {R"(["name"])", false, "", "", "the sidecar clip.mxf.json is not a JSON object"},
      {R"({"name":)", false, "", "", "the sidecar clip.mxf.json is not a JSON object"},
  };
  for (const TCase& Case : Cases) {
    // One path is rewritten for each case, so no case sees an earlier case's contents.
    ASSERT_TRUE(WriteWholeFile(Dir.File("clip.mxf.json"), Case.Json));
    TIngestNames Names;
    std::string Error;
    EXPECT_EQ(ReadSidecar(Dir.File("clip.mxf.json"), Names, Error), Case.Valid) << Case.Json;
    EXPECT_EQ(Names.Name, Case.Name);
    EXPECT_EQ(Names.RecallID, Case.RecallID);
    EXPECT_EQ(Error, Case.Error);
  }
}

// Attempt appends an "attempt" line with name and GUID, Finished forgets a file, and Attempts
// lists its open GUIDs in order. A second attempt for the same file adds a GUID instead of
// replacing the first.
TEST(IngestJournalTest, OpenAttemptsSurviveARestartAndFinishedFilesAreForgotten) {
  TTempDir Dir;
  const std::string Path = Dir.File("journal");
  {
    TIngestJournal Journal(Path);
    std::string Error;
    ASSERT_TRUE(Journal.Load(Error));
    EXPECT_TRUE(Journal.Attempt("a.mxf", "G1"));
    EXPECT_TRUE(Journal.Attempt("a.mxf", "G2"));
    EXPECT_TRUE(Journal.Attempt("b.mxf", "G3"));
    EXPECT_TRUE(Journal.Finished("b.mxf"));
    EXPECT_TRUE(Journal.Attempt("c d.mxf", "G4"));
  }
  // A crash in the middle of a line leaves a line without its end.
  ASSERT_TRUE(WriteWholeFile(Path, ReadWholeFile(Path) + "attem"));
  // The cut-off "attem" line is skipped on Load, which still succeeds.
  TIngestJournal Again(Path);
  std::string Error;
  ASSERT_TRUE(Again.Load(Error));
  EXPECT_EQ(Again.Attempts("a.mxf"), (std::vector<std::string>{"G1", "G2"}));
  EXPECT_TRUE(Again.Attempts("b.mxf").empty());
  EXPECT_EQ(Again.Attempts("c d.mxf"), (std::vector<std::string>{"G4"}));
  // Loading keeps only what is open.
  EXPECT_EQ(ReadWholeFile(Path), "attempt\ta.mxf\tG1\nattempt\ta.mxf\tG2\nattempt\tc d.mxf\tG4\n");
  // A name that would break a line is never written.
  EXPECT_FALSE(Again.Attempt("bad\nname", "G5"));
  // Tab separates the fields and newline ends a line, so names holding either are refused and the
  // file stays byte for byte as it was.
  EXPECT_FALSE(Again.Finished("bad\tname"));
  EXPECT_EQ(ReadWholeFile(Path), "attempt\ta.mxf\tG1\nattempt\ta.mxf\tG2\nattempt\tc d.mxf\tG4\n");
}

// With no arguments, the settings supply a host and port split from "host:port", the project and a
// watch folder. "--server other" without a port replaces only the host, so 9000 stays, and files
// on the command line mean no watch folder.
TEST(IngestCommandLineTest, SettingsGiveDefaultsThatArgumentsOverride) {
  TTempDir Dir;
  TIngestSettingsFile Settings(Dir);
  Settings.Set("Server", "media.example:9000");
  Settings.Set("Project", "News");
  Settings.Set("StableSeconds", "3");
  Settings.Set("WatchFolder", "/srv/in");
  TIngestCommandLine Line;
  std::string Error;
  ASSERT_TRUE(ParseIngestCommandLine({}, Line, Error)) << Error;
  EXPECT_EQ(Line.Options.Host, "media.example");
  EXPECT_EQ(Line.Options.Port, 9000);
  EXPECT_EQ(Line.Options.Project, "News");
  EXPECT_EQ(Line.Settings.StableSeconds, 3);
  EXPECT_EQ(Line.WatchFolder, "/srv/in");  // service mode

  TIngestCommandLine Given;
  ASSERT_TRUE(ParseIngestCommandLine({"--server", "other", "--no-proxy", "--thumb-frame", "7", "a.mxf"},
                                     Given, Error))
      << Error;
  EXPECT_EQ(Given.Options.Host, "other");
  EXPECT_EQ(Given.Options.Port, 9000);
  EXPECT_FALSE(Given.Options.MakeProxy);
  EXPECT_EQ(Given.Options.ThumbFrame, 7);
  EXPECT_TRUE(Given.WatchFolder.empty());
  EXPECT_EQ(Given.Files, std::vector<std::string>{"a.mxf"});

  // Setting FFprobe changes only the ffprobe path; ffmpeg stays the bare program name.
  Settings.Set("FFprobe", "/opt/ffmpeg/bin/ffprobe");
  TIngestCommandLine Programs;
  ASSERT_TRUE(ParseIngestCommandLine({"a.mxf"}, Programs, Error)) << Error;
  EXPECT_EQ(Programs.Options.PathToFFProbe, "/opt/ffmpeg/bin/ffprobe");
  EXPECT_EQ(Programs.Options.PathToFFMPEG, "ffmpeg");

  // An unknown DoneAction fails the parse even with a valid file, and the reason lists the
  // accepted values.
  Settings.Set("DoneAction", "shred");
  TIngestCommandLine Bad;
  EXPECT_FALSE(ParseIngestCommandLine({"a.mxf"}, Bad, Error));
  EXPECT_EQ(Error, "the setting DoneAction is \"move\" or \"delete\", not \"shred\"");
}

// Each case fails with a message naming the argument at fault: port 0, a negative frame, files
// together with --watch, --recall-id with two files, a name with a slash, and a login with no
// password from the environment or the settings.
TEST(IngestCommandLineTest, UnusableArgumentsAreNamed) {
  TTempDir Dir;
  TIngestSettingsFile Settings(Dir);
  struct TCase {
    std::vector<std::string> Args;
    const char* Error;
  } Cases[] = {
      {{"--server"}, "--server needs a value"},
      {{"--server", "host:0", "a"}, "--server wants HOST or HOST:PORT, not \"host:0\""},
      {{"--thumb-frame", "-1", "a"}, "--thumb-frame wants a frame number, not \"-1\""},
      {{"--bogus", "a"}, "unknown option --bogus"},
      {{}, "no files given"},
      {{"--watch", "/in", "a"}, "files and --watch cannot be combined"},
      {{"--recall-id", "R", "a", "b"}, "--name and --recall-id name one clip; give one file with them"},
      {{"--name", "a/b", "a"}, "--name \"a/b\" cannot name a stored file"},
      {{"--login", "Admin", "a"},
       "--login needs a password (LMVIDARC_PASSWORD, or Password in the settings)"},
  };
  for (const TCase& Case : Cases) {
    TIngestCommandLine Line;
    std::string Error;
    EXPECT_FALSE(ParseIngestCommandLine(Case.Args, Line, Error));
    EXPECT_EQ(Error, Case.Error);
  }
}

}  // namespace
