#include "support/checkpoint/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/checkpoint/store_contract.h"

namespace ferrolt::checkpoint {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTTL = 60s;

// The cases the real store also passes (against the dev server).
class MemoryStoreContract : public ::testing::TestWithParam<StoreContractCase> {};

TEST_P(MemoryStoreContract, Case) {
  base::FakeClock clock;
  MemoryStore store(clock);
  StoreContractEnv env{store, clock, base::Background()};
  ASSERT_TRUE(store.Init(env.ctx));
  GetParam().run(env);
}

INSTANTIATE_TEST_SUITE_P(Store, MemoryStoreContract, ::testing::ValuesIn(StoreContractCases()),
                         [](const auto& param_info) { return param_info.param.name; });

class MemoryStoreTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  MemoryStore store_{clock_};
  base::Context ctx_;
};

// A rule fails the calls it picks before they change anything; the log
// shows every call with how it ended.
TEST_F(MemoryStoreTest, RuleFailsChosenCallsAndLeavesTheStateAlone) {
  const base::Error refused("proxy unreachable");
  ASSERT_TRUE(store_.CreateRun(ctx_, "r1", "v1", "c"));
  store_.SetRule([&](const MemoryStore::Call& c) -> base::Status {
    if (c.op == MemoryStore::Op::SetPhase || c.op == MemoryStore::Op::RenewLease) return refused;
    return base::OkStatus();
  });
  auto st = store_.SetPhase(ctx_, "r1", Phase::Snapshotting);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(refused));
  auto lease = store_.AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease) << lease.error().Text();
  clock_.Advance(kTTL - 1s);
  auto renewed = store_.RenewLease(ctx_, *lease, kTTL);
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(renewed.error().SameAs(refused));
  // The refused renewal did not move the stored expiry.
  EXPECT_EQ(store_.StoredLease("r1")->ExpiresAt, lease->ExpiresAt);

  auto s = store_.Load(ctx_, "r1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, Phase::Idle);
  EXPECT_EQ(s->Version, 1);

  struct Want {
    MemoryStore::Op op;
    bool ok;
  };
  const std::vector<Want> want = {{MemoryStore::Op::CreateRun, true},
                                  {MemoryStore::Op::SetPhase, false},
                                  {MemoryStore::Op::AcquireLease, true},
                                  {MemoryStore::Op::RenewLease, false},
                                  {MemoryStore::Op::Load, true}};
  const auto calls = store_.Calls();
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(String(want[i].op));
    EXPECT_EQ(calls[i].op, want[i].op);
    EXPECT_EQ(calls[i].ok, want[i].ok);
  }
  ASSERT_EQ(store_.Calls(MemoryStore::Op::RenewLease).size(), 1u);
  EXPECT_EQ(store_.Calls(MemoryStore::Op::RenewLease)[0].lease.Token, lease->Token);
  EXPECT_EQ(store_.Calls(MemoryStore::Op::RenewLease)[0].ttl, kTTL);
}

// What a call carries is what the caller passed.
TEST_F(MemoryStoreTest, CallsRecordTheirArguments) {
  ASSERT_TRUE(store_.CreateRun(ctx_, "r1", "v7", "cluster-x"));
  SnapshotProgress p;
  p.Collection = "users";
  p.Ranges = {{2, mongoid::MongoID::Min(), mongoid::MongoID::Max()}};
  ASSERT_TRUE(store_.PlanSnapshot(ctx_, "r1", p));
  ASSERT_TRUE(store_.MarkFailed(ctx_, "r1", "why"));
  const auto calls = store_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].contract, "v7");
  EXPECT_EQ(calls[0].cluster, "cluster-x");
  EXPECT_EQ(calls[1].collection, "users");
  ASSERT_EQ(calls[1].progress.Ranges.size(), 1u);
  EXPECT_EQ(calls[1].progress.Ranges[0].Index, 2);
  EXPECT_EQ(calls[2].run, "r1");
  EXPECT_EQ(calls[2].reason, "why");
}

