// Helpers shared by the test programs.
#pragma once

#include <string>

// A fresh folder under the system's temporary folder, removed with everything in it when the object goes.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // Path + "/" + Name.
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
  std::string FPath;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& FileName);
// Writes Bytes to FileName, replacing it; false when it cannot.
bool WriteWholeFile(const std::string& FileName, const std::string& Bytes);
