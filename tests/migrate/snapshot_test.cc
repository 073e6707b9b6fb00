// The snapshot phase over the fakes: what arrives, what is recorded, how a
// resumed run goes on, and what happens to documents that cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "migrate/errors.h"
#include "tests/migrate/engine_fixture.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;
namespace ck = checkpoint;
using StoreOp = checkpoint::StoreOp;

class SnapshotTest : public EngineFixture {
 public:
  // Three collections: plain integer _ids, none at all, and every kind of
  // _id side by side (numbers, strings, ObjectIds, a boolean and a null).
  void SeedThree() {
    Seed("ints", IntDocs(0, 137));
    src->AddCollection("empty");
    std::vector<bson::Raw> mixed = IntDocs(0, 20);
    for (int i = 0; i < 20; ++i) {
      mixed.push_back(JSONDoc(fmt::format(R"({{"_id": "s{:02}", "v": {{"nested": [1, 2]}}}})", i)));
      mixed.push_back(JSONDoc(
          fmt::format(R"({{"_id": {{"$oid": "65a0000000000000000000{:02x}"}}, "v": {}}})", i, i)));
    }
    mixed.push_back(JSONDoc(R"({"_id": 2.5, "v": "double"})"));
    mixed.push_back(JSONDoc(R"({"_id": true, "v": "bool"})"));
    mixed.push_back(JSONDoc(R"({"_id": null, "v": "null"})"));
    Seed("mixed", std::move(mixed));
    src->AddIndex("ints", JSONDoc(R"({"key": {"n": 1}, "name": "n_1", "unique": true})"));
    src->AddIndex("mixed", JSONDoc(R"({"key": {"v": 1, "_id": -1}, "name": "v_1__id_-1"})"));
  }

  int64_t StoredCopied(std::string_view collection) {
    const auto state = Stored();
    const auto it = state.Snapshot.find(collection);
    return it == state.Snapshot.end() ? -1 : it->second.Copied();
  }
};

TEST_F(SnapshotTest, CopiesEveryCollectionUnderEveryStrategy) {
  struct Case {
    std::string strategy;
    int64_t workers;
  };
  for (const Case& c : std::vector<Case>{{"single", 1}, {"sampled", 4}, {"ranged", 3}}) {
    SCOPED_TRACE(c.strategy);
    src = std::make_shared<FakeSource>();
    dst = std::make_shared<FakeDestination>();
    store = std::make_shared<checkpoint::MemoryStore>();
    metrics = std::make_shared<MemoryEmitter>();
    sink = std::make_shared<log::MemorySink>();
    SeedThree();
    cfg.Snapshot.PartitionStrategy = c.strategy;
    cfg.Snapshot.WorkersPerCollection = c.workers;

    const auto st = Run(PhaseSnapshot());
    ASSERT_TRUE(st) << st.error().Text();
    for (const char* coll : {"ints", "empty", "mixed"}) ExpectCopied(coll);

    const ck::State state = Stored();
    EXPECT_EQ(state.Phase, ck::Phase::Streaming);
    EXPECT_FALSE(state.T0Token.empty());
    for (const auto& [name, progress] : state.Snapshot) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(progress.AllDone());
      EXPECT_FALSE(progress.CompletedAt.IsZero());
    }
    EXPECT_EQ(state.Snapshot.at("empty").Strategy, "single");
    // Bounds cannot span several _id kinds: the mixed collection is one range.
    EXPECT_EQ(state.Snapshot.at("mixed").Strategy, "single");
    EXPECT_EQ(state.Snapshot.at("mixed").Ranges.size(), 1U);
    EXPECT_EQ(state.Snapshot.at("ints").Strategy, c.strategy);
    EXPECT_EQ(StoredCopied("ints"), 137);

    EXPECT_EQ(metrics->CounterValue("ferrolt_snapshot_docs_total", {{"collection", "ints"}}), 137);
    EXPECT_EQ(metrics->CounterValue("ferrolt_snapshot_docs_total", {{"collection", "mixed"}}), 63);
    EXPECT_EQ(metrics->GaugeValue("ferrolt_snapshot_progress_ratio", {{"collection", "ints"}}),
              1.0);
    // Indexes follow the data, without the default _id index; a unique one
    // is built without its option until the cut-over, which the deferral
    // record tells what to restore.
    const auto ints_indexes = dst->Indexes(kDestDB, "ints");
    ASSERT_EQ(ints_indexes.size(), 1U);
    EXPECT_EQ(ints_indexes[0].ToVector(),
              JSONDoc(R"({"key": {"n": 1}, "name": "n_1"})").ToVector());
    const auto deferred = store->ListDeferredIndexes(base::Background(), kRun);
    ASSERT_TRUE(deferred && deferred->size() == 1U);
    EXPECT_EQ(deferred->front().Collection, "ints");
    EXPECT_EQ(deferred->front().Name, "n_1");
    EXPECT_FALSE(deferred->front().Enforced);
    EXPECT_EQ(deferred->front().Definition.ToVector(),
              JSONDoc(R"({"key": {"n": 1}, "name": "n_1", "unique": true})").ToVector());
    EXPECT_EQ(dst->Indexes(kDestDB, "mixed").size(), 1U);
    EXPECT_TRUE(dst->Indexes(kDestDB, "empty").empty());
    EXPECT_EQ(Logged("snapshot complete; transitioning to streaming").size(), 1U);
  }
}

