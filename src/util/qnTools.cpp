/*
 * Base64 coding through a 256-entry table built at compile time, UTF-8 and UTF-16 conversion that
 * yields U+FFFD for anything invalid, splitting of text at single characters, byte-size
 * formatting, a fixed-seed byte scrambler, Linux file and folder queries through stat, /proc and
 * std::filesystem, and version-4 GUID creation, parsing and printing. NextUtf8CodePoint and
 * AppendUtf8 are the primitives the UTF conversions are built on. ExecutablePath, together with
 * SplitAtLast and TextAfterLast, supplies the pieces for the module name functions. No function
 * keeps state between calls.
 */
#include "qnTools.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

// --- Base64

namespace {

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for a byte outside the alphabet, -2 for the padding character.
constexpr std::array<int8_t, 256> MakeBase64Values() {
  // Starting from all -1 means any byte not assigned below is rejected by Base64Decode.
  std::array<int8_t, 256> Values{};
  for (auto& V : Values) V = -1;
  for (int I = 0; I < 64; ++I) Values[static_cast<uint8_t>(Base64Alphabet[I])] = static_cast<int8_t>(I);
  Values['='] = -2;
  return Values;
}
constexpr std::array<int8_t, 256> Base64Values = MakeBase64Values();

}  // namespace

std::string Base64Encode(std::string_view Bytes) {
  std::string Out;
  // Each started group of three bytes becomes four characters: 5 bytes give (5+2)/3*4 = 8.
  Out.reserve((Bytes.size() + 2) / 3 * 4);
  size_t I = 0;
  const auto Byte = [&](size_t K) { return static_cast<uint32_t>(static_cast<uint8_t>(Bytes[K])); };
  for (; I + 3 <= Bytes.size(); I += 3) {
    // Three bytes packed into 24 bits are cut into four 6-bit indices; "Man" becomes "TWFu".
    const uint32_t V = Byte(I) << 16 | Byte(I + 1) << 8 | Byte(I + 2);
    Out += Base64Alphabet[V >> 18 & 63];
    Out += Base64Alphabet[V >> 12 & 63];
    Out += Base64Alphabet[V >> 6 & 63];
    Out += Base64Alphabet[V & 63];
  }
  const size_t Rest = Bytes.size() - I;
  if (Rest > 0) {
    // For "Ma" (Rest 2) the bits of 'M' and 'a' give "TWE" and one '='; with Rest 1 only two
    // digits and "==" are written.
    const uint32_t V = Byte(I) << 16 | (Rest == 2 ? Byte(I + 1) << 8 : 0);
    Out += Base64Alphabet[V >> 18 & 63];
    Out += Base64Alphabet[V >> 12 & 63];
    Out += Rest == 2 ? Base64Alphabet[V >> 6 & 63] : '=';
    Out += '=';
  }
  return Out;
}

bool Base64Decode(std::string_view Text, std::string& Bytes) {
  Bytes.clear();
  Bytes.reserve(Text.size() / 4 * 3);
  for (const char C : Text) {
    // The whole text is checked before any group is decoded, so on false Bytes is still empty from
    // the clear above.
    if (Base64Values[static_cast<uint8_t>(C)] == -1) return false;
  }
  for (size_t I = 0; I + 4 <= Text.size(); I += 4) {
    int V[4];
    int Digits = 0;
    for (int K = 0; K < 4; ++K) {
      V[K] = Base64Values[static_cast<uint8_t>(Text[I + K])];
      // Digits counts only the digits before the first '=' of the group; for "QQ==" it is 2.
      if (V[K] >= 0 && Digits == K) ++Digits;
    }
    // A group yields one byte per digit beyond the first; padding ends what the group carries.
    const uint32_t Bits = static_cast<uint32_t>(Digits > 0 ? V[0] : 0) << 18 |
                          static_cast<uint32_t>(Digits > 1 ? V[1] : 0) << 12 |
                          static_cast<uint32_t>(Digits > 2 ? V[2] : 0) << 6 |
                          static_cast<uint32_t>(Digits > 3 ? V[3] : 0);
    // Continuing the example, Digits 2 yields one byte, (16<<2)|(16>>4) = 65, so "QQ==" decodes to
    // "A".
    if (Digits >= 2) Bytes += static_cast<char>(Bits >> 16 & 0xFF);
    if (Digits >= 3) Bytes += static_cast<char>(Bits >> 8 & 0xFF);
    if (Digits >= 4) Bytes += static_cast<char>(Bits & 0xFF);
  }
  return true;
}

// --- UTF-8 and UTF-16

