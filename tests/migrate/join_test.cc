// Several processes on one run's snapshot, over the fakes: engines that
// share one checkpoint store, one the owner and the others joining it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "tests/migrate/engine_fixture.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;
namespace ck = checkpoint;
using StoreOp = checkpoint::StoreOp;

class JoinTest : public EngineFixture {
 public:
  JoinTest() {
    cfg.Snapshot.RangeMinBatches = 0;  // tiny collections cut into ranges
    // Renewed every 3.3 s, far above how late a renewal can be on a loaded
    // machine under a sanitizer (a claim lapsed under a live process lets
    // another copy its range again); looks for the others every second.
    cfg.Snapshot.ClaimTTL = 10s;
  }

  // The owner plans collection a (and nothing else), then stops at its
  // first claim, as a process killed right after planning would.
  void OwnerPlansOnlyA() {
    const int64_t workers = cfg.Snapshot.WorkersPerCollection;
    const base::Duration ttl = cfg.Snapshot.ClaimTTL;
    cfg.Snapshot.WorkersPerCollection = 1;  // opens one collection at a time
    cfg.Snapshot.ClaimTTL = 100ms;          // gives up the refused claim soon
    store->SetRule([](const ck::StoreCall& c) -> base::Status {
      if (c.op == StoreOp::ClaimRange) return base::Error("stopped before any copy");
      return base::OkStatus();
    });
    const auto st = Run(PhaseSnapshot());
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().Text().find("stopped before any copy"), std::string::npos)
        << st.error().Text();
    store->SetRule(nullptr);
    cfg.Snapshot.WorkersPerCollection = workers;
    cfg.Snapshot.ClaimTTL = ttl;
    const ck::State state = Stored();
    ASSERT_EQ(state.Phase, ck::Phase::Snapshotting);
    ASSERT_EQ(state.Snapshot.count("a"), 1U);
    ASSERT_GT(state.Snapshot.at("a").Ranges.size(), 2U);
    ASSERT_EQ(state.Snapshot.count("b"), 0U);
  }

  // An engine of its own process: its own metrics, joining when join.
  std::unique_ptr<Engine> Process(bool join, std::shared_ptr<MemoryEmitter>& emitter) {
    emitter = std::make_shared<MemoryEmitter>();
    std::swap(metrics, emitter);
    cfg.Snapshot.Join = join;
    auto engine = NewEngine();
    cfg.Snapshot.Join = false;
    std::swap(metrics, emitter);
    return engine;
  }

  bool WaitLogged(std::string_view msg, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Logged(msg).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // An owner process runs the snapshot to its end; then the helper started
  // before it has ended too. Both succeed.
  void OwnerFinishes(std::future<base::Status>& helped,
                     std::shared_ptr<MemoryEmitter>& owner_metrics) {
    const auto st = Process(/*join=*/false, owner_metrics)
                        ->RunPhase(base::Background(), PhaseSnapshot(), std::string(kRun));
    ASSERT_TRUE(st) << st.error().Text();
    const auto helper_st = helped.get();
    ASSERT_TRUE(helper_st) << helper_st.error().Text();
  }

  double Docs(MemoryEmitter& m, std::string_view collection, std::string_view name) {
    return m.CounterValue(std::string(name), {{"collection", std::string(collection)}});
  }
};

