/*
 * Exercises THashTable, a chained table of string keys with optional data pointers and integer
 * tags. The slot comes from a djb2 hash modulo the table size, and a lookup that misses returns
 * the default bucket where Find returns nullptr. The tests cover case folding, duplicate keys,
 * per-chain length bounds, renaming, clearing with a delete callback and copying one table into
 * another.
 */
#include "qnHashTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(HashTableTest, SmallSizeBecomesTenSlots) {
  // Sizes 3 and 0 both come back as 10 slots, while 4797 is kept as given.
  THashTable Table(3);
  EXPECT_EQ(Table.TableSize(), 10);
  EXPECT_EQ(THashTable(0).TableSize(), 10);
  EXPECT_EQ(THashTable(4797).TableSize(), 4797);
}

TEST(HashTableTest, CaseInsensitiveByDefault) {
  THashTable Table(3);
  EXPECT_FALSE(Table.CaseSensitive());
  int Amp = 38;
  Table.Add("amp", &Amp);
  // Keys fold case by default, so 'AMP' and 'aMp' both reach the entry stored as 'amp'.
  EXPECT_EQ(Table.Lookup("AMP")->Data(), &Amp);
  EXPECT_EQ(Table.Lookup("aMp")->Data(), &Amp);
  // A miss returns the default bucket, whose Data is null, whether the key is a longer key sharing
  // the prefix or the empty key.
  EXPECT_EQ(Table.Lookup("amps"), Table.DefaultBucket());
  EXPECT_EQ(Table.Lookup(""), Table.DefaultBucket());
  EXPECT_EQ(Table.DefaultBucket()->Data(), nullptr);
  EXPECT_EQ(Table.Find("nope"), nullptr);
}

TEST(HashTableTest, CaseSensitiveTableKeepsCaseVariantsApart) {
  THashTable Table(4797);
  // Case sensitivity is switched on before any Add, so the two spellings below become separate
  // buckets.
  Table.SetCaseSensitive(true);
  int Lower = 1, Upper = 2;
  Table.Add("aacute", &Lower);
  Table.Add("Aacute", &Upper);
  EXPECT_EQ(Table.Lookup("aacute")->Data(), &Lower);
  EXPECT_EQ(Table.Lookup("Aacute")->Data(), &Upper);
  EXPECT_EQ(Table.Lookup("AACUTE"), Table.DefaultBucket());
  // Two buckets means the second Add did not overwrite the first.
  EXPECT_EQ(Table.BucketCount(), 2);
}

TEST(HashTableTest, SlotFollowsTheDjb2Formula) {
  THashTable Table(4797);
  Table.SetCaseSensitive(true);
  uint32_t H = 5381;
  // djb2 starts at 5381 and, for each unsigned byte, sets H = byte + 33*H in 32-bit unsigned
  // arithmetic, so overflow wraps. The slot is H modulo the table size.
  for (const char C : std::string("nbsp")) H = static_cast<uint8_t>(C) + 33 * H;
  EXPECT_EQ(Table.SlotOf("nbsp"), static_cast<int>(H % 4797));
  // Without case sensitivity small letters hash as capitals.
  THashTable Folded(4797);
  EXPECT_EQ(Folded.SlotOf("nbsp"), Folded.SlotOf("NBSP"));
}

TEST(HashTableTest, NonAsciiBytesCompareExactly) {
  THashTable Table(10);
  Table.Add("\xC3\xA9t\xC3\xA9");                       // "été"
  EXPECT_NE(Table.Find("\xC3\xA9T\xC3\xA9"), nullptr);  // ASCII letters fold
  EXPECT_EQ(Table.Find("\xC3\x89T\xC3\x89"), nullptr);  // "ÉTÉ": bytes above 127 do not
}

TEST(HashTableTest, DuplicatesFoundInInsertionOrderAndDeletedOneByOne) {
  THashTable Table(10);
  int First = 1, Second = 2;
  Table.Add("key", &First);
  // A second key equal to the first after folding is added beside it rather than replacing it, and
  // it counts as one collision.
  Table.Add("KEY", &Second);
  EXPECT_EQ(Table.Collisions(), 1);
  // Lookup returns the earliest-added match, so First is found until it is deleted.
  EXPECT_EQ(Table.Lookup("Key")->Data(), &First);
  EXPECT_TRUE(Table.Delete("key"));
  EXPECT_EQ(Table.Lookup("Key")->Data(), &Second);
  EXPECT_TRUE(Table.Delete("key"));
  // Each Delete removes a single match, and a third call finds nothing and returns false.
  EXPECT_FALSE(Table.Delete("key"));
  EXPECT_EQ(Table.BucketCount(), 0);
}

