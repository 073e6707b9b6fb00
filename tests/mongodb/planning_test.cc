/*
 * Checks the planner that splits a collection into _id ranges, the filters built for those ranges,
 * the ordering of _ids, and the removal of repeats from a sample. No server is involved:
 * planPartitions receives two callbacks, one finding an _id near an edge and one giving an
 * estimated count, and FakeCollection supplies both from a vector in memory. The fake numbers its
 * edge lookups, so the tests depend on their order: smallest _id first, largest second, then one
 * lookup per boundary. Changing that order in the planner shifts the churn and error cases too.
 */
#include "mongodb/planning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bson/ext_json.h"
#include "mongoid/marshal.h"

namespace ferrolt::mongodb {
namespace {

using mongoid::MongoID;

// Relaxed Extended JSON prints int32 and int64 values alike as plain numbers, so the expected
// strings do not tell the two widths apart.
std::string JSON(const base::Result<bson::Raw>& raw) {
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(raw.has_value()) << raw.error().Text();
  return raw ? bson::RelaxedJSON(raw->bytes()).value() : "";
}

// Ranges are half open: lower is included and upper left out, so neighbouring ranges do not read a
// boundary document twice. A Min lower or Max upper drops its side of the filter. Equal bounds
// would match nothing as a half-open range and so become an equality match, except for Min with
// Min, which keeps the ordinary upper-bound form.
TEST(RangeFilterTest, FiltersSent) {
  struct Case {
    std::string name;
    std::string strategy;
    MongoID lower;
    MongoID upper;
    std::string want;
  };
  const MongoID ten{int32_t{10}};
  const MongoID twenty{int32_t{20}};
  const MongoID k{std::string("k")};
  const std::vector<Case> cases = {
      {"ranged open both ends", "ranged", MongoID::Min(), MongoID::Max(), "{ }"},
      {"ranged lower only", "ranged", ten, MongoID::Max(), R"({ "_id" : { "$gte" : 10 } })"},
      {"ranged upper only", "sampled", MongoID::Min(), ten, R"({ "_id" : { "$lt" : 10 } })"},
      {"half open", "sampled", ten, twenty, R"({ "_id" : { "$gte" : 10, "$lt" : 20 } })"},
      {"point read", "ranged", k, k, R"({ "_id" : "k" })"},
      {"min equal min is no point read", "ranged", MongoID::Min(), MongoID::Min(),
       R"({ "_id" : { "$lt" : { "$minKey" : 1 } } })"},
      {"single ignores bounds", "single", ten, twenty, "{ }"},
      {"empty name is single", "", ten, twenty, "{ }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSON(rangeFilter(c.strategy, c.lower, c.upper)), c.want);
  }
  // Strategy names are matched case-sensitively; an unknown one is an error and does not fall back
  // to a full read, as the empty name does.
  auto bad = rangeFilter("Ranged", ten, twenty);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown strategy \"Ranged\"");
}

// The lookup filter excludes its starting _id, unlike the inclusive lower bound of a range. A walk
// that continues from the last boundary therefore moves forward and does not find that boundary
// again.
TEST(RangeFilterTest, EdgeFilter) {
  EXPECT_EQ(JSON(edgeFilter(MongoID())), "{ }");
  EXPECT_EQ(JSON(edgeFilter(MongoID{int64_t{5}})), R"({ "_id" : { "$gt" : 5 } })");
}

// A collection of int32 _ids for the planner to walk, recording what it asked.
struct FakeCollection {
  std::vector<int32_t> ids;  // sorted
  // The estimate handed to the planner, set apart from ids so that a test can make it too low or
  // too high.
  int64_t count = 0;
  int count_calls = 0;
  // Also the clock for churn: it goes up before the churn check, so the first lookup is number 1.
  int edge_calls = 0;
  // Writes by others: before edge lookup number .first (1-based), the
  // collection comes to hold .second.
  std::vector<std::pair<int, std::vector<int32_t>>> churn{};