TEST_F(SnapshotTest, RangeSamplesPastAnIntAreClampedNotWrapped) {
  Seed("c", IntDocs(0, 40));
  cfg.Snapshot.PartitionStrategy = "sampled";
  cfg.Snapshot.RangeSamples = (int64_t{1} << 32) + 256;  // wrapped, it would be 256
  const auto st = Run(PhaseSnapshot());
  ASSERT_TRUE(st) << st.error().Text();
  ExpectCopied("c");
  const auto samples = src->Calls(SourceOp::SampleIDBoundaries);
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples[0].n, std::numeric_limits<int>::max());
}

TEST_F(SnapshotTest, ResumeCopiesOnlyWhatIsNotDoneAndCountsDuplicates) {
  cfg.Snapshot.PartitionStrategy = "ranged";
  cfg.Snapshot.RangeSamples = 4;
  cfg.Snapshot.WorkersPerCollection = 1;  // ranges in index order
  Seed("c", IntDocs(0, 100));
  // ranged over 0..99 with 4 partitions: MinKey..0, 0..25, 25..50, 50..75, 75..99, 99..MaxKey.
  // The read from 50 fails after 12 documents, so 10 of them (one batch) are in.
  src->FailRead(ReadFailure{"c", mongoid::MongoID(int32_t{50}), 12, base::Error("cursor died"), 1});

  const auto first = Run(PhaseSnapshot());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "snapshot collection c: read range: cursor died");
  ck::State state = Stored();
  EXPECT_EQ(state.Phase, ck::Phase::Snapshotting);
  const auto& ranges = state.Snapshot.at("c").Ranges;
  ASSERT_EQ(ranges.size(), 6U);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ranges[i].State, ck::RangeState::Done) << i;
  EXPECT_EQ(ranges[3].State, ck::RangeState::Failed);
  EXPECT_EQ(ranges[3].Copied, 10);
  EXPECT_EQ(ranges[4].State, ck::RangeState::Pending);
  EXPECT_EQ(dst->Count(kDestDB, "c"), 60U);
  ASSERT_EQ(Logged("range copy failed").size(), 1U);
  EXPECT_EQ(Logged("range copy failed")[0]["range"], 3);

  const size_t reads_before = src->Calls(SourceOp::ReadRange).size();
  metrics = std::make_shared<MemoryEmitter>();
  const auto second = Run(PhaseSnapshot());
  ASSERT_TRUE(second) << second.error().Text();
  ExpectCopied("c");
  const auto resumed = Logged("resuming collection snapshot");
  ASSERT_EQ(resumed.size(), 1U);
  EXPECT_EQ(resumed[0]["ranges"], 6);
  EXPECT_EQ(resumed[0]["strategy"], "ranged");
  // Only ranges 3, 4 and 5 were read again; the plan was not made again.
  const auto reads = src->Calls(SourceOp::ReadRange);
  ASSERT_EQ(reads.size() - reads_before, 3U);
  EXPECT_TRUE(reads[reads_before].lower.Equal(mongoid::MongoID(int32_t{50})));
  EXPECT_EQ(store->Calls(StoreOp::PlanSnapshot).size(), 1U);
  // Range 3's first ten documents came back as duplicates and count as copied.
  EXPECT_EQ(metrics->CounterValue("ferrolt_snapshot_duplicates_total", {{"collection", "c"}}), 10);
  EXPECT_EQ(metrics->CounterValue("ferrolt_snapshot_docs_total", {{"collection", "c"}}), 50);
  EXPECT_EQ(Stored().Snapshot.at("c").Ranges[3].Attempts, 2);
  EXPECT_EQ(Stored().Phase, ck::Phase::Streaming);
}

