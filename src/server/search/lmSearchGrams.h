// An index of the three-character runs (grams) of a column's texts, as FoldLatin1 folds them, for the search
// index's text criteria: a part of a text can only be found in the rows that hold every gram of the part, and
// those rows are few. The index only narrows the rows down; every row it names is still matched in full by
// the collation-aware matcher (TPattern, SameText), so a gram shared by chance costs time, never a wrong
// answer.
//
// Thread safety: built by one thread, read-only afterwards; any number of threads may then read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TGramIndex {
 public:
  // The folded characters a gram is made of.
  static constexpr size_t GramLength = 3;

  // The index of the texts of rows 0 .. Rows - 1; TextOf gives a row's text as stored (UTF-8), nullopt for
  // NULL. Texts FoldLatin1 refuses are kept aside and named by every lookup.
  static std::unique_ptr<TGramIndex> Build(
      uint32_t Rows, const std::function<std::optional<std::string_view>(uint32_t)>& TextOf);

  // The rows, ascending, whose folded text may hold every one of Parts (folded texts, as TPattern gives
  // them). False, with Out untouched, when no part is long enough to have a gram: then every row may match.
  bool Candidates(const std::vector<std::string>& Parts, std::vector<uint32_t>& Out) const;

  uint32_t Rows() const { return FRows; }
  size_t MemoryBytes() const;

 private:
  uint32_t FRows = 0;
  std::vector<uint32_t> FGrams;     // the grams present, ascending
  std::vector<uint32_t> FStart;     // per gram and one more: where its rows start in FPostings
  std::vector<uint8_t> FPostings;   // per gram its rows, ascending, as gaps in 7-bit groups
  std::vector<uint32_t> FUnfolded;  // rows whose text FoldLatin1 refuses, ascending
};

// The parts of a folded text that a gram lookup can use: the runs between wildcards ('%' any run, '_' any
// one character) for a LIKE pattern, or the whole text for a plain part or an equality.
std::vector<std::string> GramParts(std::string_view Folded, bool Wildcards);

// Rows common to two ascending lists, and rows in either.
std::vector<uint32_t> IntersectRows(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B);
std::vector<uint32_t> UniteRows(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B);
