/*
 * Turns checkpoint records into BSON and back, and builds the _id keys and filters that find them.
 * Writers go through the append helpers, which settle the BSON type of strings, integers, bytes
 * and times. Decoders each hand ForEachField a visitor that sends known keys to typed readers and
 * lets other keys pass. Runs and ranges are read in two steps: the stored fields first, then
 * decodeMeta checks the phase and decodeRangeStatus decodes the bounds. attachRanges has an effect
 * only once the state's Snapshot holds its collections.
 */
#include "checkpoint/documents.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "base/strings.h"
#include "bson/element.h"
#include "bson/validate.h"
#include "mongoid/bson_value.h"
#include "mongoid/marshal.h"

namespace ferrolt::checkpoint {
namespace {

// libbson takes key lengths as int. Passing the length matters because a string_view need not end
// in a NUL byte.
int KeyLen(std::string_view key) { return static_cast<int>(key.size()); }

base::Error FieldTypeError(std::string_view what, const bson_iter_t& it) {
  return base::Error(fmt::format("decode {} document: field {} has type {}", what,
                                 base::Quote(bson::Key(it)),
                                 mongoid::TypeName(bson_iter_type(&it))));
}

// BSON's deprecated undefined type is treated the same as null.
bool IsNull(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_NULL(&it) || BSON_ITER_HOLDS_UNDEFINED(&it);
}

// Each reader leaves its target untouched on null (the empty value, as the
// target starts) and fails on any type other than the stored one.
base::Status ReadString(std::string_view what, const bson_iter_t& it, std::string& out) {
  if (IsNull(it)) return base::OkStatus();
  if (!BSON_ITER_HOLDS_UTF8(&it)) return FieldTypeError(what, it);
  out = std::string(bson::Utf8(it));
  return base::OkStatus();
}

// Both widths are accepted because appendNative picks one by value: 5 is stored as int32,
// 3000000000 as int64. A double is refused even when it holds a whole number.
base::Status ReadInt(std::string_view what, const bson_iter_t& it, int64_t& out) {
  if (IsNull(it)) return base::OkStatus();
  if (BSON_ITER_HOLDS_INT32(&it)) {
    out = bson_iter_int32(&it);
  } else if (BSON_ITER_HOLDS_INT64(&it)) {
    out = bson_iter_int64(&it);
  } else {
    return FieldTypeError(what, it);
  }
  return base::OkStatus();
}

base::Status ReadBytes(std::string_view what, const bson_iter_t& it, bson::Raw& out) {
  if (IsNull(it)) return base::OkStatus();
  if (!BSON_ITER_HOLDS_BINARY(&it)) return FieldTypeError(what, it);
  bson_subtype_t subtype{};
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &len, &data);
  // The generic subtype, or its deprecated predecessor that some writers use.
  if (subtype != BSON_SUBTYPE_BINARY && subtype != BSON_SUBTYPE_BINARY_DEPRECATED) {
    return base::Error(fmt::format("decode {} document: field {} has binary subtype {}", what,
                                   base::Quote(bson::Key(it)), static_cast<int>(subtype)));
  }
  // Zero-length binary and null both end up as an empty Raw, the value appendBytes stores as null.
  out = len == 0 ? bson::Raw() : bson::Raw::Copy(data, len);
  return base::OkStatus();
}

// Unlike the others, refuses null: every document that has a flag writes it.
base::Status ReadBool(std::string_view what, const bson_iter_t& it, bool& out) {
  if (!BSON_ITER_HOLDS_BOOL(&it)) return FieldTypeError(what, it);
  out = bson_iter_bool(&it);
  return base::OkStatus();
}

base::Status ReadTime(std::string_view what, const bson_iter_t& it, base::Time& out) {
  if (IsNull(it)) return base::OkStatus();
  if (!BSON_ITER_HOLDS_DATE_TIME(&it)) return FieldTypeError(what, it);
  // The year-1 datetime is exactly the zero Time, so it reads back as unset.
  out = base::Time::UnixMilli(bson_iter_date_time(&it));
  return base::OkStatus();
}

// Calls visit(key, iterator) for every top-level element; stops at the
// first failure.
template <class Visit>
base::Status ForEachField(std::string_view what, std::span<const uint8_t> doc, Visit&& visit) {
  // Validation has to come before the loop: bson_iter_next returns false on corrupt data just as
  // it does at the end, so the loop alone would report a damaged document as fully read.
  if (auto st = bson::Validate(doc); !st) {
    return base::Errorf("decode {} document: {}", what, st.error());
  }
  auto it = bson::Begin(doc);
  if (!it) return base::Error(fmt::format("decode {} document: malformed BSON", what));
  while (bson_iter_next(&*it)) {
    if (auto st = visit(bson::Key(*it), *it); !st) return st;
  }
  return base::OkStatus();
}

// Shared by rangeFields and rangeDoc so that key order and types are the same with or without a
// leading _id. It takes bounds that are already encoded, which leaves it no failure to report
// halfway through a document.
void AppendRangeFields(bson_t* doc, std::string_view run, std::string_view collection,
                       const RangeStatus& range, const encodedBounds& bounds) {
  appendString(doc, "kind", kKindRange);
  appendString(doc, "run_id", run);
  appendString(doc, "collection", collection);
  appendNative(doc, "index", range.Index);
  appendBytes(doc, "lower", bounds.lower);
  appendBytes(doc, "upper", bounds.upper);
  appendNative(doc, "state", static_cast<int64_t>(range.State));
  appendNative(doc, "attempts", range.Attempts);
  appendCounter(doc, "copied", range.Copied);
}

}  // namespace

