/*
 * Turns the program's arguments into a TServerCommandLine and manages the systemd unit file that
 * runs the server as a service. InstallService checks both paths, writes ServiceUnitText to the
 * file that ServiceUnitFileName names, and then reloads systemd. UninstallService deletes that
 * same file. NotifyServiceManager passes status text to sd_notify, and ServerLogFolder reads the
 * machine-wide settings file.
 */
#include "MainUnit.h"

#include <strings.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "lmServiceUnit.h"
#include "qnSettings.h"
#include "qnTools.h"

namespace {

// Only the first strlen(Prefix) characters are compared, ignoring case, so "dataDir:/srv" matches
// "DATADIR:".
bool StartsWithNoCase(const std::string& Text, const char* Prefix) {
  const size_t Length = std::strlen(Prefix);
  return Text.size() >= Length && ::strncasecmp(Text.c_str(), Prefix, Length) == 0;
}

// A leading '-' or '/' is always dropped before the comparison, so "/INSTALL" matches "install".
// AllowBare also accepts the name with no prefix, which means a bare "noservice" is not
// recognised.
bool IsSwitch(const std::string& Arg, const char* Name, bool AllowBare) {
  if (!Arg.empty() && (Arg[0] == '-' || Arg[0] == '/')) return ::strcasecmp(Arg.c_str() + 1, Name) == 0;
  return AllowBare && ::strcasecmp(Arg.c_str(), Name) == 0;
}

// When there is no colon, rfind gives npos, and npos + 1 is 0, so the whole argument comes back.
// "DBNAME:main.db" gives "main.db"; when there are several colons, only the text after the last
// one is kept.
std::string TextAfterLastColon(const std::string& Arg) { return Arg.substr(Arg.rfind(':') + 1); }

// Systemd reads unit values up to the line end; a path with a line break or a quote would change the unit.
bool IsSafeUnitValue(const std::string& Text) { return Text.find_first_of("\r\n\"\\%") == std::string::npos; }

}  // namespace

TServerCommandLine ParseServerCommandLine(const std::vector<std::string>& Args) {
  TServerCommandLine Result;
  for (const std::string& Arg : Args) {
    // An argument that matches nothing is skipped without an error.
    if (IsSwitch(Arg, "noservice", false)) {
      Result.NoService = true;
    } else if (StartsWithNoCase(Arg, "SERVERPORT:")) {
      // A text that is no number leaves the value found so far; the last valid one wins.
      const std::string Number = TextAfterLastColon(Arg);
      int Port = 0;
      // from_chars rejects partial and out-of-range numbers. With "SERVERPORT:80x" the parse stops
      // at 'x' and the End test fails, and "SERVERPORT:99999999999" gives result_out_of_range. In
      // both cases the earlier value stays.
      const auto [End, Error] = std::from_chars(Number.data(), Number.data() + Number.size(), Port);
      if (Error == std::errc() && End == Number.data() + Number.size() && !Number.empty())
        Result.ServerPort = Port;
    } else if (StartsWithNoCase(Arg, "DATADIR:")) {
      // Everything after the 8-character "DATADIR:" is taken, colons included, unlike DBNAME.
      Result.DataFolder = Arg.substr(8);
    } else if (StartsWithNoCase(Arg, "DBNAME:")) {
      Result.DatabaseName = TextAfterLastColon(Arg);
    } else if (IsSwitch(Arg, "install", true)) {
      Result.Install = true;
    } else if (IsSwitch(Arg, "uninstall", true)) {
      Result.Uninstall = true;
    } else if (IsSwitch(Arg, "silent", true)) {
      Result.Silent = true;
    }
  }
  return Result;
}

std::string ServiceUnitFileName() {
  // An empty variable counts as unset here.
  const char* Folder = std::getenv("LMVIDARC_UNITDIR");
  return std::string(Folder != nullptr && *Folder != '\0' ? Folder : "/etc/systemd/system") +
         "/lmvidarc.service";
}

