// liblmVidarcSchema.so: the catalogue's creation and upgrade scripts, compiled in as named resources.
//
// The library exports a single C function so that any loader (the server, the database manager's tests,
// a script through ctypes) can read the scripts without knowing C++ names. Everything else is hidden.

#include <cstddef>

namespace {

struct TSchemaResource {
  const char* Name;
  const unsigned char* Data;
  size_t Length;
};

#include "lmVidarcSchemaData.inc"

char UpperAscii(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }

// Resource names are compared without regard to ASCII letter case, as resource names always have been.
bool SameName(const char* A, const char* B) {
  for (; *A != '\0' && *B != '\0'; ++A, ++B) {
    if (UpperAscii(*A) != UpperAscii(*B)) return false;
  }
  return *A == *B;
}

}  // namespace

// Returns the bytes of the named script ("CREATEDB", "SCHEMAV2" ...) and stores their count in *Length, or
// returns null (and stores 0) for a name the library does not carry. The bytes live as long as the library
// stays loaded; they are followed by a NUL that is not counted in *Length.
extern "C" __attribute__((visibility("default"))) const char* lmVidarcSchemaResource(const char* Name,
                                                                                     size_t* Length) {
  if (Length != nullptr) *Length = 0;
  if (Name == nullptr) return nullptr;
  for (const TSchemaResource& Resource : kSchemaResources) {
    if (SameName(Resource.Name, Name)) {
      if (Length != nullptr) *Length = Resource.Length;
      return reinterpret_cast<const char*>(Resource.Data);
    }
  }
  return nullptr;
}
