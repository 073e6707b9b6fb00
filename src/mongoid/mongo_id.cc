#include "mongoid/mongo_id.h"

namespace ferrolt::mongoid {

MongoID::MongoID(const MongoID& other) = default;
MongoID::MongoID(MongoID&& other) noexcept = default;
MongoID& MongoID::operator=(const MongoID& other) = default;
MongoID& MongoID::operator=(MongoID&& other) noexcept = default;
MongoID::~MongoID() = default;

bool MongoID::Equal(const MongoID& other) const {
  if (Value.index() != other.Value.index()) return false;
  // operator== on the variant compares doubles numerically, so NaN != NaN
  // and -0.0 == 0.0, as for any other numeric _id comparison.
  return Value == other.Value;
}

}  // namespace ferrolt::mongoid