// docKey({"range", "r1", "users", "7"}) gives "range::r1::users::7". The separator depends on out
// being non-empty, so an empty first part leaves no trace, while a later empty part still adds its
// "::". The key functions here start with a non-empty kind constant.
std::string docKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += "::";
    out += p;
  }
  return out;
}

// The prefix is the value of kKindRun, so run r1 is stored under "ckpt::r1".
std::string ckptKey(std::string_view run) { return docKey({kKindRun, run}); }
std::string indexKey(std::string_view run, std::string_view collection, std::string_view name) {
  return docKey({kKindIndex, run, collection, name});
}
std::string cutoverKey(std::string_view run) { return docKey({kKindCutover, run}); }
std::string leaseKey(std::string_view run) { return docKey({kKindLease, run}); }
std::string progressKey(std::string_view run, std::string_view collection) {
  return docKey({kKindProgress, run, collection});
}
// The index is not padded, so keys sort as text: "...::10" comes before "...::2". Reading by _id
// order therefore does not give index order.
std::string rangeKey(std::string_view run, std::string_view collection, int64_t index) {
  return docKey({kKindRange, run, collection, std::to_string(index)});
}

void appendString(bson_t* doc, std::string_view key, std::string_view value) {
  // libbson writes null for a null pointer, which an empty view may carry.
  const char* data = value.data() != nullptr ? value.data() : "";
  bson_append_utf8(doc, key.data(), KeyLen(key), data, static_cast<int>(value.size()));
}

// Stays int64 for small values too: 1 is stored as int64 here, where appendNative would store it
// as int32.
void appendCounter(bson_t* doc, std::string_view key, int64_t value) {
  bson_append_int64(doc, key.data(), KeyLen(key), value);
}

// Both int32 limits are inclusive: 2147483647 is stored as int32, 2147483648 as int64. ReadInt
// takes either form, so a value may move between widths from one write to the next.
void appendNative(bson_t* doc, std::string_view key, int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    bson_append_int32(doc, key.data(), KeyLen(key), static_cast<int32_t>(value));
  } else {
    bson_append_int64(doc, key.data(), KeyLen(key), value);
  }
}

// An empty value still writes its key, with null, so the document keeps the same keys in the same
// order. ReadBytes turns the null back into an empty Raw.
void appendBytes(bson_t* doc, std::string_view key, const bson::Raw& value) {
  if (value.empty()) {
    bson_append_null(doc, key.data(), KeyLen(key));
    return;
  }
  bson_append_binary(doc, key.data(), KeyLen(key), BSON_SUBTYPE_BINARY, value.data(),
                     static_cast<uint32_t>(value.size()));
}

// BSON datetimes count milliseconds, so any finer part of the time is lost when it is read back.
// An unset time is stored as a real datetime, -62135596800000, and not as null.
void appendTime(bson_t* doc, std::string_view key, const base::Time& value) {
  bson_append_date_time(doc, key.data(), KeyLen(key), value.UnixMilli());
}

