// What a full verify found: every document of every collection in scope
// compared on both sides, with examples, and the indexes and collection
// options of both sides compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "migrate/indexes.h"

namespace ferrolt::migrate {

// One document found missing, extra or different.
struct DocumentDifference {
  std::string Collection{};
  std::string Key;     // compact Extended JSON of {_id: value}
  std::string SrcSHA;  // 16 hex digits of the expected bytes; empty for an extra document
  std::string DstSHA;  // the same of the destination's bytes; empty for a missing one
};

struct CollectionCheck {
  std::string Collection{};
  int64_t Checked = 0;  // source documents compared
  int64_t Matched = 0;
  int64_t Missing = 0;    // on the source, not on the destination
  int64_t Extra = 0;      // on the destination, not on the source
  int64_t Different = 0;  // on both, with other bytes
  // Why the collection could not be checked; empty when it was.
  std::string Unchecked{};
};

// A collection option that differs (collation, validator, capped size).
struct CollectionDifference {
  std::string Collection{};
  std::string Difference;
};

struct FullVerifyReport {
  int64_t Checked = 0;
  int64_t Matched = 0;
  int64_t Missing = 0;
  int64_t Extra = 0;
  int64_t Different = 0;
  // Differences read again after the pass, and those of them gone by then
  // (changes a running stream had not applied yet), which are in none of
  // the counts.
  int64_t Rechecked = 0;
  int64_t RecheckedAway = 0;
  std::vector<CollectionCheck> Collections;  // in listing order
  // Up to 100 of each kind, in the order found.
  std::vector<DocumentDifference> MissingExamples;
  std::vector<DocumentDifference> ExtraExamples;
  std::vector<DocumentDifference> DifferentExamples;
  std::vector<IndexDifference> IndexDifferences;
  // Unique and TTL indexes the run builds at its cut-over: expected to
  // differ until then, and no failure of the check.
  std::vector<IndexDifference> DeferredIndexes;
  std::vector<CollectionDifference> CollectionDifferences;
  base::Time StartedAt;
  base::Time FinishedAt;  // unset when the pass ended with an error

  // Nothing missing, extra or different, every collection checked, no index
  // or option difference but the deferred ones.
  bool Matches() const;
  int64_t UncheckedCollections() const;
};

}  // namespace ferrolt::migrate
