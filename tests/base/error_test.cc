/*
 * Checks that errors keep their identity and attached details while wrapping adds text around
 * them. Is and As look through the layers made by Errorf, WithDetail and Join, and Result and
 * Status carry such errors out of functions.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ferrolt::base {
namespace {

const Error ErrTestSentinel = NewSentinel("test sentinel");

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(Error, WrappingKeepsTextAndIdentity) {
  Error wrapped = Errorf("create run: {}", ErrTestSentinel);
  EXPECT_EQ(wrapped.Text(), "create run: test sentinel");
  EXPECT_TRUE(Is(wrapped, ErrTestSentinel));

  Error twice = Errorf("source: {} (attempt {})", wrapped, 3);
  EXPECT_EQ(twice.Text(), "source: create run: test sentinel (attempt 3)");
  EXPECT_TRUE(Is(twice, ErrTestSentinel));
  // Any layer can be matched, not just the innermost sentinel.
  EXPECT_TRUE(Is(twice, wrapped));
}

TEST(Error, IdentityIsNotText) {
  // Equal text does not make two errors the same; a copy does share its original's identity.
  Error same_text("test sentinel");
  EXPECT_FALSE(Is(same_text, ErrTestSentinel));
  EXPECT_FALSE(Is(ErrTestSentinel, same_text));
  Error copy = ErrTestSentinel;
  EXPECT_TRUE(Is(copy, ErrTestSentinel));
}

TEST(Error, JoinListsEveryErrorAndMatchesEach) {
  Error a("first failure");
  Error b = Errorf("second: {}", ErrTestSentinel);
  Error joined = Join({a, b});
  EXPECT_EQ(joined.Text(), "first failure\nsecond: test sentinel");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, ErrTestSentinel));
  EXPECT_FALSE(Is(joined, Error("first failure")));

  Error single = Join({a});
  // Joining one error gives back that error itself, with no layer around it.
  EXPECT_TRUE(single.SameAs(a));
}

TEST(Error, DetailIsFoundThroughWrapping) {
  Error base_err =
      WithDetail(Errorf("insert: {}", ErrTestSentinel), std::make_shared<CodeDetail>(11000));
  Error outer = Errorf("bulk: {}", base_err);
  // The lookup goes through the outer wrapping and gives null when no layer holds this type. The
  // detail adds nothing to the text, so 11000 does not appear in it.
  const auto* detail = As<CodeDetail>(outer);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, 11000);
  EXPECT_EQ(outer.Text(), "bulk: insert: test sentinel");
  EXPECT_TRUE(Is(outer, ErrTestSentinel));
  EXPECT_EQ(As<CodeDetail>(Error("plain")), nullptr);
}

Result<int> Half(int v) {
  // Comparing with zero also catches negative odd numbers, whose remainder is -1.
  if (v % 2 != 0) return Errorf("{} is odd", v);
  return v / 2;
}

Status Check(bool ok) {
  if (!ok) return ErrTestSentinel;
  return OkStatus();
}

TEST(Result, CarriesValueOrError) {
  auto good = Half(8);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 4);
  auto bad = Half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "3 is odd");

  EXPECT_TRUE(Check(true).has_value());
  Status failed = Check(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), ErrTestSentinel));
}

}  // namespace
}  // namespace ferrolt::base
