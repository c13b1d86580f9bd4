// A temporary folder of the ingest's own, for the files ffmpeg writes on the way (previews, the proxy).
#pragma once

#include <string>

// Made under the system's temporary folder on construction and removed with its content when the object goes;
// Path() is empty when it could not be made. Not shared between threads.
class TScratchFolder {
 public:
  explicit TScratchFolder(const std::string& Prefix);
  ~TScratchFolder();
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};
