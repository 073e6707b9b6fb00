// The stream phase over the fakes: routing, per-key order, collapsing, the
// watermark and what it lets the checkpoint record, and the endings that
// mark a run failed.
#include "migrate/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "migrate/errors.h"
#include "tests/migrate/engine_fixture.h"

namespace ferrolt::migrate {

struct engineAccess {
  static void SetStreamBytesInFlight(Engine& engine, size_t bytes) {
    engine.streamBytesInFlight_ = bytes;
  }
};

namespace {

using namespace std::chrono_literals;
namespace ck = checkpoint;
using mongodb::ChangeEvent;
using mongodb::ChangeEventType;

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

bson::Raw Token(int n) { return JSONDoc(fmt::format(R"({{"_data": "{:08d}"}})", n)); }

TEST(ShardForKey, IsFNV1aModuloN) {
  const std::string a = "a";
  const auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // FNV-1a 32: "" -> 0x811c9dc5, "a" -> 0xe40c292c.
  EXPECT_EQ(shardForKey({}, 0xffffffffU), 0x811c9dc5U % 0xffffffffU);
  EXPECT_EQ(shardForKey(bytes(a), 0xffffffffU), 0xe40c292cU);
  EXPECT_EQ(shardForKey(bytes(a), 7), 0xe40c292cU % 7);
  EXPECT_EQ(shardForKey(bytes(a), 1), 0U);
}

TEST(Watermark, AdvancesOverTheContiguousPrefixOnly) {
  watermark wm;
  EXPECT_EQ(wm.current().first, 0);
  EXPECT_TRUE(wm.current().second.empty());
  wm.markApplied(2, Token(2));
  wm.markApplied(3, Token(3));
  EXPECT_EQ(wm.current().first, 0);
  wm.markApplied(1, Token(1));
  EXPECT_EQ(wm.current().first, 3);
  EXPECT_EQ(wm.current().second.ToVector(), Token(3).ToVector());
  wm.markApplied(5, Token(5));
  wm.markApplied(2, Token(99));  // again: no effect
  EXPECT_EQ(wm.current().first, 3);
  wm.markApplied(4, Token(4));
  EXPECT_EQ(wm.current().first, 5);
  EXPECT_EQ(wm.current().second.ToVector(), Token(5).ToVector());
}

// What the stream's gauges read: changes received and not finished, the
// source time up to which everything is applied, and the time of the oldest
// change still missing on the destination.
TEST(Watermark, TellsWhatIsPendingAndUpToWhenEverythingIsApplied) {
  watermark wm;
  const base::Time t0 = base::Time::Unix(5000);
  const auto at = [&](int s) { return t0.Add(std::chrono::seconds(s)); };
  EXPECT_EQ(wm.Progress().pending, 0);
  EXPECT_TRUE(wm.Progress().applied.IsZero());
  for (int s = 1; s <= 4; ++s) wm.received(s, s == 3 ? base::Time() : at(s));
  wm.markApplied(2, Token(2));  // out of order: 1 still missing
  watermark::progress p = wm.Progress();
  EXPECT_EQ(p.pending, 3);
  EXPECT_TRUE(p.applied.IsZero());
  EXPECT_EQ(p.oldestPending, at(1));
  wm.markApplied(1, Token(1));
  wm.markApplied(3, Token(3));  // a change without a time (a token-only event)
  p = wm.Progress();
  EXPECT_EQ(p.pending, 1);
  EXPECT_EQ(p.applied, at(2)) << "the newest applied change that has a time";
  EXPECT_EQ(p.oldestPending, at(4));
  wm.markApplied(4, Token(4));
  p = wm.Progress();
  EXPECT_EQ(p.pending, 0);
  EXPECT_EQ(p.applied, at(4));
  EXPECT_TRUE(p.oldestPending.IsZero());
}

class StreamTest : public EngineFixture {
 public:
  StreamTest() {
    cfg.Stream.Writers = 4;
    cfg.Stream.BatchSize = 50;
    cfg.Stream.BatchMaxAge = 10ms;
    cfg.Checkpoint.FlushInterval = 20ms;
    const auto ctx = base::Background();
    EXPECT_TRUE(store->CreateRun(ctx, kRun, "v1", "fake-cluster").has_value());
    EXPECT_TRUE(store->SetT0Token(ctx, kRun, Token(0)).has_value());
    EXPECT_TRUE(store->SetPhase(ctx, kRun, ck::Phase::Streaming).has_value());
  }
  ~StreamTest() override { Stop(); }

