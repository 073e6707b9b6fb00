// Durations and instants, with their compact and RFC 3339 text forms.
//
// Duration is a signed nanosecond count. Time is a UTC instant with
// nanoseconds whose default value is the zero instant 0001-01-01T00:00:00Z,
// which the program uses to mean "unset"; it spans years 1 to 9999 and
// beyond, which a nanosecond count from 1970 could not.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrolt::base {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Compact form: "1h2m3.5s", "1m30s", "500ms", "1µs", "0s", "-1.5s".
std::string FormatDuration(Duration d);

// Parses the compact form: one or more decimal numbers (with optional
// fraction) each followed by a unit of ns, us, µs, ms, s, m or h, with an
// optional leading sign; "0" alone is zero. Overflow and malformed text fail.
Result<Duration> ParseDuration(std::string_view text);

class Time {
 public:
  // The zero instant, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time Unix(int64_t seconds, int64_t nanoseconds = 0);
  static Time UnixMilli(int64_t milliseconds);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Milliseconds since 1970, rounded toward negative infinity (the BSON datetime form).
  int64_t UnixMilli() const;

  Time Add(Duration d) const;
  // this - other; saturates at the limits of Duration.
  Duration Sub(const Time& other) const;

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

 private:
  int64_t sec_ = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;                // [0, 1e9)
};

// RFC 3339 in UTC with the fraction trimmed of trailing zeros (none when
// whole): "2024-05-01T10:00:00.5Z", "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with the local zone's offset and a millisecond fraction, for log records.
std::string FormatRFC3339Local(const Time& t);
// "2006-01-02T15:04:05Z": whole seconds, UTC, a literal Z.
std::string FormatTimestampZ(const Time& t);
// Parses RFC 3339 with an optional fraction of up to nine digits and a Z or
// ±hh:mm offset.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace ferrolt::base
