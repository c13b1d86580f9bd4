// How the catalogue's case-insensitive collation compares and matches clip names and recall IDs, for the
// texts the search index compares itself: equality of printable ASCII, and patterns over printable ASCII
// and Latin-1 letters. Every other text is left to the engine.
//
// Thread safety: free functions without state; a TPattern is read-only once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The engine decides equality of anything but printable ASCII by Unicode collation rules (ligatures equal
// their letters, for one); within printable ASCII equality is plain, letter case aside.
bool PlainText(std::string_view Text);

// Pattern matching is simpler: the engine compares character by character, letter case aside. Within
// printable ASCII and U+00A0..U+00FF the only letters with a case partner in the same range are A..Z and
// U+00C0..U+00DE (but U+00D7), so those characters are matched here too. Folds the UTF-8 Text into one
// byte per character, in lower case; false when Text holds any other character.
bool FoldLatin1(std::string_view Text, std::string& Out);
bool Foldable(std::string_view Text);

// Equality as the catalogue's case-insensitive collation sees ASCII text: letter case and trailing blanks do
// not count.
bool SameText(std::string_view A, std::string_view B);

// Which pairs of neighbouring folded bytes a text holds, a bit each (by a hash of the pair). A text holds a
// plain part only if its bits include the part's: a search looks at the few texts that pass, not at every
// text of a million. Pairs rather than single bytes, as a few common letters are in almost every name.
uint32_t TextBits(std::string_view Text);

// One compiled contains criterion: a plain part match when the text holds no wildcard, LIKE otherwise.
//
// A plain part is looked for in the stored UTF-8 text itself, folded byte by byte as it is read (Horspool's
// search over folded bytes): folding every name first, for every row of a million, cost most of a text
// search. A match cannot start inside a character, as the part starts with a character's first byte.
class TPattern {
 public:
  // Text: the criterion as the client sent it; FoldLatin1 must take it.
  explicit TPattern(const std::string& Text);

  // False when a text of TextBits TextBitsOf cannot match.
  bool MayMatch(uint32_t TextBitsOf) const { return !FPlain || (TextBitsOf & FBits) == FBits; }
  // Folded: the text as FoldLatin1 gives it.
  bool Matches(std::string_view Folded) const;
  // Stored: the text as the catalogue holds it; Foldable tells whether FoldLatin1 takes it (false: no match).
  // Scratch holds the folded text when a wildcard needs it.
  bool MatchesStored(std::string_view Stored, bool Foldable, std::string& Scratch) const;
  // The runs of the folded criterion between its wildcards that are long enough for a gram lookup
  // (TGramIndex): a matching text holds every one of them.
  const std::vector<std::string>& GramParts() const { return FGramParts; }

 private:
  std::string FPattern;  // lower case, with the '%' around it
  std::string FPart;     // the text between them when it holds no wildcard
  bool FPlain = false;
  uint32_t FBits = 0;     // TextBits of a plain part
  std::string FUtf8;      // FPart in UTF-8
  size_t FShift[256]{};  // Horspool's shifts, by the folded byte at the window's end
  std::vector<std::string> FGramParts;
};
