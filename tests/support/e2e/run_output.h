// Reading what a ferrolt process left behind: its JSON log records on
// standard error, its final line, and BSON documents as JSON. Shared by the
// end-to-end, fault and reliability tests of the built binary.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolt::testing {

// The JSON records of a log stream (standard error), in order. Lines that are
// not records (the final error line) are left out. Any record line that is
// not JSON fails the test, except an unfinished last line: a process killed
// mid-write leaves one.
std::vector<nlohmann::json> LogRecords(const std::string& err);
// Only those whose "msg" is msg.
std::vector<nlohmann::json> LogRecords(const std::string& err, std::string_view msg);
// The last non-empty line of text, without its line break.
std::string LastLine(const std::string& text);
// Relaxed Extended JSON of BSON bytes, parsed; bytes that are no BSON
// document fail the test and give a text saying so.
nlohmann::json ToJson(const std::string& bson);
// Polls cond every 20 ms until it holds or deadline has passed.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline);
// A loopback port nobody listens on right now, below the ephemeral range.
int FreePort();

}  // namespace ferrolt::testing
