/*
 * Runs the checkpoint writer against a fake store and a fake clock, so a test chooses when
 * background flushes come due and which store calls fail. Records change only the writer's memory
 * and mark what is dirty; a flush, explicit or from the background task, turns the marks into
 * store calls. A typical test builds a loaded state, starts a writer, records changes, flushes,
 * then compares the store's call log, rendered as short strings, with the expected order. Plans,
 * the T0 token and phase changes go to the store inside the call itself. The last test instead
 * lets real threads race.
 */
#include "checkpoint/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "log/logger.h"
#include "metrics/noop.h"
#include "support/checkpoint/fake_run_writer.h"

namespace ferrolt::checkpoint {
namespace {

using namespace std::chrono_literals;
using Op = FakeRunWriter::Op;

constexpr auto kWait = std::chrono::seconds(10);  // real-time bound on waits for other threads
// Identity matters here: SameAs shows that the writer returned the store's error untouched, while
// base::Is also finds it inside a wrapped or joined error.
const base::Error kBoom = base::NewSentinel("boom");

// Counts what the writer adds to its counters.
class CountingEmitter final : public metrics::Emitter {
 public:
  using Emitter::Counter;
  using Emitter::Gauge;
  using Emitter::Histogram;

  // The first request for a name creates its count and later requests share it, so the total
  // covers the name whatever the tags. The lock guards the map only; adding to a count goes
  // through its atomic.
  std::shared_ptr<metrics::Counter> Counter(std::string_view name,
                                            std::span<const metrics::Tag> /*tags*/) override {
    std::lock_guard lk(mu_);
    auto& c = counters_[std::string(name)];
    if (!c) c = std::make_shared<Count>();
    return c;
  }
  // Gauges and histograms go to the no-op emitter because no test here reads them.
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view name,
                                        std::span<const metrics::Tag> tags) override {
    return noop_.Gauge(name, tags);
  }
  std::shared_ptr<metrics::Histogram> Histogram(std::string_view name,
                                                std::span<const metrics::Tag> tags) override {
    return noop_.Histogram(name, tags);
  }

  // Returns -1 for a counter nobody has asked for, which keeps that case apart from a counter that
  // exists and still stands at 0.
  double Value(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = counters_.find(name);
    return it == counters_.end() ? -1 : it->second->value.load();
  }

 private:
  struct Count final : metrics::Counter {
    void Add(double amount) override { value.fetch_add(amount); }
    void Inc() override { value.fetch_add(1); }
    std::atomic<double> value{0};
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Count>> counters_;
  metrics::Noop noop_;
};

// The bounds follow from the index: index 2 runs from 200 to 300, so neighbouring ranges meet. A
// record built later with the same index therefore has the bounds of the planned range. Attempts
// keeps its default.
RangeStatus Range(int64_t index, RangeState state = RangeState::Pending, int64_t copied = 0) {
  RangeStatus r;
  r.Index = index;
  r.Lower = mongoid::MongoID{int64_t{index * 100}};
  r.Upper = mongoid::MongoID{int64_t{index * 100 + 100}};
  r.State = state;
  r.Copied = copied;
  return r;
}

// Ranges stay in the order the indexes were given, unsorted, so a test can pass {2, 0, 1} and see
// whether the writer sorts them. They start as Pending with nothing copied.
SnapshotProgress Plan(std::string coll, std::vector<int64_t> indexes) {
  SnapshotProgress p;
  p.Collection = std::move(coll);
  p.Strategy = "ranged";
  p.TotalDocs = 1000;
  p.StartedAt = base::Time::Unix(1'700'000'000);
  for (int64_t i : indexes) p.Ranges.push_back(Range(i));
  return p;
}

// The plans are keyed by collection name, so a test should give at most one per collection:
// emplace keeps the first and ignores a second.
State Loaded(checkpoint::Phase phase, std::vector<SnapshotProgress> plans = {}) {
  State s;
  s.RunID = "run-1";
  s.Version = 3;
  s.Phase = phase;
  for (auto& p : plans) s.Snapshot.emplace(p.Collection, std::move(p));
  return s;
}

bool SameRange(const RangeStatus& a, const RangeStatus& b) {
  return a.Index == b.Index && a.Lower.Equal(b.Lower) && a.Upper.Equal(b.Upper) &&
         a.State == b.State && a.Attempts == b.Attempts && a.Copied == b.Copied;
}

// Turns a call into one line, such as "UpdateSnapshotRange users[0] (failed)" for a refused write
// of range 0. The run id, range state and copied count are left out, so tests that depend on them
// check the calls or the stored values separately.
std::vector<std::string> Describe(const std::vector<FakeRunWriter::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    std::string d(String(c.op));
    if (c.op == Op::UpdateSnapshotRange)
      d += " " + c.collection + "[" + std::to_string(c.range.Index) + "]";
    if (c.op == Op::UpsertSnapshotProgress || c.op == Op::PlanSnapshot) d += " " + c.collection;
    if (c.op == Op::UpdateStreamToken || c.op == Op::SetT0Token)
      d += " " + std::string(c.token.AsStringView());
    if (c.op == Op::SetPhase) d += " " + std::string(String(c.phase));
    if (!c.ok) d += " (failed)";
    out.push_back(std::move(d));
  }
  return out;
}

// A writer held in a test's local variable is destroyed before the fixture's clock, store and
// emitter, so these outlive the writer that uses them. Keep that order when adding members or
// moving the writer.
class WriterTest : public ::testing::Test {
 protected:
  // With the default of one hour no background flush comes due unless the test advances the clock
  // that far. Waiting for the timer matters for short intervals: an Advance made before the flush
  // task had set its ticker would not trigger the flush the test expects.
  std::unique_ptr<Checkpoint> Start(const State& state, base::Duration interval = 1h) {
    auto w = New(store_, interval, log::Logger(sink_, log::Level::Debug), &emitter_, state, clock_);
    // The flush task has gone to sleep on its ticker.
    EXPECT_TRUE(clock_.WaitForTimers(1, kWait));
    return w;
  }

