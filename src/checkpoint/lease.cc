#include "checkpoint/lease.h"

#include "checkpoint/documents.h"
#include "checkpoint/tolmen_store.h"
#include "mongo/error.h"

namespace ferrolt::checkpoint {
namespace {

constexpr int32_t kDuplicateKey = 11000;

}  // namespace

bson::Doc ownedLease(const Lease& lease) {
  bson::Doc filter = byID(leaseKey(lease.RunID));
  appendString(filter.get(), "token", lease.Token);
  return filter;
}

base::Result<Lease> tolmenStore::AcquireLease(const base::Context& ctx, std::string_view run,
                                              std::string_view owner, base::Duration ttl) {
  auto token = newLeaseToken(random_);
  if (!token) return token.error();
  // One instant serves both as the base of the new expiry and as the bound
  // an existing lease must have passed to be taken over.
  const base::Time at = now();
  Lease lease{std::string(run), std::string(owner), std::move(*token), at.Add(ttl)};
  const bson::Doc body = newLeaseDoc(run, owner, lease.Token, lease.ExpiresAt);

  auto h = handle(ctx);
  // The caller names the step (acquiring the lease); a prefix here would
  // double it.
  if (!h) return h.error();

  bson::Doc claim;
  BSON_APPEND_DOCUMENT(claim.get(), "$setOnInsert", body.get());
  auto claimed = mongo::UpdateOne(ctx, h->client, ns(), byID(leaseKey(run)).get(), claim.get(),
                                  /*upsert=*/true);
  if (!claimed && !mongo::IsServerError(claimed.error(), kDuplicateKey)) {
    return claimed.error();
  }
  if (claimed && claimed->upserted == 1) return lease;

  // A lease document exists (or a concurrent claimer just inserted one): it
  // can only be taken over once its holder let it expire.
  bson::Doc expired = byID(leaseKey(run));
  {
    bson_t cond;
    BSON_APPEND_DOCUMENT_BEGIN(expired.get(), "expires_at", &cond);
    appendTime(&cond, "$lte", at);
    bson_append_document_end(expired.get(), &cond);
  }
  bson::Doc take;
  BSON_APPEND_DOCUMENT(take.get(), "$set", body.get());
  auto taken = mongo::UpdateOne(ctx, h->client, ns(), expired.get(), take.get(), /*upsert=*/false);
  if (!taken) return base::Errorf("take over lease: {}", taken.error());
  if (taken->matched == 0) return ErrLeaseHeld;
  return lease;
}

base::Result<std::optional<Lease>> tolmenStore::ReadLease(const base::Context& ctx,
                                                          std::string_view run) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("read lease: {}", h.error());
  auto found = mongo::Find(ctx, h->client, ns(), byID(leaseKey(run)).get(), {.limit = 1});
  if (!found) return base::Errorf("read lease: {}", found.error());
  if (found->empty()) return std::optional<Lease>();
  auto doc = decodeLeaseDoc(found->front().bytes());
  if (!doc) return base::Errorf("read lease: {}", doc.error());
  return std::optional<Lease>(Lease{std::string(run), doc->Owner, "", doc->ExpiresAt});
}

base::Result<Lease> tolmenStore::RenewLease(const base::Context& ctx, const Lease& lease,
                                            base::Duration ttl) {
  const base::Time expiry = now().Add(ttl);
  auto h = handle(ctx);
  if (!h) return base::Errorf("renew lease: {}", h.error());
  bson::Doc update;
  {
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    appendTime(&set, "expires_at", expiry);
    bson_append_document_end(update.get(), &set);
  }
  auto res = mongo::UpdateOne(ctx, h->client, ns(), ownedLease(lease).get(), update.get(),
                              /*upsert=*/false);
  if (!res) return base::Errorf("renew lease: {}", res.error());
  // Taken over by another acquisition, or deleted with the run.
  if (res->matched == 0) return ErrLeaseHeld;
  Lease renewed = lease;
  renewed.ExpiresAt = expiry;
  return renewed;
}

base::Status tolmenStore::ReleaseLease(const base::Context& ctx, const Lease& lease) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("release lease: {}", h.error());
  // Deleting nothing is fine: the lease was taken over or is already gone.
  if (auto st = mongo::DeleteOne(ctx, h->client, ns(), ownedLease(lease).get()); !st) {
    return base::Errorf("release lease: {}", st.error());
  }
  return base::OkStatus();
}

}  // namespace ferrolt::checkpoint
