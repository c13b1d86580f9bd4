// Settings files: machine-wide values in /etc/lmvidarc/lmvidarc.conf (or $LMVIDARC_CONFIG), per-user values
// in $XDG_CONFIG_HOME/quillon/<program>.conf. Each section is a settings key, each entry a value of that key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// One INI settings file held in memory.
//
// File form: "[Section]" lines, then "Key=Value" lines; ';' and '#' start a comment line, " ;" an inline
// comment; blanks around keys and values are ignored. Section and key names compare without regard to ASCII
// letter case, as registry names did. A value the plain form cannot carry (blanks at either end, control
// characters, ';', a leading '"') is written in double quotes with the escapes \\ \" \n \r \t and \xHH;
// a read value that starts and ends with '"' is unescaped the same way.
//
// Thread safety: every member may be called from any thread; FLock guards FSections and FLastError.
class TSettingsFile {
 public:
  // Path of the machine-wide file: $LMVIDARC_CONFIG when set, else /etc/lmvidarc/lmvidarc.conf.
  static std::string MachinePath();
  // Path of a program's per-user file: $XDG_CONFIG_HOME (or ~/.config) + /quillon/<Program>.conf.
  static std::string UserPath(const std::string& Program);

  explicit TSettingsFile(std::string Path);

  // Reads the file, replacing what is held; a missing file is an empty, valid settings file. False with
  // LastError on a syntax error (the lines that could be read are held) or when the file cannot be read
  // (nothing is held).
  bool Load();
  // Writes every section back, creating the folder when needed: to a temporary file in the same folder, then
  // renamed over the file, so a reader never sees half a file. False with LastError when it cannot, or when a
  // section or key name cannot be written (empty key, '=', ':', ']', ';', '#', '[' at the start, line breaks,
  // blanks at either end, a section name longer than 49 bytes).
  bool Save();

  std::optional<std::string> ReadValue(const std::string& Section, const std::string& Key) const;
  std::string ReadString(const std::string& Section, const std::string& Key,
                         const std::string& Default) const;
  // A value that is not a whole decimal number (or 0x hexadecimal) in range gives Default.
  int64_t ReadInteger(const std::string& Section, const std::string& Key, int64_t Default) const;
  // The same, and a value outside Min..Max gives Default too.
  int64_t ReadInteger(const std::string& Section, const std::string& Key, int64_t Default, int64_t Min,
                      int64_t Max) const;
  // "1", "true", "yes", "on" are true and "0", "false", "no", "off" false (any case); anything else gives
  // Default.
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

  // Whether Text is a whole decimal number (optional sign) or 0x hexadecimal number within int64_t.
  static bool ParseInteger(const std::string& Text, int64_t& Value);

 private:
  struct TNoCaseLess {
    bool operator()(const std::string& A, const std::string& B) const;
  };
  using TSection = std::map<std::string, std::string, TNoCaseLess>;

  const std::string FPath;
  mutable std::mutex FLock;
  std::map<std::string, TSection, TNoCaseLess> FSections;  // guarded by FLock
  std::string FLastError;                                  // guarded by FLock
};