  // Matches the whole quoted msg field, so a longer message with the same beginning, or the text
  // in another field, does not count. The message is not escaped here, so pass one that JSON
  // writes unchanged.
  std::vector<std::string> Logs(std::string_view msg) const {
    std::vector<std::string> out;
    const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
    for (const auto& line : sink_->Lines()) {
      if (line.find(key) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Refuses range writes only. Progress, token, plan, phase and MarkFailed calls still succeed,
  // which lets a test see what the writer does after a partly failed flush. SetRule(nullptr) lifts
  // it.
  void FailRanges() {
    store_.SetRule([](const FakeRunWriter::Call& c) -> base::Status {
      if (c.op == Op::UpdateSnapshotRange) return kBoom;
      return base::OkStatus();
    });
  }

  base::Context ctx_ = base::Background();
  base::FakeClock clock_;
  FakeRunWriter store_;
  CountingEmitter emitter_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

TEST_F(WriterTest, StartsFromTheLoadedState) {
  SnapshotProgress users = Plan("users", {2, 0, 1});
  // Position 0 holds the range with index 2, because the plan was given as 2, 0, 1. Once the
  // writer has sorted by index, the 7 must be found at position 2.
  users.Ranges[0].Copied = 7;
  State state = Loaded(Phase::Streaming, {users});
  state.T0Token = bson::Raw::FromString("t0");
  auto w = Start(state);
  EXPECT_EQ(w->RunID(), "run-1");
  EXPECT_EQ(w->Phase(), Phase::Streaming);
  // The phase is streaming but no stream token was loaded, so the resume point falls back to the
  // T0 token.
  EXPECT_EQ(w->ResumeToken(), bson::Raw::FromString("t0"));
  auto p = w->Progress("users");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->Ranges.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(p->Ranges[static_cast<size_t>(i)].Index, i);
  EXPECT_EQ(p->Ranges[2].Copied, 7);
  EXPECT_EQ(p->TotalDocs, 1000);
  EXPECT_FALSE(w->Progress("orders").has_value());
  EXPECT_TRUE(w->Err().has_value());
  ASSERT_TRUE(w->Stop(ctx_).has_value());
  // Loading marks nothing dirty, so even the flush made by Stop has nothing to send.
  EXPECT_EQ(store_.CallCount(), 0u);
}

TEST_F(WriterTest, AZeroIntervalFlushesEverySecond) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}), 0s);
  w->RecordRange("users", Range(0, RangeState::Done, 5));
  // An interval of 0 is replaced by one second: at 999 ms nothing is due, and the next millisecond
  // completes the 1000.
  clock_.Advance(999ms);
  EXPECT_EQ(store_.CallCount(), 0u);
  clock_.Advance(1ms);
  // The flush runs on the writer's own task, so its call has to be awaited in real time after the
  // clock has moved.
  ASSERT_TRUE(store_.WaitCalls(1, kWait));
  EXPECT_EQ(Describe(store_.Calls()), std::vector<std::string>{"UpdateSnapshotRange users[0]"});
  ASSERT_TRUE(w->Stop(ctx_).has_value());
}

TEST_F(WriterTest, AFlushWithNothingDirtyCallsNothingAndResetsTheFailureCount) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}));
  FailRanges();
  // This record equals the planned range, yet it is marked and written: recording does not compare
  // values with what is already held.
  w->RecordRange("users", Range(0));
  // Four failures are one short of the five that make the writer fatal. If success did not reset
  // the count, the four further down would take it past the limit.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w->Flush(ctx_).has_value());
  store_.SetRule(nullptr);
  ASSERT_TRUE(w->Flush(ctx_).has_value());  // writes the range
  const size_t calls = store_.CallCount();
  ASSERT_TRUE(w->Flush(ctx_).has_value());  // nothing dirty
  EXPECT_EQ(store_.CallCount(), calls);
  // Four more failures after the reset do not reach the fatal count.
  FailRanges();
  w->RecordRange("users", Range(0));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w->Flush(ctx_).has_value());
  EXPECT_TRUE(w->Err().has_value());
}

TEST_F(WriterTest, RepeatedRecordsCoalesceIntoOneWrite) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0, 1})}));
  w->RecordRange("users", Range(0, RangeState::Inflight, 10));
  w->RecordRange("users", Range(0, RangeState::Done, 20));
  w->RecordStreamToken(1, bson::Raw::FromString("a"));
  w->RecordStreamToken(2, bson::Raw::FromString("b"));
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  // Four records become two writes, since a range has one mark and the token one slot. What goes
  // out is the value current when the flush takes it: Done with 20 copied, and token b.
  EXPECT_EQ(Describe(store_.Calls()),
            (std::vector<std::string>{"UpdateSnapshotRange users[0]", "UpdateStreamToken b"}));
  EXPECT_TRUE(SameRange(*store_.StoredRange("users", 0), Range(0, RangeState::Done, 20)));
  EXPECT_EQ(emitter_.Value("ferrolt_checkpoint_writes_total"), 2);
}

