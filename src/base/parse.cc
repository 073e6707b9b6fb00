/*
 * Parses integers and booleans from text, reporting failures with the quoted input. ParseInt
 * strips the sign, lets the prefix choose the base, and accumulates an unsigned magnitude;
 * underscores are skipped on the way and their placement is checked afterwards on the full text.
 */
#include "base/parse.h"

#include <limits>

#include "base/strings.h"

namespace ferrolt::base {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = Lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // Above every base in use, so the caller's d >= base test rejects it.
  return 99;
}

// Underscores must sit between digits (or right after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Class of the last character: '^' start, '0' digit or base prefix, '_' underscore, '!' other.
  // So "0x_1" passes, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error Failure(std::string_view text, const Error& why) {
  return Errorf("parsing {}: {}", Quote(text), why);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Failure(text, ErrSyntax);

  int base = 10;
  // A prefix needs a digit after it: "0x" falls to the octal branch and fails on 'x'. A plain "0"
  // leaves no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Magnitudes up to 2^63 fit; the sign decides which of them are in range.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return Failure(text, ErrSyntax);
    // Later characters are still checked, so bad syntax takes precedence over overflow.
    if (overflow) continue;
    // Tests before multiplying, so n cannot wrap. At limit 127 and base 10, n = 12 accepts 7, as
    // 120 / 10 is 12, but not 8, as 119 / 10 is 11.
    if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(text)) return Failure(text, ErrSyntax);
  if (overflow) return Failure(text, ErrRange);
  // Negated while unsigned, because 2^63 has no positive int64_t form.
  if (neg) return static_cast<int64_t>(0 - n);
  return static_cast<int64_t>(n);
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Failure(text, ErrSyntax);
}

}  // namespace ferrolt::base
