// The persisted state of a run: range states, per-collection snapshot plans
// and progress, the whole run as loaded from the store, and the run lease.
// Plain values; "unset" timestamps are the zero base::Time and absent tokens
// are empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "bson/raw.h"
#include "checkpoint/phase.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::checkpoint {

// The numbers are persisted in range documents.
enum class RangeState : int32_t {
  Pending = 0,
  Inflight = 1,
  Done = 2,
  Failed = 3,
};

// "pending", "inflight", "done", "failed"; "unknown" for other numbers.
std::string_view String(RangeState state);

// One range of a collection's snapshot plan, identified by (collection, Index).
// Which bound is inclusive is the range reader's business.
struct RangeStatus {
  int64_t Index = 0;
  mongoid::MongoID Lower{};
  mongoid::MongoID Upper{};
  RangeState State = RangeState::Pending;
  int64_t Attempts = 0;
  int64_t Copied = 0;
};

// One collection's snapshot plan and progress.
struct SnapshotProgress {
  std::string Collection{};
  std::string Strategy{};  // the effective strategy of the plan
  // The strategy configured when the plan was made (empty in plans stored
  // before it was recorded); Strategy differs when the collection could
  // only be planned as one range.
  std::string RequestedStrategy{};
  std::vector<RangeStatus> Ranges{};
  int64_t TotalDocs = 0;  // estimated when the plan was made
  base::Time StartedAt{};
  base::Time CompletedAt{};

  // True when there is at least one range and every range is done.
  bool AllDone() const;
  // Documents copied over all ranges.
  int64_t Copied() const;
};

// A secondary index the destination gets without its unique or TTL option
// while the migration runs (no replay order can then break it, and no
// document the source still holds expires); the cut-over builds the
// source's definition.
struct DeferredIndex {
  std::string Collection{};
  std::string Name{};
  bson::Raw Definition{};  // the source's definition, as the cut-over builds it
  bool Enforced = false;   // the cut-over has built the definition
};

// The last cut-over of a run.
struct CutoverRecord {
  base::Time At{};
  bool Matched = false;  // every check passed
  std::string Summary{};
};

// A run as loaded from the store.
struct State {
  std::string RunID{};
  int64_t Version = 0;
  checkpoint::Phase Phase = checkpoint::Phase::Idle;
  std::string ContractVersion{};
  bson::Raw T0Token{};
  bson::Raw StreamToken{};
  // By collection name; filled by Load, empty in List results.
  std::map<std::string, SnapshotProgress, std::less<>> Snapshot{};
  base::Time LastUpdated{};
  std::string SourceCluster{};
  std::string FailureReason{};
};

// A held run lease. An empty Token means none is held.
struct Lease {
  std::string RunID{};
  std::string Owner{};
  std::string Token{};  // 32 lowercase hex digits, one per acquisition
  base::Time ExpiresAt{};
};

// Who claims ranges of a run's snapshot plan. The run's owner (the holder of
// the run lease) and the processes that join it each claim a range before
// copying it, so that no range is copied by two live processes.
enum class ClaimRole { Owner, Helper };

struct Claimer {
  std::string Owner{};  // "<host>:<pid>", for operators
  std::string Token{};  // fresh per process; ownership is decided by it
  ClaimRole Role = ClaimRole::Helper;
};

// How a claim went: refused while another live process holds it; fresh
// when nobody had claimed the range before (so nobody copied it); reclaimed
// when an earlier claim lapsed or was the claimer's own, and the range may
// have been copied meanwhile.
enum class ClaimResult { Refused, Fresh, Reclaimed };

// A stored range claim, as operators see it (its token left out).
struct RangeClaim {
  std::string Collection{};
  int64_t Index = 0;
  std::string Owner{};
  std::string Role{};  // "owner" or "helper"
  base::Time ExpiresAt{};
};

// One claimed range.
struct RangeRef {
  std::string Collection{};
  int64_t Index = 0;
};

}  // namespace ferrolt::checkpoint
