/*
 * Checks the behaviour a checkpoint Store owes its callers, using nothing but the store, clock and
 * context handed in through StoreContractEnv, so the same cases can run against different stores.
 * Each case is a plain function that drives the store through public calls and checks the results,
 * and StoreContractCases pairs the functions with names for a runner. Time moves when a case sets
 * or advances the clock; nothing here sleeps. The cases share the run names r1 and r2 and count on
 * finding no records under them, so a runner must hand over an empty store, and
 * ClosedStoreRefusesWork leaves its store closed.
 */
#include "support/checkpoint/store_contract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bson/doc.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::checkpoint {
namespace {

using namespace std::chrono_literals;
using mongoid::MongoID;

// A whole number of milliseconds, so cutting an expiry to stored precision never moves it by part
// of the ttl. Cases step to kTTL - 1ms for the last live millisecond and to kTTL for the expiry
// itself.
constexpr base::Duration kTTL = 60s;

// StartedAt and CompletedAt stay unset, which leaves the start time to the store's clock when the
// progress is first written. TotalDocs is a fixed 1000 whatever the ranges are;
// LoadAssemblesTheRun checks for that number.
SnapshotProgress Plan(std::string collection, std::vector<RangeStatus> ranges) {
  SnapshotProgress p;
  p.Collection = std::move(collection);
  p.Strategy = "sampled";
  p.Ranges = std::move(ranges);
  p.TotalDocs = 1000;
  return p;
}

// n ranges with indexes 0..n-1 over int32 bounds.
std::vector<RangeStatus> Ranges(int n) {
  std::vector<RangeStatus> out;
  for (int i = 0; i < n; ++i) {
    // Neighbours share a bound: index 1 runs from 10 to 20 and index 2 starts at 20. State,
    // attempts and copied keep their defaults, and the state reads back as Pending in
    // LoadRangeReadsOneRecord.
    out.push_back({i, MongoID{int32_t{i * 10}}, MongoID{int32_t{i * 10 + 10}}});
  }
  return out;
}

// The store keeps milliseconds.
base::Time Millis(base::Time t) { return base::Time::UnixMilli(t.UnixMilli()); }

bool IsLowerHex(const std::string& s) {
  // An empty string passes, so the caller checks the length separately.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Refused because another acquisition holds the lease: the sentinel itself.
::testing::AssertionResult Held(const base::Result<Lease>& r) {
  // Serves AcquireLease and RenewLease alike, since both return a lease or an error. A granted
  // lease and an error of another kind fail with different messages, so a cancelled or closed
  // store is not mistaken for a refusal.
  if (r) return ::testing::AssertionFailure() << "acquired, token " << r->Token;
  if (!r.error().SameAs(ErrLeaseHeld)) {
    return ::testing::AssertionFailure() << "failed otherwise: " << r.error().Text();
  }
  return ::testing::AssertionSuccess();
}

// Sorted because the store promises no order of ranges. Duplicates are kept, so comparing the
// whole vector also catches a range left over from an earlier plan.
std::vector<int64_t> Indexes(const SnapshotProgress& p) {
  std::vector<int64_t> out;
  for (const RangeStatus& r : p.Ranges) out.push_back(r.Index);
  std::sort(out.begin(), out.end());
  return out;
}

// No run document is created first: a lease can be taken on a run the store has no other record
// of. Like the other cases this returns void, because a failing ASSERT_ macro returns from the
// function it stands in.
void FreeLeaseIsClaimed(StoreContractEnv& e) {
  // The extra 250ns would vanish if the returned expiry were cut to milliseconds, so the last
  // check can tell the two apart.
  const base::Time at = e.clock.Now().Add(250ns);
  e.clock.Set(at);
  auto lease = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lease->RunID, "r1");
  EXPECT_EQ(lease->Owner, "host-a:1");
  // 32 hex digits spell 16 bytes.
  EXPECT_EQ(lease->Token.size(), 32u);
  EXPECT_TRUE(IsLowerHex(lease->Token)) << lease->Token;
  // In memory the expiry keeps its nanoseconds.
  EXPECT_EQ(lease->ExpiresAt, at.Add(kTTL));
}

void UnexpiredLeaseIsRefused(StoreContractEnv& e) {
  const base::Time start = e.clock.Now();
  auto first = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(first) << first.error().Text();
  // The same owner text is nobody special: ownership is the token.
  for (const char* owner : {"host-b:2", "host-a:1"}) {
    SCOPED_TRACE(owner);
    // Tries the moment of acquisition and 59.999s later, the last whole millisecond before expiry.
    // The clock is set from start and not advanced, so the second owner meets the same two moments
    // as the first, with the clock going back in between.
    for (base::Duration later : {base::Duration(0), base::Duration(kTTL - 1ms)}) {
      e.clock.Set(start.Add(later));
      auto second = e.store.AcquireLease(e.ctx, "r1", owner, kTTL);
      EXPECT_TRUE(Held(second));
      // Only a refusal has an error to read; a lease granted by mistake is already reported by
      // Held, and the loop goes on to the remaining combinations.
      if (!second) {
        EXPECT_EQ(second.error().Text(), "another ferrolt process holds the run lease");
      }
    }
  }
  // The refusals left the first holder's lease alone.
  auto renewed = e.store.RenewLease(e.ctx, *first, kTTL);
  // The clock still stands at 59.999s here, so the first lease is alive when renewed. An unchanged
  // token shows that none of the four refused attempts replaced the stored lease.
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->Token, first->Token);
}

