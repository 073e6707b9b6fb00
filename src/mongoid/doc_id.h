// DocID: a document's canonical key, the BSON bytes of {_id: value} with the
// value's type byte and bytes copied unchanged from the source document.
// Being itself a BSON document, it is sent as is as the filter of every
// destination lookup, replace and delete. Two keys are the same only when
// their bytes are: 32-bit 5 and 64-bit 5 are different keys.
#pragma once

#include <bson/bson.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "mongoid/mongo_id.h"

namespace ferrolt::mongoid {

class DocID {
 public:
  DocID() = default;
  // Takes bytes that already form the key document (unchecked).
  explicit DocID(std::string bytes) : bytes_(std::move(bytes)) {}

  // The key of the element it points at, normally a document's _id: the
  // element's type and value bytes under the name _id. Any value type.
  static DocID FromElement(const bson_iter_t& it);

  const std::string& bytes() const { return bytes_; }
  std::span<const uint8_t> Span() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  bool empty() const { return bytes_.empty(); }

  // Compact canonical Extended JSON, e.g. {"_id": {"$numberInt":"5"}}; the
  // empty string when the bytes are not a valid BSON document.
  std::string String() const;

  friend bool operator==(const DocID&, const DocID&) = default;
  friend auto operator<=>(const DocID&, const DocID&) = default;

 private:
  std::string bytes_;
};

// A range bound or sampled _id in the same compact Extended JSON as
// DocID::String, the value alone ({"$minKey":1} for the open lower end);
// empty for a MongoID that holds no value.
std::string String(const MongoID& id);

}  // namespace ferrolt::mongoid

template <>
struct std::hash<ferrolt::mongoid::DocID> {
  size_t operator()(const ferrolt::mongoid::DocID& id) const noexcept {
    return std::hash<std::string>{}(id.bytes());
  }
};
