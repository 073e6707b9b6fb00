/*
 * Declares the program's configuration options and sorts them into groups that commands can pick
 * from. Each option ties a flag name, a default and a help text to a small setter that stores the
 * value in one field of Config; some also carry a lower or upper bound. The functions at the end
 * gather the group builders into lists: the full catalogue, the part most commands share, and that
 * part extended by a command's own groups. To add an option, put it in a builder; a new builder
 * must also be listed in allGroups.
 */
#include "cli/groups.h"

#include <string>
#include <utility>

#include "config/config.h"
#include "config/vocabulary.h"
#include "flags/options/metadata.h"

namespace ferrolt::cli {
namespace {

using config::Config;
using flags::Bool;
using flags::Duration;
using flags::Enum;
using flags::Int;
using flags::List;
using flags::String;
using flags::StringSlice;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// The source reader holds the cursor batch size in 32 bits.
constexpr int64_t kMaxInt32 = 2147483647;

}  // namespace

// The URI and the database are marked Required and have empty defaults, so there is no built-in
// source. Options are checked in the order listed: with both missing, the URI is the one reported.
// The cursor batch size is bounded on both sides, from 1 to 2147483647, because a larger value
// would not fit the reader's 32 bits.
flags::FlagList sourceFlags() {
  return List(
      String("source-uri",
             "mongodb:// URI of the cluster to migrate from, including any credentials", "",
             [](Config& c, std::string v) { c.Source.URI = std::move(v); },
             {flags::options::Required}),
      String("source-database", "database to migrate from", "",
             [](Config& c, std::string v) { c.Source.Database = std::move(v); },
             {flags::options::Required}),
      Int("source-cursor-batch-size",
          "documents per cursor batch, for snapshot reads and the change stream", 1000,
          [](Config& c, int64_t v) { c.Source.CursorBatchSize = v; })
          .Min(1)
          .Max(kMaxInt32),
      StringSlice("source-collections-include", {},
                  "comma-separated collections to migrate (empty = every collection)",
                  [](Config& c, Strings v) { c.Source.Collections.Include = std::move(v); }),
      StringSlice("source-collections-exclude", {},
                  "comma-separated collections to skip, applied after the include list",
                  [](Config& c, Strings v) { c.Source.Collections.Exclude = std::move(v); }));
}

// Only the URI is Required. An empty database is a valid value here and stands for "same as
// --source-database", a rule applied when the Config is loaded, so the Config may hold a name this
// flag never received. The concurrency counts units, not connections: the default of 16 means 16 x
// 16 = 256 connections.
flags::FlagList destinationFlags() {
  return List(
      String("destination-uri",
             "mongodb:// URI of the morrant-tolmen proxy fronting the target Kelvane cluster, e.g. "
             "mongodb://localhost:27017",
             "", [](Config& c, std::string v) { c.Destination.URI = std::move(v); },
             {flags::options::Required}),
      String("destination-username",
             "Kelvane username, which the proxy authenticates over SASL PLAIN", "",
             [](Config& c, std::string v) { c.Destination.Username = std::move(v); }),
      String("destination-password", "Kelvane password for --destination-username", "",
             [](Config& c, std::string v) { c.Destination.Password = std::move(v); }),
      String("destination-database",
             "database to write into, which the proxy maps onto a Kelvane scope (defaults to "
             "--source-database)",
             "", [](Config& c, std::string v) { c.Destination.Database = std::move(v); }),
      Int("destination-bulk-concurrency",
          "destination connection pool size, in units of 16 connections", 16,
          [](Config& c, int64_t v) { c.Destination.BulkConcurrency = v; })
          .Min(1));
}

// Nothing here is Required, because URI, username, password and database each fall back on their
// destination counterpart when empty. The fallbacks chain: with only --source-database set to
// shop, the destination database becomes shop and the checkpoint database follows it. The
// collection follows nothing and has a default of its own. The flush interval trades writes
// against repeated work: at the default, a crash costs about one second of progress. Its minimum
// of 1 ms rules out zero and negative intervals.
flags::FlagList checkpointFlags() {
  return List(
      String("checkpoint-uri",
             "mongodb:// URI of the morrant-tolmen proxy fronting the Kelvane cluster that holds "
             "checkpoints (defaults to --destination-uri)",
             "", [](Config& c, std::string v) { c.Checkpoint.URI = std::move(v); }),
      String("checkpoint-username",
             "Kelvane username, which the proxy authenticates over SASL PLAIN (defaults to "
             "--destination-username)",
             "", [](Config& c, std::string v) { c.Checkpoint.Username = std::move(v); }),
      String("checkpoint-password",
             "Kelvane password for --checkpoint-username (defaults to --destination-password)", "",
             [](Config& c, std::string v) { c.Checkpoint.Password = std::move(v); }),
      String("checkpoint-database",
             "database to store checkpoint documents in, which the proxy maps onto a Kelvane scope "
             "(defaults to --destination-database)",
             "", [](Config& c, std::string v) { c.Checkpoint.Database = std::move(v); }),
      String("checkpoint-collection",
             "collection to store checkpoint documents in; give each deployment its own to keep "
             "their runs separate",
             "ferrolt_checkpoints",
             [](Config& c, std::string v) { c.Checkpoint.Collection = std::move(v); }),
      Duration("checkpoint-flush-interval",
               "how often accumulated progress (snapshot ranges, resume token) is persisted; a "
               "crash loses at most this much, and redoing it is idempotent",
               seconds(1), [](Config& c, base::Duration v) { c.Checkpoint.FlushInterval = v; })
          .Min(milliseconds(1)));
}

// Several of these work together. With 500 documents per write batch and at least 8 batches per
// range, a range should hold 500 x 8 = 4000 documents, so a collection estimated at 40000 gets at
// most 10 ranges, although 256 are asked for. Raising the batch size therefore also lowers the
// number of ranges. The minimum number of batches is the one count that may be 0, which turns that
// limit off. The claim time is how long the range of a dead process waits before another takes it:
// 60 seconds by default, never under 100 ms.
flags::FlagList snapshotFlags() {
  return List(
      Int("snapshot-workers-per-collection",
          "ranges copied in parallel, shared by the collections being copied", 8,
          [](Config& c, int64_t v) { c.Snapshot.WorkersPerCollection = v; })
          .Min(1),
      Enum(
          "snapshot-partition-strategy", "sampled", config::PartitionStrategies,
          [](Config& c, std::string v) { c.Snapshot.PartitionStrategy = std::move(v); },
          "how a collection is split into _id ranges to copy in parallel"),
      Int("snapshot-range-samples",
          "target partitions per collection: _id boundary samples when "
          "partition-strategy=sampled, partitions requested when ranged, ignored when single",
          256, [](Config& c, int64_t v) { c.Snapshot.RangeSamples = v; })
          .Min(1),
      Int("snapshot-write-batch-size", "documents per bulk insert to the destination", 500,
          [](Config& c, int64_t v) { c.Snapshot.WriteBatchSize = v; })
          .Min(1),
      Int("snapshot-range-min-batches",
          "fewest write batches a range must hold by the collection's estimated size; smaller "
          "collections get fewer ranges, the smallest one range (0: split by "
          "snapshot-range-samples alone)",
          8, [](Config& c, int64_t v) { c.Snapshot.RangeMinBatches = v; })
          .Min(0),
      Duration("snapshot-claim-ttl",
               "how long a process's claim on a range lasts without renewal; after it, another "
               "process of the run copies the range again",
               seconds(60), [](Config& c, base::Duration v) { c.Snapshot.ClaimTTL = v; })
          .Min(milliseconds(100)));
}

// A group of its own because the run command also registers snapshotFlags but must not offer
// --join. The default, false, makes the process the owner.
flags::FlagList joinFlags() {
  return List(Bool("join",
                   "help the process that owns the run: copy ranges of its snapshot plan and exit "
                   "when none is left; the owner plans, builds indexes and moves the run to "
                   "streaming",
                   false, [](Config& c, bool v) { c.Snapshot.Join = v; }));
}

// A writer batch goes out when it holds 200 events or has waited 500 ms, whichever comes first, so
// a quiet stream still makes progress. Larger batches mean fewer writes, and the maximum age
// limits the delay this adds. The cutover command registers this group too, since it drains the
// last changes.
flags::FlagList streamFlags() {
  return List(
      Int("stream-writers", "number of writer tasks applying change events in parallel", 16,
          [](Config& c, int64_t v) { c.Stream.Writers = v; })
          .Min(1),
      Int("stream-batch-size", "change events per writer batch", 200,
          [](Config& c, int64_t v) { c.Stream.BatchSize = v; })
          .Min(1),
      Duration("stream-batch-max-age", "how long a partial batch waits before being flushed anyway",
               milliseconds(500), [](Config& c, base::Duration v) { c.Stream.BatchMaxAge = v; })
          .Min(milliseconds(1)));
}

// The driver must be one of config::DeadLetterDrivers, so the default has to stay in that list.
// The path must be the same for a run and for the deadletters commands that later read its
// entries; the default is a relative path.
flags::FlagList deadLetterFlags() {
  return List(Enum(
                  "deadletter-driver", "file", config::DeadLetterDrivers,
                  [](Config& c, std::string v) { c.DeadLetter.Driver = std::move(v); },
                  "where permanently-failed documents are recorded"),
              String("deadletter-path", "directory holding the per-run dead-letter JSONL file",
                     "dlq", [](Config& c, std::string v) { c.DeadLetter.Path = std::move(v); }));
}

// Metrics are on unless switched off. The default address gives a port and no host.
flags::FlagList observabilityFlags() {
  return List(
      Bool("observability-metrics-enabled", "serve Prometheus metrics and /healthz", true,
           [](Config& c, bool v) { c.Observability.Metrics.Enabled = v; }),
      String("observability-metrics-address", "bind address for the metrics and /healthz endpoints",
             ":9090",
             [](Config& c, std::string v) { c.Observability.Metrics.Address = std::move(v); }));
}

// The minimum of 1 ms means that zero cannot be used to ask for no deadline.
flags::FlagList limitsFlags() {
  return List(Duration("limits-shutdown-timeout",
                       "deadline for flushing and closing everything after a shutdown signal",
                       seconds(30),
                       [](Config& c, base::Duration v) { c.Limits.ShutdownTimeout = v; })
                  .Min(milliseconds(1)));
}

// The order is part of the behaviour: the first failing option is the one reported. The list is
// built on the first call and lives until the program ends, so callers may keep the reference.
const std::vector<flags::Group>& allGroups() {
  static const std::vector<flags::Group> groups = {
      sourceFlags, destinationFlags, checkpointFlags,    snapshotFlags, joinFlags,
      streamFlags, deadLetterFlags,  observabilityFlags, limitsFlags,
  };
  return groups;
}

// Leaves out the snapshot, join and stream groups, which only some commands use, and keeps the
// others in catalogue order.
const std::vector<flags::Group>& commonGroups() {
  static const std::vector<flags::Group> groups = {
      sourceFlags,     destinationFlags,   checkpointFlags,
      deadLetterFlags, observabilityFlags, limitsFlags,
  };
  return groups;
}

// Works on a copy, so the shared list stays as it is. Two extra groups give a list of 6 + 2 = 8.
// Duplicates are not removed: a group that commonGroups already holds would appear twice.
std::vector<flags::Group> pipelineGroups(std::initializer_list<flags::Group> more) {
  std::vector<flags::Group> out = commonGroups();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace ferrolt::cli
