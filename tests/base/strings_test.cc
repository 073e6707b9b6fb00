#include "base/strings.h"

#include <gtest/gtest.h>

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

TEST(JSONString, EscapesWhatJSONRequires) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok\xff", R"("ok\ufffd")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out);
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

}  // namespace
}  // namespace ferrolt::base
