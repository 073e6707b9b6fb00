/*
 * Implements the checkpoint store in memory, for runs, leases, range claims, snapshot progress,
 * ranges, deferred indexes and cutovers. An operation with a context describes itself in a Call
 * and gives Do a lambda, which takes mu_, checks closed_ and then reads or changes the containers.
 * Results leave the lambda through a local variable that is returned only if the status is good.
 * Documents and times pass through the store's encoding, or its millisecond precision, before they
 * are kept. TakeOverLease, StoredLease and StoredClaims skip Do, so a test can use them without a
 * logged call and even after Close.
 */
#include "support/checkpoint/memory_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ferrolt::checkpoint {
namespace {

// Operations without a prefix return this very error; the others put its text behind their prefix,
// see ClosedError.
const base::Error kClosed("checkpoint store is closed");

// A range document as the real store writes it, read back; its encoding
// errors are the store's.
base::Result<rangeDocFields> StoredRange(std::string_view run, std::string_view collection,
                                         const RangeStatus& range) {
  // Encoding and decoding at once means that a range the encoding rejects fails here, on the
  // write, and that later reads see what survived the round trip.
  auto doc = rangeDoc(run, collection, range);
  if (!doc) return doc.error();
  return decodeRangeDoc(doc->bytes());
}

// The store keeps datetimes, which hold milliseconds.
base::Time Stored(base::Time t) { return base::Time::UnixMilli(t.UnixMilli()); }

// What the real store puts before a failure that comes from its connection
// (a closed store, an ended context).
std::string Prefix(StoreOp op) {
  using Op = StoreOp;
  // The texts are part of the error a caller sees, so they have to stay equal to those of the real
  // store. PlanSnapshot's names its first change, the clearing of the earlier ranges.
  switch (op) {
    case Op::AcquireLease:
    case Op::CreateRun:
      return "";
    case Op::ClaimRange:
      return "claim range: ";
    case Op::RenewClaims:
      return "renew range claims: ";
    case Op::DeleteClaims:
      return "delete range claims: ";
    case Op::LoadRange:
      return "load range: ";
    case Op::ReadClaims:
      return "read range claims: ";
    case Op::Delete:
      return "delete run records: ";
    case Op::Init:
      return "checkpoint create collection: ";
    case Op::List:
      return "list checkpoints: ";
    case Op::MarkFailed:
      return "set phase,failure_reason: ";
    case Op::PlanSnapshot:
      return "clear stale plan ranges: ";
    case Op::ReleaseLease:
      return "release lease: ";
    case Op::RenewLease:
      return "renew lease: ";
    case Op::SetPhase:
      return "set phase: ";
    case Op::SetT0Token:
      return "set t0_token: ";
    case Op::UpdateSnapshotRange:
      return "upsert snapshot range: ";
    case Op::UpdateStreamToken:
      return "set stream_token: ";
    case Op::UpsertSnapshotProgress:
      return "upsert snapshot progress: ";
    case Op::ReadLease:
      return "read lease: ";
    case Op::DeferIndex:
      return "defer index: ";
    case Op::ForgetDeferredIndexes:
      return "forget deferred indexes: ";
    case Op::ListDeferredIndexes:
      return "list deferred indexes: ";
    case Op::RecordCutover:
      return "record cutover: ";
    case Op::LoadCutover:
      return "load cutover: ";
    case Op::Close:
    case Op::Load:
      break;
  }
  return "";
}

base::Error ClosedError(StoreOp op) {
  // LoadRange on a closed store, for example, reports "load range: checkpoint store is closed". An
  // operation with no prefix gets kClosed unchanged.
  const std::string prefix = Prefix(op);
  if (prefix.empty()) return kClosed;
  return base::Errorf("{}{}", prefix, kClosed);
}

}  // namespace

