/*
 * Builds, walks, writes and parses an XML element tree owned by TXMLUnicode. Elements are
 * placement-constructed in arena slots and recorded in FElementList. Parents hold pointers to
 * their children, and each child records its parent and its index among its siblings, so freeing
 * and clearing work over that flat list without recursion. A cursor (FCurrentElement) and a
 * bookmark stack steer the building and query calls, which find their target through BuildParent.
 * Saving walks the tree with an explicit stack into a TXMLWriter, which buffers and flushes to a
 * stream. Loading strips a BOM, turns UTF-16 into UTF-8 and pushes blocks through Feed, a
 * resumable state machine that carries partial text and tags in FData and hands each finished tag
 * to HandleTag, while the value classes turn stored text into numbers, GUIDs, dates or bytes and
 * fall back to a caller's default.
 */
#include "qnXMLUnicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t kBlockSize = 64 * 1024;  // input is read and parsed in blocks of this many bytes
// Line break written after the declaration and, when asked for, around the children of elements
// that have no text.
constexpr std::string_view kCRLF = "\r\n";

// The white space the parser splits tags on.
inline bool IsTagSpace(char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }
// The white space conversions trim: control characters and space.
inline bool IsTrimSpace(char C) { return static_cast<unsigned char>(C) <= 0x20; }

// Narrows the view without copying; input made only of space and control characters gives an empty
// view, because the second loop stops at B.
std::string_view Trim(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && IsTrimSpace(S[B])) ++B;
  while (E > B && IsTrimSpace(S[E - 1])) --E;
  return S.substr(B, E - B);
}

// -1 marks a character that is not a hex digit; callers treat it as a failed parse.
inline int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Hexadecimal digits (at least one) into Magnitude; false when a digit is bad or the value exceeds Limit.
bool ReadHexDigits(std::string_view S, uint64_t Limit, uint64_t& Magnitude) {
  if (S.empty()) return false;
  uint64_t V = 0;
  for (char C : S) {
    int D = HexValue(C);
    // Testing V against Limit >> 4 before the shift keeps V << 4 inside 64 bits; with Limit
    // 0xFFFFFFFF, V may be at most 0x0FFFFFFF before another digit is added.
    if (D < 0 || V > (Limit >> 4)) return false;
    V = V << 4 | static_cast<uint64_t>(D);
  }
  // The shift test alone can let a value slightly above Limit through when Limit's last hex digit
  // is below F: with Limit 0x1A, "1F" passes the loop as 0x1F and is refused here.
  if (V > Limit) return false;
  Magnitude = V;
  return true;
}

// Decimal digits (at least one) into Magnitude; false when a digit is bad or the value exceeds Limit.
bool ReadDecDigits(std::string_view S, uint64_t Limit, uint64_t& Magnitude) {
  if (S.empty()) return false;
  uint64_t V = 0;
  for (char C : S) {
    if (C < '0' || C > '9') return false;
    uint64_t D = static_cast<uint64_t>(C - '0');
    // (Limit - D) / 10 is the largest V that can still take digit D, so V * 10 + D never passes
    // Limit or overflows; with Limit 127 and D 8 the bound is 11, so 118 is accepted and 128
    // refused.
    if (V > (Limit - D) / 10) return false;
    V = V * 10 + D;
  }
  Magnitude = V;
  return true;
}

// Hexadecimal values use all Bits bits and wrap into the signed range, as "$FFFFFFFF" is -1.
int64_t WrapSigned(uint64_t V, int Bits) {
  // At 32 bits the low 32 bits are read as an int32_t, so 0x80000000 gives -2147483648; 64-bit
  // values are cast as they are, which also wraps anything above INT64_MAX.
  return Bits == 32 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(V)))
                    : static_cast<int64_t>(V);
}

// The whole of S as an integer of Bits (32 or 64) bits: an optional sign, then "$" or "0x" and hexadecimal
// digits, or decimal digits in the signed range.
bool ParseInteger(std::string_view S, int Bits, int64_t& Value) {
  bool Negative = false;
  if (!S.empty() && (S[0] == '+' || S[0] == '-')) {
    Negative = S[0] == '-';
    S.remove_prefix(1);
  }
  // The magnitude of the most negative value, 2^31 for 32 bits and 2^63 for 64; positive decimals
  // may go one below it.
  const uint64_t MaxMagnitude = uint64_t{1} << (Bits - 1);
  uint64_t M = 0;
  if (!S.empty() && S[0] == '$') {
    if (!ReadHexDigits(S.substr(1), Bits == 64 ? UINT64_MAX : 0xFFFFFFFFu, M)) return false;
    int64_t V = WrapSigned(M, Bits);
    // The negation is done in unsigned arithmetic and wrapped again, so "-$1" gives -1 and
    // "-$80000000" at 32 bits wraps back to -2147483648.
    Value = Negative ? WrapSigned(0 - static_cast<uint64_t>(V), Bits) : V;
    return true;
  }
  // "0x" alone fails, because ReadHexDigits needs at least one digit.
  if (S.size() >= 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
    if (!ReadHexDigits(S.substr(2), Bits == 64 ? UINT64_MAX : 0xFFFFFFFFu, M)) return false;
    int64_t V = WrapSigned(M, Bits);
    Value = Negative ? WrapSigned(0 - static_cast<uint64_t>(V), Bits) : V;
    return true;
  }
  // A negative decimal may reach MaxMagnitude, so at 32 bits "-2147483648" is accepted while
  // "2147483648" is not.
  if (!ReadDecDigits(S, Negative ? MaxMagnitude : MaxMagnitude - 1, M)) return false;
  // 0 - M taken in unsigned arithmetic and then cast gives the negative value; M = 2^63 comes out
  // as INT64_MIN.
  Value = Negative ? static_cast<int64_t>(0 - M) : static_cast<int64_t>(M);
  return true;
}

// The whole of S as a signed 64-bit decimal integer (an optional sign, then digits).
bool ParseDecimal64(std::string_view S, int64_t& Value) {
  // No hexadecimal prefixes are accepted here, and a lone sign fails because ReadDecDigits needs a
  // digit.
  bool Negative = !S.empty() && S[0] == '-';
  if (!S.empty() && (S[0] == '+' || S[0] == '-')) S.remove_prefix(1);
  const uint64_t MaxMagnitude = uint64_t{1} << 63;
  uint64_t M = 0;
  if (!ReadDecDigits(S, Negative ? MaxMagnitude : MaxMagnitude - 1, M)) return false;
  Value = Negative ? static_cast<int64_t>(0 - M) : static_cast<int64_t>(M);
  return true;
}

// Hex digits with no sign and no prefix. The conversions try this only after ParseInteger fails,
// so "FF" reads as 255 but "10" has already been taken as decimal ten.
bool ParseBareHex(std::string_view S, int Bits, int64_t& Value) {
  uint64_t M = 0;
  if (!ReadHexDigits(S, Bits == 64 ? UINT64_MAX : 0xFFFFFFFFu, M)) return false;
  Value = WrapSigned(M, Bits);
  return true;
}

// from_chars rejects a leading "+", so it is removed here. "+-1" is refused outright, because
// from_chars would take the "-" left behind. Any trailing character fails, since Ptr must reach
// the end. The general format also accepts "inf" and "nan".
bool ParseFloat(std::string_view S, double& Value) {
  S = Trim(S);
  if (!S.empty() && S[0] == '+') {
    S.remove_prefix(1);
    if (!S.empty() && S[0] == '-') return false;
  }
  if (S.empty()) return false;
  double V = 0;
  auto [Ptr, Ec] = std::from_chars(S.data(), S.data() + S.size(), V, std::chars_format::general);
  if (Ec != std::errc() || Ptr != S.data() + S.size()) return false;
  Value = V;
  return true;
}

// Only the braced 38-character form (36 characters plus the two braces) goes on to
// TGUID::TryParse; a bare GUID is refused here.
bool ParseBracedGUID(std::string_view S, TGUID& Value) {
  S = Trim(S);
  if (S.size() != 38 || S.front() != '{' || S.back() != '}') return false;
  return TGUID::TryParse(S, Value);
}

// 24 bytes hold the longest 64-bit value, the 20 characters of INT64_MIN, so to_chars cannot run
// out of room and Ec is not checked.
template <typename T>
std::string IntToStr(T Value) {
  char Buf[24];
  auto [Ptr, Ec] = std::to_chars(Buf, Buf + sizeof(Buf), Value);
  return std::string(Buf, Ptr);
}

