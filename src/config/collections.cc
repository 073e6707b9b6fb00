/*
 * Decides whether a collection name is in scope by looking it up in two sets, for a single name or
 * for a whole list.
 */
#include "config/collections.h"

namespace ferrolt::config {

// Copies the names, so the caller's lists need not outlive the matcher.
CollectionMatcher::CollectionMatcher(std::span<const std::string> include,
                                     std::span<const std::string> exclude)
    : include_(include.begin(), include.end()), exclude_(exclude.begin(), exclude.end()) {}

bool CollectionMatcher::InScope(std::string_view name) const {
  // An empty include set skips this test, leaving the exclusions to decide.
  if (!include_.empty() && !include_.contains(name)) return false;
  return !exclude_.contains(name);
}

std::vector<std::string> CollectionsFilter::Apply(std::span<const std::string> names) const {
  // Built once, so the sets are not rebuilt for each name.
  const CollectionMatcher m = Matcher();
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (m.InScope(name)) out.push_back(name);
  }
  return out;
}

CollectionMatcher CollectionsFilter::Matcher() const { return CollectionMatcher(Include, Exclude); }

}  // namespace ferrolt::config