void ExpiredLeaseIsTakenOverWithAFreshToken(StoreContractEnv& e) {
  auto old_lease = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(old_lease) << old_lease.error().Text();
  // At the stored expiry itself the lease counts as expired.
  e.clock.Advance(kTTL);
  auto lease = e.store.AcquireLease(e.ctx, "r1", "host-b:2", kTTL);
  ASSERT_TRUE(lease) << lease.error().Text();
  // The fresh token is what shuts the old holder out; the checks below rely on the two tokens
  // being different.
  EXPECT_NE(lease->Token, old_lease->Token);
  EXPECT_EQ(lease->Owner, "host-b:2");
  EXPECT_EQ(lease->ExpiresAt, e.clock.Now().Add(kTTL));

  // The old holder finds out at its next renewal, and its release is harmless.
  EXPECT_TRUE(Held(e.store.RenewLease(e.ctx, *old_lease, kTTL)));
  // A release with an outdated token reports success yet changes nothing, so the status alone
  // proves little. The refused acquisition that follows shows the new holder's lease is still in
  // place.
  auto released = e.store.ReleaseLease(e.ctx, *old_lease);
  EXPECT_TRUE(released) << released.error().Text();
  EXPECT_TRUE(Held(e.store.AcquireLease(e.ctx, "r1", "host-c:3", kTTL)));

  // The new holder goes on as usual, and its release frees the lease.
  EXPECT_TRUE(e.store.RenewLease(e.ctx, *lease, kTTL));
  // The clock does not move between host-c's refusal above and its success below, so only this
  // release can have freed the lease.
  EXPECT_TRUE(e.store.ReleaseLease(e.ctx, *lease));
  auto next = e.store.AcquireLease(e.ctx, "r1", "host-c:3", kTTL);
  EXPECT_TRUE(next) << next.error().Text();
}

// Renewal goes by token, not by expiry. At 120s the lease has been expired for 60s, but nobody
// else acquired it, so the holder may carry on.
void RenewAfterExpiryWithoutTakeOverSucceeds(StoreContractEnv& e) {
  auto lease = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease) << lease.error().Text();
  e.clock.Advance(2 * kTTL);
  auto renewed = e.store.RenewLease(e.ctx, *lease, kTTL);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  // The new term counts from the renewal: 120s + 60s puts the expiry 180s after the acquisition,
  // not 60s after the old expiry, which would be 120s.
  EXPECT_EQ(renewed->ExpiresAt, e.clock.Now().Add(kTTL));
  EXPECT_EQ(renewed->Token, lease->Token);
  EXPECT_EQ(renewed->Owner, lease->Owner);
  EXPECT_EQ(renewed->RunID, lease->RunID);
  // Renewed, it is held again.
  EXPECT_TRUE(Held(e.store.AcquireLease(e.ctx, "r1", "host-b:2", kTTL)));
}

void EveryAcquisitionHasAFreshToken(StoreContractEnv& e) {
  auto first = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(e.store.ReleaseLease(e.ctx, *first));
  // Same run, same owner text and an unmoved clock: a token made from those alone would repeat,
  // and the first acquisition could then act on the second one's lease.
  auto second = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->Token, first->Token);
  // The first acquisition's token no longer renews or releases anything.
  EXPECT_TRUE(Held(e.store.RenewLease(e.ctx, *first, kTTL)));
  // Succeeds as a no-op; the next two lines show that the second lease survived it.
  EXPECT_TRUE(e.store.ReleaseLease(e.ctx, *first));
  EXPECT_TRUE(Held(e.store.AcquireLease(e.ctx, "r1", "host-b:2", kTTL)));
  EXPECT_TRUE(e.store.RenewLease(e.ctx, *second, kTTL));
}

void LeasesOfRunsAreApart(StoreContractEnv& e) {
  auto r1 = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(r1) << r1.error().Text();
  auto r2 = e.store.AcquireLease(e.ctx, "r2", "host-b:2", kTTL);
  ASSERT_TRUE(r2) << r2.error().Text();
  ASSERT_TRUE(e.store.ReleaseLease(e.ctx, *r1));
  // Releasing r1 must not free r2, and the clock has not moved, so r2 is still within its ttl.
  EXPECT_TRUE(Held(e.store.AcquireLease(e.ctx, "r2", "host-c:3", kTTL)));
  EXPECT_TRUE(e.store.RenewLease(e.ctx, *r2, kTTL));
}

void DeleteOfTheRunEndsTheLease(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "c"));
  auto lease = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease) << lease.error().Text();
  ASSERT_TRUE(e.store.Delete(e.ctx, "r1"));
  // Deletion ends the lease long before its ttl. The renewal fails with the same sentinel as a
  // take-over although nobody holds the lease now, so a holder cannot tell the two apart from this
  // error.
  EXPECT_TRUE(Held(e.store.RenewLease(e.ctx, *lease, kTTL)));
  // The failed renewal did not bring the lease back: it is free at once.
  auto other = e.store.AcquireLease(e.ctx, "r1", "host-b:2", kTTL);
  EXPECT_TRUE(other) << other.error().Text();
  // By now host-b holds the lease. The old holder's release still reports success, so a process
  // that lost its run can shut down without an error.
  EXPECT_TRUE(e.store.ReleaseLease(e.ctx, *lease));
}