// Upper-case, zero-padded to Digits, which is clamped to 1..16; with Digits 1 there is no padding,
// so 255 gives "FF" and 0 gives "0".
std::string HexToStr(uint64_t Value, int Digits) {
  char Buf[24];
  std::snprintf(Buf, sizeof(Buf), "%0*llX", std::clamp(Digits, 1, 16),
                static_cast<unsigned long long>(Value));
  return Buf;
}

// Appends one code point (at most U+10FFFF) as UTF-8.
void AppendCodePoint(std::string& Out, uint32_t C) {
  // Picks 1 to 4 bytes by range: U+00E9 is below 0x800 and becomes 0xC3 0xA9.
  if (C < 0x80) {
    Out.push_back(static_cast<char>(C));
  } else if (C < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | C >> 6));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  } else if (C < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | C >> 12));
    Out.push_back(static_cast<char>(0x80 | (C >> 6 & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | C >> 18));
    Out.push_back(static_cast<char>(0x80 | (C >> 12 & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (C >> 6 & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  }
}

// A character reference "#123" or "#x7B" (lower-case x only); false when it cannot be read.
bool ParseCharRef(std::string_view Name, uint16_t& Code) {
  // Name still holds its leading "#", so the digits start at 1, or at 2 after "#x"; "#X41" takes
  // the decimal path and fails on the "X".
  uint64_t V = 0;
  bool Ok = Name.size() >= 2 && Name[1] == 'x' ? ReadHexDigits(Name.substr(2), 0xFFFFFFFFu, V)
                                               : ReadDecDigits(Name.substr(1), 0xFFFFFFFFu, V);
  if (!Ok) return false;
  Code = static_cast<uint16_t>(V);  // the reference names one UTF-16 unit
  return true;
}

inline bool IsHighSurrogate(uint32_t C) { return C >= 0xD800 && C <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t C) { return C >= 0xDC00 && C <= 0xDFFF; }

// Appends S to Out with its entities replaced. An "&" opens a reference that runs to the next ";"; when
// another
// "&" comes first, the text up to it is kept literally and the scan restarts there; an "&" with no ";" after
// it is kept with the rest of the text. Unknown names, "&;" and unreadable numbers stay literally. A
// reference to a high surrogate directly followed by one to a low surrogate makes one character; any other
// surrogate becomes U+FFFD, as UTF-8 cannot carry it.
void AppendDecoded(std::string& Out, std::string_view S) {
  size_t I = 0;
  const size_t N = S.size();
  uint32_t PendingHigh = 0;  // a high surrogate waiting for its partner
  size_t PendingEnd = 0;     // where that partner's "&" must stand
  // Runs before any output other than the partner, so an unpaired high surrogate becomes U+FFFD in
  // its place.
  auto FlushPending = [&] {
    if (PendingHigh) AppendCodePoint(Out, 0xFFFD);
    PendingHigh = 0;
  };
  while (I < N) {
    // memchr jumps to the next "&"; everything before it is literal text.
    const void* Found = std::memchr(S.data() + I, '&', N - I);
    size_t Amp = Found ? static_cast<size_t>(static_cast<const char*>(Found) - S.data()) : N;
    if (Amp > I) {
      // Literal text between two references breaks a surrogate pair, so the waiting high half is
      // resolved first.
      FlushPending();
      Out.append(S.data() + I, Amp - I);
    }
    if (Amp == N) break;
    size_t J = Amp + 1;
    while (J < N && S[J] != ';' && S[J] != '&') ++J;
    // With no ";" before the next "&" or the end, the "&" and what follows it are copied as they
    // stand and the scan resumes at J.
    if (J == N || S[J] == '&') {
      FlushPending();
      Out.append(S.data() + Amp, J - Amp);
      I = J;
      continue;
    }
    std::string_view Name = S.substr(Amp + 1, J - Amp - 1);
    uint16_t Code = 0;
    if (!Name.empty() && Name[0] == '#' && ParseCharRef(Name, Code)) {
      // The low half must begin exactly where the high half's reference ended. For
      // "&#55357;&#56832;" (0xD83D, 0xDE00) the code point is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      if (IsLowSurrogate(Code) && PendingHigh && Amp == PendingEnd) {
        AppendCodePoint(Out, 0x10000 + ((PendingHigh - 0xD800) << 10) + (Code - 0xDC00u));
        PendingHigh = 0;
      } else {
        FlushPending();
        if (IsHighSurrogate(Code)) {
          PendingHigh = Code;
          PendingEnd = J + 1;
        } else {
          AppendCodePoint(Out, IsLowSurrogate(Code) ? 0xFFFD : Code);
        }
      }
    } else if (!Name.empty() && Name[0] != '#' && XMLEntityLookup(Name, Code)) {
      FlushPending();
      AppendCodePoint(Out, Code);
    } else {
      FlushPending();
      // Keeps the whole "&name;" text, semicolon included.
      Out.append(S.data() + Amp, J + 1 - Amp);
    }
    I = J + 1;
  }
  FlushPending();
}

// What the first bytes of an input say about its encoding.
enum TInputEncoding { ieUtf8, ieUtf16LE, ieUtf16BE };

// Skip receives the BOM length so callers can drop it; without a BOM the input is taken as UTF-8.
TInputEncoding DetectBOM(std::string_view Input, size_t& Skip) {
  Skip = 0;
  if (Input.size() >= 3 && Input.substr(0, 3) == "\xEF\xBB\xBF") {
    Skip = 3;
    return ieUtf8;
  }
  if (Input.size() >= 2 && Input[0] == '\xFF' && Input[1] == '\xFE') {
    Skip = 2;
    return ieUtf16LE;
  }
  if (Input.size() >= 2 && Input[0] == '\xFE' && Input[1] == '\xFF') {
    Skip = 2;
    return ieUtf16BE;
  }
  return ieUtf8;
}

// Units holds Bytes.size() / 2 entries, so an odd last byte is dropped; big-endian bytes 0x00 0x41
// give the unit 0x0041.
std::string Utf16BytesToUtf8(std::string_view Bytes, bool BigEndian) {
  std::u16string Units(Bytes.size() / 2, u'\0');
  for (size_t I = 0; I < Units.size(); ++I) {
    auto B0 = static_cast<unsigned char>(Bytes[2 * I]), B1 = static_cast<unsigned char>(Bytes[2 * I + 1]);
    Units[I] = static_cast<char16_t>(BigEndian ? (B0 << 8 | B1) : (B1 << 8 | B0));
  }
  return Utf16ToUtf8(Units);
}

}  // namespace

// --- Values

std::string XMLFloatToStr(double Value) {
  // NaN and the infinities get fixed spellings before formatting.
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  // Zero, including -0, is written as "0", which also keeps an exponent of zero out of the code
  // below.
  if (Value == 0) return "0";
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), "%.14e", Value);  // d.dddddddddddddde±X: 15 significant digits
  std::string_view S(Buf);
  std::string Out;
  if (S[0] == '-') {
    Out.push_back('-');
    S.remove_prefix(1);
  }
  // Digits gathers the 15 significant digits without the point and then sheds trailing zeros: 150
  // prints as 1.50000000000000e+02, giving "15" and X = 2.
  size_t EPos = S.find('e');
  std::string Digits;
  for (char C : S.substr(0, EPos))
    if (C != '.') Digits.push_back(C);
  while (Digits.size() > 1 && Digits.back() == '0') Digits.pop_back();
  int X = std::atoi(S.data() + EPos + 1);
  int IntDigits = X + 1;  // digits before the decimal point when written in fixed notation
  // Fixed notation covers IntDigits from -4 to 15, that is magnitudes from 1e-5 up to below 1e15;
  // anything else gets a mantissa and an "E" exponent, so 1e20 gives "1E20" and 1.25e-7 gives
  // "1.25E-7".
  if (IntDigits <= 15 && IntDigits >= -4) {
    // For 0.0123, X is -2 and IntDigits -1, so one zero follows "0." before the digits "123".
    if (IntDigits <= 0) {
      Out += "0.";
      Out.append(static_cast<size_t>(-IntDigits), '0');
      Out += Digits;
    } else if (Digits.size() <= static_cast<size_t>(IntDigits)) {
      Out += Digits;
      Out.append(static_cast<size_t>(IntDigits) - Digits.size(), '0');
    } else {
      Out.append(Digits, 0, static_cast<size_t>(IntDigits));
      Out.push_back('.');
      Out.append(Digits, static_cast<size_t>(IntDigits));
    }
  } else {
    Out.push_back(Digits[0]);
    if (Digits.size() > 1) {
      Out.push_back('.');
      Out.append(Digits, 1);
    }
    Out.push_back('E');
    Out += IntToStr(X);
  }
  return Out;
}