std::string ServiceUnitText(const std::string& ExecutablePath, const std::string& DataFolder) {
  // The packaged unit with this program in place of the packaged one: an installation from source runs with
  // the same account and sandbox as a packaged one.
  std::string Unit;
  std::string_view Rest = PackagedServiceUnit;
  // Each line is copied with a newline appended, so the last line gets one even when the source
  // lacks it. Example: program /opt/x/server with folder /srv/media gives
  // ExecStart="/opt/x/server" "DATADIR:/srv/media".
  while (!Rest.empty()) {
    const size_t End = Rest.find('\n');
    std::string Line(Rest.substr(0, End));
    // With no newline left, End is npos and the whole rest is consumed, which ends the loop.
    Rest.remove_prefix(End == std::string_view::npos ? Rest.size() : End + 1);
    if (Line.rfind("ExecStart=", 0) == 0) {
      Line = "ExecStart=\"" + ExecutablePath + "\"";
      if (!DataFolder.empty()) Line += " \"DATADIR:" + DataFolder + "\"";
    } else if (Line.rfind("ReadWritePaths=", 0) == 0 && !DataFolder.empty()) {
      // ProtectSystem=strict leaves only these writable.
      Line += " \"" + DataFolder + "\"";
    }
    Unit += Line + "\n";
  }
  return Unit;
}

bool InstallService(const std::string& ExecutablePath, const std::string& DataFolder, std::string& Error) {
  // The paths are checked before anything is written, so a rejected path leaves any existing unit
  // untouched.
  if (!IsSafeUnitValue(ExecutablePath) || !IsSafeUnitValue(DataFolder)) {
    Error = "the program or data folder path holds characters a unit file cannot carry";
    return false;
  }
  const std::string FileName = ServiceUnitFileName();
  std::error_code Ignored;
  // Errors here are ignored; a folder that could not be made shows up as the write failure below.
  std::filesystem::create_directories(std::filesystem::path(FileName).parent_path(), Ignored);
  std::ofstream Out(FileName, std::ios::trunc);
  Out << ServiceUnitText(ExecutablePath, DataFolder);
  // Closing before testing the stream also catches errors raised when the buffer is flushed at
  // close.
  Out.close();
  if (!Out) {
    Error = "cannot write " + FileName + ": " + std::strerror(errno);
    return false;
  }
  // The reload is skipped whenever LMVIDARC_UNITDIR is set (even to empty), and when
  // /run/systemd/system is missing, meaning systemd is not the running init.
  if (std::getenv("LMVIDARC_UNITDIR") == nullptr && ::access("/run/systemd/system", F_OK) == 0) {
    (void)std::system("systemctl daemon-reload >/dev/null 2>&1");
  }
  return true;
}

bool UninstallService(std::string& Error) {
  const std::string FileName = ServiceUnitFileName();
  std::error_code Code;
  // remove returns false without an error code when the file is already absent, so uninstalling
  // twice still succeeds.
  if (!std::filesystem::remove(FileName, Code) && Code) {
    Error = "cannot remove " + FileName + ": " + Code.message();
    return false;
  }
  if (std::getenv("LMVIDARC_UNITDIR") == nullptr && ::access("/run/systemd/system", F_OK) == 0) {
    (void)std::system("systemctl daemon-reload >/dev/null 2>&1");
  }
  return true;
}

void NotifyServiceManager(const std::string& State) { ::sd_notify(0, State.c_str()); }

std::string ServerLogFolder(const std::string& Default) {
  TSettingsFile Settings(TSettingsFile::MachinePath());
  Settings.Load();
  // A missing or empty key falls back to Default, which is returned unchanged.
  const std::string Folder = Settings.ReadString("Quillon\\lmVidarc", "LogFolder", "");
  return Folder.empty() ? Default : SetTrailingChar(Folder, true, '/');
}
