// Appending raw documents to libbson builders without re-encoding them.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <span>

namespace ferrolt::tolmen {

// Appends bytes as the embedded document `key`, copied as they are. False
// when the framing is wrong or the parent would grow too large.
[[nodiscard]] bool appendDocument(bson_t* parent, const char* key, std::span<const uint8_t> bytes);

}  // namespace ferrolt::tolmen