std::string_view String(StoreOp op) {
  using Op = StoreOp;
  switch (op) {
    case Op::AcquireLease:
      return "AcquireLease";
    case Op::ClaimRange:
      return "ClaimRange";
    case Op::RenewClaims:
      return "RenewClaims";
    case Op::DeleteClaims:
      return "DeleteClaims";
    case Op::LoadRange:
      return "LoadRange";
    case Op::ReadClaims:
      return "ReadClaims";
    case Op::Close:
      return "Close";
    case Op::CreateRun:
      return "CreateRun";
    case Op::Delete:
      return "Delete";
    case Op::Init:
      return "Init";
    case Op::List:
      return "List";
    case Op::Load:
      return "Load";
    case Op::MarkFailed:
      return "MarkFailed";
    case Op::PlanSnapshot:
      return "PlanSnapshot";
    case Op::ReadLease:
      return "ReadLease";
    case Op::DeferIndex:
      return "DeferIndex";
    case Op::ForgetDeferredIndexes:
      return "ForgetDeferredIndexes";
    case Op::ListDeferredIndexes:
      return "ListDeferredIndexes";
    case Op::RecordCutover:
      return "RecordCutover";
    case Op::LoadCutover:
      return "LoadCutover";
    case Op::ReleaseLease:
      return "ReleaseLease";
    case Op::RenewLease:
      return "RenewLease";
    case Op::SetPhase:
      return "SetPhase";
    case Op::SetT0Token:
      return "SetT0Token";
    case Op::UpdateSnapshotRange:
      return "UpdateSnapshotRange";
    case Op::UpdateStreamToken:
      return "UpdateStreamToken";
    case Op::UpsertSnapshotProgress:
      return "UpsertSnapshotProgress";
  }
  // The switch has no default, so a new StoreOp without a name here can be reported by the
  // compiler; at run time only a value outside the cases gets this far.
  return "unknown";
}

// Expiry and timestamps are computed from this clock through now(), so a test that controls the
// clock controls when leases and claims run out.
MemoryStore::MemoryStore(base::Clock& clock) : clock_(clock) {}

base::Time MemoryStore::now() const { return clock_.Now(); }

base::Status MemoryStore::Do(const base::Context& ctx, Call call,
                             const std::function<base::Status()>& apply) {
  // Taken before call is moved away. It is a local string, which outlives Run and the view that
  // Run receives.
  const std::string prefix = Prefix(call.op);
  return Run(ctx, std::move(call), prefix, apply);
}

// The caller holds mu_, which guards the counter. The result is the counter as 32 hex digits, so
// count 26 ends in 1a.
std::string MemoryStore::newToken() {
  // Fresh for every acquisition, and predictable in a test's output.
  return fmt::format("{:032x}", ++tokens_);
}

// Shows the stored lease with its token, also when it has already expired, so a test can tell
// which acquisition owns the run.
std::optional<Lease> MemoryStore::StoredLease(std::string_view run) const {
  std::lock_guard lk(mu_);
  auto it = leases_.find(run);
  if (it == leases_.end()) return std::nullopt;
  return Lease{std::string(run), it->second.owner, it->second.token, it->second.expires_at};
}

// Replaces the lease without asking whether the old one has expired, to play a second process that
// took the run. The new token makes the former holder's next RenewLease fail with ErrLeaseHeld and
// its ReleaseLease do nothing.
Lease MemoryStore::TakeOverLease(std::string_view run, std::string_view owner, base::Duration ttl) {
  std::lock_guard lk(mu_);
  Lease lease{std::string(run), std::string(owner), newToken(), now().Add(ttl)};
  leases_.insert_or_assign(std::string(run),
                           leaseDoc{lease.Owner, lease.Token, Stored(lease.ExpiresAt)});
  return lease;
}