  EdgeLookup Edge() {
    // The callback captures this, so the FakeCollection must outlive it and stay where it is; the
    // counters and ids it changes are those of that object.
    return [this](const MongoID& after, int direction, int64_t skip) -> base::Result<MongoID> {
      ++edge_calls;
      for (const auto& [before_call, now] : churn) {
        if (before_call == edge_calls) ids = now;
      }
      std::vector<int32_t> candidates;
      for (int32_t id : ids) {
        // An unset after means no lower limit. Otherwise it must hold an int32, since std::get
        // throws on another kind.
        if (after.Empty() || id > std::get<int32_t>(after.Value)) candidates.push_back(id);
      }
      // Reversing before the skip is applied makes a negative direction count from the largest
      // _id, so skip 0 then gives the maximum.
      if (direction < 0) std::ranges::reverse(candidates);
      // Running past the end is an unset _id, not an error; this is how the planner learns that
      // the collection is empty or the walk is over. With ids 1 to 10, after 1 and skip 1, the
      // candidates are 2 to 10 and the answer is 3.
      if (skip >= static_cast<int64_t>(candidates.size())) return MongoID();
      return MongoID{candidates[static_cast<size_t>(skip)]};
    };
  }
  CountLookup Count() {
    return [this]() -> base::Result<int64_t> {
      ++count_calls;
      return count;
    };
  }
};

std::vector<int32_t> Ints(const std::vector<MongoID>& ids) {
  std::vector<int32_t> out;
  for (const MongoID& id : ids) out.push_back(std::get<int32_t>(id.Value));
  return out;
}

TEST(PlanPartitionsTest, WorkedExamples) {
  struct Case {
    std::string name;
    std::vector<int32_t> ids;
    int n;
    std::vector<int32_t> want;
    bool counts;
  };
  // Ten documents in four parts give a step of 10 / 4 = 2, so the walk from 1 finds 3, 5 and 7 and
  // stops at n - 1 boundaries. With three documents and eight parts the step is 1: 2 is kept, but
  // the next find, 3, is Max and is no boundary.
  const std::vector<Case> cases = {
      {"ten documents, four partitions", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, {3, 5, 7}, true},
      {"three documents, eight partitions", {1, 2, 3}, 8, {2}, true},
      {"one partition", {1, 2, 3}, 1, {}, false},
      {"one document", {42}, 4, {}, false},
      {"two documents", {1, 2}, 2, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCollection coll{c.ids, static_cast<int64_t>(c.ids.size())};
    auto plan = planPartitions(c.n, coll.Edge(), coll.Count());
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    EXPECT_FALSE(plan->Empty);
    EXPECT_EQ(std::get<int32_t>(plan->Min.Value), c.ids.front());
    EXPECT_EQ(std::get<int32_t>(plan->Max.Value), c.ids.back());
    EXPECT_EQ(Ints(plan->Boundaries), c.want);
    // The count is not asked for when a single partition is wanted or when Min equals Max, as no
    // boundary can come of it.
    EXPECT_EQ(coll.count_calls, c.counts ? 1 : 0);
  }
}

TEST(PlanPartitionsTest, LargeCollectionSpacing) {
  FakeCollection coll;
  for (int32_t i = 1; i <= 1000; ++i) coll.ids.push_back(i);
  coll.count = 1000;
  auto plan = planPartitions(4, coll.Edge(), coll.Count());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Ints(plan->Boundaries), (std::vector<int32_t>{251, 501, 751}));
  // The skip is one less than the step, because the lookup already starts past the previous
  // boundary: 1000 / 4 = 250 gives 249. For 3 / 8 the step is raised from 0 to 1, giving skip 0.
  EXPECT_EQ(boundarySkip(1000, 4), 249);
  EXPECT_EQ(boundarySkip(3, 8), 0);
  EXPECT_EQ(boundarySkip(10, 4), 1);
}

TEST(PlanPartitionsTest, AnUnderestimatedCountRunsOutEarly) {
  // The estimate says 4 of 10: step 1, skip 0, so boundaries come one by
  // one and stop at n - 1 = 3.
  FakeCollection coll{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4};
  auto plan = planPartitions(4, coll.Edge(), coll.Count());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Ints(plan->Boundaries), (std::vector<int32_t>{2, 3, 4}));
}

// The unset answer to the first lookup settles the plan, so neither the largest _id nor the count
// is requested.
TEST(PlanPartitionsTest, EmptyCollection) {
  FakeCollection coll;
  auto plan = planPartitions(4, coll.Edge(), coll.Count());
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->Empty);
  EXPECT_TRUE(plan->Min.Empty());
  EXPECT_TRUE(plan->Max.Empty());
  EXPECT_TRUE(plan->Boundaries.empty());
  EXPECT_EQ(coll.count_calls, 0);
  EXPECT_EQ(coll.edge_calls, 1);
}

