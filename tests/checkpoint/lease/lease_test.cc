/*
 * Tests the run lease of the checkpoint store against a server, with time moved by the fixture's
 * clock_ instead of by waiting. A lease is a stored document per run: a claim or take-over writes
 * a fresh token into it, and renewal and release act only for whoever presents that token. The
 * tests call a store and then read the document itself, so the returned lease and the stored one
 * are checked against each other. Failures come from server fail points or from a random source
 * that returns an error, and the last test lets several stores race.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "checkpoint/store/store_fixture.h"
#include "mongo/error.h"

// libmongoc and libbson are not built with ThreadSanitizer: their atomics are
// invisible to it, so the driver pool's own hand-offs between threads show up
// as races inside those libraries. The store's and the server's code is
// instrumented, so races there still surface.
extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer's runtime finds this function by its exact C name, so it must keep that name
  // and its C linkage. Each line of the string is one suppression, a kind and a pattern.
  return "race:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\n";
}

namespace ferrolt::checkpoint::stored {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTTL = 60s;
// The server's text for an injected failure. The store may put its own prefix before it, so
// expected messages are built from this constant.
constexpr char kFailed[] = "Failing command via 'failCommand' failpoint";

class LeaseTest : public StoreTest {
 protected:
  // The stored lease document of r1, or nothing.
  std::optional<std::string> StoredLease() { return StoredDoc("lease::r1"); }
  // Gives an empty string when no lease is stored, so a comparison with a real token fails instead
  // of dereferencing nothing.
  std::string StoredToken() {
    auto doc = StoredLease();
    return doc ? Utf8Of(BytesOf(*doc), "token") : "";
  }
};

TEST_F(LeaseTest, FreeLeaseIsClaimed) {
  // The extra 250 ns cannot be stored in milliseconds, so the returned and the stored expiry
  // differ and each can be checked for its own precision.
  const base::Time at = clock_.Now().Add(250ns);
  clock_.Set(at);
  // Updates received before this point would spoil the count at the end of the test.
  server().ClearReceivedCommands();
  auto lease = store_->AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lease->RunID, "r1");
  EXPECT_EQ(lease->Owner, "host-a:1");
  EXPECT_EQ(lease->Token.size(), 32u);
  EXPECT_EQ(lease->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // In memory the expiry keeps its nanoseconds; stored, milliseconds.
  EXPECT_EQ(lease->ExpiresAt, at.Add(kTTL));
  EXPECT_EQ(StoredToken(), lease->Token);
  EXPECT_EQ(DateTimeOf(BytesOf(*StoredLease()), "expires_at"), at.Add(kTTL).UnixMilli());
  EXPECT_EQ(Utf8Of(BytesOf(*StoredLease()), "owner"), "host-a:1");
  // A free lease costs one claim and no take-over.
  EXPECT_EQ(server().ReceivedCommands("update").size(), 1u);
}

TEST_F(LeaseTest, UnexpiredLeaseIsRefused) {
  auto first = store_->AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(first);
  // Kept whole, so a refusal that changed any field of the document would show.
  const auto before = StoredLease();
  // The same owner text is nobody special: ownership is the token.
  for (const char* owner : {"host-b:2", "host-a:1"}) {
    SCOPED_TRACE(owner);
    // The second instant is 59.999 s after the first, one millisecond short of the expiry.
    for (base::Duration later : {base::Duration(0), base::Duration(kTTL - 1ms)}) {
      // Set to an absolute time, since advancing would add up over the two owners and run past the
      // expiry.
      clock_.Set(base::Time::Unix(1'700'000'000).Add(later));
      auto second = store_->AcquireLease(ctx_, "r1", owner, kTTL);
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().SameAs(ErrLeaseHeld)) << second.error().Text();
      EXPECT_EQ(second.error().Text(), "another ferrolt process holds the run lease");
      EXPECT_EQ(StoredLease(), before);
    }
  }
}

TEST_F(LeaseTest, ExpiredLeaseIsTakenOverWithAFreshToken) {
  // A second store stands for the other process, and its lease goes stale without it being told.
  auto old_holder = OpenStore();
  ASSERT_NE(old_holder, nullptr);
  auto old_lease = old_holder->AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(old_lease);

  // At the stored expiry itself the lease counts as expired.
  clock_.Advance(kTTL);
  auto lease = store_->AcquireLease(ctx_, "r1", "host-b:2", kTTL);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_NE(lease->Token, old_lease->Token);
  EXPECT_EQ(lease->ExpiresAt, clock_.Now().Add(kTTL));
  EXPECT_EQ(StoredToken(), lease->Token);
  EXPECT_EQ(Utf8Of(BytesOf(*StoredLease()), "owner"), "host-b:2");
  // A take-over must leave the expected document layout as well as the right values.
  EXPECT_EQ(LayoutOf(BytesOf(*StoredLease())), LeaseDocLayout());

  // The old holder finds out at its next renewal, and its release is harmless.
  auto renewed = old_holder->RenewLease(ctx_, *old_lease, kTTL);
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(renewed.error().SameAs(ErrLeaseHeld)) << renewed.error().Text();
  // Releasing with an outdated token reports success but deletes nothing, as the unchanged stored
  // token shows.
  auto released = old_holder->ReleaseLease(ctx_, *old_lease);
  EXPECT_TRUE(released) << released.error().Text();
  EXPECT_EQ(StoredToken(), lease->Token);

  // The new holder goes on as usual.
  EXPECT_TRUE(store_->RenewLease(ctx_, *lease, kTTL));
  EXPECT_TRUE(store_->ReleaseLease(ctx_, *lease));
  EXPECT_FALSE(StoredLease());
}

TEST_F(LeaseTest, RenewAfterExpiryWithoutTakeOverSucceeds) {
  auto lease = store_->AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease);
  // The lease ran out 60 s ago, but nobody took it over, so its token is still the stored one and
  // the renewal succeeds.
  clock_.Advance(2 * kTTL);
  auto renewed = store_->RenewLease(ctx_, *lease, kTTL);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  // The new expiry counts from now, 120 + 60 = 180 s after the claim, and not from the old expiry,
  // which would give 120 s.
  EXPECT_EQ(renewed->ExpiresAt, clock_.Now().Add(kTTL));
  EXPECT_EQ(renewed->Token, lease->Token);
  EXPECT_EQ(renewed->Owner, lease->Owner);
  EXPECT_EQ(DateTimeOf(BytesOf(*StoredLease()), "expires_at"), clock_.Now().Add(kTTL).UnixMilli());
  // Renewed, it is held again.
  auto other = store_->AcquireLease(ctx_, "r1", "host-b:2", kTTL);
  EXPECT_TRUE(!other && other.error().SameAs(ErrLeaseHeld));
}

TEST_F(LeaseTest, DeleteOfTheRunEndsTheLease) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "c"));
  auto lease = store_->AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(store_->Delete(ctx_, "r1"));
  EXPECT_FALSE(StoredLease());
  // With the document gone there is no token to match, and that is reported with the same error as
  // a lease held by another.
  auto renewed = store_->RenewLease(ctx_, *lease, kTTL);
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(renewed.error().SameAs(ErrLeaseHeld));
  EXPECT_FALSE(StoredLease());  // a renewal never recreates the lease
  // Releasing a lease that no longer exists counts as success.
  EXPECT_TRUE(store_->ReleaseLease(ctx_, *lease));
}

TEST_F(LeaseTest, TokenFailureWritesNothing) {
  const base::Error no_entropy("no entropy");
  // The lambda holds no_entropy by reference, so that error is declared first and outlives the
  // store.
  auto store =
      OpenStore({.random = [&](std::span<uint8_t>) -> base::Status { return no_entropy; }});
  ASSERT_NE(store, nullptr);
  server().ClearReceivedCommands();
  auto lease = store->AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Text(), "generate lease token: no entropy");
  // The token is made before the first write, so a failure there sends no update at all.
  EXPECT_TRUE(server().ReceivedCommands("update").empty());
  EXPECT_FALSE(StoredLease());
}

TEST_F(LeaseTest, ClientFailures) {
  auto held = store_->AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(held);
  struct Case {
    const char* name;
    const char* failpoint;
    std::function<base::Status()> call;
    std::string want;
  };
  // Drops the lease from a successful result, so that acquiring and renewing fit the same
  // signature as releasing.
  auto status = [](auto result) -> base::Status {
    if (!result) return result.error();
    return base::OkStatus();
  };
  // Claim, take-over and renewal all go out as update commands, so the mode picks the one that
  // fails. The claim case uses the free run r2 and fails the first update. The take-over case uses
  // the held r1, where skipping 1 lets the claim's update through and fails the next.
  const std::vector<Case> cases = {
      {"claim", R"({"mode": {"times": 1}, "data": {"failCommands": ["update"], "errorCode": 2}})",
       [&] { return status(store_->AcquireLease(ctx_, "r2", "host-b:2", kTTL)); }, kFailed},
      {"take over",
       R"({"mode": {"skip": 1}, "data": {"failCommands": ["update"], "errorCode": 2}})",
       [&] { return status(store_->AcquireLease(ctx_, "r1", "host-b:2", kTTL)); },
       std::string("take over lease: ") + kFailed},
      {"renew", R"({"mode": {"times": 1}, "data": {"failCommands": ["update"], "errorCode": 2}})",
       [&] { return status(store_->RenewLease(ctx_, *held, kTTL)); },
       std::string("renew lease: ") + kFailed},
      {"release", R"({"mode": {"times": 1}, "data": {"failCommands": ["delete"], "errorCode": 2}})",
       [&] { return store_->ReleaseLease(ctx_, *held); }, std::string("release lease: ") + kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = StoredLease();
    std::string fp = c.failpoint;
    // Inserted right after the opening brace, because MongoDB takes the command name from the
    // first key: {"mode": ...} becomes {"configureFailPoint": "failCommand", "mode": ...}.
    fp.insert(1, R"("configureFailPoint": "failCommand", )");
    FailPoint(fp);
    auto st = c.call();
    // Switched off before the assertions: the skip mode would go on failing updates, and an ASSERT
    // that ends the test would leave it active.
    FailPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    // The server's error code must survive the prefix added to the text.
    EXPECT_TRUE(mongo::IsServerError(st.error(), 2));
    EXPECT_EQ(StoredLease(), before);
  }
  // After a failed renewal the lease is still this holder's.
  EXPECT_TRUE(store_->RenewLease(ctx_, *held, kTTL));
}

TEST_F(LeaseTest, DuplicateKeyOnClaimGoesOnToTakeOver) {
  auto old_lease = store_->AcquireLease(ctx_, "r1", "host-a:1", kTTL);
  ASSERT_TRUE(old_lease);
  // The lease has to be expired, or the take-over that follows the failed claim would be refused.
  // The fail point fires once, so it hits the claim and spares the take-over.
  clock_.Advance(2 * kTTL);
  // As when a concurrent claimer inserted the document first.
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["update"], "errorCode": 11000}})");
  auto lease = store_->AcquireLease(ctx_, "r1", "host-b:2", kTTL);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(StoredToken(), lease->Token);
}

// Many owners, each with its own connection pool, race for one lease: a
// free one, then an expired one, several rounds.
TEST_F(LeaseTest, CompetingThreads) {
  constexpr int kOwners = 6;
  constexpr int kRounds = 4;
  std::vector<std::unique_ptr<tolmenStore>> stores;
  for (int i = 0; i < kOwners; ++i) {
    stores.push_back(OpenStore());
    ASSERT_NE(stores.back(), nullptr);
  }
  // Empty in round 0, when the lease is free, so the checks on an outdated lease begin with round
  // 1.
  std::optional<Lease> previous;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A latch works only once, so each round makes its own. It lets the threads go when the sixth
    // has arrived.
    std::latch start(kOwners);
    // Each thread writes only its own slot, so no lock is needed. A slot left at "not run" would
    // fail the ErrLeaseHeld check below.
    std::vector<base::Result<Lease>> results(kOwners, base::Error("not run"));
    {
      // The threads join when this vector is destroyed at the end of the block, which is what
      // makes reading results afterwards correct.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kOwners; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = stores[i]->AcquireLease(ctx_, "r1", "owner-" + std::to_string(i), kTTL);
        });
      }
    }
    int won = -1;
    for (int i = 0; i < kOwners; ++i) {
      if (results[i]) {
        EXPECT_EQ(won, -1) << "two winners: " << won << " and " << i;
        won = i;
      } else {
        EXPECT_TRUE(results[i].error().SameAs(ErrLeaseHeld)) << results[i].error().Text();
      }
    }
    ASSERT_NE(won, -1);
    const Lease& lease = *results[won];
    EXPECT_EQ(StoredToken(), lease.Token);
    if (previous) {
      EXPECT_NE(lease.Token, previous->Token);
      // The token decides, not the store: stores[0] may even be this round's winner, and the
      // previous lease is still refused.
      auto renewed = stores[0]->RenewLease(ctx_, *previous, kTTL);
      EXPECT_TRUE(!renewed && renewed.error().SameAs(ErrLeaseHeld));
      EXPECT_TRUE(stores[0]->ReleaseLease(ctx_, *previous));
      EXPECT_EQ(StoredToken(), lease.Token);
    }
    // Copied, because results and the reference into it end with the round.
    previous = lease;
    clock_.Advance(kTTL + 1ms);  // the next round takes over an expired lease
  }
}

}  // namespace
}  // namespace ferrolt::checkpoint::stored
