// The retry list of a sync server: what is owed, when it is due, and that it outlives the process.
#include "lmSyncRetries.h"

#include <gtest/gtest.h>

#include "lmvTestSupport.h"

namespace {

// Each failure of the same item doubles the gap from the base of 5 seconds: 5, 10, 20, 40, then 80
// is held to the ceiling of 60.
TEST(SyncRetryListTest, TheGapDoublesWithEachFailureUpToItsCeiling) {
  TTempDir Dir;
  TSyncRetryList List(Dir.File("replication/syncserver-1.retry"), 5, 60);
  ASSERT_TRUE(List.Load());
  const int64_t Now = 1'000'000;
  std::vector<int64_t> Gaps;
  // All six calls name type 0, number 42, so they update one entry, keeping the latest change
  // number (105) and counting attempts (6).
  for (int I = 0; I < 6; ++I) Gaps.push_back(List.Failed(0, 42, 100 + I, "CLIP", "refused", Now));
  EXPECT_EQ(Gaps, (std::vector<int64_t>{5, 10, 20, 40, 60, 60}));
  ASSERT_EQ(List.Size(), 1u);
  EXPECT_TRUE(List.Deferred(0, 42, Now + 59));
  // The last gap was 60, so the item is deferred through Now+59 and is due from exactly Now+60.
  EXPECT_FALSE(List.Deferred(0, 42, Now + 60));
  EXPECT_TRUE(List.Due(Now + 59).empty());
  ASSERT_EQ(List.Due(Now + 60).size(), 1u);
  EXPECT_EQ(List.Due(Now + 60)[0].ChangeNumber, 105);
  EXPECT_EQ(List.Due(Now + 60)[0].Attempts, 6);
  // A track with the same number is another item.
  EXPECT_FALSE(List.Contains(1, 42));
}

TEST(SyncRetryListTest, WhatIsOwedSurvivesARestartAndLeavesOnceItArrived) {
  TTempDir Dir;
  const std::string File = Dir.File("replication/syncserver-7.retry");
  {
    TSyncRetryList List(File, 5);
    ASSERT_TRUE(List.Load());
    List.Failed(0, 1, 10, "AAAA", "the peer did not store the media (digest or disk)", 500);
    List.Failed(1, 2, 11, "TRACK", "no result from the peer", 700);
    EXPECT_TRUE(List.Saved());
  }
  TSyncRetryList Again(File, 5);
  ASSERT_TRUE(Again.Load());
  ASSERT_EQ(Again.Size(), 2u);
  // Failed at 500 with a first gap of 5 gives 505, the earliest of the two entries.
  EXPECT_EQ(Again.NextAttempt(), 505);
  const auto Due = Again.Due(705);
  ASSERT_EQ(Due.size(), 2u);
  EXPECT_EQ(Due[0].Name, "AAAA");
  EXPECT_EQ(Due[0].Reason, "the peer did not store the media (digest or disk)");
  EXPECT_EQ(Due[1].Type, 1);
  Again.Arrived(0, 1);
  Again.Arrived(1, 2);
  // With nothing left, NextAttempt reports 0.
  EXPECT_EQ(Again.NextAttempt(), 0);
  // Arrived rewrites the file, so a fresh load finds it empty.
  TSyncRetryList Emptied(File, 5);
  ASSERT_TRUE(Emptied.Load());
  EXPECT_EQ(Emptied.Size(), 0u);
}

TEST(SyncRetryListTest, UnreadableLinesArePassedOver) {
  TTempDir Dir;
  const std::string File = Dir.File("list.retry");
  // The reason is the rest of the line, spaces included; the fourth line repeats type 0, number 5
  // and loses to the first.
  ASSERT_TRUE(WriteWholeFile(File, "0 5 9 1 100 GUID reason words\ngarbage\n1 x 2\n0 5 9 1 100 GUID twice\n"));
  TSyncRetryList List(File, 5);
  ASSERT_TRUE(List.Load());
  ASSERT_EQ(List.Size(), 1u);
  EXPECT_EQ(List.Due(100)[0].Reason, "reason words");
}

}  // namespace
