/*
 * Checks which source a setting is read from: a flag that was given, then a non-empty environment
 * variable, then a registered default; with none registered, a bound flag's own default or the
 * zero value. The tests give a FakeEnv's Lookup() to a Settings with the prefix FERROLT and read
 * back through typed getters. The table tests pin how environment text turns into integers,
 * durations and booleans, including text that does not parse.
 */
#include "flags/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli/fake_env.h"

namespace ferrolt::flags {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Settings, EnvNameMapsTheKey) {
  testing::FakeEnv env;
  Settings v("FERROLT", env.Lookup());
  EXPECT_EQ(v.EnvName("source-cursor-batch-size"), "FERROLT_SOURCE_CURSOR_BATCH_SIZE");
  EXPECT_EQ(v.EnvName("run-id"), "FERROLT_RUN_ID");
}

TEST(Settings, FlagOverEnvironmentOverDefault) {
  testing::FakeEnv env;
  Settings v("FERROLT", env.Lookup());
  v.SetDefault("stream-writers", int64_t{16});
  EXPECT_EQ(v.GetInt("stream-writers"), 16);

  // Set after construction and after a first read, so the variable has to be looked up at read
  // time, not captured when Settings is built.
  env.Set("FERROLT_STREAM_WRITERS", "4");
  EXPECT_EQ(v.GetInt("stream-writers"), 4);

  FlagSet fs;
  ASSERT_TRUE(fs.Add("stream-writers", "", "", NewIntValue(16)));
  v.BindFlag("stream-writers", fs.Lookup("stream-writers"));
  EXPECT_EQ(v.GetInt("stream-writers"), 4) << "a bound flag that was not given does not win";

  // Set marks the flag as given. No second BindFlag follows, so Settings must look through the
  // bound flag: 8 now beats the environment's 4.
  ASSERT_TRUE(fs.Set("stream-writers", "8"));
  EXPECT_EQ(v.GetInt("stream-writers"), 8);
}

TEST(Settings, EmptyEnvironmentCountsAsUnset) {
  testing::FakeEnv env{{"FERROLT_CHECKPOINT_COLLECTION", ""}};
  Settings v("FERROLT", env.Lookup());
  v.SetDefault("checkpoint-collection", std::string("ferrolt_checkpoints"));
  EXPECT_EQ(v.GetString("checkpoint-collection"), "ferrolt_checkpoints");
}

TEST(Settings, WithoutDefaultTheBoundFlagDefaultApplies) {
  testing::FakeEnv env;
  Settings v("FERROLT", env.Lookup());
  FlagSet fs;
  ASSERT_TRUE(fs.Add("output", "o", "", NewStringValue("table")));
  v.BindFlag("output", fs.Lookup("output"));
  EXPECT_EQ(v.GetString("output"), "table");
  EXPECT_EQ(v.GetString("never-declared"), "");
  EXPECT_EQ(v.GetInt("never-declared"), 0);
}

struct IntCase {
  std::string text;
  int64_t want;
};

TEST(Settings, EnvironmentIntegers) {
  // The prefix picks the base: 010 and 0o10 are 8. Fractions are cut toward zero, so -12.9 gives
  // -12. Exponents, a leading space, trailing letters and values beyond int64_t give 0.
  const std::vector<IntCase> cases = {
      {"12", 12},   {"-3", -3},
      {"0x10", 16}, {"0o10", 8},
      {"010", 8},   {"0b11", 3},
      {"12.7", 12}, {"-12.9", -12},
      {"abc", 0},   {"12abc", 0},
      {" 5", 0},    {"2147483648", 2147483648},
      {"1e3", 0},   {"99999999999999999999", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    testing::FakeEnv env{{"FERROLT_N", tc.text}};
    Settings v("FERROLT", env.Lookup());
    // The default of 7 separates a failed parse from an absent variable: "abc" must read as 0, not
    // 7.
    v.SetDefault("n", int64_t{7});
    EXPECT_EQ(v.GetInt("n"), tc.want);
  }
}

struct DurationCase {
  std::string text;
  base::Duration want;
};

TEST(Settings, EnvironmentDurations) {
  // A bare number counts nanoseconds, so "1000" is one microsecond and "1.5" is cut to 1ns. An
  // unknown unit or a space before the unit gives zero, not the one-second default.
  const std::vector<DurationCase> cases = {
      {"250ms", milliseconds(250)}, {"1m30s", seconds(90)},    {"500us", microseconds(500)},
      {"500µs", microseconds(500)}, {"1000", microseconds(1)}, {"-5", nanoseconds(-5)},
      {"1.5", nanoseconds(1)},      {"abc", nanoseconds(0)},   {"10 s", nanoseconds(0)},
      {"5x", nanoseconds(0)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    testing::FakeEnv env{{"FERROLT_D", tc.text}};
    Settings v("FERROLT", env.Lookup());
    v.SetDefault("d", base::Duration(seconds(1)));
    EXPECT_EQ(v.GetDuration("d"), tc.want);
  }
}

TEST(Settings, EnvironmentBooleans) {
  for (const std::string text : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(text);
    testing::FakeEnv env{{"FERROLT_B", text}};
    Settings v("FERROLT", env.Lookup());
    EXPECT_TRUE(v.GetBool("b"));
  }
  for (const std::string text : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRuE"}) {
    SCOPED_TRACE(text);
    testing::FakeEnv env{{"FERROLT_B", text}};
    Settings v("FERROLT", env.Lookup());
    // With a default of true, unrecognised text such as "yes" has to read as false instead of
    // falling back.
    v.SetDefault("b", true);
    EXPECT_FALSE(v.GetBool("b"));
  }
}

TEST(Settings, EnvironmentListsSplitAtWhiteSpace) {
  // Tabs and runs of spaces separate items, a comma does not, and the outer spaces yield no empty
  // items.
  testing::FakeEnv env{{"FERROLT_L", " a\tb,c  d "}};
  Settings v("FERROLT", env.Lookup());
  EXPECT_EQ(v.GetStringSlice("l"), (std::vector<std::string>{"a", "b,c", "d"}));
}

}  // namespace
}  // namespace ferrolt::flags
