// Small text, path, file and GUID helpers shared by every program.
//
// Thread safety: every function may be called from any thread; none keeps state between calls (the GUID
// generator draws from the operating system's random source).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qnDateTime.h"

// --- Text encodings

// RFC 4648 with '+' and '/', '=' padding and no line breaks.
std::string Base64Encode(std::string_view Bytes);
// Decodes full groups of four characters; a trailing group shorter than four decodes to nothing;
// false when a character outside the alphabet (other than '=' padding) appears. Bytes holds what was decoded
// before the failure.
bool Base64Decode(std::string_view Text, std::string& Bytes);

// Encodes one code point as UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendUtf8(std::string& Out, char32_t CodePoint);
// Decodes the code point at Pos and moves Pos past it. An invalid or truncated sequence, an overlong form or
// an encoded surrogate yields U+FFFD and consumes one byte, so that the decoder always advances. Pos <
// Text.size().
char32_t NextUtf8CodePoint(std::string_view Text, size_t& Pos);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view Text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view Text);
// The UTF-16LE bytes of a UTF-8 text (two bytes per UTF-16 unit, no terminator): the form digests of texts
// use.
std::string Utf8ToUtf16LEBytes(std::string_view Text);

// --- Numbers and sizes

// A byte count for people: the largest unit (B, KB, MB, GB, TB; steps of 1024) under which the value stays
// below 1024, chosen before rounding, shown with at most four significant digits and "." as the separator:
// 1536 -> "1.5 KB", 1048575 -> "1024 KB", 123456789 -> "117.7 MB". Sizes below 1024 (negative ones included)
// are shown unscaled: "-5 B". From 1024 TB on the value stays in TB, in whole numbers once past four digits.
std::string FormatByteSize(int64_t Size);

// TrueText when Flag, else FalseText.
inline std::string BoolText(bool Flag, std::string_view TrueText = "1", std::string_view FalseText = "0") {
  return std::string(Flag ? TrueText : FalseText);
}

// --- Text pieces

// Empty text stays empty. Add: Char is appended unless Text already ends with it; otherwise every trailing
// Char is removed.
std::string SetTrailingChar(std::string_view Text, bool Add, char Char = '/');
// Removes every trailing '/' and '\'.
std::string StripTrailingSlashes(std::string_view Text);
// Text with the ASCII letters a-z made upper case; other bytes (UTF-8 sequences included) unchanged.
std::string UpperAscii(std::string_view Text);
// The part after the last Char; the whole Text when Char does not occur.
std::string TextAfterLast(std::string_view Text, char Char);
// Tail := the part after the last Char and Text := the part before it; when Char does not occur, Tail := Text
// and Text := empty.
void SplitAtLast(std::string& Text, char Char, std::string& Tail);
// With SkipLeading, Delimiters at the start of Text are dropped first. Token := the part before the first
// Delimiter, and that part and the Delimiter are removed from Text; without a Delimiter, Token := Text and
// Text := empty.
void NextToken(std::string& Text, char Delimiter, std::string& Token, bool SkipLeading);
// Delimiters at the start are skipped; the part before the next Delimiter, or the whole rest.
std::string FirstToken(std::string_view Text, char Delimiter);
// The 1-based position of the first Char at or after the 1-based Start; 0 when there is none or Start is not
// within Text.
int PosFrom(char Char, std::string_view Text, int Start);

// A copy of Text with every byte XOR-ed with a mask byte from 1 to 254 drawn from a generator with a fixed
// seed whose state belongs to the call, so that the result is the same in every program and on every thread
// and applying it twice gives Text back. It keeps built-in secrets out of plain sight in the programs; it is
// not encryption.
std::string ScrambleText(std::string_view Text);

// --- Files and folders

// Folder for logs and shared program data, ending with '/': $LMVIDARC_APPDATA as given when set (nothing is
// appended to it); else /var/lib/quillon/lumora/ when the process may write there (or create it); else
// $XDG_DATA_HOME (or ~/.local/share) + /quillon/lumora/. The folder is not created.
std::string CommonAppDataFolder();
// The running executable, from /proc/self/exe (links resolved); empty when that cannot be read.
std::string ModuleFileName();  // its file name without folder: "lmVidarc"
std::string ModuleFolder();    // its folder, ending with '/': "/opt/lmvidarc/bin/"
std::string ExeFolderName();   // the last component of that folder, with '/': "bin/"
// A path of any length works on Linux: returns Path unchanged.
inline std::string AddLongPathPrefix(const std::string& Path) { return Path; }
// Size of the file (0 for a folder or other non-regular file); false when nothing of that name exists.
// FileName is a path, not a pattern.
bool FileSizeOf(const std::string& FileName, int64_t& Size);
// Removes trailing slashes, then deletes the folder with everything in it. False when it does not exist, is
// not a folder, the path is empty or the root, or something could not be deleted.
bool DeleteFolderTree(const std::string& Folder);
// A file time's calendar fields as they are, in UTC (no time-zone conversion), to the millisecond.
TDateTime FileTimeAsDateTime(const timespec& FileTime);
// The last-modified time of a file as FileTimeAsDateTime gives it; false when the file cannot be examined.
bool FileModifiedDateTime(const std::string& FileName, TDateTime& Value);
// The machine's host name (at most 255 bytes); empty when it cannot be read.
std::string DNSHostName();
// The arguments this process was started with, without the program's own name (from /proc/self/cmdline), for
// code far from main that reads switches of its own; empty when they cannot be read.
std::vector<std::string> ProgramArguments();

// --- GUIDs

// A GUID in the classic layout; its text form is {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case, the
// first three groups being D1, D2 and D3 and the last two the bytes of D4. A plain value: thread safety as an
// int's.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  // A random (version 4) GUID from the operating system's random source.
  static TGUID New();
  // Reads the braced 38-character or the bare 36-character form, hex digits in either case; false otherwise.
  static bool TryParse(std::string_view Text, TGUID& Guid);
  // Upper-case text, braced (38 characters) or bare (36, the catalogue's form).
  std::string ToString(bool Braced = true) const;
  bool IsNull() const;

  auto operator<=>(const TGUID&) const = default;
};

// A new random GUID as braced 38-character upper-case text.
std::string NewGUIDString();
// True when all 16 bytes are 0.
inline bool IsNullGUID(const TGUID& Guid) { return Guid.IsNull(); }
// Whether Text is a GUID in exactly the given form: Braced, "{" + 36 + "}" (38 characters); otherwise the
// bare 36-character form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX. Hex digits in either case. Safe to use before
// a GUID from a peer becomes part of a file name.
bool IsWellFormedGUID(std::string_view Text, bool Braced);
// The catalogue's form of a GUID text that may come braced: "{" and "}" around 36 characters are dropped;
// any other text is returned as it is (checking it is the caller's business).
std::string StripGUIDBraces(std::string_view Text);

template <>
struct std::hash<TGUID> {
  size_t operator()(const TGUID& Guid) const noexcept {
    uint64_t Low = 0;
    for (const uint8_t B : Guid.D4) Low = Low << 8 | B;
    const uint64_t High = uint64_t{Guid.D1} << 32 | uint64_t{Guid.D2} << 16 | Guid.D3;
    return static_cast<size_t>(High * 0x9E3779B97F4A7C15ull ^ Low);
  }
};