TEST_F(SnapshotTest, CompleteCollectionIsPassedThroughOnResume) {
  cfg.Snapshot.PartitionStrategy = "single";
  // One worker copies the collections in order, so a is complete before b
  // fails; with more, b's failure may stop a's copy first.
  cfg.Snapshot.WorkersPerCollection = 1;
  Seed("a", IntDocs(0, 5));
  Seed("b", IntDocs(0, 5));
  src->FailRead(ReadFailure{"b", mongoid::MongoID::Min(), 0, base::Error("gone"), 1});
  ASSERT_FALSE(Run(PhaseSnapshot()));
  const base::Time completed = Stored().Snapshot.at("a").CompletedAt;
  ASSERT_FALSE(completed.IsZero());

  const size_t reads_before = src->Calls(SourceOp::ReadRange).size();
  ASSERT_TRUE(Run(PhaseSnapshot()));
  const auto reads = src->Calls(SourceOp::ReadRange);
  ASSERT_EQ(reads.size() - reads_before, 1U);
  EXPECT_EQ(reads.back().collection, "b");
  EXPECT_EQ(Stored().Snapshot.at("a").CompletedAt, completed);
}

TEST_F(SnapshotTest, DocumentsThatCannotBeWrittenAreDeadLetteredAndTheRestArrives) {
  cfg.Snapshot.PartitionStrategy = "single";
  Seed("c", IntDocs(0, 30));
  const auto key = [](int i) { return KeyOf(IntDocs(i, i + 1)[0]); };
  // 3 fails for good in the bulk call; 4 twice (the bulk call and the first
  // retry), then goes in; 5 is retried once, then refused for good.
  dst->FailKey(KeyFailure{key(3), base::Error("too large"), false});
  dst->FailKey(KeyFailure{key(4), base::Error("not primary"), true, 2});
  dst->FailKey(KeyFailure{key(5), base::Error("not primary"), true, 1});
  dst->FailKey(KeyFailure{key(5), base::Error("bad value"), false, 1});
  // The second batch's bulk call fails as a whole: each of its documents is
  // retried alone.
  dst->SetRule([&](const DestinationCall& c) -> base::Status {
    if (c.op == DestinationOp::BulkInsert && c.docs.size() == 10 && c.docs[0].Key == key(10)) {
      return base::Error("connection reset");
    }
    return base::OkStatus();
  });

  const auto st = Run(PhaseSnapshot());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(dst->Count(kDestDB, "c"), 28U);
  EXPECT_TRUE(dst->Stored(kDestDB, "c", key(4)).has_value());

  const auto entries = dlq->Entries(kRun);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].Key, key(3).String());
  EXPECT_EQ(entries[0].Error, "too large");
  EXPECT_EQ(entries[0].Attempts, 1);
  EXPECT_EQ(entries[0].Phase, ck::Phase::Snapshotting);
  EXPECT_EQ(entries[0].Collection, "c");
  EXPECT_TRUE(entries[0].BSON.empty());
  EXPECT_EQ(entries[1].Key, key(5).String());
  EXPECT_EQ(entries[1].Error, "bad value");
  EXPECT_EQ(entries[1].Attempts, 1);

  EXPECT_EQ(
      metrics->CounterValue("ferrolt_dlq_total", {{"phase", "snapshotting"}, {"collection", "c"}}),
      2);
  EXPECT_EQ(metrics->CounterValue("ferrolt_snapshot_bulk_failures_total", {{"collection", "c"}}),
            1);
  // 4: two attempts alone; 5: one, refused for good; the second batch's ten:
  // one each.
  EXPECT_EQ(metrics->CounterValue("ferrolt_snapshot_retries_total", {{"collection", "c"}}), 13);
  EXPECT_EQ(metrics->CounterValue("ferrolt_snapshot_docs_total", {{"collection", "c"}}), 28);
  const auto failed_call =
      Logged("snapshot bulk insert call failed; falling back to per-item retry");
  ASSERT_EQ(failed_call.size(), 1U);
  EXPECT_EQ(failed_call[0]["count"], 10);
  const auto succeeded = Logged("retry succeeded");
  ASSERT_EQ(succeeded.size(), 1U);
  EXPECT_EQ(succeeded[0]["attempts"], 2);
  EXPECT_EQ(succeeded[0]["key"], key(4).String());
}

