// How far one collection's copy has got, in figures a person reads during a
// long snapshot: documents copied of the plan's estimate, the copy rate and
// the time left. The snapshot logs them as "snapshot progress" records every
// progress interval and when the collection completes; the status report
// derives the same figures from the stored plan.
//
// Thread-safety: collectionProgress::Add and Log may be called from any
// number of threads at once; Start, Complete and destruction belong to the
// task that copies the collection.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "log/logger.h"

namespace ferrolt::migrate {

inline constexpr base::Duration kSnapshotProgressInterval = std::chrono::seconds(10);

struct progressFigures {
  int64_t copied = 0;
  int64_t total = 0;  // the estimate taken when the plan was made
  double docs_per_s = 0;
  std::optional<base::Duration> eta;  // none when it cannot be told
};

// The figures of a copy that has copied documents of total so far, moved of
// them in elapsed. A complete copy has nothing left (eta 0s); an unfinished
// one has an eta only while it moves and its copied count is still below the
// estimate. The eta is rounded up to whole seconds, so it never reads 0s
// before the copy ends; the rate is rounded to one decimal.
progressFigures figuresOf(int64_t copied, int64_t total, int64_t moved, base::Duration elapsed,
                          bool complete);

// Logs one "snapshot progress" record of these figures, without eta when it
// is unknown.
void logProgress(const log::Logger& log, const std::string& collection,
                 const progressFigures& figures);

// The running count of one collection's copy in this process, with the task
// that logs it every interval until Complete.
class collectionProgress {
 public:
  // already: documents the ranges done before this process started hold.
  collectionProgress(base::Clock& clock, log::Logger log, std::string collection, int64_t total,
                     int64_t already, base::Duration interval = kSnapshotProgressInterval);
  collectionProgress(const collectionProgress&) = delete;
  collectionProgress& operator=(const collectionProgress&) = delete;
  ~collectionProgress();

  // Counts documents inserted (duplicates included) by one batch.
  void Add(int64_t inserted) { copied_.fetch_add(inserted, std::memory_order_relaxed); }

  // Starts logging every interval, until Complete, destruction or the end of ctx.
  void Start(const base::Context& ctx);

  // Stops the periodic records and logs the completion record.
  void Complete();

  // Logs one periodic record now, for a caller that ticks many copies at
  // once instead of giving each its own task.
  void Log() const;

  progressFigures Figures(bool complete) const;

 private:
  void stop();

  base::Clock& clock_;
  const log::Logger log_;
  const std::string collection_;
  const int64_t total_;
  const int64_t already_;
  const base::Duration interval_;
  const base::Time started_;
  std::atomic<int64_t> copied_;
  base::Canceler cancel_;
  std::jthread task_;  // last: joined (after cancel_) before the rest goes
};

}  // namespace ferrolt::migrate
