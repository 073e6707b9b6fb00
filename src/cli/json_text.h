// JSON encoding helpers for command output.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ferrolt::cli {

// The layout of nlohmann's dump (indent < 0: compact; else one item per
// line, indented by indent blanks per level, ": " after keys), with texts
// and keys written by the program's one JSON string writer: short control
// escapes, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd, so no text
// can fail the output.
std::string DumpJSON(const nlohmann::ordered_json& value, int indent);

}  // namespace ferrolt::cli
