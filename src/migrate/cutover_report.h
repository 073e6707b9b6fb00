// What a cut-over found: the changes it drained, what became of each index,
// how the two sides' indexes differ, the verify, and whether the source
// stayed still meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "migrate/full_verify_report.h"
#include "migrate/indexes.h"

namespace ferrolt::migrate {

// One index the cut-over dealt with.
struct IndexOutcome {
  std::string Collection;
  std::string Name;
  // "enforced" (a deferred unique or TTL index now built as on the source),
  // "already enforced" (by an earlier cut-over), "created" (the source had
  // it and the destination did not), or "failed".
  std::string Result;
  std::string Error;                       // with "failed"
  std::vector<std::string> DuplicateKeys;  // with "failed" on duplicates: up to 100 values
};

struct CutoverReport {
  std::string RunID;
  int64_t Drained = 0;  // changes of collections in scope applied while draining
  std::vector<IndexOutcome> Indexes;
  std::vector<IndexDifference> IndexDifferences;
  FullVerifyReport Verify;  // every document, both sides
  // The source had changes in scope after the drained position once the
  // checks were done: what was checked may already be out of date.
  bool SourceChanged = false;
  bool Matched = false;  // nothing failed, differed or changed
  base::Time StartedAt;
  base::Time FinishedAt;
};

}  // namespace ferrolt::migrate
