/*
 * Orders document keys by the value of their _id, after MongoDB's sort order across types.
 * CompareKeys takes the first element of each key and hands the pair to compareValues, which
 * settles by type class through rank and looks at the values only within one class. Embedded
 * documents and arrays go on to compareDocuments, which calls compareValues again for each pair of
 * elements. Results are -1, 0 or 1, and 0 means equal in order, not in bytes: a 32-bit 7 and the
 * double 7.0 give 0.
 */
#include "mongoid/order.h"

#include <bson/bson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bson/element.h"

namespace ferrolt::mongoid {
namespace {

// Types that share a number are compared with each other by value. compareValues switches on these
// same numbers, so a change here must be carried over there. Unlisted types sort just below
// MaxKey.
int rank(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_MINKEY:
      return -1;
    case BSON_TYPE_UNDEFINED:
      return 0;
    case BSON_TYPE_NULL:
      return 5;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return 10;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 15;
    case BSON_TYPE_DOCUMENT:
      return 20;
    case BSON_TYPE_ARRAY:
      return 25;
    case BSON_TYPE_BINARY:
      return 30;
    case BSON_TYPE_OID:
      return 35;
    case BSON_TYPE_BOOL:
      return 40;
    case BSON_TYPE_DATE_TIME:
      return 45;
    case BSON_TYPE_TIMESTAMP:
      return 47;
    case BSON_TYPE_REGEX:
      return 50;
    case BSON_TYPE_DBPOINTER:
      return 55;
    case BSON_TYPE_CODE:
      return 60;
    case BSON_TYPE_CODEWSCOPE:
      return 65;
    case BSON_TYPE_MAXKEY:
      return 127;
    default:
      return 126;
  }
}

template <class T>
int sign(T a, T b) {
  // Gives 0 when neither is less, which is also what a NaN on either side would give;
  // compareValues deals with NaN before it gets here.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A number's value; NaN sorts below every other number.
long double number(const bson_iter_t& it, bool& nan) {
  nan = false;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      // Where long double is wider than double, large neighbours stay apart: 9007199254740993
      // would round to 9007199254740992 as a double.
      return static_cast<long double>(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      nan = std::isnan(d);
      return d;
    }
    // compareValues passes in class 10 alone, so what is left is Decimal128, read through its
    // decimal text.
    default: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      const long double v = std::strtold(text, nullptr);
      nan = std::isnan(v);
      return v;
    }
  }
}

int compareBytes(std::string_view a, std::string_view b) {
  // Bytes compare as unsigned over the common length; on a tie the shorter goes first, so "ab"
  // precedes "abc".
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return sign(a.size(), b.size());
}

// Meant for strings, symbols and code; a value of another type would reach the UTF-8 accessor.
std::string_view text(const bson_iter_t& it) {
  uint32_t len = 0;
  const char* s = bson_iter_type(&it) == BSON_TYPE_SYMBOL ? bson_iter_symbol(&it, &len)
                  : bson_iter_type(&it) == BSON_TYPE_CODE ? bson_iter_code(&it, &len)
                                                          : bson_iter_utf8(&it, &len);
  return {s, len};
}

int compareValues(const bson_iter_t& a, const bson_iter_t& b);

// Element by element: type class, then name, then value; the shorter first.
int compareDocuments(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto ia = bson::Begin(a);
  auto ib = bson::Begin(b);
  for (;;) {
    const bool more_a = ia && bson_iter_next(&*ia);
    const bool more_b = ib && bson_iter_next(&*ib);
    // A side that has run out counts as false and sorts first; both running out together means
    // equal.
    if (!more_a || !more_b) return sign(more_a, more_b);
    // The class is weighed before the name, so {b: 1} sorts before {a: "x"}: 10 against 15.
    if (int c = sign(rank(bson_iter_type(&*ia)), rank(bson_iter_type(&*ib)))) return c;
    if (int c = compareBytes(bson::Key(*ia), bson::Key(*ib))) return c;
    if (int c = compareValues(*ia, *ib)) return c;
  }
}