TEST_F(WriterTest, AFlushWritesRangesThenProgressThenTheTokenInOrder) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0, 1, 2}), Plan("orders", {0, 5})}));
  // The token is recorded first and the ranges and completions are mixed, so the order expected
  // below can only come from the flush itself: collection name first, then index, which puts
  // orders before users.
  w->RecordStreamToken(9, bson::Raw::FromString("tok"));
  w->CompleteCollection("users", base::Time::Unix(1'700'000'100));
  w->RecordRange("users", Range(2));
  w->RecordRange("orders", Range(5));
  w->RecordRange("users", Range(0));
  w->CompleteCollection("orders", base::Time::Unix(1'700'000'200));
  w->RecordRange("orders", Range(0));
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  EXPECT_EQ(
      Describe(store_.Calls()),
      (std::vector<std::string>{"UpdateSnapshotRange orders[0]", "UpdateSnapshotRange orders[5]",
                                "UpdateSnapshotRange users[0]", "UpdateSnapshotRange users[2]",
                                "UpsertSnapshotProgress orders", "UpsertSnapshotProgress users",
                                "UpdateStreamToken tok"}));
  for (const auto& c : store_.Calls()) EXPECT_EQ(c.run, "run-1");
  // Progress documents carry no ranges.
  const auto users = store_.StoredProgress("users");
  ASSERT_TRUE(users.has_value());
  EXPECT_TRUE(users->Ranges.empty());
  EXPECT_EQ(users->CompletedAt, base::Time::Unix(1'700'000'100));
  EXPECT_EQ(users->Strategy, "ranged");
  // Four ranges, two progress records and one token make seven; the counter counts successful
  // store writes, not flushes.
  EXPECT_EQ(emitter_.Value("ferrolt_checkpoint_writes_total"), 7);
}

TEST_F(WriterTest, RecordsOutsideThePlanAreLoggedAndDropped) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}));
  w->RecordRange("orders", Range(0, RangeState::Done));
  w->RecordRange("users", Range(3, RangeState::Done));
  // A dropped record is no error for the caller: the flush succeeds with nothing to send, and the
  // log is the only trace of the loss.
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  EXPECT_EQ(store_.CallCount(), 0u);
  EXPECT_EQ(w->Progress("users")->Ranges.size(), 1u);
  EXPECT_EQ(w->Progress("users")->Ranges[0].State, RangeState::Pending);
  const auto logs = Logs("checkpoint: dropping range record");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find(R"("level":"ERROR")"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find(R"("run_id":"run-1")"), std::string::npos) << logs[0];
  // The search text spans three fields, so it also fixes their order and that nothing is logged
  // between them.
  EXPECT_NE(
      logs[0].find(
          R"("collection":"orders","index":0,"reason":"collection is not in the persisted plan")"),
      std::string::npos)
      << logs[0];
  EXPECT_NE(
      logs[1].find(
          R"("collection":"users","index":3,"reason":"range index is not in the persisted plan")"),
      std::string::npos)
      << logs[1];
}

TEST_F(WriterTest, StreamTokensOnlyMoveForward) {
  struct Record {
    int64_t seq;
    std::string token;
  };
  struct Case {
    std::string name;
    std::vector<Record> records;
    std::string want;  // "" for no write
  };
  // In the second case the empty token with sequence 9 is dropped without raising the last
  // sequence from 7, so 8 still counts as newer. Had it raised it to 9, "eight" would be lost. A
  // new writer starts at 0 and takes only a strictly greater sequence, which rules out both 0 and
  // repeats.
  const std::vector<Case> cases = {
      {"an older sequence is ignored", {{7, "seven"}, {5, "five"}}, "seven"},
      {"an empty token does not advance the sequence",
       {{7, "seven"}, {9, ""}, {8, "eight"}},
       "eight"},
      {"sequence 0 on a new writer is ignored", {{0, "zero"}}, ""},
      {"a repeated sequence is ignored", {{3, "a"}, {3, "b"}}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunWriter store;
    // A fresh store and writer per case start the sequence over. The null emitter shows that
    // metrics are optional.
    auto w = New(store, 1h, log::Logger(sink_, log::Level::Debug), nullptr,
                 Loaded(Phase::Streaming), clock_);
    for (const Record& r : c.records) w->RecordStreamToken(r.seq, bson::Raw::FromString(r.token));
    ASSERT_TRUE(w->Flush(ctx_).has_value());
    EXPECT_EQ(std::string(store.StoredStreamToken().AsStringView()), c.want);
    EXPECT_EQ(store.CallCount(), c.want.empty() ? 0u : 1u);
    EXPECT_EQ(std::string(w->ResumeToken().AsStringView()), c.want);
    w->Abandon();
  }
}

TEST_F(WriterTest, CompletingTwiceKeepsTheFirstTimeAndWritesOnce) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}));
  w->CompleteCollection("users", base::Time::Unix(100));
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  // The second completion neither moves the time nor marks the progress dirty again, so the flush
  // that follows sends nothing.
  w->CompleteCollection("users", base::Time::Unix(200));
  w->CompleteCollection("orders", base::Time::Unix(300));  // no plan: nothing
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  EXPECT_EQ(Describe(store_.Calls()), std::vector<std::string>{"UpsertSnapshotProgress users"});
  EXPECT_EQ(w->Progress("users")->CompletedAt, base::Time::Unix(100));
  EXPECT_EQ(store_.StoredProgress("users")->CompletedAt, base::Time::Unix(100));
}

