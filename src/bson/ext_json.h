// Extended JSON text of whole documents, as libbson writes it, for logs,
// reports and test failure messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace ferrolt::bson {

// Canonical Extended JSON (every number wrapped, e.g. {"$numberInt": "1"}).
base::Result<std::string> CanonicalJSON(std::span<const uint8_t> doc);
// Relaxed Extended JSON (plain JSON numbers where they are exact).
base::Result<std::string> RelaxedJSON(std::span<const uint8_t> doc);

// Standard base64 with padding, as Extended JSON writes binary data.
std::string Base64(std::span<const uint8_t> data);

}  // namespace ferrolt::bson