void CreateRunMakesAnIdleRun(StoreContractEnv& e) {
  // The offset is 1ms and 234,567ns. LastUpdated must come back without the part below a
  // millisecond, hence Millis in the last check.
  const base::Time at = e.clock.Now().Add(1'234'567ns);
  e.clock.Set(at);
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "cluster-a"));
  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->RunID, "r1");
  // Creation itself counts as version 1, and each later change of the run document adds one; the
  // other cases count from here.
  EXPECT_EQ(s->Version, 1);
  EXPECT_EQ(s->Phase, Phase::Idle);
  EXPECT_EQ(s->ContractVersion, "v1");
  EXPECT_EQ(s->SourceCluster, "cluster-a");
  EXPECT_TRUE(s->T0Token.empty());
  EXPECT_TRUE(s->StreamToken.empty());
  EXPECT_TRUE(s->Snapshot.empty());
  EXPECT_EQ(s->FailureReason, "");
  EXPECT_EQ(s->LastUpdated, Millis(at));
}

void CreateRunLeavesAnExistingRunUntouched(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "cluster-a"));
  ASSERT_TRUE(e.store.SetPhase(e.ctx, "r1", Phase::Snapshotting));
  ASSERT_TRUE(e.store.SetT0Token(e.ctx, "r1", bson::Raw::FromString("t0")));
  // Taken before the clock jumps an hour, so an unchanged LastUpdated at the end proves that the
  // second CreateRun wrote nothing.
  const base::Time changed = e.clock.Now();
  e.clock.Advance(1h);
  auto st = e.store.CreateRun(e.ctx, "r1", "v2", "cluster-b");
  // Creating a run that exists succeeds, so the status does not tell a caller whether the run is
  // new or whether its contract version and cluster were taken.
  ASSERT_TRUE(st) << st.error().Text();
  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  // One for the creation, one for SetPhase and one for SetT0Token; the second CreateRun adds none.
  EXPECT_EQ(s->Version, 3);
  EXPECT_EQ(s->Phase, Phase::Snapshotting);
  EXPECT_EQ(s->T0Token, bson::Raw::FromString("t0"));
  EXPECT_EQ(s->ContractVersion, "v1");
  EXPECT_EQ(s->SourceCluster, "cluster-a");
  EXPECT_EQ(s->LastUpdated, Millis(changed));
}

void RunDocumentMutations(StoreContractEnv& e) {
  const base::Time created = e.clock.Now();
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "cluster-a"));
  e.clock.Advance(5s + 300us);  // kept as 5s: the store holds milliseconds
  ASSERT_TRUE(e.store.SetPhase(e.ctx, "r1", Phase::Snapshotting));
  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Version, 2);
  EXPECT_EQ(s->Phase, Phase::Snapshotting);
  EXPECT_EQ(s->LastUpdated, Millis(created.Add(5s)));

  ASSERT_TRUE(e.store.SetT0Token(e.ctx, "r1", bson::Raw::FromString("t0")));
  ASSERT_TRUE(e.store.UpdateStreamToken(e.ctx, "r1", bson::Raw::FromString("s1")));
  // Replaces the token t0 set just above, so an empty token overwrites a stored one and is not
  // skipped as a missing value.
  ASSERT_TRUE(e.store.SetT0Token(e.ctx, "r1", bson::Raw()));  // empty stays empty
  e.clock.Advance(1500ms);
  ASSERT_TRUE(e.store.MarkFailed(e.ctx, "r1", "disk on fire"));
  s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  // Creation is 1 and SetPhase 2, then come T0 token 3, stream token 4, emptied T0 token 5 and
  // MarkFailed 6. MarkFailed sets phase and reason as one change, so it adds one and not two.
  EXPECT_EQ(s->Version, 6);
  EXPECT_EQ(s->Phase, Phase::Failed);
  EXPECT_EQ(s->FailureReason, "disk on fire");
  EXPECT_EQ(s->StreamToken, bson::Raw::FromString("s1"));
  EXPECT_TRUE(s->T0Token.empty());
  // The clock moved 5s + 300us and then 1500ms, 6500.3ms in all, of which 6500ms are kept.
  EXPECT_EQ(s->LastUpdated, Millis(created.Add(6500ms)));

  // A phase number outside the table is stored as "unknown", which no build
  // can load and which List leaves out.
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r2", "v1", "cluster-a"));
  // The write itself succeeds; the bad phase shows up only when the run is read back.
  ASSERT_TRUE(e.store.SetPhase(e.ctx, "r1", static_cast<Phase>(7)));
  s = e.store.Load(e.ctx, "r1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unknown phase \"unknown\"");
  // One unreadable run must not cost the operator the whole list, so List succeeds and returns r2
  // alone, while Load of r1 fails.
  auto runs = e.store.List(e.ctx);
  ASSERT_TRUE(runs) << runs.error().Text();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].RunID, "r2");
}