TEST_F(SnapshotTest, CollectionThatFailsToTransformCompletesWithOneDeadLetterEach) {
  cfg.Snapshot.PartitionStrategy = "single";
  Seed("bad", IntDocs(0, 4));
  Seed("good", IntDocs(0, 4));
  transformer->Fail([](const mongodb::Document& doc) -> std::optional<base::Error> {
    if (doc.Collection != "bad") return std::nullopt;
    return base::Errorf("{}: no mapping", mongodb::ErrTransformFailed);
  });
  ASSERT_TRUE(Run(PhaseSnapshot()));
  EXPECT_EQ(dst->Count(kDestDB, "bad"), 0U);
  ExpectCopied("good");
  const auto entries = dlq->Entries(kRun);
  ASSERT_EQ(entries.size(), 4U);
  const auto docs = src->Documents("bad");
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].BSON.ToVector(), docs[i].ToVector());
    EXPECT_EQ(entries[i].Attempts, 0);
    EXPECT_TRUE(entries[i].Key.empty());
    EXPECT_EQ(entries[i].Error, "document transformation failed: no mapping");
  }
  EXPECT_TRUE(Stored().Snapshot.at("bad").AllDone());
}

// Every dead letter is logged, so that an operator hears of it; a flood is
// cut to a readable number of records, and the file still holds them all.
TEST_F(SnapshotTest, DeadLettersAreLoggedAtAReadableRate) {
  cfg.Snapshot.PartitionStrategy = "single";
  Seed("bad", IntDocs(0, 30));
  transformer->Fail([](const mongodb::Document&) -> std::optional<base::Error> {
    return base::Errorf("{}: no mapping", mongodb::ErrTransformFailed);
  });
  ASSERT_TRUE(Run(PhaseSnapshot()));
  EXPECT_EQ(dlq->Entries(kRun).size(), 30U);
  const auto logged = Logged("dead letter recorded; the destination does not hold this change");
  ASSERT_EQ(logged.size(), 20U);
  EXPECT_EQ(logged[0]["level"], "WARN");
  EXPECT_EQ(logged[0]["collection"], "bad");
  EXPECT_EQ(logged[0]["phase"], "snapshotting");
  EXPECT_EQ(logged[0]["op"], "insert");
  EXPECT_EQ(logged[0]["err"], "document transformation failed: no mapping");
  EXPECT_EQ(logged[0]["id"], dlq->Entries(kRun)[0].ID);
  EXPECT_EQ(logged[0]["suppressed"], 0);
  EXPECT_EQ(metrics->CounterValue("ferrolt_dlq_total",
                                  {{"phase", "snapshotting"}, {"collection", "bad"}}),
            30);
}