void AppendUtf8(std::string& Out, char32_t CodePoint) {
  if ((CodePoint >= 0xD800 && CodePoint <= 0xDFFF) || CodePoint > 0x10FFFF) CodePoint = 0xFFFD;
  if (CodePoint < 0x80) {
    Out += static_cast<char>(CodePoint);
  } else if (CodePoint < 0x800) {
    // U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    Out += static_cast<char>(0xC0 | CodePoint >> 6);
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  } else if (CodePoint < 0x10000) {
    Out += static_cast<char>(0xE0 | CodePoint >> 12);
    Out += static_cast<char>(0x80 | (CodePoint >> 6 & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | CodePoint >> 18);
    Out += static_cast<char>(0x80 | (CodePoint >> 12 & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint >> 6 & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  }
}

char32_t NextUtf8CodePoint(std::string_view Text, size_t& Pos) {
  const auto Lead = static_cast<uint8_t>(Text[Pos]);
  if (Lead < 0x80) {
    ++Pos;
    return Lead;
  }
  int Length = 0;
  char32_t Value = 0;
  char32_t Minimum = 0;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 only values
  // past U+10FFFF, so they fall to the invalid branch, as does a stray continuation byte.
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2, Value = Lead & 0x1F, Minimum = 0x80;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3, Value = Lead & 0x0F, Minimum = 0x800;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4, Value = Lead & 0x07, Minimum = 0x10000;
  } else {
    ++Pos;
    return 0xFFFD;
  }
  // A sequence cut off by the end of Text is invalid.
  if (Pos + Length > Text.size()) {
    ++Pos;
    return 0xFFFD;
  }
  for (int K = 1; K < Length; ++K) {
    const auto Next = static_cast<uint8_t>(Text[Pos + K]);
    // Only the lead is consumed, so the offending byte is decoded next on its own.
    if ((Next & 0xC0) != 0x80) {
      ++Pos;
      return 0xFFFD;
    }
    Value = Value << 6 | (Next & 0x3F);
  }
  // Minimum rejects overlong forms: E0 80 80 gives 0, below 0x800.
  if (Value < Minimum || Value > 0x10FFFF || (Value >= 0xD800 && Value <= 0xDFFF)) {
    ++Pos;
    return 0xFFFD;
  }
  Pos += Length;
  return Value;
}

std::u16string Utf8ToUtf16(std::string_view Text) {
  std::u16string Out;
  Out.reserve(Text.size());
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const char32_t C = NextUtf8CodePoint(Text, Pos);
    if (C >= 0x10000) {
      // U+1F600 minus 0x10000 is 0xF600, giving 0xD800+0x3D = D83D and 0xDC00+0x200 = DE00.
      Out += static_cast<char16_t>(0xD800 + ((C - 0x10000) >> 10));
      Out += static_cast<char16_t>(0xDC00 + ((C - 0x10000) & 0x3FF));
    } else {
      Out += static_cast<char16_t>(C);
    }
  }
  return Out;
}

std::string Utf16ToUtf8(std::u16string_view Text) {
  std::string Out;
  Out.reserve(Text.size() * 3 / 2);
  for (size_t I = 0; I < Text.size(); ++I) {
    const char16_t C = Text[I];
    // Only a high surrogate directly followed by a low one forms a pair, and the pair consumes
    // both units.
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 && Text[I + 1] <= 0xDFFF) {
      AppendUtf8(Out, 0x10000 + ((static_cast<char32_t>(C) - 0xD800) << 10) + (Text[I + 1] - 0xDC00));
      ++I;
    } else {
      AppendUtf8(Out, C);  // a lone surrogate is turned into U+FFFD there
    }
  }
  return Out;
}

std::string Utf8ToUtf16LEBytes(std::string_view Text) {
  const std::u16string Units = Utf8ToUtf16(Text);
  std::string Bytes;
  Bytes.reserve(Units.size() * 2);
  for (const char16_t U : Units) {
    // Low byte first, as little-endian requires: 'A' gives 0x41 0x00.
    Bytes += static_cast<char>(U & 0xFF);
    Bytes += static_cast<char>(U >> 8);
  }
  return Bytes;
}

// --- Numbers and sizes

