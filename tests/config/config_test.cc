/*
 * Checks how a Config is completed and then judged. ApplyDefaults lets empty destination and
 * checkpoint fields follow other sections, and Validate reports the first failure as an exact
 * text. ValidateForCheckpoint covers the narrower needs of work on the checkpoint alone. The order
 * matters throughout: fields are set, defaults applied, and only then is the result checked.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/vocabulary.h"

namespace ferrolt::config {
namespace {

// A configuration that passes the full check; cases change one thing.
Config Valid() {
  Config c;
  c.Source.URI = "mongodb://src:27017";
  c.Source.Database = "shop";
  c.Destination.URI = "mongodb://proxy:27017";
  c.Snapshot.PartitionStrategy = "sampled";
  // Has to come after the assignments, because the destination database and the checkpoint's URI
  // and database are filled from them here.
  c.ApplyDefaults();
  return c;
}

// A Status is true on success, so an empty text stands for a pass and one string comparison covers
// both outcomes.
std::string ErrText(const base::Status& s) { return s ? "" : s.error().Text(); }

TEST(ApplyDefaults, DatabasesFollowTheSource) {
  Config c;
  c.Source.Database = "shop";
  c.ApplyDefaults();
  EXPECT_EQ(c.Destination.Database, "shop");
  EXPECT_EQ(c.Checkpoint.Database, "shop");
}

// The destination's own database is kept and handed on, so the checkpoint gets "target" and not
// the source's "shop".
TEST(ApplyDefaults, CheckpointFollowsTheDestination) {
  Config c;
  c.Destination.URI = "mongodb://proxy";
  c.Destination.Username = "alice";
  c.Destination.Password = "pw";
  c.Destination.Database = "target";
  c.Source.Database = "shop";
  c.ApplyDefaults();
  EXPECT_EQ(c.Checkpoint.URI, "mongodb://proxy");
  EXPECT_EQ(c.Checkpoint.Username, "alice");
  EXPECT_EQ(c.Checkpoint.Password, "pw");
  EXPECT_EQ(c.Checkpoint.Database, "target");
  EXPECT_EQ(c.Destination.Database, "target");
}

// Each field falls back by itself: a checkpoint with its own URI still takes the user name and
// password from the destination.
TEST(ApplyDefaults, OwnValuesAreKept) {
  Config c;
  c.Destination.URI = "mongodb://proxy";
  c.Destination.Username = "alice";
  c.Destination.Password = "pw";
  c.Checkpoint.URI = "mongodb://ckpt";
  c.Checkpoint.Collection = "mine";
  c.Checkpoint.FlushInterval = std::chrono::seconds(3);
  c.ApplyDefaults();
  EXPECT_EQ(c.Checkpoint.URI, "mongodb://ckpt");
  EXPECT_EQ(c.Checkpoint.Username, "alice");
  EXPECT_EQ(c.Checkpoint.Password, "pw");
  EXPECT_EQ(c.Checkpoint.Collection, "mine");
  EXPECT_EQ(c.Checkpoint.FlushInterval, std::chrono::seconds(3));
}

TEST(ApplyDefaults, NothingToFollowLeavesEmpty) {
  Config c;
  c.ApplyDefaults();
  EXPECT_EQ(c.Checkpoint.URI, "");
  EXPECT_EQ(c.Checkpoint.Database, "");
  EXPECT_EQ(c.Destination.Database, "");
}

struct ValidateCase {
  std::string name;
  // A plain function pointer is enough because the lambdas capture nothing. The change is made
  // after the defaults were applied, so a field cleared here stays empty.
  void (*change)(Config&);
  std::string want;  // empty: passes
};

// Some cases pin the order of the checks: with both source fields empty, the URI is the one
// reported. Others pin exact matching, where "MONGODB" and "Sampled" are refused although only
// their capitals differ from accepted values.
TEST(Validate, FirstFailureInOrder) {
  const std::vector<ValidateCase> cases = {
      {"valid", [](Config&) {}, ""},
      {"no source uri", [](Config& c) { c.Source.URI.clear(); }, "source.uri required"},
      {"source uri checked before database",
       [](Config& c) {
         c.Source.URI.clear();
         c.Source.Database.clear();
       },
       "source.uri required"},
      {"no source database", [](Config& c) { c.Source.Database.clear(); },
       "source.database required"},
      {"source scheme not examined", [](Config& c) { c.Source.URI = "ftp://x"; }, ""},
      {"no destination uri", [](Config& c) { c.Destination.URI.clear(); },
       "destination.uri required"},
      {"destination without scheme", [](Config& c) { c.Destination.URI = "proxy:27017"; },
       "destination.uri must be a mongodb:// URI pointing at the morrant-tolmen proxy, got scheme "
       "\"(no scheme)\""},
      {"destination ftp", [](Config& c) { c.Destination.URI = "ftp://proxy"; },
       "destination.uri must be a mongodb:// URI pointing at the morrant-tolmen proxy, got scheme "
       "\"ftp\""},
      {"destination capitals", [](Config& c) { c.Destination.URI = "MONGODB://proxy"; },
       "destination.uri must be a mongodb:// URI pointing at the morrant-tolmen proxy, got scheme "
       "\"MONGODB\""},
      {"destination srv", [](Config& c) { c.Destination.URI = "mongodb+srv://proxy"; }, ""},
      {"checkpoint scheme", [](Config& c) { c.Checkpoint.URI = "http://ckpt"; },
       "checkpoint-uri must be a mongodb:// URI pointing at the morrant-tolmen proxy, got scheme "
       "\"http\""},
      {"no checkpoint database", [](Config& c) { c.Checkpoint.Database.clear(); },
       "checkpoint-database required (set it, or destination-database for it to follow)"},
      {"strategy capitalised", [](Config& c) { c.Snapshot.PartitionStrategy = "Sampled"; },
       "snapshot.partition_strategy must be sampled|ranged|single, got \"Sampled\""},
      {"strategy empty", [](Config& c) { c.Snapshot.PartitionStrategy.clear(); },
       "snapshot.partition_strategy must be sampled|ranged|single, got \"\""},
      {"ranged", [](Config& c) { c.Snapshot.PartitionStrategy = "ranged"; }, ""},
      {"single", [](Config& c) { c.Snapshot.PartitionStrategy = "single"; }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh configuration for each case keeps one case's change from reaching the next.
    Config c = Valid();
    tc.change(c);
    EXPECT_EQ(ErrText(c.Validate()), tc.want);
  }
}

// The database can follow the source's, but no destination URI is there to follow, so the URI is
// what's missing. The full check stops earlier, at the source.
TEST(ValidateForCheckpoint, NeedsSomethingToFollow) {
  Config c;
  c.Source.Database = "shop";
  c.ApplyDefaults();
  EXPECT_EQ(ErrText(c.ValidateForCheckpoint()),
            "checkpoint-uri required (set it, or destination-uri for it to follow)");
  EXPECT_EQ(ErrText(c.Validate()), "source.uri required");
}

// Neither a source URI nor a source database is set here, which the full check would refuse.
TEST(ValidateForCheckpoint, IgnoresSourceAndSnapshot) {
  Config c;
  c.Destination.URI = "mongodb://proxy";
  c.Destination.Database = "target";
  c.ApplyDefaults();
  EXPECT_EQ(ErrText(c.ValidateForCheckpoint()), "");
}

// The joined text is also what the partition strategy error shows as the accepted values, so
// reordering the list changes that message.
TEST(Vocabulary, ValuesJoinsInOrder) {
  EXPECT_EQ(Values(PartitionStrategies), "sampled|ranged|single");
  EXPECT_EQ(Values(DeadLetterDrivers), "file");
  EXPECT_TRUE(Contains(PartitionStrategies, "single"));
  EXPECT_FALSE(Contains(PartitionStrategies, "SINGLE"));
}

}  // namespace
}  // namespace ferrolt::config
