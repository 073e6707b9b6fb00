// The whole configuration of one invocation, filled from flags, environment
// variables and defaults, completed by the follow rules (ApplyDefaults) and
// checked by Validate (commands that move data) or ValidateForCheckpoint
// (commands that only read or clear checkpoints). Validation never connects.
//
// Messages name fields by their record keys as dotted paths ("source.uri").
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "config/collections.h"

namespace ferrolt::config {

struct SourceConfig {
  std::string URI;  // credentials included; never log it unredacted
  std::string Database;
  int64_t CursorBatchSize = 0;
  CollectionsFilter Collections;
};

struct DestinationConfig {
  std::string URI;  // the morrant-tolmen proxy
  std::string Username;
  std::string Password;
  std::string Database;  // mapped onto a Kelvane scope by the proxy
  int64_t BulkConcurrency = 0;
};

struct CheckpointConfig {
  std::string URI;
  std::string Username;
  std::string Password;
  std::string Database;
  std::string Collection;
  base::Duration FlushInterval{0};
};

struct SnapshotConfig {
  int64_t WorkersPerCollection = 0;
  int64_t RangeSamples = 0;
  int64_t WriteBatchSize = 0;
  // The fewest write batches a range must hold for a collection to be split;
  // 0 splits every collection by RangeSamples alone.
  int64_t RangeMinBatches = 0;
  std::string PartitionStrategy;  // one of PartitionStrategies
  // How long a range claim lasts without renewal: after it, another process
  // copies the range again.
  base::Duration ClaimTTL{0};
  // Copy ranges of a run that another process owns, and leave the planning,
  // the indexes and the phase to it.
  bool Join = false;
};

struct StreamConfig {
  int64_t Writers = 0;
  int64_t BatchSize = 0;
  base::Duration BatchMaxAge{0};
};

struct DeadLetterConfig {
  std::string Driver;  // one of DeadLetterDrivers
  std::string Path;    // directory of the per-run files
};

struct MetricsConfig {
  bool Enabled = false;
  std::string Address;
};

struct ObservabilityConfig {
  MetricsConfig Metrics;
};

struct LimitsConfig {
  base::Duration ShutdownTimeout{0};
};

struct Config {
  SourceConfig Source;
  DestinationConfig Destination;
  CheckpointConfig Checkpoint;
  SnapshotConfig Snapshot;
  StreamConfig Stream;
  DeadLetterConfig DeadLetter;
  ObservabilityConfig Observability;
  LimitsConfig Limits;

  // Fills the settings that follow others: the destination database follows
  // the source's, and the checkpoint URI, user name, password and database
  // follow the destination's.
  void ApplyDefaults();

  // The full check, stopping at the first failure.
  [[nodiscard]] base::Status Validate() const;
  // Only what opening the checkpoint store needs.
  [[nodiscard]] base::Status ValidateForCheckpoint() const;
};

}  // namespace ferrolt::config