TEST_F(SnapshotTest, TransformErrorThatIsNotPermanentFailsTheRange) {
  cfg.Snapshot.PartitionStrategy = "single";
  Seed("c", IntDocs(0, 4));
  transformer->Fail([](const mongodb::Document&) -> std::optional<base::Error> {
    return base::Error("out of memory");
  });
  const auto st = Run(PhaseSnapshot());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "snapshot collection c: transform: out of memory");
  EXPECT_EQ(Stored().Snapshot.at("c").Ranges[0].State, ck::RangeState::Failed);
  EXPECT_TRUE(dlq->Entries(kRun).empty());
}

TEST_F(SnapshotTest, FilterThatAdmitsNothingFailsAfterT0IsSaved) {
  Seed("c", IntDocs(0, 2));
  cfg.Source.Collections.Include = {"nowhere"};
  const auto st = Run(PhaseSnapshot());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no collections match the configured include/exclude filter");
  const ck::State state = Stored();
  EXPECT_EQ(state.Phase, ck::Phase::Snapshotting);
  EXPECT_FALSE(state.T0Token.empty());
  ASSERT_EQ(src->T0Tokens().size(), 1U);

  // A second run keeps the T0 it saved.
  ASSERT_FALSE(Run(PhaseSnapshot()));
  EXPECT_EQ(src->T0Tokens().size(), 1U);
}

