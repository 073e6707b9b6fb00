/*
 * Parses a sink's lines into JSON records and can narrow them to one message.
 */
#include "support/migrate/log_records.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrolt::migrate {

std::vector<nlohmann::json> Records(const log::MemorySink& sink) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : sink.Lines()) {
    // With exceptions off, a malformed line yields a discarded value, so the lines after it are
    // still parsed.
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded()) {
      ADD_FAILURE() << "log line is not JSON: " << line;
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<nlohmann::json> Records(const log::MemorySink& sink, std::string_view msg) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& record : Records(sink)) {
    // A record without "msg" counts as having an empty one, so asking for "" returns it too.
    if (record.value("msg", "") == msg) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace ferrolt::migrate