// Fixed notation with Digits decimals, clamped to 0..18; 400 bytes hold the largest doubles, whose
// integer part alone runs to 309 digits.
std::string XMLFloatToStrF(double Value, int Digits) {
  if (std::isnan(Value) || std::isinf(Value)) return XMLFloatToStr(Value);
  char Buf[400];
  std::snprintf(Buf, sizeof(Buf), "%.*f", std::clamp(Digits, 0, 18), Value);
  return Buf;
}

std::string XMLEscape(std::string_view Text) {
  // A writer with no stream never flushes, so all of the escaped text stays in its buffer.
  TXMLWriter W(nullptr);
  W.WriteEscaped(Text);
  return std::move(W.Buffer());
}

std::string XMLDecodeEntities(std::string_view Text) {
  std::string Out;
  AppendDecoded(Out, Text);
  return Out;
}

// --- TXMLText

std::string TXMLText::AsString(std::string_view Default) const {
  // Text made only of white space counts as absent and gives Default, but text that is not blank
  // is returned untrimmed.
  return Trim(FValue).empty() ? std::string(Default) : FValue;
}

std::string TXMLText::AsWideString(std::string_view Default) const {
  // Unlike AsString, blank but non-empty text is returned as it is.
  return FValue.empty() ? std::string(Default) : FValue;
}

int32_t TXMLText::AsInteger(int32_t Default) const {
  std::string_view T = Trim(FValue);
  int64_t V = 0;
  // Signed, prefixed or decimal forms are tried first and bare hex after, so "1A" gives 26 while
  // "12" gives twelve.
  if (ParseInteger(T, 32, V) || ParseBareHex(T, 32, V)) return static_cast<int32_t>(V);
  return Default;
}

int64_t TXMLText::AsInt64(int64_t Default) const {
  std::string_view T = Trim(FValue);
  int64_t V = 0;
  if (ParseInteger(T, 64, V) || ParseBareHex(T, 64, V)) return V;
  return Default;
}

uint32_t TXMLText::AsDWORD(uint32_t Default) const {
  int64_t V = 0;
  // Parsed as a 64-bit decimal and cut to the low 32 bits, so "-1" gives 0xFFFFFFFF and
  // "4294967296" gives 0; no hex form is accepted.
  if (ParseDecimal64(Trim(FValue), V)) return static_cast<uint32_t>(V);
  return Default;
}

// Any non-empty text other than exactly "1" gives false, including "true" and " 1".
bool TXMLText::AsBool(bool Default) const { return FValue.empty() ? Default : FValue == "1"; }

double TXMLText::AsFloat(double Default) const {
  double V = 0;
  return ParseFloat(FValue, V) ? V : Default;
}

TDateTime TXMLText::AsDateTime(const TDateTime& Default) const {
  TDateTime V;
  // Default is returned whenever TryParseDateTimeDMY fails on the stored text.
  return TryParseDateTimeDMY(FValue, V) ? V : Default;
}

// Reports success to the caller instead of falling back to a default.
bool TXMLText::AsGUID(TGUID& Value) const { return ParseBracedGUID(FValue, Value); }

TGUID TXMLText::AsGUID(const TGUID& Default) const {
  TGUID V;
  return ParseBracedGUID(FValue, V) ? V : Default;
}

std::string TXMLText::AsBase64String(std::string_view Default) const {
  // Only empty text gives Default; text that decodes to nothing gives an empty string.
  if (FValue.empty()) return std::string(Default);
  std::string Bytes;
  Base64Decode(FValue, Bytes);  // what decoded before a stray character is kept
  return Bytes;
}

// --- TXMLAttribute

std::string TXMLAttribute::AsString(std::string_view Default) const {
  // Attribute values are not trimmed, so a value made of spaces is returned as it is.
  return FValue.empty() ? std::string(Default) : FValue;
}

std::string TXMLAttribute::AsWideString(std::string_view Default) const { return AsString(Default); }

int32_t TXMLAttribute::AsInteger(int32_t Default) const {
  int64_t V = 0;
  // Unlike TXMLText::AsInteger the value is not trimmed, so " 5" fails both parsers and gives
  // Default.
  if (!FValue.empty() && (ParseInteger(FValue, 32, V) || ParseBareHex(FValue, 32, V)))
    return static_cast<int32_t>(V);
  return Default;
}

int64_t TXMLAttribute::AsInt64(int64_t Default) const {
  std::string_view T = Trim(FValue);
  int64_t V = 0;
  // Only decimal or bare hex: "$10" and "0x10" are refused here, and "10" is decimal ten.
  if (ParseDecimal64(T, V) || ParseBareHex(T, 64, V)) return V;
  return Default;
}

uint32_t TXMLAttribute::AsDWORD(uint32_t Default) const {
  std::string_view T = Trim(FValue);
  int64_t V = 0;
  // Read at 64 bits and cut to the low 32, so the hex "1FFFFFFFF" gives 0xFFFFFFFF.
  if (ParseDecimal64(T, V) || ParseBareHex(T, 64, V)) return static_cast<uint32_t>(V);
  return Default;
}

bool TXMLAttribute::AsBool(bool Default) const { return FValue.empty() ? Default : FValue == "1"; }

float TXMLAttribute::AsSingle(float Default) const {
  double V = 0;
  // Parsed at double precision, then narrowed to float.
  return ParseFloat(FValue, V) ? static_cast<float>(V) : Default;
}

double TXMLAttribute::AsFloat(double Default) const {
  double V = 0;
  return ParseFloat(FValue, V) ? V : Default;
}

TGUID TXMLAttribute::AsGUID(const TGUID& Default) const {
  TGUID V;
  return ParseBracedGUID(FValue, V) ? V : Default;
}

// --- TXMLAttributes

TXMLAttribute* TXMLAttributes::Find(std::string_view Name) {
  // Linear search in which the first attribute with a matching name wins.
  for (auto& A : FItems)
    if (A.Name() == Name) return &A;
  return nullptr;
}

const TXMLAttribute* TXMLAttributes::Find(std::string_view Name) const {
  for (auto& A : FItems)
    if (A.Name() == Name) return &A;
  return nullptr;
}

// --- TXMLWriter

void TXMLWriter::WriteEscaped(std::string_view Text) {
  // Start marks the first character not yet copied, so runs that need no escaping are appended in
  // one piece between replacements.
  size_t Start = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    std::string_view Rep;
    switch (Text[I]) {
      case '&':
        Rep = "&amp;";
        break;
      case '>':
        Rep = "&gt;";
        break;
      case '<':
        Rep = "&lt;";
        break;
      case '"':
        Rep = "&quot;";
        break;
      case '\'':
        Rep = "&apos;";
        break;
      default:
        continue;
    }
    FBuffer.append(Text.data() + Start, I - Start);
    FBuffer.append(Rep);
    Start = I + 1;
  }
  // The tail after the last replaced character.
  FBuffer.append(Text.data() + Start, Text.size() - Start);
  // Only a writer with a stream flushes; one without a stream keeps everything in FBuffer.
  if (FStream && FBuffer.size() >= kFlushSize) Flush();
}

bool TXMLWriter::Flush() {
  // Once a write has failed, FFailed stays set and no further writes are tried.
  if (FStream && !FFailed && !FBuffer.empty())
    FFailed = !FStream->WriteBuffer(FBuffer.data(), static_cast<int64_t>(FBuffer.size()));
  // The buffer is cleared only when there is a stream; without one the buffer is the output
  // itself.
  if (FStream) FBuffer.clear();
  return !FFailed;
}

// --- TXMLElement

TXMLElement* TXMLElement::ByName(std::string_view Name) const {
  // Looks at direct children only and returns the first match in child order.
  for (TXMLElement* E : FElements)
    if (E->FName == Name) return E;
  return nullptr;
}

TXMLElement* TXMLElement::Find(std::string_view Name, bool Recursive) const {
  if (!Recursive) return ByName(Name);
  // Depth-first in document order, using an explicit stack of (element, next child index) pairs so
  // deep trees do not recurse; the start element itself is never matched.
  std::vector<std::pair<const TXMLElement*, size_t>> Stack{{this, 0}};
  while (!Stack.empty()) {
    // The binding refers into the vector and is only used before emplace_back below, which may
    // reallocate it.
    auto& [E, Next] = Stack.back();
    if (Next == E->FElements.size()) {
      Stack.pop_back();
      continue;
    }
    TXMLElement* Child = E->FElements[Next++];
    if (Child->FName == Name) return Child;
    if (!Child->FElements.empty()) Stack.emplace_back(Child, 0);
  }
  return nullptr;
}

const TXMLAttribute& TXMLElement::Attrib(std::string_view Name) const {
  const TXMLAttribute* A = FAttributes.Find(Name);
  // A missing attribute yields the document's shared FDummyAttrib instead of null, so callers can
  // chain a conversion and get its default.
  return A ? *A : FOwner->FDummyAttrib;
}

