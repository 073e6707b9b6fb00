#include "support/migrate/id_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "bson/doc.h"
#include "bson/element.h"
#include "mongoid/bson_value.h"

namespace ferrolt::migrate {
namespace {

// MongoDB's canonical type ranks; kinds sharing a rank form one group.
std::optional<int> rankOf(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_MINKEY:
      return -1;
    case BSON_TYPE_NULL:
      return 5;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      return 10;
    case BSON_TYPE_UTF8:
      return 15;
    case BSON_TYPE_BINARY:
      return 30;
    case BSON_TYPE_OID:
      return 35;
    case BSON_TYPE_BOOL:
      return 40;
    case BSON_TYPE_DATE_TIME:
      return 45;
    case BSON_TYPE_MAXKEY:
      return 127;
    default:
      return std::nullopt;
  }
}

std::strong_ordering sign(int c) { return c <=> 0; }

bool isNaN(const bson_iter_t& it) {
  return bson_iter_type(&it) == BSON_TYPE_DOUBLE && std::isnan(bson_iter_double(&it));
}

// An integer against a double that is not NaN, exactly (no rounding of
// the integer to a double).
std::strong_ordering compareIntDouble(int64_t i, double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::strong_ordering::less;
  if (d < -kTwo63) return std::strong_ordering::greater;
  const auto whole = static_cast<int64_t>(d);  // exact: |d| < 2^63 and truncated
  if (i != whole) return i <=> whole;
  const double frac = d - static_cast<double>(whole);
  if (frac > 0) return std::strong_ordering::less;
  if (frac < 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// Numbers by value; NaN below every other number and equal to NaN.
std::strong_ordering compareNumbers(const bson_iter_t& a, const bson_iter_t& b) {
  const bool a_nan = isNaN(a);
  const bool b_nan = isNaN(b);
  if (a_nan || b_nan) return b_nan <=> a_nan;
  const bool a_double = bson_iter_type(&a) == BSON_TYPE_DOUBLE;
  const bool b_double = bson_iter_type(&b) == BSON_TYPE_DOUBLE;
  if (a_double && b_double) {
    const double x = bson_iter_double(&a);
    const double y = bson_iter_double(&b);
    return x < y ? std::strong_ordering::less
                 : (y < x ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  if (a_double) return 0 <=> compareIntDouble(bson_iter_as_int64(&b), bson_iter_double(&a));
  if (b_double) return compareIntDouble(bson_iter_as_int64(&a), bson_iter_double(&b));
  return bson_iter_as_int64(&a) <=> bson_iter_as_int64(&b);
}

std::strong_ordering compareBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return sign(c);
  return a.size() <=> b.size();
}

std::strong_ordering compareBinaries(const bson_iter_t& a, const bson_iter_t& b) {
  bson_subtype_t a_sub = BSON_SUBTYPE_BINARY;
  bson_subtype_t b_sub = BSON_SUBTYPE_BINARY;
  uint32_t a_len = 0;
  uint32_t b_len = 0;
  const uint8_t* a_data = nullptr;
  const uint8_t* b_data = nullptr;
  bson_iter_binary(&a, &a_sub, &a_len, &a_data);
  bson_iter_binary(&b, &b_sub, &b_len, &b_data);
  if (a_len != b_len) return a_len <=> b_len;
  if (a_sub != b_sub) return static_cast<int>(a_sub) <=> static_cast<int>(b_sub);
  return compareBytes({a_data, a_len}, {b_data, b_len});
}

// Two values of the same rank.
std::strong_ordering compareWithinRank(const bson_iter_t& a, const bson_iter_t& b) {
  switch (bson_iter_type(&a)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      return compareNumbers(a, b);
    case BSON_TYPE_UTF8: {
      const std::string_view x = bson::Utf8(a);
      const std::string_view y = bson::Utf8(b);
      return compareBytes({reinterpret_cast<const uint8_t*>(x.data()), x.size()},
                          {reinterpret_cast<const uint8_t*>(y.data()), y.size()});
    }
    case BSON_TYPE_BINARY:
      return compareBinaries(a, b);
    case BSON_TYPE_OID:
      return sign(bson_oid_compare(bson_iter_oid(&a), bson_iter_oid(&b)));
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&a) <=> bson_iter_bool(&b);
    case BSON_TYPE_DATE_TIME:
      return bson_iter_date_time(&a) <=> bson_iter_date_time(&b);
    default:  // null, MinKey, MaxKey: one value each
      return std::strong_ordering::equal;
  }
}

}  // namespace

base::Result<OrderedID> OrderedID::Of(const mongoid::DocID& key) {
  const auto it = bson::Find(key.Span(), "_id");
  if (!it) return base::Error("not a key document {_id: value}");
  const bson_type_t type = bson_iter_type(&*it);
  if (!rankOf(type) || type == BSON_TYPE_MINKEY || type == BSON_TYPE_MAXKEY) {
    return base::Errorf("an _id of type {} has no place in the fake's order",
                        mongoid::TypeName(type));
  }
  return OrderedID(key);
}

OrderedID OrderedID::Bound(const mongoid::MongoID& id) {
  bson::Doc doc;
  // Appending one small value to an empty document cannot overflow.
  [[maybe_unused]] const bool ok = mongoid::Append(doc.get(), "_id", id);
  const auto bytes = doc.bytes();
  return OrderedID(mongoid::DocID(std::string(bytes.begin(), bytes.end())));
}

bson_type_t OrderedID::Type() const {
  const bson_iter_t it = Iter();
  return bson_iter_type(&it);
}

bson_iter_t OrderedID::Iter() const { return *bson::Find(key_.Span(), "_id"); }

std::strong_ordering operator<=>(const OrderedID& a, const OrderedID& b) {
  const bson_iter_t x = a.Iter();
  const bson_iter_t y = b.Iter();
  const int rx = *rankOf(bson_iter_type(&x));
  const int ry = *rankOf(bson_iter_type(&y));
  if (rx != ry) return rx <=> ry;
  return compareWithinRank(x, y);
}

std::partial_ordering queryCompare(const OrderedID& value, const OrderedID& bound) {
  // Open ends: everything lies above MinKey and below MaxKey.
  if (bound.Type() == BSON_TYPE_MINKEY) {
    return value.Type() == BSON_TYPE_MINKEY ? std::partial_ordering::equivalent
                                            : std::partial_ordering::greater;
  }
  if (bound.Type() == BSON_TYPE_MAXKEY) {
    return value.Type() == BSON_TYPE_MAXKEY ? std::partial_ordering::equivalent
                                            : std::partial_ordering::less;
  }
  const bson_iter_t v = value.Iter();
  const bson_iter_t b = bound.Iter();
  if (*rankOf(bson_iter_type(&v)) != *rankOf(bson_iter_type(&b))) {
    return std::partial_ordering::unordered;
  }
  if (isNaN(v) != isNaN(b)) return std::partial_ordering::unordered;
  return compareWithinRank(v, b);
}

bool inRange(const OrderedID& value, const mongoid::MongoID& lower, const mongoid::MongoID& upper) {
  if (!lower.IsMin() && !std::is_gteq(queryCompare(value, OrderedID::Bound(lower)))) return false;
  if (!upper.IsMax() && !std::is_lt(queryCompare(value, OrderedID::Bound(upper)))) return false;
  return true;
}

}  // namespace ferrolt::migrate
