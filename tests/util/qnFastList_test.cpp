/*
 * Tests TqnFastList, a sorted list built on two comparison callbacks: one compares objects with
 * each other and one compares a key with an object. Appending unsorted clears a sorted flag, and
 * the next keyed search sorts the list again. Also covers the keyed wrappers TFastStringList,
 * TFastStringListT, TInt64List and TIntListT, and the case-insensitive CompareTextNoCase.
 */
#include "qnFastList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TClip {
  int Id;
  std::string Tag;
};

// Only Id is compared, so Tag tells apart items that compare equal.
int CompareClips(TClip* const& A, TClip* const& B) { return A->Id < B->Id ? -1 : (A->Id > B->Id ? 1 : 0); }
// This key-to-object form serves the lookups that take a key rather than an object.
int CompareIdWithClip(const int& Key, TClip* const& B) { return Key < B->Id ? -1 : (Key > B->Id ? 1 : 0); }

using TClipList = TqnFastList<TClip*, int>;

std::vector<std::string> Tags(const TClipList& List) {
  std::vector<std::string> Out;
  for (TClip* Clip : List) Out.push_back(Clip->Tag);
  return Out;
}

}  // namespace

TEST(FastListTest, AddKeepsOrderAndPutsNewItemBeforeEqualOnes) {
  TClip A{5, "a"}, B{1, "b"}, C{5, "c"}, D{9, "d"};
  TClipList List(CompareClips, CompareIdWithClip);
  EXPECT_EQ(List.Add(&A), 0);
  EXPECT_EQ(List.Add(&B), 0);
  EXPECT_EQ(List.FindInsertIndexForObject(&C), 1);
  // C and A share Id 5, and the new item goes before the existing one, giving b, c, a, d.
  EXPECT_EQ(List.Add(&C), 1);  // before A, which compares equal
  EXPECT_EQ(List.Add(&D), 3);
  EXPECT_EQ(Tags(List), (std::vector<std::string>{"b", "c", "a", "d"}));
  EXPECT_EQ(List.FindObjectPtrByKey(9), &D);
  EXPECT_EQ(List.FindObjectPtrByKey(4), nullptr);
  // With two items of Id 5, the key search returns index 1, the first of them, which is C.
  EXPECT_EQ(List.FindObjectIndexByKey(5), 1);
  TClip Probe{1, "probe"};
  EXPECT_EQ(List.FindObject(&Probe), 0);
  // Probe is a separate object that merely matches B's Id, so the stored pointer &B comes back
  // rather than &Probe.
  EXPECT_EQ(List.FindObjectPtr(&Probe), &B);
}

TEST(FastListTest, UnsortedAppendsAreSortedByTheNextSearch) {
  TClip A{3, "a"}, B{1, "b"}, C{2, "c"}, D{2, "d"};
  TClipList List(CompareClips, CompareIdWithClip);
  List.Add(&A);
  // AddUnSorted appends at the end, returns index 1 and clears the sorted flag.
  EXPECT_EQ(List.AddUnSorted(&B), 1);
  EXPECT_FALSE(List.Sorted());
  EXPECT_EQ(List.Add(&C), 2);  // unsorted: appended
  // On the unsorted list this returns the end position, 3.
  EXPECT_EQ(List.FindInsertIndexForObject(&D), 3);
  // The key search sorts the list first, so Id 3 is found at index 2 and Sorted turns true.
  EXPECT_EQ(List.FindObjectIndexByKey(3), 2);
  EXPECT_TRUE(List.Sorted());
  EXPECT_EQ(Tags(List), (std::vector<std::string>{"b", "c", "a"}));
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
  // Clearing the list also marks it sorted again.
  EXPECT_TRUE(List.Sorted());
}

TEST(FastListTest, AddNoDupeRefusesEqualItemsAndSortsFirst) {
  TClip A{3, "a"}, B{1, "b"}, Same{3, "same"}, New{2, "new"};
  TClipList List(CompareClips, CompareIdWithClip);
  EXPECT_EQ(List.AddNoDupe(&A), 0);
  EXPECT_EQ(List.AddNoDupe(&Same), -1);
  List.AddUnSorted(&B);
  // An unsorted list is ordered first instead of silently refusing the item.
  EXPECT_EQ(List.AddNoDupe(&New), 1);
  EXPECT_EQ(List.AddNoDupe(&Same), -1);
  EXPECT_EQ(Tags(List), (std::vector<std::string>{"b", "new", "a"}));
  // Delete takes an index, and 3 is past the end of three items, so nothing is removed.
  EXPECT_FALSE(List.Delete(3));
  EXPECT_TRUE(List.Delete(0));
  EXPECT_EQ(Tags(List), (std::vector<std::string>{"new", "a"}));
}

TEST(FastListTest, ValueItemsGivePointersIntoTheList) {
  // Subtraction works as a comparison here because the values are small.
  TqnFastList<int> List([](const int& A, const int& B) { return A - B; },
                        [](const int& Key, const int& B) { return Key - B; });
  for (int V : {4, 2, 8}) List.Add(V);
  // The returned pointer addresses the element stored in the list, not the argument.
  int* Found = List.FindObjectPtr(8);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(*Found, 8);
  EXPECT_EQ(List.FindObjectPtr(5), nullptr);
}