TEST_F(WriterTest, ResumeTokenPrefersTheStreamToken) {
  auto w = Start(Loaded(Phase::Idle));
  EXPECT_TRUE(w->ResumeToken().empty());
  ASSERT_TRUE(w->SetT0Token(ctx_, bson::Raw::FromString("t0")).has_value());
  EXPECT_EQ(w->ResumeToken(), bson::Raw::FromString("t0"));
  w->RecordStreamToken(1, bson::Raw::FromString("s1"));
  // A stream token counts for resuming as soon as it is recorded, before any flush has stored it.
  EXPECT_EQ(w->ResumeToken(), bson::Raw::FromString("s1"));
}

TEST_F(WriterTest, SynchronousWritesChangeMemoryOnlyOnSuccess) {
  auto w = Start(Loaded(Phase::Idle));
  store_.SetRule([](const FakeRunWriter::Call&) -> base::Status { return kBoom; });
  auto t0 = w->SetT0Token(ctx_, bson::Raw::FromString("t0"));
  ASSERT_FALSE(t0.has_value());
  EXPECT_TRUE(t0.error().SameAs(kBoom));
  // The store is asked first and memory follows only on success, so a refused T0 token or plan is
  // not visible through the getters.
  EXPECT_TRUE(w->ResumeToken().empty());
  auto plan = w->PlanSnapshot(ctx_, Plan("users", {0}));
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().SameAs(kBoom));
  EXPECT_FALSE(w->Progress("users").has_value());

  store_.SetRule(nullptr);
  ASSERT_TRUE(w->SetT0Token(ctx_, bson::Raw::FromString("t0")).has_value());
  ASSERT_TRUE(w->PlanSnapshot(ctx_, Plan("users", {3, 1})).has_value());
  EXPECT_EQ(w->ResumeToken(), bson::Raw::FromString("t0"));
  EXPECT_EQ(store_.StoredT0Token(), bson::Raw::FromString("t0"));
  ASSERT_TRUE(w->Progress("users").has_value());
  // The plan was passed as 3, 1; PlanSnapshot sorts it just as loading does.
  EXPECT_EQ(w->Progress("users")->Ranges[0].Index, 1);
  EXPECT_EQ(w->Progress("users")->Ranges[1].Index, 3);
}

TEST_F(WriterTest, AReplanReplacesThePlanAndSkipsStaleMarks) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0, 1, 2})}));
  w->RecordRange("users", Range(1, RangeState::Done));
  w->RecordRange("users", Range(2, RangeState::Done));
  // Ranges 1 and 2 are marked dirty at this point. The new plan has no range 1, so that mark
  // points at nothing, while the mark on 2 still applies and picks up the new plan's value.
  SnapshotProgress replan = Plan("users", {2, 0});
  replan.Ranges.push_back(Range(2, RangeState::Failed));  // a repeated index: the later one wins
  ASSERT_TRUE(w->PlanSnapshot(ctx_, replan).has_value());
  const auto p = w->Progress("users");
  // Both ranges with index 2 are kept in the plan; the repeat decides only which of them records
  // and flushes reach.
  ASSERT_EQ(p->Ranges.size(), 3u);
  w->RecordRange("users", Range(1, RangeState::Done));  // gone with the re-plan
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  EXPECT_EQ(Describe(store_.Calls()),
            (std::vector<std::string>{"PlanSnapshot users", "UpdateSnapshotRange users[2]"}));
  EXPECT_EQ(store_.Calls().back().range.State, RangeState::Failed);
  // The one log line belongs to the record made after the re-plan. The older mark on range 1 is
  // skipped by the flush without a log.
  EXPECT_EQ(Logs("checkpoint: dropping range record").size(), 1u);
}

TEST_F(WriterTest, FailedWritesAreRetriedWithTheirNewestValues) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0, 1})}));
  store_.SetRule([](const FakeRunWriter::Call& c) -> base::Status {
    if (c.op == Op::UpdateSnapshotRange && c.range.Index == 0) return kBoom;
    if (c.op == Op::UpdateStreamToken) return kBoom;
    return base::OkStatus();
  });
  w->RecordRange("users", Range(0, RangeState::Inflight, 1));
  w->RecordRange("users", Range(1, RangeState::Done, 2));
  w->CompleteCollection("users", base::Time::Unix(100));
  w->RecordStreamToken(1, bson::Raw::FromString("old"));
  auto s = w->Flush(ctx_);
  ASSERT_FALSE(s.has_value());
  // One failure does not stop the flush: the remaining writes are still tried, and their errors
  // are joined with a newline in write order. base::Is looks inside the joined error.
  EXPECT_EQ(s.error().Text(), "persist range users[0]: boom\npersist stream token: boom");
  EXPECT_TRUE(base::Is(s.error(), kBoom));
  EXPECT_EQ(emitter_.Value("ferrolt_checkpoint_writes_total"), 2);  // range 1 and the progress

  // The failed token is written again unchanged; the failed range in the
  // form it has by then.
  store_.SetRule(nullptr);
  w->RecordRange("users", Range(0, RangeState::Done, 9));
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  // Range 1 and the progress record went through the first time, so only the two refused writes
  // appear again in the second flush.
  EXPECT_EQ(Describe(store_.Calls()),
            (std::vector<std::string>{
                "UpdateSnapshotRange users[0] (failed)", "UpdateSnapshotRange users[1]",
                "UpsertSnapshotProgress users", "UpdateStreamToken old (failed)",
                "UpdateSnapshotRange users[0]", "UpdateStreamToken old"}));
  EXPECT_TRUE(SameRange(*store_.StoredRange("users", 0), Range(0, RangeState::Done, 9)));
  EXPECT_EQ(emitter_.Value("ferrolt_checkpoint_writes_total"), 4);
}

