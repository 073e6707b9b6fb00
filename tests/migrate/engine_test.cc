// The run lifecycle: bootstrap and its refusals, the phase gates, the lease
// and its heartbeat, and what every way out of a run leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "checkpoint/store.h"
#include "migrate/errors.h"
#include "migrate/service.h"
#include "tests/migrate/engine_fixture.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;
namespace ck = checkpoint;
using StoreOp = checkpoint::StoreOp;

// Polls pred in real time, for a task on another thread to catch up.
bool Eventually(const std::function<bool()>& pred) {
  // 1000 sleeps of 10 ms give the other thread at least 10 s, and the check after the loop covers
  // the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class EngineTest : public EngineFixture {
 public:
  // A run document in the given phase, as an earlier process left it.
  void StoreRun(ck::Phase phase, std::string_view cluster = "fake-cluster",
                std::string_view contract = "v1") {
    const auto ctx = base::Background();
    // A created run starts out idle, so SetPhase is needed for the other phases alone. The default
    // cluster and contract match what the fakes report, which lets bootstrap accept the run.
    ASSERT_TRUE(store->CreateRun(ctx, kRun, contract, cluster).has_value());
    if (phase != ck::Phase::Idle) {
      ASSERT_TRUE(store->SetPhase(ctx, kRun, phase).has_value());
    }
  }
};

// The phase name is checked first, so neither the checkpoint store nor the source sees a single
// call.
TEST_F(EngineTest, UnknownPhaseIsRefusedBeforeAnyIO) {
  const auto st = Run(Phase("bogus"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnknownPhase));
  EXPECT_EQ(st.error().Text(), R"(unknown migration phase: "bogus")");
  EXPECT_EQ(store->CallCount(), 0U);
  EXPECT_EQ(src->CallCount(), 0U);
}

// The gates are checked after bootstrap and under the lease. A refusal therefore leaves a run
// document behind even for a new run, but must change neither its phase nor its version.
TEST_F(EngineTest, PhaseGates) {
  struct Case {
    const char* name;
    std::optional<ck::Phase> stored;  // none: a new run
    migrate::Phase asked;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"snapshot on streaming", ck::Phase::Streaming, PhaseSnapshot(),
       "snapshot requires phase idle or snapshotting, got streaming"},
      {"stream on a new run", std::nullopt, PhaseStream(),
       "stream requires phase streaming, got idle"},
      {"stream on snapshotting", ck::Phase::Snapshotting, PhaseStream(),
       "stream requires phase streaming, got snapshotting"},
      {"run on failed", ck::Phase::Failed, PhaseFull(),
       "run r1 is in failed state; use `ferrolt reset` to clear"},
      {"snapshot on failed", ck::Phase::Failed, PhaseSnapshot(),
       "run r1 is in failed state; use `ferrolt reset` to clear"},
      {"stream on failed", ck::Phase::Failed, PhaseStream(),
       "run r1 is in failed state; use `ferrolt reset` to clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case keeps the call counts below at one and stops an earlier case's phase
    // from leaking in.
    store = std::make_shared<checkpoint::MemoryStore>();
    if (c.stored) {
      StoreRun(*c.stored);
    }
    // Read after StoreRun, whose writes may already have raised the version. A new run has no
    // document yet; bootstrap creates it at version 1.
    const int64_t version_before = c.stored ? Stored().Version : 1;

    const auto st = Run(c.asked);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    // The run document exists and is untouched; the lease was taken and let go.
    const checkpoint::State after = Stored();
    // A run that bootstrap has just created is idle, hence the fallback.
    EXPECT_EQ(after.Phase, c.stored.value_or(ck::Phase::Idle));
    EXPECT_EQ(after.Version, version_before);
    EXPECT_EQ(store->Calls(StoreOp::AcquireLease).size(), 1U);
    EXPECT_EQ(store->Calls(StoreOp::ReleaseLease).size(), 1U);
    EXPECT_FALSE(store->StoredLease(kRun).has_value());
  }
}

