/*
 * Checks the ring's order, overflow and wrap-around from a single thread, without starting the
 * index thread.
 */
#include "status/reply_ring.h"

#include <gtest/gtest.h>

namespace {

class ReplyRingTest : public ::testing::Test {
 protected:
  // The ring is global, so entries left by an earlier test must go.
  void SetUp() override { RingFlush(); }
};

TEST_F(ReplyRingTest, EmptyRingYieldsNone) { EXPECT_EQ(RingGet(), -1); }

TEST_F(ReplyRingTest, EntriesComeOutOldestFirst) {
  RingPut(5);
  RingPut(7);
  EXPECT_EQ(RingGet(), 5);
  EXPECT_EQ(RingGet(), 7);
  EXPECT_EQ(RingGet(), -1);
}

TEST_F(ReplyRingTest, FullRingKeepsEverythingAndTheNextPutEmptiesItFirst) {
  for (int i = 0; i < kRingSlots - 1; ++i) RingPut(i % 255);
  for (int i = 0; i < kRingSlots - 1; ++i) ASSERT_EQ(RingGet(), i % 255) << "entry " << i;
  EXPECT_EQ(RingGet(), -1);

  // The indices start at 32767 here, so the overflow is met with readIndex away from 0.
  for (int i = 0; i < kRingSlots - 1; ++i) RingPut(1);
  RingPut(200);
  EXPECT_EQ(RingGet(), 200);
  EXPECT_EQ(RingGet(), -1);
}

TEST_F(ReplyRingTest, AlternatingUseWrapsBothIndicesWithoutLoss) {
  // 65546 rounds take both indices past the end twice.
  for (int i = 0; i < 2 * kRingSlots + 10; ++i) {
    RingPut(i % 254);
    ASSERT_EQ(RingGet(), i % 254) << "entry " << i;
  }
  EXPECT_EQ(RingGet(), -1);
}

TEST_F(ReplyRingTest, FlushDropsWaitingEntries) {
  RingPut(1);
  RingPut(2);
  RingFlush();
  EXPECT_EQ(RingGet(), -1);
  RingPut(3);
  EXPECT_EQ(RingGet(), 3);
}

}  // namespace