std::string FormatByteSize(int64_t Size) {
  if (Size < 1024) return std::to_string(Size) + " B";
  static constexpr const char* Units[] = {" B", " KB", " MB", " GB", " TB"};
  double Value = static_cast<double>(Size);
  int Unit = 0;
  // Unit stops at 4, so sizes of 1024 TB and above stay in TB.
  while (Value >= 1024.0 && Unit < 4) {
    Value /= 1024.0;
    ++Unit;
  }
  char Text[64];
  // "%.4g" would switch to exponent form at five digits, so values of 10000 or more, reachable
  // only in TB, are printed whole: 5 PB is "5120 TB", 20 PB is "20480 TB".
  std::snprintf(Text, sizeof(Text), Value < 10000.0 ? "%.4g" : "%.0f", Value);
  return std::string(Text) + Units[Unit];
}

// --- Text pieces

std::string SetTrailingChar(std::string_view Text, bool Add, char Char) {
  std::string Result(Text);
  if (Result.empty()) return Result;
  if (Add) {
    if (Result.back() != Char) Result += Char;
  } else {
    while (!Result.empty() && Result.back() == Char) Result.pop_back();
  }
  return Result;
}

std::string StripTrailingSlashes(std::string_view Text) {
  while (!Text.empty() && (Text.back() == '/' || Text.back() == '\\')) Text.remove_suffix(1);
  return std::string(Text);
}

std::string UpperAscii(std::string_view Text) {
  std::string Result(Text);
  for (char& C : Result)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return Result;
}

std::string TextAfterLast(std::string_view Text, char Char) {
  const size_t Pos = Text.rfind(Char);
  // When Char is the last byte, the result is empty.
  return std::string(Pos == std::string_view::npos ? Text : Text.substr(Pos + 1));
}

void SplitAtLast(std::string& Text, char Char, std::string& Tail) {
  const size_t Pos = Text.rfind(Char);
  if (Pos == std::string::npos) {
    Tail = std::move(Text);
    Text.clear();
    return;
  }
  Tail = Text.substr(Pos + 1);
  Text.resize(Pos);
}

void NextToken(std::string& Text, char Delimiter, std::string& Token, bool SkipLeading) {
  if (SkipLeading) {
    // When Text holds only Delimiters, all of it is erased and Token ends up empty.
    const size_t First = Text.find_first_not_of(Delimiter);
    Text.erase(0, First == std::string::npos ? Text.size() : First);
  }
  const size_t Pos = Text.find(Delimiter);
  if (Pos == std::string::npos) {
    Token = std::move(Text);
    Text.clear();
    return;
  }
  Token = Text.substr(0, Pos);
  // The Delimiter itself is dropped as well: "a,b" gives Token "a" and Text "b".
  Text.erase(0, Pos + 1);
}

std::string FirstToken(std::string_view Text, char Delimiter) {
  const size_t First = Text.find_first_not_of(Delimiter);
  // An empty Text or one made only of Delimiters gives an empty token.
  if (First == std::string_view::npos) return {};
  Text.remove_prefix(First);
  return std::string(Text.substr(0, Text.find(Delimiter)));
}

int PosFrom(char Char, std::string_view Text, int Start) {
  if (Start < 1 || static_cast<size_t>(Start) > Text.size()) return 0;
  // Start-1 turns the 1-based Start into an index, and +1 turns the result back: 'b' in "abc" from
  // 1 gives 2.
  const size_t Pos = Text.find(Char, static_cast<size_t>(Start - 1));
  return Pos == std::string_view::npos ? 0 : static_cast<int>(Pos + 1);
}

std::string ScrambleText(std::string_view Text) {
  std::string Result(Text);
  // xorshift32 from a fixed seed; the seed and the draw are part of the stored form of every scrambled
  // secret, so neither may ever change.
  uint32_t State = 0x6C6D5631u;
  const auto Draw = [&State] {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return State;
  };
  // Rejection keeps r uniform over 0..253: 2^32 is not a multiple of 254.
  constexpr uint32_t Limit = 0xFFFFFFFFu - 0xFFFFFFFFu % 254u;
  for (char& C : Result) {
    uint32_t X = Draw();
    while (X >= Limit) X = Draw();
    // The mask lies in 1..254, never 0, so every byte changes; it depends only on the byte's
    // position, which is why a second call undoes the first.
    C = static_cast<char>(static_cast<uint8_t>(C) ^ static_cast<uint8_t>(X % 254u + 1u));
  }
  return Result;
}

// --- Files and folders

