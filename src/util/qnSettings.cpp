/*
 * Keeps an INI-style settings file in memory as sections of string keys and values, with section
 * names matched without regard to ASCII case. Load parses the file with the inih parser into a
 * local map and then swaps it in. Save checks every name, builds the text (the unnamed section
 * first, values quoted when needed), and replaces the file through a temporary file, fsync and
 * rename, keeping the file's permission bits. Reads and writes act only on the in-memory map,
 * under FLock, so changes reach the disk only through Save. Typed reads parse the stored text and
 * fall back to the caller's default. LastError holds the message of the last failed Load or Save
 * and is cleared when one succeeds.
 */
#include "qnSettings.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

std::string EnvironmentValue(const char* Name) {
  const char* Value = std::getenv(Name);
  // An unset variable gives the empty string, the same as one set to empty.
  return Value != nullptr ? std::string(Value) : std::string();
}

char AsciiLower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// Only A is folded, so B must already be lower case; "YES" matches "yes".
bool EqualNoCase(const std::string& A, const char* B) {
  const size_t Length = std::strlen(B);
  if (A.size() != Length) return false;
  for (size_t I = 0; I < Length; ++I) {
    if (AsciiLower(A[I]) != B[I]) return false;
  }
  return true;
}

// The parser's defaults hold lines to 200 bytes on the stack; a path or a quoted value may be longer.
void ConfigureParser() {
  static std::once_flag Once;
  // call_once applies the settings exactly once, even when several threads load at the same time.
  std::call_once(Once, [] {
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = 64 * 1024;
  });
}

// A value is quoted when plain text would not read back the same: leading or trailing blanks, a
// leading quote, a control byte, DEL or ';'.
bool NeedsQuotes(const std::string& Value) {
  if (Value.empty()) return false;
  if (Value.front() == ' ' || Value.front() == '\t' || Value.back() == ' ' || Value.back() == '\t')
    return true;
  if (Value.front() == '"') return true;
  for (const char C : Value) {
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F || C == ';') return true;
  }
  return false;
}

std::string Quote(const std::string& Value) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Out = "\"";
  for (const char C : Value) {
    const auto U = static_cast<unsigned char>(C);
    switch (C) {
      case '\\':
        Out += "\\\\";
        break;
      case '"':
        Out += "\\\"";
        break;
      case '\n':
        Out += "\\n";
        break;
      case '\r':
        Out += "\\r";
        break;
      case '\t':
        Out += "\\t";
        break;
      default:
        // Other control bytes, DEL and ';' become \xHH, so "a;b" is written as "a\x3Bb" in quotes.
        // Bytes from 0x80 up pass through, which keeps UTF-8 intact.
        if (U < 0x20 || U == 0x7F || C == ';') {
          Out += "\\x";
          Out += Hex[U >> 4];
          Out += Hex[U & 15];
        } else {
          Out += C;
        }
    }
  }
  return Out + "\"";
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// A quoted value loses its quotes and escapes; an unknown or broken escape is kept as written.
std::string Unquote(const std::string& Value) {
  // Only a value that both begins and ends with a quote is unquoted; a lone quote character is
  // returned as it is.
  if (Value.size() < 2 || Value.front() != '"' || Value.back() != '"') return Value;
  const std::string Inner = Value.substr(1, Value.size() - 2);
  std::string Out;
  for (size_t I = 0; I < Inner.size(); ++I) {
    const char C = Inner[I];
    const char E = I + 1 < Inner.size() ? Inner[I + 1] : '\0';
    // A backslash at the very end has nothing to escape and is kept.
    if (C != '\\' || E == '\0') {
      Out += C;
    } else if (E == '\\' || E == '"') {
      Out += E, ++I;
    } else if (E == 'n' || E == 'r' || E == 't') {
      Out += E == 'n' ? '\n' : (E == 'r' ? '\r' : '\t'), ++I;
    } else if (E == 'x' && I + 3 < Inner.size() && HexDigit(Inner[I + 2]) >= 0 &&
               HexDigit(Inner[I + 3]) >= 0) {
      Out += static_cast<char>(HexDigit(Inner[I + 2]) << 4 | HexDigit(Inner[I + 3]));
      I += 3;
    } else {
      Out += C;
    }
  }
  return Out;
}