// A helper copies what the owner planned and leaves the collection's
// completion, its indexes and the phase to the owner; the owner takes the
// helper's ranges from the store instead of copying them again, and the
// helper leaves once the run streams.
TEST_F(JoinTest, HelperCopiesTheOwnersPlanAndTheOwnerFinishesTheRun) {
  Seed("a", IntDocs(0, 200));
  Seed("b", IntDocs(0, 30));
  src->AddIndex("a", JSONDoc(R"({"key": {"n": 1}, "name": "n_1"})"));
  OwnerPlansOnlyA();
  // The owner is alive elsewhere, so the helper waits for it to plan b.
  auto owner_elsewhere = store->AcquireLease(base::Background(), kRun, "elsewhere:1", 1h);
  ASSERT_TRUE(owner_elsewhere);

  std::shared_ptr<MemoryEmitter> helper_metrics;
  auto helper = Process(/*join=*/true, helper_metrics);
  auto helped = std::async(std::launch::async, [&] {
    return helper->RunPhase(base::Background(), PhaseSnapshot(), std::string(kRun));
  });
  ASSERT_TRUE(WaitLogged("waiting for the run's owner to plan more of the snapshot", 20s));

  ck::State state = Stored();
  EXPECT_EQ(state.Phase, ck::Phase::Snapshotting);
  EXPECT_TRUE(state.Snapshot.at("a").AllDone());
  EXPECT_EQ(state.Snapshot.at("a").Copied(), 200);
  EXPECT_TRUE(state.Snapshot.at("a").CompletedAt.IsZero()) << "only the owner completes";
  EXPECT_TRUE(dst->Indexes(kDestDB, "a").empty()) << "only the owner builds indexes";
  ExpectCopied("a");
  EXPECT_EQ(Docs(*helper_metrics, "a", "ferrolt_snapshot_docs_total"), 200);

  ASSERT_TRUE(store->ReleaseLease(base::Background(), *owner_elsewhere));
  std::shared_ptr<MemoryEmitter> owner_metrics;
  OwnerFinishes(helped, owner_metrics);
  if (HasFatalFailure()) return;
  // The helper leaves once: when it sees the run stream, or earlier, when it
  // finds b planned and its one range claimed by the owner.
  EXPECT_EQ(Logged("the run's snapshot is complete; nothing left to copy").size() +
                Logged("nothing left to claim; the run's owner finishes the snapshot").size(),
            1U);

  state = Stored();
  EXPECT_EQ(state.Phase, ck::Phase::Streaming);
  for (const char* coll : {"a", "b"}) {
    SCOPED_TRACE(coll);
    ExpectCopied(coll);
    EXPECT_TRUE(state.Snapshot.at(coll).AllDone());
    EXPECT_FALSE(state.Snapshot.at(coll).CompletedAt.IsZero());
    // Every range was copied once: a second copy would find its documents.
    EXPECT_EQ(Docs(*owner_metrics, coll, "ferrolt_snapshot_duplicates_total") +
                  Docs(*helper_metrics, coll, "ferrolt_snapshot_duplicates_total"),
              0);
  }
  EXPECT_EQ(Docs(*owner_metrics, "a", "ferrolt_snapshot_docs_total"), 0);
  // Either process may have claimed b's range; one of them copied it.
  EXPECT_EQ(Docs(*owner_metrics, "b", "ferrolt_snapshot_docs_total") +
                Docs(*helper_metrics, "b", "ferrolt_snapshot_docs_total"),
            30);
  EXPECT_EQ(dst->Indexes(kDestDB, "a").size(), 1U);
  EXPECT_EQ(owner_metrics->GaugeValue("ferrolt_snapshot_progress_ratio", {{"collection", "a"}}),
            1.0);
  EXPECT_TRUE(store->StoredClaims(kRun).empty()) << "the claims go when the run streams";
}

// Collections small enough to be read at once are copied by the owner
// before their plans are written, so a helper never sees a range of theirs
// to claim: it waits until their plans arrive done, and leaves.
TEST_F(JoinTest, CollectionsReadAtOnceAreCopiedByTheOwnerAlone) {
  cfg.Snapshot.RangeMinBatches = 2;
  Seed("s1", IntDocs(0, 5));
  Seed("s2", IntDocs(0, 10));
  std::shared_ptr<MemoryEmitter> helper_metrics;
  auto helper = Process(/*join=*/true, helper_metrics);
  auto helped = std::async(std::launch::async, [&] {
    return helper->RunPhase(base::Background(), PhaseSnapshot(), std::string(kRun));
  });
  std::shared_ptr<MemoryEmitter> owner_metrics;
  OwnerFinishes(helped, owner_metrics);
  if (HasFatalFailure()) return;

  const ck::State state = Stored();
  EXPECT_EQ(state.Phase, ck::Phase::Streaming);
  for (const auto& [coll, n] : {std::pair{"s1", 5}, std::pair{"s2", 10}}) {
    SCOPED_TRACE(coll);
    ExpectCopied(coll);
    EXPECT_TRUE(state.Snapshot.at(coll).AllDone());
    EXPECT_EQ(Docs(*owner_metrics, coll, "ferrolt_snapshot_docs_total"), n);
    EXPECT_EQ(Docs(*helper_metrics, coll, "ferrolt_snapshot_docs_total"), 0);
    EXPECT_EQ(Docs(*owner_metrics, coll, "ferrolt_snapshot_duplicates_total"), 0);
  }
  EXPECT_TRUE(store->Calls(StoreOp::ClaimRange).empty());
  EXPECT_TRUE(store->Calls(StoreOp::PlanSnapshot).empty());
}

