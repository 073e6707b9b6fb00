// Raw: one BSON document's bytes in a buffer of its own.
//
// Documents read from the source are copied out of the driver's buffers once
// into a Raw and then travel unchanged, never decoded and re-encoded, to the
// write that sends them. Moving is cheap; copying copies the bytes.
// Holding bytes says nothing about their validity: see bson::Validate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolt::bson {

class Raw {
 public:
  Raw() = default;
  explicit Raw(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  static Raw Copy(std::span<const uint8_t> bytes) {
    return Raw(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  static Raw Copy(const uint8_t* data, size_t size) { return Copy(std::span(data, size)); }
  // For tests and literals: the text's bytes as they are.
  static Raw FromString(std::string_view bytes) {
    return Raw(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> bytes() const { return bytes_; }
  std::string_view AsStringView() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  // Gives up the buffer without copying it.
  std::vector<uint8_t> Release() && { return std::move(bytes_); }

  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace ferrolt::bson
