/*
 * Joins and searches word lists that the caller passes in, with a plain linear pass that suits
 * lists this short.
 */
#include "config/vocabulary.h"

#include <algorithm>

namespace ferrolt::config {

std::string Values(std::span<const std::string_view> vocabulary) {
  std::string out;
  for (size_t i = 0; i < vocabulary.size(); ++i) {
    // No separator before the first word, so an empty list gives an empty string.
    if (i > 0) out += '|';
    out += vocabulary[i];
  }
  return out;
}

bool Contains(std::span<const std::string_view> vocabulary, std::string_view word) {
  return std::ranges::find(vocabulary, word) != vocabulary.end();
}

}  // namespace ferrolt::config
