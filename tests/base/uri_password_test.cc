#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace ferrolt::base {
namespace {

TEST(URIPasswordTest, FindsWhatRedactURIHides) {
  struct Case {
    std::string uri;
    std::optional<std::string> password;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"mongodb://bob:s3cret@h:27017/db?x=1", "s3cret", "mongodb://bob:xxxxx@h:27017/db?x=1"},
      {"mongodb://bob:p%40ss@h", "p%40ss", "mongodb://bob:xxxxx@h"},
      {"mongodb://bob:a@b@h/?authSource=@x", "a@b", "mongodb://bob:xxxxx@h/?authSource=@x"},
      {"mongodb://bob:@h", "", "mongodb://bob:xxxxx@h"},
      {"mongodb://bob@h:27017", std::nullopt, "mongodb://bob@h:27017"},
      {"mongodb://h:27017/?replicaSet=rs0", std::nullopt, "mongodb://h:27017/?replicaSet=rs0"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto got = URIPassword(c.uri);
    ASSERT_EQ(got.has_value(), c.password.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.password);
    }
    EXPECT_EQ(RedactURI(c.uri), c.redacted);
  }
}

}  // namespace
}  // namespace ferrolt::base