// Whatever others write while the plan is made, it comes out as one that
// can be stored and loaded back (no unset bound unless Empty) and whose
// bounds ascend.
TEST(PlanPartitionsTest, ACollectionChangingUnderThePlan) {
  std::vector<int32_t> one_to_ten(10);
  std::iota(one_to_ten.begin(), one_to_ten.end(), 1);
  std::vector<int32_t> one_to_twenty(20);
  std::iota(one_to_twenty.begin(), one_to_twenty.end(), 1);
  struct Case {
    std::string name;
    FakeCollection coll;
    int n;
    bool want_empty;
    int32_t want_min;
    int32_t want_max;
    std::vector<int32_t> want_boundaries;
  };
  // In each churn pair the number is the lookup before which the contents change; 3 is the first
  // boundary lookup. With an estimate of 16 the step is 4: lookup 3 finds 5, the collection grows,
  // lookup 4 finds 9, and lookup 5 finds 13, which lies above Max 10 and ends the walk. In the
  // last case only 2 and 3 remain, both below Min 5, so Max comes out as 5 as well.
  const std::vector<Case> cases = {
      {"emptied between the smallest and the largest lookup",
       {one_to_ten, 10, 0, 0, {{2, {}}}},
       4,
       true,
       0,
       0,
       {}},
      {"emptied during the walk", {one_to_ten, 10, 0, 0, {{4, {}}}}, 4, false, 1, 10, {3}},
      // A stale, high estimate makes the walk skip far; the _ids inserted
      // above Max since it was read must not become boundaries.
      {"grown above Max during the walk",
       {one_to_ten, 40, 0, 0, {{3, one_to_twenty}}},
       4,
       false,
       1,
       10,
       {}},
      {"grown above Max, boundaries before it kept",
       {one_to_ten, 16, 0, 0, {{4, one_to_twenty}}},
       4,
       false,
       1,
       10,
       {5, 9}},
      {"everything from Min up replaced by smaller _ids",
       {{5, 6, 7}, 3, 0, 0, {{2, {2, 3}}}},
       4,
       false,
       5,
       5,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the cases are const while the lookups change ids and the counters.
    FakeCollection coll = c.coll;
    auto plan = planPartitions(c.n, coll.Edge(), coll.Count());
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    EXPECT_EQ(plan->Empty, c.want_empty);
    if (c.want_empty) {
      EXPECT_TRUE(plan->Min.Empty());
      EXPECT_TRUE(plan->Max.Empty());
      EXPECT_TRUE(plan->Boundaries.empty());
      EXPECT_EQ(coll.count_calls, 0);
      // An empty plan has unset bounds, on which the std::get calls below would throw.
      continue;
    }
    // Both bounds are stored, so both must survive the stored form.
    for (const MongoID& bound : {plan->Min, plan->Max}) {
      auto stored = mongoid::MarshalID(bound);
      ASSERT_TRUE(stored.has_value());
      auto loaded = mongoid::UnmarshalID(stored->bytes());
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
      EXPECT_TRUE(loaded->Equal(bound));
    }
    EXPECT_EQ(std::get<int32_t>(plan->Min.Value), c.want_min);
    EXPECT_EQ(std::get<int32_t>(plan->Max.Value), c.want_max);
    EXPECT_EQ(Ints(plan->Boundaries), c.want_boundaries);
  }
}

TEST(CompareIDsTest, MongoDBSortOrder) {
  // Comparing doubles directly leaves NaN unordered, which weak_ordering cannot express, so
  // compareIDs has to give it a fixed place: below negative infinity and equivalent to itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const MongoID oid_a{mongoid::ObjectID{{0x01}}};
  const MongoID oid_b{mongoid::ObjectID{{0x01, 0x02}}};
  const MongoID oid_high{mongoid::ObjectID{{0xff}}};
  // Ascending; each entry is strictly below the next.
  const std::vector<MongoID> ascending = {
      MongoID(),
      MongoID::Min(),
      MongoID{nan},
      MongoID{-std::numeric_limits<double>::infinity()},
      MongoID{int64_t{-9007199254740993}},  // below the nearest double
      MongoID{-9007199254740992.0},
      MongoID{int32_t{-1}},
      MongoID{0.5},
      MongoID{int64_t{1} << 62},
      MongoID{9223372036854775807.0},  // 2^63, above every int64
      MongoID{std::string("")},
      MongoID{std::string("A")},
      MongoID{std::string("a")},
      MongoID{std::string("ab")},
      MongoID{std::string("\xc3\xa9")},  // bytes above ASCII sort after it
      MongoID{mongoid::Binary{0x80, {0x01}}},
      MongoID{mongoid::Binary{0x00, {0x00, 0x00}}},  // longer sorts after, whatever the subtype
      MongoID{mongoid::Binary{0x04, {0x00, 0x00}}},
      MongoID{mongoid::Binary{0x04, {0x00, 0x01}}},
      oid_a,
      oid_b,
      oid_high,
      MongoID::Max(),
  };
  // Only neighbours are compared, in both directions, so a new entry must be inserted exactly at
  // its rank. The int64 -9007199254740993 is there because converting it to double would round it
  // to the next entry and make the two tie.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(compareIDs(ascending[i], ascending[i + 1]), std::weak_ordering::less);
    EXPECT_EQ(compareIDs(ascending[i + 1], ascending[i]), std::weak_ordering::greater);
    EXPECT_EQ(compareIDs(ascending[i], ascending[i]), std::weak_ordering::equivalent);
  }
  // Numbers of different kinds with one value sit at one place.
  EXPECT_EQ(compareIDs(MongoID{int32_t{7}}, MongoID{int64_t{7}}), std::weak_ordering::equivalent);
  EXPECT_EQ(compareIDs(MongoID{7.0}, MongoID{int32_t{7}}), std::weak_ordering::equivalent);
  EXPECT_EQ(compareIDs(MongoID{nan}, MongoID{nan}), std::weak_ordering::equivalent);
}

