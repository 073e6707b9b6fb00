// Reading stored checkpoint documents with nothing but libbson, so the tests
// check the persisted layout independently of the decoders under test.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ferrolt::checkpoint::stored {

// Every top-level key with its BSON type, in stored order.
using Layout = std::vector<std::pair<std::string, bson_type_t>>;

inline Layout LayoutOf(std::span<const uint8_t> doc) {
  Layout out;
  bson_t b;
  if (!bson_init_static(&b, doc.data(), doc.size())) return out;
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return out;
  while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
  return out;
}

// An iterator on key, for reading one value; fails the test when absent.
inline bson_iter_t Field(std::span<const uint8_t> doc, const char* key) {
  bson_t b;
  bson_iter_t it{};
  if (!bson_init_static(&b, doc.data(), doc.size()) || !bson_iter_init_find(&it, &b, key)) {
    ADD_FAILURE() << "no field " << key;
  }
  return it;
}

inline std::string Utf8Of(std::span<const uint8_t> doc, const char* key) {
  bson_iter_t it = Field(doc, key);
  if (!BSON_ITER_HOLDS_UTF8(&it)) return "<not a string>";
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

inline int64_t DateTimeOf(std::span<const uint8_t> doc, const char* key) {
  bson_iter_t it = Field(doc, key);
  EXPECT_TRUE(BSON_ITER_HOLDS_DATE_TIME(&it)) << key;
  return bson_iter_date_time(&it);
}

// The bytes and subtype of a binary value.
inline std::pair<bson_subtype_t, std::vector<uint8_t>> BinaryOf(std::span<const uint8_t> doc,
                                                                const char* key) {
  bson_iter_t it = Field(doc, key);
  if (!BSON_ITER_HOLDS_BINARY(&it)) {
    ADD_FAILURE() << key << " is not binary";
    return {};
  }
  bson_subtype_t subtype{};
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &len, &data);
  return {subtype, std::vector<uint8_t>(data, data + len)};
}

// The stored documents' layouts, written out here apart from the code that
// builds them. The widths of the range document's native integers depend on
// their values.
inline Layout RunDocLayout() {
  return {{"_id", BSON_TYPE_UTF8},
          {"kind", BSON_TYPE_UTF8},
          {"run_id", BSON_TYPE_UTF8},
          {"version", BSON_TYPE_INT64},
          {"phase", BSON_TYPE_UTF8},
          {"contract_version", BSON_TYPE_UTF8},
          {"t0_token", BSON_TYPE_NULL},
          {"stream_token", BSON_TYPE_NULL},
          {"source_cluster", BSON_TYPE_UTF8},
          {"failure_reason", BSON_TYPE_UTF8},
          {"last_updated", BSON_TYPE_DATE_TIME}};
}
inline Layout RangeDocLayout(bson_type_t index, bson_type_t state, bson_type_t attempts) {
  return {{"_id", BSON_TYPE_UTF8},        {"kind", BSON_TYPE_UTF8}, {"run_id", BSON_TYPE_UTF8},
          {"collection", BSON_TYPE_UTF8}, {"index", index},         {"lower", BSON_TYPE_BINARY},
          {"upper", BSON_TYPE_BINARY},    {"state", state},         {"attempts", attempts},
          {"copied", BSON_TYPE_INT64}};
}
inline Layout ProgressDocLayout() {
  return {{"_id", BSON_TYPE_UTF8},
          {"kind", BSON_TYPE_UTF8},
          {"run_id", BSON_TYPE_UTF8},
          {"collection", BSON_TYPE_UTF8},
          {"strategy", BSON_TYPE_UTF8},
          {"total_docs", BSON_TYPE_INT64},
          {"completed_at", BSON_TYPE_DATE_TIME},
          {"started_at", BSON_TYPE_DATE_TIME}};
}
inline Layout LeaseDocLayout() {
  return {{"_id", BSON_TYPE_UTF8},    {"kind", BSON_TYPE_UTF8},
          {"run_id", BSON_TYPE_UTF8}, {"owner", BSON_TYPE_UTF8},
          {"token", BSON_TYPE_UTF8},  {"expires_at", BSON_TYPE_DATE_TIME}};
}
// The entries from..to (exclusive, counted from the front; a negative to
// counts from the back), for documents written in parts.
inline Layout Slice(const Layout& l, long from, long to = 0) {
  return Layout(l.begin() + from, to > 0 ? l.begin() + to : l.end() + to);
}

// The stored form of the unset time: 0001-01-01T00:00:00Z in milliseconds.
inline constexpr int64_t kYearOneMillis = -62135596800000;

}  // namespace ferrolt::checkpoint::stored
