// The generated options table: what a row shows, and that the check notices
// a catalogue that has moved on without the file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/config_flags.h"
#include "cli/groups.h"
#include "cli/root.h"
#include "flags/flag.h"
#include "optionsdoc/table.h"

namespace ferrolt::optionsdoc {
namespace {

using std::chrono::milliseconds;

// Finds no variable whatever the name, so settings built from it cannot pick up what happens to be
// set on the machine running the tests.
const flags::EnvLookup kNoEnv = [](const std::string&) { return std::optional<std::string>(); };

// The table goes directly in front of the end marker, so a non-empty one must bring its own final
// newline. Without it the end marker would share a line with the last row, and a marker inside a
// line does not count.
std::string markedDoc(std::string_view table) {
  return fmt::format("# Guide\n\nBefore.\n\n{}\n{}{}\n\nAfter.\n", kBeginMarker, table, kEndMarker);
}

// A small catalogue of one option of every kind, on a tree of two commands.
flags::FlagList sampleGroup() {
  // The order here matters: the rows are compared by position with a list written in the same
  // order. The setters do nothing, because only the declarations are under test.
  return flags::List(
      flags::String("a-text", "some text", "", [](config::Config&, std::string) {},
                    {flags::options::Required}),
      flags::Int("a-count", "how many", 3, [](config::Config&, int64_t) {}).Min(1),
      flags::Duration("a-wait", "how long", milliseconds(1500),
                      [](config::Config&, base::Duration) {}),
      flags::Bool("a-switch", "on or off", false, [](config::Config&, bool) {}),
      flags::StringSlice("a-list", {}, "names", [](config::Config&, std::vector<std::string>) {}),
      flags::Enum(
          "a-choice", "x", std::vector<std::string_view>{"x", "y"},
          [](config::Config&, std::string) {}, "pick one"));
}

// The reverse of a-text: a default but no help, so the description cell has to come out empty.
flags::FlagList otherGroup() {
  return flags::List(flags::String("b-only", "", "b", [](config::Config&, std::string) {}));
}

TEST(OptionsDocRowsTest, ShowsTypeDefaultEnvironmentCommandsAndHelp) {
  cli::Command root("tool", "");
  auto first = std::make_unique<cli::Command>("first", "");
  auto second = std::make_unique<cli::Command>("second", "");
  // The groups overlap in otherGroup, so b-only is registered on both commands and must still give
  // one row, listing first and second.
  const std::vector<flags::Group> both = {sampleGroup, otherGroup};
  const std::vector<flags::Group> only_other = {otherGroup};
  // Registration has to come before the moves below, which leave first and second null.
  ASSERT_TRUE(cli::registerConfigFlags(*first, both));
  ASSERT_TRUE(cli::registerConfigFlags(*second, only_other));
  root.AddCommand(std::move(first));
  root.AddCommand(std::move(second));
  const flags::Settings v("FERROLT", kNoEnv);

  const auto rows = Rows(both, root, v);
  struct Want {
    std::string name, env, type, initial, commands, help;
  };
  // The values are still unescaped: a-choice keeps its plain x|y here, and the backslash is added
  // only when the table is rendered. The wait of 1500 ms is expected as 1.5s, and Required and
  // Min(1) show up as suffixes of the help text.
  const std::vector<Want> want = {
      {"a-text", "FERROLT_A_TEXT", "text", "", "first", "some text (required)"},
      {"a-count", "FERROLT_A_COUNT", "integer", "3", "first", "how many (min 1)"},
      {"a-wait", "FERROLT_A_WAIT", "duration", "1.5s", "first", "how long"},
      {"a-switch", "FERROLT_A_SWITCH", "bool", "false", "first", "on or off"},
      {"a-list", "FERROLT_A_LIST", "list", "", "first", "names"},
      {"a-choice", "FERROLT_A_CHOICE", "enum", "x", "first", "pick one: x|y"},
      {"b-only", "FERROLT_B_ONLY", "text", "b", "first,second", ""},
  };
  // Fatal on a mismatch, since the loop indexes rows by the size of want and would read past the
  // end of a shorter result.
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].env, want[i].env);
    EXPECT_EQ(rows[i].type, want[i].type);
    EXPECT_EQ(rows[i].initial, want[i].initial);
    EXPECT_EQ(fmt::format("{}", fmt::join(rows[i].commands, ",")), want[i].commands);
    EXPECT_EQ(rows[i].help, want[i].help);
  }
}

