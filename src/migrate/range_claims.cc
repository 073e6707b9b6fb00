/*
 * Tracks the range claims this process has taken in the store and renews them on a timer. Claim
 * adds an entry, Release drops it or leaves it until its work is recorded, and Keep renews what
 * remains. mu_ guards the list but is not held during store calls, so a slow renewal does not
 * block Claim or Release.
 */
#include "migrate/range_claims.h"

#include <algorithm>
#include <utility>

namespace ferrolt::migrate {

rangeClaims::rangeClaims(checkpoint::Store& store, std::string run, checkpoint::Claimer who,
                         base::Duration ttl, log::Logger log)
    : store_(store), run_(std::move(run)), who_(std::move(who)), ttl_(ttl), log_(std::move(log)) {}

base::Result<checkpoint::ClaimResult> rangeClaims::Claim(const base::Context& ctx,
                                                         const std::string& collection,
                                                         int64_t index) {
  auto claimed = store_.ClaimRange(ctx, run_, collection, index, who_, ttl_);
  if (!claimed) return claimed.error();
  if (*claimed != checkpoint::ClaimResult::Refused) {
    std::lock_guard lk(mu_);
    held_.push_back({{collection, index}, nullptr});
  }
  return *claimed;
}

// With a callback the claim goes on being renewed until the callback returns true; without one it
// is dropped at once. Entries already released are skipped, so a repeated call changes nothing
// unless the range was claimed again.
void rangeClaims::Release(const std::string& collection, int64_t index,
                          std::function<bool()> recorded) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const heldClaim& h) {
    return !h.recorded && h.range.Index == index && h.range.Collection == collection;
  });
  if (it == held_.end()) return;
  if (recorded) {
    it->recorded = std::move(recorded);
  } else {
    held_.erase(it);
  }
}

// Drops released claims without asking their callbacks, so even unrecorded ones are no longer
// renewed.
void rangeClaims::ForgetReleased() {
  std::lock_guard lk(mu_);
  std::erase_if(held_, [](const heldClaim& h) { return h.recorded != nullptr; });
}

void rangeClaims::Keep(const base::Context& ctx, base::Clock& clock, const base::Canceler& lost) {
  // A ttl of 60 s gives a renewal every 20 s.
  base::Ticker ticker(clock, ttl_ / 3);
  while (ticker.Wait(ctx)) {
    std::vector<checkpoint::RangeRef> held;
    {
      std::lock_guard lk(mu_);
      // The callbacks run under mu_, so a slow one holds up Claim and Release.
      std::erase_if(held_, [](const heldClaim& h) { return h.recorded && h.recorded(); });
      for (const heldClaim& h : held_) held.push_back(h.range);
    }
    if (held.empty()) continue;
    auto renewed = store_.RenewClaims(ctx, run_, who_.Token, held, ttl_);
    if (!renewed) {
      // The claims last three periods: a later renewal may still keep them.
      log_.Error("range claim renewal failed", {{"run_id", run_}, {"err", renewed.error()}});
      continue;
    }
    // A claim released during the renewal was still renewed, so fewer can
    // only mean one was taken over.
    if (*renewed < static_cast<int64_t>(held.size())) {
      log_.Error(
          "a range claim was taken over by another process; stopping this copy",
          {{"run_id", run_}, {"held", static_cast<int64_t>(held.size())}, {"renewed", *renewed}});
      lost(ErrClaimLost);
      return;
    }
  }
}

}  // namespace ferrolt::migrate
