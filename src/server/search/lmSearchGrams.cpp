/*
 * Builds an inverted index of three-byte grams over the folded text of each row, and answers which
 * rows can hold a set of grams. Build makes two passes over the rows. The first counts each gram's
 * posting bytes and notes rows whose text cannot be folded. Prefix sums then give each present
 * gram an offset, kept in ascending FGrams with FStart. The second pass writes the row gaps, as
 * 7-bit groups, into one FPostings buffer. Candidates intersects the posting lists, shortest
 * first, and adds back the unfolded rows. The result is a superset that callers must still match
 * in full.
 */
#include "lmSearchGrams.h"

#include <algorithm>

#include "lmSearchText.h"

namespace {

// FoldLatin1 gives printable ASCII (but capitals) and U+00A0..U+00FF, one byte each: 191 codes.
constexpr uint32_t Codes = 95 + 96;
// 191 cubed is 6,967,871 possible grams. Build holds one 8-byte slot for each while it runs, about
// 56 MB.
constexpr uint32_t GramSpace = Codes * Codes * Codes;
constexpr uint32_t NoCode = UINT32_MAX;

// Printable ASCII maps to 0..94 and 0xA0..0xFF to 95..190; for example 'a' (0x61) is 65. Control
// bytes and 0x7F..0x9F have no code.
uint32_t CodeOf(unsigned char C) {
  if (C >= 0x20 && C <= 0x7E) return C - 0x20u;
  if (C >= 0xA0) return C - 0xA0u + 95;
  return NoCode;
}

// The gram starting at Text[At]; NoCode for bytes FoldLatin1 never gives.
uint32_t GramAt(std::string_view Text, size_t At) {
  // Reads Text[At..At+2]; callers keep At + GramLength within the text. For example, "abc" is
  // (65*191+66)*191+67 = 2,383,938.
  const uint32_t A = CodeOf(static_cast<unsigned char>(Text[At]));
  const uint32_t B = CodeOf(static_cast<unsigned char>(Text[At + 1]));
  const uint32_t C = CodeOf(static_cast<unsigned char>(Text[At + 2]));
  if (A == NoCode || B == NoCode || C == NoCode) return NoCode;
  return (A * Codes + B) * Codes + C;
}

// Must count exactly what PutGap writes: 127 takes one byte, 128 two, 16,384 three.
size_t GapBytes(uint32_t Gap) {
  size_t N = 1;
  while (Gap >= 0x80) {
    Gap >>= 7;
    ++N;
  }
  return N;
}

// Low 7 bits first, with the high bit set on every byte but the last; 300 becomes 0xAC 0x02.
uint8_t* PutGap(uint8_t* At, uint32_t Gap) {
  while (Gap >= 0x80) {
    *At++ = static_cast<uint8_t>(Gap | 0x80);
    Gap >>= 7;
  }
  *At++ = static_cast<uint8_t>(Gap);
  return At;
}

// Rows are kept as gaps: a row's number plus one, less that of the row before it (0 before the first).
class TRowReader {
 public:
  TRowReader(const uint8_t* From, const uint8_t* To) : FAt(From), FEnd(To) {}
  bool Next(uint32_t& Row) {
    if (FAt == FEnd) return false;
    uint32_t Gap = 0;
    for (int Shift = 0;; Shift += 7) {
      const uint8_t B = *FAt++;
      Gap |= uint32_t(B & 0x7F) << Shift;
      if (!(B & 0x80)) break;
    }
    FPlusOne += Gap;
    Row = FPlusOne - 1;
    return true;
  }

 private:
  const uint8_t* FAt;
  const uint8_t* FEnd;
  uint32_t FPlusOne = 0;
};

}  // namespace

std::unique_ptr<TGramIndex> TGramIndex::Build(
    uint32_t Rows, const std::function<std::optional<std::string_view>(uint32_t)>& TextOf) {
  auto Index = std::make_unique<TGramIndex>();
  // Rows whose TextOf is empty join no list and not FUnfolded, so Candidates never returns them.
  Index->FRows = Rows;
  // Per possible gram: the bytes of its rows (later where they are written), and its last row plus one, so
  // that a row holding a gram twice is listed once. Together, so that a gram costs one cache miss.
  struct TSlot {
    uint32_t Bytes = 0;
    uint32_t Last = 0;
  };
  std::vector<TSlot> Slots(GramSpace);
  std::string Folded;
  const auto Pass = [&](bool Write) {
    for (uint32_t R = 0; R < Rows; ++R) {
      const std::optional<std::string_view> Text = TextOf(R);
      if (!Text) continue;
      if (!FoldLatin1(*Text, Folded)) {
        // Noted only in the counting pass, so each row appears once and FUnfolded stays ascending.
        if (!Write) Index->FUnfolded.push_back(R);
        continue;
      }
      for (size_t I = 0; I + GramLength <= Folded.size(); ++I) {
        const uint32_t Gram = GramAt(Folded, I);
        if (Gram == NoCode) continue;
        TSlot& S = Slots[Gram];
        // Both passes skip a repeat the same way, so the written gaps match the counted bytes.
        if (S.Last == R + 1) continue;
        const uint32_t Gap = R + 1 - S.Last;
        if (Write)
          S.Bytes =
              static_cast<uint32_t>(PutGap(Index->FPostings.data() + S.Bytes, Gap) - Index->FPostings.data());
        else
          S.Bytes += static_cast<uint32_t>(GapBytes(Gap));
        S.Last = R + 1;
      }
    }
  };
  Pass(false);
  uint64_t Total = 0;
  for (uint32_t Gram = 0; Gram < GramSpace; ++Gram) {
    TSlot& S = Slots[Gram];
    // Cleared so the writing pass computes the same gaps. Visiting grams in order keeps FGrams
    // sorted for the lower_bound in Candidates.
    S.Last = 0;
    if (S.Bytes == 0) continue;
    Index->FGrams.push_back(Gram);
    Index->FStart.push_back(static_cast<uint32_t>(Total));
    const uint32_t Bytes = S.Bytes;
    // From here on, Bytes is the gram's write cursor. After the second pass it ends at the next
    // gram's start.
    S.Bytes = static_cast<uint32_t>(Total);
    Total += Bytes;
  }
  Index->FStart.push_back(static_cast<uint32_t>(Total));
  Index->FPostings.resize(Total);
  Pass(true);
  Index->FGrams.shrink_to_fit();
  Index->FStart.shrink_to_fit();
  Index->FUnfolded.shrink_to_fit();
  return Index;
}

