// JSON encoding helpers for command output.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ferrolt::cli {

// indent < 0: compact. Invalid UTF-8 in texts becomes U+FFFD instead of
// failing the whole output.
std::string DumpJSON(const nlohmann::ordered_json& value, int indent);

}  // namespace ferrolt::cli
