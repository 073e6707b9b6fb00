// The outcome of a sampling verify pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace ferrolt::migrate {

// One document found missing or different on the destination.
struct Mismatch {
  std::string Collection;
  std::string Key;     // the document key as compact Extended JSON
  std::string Reason;  // "missing in destination" or "document differs"
  std::string SrcSHA;  // for "document differs": 16 hex digits of the expected bytes' SHA-256
  std::string DstSHA;  // for "document differs": the same of the destination bytes
};

// A collection the pass could not sample, and why; the others were checked.
struct UncheckedCollection {
  std::string Collection;
  std::string Reason;
};

struct VerifyReport {
  int64_t SampleSize = 0;  // sampled _id values probed
  int64_t Matched = 0;
  int64_t MissingInDest = 0;
  int64_t Mismatched = 0;
  int64_t Errors = 0;  // probes that could not be judged
  // The first 100 differences, in probe order; empty while none was found.
  std::vector<Mismatch> Mismatches;
  std::vector<UncheckedCollection> Unchecked;
  base::Time StartedAt;
  base::Time FinishedAt;  // unset when the pass ended with an error
};

}  // namespace ferrolt::migrate
