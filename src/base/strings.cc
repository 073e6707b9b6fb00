/*
 * Decodes and encodes UTF-8, and builds on that to quote text for messages and to write JSON
 * strings; trimming, joining and masking URI passwords sit beside them. Quote and AppendJSONString
 * advance by the size DecodeRune reports, which is at least 1 even for a bad byte, so their loops
 * end on any input. RedactURI relies on URIPassword returning a view into the caller's text, from
 * which it works out where to cut.
 */
#include "base/strings.h"

#include <fmt/format.h>

namespace ferrolt::base {
namespace {

// Approximates which non-ASCII code points print visibly: separators other
// than the ASCII space, format characters, C1 controls, private use and
// non-characters do not.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  switch (r) {
    case 0x00AD:
    case 0x061C:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of each plane are non-characters. The mask drops the plane bits, so
  // 0x1FFFE gives 0xFFFE just as 0xFFFE itself does.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return true;
}

}  // namespace

// pos must be less than s.size(), as the first byte is read before any length check. The lead byte
// selects the length, and each further byte must exist and have the form 10xxxxxx.
Rune DecodeRune(std::string_view s, size_t pos) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const size_t n = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  auto cont = [&](size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. The bytes C3
  // A9 give 3 << 6 | 0x29, which is 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    const char32_t r =
        static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    // Three bytes can also spell a value that fits in fewer, or a surrogate; neither is valid
    // UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    const char32_t r = static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                             ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
    // F0 can start values that fit in three bytes and F4 values above U+10FFFF, so the lead byte
    // alone does not settle validity.
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4, true};
  }
  return bad;
}

// The size of r picks the shortest form. The value itself is not checked, so the caller must keep
// out surrogates and anything above U+10FFFF.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // Testing valid rather than the value tells a bad byte from a genuine U+FFFD in the input,
    // which counts as printable and is copied.
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintable(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
          }
      }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

void AppendJSONString(std::string& out, std::string_view s, JSONStringStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes ASCII values only, so two hex digits are enough: '<' is 0x3C and gives 3 and c.
  const auto append_u00 = [&out](unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (style.short_control) {
            out += c == '\b' ? "\\b" : "\\f";
          } else {
            append_u00(c);
          }
          break;
        case '<':
        case '>':
        case '&':
          if (style.html_safe) {
            append_u00(c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          // DEL (0x7F) is not below 0x20 and is copied, as JSON does not require it to be escaped.
          if (c < 0x20) {
            append_u00(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    // Each bad byte is decoded afresh, so the truncated sequence E2 82 yields two escapes.
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

// The result points into the storage of s and must not outlive it; all-blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string JoinStrings(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Empty parts still get their separator, so "a", "" and "b" joined by "," give "a,,b".
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace ferrolt::base

namespace ferrolt::base {

std::optional<std::string_view> URIPassword(std::string_view uri) {
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // A "@" or "/" inside the password is legal only percent-encoded; taking
  // the last "@" before the options means an unencoded one still never leaks.
  size_t end = uri.find('?', start);
  if (end == std::string_view::npos) end = uri.size();
  // Starting the search just before the "?" keeps an "@" in the options from counting. Empty text
  // has end 0, where end - 1 would wrap around.
  const size_t at = uri.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const size_t colon = uri.find(':', start);
  // A colon after the "@" belongs to the host and port, as in "u@h:5432". With "u:@h" the result
  // is an empty password, not nullopt.
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return uri.substr(colon + 1, at - colon - 1);
}

std::string RedactURI(std::string_view uri) {
  const std::optional<std::string_view> password = URIPassword(uri);
  if (!password) return std::string(uri);
  const auto offset = static_cast<size_t>(password->data() - uri.data());
  std::string out(uri.substr(0, offset));
  // The mask has a fixed length, so the output does not show how long the password was.
  out += "xxxxx";
  out += uri.substr(offset + password->size());
  return out;
}

}  // namespace ferrolt::base
