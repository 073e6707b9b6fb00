// The shared state of one process's snapshot copy: the collections it
// opens and the ranges its workers take (snapshot.cc), for the owner of a
// run and for a process that joins it (join.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "migrate/engine.h"
#include "migrate/range_claims.h"

namespace ferrolt::migrate {

// One collection's copy in this process, from its plan to its completion.
// The workers claim its ranges through cursor; the one that finishes the
// last range completes the collection.
struct Engine::snapshotCollection {
  snapshotCollection(base::Clock& clock, const log::Logger& log,
                     checkpoint::SnapshotProgress stored, int64_t copied_before)
      : plan(std::move(stored)),
        tracker(clock, log, plan.Collection, plan.TotalDocs, copied_before) {}

  // Range i belongs to the worker that took it, or, while i waits on
  // another process, to the worker that refreshes from the store.
  checkpoint::SnapshotProgress plan;
  collectionProgress tracker;
  std::optional<snapshotCounters> counters;
  std::shared_ptr<metrics::Gauge> ratio;
  size_t cursor = 0;          // guarded by the work's mutex
  std::vector<size_t> retry;  // guarded by the work's mutex; to claim again
  // Claimed by another live process; guarded by the work's mutex.
  std::set<size_t> elsewhere;
  bool queued = true;  // guarded by the work's mutex; in the work's open list
  std::atomic<size_t> done{0};
  std::atomic<bool> completed{false};  // set by the one worker that completes it
  // A collection read whole when it was planned, its plan not written yet:
  // the documents of its one range, taken by the worker that copies it. No
  // other process can see such a plan, so its range is copied unclaimed.
  std::optional<std::vector<mongodb::Document>> whole;
  // Reading it whole failed: the copy of its range fails with this.
  std::optional<base::Error> whole_failure;
};

// The collections of the phase, opened one after another as the workers run
// out of ranges: a large collection keeps every worker busy with its ranges,
// many small ones are copied side by side, and a finished collection's
// indexes are built while the others are still copied.
//
// Every range is claimed before it is copied, so other processes of the run
// can take ranges of the same plan. A range another live process holds
// waits: the owner looks in the store every poll for it to be done, or
// claims it again (its holder may have died); a helper leaves it.
struct Engine::snapshotWork {
  // Ten thousand collections of ten documents are copied in about as many
  // round trips as reads, writes and index listings; reading sixteen
  // together takes one in three of them away. A larger group adds little,
  // and holds more documents in one worker's hands.
  static constexpr size_t kReadTogether = 16;

  snapshotWork(std::span<const std::string> names, rangeClaims& range_claims, bool as_helper)
      : collections(names), claims(range_claims), helper(as_helper) {}

  std::span<const std::string> collections;
  rangeClaims& claims;
  const bool helper;                // never plans, completes or waits on others
  std::atomic<int64_t> claimed{0};  // ranges this process claimed
  std::atomic<int64_t> copied{0};   // documents this process inserted, duplicates included
  std::mutex refresh_mu;            // one worker at a time reads the store for the others
  std::mutex mu;
  size_t next = 0;  // guarded by mu
  // The most collections one worker opens at once, reading the small ones
  // whole together; guarded by mu, halved by every such read that fails.
  size_t together = kReadTogether;
  size_t waiting = 0;  // guarded by mu; ranges claimed elsewhere, over every collection
  std::deque<std::shared_ptr<snapshotCollection>> open;  // guarded by mu; with unclaimed ranges
  // Opened and not complete, for the periodic progress records: one task
  // ticks them all, so a small collection costs no thread of its own. Held
  // here too, so that a collection whose copy failed outlives the ticks
  // until the workers are done.
  std::set<std::shared_ptr<snapshotCollection>> copying;  // guarded by mu
};

}  // namespace ferrolt::migrate
