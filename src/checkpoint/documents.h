// The stored form of checkpoint documents: their _id keys, the run, range,
// progress and lease documents (built as they are written and decoded as
// they are read), and the filters the store queries with.
//
// This layout is a persisted format shared by every build: keys, key order,
// BSON types and _id forms must not change. Counters are always int64;
// native integers (index, state, attempts) are int32 when they fit; byte
// sequences are binary subtype 0, or null when empty; times are UTC
// datetimes, the unset time being the datetime of 0001-01-01T00:00:00Z.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "bson/doc.h"
#include "bson/raw.h"
#include "checkpoint/state.h"

namespace ferrolt::checkpoint {

inline constexpr std::string_view kDefaultCollection = "ferrolt_checkpoints";
inline constexpr std::string_view kLookupIndex = "ckpt_kind_run_id";

inline constexpr std::string_view kKindRun = "ckpt";
inline constexpr std::string_view kKindLease = "lease";
inline constexpr std::string_view kKindProgress = "progress";
inline constexpr std::string_view kKindRange = "range";
inline constexpr std::string_view kKindIndex = "index";
inline constexpr std::string_view kKindCutover = "cutover";
inline constexpr std::string_view kKindClaim = "claim";

// _id keys: the parts joined with "::".
std::string docKey(std::initializer_list<std::string_view> parts);
std::string ckptKey(std::string_view run);
std::string leaseKey(std::string_view run);
std::string progressKey(std::string_view run, std::string_view collection);
// The index in decimal, with a minus sign when negative.
std::string rangeKey(std::string_view run, std::string_view collection, int64_t index);

// Value encoders, one per stored value kind.
void appendString(bson_t* doc, std::string_view key, std::string_view value);
void appendCounter(bson_t* doc, std::string_view key, int64_t value);
void appendNative(bson_t* doc, std::string_view key, int64_t value);
void appendBytes(bson_t* doc, std::string_view key, const bson::Raw& value);
void appendTime(bson_t* doc, std::string_view key, const base::Time& value);

// The run document without _id, as a new run is created: version 1, phase
// idle, no tokens, no failure reason, last_updated = now.
bson::Doc newRunDoc(std::string_view run, std::string_view contract_version,
                    std::string_view source_cluster, const base::Time& now);

// Both bounds in their stored form; "encode range lower bound: %w" or
// "encode range upper bound: %w" when one cannot be encoded.
struct encodedBounds {
  bson::Raw lower;
  bson::Raw upper;
};
base::Result<encodedBounds> encodeRangeBounds(const RangeStatus& range);

// The range document's fields after _id (kind ... copied).
base::Result<bson::Doc> rangeFields(std::string_view run, std::string_view collection,
                                    const RangeStatus& range);
// The whole range document, _id first.
base::Result<bson::Doc> rangeDoc(std::string_view run, std::string_view collection,
                                 const RangeStatus& range);

// The progress document's fields that every write sets: kind, run_id,
// collection, strategy, total_docs, completed_at (started_at is written
// once, on creation).
bson::Doc progressFields(std::string_view run, const SnapshotProgress& progress);

std::string indexKey(std::string_view run, std::string_view collection, std::string_view name);
std::string cutoverKey(std::string_view run);
std::string claimKey(std::string_view run, std::string_view collection, int64_t index);
// "owner" or "helper".
std::string_view claimRoleName(ClaimRole role);

// The deferred-index document's fields after _id.
bson::Doc indexFields(std::string_view run, const DeferredIndex& index);
base::Result<DeferredIndex> decodeIndexDoc(std::span<const uint8_t> doc);
// The cut-over document's fields after _id.
bson::Doc cutoverFields(std::string_view run, const CutoverRecord& record);
base::Result<CutoverRecord> decodeCutoverDoc(std::span<const uint8_t> doc);

// The lease document without _id.
bson::Doc newLeaseDoc(std::string_view run, std::string_view owner, std::string_view token,
                      const base::Time& expires_at);

// The claim document without _id.
bson::Doc newClaimDoc(std::string_view run, std::string_view collection, int64_t index,
                      const Claimer& who, const base::Time& expires_at);

// Filters. Every kind-scoped filter puts kind first.
bson::Doc byID(std::string_view key);
bson::Doc runScoped(std::string_view kind, std::string_view run);
bson::Doc collScoped(std::string_view kind, std::string_view run, std::string_view collection);
// collScoped, with the _id range that holds the keys of exactly those
// documents' kind, run and collection: an _id index finds them without
// reading the run's other documents.
bson::Doc collScopedByKey(std::string_view kind, std::string_view run, std::string_view collection);

// A run document as stored, before its phase text is checked.
struct runDoc {
  std::string RunID;
  int64_t Version = 0;
  std::string Phase;
  std::string ContractVersion;
  bson::Raw T0Token;
  bson::Raw StreamToken;
  std::string SourceCluster;
  std::string FailureReason;
  base::Time LastUpdated;
};

struct progressDoc {
  std::string Collection;
  std::string Strategy;
  std::string RequestedStrategy;
  int64_t TotalDocs = 0;
  base::Time StartedAt;
  base::Time CompletedAt;
};

struct rangeDocFields {
  std::string Collection;
  int64_t Index = 0;
  bson::Raw Lower;
  bson::Raw Upper;
  int64_t State = 0;
  int64_t Attempts = 0;
  int64_t Copied = 0;
};

struct leaseDoc {
  std::string Owner;
  base::Time ExpiresAt;
};

// Decoders. Unknown keys are ignored, a missing or null value reads as
// empty (zero, "", no bytes, unset), and a value of any other type than the
// stored one is an error naming the key; integers may be of either width.
base::Result<runDoc> decodeRunDoc(std::span<const uint8_t> doc);
base::Result<progressDoc> decodeProgressDoc(std::span<const uint8_t> doc);
base::Result<rangeDocFields> decodeRangeDoc(std::span<const uint8_t> doc);
base::Result<leaseDoc> decodeLeaseDoc(std::span<const uint8_t> doc);
base::Result<RangeClaim> decodeClaimDoc(std::span<const uint8_t> doc);

// The State of a stored run document named run: its phase must be one of
// the four names (the ParsePhase error otherwise); Snapshot is empty.
base::Result<State> decodeMeta(const runDoc& doc, std::string_view run);

// The range's status with both bounds decoded; "decode range lower bound
// (%s idx %d): %w" or the same for the upper bound when one cannot be.
base::Result<RangeStatus> decodeRangeStatus(const rangeDocFields& doc);

// Gives each collection of state.Snapshot its group of ranges, in the order
// given. A group whose collection has no progress entry is dropped; an
// entry without a group keeps an empty range list.
void attachRanges(State& state,
                  std::map<std::string, std::vector<RangeStatus>, std::less<>> groups);

}  // namespace ferrolt::checkpoint