// Names end up between '[' ']' or before '=' and must read back the same.
bool IsWritableName(const std::string& Name, bool IsSection) {
  // The empty section holds the keys written before any header, so it is allowed; an empty key is
  // not.
  if (Name.empty()) return IsSection;  // keys before any section header
  // The parser keeps at most 49 bytes of a section name.
  if (IsSection && Name.size() > 49) return false;
  // The parser trims blanks at the ends, so such a name would read back shorter.
  if (Name.front() == ' ' || Name.front() == '\t' || Name.back() == ' ' || Name.back() == '\t') return false;
  if (!IsSection && (Name.front() == '[' || Name.front() == ';' || Name.front() == '#')) return false;
  for (const char C : Name) {
    // A ']' would end a section header early and a control byte would break the line. In a key,
    // '=' or ':' would split it at the wrong place when read back.
    if (static_cast<unsigned char>(C) < 0x20 || C == ']' || C == ';') return false;
    if (!IsSection && (C == '=' || C == ':')) return false;
  }
  return true;
}

}  // namespace

// ASCII case-insensitive order with a shorter prefix first, so "ab" < "AC" and "ab" < "abc". Names
// equal apart from ASCII case are the same map entry.
bool TSettingsFile::TNoCaseLess::operator()(const std::string& A, const std::string& B) const {
  const size_t Length = std::min(A.size(), B.size());
  for (size_t I = 0; I < Length; ++I) {
    const char CA = AsciiLower(A[I]), CB = AsciiLower(B[I]);
    if (CA != CB) return static_cast<unsigned char>(CA) < static_cast<unsigned char>(CB);
  }
  return A.size() < B.size();
}

std::string TSettingsFile::MachinePath() {
  const std::string Override = EnvironmentValue("LMVIDARC_CONFIG");
  // The environment variable replaces the fixed path; an empty value counts as unset.
  return Override.empty() ? "/etc/lmvidarc/lmvidarc.conf" : Override;
}

std::string TSettingsFile::UserPath(const std::string& Program) {
  std::string Base = EnvironmentValue("XDG_CONFIG_HOME");
  if (Base.empty()) Base = EnvironmentValue("HOME") + "/.config";
  while (Base.size() > 1 && Base.back() == '/') Base.pop_back();
  return Base + "/quillon/" + Program + ".conf";
}

TSettingsFile::TSettingsFile(std::string Path) : FPath(std::move(Path)) {}

bool TSettingsFile::Load() {
  ConfigureParser();
  struct TParsed {
    std::map<std::string, TSection, TNoCaseLess> Sections;
    std::string LastSection, LastKey;
  } Parsed;
  // The lambda captures nothing, so it converts to the plain function the parser takes; the parse
  // state travels through User.
  const auto Handler = [](void* User, const char* Section, const char* Name, const char* Value) -> int {
    auto& P = *static_cast<TParsed*>(User);
    auto& Entries = P.Sections[Section];
    // A continuation line of a multi-line value arrives under the same name.
    if (P.LastSection == Section && P.LastKey == Name && Entries.count(Name) != 0) {
      Entries[Name] += "\n";
      Entries[Name] += Value != nullptr ? Value : "";
    } else {
      Entries[Name] = Value != nullptr ? Value : "";
    }
    P.LastSection = Section;
    P.LastKey = Name;
    return 1;
  };
  struct stat St {};
  // A folder is reported with its own message and leaves the settings empty.
  if (::stat(FPath.c_str(), &St) == 0 && S_ISDIR(St.st_mode)) {
    std::lock_guard<std::mutex> Guard(FLock);
    FSections.clear();
    FLastError = "Cannot read " + FPath + ": it is a folder";
    return false;
  }
  // Cleared so that a failure to open without errno set is reported as EIO.
  errno = 0;
  const int Result = ini_parse(FPath.c_str(), Handler, &Parsed);
  // Saved right away, before the lock and the string building can change errno.
  const int OpenErrno = errno;
  // Parsing runs unlocked on local data; the lock is held only while the result is stored.
  std::lock_guard<std::mutex> Guard(FLock);
  if (Result == -1) {
    FSections.clear();
    // A missing file is not an error: the settings are empty and Load succeeds.
    if (OpenErrno == ENOENT) {
      FLastError.clear();
      return true;
    }
    FLastError = "Cannot read " + FPath + ": " + std::strerror(OpenErrno != 0 ? OpenErrno : EIO);
    return false;
  }
  if (Result == -2) {
    FSections.clear();
    FLastError = "Cannot read " + FPath + ": out of memory";
    return false;
  }
  // Unquoting runs after multi-line values have been joined, so the quotes are matched over the
  // whole value.
  for (auto& [Section, Entries] : Parsed.Sections) {
    for (auto& [Key, Value] : Entries) Value = Unquote(Value);
  }
  FSections = std::move(Parsed.Sections);
  // On a syntax error, whatever the parser delivered is kept, and false is returned with the line
  // number.
  if (Result > 0) {
    FLastError = "Syntax error in " + FPath + " at line " + std::to_string(Result);
    return false;
  }
  FLastError.clear();
  return true;
}

