// Range claims: how the processes that copy one run's snapshot plan share it
// without copying a range twice. A claim is a document per range, held with
// a token and an expiry like the run lease; a claim that stops being renewed
// can be taken over, so the ranges of a process that died are copied again.
#include "checkpoint/documents.h"
#include "checkpoint/tolmen_store.h"
#include "mongo/error.h"

namespace ferrolt::checkpoint {
namespace {

// The server's code for a write that breaks a unique index; ClaimRange meets it when two upserts
// of one key race.
constexpr int32_t kDuplicateKey = 11000;

// {kind: "claim", run_id: run}
bson::Doc runClaims(std::string_view run) { return runScoped(kKindClaim, run); }

}  // namespace

// Works in two steps: an upsert that writes only if the claim does not exist (Fresh), then an
// update whose filter admits only a claim that may be taken (Reclaimed, or Refused when nothing
// matched).
base::Result<ClaimResult> tolmenStore::ClaimRange(const base::Context& ctx, std::string_view run,
                                                  std::string_view collection, int64_t index,
                                                  const Claimer& who, base::Duration ttl) {
  // One clock reading serves both the new expiry and the test for an expired claim. With at =
  // 12:00:00 and a ttl of 30s, the new claim runs to 12:00:30, and an old one that ends at
  // 12:00:00 or earlier can be taken over.
  const base::Time at = now();
  const bson::Doc body = newClaimDoc(run, collection, index, who, at.Add(ttl));
  const std::string key = claimKey(run, collection, index);
  auto h = handle(ctx);
  if (!h) return base::Errorf("claim range: {}", h.error());

  bson::Doc insert;
  // $setOnInsert has no effect on an existing document, so this step cannot disturb a claim that
  // someone holds.
  BSON_APPEND_DOCUMENT(insert.get(), "$setOnInsert", body.get());
  auto inserted =
      mongo::UpdateOne(ctx, h->client, ns(), byID(key).get(), insert.get(), /*upsert=*/true);
  // A duplicate key means another process inserted the claim between this upsert's lookup and its
  // insert. That is the same as finding it there, so control goes on to the takeover.
  if (!inserted && !mongo::IsServerError(inserted.error(), kDuplicateKey)) {
    return base::Errorf("claim range: {}", inserted.error());
  }
  if (inserted && inserted->upserted == 1) return ClaimResult::Fresh;

  // A claim exists: it is this process's own, or one that may be taken over.
  bson::Doc free = byID(key);
  {
    // Adds $or: [{expires_at: {$lte: at}}, {token: who.Token}] to the key filter, with a third
    // branch for owners. Each nested document must be closed before its parent is appended to
    // again, which is why alt can be reused.
    bson_t any, alt;
    BSON_APPEND_ARRAY_BEGIN(free.get(), "$or", &any);
    BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &alt);
    {
      bson_t cond;
      BSON_APPEND_DOCUMENT_BEGIN(&alt, "expires_at", &cond);
      appendTime(&cond, "$lte", at);
      bson_append_document_end(&alt, &cond);
    }
    bson_append_document_end(&any, &alt);
    BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &alt);
    appendString(&alt, "token", who.Token);
    bson_append_document_end(&any, &alt);
    // An Owner may also take a claim stored with the Owner role under another token, even before
    // it expires; a claimer of another role has to wait for the expiry.
    if (who.Role == ClaimRole::Owner) {
      BSON_APPEND_DOCUMENT_BEGIN(&any, "2", &alt);
      appendString(&alt, "role", claimRoleName(ClaimRole::Owner));
      bson_append_document_end(&any, &alt);
    }
    bson_append_array_end(free.get(), &any);
  }
  bson::Doc take;
  BSON_APPEND_DOCUMENT(take.get(), "$set", body.get());
  // The server tests the filter and writes as one atomic step on the document, so a claim renewed
  // since the first step no longer counts as expired.
  auto taken = mongo::UpdateOne(ctx, h->client, ns(), free.get(), take.get(), /*upsert=*/false);
  if (!taken) return base::Errorf("take over range claim: {}", taken.error());
  // Counts matches, not changes, so a claim rewritten with identical values is still Reclaimed.
  return taken->matched > 0 ? ClaimResult::Reclaimed : ClaimResult::Refused;
}