  // The next change, numbered from 1: its token is Token(n).
  ChangeEvent Change(ChangeEventType type, std::string_view coll, const bson::Raw& doc) {
    ChangeEvent e;
    e.Type = type;
    e.Collection = std::string(coll);
    e.DocumentKey = JSONDoc(R"({})");
    if (!doc.empty()) {
      const mongoid::DocID key = KeyOf(doc);
      e.DocumentKey = bson::Raw::Copy(key.Span());
      if (type != mongodb::EventDelete) e.FullDoc = doc;
    }
    e.ResumeToken = Token(++fed_);
    e.WallTime = base::RealClock().Now();
    return e;
  }
  void Feed(ChangeEventType type, std::string_view coll, const bson::Raw& doc) {
    src->FeedStream(mongodb::StreamItem::Of(Change(type, coll, doc)));
  }
  void FeedEnd() { src->EndStream(); }

  void Start() {
    run_ = base::WithCancel(base::Background());
    running_ = std::thread([this] {
      auto engine = NewEngine();
      if (stream_bytes_in_flight_ > 0) {
        engineAccess::SetStreamBytesInFlight(*engine, stream_bytes_in_flight_);
      }
      result_ = engine->RunPhase(run_.ctx, PhaseStream(), std::string(kRun));
    });
  }
  // Interrupts the run and waits for it; Result() then holds its end.
  void Stop() {
    run_.cancel();
    if (running_.joinable()) running_.join();
  }
  const base::Status& Result() const { return result_; }
  // Waits for the run to end by itself.
  base::Status Join() {
    if (running_.joinable()) running_.join();
    return result_;
  }
  bson::Raw StoredToken() { return Stored().StreamToken; }

  static bson::Raw Doc(int id, int v) {
    return JSONDoc(fmt::format(R"({{"_id": {{"$numberInt": "{}"}}, "v": {}}})", id, v));
  }

  int fed_ = 0;
  size_t stream_bytes_in_flight_ = 0;  // 0: the engine's own

 private:
  base::CancelableContext run_ = base::WithCancel(base::Background());
  std::thread running_;
  base::Status result_;
};

TEST_F(StreamTest, EveryKeyEndsWithItsLastImageUnderManyWriters) {
  cfg.Stream.BatchSize = 37;  // many batches, handed off by size and by tick
  Start();
  for (int round = 0; round < 60; ++round) {
    for (int id = 0; id < 40; ++id) {
      Feed(round == 0 ? mongodb::EventInsert : mongodb::EventUpdate, "c", Doc(id, round));
    }
  }
  // Every 5th key is deleted, then one of them inserted again.
  for (int id = 0; id < 40; id += 5) Feed(mongodb::EventDelete, "c", Doc(id, 0));
  Feed(mongodb::EventInsert, "c", Doc(10, 1000));
  const int last = fed_;
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(last).ToVector(); }));
  Stop();
  ASSERT_FALSE(Result());
  EXPECT_TRUE(base::Is(Result().error(), base::ErrCanceled)) << Result().error().Text();

  EXPECT_EQ(dst->Count(kDestDB, "c"), 33U);
  for (int id = 0; id < 40; ++id) {
    SCOPED_TRACE(id);
    const auto stored = dst->Stored(kDestDB, "c", KeyOf(Doc(id, 0)));
    if (id == 10) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->ToVector(), Doc(10, 1000).ToVector());
    } else if (id % 5 == 0) {
      EXPECT_FALSE(stored);
    } else {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->ToVector(), Doc(id, 59).ToVector());
    }
  }
  EXPECT_EQ(metrics->CounterValue("ferrolt_stream_events_total", {{"type", "insert"}}), 41);
  EXPECT_EQ(metrics->CounterValue("ferrolt_stream_events_total", {{"type", "update"}}), 59 * 40);
  EXPECT_EQ(metrics->CounterValue("ferrolt_stream_events_total", {{"type", "delete"}}), 8);
}

