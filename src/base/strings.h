// Text helpers shared across the program: Go-style quoting for messages,
// JSON string escaping, UTF-8 decoding and joining.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrolt::base {

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes as
// U+FFFD with size 1, so callers always make progress.
struct Rune {
  char32_t value;
  size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \",
// \xHH for invalid UTF-8 bytes and ASCII control bytes, \uHHHH or \UHHHHHHHH
// for other non-printing characters. Printable Unicode is kept as is.
std::string Quote(std::string_view s);

// What a JSON string writer may choose. Every style escapes what JSON
// requires (quote, backslash, control characters, with \n \r \t short),
// escapes U+2028 and U+2029 (line breaks to JavaScript), and writes each
// byte that is not valid UTF-8 as \ufffd; other characters are kept as is.
struct JSONStringStyle {
  bool short_control = false;  // \b and \f rather than \u0008 and \u000c
  bool html_safe = false;      // <, > and & as \u003c, \u003e and \u0026
};

// Appends s as a JSON string literal, quotes included: the one JSON string
// writer of the program.
void AppendJSONString(std::string& out, std::string_view s, JSONStringStyle style = {});

std::string JoinStrings(std::span<const std::string> parts, std::string_view sep);

// s without the ASCII white space (blank, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace ferrolt::base

namespace ferrolt::base {

// A connection string safe to log or show: the password of its user-info
// part (between "user:" and the last "@" before the options) is replaced
// by "xxxxx". Text without user info is returned unchanged.
std::string RedactURI(std::string_view uri);

// The password of a connection string's user-info part, as written (still
// percent-encoded), by the same rule as RedactURI; nullopt when there is none.
std::optional<std::string_view> URIPassword(std::string_view uri);

}  // namespace ferrolt::base