bool TSettingsFile::Save() {
  std::lock_guard<std::mutex> Guard(FLock);
  std::string Text;
  // Keys outside any section must come before the first header.
  const auto AppendEntries = [&Text](const TSection& Entries) {
    for (const auto& [Key, Value] : Entries)
      Text += Key + "=" + (NeedsQuotes(Value) ? Quote(Value) : Value) + "\n";
  };
  // Every name is checked before any text is built, so a bad name fails without touching the file.
  for (const auto& [Section, Entries] : FSections) {
    if (!IsWritableName(Section, true)) {
      FLastError = "Cannot write section name \"" + Section + "\" to " + FPath;
      return false;
    }
    for (const auto& Entry : Entries) {
      if (!IsWritableName(Entry.first, false)) {
        FLastError = "Cannot write key name \"" + Entry.first + "\" to " + FPath;
        return false;
      }
    }
  }
  const auto Unnamed = FSections.find("");
  // Keys of the unnamed section must come before any header, so they are written first.
  if (Unnamed != FSections.end()) AppendEntries(Unnamed->second);
  for (const auto& [Section, Entries] : FSections) {
    // Empty sections are left out, and a blank line separates each section from what comes before
    // it.
    if (Section.empty() || Entries.empty()) continue;
    if (!Text.empty()) Text += "\n";
    Text += "[" + Section + "]\n";
    AppendEntries(Entries);
  }

  const std::filesystem::path Target(FPath);
  std::error_code Error;
  // An existing folder is not an error; only a failure to create it stops the save.
  if (Target.has_parent_path()) std::filesystem::create_directories(Target.parent_path(), Error);
  if (Error) {
    FLastError = "Cannot create the folder of " + FPath + ": " + Error.message();
    return false;
  }
  mode_t Mode = 0644;
  struct stat Existing {};
  // Keeps the existing file's permission bits; a new file gets 0644.
  if (::stat(FPath.c_str(), &Existing) == 0) Mode = Existing.st_mode & 07777;

  std::string TempName = FPath + ".XXXXXX";
  // The temporary file sits next to the target, so the rename stays within one filesystem. Its
  // creation mode is narrower, hence the fchmod.
  const int Fd = ::mkstemp(TempName.data());
  if (Fd < 0) {
    FLastError = "Cannot write " + FPath + ": " + std::strerror(errno);
    return false;
  }
  bool Ok = ::fchmod(Fd, Mode) == 0;
  size_t Done = 0;
  // Loops over partial writes and retries on EINTR; a write of 0 bytes counts as failure rather
  // than looping forever.
  while (Ok && Done < Text.size()) {
    const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0)
      Ok = false;
    else
      Done += static_cast<size_t>(N);
  }
  // Saved before fsync and close can overwrite errno.
  const int WriteErrno = errno;
  // The data reaches the disk before the rename makes it the file's contents.
  Ok = Ok && ::fsync(Fd) == 0;
  ::close(Fd);
  if (!Ok || std::rename(TempName.c_str(), FPath.c_str()) != 0) {
    // Uses the current errno if there is one, otherwise the error kept from the write loop. The
    // temporary file is removed so no stray copy is left behind.
    FLastError = "Cannot write " + FPath + ": " + std::strerror(errno != 0 ? errno : WriteErrno);
    ::unlink(TempName.c_str());
    return false;
  }
  FLastError.clear();
  return true;
}

