/*
 * Builds the {_id: value} key of a document and renders keys and single values as compact Extended
 * JSON. DocID::FromElement lays out the key by hand from the element's raw bytes, without decoding
 * the value. Rendering is a recursion between AppendDocument, which walks the elements, and
 * AppendValue, which writes one value by its type and goes back to AppendDocument for embedded
 * documents, arrays and code scopes. The helpers all append to one string owned by the caller.
 * DocID::String validates its bytes before it starts, while String(MongoID) renders a document it
 * has just built.
 */
#include "mongoid/doc_id.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "bson/element.h"
#include "bson/ext_json.h"
#include "bson/validate.h"
#include "mongoid/bson_value.h"

namespace ferrolt::mongoid {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits the low byte first, as BSON lengths need, whatever the host's byte order: 14 becomes 0E 00
// 00 00.
void AppendLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Strings of the key's text: the short control escapes, and the
// HTML-sensitive < > & escaped, as Extended JSON writers commonly do.
void AppendString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, {.short_control = true, .html_safe = true});
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  // Enough for the longest int64_t, 20 characters with its sign. to_chars writes no NUL, so
  // res.ptr marks the end.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The shortest text that reads back to d, in general format: exponent form
// (two exponent digits at least, capital E) when the decimal exponent is
// below -4 or at least 6, plain decimals otherwise; ".0" appended when the
// text has no point, so 1 reads "1.0" and 1e-05 reads "1E-05.0".
void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Scientific form gives the shortest round-tripping digits: [-]D[.DDD]e±XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // Remembered because out may already hold text with a point in it; the check for ".0" at the end
  // must look at this number alone.
  const size_t start = out.size();
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  // The digits without their point: 12.5 arrives as 1.25e+01, which leaves digits 125 and exp 1.
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over; otherwise exp
  // would stay 0 for 1e+20.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  // 1234567 has exp 6 and becomes 1.234567E+06, while 123456 has exp 5 and becomes 123456.0.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += exp < 0 ? '-' : '+';
    const int mag = std::abs(exp);
    if (mag < 10) out += '0';
    AppendInt(out, mag);
  } else if (exp < 0) {
    out += "0.";
    // Zeros between the point and the first digit: 0.00012 has digits 12 and exp -4, so three go
    // in.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // exp + 1 digits stand before the point. 1200 has digits 12 and int_len 4, so two zeros fill
    // it up; 12.5 has digits 125 and int_len 2, so the point goes after 12.
    const auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  if (out.find('.', start) == std::string::npos) out += ".0";
}

void AppendOid(std::string& out, const bson_oid_t* oid) {
  out += "{\"$oid\":\"";
  for (uint8_t b : oid->bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  out += "\"}";
}

void AppendDocument(std::string& out, std::span<const uint8_t> doc, bool array);

// Strings, booleans and null come out as bare JSON; other scalars are wrapped in an object whose $
// name keeps the type, so a 32-bit 5 and a 64-bit 5 read differently. The recursion goes as deep
// as the data is nested.
void AppendValue(std::string& out, const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      out += "{\"$numberDouble\":\"";
      AppendDouble(out, bson_iter_double(&it));
      out += "\"}";
      break;
    case BSON_TYPE_UTF8:
      AppendString(out, bson::Utf8(it));
      break;
    case BSON_TYPE_DOCUMENT:
      AppendDocument(out, bson::Embedded(it), false);
      break;
    case BSON_TYPE_ARRAY:
      AppendDocument(out, bson::Embedded(it), true);
      break;
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      out += "{\"$binary\":{\"base64\":\"";
      out += bson::Base64({data, len});
      out += "\",\"subType\":\"";
      // Written as two hex digits even when one would do, so subtype 0 reads 00.
      const auto st = static_cast<uint8_t>(subtype);
      out += kHex[st >> 4];
      out += kHex[st & 0xF];
      out += "\"}}";
      break;
    }
    case BSON_TYPE_UNDEFINED:
      out += "{\"$undefined\":true}";
      break;
    case BSON_TYPE_OID:
      AppendOid(out, bson_iter_oid(&it));
      break;
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(&it) ? "true" : "false";
      break;
    case BSON_TYPE_DATE_TIME:
      // The raw count of milliseconds since the Unix epoch, so dates before 1970 take the same
      // form with a minus sign.
      out += "{\"$date\":{\"$numberLong\":\"";
      AppendInt(out, bson_iter_date_time(&it));
      out += "\"}}";
      break;
    case BSON_TYPE_NULL:
      out += "null";
      break;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      out += "{\"$regularExpression\":{\"pattern\":";
      AppendString(out, pattern);
      out += ",\"options\":";
      AppendString(out, options);
      out += "}}";
      break;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &len, &coll, &oid);
      out += "{\"$dbPointer\":{\"$ref\":";
      AppendString(out, {coll, len});
      out += ",\"$id\":";
      AppendOid(out, oid);
      out += "}}";
      break;
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* code = bson_iter_code(&it, &len);
      out += "{\"$code\":";
      AppendString(out, {code, len});
      out += '}';
      break;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* sym = bson_iter_symbol(&it, &len);
      out += "{\"$symbol\":";
      AppendString(out, {sym, len});
      out += '}';
      break;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t code_len = 0;
      uint32_t scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(&it, &code_len, &scope_len, &scope);
      out += "{\"$code\":";
      AppendString(out, {code, code_len});
      out += ",\"$scope\":";
      AppendDocument(out, {scope, scope_len}, false);
      out += '}';
      break;
    }
    case BSON_TYPE_INT32:
      out += "{\"$numberInt\":\"";
      AppendInt(out, bson_iter_int32(&it));
      out += "\"}";
      break;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0;
      uint32_t i = 0;
      bson_iter_timestamp(&it, &t, &i);
      out += "{\"$timestamp\":{\"t\":";
      // t and i are unsigned, and AppendInt keeps that type, so values from 2^31 up print as
      // positive numbers.
      AppendInt(out, t);
      out += ",\"i\":";
      AppendInt(out, i);
      out += "}}";
      break;
    }
    case BSON_TYPE_INT64:
      out += "{\"$numberLong\":\"";
      AppendInt(out, bson_iter_int64(&it));
      out += "\"}";
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      out += "{\"$numberDecimal\":\"";
      out += text;
      out += "\"}";
      break;
    }
    case BSON_TYPE_MAXKEY:
      out += "{\"$maxKey\":1}";
      break;
    case BSON_TYPE_MINKEY:
      out += "{\"$minKey\":1}";
      break;
    case BSON_TYPE_EOD:
      break;
  }
}

