#include "bson/ext_json.h"

#include <bson/bson.h>

namespace ferrolt::bson {
namespace {

template <class Render>
base::Result<std::string> ToJSON(std::span<const uint8_t> doc, Render render) {
  bson_t view;
  if (!bson_init_static(&view, doc.data(), doc.size())) {
    return base::Error("extended JSON: bytes are not one document");
  }
  size_t len = 0;
  char* text = render(&view, &len);
  if (text == nullptr) return base::Error("extended JSON: document is corrupt");
  std::string out(text, len);
  bson_free(text);
  return out;
}

}  // namespace

base::Result<std::string> CanonicalJSON(std::span<const uint8_t> doc) {
  return ToJSON(doc, bson_as_canonical_extended_json);
}

base::Result<std::string> RelaxedJSON(std::span<const uint8_t> doc) {
  return ToJSON(doc, bson_as_relaxed_extended_json);
}

std::string Base64(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace ferrolt::bson