void MutationsOfAMissingRunAreNotFound(StoreContractEnv& e) {
  struct Case {
    const char* name;
    std::function<base::Status()> call;
  };
  // These four change the run document and therefore need one. Writes of leases, plans, ranges and
  // claims are accepted without it, as other cases show.
  const std::vector<Case> cases = {
      {"SetPhase", [&] { return e.store.SetPhase(e.ctx, "nope", Phase::Streaming); }},
      {"SetT0Token", [&] { return e.store.SetT0Token(e.ctx, "nope", bson::Raw::FromString("x")); }},
      {"UpdateStreamToken",
       [&] { return e.store.UpdateStreamToken(e.ctx, "nope", bson::Raw::FromString("x")); }},
      {"MarkFailed", [&] { return e.store.MarkFailed(e.ctx, "nope", "why"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st);
    // The sentinel itself, not a wrapper around it.
    EXPECT_TRUE(st.error().SameAs(ErrNotFound)) << st.error().Text();
  }
  // Nothing was created on the way.
  auto s = e.store.Load(e.ctx, "nope");
  // Checks for success first, because error() is meaningful only on a failed result.
  EXPECT_TRUE(!s && s.error().SameAs(ErrNotFound));
  auto runs = e.store.List(e.ctx);
  ASSERT_TRUE(runs) << runs.error().Text();
  EXPECT_TRUE(runs->empty());
}

void PlanSnapshotReplacesOnlyThatCollectionsRanges(StoreContractEnv& e) {
  for (const char* run : {"r1", "r2"}) ASSERT_TRUE(e.store.CreateRun(e.ctx, run, "v1", "c"));
  ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "r1", Plan("users", Ranges(5))));
  ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "r1", Plan("orders", Ranges(2))));
  ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "r2", Plan("users", Ranges(1))));
  // Goes from five ranges to three. Merely overwriting by index would leave 3 and 4 behind from
  // the old plan, and the snapshot would then copy ranges that the new plan does not contain.
  auto st = e.store.PlanSnapshot(e.ctx, "r1", Plan("users", Ranges(3)));
  ASSERT_TRUE(st) << st.error().Text();

  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Snapshot.size(), 2u);
  EXPECT_EQ(Indexes(s->Snapshot.at("users")), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(Indexes(s->Snapshot.at("orders")), (std::vector<int64_t>{0, 1}));
  auto other = e.store.Load(e.ctx, "r2");
  ASSERT_TRUE(other) << other.error().Text();
  // The same collection name under another run keeps its own plan, so ranges must be keyed by run
  // as well as by collection.
  EXPECT_EQ(Indexes(other->Snapshot.at("users")), (std::vector<int64_t>{0}));

  // An empty plan clears the old ranges and keeps the progress.
  st = e.store.PlanSnapshot(e.ctx, "r1", Plan("orders", {}));
  ASSERT_TRUE(st) << st.error().Text();
  s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->Snapshot.contains("orders"));
  EXPECT_TRUE(s->Snapshot.at("orders").Ranges.empty());
  EXPECT_EQ(s->Snapshot.at("users").Ranges.size(), 3u);
}

void UpsertSnapshotProgressSetsStartedAtOnce(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "c"));
  // 1.5ms past the clock's start. The plan carries no start time, so the store takes this one from
  // its clock and keeps it to the millisecond.
  const base::Time first = e.clock.Now().Add(1'500'000ns);
  e.clock.Set(first);
  SnapshotProgress p = Plan("users", {});
  ASSERT_TRUE(e.store.UpsertSnapshotProgress(e.ctx, "r1", p));

  e.clock.Advance(1h);
  // A different start time on the second write must be ignored, since the document exists by then.
  // The other fields changed here must be stored, which tells a partial update apart from a
  // skipped one.
  p.StartedAt = base::Time::Unix(1'600'000'000);
  p.TotalDocs = 5;
  p.Strategy = "ranged";
  p.CompletedAt = e.clock.Now();
  ASSERT_TRUE(e.store.UpsertSnapshotProgress(e.ctx, "r1", p));
  // A start time given on creation is the one kept.
  p.Collection = "orders";
  ASSERT_TRUE(e.store.UpsertSnapshotProgress(e.ctx, "r1", p));

  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  const SnapshotProgress& users = s->Snapshot.at("users");
  // Still the time of the first write, neither the explicit 1,600,000,000 nor the clock an hour
  // later.
  EXPECT_EQ(users.StartedAt, Millis(first));
  EXPECT_EQ(users.CompletedAt, Millis(e.clock.Now()));
  EXPECT_EQ(users.TotalDocs, 5);
  EXPECT_EQ(users.Strategy, "ranged");
  EXPECT_EQ(s->Snapshot.at("orders").StartedAt, p.StartedAt);
  // A progress write is not a change of the run document.
  EXPECT_EQ(s->Version, 1);
}

void UpdateSnapshotRangeCreatesThenReplaces(StoreContractEnv& e) {
  // Neither the run nor its progress exists yet, and the range is stored all the same. The bounds
  // have different types, int64 and string, so each must keep its own encoding.
  RangeStatus r{4, MongoID{int64_t{100}}, MongoID{std::string("zz")}, RangeState::Inflight, 1, 0};
  ASSERT_TRUE(e.store.UpdateSnapshotRange(e.ctx, "r1", "users", r));
  r.State = RangeState::Done;
  r.Attempts = 2;
  // Values replace the stored ones and are not added to them: attempts reads back as 2, not 1 + 2.
  r.Copied = 77;
  ASSERT_TRUE(e.store.UpdateSnapshotRange(e.ctx, "r1", "users", r));
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "c"));
  // Load shows only the ranges of collections that have progress, so this makes the range visible.
  // Unlike PlanSnapshot, a progress write leaves existing ranges alone; with PlanSnapshot here the
  // range would be gone.
  ASSERT_TRUE(e.store.UpsertSnapshotProgress(e.ctx, "r1", Plan("users", {})));
  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  const auto& ranges = s->Snapshot.at("users").Ranges;
  ASSERT_EQ(ranges.size(), 1u);
  // The index is a key and not a position: the only range of the collection still has index 4.
  EXPECT_EQ(ranges[0].Index, 4);
  EXPECT_TRUE(ranges[0].Lower.Equal(MongoID{int64_t{100}}));
  EXPECT_FALSE(ranges[0].Lower.Equal(MongoID{int32_t{100}}));  // the width survives
  EXPECT_TRUE(ranges[0].Upper.Equal(MongoID{std::string("zz")}));
  EXPECT_EQ(ranges[0].State, RangeState::Done);
  EXPECT_EQ(ranges[0].Attempts, 2);
  EXPECT_EQ(ranges[0].Copied, 77);
}

