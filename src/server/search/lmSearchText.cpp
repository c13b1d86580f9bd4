#include "lmSearchText.h"

#include <algorithm>

#include "lmSearchGrams.h"

namespace {

char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// The pattern a contains criterion becomes in the catalogue's statement: '%' around the text, every '%' in
// it doubled. Both '%' and '_' keep their wildcard meaning there, so they keep it here. Text is folded.
std::string ContainsPattern(const std::string& Folded) {
  std::string Pattern = "%";
  for (char C : Folded) {
    if (C == '%') Pattern += '%';
    Pattern += C;
  }
  return Pattern + "%";
}

// LIKE without an escape character over folded text (one byte a character): '%' any run, '_' any one.
bool LikeMatch(std::string_view S, std::string_view P) {
  size_t Si = 0, Pi = 0, Star = std::string_view::npos, Mark = 0;
  while (Si < S.size()) {
    if (Pi < P.size() && (P[Pi] == '_' || P[Pi] == S[Si])) {
      ++Si;
      ++Pi;
    } else if (Pi < P.size() && P[Pi] == '%') {
      Star = Pi++;
      Mark = Si;
    } else if (Star != std::string_view::npos) {
      Pi = Star + 1;
      Si = ++Mark;
    } else {
      return false;
    }
  }
  while (Pi < P.size() && P[Pi] == '%') ++Pi;
  return Pi == P.size();
}

// The case folding of FoldLatin1 applied to one byte of UTF-8 text that FoldLatin1 takes. There it needs no
// context: ASCII bytes never occur inside a longer character, and of the two-byte characters only those led
// by 0xC3 have a case partner, which differs in its second byte alone (0x80..0x9E but 0x97, plus 0x20);
// second bytes below 0xA0 follow no other first byte in such a text.
struct TByteFold {
  unsigned char Of[256];
  constexpr TByteFold() : Of() {
    for (int B = 0; B < 256; ++B)
      Of[B] = static_cast<unsigned char>((B >= 'A' && B <= 'Z') || (B >= 0x80 && B <= 0x9E && B != 0x97) ? B + 0x20 : B);
  }
};
constexpr TByteFold ByteFold;

}  // namespace

bool PlainText(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char C) { return C >= 0x20 && C <= 0x7E; });
}

bool FoldLatin1(std::string_view Text, std::string& Out) {
  Out.resize(Text.size());
  char* To = Out.data();
  size_t Length = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C >= 0x20 && C <= 0x7E) {
      To[Length++] = static_cast<char>(C >= 'A' && C <= 'Z' ? C + 0x20 : C);
      continue;
    }
    if ((C != 0xC2 && C != 0xC3) || I + 1 >= Text.size() || (Text[I + 1] & 0xC0) != 0x80) return false;
    unsigned Code = ((C & 0x1Fu) << 6) | (static_cast<unsigned char>(Text[++I]) & 0x3Fu);
    if (Code < 0xA0) return false;
    if (Code >= 0xC0 && Code <= 0xDE && Code != 0xD7) Code += 0x20;
    To[Length++] = static_cast<char>(Code);
  }
  Out.resize(Length);
  return true;
}

bool Foldable(std::string_view Text) {
  std::string Folded;
  return FoldLatin1(Text, Folded);
}

bool SameText(std::string_view A, std::string_view B) {
  while (!A.empty() && A.back() == ' ') A.remove_suffix(1);
  while (!B.empty() && B.back() == ' ') B.remove_suffix(1);
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (Lower(A[I]) != Lower(B[I])) return false;
  return true;
}

uint32_t TextBits(std::string_view Text) {
  uint32_t Bits = 0;
  for (size_t I = 1; I < Text.size(); ++I) {
    const uint32_t Pair = uint32_t(ByteFold.Of[static_cast<unsigned char>(Text[I - 1])]) << 8 |
                          ByteFold.Of[static_cast<unsigned char>(Text[I])];
    Bits |= 1u << ((Pair * 0x9E3779B1u) >> 27);
  }
  return Bits;
}


TPattern::TPattern(const std::string& Text) {
  std::string Folded;
  FoldLatin1(Text, Folded);
  FPattern = ContainsPattern(Folded);
  FGramParts = ::GramParts(Folded, true);
  const std::string Inner = FPattern.substr(1, FPattern.size() - 2);
  FPlain = Inner.find_first_of("%_") == std::string::npos;
  if (!FPlain) return;
  FPart = Inner;
  for (char C : FPart) {
    const unsigned char Code = static_cast<unsigned char>(C);
    if (Code < 0x80) {
      FUtf8.push_back(C);
    } else {
      FUtf8.push_back(static_cast<char>(0xC0 | (Code >> 6)));
      FUtf8.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
    }
  }
  FBits = TextBits(FUtf8);
  const size_t Length = FUtf8.size();
  for (size_t& Shift : FShift) Shift = Length;
  for (size_t I = 0; I + 1 < Length; ++I) FShift[static_cast<unsigned char>(FUtf8[I])] = Length - 1 - I;
}

bool TPattern::Matches(std::string_view Folded) const {
  return FPlain ? Folded.find(FPart) != std::string_view::npos : LikeMatch(Folded, FPattern);
}

bool TPattern::MatchesStored(std::string_view Stored, bool Foldable, std::string& Scratch) const {
  if (!FPlain || !Foldable) return FoldLatin1(Stored, Scratch) && Matches(Scratch);
  const size_t Length = FUtf8.size();
  if (Length == 0) return true;
  const auto* U = reinterpret_cast<const unsigned char*>(FUtf8.data());
  const auto* T = reinterpret_cast<const unsigned char*>(Stored.data());
  const unsigned char Last = U[Length - 1];
  for (size_t At = 0; At + Length <= Stored.size();) {
    const unsigned char End = ByteFold.Of[T[At + Length - 1]];
    if (End == Last) {
      size_t J = 0;
      while (J + 1 < Length && ByteFold.Of[T[At + J]] == U[J]) ++J;
      if (J + 1 == Length) return true;
    }
    At += FShift[End];
  }
  return false;
}
