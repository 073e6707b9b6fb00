/*
 * Turns one collection's running document count into a rate and a remaining time, and logs them.
 * Batches add to an atomic counter, which each record reads afresh and measures against the start
 * time and the count held at the start. A background task writes the periodic records, and
 * completion stops that task before writing the last one.
 */
#include "migrate/snapshot_progress.h"

#include <cmath>
#include <utility>

namespace ferrolt::migrate {

progressFigures figuresOf(int64_t copied, int64_t total, int64_t moved, base::Duration elapsed,
                          bool complete) {
  progressFigures f;
  f.copied = copied;
  f.total = total;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds > 0 && moved > 0) {
    // 250 documents in 40 s is 6.25 per second: scaled to 62.5, rounded to 63, stored as 6.3.
    f.docs_per_s = std::round(static_cast<double>(moved) / seconds * 10) / 10;
  }
  // Tested first, so a finished copy reports zero even if nothing moved or the count passed the
  // estimate.
  if (complete) {
    f.eta = base::Duration::zero();
  } else if (moved > 0 && seconds > 0 && total > copied) {
    // Whole seconds, rounded up: a copy that is not done never shows 0s.
    const double left = static_cast<double>(total - copied) * seconds / static_cast<double>(moved);
    // With 600 documents left and 90 moved in 7 s, 46.67 becomes 47 s.
    f.eta = std::chrono::seconds(static_cast<int64_t>(std::ceil(left)));
  }
  return f;
}

void logProgress(const log::Logger& log, const std::string& collection,
                 const progressFigures& figures) {
  if (figures.eta) {
    log.Info("snapshot progress", {{"collection", collection},
                                   {"copied", figures.copied},
                                   {"total", figures.total},
                                   {"docs_per_s", figures.docs_per_s},
                                   {"eta", *figures.eta}});
  } else {
    log.Info("snapshot progress", {{"collection", collection},
                                   {"copied", figures.copied},
                                   {"total", figures.total},
                                   {"docs_per_s", figures.docs_per_s}});
  }
}

collectionProgress::collectionProgress(base::Clock& clock, log::Logger log, std::string collection,
                                       int64_t total, int64_t already, base::Duration interval)
    : clock_(clock),
      log_(std::move(log)),
      collection_(std::move(collection)),
      total_(total),
      already_(already),
      interval_(interval),
      started_(clock.Now()),
      copied_(already) {}

collectionProgress::~collectionProgress() { stop(); }

void collectionProgress::Start(const base::Context& ctx) {
  auto ticking = base::WithCancel(ctx);
  cancel_ = ticking.cancel;
  // The context is captured by value because the local pair is gone once Start returns.
  task_ = std::jthread([this, tick_ctx = ticking.ctx] {
    base::Ticker ticker(clock_, interval_);
    while (ticker.Wait(tick_ctx)) Log();
  });
}

void collectionProgress::Log() const { logProgress(log_, collection_, Figures(false)); }

void collectionProgress::Complete() {
  // Joining first keeps the task's periodic records from following the completion record.
  stop();
  logProgress(log_, collection_, Figures(true));
}

progressFigures collectionProgress::Figures(bool complete) const {
  const int64_t copied = copied_.load(std::memory_order_relaxed);
  // Documents from before this process count as copied but not as moved, as they would inflate the
  // rate.
  return figuresOf(copied, total_, copied - already_, clock_.Now().Sub(started_), complete);
}

void collectionProgress::stop() {
  cancel_();
  // Not joinable if Start never ran or an earlier stop already joined it, as when destruction
  // follows Complete.
  if (task_.joinable()) task_.join();
}

}  // namespace ferrolt::migrate