// Bootstrap comes before the lease, so a failure in any of these steps must end the run without
// asking for one.
TEST_F(EngineTest, BootstrapFailuresTakeNoLease) {
  struct Case {
    const char* name;
    std::function<void(EngineTest&)> arrange;
    std::string want_prefix;
    std::optional<base::Error> sentinel;
  };
  const base::Error boom("boom");
  // Makes an arrange step that fails one kind of store call with boom and lets the others through.
  // The error is captured by value because the rule outlives this call.
  const auto failStore = [boom](StoreOp op) {
    return [boom, op](EngineTest& t) {
      t.store->SetRule([boom, op](const checkpoint::StoreCall& c) -> base::Status {
        if (c.op == op) return boom;
        return base::OkStatus();
      });
    };
  };
  const std::vector<Case> cases = {
      {"store init", failStore(StoreOp::Init), "checkpoint store init: boom", std::nullopt},
      {"no dead-letter store", [](EngineTest& t) { t.dlq.reset(); },
       "dead-letter store is required", std::nullopt},
      {"dlq init",
       [boom](EngineTest& t) {
         t.dlq->SetRule([boom](const DeadLetterCall& c) -> base::Status {
           if (c.op == DeadLetterOp::Init) return boom;
           return base::OkStatus();
         });
       },
       "dlq init: boom", std::nullopt},
      {"cluster id",
       [boom](EngineTest& t) {
         t.src->SetRule([boom](const SourceCall& c) -> base::Status {
           if (c.op == SourceOp::ClusterID) return boom;
           return base::OkStatus();
         });
       },
       "source cluster id: boom", std::nullopt},
      {"load", failStore(StoreOp::Load), "load checkpoint: boom", std::nullopt},
      {"create", failStore(StoreOp::CreateRun), "create run: boom", std::nullopt},
      {"another source cluster", [](EngineTest& t) { t.StoreRun(ck::Phase::Idle, "rs-old"); },
       "checkpoint refers to a different source cluster: checkpoint=rs-old source=fake-cluster",
       ErrSourceClusterMismatch},
      {"another contract", [](EngineTest& t) { t.StoreRun(ck::Phase::Idle, "fake-cluster", "v0"); },
       "checkpoint contract version differs from running binary: checkpoint=v0 binary=v1",
       ErrContractVersionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are replaced before arrange runs, so its rules land on the new ones. The
    // dead-letter store must be remade as well: one case resets it to null and the next sets a
    // rule on it.
    store = std::make_shared<checkpoint::MemoryStore>();
    src = std::make_shared<FakeSource>();
    dlq = std::make_shared<MemoryDeadLetter>();
    c.arrange(*this);
    const auto st = Run(PhaseSnapshot());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.want_prefix)) << st.error().Text();
    if (c.sentinel) {
      // The text alone wouldn't show that callers can still recognise the error by its sentinel.
      EXPECT_TRUE(base::Is(st.error(), *c.sentinel));
    }
    EXPECT_TRUE(store->Calls(StoreOp::AcquireLease).empty());
    EXPECT_FALSE(store->StoredLease(kRun).has_value());
  }
}

TEST_F(EngineTest, EmptyRunIDIsRefused) {
  // Calls the engine directly because Run always passes kRun.
  const auto st = NewEngine()->RunPhase(base::Background(), PhaseFull(), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "run-id is required");
  EXPECT_EQ(store->CallCount(), 0U);
}

TEST_F(EngineTest, ASecondProcessIsRefusedTheLease) {
  StoreRun(ck::Phase::Idle);
  // The other owner's lease lasts 60 s, well beyond this test, so it can't expire and let the run
  // in.
  store->TakeOverLease(kRun, "elsewhere:1", 60s);
  const auto st = Run(PhaseSnapshot());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), checkpoint::ErrLeaseHeld));
  EXPECT_TRUE(
      st.error().Text().starts_with("acquire lease: another ferrolt process holds the run lease"))
      << st.error().Text();
  // A refused run must not release a lease it never held when it cleans up.
  EXPECT_EQ(store->StoredLease(kRun)->Owner, "elsewhere:1");
}

TEST_F(EngineTest, OwnerIsHostAndProcess) {
  const std::string owner = NewEngine()->owner();
  // The host part differs between machines, so the check covers the process id and the colon
  // before it.
  EXPECT_TRUE(owner.ends_with(":" + std::to_string(getpid()))) << owner;
}

