// The catalogue's web page: the static files of one folder served under "/" of the HTTP interface, beside the
// REST methods.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The folder the page is installed in: share/lmvidarc/web/ beside the program's bin folder.
std::string DefaultWebRoot();

// Serves the files of one folder to GET and HEAD requests. Only regular files with a known type are served;
// a path with "." or ".." segments, a backslash, a NUL or an empty segment, and a file that resolves outside
// the folder (a link out of it) are not found. Every answer carries caching headers (revalidation through
// ETag) and a Content-Security-Policy that lets the page run only its own scripts and styles.
//
// Thread safety: the object is immutable after construction; Serve may run on many workers at once.
class TWebFiles {
 public:
  // Root: the folder (with or without a trailing '/'); it need not exist yet, nothing is served until it
  // does.
  explicit TWebFiles(const std::string& Root);

  const std::string& Root() const { return FRoot; }

  // Answers Request when it names a file of the folder and returns true; false, leaving Response untouched,
  // when it does not (the caller answers "not found" in its own form).
  bool Serve(const httplib::Request& Request, httplib::Response& Response) const;

  // The content type served for a file name, by its extension; "" for a type that is not served.
  static const char* ContentTypeOf(const std::string& FileName);

 private:
  std::string FRoot;
};
