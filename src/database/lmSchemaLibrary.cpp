/*
 * Loads a shared library with dlopen, resolves its one exported lookup function, and serves the
 * named byte blocks it returns, either as a memory stream or as a string. Load always unloads
 * first and clears the last error, and it sets FHandle and FLookup together only on success, so a
 * failed Load leaves the object unloaded. Both readers go through Find, which yields null with a
 * length of 0 while nothing is loaded.
 */
#include "lmSchemaLibrary.h"

#include <dlfcn.h>

#include "qnTools.h"

TSchemaLibrary::~TSchemaLibrary() { Unload(); }

void TSchemaLibrary::Unload() {
  // The lookup pointer points into the library's code, so it is cleared before the library is
  // closed and IsLoaded turns false at once.
  FLookup = nullptr;
  if (FHandle != nullptr) {
    dlclose(FHandle);
    FHandle = nullptr;
  }
}

bool TSchemaLibrary::Load(const std::string& FileName) {
  Unload();
  FLastError.clear();
  if (FileName.empty()) {
    FLastError = "No schema library file name given";
    return false;
  }
  // RTLD_LOCAL keeps the library's (single) symbol out of the global namespace; RTLD_NOW reports a broken
  // library here rather than at the first lookup.
  dlerror();
  void* Handle = dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    const char* Error = dlerror();
    FLastError = Error != nullptr ? Error : "Cannot load " + FileName;
    return false;
  }
  // Cleared again so that the text after dlsym describes this lookup rather than an older one.
  dlerror();
  void* Symbol = dlsym(Handle, LookupFunctionName);
  if (Symbol == nullptr) {
    const char* Error = dlerror();
    FLastError = Error != nullptr ? Error : FileName + " does not export " + LookupFunctionName;
    // The handle has not been stored yet, so it is closed here or it would stay open with nothing
    // referring to it.
    dlclose(Handle);
    return false;
  }
  FHandle = Handle;
  FLookup = reinterpret_cast<TLookupFunction>(Symbol);
  return true;
}

const char* TSchemaLibrary::Find(const std::string& Name, size_t& Length) const {
  Length = 0;
  if (FLookup == nullptr) return nullptr;
  return FLookup(Name.c_str(), &Length);
}

bool TSchemaLibrary::OpenResourceStream(const std::string& Name,
                                        std::unique_ptr<TMemoryStream>& Stream) const {
  Stream.reset();
  size_t Length = 0;
  const char* Data = Find(Name, Length);
  if (Data == nullptr) return false;
  Stream = std::make_unique<TMemoryStream>(std::string_view(Data, Length));
  return true;
}

bool TSchemaLibrary::Resource(const std::string& Name, std::string& Text) const {
  Text.clear();
  size_t Length = 0;
  const char* Data = Find(Name, Length);
  if (Data == nullptr) return false;
  Text.assign(Data, Length);
  return true;
}

std::string TSchemaLibrary::DefaultFileName() { return ModuleFolder() + "liblmVidarcSchema.so"; }
