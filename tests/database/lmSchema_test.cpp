// The schema library: it loads, carries exactly the scripts the database manager asks for, and every script
// has the shape the manager's line-based runners can split without losing or merging statements.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lmSchemaLibrary.h"
#include "lmvTestSupport.h"
#include "qnTools.h"

namespace {

// Picks the folder from LMVIDARC_BIN when it is set and not empty; otherwise it uses the bin
// folder next to the test programs' own folder.
std::string LibraryFileName() {
  const char* Bin = std::getenv("LMVIDARC_BIN");
  // Run by hand from tests-bin/ the variable may be missing; the programs' folder is its sibling.
  std::string Folder = (Bin != nullptr && *Bin != '\0') ? std::string(Bin) : ModuleFolder() + "../bin";
  return Folder + "/liblmVidarcSchema.so";
}

// Names SCHEMAV2 through SCHEMAV27 with SCHEMAV7 skipped, which is 25 names in all;
// CarriesNothingElse checks that SCHEMAV7 is absent.
std::vector<std::string> UpgradeScriptNames() {
  std::vector<std::string> Names;
  for (int Version = 2; Version <= 27; ++Version) {
    if (Version != 7) Names.push_back("SCHEMAV" + std::to_string(Version));
  }
  return Names;
}

// CREATEDB comes first and the 25 upgrade names follow, making 26 names.
std::vector<std::string> AllScriptNames() {
  std::vector<std::string> Names{"CREATEDB"};
  for (const std::string& Name : UpgradeScriptNames()) Names.push_back(Name);
  return Names;
}

// Lines split at CR LF the way a string list reads a text: a line end closes a line, so "a\r\n" is one line
// and "a\r\n\r\n" is "a" and an empty line.
std::vector<std::string> SplitLines(const std::string& Text) {
  // Empty text gives no lines. Text after the last CR LF becomes a final line, so "a\r\nb" gives
  // "a" and "b".
  std::vector<std::string> Lines;
  size_t Start = 0;
  for (;;) {
    size_t End = Text.find("\r\n", Start);
    if (End == std::string::npos) {
      if (Start < Text.size()) Lines.push_back(Text.substr(Start));
      return Lines;
    }
    Lines.push_back(Text.substr(Start, End - Start));
    Start = End + 2;
  }
}

// Only spaces and tabs count as blanks. A line made only of blanks trims to the empty string,
// which the splitters treat as a statement break.
std::string Trim(const std::string& Text) {
  const char* Blanks = " \t";
  size_t First = Text.find_first_not_of(Blanks);
  if (First == std::string::npos) return {};
  return Text.substr(First, Text.find_last_not_of(Blanks) - First + 1);
}

// rfind with position 0 can only match at the start, so this is a plain prefix test; an empty
// prefix always matches.
bool StartsWith(const std::string& Text, const std::string& Prefix) { return Text.rfind(Prefix, 0) == 0; }
bool EndsWith(const std::string& Text, const std::string& Suffix) {
  return Text.size() >= Suffix.size() &&
         Text.compare(Text.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
}

// The database manager's reading of a line of the creation script as a comment.
bool RunnerTakesAsComment(const std::string& Trimmed) {
  return Trimmed.size() >= 2 && (Trimmed[0] == '/' || Trimmed[1] == '*');
}

struct TCreateSplit {
  std::vector<std::string> Statements;
  std::string Unterminated;  // lines still collected at the end of the script: never executed by the runner
};

// The creation script as the database manager executes it.
TCreateSplit SplitCreateScript(const std::string& Text) {
  // Lines the runner reads as comments are skipped before the empty-line check. A comment line
  // therefore neither ends the statement being collected nor adds to it.
  TCreateSplit Result;
  std::string Buffer;
  for (const std::string& Raw : SplitLines(Text)) {
    std::string Line = Trim(Raw);
    if (RunnerTakesAsComment(Line)) continue;
    // An empty line ends the collected statement; several empty lines in a row add nothing more,
    // because the buffer is already empty.
    if (Line.empty()) {
      if (!Buffer.empty()) Result.Statements.push_back(Buffer);
      Buffer.clear();
      continue;
    }
    // Any line holding '^' is dropped, such as the SET TERM lines, except one starting with END.
    // That line is replaced by a bare "END", so "END^" closes a module body as "END".
    if (Line.find('^') != std::string::npos) {
      if (StartsWith(Line, "END")) Buffer += (Buffer.empty() ? "" : "\r\n") + std::string("END");
      continue;
    }
    Buffer += (Buffer.empty() ? "" : "\r\n") + Line;
  }
  // Whatever is still buffered when the text runs out was never followed by an empty line and so
  // is never sent; the caller expects this to be empty.
  Result.Unterminated = Buffer;
  return Result;
}

// An upgrade script as the database manager executes it.
std::vector<std::string> SplitUpgradeScript(const std::string& Text) {
  // Unlike the creation split, nothing here is taken as a comment, and no '^' handling is done.
  std::vector<std::string> Statements;
  std::string Buffer;
  for (const std::string& Raw : SplitLines(Text)) {
    std::string Line = Trim(Raw);
    if (Line.empty()) {
      if (!Buffer.empty()) Statements.push_back(Buffer);
      Buffer.clear();
    } else {
      Buffer += (Buffer.empty() ? "" : "\r\n") + Line;
    }
  }
  // A trailing statement with no empty line after it is still kept here, unlike in
  // SplitCreateScript.
  if (!Buffer.empty()) Statements.push_back(Buffer);
  return Statements;
}

// The match is a case-sensitive prefix test on the statement. The statement is built from trimmed
// lines, so it is the first line's start that is checked.
bool IsPsqlModule(const std::string& Statement) {
  for (const char* Start :
       {"CREATE PROCEDURE", "ALTER PROCEDURE", "CREATE TRIGGER", "ALTER TRIGGER", "CREATE OR ALTER",
        "EXECUTE BLOCK"}) {
    if (StartsWith(Statement, Start)) return true;
  }
  return false;
}

class SchemaLibraryTest : public ::testing::Test {
 protected:
  // Every fixture test stops here if the real library does not load, with the loader's message
  // attached.
  void SetUp() override { ASSERT_TRUE(FLibrary.Load(LibraryFileName())) << FLibrary.LastError(); }

  // Uses EXPECT rather than ASSERT, so an unknown name fails the test but returns an empty text
  // and lets the caller go on.
  std::string Script(const std::string& Name) {
    std::string Text;
    EXPECT_TRUE(FLibrary.Resource(Name, Text)) << Name;
    return Text;
  }

  TSchemaLibrary FLibrary;
};

TEST(SchemaLibraryLoadTest, MissingFileFailsWithTheLoadersText) {
  // The temporary folder is empty, so loading looks for a file that does not exist.
  TTempDir Dir;
  TSchemaLibrary Library;
  EXPECT_FALSE(Library.Load(Dir.File("liblmVidarcSchema.so")));
  EXPECT_NE(Library.LastError().find("liblmVidarcSchema.so"), std::string::npos) << Library.LastError();
  EXPECT_FALSE(Library.IsLoaded());
  // The output starts non-empty to show that a failed lookup clears it rather than leaving it as
  // it was.
  std::string Text = "left over";
  EXPECT_FALSE(Library.Resource("CREATEDB", Text));
  EXPECT_TRUE(Text.empty());
  std::unique_ptr<TMemoryStream> Stream;
  EXPECT_FALSE(Library.OpenResourceStream("CREATEDB", Stream));
  EXPECT_EQ(Stream, nullptr);
}

TEST(SchemaLibraryLoadTest, FileThatIsNoLibraryFails) {
  TTempDir Dir;
  // A real file under the library's name whose content is SQL text, so it exists but is no shared
  // object.
  ASSERT_TRUE(WriteWholeFile(Dir.File("liblmVidarcSchema.so"), "CREATE TABLE X (ID INTEGER);\r\n"));
  TSchemaLibrary Library;
  EXPECT_FALSE(Library.Load(Dir.File("liblmVidarcSchema.so")));
  EXPECT_FALSE(Library.LastError().empty());
  EXPECT_FALSE(Library.IsLoaded());
}

TEST(SchemaLibraryLoadTest, LibraryWithoutTheLookupFails) {
  TSchemaLibrary Library;
  // libm.so.6 opens as a library but lacks the lookup export, and the error must name the missing
  // function.
  EXPECT_FALSE(Library.Load("libm.so.6"));
  EXPECT_NE(Library.LastError().find(TSchemaLibrary::LookupFunctionName), std::string::npos)
      << Library.LastError();
  EXPECT_FALSE(Library.IsLoaded());
}

TEST(SchemaLibraryLoadTest, FailedReloadLeavesNothingLoaded) {
  TSchemaLibrary Library;
  ASSERT_TRUE(Library.Load(LibraryFileName())) << Library.LastError();
  // Loading the same file a second time while already loaded must succeed.
  ASSERT_TRUE(Library.Load(LibraryFileName())) << Library.LastError();
  std::string Text;
  EXPECT_TRUE(Library.Resource("CREATEDB", Text));
  // A failed load drops the library loaded before, so scripts that were available just before are
  // gone.
  EXPECT_FALSE(Library.Load("/nonexistent/liblmVidarcSchema.so"));
  EXPECT_FALSE(Library.Resource("CREATEDB", Text));
}

TEST(SchemaLibraryLoadTest, DefaultFileNameIsBesideTheExecutable) {
  EXPECT_EQ(TSchemaLibrary::DefaultFileName(), ModuleFolder() + "liblmVidarcSchema.so");
}

TEST(SchemaLibraryLoadTest, ExportedLookupHandlesUnknownAndNullNames) {
  // Calls the library's export directly, without the wrapper class, to pin down its C contract.
  void* Handle = dlopen(LibraryFileName().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(Handle, nullptr) << dlerror();
  auto Lookup = reinterpret_cast<TSchemaLibrary::TLookupFunction>(dlsym(Handle, "lmVidarcSchemaResource"));
  ASSERT_NE(Lookup, nullptr);
  // Length starts at 99 so the test shows that a miss resets it to 0.
  size_t Length = 99;
  EXPECT_EQ(Lookup(nullptr, &Length), nullptr);
  EXPECT_EQ(Length, 0u);
  Length = 99;
  EXPECT_EQ(Lookup("SCHEMAV7", &Length), nullptr);
  EXPECT_EQ(Length, 0u);
  const char* Data = Lookup("SCHEMAV27", &Length);
  ASSERT_NE(Data, nullptr);
  EXPECT_GT(Length, 0u);
  EXPECT_EQ(Data[Length], '\0');  // safe for C string functions
  // A null length pointer is allowed and returns the same data pointer as before.
  EXPECT_EQ(Lookup("SCHEMAV27", nullptr), Data);
  dlclose(Handle);
}

TEST_F(SchemaLibraryTest, CarriesEveryScriptTheManagerAsksFor) {
  // For each name, the text read and the stream contents must match, and the stream must start at
  // position 0.
  for (const std::string& Name : AllScriptNames()) {
    std::string Text;
    ASSERT_TRUE(FLibrary.Resource(Name, Text)) << Name;
    EXPECT_FALSE(Text.empty()) << Name;

    std::unique_ptr<TMemoryStream> Stream;
    ASSERT_TRUE(FLibrary.OpenResourceStream(Name, Stream)) << Name;
    ASSERT_NE(Stream, nullptr);
    EXPECT_EQ(Stream->Position(), 0);
    EXPECT_EQ(Stream->ToString(), Text) << Name;
  }
}

TEST_F(SchemaLibraryTest, CarriesNothingElse) {
  // The list holds near misses: the skipped version, one past the last, versions below 2, a
  // leading zero, an extension, a trailing space or line feed, an empty name, and the export's own
  // symbol name.
  for (const char* Name : {"SCHEMAV7", "SCHEMAV28", "SCHEMAV1", "SCHEMAV0", "SCHEMAV", "SCHEMAV02", "",
                           "CREATEDB.sql", "CREATEDB ", "SCHEMAV2\n", "lmVidarcSchemaResource"}) {
    std::string Text = "left over";
    EXPECT_FALSE(FLibrary.Resource(Name, Text)) << Name;
    EXPECT_TRUE(Text.empty()) << Name;
    // The stream starts non-null so the test shows that a failed open resets it to null.
    std::unique_ptr<TMemoryStream> Stream = std::make_unique<TMemoryStream>();
    EXPECT_FALSE(FLibrary.OpenResourceStream(Name, Stream)) << Name;
    EXPECT_EQ(Stream, nullptr) << Name;
  }
}

TEST_F(SchemaLibraryTest, NamesIgnoreLetterCase) {
  EXPECT_EQ(Script("createdb"), Script("CREATEDB"));
  EXPECT_EQ(Script("SchemaV27"), Script("SCHEMAV27"));
  // Tells apart the names that share a prefix, so SCHEMAV2 must not resolve to SCHEMAV27.
  EXPECT_NE(Script("SCHEMAV2"), Script("SCHEMAV27"));
}

TEST_F(SchemaLibraryTest, ScriptsArePlainAsciiWithCrLfLineEnds) {
  for (const std::string& Name : AllScriptNames()) {
    std::string Text = Script(Name);
    for (size_t I = 0; I < Text.size(); ++I) {
      unsigned char C = static_cast<unsigned char>(Text[I]);
      // Allows only printable ASCII, tab, CR and LF. Any other byte is reported with its value and
      // offset.
      ASSERT_TRUE(C == '\r' || C == '\n' || C == '\t' || (C >= 0x20 && C < 0x7F))
          << Name << ": byte " << int(C) << " at " << I;
      if (C == '\r') {
        ASSERT_TRUE(I + 1 < Text.size() && Text[I + 1] == '\n') << Name << ": lone CR at " << I;
      }
      if (C == '\n') {
        ASSERT_TRUE(I > 0 && Text[I - 1] == '\r') << Name << ": LF without CR at " << I;
      }
    }
    // The final CR LF closes the last line. SplitLines then has no trailing partial line, so the
    // last empty line of the script is seen as a break.
    EXPECT_TRUE(EndsWith(Text, "\r\n")) << Name;
  }
}

TEST_F(SchemaLibraryTest, CreateScriptFramesEveryBodyInBalancedSetTerm) {
  bool InFrame = false;
  int Frames = 0;
  int BodiesInFrame = 0;
  int LineNo = 0;
  for (const std::string& Raw : SplitLines(Script("CREATEDB"))) {
    ++LineNo;
    std::string Line = Trim(Raw);
    // A frame runs from "SET TERM ^ ;" to "SET TERM ; ^". Frames may not nest, and each one must
    // hold exactly one "END^".
    if (Line == "SET TERM ^ ;") {
      ASSERT_FALSE(InFrame) << "frame opened twice at line " << LineNo;
      InFrame = true;
      BodiesInFrame = 0;
      ++Frames;
    } else if (Line == "SET TERM ; ^") {
      ASSERT_TRUE(InFrame) << "frame closed without being opened at line " << LineNo;
      EXPECT_EQ(BodiesInFrame, 1) << "frame ending at line " << LineNo;
      InFrame = false;
    } else if (Line == "END^") {
      ASSERT_TRUE(InFrame) << "END^ outside a frame at line " << LineNo;
      ++BodiesInFrame;
    } else {
      // A '^' anywhere else would be dropped silently by SplitCreateScript.
      EXPECT_EQ(Line.find('^'), std::string::npos) << "stray ^ at line " << LineNo << ": " << Line;
    }
  }
  EXPECT_FALSE(InFrame) << "last frame not closed";
  EXPECT_GT(Frames, 0);
}

TEST_F(SchemaLibraryTest, CreateScriptCommentsAreWholeCommentLines) {
  // The runner drops any line whose second character is '*': a SQL line of that shape would vanish silently.
  int LineNo = 0;
  int Comments = 0;
  for (const std::string& Raw : SplitLines(Script("CREATEDB"))) {
    ++LineNo;
    std::string Line = Trim(Raw);
    if (!RunnerTakesAsComment(Line)) continue;
    ++Comments;
    EXPECT_TRUE(StartsWith(Line, "/*") && EndsWith(Line, "*/")) << "line " << LineNo << ": " << Line;
  }
  EXPECT_GT(Comments, 0);
}

TEST_F(SchemaLibraryTest, CreateScriptSplitsIntoWholeStatements) {
  TCreateSplit Split = SplitCreateScript(Script("CREATEDB"));
  EXPECT_TRUE(Split.Unterminated.empty()) << "not followed by an empty line, never executed:\n"
                                          << Split.Unterminated;
  // More than 50 statements shows that the split found many statement breaks rather than one
  // merged block.
  ASSERT_GT(Split.Statements.size(), 50u);
  int Modules = 0;
  for (const std::string& Statement : Split.Statements) {
    std::vector<std::string> Lines = SplitLines(Statement);
    if (IsPsqlModule(Statement)) {
      ++Modules;
      // The "END^" rewrite turns a module's last line into "END". Its BEGIN must start a line of
      // its own after the header.
      EXPECT_EQ(Lines.back(), "END") << Statement;
      EXPECT_NE(Statement.find("\r\nBEGIN"), std::string::npos) << Statement;
      continue;
    }
    // Two statements merged by a missing empty line would show a terminator before the last line.
    EXPECT_TRUE(EndsWith(Lines.back(), ";")) << Statement;
    for (size_t I = 0; I + 1 < Lines.size(); ++I) {
      EXPECT_FALSE(EndsWith(Lines[I], ";")) << Statement;
    }
  }
  EXPECT_GT(Modules, 0);
}

TEST_F(SchemaLibraryTest, UpgradeScriptsSplitIntoNonEmptyStatements) {
  for (const std::string& Name : UpgradeScriptNames()) {
    // The runner executes these scripts without the creation script's comment and terminator
    // handling, hence the stricter line rules below.
    std::vector<std::string> Statements = SplitUpgradeScript(Script(Name));
    ASSERT_FALSE(Statements.empty()) << Name;
    for (const std::string& Statement : Statements) {
      ASSERT_FALSE(Trim(Statement).empty()) << Name;
      std::vector<std::string> Lines = SplitLines(Statement);
      for (const std::string& Line : Lines) {
        // Upgrade scripts go to the engine line for line: no tool notation, no comments.
        EXPECT_FALSE(StartsWith(Line, "/*") || StartsWith(Line, "--")) << Name << ": " << Line;
        EXPECT_FALSE(StartsWith(Line, "SET TERM")) << Name << ": " << Line;
        EXPECT_EQ(Line.find('^'), std::string::npos) << Name << ": " << Line;
      }
      if (IsPsqlModule(Statement)) {
        // Module bodies may end in either "END;" or "END". Their inner semicolons are why modules
        // skip the single-terminator check.
        EXPECT_TRUE(Lines.back() == "END;" || Lines.back() == "END") << Name << ":\n" << Statement;
        continue;
      }
      EXPECT_TRUE(EndsWith(Lines.back(), ";")) << Name << ":\n" << Statement;
      for (size_t I = 0; I + 1 < Lines.size(); ++I) {
        EXPECT_FALSE(EndsWith(Lines[I], ";")) << Name << ":\n" << Statement;
      }
    }
  }
}

}  // namespace
