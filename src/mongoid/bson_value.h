// Moving MongoID values in and out of BSON documents, and the names our
// messages give to BSON value types.
#pragma once

#include <bson/bson.h>

#include <optional>
#include <string_view>

#include "mongoid/mongo_id.h"

namespace ferrolt::mongoid {

// The MongoID an element holds when its value is one of the eight kinds;
// nullopt for any other type.
std::optional<MongoID> FromElement(const bson_iter_t& it);

// Appends id under key; an empty MongoID is written as null. False when
// libbson refuses (the document would grow beyond the BSON size limit).
[[nodiscard]] bool Append(bson_t* doc, std::string_view key, const MongoID& id);

// The name of a value's type in messages ("%T"): the C++ type this program
// decodes a value of that kind to, or bson::<Kind> for kinds it keeps as BSON.
std::string_view TypeName(bson_type_t type);

}  // namespace ferrolt::mongoid