base::Result<Lease> MemoryStore::AcquireLease(const base::Context& ctx, std::string_view run,
                                              std::string_view owner, base::Duration ttl) {
  Lease out;
  auto st = Do(
      ctx,
      Call{
          .op = Op::AcquireLease, .run = std::string(run), .owner = std::string(owner), .ttl = ttl},
      [&]() -> base::Status {
        std::lock_guard lk(mu_);
        // The check is made under the same lock as the change, so a Close from another thread
        // cannot fall between the two. The other operations do the same.
        if (closed_) return ClosedError(Op::AcquireLease);
        // One instant is both the base of the new expiry and the
        // bound an existing lease must have reached to be taken over.
        const base::Time at = now();
        auto it = leases_.find(run);
        // A lease is free from the instant it expires: taken at second 10 for 5 seconds, it is
        // held at 14.999 and can be taken at 15. The owner is not compared, so even the same owner
        // cannot acquire it again before that.
        if (it != leases_.end() && it->second.expires_at > at) return ErrLeaseHeld;
        // The token is made only after the check, so a refused attempt does not use one up.
        out = Lease{std::string(run), std::string(owner), newToken(), at.Add(ttl)};
        leases_.insert_or_assign(std::string(run),
                                 leaseDoc{out.Owner, out.Token, Stored(out.ExpiresAt)});
        return base::OkStatus();
      });
  if (!st) return st.error();
  return out;
}

base::Result<ClaimResult> MemoryStore::ClaimRange(const base::Context& ctx, std::string_view run,
                                                  std::string_view collection, int64_t index,
                                                  const Claimer& who, base::Duration ttl) {
  // Refused is an ordinary result with a good status; an error means that the claim could not be
  // decided at all.
  ClaimResult result = ClaimResult::Refused;
  auto st =
      Do(ctx,
         Call{.op = Op::ClaimRange,
              .run = std::string(run),
              .owner = who.Owner,
              .ttl = ttl,
              .collection = std::string(collection),
              .range = RangeStatus{.Index = index}},
         [&]() -> base::Status {
           std::lock_guard lk(mu_);
           if (closed_) return ClosedError(Op::ClaimRange);
           const base::Time at = now();
           const rangeID id{std::string(run), std::string(collection), index};
           auto it = claims_.find(id);
           // No claim gives Fresh. An existing one can be replaced if it has expired, if it
           // carries the caller's own token, or if both sides have the Owner role. So a live claim
           // held by an Owner passes to another Owner with a different token, while a claimer in
           // any other role is refused until it expires.
           if (it == claims_.end()) {
             result = ClaimResult::Fresh;
           } else if (it->second.expires_at <= at || it->second.who.Token == who.Token ||
                      (who.Role == ClaimRole::Owner && it->second.who.Role == ClaimRole::Owner)) {
             result = ClaimResult::Reclaimed;
           }
           // Replacing the claim also stores the new token, so the former claimer's RenewClaims
           // skips this range from then on. A refusal leaves the old claim and its expiry as they
           // were.
           if (result != ClaimResult::Refused) {
             claims_.insert_or_assign(
                 id, StoredClaim{std::string(collection), index, who, Stored(at.Add(ttl))});
           }
           return base::OkStatus();
         });
  if (!st) return st.error();
  return result;
}

base::Result<std::optional<RangeStatus>> MemoryStore::LoadRange(const base::Context& ctx,
                                                                std::string_view run,
                                                                std::string_view collection,
                                                                int64_t index) {
  std::optional<RangeStatus> out;
  auto st = Do(ctx,
               Call{.op = Op::LoadRange,
                    .run = std::string(run),
                    .collection = std::string(collection),
                    .range = RangeStatus{.Index = index}},
               [&]() -> base::Status {
                 std::lock_guard lk(mu_);
                 if (closed_) return ClosedError(Op::LoadRange);
                 auto it = ranges_.find(rangeID{std::string(run), std::string(collection), index});
                 // A range that was never stored is no error: the caller gets a good result with
                 // no value in it.
                 if (it == ranges_.end()) return base::OkStatus();
                 // A stored range that does not decode fails the call instead of being passed off
                 // as missing.
                 auto status = decodeRangeStatus(it->second);
                 if (!status) return status.error();
                 out = std::move(*status);
                 return base::OkStatus();
               });
  if (!st) return st.error();
  return out;
}

