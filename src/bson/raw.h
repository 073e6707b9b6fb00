// Raw: one BSON document's bytes, immutable once made.
//
// Documents read from the source become Raws once (copied out of the
// driver's buffers, or cut as views from a reply kept whole) and then travel
// unchanged, never decoded and re-encoded, to the write that sends them.
// The bytes never change after construction, so copies share them (copying
// a Raw costs a reference count, and any thread may read or drop its copy).
// Holding bytes says nothing about their validity: see bson::Validate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolt::bson {

class Raw {
 public:
  Raw() = default;
  explicit Raw(std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }
  static Raw Copy(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return Raw();
    // Bytes and reference count in one allocation.
    auto block = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block.get());
    const uint8_t* data = block.get();
    return Raw(std::move(block), data, bytes.size());
  }
  static Raw Copy(const uint8_t* data, size_t size) { return Copy(std::span(data, size)); }
  // A document inside a buffer that owner keeps alive: no copy is made, and
  // the whole buffer lives as long as this Raw or any copy of it.
  static Raw View(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return Raw();
    return Raw(std::move(owner), bytes.data(), bytes.size());
  }
  // A document embedded in this one (inner lies within its bytes), sharing
  // them: no copy is made.
  Raw Within(std::span<const uint8_t> inner) const {
    if (inner.empty()) return Raw();
    return Raw(owner_, inner.data(), inner.size());
  }
  // For tests and literals: the text's bytes as they are.
  static Raw FromString(std::string_view bytes) {
    return Copy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::string_view AsStringView() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // The bytes in a buffer of the caller's own.
  std::vector<uint8_t> ToVector() const { return {data_, data_ + size_}; }

  friend bool operator==(const Raw& a, const Raw& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  Raw(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ferrolt::bson