// A document as {"key": value,...}; an array as [value,...].
void AppendDocument(std::string& out, std::span<const uint8_t> doc, bool array) {
  out += array ? '[' : '{';
  // Without an iterator the loop is skipped and the result is a bare pair of brackets.
  auto it = bson::Begin(doc);
  bool first = true;
  while (it && bson_iter_next(&*it)) {
    if (!first) out += ',';
    first = false;
    if (!array) {
      AppendString(out, bson::Key(*it));
      out += ": ";
    }
    AppendValue(out, *it);
  }
  out += array ? ']' : '}';
}

}  // namespace

DocID DocID::FromElement(const bson_iter_t& it) {
  // The explicit length keeps the NUL inside the view; taken from the literal alone, the view
  // would stop before it and leave the name unterminated.
  static constexpr std::string_view kName("_id\0", 4);
  const std::span<const uint8_t> value = bson::ValueBytes(it);
  // Length field, type byte, name, value and closing zero. An int32 _id has a 4-byte value, so
  // total is 4 + 1 + 4 + 4 + 1 = 14, and the length field counts itself.
  const size_t total = 4 + 1 + kName.size() + value.size() + 1;
  std::string bytes;
  bytes.reserve(total);
  AppendLE32(bytes, static_cast<uint32_t>(total));
  bytes += static_cast<char>(bson_iter_type(&it));
  bytes += kName;
  bytes.append(reinterpret_cast<const char*>(value.data()), value.size());
  bytes += '\0';
  return DocID(std::move(bytes));
}

std::string DocID::String() const {
  // Every level is checked first, so rendering never meets broken bytes.
  if (!bson::Validate(Span())) return "";
  std::string out;
  out.reserve(bytes_.size() + 24);
  AppendDocument(out, Span(), false);
  return out;
}

// Puts id into a scratch document {v: id}, so that AppendValue can render it from an iterator. An
// empty id is turned away first, because Append would write it as null and the text would read
// "null".
std::string String(const MongoID& id) {
  if (id.Empty()) return "";
  bson_t doc;
  bson_init(&doc);
  std::string out;
  bson_iter_t it;
  // bson_iter_init stops before the first element, so bson_iter_next is needed to reach v. If a
  // step fails, out stays empty.
  if (Append(&doc, "v", id) && bson_iter_init(&it, &doc) && bson_iter_next(&it)) {
    AppendValue(out, it);
  }
  // Must follow the rendering, since the iterator reads from doc's own buffer.
  bson_destroy(&doc);
  return out;
}

}  // namespace ferrolt::mongoid