TEST(FastStringListTest, LookupIgnoresCaseAndKeepsCaseVariants) {
  int Upper = 1, Lower = 2, Other = 3;
  TFastStringList List;
  List.Add("CLIP", &Upper);
  List.Add("clip", &Lower);
  List.Add("Alpha", &Other);
  // Lookup ignores case, yet "CLIP" and "clip" are both kept as separate entries.
  EXPECT_EQ(List.Count(), 3);
  // The later addition sorts before the equal key, so it is found first.
  EXPECT_EQ(List.GetValueByKey("Clip"), &Lower);
  EXPECT_EQ(List.GetObjectIndexByKey("cLiP"), 1);
  EXPECT_EQ(List.GetKeyByIndex(0), "Alpha");
  EXPECT_EQ(List.GetValueByKey("missing"), nullptr);
  EXPECT_EQ(List.GetObjectIndexByKey("missing"), -1);
  // Remove returns the removed index: the first case-insensitive match, "clip" at index 1, leaving
  // "CLIP".
  EXPECT_EQ(List.Remove("CLIP"), 1);
  EXPECT_EQ(List.GetValueByKey("clip"), &Upper);
  EXPECT_EQ(List.RemoveByValue(&Other), 0);
  // Alpha was removed by the call above, so a second removal by the same value finds nothing and
  // returns -1.
  EXPECT_EQ(List.RemoveByValue(&Other), -1);
  EXPECT_EQ(List.GetIndexByValue(&Upper), 0);
  List.SetValueByIndex(0, &Other);
  EXPECT_EQ(List.GetValueByIndex(0), &Other);
  // An out-of-range index gives nullptr rather than failing.
  EXPECT_EQ(List.GetValueByIndex(5), nullptr);
}

TEST(FastStringListTest, AccentedCapitalsMatchTheirSmallLetters) {
  TFastStringListT<int> List;
  List.Add("\xC3\x89T\xC3\x89", 1);  // ÉTÉ
  List.Add(
      "\xC5\x81\xC3\x93"
      "DZ",
      2);                                                 // ŁÓDZ
  EXPECT_EQ(List.GetValueByKey("\xC3\xA9t\xC3\xA9"), 1);  // été
  EXPECT_EQ(List.GetValueByKey("\xC5\x82\xC3\xB3"
                               "dz"),
            2);  // łódz
  // The value-typed list returns a default int, 0, for a missing key, and unaccented letters do
  // not match accented ones.
  EXPECT_EQ(List.GetValueByKey("ete"), 0);
}

TEST(CompareTextNoCaseTest, OrdersByFoldedCodePoint) {
  struct TCase {
    std::string A, B;
    int Sign;
  };
  const std::vector<TCase> Cases = {
      {"abc", "ABC", 0},
      {"abc", "abd", -1},
      {"ab", "abc", -1},
      {"", "", 0},
      {"Z", "a", 1},
      {"\xC3\x9F", "\xC3\x9F", 0},   // ß has no capital here
      {"\xC4\xB0", "i", 0},          // İ folds to i
      {"\xC5\xB8", "\xC3\xBF", 0},   // Ÿ and ÿ
      {"\xC3\x97", "\xC3\xB7", -1},  // × and ÷ are not letters
      {"\xFF", "\xFE", 1},           // malformed bytes stay distinct
      {"\xFF", "\xEF\xBF\xBD", 1},   // and differ from a real U+FFFD
  };
  for (const auto& Case : Cases) {
    const int R = CompareTextNoCase(Case.A, Case.B);
    // Only the sign of the result is defined, and swapping the arguments must flip it.
    EXPECT_EQ((R > 0) - (R < 0), Case.Sign) << Case.A << " / " << Case.B;
    const int Back = CompareTextNoCase(Case.B, Case.A);
    EXPECT_EQ((Back > 0) - (Back < 0), -Case.Sign) << Case.A << " / " << Case.B;
  }
}

TEST(Int64ListTest, OrdersNegativeAndLargeKeys) {
  TInt64List List;
  int Seven = 7, Big = 1, Minus = -1, Zero = 0;
  List.Add(7, &Seven);
  // 2^32 + 1 is 4294967297, whose low 32 bits equal 1.
  List.Add((int64_t{1} << 32) + 1, &Big);
  List.Add(0, &Zero);
  List.Add(-1, &Minus);
  std::vector<int64_t> Keys;
  for (int I = 0; I < List.Count(); ++I) Keys.push_back(List.GetKeyByIndex(I));
  EXPECT_EQ(Keys, (std::vector<int64_t>{-1, 0, 7, (int64_t{1} << 32) + 1}));
  EXPECT_EQ(List.GetValueByKey((int64_t{1} << 32) + 1), &Big);
  // A key that only matches in its low 32 bits is not found.
  EXPECT_EQ(List.GetValueByKey(1), nullptr);
  // Remove returns the index the key held, 1, right after -1.
  EXPECT_EQ(List.Remove(0), 1);
  EXPECT_EQ(List.Remove(0), -1);
  // With 0 gone, index 1 now holds 7.
  EXPECT_EQ(List.GetValueByIndex(1), &Seven);
}

TEST(IntListTest, AddNoDupeAndContainsKey) {
  TIntListT<std::string> List;
  EXPECT_EQ(List.AddNoDupe(10, "ten"), 0);
  // -3 sorts before 10, so it goes in at index 0.
  EXPECT_EQ(List.AddNoDupe(-3, "minus three"), 0);
  EXPECT_EQ(List.AddNoDupe(10, "again"), -1);
  EXPECT_EQ(List.Count(), 2);
  EXPECT_EQ(List.GetValueByKey(10), "ten");
  EXPECT_TRUE(List.ContainsKey(-3));
  EXPECT_FALSE(List.ContainsKey(3));
  // A missing key gives a default-constructed value, here an empty string.
  EXPECT_EQ(List.GetValueByKey(3), "");
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
}
