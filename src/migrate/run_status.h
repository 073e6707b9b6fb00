// Where one run stands, as the status report gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "checkpoint/phase.h"
#include "checkpoint/state.h"

namespace ferrolt::migrate {

// One collection's snapshot plan and progress.
struct CollectionStatus {
  std::string Collection;
  std::string Strategy;  // the plan's effective partition strategy
  int64_t Total = 0;     // document estimate taken when the plan was made
  int64_t Copied = 0;    // may exceed Total
  int64_t Done = 0;      // ranges by state
  int64_t Pending = 0;
  int64_t Failed = 0;
  int64_t Inflight = 0;
  // Set only while the copy is under way (planned, not complete): the copy
  // rate from the collection's start to the report, over the documents of
  // the last checkpoint flush, and the time left at that rate. ETA stays
  // unset when it cannot be told.
  std::optional<double> DocsPerS;
  std::optional<base::Duration> ETA;
};

// Who holds the run, as its lease says.
struct LeaseStatus {
  std::string Owner;  // "<host>:<pid>" of the holder
  base::Time ExpiresAt;
  bool Live = false;  // unexpired at the time of the report
};

struct RunStatus {
  std::string RunID;
  checkpoint::Phase Phase = checkpoint::Phase::Idle;
  int64_t Version = 0;
  std::string ContractVersion;
  std::string SourceCluster;
  bool T0Captured = false;
  bool StreamTokenSet = false;
  base::Time LastUpdated;
  std::string FailureReason;
  // Sorted by collection name, byte-wise; empty when nothing was planned.
  std::vector<CollectionStatus> Snapshot;
  int64_t DLQCount = 0;  // 0 when unknown
  // None while no process holds the run and none held it without letting
  // go (a killed one leaves its lease to expire).
  std::optional<LeaseStatus> Lease;
  std::string DLQFile;         // where the run's dead letters are kept
  bool DLQFileExists = false;  // false: nothing was ever dead-lettered there
  // Unique and TTL indexes built without that option until the cut-over.
  int64_t DeferredIndexes = 0;
  std::optional<checkpoint::CutoverRecord> LastCutover;  // none before the first
};

}  // namespace ferrolt::migrate