void LoadAssemblesTheRun(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "cluster-a"));
  // The bounds cover the two open ends, an int32 and a string, and the ranges are Done, Pending by
  // default, and Failed, so the comparison below exercises several encodings at once.
  SnapshotProgress users =
      Plan("users", {{0, MongoID::Min(), MongoID{int32_t{5}}, RangeState::Done, 1, 5},
                     {1, MongoID{int32_t{5}}, MongoID{std::string("k")}},
                     {2, MongoID{std::string("k")}, MongoID::Max(), RangeState::Failed, 3, 0}});
  // The part after the second is 999.999ms. It must be cut to 999ms; rounding would carry it into
  // the next second.
  users.CompletedAt = base::Time::Unix(1'700'000'100, 999'999'000);
  ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "r1", users));
  ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "r1", Plan("orders", {})));
  // Ranges without a progress document, and another run's plan, stay out.
  ASSERT_TRUE(e.store.UpdateSnapshotRange(e.ctx, "r1", "ghost", users.Ranges[0]));
  ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "r2", Plan("users", Ranges(4))));

  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->RunID, "r1");
  EXPECT_EQ(s->SourceCluster, "cluster-a");
  // Two and not three: progress documents decide which collections appear, so the lone range of
  // ghost adds none.
  ASSERT_EQ(s->Snapshot.size(), 2u);
  SnapshotProgress u = s->Snapshot.at("users");
  EXPECT_EQ(u.Collection, "users");
  EXPECT_EQ(u.Strategy, "sampled");
  EXPECT_EQ(u.TotalDocs, 1000);
  // The plan left StartedAt unset and the clock has not moved since, so the store filled in the
  // current time.
  EXPECT_EQ(u.StartedAt, Millis(e.clock.Now()));
  EXPECT_EQ(u.CompletedAt, Millis(users.CompletedAt));
  // The order of ranges is the store's; callers sort them.
  std::sort(u.Ranges.begin(), u.Ranges.end(),
            [](const RangeStatus& a, const RangeStatus& b) { return a.Index < b.Index; });
  // Must stop the case on a mismatch, because the loop below indexes three elements.
  ASSERT_EQ(u.Ranges.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(u.Ranges[i].Index, users.Ranges[i].Index);
    EXPECT_TRUE(u.Ranges[i].Lower.Equal(users.Ranges[i].Lower));
    EXPECT_TRUE(u.Ranges[i].Upper.Equal(users.Ranges[i].Upper));
    EXPECT_EQ(u.Ranges[i].State, users.Ranges[i].State);
    EXPECT_EQ(u.Ranges[i].Attempts, users.Ranges[i].Attempts);
    EXPECT_EQ(u.Ranges[i].Copied, users.Ranges[i].Copied);
  }
  const SnapshotProgress& o = s->Snapshot.at("orders");
  EXPECT_TRUE(o.Ranges.empty());
  EXPECT_TRUE(o.CompletedAt.IsZero());  // unset is stored and read back as unset
}

void LoadWithoutRunDocumentIsNotFound(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "orphan", Plan("users", Ranges(2))));
  auto s = e.store.Load(e.ctx, "orphan");
  ASSERT_FALSE(s);
  // Planning succeeded above, yet progress and ranges do not make a run: Load needs the run
  // document that CreateRun writes.
  EXPECT_TRUE(s.error().SameAs(ErrNotFound)) << s.error().Text();
}

// A bound without a value is stored, but the run can then no longer be
// loaded: whoever plans must not persist one.
void LoadRefusesABoundWithoutValue(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "c"));
  for (const char* which : {"lower", "upper"}) {
    SCOPED_TRACE(which);
    RangeStatus r{3, MongoID{int32_t{1}}, MongoID{int32_t{2}}};
    (std::string_view(which) == "lower" ? r.Lower : r.Upper) = MongoID();
    // The second pass plans users again and so replaces the range from the first. Otherwise the
    // missing lower bound would still be there and the upper one would not be what Load reports.
    ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "r1", Plan("users", {r})));
    auto s = e.store.Load(e.ctx, "r1");
    ASSERT_FALSE(s);
    // The text names the side, the collection and the index, for example "decode range lower bound
    // (users idx 3)", so the bad record can be found.
    EXPECT_EQ(s.error().Text(), std::string("decode range ") + which +
                                    " bound (users idx 3): unmarshal _id: bound value missing");
  }
}

void ListNewestFirstWithoutSnapshots(StoreContractEnv& e) {
  for (const char* run : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(e.store.CreateRun(e.ctx, run, "v1", "c"));
    ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, run, Plan("users", Ranges(2))));
    // Spaces the runs a second apart; equal times would leave their order open.
    e.clock.Advance(1s);
  }
  // Moves the oldest run to the front. r1 was last updated at 3s, r3 at 2s and r2 at 1s, which
  // gives r1, r3, r2; ordering by creation would give r3, r2, r1.
  ASSERT_TRUE(e.store.SetPhase(e.ctx, "r1", Phase::Snapshotting));
  auto runs = e.store.List(e.ctx);
  ASSERT_TRUE(runs) << runs.error().Text();
  std::vector<std::string> ids;
  for (const State& s : *runs) {
    ids.push_back(s.RunID);
    // Each run has a plan, so an empty snapshot means that List leaves it out. A caller that needs
    // ranges has to Load the run.
    EXPECT_TRUE(s.Snapshot.empty());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r3", "r2"}));
  EXPECT_EQ((*runs)[0].Phase, Phase::Snapshotting);
  EXPECT_EQ((*runs)[0].Version, 2);
  EXPECT_EQ((*runs)[0].ContractVersion, "v1");
}

