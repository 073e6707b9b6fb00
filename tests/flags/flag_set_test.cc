/*
 * Pins down how a flag set registers, parses and reports flags. Each test builds its own set,
 * registers flags with a default, then sets them by name from text and reads back the typed value,
 * the changed mark or the exact error text. Failed calls are checked for side effects too: a
 * rejected value or registration has to leave the set as it was.
 */
#include "flags/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/parse.h"

namespace ferrolt::flags {
namespace {

TEST(FlagSet, SetMarksChangedAndKeepsTheValue) {
  FlagSet fs;
  int64_t n = -1;
  // Registration writes the default through the pointer at once, so the -1 is gone before any Set.
  ASSERT_TRUE(fs.IntVar(&n, "size", "", 1000, "documents"));
  EXPECT_EQ(n, 1000);
  EXPECT_FALSE(fs.Changed("size"));
  // The 0x prefix selects base 16, giving 16. The bound variable and the value behind Lookup must
  // agree, while default_value keeps 1000.
  ASSERT_TRUE(fs.Set("size", "0x10"));
  EXPECT_EQ(n, 16);
  EXPECT_TRUE(fs.Changed("size"));
  EXPECT_EQ(std::get<int64_t>(fs.Lookup("size")->value->Get()), 16);
  EXPECT_EQ(std::get<int64_t>(fs.Lookup("size")->default_value), 1000);
}

struct MalformedCase {
  std::string flag;
  std::string text;
  std::string want;
};

// The error names a flag with its shorthand when it has one, hence "-f, --force" but plain
// "--writers". The 20-digit number is well formed yet beyond int64, so it gets the range error and
// not the syntax error.
TEST(FlagSet, MalformedValuesFailAndChangeNothing) {
  FlagSet fs;
  ASSERT_TRUE(fs.Add("writers", "", "", NewIntValue(16)));
  ASSERT_TRUE(fs.Add("age", "", "", NewDurationValue(std::chrono::milliseconds(500))));
  ASSERT_TRUE(fs.Add("force", "f", "", NewBoolValue(false)));
  const std::vector<MalformedCase> cases = {
      {"writers", "abc",
       "invalid argument \"abc\" for \"--writers\" flag: parsing \"abc\": invalid syntax"},
      {"writers", "1.5",
       "invalid argument \"1.5\" for \"--writers\" flag: parsing \"1.5\": invalid syntax"},
      {"writers", "99999999999999999999",
       "invalid argument \"99999999999999999999\" for \"--writers\" flag: parsing "
       "\"99999999999999999999\": value out of range"},
      {"age", "1000",
       "invalid argument \"1000\" for \"--age\" flag: time: missing unit in duration \"1000\""},
      {"force", "yes",
       "invalid argument \"yes\" for \"-f, --force\" flag: parsing \"yes\": invalid syntax"},
      // An empty value is malformed, never the flag's "given alone" meaning.
      {"force", "", "invalid argument \"\" for \"-f, --force\" flag: parsing \"\": invalid syntax"},
      {"writers", "", "invalid argument \"\" for \"--writers\" flag: parsing \"\": invalid syntax"},
  };
  // The cases share one set, which works because none of them may succeed: a single accepted value
  // would leave Changed true for the later cases of that flag.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.flag + "=" + tc.text);
    auto s = fs.Set(tc.flag, tc.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), tc.want);
    EXPECT_FALSE(fs.Changed(tc.flag));
  }
  EXPECT_EQ(std::get<int64_t>(fs.Lookup("writers")->value->Get()), 16);
}

TEST(FlagSet, DurationFlagsTakeTheCompactForm) {
  FlagSet fs;
  ASSERT_TRUE(fs.Add("age", "", "", NewDurationValue(std::chrono::milliseconds(500))));
  // 500us is finer than the millisecond default, so this also shows that the value is not rounded
  // to milliseconds.
  ASSERT_TRUE(fs.Set("age", "500us"));
  EXPECT_EQ(std::get<base::Duration>(fs.Lookup("age")->value->Get()),
            std::chrono::microseconds(500));
  ASSERT_TRUE(fs.Set("age", "1m30s"));
  EXPECT_EQ(std::get<base::Duration>(fs.Lookup("age")->value->Get()), std::chrono::seconds(90));
}

// The first Set drops the default "x" and splits at the comma, and the second appends. The blank
// in " b" is kept at this level; trimming is left to whoever reads the list.
TEST(FlagSet, ListFirstUseReplacesDefaultLaterUsesAdd) {
  FlagSet fs;
  std::vector<std::string> items;
  ASSERT_TRUE(fs.Add("include", "", "", NewStringSliceValue({"x"}, &items)));
  EXPECT_EQ(items, (std::vector<std::string>{"x"}));
  ASSERT_TRUE(fs.Set("include", "a, b"));
  ASSERT_TRUE(fs.Set("include", "c"));
  EXPECT_EQ(items, (std::vector<std::string>{"a", " b", "c"}));
}

TEST(FlagSet, RejectsDuplicateNamesAndShorthands) {
  FlagSet fs;
  ASSERT_TRUE(fs.Add("output", "o", "", NewStringValue("text")));
  auto dup = fs.Add("output", "", "", NewStringValue(""));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "flag --output registered twice");
  auto shorthand = fs.Add("other", "o", "", NewStringValue(""));
  ASSERT_FALSE(shorthand);
  EXPECT_EQ(shorthand.error().Text(), "flag --other: shorthand -o already used by --output");
  // A shorthand has to be a single character, so "th" is refused.
  auto long_short = fs.Add("third", "th", "", NewStringValue(""));
  ASSERT_FALSE(long_short);
  // Of four attempts only the first may leave a flag behind.
  EXPECT_EQ(fs.All().size(), 1U);
}

// Adopt takes the flag itself and not a copy, so a Set through the child shows up in the parent as
// both the value and the changed mark.
TEST(FlagSet, AdoptedFlagsShareTheirState) {
  FlagSet parent;
  ASSERT_TRUE(parent.Add("log-level", "", "", NewStringValue("info")));
  FlagSet child;
  ASSERT_TRUE(child.Adopt(parent.Lookup("log-level")));
  ASSERT_TRUE(child.Set("log-level", "debug"));
  EXPECT_TRUE(parent.Changed("log-level"));
  EXPECT_EQ(std::get<std::string>(parent.Lookup("log-level")->value->Get()), "debug");
}

TEST(FlagSet, UnknownNameFails) {
  FlagSet fs;
  auto s = fs.Set("nope", "1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unknown flag: --nope");
}

}  // namespace
}  // namespace ferrolt::flags