namespace {

std::string EnvironmentValue(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value != nullptr ? std::string(Value) : std::string();
}

// Whether the process may write Folder, or create it under its deepest existing ancestor.
bool CanWriteOrCreate(std::filesystem::path Folder) {
  std::error_code Error;
  for (;;) {
    // The first ancestor that exists decides: the folder is writable or creatable exactly when
    // access grants write permission on it.
    if (std::filesystem::exists(Folder, Error)) return ::access(Folder.c_str(), W_OK) == 0;
    // A path that cannot be shortened further (the root, or an empty relative path) and does not
    // exist ends the walk with false.
    if (!Folder.has_relative_path()) return false;
    Folder = Folder.parent_path();
  }
}

std::string ExecutablePath() {
  std::error_code Error;
  // /proc/self/exe is a link to the running executable; reading it gives that file's path.
  const std::filesystem::path Path = std::filesystem::read_symlink("/proc/self/exe", Error);
  return Error ? std::string() : Path.string();
}

}  // namespace

std::string CommonAppDataFolder() {
  const std::string Override = EnvironmentValue("LMVIDARC_APPDATA");
  if (!Override.empty()) return SetTrailingChar(Override, true, '/');
  if (CanWriteOrCreate("/var/lib/quillon/lumora")) return "/var/lib/quillon/lumora/";
  std::string Base = EnvironmentValue("XDG_DATA_HOME");
  if (Base.empty()) Base = EnvironmentValue("HOME") + "/.local/share";
  return SetTrailingChar(Base, true, '/') + "quillon/lumora/";
}

std::string ModuleFileName() { return TextAfterLast(ExecutablePath(), '/'); }

std::string ModuleFolder() {
  std::string Folder = ExecutablePath();
  if (Folder.empty()) return {};
  std::string Name;
  // SplitAtLast leaves the folder in Folder and the file name in Name: "/opt/x/bin/prog" gives
  // "/opt/x/bin/".
  SplitAtLast(Folder, '/', Name);
  return Folder + "/";
}

std::string ExeFolderName() {
  std::string Folder = ExecutablePath();
  if (Folder.empty()) return {};
  std::string Name;
  SplitAtLast(Folder, '/', Name);
  // From "/opt/x/bin" the last component is taken: "bin/".
  return TextAfterLast(Folder, '/') + "/";
}

bool FileSizeOf(const std::string& FileName, int64_t& Size) {
  struct stat St {};
  if (FileName.empty() || ::stat(FileName.c_str(), &St) != 0) return false;
  // stat follows links, so a link reports the size of its target.
  Size = S_ISREG(St.st_mode) ? static_cast<int64_t>(St.st_size) : 0;
  return true;
}

bool DeleteFolderTree(const std::string& Folder) {
  const std::string Path = StripTrailingSlashes(Folder);
  // An empty path after stripping was the root (or nothing): never delete that.
  if (Path.empty()) return false;
  std::error_code Error;
  // symlink_status does not follow links, so a link to a folder is refused rather than its target
  // emptied.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(Path, Error))) return false;
  std::filesystem::remove_all(Path, Error);
  return !Error;
}

TDateTime FileTimeAsDateTime(const timespec& FileTime) {
  // Nanoseconds are truncated to milliseconds: 1 s and 999999999 ns give 1999 ms.
  return TDateTime::FromUnixMs(static_cast<int64_t>(FileTime.tv_sec) * 1000 + FileTime.tv_nsec / 1000000);
}

bool FileModifiedDateTime(const std::string& FileName, TDateTime& Value) {
  struct stat St {};
  if (::stat(FileName.c_str(), &St) != 0) return false;
  Value = FileTimeAsDateTime(St.st_mtim);
  return true;
}

std::string DNSHostName() {
  char Name[256] = {};
  // The buffer is zeroed and one byte is held back, so the text stays terminated even when the
  // name is cut.
  if (::gethostname(Name, sizeof(Name) - 1) != 0) return {};
  return Name;
}

std::vector<std::string> ProgramArguments() {
  std::vector<std::string> Result;
  FILE* File = std::fopen("/proc/self/cmdline", "rb");
  if (File == nullptr) return Result;
  std::string Bytes;
  char Buffer[4096];
  size_t Count = 0;
  while ((Count = std::fread(Buffer, 1, sizeof(Buffer), File)) > 0) Bytes.append(Buffer, Count);
  std::fclose(File);
  // Each argument ends with a NUL; the first is the program itself.
  size_t Start = 0;
  bool First = true;
  while (Start < Bytes.size()) {
    size_t End = Bytes.find('\0', Start);
    if (End == std::string::npos) End = Bytes.size();
    // The last argument's NUL moves Start to the end, so no empty entry is added: "prog", NUL,
    // "-v", NUL gives just "-v".
    if (!First) Result.emplace_back(Bytes, Start, End - Start);
    First = false;
    Start = End + 1;
  }
  return Result;
}

// --- GUIDs

