#include "qnFastList.h"

#include "qnTools.h"

char32_t FoldCaseCodePoint(char32_t C) {
  if (C < 0x80) return C >= 'A' && C <= 'Z' ? C + 0x20 : C;
  // Latin-1 Supplement: À-Þ except the multiplication sign.
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return C + 0x20;
  if (C < 0x100 || C > 0x17F) return C;
  // Latin Extended-A: pairs of capital and small letter, with a few letters that have no pair.
  if (C == 0x130) return U'i';                                         // İ
  if (C == 0x178) return 0xFF;                                         // Ÿ -> ÿ
  if (C == 0x131 || C == 0x138 || C == 0x149 || C == 0x17F) return C;  // ı ĸ ŉ ſ
  const bool EvenCapitals = (C >= 0x100 && C <= 0x137) || (C >= 0x14A && C <= 0x177);
  if (EvenCapitals) return (C % 2 == 0) ? C + 1 : C;
  // 0x139-0x148 and 0x179-0x17E: odd capitals.
  return (C % 2 == 1) ? C + 1 : C;
}

namespace {

// A code point for ordering: decoding errors sort after every character, each by its byte, so that different
// malformed texts never compare equal.
char32_t NextOrderValue(std::string_view Text, size_t& Pos) {
  const size_t Start = Pos;
  const char32_t C = NextUtf8CodePoint(Text, Pos);
  if (C == 0xFFFD && Pos - Start != 3) return 0x110000 + static_cast<uint8_t>(Text[Start]);
  return FoldCaseCodePoint(C);
}

}  // namespace

int CompareTextNoCase(std::string_view A, std::string_view B) {
  size_t PA = 0, PB = 0;
  while (PA < A.size() && PB < B.size()) {
    // ASCII on both sides needs no decoding.
    const auto CA = static_cast<uint8_t>(A[PA]);
    const auto CB = static_cast<uint8_t>(B[PB]);
    char32_t VA, VB;
    if (CA < 0x80 && CB < 0x80) {
      VA = FoldCaseCodePoint(CA), VB = FoldCaseCodePoint(CB);
      ++PA, ++PB;
    } else {
      VA = NextOrderValue(A, PA);
      VB = NextOrderValue(B, PB);
    }
    if (VA != VB) return VA < VB ? -1 : 1;
  }
  if (PA < A.size()) return 1;
  if (PB < B.size()) return -1;
  return 0;
}
