#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ferrolt::base {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xC3", R"("\xc3")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid UTF-8
      {"run/1 x", R"("run/1 x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(JSONString, EscapesWhatJSONRequiresInEachStyle) {
  struct Case {
    std::string in;
    std::string plain;  // the default style
    std::string short_control;
    std::string html_safe;  // with short_control too
  };
  const std::string same = "";  // the plain text in every style
  const std::vector<Case> cases = {
      {"", R"("")", same, same},
      {"a\"b\\c/d", R"("a\"b\\c/d")", same, same},
      {"\n\r\t", R"("\n\r\t")", same, same},
      {"\b\f", R"("\u0008\u000c")", R"("\b\f")", R"("\b\f")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")", same, same},
      {"\x7f", "\"\x7f\"", same, same},
      {"<a>&b", R"("<a>&b")", same, R"("\u003ca\u003e\u0026b")"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")", same, same},
      {"caf\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80\"",
       same, same},
      {"ok\xff", R"("ok\ufffd")", same, same},
      {"\xE2\x82", R"("\ufffd\ufffd")", same, same},                      // a truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")", same, same},                      // an overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", same, same},            // an encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", same, same},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::pair<JSONStringStyle, std::string> styles[] = {
        {{}, c.plain},
        {{.short_control = true}, c.short_control.empty() ? c.plain : c.short_control},
        {{.short_control = true, .html_safe = true}, c.html_safe.empty() ? c.plain : c.html_safe},
    };
    for (const auto& [style, want] : styles) {
      SCOPED_TRACE(style.short_control + 2 * style.html_safe);
      std::string out = "kept:";
      AppendJSONString(out, c.in, style);
      EXPECT_EQ(out, "kept:" + want);
    }
  }
}

TEST(RedactURI, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"mongodb://user:secret@host:27017/db?authSource=admin",
       "mongodb://user:xxxxx@host:27017/db?authSource=admin"},
      {"mongodb://user:se%40cret@h1,h2/?replicaSet=rs0",
       "mongodb://user:xxxxx@h1,h2/?replicaSet=rs0"},
      {"mongodb://user:p@ss/w@rd@host/db", "mongodb://user:xxxxx@host/db"},
      {"mongodb://user@host/db", "mongodb://user@host/db"},
      {"mongodb://host:27017/?w=majority", "mongodb://host:27017/?w=majority"},
      {"mongodb://host/?authMechanismProperties=a:b@c",
       "mongodb://host/?authMechanismProperties=a:b@c"},
      {"user:secret@host", "user:xxxxx@host"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURI(c.in), c.out);
  }
}

TEST(DecodeRune, RejectsOverlongAndTruncatedSequences) {
  EXPECT_FALSE(DecodeRune("\xC0\x80", 0).valid);          // overlong NUL
  EXPECT_FALSE(DecodeRune("\xE0\x80\x80", 0).valid);      // overlong
  EXPECT_FALSE(DecodeRune("\xF4\x90\x80\x80", 0).valid);  // past U+10FFFF
  EXPECT_FALSE(DecodeRune("\xE2\x86", 0).valid);          // truncated
  Rune r = DecodeRune("x\xE2\x86\x92", 1);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.value, U'\u2192');
  EXPECT_EQ(r.size, 3u);
  std::string out;
  AppendRune(out, U'\U0001F600');
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

TEST(TrimSpace, TrimsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t r1 \r\n"), "r1");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace(" \v\f "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");
}

}  // namespace
}  // namespace ferrolt::base
