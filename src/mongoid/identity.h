// The identity under which the destination tells documents apart: keys whose
// _id values MongoDB compares equal have the same identity, though their
// bytes differ. Numbers compare by value whatever their kind (32-bit 7,
// 64-bit 7 and the double 7.0 are one _id), also inside embedded documents
// and arrays; strings and symbols of the same text are one _id. Everything
// else is its type and bytes.
#pragma once

#include <string>

#include "mongoid/doc_id.h"

namespace ferrolt::mongoid {

// Bytes equal exactly when MongoDB would find the two keys' _ids equal;
// for hashing and comparing only, never for the wire.
std::string Identity(const DocID& key);

}  // namespace ferrolt::mongoid