TEST_F(StreamTest, RepeatedImagesCollapseAndInsertDeleteInsertKeepsTheDocument) {
  cfg.Stream.Writers = 1;
  cfg.Stream.BatchMaxAge = 1h;  // one batch, handed off by size
  cfg.Stream.BatchSize = 13;
  for (int v = 0; v < 10; ++v) Feed(mongodb::EventUpdate, "c", Doc(1, v));
  Feed(mongodb::EventInsert, "c", Doc(2, 0));
  Feed(mongodb::EventDelete, "c", Doc(2, 0));
  Feed(mongodb::EventInsert, "c", Doc(2, 1));
  Start();
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(13).ToVector(); }));
  Stop();
  // Three runs: the upserts of 1 (ten images, one document) and 2, the
  // delete of 2, the upsert of 2 again.
  const auto upserts = dst->Calls(DestinationOp::BulkUpsert);
  ASSERT_EQ(upserts.size(), 2U);
  ASSERT_EQ(upserts[0].docs.size(), 2U);
  EXPECT_EQ(upserts[0].docs[0].BSON.ToVector(), Doc(1, 9).ToVector());
  EXPECT_EQ(dst->Calls(DestinationOp::BulkDelete).size(), 1U);
  EXPECT_EQ(dst->Stored(kDestDB, "c", KeyOf(Doc(2, 0)))->ToVector(), Doc(2, 1).ToVector());
}

// How one batch is cut into bulk calls: only where a document would get
// changes of both kinds; every other piece goes as one delete call and then
// one upsert call, whatever the interleaving of its kinds (deletes first, so
// a value a delete frees is free when an upsert takes it).
struct PieceCase {
  std::string name;
  std::vector<int> existing;                                   // _ids stored before the run
  std::vector<std::tuple<ChangeEventType, int, int>> changes;  // kind, _id, v
  std::vector<std::string> calls;  // in call order: "upsert" or "delete", then the _ids
  std::map<int, int> present;      // _id -> v at the end; every other _id is absent
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class StreamPieceTest : public StreamTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(StreamPieceTest, CutsTheBatchOnlyWhereOneDocumentGetsBothKinds) {
  const PieceCase& c = GetParam();
  cfg.Stream.Writers = 1;
  cfg.Stream.BatchMaxAge = 1h;  // one batch, handed off by size
  cfg.Stream.BatchSize = static_cast<int64_t>(c.changes.size());
  for (int id : c.existing) dst->Put(DestDoc(kDestDB, "c", Doc(id, -1)));
  for (const auto& [kind, id, v] : c.changes) Feed(kind, "c", Doc(id, v));
  Start();
  const int last = fed_;
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(last).ToVector(); }));
  Stop();

  std::map<std::string, int> ids;  // key text -> _id
  for (const auto& [kind, id, v] : c.changes) ids[KeyOf(Doc(id, 0)).String()] = id;
  std::vector<std::string> calls;
  for (const DestinationCall& call : dst->Calls()) {
    std::string text = call.op == DestinationOp::BulkUpsert ? "upsert" : "delete";
    for (const mongoid::DocID& key : call.keys)
      text.append(" ").append(std::to_string(ids[key.String()]));
    calls.push_back(text);
  }
  EXPECT_EQ(calls, c.calls);
  for (const auto& [kind, id, v] : c.changes) {
    SCOPED_TRACE(id);
    const auto stored = dst->Stored(kDestDB, "c", KeyOf(Doc(id, 0)));
    const auto want = c.present.find(id);
    if (want == c.present.end()) {
      EXPECT_FALSE(stored);
    } else {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->ToVector(), Doc(id, want->second).ToVector());
    }
  }
}

constexpr ChangeEventType kIns = mongodb::EventInsert;
constexpr ChangeEventType kUpd = mongodb::EventUpdate;
constexpr ChangeEventType kDel = mongodb::EventDelete;

INSTANTIATE_TEST_SUITE_P(
    Pieces, StreamPieceTest,
    ::testing::Values(
        PieceCase{
            "InterleavedKindsOverDistinctDocumentsGoAsTwoCalls",
            {2, 4},
            {{kIns, 1, 0}, {kDel, 2, 0}, {kIns, 3, 0}, {kDel, 4, 0}, {kUpd, 1, 1}, {kIns, 5, 0}},
            {"delete 2 4", "upsert 1 3 5"},
            {{1, 1}, {3, 0}, {5, 0}}},
        PieceCase{"ADocumentGettingBothKindsCutsTheBatchThere",
                  {2},
                  {{kIns, 1, 0}, {kDel, 2, 0}, {kDel, 1, 0}, {kIns, 2, 1}},
                  {"delete 2", "upsert 1", "delete 1", "upsert 2"},
                  {{2, 1}}},
        PieceCase{"InsertDeleteInsertOfOneDocumentGoInOrder",
                  {},
                  {{kIns, 1, 0}, {kDel, 1, 0}, {kIns, 1, 1}},
                  {"upsert 1", "delete 1", "upsert 1"},
                  {{1, 1}}}),
    [](const ::testing::TestParamInfo<PieceCase>& p) { return p.param.name; });