int compareValues(const bson_iter_t& a, const bson_iter_t& b) {
  const bson_type_t ta = bson_iter_type(&a);
  const bson_type_t tb = bson_iter_type(&b);
  if (int c = sign(rank(ta), rank(tb))) return c;
  switch (rank(ta)) {
    case 10: {
      bool nan_a = false;
      bool nan_b = false;
      const long double va = number(a, nan_a);
      const long double vb = number(b, nan_b);
      // false sorts before true, so NaN against 3 gives sign(false, true) = -1, and two NaNs give
      // 0.
      if (nan_a || nan_b) return sign(!nan_a, !nan_b);
      return sign(va, vb);
    }
    case 15:
    case 60:
      return compareBytes(text(a), text(b));
    case 20:
    case 25:
      return compareDocuments(bson::Embedded(a), bson::Embedded(b));
    case 30: {
      bson_subtype_t sa{};
      bson_subtype_t sb{};
      uint32_t la = 0;
      uint32_t lb = 0;
      const uint8_t* da = nullptr;
      const uint8_t* db = nullptr;
      bson_iter_binary(&a, &sa, &la, &da);
      bson_iter_binary(&b, &sb, &lb, &db);
      // Length decides before subtype and content, so the single byte FF sorts before the two
      // bytes 00 00.
      if (int c = sign(la, lb)) return c;
      if (int c = sign(static_cast<int>(sa), static_cast<int>(sb))) return c;
      return compareBytes({reinterpret_cast<const char*>(da), la},
                          {reinterpret_cast<const char*>(db), lb});
    }
    case 35:
      return compareBytes({reinterpret_cast<const char*>(bson_iter_oid(&a)->bytes), 12},
                          {reinterpret_cast<const char*>(bson_iter_oid(&b)->bytes), 12});
    case 40:
      return sign(bson_iter_bool(&a), bson_iter_bool(&b));
    case 45:
      return sign(bson_iter_date_time(&a), bson_iter_date_time(&b));
    case 47: {
      uint32_t t1 = 0, i1 = 0, t2 = 0, i2 = 0;
      bson_iter_timestamp(&a, &t1, &i1);
      bson_iter_timestamp(&b, &t2, &i2);
      // Seconds decide first; the increment only orders timestamps within the same second.
      if (int c = sign(t1, t2)) return c;
      return sign(i1, i2);
    }
    case 50: {
      const char* oa = nullptr;
      const char* ob = nullptr;
      const char* pa = bson_iter_regex(&a, &oa);
      const char* pb = bson_iter_regex(&b, &ob);
      if (int c = compareBytes(pa, pb)) return c;
      return compareBytes(oa, ob);
    }
    default: {
      // Null, undefined, MinKey and MaxKey are alone in their classes; the
      // rest compares by its bytes, which keeps equal values equal.
      const auto va = bson::ValueBytes(a);
      const auto vb = bson::ValueBytes(b);
      return compareBytes({reinterpret_cast<const char*>(va.data()), va.size()},
                          {reinterpret_cast<const char*>(vb.data()), vb.size()});
    }
  }
}

}  // namespace

// Only the first element counts, and its name is not compared. A key with no readable element
// sorts below one that has it, and two such keys are equal.
int CompareKeys(const DocID& a, const DocID& b) {
  auto ia = bson::Begin(a.Span());
  auto ib = bson::Begin(b.Span());
  const bool va = ia && bson_iter_next(&*ia);
  const bool vb = ib && bson_iter_next(&*ib);
  if (!va || !vb) return sign(va, vb);
  return compareValues(*ia, *ib);
}

bool SameClass(const DocID& a, const DocID& b) {
  const auto bracket = [](const DocID& id) {
    auto it = bson::Begin(id.Span());
    // Lower than any value of rank, so keys without an element match only each other.
    if (!it || !bson_iter_next(&*it)) return -2;
    const int r = rank(bson_iter_type(&*it));
    // Undefined and null count as one class here, although CompareKeys ranks them apart, 0 and 5.
    return r == rank(BSON_TYPE_UNDEFINED) ? rank(BSON_TYPE_NULL) : r;
  };
  return bracket(a) == bracket(b);
}

}  // namespace ferrolt::mongoid