base::Result<int64_t> MemoryStore::RenewClaims(const base::Context& ctx, std::string_view run,
                                               std::string_view token,
                                               std::span<const RangeRef> held, base::Duration ttl) {
  int64_t renewed = 0;
  auto st = Do(ctx, Call{.op = Op::RenewClaims, .run = std::string(run), .ttl = ttl},
               [&]() -> base::Status {
                 std::lock_guard lk(mu_);
                 if (closed_) return ClosedError(Op::RenewClaims);
                 // Computed once, so the claims renewed together expire together.
                 const base::Time expiry = Stored(now().Add(ttl));
                 for (const RangeRef& r : held) {
                   auto it = claims_.find(rangeID{std::string(run), r.Collection, r.Index});
                   // A claim that is gone or now has another token is skipped without an error.
                   // The caller notices by the count: 3 ranges held and 2 renewed means one was
                   // lost. Expiry is not checked, so a claim that ran out but was not taken over
                   // is renewed.
                   if (it == claims_.end() || it->second.who.Token != token) continue;
                   it->second.expires_at = expiry;
                   ++renewed;
                 }
                 return base::OkStatus();
               });
  if (!st) return st.error();
  return renewed;
}

base::Status MemoryStore::DeleteClaims(const base::Context& ctx, std::string_view run,
                                       std::string_view token) {
  return Do(ctx, Call{.op = Op::DeleteClaims, .run = std::string(run)}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::DeleteClaims);
    // With an empty token the claims of the run go whoever holds them; otherwise only those with
    // that token, so a worker that stops leaves the claims of others alone.
    std::erase_if(claims_, [&](const auto& kv) {
      return std::get<0>(kv.first) == run && (token.empty() || kv.second.who.Token == token);
    });
    return base::OkStatus();
  });
}

base::Result<std::vector<RangeClaim>> MemoryStore::ReadClaims(const base::Context& ctx,
                                                              std::string_view run) {
  std::vector<RangeClaim> out;
  auto st = Do(ctx, Call{.op = Op::ReadClaims, .run = std::string(run)}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::ReadClaims);
    // Claims past their expiry are listed too, with expires_at for the reader to judge. The role
    // is given by name, and the token is not passed on.
    for (const auto& [id, claim] : claims_) {
      if (std::get<0>(id) != run) continue;
      out.push_back(RangeClaim{claim.collection, claim.index, claim.who.Owner,
                               std::string(claimRoleName(claim.who.Role)), claim.expires_at});
    }
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

// Unlike ReadClaims, this returns the stored entries whole, with the claimer's token.
std::vector<MemoryStore::StoredClaim> MemoryStore::StoredClaims(std::string_view run) const {
  std::lock_guard lk(mu_);
  std::vector<StoredClaim> out;
  for (const auto& [id, claim] : claims_) {
    if (std::get<0>(id) == run) out.push_back(claim);
  }
  return out;
}

base::Result<Lease> MemoryStore::RenewLease(const base::Context& ctx, const Lease& lease,
                                            base::Duration ttl) {
  // Starts as a copy, so run, owner and token stay the same and only the expiry changes on
  // success.
  Lease out = lease;
  auto st = Do(ctx, Call{.op = Op::RenewLease, .run = lease.RunID, .lease = lease, .ttl = ttl},
               [&]() -> base::Status {
                 std::lock_guard lk(mu_);
                 if (closed_) return ClosedError(Op::RenewLease);
                 const base::Time expiry = now().Add(ttl);
                 auto it = leases_.find(lease.RunID);
                 // Taken over by another acquisition, or deleted with the run.
                 if (it == leases_.end() || it->second.token != lease.Token) return ErrLeaseHeld;
                 // The old expiry is not checked: a lease that ran out can still be renewed as
                 // long as nobody else has acquired it. The stored time is cut to milliseconds,
                 // while the caller gets the full one.
                 it->second.expires_at = Stored(expiry);
                 out.ExpiresAt = expiry;
                 return base::OkStatus();
               });
  if (!st) return st.error();
  return out;
}

base::Status MemoryStore::ReleaseLease(const base::Context& ctx, const Lease& lease) {
  return Do(ctx, Call{.op = Op::ReleaseLease, .run = lease.RunID, .lease = lease},
            [&]() -> base::Status {
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::ReleaseLease);
              // Nothing to delete is fine: taken over, or already gone.
              auto it = leases_.find(lease.RunID);
              // The token has to match, so a holder that has lost the run cannot remove the lease
              // of its successor.
              if (it != leases_.end() && it->second.token == lease.Token) leases_.erase(it);
              return base::OkStatus();
            });
}

