// Structural validation of raw BSON: our own bounds-checked walk of every
// nesting level, cheap enough for the copy path (no UTF-8 pass over strings).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace ferrolt::bson {

// Success when bytes are exactly one well-formed document: length prefix,
// element types, key and value sizes, nested documents and the final zero.
// What MongoDB stores without complaint passes: text is not checked for
// valid UTF-8, and the inner length of an old-subtype (2) binary is payload.
[[nodiscard]] base::Status Validate(std::span<const uint8_t> bytes);

}  // namespace ferrolt::bson
