/*
 * Tests the storage path helpers: how a storage root and a clip GUID map to clip, thumbnail,
 * flip-book, proxy and temp paths, which helpers only compute a path and which also create its
 * folder, how ill-formed GUIDs and name parts are refused with an empty path, how folder
 * containment is judged after resolving dots and links, and how whole-file MD5 digests are taken.
 * Each test works in its own temporary folder, so folder creation can be checked on disk.
 */
#include "lmStorage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lmvTestSupport.h"
#include "qnHash.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

// A well-formed bare upper-case GUID used as the clip identity throughout, and the base for the
// ill-formed variants below.
const std::string G = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

}  // namespace

TEST(StorageTest, PathsFollowTheLayout) {
  TTempDir Dir;
  // Paths are built by plain concatenation, so the root is given with its trailing slash.
  const std::string R = Dir.Path() + "/";
  EXPECT_EQ(ClipFolder(R, G), R + "Clips/0/");
  // ClipFolder only computes the path; the folder appears only after ForceClipFolder below.
  EXPECT_FALSE(fs::exists(R + "Clips"));
  EXPECT_EQ(ClipMediaName(G, "Take 1", "avi"), "Take 1-" + G + ".avi");
  // An empty extension drops the dot along with it.
  EXPECT_EQ(ClipMediaName(G, "Take 1", ""), "Take 1-" + G);
  EXPECT_EQ(ClipMediaPath(R, G, "n", "mxf"), R + "Clips/0/n-" + G + ".mxf");
  EXPECT_EQ(TempFileName(R, G, "n", "mxf"), R + "Temp/n-" + G + ".mxf");
  EXPECT_EQ(ForceClipFolder(R, G), R + "Clips/0/");
  EXPECT_TRUE(fs::is_directory(R + "Clips/0"));
  // These three create their folder so that the caller can write at once.
  EXPECT_EQ(ThumbnailFileName(R, G), R + "Thumbnails/0/" + G + ".thumb");
  EXPECT_EQ(FlipBookFileName(R, G), R + "FlipBooks/0/" + G + ".flipb");
  EXPECT_EQ(ProxyFileName(R, G), R + "Proxies/0/" + G + ".webm");
  for (const char* Folder : {"Thumbnails/0", "FlipBooks/0", "Proxies/0"})
    EXPECT_TRUE(fs::is_directory(R + Folder));
  // HasProxy looks at the disk, so it turns true only once a proxy file is written, and
  // DeleteClipSideFiles makes it false again.
  EXPECT_FALSE(HasProxy(R, G));
  ASSERT_TRUE(WriteWholeFile(ProxyFileName(R, G), "webm"));
  EXPECT_TRUE(HasProxy(R, G));
  DeleteClipSideFiles(R, G);
  EXPECT_FALSE(HasProxy(R, G));
}

TEST(StorageTest, NewGUIDTextIsBareUpperCaseAndFresh) {
  const std::string A = NewGUIDText();
  EXPECT_TRUE(IsStorageGUID(A));
  // 36 characters is the bare 8-4-4-4-12 form, without the braces that IsStorageGUID refuses in
  // the next test.
  EXPECT_EQ(A.size(), 36u);
  for (char C : A) EXPECT_FALSE(std::islower(static_cast<unsigned char>(C)));
  // Two calls in a row must differ, so each call generates a new value.
  EXPECT_NE(A, NewGUIDText());
}

