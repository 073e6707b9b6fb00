// What the command line asks of the migration engine: the narrow view each
// command holds, and Operations, all of them together. Every call is
// self-contained: it opens what it needs, does its one operation and
// releases everything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "checkpoint/state.h"
#include "deadletter/entry.h"
#include "migrate/cutover_report.h"
#include "migrate/dead_letter_outcome.h"
#include "migrate/full_verify_report.h"
#include "migrate/phase.h"
#include "migrate/run_status.h"
#include "migrate/verify_report.h"

namespace ferrolt::migrate {

// Held by run, snapshot and stream.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Drives the run through the phase asked for, until it ends or ctx ends.
  [[nodiscard]] virtual base::Status RunPhase(const base::Context& ctx, const Phase& phase,
                                              const std::string& run_id) = 0;
};

// Held by status. Reads only and takes no lease, so it may run beside a
// process that drives the run.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // Every run in the checkpoint collection, without per-collection progress.
  [[nodiscard]] virtual base::Result<std::vector<checkpoint::State>> ListRuns(
      const base::Context& ctx) = 0;
  // A missing run fails with an error wrapping checkpoint::ErrNotFound.
  [[nodiscard]] virtual base::Result<RunStatus> Status(const base::Context& ctx,
                                                       const std::string& run_id) = 0;
};

// Held by verify.
class Verifier {
 public:
  virtual ~Verifier() = default;
  // collection empty: every in-scope collection. Reads only.
  [[nodiscard]] virtual base::Result<VerifyReport> Verify(const base::Context& ctx,
                                                          const std::string& collection,
                                                          int64_t sample_size) = 0;
  // Every document of both sides, indexes and options. run_id may be empty;
  // with one, the run's deferred indexes are told apart and the collections
  // it copied are checked even when the source no longer has them.
  [[nodiscard]] virtual base::Result<FullVerifyReport> VerifyFull(const base::Context& ctx,
                                                                  const std::string& collection,
                                                                  const std::string& run_id) = 0;
};

// Held by reset.
class Resetter {
 public:
  virtual ~Resetter() = default;
  // Deletes the run's checkpoint documents; the destination data stays.
  [[nodiscard]] virtual base::Status ResetRun(const base::Context& ctx,
                                              const std::string& run_id) = 0;
};

// Held by deadletters. Takes no lease, so it may run beside a process that
// drives the run.
class DeadLetterKeeper {
 public:
  virtual ~DeadLetterKeeper() = default;
  // The run's dead letters in recording order; resolved ones only when all.
  [[nodiscard]] virtual base::Result<std::vector<deadletter::Entry>> ListDeadLetters(
      const base::Context& ctx, const std::string& run_id, bool all) = 0;
  // Re-applies unresolved entries (ids, or all when empty) from the
  // source's current documents.
  [[nodiscard]] virtual base::Result<std::vector<DeadLetterOutcome>> RetryDeadLetters(
      const base::Context& ctx, const std::string& run_id, const std::vector<std::string>& ids) = 0;
  // Marks unresolved entries (ids, or all when empty) resolved; how many.
  [[nodiscard]] virtual base::Result<int64_t> ResolveDeadLetters(
      const base::Context& ctx, const std::string& run_id, const std::vector<std::string>& ids) = 0;
};

// Held by cutover. Takes the run lease: the run's own process must be stopped.
class CutoverRunner {
 public:
  virtual ~CutoverRunner() = default;
  // Drains the run's last changes, enforces the deferred indexes, creates
  // the missing ones, compares indexes and verifies; the report says
  // whether everything matched.
  [[nodiscard]] virtual base::Result<CutoverReport> Cutover(const base::Context& ctx,
                                                            const std::string& run_id) = 0;
};

// Everything the command line calls; each command gets only its view.
class Operations : public Pipeline,
                   public Reporter,
                   public Verifier,
                   public Resetter,
                   public DeadLetterKeeper,
                   public CutoverRunner {};

}  // namespace ferrolt::migrate
