// What an operator does about a run's dead letters: list them, re-apply them
// from the source's current documents, and mark them resolved. It takes no
// lease and never touches the checkpoint, so it is safe beside the process
// that drives the run; the dead-letter store serialises its rewrites with
// that process's appends.
//
// Thread-safety: one call at a time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "deadletter/entry.h"
#include "deadletter/store.h"
#include "log/logger.h"
#include "migrate/dead_letter_outcome.h"
#include "migrate/deps.h"

namespace ferrolt::migrate {

class deadLetters {
 public:
  // src, dst and transformer are needed by Retry only.
  deadLetters(std::shared_ptr<deadletter::Store> dlq, std::shared_ptr<Source> src,
              std::shared_ptr<Destination> dst, std::shared_ptr<Transformer> transformer,
              log::Logger log, base::Clock& clock = base::RealClock());

  // The run's entries in recording order; resolved ones only when all.
  base::Result<std::vector<deadletter::Entry>> List(const base::Context& ctx,
                                                    const std::string& run_id, bool all);
  // Re-applies the run's unresolved entries (those of ids, every one when
  // ids is empty): each document is read from the source now and upserted,
  // or deleted on the destination when the source no longer has it. A
  // success resolves the entry; a failure leaves it a dead letter with its
  // new error and one more attempt.
  base::Result<std::vector<DeadLetterOutcome>> Retry(const base::Context& ctx,
                                                     const std::string& run_id,
                                                     const std::vector<std::string>& ids);
  // Marks the run's unresolved entries of ids (every one when ids is empty)
  // resolved; returns how many. An id the run does not hold unresolved
  // fails before anything is changed.
  base::Result<int64_t> Resolve(const base::Context& ctx, const std::string& run_id,
                                const std::vector<std::string>& ids);

 private:
  // The unresolved entries of ids (all when empty); an unknown or resolved id fails.
  base::Result<std::vector<deadletter::Entry>> selected(const base::Context& ctx,
                                                        const std::string& run_id,
                                                        const std::vector<std::string>& ids);
  // Brings the destination's copy of the entry's document to the source's
  // current state: "upserted" or "deleted", or the error.
  base::Result<std::string> reapply(const base::Context& ctx, const deadletter::Entry& entry);

  std::shared_ptr<deadletter::Store> dlq_;
  std::shared_ptr<Source> src_;
  std::shared_ptr<Destination> dst_;
  std::shared_ptr<Transformer> transformer_;
  log::Logger log_;
  base::Clock& clock_;
};

// The _id key of an entry: from its change's document key, its document, or
// its key text, whichever it holds.
base::Result<mongoid::DocID> deadLetterKey(const deadletter::Entry& entry);

}  // namespace ferrolt::migrate