TXMLElement* TXMLElement::GetElement(int Index) const {
  return Index >= 0 && static_cast<size_t>(Index) < FElements.size() ? FElements[static_cast<size_t>(Index)]
                                                                     : nullptr;
}

int TXMLElement::IndexOf(const TXMLElement* Element) const {
  // FIndex means something only while FParent is this element, which is checked first.
  return Element && Element->FParent == this ? Element->FIndex : -1;
}

TXMLAttribute& TXMLElement::AddAttribute(std::string_view Name, std::string_view Value) {
  return FAttributes.Add(Name, Value);
}

TXMLAttribute& TXMLElement::AddOrUpdateAttribute(std::string_view Name, std::string_view Value) {
  if (TXMLAttribute* A = FAttributes.Find(Name)) {
    A->SetValue(Value);
    return *A;
  }
  return FAttributes.Add(Name, Value);
}

bool TXMLElement::AddElement(TXMLElement* Element) {
  // Refuses elements of another document, elements already attached to a parent, and the root.
  if (!Element || Element->FOwner != FOwner || Element->FParent || Element == FOwner->FRootElement)
    return false;
  // Walking up from this element refuses to attach one of its ancestors, or itself, beneath it,
  // which would form a cycle.
  for (const TXMLElement* A = this; A; A = A->FParent)
    if (A == Element) return false;
  Element->FParent = this;
  // FIndex is kept equal to the element's position in FElements; RemoveElement, IndexOf and Next
  // rely on this.
  Element->FIndex = static_cast<int>(FElements.size());
  FElements.push_back(Element);
  return true;
}

bool TXMLElement::RemoveElement(TXMLElement* Element) {
  if (!Element || Element->FParent != this) return false;
  auto Pos = static_cast<size_t>(Element->FIndex);
  // Erasing shifts the later siblings down, so their FIndex values are renumbered from Pos
  // onwards.
  FElements.erase(FElements.begin() + static_cast<ptrdiff_t>(Pos));
  for (size_t I = Pos; I < FElements.size(); ++I) FElements[I]->FIndex = static_cast<int>(I);
  // The detached element keeps its own children and can be attached again with AddElement.
  Element->FParent = nullptr;
  Element->FIndex = -1;
  return true;
}

void TXMLElement::Merge(const TXMLElement* Source, bool MergeAttributes) {
  if (!Source) return;
  // The subtree is listed first, in document order with each item's parent, so that copying into a subtree
  // that contains this element neither sees its own copies nor loops.
  struct TItem {
    const TXMLElement* Source;
    size_t Parent;  // index of the parent's item, or kThis
  };
  constexpr size_t kThis = SIZE_MAX;
  std::vector<TItem> Items;
  std::vector<TItem> Stack;
  // Children are pushed in reverse so the first one is popped first, giving document order; each
  // popped item queues its children with its own Items index as their parent.
  for (size_t I = Source->FElements.size(); I-- > 0;) Stack.push_back({Source->FElements[I], kThis});
  while (!Stack.empty()) {
    TItem Item = Stack.back();
    Stack.pop_back();
    size_t Index = Items.size();
    Items.push_back(Item);
    const auto& Children = Item.Source->FElements;
    for (size_t I = Children.size(); I-- > 0;) Stack.push_back({Children[I], Index});
  }
  // Parents come before their children in Items, so Copies[Parent] already exists when a child is
  // copied.
  std::vector<TXMLElement*> Copies(Items.size());
  for (size_t I = 0; I < Items.size(); ++I) {
    const TXMLElement* S = Items[I].Source;
    TXMLElement* Parent = Items[I].Parent == kThis ? this : Copies[Items[I].Parent];
    // NewElement appends the copy to Parent's children and records it in the document's element
    // list.
    TXMLElement* Copy = FOwner->NewElement(Parent, S->FName);
    Copy->FText.FValue = S->FText.FValue;
    // Each descendant's attributes are copied whole; Source's own attributes are handled after the
    // loop.
    if (MergeAttributes) Copy->FAttributes = S->FAttributes;
    Copies[I] = Copy;
  }
  if (MergeAttributes) {
    TXMLAttributes Own = Source->FAttributes;  // Source may be this element
    // Source's own attributes are added to this element's through Add rather than assigned over
    // them.
    for (const TXMLAttribute& A : Own) FAttributes.Add(A.Name(), A.Value());
  }
}

bool TXMLElement::WriteText(TXMLWriter& Writer) const {
  // Returns false when there is no text, so nothing is written.
  if (FText.FValue.empty()) return false;
  Writer.WriteEscaped(FText.FValue);
  return true;
}

bool TXMLElement::WriteTextAndClose(TXMLWriter& Writer) const {
  // Used for childless elements: with text it writes ">text</name>"; without text it returns false
  // and the caller writes "/>".
  if (FText.FValue.empty()) return false;
  Writer.Write(">");
  Writer.WriteEscaped(FText.FValue);
  Writer.Write("</");
  Writer.Write(FName);
  Writer.Write(">");
  return true;
}

bool TCDATAElement::WriteText(TXMLWriter& Writer) const {
  // CDATA content is written raw, and the section stands in place of a tag, so SaveTo writes no
  // "<name" for it.
  Writer.Write("<![CDATA[");
  Writer.Write(FText.Value());
  Writer.Write("]]>");
  return true;
}

// A CDATA element has no end tag, so writing its section is all that closing it needs.
bool TCDATAElement::WriteTextAndClose(TXMLWriter& Writer) const { return WriteText(Writer); }

// --- Element storage

// Elements live in blocks that grow from a few slots to a few thousand, so that a small packet header costs
// one small block and a large listing few allocations; freed slots are reused.
class TXMLUnicode::TArena {
 public:
  // new[] aligns each block for any object; slots keep that alignment.
  static constexpr size_t kSlotSize =
      (std::max(sizeof(TXMLElement), sizeof(TCDATAElement)) + alignof(std::max_align_t) - 1) /
      alignof(std::max_align_t) * alignof(std::max_align_t);

  // Freed slots are reused, last freed first, before any new slot is carved out.
  void* Allocate() {
    if (!FFree.empty()) {
      void* P = FFree.back();
      FFree.pop_back();
      return P;
    }
    if (FUsed == FBlockSlots) {
      // Block sizes run 8, 16, 32 and so on up to 4096 slots; at the start FUsed == FBlockSlots
      // holds because both are zero.
      FBlockSlots = FBlocks.empty() ? 8 : std::min<size_t>(FBlockSlots * 2, 4096);
      FBlocks.emplace_back(new std::byte[FBlockSlots * kSlotSize]);
      FUsed = 0;
    }
    // New slots come in order from the newest block; a block is only replaced once it is full.
    return FBlocks.back().get() + kSlotSize * FUsed++;
  }
  // The slot only returns to the free list; memory goes back when the arena itself is destroyed.
  void Release(void* P) { FFree.push_back(P); }

 private:
  // Owns all element memory; destroying the arena frees every slot at once without running any
  // element destructor.
  std::vector<std::unique_ptr<std::byte[]>> FBlocks;
  std::vector<void*> FFree;
  // Slot count of the newest block; FUsed counts how many of its slots have been handed out.
  size_t FBlockSlots = 0;
  size_t FUsed = 0;
};

// --- TXMLUnicode

TXMLUnicode::TXMLUnicode() = default;

// Clear runs the element destructors before the arena is released.
TXMLUnicode::~TXMLUnicode() { Clear(); }

TXMLElement* TXMLUnicode::NewElement(TXMLElement* Parent, std::string_view Name, bool CData) {
  if (!FArena) FArena = std::make_unique<TArena>();
  void* Slot = FArena->Allocate();
  TXMLElement* E;
  // If construction throws, the slot goes back to the free list before the exception carries on.
  try {
    E = CData ? static_cast<TXMLElement*>(new (Slot) TCDATAElement(this))
              : new (Slot) TXMLElement(this, Name);
  } catch (...) {
    FArena->Release(Slot);
    throw;
  }
  // The list grows by 500 entries while it is small and by half beyond 1000.
  if (FElementList.size() == FElementList.capacity()) {
    size_t Cap = FElementList.capacity();
    // Capacity 0 becomes 500, 1000 becomes 1500, and 1500 becomes 2250.
    FElementList.reserve(Cap <= 1000 ? Cap + 500 : Cap + Cap / 2);
  }
  // FListIndex lets FreeElement clear its own entry without a search.
  E->FListIndex = FElementList.size();
  FElementList.push_back(E);
  ++FLiveCount;
  if (Parent) {
    E->FParent = Parent;
    E->FIndex = static_cast<int>(Parent->FElements.size());
    Parent->FElements.push_back(E);
  } else if (!FRootElement) {
    FRootElement = E;
  }
  return E;
}