TEST(HashTableTest, ChainsRejectByLengthAndStayCorrectAfterDeletes) {
  // Every key in one slot: a table of 10 slots and AddHashed.
  THashTable Table(10);
  const std::vector<std::string> Keys = {"a", "bbb", "cc", "dddd"};
  // AddHashed takes the slot directly, so all four keys go into the slot of 'a' whatever their own
  // hashes are.
  for (const auto& Key : Keys) Table.AddHashed(Key, Table.SlotOf("a"));
  const THashBuckets* Chain = Table.Slot(Table.SlotOf("a"));
  ASSERT_NE(Chain, nullptr);
  // The chain keeps the shortest and longest key lengths, 1 and 4 here.
  EXPECT_EQ(Chain->MinLen(), 1);
  EXPECT_EQ(Chain->MaxLen(), 4);
  EXPECT_NE(Table.Find("a"), nullptr);
  EXPECT_TRUE(Table.Delete("a"));
  // Deleting 'a' raises MinLen to 2, the length of 'cc'.
  EXPECT_EQ(Chain->MinLen(), 2);
  EXPECT_FALSE(Table.DeleteBucket(nullptr));
  // Items keep insertion order, so the last one is 'dddd'. Deleting it drops MaxLen from 4 to 3.
  THashBucket* Longest = Chain->Items(Chain->Count() - 1);
  EXPECT_TRUE(Table.DeleteBucket(Longest));
  EXPECT_EQ(Chain->MaxLen(), 3);
  // The default bucket is in no chain, so DeleteBucket refuses it just as it refuses nullptr.
  EXPECT_FALSE(Table.DeleteBucket(Table.DefaultBucket()));
}

TEST(HashTableTest, RenameKeepsDataAndTagWithoutDeleteEvent) {
  THashTable Table(10);
  int Deleted = 0;
  Table.SetOnDelete([&](THashBucket&) { ++Deleted; });
  int Payload = 7;
  Table.Add("old", &Payload)->SetTag(42);
  // Rename finds the key with folding, so 'OLD' matches 'old'. The bucket keeps its Data and Tag,
  // and OnDelete is not fired.
  EXPECT_TRUE(Table.Rename("OLD", "new"));
  EXPECT_EQ(Deleted, 0);
  EXPECT_EQ(Table.Lookup("old"), Table.DefaultBucket());
  EXPECT_EQ(Table.Lookup("new")->Data(), &Payload);
  EXPECT_EQ(Table.Lookup("new")->Tag(), 42);
  EXPECT_FALSE(Table.Rename("missing", "other"));
  Table.Add("two");
  // Clear fires OnDelete once for each remaining bucket, 'new' and 'two', which gives 2.
  Table.Clear();
  EXPECT_EQ(Deleted, 2);
  EXPECT_EQ(Table.BucketCount(), 0);
  EXPECT_EQ(Table.Lookup("new"), Table.DefaultBucket());
}

TEST(HashTableTest, AssignCopiesKeysSettingsAndTags) {
  THashTable Source(50);
  Source.SetCaseSensitive(true);
  int A = 1;
  Source.Add("Alpha", &A)->SetTag(5);
  Source.Add("beta");
  THashTable Copy(10);
  Copy.Add("stale");
  // Assign replaces everything Copy had: its own key, its size of 10 and its case setting.
  Copy.Assign(Source);
  EXPECT_EQ(Copy.TableSize(), 50);
  EXPECT_TRUE(Copy.CaseSensitive());
  EXPECT_EQ(Copy.BucketCount(), 2);
  EXPECT_EQ(Copy.Lookup("Alpha")->Data(), &A);
  EXPECT_EQ(Copy.Lookup("Alpha")->Tag(), 5);
  // The case-sensitive setting came across too, so 'alpha' misses 'Alpha'.
  EXPECT_EQ(Copy.Find("alpha"), nullptr);
  EXPECT_EQ(Copy.Find("stale"), nullptr);
}
