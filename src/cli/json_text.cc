#include "cli/json_text.h"

namespace ferrolt::cli {

std::string DumpJSON(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ferrolt::cli