void DeleteRemovesEveryRecordOfTheRun(StoreContractEnv& e) {
  for (const char* run : {"r1", "r2"}) {
    ASSERT_TRUE(e.store.CreateRun(e.ctx, run, "v1", "c"));
    ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, run, Plan("users", Ranges(2))));
  }
  // The lease goes too, whoever holds it.
  ASSERT_TRUE(e.store.AcquireLease(e.ctx, "r1", "someone-else", kTTL));
  auto st = e.store.Delete(e.ctx, "r1");
  ASSERT_TRUE(st) << st.error().Text();

  auto s = e.store.Load(e.ctx, "r1");
  EXPECT_TRUE(!s && s.error().SameAs(ErrNotFound));
  // The clock has not moved, so the other holder's lease would still be alive if Delete had left
  // it.
  auto lease = e.store.AcquireLease(e.ctx, "r1", "host-a:1", kTTL);
  EXPECT_TRUE(lease) << lease.error().Text();
  // Created again, the run has no plan left from before.
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "c"));
  // Written with a call that does not clear ranges, so any range that survived the deletion would
  // show up in the Load below.
  ASSERT_TRUE(e.store.UpsertSnapshotProgress(e.ctx, "r1", Plan("users", {})));
  s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Snapshot.at("users").Ranges.empty());
  // Another run keeps everything.
  auto other = e.store.Load(e.ctx, "r2");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(Indexes(other->Snapshot.at("users")), (std::vector<int64_t>{0, 1}));
  // Deleting an unknown run succeeds, so a deletion can be repeated.
  EXPECT_TRUE(e.store.Delete(e.ctx, "never-was"));
}

// Deferred indexes and the cut-over record belong to their run: kept as
// written, replaced by key, listed in (collection, name) order, and deleted
// with the run.
void DeferredIndexesAndTheCutoverBelongToTheRun(StoreContractEnv& e) {
  const auto index = [](std::string coll, std::string name, bool enforced) {
    DeferredIndex d;
    d.Collection = std::move(coll);
    // Copied and not moved, because the definition below still needs the name. The doubled braces
    // in that format string are fmt's way to write single ones.
    d.Name = name;
    d.Definition =
        bson::Doc::FromJSON(
            fmt::format(R"({{"key": {{"email": 1}}, "name": "{}", "unique": true}})", name))
            ->ToRaw();
    d.Enforced = enforced;
    return d;
  };
  for (const char* run : {"r1", "r2"}) {
    ASSERT_TRUE(e.store.CreateRun(e.ctx, run, "v1", "c"));
    ASSERT_TRUE(e.store.DeferIndex(e.ctx, run, index("users", "email_1", false)));
    ASSERT_TRUE(e.store.DeferIndex(e.ctx, run, index("orders", "ttl", false)));
  }
  // Same run, collection and name as before, so this replaces the record and the list stays at two
  // entries. Enforced is the only difference.
  ASSERT_TRUE(e.store.DeferIndex(e.ctx, "r1", index("users", "email_1", true)));
  auto listed = e.store.ListDeferredIndexes(e.ctx, "r1");
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2U);
  // The users index was written first, yet orders comes first: the order is by collection and then
  // by name, not by time of writing.
  EXPECT_EQ((*listed)[0].Collection, "orders");
  EXPECT_FALSE((*listed)[0].Enforced);
  EXPECT_EQ((*listed)[1].Name, "email_1");
  EXPECT_TRUE((*listed)[1].Enforced);
  EXPECT_EQ((*listed)[1].Definition.ToVector(),
            index("users", "email_1", true).Definition.ToVector());

  // A collection's records go with it, the others stay.
  ASSERT_TRUE(e.store.ForgetDeferredIndexes(e.ctx, "r2", "orders"));
  auto left = e.store.ListDeferredIndexes(e.ctx, "r2");
  ASSERT_TRUE(left && left->size() == 1U);
  EXPECT_EQ(left->front().Collection, "users");
  // Puts the record back, so r2 has two again and the last line can show that deleting r1 took
  // none of them.
  ASSERT_TRUE(e.store.DeferIndex(e.ctx, "r2", index("orders", "ttl", false)));

  // No cut-over yet is a success with an empty value, not ErrNotFound, so callers have to check
  // both levels.
  auto none = e.store.LoadCutover(e.ctx, "r1");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  // The time is already in whole milliseconds and therefore comes back unchanged, without Millis.
  const CutoverRecord record{base::Time::UnixMilli(1714557600123), true, "all matched"};
  ASSERT_TRUE(e.store.RecordCutover(e.ctx, "r1", record));
  auto loaded = e.store.LoadCutover(e.ctx, "r1");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->At, record.At);
  EXPECT_TRUE((*loaded)->Matched);
  EXPECT_EQ((*loaded)->Summary, "all matched");

  ASSERT_TRUE(e.store.Delete(e.ctx, "r1"));
  EXPECT_TRUE(e.store.ListDeferredIndexes(e.ctx, "r1")->empty());
  EXPECT_FALSE(e.store.LoadCutover(e.ctx, "r1")->has_value());
  EXPECT_EQ(e.store.ListDeferredIndexes(e.ctx, "r2")->size(), 2U);
}

void ClosedStoreRefusesWork(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.Close(e.ctx));
  // Closing twice succeeds, so shutdown paths may overlap.
  ASSERT_TRUE(e.store.Close(e.ctx));
  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_FALSE(s);
  // r1 was never created, so an open store would answer ErrNotFound. The closed state must be
  // checked before the lookup.
  EXPECT_EQ(s.error().Text(), "checkpoint store is closed");
  auto st = e.store.CreateRun(e.ctx, "r1", "v1", "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "checkpoint store is closed");
}