TEST_F(StreamTest, AStuckChangeHoldsTheTokenBackUntilItLands) {
  std::atomic<bool> stuck{true};
  const mongoid::DocID blocked = KeyOf(Doc(7, 0));
  dst->SetRule([&](const DestinationCall& c) -> base::Status {
    if (c.op != DestinationOp::BulkUpsert || !stuck) return base::OkStatus();
    for (const auto& d : c.docs) {
      if (d.Key == blocked) return base::Error("write conflict");
    }
    return base::OkStatus();
  });
  // All hundred changes wait for the first tick, then go out as one batch
  // per writer: the stuck writer's queue never fills and holds no one up.
  cfg.Stream.BatchMaxAge = 200ms;
  for (int id = 0; id < 100; ++id) Feed(mongodb::EventInsert, "c", Doc(id, 0));
  Start();
  // The other writers finish every change of theirs, later ones included.
  const uint32_t stuck_writer = shardForKey(blocked.Span(), 4);
  std::vector<int> others;
  for (int id = 0; id < 100; ++id) {
    if (shardForKey(KeyOf(Doc(id, 0)).Span(), 4) != stuck_writer) others.push_back(id);
  }
  ASSERT_GT(others.back(), 7);
  ASSERT_TRUE(Eventually([&] {
    for (int id : others) {
      if (!dst->Stored(kDestDB, "c", KeyOf(Doc(id, 0)))) return false;
    }
    return true;
  }));
  std::this_thread::sleep_for(100ms);  // a few flushes
  // Change 8 is _id 7: nothing past change 7 may be recorded.
  const auto recorded = StoredToken().ToVector();
  bool at_or_before_7 = false;
  for (int n = 0; n <= 7; ++n) at_or_before_7 = at_or_before_7 || recorded == Token(n).ToVector();
  EXPECT_TRUE(at_or_before_7);
  stuck = false;
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(100).ToVector(); }));
  Stop();
  EXPECT_EQ(dst->Count(kDestDB, "c"), 100U);
  EXPECT_GE(metrics->CounterValue("ferrolt_stream_bulk_failures_total"), 1);
  EXPECT_GE(metrics->CounterValue("ferrolt_stream_retries_total", {{"op", "upsert"}}), 2);
}

// Large documents: a writer's batch also ends at 16 MiB, and the documents
// between the batcher and their writes stay within the byte budget however
// many writers and queued batches there are, so a destination that holds
// the writes up holds the stream back instead of filling every queue.
TEST_F(StreamTest, LargeDocumentsAreBatchedAndHeldBackByBytes) {
  const std::string mib(size_t{1} << 20, 'x');
  const auto big = [&](int id) {
    return JSONDoc(fmt::format(R"({{"_id": {{"$numberInt": "{}"}}, "pad": "{}"}})", id, mib));
  };
  cfg.Stream.BatchMaxAge = 200ms;
  cfg.Stream.Writers = 16;
  stream_bytes_in_flight_ = size_t{4} << 20;
  dst->Hold();
  for (int id = 0; id < 40; ++id) Feed(mongodb::EventInsert, "c", big(id));
  Start();
  // Four documents of just over 1 MiB each are all the budget holds: three
  // received and one that waits for room.
  ASSERT_TRUE(Eventually([&] {
    return metrics->GaugeValue("ferrolt_stream_pending_changes", {{"run_id", std::string(kRun)}}) ==
           4;
  }));
  std::this_thread::sleep_for(300ms);  // the gauge ticks every 250 ms
  EXPECT_EQ(metrics->GaugeValue("ferrolt_stream_pending_changes", {{"run_id", std::string(kRun)}}),
            4);
  EXPECT_TRUE(dst->Calls(DestinationOp::BulkUpsert).empty());
  dst->Release();
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(40).ToVector(); }));
  Stop();
  EXPECT_EQ(dst->Count(kDestDB, "c"), 40U);
}