TEST_F(SnapshotTest, WriteBatchSizeBelowOneMeansFiveHundred) {
  cfg.Snapshot.PartitionStrategy = "single";
  cfg.Snapshot.WriteBatchSize = 0;
  Seed("c", IntDocs(0, 1200));
  ASSERT_TRUE(Run(PhaseSnapshot()));
  std::vector<size_t> sizes;
  for (const auto& call : dst->Calls(DestinationOp::BulkInsert)) sizes.push_back(call.docs.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
}

TEST_F(SnapshotTest, CollectionsAreSplitOnlyWhenRangesAreWorthTheirCost) {
  cfg.Snapshot.RangeMinBatches = 2;  // a range holds at least 2 batches of 10
  Seed("small", IntDocs(0, 30));
  Seed("counted", IntDocs(0, 200));
  // Few documents, but 8 MiB each by the server's statistics: 2 to a batch.
  Seed("sized", IntDocs(0, 30));
  src->SetEstimatedSize("sized", 30 * (int64_t{8} << 20));
  src->AddCollection("empty");

  const auto st = Run(PhaseSnapshot());
  ASSERT_TRUE(st) << st.error().Text();
  const ck::State state = Stored();
  struct Want {
    const char* collection;
    const char* strategy;
    size_t ranges;
  };
  for (const Want& w : std::vector<Want>{{"small", "single", 1},
                                         {"counted", "sampled", 9},
                                         {"sized", "sampled", 7},
                                         {"empty", "single", 1}}) {
    SCOPED_TRACE(w.collection);
    ExpectCopied(w.collection);
    const ck::SnapshotProgress& p = state.Snapshot.at(w.collection);
    EXPECT_EQ(p.Strategy, w.strategy);
    EXPECT_EQ(p.RequestedStrategy, "sampled");
    EXPECT_EQ(p.Ranges.size(), w.ranges);
  }
  // The smallest collections are decided by their count alone.
  for (const auto& call : src->Calls(SourceOp::EstimateSize)) {
    EXPECT_NE(call.collection, "empty");
  }
  // A plan the collection's size made "single" is not the operator's
  // change of strategy.
  EXPECT_TRUE(Logged("snapshot partition strategy changed since this run was planned; the "
                     "persisted plan governs the resume and the new value is ignored until the run "
                     "is reset")
                  .empty());
}

// A collection not planned yet is first read in one call of at most one
// write batch (10 here); one that fits is copied before its plan is
// written, and the copy records the plan done, counted by what was read,
// with no estimate. A larger one goes the usual way: estimate, plan written
// first, range claimed, read again.
TEST_F(SnapshotTest, SmallCollectionsAreReadAtOnceAndTheirPlansRecordedDone) {
  cfg.Snapshot.RangeMinBatches = 2;
  Seed("small", IntDocs(0, 10));
  Seed("larger", IntDocs(0, 11));
  // Estimated small, and planned as one range: still read twice.
  Seed("grown", IntDocs(0, 12));
  src->SetEstimate("grown", 3);
  src->AddCollection("empty");
  ASSERT_TRUE(Run(PhaseSnapshot()));

  struct Want {
    const char* collection;
    std::vector<int> reads;  // the n of each ReadRange call: 10 for a read at once
    bool planned_first;
  };
  const ck::State state = Stored();
  for (const Want& w : std::vector<Want>{{"small", {10}, false},
                                         {"empty", {10}, false},
                                         {"larger", {10, 0}, true},
                                         {"grown", {10, 0}, true}}) {
    SCOPED_TRACE(w.collection);
    ExpectCopied(w.collection);
    std::vector<int> reads;
    for (const auto& call : src->Calls(SourceOp::ReadRange)) {
      if (call.collection == w.collection) reads.push_back(call.n);
    }
    EXPECT_EQ(reads, w.reads);
    const auto with_collection = [&](StoreOp op) {
      size_t n = 0;
      for (const auto& call : store->Calls(op)) n += call.collection == w.collection ? 1 : 0;
      return n;
    };
    EXPECT_EQ(with_collection(StoreOp::PlanSnapshot), w.planned_first ? 1U : 0U);
    EXPECT_EQ(with_collection(StoreOp::ClaimRange), w.planned_first ? 1U : 0U);
    const ck::SnapshotProgress& p = state.Snapshot.at(w.collection);
    EXPECT_EQ(p.Strategy, "single");
    ASSERT_EQ(p.Ranges.size(), 1U);
    EXPECT_EQ(p.Ranges[0].State, ck::RangeState::Done);
    EXPECT_EQ(p.Ranges[0].Attempts, 1);
    EXPECT_EQ(p.Ranges[0].Copied, static_cast<int64_t>(src->Documents(w.collection).size()));
    EXPECT_FALSE(p.StartedAt.IsZero());
    EXPECT_FALSE(p.CompletedAt.IsZero());
  }
  EXPECT_EQ(state.Snapshot.at("grown").TotalDocs, 3);
  EXPECT_EQ(state.Snapshot.at("small").TotalDocs, 10);
  std::set<std::string> estimated;
  for (const auto& call : src->Calls(SourceOp::EstimateCount)) estimated.insert(call.collection);
  EXPECT_EQ(estimated, (std::set<std::string>{"larger", "grown"}));
  EXPECT_EQ(Stored().Phase, ck::Phase::Streaming);
}

// The read at once is the range's first attempt: its failure is the range
// copy's, recorded against the plan written for it, and the resume reads
// the collection again.
TEST_F(SnapshotTest, AFailedReadAtOnceFailsTheRangeAndTheResumeCopiesIt) {
  cfg.Snapshot.RangeMinBatches = 2;
  Seed("c", IntDocs(0, 5));
  src->FailRead(ReadFailure{"c", mongoid::MongoID::Min(), 0, base::Error("cursor died"), 1});
  const auto first = Run(PhaseSnapshot());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "snapshot collection c: read range: cursor died");
  const ck::SnapshotProgress failed = Stored().Snapshot.at("c");
  ASSERT_EQ(failed.Ranges.size(), 1U);
  EXPECT_EQ(failed.Ranges[0].State, ck::RangeState::Failed);
  EXPECT_EQ(failed.Ranges[0].Attempts, 1);
  ASSERT_EQ(Logged("range copy failed").size(), 1U);

  ASSERT_TRUE(Run(PhaseSnapshot()));
  ExpectCopied("c");
  EXPECT_EQ(Stored().Snapshot.at("c").Ranges[0].Attempts, 2);
  EXPECT_EQ(src->Calls(SourceOp::ReadRange).size(), 2U);
}

