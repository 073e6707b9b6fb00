/*
 * Tests typed flag descriptors, which bundle a name, help text, default, rules and a function that
 * stores the value in the config. The small factories at the top build the descriptors that most
 * tests use, and Harness joins a fake environment, a settings layer and a flag set. A value
 * travels from flag, environment or default through the settings layer, and then into Validate,
 * which applies the rules, or Load, which writes the config field. Usage and check are tested
 * directly, without a harness.
 */
#include "flags/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/vocabulary.h"
#include "flags/options/metadata.h"
#include "support/cli/fake_env.h"

namespace ferrolt::flags {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each call builds a new descriptor, so a test may register one instance and validate or load with
// another; they meet through the flag's name. Both bounds are inclusive, and the upper one is the
// largest signed 32-bit integer.
intFlag BatchSize() {
  return Int("source-cursor-batch-size", "documents per cursor batch", 1000,
             [](config::Config& c, int64_t v) { c.Source.CursorBatchSize = v; })
      .Min(1)
      .Max(2147483647);
}

durationFlag MaxAge() {
  return Duration("stream-batch-max-age", "how long a partial batch waits", milliseconds(500),
                  [](config::Config& c, base::Duration v) { c.Stream.BatchMaxAge = v; })
      .Min(milliseconds(1));
}

// The default is empty and an empty string counts as not given, so Required fails until some
// source supplies a value.
stringFlag SourceURI() {
  return String("source-uri", "mongodb:// URI", "",
                [](config::Config& c, std::string v) { c.Source.URI = v; }, {options::Required});
}

enumFlag Strategy() {
  return Enum(
      "snapshot-partition-strategy", "sampled", config::PartitionStrategies,
      [](config::Config& c, std::string v) { c.Snapshot.PartitionStrategy = v; },
      "how a collection is split");
}

stringSliceFlag Include() {
  return StringSlice("source-collections-include", {}, "collections to migrate",
                     [](config::Config& c, std::vector<std::string> v) {
                       c.Source.Collections.Include = std::move(v);
                     });
}

// The settings layer of one test, with the flags of some descriptors
// registered and bound the way a command does it.
struct Harness {
  // Has to stay ahead of v: members are initialised in declaration order, and v is built from
  // env.Lookup().
  testing::FakeEnv env;
  Settings v{"FERROLT", env.Lookup()};
  FlagSet fs;

