#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace ferrolt::base {
namespace {

TEST(Duration, FormatsCompactly) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {500'000, "500\xC2\xB5s"},
      {1'000'000, "1ms"},
      {500'000'000, "500ms"},
      {1'000'000'000, "1s"},
      {30'000'000'000, "30s"},
      {90'000'000'000, "1m30s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(Duration{c.nanos}), c.text);
  }
}

TEST(Duration, ParsesEveryUnitAndCombination) {
  struct Case {
    const char* text;
    int64_t nanos;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"5ns", 5},
      {"5us", 5'000},
      {"5\xC2\xB5s", 5'000},
      {"5\xCE\xBCs", 5'000},
      {"250ms", 250'000'000},
      {"2s", 2'000'000'000},
      {"+2s", 2'000'000'000},
      {"-2s", -2'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1h2m3.5s", 3'723'500'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"2h45m30.25s", 9'930'250'000'000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.000000001s", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->count(), c.nanos);
  }
}

TEST(Duration, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1000", "time: missing unit in duration \"1000\""},
      {"3", "time: missing unit in duration \"3\""},
      {"1m3", "time: missing unit in duration \"1m3\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1..5s", "time: missing unit in duration \"1..5s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), c.message);
  }
}

TEST(Duration, FormatThenParseIsIdentity) {
  for (int64_t n : {int64_t{1}, int64_t{1'500}, int64_t{999'999'999}, int64_t{61'000'000'001},
                    int64_t{-7'200'000'000'123}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(n);
    auto d = ParseDuration(FormatDuration(Duration{n}));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->count(), n);
  }
}

TEST(Time, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.UnixMilli(), -62135596800000);
  EXPECT_TRUE(Time::UnixMilli(-62135596800000).IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, FormatsRFC3339WithTrimmedFraction) {
  struct Case {
    Time t;
    const char* nano;
    const char* seconds_z;
  };
  const Case cases[] = {
      {Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(1714557600, 500'000'000), "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z"},
      {Time::Unix(1714557600, 123'456'789), "2024-05-01T10:00:00.123456789Z",
       "2024-05-01T10:00:00Z"},
      {Time::Unix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::UnixMilli(-1), "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {Time::Unix(253402300799), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatTimestampZ(c.t), c.seconds_z);
    auto parsed = ParseRFC3339(c.nano);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(*parsed, c.t);
  }
}

// Log records carry local time. The zone's offset is looked up once per
// second; a change of offset between two seconds (here a daylight-saving
// start, from a POSIX TZ rule so no zone files are needed) must show at once.
TEST(Time, FormatsLocalTimeWithTheOffsetOfThatSecond) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  ASSERT_EQ(setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1), 0);
  tzset();
  const struct {
    Time t;
    const char* local;
  } cases[] = {
      {Time::Unix(1774745999, 250'000'000), "2026-03-29T01:59:59.250+01:00"},
      {Time::Unix(1774745999, 999'000'000), "2026-03-29T01:59:59.999+01:00"},
      {Time::Unix(1774746000), "2026-03-29T03:00:00.000+02:00"},
      {Time::Unix(1774745999), "2026-03-29T01:59:59.000+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Local(c.t), c.local);
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Time, MillisecondsRoundTowardNegativeInfinity) {
  EXPECT_EQ(Time::Unix(-1, 999'999'999).UnixMilli(), -1);
  EXPECT_EQ(Time::UnixMilli(-1501).UnixSeconds(), -2);
  EXPECT_EQ(Time::UnixMilli(-1501).Nanosecond(), 499'000'000);
  EXPECT_EQ(Time::UnixMilli(-1501).UnixMilli(), -1501);
}

TEST(Time, ArithmeticAcrossSecondBoundaries) {
  Time t = Time::Unix(10, 900'000'000);
  EXPECT_EQ(t.Add(200ms), Time::Unix(11, 100'000'000));
  EXPECT_EQ(t.Add(-1s), Time::Unix(9, 900'000'000));
  EXPECT_EQ(Time::Unix(11, 100'000'000).Sub(t), 200ms);
  EXPECT_EQ(t.Sub(Time::Unix(11, 100'000'000)), -200ms);
  EXPECT_LT(t, t.Add(1ns));
  // Far-apart instants saturate instead of overflowing.
  EXPECT_EQ(Time::Unix(0).Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(Time::Unix(0)), Duration::min());
}

TEST(Time, ParsesOffsetsAndRejectsMalformedText) {
  auto t = ParseRFC3339("2024-05-01T12:30:00.25+02:30");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-05-01T10:00:00.25Z");
  auto neg = ParseRFC3339("2024-05-01T00:00:00-01:00");
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*neg), "2024-05-01T01:00:00Z");

  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00.1234567891Z",
        "2024-05-01T10:00:00Zjunk", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00+0200"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
}

}  // namespace
}  // namespace ferrolt::base
