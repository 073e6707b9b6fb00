/*
 * Pins the configuration options of the command line: their order, names, defaults, required marks
 * and help texts, and the config field that each one fills. The expected catalogue is a nested
 * table with one inner list per entry of allGroups(), so the first test walks both with the same
 * two indices. Later tests see the groups through flags::VisitAll or by their first flag, and the
 * last one goes end to end, from a fake environment through newSettings and loadConfig to a
 * config::Config. An option added to a group needs a row in the catalogue and another in the
 * environment table, or the size checks fail.
 */
#include "cli/groups.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/config_flags.h"
#include "support/cli/fake_env.h"

namespace ferrolt::cli {
namespace {

// One expected option. All four fields are compared for exact equality, so a single changed word
// or space in a help text fails the test.
struct OptionRow {
  std::string name;
  // Text instead of a typed value lets one column cover numbers, lists, durations and booleans: an
  // empty list reads "[]", one minute "1m0s", half a second "500ms".
  std::string default_text;  // FormatSetting of the default
  // True for source-uri, source-database and destination-uri alone. Their help texts also end in
  // "(required)", so the mark and the text have to change together.
  bool required;
  std::string help;
};

// The catalogue as operators see it: names in declaration order, defaults,
// and help texts with their rule notes.
const std::vector<std::vector<OptionRow>>& Catalogue() {
  // Built on the first call and kept for the life of the process, so the reference returned, and
  // the inner lists that callers bind to, stay valid. The outer position is the index into
  // allGroups(), which makes the order of the blocks part of the expectation.
  static const std::vector<std::vector<OptionRow>> rows = {
      {
          {"source-uri", "", true,
           "mongodb:// URI of the cluster to migrate from, including any credentials (required)"},
          {"source-database", "", true, "database to migrate from (required)"},
          {"source-cursor-batch-size", "1000", false,
           "documents per cursor batch, for snapshot reads and the change stream (min 1, max "
           "2147483647)"},
          {"source-collections-include", "[]", false,
           "comma-separated collections to migrate (empty = every collection)"},
          {"source-collections-exclude", "[]", false,
           "comma-separated collections to skip, applied after the include list"},
      },
      {
          {"destination-uri", "", true,
           "mongodb:// URI of the morrant-tolmen proxy fronting the target Kelvane cluster, e.g. "
           "mongodb://localhost:27017 (required)"},
          {"destination-username", "", false,
           "Kelvane username, which the proxy authenticates over SASL PLAIN"},
          {"destination-password", "", false, "Kelvane password for --destination-username"},
          {"destination-database", "", false,
           "database to write into, which the proxy maps onto a Kelvane scope (defaults to "
           "--source-database)"},
          {"destination-bulk-concurrency", "16", false,
           "destination connection pool size, in units of 16 connections (min 1)"},
      },
      {
          {"checkpoint-uri", "", false,
           "mongodb:// URI of the morrant-tolmen proxy fronting the Kelvane cluster that holds "
           "checkpoints (defaults to --destination-uri)"},
          {"checkpoint-username", "", false,
           "Kelvane username, which the proxy authenticates over SASL PLAIN (defaults to "
           "--destination-username)"},
          {"checkpoint-password", "", false,
           "Kelvane password for --checkpoint-username (defaults to --destination-password)"},
          {"checkpoint-database", "", false,
           "database to store checkpoint documents in, which the proxy maps onto a Kelvane scope "
           "(defaults to --destination-database)"},
          {"checkpoint-collection", "ferrolt_checkpoints", false,
           "collection to store checkpoint documents in; give each deployment its own to keep "
           "their runs separate"},
          {"checkpoint-flush-interval", "1s", false,
           "how often accumulated progress (snapshot ranges, resume token) is persisted; a crash "
           "loses at most this much, and redoing it is idempotent (min 1ms)"},
      },
      {
          {"snapshot-workers-per-collection", "8", false,
           "ranges copied in parallel, shared by the collections being copied (min 1)"},
          {"snapshot-partition-strategy", "sampled", false,
           "how a collection is split into _id ranges to copy in parallel: sampled|ranged|single"},
          {"snapshot-range-samples", "256", false,
           "target partitions per collection: _id boundary samples when "
           "partition-strategy=sampled, partitions requested when ranged, ignored when single (min "
           "1)"},
          {"snapshot-write-batch-size", "500", false,
           "documents per bulk insert to the destination (min 1)"},
          {"snapshot-range-min-batches", "8", false,
           "fewest write batches a range must hold by the collection's estimated size; smaller "
           "collections get fewer ranges, the smallest one range (0: split by "
           "snapshot-range-samples alone) (min 0)"},
          {"snapshot-claim-ttl", "1m0s", false,
           "how long a process's claim on a range lasts without renewal; after it, another "
           "process of the run copies the range again (min 100ms)"},
      },
      {
          {"join", "false", false,
           "help the process that owns the run: copy ranges of its snapshot plan and exit when "
           "none is left; the owner plans, builds indexes and moves the run to streaming"},
      },
      {
          {"stream-writers", "16", false,
           "number of writer tasks applying change events in parallel (min 1)"},
          {"stream-batch-size", "200", false, "change events per writer batch (min 1)"},
          {"stream-batch-max-age", "500ms", false,
           "how long a partial batch waits before being flushed anyway (min 1ms)"},
      },
      {
          {"deadletter-driver", "file", false,
           "where permanently-failed documents are recorded: file"},
          {"deadletter-path", "dlq", false, "directory holding the per-run dead-letter JSONL file"},
      },
      {
          {"observability-metrics-enabled", "true", false, "serve Prometheus metrics and /healthz"},
          {"observability-metrics-address", ":9090", false,
           "bind address for the metrics and /healthz endpoints"},
      },
      {
          {"limits-shutdown-timeout", "30s", false,
           "deadline for flushing and closing everything after a shutdown signal (min 1ms)"},
      },
  };
  return rows;
}

// Compares position by position, so an option that merely moved within its group, or to another
// group, fails as well.
TEST(Catalogue, EveryOptionWithDefaultRulesAndHelp) {
  const auto& groups = allGroups();
  // An ASSERT, because the loop indexes Catalogue() by the size of groups; going on after a
  // mismatch could read past its end. The inner size check is one for the same reason.
  ASSERT_EQ(groups.size(), Catalogue().size());
  for (size_t g = 0; g < groups.size(); ++g) {
    // A group is a callable that returns its flags. Holding the result in a local keeps the list
    // alive while the inner loop refers to its elements.
    const flags::FlagList list = groups[g]();
    const auto& want = Catalogue()[g];
    ASSERT_EQ(list.size(), want.size()) << "group " << g;
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      const flags::Flag& f = *list[i];
      EXPECT_EQ(f.Name(), want[i].name);
      EXPECT_EQ(flags::FormatSetting(f.Default()), want[i].default_text);
      EXPECT_EQ(f.IsRequired(), want[i].required);
      EXPECT_EQ(f.Usage(), want[i].help);
      // These two hold for the whole catalogue and so have no column in OptionRow: no option has a
      // one-letter form, and none is hidden.
      EXPECT_EQ(f.Shorthand(), "");
      EXPECT_FALSE(f.IsHidden());
    }
  }
}

// Starts a set with the names of the commands' own flags and requires each catalogue name to be
// new to it, so a clash with a command flag and a clash between two groups are caught alike.
TEST(Catalogue, NamesAreUniqueAndApartFromCommandFlags) {
  // Written out by hand: a new command flag has to be added here before the check covers it.
  std::set<std::string> names = {"run-id", "output",    "collection", "sample-size",
                                 "force",  "log-level", "help",       "version"};
  // Read from the set instead of being written as a number, so the closing sum stays right when
  // the list above grows.
  const size_t own = names.size();
  size_t count = 0;
  flags::VisitAll(allGroups(), [&](const flags::Flag& f) {
    ++count;
    // The second member is false when the name was already present. The name is streamed because
    // the failed condition alone would not say which option it was.
    EXPECT_TRUE(names.insert(f.Name()).second) << f.Name();
  });
  // With 8 command flags and 31 options the set must end at 39 names; one repeated name would
  // leave it at 38.
  EXPECT_EQ(names.size(), own + count);
}

// Identifies each group by the name of its first flag, which is enough to tell groups apart and
// leaves the rest of their contents to the catalogue test. Moving another flag to the front of a
// group breaks this test too.
TEST(Catalogue, GroupListsInOrder) {
  const auto names = [](const std::vector<flags::Group>& groups) {
    std::vector<std::string> first;
    // The list returned by g() is a temporary that lives until the end of this statement, long
    // enough for the name to be stored. A group must have at least one flag, since front() on an
    // empty list is undefined.
    for (const auto& g : groups) first.push_back(g().front()->Name());
    return first;
  };
  EXPECT_EQ(names(commonGroups()),
            (std::vector<std::string>{"source-uri", "destination-uri", "checkpoint-uri",
                                      "deadletter-driver", "observability-metrics-enabled",
                                      "limits-shutdown-timeout"}));
  // The extra groups are passed as stream, then snapshot, the reverse of their order in the
  // catalogue. That shows they are appended after the common ones in argument order.
  EXPECT_EQ(names(pipelineGroups({streamFlags, snapshotFlags})),
            (std::vector<std::string>{"source-uri", "destination-uri", "checkpoint-uri",
                                      "deadletter-driver", "observability-metrics-enabled",
                                      "limits-shutdown-timeout", "stream-writers",
                                      "snapshot-workers-per-collection"}));
  // Asked again after the call above: had pipelineGroups appended to a list shared with
  // commonGroups, the size would now be 8.
  EXPECT_EQ(commonGroups().size(), 6U) << "pipelineGroups returns a new list";
}

// One environment variable, the text it is set to, and a predicate on the loaded config. A
// predicate fits where an expected value would not, because the fields have different types.
struct LoadRow {
  // The option's name in upper case, with '-' turned into '_' and FERROLT_ in front:
  // stream-batch-max-age becomes FERROLT_STREAM_BATCH_MAX_AGE.
  std::string env;
  std::string value;
  std::function<bool(const config::Config&)> holds;
};

// Sets one variable at a time and leaves the rest unset, the required ones included. So loadConfig
// has to return a config without them, and to pass on a driver named "other" as given.
TEST(Catalogue, EachOptionSetsItsField) {
  using std::chrono::milliseconds;
  using Strings = std::vector<std::string>;
  // Each value differs from the default in the catalogue, so a row cannot pass because its
  // variable was ignored: 4 workers against 8, join true against false, metrics false against
  // true.
  const std::vector<LoadRow> rows = {
      {"FERROLT_SOURCE_URI", "mongodb://s", [](auto& c) { return c.Source.URI == "mongodb://s"; }},
      {"FERROLT_SOURCE_DATABASE", "shop", [](auto& c) { return c.Source.Database == "shop"; }},
      {"FERROLT_SOURCE_CURSOR_BATCH_SIZE", "7",
       [](auto& c) { return c.Source.CursorBatchSize == 7; }},
      {"FERROLT_SOURCE_COLLECTIONS_INCLUDE", "a,b",
       [](auto& c) {
         // The comma separates elements, so "a,b" arrives as two names in the order written.
         return c.Source.Collections.Include == Strings{"a", "b"};
       }},
      {"FERROLT_SOURCE_COLLECTIONS_EXCLUDE", "c",
       [](auto& c) { return c.Source.Collections.Exclude == Strings{"c"}; }},
      {"FERROLT_DESTINATION_URI", "mongodb://d",
       [](auto& c) { return c.Destination.URI == "mongodb://d"; }},
      {"FERROLT_DESTINATION_USERNAME", "u", [](auto& c) { return c.Destination.Username == "u"; }},
      {"FERROLT_DESTINATION_PASSWORD", "p", [](auto& c) { return c.Destination.Password == "p"; }},
      {"FERROLT_DESTINATION_DATABASE", "t", [](auto& c) { return c.Destination.Database == "t"; }},
      {"FERROLT_DESTINATION_BULK_CONCURRENCY", "3",
       [](auto& c) { return c.Destination.BulkConcurrency == 3; }},
      {"FERROLT_CHECKPOINT_URI", "mongodb://k",
       [](auto& c) { return c.Checkpoint.URI == "mongodb://k"; }},
      {"FERROLT_CHECKPOINT_USERNAME", "ku", [](auto& c) { return c.Checkpoint.Username == "ku"; }},
      {"FERROLT_CHECKPOINT_PASSWORD", "kp", [](auto& c) { return c.Checkpoint.Password == "kp"; }},
      {"FERROLT_CHECKPOINT_DATABASE", "kd", [](auto& c) { return c.Checkpoint.Database == "kd"; }},
      {"FERROLT_CHECKPOINT_COLLECTION", "kc",
       [](auto& c) { return c.Checkpoint.Collection == "kc"; }},
      {"FERROLT_CHECKPOINT_FLUSH_INTERVAL", "2s",
       [](auto& c) { return c.Checkpoint.FlushInterval == std::chrono::seconds(2); }},
      {"FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION", "4",
       [](auto& c) { return c.Snapshot.WorkersPerCollection == 4; }},
      {"FERROLT_SNAPSHOT_PARTITION_STRATEGY", "single",
       [](auto& c) { return c.Snapshot.PartitionStrategy == "single"; }},
      {"FERROLT_SNAPSHOT_RANGE_SAMPLES", "9", [](auto& c) { return c.Snapshot.RangeSamples == 9; }},
      {"FERROLT_SNAPSHOT_WRITE_BATCH_SIZE", "11",
       [](auto& c) { return c.Snapshot.WriteBatchSize == 11; }},
      {"FERROLT_SNAPSHOT_RANGE_MIN_BATCHES", "0",
       [](auto& c) { return c.Snapshot.RangeMinBatches == 0; }},
      {"FERROLT_SNAPSHOT_CLAIM_TTL", "2s",
       [](auto& c) { return c.Snapshot.ClaimTTL == std::chrono::seconds(2); }},
      {"FERROLT_JOIN", "true", [](auto& c) { return c.Snapshot.Join; }},
      {"FERROLT_STREAM_WRITERS", "5", [](auto& c) { return c.Stream.Writers == 5; }},
      {"FERROLT_STREAM_BATCH_SIZE", "6", [](auto& c) { return c.Stream.BatchSize == 6; }},
      {"FERROLT_STREAM_BATCH_MAX_AGE", "20ms",
       [](auto& c) { return c.Stream.BatchMaxAge == milliseconds(20); }},
      {"FERROLT_DEADLETTER_DRIVER", "other",
       [](auto& c) { return c.DeadLetter.Driver == "other"; }},
      {"FERROLT_DEADLETTER_PATH", "/tmp/x", [](auto& c) { return c.DeadLetter.Path == "/tmp/x"; }},
      {"FERROLT_OBSERVABILITY_METRICS_ENABLED", "false",
       [](auto& c) { return !c.Observability.Metrics.Enabled; }},
      {"FERROLT_OBSERVABILITY_METRICS_ADDRESS", ":1",
       [](auto& c) { return c.Observability.Metrics.Address == ":1"; }},
      {"FERROLT_LIMITS_SHUTDOWN_TIMEOUT", "1m",
       [](auto& c) { return c.Limits.ShutdownTimeout == std::chrono::minutes(1); }},
  };
  size_t options = 0;
  flags::VisitAll(allGroups(), [&](const flags::Flag&) { ++options; });
  // Catches an option added without a row here: 31 rows would then face 32 options.
  EXPECT_EQ(rows.size(), options);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.env);
    // A new environment holding a single pair for each row, so no earlier row can influence this
    // one.
    testing::FakeEnv env{{row.env, row.value}};
    EXPECT_TRUE(row.holds(loadConfig(newSettings(env.Lookup()))));
  }
}

}  // namespace
}  // namespace ferrolt::cli
