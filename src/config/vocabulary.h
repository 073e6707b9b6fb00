// The fixed word lists of the configuration: partition strategies and
// dead-letter drivers, in the order help and messages list them.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace ferrolt::config {

inline constexpr std::array<std::string_view, 3> PartitionStrategies{"sampled", "ranged", "single"};
inline constexpr std::array<std::string_view, 1> DeadLetterDrivers{"file"};

// The words joined by "|", as messages show them: "sampled|ranged|single".
std::string Values(std::span<const std::string_view> vocabulary);

// True when word is exactly one of the vocabulary (case-sensitive).
bool Contains(std::span<const std::string_view> vocabulary, std::string_view word);

}  // namespace ferrolt::config