void CancelledContextIsReportedAsSuch(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "c"));
  // A child of e.ctx: cancelling it leaves e.ctx usable for the checks that follow.
  auto cancelled = base::WithCancel(e.ctx);
  cancelled.cancel();
  auto st = e.store.SetPhase(cancelled.ctx, "r1", Phase::Snapshotting);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "set phase: context canceled");
  // SetPhase wraps the cause in its own prefix, so this looks through the wrapping with Is, where
  // other cases compare with SameAs. AcquireLease, below, reports the cause without a prefix.
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  auto lease = e.store.AcquireLease(cancelled.ctx, "r1", "host-a:1", kTTL);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Text(), "context canceled");
  auto s = e.store.Load(e.ctx, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Phase, Phase::Idle);
  // The refused call had no effect: the run keeps its phase and version, and another owner can
  // take the lease at once.
  EXPECT_EQ(s->Version, 1);
  auto free = e.store.AcquireLease(e.ctx, "r1", "host-b:2", kTTL);
  EXPECT_TRUE(free) << free.error().Text();
}

}  // namespace

// Range claims: one live holder per range; the holder may claim again and
// renew; a claim not renewed is taken over after its ttl, and a new holder
// of the run lease takes over an earlier owner's claims at once (that
// process lost the run). Only a range nobody claimed before is fresh.
// Deleting by token leaves the others' claims, and a run's delete takes
// them all.
void RangeClaimsHaveOneLiveHolder(StoreContractEnv& e) {
  // Claims are told apart by token, and these tokens are made up: no run lease is taken in this
  // case, so ClaimRange goes by the role and token it is given.
  const Claimer a{"host-a:1", "aaaa", ClaimRole::Helper};
  const Claimer b{"host-b:2", "bbbb", ClaimRole::Helper};
  const Claimer owner1{"host-o:3", "oooo", ClaimRole::Owner};
  const Claimer owner2{"host-p:4", "pppp", ClaimRole::Owner};
  const auto claim = [&](std::string_view run, std::string_view coll, int64_t index,
                         const Claimer& who) {
    auto r = e.store.ClaimRange(e.ctx, run, coll, index, who, kTTL);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed call counts as Refused so that the lambda can return something; the EXPECT above
    // has already failed the case.
    return r ? *r : ClaimResult::Refused;
  };
  using enum ClaimResult;
  EXPECT_EQ(claim("r1", "users", 0, a), Fresh);
  EXPECT_EQ(claim("r1", "users", 0, b), Refused);
  EXPECT_EQ(claim("r1", "users", 0, owner1), Refused) << "a live helper's claim is its own";
  EXPECT_EQ(claim("r1", "users", 0, a), Reclaimed) << "a holder claims again";
  // Ranges, collections and runs are apart; a collection named like a key
  // separator does not reach another's claims.
  EXPECT_EQ(claim("r1", "users", 1, b), Fresh);
  EXPECT_EQ(claim("r1", "users::0", 0, b), Fresh);
  EXPECT_EQ(claim("r2", "users", 0, b), Fresh);
  EXPECT_EQ(claim("r1", "orders", 0, owner1), Fresh);
  EXPECT_EQ(claim("r1", "orders", 0, a), Refused) << "a live owner's claim is its own";
  EXPECT_EQ(claim("r1", "orders", 0, owner2), Reclaimed) << "a new owner takes an old owner's";

  // Operators read the claims without their tokens.
  auto read = e.store.ReadClaims(e.ctx, "r1");
  ASSERT_TRUE(read) << read.error().Text();
  std::vector<std::string> listed;
  for (const RangeClaim& c : *read) {
    listed.push_back(fmt::format("{}/{} {} {}", c.Collection, c.Index, c.Owner, c.Role));
    EXPECT_EQ(c.ExpiresAt, Millis(e.clock.Now().Add(kTTL)));
  }
  // Sorted because ReadClaims promises no order here. "users/1" comes before "users::0/0" because
  // a slash sorts before a colon.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"orders/0 host-p:4 owner", "users/0 host-a:1 helper",
                                      "users/1 host-b:2 helper", "users::0/0 host-b:2 helper"}));

  // Renewals count only the claims still held with the token.
  const std::vector<RangeRef> held_a = {{"users", 0}, {"users", 1}};
  auto renewed = e.store.RenewClaims(e.ctx, "r1", a.Token, held_a, kTTL);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  // a names two ranges but holds only users/0. The renewal must neither count users/1 nor take it
  // from b.
  EXPECT_EQ(*renewed, 1);

  // users/0 renewed at +30s lives until +90s; users/1 expires at +60s.
  e.clock.Advance(30s);
  renewed = e.store.RenewClaims(e.ctx, "r1", a.Token, std::vector<RangeRef>{{"users", 0}}, kTTL);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, 1);
  e.clock.Advance(30s);
  // Claimed by b at 0s and never renewed, it expires exactly now, at 60s. The result is Reclaimed
  // and not Fresh, since an earlier holder may have left partial work in the range.
  EXPECT_EQ(claim("r1", "users", 1, a), Reclaimed) << "at its expiry a claim is free";
  EXPECT_EQ(claim("r1", "users", 0, b), Refused) << "a renewed claim lives on";
  renewed = e.store.RenewClaims(e.ctx, "r1", b.Token, std::vector<RangeRef>{{"users", 1}}, kTTL);
  ASSERT_TRUE(renewed);
  // Losing a claim is not an error but a lower count, so a holder must compare the result with the
  // number of ranges it passed in.
  EXPECT_EQ(*renewed, 0) << "the taken-over holder learns it at its renewal";

  // Deleting one process's claims frees only those, and a deleted claim
  // makes the range fresh again.
  ASSERT_TRUE(e.store.DeleteClaims(e.ctx, "r1", a.Token));
  EXPECT_EQ(claim("r1", "users", 0, b), Fresh);
  EXPECT_EQ(claim("r1", "users", 0, a), Refused) << "b holds it now";
  // Deleting every claim of a run leaves the other runs'.
  EXPECT_EQ(claim("r2", "users", 0, b), Reclaimed) << "its holder claims an expired claim again";
  ASSERT_TRUE(e.store.DeleteClaims(e.ctx, "r1", ""));
  EXPECT_EQ(claim("r1", "users", 0, a), Fresh);
  EXPECT_EQ(claim("r2", "users", 0, a), Refused);
  // So does deleting the run.
  ASSERT_TRUE(e.store.Delete(e.ctx, "r2"));
  // r2 has no run document in this case, yet Delete removes its claim. With b's claim still there,
  // a would be refused.
  EXPECT_EQ(claim("r2", "users", 0, a), Fresh);
}

