/*
 * Checks the base64 encoder and the strict decoder against each other: known pairs in both
 * directions, round trips of binary data of several lengths, and malformed texts that must come
 * back as an error.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrolt::base {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // The last row holds a zero byte, so its length of 4 is passed explicitly; without it the string
  // would stop at two bytes.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00\x3e", 4), "+/8APg=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(Bytes(c.plain)), c.encoded);
    auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, Bytes(c.plain));
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74 and so on pass through both padding
  // forms and none.
  for (size_t n = 0; n <= all.size(); n += 37) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
    auto decoded = Base64Decode(Base64Encode(part));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, part);
  }
}

// "Zh==" differs from "Zg==" only in bits the padding leaves unused.
TEST(Base64Test, RejectsWhatTheEncoderNeverWrites) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v",
                          "Zh==", "Zm9=x===", "=Zg="}) {
    SCOPED_TRACE(bad);
    auto decoded = Base64Decode(bad);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().Text().starts_with("illegal base64 data"))
        << decoded.error().Text();
  }
}

}  // namespace
}  // namespace ferrolt::base
