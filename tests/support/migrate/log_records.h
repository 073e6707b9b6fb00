// The JSON records a log::MemorySink holds, parsed, for tests that check
// what was logged: its level, message and attributes.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace ferrolt::migrate {

// Every record, in the order written; a line that is not JSON fails the test.
std::vector<nlohmann::json> Records(const log::MemorySink& sink);
// The records whose "msg" is msg.
std::vector<nlohmann::json> Records(const log::MemorySink& sink, std::string_view msg);

}  // namespace ferrolt::migrate
