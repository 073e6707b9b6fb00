/*
 * Pins the range states, the totals computed over a snapshot's ranges, the defaults that stand for
 * unset values, and the sentinel errors. The progress tests build plans from small ranges in
 * memory, so no store or clock is involved. Sentinels are compared by identity through wrapping,
 * while their texts are fixed separately.
 */
#include "checkpoint/state.h"

#include <gtest/gtest.h>

#include "checkpoint/store.h"

namespace ferrolt::checkpoint {
namespace {

// The bounds are the full id span for every range, overlapping on purpose or not, because the
// totals tested here depend on state and copied count.
RangeStatus Range(int64_t index, RangeState state, int64_t copied) {
  RangeStatus r;
  r.Index = index;
  r.Lower = mongoid::MongoID::Min();
  r.Upper = mongoid::MongoID::Max();
  r.State = state;
  r.Copied = copied;
  return r;
}

TEST(RangeStateTest, NumbersAndNames) {
  struct Case {
    int32_t number;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {0, "pending"}, {1, "inflight"}, {2, "done"}, {3, "failed"}, {4, "unknown"}, {-1, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(String(static_cast<RangeState>(c.number)), c.name);
  }
  EXPECT_EQ(static_cast<int32_t>(RangeState::Pending), 0);
  EXPECT_EQ(static_cast<int32_t>(RangeState::Inflight), 1);
  EXPECT_EQ(static_cast<int32_t>(RangeState::Done), 2);
  EXPECT_EQ(static_cast<int32_t>(RangeState::Failed), 3);
}

TEST(SnapshotProgressTest, AllDone) {
  struct Case {
    std::string name;
    std::vector<RangeState> states;
    bool want;
  };
  const std::vector<Case> cases = {
      {"empty plan", {}, false},
      {"one failed", {RangeState::Done, RangeState::Done, RangeState::Failed}, false},
      {"one pending", {RangeState::Pending, RangeState::Done}, false},
      {"one inflight", {RangeState::Done, RangeState::Inflight}, false},
      {"all done", {RangeState::Done, RangeState::Done, RangeState::Done}, true},
      {"single done", {RangeState::Done}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotProgress p;
    for (size_t i = 0; i < c.states.size(); ++i) {
      p.Ranges.push_back(Range(static_cast<int64_t>(i), c.states[i], 0));
    }
    EXPECT_EQ(p.AllDone(), c.want);
  }
}

TEST(SnapshotProgressTest, CopiedSumsRanges) {
  SnapshotProgress p;
  EXPECT_EQ(p.Copied(), 0);
  p.Ranges = {Range(0, RangeState::Done, 10), Range(1, RangeState::Pending, 0),
              Range(2, RangeState::Failed, 5)};
  // 10 + 0 + 5 = 15: what a failed range copied still counts.
  EXPECT_EQ(p.Copied(), 15);
}

TEST(StateTest, UnsetValuesAreDistinguishable) {
  State s;
  EXPECT_TRUE(s.LastUpdated.IsZero());
  EXPECT_TRUE(s.T0Token.empty());
  EXPECT_TRUE(s.StreamToken.empty());
  EXPECT_EQ(s.Phase, Phase::Idle);
  // The smallest BSON document: a little-endian length of 5, then the terminator. It has no fields
  // but is a set token, because empty() looks at bytes, not fields. The explicit length is needed,
  // as the literal would otherwise end at its first zero byte.
  s.T0Token = bson::Raw::FromString(std::string_view("\x05\x00\x00\x00\x00", 5));
  EXPECT_FALSE(s.T0Token.empty());

  Lease none;
  EXPECT_TRUE(none.Token.empty());
  EXPECT_TRUE(none.ExpiresAt.IsZero());
}

TEST(SentinelTest, TextsAndIdentity) {
  EXPECT_EQ(ErrNotFound.Text(), "not found");
  EXPECT_EQ(ErrLeaseHeld.Text(), "another ferrolt process holds the run lease");
  EXPECT_EQ(ErrInvalidTransition.Text(), "invalid phase transition");
  EXPECT_EQ(ErrCollectionNotInPlan.Text(), "collection is not in the persisted plan");
  EXPECT_EQ(ErrRangeNotInPlan.Text(), "range index is not in the persisted plan");

  // Errorf keeps the wrapped error reachable, so added context does not hide the sentinel from Is.
  const base::Error wrapped = base::Errorf("load run: {}", ErrNotFound);
  EXPECT_TRUE(base::Is(wrapped, ErrNotFound));
  EXPECT_FALSE(base::Is(wrapped, ErrLeaseHeld));
  // Same text, other identity: never mistaken for the sentinel.
  EXPECT_FALSE(base::Is(base::Error("not found"), ErrNotFound));
}

}  // namespace
}  // namespace ferrolt::checkpoint
