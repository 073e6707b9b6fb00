/*
 * Renders the option catalogue as a markdown table and finds, replaces or compares the copy held
 * between two marker lines of a document. Rows collects the data and RenderTable formats it;
 * Extract and Replace both rely on findMarkers for the span to read or overwrite, and Check
 * compares an extracted span with a fresh table. Nothing here touches files: text comes in as
 * views and results go out as new strings or errors.
 */
#include "optionsdoc/table.h"

#include <fmt/format.h>

#include <variant>

#include "flags/setting.h"

namespace ferrolt::optionsdoc {
namespace {

// The enum test must come first, because the visit sees only what kind of value the default holds
// and would name an enum after that. Alternatives without a branch of their own are reported as
// "list".
std::string typeName(const flags::Flag& f) {
  if (dynamic_cast<const flags::enumFlag*>(&f) != nullptr) return "enum";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return "bool";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return "integer";
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return "duration";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "text";
        } else {
          return "list";
        }
      },
      f.Default());
}

// A table cell: a "|" would end the cell and a line break the row.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Empty text gives an empty cell instead of a bare pair of backticks.
std::string code(std::string_view text) {
  if (text.empty()) return "";
  return fmt::format("`{}`", cell(text));
}

struct markerLines {
  size_t begin_end;  // offset just past the begin marker's line
  size_t end_start;  // offset of the end marker's line
};

// Offsets of the lines that are exactly marker, in order.
std::vector<size_t> lineOffsets(std::string_view doc, std::string_view marker) {
  std::vector<size_t> out;
  size_t start = 0;
  while (start < doc.size()) {
    size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) end = doc.size();
    // The whole line must match, so a marker with trailing spaces or a carriage return is not
    // found.
    if (doc.substr(start, end - start) == marker) out.push_back(start);
    start = end + 1;
  }
  return out;
}

base::Result<markerLines> findMarkers(std::string_view doc) {
  const auto begins = lineOffsets(doc, kBeginMarker);
  const auto ends = lineOffsets(doc, kEndMarker);
  if (begins.size() != 1) {
    return base::Error(
        fmt::format("want exactly one line \"{}\", found {}", kBeginMarker, begins.size()));
  }
  if (ends.size() != 1) {
    return base::Error(
        fmt::format("want exactly one line \"{}\", found {}", kEndMarker, ends.size()));
  }
  // The extra 1 steps over the line break. If the begin marker ends the document without one, this
  // lands past the end, but the end marker then lies earlier and the next test fails before the
  // offset is used.
  const size_t begin_end = begins[0] + kBeginMarker.size() + 1;
  if (ends[0] < begin_end) return base::Error("the end marker comes before the begin marker");
  return markerLines{begin_end, ends[0]};
}

// A final line break adds no empty line: "a\n" and "a" both give one line, while "a\n\n" gives
// two.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<OptionRow> Rows(std::span<const flags::Group> groups, const cli::Command& root,
                            const flags::Settings& v) {
  std::vector<OptionRow> rows;
  flags::VisitAll(groups, [&](const flags::Flag& f) {
    OptionRow row;
    row.name = f.Name();
    row.env = v.EnvName(f.Name());
    row.type = typeName(f);
    const flags::Setting def = f.Default();
    // A bool default is written out even when it counts as unset, so its cell always shows a
    // value; other unset defaults leave the cell empty.
    if (!flags::isUnset(def) || std::holds_alternative<bool>(def)) {
      row.initial = flags::FormatSetting(def);
    }
    // Only direct children of the root are searched, not commands nested below them.
    for (const auto& child : root.Commands()) {
      // Config options are registered as the command's own flags; the only
      // inherited flag is --log-level.
      if (child->LocalFlags().Lookup(f.Name())) row.commands.push_back(child->Name());
    }
    row.help = f.Usage();
    rows.push_back(std::move(row));
  });
  return rows;
}

// With no rows the result is still the two heading lines. Defaults and help texts are escaped;
// names, variables and types go in as they are.
std::string RenderTable(const std::vector<OptionRow>& rows) {
  std::string out =
      "| Flag | Environment variable | Type | Default | Commands | Description |\n"
      "|---|---|---|---|---|---|\n";
  for (const auto& r : rows) {
    out += fmt::format("| `--{}` | `{}` | {} | {} | {} | {} |\n", r.name, r.env, r.type,
                       code(r.initial), fmt::join(r.commands, ", "), cell(r.help));
  }
  return out;
}

base::Result<std::string> Extract(std::string_view doc) {
  auto m = findMarkers(doc);
  if (!m) return m.error();
  return std::string(doc.substr(m->begin_end, m->end_start - m->begin_end));
}

base::Result<std::string> Replace(std::string_view doc, std::string_view table) {
  auto m = findMarkers(doc);
  if (!m) return m.error();
  std::string out(doc.substr(0, m->begin_end));
  out += table;
  // Keeps the end marker on a line of its own; otherwise the next findMarkers would not see it. An
  // empty table adds nothing, leaving the two markers on adjacent lines.
  if (!table.empty() && table.back() != '\n') out += '\n';
  out += doc.substr(m->end_start);
  return out;
}

base::Status Check(std::string_view doc, std::string_view table) {
  auto current = Extract(doc);
  if (!current) return current.error();
  if (*current == table) return base::OkStatus();
  const auto have = splitLines(*current);
  const auto want = splitLines(table);
  for (size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
    const std::string_view h = i < have.size() ? have[i] : "(no line)";
    const std::string_view w = i < want.size() ? want[i] : "(no line)";
    if (h != w) {
      return base::Error(
          fmt::format("the options table differs from the option catalogue at table line {}:\n"
                      "  file:      {}\n  catalogue: {}",
                      i + 1, h, w));
    }
  }
  // Reached when the lines agree but the raw text does not, as when the table is "a" and the
  // document holds "a\n".
  return base::Error("the options table differs from the option catalogue in its line breaks");
}

}  // namespace ferrolt::optionsdoc