base::Status MemoryStore::Close(const base::Context& /*ctx*/) {
  // Closing does not depend on the caller's context, as with the real store.
  return Do(base::Background(), Call{.op = Op::Close}, [&] {
    std::lock_guard lk(mu_);
    // Only the flag changes. The records stay, so a test can still look at leases and claims, and
    // since closed_ is not checked first, a second Close succeeds as well.
    closed_ = true;
    return base::OkStatus();
  });
}

base::Status MemoryStore::Init(const base::Context& ctx) {
  return Do(ctx, Call{.op = Op::Init}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    // There are no collections to create in memory, so being closed is the one thing the operation
    // itself can fail on.
    if (closed_) return ClosedError(Op::Init);
    return base::OkStatus();
  });
}

base::Status MemoryStore::CreateRun(const base::Context& ctx, std::string_view run,
                                    std::string_view contract_version,
                                    std::string_view source_cluster) {
  return Do(ctx,
            Call{.op = Op::CreateRun,
                 .run = std::string(run),
                 .contract = std::string(contract_version),
                 .cluster = std::string(source_cluster)},
            [&]() -> base::Status {
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::CreateRun);
              // An existing run document is left as it is.
              if (runs_.contains(run)) return base::OkStatus();
              // The new document is encoded and decoded, as in StoredRange, so the stored fields
              // have the precision and the form of a document read back.
              auto doc =
                  decodeRunDoc(newRunDoc(run, contract_version, source_cluster, now()).bytes());
              if (!doc) return doc.error();
              runs_.emplace(std::string(run), std::move(*doc));
              return base::OkStatus();
            });
}

// Changes to a run's own fields come through here, with mu_ held by the caller, so that the update
// time and the version move with them. Ranges and progress are kept apart and do not touch either.
base::Status MemoryStore::mutateRunLocked(std::string_view run,
                                          const std::function<void(runDoc&)>& set) {
  auto it = runs_.find(run);
  // Updates do not create a run: CreateRun has to come first, and after Delete they fail again.
  if (it == runs_.end()) return ErrNotFound;
  set(it->second);
  it->second.LastUpdated = Stored(now());
  // One step for a call, however many fields the callback sets.
  ++it->second.Version;
  return base::OkStatus();
}

base::Status MemoryStore::SetPhase(const base::Context& ctx, std::string_view run, Phase phase) {
  return Do(ctx, Call{.op = Op::SetPhase, .run = std::string(run), .phase = phase},
            [&]() -> base::Status {
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::SetPhase);
              // By name: a number outside the table is stored as "unknown".
              return mutateRunLocked(run, [&](runDoc& d) { d.Phase = String(phase); });
            });
}

base::Status MemoryStore::MarkFailed(const base::Context& ctx, std::string_view run,
                                     std::string_view reason) {
  return Do(ctx, Call{.op = Op::MarkFailed, .run = std::string(run), .reason = std::string(reason)},
            [&]() -> base::Status {
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::MarkFailed);
              // Phase and reason are set in one mutation, so no reader sees a failed run without
              // its reason, and the version rises by one and not two.
              return mutateRunLocked(run, [&](runDoc& d) {
                d.Phase = String(Phase::Failed);
                d.FailureReason = reason;
              });
            });
}

base::Status MemoryStore::SetT0Token(const base::Context& ctx, std::string_view run,
                                     const bson::Raw& token) {
  return Do(ctx, Call{.op = Op::SetT0Token, .run = std::string(run), .token = token},
            [&]() -> base::Status {
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::SetT0Token);
              // Kept separately from the stream token, so progress of the stream does not
              // overwrite the starting point.
              return mutateRunLocked(run, [&](runDoc& d) { d.T0Token = token; });
            });
}

