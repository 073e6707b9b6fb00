/*
 * Checks DumpJSON against two references: the JSON library's own dump where no text needs
 * escaping, and literal strings where some does. The library cannot serve as reference for the
 * second kind, since its default dump leaves U+2028 as it is and throws on invalid UTF-8.
 */
#include "cli/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrolt::cli {
namespace {

using nlohmann::ordered_json;

// Trees whose texts need no escaping: the layout is the library's own.
TEST(DumpJSON, LaysOutTreesAsTheLibraryDoes) {
  ordered_json nested;
  nested["RunID"] = "r1";
  nested["Phase"] = 2;
  nested["Total"] = -7;
  nested["Big"] = uint64_t{18'446'744'073'709'551'615U};
  nested["Ratio"] = 0.25;
  nested["Done"] = true;
  nested["Token"] = nullptr;
  nested["Empty"] = ordered_json::object();
  nested["None"] = ordered_json::array();
  nested["List"] =
      ordered_json::array({1, "two", ordered_json::array({3}), ordered_json::object()});
  nested["Inner"]["Key"] = "k";
  nested["Inner"]["Deeper"] = ordered_json::array({ordered_json{{"a", false}}});
  const std::vector<ordered_json> values = {
      nested,
      ordered_json::array(),
      ordered_json::object(),
      ordered_json::array({nested, nested}),
      "text",
      42,
      nullptr,
  };
  for (const ordered_json& v : values) {
    // -1 is the library's compact form on one line, while 0 still breaks lines but indents by
    // nothing.
    for (const int indent : {-1, 0, 2, 4}) {
      SCOPED_TRACE(v.dump() + " indent " + std::to_string(indent));
      EXPECT_EQ(DumpJSON(v, indent), v.dump(indent));
    }
  }
}

TEST(DumpJSON, EscapesTextsAndKeysWithTheProgramsWriter) {
  struct Case {
    std::string text;
    std::string want;  // the text's JSON form
  };
  // Invalid UTF-8 is replaced byte by byte: 0xff and the cut-off pair 0xE2 0x82 give three U+FFFD.
  // The explicit length of 2 keeps the zero byte from ending the string.
  const std::vector<Case> cases = {
      {"quote \" back \\ slash /", R"("quote \" back \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"<&>", R"("<&>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad \xff\xE2\x82", R"("bad \ufffd\ufffd\ufffd")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ordered_json v;
    v[c.text] = c.text;
    EXPECT_EQ(DumpJSON(v, -1), "{" + c.want + ":" + c.want + "}");
    EXPECT_EQ(DumpJSON(ordered_json::array({c.text}), 2), "[\n  " + c.want + "\n]");
  }
}

}  // namespace
}  // namespace ferrolt::cli
