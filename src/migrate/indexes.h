// Index definitions as a migration handles them: the options deferred until
// the cut-over, and what the two sides' definitions of a collection differ
// in. Definitions are listIndexes entries (or createIndexes specifications).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/raw.h"

namespace ferrolt::migrate {

// The definition without the options that cannot hold while changes are
// replayed out of their source order (unique) or that would delete documents
// the source still holds (expireAfterSeconds); none when it has neither.
// The _id index is never relaxed.
std::optional<bson::Raw> relaxedIndex(const bson::Raw& definition);

// What an index is, option by option. Numbers compare by value, documents
// as canonical Extended JSON.
struct indexShape {
  std::string name;
  std::string key;  // "field: direction" pairs in key order
  bool unique = false;
  bool sparse = false;
  std::string partial;         // partialFilterExpression; "" when none
  std::optional<int64_t> ttl;  // expireAfterSeconds
  std::string collation;       // "" when none

  friend bool operator==(const indexShape&, const indexShape&) = default;
};
indexShape shapeOf(const bson::Raw& definition);

// One way a collection's indexes differ between source and destination.
struct IndexDifference {
  std::string Collection;
  std::string Name;
  // "missing on the destination", "not on the source", or the options that
  // differ ("unique: source true, destination false; ...").
  std::string Difference;
};

// What differs between two collections' create options: collation,
// validator (with its level and action), capped, size and max; each as
// "<option>: source ..., destination ...".
std::vector<std::string> compareCollectionOptions(const bson::Raw& source,
                                                  const bson::Raw& destination);

// The differences of one collection's definitions, the _id index left out,
// in name order.
std::vector<IndexDifference> compareIndexes(std::string_view collection,
                                            std::span<const bson::Raw> source,
                                            std::span<const bson::Raw> destination);

}  // namespace ferrolt::migrate
