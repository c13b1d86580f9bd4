#include "qnTools.h"

#include <array>

// --- Base64

namespace {

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for a byte outside the alphabet, -2 for the padding character.
constexpr std::array<int8_t, 256> MakeBase64Values() {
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
  Out.reserve((Bytes.size() + 2) / 3 * 4);
  size_t I = 0;
  const auto Byte = [&](size_t K) { return static_cast<uint32_t>(static_cast<uint8_t>(Bytes[K])); };
  for (; I + 3 <= Bytes.size(); I += 3) {
    const uint32_t V = Byte(I) << 16 | Byte(I + 1) << 8 | Byte(I + 2);
    Out += Base64Alphabet[V >> 18 & 63];
    Out += Base64Alphabet[V >> 12 & 63];
    Out += Base64Alphabet[V >> 6 & 63];
    Out += Base64Alphabet[V & 63];
  }
  const size_t Rest = Bytes.size() - I;
  if (Rest > 0) {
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
    if (Base64Values[static_cast<uint8_t>(C)] == -1) return false;
  }
  for (size_t I = 0; I + 4 <= Text.size(); I += 4) {
    int V[4];
    int Digits = 0;
    for (int K = 0; K < 4; ++K) {
      V[K] = Base64Values[static_cast<uint8_t>(Text[I + K])];
      if (V[K] >= 0 && Digits == K) ++Digits;
    }
    // A group yields one byte per digit beyond the first; padding ends what the group carries.
    const uint32_t Bits = static_cast<uint32_t>(Digits > 0 ? V[0] : 0) << 18 |
                          static_cast<uint32_t>(Digits > 1 ? V[1] : 0) << 12 |
                          static_cast<uint32_t>(Digits > 2 ? V[2] : 0) << 6 | static_cast<uint32_t>(Digits > 3 ? V[3] : 0);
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
  if (Pos + Length > Text.size()) {
    ++Pos;
    return 0xFFFD;
  }
  for (int K = 1; K < Length; ++K) {
    const auto Next = static_cast<uint8_t>(Text[Pos + K]);
    if ((Next & 0xC0) != 0x80) {
      ++Pos;
      return 0xFFFD;
    }
    Value = Value << 6 | (Next & 0x3F);
  }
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
    Bytes += static_cast<char>(U & 0xFF);
    Bytes += static_cast<char>(U >> 8);
  }
  return Bytes;
}
