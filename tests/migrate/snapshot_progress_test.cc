// The "snapshot progress" figures and records: the rate and time left of a
// copy, the periodic record on a fake clock, the completion record of every
// collection a snapshot copies, and the same figures in the status report.
#include "migrate/snapshot_progress.h"

#include <gtest/gtest.h>

#include <map>

#include "migrate/reports.h"
#include "tests/migrate/engine_fixture.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;
namespace ck = checkpoint;

// The rate comes from what this process moved, the time left from what the whole copy still lacks.
// In the resumed case 100 moved in 10 s give 10 docs/s, and 1000 - 600 = 400 left take 40 s.
TEST(FiguresOf, RateAndTimeLeft) {
  struct Case {
    std::string name;
    int64_t copied, total, moved;
    base::Duration elapsed;
    bool complete;
    double docs_per_s;
    std::optional<base::Duration> eta;
  };
  // The time left is worked out from the unrounded rate: 10 in 3 s is 3.33/s, so 90 left take 27
  // s, where the displayed 3.3 would give 27.3 and round up to 28. In the rounding case 101 left
  // at 10/s take 10.1 s, hence 11 s.
  const std::vector<Case> cases = {
      {"a quarter in 10s leaves 30s", 250, 1000, 250, 10s, false, 25, 30s},
      {"a resumed copy rates only what this process moved", 600, 1000, 100, 10s, false, 10, 40s},
      {"time left rounds up to whole seconds", 100, 201, 100, 10s, false, 10, 11s},
      {"the rate keeps one decimal", 10, 100, 10, 3s, false, 3.3, 27s},
      {"nothing moved yet: no rate, no eta", 0, 1000, 0, 10s, false, 0, std::nullopt},
      {"no time passed: no rate, no eta", 5, 1000, 5, 0s, false, 0, std::nullopt},
      {"past the estimate the time left is unknown", 1200, 1000, 1200, 10s, false, 120,
       std::nullopt},
      {"no estimate: no eta", 300, 0, 300, 10s, false, 30, std::nullopt},
      {"a complete copy has nothing left", 500, 480, 500, 10s, true, 50, 0s},
      {"complete without moving anything (all done before)", 500, 500, 0, 1s, true, 0, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const progressFigures f = figuresOf(c.copied, c.total, c.moved, c.elapsed, c.complete);
    EXPECT_EQ(f.copied, c.copied);
    EXPECT_EQ(f.total, c.total);
    EXPECT_DOUBLE_EQ(f.docs_per_s, c.docs_per_s);
    EXPECT_EQ(f.eta, c.eta);
  }
}

class CollectionProgressTest : public ::testing::Test {
 protected:
  std::vector<nlohmann::json> Logged() const { return Records(*sink, "snapshot progress"); }

  // Moves the clock by d and waits until the ticking task has logged and
  // gone back to waiting for its next tick.
  void Tick(base::Duration d) {
    clock.Advance(d);
    // A fatal assertion ends only this helper, so the test body goes on after a timeout here.
    ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  }

  base::FakeClock clock;
  // Must stay declared before logger, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink, log::Level::Info};
};

TEST_F(CollectionProgressTest, LogsEveryIntervalAndOnCompletion) {
  collectionProgress p(clock, logger, "orders", 1000, 0);
  p.Start(base::Background());
  // The ticking task must have set its timer before the clock moves, or its first interval would
  // be counted from a later time.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  // The two calls add up: 100 in the first 10 s is 10 docs/s, and the 900 left take 90 s, "1m30s".
  p.Add(60);
  p.Add(40);
  Tick(9s);
  EXPECT_TRUE(Logged().empty()) << "a record before the first 10 s";
  Tick(1s);
  p.Add(400);
  // The rate is the average since the start, not that of the last interval: 500 in 20 s is 25
  // docs/s, not 400 in 10 s, and the 500 left take 20 s.
  Tick(10s);
  // Completion logs at once, between ticks, and reports "0s" left although only 500 of the
  // estimated 1000 were copied.
  p.Complete();
  // Checked with no wait in between, so the ticking must have stopped by the time Complete
  // returns.
  EXPECT_EQ(clock.PendingTimers(), 0U) << "ticking goes on after completion";
  // Time enough for three more ticks; the count of three records below shows that none was logged.
  clock.Advance(30s);

  const auto records = Logged();
  ASSERT_EQ(records.size(), 3U);
  const nlohmann::json want_first = {{"collection", "orders"},
                                     {"copied", 100},
                                     {"total", 1000},
                                     {"docs_per_s", 10.0},
                                     {"eta", "1m30s"}};
  const nlohmann::json want_second = {{"collection", "orders"},
                                      {"copied", 500},
                                      {"total", 1000},
                                      {"docs_per_s", 25.0},
                                      {"eta", "20s"}};
  const nlohmann::json want_last = {{"collection", "orders"},
                                    {"copied", 500},
                                    {"total", 1000},
                                    {"docs_per_s", 25.0},
                                    {"eta", "0s"}};
  for (const auto& [got, want] :
       {std::pair{records[0], want_first}, std::pair{records[1], want_second},
        std::pair{records[2], want_last}}) {
    EXPECT_EQ(got["level"], "INFO");
    // Only the wanted keys are compared, so a record may carry further fields.
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << key;
  }
}

TEST_F(CollectionProgressTest, OmitsTheEtaWhenItCannotBeTold) {
  // Past its estimate, and then nothing moved in a resumed copy.
  collectionProgress p(clock, logger, "c", 10, 0);
  p.Start(base::Background());
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  p.Add(20);
  Tick(10s);
  // This also drops p's timer. p lives to the end of the test, and a timer left behind would
  // satisfy the wait for the resumed copy's below.
  p.Complete();
  // The 40 copied earlier count as copied but not as moved, so the rate stays 0 and no time left
  // can be given.
  collectionProgress resumed(clock, logger, "d", 100, 40);
  resumed.Start(base::Background());
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  Tick(10s);

  const auto records = Logged();
  ASSERT_EQ(records.size(), 3U);
  EXPECT_FALSE(records[0].contains("eta")) << records[0].dump();
  EXPECT_EQ(records[0]["copied"], 20);
  EXPECT_EQ(records[1]["eta"], "0s");
  EXPECT_EQ(records[2]["collection"], "d");
  EXPECT_EQ(records[2]["copied"], 40);
  EXPECT_EQ(records[2]["docs_per_s"], 0.0);
  EXPECT_FALSE(records[2].contains("eta")) << records[2].dump();
}

TEST_F(CollectionProgressTest, AnEndedContextOrAFailedCopyStopsTheRecordsWithoutACompletion) {
  auto ctx = base::WithCancel(base::Background());
  {
    collectionProgress p(clock, logger, "c", 100, 0);
    p.Start(ctx.ctx);
    ASSERT_TRUE(clock.WaitForTimers(1, 10s));
    // Cancelled before the clock moves, so the tick due at 10 s must not log.
    ctx.cancel();
    clock.Advance(10s);
  }
  {
    collectionProgress failed(clock, logger, "d", 100, 0);
    // This context never ends, so only the destructor can stop the ticking.
    failed.Start(base::Background());
    ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  }  // the copy failed: no Complete
  EXPECT_EQ(clock.PendingTimers(), 0U);
  clock.Advance(10s);
  EXPECT_TRUE(Logged().empty());
}

class SnapshotProgressTest : public EngineFixture {};

TEST_F(SnapshotProgressTest, EveryCollectionEndsWithItsCompletionRecord) {
  Seed("a", IntDocs(0, 137));
  Seed("b", IntDocs(0, 30));
  src->AddCollection("empty");
  src->SetEstimate("b", 25);  // an estimate below what is there
  const auto st = Run(PhaseSnapshot());
  ASSERT_TRUE(st) << st.error().Text();

  // Collections are copied side by side, so their records come in the
  // order they finish: one each.
  std::map<std::string, nlohmann::json> records;
  for (const auto& r : Logged("snapshot progress")) {
    // A second record for the same collection makes emplace return false and fails the test.
    EXPECT_TRUE(records.emplace(r["collection"].get<std::string>(), r).second) << r.dump();
  }
  ASSERT_EQ(records.size(), 3U);
  const std::vector<std::tuple<std::string, int64_t, int64_t>> want = {
      {"a", 137, 137}, {"b", 30, 25}, {"empty", 0, 0}};
  for (const auto& [collection, copied, total] : want) {
    SCOPED_TRACE(collection);
    ASSERT_TRUE(records.contains(collection));
    const nlohmann::json& r = records.at(collection);
    EXPECT_EQ(r["copied"], copied);
    EXPECT_EQ(r["total"], total);
    EXPECT_EQ(r["eta"], "0s");
    // The rate depends on how long the run took, so no exact value is expected.
    EXPECT_GE(r["docs_per_s"].get<double>(), 0.0);
  }
  // The completion record comes before the collection's own completion message.
  const auto all = Records(*sink);
  const auto at = [&](std::string_view msg, std::string_view collection) {
    for (size_t i = 0; i < all.size(); ++i) {
      // The message is tested first because operator[] on a const json needs the key to exist, and
      // not every message need carry a collection.
      if (all[i]["msg"] == msg && all[i]["collection"] == collection) return i;
    }
    return all.size();
  };
  EXPECT_LT(at("snapshot progress", "a"), at("collection snapshot complete", "a"));
}

TEST_F(SnapshotProgressTest, AResumedCollectionCountsTheRangesDoneBefore) {
  cfg.Snapshot.PartitionStrategy = "ranged";
  cfg.Snapshot.RangeSamples = 4;
  // One worker takes the ranges in index order, so those below 50 are done when the read from 50
  // fails.
  cfg.Snapshot.WorkersPerCollection = 1;
  Seed("c", IntDocs(0, 100));
  // The read from 50 fails after 12 documents: the ranges below 50 are done.
  src->FailRead(ReadFailure{"c", mongoid::MongoID(int32_t{50}), 12, base::Error("cursor died"), 1});
  ASSERT_FALSE(Run(PhaseSnapshot()));
  EXPECT_TRUE(Logged("snapshot progress").empty()) << "a failed copy logged its completion";

  const auto second = Run(PhaseSnapshot());
  ASSERT_TRUE(second) << second.error().Text();
  const auto records = Logged("snapshot progress");
  // Both runs log to the same sink, so this is the only record of the two.
  ASSERT_EQ(records.size(), 1U);
  // The second run starts from the 50 documents of the done ranges and copies 50 to 99 again. The
  // batch of 10 that the failed range had already written must not be in that start, or the sum
  // would be 110.
  EXPECT_EQ(records[0]["copied"], 100) << "the ranges done by the first run are left out";
  EXPECT_EQ(records[0]["copied"], Stored().Snapshot.at("c").Copied());
}

TEST(StatusFigures, OnlyACopyUnderWayHasARateAndTimeLeft) {
  const base::Time started = base::Time::Unix(1'700'000'000);
  const auto progress = [&](int64_t total, std::vector<int64_t> copied, bool complete) {
    ck::SnapshotProgress p;
    p.Strategy = "ranged";
    p.TotalDocs = total;
    p.StartedAt = started;
    for (size_t i = 0; i < copied.size(); ++i) {
      ck::RangeStatus r;
      r.Index = static_cast<int64_t>(i);
      r.Copied = copied[i];
      // A range with anything copied counts as done here, so {300, 100, 0, 0} is two done ranges
      // and two pending.
      r.State = r.Copied > 0 ? ck::RangeState::Done : ck::RangeState::Pending;
      p.Ranges.push_back(r);
    }
    if (complete) p.CompletedAt = started.Add(20s);
    return p;
  };
  ck::State state;
  state.RunID = "r1";
  state.Phase = ck::Phase::Snapshotting;
  state.LastUpdated = started.Add(-5s);  // run records only: no help for the rate
  state.Snapshot["done"] = progress(10, {10}, true);
  state.Snapshot["half"] = progress(1000, {300, 100, 0, 0}, false);
  state.Snapshot["over"] = progress(100, {150, 0}, false);
  state.Snapshot["unplanned"] = ck::SnapshotProgress{};

  // The rate runs from each collection's StartedAt to the time passed in, 40 s here. "half" has
  // 400 copied, so 10 docs/s and 600 left in 1 min; "over" has 150, so 3.75, shown as 3.8, and is
  // past its total of 100.
  const RunStatus st = statusOf(state, started.Add(40s), /*live=*/true);
  ASSERT_EQ(st.Snapshot.size(), 4U);
  struct Want {
    std::string collection;
    std::optional<double> docs_per_s;
    std::optional<base::Duration> eta;
  };
  const std::vector<Want> want = {{"done", std::nullopt, std::nullopt},
                                  {"half", 10, 1min},
                                  {"over", 3.8, std::nullopt},
                                  {"unplanned", std::nullopt, std::nullopt}};
  // Rows are matched by position, so want must keep the order of the report, which is by name.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].collection);
    EXPECT_EQ(st.Snapshot[i].Collection, want[i].collection);
    // An exact comparison, unlike the one for figuresOf above: the rounded rate must be the very
    // double that 3.8 denotes.
    EXPECT_EQ(st.Snapshot[i].DocsPerS, want[i].docs_per_s);
    EXPECT_EQ(st.Snapshot[i].ETA, want[i].eta);
  }
  // A run no process holds shows no rate or time left: its copy stands still.
  const RunStatus dead = statusOf(state, started.Add(40s), /*live=*/false);
  for (const CollectionStatus& c : dead.Snapshot) {
    SCOPED_TRACE(c.Collection);
    EXPECT_EQ(c.DocsPerS, std::nullopt);
    EXPECT_EQ(c.ETA, std::nullopt);
  }
  // What was copied is still reported for a dead run: 300 + 100 for "half".
  EXPECT_EQ(dead.Snapshot[1].Copied, 400);
}

}  // namespace
}  // namespace ferrolt::migrate