bool TGramIndex::Candidates(const std::vector<std::string>& Parts, std::vector<uint32_t>& Out) const {
  std::vector<uint32_t> Grams;
  for (const std::string& Part : Parts)
    for (size_t I = 0; I + GramLength <= Part.size(); ++I)
      if (const uint32_t Gram = GramAt(Part, I); Gram != NoCode) Grams.push_back(Gram);
  // False means no part gave a gram, so the index cannot narrow the rows.
  if (Grams.empty()) return false;
  std::sort(Grams.begin(), Grams.end());
  Grams.erase(std::unique(Grams.begin(), Grams.end()), Grams.end());
  struct TList {
    const uint8_t* From;
    const uint8_t* To;
  };
  std::vector<TList> Lists;
  for (uint32_t Gram : Grams) {
    const auto It = std::lower_bound(FGrams.begin(), FGrams.end(), Gram);
    if (It == FGrams.end() || *It != Gram) {
      // A gram that no folded row holds leaves only the rows the index could not fold.
      Out = FUnfolded;  // no row holds this gram
      return true;
    }
    const size_t At = static_cast<size_t>(It - FGrams.begin());
    Lists.push_back({FPostings.data() + FStart[At], FPostings.data() + FStart[At + 1]});
  }
  // Shortest list first, so the starting set is as small as it can be.
  std::sort(Lists.begin(), Lists.end(),
            [](const TList& A, const TList& B) { return A.To - A.From < B.To - B.From; });
  std::vector<uint32_t> Rows;
  {
    TRowReader Reader(Lists[0].From, Lists[0].To);
    for (uint32_t Row; Reader.Next(Row);) Rows.push_back(Row);
  }
  for (size_t L = 1; L < Lists.size() && !Rows.empty(); ++L) {
    // A list far longer than the rows left costs more to read than matching those rows in full.
    if (static_cast<size_t>(Lists[L].To - Lists[L].From) > 16 * Rows.size() + 256) break;
    TRowReader Reader(Lists[L].From, Lists[L].To);
    size_t Kept = 0, I = 0;
    uint32_t Row;
    bool More = Reader.Next(Row);
    // A two-pointer merge of two ascending sequences, compacting the kept rows in place.
    while (More && I < Rows.size()) {
      if (Row < Rows[I]) {
        More = Reader.Next(Row);
      } else {
        if (Row == Rows[I]) Rows[Kept++] = Rows[I];
        ++I;
      }
    }
    Rows.resize(Kept);
  }
  // Unfolded rows hold no indexed grams, so they are always candidates. Both inputs are ascending,
  // as std::set_union needs.
  Out = FUnfolded.empty() ? std::move(Rows) : UniteRows(Rows, FUnfolded);
  return true;
}

size_t TGramIndex::MemoryBytes() const {
  // Counts capacities at 4 bytes per uint32 element; the slots of Build are gone by then.
  return FGrams.capacity() * 4 + FStart.capacity() * 4 + FPostings.capacity() + FUnfolded.capacity() * 4;
}

// With Wildcards, '%' and '_' split the text. Pieces shorter than GramLength are dropped, since
// they hold no whole gram.
std::vector<std::string> GramParts(std::string_view Folded, bool Wildcards) {
  std::vector<std::string> Parts;
  size_t From = 0;
  for (size_t I = 0; I <= Folded.size(); ++I) {
    if (I < Folded.size() && !(Wildcards && (Folded[I] == '%' || Folded[I] == '_'))) continue;
    if (I - From >= TGramIndex::GramLength) Parts.emplace_back(Folded.substr(From, I - From));
    From = I + 1;
  }
  return Parts;
}

// Both inputs must be ascending, as std::set_intersection needs; the result is ascending too.
std::vector<uint32_t> IntersectRows(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B) {
  std::vector<uint32_t> Out;
  std::set_intersection(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(Out));
  return Out;
}

// Both inputs must be ascending; a row in both appears once in the ascending result.
std::vector<uint32_t> UniteRows(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B) {
  std::vector<uint32_t> Out;
  Out.reserve(A.size() + B.size());
  std::set_union(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(Out));
  return Out;
}
