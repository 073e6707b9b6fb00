/*
 * Converts durations and points in time to and from text, and does arithmetic on them. A Time is
 * whole seconds since 1970 plus a nanosecond part from 0 to 999,999,999; Time::Unix establishes
 * that range, and the constructors, Add and ParseRFC3339 go through it. Formatting turns seconds
 * into calendar fields with CivilFromSeconds, while parsing goes back through DaysFromCivil.
 * Durations are written from the end of a buffer towards its front and read as a sum of number and
 * unit pairs.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/strings.h"

namespace ferrolt::base {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
// The magnitude of the smallest int64_t, one more than the largest positive value, so that the
// most negative duration can be parsed too.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Writes the fraction of v / 10^prec before position w, without trailing
// zeros and without the point when the fraction is zero; returns the new
// position and v / 10^prec.
std::pair<size_t, uint64_t> FormatFraction(std::array<char, 40>& buf, size_t w, uint64_t v,
                                           int prec) {
  // Digits come out last first, so zeros are skipped until a nonzero digit is met. For v 1,500,000
  // and prec 6, five zeros are dropped, ".5" is written and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t FormatInt(std::array<char, 40>& buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error InvalidDuration(std::string_view orig) {
  return Error(fmt::format("time: invalid duration {}", Quote(orig)));
}

// Consumes leading digits; fails on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& out) {
  size_t i = 0;
  uint64_t x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying: x is then at most 922337203685477580, so x * 10 + 9 still fits
    // in 64 bits. Without leading digits the function succeeds with 0, and the caller has to
    // compare sizes to notice.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  out = x;
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction; digits past what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits that no longer fit are still consumed, or they would be taken for the unit. Neither x
    // nor scale changes, so the two keep matching; "25" gives x 25 and scale 100.
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max() - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitNanos(std::string_view u, uint64_t& out) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
      {"ms", 1'000'000},
      {"s", kSecond},
      {"m", 60 * kSecond},
      {"h", 3600 * kSecond},
  };
  // Names must match exactly, including case, and out is left alone when none does.
  for (const auto& [name, nanos] : kUnits) {
    if (u == name) {
      out = nanos;
      return true;
    }
  }
  return false;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end, so January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April is
  // 1 and gives 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the count from the start of era 0 to 1970-01-01.
  // That date has era 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division rounds towards zero, so times before 1970 need a step back: -1 becomes day -1 with
  // 86399 seconds left, or 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 is 145999, which gives year 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Reverses the month formula of DaysFromCivil: day 306 gives month 10, which is January, and day
  // 1 of it.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{m <= 2 ? y + 1 : y,
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

std::string FormatFractionDigits(int32_t nsec, bool trim, int digits) {
  // Padding to nine digits keeps leading zeros, and cutting truncates rather than rounds:
  // 5,999,999 becomes "005" for three digits.
  std::string frac = fmt::format("{:09d}", nsec).substr(0, static_cast<size_t>(digits));
  if (trim) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  }
  return frac.empty() ? std::string() : "." + frac;
}

std::string FormatCivil(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::array<char, 40> buf{};
  size_t w = buf.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude does
  // not fit in the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two bytes of the micro sign go in reversed, since the buffer fills backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FormatFraction(buf, w, u, 9);
    // Seconds are written even when zero, and minutes whenever hours are: 5400 seconds give
    // "1h30m0s". Hours are the largest unit and are not split further.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration{0};
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    const size_t before_int = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    const bool pre = before_int != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    // Digits on one side of the point are enough, so "1.s" and ".5s" pass while ".s" does not.
    if (!pre && !post) return InvalidDuration(orig);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error(fmt::format("time: missing unit in duration {}", Quote(orig)));
    // The unit runs to the next digit or point, so a sign in the middle, as in "1h-5m", becomes
    // part of an unknown unit.
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitNanos(unit_text, unit)) {
      return Error(
          fmt::format("time: unknown unit {} in duration {}", Quote(unit_text), Quote(orig)));
    }
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (v > kMaxMagnitude / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds 1.8e12 to 3.6e12 nanoseconds. Anything
      // below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(orig);
  }
  // A total of 2^63 is valid only here, where it becomes the smallest int64_t; the positive case
  // below refuses it.
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kMaxMagnitude - 1) return InvalidDuration(orig);
  return Duration{static_cast<int64_t>(total)};
}

Time Time::Unix(int64_t seconds, int64_t nanoseconds) {
  seconds += nanoseconds / static_cast<int64_t>(kSecond);
  nanoseconds %= static_cast<int64_t>(kSecond);
  // The remainder takes the sign of the input, so Unix(0, -1) has to become second -1 with
  // 999,999,999 nanoseconds.
  if (nanoseconds < 0) {
    nanoseconds += static_cast<int64_t>(kSecond);
    --seconds;
  }
  Time t;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanoseconds);
  return t;
}

Time Time::UnixMilli(int64_t milliseconds) {
  // Splitting off the seconds first keeps the conversion to nanoseconds small enough not to
  // overflow.
  int64_t secs = milliseconds / 1000;
  int64_t ms = milliseconds % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  return Unix(secs, ms * 1'000'000);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<Duration>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

// Rounds down before 1970 as well, because nsec_ is not negative: second -1 with 999,000,000
// nanoseconds gives -1.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // The nanosecond sum may be negative or exceed a second; Unix carries the difference into the
  // seconds.
  return Unix(sec_ + n / static_cast<int64_t>(kSecond), nsec_ + n % static_cast<int64_t>(kSecond));
}

Duration Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t dsec = sec_ - other.sec_;
  const int64_t dnsec = static_cast<int64_t>(nsec_) - other.nsec_;
  // Whole seconds past what a Duration holds saturate.
  if (dsec > kMax / static_cast<int64_t>(kSecond) - 1) return Duration{kMax};
  if (dsec < kMin / static_cast<int64_t>(kSecond) + 1) return Duration{kMin};
  return Duration{dsec * static_cast<int64_t>(kSecond) + dnsec};
}

std::string FormatRFC3339Nano(const Time& t) {
  return FormatCivil(CivilFromSeconds(t.UnixSeconds())) +
         FormatFractionDigits(t.Nanosecond(), true, 9) + "Z";
}

std::string FormatTimestampZ(const Time& t) {
  return FormatCivil(CivilFromSeconds(t.UnixSeconds())) + "Z";
}

std::string FormatRFC3339Local(const Time& t) {
  // localtime_r takes glibc's time-zone lock, which every logging thread
  // then queues on; a zone's offset changes only on a second's boundary,
  // so each thread asks once per second.
  struct zoneOffset {
    time_t secs = std::numeric_limits<time_t>::min();  // none asked yet
    int64_t offset = 0;
    bool failed = false;
  };
  // Each thread has its own copy, so reading and updating it needs no lock. A failed lookup is
  // remembered for that second as well.
  thread_local zoneOffset last;
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  if (last.secs != secs) {
    std::tm local{};
    last.failed = localtime_r(&secs, &local) == nullptr;
    last.offset = last.failed ? 0 : local.tm_gmtoff;
    last.secs = secs;
  }
  // Without a known offset the time is written in UTC and marked "Z".
  if (last.failed) {
    return FormatCivil(CivilFromSeconds(t.UnixSeconds())) +
           FormatFractionDigits(t.Nanosecond(), false, 3) + "Z";
  }
  const int64_t offset = last.offset;
  std::string zone;
  if (offset == 0) {
    zone = "Z";
  } else {
    const int64_t abs = offset < 0 ? -offset : offset;
    // An offset of -19800 seconds gives "-05:30".
    zone = fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  }
  // Adding the offset to the seconds lets the UTC conversion produce local calendar fields. The
  // milliseconds are not trimmed, so the fraction has a fixed width.
  return FormatCivil(CivilFromSeconds(t.UnixSeconds() + offset)) +
         FormatFractionDigits(t.Nanosecond(), false, 3) + zone;
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&] {
    return Error(fmt::format("parsing time {}: not an RFC 3339 time", Quote(text)));
  };
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > text.size()) return false;
    int64_t v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    out = v;
    return true;
  };
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest valid form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters; checking this first makes
  // the fixed indexes that follow valid.
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second)) {
    return fail();
  }
  // February has 29 here, and the leap year test below rejects that day in other years.
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] || hour > 23 || minute > 59 ||
      second > 59) {
    return fail();
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return fail();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // More than nine digits is an error, not a reason to truncate.
      if (n >= 9) return fail();
      nsec = nsec * 10 + (text[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return fail();
    // Scales to nanoseconds: ".25" has read 25 with n 2, and seven more steps give 250,000,000.
    for (; n < 9; ++n) nsec *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh = 0, om = 0;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time is ahead of UTC for a positive offset, so it is subtracted: 02:00 at +02:00 is
  // 00:00 UTC.
  return Time::Unix(days * 86400 + hour * 3600 + minute * 60 + second - offset, nsec);
}

}  // namespace ferrolt::base