// A plan recorded after its copy is in memory at once and reaches the store
// only with a flush, with no plan write of its own; a range the store
// refused is written again by the next flush.
TEST_F(WriterTest, ACopiedPlanIsWrittenByTheNextFlush) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}));
  SnapshotProgress copied = Plan("tiny", {0});
  copied.Strategy = "single";
  copied.Ranges[0].State = RangeState::Done;
  copied.Ranges[0].Attempts = 1;
  copied.Ranges[0].Copied = 7;
  // Refusing the range in the first flush shows that its mark and the progress mark are cleared
  // separately: the progress is stored while the range stays due.
  FailRanges();
  w->RecordCopiedPlan(copied);
  const auto held = w->Progress("tiny");
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->Ranges.size(), 1U);
  EXPECT_TRUE(SameRange(held->Ranges[0], copied.Ranges[0]));
  EXPECT_TRUE(store_.Calls().empty());

  ASSERT_FALSE(w->Flush(ctx_).has_value());
  store_.SetRule(nullptr);
  // The first flush has already stored the progress without a completion time. Completing marks it
  // again, hence the second progress write in the log below.
  w->CompleteCollection("tiny", base::Time::Unix(1'700'000'100));
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  EXPECT_EQ(Describe(store_.Calls()),
            (std::vector<std::string>{"UpdateSnapshotRange tiny[0] (failed)",
                                      "UpsertSnapshotProgress tiny", "UpdateSnapshotRange tiny[0]",
                                      "UpsertSnapshotProgress tiny"}));
  EXPECT_TRUE(SameRange(*store_.StoredRange("tiny", 0), copied.Ranges[0]));
  const auto progress = store_.StoredProgress("tiny");
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->Strategy, "single");
  EXPECT_EQ(progress->TotalDocs, 1000);
  EXPECT_EQ(progress->CompletedAt, base::Time::Unix(1'700'000'100));
}

TEST_F(WriterTest, AFlushMarkIsPassedOnlyByASuccessfulFlushThatStartedAfterIt) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0, 1})}));
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  w->RecordRange("users", Range(0, RangeState::Done, 5));
  // Take the mark after the record. A successful flush that starts later is then certain to have
  // included that record, which is what FlushedSince reports.
  const uint64_t mark = w->FlushMark();
  EXPECT_FALSE(w->FlushedSince(mark)) << "a flush from before the record does not count";
  FailRanges();
  ASSERT_FALSE(w->Flush(ctx_).has_value());
  EXPECT_FALSE(w->FlushedSince(mark)) << "a failed flush does not count";
  store_.SetRule(nullptr);
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  EXPECT_TRUE(w->FlushedSince(mark));
  EXPECT_TRUE(SameRange(*store_.StoredRange("users", 0), Range(0, RangeState::Done, 5)));
}

TEST_F(WriterTest, LaterRecordsAreWrittenByTheNextFlushAndTheMemoryLockIsFreeDuringStoreCalls) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0, 1})}));
  std::atomic<int> hooked{0};
  store_.SetHook([&](const FakeRunWriter::Call& c) {
    // Acts once, on the first write of range 0. The counter is raised only when the two checks
    // before it let the call through, so other calls do not use it up.
    if (c.op != Op::UpdateSnapshotRange || c.range.Index != 0 || hooked++ > 0) return;
    // Inside the store call: records and reads must not wait for the flush.
    w->RecordRange("users", Range(1, RangeState::Done, 42));
    w->RecordStreamToken(5, bson::Raw::FromString("mid"));
    EXPECT_EQ(w->Phase(), Phase::Snapshotting);
    EXPECT_EQ(w->ResumeToken(), bson::Raw::FromString("mid"));
    EXPECT_EQ(w->Progress("users")->Ranges[1].Copied, 42);
    EXPECT_TRUE(w->Err().has_value());
  });
  w->RecordRange("users", Range(0, RangeState::Done, 1));
  w->RecordRange("users", Range(1, RangeState::Inflight, 2));
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  // The flush had taken range 1 with 2 copied before the hook raised it to 42, and the token did
  // not exist yet. That gives two calls now and leaves two for the next flush.
  auto calls = store_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // A flush writes its records together, as they were when it took them.
  EXPECT_EQ(calls[1].range.Copied, 2);
  // Changed again after it was taken: written once more by the next flush.
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  EXPECT_EQ(
      Describe(store_.Calls()),
      (std::vector<std::string>{"UpdateSnapshotRange users[0]", "UpdateSnapshotRange users[1]",
                                "UpdateSnapshotRange users[1]", "UpdateStreamToken mid"}));
  // Finishing the first flush must not clear the mark the hook set meanwhile; otherwise 42 would
  // stay in memory and not reach the store.
  EXPECT_EQ(store_.Calls()[2].range.Copied, 42);
}