TEST(OptionsDocRenderTest, EscapesCellSeparatorsAndQuotesDefaults) {
  // A bare | would end its cell early, so x|y must become x\|y even between backticks. The second
  // row has no default and no commands: both cells stay empty, without a pair of backticks around
  // nothing.
  const std::string table =
      RenderTable({{"a-choice", "FERROLT_A_CHOICE", "enum", "x|y", {"run", "stream"}, "pick: x|y"},
                   {"a-text", "FERROLT_A_TEXT", "text", "", {}, "t"}});
  EXPECT_EQ(table,
            "| Flag | Environment variable | Type | Default | Commands | Description |\n"
            "|---|---|---|---|---|---|\n"
            "| `--a-choice` | `FERROLT_A_CHOICE` | enum | `x\\|y` | run, stream | pick: x\\|y |\n"
            "| `--a-text` | `FERROLT_A_TEXT` | text |  |  | t |\n");
}

TEST(OptionsDocMarkersTest, ExtractAndReplaceKeepTheRestOfTheFile) {
  const std::string doc = markedDoc("| old |\n");
  auto table = Extract(doc);
  ASSERT_TRUE(table) << table.error().Text();
  // The extracted text keeps its final newline but not the one after the begin marker, so it
  // equals exactly what was put in.
  EXPECT_EQ(*table, "| old |\n");
  auto replaced = Replace(doc, "| new |\n| rows |\n");
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // Two rows replace one, so the text after the end marker has to shift without being changed.
  EXPECT_EQ(*replaced, markedDoc("| new |\n| rows |\n"));
}

TEST(OptionsDocMarkersTest, RejectsMissingRepeatedOrMisorderedMarkers) {
  const std::string begin(kBeginMarker);
  const std::string end(kEndMarker);
  struct Case {
    std::string name, doc, message;
  };
  // The count covers each marker separately: "no end" has one begin marker and still reports 0.
  // "end first" has one of each, so it passes the count and fails on order alone.
  const std::vector<Case> cases = {
      {"no markers", "# Guide\n", "found 0"},
      {"no end", begin + "\n| t |\n", "found 0"},
      {"two begins", begin + "\n" + begin + "\n" + end + "\n", "found 2"},
      {"end first", end + "\n" + begin + "\n", "before the begin marker"},
      {"marker inside a line", "see " + begin + "\n" + end + "\n", "found 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = Extract(c.doc);
    ASSERT_FALSE(extracted);
    EXPECT_NE(extracted.error().Text().find(c.message), std::string::npos)
        << extracted.error().Text();
    // Replace and Check must refuse the same documents; the wording is compared only for Extract.
    EXPECT_FALSE(Replace(c.doc, "| t |\n"));
    EXPECT_FALSE(Check(c.doc, "| t |\n"));
  }
}

// The real catalogue and tree: a file written from them passes, and one
// more option in the catalogue makes the same file fail, naming the option.
TEST(OptionsDocCheckTest, FailsWhenTheCatalogueGainsAnOptionTheFileLacks) {
  auto root = cli::New(kNoEnv);
  ASSERT_TRUE(root) << root.error().Text();
  const flags::Settings v = cli::newSettings(kNoEnv);
  const std::string table = RenderTable(Rows(cli::allGroups(), **root, v));
  const std::string doc = markedDoc(table);
  EXPECT_TRUE(Check(doc, table));

  std::vector<flags::Group> grown = cli::allGroups();
  // The tree was built before this group was added, so none of its commands registered the option
  // from it; the row must come from the catalogue passed to Rows.
  grown.push_back([] {
    return flags::List(flags::Int("limits-max-docs", "stop after this many documents", 0,
                                  [](config::Config&, int64_t) {}));
  });
  const auto failed = Check(doc, RenderTable(Rows(grown, **root, v)));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("--limits-max-docs"), std::string::npos)
      << failed.error().Text();

  // A changed default is caught as well as a new option.
  std::string stale = table;
  // Relies on the real catalogue having an integer option with default 500. If none is left, the
  // assertion below stops the test before replace is called with npos, which would throw.
  const std::string old_default = "| integer | `500` |";
  const auto at = stale.find(old_default);
  ASSERT_NE(at, std::string::npos);
  stale.replace(at, old_default.size(), "| integer | `1000` |");
  // The roles are swapped from the case above: here the document is altered and the rendered table
  // is the current one.
  EXPECT_FALSE(Check(markedDoc(stale), table));
}

}  // namespace
}  // namespace ferrolt::optionsdoc