// Writes every field that decodeRunDoc reads, including those with no value yet. The phase text
// must be one that ParsePhase accepts, or decodeMeta will reject the run when it is loaded.
bson::Doc newRunDoc(std::string_view run, std::string_view contract_version,
                    std::string_view source_cluster, const base::Time& now) {
  bson::Doc doc;
  appendString(doc.get(), "kind", kKindRun);
  appendString(doc.get(), "run_id", run);
  appendCounter(doc.get(), "version", 1);
  appendString(doc.get(), "phase", String(Phase::Idle));
  appendString(doc.get(), "contract_version", contract_version);
  // The empty Raw becomes null, which holds the key's place in the document until there is a
  // token.
  appendBytes(doc.get(), "t0_token", {});
  appendBytes(doc.get(), "stream_token", {});
  appendString(doc.get(), "source_cluster", source_cluster);
  appendString(doc.get(), "failure_reason", "");
  appendTime(doc.get(), "last_updated", now);
  return doc;
}

// The lower bound is encoded first, so when both are bad the error names the lower one.
// decodeRangeStatus is the reverse step.
base::Result<encodedBounds> encodeRangeBounds(const RangeStatus& range) {
  auto lower = mongoid::MarshalID(range.Lower);
  if (!lower) return base::Errorf("encode range lower bound: {}", lower.error());
  auto upper = mongoid::MarshalID(range.Upper);
  if (!upper) return base::Errorf("encode range upper bound: {}", upper.error());
  return encodedBounds{std::move(*lower), std::move(*upper)};
}

// Carries no _id, so the caller has to supply the key, which rangeKey builds from the same run,
// collection and index.
base::Result<bson::Doc> rangeFields(std::string_view run, std::string_view collection,
                                    const RangeStatus& range) {
  auto bounds = encodeRangeBounds(range);
  if (!bounds) return bounds.error();
  bson::Doc doc;
  AppendRangeFields(doc.get(), run, collection, range, *bounds);
  return doc;
}

// The _id and the index field both come from range.Index, so they cannot disagree. Bounds are
// encoded before the document is started, and a failure returns without building one.
base::Result<bson::Doc> rangeDoc(std::string_view run, std::string_view collection,
                                 const RangeStatus& range) {
  auto bounds = encodeRangeBounds(range);
  if (!bounds) return bounds.error();
  bson::Doc doc;
  appendString(doc.get(), "_id", rangeKey(run, collection, range.Index));
  AppendRangeFields(doc.get(), run, collection, range, *bounds);
  return doc;
}

bson::Doc progressFields(std::string_view run, const SnapshotProgress& progress) {
  bson::Doc doc;
  appendString(doc.get(), "kind", kKindProgress);
  appendString(doc.get(), "run_id", run);
  appendString(doc.get(), "collection", progress.Collection);
  appendString(doc.get(), "strategy", progress.Strategy);
  // The key is left out when there is nothing to record; decodeProgressDoc reads a missing key as
  // an empty string.
  if (!progress.RequestedStrategy.empty()) {
    appendString(doc.get(), "requested_strategy", progress.RequestedStrategy);
  }
  appendCounter(doc.get(), "total_docs", progress.TotalDocs);
  appendTime(doc.get(), "completed_at", progress.CompletedAt);
  return doc;
}

// AcquireLease uses this one body both to insert a new lease and to overwrite an expired one.
// Because the token is part of it, a takeover replaces the old token, and the former holder's
// ownedLease filter stops matching.
bson::Doc newLeaseDoc(std::string_view run, std::string_view owner, std::string_view token,
                      const base::Time& expires_at) {
  bson::Doc doc;
  appendString(doc.get(), "kind", kKindLease);
  appendString(doc.get(), "run_id", run);
  appendString(doc.get(), "owner", owner);
  appendString(doc.get(), "token", token);
  appendTime(doc.get(), "expires_at", expires_at);
  return doc;
}

// Differs from rangeKey only in the kind, so the claim on a range is a document of its own:
// "claim::r1::users::7" beside "range::r1::users::7".
std::string claimKey(std::string_view run, std::string_view collection, int64_t index) {
  return docKey({kKindClaim, run, collection, std::to_string(index)});
}