TEST_F(WriterTest, FiveConsecutiveFailuresAreFatalForGood) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0, 1})}));
  FailRanges();
  w->RecordRange("users", Range(0));
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    // Checked before each attempt, so the writer is still usable after four failures and turns
    // fatal only with the fifth.
    EXPECT_TRUE(w->Err().has_value());
    auto s = w->Flush(ctx_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "persist range users[0]: boom");
    EXPECT_EQ(store_.CallCount(), static_cast<size_t>(i));  // the same range every time
  }
  auto fatal = w->Err();
  ASSERT_FALSE(fatal.has_value());
  EXPECT_EQ(fatal.error().Text(),
            "checkpoint store unusable after 5 consecutive flush failures: "
            "persist range users[0]: boom");
  EXPECT_TRUE(base::Is(fatal.error(), kBoom));
  EXPECT_EQ(emitter_.Value("ferrolt_checkpoint_flush_failures_total"), 5);
  const auto logs = Logs("checkpoint flush failed");
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_NE(logs[4].find(R"("level":"ERROR")"), std::string::npos) << logs[4];
  EXPECT_NE(logs[4].find(R"("err":"persist range users[0]: boom","consecutive":5)"),
            std::string::npos)
      << logs[4];

  // A sixth failure and a later success both leave the first fatal error.
  EXPECT_FALSE(w->Flush(ctx_).has_value());
  store_.SetRule(nullptr);
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  ASSERT_FALSE(w->Err().has_value());
  // The sixth failure did not replace the stored error and the success did not clear it. A caller
  // that looks late still sees the first fatal cause.
  EXPECT_TRUE(w->Err().error().SameAs(fatal.error()));
}

TEST_F(WriterTest, ACancelledFlushIsNotCounted) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}));
  FailRanges();
  w->RecordRange("users", Range(0));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w->Flush(ctx_).has_value());

  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  // The context is cancelled before the flush starts. The failure is put down to the caller and
  // not to the store, so neither the metric nor the consecutive count moves.
  auto s = w->Flush(cancelled.ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().Text();
  EXPECT_TRUE(w->Err().has_value());
  EXPECT_EQ(emitter_.Value("ferrolt_checkpoint_flush_failures_total"), 4);
  const auto abandoned = Logs("checkpoint flush abandoned by caller");
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_NE(abandoned[0].find(R"("level":"WARN")"), std::string::npos) << abandoned[0];

  // Not reset either: the next failure is the fifth.
  EXPECT_FALSE(w->Flush(ctx_).has_value());
  // Four counted failures plus this one make five; had the cancelled flush reset the count, this
  // would be the first.
  EXPECT_FALSE(w->Err().has_value());
}

TEST_F(WriterTest, SetPhaseRefusals) {
  {
    SCOPED_TRACE("illegal transition");
    auto w = Start(Loaded(Phase::Idle, {Plan("users", {0})}));
    w->RecordRange("users", Range(0));
    auto s = w->SetPhase(ctx_, Phase::Streaming);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidTransition));
    EXPECT_EQ(s.error().Text(), "invalid phase transition: idle \u2192 streaming");
    // The transition is checked before the flush, so the pending range was not sent either.
    EXPECT_EQ(store_.CallCount(), 0u);
    EXPECT_EQ(w->Phase(), Phase::Idle);
    w->Abandon();
  }
  {
    SCOPED_TRACE("failing flush");
    FakeRunWriter store;
    auto w = New(store, 1h, log::Logger(sink_, log::Level::Debug), nullptr,
                 Loaded(Phase::Snapshotting, {Plan("users", {0})}), clock_);
    store.SetRule([](const FakeRunWriter::Call& c) -> base::Status {
      return c.op == Op::UpdateSnapshotRange ? base::Status(kBoom) : base::OkStatus();
    });
    w->RecordRange("users", Range(0));
    auto s = w->SetPhase(ctx_, Phase::Streaming);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "flush before phase streaming: persist range users[0]: boom");
    EXPECT_TRUE(base::Is(s.error(), kBoom));
    EXPECT_EQ(w->Phase(), Phase::Snapshotting);
    // The phase write is missing from the log: a failed flush stops SetPhase before it, so the
    // stored phase does not move ahead of ranges that were not saved.
    EXPECT_EQ(Describe(store.Calls()),
              std::vector<std::string>{"UpdateSnapshotRange users[0] (failed)"});
    w->Abandon();
  }
  {
    SCOPED_TRACE("failing phase write");
    FakeRunWriter store;
    auto w = New(store, 1h, log::Logger(sink_, log::Level::Debug), nullptr,
                 Loaded(Phase::Snapshotting), clock_);
    store.SetRule([](const FakeRunWriter::Call& c) -> base::Status {
      return c.op == Op::SetPhase ? base::Status(kBoom) : base::OkStatus();
    });
    auto s = w->SetPhase(ctx_, Phase::Streaming);
    ASSERT_FALSE(s.has_value());
    // An error from the phase write itself comes back as it is, whereas a flush error gets the
    // "flush before phase" prefix.
    EXPECT_TRUE(s.error().SameAs(kBoom));
    EXPECT_EQ(w->Phase(), Phase::Snapshotting);
    w->Abandon();
  }
}