TEST_F(EngineTest, PlanDriftIsReportedAtBootstrap) {
  // The stored phase is one that a snapshot may resume, so bootstrap goes on to compare the plan
  // with the configuration.
  StoreRun(ck::Phase::Snapshotting);
  checkpoint::SnapshotProgress planned;
  planned.Collection = "c";
  planned.Strategy = "ranged";
  // A single range from MinKey to MaxKey is enough of a plan. It is the strategy "ranged" that
  // differs from the fixture's "sampled".
  planned.Ranges = {checkpoint::RangeStatus{}};
  planned.Ranges[0].Lower = mongoid::MongoID::Min();
  planned.Ranges[0].Upper = mongoid::MongoID::Max();
  ASSERT_TRUE(store->PlanSnapshot(base::Background(), kRun, planned).has_value());
  cfg.Source.Collections.Include = {"absent"};  // the phase fails fast after bootstrap

  // The run fails on the absent collection, but the drift has been logged by then.
  ASSERT_FALSE(Run(PhaseSnapshot()));
  const auto drift = Logged(
      "snapshot partition strategy changed since this run was planned; the persisted plan "
      "governs the resume and the new value is ignored until the run is reset");
  ASSERT_EQ(drift.size(), 1U);
  EXPECT_EQ(drift[0]["collection"], "c");
  EXPECT_EQ(drift[0]["planned"], "ranged");
  EXPECT_EQ(drift[0]["configured"], "sampled");
}

// The copy waits in its range read until the run ends; returns the engine's
// result once it does.
class HeldRunTest : public EngineTest {
 protected:
  void SetUp() override {
    // More than one write batch: the copy holds in a range read of a
    // written plan, not in the read at once of a collection not planned yet.
    Seed("c", IntDocs(0, 15));
    cfg.Snapshot.PartitionStrategy = "single";
    // Holding begins at the count estimate, so a range read made after it blocks until the run is
    // cancelled or the source is released.
    src->SetHook([this](const SourceCall& c) {
      if (c.op == SourceOp::EstimateCount) src->Hold();
    });
  }
  // Lets go of any read still held before the fakes are destroyed.
  void TearDown() override { src->Release(); }

  // What waits on the clock while a range read is held: the lease
  // heartbeat, the checkpoint writer's flush, the snapshot progress report
  // and the renewal of the range's claim. Advancing the clock before all of
  // them wait can leave the heartbeat a whole period behind.
  static constexpr size_t kHeldTimers = 4;
};

TEST_F(HeldRunTest, LeaseLostToAnotherProcessAbortsWithoutFlushing) {
  base::FakeClock clock;
  // The store must run on the same fake clock as the engine, or lease expiry and heartbeat would
  // drift apart. It is replaced before NewEngine, which takes the current one.
  store = std::make_shared<checkpoint::MemoryStore>(clock);
  auto engine = NewEngine(clock);
  base::Status result;
  // RunPhase blocks on the held read, so it needs a thread of its own while the test moves the
  // clock.
  std::thread run([&] { result = engine->RunPhase(base::Background(), PhaseSnapshot(), "r1"); });
  ASSERT_TRUE(src->WaitHeld(1, 10s));
  ASSERT_TRUE(clock.WaitForTimers(kHeldTimers, 10s));
  // Taken once the run is at rest, so a later difference can only come from the abort.
  const size_t writes_before = store->Calls(StoreOp::UpdateSnapshotRange).size();

  store->TakeOverLease(kRun, "elsewhere:9", 60s);
  // One heartbeat period: the renewal wakes, finds the lease under another owner and aborts the
  // run. The held read must give way to that, since nothing releases it before the join.
  clock.Advance(15s);
  run.join();

  ASSERT_FALSE(result);
  // The result names the lost lease, not the cancellation that stopped the copy.
  EXPECT_TRUE(base::Is(result.error(), checkpoint::ErrLeaseHeld));
  EXPECT_EQ(result.error().Text(),
            "another ferrolt process holds the run lease: aborted because another process took "
            "over the run");
  EXPECT_EQ(Logged("run lease lost to another process; aborting").size(), 1U);
  // Abandoned: the range records buffered since were not written, and the
  // new holder's lease is still there.
  EXPECT_EQ(store->Calls(StoreOp::UpdateSnapshotRange).size(), writes_before);
  // The flush is skipped, not tried and refused; a failed try would have been logged.
  EXPECT_TRUE(Logged("final checkpoint flush failed").empty());
  EXPECT_EQ(store->StoredLease(kRun)->Owner, "elsewhere:9");
}