base::Status MemoryStore::UpdateStreamToken(const base::Context& ctx, std::string_view run,
                                            const bson::Raw& token) {
  return Do(ctx, Call{.op = Op::UpdateStreamToken, .run = std::string(run), .token = token},
            [&]() -> base::Status {
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::UpdateStreamToken);
              // Replaces the previous token without comparing the two; keeping them in order is up
              // to the caller.
              return mutateRunLocked(run, [&](runDoc& d) { d.StreamToken = token; });
            });
}

base::Status MemoryStore::UpsertSnapshotProgress(const base::Context& ctx, std::string_view run,
                                                 const SnapshotProgress& progress) {
  return Do(ctx,
            Call{.op = Op::UpsertSnapshotProgress,
                 .run = std::string(run),
                 .collection = progress.Collection,
                 .progress = progress},
            [&]() -> base::Status {
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::UpsertSnapshotProgress);
              // progress.Ranges is not looked at here; ranges change through PlanSnapshot and
              // UpdateSnapshotRange. The run itself need not exist either.
              upsertProgressLocked(run, progress);
              return base::OkStatus();
            });
}

// The caller holds mu_. PlanSnapshot shares this method, so planning again keeps the first start
// time too.
void MemoryStore::upsertProgressLocked(std::string_view run, const SnapshotProgress& progress) {
  // try_emplace leaves an existing document in place and tells through created which of the two
  // happened.
  auto [it, created] = progress_.try_emplace(collID{std::string(run), progress.Collection});
  progressDoc& doc = it->second;
  // The start time is written only when the document is created.
  if (created) doc.StartedAt = Stored(progress.StartedAt.IsZero() ? now() : progress.StartedAt);
  doc.Collection = progress.Collection;
  doc.Strategy = progress.Strategy;
  doc.RequestedStrategy = progress.RequestedStrategy;
  doc.TotalDocs = progress.TotalDocs;
  // Written on each call, unlike the start time, so progress passed without a completion time
  // overwrites one stored before.
  doc.CompletedAt = Stored(progress.CompletedAt);
}

base::Status MemoryStore::UpdateSnapshotRange(const base::Context& ctx, std::string_view run,
                                              std::string_view collection,
                                              const RangeStatus& range) {
  return Do(ctx,
            Call{.op = Op::UpdateSnapshotRange,
                 .run = std::string(run),
                 .collection = std::string(collection),
                 .range = range},
            [&]() -> base::Status {
              // Encoding needs no shared state and runs before the lock, so for a range that
              // cannot be encoded that error is returned even if the store is closed.
              auto doc = StoredRange(run, collection, range);
              if (!doc) return doc.error();
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::UpdateSnapshotRange);
              // The whole document is replaced, so the caller passes the complete range and not
              // just what changed. A range outside the plan is added.
              ranges_.insert_or_assign(
                  rangeID{std::string(run), std::string(collection), range.Index}, std::move(*doc));
              return base::OkStatus();
            });
}

base::Status MemoryStore::PlanSnapshot(const base::Context& ctx, std::string_view run,
                                       const SnapshotProgress& progress) {
  return Do(ctx,
            Call{.op = Op::PlanSnapshot,
                 .run = std::string(run),
                 .collection = progress.Collection,
                 .progress = progress},
            [&]() -> base::Status {
              // Every range is encoded before anything changes.
              std::vector<rangeDocFields> docs;
              for (const RangeStatus& r : progress.Ranges) {
                auto doc = StoredRange(run, progress.Collection, r);
                // Returning here leaves the earlier plan complete, even if only the last of many
                // ranges fails.
                if (!doc) return doc.error();
                docs.push_back(std::move(*doc));
              }
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::PlanSnapshot);
              // Without this, going from ranges 0 to 3 down to 0 and 1 would leave 2 and 3 behind,
              // and Load would return them as part of the new plan. Claims on the ranges are not
              // touched.
              std::erase_if(ranges_, [&](const auto& kv) {
                return std::get<0>(kv.first) == run && std::get<1>(kv.first) == progress.Collection;
              });
              // A repeated index keeps its first range, as an insert of a
              // document that is already there does.
              for (rangeDocFields& doc : docs) {
                ranges_.try_emplace(rangeID{std::string(run), progress.Collection, doc.Index},
                                    std::move(doc));
              }
              // Done under the same lock as the ranges, so Load sees either the old plan or the
              // new one, never a mixture.
              upsertProgressLocked(run, progress);
              return base::OkStatus();
            });
}

