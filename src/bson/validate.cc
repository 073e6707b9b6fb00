#include "bson/validate.h"

#include <bson/bson.h>

#include "base/strings.h"
#include "bson/element.h"

namespace ferrolt::bson {
namespace {

base::Status CheckFraming(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) {
    return base::Errorf("invalid BSON: {} bytes is shorter than the smallest document",
                        bytes.size());
  }
  const auto declared = static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                             uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
  if (declared < 0 || static_cast<size_t>(declared) != bytes.size()) {
    return base::Errorf("invalid BSON: length prefix {} does not match the {} bytes given",
                        declared, bytes.size());
  }
  if (bytes.back() != 0) return base::Error("invalid BSON: document does not end with a zero byte");
  return base::OkStatus();
}

// The iterator checks the element sizes of one level but never opens an
// embedded document, so each nested level's framing is walked here.
base::Status CheckNested(std::span<const uint8_t> bytes, int depth) {
  // Servers refuse documents nested beyond 200 levels; the bound keeps a
  // hostile input from exhausting the stack.
  if (depth > 200) return base::Error("invalid BSON: documents nested more than 200 deep");
  if (auto st = CheckFraming(bytes); !st) return st;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, bytes.data(), bytes.size())) {
    return base::Error("invalid BSON: document header rejected");
  }
  while (bson_iter_next(&it)) {
    std::span<const uint8_t> inner;
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      inner = Embedded(it);
    } else if (BSON_ITER_HOLDS_CODEWSCOPE(&it)) {
      uint32_t code_len = 0;
      uint32_t scope_len = 0;
      const uint8_t* scope = nullptr;
      bson_iter_codewscope(&it, &code_len, &scope_len, &scope);
      inner = {scope, scope_len};
    } else {
      continue;
    }
    if (auto st = CheckNested(inner, depth + 1); !st) {
      return base::Errorf("{} (in element {})", st.error(), base::Quote(Key(it)));
    }
  }
  if (it.err_off != 0) {
    return base::Errorf("invalid BSON: corrupt element at offset {}", it.err_off);
  }
  return base::OkStatus();
}

}  // namespace

// libbson's bson_validate_with_error walks every string through a UTF-8
// check even when asked for none, which cost a quarter of the time of a
// bulk insert of 1 KiB documents; the iterator's own bounds checks at every
// level are the structural validation.
base::Status Validate(std::span<const uint8_t> bytes) { return CheckNested(bytes, 0); }

}  // namespace ferrolt::bson