// Collections not planned yet are read whole together: a worker takes an
// even share of what is left, at most sixteen, in one call (one alone is
// read as always). What one holds decides as before: the small ones are
// copied from that read, a larger one is estimated, planned and read again.
// A failed read together leaves each of its collections to be read on its
// own and halves later groups.
TEST_F(SnapshotTest, CollectionsNotPlannedYetAreReadTogether) {
  struct Case {
    std::string name;
    int64_t workers;
    bool fail_first;
    // Of the calls, largest first: each share follows from what is left
    // alone, whichever worker takes it, but two workers' calls may arrive
    // in either order.
    std::vector<size_t> together;
  };
  for (const Case& c : std::vector<Case>{
           // 41 collections: 16, then ceil(25 / 2) = 13, 6, 3, 2 and a last one alone.
           {"two workers", 2, false, {16, 13, 6, 3, 2}},
           {"the first read together fails", 1, true, {16, 8, 8, 8}},
       }) {
    SCOPED_TRACE(c.name);
    src = std::make_shared<FakeSource>();
    dst = std::make_shared<FakeDestination>();
    store = std::make_shared<checkpoint::MemoryStore>();
    cfg.Snapshot.WorkersPerCollection = c.workers;
    cfg.Snapshot.RangeMinBatches = 2;
    std::vector<std::string> names = {"larger"};
    Seed("larger", IntDocs(0, 11));  // one document more than a write batch (10)
    for (int i = 0; i < 40; ++i) {
      names.push_back(fmt::format("c{:02}", i));
      Seed(names.back(), IntDocs(0, i % 11));
    }
    std::atomic<bool> failed{false};
    src->SetRule([&](const SourceCall& call) -> base::Status {
      if (c.fail_first && call.op == SourceOp::ReadWholeCollections && !failed.exchange(true)) {
        return base::Error("Unrecognized pipeline stage name: '$unionWith'");
      }
      return base::OkStatus();
    });
    ASSERT_TRUE(Run(PhaseSnapshot()));

    std::vector<size_t> sizes;
    std::multiset<std::string> read_together;
    for (const auto& call : src->Calls(SourceOp::ReadWholeCollections)) {
      EXPECT_EQ(call.n, 10);
      sizes.push_back(call.collections.size());
      if (call.ok) read_together.insert(call.collections.begin(), call.collections.end());
    }
    std::ranges::sort(sizes, std::greater<>());
    EXPECT_EQ(sizes, c.together);
    std::multiset<std::string> read_alone;  // at once, on its own
    std::vector<std::string> read_ranges;   // as planned ranges
    for (const auto& call : src->Calls(SourceOp::ReadRange)) {
      if (call.n == 10) {
        read_alone.insert(call.collection);
      } else {
        read_ranges.push_back(call.collection);
      }
    }
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(read_together.count(name) + read_alone.count(name), 1U);
      ExpectCopied(name);
    }
    EXPECT_EQ(read_ranges, std::vector<std::string>{"larger"});
    std::set<std::string> estimated;
    for (const auto& call : src->Calls(SourceOp::EstimateCount)) estimated.insert(call.collection);
    EXPECT_EQ(estimated, std::set<std::string>{"larger"});
    EXPECT_EQ(store->Calls(StoreOp::PlanSnapshot).size(), 1U);
    EXPECT_EQ(Stored().Phase, ck::Phase::Streaming);
  }
}

// A failure planned for one collection fails the read together, and then
// strikes that collection's read on its own: its range fails as any read
// at once that fails, and the others are copied.
TEST_F(SnapshotTest, AReadFailureOfOneCollectionReadTogetherFailsOnlyItsRange) {
  cfg.Snapshot.WorkersPerCollection = 1;
  cfg.Snapshot.RangeMinBatches = 2;
  for (const char* name : {"a", "b", "c"}) Seed(name, IntDocs(0, 5));
  src->FailRead(ReadFailure{"b", mongoid::MongoID::Min(), 0, base::Error("cursor died"), 1});
  const auto first = Run(PhaseSnapshot());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "snapshot collection b: read range: cursor died");
  const auto together = src->Calls(SourceOp::ReadWholeCollections);
  ASSERT_EQ(together.size(), 1U);
  EXPECT_FALSE(together[0].ok);
  EXPECT_EQ(together[0].collections, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Stored().Snapshot.at("b").Ranges[0].State, ck::RangeState::Failed);

  ASSERT_TRUE(Run(PhaseSnapshot()));
  for (const char* name : {"a", "b", "c"}) ExpectCopied(name);
  EXPECT_EQ(Stored().Snapshot.at("b").Ranges[0].Attempts, 2);
}

