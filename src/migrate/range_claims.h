// The range claims of one process on one run's snapshot plan: a range is
// claimed before it is copied, the claim is renewed while the copy runs and
// let go after it. With several processes on one run (the owner and those
// that join it), a claim keeps a range from being copied by two live
// processes, and a claim that stops being renewed lets another process copy
// the range of one that died.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/state.h"
#include "checkpoint/store.h"
#include "log/logger.h"

namespace ferrolt::migrate {

inline const base::Error ErrClaimLost =
    base::NewSentinel("a range claim of this process was taken over by another process");

class rangeClaims {
 public:
  rangeClaims(checkpoint::Store& store, std::string run, checkpoint::Claimer who,
              base::Duration ttl, log::Logger log);

  const checkpoint::Claimer& who() const { return who_; }

  // The claim, held by this process unless refused and then renewed until
  // Release.
  [[nodiscard]] base::Result<checkpoint::ClaimResult> Claim(const base::Context& ctx,
                                                            const std::string& collection,
                                                            int64_t index);
  // The copy of the range is over. The claim is renewed until recorded()
  // says the range's record has reached the store (none: at once), so that
  // no other process finds the claim lapsed and the range not done; then it
  // lapses after the ttl, and stays as the sign that the range was claimed
  // before until the run's owner deletes every claim.
  void Release(const std::string& collection, int64_t index,
               std::function<bool()> recorded = nullptr);
  // Stops renewing every released claim: their records are all stored.
  void ForgetReleased();
  // Renews the held claims every third of the ttl until ctx ends. When one
  // of them turns out taken over (this process was too slow to renew it,
  // and another one copies the range now), cancels lost with ErrClaimLost.
  void Keep(const base::Context& ctx, base::Clock& clock, const base::Canceler& lost);

 private:
  checkpoint::Store& store_;
  const std::string run_;
  const checkpoint::Claimer who_;
  const base::Duration ttl_;
  const log::Logger log_;

  struct heldClaim {
    checkpoint::RangeRef range;
    std::function<bool()> recorded;  // set once released
  };

  std::mutex mu_;
  std::vector<heldClaim> held_;  // guarded by mu_
};

}  // namespace ferrolt::migrate
