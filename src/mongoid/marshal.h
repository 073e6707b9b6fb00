// The stored form of a range bound: the BSON document {v: value}, with
// MinKey and MaxKey written as the BSON MinKey and MaxKey types.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "bson/raw.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::mongoid {

// Encodes a bound; fails only when the encoder refuses the value.
base::Result<bson::Raw> MarshalID(const MongoID& id);

// Decodes a stored bound. Fails with "unmarshal _id: <decoder error>",
// "unmarshal _id: bound value missing" (no v, or v null) or
// "unmarshal _id: unsupported bound type <type>".
base::Result<MongoID> UnmarshalID(std::span<const uint8_t> bytes);

}  // namespace ferrolt::mongoid
