/*
 * Makes a private folder from Prefix plus "-XXXXXX" under the system temporary folder with
 * mkdtemp; the destructor removes it and its content, and any failure leaves Path() empty.
 */
#include "lmScratchFolder.h"

#include <stdlib.h>

#include <filesystem>

namespace fs = std::filesystem;

TScratchFolder::TScratchFolder(const std::string& Prefix) {
  std::error_code Code;
  std::string Template = (fs::temp_directory_path(Code) / (Prefix + "-XXXXXX")).string();
  if (::mkdtemp(Template.data()) != nullptr) FPath = Template;
}

TScratchFolder::~TScratchFolder() {
  std::error_code Code;
  if (!FPath.empty()) fs::remove_all(FPath, Code);
}
