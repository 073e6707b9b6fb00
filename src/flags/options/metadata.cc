/*
 * Builds a Metadata by running option callbacks over a default one, so when Shorthand is given
 * twice the later letter wins.
 */
#include "flags/options/metadata.h"

#include <utility>

namespace ferrolt::flags::options {

Metadata New(const std::vector<Option>& opts) {
  Metadata m;
  for (const Option& opt : opts) opt(m);
  return m;
}

void Required(Metadata& m) { m.Required = true; }

void Hidden(Metadata& m) { m.Hidden = true; }

Option Shorthand(std::string letter) {
  // The letter is copied out, not moved, so one Option can be applied repeatedly.
  return [letter = std::move(letter)](Metadata& m) { m.Shorthand = letter; };
}

}  // namespace ferrolt::flags::options