base::Result<std::optional<RangeStatus>> tolmenStore::LoadRange(const base::Context& ctx,
                                                                std::string_view run,
                                                                std::string_view collection,
                                                                int64_t index) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("load range: {}", h.error());
  auto found =
      mongo::Find(ctx, h->client, ns(), byID(rangeKey(run, collection, index)).get(), {.limit = 1});
  if (!found) return base::Errorf("load range: {}", found.error());
  // No stored document is a success with an empty optional, distinct from a failed read or decode.
  if (found->empty()) return std::optional<RangeStatus>();
  auto fields = decodeRangeDoc(found->front().bytes());
  if (!fields) return base::Errorf("load range: {}", fields.error());
  auto status = decodeRangeStatus(*fields);
  if (!status) return status.error();
  return std::optional<RangeStatus>(std::move(*status));
}

// Extends the listed claims in one update and returns the count UpdateMany reports. The filter
// tests the token but not the expiry: a claim that lapsed but was not taken over is revived, while
// one now under another token is left alone.
base::Result<int64_t> tolmenStore::RenewClaims(const base::Context& ctx, std::string_view run,
                                               std::string_view token,
                                               std::span<const RangeRef> held, base::Duration ttl) {
  if (held.empty()) return int64_t{0};
  const base::Time expiry = now().Add(ttl);
  auto h = handle(ctx);
  if (!h) return base::Errorf("renew range claims: {}", h.error());
  bson::Doc filter = runClaims(run);
  appendString(filter.get(), "token", token);
  {
    bson_t id, in;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &id);
    BSON_APPEND_ARRAY_BEGIN(&id, "$in", &in);
    for (size_t i = 0; i < held.size(); ++i) {
      // BSON arrays are documents keyed by decimal position, so the keys run "0", "1", "2" and so
      // on.
      appendString(&in, std::to_string(i), claimKey(run, held[i].Collection, held[i].Index));
    }
    bson_append_array_end(&id, &in);
    bson_append_document_end(filter.get(), &id);
  }
  bson::Doc update;
  {
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    appendTime(&set, "expires_at", expiry);
    bson_append_document_end(update.get(), &set);
  }
  auto renewed = mongo::UpdateMany(ctx, h->client, ns(), filter.get(), update.get());
  if (!renewed) return base::Errorf("renew range claims: {}", renewed.error());
  return *renewed;
}

// Returns the run's claims whoever holds them, expired ones included; a single document that does
// not decode fails the whole read.
base::Result<std::vector<RangeClaim>> tolmenStore::ReadClaims(const base::Context& ctx,
                                                              std::string_view run) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("read range claims: {}", h.error());
  auto found = mongo::Find(ctx, h->client, ns(), runClaims(run).get());
  if (!found) return base::Errorf("read range claims: {}", found.error());
  std::vector<RangeClaim> out;
  out.reserve(found->size());
  for (const bson::Raw& doc : *found) {
    auto claim = decodeClaimDoc(doc.bytes());
    if (!claim) return base::Errorf("read range claims: {}", claim.error());
    out.push_back(std::move(*claim));
  }
  return out;
}

base::Status tolmenStore::DeleteClaims(const base::Context& ctx, std::string_view run,
                                       std::string_view token) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("delete range claims: {}", h.error());
  bson::Doc filter = runClaims(run);
  // With no token the filter covers the whole run, so the claims of every holder go, live ones
  // too; with one, only that holder's.
  if (!token.empty()) appendString(filter.get(), "token", token);
  if (auto st = mongo::DeleteMany(ctx, h->client, ns(), filter.get()); !st) {
    return base::Errorf("delete range claims: {}", st.error());
  }
  return base::OkStatus();
}

}  // namespace ferrolt::checkpoint