TEST(StorageTest, PartsThatCouldSteerAPathGiveNoPath) {
  TTempDir Dir;
  const std::string R = Dir.Path() + "/";
  // Empty, braced, path traversal, trailing slash, one digit short, a slash in place of a dash and
  // a non-hex last digit all fail the GUID check, so every builder answers an empty path.
  const std::string BadGUIDs[] = {"",
                                  "{" + G + "}",
                                  "../../../../../../../../etc/passwd0000",
                                  G + "/",
                                  "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F",
                                  "0A1B2C3D/4E5F-6071-8293-A4B5C6D7E8F9",
                                  "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FZ"};
  for (const std::string& Bad : BadGUIDs) {
    EXPECT_EQ(ClipFolder(R, Bad), "") << Bad;
    EXPECT_EQ(ForceClipFolder(R, Bad), "") << Bad;
    EXPECT_EQ(ThumbnailFileName(R, Bad), "") << Bad;
    EXPECT_EQ(FlipBookFileName(R, Bad), "") << Bad;
    EXPECT_EQ(ProxyFileName(R, Bad), "") << Bad;
    EXPECT_EQ(ClipMediaPath(R, Bad, "n", "e"), "") << Bad;
    EXPECT_FALSE(HasProxy(R, Bad));
  }
  // Parent and current folder names, either slash, an absolute start and an embedded NUL byte are
  // refused wherever a name or extension becomes part of a file name.
  const std::string BadParts[] = {"..", ".", "a/b", "/abs", "a\\b", std::string("a\0b", 3)};
  for (const std::string& Bad : BadParts) {
    EXPECT_FALSE(IsSafeFileNamePart(Bad));
    EXPECT_EQ(ClipMediaName(G, Bad, "avi"), "");
    EXPECT_EQ(ClipMediaName(G, "n", Bad), "");
    EXPECT_EQ(TempFileName(R, G, Bad, ""), "");
  }
  // Dots are refused only as the whole part, so names that merely contain or start with dots pass,
  // as do spaces and non-ASCII letters.
  for (const std::string Good : {"", "...", "a..b", "Take 1 (ÄÖ)", ".hidden"})
    EXPECT_TRUE(IsSafeFileNamePart(Good));
  // Nothing was created for the refused requests.
  EXPECT_TRUE(fs::is_empty(Dir.Path()));
}

TEST(StorageTest, FoldersAreComparedAfterResolvingDotsAndLinks) {
  TTempDir Dir;
  TTempDir Outside;
  const std::string Store = Dir.Path() + "/Storage/";
  ASSERT_TRUE(ForceFolder(Store + "Clips/0"));
  fs::create_directory_symlink(Outside.Path(), Store + "out");
  // One link leads from inside the store to an outside folder, the other from outside into its
  // Clips folder, so containment must follow the resolved target and not the spelling.
  fs::create_directory_symlink(Store + "Clips", Dir.Path() + "/in");
  const struct {
    std::string Path;
    bool Inside;
  } Cases[] = {
      {Store, true},
      {Dir.Path() + "/Storage", true},
      {Store + "Clips/0/x-" + G + ".avi", true},
      {Store + "not/yet/there", true},
      {Dir.Path() + "/in/0", true},  // a link from outside into the folder
      {Store + "..", false},
      {Store + "Clips/../../x", false},
      {Dir.Path() + "/Storage-evil", false},
      {Store + "out", false},
      {Store + "out/Clips/0/x", false},
      {Outside.Path(), false},
      {"/", false},
      {"", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(IsPathInsideFolder(C.Path, Store), C.Inside) << C.Path;
}

TEST(StorageTest, FileMD5HashesTheWholeFileOrGivesNothing) {
  TTempDir Dir;
  std::string Bytes;
  // Bytes from I*7 truncated to char vary along the file, so a digest of only part of it would not
  // match BytesMD5.
  for (int I = 0; I < 100000; ++I) Bytes += static_cast<char>(I * 7);
  ASSERT_TRUE(WriteWholeFile(Dir.File("f"), Bytes));
  EXPECT_EQ(FileMD5(Dir.File("f")), BytesMD5(Bytes));
  ASSERT_TRUE(WriteWholeFile(Dir.File("empty"), ""));
  // An empty file still yields a digest in upper-case hex; the empty string is kept for failure,
  // as for a missing file, a folder and an empty path below.
  EXPECT_EQ(FileMD5(Dir.File("empty")), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(FileMD5(Dir.File("missing")), "");
  EXPECT_EQ(FileMD5(Dir.Path()), "");
  EXPECT_EQ(FileMD5(""), "");
}

