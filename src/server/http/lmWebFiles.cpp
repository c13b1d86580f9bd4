#include "lmWebFiles.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "qnTools.h"

namespace {

// The page is a handful of small files; anything larger in the folder is not part of it.
constexpr off_t MaxFileSize = 4 * 1024 * 1024;

// Scripts, styles, images and media from this origin only; no inline code, no plugins, no framing, and
// nothing sent anywhere else.
constexpr const char* ContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The resolved form of Path (links followed), "" when it does not exist.
std::string RealPath(const std::string& Path) {
  std::unique_ptr<char, void (*)(void*)> Resolved(::realpath(Path.c_str(), nullptr), &std::free);
  return Resolved ? std::string(Resolved.get()) : std::string();
}

// Whether the decoded request path may name a file: "/" followed by segments that are neither empty, "."
// nor "..", without backslashes, NULs or percent signs (the path arrives decoded; a '%' left means it was
// encoded twice).
bool SafeRelativePath(std::string_view Path) {
  if (Path.empty() || Path.front() != '/') return false;
  Path.remove_prefix(1);
  while (true) {
    const size_t Slash = Path.find('/');
    const std::string_view Segment = Path.substr(0, Slash);
    if (Segment.empty() || Segment == "." || Segment == "..") return false;
    for (const char C : Segment)
      if (C == '\\' || C == '\0' || C == '%' || static_cast<unsigned char>(C) < 0x20) return false;
    if (Slash == std::string_view::npos) return true;
    Path.remove_prefix(Slash + 1);
  }
}

}  // namespace

std::string DefaultWebRoot() { return ModuleFolder() + "../share/lmvidarc/web/"; }

TWebFiles::TWebFiles(const std::string& Root) : FRoot(Root) {
  if (!FRoot.empty() && FRoot.back() != '/') FRoot += '/';
}

const char* TWebFiles::ContentTypeOf(const std::string& FileName) {
  struct TType {
    const char* Extension;
    const char* ContentType;
  };
  static constexpr TType Types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const TType& Type : Types) {
    const std::string_view Extension = Type.Extension;
    if (FileName.size() > Extension.size() && FileName.ends_with(Extension)) return Type.ContentType;
  }
  return "";
}

bool TWebFiles::Serve(const httplib::Request& Request, httplib::Response& Response) const {
  if (Request.method != "GET" && Request.method != "HEAD") return false;
  if (FRoot.empty()) return false;
  std::string Path = Request.path;
  if (Path == "/") Path = "/index.html";
  if (!SafeRelativePath(Path)) return false;
  const char* ContentType = ContentTypeOf(Path);
  if (*ContentType == '\0') return false;
  // Resolved, the file must still lie inside the resolved folder: a link that leads out of it serves nothing.
  const std::string Folder = RealPath(FRoot);
  const std::string File = RealPath(FRoot + Path.substr(1));
  if (Folder.empty() || File.empty() || File.compare(0, Folder.size() + 1, Folder + "/") != 0) return false;
  const int Fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  std::unique_ptr<int, void (*)(int*)> Closer(new int(Fd), [](int* Handle) {
    ::close(*Handle);
    delete Handle;
  });
  struct stat Info {};
  if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode) || Info.st_size > MaxFileSize) return false;
  std::string Body(static_cast<size_t>(Info.st_size), '\0');
  size_t Done = 0;
  while (Done < Body.size()) {
    const ssize_t Got = ::pread(Fd, Body.data() + Done, Body.size() - Done, static_cast<off_t>(Done));
    if (Got <= 0) return false;
    Done += static_cast<size_t>(Got);
  }

  char Tag[64];
  std::snprintf(Tag, sizeof Tag, "\"%llx-%llx\"", static_cast<unsigned long long>(Info.st_size),
                static_cast<unsigned long long>(Info.st_mtim.tv_sec) * 1000000000ULL +
                    static_cast<unsigned long long>(Info.st_mtim.tv_nsec));
  Response.set_header("Content-Security-Policy", ContentSecurityPolicy);
  Response.set_header("X-Content-Type-Options", "nosniff");
  Response.set_header("Referrer-Policy", "no-referrer");
  // The files have no versioned names: a browser keeps them but asks each time whether they changed, so a
  // new installation is seen at the next load.
  Response.set_header("Cache-Control", "no-cache");
  Response.set_header("ETag", Tag);
  if (Request.get_header_value("If-None-Match") == Tag) {
    Response.status = 304;
    return true;
  }
  Response.status = 200;
  Response.set_content(std::move(Body), ContentType);
  return true;
}