// Any role other than Owner is named "helper", so a new ClaimRole value would be stored as a
// helper until it gets a case here.
std::string_view claimRoleName(ClaimRole role) {
  return role == ClaimRole::Owner ? "owner" : "helper";
}

// The index is written with appendNative, as in the range document, so both store the same number
// with the same type. The token is stored too, although decodeClaimDoc does not return it.
bson::Doc newClaimDoc(std::string_view run, std::string_view collection, int64_t index,
                      const Claimer& who, const base::Time& expires_at) {
  bson::Doc doc;
  appendString(doc.get(), "kind", kKindClaim);
  appendString(doc.get(), "run_id", run);
  appendString(doc.get(), "collection", collection);
  appendNative(doc.get(), "index", index);
  appendString(doc.get(), "owner", who.Owner);
  appendString(doc.get(), "token", who.Token);
  appendString(doc.get(), "role", claimRoleName(who.Role));
  appendTime(doc.get(), "expires_at", expires_at);
  return doc;
}

// The filter comes back as an open document that callers may extend: ownedLease appends a token
// condition to it.
bson::Doc byID(std::string_view key) {
  bson::Doc doc;
  appendString(doc.get(), "_id", key);
  return doc;
}

// Also the base of collScoped and collScopedByKey, so a change to its keys or their order reaches
// those filters as well.
bson::Doc runScoped(std::string_view kind, std::string_view run) {
  bson::Doc doc;
  appendString(doc.get(), "kind", kind);
  appendString(doc.get(), "run_id", run);
  return doc;
}

bson::Doc collScoped(std::string_view kind, std::string_view run, std::string_view collection) {
  bson::Doc doc = runScoped(kind, run);
  appendString(doc.get(), "collection", collection);
  return doc;
}

// Suits kinds whose keys go on after the collection, such as range, index and claim. A progress
// key ends at the collection, with no trailing "::", so it sorts below the lower bound and would
// not be found.
bson::Doc collScopedByKey(std::string_view kind, std::string_view run,
                          std::string_view collection) {
  bson::Doc doc = collScoped(kind, run, collection);
  // Every key of the group starts with this prefix, which ends in "::";
  // the next prefix in byte order ends in ":;". Names holding "::" can
  // share the prefix, which the other fields tell apart.
  std::string lower = docKey({kind, run, collection}) + "::";
  std::string upper = lower;
  // For range, r1 and users the bounds are "range::r1::users::" and "range::r1::users:;". The key
  // "range::r1::users::7" lies between them, while "range::r1::users2::7" sorts below the lower
  // one because '2' comes before ':'.
  upper.back() = ';';
  bson_t id;
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "_id", &id);
  appendString(&id, "$gte", lower);
  appendString(&id, "$lt", upper);
  // Closing the child completes the parent's length. Between begin and end, only the child may be
  // appended to.
  bson_append_document_end(doc.get(), &id);
  return doc;
}

