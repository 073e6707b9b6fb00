// Owned and borrowed libbson documents.
//
// Doc owns a heap bson_t (libbson keeps pointers into the struct itself, so
// it must not move; the handle does). Borrowed presents bytes owned
// elsewhere as a const bson_t* for the duration of a call. Out is a local
// bson_t for C out-parameters that the library fills and we must destroy.
//
// Thread-safety: none; confine each object to one thread at a time.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "bson/raw.h"

namespace ferrolt::bson {

class Doc {
 public:
  // An empty document.
  Doc();
  // A moved-from Doc holds nothing and may only be destroyed or assigned to.
  Doc(Doc&& other) noexcept;
  Doc& operator=(Doc&& other) noexcept;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc();

  // A document from Extended JSON text (canonical or relaxed).
  static base::Result<Doc> FromJSON(std::string_view json);
  // A copy of bytes whose length prefix and final zero are right.
  static base::Result<Doc> Copy(std::span<const uint8_t> bytes);
  // A copy of a libbson document.
  static Doc Copy(const bson_t* b);

  bson_t* get() { return b_; }
  const bson_t* get() const { return b_; }
  std::span<const uint8_t> bytes() const;
  Raw ToRaw() const { return Raw::Copy(bytes()); }

 private:
  explicit Doc(bson_t* adopted) : b_(adopted) {}
  bson_t* b_;
};

// A libbson view of bytes owned elsewhere; they must outlive it.
class Borrowed {
 public:
  explicit Borrowed(std::span<const uint8_t> bytes);
  explicit Borrowed(const Raw& raw) : Borrowed(raw.bytes()) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  // False when the length prefix or the final zero is wrong; get() is then
  // an empty document, so a call never reads beyond the bytes.
  bool ok() const { return ok_; }
  const bson_t* get() const { return &b_; }

 private:
  bson_t b_;
  bool ok_;
};

// A bson_t for a C out-parameter: starts empty, so it is always safe to
// destroy, whether or not the library filled it.
class Out {
 public:
  Out() { bson_init(&b_); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { bson_destroy(&b_); }

  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }
  std::span<const uint8_t> bytes() const { return {bson_get_data(&b_), b_.len}; }
  Raw ToRaw() const { return Raw::Copy(bytes()); }

 private:
  bson_t b_;
};

// The bytes of a libbson document, borrowed from it.
inline std::span<const uint8_t> BytesOf(const bson_t* b) { return {bson_get_data(b), b->len}; }

}  // namespace ferrolt::bson