void TXMLUnicode::FreeElement(TXMLElement* Element) {
  // The entry is nulled rather than erased so the other elements' FListIndex values stay right
  // until compaction renumbers them.
  FElementList[Element->FListIndex] = nullptr;
  --FLiveCount;
  // The explicit destructor call matches the placement new in NewElement; the memory then goes
  // back to the arena.
  Element->~TXMLElement();
  FArena->Release(Element);
  // Deleted entries are compacted away once they outnumber the live ones.
  if (FElementList.size() > 1000 && FLiveCount < FElementList.size() / 2) {
    size_t Out = 0;
    for (TXMLElement* E : FElementList) {
      if (!E) continue;
      E->FListIndex = Out;
      FElementList[Out++] = E;
    }
    FElementList.resize(Out);
  }
}

void TXMLUnicode::Clear() {
  // Elements do not free their children, so this is flat however deep the tree is.
  for (TXMLElement* E : FElementList)
    if (E) E->~TXMLElement();
  FElementList.clear();
  FElementList.shrink_to_fit();
  FLiveCount = 0;
  // Dropping the arena frees every slot at once, after all destructors have run above.
  FArena.reset();
  FRootElement = nullptr;
  FCurrentElement = nullptr;
  FBookMarks.clear();
  FElementsOpen = 0;
  FEOF = false;
  FDocType = TDocType();
  // Drops any half-read tag or text, so the next load starts in text mode.
  ResetParser();
}

void TXMLUnicode::ResetParser() {
  FData.clear();
  FParseMode = pmText;
  FTagCount = 0;
  FRecognisers = 0;
  FMarkerMatch = 0;
}

std::string TXMLUnicode::LastError() {
  // Each message is reported once, because reading it clears it.
  std::string E = std::move(FLastError);
  FLastError.clear();
  return E;
}

// --- Cursor

void TXMLUnicode::SetCurrentElement(TXMLElement* Element) {
  if (!Element) {
    // Null moves the cursor to the root.
    FCurrentElement = FRootElement;
    return;
  }
  // An element owned by another document is ignored.
  if (Element->FOwner != this) return;
  // On a document with no root yet, the element also becomes the root.
  if (!FRootElement) FRootElement = Element;
  FCurrentElement = Element;
}

bool TXMLUnicode::SetRoot() {
  FCurrentElement = FRootElement;
  return FRootElement != nullptr;
}

bool TXMLUnicode::MoveTo(std::string_view Name, bool Recursive) {
  TXMLElement* From = BuildParent();
  // The search starts from the element BuildParent returns; Recursive searches all descendants,
  // otherwise only direct children are searched.
  TXMLElement* E = From ? From->Find(Name, Recursive) : nullptr;
  if (!E) return false;
  FCurrentElement = E;
  return true;
}

bool TXMLUnicode::Next(std::string_view Name) {
  TXMLElement* Cur = BuildParent();
  if (!Cur) return false;
  // When the cursor element is itself called Name, the next sibling with that name after its
  // FIndex is sought; otherwise the first child called Name.
  if (Cur->FName == Name) {
    TXMLElement* Parent = Cur->FParent;
    // A parentless element has no siblings, so Next fails there.
    if (!Parent) return false;
    for (size_t I = static_cast<size_t>(Cur->FIndex) + 1; I < Parent->FElements.size(); ++I) {
      if (Parent->FElements[I]->FName == Name) {
        FCurrentElement = Parent->FElements[I];
        return true;
      }
    }
    return false;
  }
  TXMLElement* E = Cur->ByName(Name);
  if (!E) return false;
  FCurrentElement = E;
  return true;
}

bool TXMLUnicode::Up(int Levels) {
  TXMLElement* Cur = BuildParent();
  bool Moved = false;
  // Stops early at an element with no parent; the cursor moves only if at least one level was
  // climbed, so Up(0) returns false.
  for (int I = 0; I < Levels && Cur && Cur->FParent; ++I) {
    Cur = Cur->FParent;
    Moved = true;
  }
  if (Moved) FCurrentElement = Cur;
  return Moved;
}

bool TXMLUnicode::ElementExists(std::string_view Name) const {
  TXMLElement* Cur = BuildParent();
  return Cur && Cur->ByName(Name);
}

const TXMLText& TXMLUnicode::TextByName(std::string_view Name) const {
  TXMLElement* Cur = BuildParent();
  TXMLElement* E = Cur ? Cur->ByName(Name) : nullptr;
  // A missing element yields the shared FDummyText, so conversions on it return their defaults.
  return E ? E->FText : FDummyText;
}

const TXMLAttribute& TXMLUnicode::GetAttrib(std::string_view Name) const {
  TXMLElement* Cur = BuildParent();
  return Cur ? Cur->Attrib(Name) : FDummyAttrib;
}

bool TXMLUnicode::AttribExists(std::string_view Name) const {
  TXMLElement* Cur = BuildParent();
  return Cur && Cur->AttribExists(Name);
}

const TXMLText& TXMLUnicode::GetText() const {
  TXMLElement* Cur = BuildParent();
  return Cur ? Cur->FText : FDummyText;
}

// Saves cursor positions on a stack; DeleteElement redirects any bookmark that points into a
// deleted subtree.
void TXMLUnicode::PushBookMark() { FBookMarks.push_back(FCurrentElement); }

void TXMLUnicode::PopBookMark() {
  // Popping an empty stack leaves the cursor where it is.
  if (FBookMarks.empty()) return;
  FCurrentElement = FBookMarks.back();
  FBookMarks.pop_back();
}

// --- Building

void TXMLUnicode::AddTypedAttrib(std::string_view Name, std::string_view Value, TElementType Type) {
  // Does nothing when BuildParent yields no element.
  if (TXMLElement* Cur = BuildParent()) Cur->FAttributes.Add(Name, Value).SetElementType(Type);
}

void TXMLUnicode::AddAttrib(std::string_view Name, std::string_view Value) {
  AddTypedAttrib(Name, Value, etString);
}
void TXMLUnicode::AddAttrib(std::string_view Name, bool Value) {
  AddTypedAttrib(Name, Value ? "1" : "0", etBoolean);
}
void TXMLUnicode::AddAttrib(std::string_view Name, int32_t Value) {
  AddTypedAttrib(Name, IntToStr(Value), etNumber);
}
void TXMLUnicode::AddAttrib(std::string_view Name, double Value) {
  AddTypedAttrib(Name, XMLFloatToStr(Value), etNumber);
}
void TXMLUnicode::AddAttrib(std::string_view Name, double Value, int Digits) {
  AddTypedAttrib(Name, XMLFloatToStrF(Value, Digits), etNumber);
}
void TXMLUnicode::AddAttrib(std::string_view Name, int64_t Value) {
  AddTypedAttrib(Name, IntToStr(Value), etNumber);
}
void TXMLUnicode::AddAttrib(std::string_view Name, const TGUID& Value) {
  AddTypedAttrib(Name, Value.ToString(true), etString);
}

void TXMLUnicode::AddAttribColor(std::string_view Name, uint32_t Color) {
  // Red sits in the low byte but is written first.
  char Buf[8];
  // 0x00336699 is written "996633": the low byte 0x99 comes first, and the buffer holds the six
  // digits plus the terminator.
  std::snprintf(Buf, sizeof(Buf), "%02X%02X%02X", Color & 0xFF, Color >> 8 & 0xFF, Color >> 16 & 0xFF);
  AddTypedAttrib(Name, Buf, etString);
}

void TXMLUnicode::AddAttribHex(std::string_view Name, uint32_t Value) {
  // Unpadded upper-case hex with no prefix: 255 gives "FF".
  AddTypedAttrib(Name, HexToStr(Value, 1), etString);
}

void TXMLUnicode::CreateElement(std::string_view Name, std::string_view Value) {
  CreateAndReturnElement(Name, Value);
}

TXMLElement* TXMLUnicode::CreateAndReturnElement(std::string_view Name, std::string_view Value) {
  TXMLElement* E = NewElement(BuildParent(), Name);
  E->FText.FValue.assign(Value);
  // The new element becomes the cursor and counts as open, so the calls that follow add inside it
  // until CloseElement.
  FCurrentElement = E;
  ++FElementsOpen;
  return E;
}

void TXMLUnicode::CreateArray(std::string_view Name, std::string_view Value) {
  CreateAndReturnElement(Name, Value)->SetElementType(etArray);
}