  // Register must come before BindFlag, which needs the flag that Lookup finds. Tests call this
  // before fs.Set, since a flag has to be registered before it can be set.
  void Add(const Flag& f) {
    f.SetDefault(v);
    ASSERT_TRUE(f.Register(fs));
    v.BindFlag(f.Name(), fs.Lookup(f.Name()));
  }
};

// Gives an empty string on success, so one EXPECT_EQ can state either a pass or the exact failure.
std::string ErrText(const base::Status& s) { return s ? "" : s.error().Text(); }

// Options are applied left to right, so the later shorthand "y" replaces "x".
TEST(Metadata, OptionsApplyInOrder) {
  const options::Metadata m =
      options::New({options::Shorthand("x"), options::Required, options::Shorthand("y")});
  EXPECT_EQ(m.Shorthand, "y");
  EXPECT_TRUE(m.Required);
  EXPECT_FALSE(m.Hidden);
  EXPECT_TRUE(options::New({options::Hidden}).Hidden);
}

TEST(Usage, NotesFollowTheSentence) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Required is listed ahead of the bounds in the same brackets. When the sentence is empty, the
  // notes or the enum values stand alone, with no leading blank or colon. The null store functions
  // do no harm here because Usage does not call them.
  const std::vector<Case> cases = {
      {"bounded", BatchSize().Usage(), "documents per cursor batch (min 1, max 2147483647)"},
      {"duration", MaxAge().Usage(), "how long a partial batch waits (min 1ms)"},
      {"required", SourceURI().Usage(), "mongodb:// URI (required)"},
      {"plain", Include().Usage(), "collections to migrate"},
      {"enum", Strategy().Usage(), "how a collection is split: sampled|ranged|single"},
      {"notes only", Int("n", "", 1, nullptr).Min(2).Usage(), "(min 2)"},
      {"enum without sentence", Enum("e", "a", config::DeadLetterDrivers, nullptr, "").Usage(),
       "file"},
      {"required enum",
       Enum("e", "", config::DeadLetterDrivers, nullptr, "driver", {options::Required}).Usage(),
       "driver: file (required)"},
      {"required bounded", Int("n", "count", 0, nullptr, {options::Required}).Min(1).Usage(),
       "count (required, min 1)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.want);
  }
}

TEST(Check, FirstFailingRuleNamesTheFlag) {
  EXPECT_EQ(ErrText(BatchSize().check(0)), "--source-cursor-batch-size must be at least 1, got 0");
  // 2147483648 is one above the limit and still fits the int64 argument, so it is the bound that
  // rejects it and not an overflow. The next check shows that the limit itself passes.
  EXPECT_EQ(ErrText(BatchSize().check(2147483648)),
            "--source-cursor-batch-size must be at most 2147483647, got 2147483648");
  EXPECT_EQ(ErrText(BatchSize().check(2147483647)), "");
  // 500 microseconds must not be rounded up to the 1ms minimum, and the message prints the value
  // in its own unit.
  EXPECT_EQ(ErrText(MaxAge().check(std::chrono::microseconds(500))),
            "--stream-batch-max-age must be at least 1ms, got 500µs");
  EXPECT_EQ(ErrText(MaxAge().check(seconds(0))),
            "--stream-batch-max-age must be at least 1ms, got 0s");
  EXPECT_EQ(ErrText(MaxAge().check(milliseconds(1))), "");
  EXPECT_EQ(ErrText(SourceURI().check("")), "--source-uri is required");
  // Matching is case-sensitive, and the offending value is quoted in the message.
  EXPECT_EQ(ErrText(Strategy().check("Sampled")),
            "--snapshot-partition-strategy must be one of sampled|ranged|single, got \"Sampled\"");
  EXPECT_EQ(ErrText(Strategy().check("ranged")), "");
}

TEST(Check, RulesRunInDeclarationOrder) {
  // Required comes first, then the bounds in the order they were applied.
  auto f = Int("n", "", 0, nullptr, {options::Required}).Max(5).Min(3);
  // 0 breaks both Required and Min(3), and just the first rule is reported. 9 and 2 break one
  // bound each.
  EXPECT_EQ(ErrText(f.check(0)), "--n is required");
  EXPECT_EQ(ErrText(f.check(9)), "--n must be at most 5, got 9");
  EXPECT_EQ(ErrText(f.check(2)), "--n must be at least 3, got 2");
}

TEST(Check, RequiredTreatsZeroValuesAsUnset) {
  EXPECT_EQ(ErrText(Bool("b", "", false, nullptr, {options::Required}).check(false)),
            "--b is required");
  EXPECT_EQ(ErrText(StringSlice("l", {}, "", nullptr, {options::Required}).check({})),
            "--l is required");
  // A list holding one empty string is not an empty list, so it satisfies Required.
  EXPECT_EQ(ErrText(StringSlice("l", {}, "", nullptr, {options::Required}).check({""})), "");
  EXPECT_EQ(ErrText(Duration("d", "", {}, nullptr, {options::Required}).check({})),
            "--d is required");
}

// Each block uses a fresh harness, so no environment entry or flag carries over. The environment
// is filled before Add, and flags are set after it.
TEST(Validate, ReadsThroughTheSettingsLayer) {
  {
    SCOPED_TRACE("required, nothing given");
    Harness h;
    h.Add(SourceURI());
    EXPECT_EQ(ErrText(SourceURI().Validate(h.v)), "--source-uri is required");
  }
  {
    SCOPED_TRACE("required, only in the environment");
    Harness h;
    h.env.Set("FERROLT_SOURCE_URI", "mongodb://src");
    h.Add(SourceURI());
    EXPECT_EQ(ErrText(SourceURI().Validate(h.v)), "");
  }
  {
    SCOPED_TRACE("required, empty environment");
    Harness h;
    // A variable that is set but empty does not satisfy Required.
    h.env.Set("FERROLT_SOURCE_URI", "");
    h.Add(SourceURI());
    EXPECT_EQ(ErrText(SourceURI().Validate(h.v)), "--source-uri is required");
  }
  {
    SCOPED_TRACE("duration from the environment counts nanoseconds");
    Harness h;
    // A bare number from the environment is taken as nanoseconds: 1000 becomes 1µs, which is below
    // the 1ms minimum. The 500ms default is not used in its place.
    h.env.Set("FERROLT_STREAM_BATCH_MAX_AGE", "1000");
    h.Add(MaxAge());
    EXPECT_EQ(ErrText(MaxAge().Validate(h.v)),
              "--stream-batch-max-age must be at least 1ms, got 1µs");
  }
  {
    SCOPED_TRACE("duration flag over the environment");
    Harness h;
    h.env.Set("FERROLT_STREAM_BATCH_MAX_AGE", "1000");
    h.Add(MaxAge());
    // The environment value alone would fail, as in the block above, so passing shows that the
    // flag's 2s won.
    ASSERT_TRUE(h.fs.Set("stream-batch-max-age", "2s"));
    EXPECT_EQ(ErrText(MaxAge().Validate(h.v)), "");
  }
  {
    SCOPED_TRACE("unconvertible environment reads as zero");
    Harness h;
    // Text that is not a number reads as 0 and not as the default of 1000, so the Min(1) rule is
    // what turns it into an error.
    h.env.Set("FERROLT_SOURCE_CURSOR_BATCH_SIZE", "lots");
    h.Add(BatchSize());
    EXPECT_EQ(ErrText(BatchSize().Validate(h.v)),
              "--source-cursor-batch-size must be at least 1, got 0");
  }
}

// One Load per kind of source: the batch size comes from the environment (0x20 is 32), the age
// from its default, the strategy from a flag, and the list from an empty default.
TEST(Load, StoresTheResolvedValue) {
  Harness h;
  h.env.Set("FERROLT_SOURCE_CURSOR_BATCH_SIZE", "0x20");
  h.Add(BatchSize());
  h.Add(MaxAge());
  h.Add(Strategy());
  h.Add(Include());
  ASSERT_TRUE(h.fs.Set("snapshot-partition-strategy", "ranged"));
  config::Config c;
  BatchSize().Load(h.v, c);
  MaxAge().Load(h.v, c);
  Strategy().Load(h.v, c);
  Include().Load(h.v, c);
  EXPECT_EQ(c.Source.CursorBatchSize, 32);
  EXPECT_EQ(c.Stream.BatchMaxAge, milliseconds(500));
  EXPECT_EQ(c.Snapshot.PartitionStrategy, "ranged");
  EXPECT_TRUE(c.Source.Collections.Include.empty());
}

TEST(ReadStringSlice, TrimsAndDropsEmptyItems) {
  using Items = std::vector<std::string>;
  {
    SCOPED_TRACE("blanks and an empty item");
    Harness h;
    h.Add(Include());
    // Splitting at the commas gives " a ", " b", an empty item and " c ". Trimming then cleans the
    // three names, and the empty item is dropped.
    ASSERT_TRUE(h.fs.Set("source-collections-include", " a , b,, c "));
    EXPECT_EQ(readStringSlice(h.v, "source-collections-include"), (Items{"a", "b", "c"}));
  }
  {
    SCOPED_TRACE("given twice");
    Harness h;
    h.Add(Include());
    ASSERT_TRUE(h.fs.Set("source-collections-include", "a,b"));
    ASSERT_TRUE(h.fs.Set("source-collections-include", "c"));
    EXPECT_EQ(readStringSlice(h.v, "source-collections-include"), (Items{"a", "b", "c"}));
  }
  {
    SCOPED_TRACE("environment: blank and comma both separate");
    Harness h;
    // Environment text is split at blanks as well as commas, so "a b,c" gives three items.
    h.env.Set("FERROLT_SOURCE_COLLECTIONS_INCLUDE", "a b,c");
    h.Add(Include());
    EXPECT_EQ(readStringSlice(h.v, "source-collections-include"), (Items{"a", "b", "c"}));
  }
  {
    SCOPED_TRACE("nothing left");
    Harness h;
    // Nothing but separators has to give an empty list, not a list of empty strings.
    h.env.Set("FERROLT_SOURCE_COLLECTIONS_INCLUDE", " , ,");
    h.Add(Include());
    EXPECT_EQ(readStringSlice(h.v, "source-collections-include"), Items{});
  }
}

// The registered flag takes the finished usage text, notes included, so help output shows the same
// limits that check enforces.
TEST(Register, FlagCarriesHelpShorthandAndDefault) {
  FlagSet fs;
  ASSERT_TRUE(BatchSize().Register(fs));
  auto f = fs.Lookup("source-cursor-batch-size");
  // An assertion and not an expectation, because the lines below dereference f.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->usage, "documents per cursor batch (min 1, max 2147483647)");
  EXPECT_EQ(std::get<int64_t>(f->default_value), 1000);
  EXPECT_FALSE(f->hidden);

  auto hidden = String("secret", "s", "", nullptr, {options::Hidden, options::Shorthand("q")});
  ASSERT_TRUE(hidden.Register(fs));
  EXPECT_TRUE(fs.Lookup("secret")->hidden);
  EXPECT_EQ(fs.Lookup("secret")->shorthand, "q");
  EXPECT_TRUE(hidden.IsHidden());
  EXPECT_EQ(hidden.Shorthand(), "q");
}

// Values keeps the order of the vocabulary, the same order that the usage text and the error
// message print.
TEST(Enum, AcceptsAndValuesAreExact) {
  const enumFlag e = Strategy();
  EXPECT_TRUE(e.Accepts("single"));
  EXPECT_FALSE(e.Accepts("Single"));
  EXPECT_EQ(e.Values(), (std::vector<std::string>{"sampled", "ranged", "single"}));
  EXPECT_EQ(std::get<std::string>(e.Default()), "sampled");
}

// Groups are functions, and VisitAll calls them anew on each walk: two groups over two walks make
// four calls. The names come out in group order, then in list order within a group, and the second
// walk repeats the first.
TEST(VisitAll, GroupsInOrderWithFreshDescriptors) {
  int calls = 0;
  const std::vector<Group> groups = {
      [&calls] {
        ++calls;
        return List(SourceURI(), BatchSize());
      },
      [&calls] {
        ++calls;
        return List(MaxAge());
      },
  };
  std::vector<std::string> names;
  VisitAll(groups, [&names](const Flag& f) { names.push_back(f.Name()); });
  VisitAll(groups, [&names](const Flag& f) { names.push_back(f.Name()); });
  EXPECT_EQ(names, (std::vector<std::string>{"source-uri", "source-cursor-batch-size",
                                             "stream-batch-max-age", "source-uri",
                                             "source-cursor-batch-size", "stream-batch-max-age"}));
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace ferrolt::flags
