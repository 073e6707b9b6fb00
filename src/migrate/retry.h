// The retry policy of both copy paths: a bulk call's results are split into
// done, permanently failed (dead-lettered) and retried; a retried document is
// tried alone, with exponential backoff and no attempt limit, until it
// succeeds, turns permanent or the context ends.
//
// Thread-safety: the functions hold no state; each retry loop blocks only
// its caller.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "metrics/emitter.h"
#include "tolmen/document.h"

namespace ferrolt::migrate {

enum class retryOutcome {
  Succeeded = 0,
  Permanent = 1,  // an attempt failed with an error no retry can cure
  Cancelled = 2,  // the context ended while waiting
};

struct retryResult {
  retryOutcome outcome = retryOutcome::Succeeded;
  int64_t attempts = 0;
  std::optional<base::Error> err;  // the permanent error or the context's
};

// One attempt: no error means success; otherwise whether a later attempt may
// succeed, and the error.
struct attemptResult {
  bool retryable = false;
  std::optional<base::Error> err;
};
using attemptFn = std::function<attemptResult(const base::Context& ctx)>;

// Where a stream writer's retry names the change that holds it: once the
// same change has been retried for a minute, and then every minute, a warning
// says which document blocks the checkpointed position.
struct stuckNotice {
  std::string collection;
};

// Waits 100 ms before the first attempt and doubles the wait after every
// retryable failure up to 30 s; counts each attempt on counter. With stuck,
// a change retried for a minute or more is reported once a minute.
retryResult retryForever(const base::Context& ctx, const log::Logger& log,
                         metrics::Counter& counter, const attemptFn& attempt,
                         base::Clock& clock = base::RealClock(),
                         const stuckNotice* stuck = nullptr);

// The verdict on a bulk call made with exactly one document.
attemptResult singletonOutcome(const base::Result<std::vector<tolmen::WriteResult>>& results);

// The error of a bulk call that failed as a whole, or of a command of it
// that the destination refused as a whole (every document it carried holds
// that one error); none when every document got an answer of its own.
std::optional<base::Error> commandFailure(
    const base::Result<std::vector<tolmen::WriteResult>>& results);

// Splits a bulk call's results over its n items, in input order: a failed
// call sends every item to onRetry; a missing or retryable result goes to
// onRetry, a permanent one to onPermanent, a success to onSuccess. The first
// error onRetry returns stops the walk and is returned.
[[nodiscard]] base::Status resolveBulkResults(
    size_t n, const base::Result<std::vector<tolmen::WriteResult>>& results,
    const std::function<void(size_t)>& onSuccess,
    const std::function<void(size_t, const base::Error&)>& onPermanent,
    const std::function<base::Status(size_t)>& onRetry);

}  // namespace ferrolt::migrate
