/*
 * Binds libbson's allocation and framing calls to the handles: each way of making a Doc allocates
 * a fresh bson_t and gives it to the handle, which destroys it exactly once.
 */
#include "bson/doc.h"

#include <sys/types.h>

#include <utility>

namespace ferrolt::bson {

Doc::Doc() : b_(bson_new()) {}

Doc::Doc(Doc&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}

// Swapping leaves the old document with other, whose destructor frees it; assigning a Doc to
// itself changes nothing.
Doc& Doc::operator=(Doc&& other) noexcept {
  std::swap(b_, other.b_);
  return *this;
}

Doc::~Doc() {
  if (b_ != nullptr) bson_destroy(b_);
}

base::Result<Doc> Doc::FromJSON(std::string_view json) {
  bson_error_t err{};
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  // err is read only here, since libbson fills it when parsing fails.
  if (b == nullptr) return base::Errorf("parse extended JSON: {}", err.message);
  return Doc(b);
}

base::Result<Doc> Doc::Copy(std::span<const uint8_t> bytes) {
  bson_t* b = bson_new_from_data(bytes.data(), bytes.size());
  if (b == nullptr) return base::Error("bson: bytes are not one document");
  return Doc(b);
}

Doc Doc::Copy(const bson_t* b) { return Doc(bson_copy(b)); }

std::span<const uint8_t> Doc::bytes() const { return BytesOf(b_); }

Borrowed::Borrowed(std::span<const uint8_t> bytes)
    : ok_(bson_init_static(&b_, bytes.data(), bytes.size())) {
  if (!ok_) bson_init(&b_);
}

}  // namespace ferrolt::bson