void TXMLUnicode::CloseElement() {
  // Calls beyond the number of elements opened are ignored.
  if (FElementsOpen <= 0) return;
  --FElementsOpen;
  // The cursor moves to the parent, or to the root for a parentless element.
  if (FCurrentElement) FCurrentElement = FCurrentElement->FParent ? FCurrentElement->FParent : FRootElement;
}

TXMLElement* TXMLUnicode::AddLeaf(std::string_view Name, std::string_view Value, TElementType Type) {
  // Unlike CreateElement, the cursor stays put and nothing is opened, so leaves are added side by
  // side under the same element.
  TXMLElement* E = NewElement(BuildParent(), Name);
  E->FText.FValue.assign(Value);
  E->SetElementType(Type);
  return E;
}

void TXMLUnicode::WriteElement(std::string_view Name, std::string_view Value) {
  AddLeaf(Name, Value, etString);
}
void TXMLUnicode::WriteElement(std::string_view Name, int32_t Value) {
  AddLeaf(Name, IntToStr(Value), etNumber);
}
void TXMLUnicode::WriteElement(std::string_view Name, int64_t Value) {
  AddLeaf(Name, IntToStr(Value), etNumber);
}
void TXMLUnicode::WriteElement(std::string_view Name, uint32_t Value) {
  AddLeaf(Name, IntToStr(Value), etNumber);
}
void TXMLUnicode::WriteElement(std::string_view Name, double Value) {
  AddLeaf(Name, XMLFloatToStr(Value), etNumber);
}
void TXMLUnicode::WriteElement(std::string_view Name, bool Value) {
  AddLeaf(Name, Value ? "1" : "0", etBoolean);
}
void TXMLUnicode::WriteElement(std::string_view Name, uint16_t Value) {
  AddLeaf(Name, IntToStr(Value), etNumber);
}
void TXMLUnicode::WriteElement(std::string_view Name, const TGUID& Value) {
  AddLeaf(Name, Value.ToString(true), etString);
}
void TXMLUnicode::WriteHex(std::string_view Name, uint32_t Value) {
  AddLeaf(Name, HexToStr(Value, 1), etString);
}
void TXMLUnicode::WriteHex(std::string_view Name, int64_t Value) {
  // Negative values are written in two's complement: -1 gives sixteen F digits.
  AddLeaf(Name, HexToStr(static_cast<uint64_t>(Value), 1), etString);
}
void TXMLUnicode::WriteElementHex(std::string_view Name, uint64_t Value, int Digits) {
  // Padded to Digits hex digits: 10 with Digits 4 gives "000A".
  AddLeaf(Name, HexToStr(Value, Digits), etNumber);
}
void TXMLUnicode::WriteDateTime(std::string_view Name, const TDateTime& Value) {
  AddLeaf(Name, FormatDateTime("dd-mm-yyyy hh:nn:ss", Value), etString);
}
void TXMLUnicode::WriteElementBase64(std::string_view Name, std::string_view Bytes) {
  AddLeaf(Name, Base64Encode(Bytes), etString);
}

void TXMLUnicode::WriteCDATAElement(std::string_view Value) {
  // A nameless CDATA element is added under the cursor's element without moving the cursor.
  TXMLElement* E = NewElement(BuildParent(), {}, true);
  E->FText.FValue.assign(Value);
}

void TXMLUnicode::WriteRaw(std::string_view Text) {
  // Only has an effect while SaveTo runs, since FWriter is set only for that time.
  if (FWriter) FWriter->Write(Text);
}

void TXMLUnicode::DeleteElement(TXMLElement* Element) {
  // The root and elements of other documents are never deleted.
  if (!Element || Element == FRootElement || Element->FOwner != this) return;
  TXMLElement* NewCursor = Element->FParent ? Element->FParent : FRootElement;
  // True when E is Element or lies anywhere beneath it.
  auto Inside = [Element](const TXMLElement* E) {
    for (; E; E = E->FParent)
      if (E == Element) return true;
    return false;
  };
  // The cursor and bookmarks are moved off the subtree before it is freed, so none points at a
  // released slot.
  if (Inside(FCurrentElement)) FCurrentElement = NewCursor;
  for (TXMLElement*& B : FBookMarks)
    if (Inside(B)) B = NewCursor;
  if (Element->FParent) Element->FParent->RemoveElement(Element);
  // A breadth-first list of the subtree, built by appending each listed element's children while
  // the loop walks it by index.
  std::vector<TXMLElement*> Doomed{Element};
  for (size_t I = 0; I < Doomed.size(); ++I)
    Doomed.insert(Doomed.end(), Doomed[I]->FElements.begin(), Doomed[I]->FElements.end());
  for (size_t I = Doomed.size(); I-- > 0;) FreeElement(Doomed[I]);  // children first
}

void TXMLUnicode::Assign(const TXMLUnicode* Source) {
  std::string Text;
  // Source is saved as text before Clear, so Assign(this) reloads the document's own text.
  if (Source) Source->SaveToString(Text, true);
  Clear();
  if (Source) LoadFromString(Text);
}

// --- Saving

void TXMLUnicode::SaveTo(TXMLWriter& W, bool IncludeCRLF) const {
  // FWriter is set for the length of the save so that WriteRaw can write into the same output.
  FWriter = &W;
  if (FWriteDocType) {
    W.Write("<?");
    W.Write(FDocType.dtType);
    W.Write(" version=\"");
    W.Write(FDocType.dtVersion);
    W.Write("\" encoding=\"");
    W.Write(FDocType.dtEncoding);
    W.Write("\"?>");
    W.Write(kCRLF);
  }
  if (FRootElement) {
    // One frame per element whose start tag has been written: the next child to open, and whether
    // line breaks go between its children.
    struct TFrame {
      const TXMLElement* E;
      size_t Next;
      bool CRLF;
    };
    std::vector<TFrame> Stack;
    auto Open = [&](const TXMLElement* E) {
      if (!E->IsCDATA()) {
        W.Write("<");
        W.Write(E->FName);
      }
      for (const TXMLAttribute& A : E->FAttributes) {
        W.Write(" ");
        W.Write(A.Name());
        W.Write("=\"");
        W.WriteEscaped(A.Value());
        W.Write("\"");
      }
      if (!E->FElements.empty()) {
        W.Write(">");
        // Line breaks go only inside elements without text, so the text itself gets no added
        // breaks.
        Stack.push_back({E, 0, IncludeCRLF && E->FText.FValue.empty()});
      } else if (!E->WriteTextAndClose(W)) {
        W.Write("/>");
      }
    };
    Open(FRootElement);
    while (!Stack.empty()) {
      TFrame& F = Stack.back();
      // The break is written before each child and before the end tag.
      if (F.CRLF) W.Write(kCRLF);
      if (F.Next < F.E->FElements.size()) {
        Open(F.E->FElements[F.Next++]);  // may grow the stack: F is not used after this
      } else {
        const TXMLElement* E = F.E;
        Stack.pop_back();
        // An element's text goes after its children, just before its end tag.
        E->WriteText(W);
        W.Write("</");
        W.Write(E->FName);
        W.Write(">");
      }
    }
  }
  FWriter = nullptr;
}

bool TXMLUnicode::SaveToStream(TStream& Stream, bool IncludeCRLF) {
  try {
    TXMLWriter W(&Stream);
    SaveTo(W, IncludeCRLF);
    // Writes whatever is still buffered; a write that failed in an earlier flush also shows up
    // here as false.
    if (W.Flush()) return true;
    FLastError = "Could not write the XML text to the stream";
  } catch (const std::exception& E) {
    // An exception leaves SaveTo early, so FWriter is reset here.
    FWriter = nullptr;
    FLastError = E.what();
  }
  return false;
}

bool TXMLUnicode::SaveToString(std::string& Bytes, bool IncludeCRLF) const {
  try {
    TXMLWriter W(nullptr);
    SaveTo(W, IncludeCRLF);
    // A writer without a stream keeps the whole output in memory; on an exception Bytes is emptied
    // instead.
    Bytes = std::move(W.Buffer());
    return true;
  } catch (const std::exception&) {
    FWriter = nullptr;
    Bytes.clear();
    return false;
  }
}

std::string TXMLUnicode::SaveToString(bool IncludeCRLF) const {
  std::string Bytes;
  SaveToString(Bytes, IncludeCRLF);
  return Bytes;
}

bool TXMLUnicode::SaveToFile(const std::string& FileName) {
  TFileStream F;
  if (!F.Open(FileName, fmCreate | fmShareDenyWrite)) {
    // On an open failure the stream's error text becomes FLastError.
    FLastError = F.LastError();
    return false;
  }
  return SaveToStream(F, true);
}

// --- Loading

