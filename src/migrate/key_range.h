// KeyRange: a range of _ids as a find filter, and the documents MongoDB's
// reading of that filter holds. A range query matches only _ids of its
// bounds' type class, so a range without a lower bound takes everything not
// at or above its upper bound: the lower _ids of that class and every _id of
// another class. A set of ranges cut from one class at increasing bounds
// then covers every _id there is, whatever kinds were written since the cut.
#pragma once

#include <optional>

#include "base/error.h"
#include "bson/raw.h"
#include "mongoid/doc_id.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::migrate {

struct KeyRange {
  std::optional<mongoid::DocID> Lower;  // none: open
  std::optional<mongoid::DocID> Upper;  // none: open

  // The range between two planned bounds (MinKey and MaxKey for open ends).
  static KeyRange Between(const mongoid::MongoID& lower, const mongoid::MongoID& upper);

  // {} for the whole collection; {_id: {$not: {$gte: upper}}} without a
  // lower bound; {_id: {$gte: lower[, $lt: upper]}} otherwise.
  base::Result<bson::Raw> Filter() const;
  // Whether a server that reads Filter() as MongoDB does returns key.
  bool Contains(const mongoid::DocID& key) const;
};

}  // namespace ferrolt::migrate