TEST_F(WriterTest, SetPhaseFlushesThenWritesThePhase) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}));
  w->RecordRange("users", Range(0, RangeState::Done));
  ASSERT_TRUE(w->SetPhase(ctx_, Phase::Streaming).has_value());
  EXPECT_EQ(w->Phase(), Phase::Streaming);
  // The same phase again is legal and is written again.
  ASSERT_TRUE(w->SetPhase(ctx_, Phase::Streaming).has_value());
  EXPECT_EQ(Describe(store_.Calls()),
            (std::vector<std::string>{"UpdateSnapshotRange users[0]", "SetPhase streaming",
                                      "SetPhase streaming"}));
  EXPECT_EQ(store_.StoredPhase(), Phase::Streaming);
}

TEST_F(WriterTest, MarkFailedAfterAFailingFlush) {
  auto w = Start(Loaded(Phase::Streaming, {Plan("users", {0})}));
  FailRanges();
  w->RecordRange("users", Range(0));
  // Unlike SetPhase, MarkFailed only logs a failed flush and goes on, so a store that refuses
  // ranges cannot keep the run from being recorded as failed.
  ASSERT_TRUE(w->MarkFailed(ctx_, "source invalidated").has_value());
  EXPECT_EQ(w->Phase(), Phase::Failed);
  EXPECT_EQ(store_.StoredPhase(), Phase::Failed);
  EXPECT_EQ(store_.StoredFailureReason(), "source invalidated");
  EXPECT_EQ(Describe(store_.Calls()),
            (std::vector<std::string>{"UpdateSnapshotRange users[0] (failed)", "MarkFailed"}));
  const auto logs = Logs("checkpoint: flush before marking the run failed");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find(R"("level":"WARN")"), std::string::npos);
  EXPECT_NE(logs[0].find(R"("err":"persist range users[0]: boom")"), std::string::npos);
}

TEST_F(WriterTest, MarkFailedKeepsThePhaseWhenTheStoreRefuses) {
  auto w = Start(Loaded(Phase::Idle));
  store_.SetRule([](const FakeRunWriter::Call&) -> base::Status { return kBoom; });
  auto s = w->MarkFailed(ctx_, "why");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().SameAs(kBoom));
  // As with the other synchronous writes, memory changes only after the store has accepted the new
  // phase.
  EXPECT_EQ(w->Phase(), Phase::Idle);
}

TEST_F(WriterTest, AbandonDropsPendingChanges) {
  auto w = Start(Loaded(Phase::Streaming, {Plan("users", {0, 1})}), 1s);
  w->RecordRange("users", Range(0, RangeState::Done));
  w->CompleteCollection("users", base::Time::Unix(100));
  w->RecordStreamToken(1, bson::Raw::FromString("before"));
  w->Abandon();
  // A second call is harmless; Abandon may be repeated.
  w->Abandon();
  // The flush succeeds without a call because the range, progress and token marks were all
  // dropped.
  ASSERT_TRUE(w->Flush(ctx_).has_value());
  EXPECT_EQ(store_.CallCount(), 0u);
  // No background flushes any more; later records wait for an explicit flush.
  w->RecordRange("users", Range(1, RangeState::Done));
  clock_.Advance(5s);
  EXPECT_EQ(store_.CallCount(), 0u);
  ASSERT_TRUE(w->Stop(ctx_).has_value());
  // Only the range recorded after Abandon is written. Stop still flushes on an abandoned writer,
  // but the earlier changes do not come back.
  EXPECT_EQ(Describe(store_.Calls()), std::vector<std::string>{"UpdateSnapshotRange users[1]"});
}

TEST_F(WriterTest, StopWaitsForABackgroundFlushThenFlushesAgain) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0, 1, 2})}), 1s);
  w->RecordRange("users", Range(0, RangeState::Done));
  store_.Hold();
  clock_.Advance(1s);
  ASSERT_TRUE(store_.WaitHeld(1, kWait));  // the background flush is inside the store
  // The held flush has already taken its records, so range 1 can reach the store only through the
  // flush that Stop makes.
  w->RecordRange("users", Range(1, RangeState::Done));

  std::atomic<bool> returned{false};
  // Written by the other thread and read only after the join, so it needs no lock; the flag is
  // read while that thread may be running and is therefore atomic.
  base::Status stopped;
  std::jthread stopper([&] {
    stopped = w->Stop(ctx_);
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  store_.Release();
  stopper.join();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_EQ(Describe(store_.Calls()), (std::vector<std::string>{"UpdateSnapshotRange users[0]",
                                                                "UpdateSnapshotRange users[1]"}));

  // Stopped: no more background flushes, but explicit ones still work.
  w->RecordRange("users", Range(2, RangeState::Done));
  clock_.Advance(10s);
  EXPECT_EQ(store_.CallCount(), 2u);
  ASSERT_TRUE(w->Stop(ctx_).has_value());
  // Stop can be called again and flushes each time, so a record made after the first Stop is not
  // lost.
  EXPECT_EQ(store_.CallCount(), 3u);
}

TEST_F(WriterTest, StopReturnsItsFlushResult) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}));
  w->RecordRange("users", Range(0));
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  auto s = w->Stop(cancelled.ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
  // The mark survives for the next attempt.
  ASSERT_TRUE(w->Stop(ctx_).has_value());
  // The cancelled attempt did reach the store and is logged as failed. The range stays dirty, so
  // the second Stop writes it.
  EXPECT_EQ(Describe(store_.Calls()),
            (std::vector<std::string>{"UpdateSnapshotRange users[0] (failed)",
                                      "UpdateSnapshotRange users[0]"}));
}

