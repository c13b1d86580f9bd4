// Settings files: machine-wide values in /etc/lmvidarc/lmvidarc.conf (or $LMVIDARC_CONFIG), per-user values in
// $XDG_CONFIG_HOME/quillon/<program>.conf. Each section is a settings key, each entry a value of that key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// One INI settings file held in memory.
//
// Thread safety: every member may be called from any thread; FLock guards FSections.
class TSettingsFile {
public:
  // Path of the machine-wide file: $LMVIDARC_CONFIG when set, else /etc/lmvidarc/lmvidarc.conf.
  static std::string MachinePath();
  // Path of a program's per-user file: $XDG_CONFIG_HOME (or ~/.config) + /quillon/<Program>.conf.
  static std::string UserPath(const std::string& Program);

  explicit TSettingsFile(std::string Path);

  // Reads the file; a missing file is an empty, valid settings file. False with LastError on a syntax error.
  bool Load();
  // Writes every section back, creating the folder when needed; false with LastError when it cannot.
  bool Save();

  std::optional<std::string> ReadValue(const std::string& Section, const std::string& Key) const;
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // A value that is not a whole decimal number (or 0x hexadecimal) in range gives Default.
  int64_t ReadInteger(const std::string& Section, const std::string& Key, int64_t Default) const;
  // "1", "true", "yes", "on" are true and "0", "false", "no", "off" false (any case); anything else gives Default.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int64_t Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);
  void DeleteKey(const std::string& Section, const std::string& Key);
  void EraseSection(const std::string& Section);
  // The keys and values of one section, in key order.
  std::map<std::string, std::string> ReadSection(const std::string& Section) const;

  const std::string& Path() const { return FPath; }
  std::string LastError() const;

private:
  const std::string FPath;
  mutable std::mutex FLock;
  std::map<std::string, std::map<std::string, std::string>> FSections;  // guarded by FLock
  std::string FLastError;                                               // guarded by FLock
};
