/*
 * Turns a JSON value into text by walking it recursively and appending to one string, with the
 * program's own writer for texts and keys and the library's for other scalars.
 */
#include "cli/json_text.h"

#include "base/strings.h"

namespace ferrolt::cli {
namespace {

using nlohmann::ordered_json;

constexpr base::JSONStringStyle kStyle{.short_control = true};

void NewLine(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  // With indent 2 and depth 3 the new line starts with 6 blanks.
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void Append(std::string& out, const ordered_json& v, int indent, int depth) {
  if (v.is_string()) {
    base::AppendJSONString(out, v.get_ref<const std::string&>(), kStyle);
    return;
  }
  if (!v.is_structured()) {
    out += v.dump();  // numbers, booleans and null, as the library prints them
    return;
  }
  const bool object = v.is_object();
  // Returns early, so an empty container stays on one line even when indenting.
  if (v.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it != v.begin()) out += ',';
    NewLine(out, indent, depth + 1);
    if (object) {
      base::AppendJSONString(out, it.key(), kStyle);
      out += indent < 0 ? ":" : ": ";
    }
    Append(out, it.value(), indent, depth + 1);
  }
  // Uses depth, not depth + 1, so the closing bracket lines up with the line that opened it.
  NewLine(out, indent, depth);
  out += object ? '}' : ']';
}

}  // namespace

std::string DumpJSON(const ordered_json& value, int indent) {
  std::string out;
  Append(out, value, indent, 0);
  return out;
}

}  // namespace ferrolt::cli