// One range's record, as the last write left it; none before the first.
void LoadRangeReadsOneRecord(StoreContractEnv& e) {
  ASSERT_TRUE(e.store.CreateRun(e.ctx, "r1", "v1", "c"));
  ASSERT_TRUE(e.store.PlanSnapshot(e.ctx, "r1", Plan("users", Ranges(3))));
  // Takes the planned range 1, bounds 10 to 20, so the update changes its state and counts but not
  // its bounds.
  RangeStatus done = Ranges(3)[1];
  done.State = RangeState::Done;
  done.Attempts = 2;
  done.Copied = 10;
  ASSERT_TRUE(e.store.UpdateSnapshotRange(e.ctx, "r1", "users", done));
  auto got = e.store.LoadRange(e.ctx, "r1", "users", 1);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->State, RangeState::Done);
  EXPECT_EQ((*got)->Copied, 10);
  EXPECT_EQ((*got)->Attempts, 2);
  EXPECT_TRUE((*got)->Lower.Equal(done.Lower));
  EXPECT_TRUE((*got)->Upper.Equal(done.Upper));
  got = e.store.LoadRange(e.ctx, "r1", "users", 0);
  ASSERT_TRUE(got && got->has_value());
  // The update of range 1 left its neighbour as planned.
  EXPECT_EQ((*got)->State, RangeState::Pending);
  got = e.store.LoadRange(e.ctx, "r1", "users", 7);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  // An unknown run gives the same answer as an unplanned index: success without a value. LoadRange
  // therefore cannot be used to find out whether a run exists.
  got = e.store.LoadRange(e.ctx, "r2", "users", 1);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

const std::vector<StoreContractCase>& StoreContractCases() {
  // A case runs only if it is listed here, so a new function needs its own entry. The table is
  // built on the first call and lives until the program ends, so callers may keep the reference.
  static const std::vector<StoreContractCase> cases = {
      {"FreeLeaseIsClaimed", FreeLeaseIsClaimed},
      {"UnexpiredLeaseIsRefused", UnexpiredLeaseIsRefused},
      {"ExpiredLeaseIsTakenOverWithAFreshToken", ExpiredLeaseIsTakenOverWithAFreshToken},
      {"RenewAfterExpiryWithoutTakeOverSucceeds", RenewAfterExpiryWithoutTakeOverSucceeds},
      {"EveryAcquisitionHasAFreshToken", EveryAcquisitionHasAFreshToken},
      {"LeasesOfRunsAreApart", LeasesOfRunsAreApart},
      {"DeleteOfTheRunEndsTheLease", DeleteOfTheRunEndsTheLease},
      {"RangeClaimsHaveOneLiveHolder", RangeClaimsHaveOneLiveHolder},
      {"LoadRangeReadsOneRecord", LoadRangeReadsOneRecord},
      {"CreateRunMakesAnIdleRun", CreateRunMakesAnIdleRun},
      {"CreateRunLeavesAnExistingRunUntouched", CreateRunLeavesAnExistingRunUntouched},
      {"RunDocumentMutations", RunDocumentMutations},
      {"MutationsOfAMissingRunAreNotFound", MutationsOfAMissingRunAreNotFound},
      {"PlanSnapshotReplacesOnlyThatCollectionsRanges",
       PlanSnapshotReplacesOnlyThatCollectionsRanges},
      {"UpsertSnapshotProgressSetsStartedAtOnce", UpsertSnapshotProgressSetsStartedAtOnce},
      {"UpdateSnapshotRangeCreatesThenReplaces", UpdateSnapshotRangeCreatesThenReplaces},
      {"LoadAssemblesTheRun", LoadAssemblesTheRun},
      {"LoadWithoutRunDocumentIsNotFound", LoadWithoutRunDocumentIsNotFound},
      {"LoadRefusesABoundWithoutValue", LoadRefusesABoundWithoutValue},
      {"ListNewestFirstWithoutSnapshots", ListNewestFirstWithoutSnapshots},
      {"DeferredIndexesAndTheCutoverBelongToTheRun", DeferredIndexesAndTheCutoverBelongToTheRun},
      {"DeleteRemovesEveryRecordOfTheRun", DeleteRemovesEveryRecordOfTheRun},
      {"ClosedStoreRefusesWork", ClosedStoreRefusesWork},
      {"CancelledContextIsReportedAsSuch", CancelledContextIsReportedAsSuch},
  };
  return cases;
}

}  // namespace ferrolt::checkpoint
