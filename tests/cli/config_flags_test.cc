/*
 * Checks how option values reach a loaded configuration and which rule failures are reported.
 * Bound sets up a fake environment and a command with chosen flag groups; its Validate runs a
 * command line that binds the flags and then validates, so the binding has to come first. Tests
 * compare the error text, where an empty string means success, and some also load the
 * configuration from the same settings.
 */
#include "cli/config_flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/groups.h"
#include "support/cli/fake_env.h"

namespace ferrolt::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string ErrText(const base::Status& s) { return s ? "" : s.error().Text(); }

// A command with some groups registered; Validate runs a command line on it
// and checks the options the way the pre-run does.
struct Bound {
  testing::FakeEnv env;
  // Members initialise in declaration order, so env must stay above v, which takes its lookup. The
  // constructor body sets variables only afterwards, so the lookup has to read them late, not copy
  // them here.
  flags::Settings v = newSettings(env.Lookup());
  Command cmd{"x", ""};

  Bound(std::initializer_list<flags::Group> groups,
        std::initializer_list<std::pair<const std::string, std::string>> env_vars = {}) {
    for (const auto& [k, val] : env_vars) env.Set(k, val);
    const std::vector<flags::Group> list(groups);
    EXPECT_TRUE(registerConfigFlags(cmd, list));
  }

  base::Status Validate(const std::vector<std::string>& args = {}) {
    base::Status result = base::OkStatus();
    // The action returns OK even when validation fails and passes the failure out through result.
    // Execute can then be expected to succeed, and a failure there means the command line itself
    // did not run.
    cmd.SetAction([&](Command& c) {
      bindFlags(v, c);
      result = validateConfigFlags(v, c);
      return base::OkStatus();
    });
    std::istringstream in;
    std::ostringstream out;
    EXPECT_TRUE(Execute(cmd, args, base::Background(), {&in, &out, &out}));
    return result;
  }
};

TEST(NewSettings, DefaultsAndFollowRulesWithNothingGiven) {
  testing::FakeEnv env{{"FERROLT_SOURCE_DATABASE", "shop"},
                       {"FERROLT_DESTINATION_URI", "mongodb://proxy"}};
  const config::Config c = loadConfig(newSettings(env.Lookup()));
  EXPECT_EQ(c.Source.CursorBatchSize, 1000);
  EXPECT_EQ(c.Destination.BulkConcurrency, 16);
  EXPECT_EQ(c.Checkpoint.Collection, "ferrolt_checkpoints");
  EXPECT_EQ(c.Checkpoint.FlushInterval, seconds(1));
  EXPECT_EQ(c.Snapshot.WorkersPerCollection, 8);
  EXPECT_EQ(c.Snapshot.PartitionStrategy, "sampled");
  EXPECT_EQ(c.Snapshot.RangeSamples, 256);
  EXPECT_EQ(c.Snapshot.WriteBatchSize, 500);
  EXPECT_EQ(c.Stream.Writers, 16);
  EXPECT_EQ(c.Stream.BatchSize, 200);
  EXPECT_EQ(c.Stream.BatchMaxAge, milliseconds(500));
  EXPECT_EQ(c.DeadLetter.Driver, "file");
  EXPECT_EQ(c.DeadLetter.Path, "dlq");
  EXPECT_TRUE(c.Observability.Metrics.Enabled);
  EXPECT_EQ(c.Observability.Metrics.Address, ":9090");
  EXPECT_EQ(c.Limits.ShutdownTimeout, seconds(30));
  // Follow rules.
  EXPECT_EQ(c.Destination.Database, "shop");
  // Neither checkpoint value is set: the database ends up as the source's "shop", and the URI as
  // the destination's.
  EXPECT_EQ(c.Checkpoint.Database, "shop");
  EXPECT_EQ(c.Checkpoint.URI, "mongodb://proxy");
}

TEST(ValidateConfigFlags, OnlyRegisteredOptionsAreChecked) {
  Bound b({checkpointFlags, deadLetterFlags},
          {{"FERROLT_STREAM_WRITERS", "0"}, {"FERROLT_SOURCE_CURSOR_BATCH_SIZE", "-4"}});
  EXPECT_EQ(ErrText(b.Validate()), "") << "source and stream are not registered";
  const config::Config c = loadConfig(b.v);
  EXPECT_EQ(c.Stream.Writers, 0) << "but they are still loaded";
  EXPECT_EQ(c.Source.CursorBatchSize, -4);
}

TEST(ValidateConfigFlags, FirstFailureInCatalogueOrder) {
  // Registered in another order than the catalogue's; stream fails too.
  Bound b({streamFlags, sourceFlags}, {{"FERROLT_STREAM_WRITERS", "0"}});
  // The source group is checked before stream although it was registered second. Once the next
  // case supplies both source options, the stream failure surfaces.
  EXPECT_EQ(ErrText(b.Validate()), "--source-uri is required");

  Bound given({streamFlags, sourceFlags}, {{"FERROLT_STREAM_WRITERS", "0"}});
  EXPECT_EQ(ErrText(given.Validate({"--source-uri", "mongodb://s", "--source-database", "d"})),
            "--stream-writers must be at least 1, got 0");
}

TEST(ValidateConfigFlags, FlagWinsOverEnvironment) {
  Bound b({streamFlags}, {{"FERROLT_STREAM_BATCH_MAX_AGE", "1000"}});
  // A bare 1000 counts as nanoseconds, so it becomes 1µs and falls below the 1ms minimum.
  EXPECT_EQ(ErrText(b.Validate()), "--stream-batch-max-age must be at least 1ms, got 1µs");
  Bound given({streamFlags}, {{"FERROLT_STREAM_BATCH_MAX_AGE", "1000"}});
  EXPECT_EQ(ErrText(given.Validate({"--stream-batch-max-age", "2s"})), "");
}

}  // namespace
}  // namespace ferrolt::cli
