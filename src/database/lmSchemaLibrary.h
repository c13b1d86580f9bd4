// The schema library liblmVidarcSchema.so: the catalogue's creation and upgrade scripts as named resources
// ("CREATEDB", "SCHEMAV2" ... "SCHEMAV25", no "SCHEMAV7").
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "qnStreams.h"

// Opens liblmVidarcSchema.so with dlopen and reads named scripts from it.
//
// Thread safety: Load and the destructor must not run while another thread uses the object; once loaded, the
// const readers may be called from any number of threads at once (the library's data never changes).
class TSchemaLibrary {
 public:
  TSchemaLibrary() = default;
  ~TSchemaLibrary();  // dlclose
  TSchemaLibrary(const TSchemaLibrary&) = delete;
  TSchemaLibrary& operator=(const TSchemaLibrary&) = delete;

  // Loads FileName, first unloading a library loaded before. False, with LastError holding the loader's text,
  // when the file cannot be loaded or does not export the lookup function; the object is then not loaded.
  bool Load(const std::string& FileName);
  bool IsLoaded() const { return FLookup != nullptr; }

  // The named resource's bytes, as a stream positioned at its start; false (and no stream) when the library
  // is not loaded or has no such resource. Names are compared without regard to ASCII letter case.
  bool OpenResourceStream(const std::string& Name, std::unique_ptr<TMemoryStream>& Stream) const;
  // The same bytes as text.
  bool Resource(const std::string& Name, std::string& Text) const;

  const std::string& LastError() const { return FLastError; }

  // liblmVidarcSchema.so in the folder of the running executable, where the build and the installation put
  // it beside the server.
  static std::string DefaultFileName();

  // The name of the one function the library exports, and its type.
  static constexpr const char* LookupFunctionName = "lmVidarcSchemaResource";
  using TLookupFunction = const char* (*)(const char* Name, size_t* Length);

 private:
  void Unload();
  // The bytes of Name, or null when not loaded or unknown.
  const char* Find(const std::string& Name, size_t& Length) const;

  void* FHandle = nullptr;            // dlopen handle; null when not loaded
  TLookupFunction FLookup = nullptr;  // inside FHandle's library; null when not loaded
  std::string FLastError;
};