base::Result<std::optional<Lease>> MemoryStore::ReadLease(const base::Context& ctx,
                                                          std::string_view run) {
  std::optional<Lease> out;
  auto st = Do(ctx, Call{.op = Op::ReadLease, .run = std::string(run)}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::ReadLease);
    auto it = leases_.find(run);
    // No lease gives a good result without a value. One that has expired is still returned, and
    // the caller has to compare its ExpiresAt.
    if (it != leases_.end()) {
      out = Lease{std::string(run), it->second.owner, "", it->second.expires_at};
    }
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

base::Result<State> MemoryStore::Load(const base::Context& ctx, std::string_view run) {
  State out;
  auto st = Do(ctx, Call{.op = Op::Load, .run = std::string(run)}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::Load);
    auto it = runs_.find(run);
    // The run document decides whether a run exists: progress or ranges stored without one are not
    // enough to load it.
    if (it == runs_.end()) return ErrNotFound;
    auto state = decodeMeta(it->second, run);
    if (!state) return state.error();
    for (const auto& [key, doc] : progress_) {
      if (key.first != run) continue;
      // The index operator creates the collection's entry if decodeMeta has not, and the fields
      // below fill it.
      SnapshotProgress& p = state->Snapshot[doc.Collection];
      p.Collection = doc.Collection;
      p.Strategy = doc.Strategy;
      p.RequestedStrategy = doc.RequestedStrategy;
      p.TotalDocs = doc.TotalDocs;
      p.StartedAt = doc.StartedAt;
      p.CompletedAt = doc.CompletedAt;
    }
    std::map<std::string, std::vector<RangeStatus>, std::less<>> groups;
    for (const auto& [key, doc] : ranges_) {
      if (std::get<0>(key) != run) continue;
      auto status = decodeRangeStatus(doc);
      // One range that cannot be decoded fails the whole load, so a caller does not resume from a
      // state with a gap in it.
      if (!status) return status.error();
      // Ranges are stored flat, by run, collection and index; they are gathered by collection
      // first, so that attachRanges can take them in one go.
      groups[doc.Collection].push_back(std::move(*status));
    }
    attachRanges(*state, std::move(groups));
    // Assigned only at the end, so an error above leaves no half-filled state in out.
    out = std::move(*state);
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

base::Result<std::vector<State>> MemoryStore::List(const base::Context& ctx) {
  std::vector<State> out;
  auto st = Do(ctx, Call{.op = Op::List}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::List);
    // Only run documents are read: the listed states come without progress and ranges, for which
    // Load is needed.
    for (const auto& [run, doc] : runs_) {
      // A run that does not load (an unknown phase) is left out.
      if (auto state = decodeMeta(doc, run)) out.push_back(std::move(*state));
    }
    return base::OkStatus();
  });
  if (!st) return st.error();
  // Newest first. Times are kept in milliseconds, so two runs can tie, and the stable sort then
  // leaves them in the order in which runs_ gave them. It works on the local copy and needs no
  // lock.
  std::stable_sort(out.begin(), out.end(),
                   [](const State& a, const State& b) { return a.LastUpdated > b.LastUpdated; });
  return out;
}

