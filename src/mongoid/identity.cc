#include "mongoid/identity.h"

#include <bson/bson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "bson/element.h"

namespace ferrolt::mongoid {
namespace {

void appendInt(std::string& out, int64_t v) {
  out += 'i';
  for (int b = 0; b < 8; ++b) out += static_cast<char>(static_cast<uint64_t>(v) >> (8 * b));
}

// A number by value: a whole number in range as an integer, anything else
// as a double (NaN as one value, as MongoDB treats NaNs alike).
void appendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += 'n';
    return;
  }
  // 2^63 itself is out of range; every double below it is exact as an int64.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
    appendInt(out, static_cast<int64_t>(d));
    return;
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  out += 'd';
  for (int b = 0; b < 8; ++b) out += static_cast<char>(bits >> (8 * b));
}

void appendValue(std::string& out, const bson_iter_t& it);

void appendElements(std::string& out, std::span<const uint8_t> doc, bool keys) {
  auto it = bson::Begin(doc);
  while (it && bson_iter_next(&*it)) {
    if (keys) {
      out += bson::Key(*it);
      out += '\0';
    }
    appendValue(out, *it);
  }
  out += '\0';
}

void appendValue(std::string& out, const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      appendInt(out, bson_iter_int32(&it));
      return;
    case BSON_TYPE_INT64:
      appendInt(out, bson_iter_int64(&it));
      return;
    case BSON_TYPE_DOUBLE:
      appendDouble(out, bson_iter_double(&it));
      return;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      // A whole decimal equals the integer of its value; other decimals
      // are kept apart by their text (a binary double is rarely the same
      // number).
      char* end = nullptr;
      const long double v = std::strtold(text, &end);
      if (end != text && *end == '\0' && v == std::trunc(v) &&
          v >= static_cast<long double>(std::numeric_limits<int64_t>::min()) &&
          v <= static_cast<long double>(std::numeric_limits<int64_t>::max())) {
        appendInt(out, static_cast<int64_t>(v));
        return;
      }
      out += 'm';
      out += text;
      out += '\0';
      return;
    }
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_type(&it) == BSON_TYPE_UTF8 ? bson_iter_utf8(&it, &len)
                                                            : bson_iter_symbol(&it, &len);
      out += 's';
      out.append(s, len);
      out += '\0';
      return;
    }
    case BSON_TYPE_DOCUMENT:
      out += 'o';
      appendElements(out, bson::Embedded(it), true);
      return;
    case BSON_TYPE_ARRAY:
      out += 'a';
      appendElements(out, bson::Embedded(it), false);
      return;
    default: {
      const std::span<const uint8_t> bytes = bson::ValueBytes(it);
      out += static_cast<char>(bson_iter_type(&it));
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return;
    }
  }
}

}  // namespace

std::string Identity(const DocID& key) {
  std::string out;
  auto it = bson::Begin(key.Span());
  if (it && bson_iter_next(&*it)) {
    out.reserve(key.bytes().size());
    appendValue(out, *it);
  } else {
    out = key.bytes();  // not a key document: its bytes are all there is
  }
  return out;
}

}  // namespace ferrolt::mongoid
