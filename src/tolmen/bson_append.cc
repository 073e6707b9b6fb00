/*
 * Views the caller's bytes through a stack bson_t that owns nothing, then libbson copies them into
 * the parent.
 */
#include "tolmen/bson_append.h"

namespace ferrolt::tolmen {

bool appendDocument(bson_t* parent, const char* key, std::span<const uint8_t> bytes) {
  bson_t view;
  if (!bson_init_static(&view, bytes.data(), bytes.size())) return false;
  return bson_append_document(parent, key, -1, &view);
}

}  // namespace ferrolt::tolmen
