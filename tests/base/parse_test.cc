/*
 * Pins down which texts the integer and boolean parsers accept, following Go's literal rules.
 * Failures come in two kinds that callers can tell apart: ErrSyntax for text that is malformed,
 * and ErrRange for a well-formed number that does not fit in 64 signed bits.
 */
#include "base/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ferrolt::base {
namespace {

struct IntCase {
  std::string text;
  int64_t want;
};

TEST(ParseInt, AcceptsGoIntegerLiterals) {
  // A leading zero means octal, with or without the letter o, so 017 is 8 + 7 = 15. The lowest
  // value is accepted although its digits without the sign exceed the maximum by one.
  const std::vector<IntCase> cases = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"2147483648", 2147483648},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = ParseInt(tc.text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(ParseInt, RejectsMalformedText) {
  // 08 fails because 8 is not an octal digit. An underscore must stand between digits or right
  // after a prefix, and digits outside ASCII do not count.
  for (const std::string text : {"", "-", "+", "abc", "12.7", "1e3", " 1", "1 ", "0x", "08", "0b2",
                                 "1__0", "_1", "1_", "0x_", "--1", "١"}) {
    SCOPED_TRACE(text);
    auto got = ParseInt(text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrSyntax));
  }
  auto bad = ParseInt("abc");
  EXPECT_EQ(bad.error().Text(), "parsing \"abc\": invalid syntax");
}

TEST(ParseInt, ReportsOverflowAsRange) {
  // The hexadecimal case is one above the maximum and must not wrap round to a negative number.
  for (const std::string text : {"9223372036854775808", "-9223372036854775809",
                                 "0x8000000000000000", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    auto got = ParseInt(text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrRange));
    EXPECT_EQ(got.error().Text(), "parsing \"" + text + "\": value out of range");
  }
}

TEST(ParseBool, AcceptsExactlyTheGoWords) {
  for (const std::string text : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(text);
    auto got = ParseBool(text);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
  }
  for (const std::string text : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(text);
    auto got = ParseBool(text);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  // Case is not simply ignored: "True" passes but "tRUE" does not, and spaces are not trimmed.
  for (const std::string text : {"", "yes", "on", "tRUE", "2", " true"}) {
    SCOPED_TRACE(text);
    auto got = ParseBool(text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrSyntax));
  }
}

}  // namespace
}  // namespace ferrolt::base