bool TXMLUnicode::LoadFromString(std::string_view Text) { return ParseInput(Text, nullptr); }

bool TXMLUnicode::LoadFromBuffer(const void* Buffer, size_t Size, TXMLLoadNotifier* Notifier) {
  return ParseInput(std::string_view(static_cast<const char*>(Buffer), Size), Notifier);
}

bool TXMLUnicode::LoadFromMemoryStream(TMemoryStream& Stream, int64_t Size) {
  // Parses straight out of the stream's memory from its current position, then moves the position
  // past the bytes used.
  int64_t Pos = Stream.Position();
  int64_t Available = Stream.Size() - Pos;
  // A negative Size means the rest of the stream.
  if (Size < 0) Size = Available;
  if (Pos < 0 || Size > Available) {
    FLastError = "The memory stream holds fewer bytes than requested";
    return false;
  }
  ParseInput(
      std::string_view(reinterpret_cast<const char*>(Stream.Memory()) + Pos, static_cast<size_t>(Size)),
      nullptr);
  Stream.Seek(Size, soCurrent);
  return true;
}

bool TXMLUnicode::LoadFromFile(const std::string& FileName) {
  TFileStream F;
  if (!F.Open(FileName, fmOpenRead | fmShareDenyNone)) {
    FLastError = F.LastError();
    return false;
  }
  // MaxRead 0 reads to the end of the stream.
  return LoadFromStream(F, 0, nullptr);
}

bool TXMLUnicode::LoadFromStream(TStream& Stream, int64_t MaxRead, TXMLLoadNotifier* Notifier) {
  try {
    // Total is what the notifier is told: MaxRead when given, otherwise the bytes left in the
    // stream, or -1 when the stream cannot tell.
    int64_t Total = MaxRead;
    if (MaxRead <= 0) {
      int64_t Size = Stream.Size(), Pos = Stream.Position();
      Total = Size >= 0 && Pos >= 0 ? Size - Pos : -1;
    }
    // Reads up to Want bytes, looping over short reads; the count is short only at the end or on an error.
    std::string Block;
    // Remaining counts down; with no limit it starts at INT64_MAX, so it never runs out early.
    int64_t Remaining = MaxRead > 0 ? MaxRead : INT64_MAX;
    auto ReadBlock = [&](size_t Want) -> bool {
      Block.resize(Want);
      size_t Got = 0;
      while (Got < Want) {
        int64_t R = Stream.Read(Block.data() + Got, static_cast<int64_t>(Want - Got));
        if (R < 0) return false;
        // A zero-byte read is taken as the end of the stream.
        if (R == 0) break;
        Got += static_cast<size_t>(R);
      }
      Block.resize(Got);
      Remaining -= static_cast<int64_t>(Got);
      return true;
    };
    // Each request is kBlockSize bytes or what is left of MaxRead, whichever is smaller.
    auto NextWant = [&] { return static_cast<size_t>(std::min<int64_t>(Remaining, kBlockSize)); };
    if (!ReadBlock(NextWant())) {
      FLastError = "Could not read the XML text from the stream";
      return false;
    }
    size_t Skip = 0;
    // Only the first block is checked for a BOM.
    TInputEncoding Enc = DetectBOM(Block, Skip);
    if (Enc != ieUtf8) {
      // UTF-16 input is rare enough to be converted whole.
      std::string All = std::move(Block);
      while (Remaining > 0) {
        if (!ReadBlock(NextWant())) {
          FLastError = "Could not read the XML text from the stream";
          return false;
        }
        if (Block.empty()) break;
        All += Block;
      }
      // With a limit, receiving fewer than MaxRead bytes means the input was cut short.
      if (MaxRead > 0 && Remaining > 0) {
        FLastError = "The stream ended before the XML text did";
        return false;
      }
      return ParseInput(All, Notifier);  // tells the observer the converted size
    }
    if (Notifier) Notifier->SetTotal(Total);
    int64_t Consumed = 0;
    // The BOM is cut from the first block only.
    std::string_view Piece = std::string_view(Block).substr(Skip);
    while (true) {
      // Feed carries partial text and tags across calls in FData, so blocks may split the input
      // anywhere.
      if (!Feed(Piece.data(), Piece.size())) {
        // A rejected tag resets the parser so the next load begins in text mode; the elements
        // built so far remain in the tree.
        ResetParser();
        return false;
      }
      Consumed += static_cast<int64_t>(Block.size());
      if (Notifier && !Notifier->Progress(Consumed)) {
        FLastError = "Loading was stopped";
        return false;
      }
      // Reaching MaxRead ends the loop without another read.
      if (Remaining <= 0) break;
      if (!ReadBlock(NextWant())) {
        FLastError = "Could not read the XML text from the stream";
        return false;
      }
      // An empty block means the stream has ended.
      if (Block.empty()) break;
      Piece = Block;
    }
    if (MaxRead > 0 && Remaining > 0) {
      FLastError = "The stream ended before the XML text did";
      return false;
    }
    return true;
  } catch (const std::exception& E) {
    ResetParser();
    FLastError = E.what();
    return false;
  }
}

// Loading adds to whatever tree is already present and does not clear it first; Assign calls Clear
// before loading.
bool TXMLUnicode::ParseInput(std::string_view Input, TXMLLoadNotifier* Notifier) {
  try {
    size_t Skip = 0;
    TInputEncoding Enc = DetectBOM(Input, Skip);
    std::string Converted;
    if (Enc != ieUtf8) {
      // UTF-16 input is converted to UTF-8 as a whole, with its BOM left out of the conversion.
      Converted = Utf16BytesToUtf8(Input.substr(Skip), Enc == ieUtf16BE);
      Input = Converted;
      Skip = 0;
    }
    Input.remove_prefix(Skip);
    // The notifier is given the size after conversion and BOM removal.
    if (Notifier) Notifier->SetTotal(static_cast<int64_t>(Input.size()));
    // Without an observer the whole input is one block; with one it is told after each block.
    size_t Step = Notifier ? kBlockSize : Input.size();
    size_t Done = 0;
    do {
      // Empty input still makes one Feed call with N = 0, because the loop tests its condition at
      // the end.
      size_t N = std::min(Step, Input.size() - Done);
      if (!Feed(Input.data() + Done, N)) {
        ResetParser();
        return false;
      }
      Done += N;
      if (Notifier && !Notifier->Progress(static_cast<int64_t>(Done))) {
        FLastError = "Loading was stopped";
        return false;
      }
    } while (Done < Input.size());
    return true;
  } catch (const std::exception& E) {
    ResetParser();
    FLastError = E.what();
    return false;
  }
}

// --- The parser

namespace {

constexpr std::string_view kCDataMarker = "![CDATA[";
constexpr std::string_view kCommentMarker = "!--";
constexpr std::string_view kDocTypeMarker = "!DOCTYPE";
constexpr uint8_t kRecCData = 1, kRecComment = 2, kRecDocType = 4;

// Advances I past the end marker of a section: Count copies of X followed by ">" ("]]>", "-->", "]>"). Match
// carries a partial match from one block to the next. The characters before the marker go to Collect when it
// is given; a partial match that fails is put back, and the failing character may itself start a new match,
// so
// "]]]>" ends a CDATA section holding "]". True when the marker was found.
bool ScanToMarker(const char* P, size_t N, size_t& I, char X, uint8_t Count, uint8_t& Match,
                  std::string* Collect) {
  while (I < N) {
    char C = P[I++];
    // Only a ">" that follows exactly Count markers ends the section.
    if (C == '>' && Match == Count) {
      Match = 0;
      return true;
    }
    if (C == X) {
      // Once Match reaches Count, each further X is passed to the output instead of counted, so
      // the last Count markers stay the candidate end.
      if (Match < Count)
        ++Match;
      else if (Collect)
        Collect->push_back(X);
      continue;
    }
    if (Collect) {
      // A broken match gives back the Match markers it was holding before C: "]]x" in CDATA adds
      // "]]x".
      Collect->append(Match, X);
      Collect->push_back(C);
    }
    Match = 0;
  }
  return false;
}

}  // namespace

