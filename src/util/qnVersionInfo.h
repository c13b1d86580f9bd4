// The version of the running program, compiled in from the project version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Major.Minor.Release.Build; a Release of 0 marks a beta.
struct TVERSION_INFO {
  uint16_t Major = 0;
  uint16_t Minor = 0;
  uint16_t Release = 0;
  uint16_t Build = 0;
};

// The program's version. Thread safety: a constant; may be read from any thread.
const TVERSION_INFO& VersionInfo();

// Prefix + Major + "." + Minor + " build " + Build, + " beta" when Release is 0: "v2.4 build 300".
std::string VersionText(std::string_view Prefix);
std::string VersionText(std::string_view Prefix, const TVERSION_INFO& Info);
