/*
 * Turns raw document bytes into Extended JSON by laying a libbson view over them, without copying,
 * and passing it to one of two libbson renderers.
 */
#include "bson/ext_json.h"

#include <bson/bson.h>

#include "base/base64.h"

namespace ferrolt::bson {
namespace {

template <class Render>
base::Result<std::string> ToJSON(std::span<const uint8_t> doc, Render render) {
  bson_t view;
  // Only framing is checked here; a broken element inside shows up later, as a null text from
  // render.
  if (!bson_init_static(&view, doc.data(), doc.size())) {
    return base::Error("extended JSON: bytes are not one document");
  }
  size_t len = 0;
  char* text = render(&view, &len);
  if (text == nullptr) return base::Error("extended JSON: document is corrupt");
  std::string out(text, len);
  // The text is libbson's allocation, so it goes back through bson_free once copied.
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

std::string Base64(std::span<const uint8_t> data) { return base::Base64Encode(data); }

}  // namespace ferrolt::bson
