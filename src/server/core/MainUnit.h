// The server program's command line and its service installation.
#pragma once

#include <string>
#include <vector>

// What the command line asks for. Arguments are examined in order; switch names ignore letter case.
struct TServerCommandLine {
  bool NoService = false;    // "-noservice" or "/noservice": run as a plain foreground program
  bool Install = false;      // "install", "-install" or "/install": write the systemd unit and exit
  bool Uninstall = false;    // "uninstall" (any prefix likewise): remove the systemd unit and exit
  bool Silent = false;       // "silent": no messages from install or uninstall
  int ServerPort = 0;        // "SERVERPORT:n"; 0 means the stored port
  std::string DataFolder;    // "DATADIR:folder"; empty means the default data folder
  std::string DatabaseName;  // "DBNAME:file", the text after the last colon
};

TServerCommandLine ParseServerCommandLine(const std::vector<std::string>& Args);

// Where INSTALL writes the unit; $LMVIDARC_UNITDIR overrides /etc/systemd/system (tests use it).
std::string ServiceUnitFileName();
// The unit text that starts ExecutablePath with the given data folder (default folder when empty).
std::string ServiceUnitText(const std::string& ExecutablePath, const std::string& DataFolder);
// Writes or removes the unit and asks systemd to reload when it runs; false with Error when the file fails.
bool InstallService(const std::string& ExecutablePath, const std::string& DataFolder, std::string& Error);
bool UninstallService(std::string& Error);
// Tells systemd (Type=notify) how the service is doing, e.g. "READY=1"; nothing when not started by systemd.
void NotifyServiceManager(const std::string& State);
// The log folder: LogFolder in [Quillon\lmVidarc] of the machine-wide settings file when set (a packaged
// server logs to /var/log/lmvidarc/), else Default.
std::string ServerLogFolder(const std::string& Default);