// The owner waits for ranges other processes hold: a range a helper
// finished is taken from the store as it is, and the ranges of a helper
// that stopped renewing its claims are copied once the claims lapse.
TEST_F(JoinTest, OwnerTakesOverTheRangesOfAHelperThatDied) {
  cfg.Snapshot.ClaimTTL = 1s;  // only the owner runs: the dead helper's claims lapse soon
  Seed("a", IntDocs(0, 200));
  OwnerPlansOnlyA();
  const ck::SnapshotProgress plan = Stored().Snapshot.at("a");
  const ck::Claimer dead{"gone:7", "deadbeef", ck::ClaimRole::Helper};
  for (int64_t i : {0, 1, 2}) {
    auto held = store->ClaimRange(base::Background(), kRun, "a", i, dead, cfg.Snapshot.ClaimTTL);
    ASSERT_TRUE(held && *held == ck::ClaimResult::Fresh);
  }
  // The helper finished range 2 before it died; its documents are not
  // sent again (so they stay absent here).
  ck::RangeStatus finished = plan.Ranges[2];
  finished.State = ck::RangeState::Done;
  finished.Copied = 17;
  ASSERT_TRUE(store->UpdateSnapshotRange(base::Background(), kRun, "a", finished));

  // It had started range 0 once.
  ck::RangeStatus started = plan.Ranges[0];
  started.State = ck::RangeState::Inflight;
  started.Attempts = 1;
  ASSERT_TRUE(store->UpdateSnapshotRange(base::Background(), kRun, "a", started));

  std::shared_ptr<MemoryEmitter> owner_metrics;
  const auto st = Process(/*join=*/false, owner_metrics)
                      ->RunPhase(base::Background(), PhaseSnapshot(), std::string(kRun));
  ASSERT_TRUE(st) << st.error().Text();

  const ck::State state = Stored();
  EXPECT_EQ(state.Snapshot.at("a").Ranges[0].Attempts, 2) << "the dead helper's attempt counts";
  EXPECT_EQ(state.Snapshot.at("a").Ranges[1].Attempts, 1);
  EXPECT_EQ(state.Phase, ck::Phase::Streaming);
  EXPECT_TRUE(state.Snapshot.at("a").AllDone());
  EXPECT_EQ(state.Snapshot.at("a").Ranges[2].Copied, 17);
  // The bounds are int32 _ids, or MinKey and MaxKey at the ends.
  const auto bound = [](const mongoid::MongoID& b, double open) {
    if (const auto* v = std::get_if<int32_t>(&b.Value)) return static_cast<double>(*v);
    return open;
  };
  const double lower = bound(finished.Lower, -1e300);
  const double upper = bound(finished.Upper, 1e300);
  int64_t in_range_2 = 0;
  for (int i = 0; i < 200; ++i) {
    const auto key = KeyOf(IntDocs(i, i + 1).front());
    const bool inside = i >= lower && i < upper;
    in_range_2 += inside ? 1 : 0;
    EXPECT_EQ(dst->Stored(kDestDB, "a", key).has_value(), !inside) << i;
  }
  EXPECT_GT(in_range_2, 0);
  EXPECT_EQ(Docs(*owner_metrics, "a", "ferrolt_snapshot_docs_total"), 200 - in_range_2);
  EXPECT_EQ(Docs(*owner_metrics, "a", "ferrolt_snapshot_duplicates_total"), 0);
  EXPECT_TRUE(store->StoredClaims(kRun).empty());
}

// A helper leaves a run that is past its snapshot, refuses a failed one,
// and gives up on a run that no live owner plans.
TEST_F(JoinTest, HelperExitsWhenNothingIsLeftOrNoOwnerPlans) {
  cfg.Snapshot.ClaimTTL = 100ms;
  struct Case {
    std::string name;
    std::optional<ck::Phase> phase;  // none: no run at all
    std::string error;               // empty: exits 0
  };
  const auto cluster = src->ClusterID(base::Background());
  ASSERT_TRUE(cluster);
  for (const Case& c : std::vector<Case>{
           {"streaming", ck::Phase::Streaming, ""},
           {"failed", ck::Phase::Failed, "is in failed state"},
           {"absent", std::nullopt, "has no live owner to plan its snapshot"},
           {"idle without owner", ck::Phase::Idle, "has no live owner to plan its snapshot"},
       }) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<ck::MemoryStore>();
    if (c.phase) {
      ASSERT_TRUE(
          store->CreateRun(base::Background(), kRun, transformer->ContractVersion(), *cluster));
      if (*c.phase != ck::Phase::Idle) {
        ASSERT_TRUE(store->SetPhase(base::Background(), kRun, *c.phase));
      }
    }
    std::shared_ptr<MemoryEmitter> m;
    const auto st =
        Process(/*join=*/true, m)->RunPhase(base::Background(), PhaseSnapshot(), std::string(kRun));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
    EXPECT_FALSE(store->Load(base::Background(), kRun).has_value() && !c.phase)
        << "a helper never creates the run";
  }
}

}  // namespace
}  // namespace ferrolt::migrate