TEST_F(StreamTest, AWritersBatchEndsAtSixteenMiB) {
  const std::string mib(size_t{1} << 20, 'x');
  // Batches end by their count, their bytes or a tick that does not come.
  cfg.Stream.BatchMaxAge = 60s;
  cfg.Stream.Writers = 1;
  cfg.Stream.BatchSize = 200;
  for (int id = 0; id < 36; ++id) {
    Feed(mongodb::EventInsert, "c",
         JSONDoc(fmt::format(R"({{"_id": {{"$numberInt": "{}"}}, "pad": "{}"}})", id, mib)));
  }
  Feed(mongodb::EventUnknown, "", bson::Raw());  // a position: moves the token, writes nothing
  Start();
  // Two batches cut by bytes; the last four wait for a tick.
  ASSERT_TRUE(Eventually([&] { return dst->Count(kDestDB, "c") == 32U; }));
  std::vector<size_t> sizes;
  for (const auto& call : dst->Calls(DestinationOp::BulkUpsert)) sizes.push_back(call.docs.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 16}));
  Stop();
}

// A rename takes effect after every change before it, however long the
// destination holds one up: the upsert into the collection lands first and
// moves with it. (The wait once gave up after its first 10 ms poll, and a
// held insert then recreated the old collection after the rename.)
TEST_F(StreamTest, ARenameWaitsForEveryChangeBeforeIt) {
  std::atomic<bool> held{true};
  dst->SetRule([&](const DestinationCall& c) -> base::Status {
    if (c.op == DestinationOp::BulkUpsert && held) return base::Error("write conflict");
    return base::OkStatus();
  });
  Feed(mongodb::EventInsert, "tmp", Doc(1, 0));
  ChangeEvent rename = Change(mongodb::EventRename, "tmp", bson::Raw());
  rename.ToDatabase = cfg.Source.Database;
  rename.ToCollection = "stats";
  src->FeedStream(mongodb::StreamItem::Of(std::move(rename)));
  Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(dst->Calls(DestinationOp::RenameCollection).empty());
  held = false;
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(2).ToVector(); }));
  Stop();
  EXPECT_EQ(dst->Calls(DestinationOp::RenameCollection).size(), 1U);
  EXPECT_TRUE(dst->Stored(kDestDB, "stats", KeyOf(Doc(1, 0))).has_value());
  EXPECT_EQ(dst->Count(kDestDB, "tmp"), 0U);
}

TEST_F(StreamTest, SkippedChangesMoveThePositionWithoutWrites) {
  cfg.Source.Collections.Exclude = {"skip"};
  Feed(mongodb::EventUnknown, "", bson::Raw());  // a quiet source's new position
  Feed(mongodb::EventInsert, "skip", Doc(1, 0));
  Feed(mongodb::EventUnknown, "c", bson::Raw());  // e.g. a drop
  Start();
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(3).ToVector(); }));
  Stop();
  EXPECT_TRUE(dst->Calls().empty());
}

TEST_F(StreamTest, PermanentFailuresAreDeadLetteredAndPassed) {
  cfg.Stream.Writers = 1;
  dst->FailKey(
      KeyFailure{KeyOf(Doc(1, 0)), base::Error("too large"), false, -1, DestinationOp::BulkUpsert});
  dst->FailKey(
      KeyFailure{KeyOf(Doc(2, 0)), base::Error("bad value"), false, -1, DestinationOp::BulkDelete});
  Feed(mongodb::EventInsert, "c", Doc(1, 0));
  Feed(mongodb::EventDelete, "c", Doc(2, 0));
  Feed(mongodb::EventInsert, "c", Doc(3, 0));
  Start();
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(3).ToVector(); }));
  Stop();
  // The batch's deletes go before its upserts (they touch other documents).
  const auto entries = dlq->Entries(kRun);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].Key, KeyOf(Doc(2, 0)).String());
  EXPECT_EQ(entries[0].Error, "bad value");
  EXPECT_EQ(entries[1].Key, KeyOf(Doc(1, 0)).String());
  EXPECT_EQ(entries[1].Phase, ck::Phase::Streaming);
  EXPECT_EQ(entries[1].Attempts, 1);
  EXPECT_EQ(entries[1].Error, "too large");
  EXPECT_EQ(metrics->CounterValue("ferrolt_dlq_total", {{"phase", "streaming"}, {"op", "upsert"}}),
            1);
  EXPECT_EQ(metrics->CounterValue("ferrolt_dlq_total", {{"phase", "streaming"}, {"op", "delete"}}),
            1);
  EXPECT_TRUE(dst->Stored(kDestDB, "c", KeyOf(Doc(3, 0))).has_value());
}