TEST_F(HeldRunTest, HeartbeatRenewsAndSurvivesATransientFailure) {
  base::FakeClock clock;
  store = std::make_shared<checkpoint::MemoryStore>(clock);
  auto engine = NewEngine(clock);
  auto run_ctx = base::WithCancel(base::Background());
  base::Status result;
  std::thread run([&] { result = engine->RunPhase(run_ctx.ctx, PhaseSnapshot(), "r1"); });
  ASSERT_TRUE(src->WaitHeld(1, 10s));
  ASSERT_TRUE(clock.WaitForTimers(kHeldTimers, 10s));
  // Expiry on the fake clock, as set when the lease was acquired; a renewal has to move it later.
  const base::Time first_expiry = store->StoredLease(kRun)->ExpiresAt;

  bool failed_once = false;
  store->SetRule([&](const checkpoint::StoreCall& c) -> base::Status {
    // Refuses the first renewal and lets later ones through, as a short outage would.
    if (c.op == StoreOp::RenewLease && !failed_once) {
      failed_once = true;
      return base::Error("proxy unavailable");
    }
    return base::OkStatus();
  });
  // Counts attempts, so the refused renewal is included: 1 after the first advance, 2 after the
  // second.
  const auto renewals = [&] { return store->Calls(StoreOp::RenewLease).size(); };
  clock.Advance(15s);  // the renewal fails: logged, and the run goes on
  ASSERT_TRUE(Eventually([&] { return renewals() == 1; }));
  // The heartbeat must be waiting again before the clock moves, or the second advance could pass
  // it by.
  ASSERT_TRUE(clock.WaitForTimers(kHeldTimers, 10s));
  clock.Advance(15s);  // renewed
  ASSERT_TRUE(Eventually([&] { return renewals() == 2; }));
  EXPECT_GT(store->StoredLease(kRun)->ExpiresAt, first_expiry);
  const auto renew_failed = Logged("lease renew failed");
  ASSERT_EQ(renew_failed.size(), 1U);
  EXPECT_EQ(renew_failed[0]["err"], "proxy unavailable");
  EXPECT_EQ(renew_failed[0]["run_id"], "r1");

  // The read is still held, so cancelling is what ends this run. The lease must then be released,
  // because it was never lost.
  run_ctx.cancel();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled)) << result.error().Text();
  EXPECT_FALSE(store->StoredLease(kRun).has_value());
}

TEST_F(HeldRunTest, InterruptFlushesProgressAndReleasesTheLease) {
  // The flush interval is an hour, so the range state found in the store below comes from the
  // flush on the way out.
  auto run_ctx = base::WithCancel(base::Background());
  base::Status result;
  std::thread run([&] { result = Run(PhaseSnapshot(), run_ctx.ctx); });
  ASSERT_TRUE(src->WaitHeld(1, 10s));
  run_ctx.cancel();
  run.join();

  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled)) << result.error().Text();
  // The final flush wrote the range's last state, with the attempt counted.
  const checkpoint::State after = Stored();
  EXPECT_EQ(after.Phase, ck::Phase::Snapshotting);
  ASSERT_EQ(after.Snapshot.count("c"), 1U);
  const auto& range = after.Snapshot.at("c").Ranges.at(0);
  // An interrupted range is stored as failed with its one attempt counted, while the run itself
  // stays in snapshotting and can be resumed.
  EXPECT_EQ(range.State, checkpoint::RangeState::Failed);
  EXPECT_EQ(range.Attempts, 1);
  // The release happens after the run's context was cancelled, so another process needn't wait for
  // the lease to expire.
  EXPECT_FALSE(store->StoredLease(kRun).has_value());
}

}  // namespace
}  // namespace ferrolt::migrate
