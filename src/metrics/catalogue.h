// The help text of every metric family the program exposes, by exposed
// name. Prometheus shows it beside the series and linters expect it.
#pragma once

#include <string_view>

namespace ferrolt::metrics {

// The one-line help of a family; "" for a name the program does not emit.
std::string_view HelpFor(std::string_view exposed_name);

}  // namespace ferrolt::metrics