TEST_F(WriterTest, ABackgroundFlushEndsAtItsOwnDeadlineAndCounts) {
  auto w = Start(Loaded(Phase::Snapshotting, {Plan("users", {0})}), 1s);
  w->RecordRange("users", Range(0, RangeState::Done));
  store_.Hold();
  clock_.Advance(1s);
  ASSERT_TRUE(store_.WaitHeld(1, kWait));
  // The flush began at 1 s on the fake clock and may take 30 s. This step brings it to 29 s, and
  // the second added below reaches the limit. A held call is counted only when it ends, so a count
  // of 0 means it is still waiting.
  clock_.Advance(29s);
  EXPECT_EQ(store_.CallCount(), 0u);  // still within the deadline
  clock_.Advance(1s);
  // The call ends before Release is reached, so it was the deadline that ended it. Release then
  // has to come before the explicit flush, which would otherwise be held as well.
  ASSERT_TRUE(store_.WaitCalls(1, kWait));
  store_.Release();
  ASSERT_TRUE(w->Flush(ctx_).has_value());  // waits for the failed flush to be accounted
  EXPECT_EQ(emitter_.Value("ferrolt_checkpoint_flush_failures_total"), 1);
  const auto logs = Logs("checkpoint flush failed");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("context deadline exceeded"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find(R"("consecutive":1)"), std::string::npos) << logs[0];
  EXPECT_EQ(Describe(store_.Calls()),
            (std::vector<std::string>{"UpdateSnapshotRange users[0] (failed)",
                                      "UpdateSnapshotRange users[0]"}));
  ASSERT_TRUE(w->Stop(ctx_).has_value());
}

TEST(WriterConcurrencyTest, ManyRecordersWhileFlushesRun) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  constexpr int kRangesPerThread = 4;
  base::FakeClock clock;
  FakeRunWriter store;
  SnapshotProgress plan = Plan("users", {});
  // Makes 32 ranges, four per thread: thread t owns indexes 4t to 4t + 3. As no range is shared
  // between threads, the last record of each can be worked out below.
  for (int64_t i = 0; i < kThreads * kRangesPerThread; ++i) plan.Ranges.push_back(Range(i));
  State state = Loaded(Phase::Snapshotting, {plan});
  auto sink = std::make_shared<log::MemorySink>();
  auto w = New(store, 1s, log::Logger(sink, log::Level::Debug), nullptr, state, clock);

  std::atomic<bool> done{false};
  std::atomic<int64_t> seq{0};
  // Background flushes on a moving clock, explicit flushes beside them. The clock moves at
  // most a second per five real milliseconds: a clock that outran the threads would expire a
  // background flush's own 30s deadline while it waits for the lock or a CPU, and five such
  // failures in a row make the writer fatal, which is not what this test probes.
  std::jthread ticker([&] {
    while (!done.load()) {
      clock.Advance(1s);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::jthread flusher([&] {
    while (!done.load()) {
      // A failed ASSERT leaves only this lambda: the test goes on with the flusher stopped and is
      // reported as failed.
      ASSERT_TRUE(w->Flush(base::Background()).has_value());
      // An explicit flush that retook the lock at once could starve the background flush.
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    // The threads join when this vector goes out of scope, so the recording is over before done is
    // set.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 1; i <= kRounds; ++i) {
          // Each thread cycles through its own four ranges: thread 2 in round 5 writes 2 * 4 + 5 %
          // 4, which is index 9.
          const int64_t index = t * kRangesPerThread + i % kRangesPerThread;
          w->RecordRange("users", Range(index, RangeState::Inflight, i));
          // Adding 1 makes the sequences start at 1, since 0 would be ignored. Threads may record
          // their tokens out of order; the writer then drops the older one.
          const int64_t s = seq.fetch_add(1) + 1;
          w->RecordStreamToken(s, bson::Raw::FromString("tok" + std::to_string(s)));
          if (i % 50 == 0) {
            EXPECT_TRUE(w->Progress("users").has_value());
            EXPECT_FALSE(w->ResumeToken().empty());
            EXPECT_TRUE(w->Err().has_value());
          }
        }
      });
    }
  }
  done.store(true);
  ticker.join();
  flusher.join();
  // Both loops have ended by now, so this last flush picks up whatever they left dirty.
  ASSERT_TRUE(w->Stop(base::Background()).has_value());

  // The store ends with every range's last record and the newest token.
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRangesPerThread; ++r) {
      const int64_t index = t * kRangesPerThread + r;
      // Steps down from round 400 to the last round that touched this range: 400 for r = 0, 397
      // for 1, 398 for 2 and 399 for 3.
      int last = kRounds;
      while (last % kRangesPerThread != r) --last;
      const auto stored = store.StoredRange("users", index);
      ASSERT_TRUE(stored.has_value()) << index;
      EXPECT_EQ(stored->Copied, last) << index;
    }
  }
  // Eight threads of 400 rounds draw 3200 sequences, so the newest token is tok3200, whichever
  // thread recorded it.
  EXPECT_EQ(std::string(store.StoredStreamToken().AsStringView()),
            "tok" + std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace ferrolt::checkpoint
