// The gram index may name rows that do not match (they are matched in full afterwards), but never leave out
// one that does: every lookup below is checked against a plain search through every folded text.
#include "lmSearchGrams.h"

#include <gtest/gtest.h>

#include <random>

#include "lmSearchText.h"

namespace {

// Rows holding the folded Part (LIKE over folded text when it has wildcards), by brute force.
std::vector<uint32_t> MatchingRows(const std::vector<std::optional<std::string>>& Texts,
                                   const std::string& Criterion) {
  const TPattern Pattern(Criterion);
  std::vector<uint32_t> Rows;
  std::string Folded;
  for (uint32_t R = 0; R < Texts.size(); ++R)
    if (Texts[R] && FoldLatin1(*Texts[R], Folded) && Pattern.Matches(Folded)) Rows.push_back(R);
  return Rows;
}

std::unique_ptr<TGramIndex> IndexOf(const std::vector<std::optional<std::string>>& Texts) {
  return TGramIndex::Build(static_cast<uint32_t>(Texts.size()),
                           [&](uint32_t R) -> std::optional<std::string_view> {
                             if (!Texts[R]) return std::nullopt;
                             return std::string_view(*Texts[R]);
                           });
}

bool Includes(const std::vector<uint32_t>& Many, const std::vector<uint32_t>& Few) {
  return std::includes(Many.begin(), Many.end(), Few.begin(), Few.end());
}

}  // namespace

TEST(GramIndexTest, GramPartsAreTheRunsBetweenWildcards) {
  struct TCase {
    std::string Folded;
    bool Wildcards;
    std::vector<std::string> Parts;
  } Cases[] = {
      {"harbour", true, {"harbour"}},
      {"ab", true, {}},  // shorter than a gram
      {"abc", true, {"abc"}},
      {"abc%de_fgh", true, {"abc", "fgh"}},  // "de" too short
      {"%%%", true, {}},
      {"50% off", true, {" off"}},
      {"abc%de_fgh", false, {"abc%de_fgh"}},  // equality: wildcards are letters
      {"a_b_c", true, {}},
      {"\xE9t\xE9", true, {"\xE9t\xE9"}},  // été, one byte a letter once folded
  };
  for (const TCase& C : Cases) EXPECT_EQ(GramParts(C.Folded, C.Wildcards), C.Parts) << C.Folded;
}

// Letter case, Latin-1 letters in either case, NULLs, texts the folding refuses, a gram twice in one text,
// and rows far apart (gaps of several bytes).
TEST(GramIndexTest, NamesEveryRowThatHoldsThePart) {
  std::vector<std::optional<std::string>> Texts(70000);
  const char* Words[] = {"Harbour",
                         "harbour",
                         "\xC3\x84rger",
                         "\xC3\xA4rger",
                         "stra\xC3\x9F"
                         "e",
                         "STRASSE",
                         "ab",
                         "abab",
                         "x-ray",
                         "50% off",
                         "a_b",
                         "\xC3\x89T\xC3\x89"};
  std::mt19937 Rng(5);
  for (uint32_t R = 0; R < Texts.size(); ++R) {
    const uint32_t Kind = Rng() % 100;
    if (Kind == 0) continue;  // NULL
    if (Kind == 1)
      Texts[R] = "\xCE\xA9mega";  // Greek: not folded
    else if (Kind < 60)
      Texts[R] = std::string(Words[Rng() % std::size(Words)]) + " " + Words[Rng() % std::size(Words)];
    else
      Texts[R] = "clip " + std::to_string(Rng() % 100000);
  }
  Texts[69999] = "needle in the haystack";  // the only one, at the far end
  Texts[3] = "needle";
  const auto Index = IndexOf(Texts);
  EXPECT_EQ(Index->Rows(), Texts.size());
  const std::string Criteria[] = {"harbour", "HARBOUR", "\xC3\x84RGER", "\xC3\xA4rg", "stra\xC3\x9F",
                                  "strasse", "bab",     "x-r",          "0% off",     "a_b",
                                  "r%r",     "needle",  "needle in",    "haystack",   "\xC3\xA9t\xC3\xA9",
                                  "clip 12", "99999",   "zzz",          "mega",       "ar_er"};
  for (const std::string& Criterion : Criteria) {
    const TPattern Pattern(Criterion);
    std::vector<uint32_t> Rows;
    // Without a part long enough for a gram every row must be matched: the index says so.
    if (!Index->Candidates(Pattern.GramParts(), Rows)) {
      EXPECT_TRUE(Pattern.GramParts().empty()) << Criterion;
      continue;
    }
    EXPECT_TRUE(std::is_sorted(Rows.begin(), Rows.end())) << Criterion;
    const std::vector<uint32_t> Matching = MatchingRows(Texts, Criterion);
    EXPECT_TRUE(Includes(Rows, Matching))
        << Criterion << ": " << Rows.size() << " rows named, " << Matching.size() << " match";
    // Texts the folding refuses are always named.
    for (uint32_t R = 0; R < Texts.size(); ++R) {
      if (Texts[R] && *Texts[R] == "\xCE\xA9mega") {
        EXPECT_TRUE(std::binary_search(Rows.begin(), Rows.end(), R)) << Criterion;
      }
    }
  }
  std::vector<uint32_t> Rows;
  ASSERT_TRUE(Index->Candidates(TPattern("haystack").GramParts(), Rows));
  EXPECT_EQ(Rows.size(), 1 + static_cast<size_t>(std::count(Texts.begin(), Texts.end(), "\xCE\xA9mega")));
  // Parts shorter than a gram give the index nothing to go by.
  for (const char* Short : {"ab", "%", "a_b_c", "x%y"})
    EXPECT_FALSE(Index->Candidates(TPattern(Short).GramParts(), Rows)) << Short;
}

TEST(GramIndexTest, EmptyIndexNamesNothing) {
  const auto Index = IndexOf({std::nullopt, std::string("ab")});
  std::vector<uint32_t> Rows{7};
  ASSERT_TRUE(Index->Candidates({"abc"}, Rows));
  EXPECT_TRUE(Rows.empty());
}
