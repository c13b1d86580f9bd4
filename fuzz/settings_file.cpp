// Arbitrary bytes as a settings file: reading must never crash, and whatever was read and can be written must
// read back to the same settings, so that a program that saves its settings never loses or changes a value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "qnSettings.h"

namespace {

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// One file name per fuzzing process, in the system's temporary folder.
const std::string& FilePath() {
  static const std::string Path = "/tmp/lmv-fuzz-settings-" + std::to_string(::getpid()) + ".conf";
  return Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string& Path = FilePath();
  {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  }
  TSettingsFile First(Path);
  (void)First.Load();
  // The typed readers take their defaults for what they cannot read.
  (void)First.ReadInteger("Quillon\\lmVidarc", "SyncStartupDelaySeconds", 30, 0, 3600);
  (void)First.ReadBool("Quillon\\lmVidarc", "DisableHashCheck", false);
  (void)First.ReadString("", "", "d");
  if (!First.Save()) {
    std::remove(Path.c_str());
    return 0;
  }
  const std::string Written = ReadAll(Path);
  TSettingsFile Second(Path);
  if (!Second.Load()) __builtin_trap();  // a file this class wrote must read without error
  if (!Second.Save() || ReadAll(Path) != Written) __builtin_trap();
  std::remove(Path.c_str());
  return 0;
}
