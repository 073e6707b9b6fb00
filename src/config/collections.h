// Which source collections a run covers: an include list (empty means every
// collection) and an exclude list applied after it. Names match exactly and
// case-sensitively; there are no wildcards.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolt::config {

// The filter as a per-name test, for deciding change events one at a time.
class CollectionMatcher {
 public:
  CollectionMatcher(std::span<const std::string> include, std::span<const std::string> exclude);

  // A name in both lists is out of scope.
  bool InScope(std::string_view name) const;

 private:
  std::set<std::string, std::less<>> include_;
  std::set<std::string, std::less<>> exclude_;
};

struct CollectionsFilter {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;

  // The names in scope, in the given order; duplicates stay duplicates.
  std::vector<std::string> Apply(std::span<const std::string> names) const;
  CollectionMatcher Matcher() const;
};

}  // namespace ferrolt::config