// Things that happened, and waits for them with a bound, so that a copy
// that runs one collection after another fails instead of hanging.
class Happenings {
 public:
  void Note(const std::string& what) {
    {
      std::lock_guard lk(mu_);
      seen_.insert(what);
    }
    cv_.notify_all();
  }
  bool Await(const std::string& what) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return seen_.contains(what); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

TEST_F(SnapshotTest, CollectionsAreCopiedSideBySideAndIndexedAsTheyFinish) {
  cfg.Snapshot.WorkersPerCollection = 2;
  cfg.Snapshot.PartitionStrategy = "single";
  Seed("a", IntDocs(0, 5));
  Seed("b", IntDocs(0, 5));
  src->AddIndex("a", JSONDoc(R"({"key": {"n": 1}, "name": "n_1"})"));
  // a's insert waits for b's to begin (both collections are copied at
  // once); b's waits for a's indexes (built while b is still copied).
  Happenings seen;
  std::atomic<bool> timed_out{false};
  dst->SetHook([&](const DestinationCall& c) {
    if (c.op == DestinationOp::BuildIndexes) seen.Note("indexes " + c.collection);
    if (c.op != DestinationOp::BulkInsert || c.docs.empty()) return;
    const std::string& coll = c.docs.front().Collection;
    seen.Note("insert " + coll);
    const std::string awaited = coll == "a" ? "insert b" : "indexes a";
    if (!seen.Await(awaited)) timed_out = true;
  });
  const auto st = Run(PhaseSnapshot());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(timed_out) << "collections were copied one after another";
  ExpectCopied("a");
  ExpectCopied("b");
  EXPECT_EQ(dst->Indexes(kDestDB, "a").size(), 1U);
  EXPECT_EQ(Logged("collection snapshot complete").size(), 2U);
  EXPECT_EQ(Stored().Phase, ck::Phase::Streaming);
}

TEST_F(SnapshotTest, LargeDocumentsCutTheWriteBatchBySize) {
  cfg.Snapshot.PartitionStrategy = "single";
  cfg.Snapshot.WriteBatchSize = 500;
  const std::string mib(size_t{1} << 20, 'x');
  std::vector<bson::Raw> docs;
  for (int i = 0; i < 20; ++i) {
    docs.push_back(JSONDoc(fmt::format(R"({{"_id": {}, "v": "{}"}})", i, mib)));
  }
  Seed("big", std::move(docs));
  ASSERT_TRUE(Run(PhaseSnapshot()));
  ExpectCopied("big");
  std::vector<size_t> sizes;
  for (const auto& call : dst->Calls(DestinationOp::BulkInsert)) sizes.push_back(call.docs.size());
  // Sixteen documents of just over 1 MiB reach the 16 MiB a batch may hold.
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 4}));
}

TEST_F(SnapshotTest, PlanningFailureNamesTheCollection) {
  cfg.Snapshot.PartitionStrategy = "ranged";
  Seed("c", IntDocs(0, 10));
  src->SetRule([](const SourceCall& c) -> base::Status {
    if (c.op == SourceOp::PlanPartitions) return base::Error("min _id: timeout");
    return base::OkStatus();
  });
  const auto st = Run(PhaseSnapshot());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "snapshot collection c: plan ranges: plan partitions: min _id: timeout");
  EXPECT_EQ(Stored().Snapshot.count("c"), 0U);
}

}  // namespace
}  // namespace ferrolt::migrate
