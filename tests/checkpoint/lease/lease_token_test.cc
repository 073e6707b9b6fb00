/*
 * Pins the form of a lease token, sixteen random bytes as 32 lowercase hex digits, and the filter
 * that finds a lease its holder still owns. An injected byte source gives exact output or a
 * failure. The default source can be checked only for form and distinctness.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "checkpoint/documents.h"
#include "checkpoint/lease.h"
#include "checkpoint/store/layout.h"

namespace ferrolt::checkpoint {
namespace {

bool IsLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(LeaseTokenTest, SixteenBytesAsLowercaseHexHighNibbleFirst) {
  // Byte i is 15 * i + 10, so byte 0 is 0x0a and byte 15 is 235, or 0xeb. Nothing wraps, and
  // swapped nibbles would turn the leading 0a into a0.
  const RandomSource counting = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x0f * i + 0x0a);
    return base::OkStatus();
  };
  auto token = newLeaseToken(counting);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "0a192837465564738291a0afbecddceb");
}

TEST(LeaseTokenTest, FromTheOperatingSystem) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = newLeaseToken();
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(token->size(), 32u);
    EXPECT_TRUE(IsLowerHex(*token)) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(LeaseTokenTest, SourceFailure) {
  const base::Error no_entropy("no entropy");
  auto token = newLeaseToken([&](std::span<uint8_t>) -> base::Status { return no_entropy; });
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), "generate lease token: no entropy");
  EXPECT_TRUE(base::Is(token.error(), no_entropy));
}

TEST(LeaseTokenTest, OwnedLeaseIsKeyAndTokenOnly) {
  const Lease lease{"r1", "host-a", "00112233445566778899aabbccddeeff", base::Time::Unix(5)};
  // Owner and expiry stay out of the filter, so a copy of the lease with an outdated ExpiresAt
  // still matches.
  const bson::Doc filter = ownedLease(lease);
  EXPECT_EQ(stored::LayoutOf(filter.bytes()),
            (stored::Layout{{"_id", BSON_TYPE_UTF8}, {"token", BSON_TYPE_UTF8}}));
  EXPECT_EQ(stored::Utf8Of(filter.bytes(), "_id"), "lease::r1");
  EXPECT_EQ(stored::Utf8Of(filter.bytes(), "token"), lease.Token);
}

}  // namespace
}  // namespace ferrolt::checkpoint
