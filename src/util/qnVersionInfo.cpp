/*
 * Builds the version once, on first call, from numbers the build defines, and formats it as text.
 * The text holds Prefix, Major.Minor, the build number and a beta mark.
 */
#include "qnVersionInfo.h"

#ifndef LMV_VERSION_MAJOR
#error "LMV_VERSION_MAJOR/MINOR/RELEASE/BUILD come from the build"
#endif

const TVERSION_INFO& VersionInfo() {
  static const TVERSION_INFO Info{LMV_VERSION_MAJOR, LMV_VERSION_MINOR, LMV_VERSION_RELEASE,
                                  LMV_VERSION_BUILD};
  return Info;
}

std::string VersionText(std::string_view Prefix, const TVERSION_INFO& Info) {
  std::string Text(Prefix);
  Text +=
      std::to_string(Info.Major) + "." + std::to_string(Info.Minor) + " build " + std::to_string(Info.Build);
  if (Info.Release == 0) Text += " beta";
  return Text;
}

std::string VersionText(std::string_view Prefix) { return VersionText(Prefix, VersionInfo()); }
