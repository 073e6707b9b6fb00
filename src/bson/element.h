// Reading elements of raw documents without decoding the rest: lookup of a
// top-level key and the exact bytes of a value.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferrolt::bson {

// An iterator on the first top-level element named key; nullopt when there
// is none or the bytes cannot be iterated (bad length prefix or final zero).
// The iterator borrows the bytes.
std::optional<bson_iter_t> Find(std::span<const uint8_t> doc, std::string_view key);

// An iterator before the first element of doc; nullopt for bad framing.
std::optional<bson_iter_t> Begin(std::span<const uint8_t> doc);

// The bytes of the current element's value exactly as they stand in the
// document (no type byte, no key).
std::span<const uint8_t> ValueBytes(const bson_iter_t& it);

// The current element's name.
inline std::string_view Key(const bson_iter_t& it) {
  return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

// The text of a string element, with its true length (it may hold zeros).
std::string_view Utf8(const bson_iter_t& it);

// The bytes of an embedded document or array element.
std::span<const uint8_t> Embedded(const bson_iter_t& it);

}  // namespace ferrolt::bson