TEST(PlanPartitionsTest, ErrorsNameTheStep) {
  const base::Error boom("boom");
  struct Case {
    std::string name;
    int fail_on_edge_call;  // 1-based; 0: never
    bool fail_count;
    std::string want;
  };
  // Six documents in three parts avoid the shortcuts for one partition or one document, so each
  // step is reached.
  const std::vector<Case> cases = {
      {"min", 1, false, "min _id: boom"},
      {"max", 2, false, "max _id: boom"},
      {"count", 0, true, "estimate count: boom"},
      {"boundary", 3, false, "boundary _id: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCollection coll{{1, 2, 3, 4, 5, 6}, 6};
    int calls = 0;
    const EdgeLookup inner = coll.Edge();
    const EdgeLookup edge = [&](const MongoID& after, int dir,
                                int64_t skip) -> base::Result<MongoID> {
      // The wrapper counts calls itself, from 1, so a fail_on_edge_call of 0 matches none.
      if (++calls == c.fail_on_edge_call) return boom;
      return inner(after, dir, skip);
    };
    const CountLookup count = [&]() -> base::Result<int64_t> {
      if (c.fail_count) return boom;
      return int64_t{6};
    };
    auto plan = planPartitions(3, edge, count);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().Text(), c.want);
    // The step's prefix must wrap the cause, not replace it, so that callers can still test for
    // the original error.
    EXPECT_TRUE(base::Is(plan.error(), boom));
  }
}

TEST(SampleTest, KeepDistinct) {
  std::vector<MongoID> kept;
  // The values arrive in ascending order, as from a sorted sample, so repeats are adjacent.
  for (int32_t v : {5, 5, 9, 9, 9, 12}) keepDistinct(kept, MongoID{v});
  EXPECT_EQ(Ints(kept), (std::vector<int32_t>{5, 9, 12}));
  // Kinds never compare equal, so an int64 5 after an int32 5 is kept.
  keepDistinct(kept, MongoID{int64_t{12}});
  // The int64 12 joins the int32 12, making four entries, though compareIDs ranks equal numbers of
  // different kinds as equivalent. Ints would throw on the int64, so only the size is checked.
  EXPECT_EQ(kept.size(), 4u);
}

}  // namespace
}  // namespace ferrolt::mongodb
