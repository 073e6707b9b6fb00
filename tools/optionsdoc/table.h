// The configuration table of the operations guide, rendered from the option
// catalogue and the command tree, and kept between two marker lines of a
// markdown file so that a check can tell when the file has fallen behind
// the catalogue.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "flags/flag.h"
#include "flags/settings.h"

namespace ferrolt::optionsdoc {

inline constexpr std::string_view kBeginMarker =
    "<!-- BEGIN GENERATED OPTIONS TABLE (ferrolt-optionsdoc --write docs/operations.md) -->";
inline constexpr std::string_view kEndMarker = "<!-- END GENERATED OPTIONS TABLE -->";

// One option as the guide shows it.
struct OptionRow {
  std::string name;                   // without dashes
  std::string env;                    // FERROLT_...
  std::string type;                   // text, integer, duration, bool, list, enum
  std::string initial;                // the default in its text form, empty when there is none
  std::vector<std::string> commands;  // subcommands of the root that register it
  std::string help;                   // the flag's help text, notes included
};

// One row per option of groups, in catalogue order.
std::vector<OptionRow> Rows(std::span<const flags::Group> groups, const cli::Command& root,
                            const flags::Settings& v);

// A markdown table of the rows, ending with a line break.
std::string RenderTable(const std::vector<OptionRow>& rows);

// The lines strictly between the marker lines. Fails when either marker is
// missing, repeated or out of order.
[[nodiscard]] base::Result<std::string> Extract(std::string_view doc);

// doc with the lines between the markers replaced by table.
[[nodiscard]] base::Result<std::string> Replace(std::string_view doc, std::string_view table);

// Fails, naming the first line that differs, unless the text between doc's
// markers is exactly table.
[[nodiscard]] base::Status Check(std::string_view doc, std::string_view table);

}  // namespace ferrolt::optionsdoc
