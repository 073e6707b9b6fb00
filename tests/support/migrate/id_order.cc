/*
 * Wraps an _id as a one-field document and compares such values in two ways: a total order for
 * sorting and a partial one for range operators. Values enter through Of, which rejects kinds that
 * have no place in the order, or through Bound, which builds range ends. inRange turns its ends
 * into bounds and asks queryCompare, which uses the same key comparison as the total order once
 * open ends, differing groups and NaN are dealt with.
 */
#include "support/migrate/id_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "bson/doc.h"
#include "bson/element.h"
#include "mongoid/bson_value.h"
#include "mongoid/order.h"

namespace ferrolt::migrate {
namespace {

// The kinds the fake orders: those a range read can bound.
bool ordered(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_UTF8:
    case BSON_TYPE_BINARY:
    case BSON_TYPE_OID:
    case BSON_TYPE_BOOL:
    case BSON_TYPE_DATE_TIME:
      return true;
    default:
      return false;
  }
}

bool isNaN(const bson_iter_t& it) {
  return bson_iter_type(&it) == BSON_TYPE_DOUBLE && std::isnan(bson_iter_double(&it));
}

}  // namespace

base::Result<OrderedID> OrderedID::Of(const mongoid::DocID& key) {
  const auto it = bson::Find(key.Span(), "_id");
  if (!it) return base::Error("not a key document {_id: value}");
  const bson_type_t type = bson_iter_type(&*it);
  if (!ordered(type)) {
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

// The dereference relies on both factories: Of has found _id before it builds the value, and Bound
// has appended one.
bson_iter_t OrderedID::Iter() const { return *bson::Find(key_.Span(), "_id"); }

std::strong_ordering operator<=>(const OrderedID& a, const OrderedID& b) {
  return mongoid::CompareKeys(a.Key(), b.Key()) <=> 0;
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
  if (!mongoid::SameClass(value.Key(), bound.Key())) return std::partial_ordering::unordered;
  // The sort order gives NaN a place below the numbers, so a lone NaN must leave before
  // CompareKeys: NaN against 5 is unordered, while NaN against NaN goes on and compares equal.
  if (isNaN(v) != isNaN(b)) return std::partial_ordering::unordered;
  return mongoid::CompareKeys(value.Key(), bound.Key()) <=> 0;
}

bool inRange(const OrderedID& value, const mongoid::MongoID& lower, const mongoid::MongoID& upper) {
  // An unordered result fails both is_gteq and is_lt, so a bound of another group excludes the
  // value: with lower 5 and upper MaxKey, 7 stays but "a" is dropped.
  if (!lower.IsMin() && !std::is_gteq(queryCompare(value, OrderedID::Bound(lower)))) return false;
  if (!upper.IsMax() && !std::is_lt(queryCompare(value, OrderedID::Bound(upper)))) return false;
  return true;
}

}  // namespace ferrolt::migrate
