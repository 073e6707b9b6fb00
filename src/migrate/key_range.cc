/*
 * Turns two planned bounds into a filter for the server and into the same test made locally on one
 * key. Between encodes each bound as a one-element BSON document, and both Filter and Contains
 * work from these encoded keys. The two must select the same _ids, so a change to one needs the
 * matching change in the other.
 */
#include "migrate/key_range.h"

#include "bson/doc.h"
#include "bson/element.h"
#include "mongoid/bson_value.h"
#include "mongoid/order.h"

namespace ferrolt::migrate {
namespace {

std::optional<mongoid::DocID> keyOf(const mongoid::MongoID& id) {
  if (id.IsMin() || id.IsMax()) return std::nullopt;
  bson::Doc doc;
  if (!mongoid::Append(doc.get(), "_id", id)) return std::nullopt;
  return mongoid::DocID(std::string(doc.ToRaw().AsStringView()));
}

// Copies the key's first element under the name op, so the bound keeps its exact BSON type. An
// empty key document yields false.
bool appendBound(bson_t* cond, const char* op, const mongoid::DocID& key) {
  auto it = bson::Begin(key.Span());
  return it && bson_iter_next(&*it) && bson_append_iter(cond, op, -1, &*it);
}

}  // namespace

KeyRange KeyRange::Between(const mongoid::MongoID& lower, const mongoid::MongoID& upper) {
  return KeyRange{keyOf(lower), keyOf(upper)};
}

base::Result<bson::Raw> KeyRange::Filter() const {
  bson::Doc filter;
  if (!Lower && !Upper) return filter.ToRaw();
  bson_t cond;
  bool ok = bson_append_document_begin(filter.get(), "_id", 3, &cond);
  if (Lower) {
    ok = ok && appendBound(&cond, "$gte", *Lower);
    if (Upper) ok = ok && appendBound(&cond, "$lt", *Upper);
  } else {
    bson_t negated;
    ok = ok && bson_append_document_begin(&cond, "$not", 4, &negated);
    ok = ok && appendBound(&negated, "$gte", *Upper);
    ok = bson_append_document_end(&cond, &negated) && ok;
  }
  ok = bson_append_document_end(filter.get(), &cond) && ok;
  if (!ok) return base::Error("range filter cannot be encoded");
  return filter.ToRaw();
}

bool KeyRange::Contains(const mongoid::DocID& key) const {
  const auto atOrAbove = [&](const mongoid::DocID& bound) {
    return mongoid::SameClass(key, bound) && mongoid::CompareKeys(key, bound) >= 0;
  };
  // With only an upper bound of 20, 5 is inside, 20 is outside, and a string is inside because it
  // is of another class.
  if (!Lower) return !Upper || !atOrAbove(*Upper);
  return atOrAbove(*Lower) && (!Upper || mongoid::CompareKeys(key, *Upper) < 0);
}

}  // namespace ferrolt::migrate
