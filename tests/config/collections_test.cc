/*
 * Checks that a CollectionsFilter narrows a list of names by its include and exclude lists, and
 * that the matcher built from it gives matching verdicts on single names.
 */
#include "config/collections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrolt::config {
namespace {

using Names = std::vector<std::string>;

struct FilterCase {
  std::string name;
  CollectionsFilter filter;
  Names in;
  Names want;
};

// An empty include list admits all names, and exclusion wins over inclusion: including a and b,
// then excluding b, turns a, b, c into a.
TEST(CollectionsFilter, ApplyKeepsOrderAndExcludesAfterInclude) {
  const std::vector<FilterCase> cases = {
      {"include then exclude", {{"a", "b"}, {"b"}}, {"a", "b", "c"}, {"a"}},
      {"exclude only", {{}, {"b"}}, {"a", "b", "c"}, {"a", "c"}},
      {"no lists", {}, {"c", "a", "b"}, {"c", "a", "b"}},
      {"duplicates stay", {{"a"}, {}}, {"a", "b", "a"}, {"a", "a"}},
      {"case-sensitive", {{"Orders"}, {}}, {"orders", "Orders"}, {"Orders"}},
      {"no wildcards", {{"ord*"}, {}}, {"orders"}, {}},
      {"empty input", {{"a"}, {"b"}}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.filter.Apply(tc.in), tc.want);
  }
}

TEST(CollectionsFilter, MatcherAgreesWithApply) {
  // b is in both lists and c in neither, which covers both ways out of scope.
  const CollectionsFilter f{{"a", "b"}, {"b"}};
  const CollectionMatcher m = f.Matcher();
  EXPECT_TRUE(m.InScope("a"));
  EXPECT_FALSE(m.InScope("b"));
  EXPECT_FALSE(m.InScope("c"));
  EXPECT_FALSE(m.InScope(""));
}

}  // namespace
}  // namespace ferrolt::config
