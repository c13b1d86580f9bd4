/*
 * Tests that TWebFiles serves files from one root folder. "/" returns index.html with its content
 * type, no-cache and a strict content security policy, and a matching ETag turns a repeat GET into
 * 304. Every request that escapes the folder makes Serve return false, as does every unknown
 * extension, folder, missing file or non-GET method. Each request goes through the fixture's Get,
 * which builds a fresh TWebFiles on the temporary folder.
 */
#include "lmWebFiles.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lmvTestSupport.h"

namespace fs = std::filesystem;

namespace {

// A web folder with a page, a script in a sub-folder, a file of an unknown type, and links that lead out of
// the folder, beside a secret file outside it.
class WebFilesTest : public ::testing::Test {
 protected:
  // Builds Dir/web with secret.js beside it, then three links: linked.js to the outside file, up
  // to the whole temporary folder, and inside.js to js/app.js.
  void SetUp() override {
    Root = Dir.File("web");
    fs::create_directories(Root + "/js");
    ASSERT_TRUE(WriteWholeFile(Root + "/index.html", "<!doctype html><title>page</title>"));
    ASSERT_TRUE(WriteWholeFile(Root + "/js/app.js", "export const x = 1;"));
    ASSERT_TRUE(WriteWholeFile(Root + "/notes.bak", "backup"));
    ASSERT_TRUE(WriteWholeFile(Dir.File("secret.js"), "secret"));
    fs::create_symlink(Dir.File("secret.js"), Root + "/linked.js");
    fs::create_directory_symlink(Dir.Path(), Root + "/up");
    fs::create_symlink(Root + "/js/app.js", Root + "/inside.js");
  }

  httplib::Response Get(const std::string& Path, const std::string& Method = "GET",
                        const httplib::Headers& Headers = {}, bool* Served = nullptr) {
    httplib::Request Request;
    Request.method = Method;
    Request.path = Path;
    Request.headers = Headers;
    httplib::Response Response;
    // A new TWebFiles for every request, so nothing carries over between calls.
    const bool Done = TWebFiles(Root).Serve(Request, Response);
    if (Served) *Served = Done;
    // When Serve declines, the status is set to 404 here, so callers can also read the declined
    // case from the response.
    if (!Done) Response.status = 404;
    return Response;
  }

  TTempDir Dir;
  std::string Root;
};

TEST_F(WebFilesTest, ServesThePageWithItsTypeCachingAndPolicy) {
  const httplib::Response Page = Get("/");
  EXPECT_EQ(Page.status, 200);
  EXPECT_EQ(Page.body, "<!doctype html><title>page</title>");
  EXPECT_EQ(Page.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Page.get_header_value("Cache-Control"), "no-cache");
  const std::string Policy = Page.get_header_value("Content-Security-Policy");
  EXPECT_NE(Policy.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(Policy.find("default-src 'none'"), std::string::npos);
  // Any token containing "unsafe", such as an unsafe-inline relaxation, fails the test.
  EXPECT_EQ(Policy.find("unsafe"), std::string::npos);

  const httplib::Response Script = Get("/js/app.js");
  EXPECT_EQ(Script.status, 200);
  EXPECT_EQ(Script.get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A link that stays inside the folder is served like the file it names.
  EXPECT_EQ(Get("/inside.js").body, "export const x = 1;");
}

TEST_F(WebFilesTest, AnUnchangedFileIsAnsweredNotModified) {
  const std::string Tag = Get("/js/app.js").get_header_value("ETag");
  ASSERT_FALSE(Tag.empty());
  const httplib::Response Again = Get("/js/app.js", "GET", {{"If-None-Match", Tag}});
  EXPECT_EQ(Again.status, 304);
  EXPECT_TRUE(Again.body.empty());
  // A tag that differs from the file's gets the full body again.
  EXPECT_EQ(Get("/js/app.js", "GET", {{"If-None-Match", "\"other\""}}).status, 200);
}

TEST_F(WebFilesTest, NothingOutsideTheFolderOrOfAnUnknownKindIsServed) {
  // The paths arrive decoded, as the web server hands them on.
  for (const std::string& Path : std::vector<std::string>{
           "/../secret.js", "/js/../../secret.js", "/./index.html", "//index.html", "/js//app.js",
           "/linked.js", "/up/secret.js", "/..\\secret.js", "/%2e%2e/secret.js",
           std::string("/index.html\0.js", 15), "/notes.bak", "/js", "/missing.js", "index.html", ""}) {
    bool Served = true;
    Get(Path, "GET", {}, &Served);
    EXPECT_FALSE(Served) << Path;
  }
  // Only GET is served; each of these methods must be declined even for a file that exists.
  for (const char* Method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    bool Served = true;
    Get("/index.html", Method, {}, &Served);
    EXPECT_FALSE(Served) << Method;
  }
}

TEST_F(WebFilesTest, AFolderThatIsNotThereServesNothing) {
  httplib::Request Request;
  Request.method = "GET";
  Request.path = "/index.html";
  httplib::Response Response;
  // A root folder that does not exist answers false for a path that would otherwise be served.
  EXPECT_FALSE(TWebFiles(Dir.File("nowhere")).Serve(Request, Response));
}

}  // namespace
