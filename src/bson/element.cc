#include "bson/element.h"

namespace ferrolt::bson {

std::optional<bson_iter_t> Begin(std::span<const uint8_t> doc) {
  bson_iter_t it;
  if (doc.size() < 5) return std::nullopt;  // libbson asserts on a null pointer
  if (!bson_iter_init_from_data(&it, doc.data(), doc.size())) return std::nullopt;
  return it;
}

std::optional<bson_iter_t> Find(std::span<const uint8_t> doc, std::string_view key) {
  auto it = Begin(doc);
  if (!it) return std::nullopt;
  while (bson_iter_next(&*it)) {
    if (Key(*it) == key) return it;
  }
  return std::nullopt;
}

std::span<const uint8_t> ValueBytes(const bson_iter_t& it) {
  // libbson records where the value starts (d1) and where the next element
  // starts (next_off); the bytes between are the value as encoded.
  return {it.raw + it.d1, it.next_off - it.d1};
}

std::string_view Utf8(const bson_iter_t& it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  if (s == nullptr) return {};
  return {s, len};
}

std::span<const uint8_t> Embedded(const bson_iter_t& it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_array(&it, &len, &data);
  }
  return {data, len};
}

}  // namespace ferrolt::bson