// Handles one block, resuming in whatever FParseMode the last block left; returns false only when
// HandleTag refuses a tag.
bool TXMLUnicode::Feed(const char* P, size_t N) {
  size_t I = 0;
  size_t RunStart = 0;  // start of the tag being collected, within this block
  while (I < N) {
    switch (FParseMode) {
      case pmText: {
        // Text runs between tags are short, so a plain loop beats a library search here; it also notes
        // whether the run needs entity decoding at all.
        size_t End = I;
        bool HasAmp = false;
        while (End < N && P[End] != '<') HasAmp |= P[End++] == '&';
        // Text before the root has nowhere to go and is dropped.
        if (End == N) {
          // Text that runs to the block's end is held undecoded in FData until the "<" that ends
          // it, so an entity split across blocks still decodes.
          if (FCurrentElement) FData.append(P + I, N - I);
          I = N;
          break;
        }
        if (FCurrentElement) {
          std::string& Text = FCurrentElement->FText.FValue;
          // Carried-over text is joined with this block's part before decoding.
          if (!FData.empty()) {
            FData.append(P + I, End - I);
            AppendDecoded(Text, FData);
          } else if (HasAmp) {
            AppendDecoded(Text, std::string_view(P + I, End - I));
          } else {
            Text.append(P + I, End - I);
          }
        }
        FData.clear();
        I = End + 1;
        RunStart = I;
        FParseMode = pmTag;
        FTagCount = 0;
        // All three markers stay candidates until a character rules them out.
        FRecognisers = kRecCData | kRecComment | kRecDocType;
        break;
      }
      case pmTag: {
        // The first characters of a tag may open a CDATA section, a comment or a document type declaration.
        while (FRecognisers && I < N && P[I] != '>') {
          char C = P[I++];
          // K is the index of C within the tag.
          uint8_t K = FTagCount++;
          if ((FRecognisers & kRecCData) && kCDataMarker[K] != C) FRecognisers &= ~kRecCData;
          // The comment marker is shorter than the other two, so only it needs a bound check; the
          // others have matched or dropped out by their last character.
          if ((FRecognisers & kRecComment) && (K >= kCommentMarker.size() || kCommentMarker[K] != C))
            FRecognisers &= ~kRecComment;
          if ((FRecognisers & kRecDocType) && kDocTypeMarker[K] != C) FRecognisers &= ~kRecDocType;
          if (FTagCount == kCommentMarker.size() && (FRecognisers & kRecComment)) {
            FParseMode = pmComment;
          } else if (FTagCount == kCDataMarker.size() && (FRecognisers & kRecCData)) {
            FParseMode = pmCData;
          } else if (FTagCount == kDocTypeMarker.size() && (FRecognisers & kRecDocType)) {
            FParseMode = pmDocType;
          } else if (C == '"') {
            FParseMode = pmQuote;
          }
          if (FParseMode != pmTag) {
            FRecognisers = 0;
            FMarkerMatch = 0;
            // Quote mode keeps FData, since the tag's text is still being collected; the sections
            // start with it empty.
            if (FParseMode != pmQuote) FData.clear();
            break;
          }
        }
        if (FParseMode != pmTag) break;
        while (I < N && P[I] != '>' && P[I] != '"') ++I;
        if (I == N) break;
        if (P[I] == '"') {
          ++I;
          FRecognisers = 0;
          FParseMode = pmQuote;
          break;
        }
        std::string_view Tag;
        // A tag that lies wholly in this block is viewed in place; otherwise its stored start is
        // joined with the rest.
        if (FData.empty()) {
          Tag = std::string_view(P + RunStart, I - RunStart);
        } else {
          FData.append(P + RunStart, I - RunStart);
          Tag = FData;
        }
        ++I;
        FParseMode = pmText;
        FRecognisers = 0;
        if (!HandleTag(Tag)) return false;
        FData.clear();
        break;
      }
      case pmQuote: {
        // Everything up to the closing quote, any ">" included, belongs to the tag.
        const void* Q = std::memchr(P + I, '"', N - I);
        if (!Q) {
          I = N;
          break;
        }
        I = static_cast<size_t>(static_cast<const char*>(Q) - P) + 1;
        FParseMode = pmTag;
        break;
      }
      case pmCData:
        if (ScanToMarker(P, N, I, ']', 2, FMarkerMatch, &FData)) {
          // A CDATA section is taken literally: the writer does not escape it either.
          if (FCurrentElement) NewElement(FCurrentElement, {}, true)->FText.FValue = FData;
          FData.clear();
          FParseMode = pmText;
        }
        break;
      case pmComment:
        if (ScanToMarker(P, N, I, '-', 2, FMarkerMatch, nullptr)) FParseMode = pmText;
        break;
      case pmDocType:
        while (I < N && P[I] != '>' && P[I] != '[') ++I;
        if (I < N) {
          FParseMode = P[I] == '>' ? pmText : pmDocTypeData;
          FMarkerMatch = 0;
          ++I;
        }
        break;
      case pmDocTypeData:
        if (ScanToMarker(P, N, I, ']', 1, FMarkerMatch, nullptr)) FParseMode = pmText;
        break;
    }
  }
  // A tag that goes on in the next block keeps what it has so far.
  if (FParseMode == pmTag || FParseMode == pmQuote) FData.append(P + RunStart, N - RunStart);
  return true;
}

bool TXMLUnicode::HandleTag(std::string_view Tag) {
  // An empty "<>" is ignored.
  if (Tag.empty()) return true;
  size_t First = 0;
  while (First < Tag.size() && IsTagSpace(Tag[First])) ++First;
  // Any tag that begins with "/" closes the current element; the name inside it is not compared.
  if (First < Tag.size() && Tag[First] == '/') return CloseParsedElement();
  size_t Last = Tag.size();
  while (Last > 0 && IsTagSpace(Tag[Last - 1])) --Last;
  if (Last > 0 && Tag[Last - 1] == '/') {
    // An empty-element tag: everything from its last "/" on goes.
    Tag = Tag.substr(0, Last - 1);
    // A nameless tag such as "< />" opens nothing and so closes nothing; otherwise the element is
    // opened and closed at once.
    return !OpenParsedElement(Tag) || CloseParsedElement();
  }
  if (Last > 0 && Tag[Last - 1] == '?') return true;  // processing instruction or XML declaration
  // A tag with no name is skipped without error.
  OpenParsedElement(Tag);
  return true;
}

bool TXMLUnicode::CloseParsedElement() {
  // A closing tag with nothing open fails the load and leaves a message.
  if (!FCurrentElement || FElementsOpen <= 0) {
    FLastError = "Closing tag without an open element";
    return false;
  }
  --FElementsOpen;
  FCurrentElement = FCurrentElement->FParent ? FCurrentElement->FParent : FRootElement;
  // FEOF records that the outermost open element has been closed.
  if (FElementsOpen == 0) FEOF = true;
  return true;
}

bool TXMLUnicode::OpenParsedElement(std::string_view Tag) {
  size_t Start = 0;
  while (Start < Tag.size() && Tag[Start] == ' ') ++Start;
  if (Start == Tag.size()) return false;  // a tag with no name makes no element
  // The name runs to the first space character, or to the end of the tag.
  size_t Space = Tag.find(' ', Start);
  std::string_view Name =
      Tag.substr(Start, Space == std::string_view::npos ? std::string_view::npos : Space - Start);
  // The element goes under the cursor's element, becomes the new cursor and counts as open until
  // its closing tag.
  TXMLElement* E = NewElement(BuildParent(), Name);
  FCurrentElement = E;
  ++FElementsOpen;
  if (Space == std::string_view::npos) return true;
  // Attributes: each piece up to and including its second double quote is one pair; the name is what stands
  // before the piece's first "=", the value what stands between its two quotes.
  std::string_view Rest = Tag.substr(Space + 1);
  // Pairs of quotes bound the number of attributes, so the list is reserved once.
  size_t Quotes = static_cast<size_t>(std::count(Rest.begin(), Rest.end(), '"'));
  if (Quotes < 2) return true;
  E->FAttributes.Reserve(Quotes / 2);
  size_t Pos = 0;
  while (true) {
    size_t Q1 = Rest.find('"', Pos);
    if (Q1 == std::string_view::npos) break;
    size_t Q2 = Rest.find('"', Q1 + 1);
    if (Q2 == std::string_view::npos) break;
    // Each piece starts after the previous value's closing quote: in a="1" b="2" the second piece
    // is ' b="2"', whose text before "=" trims to the name b.
    std::string_view Piece = Rest.substr(Pos, Q2 + 1 - Pos);
    size_t Eq = Piece.find('=');
    std::string_view AttrName = Eq == std::string_view::npos ? std::string_view() : Trim(Piece.substr(0, Eq));
    // A piece with no "=" or with an empty name adds no attribute.
    if (!AttrName.empty()) {
      TXMLAttribute& A = E->FAttributes.Add(AttrName, {});
      std::string Value;
      // Entities in the value are decoded, so "&amp;" is stored as "&"; SaveTo escapes it again on
      // output.
      AppendDecoded(Value, Rest.substr(Q1 + 1, Q2 - Q1 - 1));
      A.SetValue(Value);
    }
    Pos = Q2 + 1;
  }
  return true;
}