// The phase stays plain text here, and decodeMeta decides whether it is valid. Keys without a
// case, such as kind, are skipped, so a new stored field needs a line here before it is seen.
base::Result<runDoc> decodeRunDoc(std::span<const uint8_t> doc) {
  constexpr std::string_view what = "run";
  runDoc out;
  auto st = ForEachField(what, doc, [&](std::string_view key, const bson_iter_t& it) {
    if (key == "run_id") return ReadString(what, it, out.RunID);
    if (key == "version") return ReadInt(what, it, out.Version);
    if (key == "phase") return ReadString(what, it, out.Phase);
    if (key == "contract_version") return ReadString(what, it, out.ContractVersion);
    if (key == "t0_token") return ReadBytes(what, it, out.T0Token);
    if (key == "stream_token") return ReadBytes(what, it, out.StreamToken);
    if (key == "source_cluster") return ReadString(what, it, out.SourceCluster);
    if (key == "failure_reason") return ReadString(what, it, out.FailureReason);
    if (key == "last_updated") return ReadTime(what, it, out.LastUpdated);
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

// Reads started_at although progressFields does not write it; a document without that key leaves
// StartedAt unset.
base::Result<progressDoc> decodeProgressDoc(std::span<const uint8_t> doc) {
  constexpr std::string_view what = "progress";
  progressDoc out;
  auto st = ForEachField(what, doc, [&](std::string_view key, const bson_iter_t& it) {
    if (key == "collection") return ReadString(what, it, out.Collection);
    if (key == "strategy") return ReadString(what, it, out.Strategy);
    if (key == "requested_strategy") return ReadString(what, it, out.RequestedStrategy);
    if (key == "total_docs") return ReadInt(what, it, out.TotalDocs);
    if (key == "started_at") return ReadTime(what, it, out.StartedAt);
    if (key == "completed_at") return ReadTime(what, it, out.CompletedAt);
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

// The bounds stay in their encoded bytes here; decodeRangeStatus turns them into values.
base::Result<rangeDocFields> decodeRangeDoc(std::span<const uint8_t> doc) {
  constexpr std::string_view what = "range";
  rangeDocFields out;
  auto st = ForEachField(what, doc, [&](std::string_view key, const bson_iter_t& it) {
    if (key == "collection") return ReadString(what, it, out.Collection);
    if (key == "index") return ReadInt(what, it, out.Index);
    if (key == "lower") return ReadBytes(what, it, out.Lower);
    if (key == "upper") return ReadBytes(what, it, out.Upper);
    if (key == "state") return ReadInt(what, it, out.State);
    if (key == "attempts") return ReadInt(what, it, out.Attempts);
    if (key == "copied") return ReadInt(what, it, out.Copied);
    return base::OkStatus();
  });
  if (!st) return st.error();
  // ReadInt accepts any int64, but decodeRangeStatus later casts State to the RangeState enum. A
  // stored 2147483648 is refused here instead of reaching that cast. Only the width is checked,
  // not whether the number names a state.
  if (out.State < std::numeric_limits<int32_t>::min() ||
      out.State > std::numeric_limits<int32_t>::max()) {
    return base::Error(
        fmt::format("decode range document: field \"state\" holds {}, out of range", out.State));
  }
  return out;
}

bson::Doc indexFields(std::string_view run, const DeferredIndex& index) {
  bson::Doc doc;
  appendString(doc.get(), "kind", kKindIndex);
  appendString(doc.get(), "run_id", run);
  appendString(doc.get(), "collection", index.Collection);
  appendString(doc.get(), "name", index.Name);
  // Gives the stored definition bytes the bson_t form that libbson wants. The append copies them
  // into doc, so the wrapper is not needed after the next line.
  bson::Borrowed definition(index.Definition);
  BSON_APPEND_DOCUMENT(doc.get(), "definition", definition.get());
  // Written whether true or false, which is what allows ReadBool to refuse null when the document
  // is decoded.
  BSON_APPEND_BOOL(doc.get(), "enforced", index.Enforced);
  return doc;
}

base::Result<DeferredIndex> decodeIndexDoc(std::span<const uint8_t> doc) {
  constexpr std::string_view what = "index";
  DeferredIndex out;
  auto st =
      ForEachField(what, doc, [&](std::string_view key, const bson_iter_t& it) -> base::Status {
        if (key == "collection") return ReadString(what, it, out.Collection);
        if (key == "name") return ReadString(what, it, out.Name);
        if (key == "definition") {
          // Null is refused here, unlike in the string, integer, bytes and time readers, and so is
          // an array. A document with no definition key at all still decodes and keeps the default
          // Definition. This branch returns an Error where others return a Status, so the lambda
          // has to spell out its return type.
          if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return FieldTypeError(what, it);
          // Copied so that the result does not depend on the caller's buffer after decoding.
          out.Definition = bson::Raw::Copy(bson::Embedded(it));
          return base::OkStatus();
        }
        if (key == "enforced") return ReadBool(what, it, out.Enforced);
        return base::OkStatus();
      });
  if (!st) return st.error();
  return out;
}

// matched is written on every call, so a false result is stored explicitly and cannot be confused
// with a missing one.
bson::Doc cutoverFields(std::string_view run, const CutoverRecord& record) {
  bson::Doc doc;
  appendString(doc.get(), "kind", kKindCutover);
  appendString(doc.get(), "run_id", run);
  appendTime(doc.get(), "at", record.At);
  BSON_APPEND_BOOL(doc.get(), "matched", record.Matched);
  appendString(doc.get(), "summary", record.Summary);
  return doc;
}

// A null matched is an error, but a missing one passes and keeps the default that CutoverRecord
// starts with. A missing or null time or summary also keeps its default.
base::Result<CutoverRecord> decodeCutoverDoc(std::span<const uint8_t> doc) {
  constexpr std::string_view what = "cutover";
  CutoverRecord out;
  auto st =
      ForEachField(what, doc, [&](std::string_view key, const bson_iter_t& it) -> base::Status {
        if (key == "at") return ReadTime(what, it, out.At);
        if (key == "summary") return ReadString(what, it, out.Summary);
        if (key == "matched") return ReadBool(what, it, out.Matched);
        return base::OkStatus();
      });
  if (!st) return st.error();
  return out;
}

// The stored token is not read, so ReadLease can report the owner and expiry but returns a Lease
// with an empty Token. Renewing or releasing needs the Lease that AcquireLease returned, since
// ownedLease filters on its token.
base::Result<leaseDoc> decodeLeaseDoc(std::span<const uint8_t> doc) {
  constexpr std::string_view what = "lease";
  leaseDoc out;
  auto st = ForEachField(what, doc, [&](std::string_view key, const bson_iter_t& it) {
    if (key == "owner") return ReadString(what, it, out.Owner);
    if (key == "expires_at") return ReadTime(what, it, out.ExpiresAt);
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

// The role is returned as the stored text, without a check against the names claimRoleName
// produces. As with leases, the token is left out.
base::Result<RangeClaim> decodeClaimDoc(std::span<const uint8_t> doc) {
  constexpr std::string_view what = "claim";
  RangeClaim out;
  auto st = ForEachField(what, doc, [&](std::string_view key, const bson_iter_t& it) {
    if (key == "collection") return ReadString(what, it, out.Collection);
    if (key == "index") return ReadInt(what, it, out.Index);
    if (key == "owner") return ReadString(what, it, out.Owner);
    if (key == "role") return ReadString(what, it, out.Role);
    if (key == "expires_at") return ReadTime(what, it, out.ExpiresAt);
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

// The phase is parsed first, so a bad one fails before any State is built. RunID comes from the
// run argument and not from the stored run_id, so the state carries the name the caller asked for.
base::Result<State> decodeMeta(const runDoc& doc, std::string_view run) {
  auto phase = ParsePhase(doc.Phase);
  if (!phase) return phase.error();
  State s;
  s.RunID = std::string(run);
  s.Version = doc.Version;
  s.Phase = *phase;
  s.ContractVersion = doc.ContractVersion;
  s.T0Token = doc.T0Token;
  s.StreamToken = doc.StreamToken;
  s.LastUpdated = doc.LastUpdated;
  s.SourceCluster = doc.SourceCluster;
  s.FailureReason = doc.FailureReason;
  return s;
}

// Errors name the collection and index, because a failure is otherwise hard to tie to one range
// among many.
base::Result<RangeStatus> decodeRangeStatus(const rangeDocFields& doc) {
  auto lower = mongoid::UnmarshalID(doc.Lower.bytes());
  if (!lower) {
    return base::Errorf("decode range lower bound ({} idx {}): {}", doc.Collection, doc.Index,
                        lower.error());
  }
  auto upper = mongoid::UnmarshalID(doc.Upper.bytes());
  if (!upper) {
    return base::Errorf("decode range upper bound ({} idx {}): {}", doc.Collection, doc.Index,
                        upper.error());
  }
  RangeStatus r;
  r.Index = doc.Index;
  r.Lower = std::move(*lower);
  r.Upper = std::move(*upper);
  // Relies on the int32 check in decodeRangeDoc. Code that fills a rangeDocFields in another way
  // has to keep State within that range itself.
  r.State = static_cast<RangeState>(doc.State);
  r.Attempts = doc.Attempts;
  r.Copied = doc.Copied;
  return r;
}

// Snapshot must already hold its collections, since this adds no entries. With entries users and
// orders and groups users and logs, users gets its ranges, orders is left as it was and logs is
// dropped. A group replaces the entry's ranges instead of adding to them. The map is taken by
// value so that its vectors can be moved out; pass it with std::move to avoid copying it.
void attachRanges(State& state,
                  std::map<std::string, std::vector<RangeStatus>, std::less<>> groups) {
  for (auto& [collection, ranges] : groups) {
    auto it = state.Snapshot.find(collection);
    if (it != state.Snapshot.end()) it->second.Ranges = std::move(ranges);
  }
}

}  // namespace ferrolt::checkpoint