TEST_F(StreamTest, InvalidatedOrLostStreamMarksTheRunFailed) {
  struct Case {
    const char* name;
    std::function<void(StreamTest&)> feed;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"invalidate", [](StreamTest& t) { t.Feed(mongodb::EventInvalidate, "", bson::Raw()); },
       mongodb::ErrSourceInvalidated},
      {"lost position",
       [](StreamTest& t) {
         t.src->FeedStream(mongodb::StreamItem::Failure(
             base::Errorf("{}: (ChangeStreamHistoryLost) gone", mongodb::ErrResumeTokenLost)));
       },
       mongodb::ErrResumeTokenLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src = std::make_shared<FakeSource>();
    Feed(mongodb::EventInsert, "c", Doc(1, 0));
    c.feed(*this);
    Start();
    const auto st = Join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), c.want)) << st.error().Text();
    const ck::State state = Stored();
    EXPECT_EQ(state.Phase, ck::Phase::Failed);
    EXPECT_EQ(state.FailureReason, st.error().Text());
    EXPECT_EQ(Logged("run marked failed").size(), 1U);
    // Gated from now on.
    const auto again = Run(PhaseStream());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "run r1 is in failed state; use `ferrolt reset` to clear");

    sink = std::make_shared<log::MemorySink>();
    store = std::make_shared<checkpoint::MemoryStore>();
    const auto ctx = base::Background();
    ASSERT_TRUE(store->CreateRun(ctx, kRun, "v1", "fake-cluster").has_value());
    ASSERT_TRUE(store->SetT0Token(ctx, kRun, Token(0)).has_value());
    ASSERT_TRUE(store->SetPhase(ctx, kRun, ck::Phase::Streaming).has_value());
  }
}

TEST_F(StreamTest, ChangeThatCannotBeMappedIsDeadLetteredWithItsEvent) {
  cfg.Stream.Writers = 1;
  Feed(mongodb::EventInsert, "c", Doc(1, 0));
  // An event whose key holds no _id cannot be mapped.
  ChangeEvent bad = Change(mongodb::EventInsert, "c", Doc(2, 0));
  bad.DocumentKey = JSONDoc(R"({"x": 1})");
  src->FeedStream(mongodb::StreamItem::Of(bad));
  Feed(mongodb::EventInsert, "c", Doc(3, 0));
  Start();
  ASSERT_TRUE(Eventually([&] { return StoredToken().ToVector() == Token(3).ToVector(); }));
  Stop();
  const auto entries = dlq->Entries(kRun);
  ASSERT_EQ(entries.size(), 1U);
  ASSERT_TRUE(entries[0].Event.has_value());
  EXPECT_EQ(entries[0].Event->ResumeToken.ToVector(), Token(2).ToVector());
  EXPECT_EQ(entries[0].Attempts, 0);
  EXPECT_TRUE(entries[0].Key.empty());
  EXPECT_EQ(
      metrics->CounterValue("ferrolt_dlq_total", {{"phase", "streaming"}, {"op", "transform"}}), 1);
  EXPECT_EQ(dst->Count(kDestDB, "c"), 2U);
}

TEST_F(StreamTest, NoResumeTokenIsRefused) {
  store = std::make_shared<checkpoint::MemoryStore>();
  const auto ctx = base::Background();
  ASSERT_TRUE(store->CreateRun(ctx, kRun, "v1", "fake-cluster").has_value());
  ASSERT_TRUE(store->SetPhase(ctx, kRun, ck::Phase::Streaming).has_value());
  const auto st = Run(PhaseStream());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stream: no resume token (neither StreamToken nor T0Token set)");
}

TEST_F(StreamTest, ResumesFromTheStoredToken) {
  Start();
  ASSERT_TRUE(Eventually([&] { return src->Calls(SourceOp::OpenChangeStream).size() == 1; }));
  Stop();
  EXPECT_EQ(src->Calls(SourceOp::OpenChangeStream)[0].token.ToVector(), Token(0).ToVector());
  ASSERT_TRUE(store->UpdateStreamToken(base::Background(), kRun, Token(42)).has_value());
  Start();
  ASSERT_TRUE(Eventually([&] { return src->Calls(SourceOp::OpenChangeStream).size() == 2; }));
  Stop();
  EXPECT_EQ(src->Calls(SourceOp::OpenChangeStream).back().token.ToVector(), Token(42).ToVector());
}

}  // namespace
}  // namespace ferrolt::migrate