namespace {

bool FillRandom(void* Buffer, size_t Size) {
  auto* P = static_cast<uint8_t*>(Buffer);
  while (Size > 0) {
    // getrandom may fill fewer bytes than asked or be interrupted by a signal; the loop goes on
    // from where it stopped.
    const ssize_t N = ::getrandom(P, Size, 0);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    P += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// Positions of the dashes in the bare form.
bool IsBareGUID(std::string_view Text) {
  if (Text.size() != 36) return false;
  for (size_t I = 0; I < 36; ++I) {
    const bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    // 8-4-4-4-12 hex digits with dashes between the groups.
    if (Dash ? Text[I] != '-' : HexValue(Text[I]) < 0) return false;
  }
  return true;
}

}  // namespace

TGUID TGUID::New() {
  uint8_t Bytes[16];
  if (!FillRandom(Bytes, sizeof(Bytes))) {
    // The kernel's source does not fail on a running system; this fallback only keeps GUIDs unique-ish.
    std::random_device Device;
    for (auto& B : Bytes) B = static_cast<uint8_t>(Device());
  }
  TGUID Guid;
  // Bytes are packed big-endian, so the text shows them in the order they were drawn.
  Guid.D1 = static_cast<uint32_t>(Bytes[0]) << 24 | static_cast<uint32_t>(Bytes[1]) << 16 |
            static_cast<uint32_t>(Bytes[2]) << 8 | Bytes[3];
  Guid.D2 = static_cast<uint16_t>(Bytes[4] << 8 | Bytes[5]);
  // The top nibble of D3 becomes 4, so the third group of the text starts with '4'.
  Guid.D3 = static_cast<uint16_t>(((Bytes[6] << 8 | Bytes[7]) & 0x0FFF) | 0x4000);  // version 4
  std::memcpy(Guid.D4, Bytes + 8, 8);
  // The top two bits of D4[0] become 10, so the fourth group starts with 8, 9, A or B.
  Guid.D4[0] = static_cast<uint8_t>((Guid.D4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return Guid;
}

bool TGUID::TryParse(std::string_view Text, TGUID& Guid) {
  if (Text.size() == 38) {
    if (Text.front() != '{' || Text.back() != '}') return false;
    // A 38-character text without both braces is refused; with them, the inner 36 characters are
    // parsed.
    Text = Text.substr(1, 36);
  }
  if (!IsBareGUID(Text)) return false;
  uint8_t Bytes[16];
  size_t Pos = 0;
  for (auto& B : Bytes) {
    // IsBareGUID has already fixed the dash positions, so a dash is skipped before bytes 4, 6, 8
    // and 10, and every pair read is two hex digits.
    if (Text[Pos] == '-') ++Pos;
    B = static_cast<uint8_t>(HexValue(Text[Pos]) << 4 | HexValue(Text[Pos + 1]));
    Pos += 2;
  }
  Guid.D1 = static_cast<uint32_t>(Bytes[0]) << 24 | static_cast<uint32_t>(Bytes[1]) << 16 |
            static_cast<uint32_t>(Bytes[2]) << 8 | Bytes[3];
  Guid.D2 = static_cast<uint16_t>(Bytes[4] << 8 | Bytes[5]);
  // The version and variant bits are taken as given, not forced as in New.
  Guid.D3 = static_cast<uint16_t>(Bytes[6] << 8 | Bytes[7]);
  std::memcpy(Guid.D4, Bytes + 8, 8);
  return true;
}

std::string TGUID::ToString(bool Braced) const {
  // 38 characters plus the terminating NUL fit in 40.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%s%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X%s", Braced ? "{" : "",
                static_cast<unsigned>(D1), static_cast<unsigned>(D2), static_cast<unsigned>(D3), D4[0], D4[1],
                D4[2], D4[3], D4[4], D4[5], D4[6], D4[7], Braced ? "}" : "");
  return Text;
}

bool TGUID::IsNull() const {
  if (D1 != 0 || D2 != 0 || D3 != 0) return false;
  for (const uint8_t B : D4) {
    if (B != 0) return false;
  }
  return true;
}

std::string NewGUIDString() { return TGUID::New().ToString(true); }

std::string StripGUIDBraces(std::string_view Text) {
  // A 38-character text is unwrapped only when both braces are present; anything else comes back
  // as it was.
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}') Text = Text.substr(1, 36);
  return std::string(Text);
}

bool IsWellFormedGUID(std::string_view Text, bool Braced) {
  if (Braced)
    return Text.size() == 38 && Text.front() == '{' && Text.back() == '}' && IsBareGUID(Text.substr(1, 36));
  return IsBareGUID(Text);
}
