#include "support/migrate/range_filter.h"

#include "bson/element.h"

namespace ferrolt::migrate {

KeyRange RangeOfFilter(const bson::Raw& filter) {
  KeyRange range;
  auto id = bson::Find(filter.bytes(), "_id");
  if (!id || !BSON_ITER_HOLDS_DOCUMENT(&*id)) return range;
  auto cond = bson::Begin(bson::Embedded(*id));
  while (cond && bson_iter_next(&*cond)) {
    const auto op = bson::Key(*cond);
    if (op == "$gte") {
      range.Lower = mongoid::DocID::FromElement(*cond);
    } else if (op == "$lt") {
      range.Upper = mongoid::DocID::FromElement(*cond);
    } else if (op == "$not" && BSON_ITER_HOLDS_DOCUMENT(&*cond)) {
      if (auto negated = bson::Find(bson::Embedded(*cond), "$gte")) {
        range.Upper = mongoid::DocID::FromElement(*negated);
      }
    }
  }
  return range;
}

}  // namespace ferrolt::migrate
