// ferrolt-optionsdoc prints the configuration table of docs/operations.md
// from the option catalogue, checks a file's table against it (--check) or
// rewrites that table in place (--write).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/config_flags.h"
#include "cli/groups.h"
#include "cli/root.h"
#include "optionsdoc/table.h"

namespace {

constexpr std::string_view kUsage =
    "usage: ferrolt-optionsdoc              print the options table\n"
    "       ferrolt-optionsdoc --check FILE exit 1 when FILE's table differs from the catalogue\n"
    "       ferrolt-optionsdoc --write FILE replace FILE's table with the catalogue's\n";

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Through a temporary file and a rename, so an interrupted write leaves the
// old file whole.
bool writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.good()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrolt;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(argc == 1 || (argc == 3 && (mode == "--check" || mode == "--write")))) {
    std::cerr << kUsage;
    return 2;
  }

  // The table describes the defaults, so no environment variable may leak in.
  const flags::EnvLookup no_env = [](const std::string&) { return std::optional<std::string>(); };
  auto root = cli::New(no_env);
  if (!root) {
    std::cerr << "ferrolt-optionsdoc: " << root.error().Text() << "\n";
    return 1;
  }
  const flags::Settings v = cli::newSettings(no_env);
  const std::string table = optionsdoc::RenderTable(optionsdoc::Rows(cli::allGroups(), **root, v));
  if (argc == 1) {
    std::cout << table;
    return 0;
  }

  const std::string path = argv[2];
  const auto doc = readFile(path);
  if (!doc) {
    std::cerr << "ferrolt-optionsdoc: cannot read " << path << "\n";
    return 1;
  }
  if (mode == "--check") {
    if (auto s = optionsdoc::Check(*doc, table); !s) {
      std::cerr << "ferrolt-optionsdoc: " << path << ": " << s.error().Text()
                << "\nRegenerate it with: ferrolt-optionsdoc --write " << path << "\n";
      return 1;
    }
    return 0;
  }
  auto updated = optionsdoc::Replace(*doc, table);
  if (!updated) {
    std::cerr << "ferrolt-optionsdoc: " << path << ": " << updated.error().Text() << "\n";
    return 1;
  }
  if (*updated != *doc && !writeFile(path, *updated)) {
    std::cerr << "ferrolt-optionsdoc: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