// A held call waits for Release, or fails when its context ends first; the
// hook runs inside the call, after the hold.
TEST_F(MemoryStoreTest, HoldKeepsCallsUntilReleasedOrCancelled) {
  std::atomic<int> hooked{0};
  store_.SetHook([&](const MemoryStore::Call&) { hooked.fetch_add(1); });
  store_.Hold();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Status cancelled_result;
  base::Status released_result;
  {
    std::jthread cancelled([&, c = ctx] { cancelled_result = store_.Init(c); });
    std::jthread released([&] { released_result = store_.CreateRun(ctx_, "r1", "v1", "c"); });
    ASSERT_TRUE(store_.WaitHeld(2, 10s));
    EXPECT_EQ(hooked.load(), 0);
    cancel();
    ASSERT_TRUE(store_.WaitCalls(1, 10s));
    store_.Release();
  }
  ASSERT_FALSE(cancelled_result);
  EXPECT_TRUE(base::Is(cancelled_result.error(), base::ErrCanceled));
  EXPECT_TRUE(released_result) << released_result.error().Text();
  EXPECT_EQ(hooked.load(), 2);
  EXPECT_TRUE(store_.Load(ctx_, "r1"));
}

// Another process that took the lease over, as one whose clock runs ahead
// would, ends the holder's renewals and survives its release.
TEST_F(MemoryStoreTest, TakeOverLeaseEndsTheHoldersRenewals) {
  auto lease = store_.AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease);
  const Lease thief = store_.TakeOverLease("r1", "host-b:2", kTTL);
  EXPECT_NE(thief.Token, lease->Token);
  auto renewed = store_.RenewLease(ctx_, *lease, kTTL);
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(renewed.error().SameAs(ErrLeaseHeld));
  EXPECT_TRUE(store_.ReleaseLease(ctx_, *lease));
  auto stored = store_.StoredLease("r1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Token, thief.Token);
  EXPECT_EQ(stored->Owner, "host-b:2");
  // Not a call of the store's clients.
  EXPECT_EQ(store_.Calls(MemoryStore::Op::AcquireLease).size(), 1u);
}

// The expiry is kept as the real store keeps it: to the millisecond.
TEST_F(MemoryStoreTest, StoredExpiryHasMilliseconds) {
  clock_.Set(clock_.Now().Add(1'999'999ns));
  auto lease = store_.AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease);
  EXPECT_EQ(store_.StoredLease("r1")->ExpiresAt,
            base::Time::UnixMilli(lease->ExpiresAt.UnixMilli()));
  EXPECT_NE(store_.StoredLease("r1")->ExpiresAt, lease->ExpiresAt);
  // Expired once the clock reaches the stored instant, a little before the
  // holder's own idea of it.
  clock_.Set(store_.StoredLease("r1")->ExpiresAt);
  EXPECT_TRUE(store_.AcquireLease(ctx_, "r1", "host-b:2", kTTL));
}

// Many owners race for one lease, a free one and then an expired one: one
// wins each round, the others see ErrLeaseHeld.
TEST_F(MemoryStoreTest, CompetingThreads) {
  constexpr int kOwners = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::latch start(kOwners);
    std::vector<base::Result<Lease>> results(kOwners, base::Error("not run"));
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kOwners; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = store_.AcquireLease(ctx_, "r1", "owner-" + std::to_string(i), kTTL);
        });
      }
    }
    int winners = 0;
    for (const auto& r : results) {
      if (r) {
        ++winners;
        EXPECT_EQ(store_.StoredLease("r1")->Token, r->Token);
      } else {
        EXPECT_TRUE(r.error().SameAs(ErrLeaseHeld)) << r.error().Text();
      }
    }
    EXPECT_EQ(winners, 1);
    clock_.Advance(kTTL);
  }
}

}  // namespace
}  // namespace ferrolt::checkpoint