std::optional<std::string> TSettingsFile::ReadValue(const std::string& Section,
                                                    const std::string& Key) const {
  std::lock_guard<std::mutex> Guard(FLock);
  const auto S = FSections.find(Section);
  // Section lookup ignores ASCII case through TNoCaseLess.
  if (S == FSections.end()) return std::nullopt;
  const auto K = S->second.find(Key);
  if (K == S->second.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return K->second;
}

std::string TSettingsFile::ReadString(const std::string& Section, const std::string& Key,
                                      const std::string& Default) const {
  // A key that is present but empty gives "", not Default.
  return ReadValue(Section, Key).value_or(Default);
}

bool TSettingsFile::ParseInteger(const std::string& Text, int64_t& Value) {
  if (Text.empty()) return false;
  size_t Pos = 0;
  const bool Negative = Text[0] == '-';
  if (Text[0] == '-' || Text[0] == '+') Pos = 1;
  int Base = 10;
  // A hex prefix counts only when a digit can follow, so "0x" alone is read as decimal and fails
  // at 'x'.
  if (Text.size() > Pos + 2 && Text[Pos] == '0' && (Text[Pos + 1] == 'x' || Text[Pos + 1] == 'X')) {
    Base = 16;
    Pos += 2;
  }
  if (Pos >= Text.size()) return false;
  // The digits are read as a magnitude so that the most negative value still fits.
  uint64_t Magnitude = 0;
  const char* Begin = Text.data() + Pos;
  const char* End = Text.data() + Text.size();
  const auto [Stop, Error] = std::from_chars(Begin, End, Magnitude, Base);
  // Trailing text makes the whole value invalid, so "12abc" fails; a second sign fails because the
  // magnitude is unsigned.
  if (Error != std::errc() || Stop != End) return false;
  if (Negative) {
    // "-9223372036854775808" has magnitude 2^63, which is allowed; 0 - 2^63 wraps to 2^63, and
    // that converts to INT64_MIN. "-0" gives 0.
    if (Magnitude > uint64_t{1} << 63) return false;
    Value = static_cast<int64_t>(0 - Magnitude);
  } else {
    if (Magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    Value = static_cast<int64_t>(Magnitude);
  }
  return true;
}

int64_t TSettingsFile::ReadInteger(const std::string& Section, const std::string& Key,
                                   int64_t Default) const {
  const auto Text = ReadValue(Section, Key);
  int64_t Value = 0;
  return Text && ParseInteger(*Text, Value) ? Value : Default;
}

int64_t TSettingsFile::ReadInteger(const std::string& Section, const std::string& Key, int64_t Default,
                                   int64_t Min, int64_t Max) const {
  const int64_t Value = ReadInteger(Section, Key, Default);
  // An out-of-range value gives Default rather than being clamped; Default itself is not checked
  // against the range.
  return Value >= Min && Value <= Max ? Value : Default;
}

bool TSettingsFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  const auto Text = ReadValue(Section, Key);
  if (!Text) return Default;
  // Matching ignores ASCII case, so "On" is true; any other text, including empty, gives Default.
  for (const char* True : {"1", "true", "yes", "on"}) {
    if (EqualNoCase(*Text, True)) return true;
  }
  for (const char* False : {"0", "false", "no", "off"}) {
    if (EqualNoCase(*Text, False)) return false;
  }
  return Default;
}

void TSettingsFile::WriteString(const std::string& Section, const std::string& Key,
                                const std::string& Value) {
  std::lock_guard<std::mutex> Guard(FLock);
  // Creates the section and key as needed. A section name that differs only in case reuses the
  // existing entry.
  FSections[Section][Key] = Value;
}

void TSettingsFile::WriteInteger(const std::string& Section, const std::string& Key, int64_t Value) {
  // Decimal text, which ParseInteger reads back exactly.
  WriteString(Section, Key, std::to_string(Value));
}

void TSettingsFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  // Written as "1" or "0", both of which ReadBool accepts.
  WriteString(Section, Key, Value ? "1" : "0");
}

void TSettingsFile::DeleteKey(const std::string& Section, const std::string& Key) {
  std::lock_guard<std::mutex> Guard(FLock);
  const auto S = FSections.find(Section);
  if (S == FSections.end()) return;
  S->second.erase(Key);
  // A section left without keys is removed from the map.
  if (S->second.empty()) FSections.erase(S);
}

void TSettingsFile::EraseSection(const std::string& Section) {
  std::lock_guard<std::mutex> Guard(FLock);
  // Removing an absent section does nothing.
  FSections.erase(Section);
}

std::map<std::string, std::string> TSettingsFile::ReadSection(const std::string& Section) const {
  std::lock_guard<std::mutex> Guard(FLock);
  const auto S = FSections.find(Section);
  if (S == FSections.end()) return {};
  // Copied into a plain map and returned by value, so the caller needs no lock.
  return std::map<std::string, std::string>(S->second.begin(), S->second.end());
}

std::string TSettingsFile::LastError() const {
  std::lock_guard<std::mutex> Guard(FLock);
  // Returned as a copy taken under the lock, since Load and Save may change it from another
  // thread.
  return FLastError;
}
