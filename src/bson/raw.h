// Raw: one BSON document's bytes, immutable once made.
//
// Documents read from the source are copied out of the driver's buffers once
// into a Raw and then travel unchanged, never decoded and re-encoded, to the
// write that sends them. The bytes never change after construction, so
// copies share them (copying a Raw costs a reference count, and any thread
// may read or drop its copy). Holding bytes says nothing about their
// validity: see bson::Validate.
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
  friend class RawSlab;
  Raw(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Copies many small documents into shared blocks instead of one allocation
// each: a stream of documents read on one thread and dropped on another
// otherwise spends more time in the allocator than in moving the bytes.
// A block lives until the last Raw cut from it is dropped, so one document
// kept for long keeps its whole block (at most block_size bytes) alive;
// documents larger than a quarter of a block get a buffer of their own.
//
// Thread-safety: a slab belongs to one thread; the Raws it makes do not.
class RawSlab {
 public:
  static constexpr size_t kDefaultBlockSize = size_t{64} << 10;

  explicit RawSlab(size_t block_size = kDefaultBlockSize) : block_size_(block_size) {}

  Raw Copy(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return Raw();
    if (bytes.size() > block_size_ / 4) return Raw::Copy(bytes);
    if (block_ == nullptr || block_size_ - used_ < bytes.size()) {
      block_ = std::make_shared_for_overwrite<uint8_t[]>(block_size_);
      used_ = 0;
    }
    uint8_t* at = block_.get() + used_;
    std::copy(bytes.begin(), bytes.end(), at);
    used_ += bytes.size();
    return Raw(block_, at, bytes.size());
  }

 private:
  const size_t block_size_;
  std::shared_ptr<uint8_t[]> block_;
  size_t used_ = 0;
};

}  // namespace ferrolt::bson
