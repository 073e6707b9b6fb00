// How MongoDB orders _id values and how its range operators compare them,
// for the in-memory source: the sort order of an _id index, and the type
// bracketing of $gte, $lt, $gt and equality.
//
// Sort order, low to high: MinKey < null < numbers < strings < binaries <
// ObjectIds < booleans < dates < MaxKey. Numbers (int32, int64, double)
// compare by value across their kinds, NaN below every other number;
// binaries by length, then subtype, then bytes. A query operator compares
// only within one of these groups: a bound of another group matches
// nothing, except that a MinKey or MaxKey bound stands for an open end, and
// NaN is equal to NaN and neither below nor above anything.
//
// Thread-safety: immutable values.
#pragma once

#include <bson/bson.h>

#include <compare>
#include <string>

#include "base/error.h"
#include "mongoid/doc_id.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::migrate {

// One _id value, kept as its key document {_id: value}.
class OrderedID {
 public:
  // The _id of a document's key; fails for MinKey, MaxKey and kinds
  // outside the order above (decimal, embedded documents, arrays, ...).
  static base::Result<OrderedID> Of(const mongoid::DocID& key);
  // A range bound; an empty MongoID stands for null.
  static OrderedID Bound(const mongoid::MongoID& id);

  const mongoid::DocID& Key() const { return key_; }
  bson_type_t Type() const;
  // An iterator on the value (it borrows this OrderedID).
  bson_iter_t Iter() const;

  // The index order: a total order in which int32 5, int64 5 and 5.0 are
  // the same _id.
  friend std::strong_ordering operator<=>(const OrderedID& a, const OrderedID& b);
  friend bool operator==(const OrderedID& a, const OrderedID& b) { return (a <=> b) == 0; }

 private:
  explicit OrderedID(mongoid::DocID key) : key_(std::move(key)) {}
  mongoid::DocID key_;
};

// How a query operator sees value against bound: unordered across groups
// and for NaN against another number.
std::partial_ordering queryCompare(const OrderedID& value, const OrderedID& bound);

// {_id: {$gte: lower, $lt: upper}}, each condition left out when its bound
// is open (MinKey below, MaxKey above), as a range read sends it.
bool inRange(const OrderedID& value, const mongoid::MongoID& lower, const mongoid::MongoID& upper);

}  // namespace ferrolt::migrate
