/*
 * Reads, checks, compares, builds and prints BSON held as plain bytes. DocIter walks the elements
 * of a document and has ValueSize measure each value, so what it hands out are complete slices of
 * the caller's buffer, which must outlive them. Lookups, path walks, validation, comparison and
 * shell text are built on that walk, and the readers of single values rely on its size checks.
 * DocBuilder goes the other way: it appends elements to one growing string and fills in lengths as
 * levels close. Libbson is used for decimals and JSON.
 */
#include "devserver/bson_view.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace ferrolt::devserver {
namespace {

// The four readers copy with memcpy because BSON values sit at arbitrary, often unaligned offsets.
// They take the bytes in host order, which matches BSON on little-endian machines, and check no
// bounds: the caller must know that 4 or 8 bytes are there.
uint32_t ReadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int32_t ReadI32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int64_t ReadI64(const char* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
double ReadDouble(const char* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

// Size of a zero-terminated string at the start of bytes, terminator included.
std::optional<size_t> CStringSize(std::string_view bytes) {
  size_t n = bytes.find('\0');
  if (n == std::string_view::npos) return std::nullopt;
  return n + 1;
}

// A BSON string (int32 length + bytes + zero) at the start of bytes.
std::optional<size_t> StringSize(std::string_view bytes) {
  // The stored length counts the terminator but not itself, so "ab" has length 3 and takes 7 bytes
  // in all. The smallest string is the empty one, with 5. Zeros inside the text are allowed, since
  // the length and not the first zero marks the end.
  if (bytes.size() < 5) return std::nullopt;
  int32_t len = ReadI32(bytes.data());
  if (len < 1 || static_cast<size_t>(len) > bytes.size() - 4) return std::nullopt;
  if (bytes[4 + static_cast<size_t>(len) - 1] != '\0') return std::nullopt;
  return 4 + static_cast<size_t>(len);
}

// Expects 16 bytes, the low half first as BSON stores them. The value passes through libbson's
// text form, with NaN and the infinities picked out by name, and is rounded to what a long double
// can hold.
long double DecimalToLongDouble(std::string_view data) {
  bson_decimal128_t dec;
  std::memcpy(&dec.low, data.data(), 8);
  std::memcpy(&dec.high, data.data() + 8, 8);
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, text);
  if (std::strcmp(text, "NaN") == 0 || std::strcmp(text, "-NaN") == 0) return NAN;
  if (std::strcmp(text, "Infinity") == 0) return INFINITY;
  if (std::strcmp(text, "-Infinity") == 0) return -INFINITY;
  return std::strtold(text, nullptr);
}

bool IsIntegral(uint8_t t) { return t == bsontype::kInt32 || t == bsontype::kInt64; }

int64_t IntegralOf(const Value& v) {
  return v.type == bsontype::kInt32 ? ReadI32(v.data.data()) : ReadI64(v.data.data());
}

int CompareNumbers(const Value& a, const Value& b) {
  // Two integers are compared as integers, so no rounding can make neighbours look equal. Mixed
  // types go through long double, which on x86-64 Linux holds an int64 exactly: 9007199254740993
  // still sorts above the double 9007199254740992, though as doubles they would tie.
  if (IsIntegral(a.type) && IsIntegral(b.type)) {
    int64_t x = IntegralOf(a), y = IntegralOf(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  auto as_ld = [](const Value& v) -> long double {
    switch (v.type) {
      case bsontype::kInt32:
      case bsontype::kInt64:
        return static_cast<long double>(IntegralOf(v));
      case bsontype::kDouble:
        return ReadDouble(v.data.data());
      default:
        return DecimalToLongDouble(v.data);
    }
  };
  long double x = as_ld(a), y = as_ld(b);
  // NaN sorts below every other number and equals only NaN.
  bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Compares as unsigned bytes, with a prefix sorting before the longer text. compare may return any
// magnitude, so the result is reduced to -1, 0 or 1.
int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    // Three bytes make 24 bits and four characters of 6 bits. The casts to uint8_t stop bytes
    // above 0x7f from being sign-extended into the other bits.
    uint32_t n = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
    i += 3;
  }
  // One byte left over gives two characters and "==", two give three characters and "=": "M"
  // becomes "TQ==" and "Ma" becomes "TWE=". Empty input matches neither case and gives an empty
  // text.
  if (i + 1 == in.size()) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Iterating as unsigned char keeps bytes above 0x7f at two digits.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

bool Value::IsNumber() const {
  return type == bsontype::kDouble || type == bsontype::kInt32 || type == bsontype::kInt64 ||
         type == bsontype::kDecimal128;
}

// Large 64-bit integers and decimals may be rounded, and a value that is not a number gives 0, so
// a caller that must tell these apart needs IsNumber or AsExactInt64.
double Value::AsDouble() const {
  switch (type) {
    case bsontype::kDouble:
      return ReadDouble(data.data());
    case bsontype::kInt32:
      return ReadI32(data.data());
    case bsontype::kInt64:
      return static_cast<double>(ReadI64(data.data()));
    case bsontype::kDecimal128:
      return static_cast<double>(DecimalToLongDouble(data));
    default:
      return 0;
  }
}

std::optional<int64_t> Value::AsExactInt64() const {
  switch (type) {
    case bsontype::kInt32:
    case bsontype::kInt64:
      return IntegralOf(*this);
    case bsontype::kDouble:
    case bsontype::kDecimal128: {
      long double d =
          type == bsontype::kDouble ? ReadDouble(data.data()) : DecimalToLongDouble(data);
      // Accepts whole numbers only: 3.0 gives 3, while 3.5, NaN and the infinities give nothing.
      // The limits lie just inside the int64 range of about 9.223e18, so the cast below cannot
      // overflow.
      if (!std::isfinite(d) || d != std::floor(d) || d < -9.2e18L || d > 9.2e18L)
        return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

bool Value::AsBool() const { return type == bsontype::kBool && !data.empty() && data[0] != 0; }

std::string_view Value::AsString() const {
  // Drops the 4-byte length and the terminator: the 7 bytes of "ab" leave a view of 2. It does not
  // look at the type, so it is meaningful just for types laid out as a string.
  if (data.size() < 5) return {};
  return data.substr(4, data.size() - 5);
}

// Returns the eight bytes as they are, whatever the type; CompareValues and ShellText use it for
// dates.
int64_t Value::AsInt64Raw() const { return data.size() >= 8 ? ReadI64(data.data()) : 0; }
int32_t Value::AsInt32() const { return data.size() >= 4 ? ReadI32(data.data()) : 0; }

// Null, undefined, false and a numeric zero are false. Other values are true, including NaN, empty
// strings and empty arrays.
bool Value::Truthy() const {
  switch (type) {
    case bsontype::kBool:
      return AsBool();
    case bsontype::kNull:
    case bsontype::kUndefined:
      return false;
    default:
      if (IsNumber()) return AsDouble() != 0;
      return true;
  }
}

// Puts the type byte in front of the value's bytes, so an int32 takes 5 bytes. Decode reverses
// this and returns a view into the encoded text, which has to outlive the result.
std::string Value::Encode() const {
  std::string out;
  out.reserve(1 + data.size());
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

Value Value::Decode(std::string_view encoded) {
  if (encoded.empty()) return {};
  return Value{static_cast<uint8_t>(encoded[0]), encoded.substr(1)};
}

// Returns 0 when there is no room for a length. No valid document declares less than 5, so DocIter
// refuses that case without a test of its own.
uint32_t DeclaredLength(std::string_view bytes) {
  return bytes.size() < 4 ? 0 : ReadU32(bytes.data());
}

// Tells how many bytes a value of this type takes at the start of b, or nothing if it does not fit
// or the type is unknown. For nested documents and code with scope it checks the outer length
// alone; ValidateDocument looks inside.
std::optional<size_t> ValueSize(uint8_t type, std::string_view b) {
  using namespace bsontype;
  auto need = [&](size_t n) -> std::optional<size_t> {
    return b.size() >= n ? std::optional<size_t>(n) : std::nullopt;
  };
  switch (type) {
    case kDouble:
    case kDateTime:
    case kTimestamp:
    case kInt64:
      return need(8);
    case kInt32:
      return need(4);
    case kDecimal128:
      return need(16);
    case kObjectId:
      return need(12);
    case kBool:
      return need(1);
    case kUndefined:
    case kNull:
    case kMinKey:
    case kMaxKey:
      return 0;
    case kString:
    case kCode:
    case kSymbol:
      return StringSize(b);
    case kDocument:
    case kArray: {
      // The length of a document counts itself and the final zero, so an empty one is 5 bytes.
      if (b.size() < 5) return std::nullopt;
      int32_t len = ReadI32(b.data());
      if (len < 5 || static_cast<size_t>(len) > b.size()) return std::nullopt;
      return static_cast<size_t>(len);
    }
    case kBinary: {
      if (b.size() < 5) return std::nullopt;
      int32_t len = ReadI32(b.data());
      // Here the length covers the payload alone, without the 4 length bytes and the subtype byte:
      // 3 bytes of payload take 8. Comparing with size minus 5 avoids an overflow in the sum.
      if (len < 0 || static_cast<size_t>(len) > b.size() - 5) return std::nullopt;
      return 5 + static_cast<size_t>(len);
    }
    case kRegex: {
      // Two zero-terminated strings, the pattern and its options: "ab" with option "i" takes 3 + 2
      // = 5 bytes.
      auto p = CStringSize(b);
      if (!p) return std::nullopt;
      auto f = CStringSize(b.substr(*p));
      if (!f) return std::nullopt;
      return *p + *f;
    }
    case kDBPointer: {
      auto s = StringSize(b);
      if (!s || b.size() - *s < 12) return std::nullopt;
      return *s + 12;
    }
    case kCodeWScope: {
      // The length covers the whole value: 4 bytes for itself, a string of at least 5 and a
      // document of at least 5, hence 14.
      if (b.size() < 14) return std::nullopt;
      int32_t len = ReadI32(b.data());
      if (len < 14 || static_cast<size_t>(len) > b.size()) return std::nullopt;
      return static_cast<size_t>(len);
    }
    default:
      return std::nullopt;
  }
}

DocIter::DocIter(std::string_view doc) : doc_(doc) {
  uint32_t len = DeclaredLength(doc);
  // Bytes after the declared length are tolerated and cut off; ValidateDocument is the one that
  // insists on an exact size. The final zero is checked here because Next depends on it.
  if (doc.size() < 5 || len < 5 || len > doc.size() || doc[len - 1] != '\0') {
    ok_ = false;
    done_ = true;
  } else {
    doc_ = doc.substr(0, len);
  }
}

// Returns nothing both at the end and on damage, and stays finished from then on. A caller that
// needs to know which it was must ask ok() after the loop.
std::optional<Element> DocIter::Next() {
  if (done_) return std::nullopt;
  if (pos_ >= doc_.size()) {
    ok_ = false;
    done_ = true;
    return std::nullopt;
  }
  auto type = static_cast<uint8_t>(doc_[pos_]);
  if (type == 0) {
    done_ = true;
    // A zero type byte ends the document, so it is an error if bytes still follow it.
    if (pos_ != doc_.size() - 1) ok_ = false;
    return std::nullopt;
  }
  // The last byte is zero and would have ended the walk above, so pos_ is at most size - 2 here
  // and the length cannot go below 0. Leaving out that byte keeps a key or value from swallowing
  // the terminator.
  std::string_view rest = doc_.substr(pos_ + 1, doc_.size() - 1 - (pos_ + 1));  // excludes final 0
  auto key_size = CStringSize(rest);
  if (!key_size) {
    ok_ = false;
    done_ = true;
    return std::nullopt;
  }
  std::string_view after_key = rest.substr(*key_size);
  auto vsize = ValueSize(type, after_key);
  if (!vsize) {
    ok_ = false;
    done_ = true;
    return std::nullopt;
  }
  Element e{rest.substr(0, *key_size - 1), Value{type, after_key.substr(0, *vsize)}};
  // Skips the type byte, the key with its zero and the value; an int32 named "a" takes 1 + 2 + 4 =
  // 7 bytes.
  pos_ += 1 + *key_size + *vsize;
  return e;
}

bool ValidateDocument(std::string_view doc, int depth) {
  // Bounds the recursion, so a deeply nested document cannot exhaust the stack.
  if (depth > kMaxNestingDepth) return false;
  if (DeclaredLength(doc) != doc.size()) return false;
  DocIter it(doc);
  while (auto e = it.Next()) {
    const Value& v = e->value;
    switch (v.type) {
      case bsontype::kDocument:
      case bsontype::kArray:
        if (!ValidateDocument(v.data, depth + 1)) return false;
        break;
      case bsontype::kCodeWScope: {
        // ValueSize has made sure of at least 14 bytes, so skipping the length is fine. What
        // follows the code string must be a document that fills the rest exactly.
        auto s = StringSize(v.data.substr(4));
        if (!s || 4 + *s > v.data.size()) return false;
        if (!ValidateDocument(v.data.substr(4 + *s), depth + 1)) return false;
        break;
      }
      case bsontype::kBool:
        // AsBool would read any other byte as true, yet its bytes would differ from those of a
        // normal true.
        if (v.data[0] != 0 && v.data[0] != 1) return false;
        break;
      default:
        break;
    }
  }
  // The loop also ends on a damaged element, so the iterator's state decides.
  return it.ok();
}

// Scans from the front, and the first of several equal keys wins. It works on an array too, with
// an index such as "0" as the key.
std::optional<Value> Lookup(std::string_view doc, std::string_view key) {
  DocIter it(doc);
  while (auto e = it.Next()) {
    if (e->key == key) return e->value;
  }
  return std::nullopt;
}

namespace {
bool IsIndex(std::string_view s) {
  // At most nine digits. Leading zeros pass, but "007" then finds nothing, because array keys are
  // written without them.
  return !s.empty() && s.size() < 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// Appends the values a dotted path reaches, going through arrays on the way. In {a: [{b: 1}, {b:
// 2}]} the path "a.b" yields 1 and 2, and "a.0.b" yields 1. An array at the end of the path is
// added whole, and a missing field adds nothing.
void CollectPath(Value root, std::string_view path, std::vector<Value>& out) {
  size_t dot = path.find('.');
  std::string_view head = path.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  bool last = dot == std::string_view::npos;
  if (root.IsDocument()) {
    auto v = Lookup(root.data, head);
    if (!v) return;
    if (last) {
      out.push_back(*v);
    } else {
      CollectPath(*v, rest, out);
    }
    return;
  }
  if (root.IsArray()) {
    if (IsIndex(head)) {
      if (auto v = Lookup(root.data, head)) {
        if (last) {
          out.push_back(*v);
        } else {
          CollectPath(*v, rest, out);
        }
      }
    }
    DocIter it(root.data);
    while (auto e = it.Next()) {
      // An array uses up no step of the path, so its documents get the full path and not rest.
      // This runs after an index match as well, since a document may have a field named "0".
      // Arrays directly inside arrays are entered by index alone.
      if (e->value.IsDocument()) CollectPath(e->value, path, out);
    }
  }
}

// Follows a path to a single value and does not fan out: in {a: [{b: 1}]} the path "a.b" finds
// nothing, while "a.0.b" finds 1.
std::optional<Value> LookupPath(std::string_view doc, std::string_view path) {
  Value cur{bsontype::kDocument, doc};
  while (true) {
    size_t dot = path.find('.');
    std::string_view head = path.substr(0, dot);
    if (!cur.IsDocument() && !cur.IsArray()) return std::nullopt;
    auto v = Lookup(cur.data, head);
    if (!v) return std::nullopt;
    if (dot == std::string_view::npos) return v;
    cur = *v;
    path = path.substr(dot + 1);
  }
}

// Gives the order between types; only the order of the numbers matters, not the gaps. Types with
// the same rank are compared by value, as the four numeric types are, and strings with symbols.
// Unknown types sort last.
int CanonicalRank(uint8_t type) {
  using namespace bsontype;
  switch (type) {
    case kMinKey:
      return -1;
    case kUndefined:
      return 0;
    case kNull:
      return 5;
    case kDouble:
    case kInt32:
    case kInt64:
    case kDecimal128:
      return 10;
    case kString:
    case kSymbol:
      return 15;
    case kDocument:
      return 20;
    case kArray:
      return 25;
    case kBinary:
      return 30;
    case kObjectId:
      return 35;
    case kBool:
      return 40;
    case kDateTime:
      return 45;
    case kTimestamp:
      return 47;
    case kRegex:
      return 50;
    case kDBPointer:
      return 55;
    case kCode:
      return 60;
    case kCodeWScope:
      return 65;
    case kMaxKey:
      return 127;
    default:
      return 200;
  }
}

// Expects complete values, as DocIter yields them, because sizes are not checked again. Once the
// ranks match, a.type can stand for both sides: types that share a rank also share a branch below.
int CompareValues(const Value& a, const Value& b) {
  int ra = CanonicalRank(a.type), rb = CanonicalRank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  using namespace bsontype;
  switch (a.type) {
    case kMinKey:
    case kMaxKey:
    case kNull:
    case kUndefined:
      return 0;
    case kDouble:
    case kInt32:
    case kInt64:
    case kDecimal128:
      return CompareNumbers(a, b);
    case kString:
    case kSymbol:
    case kCode:
      return CompareBytes(a.AsString(), b.AsString());
    case kDocument:
    case kArray:
      return CompareDocuments(a.data, b.data);
    case kBinary: {
      int32_t la = ReadI32(a.data.data()), lb = ReadI32(b.data.data());
      // Binary values sort by length first, then by subtype and then by content, so two bytes of
      // ff come before three bytes of 00.
      if (la != lb) return la < lb ? -1 : 1;
      if (a.data[4] != b.data[4]) {
        return static_cast<uint8_t>(a.data[4]) < static_cast<uint8_t>(b.data[4]) ? -1 : 1;
      }
      return CompareBytes(a.data.substr(5), b.data.substr(5));
    }
    case kObjectId:
      return CompareBytes(a.data, b.data);
    case kBool:
      return Sign(static_cast<int>(a.AsBool()) - static_cast<int>(b.AsBool()));
    case kDateTime: {
      int64_t x = a.AsInt64Raw(), y = b.AsInt64Raw();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case kTimestamp: {
      // The low half is the increment and the high half the seconds, so one unsigned comparison
      // orders by seconds first and by increment within a second.
      uint64_t x, y;
      std::memcpy(&x, a.data.data(), 8);
      std::memcpy(&y, b.data.data(), 8);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case kRegex:
    case kDBPointer:
    case kCodeWScope:
    default:
      return CompareBytes(a.data, b.data);
  }
}

int CompareDocuments(std::string_view a, std::string_view b) {
  DocIter ia(a), ib(b);
  while (true) {
    auto ea = ia.Next();
    auto eb = ib.Next();
    // If one side runs out first, it is the smaller: {a: 1} sorts before {a: 1, b: 1}.
    if (!ea || !eb) return ea ? 1 : (eb ? -1 : 0);
    // The type rank is compared before the key, so {b: 1} sorts before {a: "x"}: a number ranks
    // below a string.
    int ra = CanonicalRank(ea->value.type), rb = CanonicalRank(eb->value.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    int k = CompareBytes(ea->key, eb->key);
    if (k != 0) return k;
    int v = CompareValues(ea->value, eb->value);
    if (v != 0) return v;
  }
}

// Equality by value and not by bytes: an int32 1 equals a double 1.0. Field order does count.
bool DocumentsEqual(std::string_view a, std::string_view b) { return CompareDocuments(a, b) == 0; }

DocBuilder::DocBuilder() {
  buf_.reserve(256);
  // Reserves the place of the document's length, which End fills in when the size is known.
  buf_.append(4, '\0');
  levels_.push_back({0, false, 0});
}

DocBuilder::DocBuilder(std::string buffer, size_t prefix) : buf_(std::move(buffer)) {
  // Throws away the old contents but can reuse the allocation of the buffer passed in. The prefix
  // is zeroed space in front of the document, left for the caller to fill; the document's length
  // does not include it.
  buf_.assign(prefix + 4, '\0');
  levels_.push_back({prefix, false, 0});
}

void DocBuilder::Key(uint8_t type, std::string_view key) {
  buf_.push_back(static_cast<char>(type));
  Level& l = levels_.back();
  // Inside an array the given key is ignored and the next index is written, so elements are
  // numbered in the order they are appended.
  if (l.array) {
    char tmp[12];
    int n = std::snprintf(tmp, sizeof tmp, "%u", l.index++);
    buf_.append(tmp, static_cast<size_t>(n));
  } else {
    buf_.append(key);
  }
  buf_.push_back('\0');
}

void DocBuilder::AppendDouble(std::string_view key, double v) {
  Key(bsontype::kDouble, key);
  buf_.append(reinterpret_cast<const char*>(&v), 8);
}

void DocBuilder::AppendString(std::string_view key, std::string_view v) {
  Key(bsontype::kString, key);
  // The length counts the terminator: "hi" is written as 3, the two letters and a zero.
  auto len = static_cast<int32_t>(v.size() + 1);
  buf_.append(reinterpret_cast<const char*>(&len), 4);
  buf_.append(v);
  buf_.push_back('\0');
}

void DocBuilder::AppendInt32(std::string_view key, int32_t v) {
  Key(bsontype::kInt32, key);
  buf_.append(reinterpret_cast<const char*>(&v), 4);
}

void DocBuilder::AppendInt64(std::string_view key, int64_t v) {
  Key(bsontype::kInt64, key);
  buf_.append(reinterpret_cast<const char*>(&v), 8);
}

// Uses the smaller type where the value fits: 2147483647 becomes an int32 and 2147483648 an int64.
void DocBuilder::AppendCount(std::string_view key, int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) {
    AppendInt32(key, static_cast<int32_t>(v));
  } else {
    AppendInt64(key, v);
  }
}

void DocBuilder::AppendBool(std::string_view key, bool v) {
  Key(bsontype::kBool, key);
  buf_.push_back(v ? 1 : 0);
}

void DocBuilder::AppendNull(std::string_view key) { Key(bsontype::kNull, key); }

void DocBuilder::AppendDateTime(std::string_view key, int64_t millis) {
  Key(bsontype::kDateTime, key);
  buf_.append(reinterpret_cast<const char*>(&millis), 8);
}

void DocBuilder::AppendTimestamp(std::string_view key, uint32_t t, uint32_t i) {
  Key(bsontype::kTimestamp, key);
  // The increment comes first, as the low half of the 64-bit value; CompareValues and ShellText
  // read it in this order.
  buf_.append(reinterpret_cast<const char*>(&i), 4);
  buf_.append(reinterpret_cast<const char*>(&t), 4);
}

void DocBuilder::AppendObjectId(std::string_view key, std::string_view twelve_bytes) {
  Key(bsontype::kObjectId, key);
  // Needs at least 12 bytes: extra ones are cut, but a shorter id is not padded, and the elements
  // after it would be misread.
  buf_.append(twelve_bytes.substr(0, 12));
}

void DocBuilder::AppendBinary(std::string_view key, uint8_t subtype, std::string_view bytes) {
  Key(bsontype::kBinary, key);
  auto len = static_cast<int32_t>(bytes.size());
  buf_.append(reinterpret_cast<const char*>(&len), 4);
  buf_.push_back(static_cast<char>(subtype));
  buf_.append(bytes);
}

void DocBuilder::AppendDocument(std::string_view key, std::string_view doc) {
  Key(bsontype::kDocument, key);
  // Copies the bytes unchecked, so doc must be a complete document with its own length and final
  // zero.
  buf_.append(doc);
}

void DocBuilder::AppendArray(std::string_view key, std::string_view doc) {
  Key(bsontype::kArray, key);
  buf_.append(doc);
}

void DocBuilder::AppendValue(std::string_view key, const Value& v) {
  Key(v.type, key);
  buf_.append(v.data);
}

void DocBuilder::Begin(uint8_t type, std::string_view key, bool array) {
  // The key goes in before the new level is pushed, so that it takes its index from the parent
  // when that is an array. The start is kept as an offset because the buffer may move as it grows.
  Key(type, key);
  levels_.push_back({buf_.size(), array, 0});
  buf_.append(4, '\0');
}

void DocBuilder::BeginDocument(std::string_view key) { Begin(bsontype::kDocument, key, false); }
void DocBuilder::BeginArray(std::string_view key) { Begin(bsontype::kArray, key, true); }

// Closes the innermost level: adds the final zero and then writes the length, counted from the
// level's start, over the four bytes reserved there. An empty document comes to 4 + 1 = 5. Until
// this call, appends go into the nested level.
void DocBuilder::End() {
  buf_.push_back('\0');
  Level l = levels_.back();
  levels_.pop_back();
  auto len = static_cast<uint32_t>(buf_.size() - l.start);
  std::memcpy(buf_.data() + l.start, &len, 4);
}

// Closes the levels still open, the outermost document included, and moves the buffer out, so the
// builder cannot be used again. A prefix is part of the returned string.
std::string DocBuilder::Finish() {
  while (!levels_.empty()) End();
  return std::move(buf_);
}

std::string SingleElementDoc(std::string_view key, const Value& v) {
  DocBuilder b;
  b.AppendValue(key, v);
  return b.Finish();
}

std::string ShellText(const Value& v) {
  using namespace bsontype;
  switch (v.type) {
    case kDouble: {
      double d = v.AsDouble();
      // Whole doubles keep one decimal, so 3 prints as "3.0" and can be told from an integer. From
      // 1e15 on, and for NaN and infinities, the default format is used.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
        return fmt::format("{:.1f}", d);
      }
      return fmt::format("{}", d);
    }
    case kInt32:
    case kInt64:
      return fmt::format("{}", IntegralOf(v));
    case kDecimal128: {
      bson_decimal128_t dec;
      std::memcpy(&dec.low, v.data.data(), 8);
      std::memcpy(&dec.high, v.data.data() + 8, 8);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      return fmt::format("NumberDecimal(\"{}\")", text);
    }
    case kString:
    case kSymbol: {
      std::string out = "\"";
      for (char c : v.AsString()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case kDocument:
      return ShellDocText(v.data);
    case kArray: {
      std::string out = "[";
      DocIter it(v.data);
      bool first = true;
      while (auto e = it.Next()) {
        out += first ? " " : ", ";
        first = false;
        out += ShellText(e->value);
      }
      return out + (first ? "]" : " ]");
    }
    case kObjectId:
      return fmt::format("ObjectId('{}')", Hex(v.data));
    case kBool:
      return v.AsBool() ? "true" : "false";
    case kDateTime:
      return fmt::format("new Date({})", v.AsInt64Raw());
    case kNull:
      return "null";
    case kUndefined:
      return "undefined";
    case kMinKey:
      return "MinKey";
    case kMaxKey:
      return "MaxKey";
    case kTimestamp: {
      // Stored with the increment first but printed with the seconds first.
      uint32_t i = ReadU32(v.data.data()), t = ReadU32(v.data.data() + 4);
      return fmt::format("Timestamp({}, {})", t, i);
    }
    case kBinary:
      return fmt::format("BinData({}, {})", static_cast<int>(static_cast<uint8_t>(v.data[4])),
                         Base64(v.data.substr(5)));
    default:
      // Types without a form of their own, such as regular expressions, are wrapped in a document,
      // because ToJson takes nothing smaller.
      return ToJson(SingleElementDoc("v", v));
  }
}

std::string ShellDocText(std::string_view doc) {
  std::string out = "{";
  DocIter it(doc);
  bool first = true;
  while (auto e = it.Next()) {
    out += first ? " " : ", ";
    first = false;
    out += e->key;
    out += ": ";
    out += ShellText(e->value);
  }
  return out + (first ? "}" : " }");
}

std::string ToJson(std::string_view doc) {
  bson_t b;
  // Borrows the bytes without copying, so there is nothing to destroy later. Failures come back as
  // a fixed text, which lets callers print the result without a check.
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc.data()), doc.size())) {
    return "<invalid bson>";
  }
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(&b, &len);
  if (json == nullptr) return "<invalid bson>";
  std::string out(json, len);
  bson_free(json);
  return out;
}

std::optional<std::string> FromJson(std::string_view json) {
  bson_error_t err;
  // The parsed document belongs to this function; its bytes are copied out before it is freed.
  // Text that does not parse gives nothing.
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (b == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
  return out;
}

// Builds 4 bytes of time in seconds, 5 random bytes fixed for the process and 3 bytes of counter.
// Time and counter are written highest byte first, so ids from different seconds sort by age.
std::string NewObjectIdBytes() {
  static const uint64_t kProcessRandom = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) | rd();
  }();
  // Starts from the top 24 bits of the random number, while the id's random part uses the low 40,
  // so the two do not overlap.
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(kProcessRandom >> 40)};
  char out[12];
  auto now = static_cast<uint32_t>(std::time(nullptr));
  out[0] = static_cast<char>(now >> 24);
  out[1] = static_cast<char>(now >> 16);
  out[2] = static_cast<char>(now >> 8);
  out[3] = static_cast<char>(now);
  for (int i = 0; i < 5; ++i) out[4 + i] = static_cast<char>(kProcessRandom >> (8 * i));
  // Relaxed order is enough, as threads need different numbers and nothing else from it. Only the
  // low 24 bits go into the id, so the counter part repeats after 16'777'216 ids.
  uint32_t c = counter.fetch_add(1, std::memory_order_relaxed);
  out[9] = static_cast<char>(c >> 16);
  out[10] = static_cast<char>(c >> 8);
  out[11] = static_cast<char>(c);
  return std::string(out, 12);
}

}  // namespace ferrolt::devserver