base::Status MemoryStore::Delete(const base::Context& ctx, std::string_view run) {
  return Do(ctx, Call{.op = Op::Delete, .run = std::string(run)}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::Delete);
    // Everything kept under the run goes in one locked step, so a container added to the store
    // needs a line here, or its records would turn up again in a new run of the same name. An
    // unknown run is no error.
    std::erase_if(ranges_, [&](const auto& kv) { return std::get<0>(kv.first) == run; });
    std::erase_if(claims_, [&](const auto& kv) { return std::get<0>(kv.first) == run; });
    std::erase_if(progress_, [&](const auto& kv) { return kv.first.first == run; });
    std::erase_if(indexes_, [&](const auto& kv) { return std::get<0>(kv.first) == run; });
    if (auto it = cutovers_.find(run); it != cutovers_.end()) cutovers_.erase(it);
    // With the lease gone, its holder's next RenewLease fails with ErrLeaseHeld, which is how a
    // process still working on the run learns of the deletion.
    if (auto it = leases_.find(run); it != leases_.end()) leases_.erase(it);
    if (auto it = runs_.find(run); it != runs_.end()) runs_.erase(it);
    return base::OkStatus();
  });
}

base::Status MemoryStore::DeferIndex(const base::Context& ctx, std::string_view run,
                                     const DeferredIndex& index) {
  return Do(ctx, Call{.op = Op::DeferIndex, .run = std::string(run)}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::DeferIndex);
    // The key is run, collection and index name, so deferring the same index again replaces its
    // definition and does not list it twice.
    indexes_[{std::string(run), index.Collection, index.Name}] = index;
    return base::OkStatus();
  });
}

base::Result<std::vector<DeferredIndex>> MemoryStore::ListDeferredIndexes(const base::Context& ctx,
                                                                          std::string_view run) {
  std::vector<DeferredIndex> out;
  auto st =
      Do(ctx, Call{.op = Op::ListDeferredIndexes, .run = std::string(run)}, [&]() -> base::Status {
        std::lock_guard lk(mu_);
        if (closed_) return ClosedError(Op::ListDeferredIndexes);
        for (const auto& [key, index] : indexes_) {
          // A run with nothing deferred gives an empty list, not an error, and a run that does not
          // exist gives the same.
          if (std::get<0>(key) == run) out.push_back(index);
        }
        return base::OkStatus();
      });
  if (!st) return st.error();
  return out;
}

base::Status MemoryStore::ForgetDeferredIndexes(const base::Context& ctx, std::string_view run,
                                                std::string_view collection) {
  return Do(ctx, Call{.op = Op::ForgetDeferredIndexes, .run = std::string(run)},
            [&]() -> base::Status {
              std::lock_guard lk(mu_);
              if (closed_) return ClosedError(Op::ForgetDeferredIndexes);
              // Forgets the indexes of one collection together, whatever their names; those of
              // other collections in the run stay listed. Finding none is no error.
              std::erase_if(indexes_, [&](const auto& kv) {
                return std::get<0>(kv.first) == run && std::get<1>(kv.first) == collection;
              });
              return base::OkStatus();
            });
}

base::Status MemoryStore::RecordCutover(const base::Context& ctx, std::string_view run,
                                        const CutoverRecord& record) {
  return Do(ctx, Call{.op = Op::RecordCutover, .run = std::string(run)}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::RecordCutover);
    CutoverRecord stored = record;
    // Cut to milliseconds on the copy, so LoadCutover may return a slightly earlier time than the
    // caller passed in.
    stored.At = Stored(record.At);
    // A run has one cutover record, and recording again replaces it.
    cutovers_.insert_or_assign(std::string(run), std::move(stored));
    return base::OkStatus();
  });
}

base::Result<std::optional<CutoverRecord>> MemoryStore::LoadCutover(const base::Context& ctx,
                                                                    std::string_view run) {
  std::optional<CutoverRecord> out;
  auto st = Do(ctx, Call{.op = Op::LoadCutover, .run = std::string(run)}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError(Op::LoadCutover);
    // Without a record out stays empty and the status is still good, so a caller can tell "not cut
    // over" from a failed read.
    if (auto it = cutovers_.find(run); it != cutovers_.end()) out = it->second;
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

}  // namespace ferrolt::checkpoint
