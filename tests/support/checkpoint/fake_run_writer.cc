/*
 * Records checkpoint writes in memory by turning a method's arguments into one RunWriterCall and
 * passing it through Do. Do hands the call to CallGate::Run, which may hold it, fail it or let it
 * go ahead, and only then does ApplyLocked change the stored fields. The run name is logged with
 * the call but is no part of the stored keys, so one object holds the state of a single run. The
 * Stored getters read that state directly, without passing the gate or adding to its log.
 */
#include "support/checkpoint/fake_run_writer.h"

namespace ferrolt::checkpoint {

std::string_view String(RunWriterOp op) {
  switch (op) {
    case RunWriterOp::MarkFailed:
      return "MarkFailed";
    case RunWriterOp::PlanSnapshot:
      return "PlanSnapshot";
    case RunWriterOp::SetPhase:
      return "SetPhase";
    case RunWriterOp::SetT0Token:
      return "SetT0Token";
    case RunWriterOp::UpdateSnapshotRange:
      return "UpdateSnapshotRange";
    case RunWriterOp::UpdateStreamToken:
      return "UpdateStreamToken";
    case RunWriterOp::UpsertSnapshotProgress:
      return "UpsertSnapshotProgress";
  }
  // Reached only by a value outside the enum, since the switch covers its members.
  return "unknown";
}

base::Status FakeRunWriter::Do(const base::Context& ctx, Call call) {
  // Run puts this before a context error, as in "SetPhase: " and the cause; an error from the rule
  // is returned without it.
  const std::string prefix = std::string(String(call.op)) + ": ";
  // Run takes over call and later moves it into the log, so the change works from a copy made
  // before the move.
  const Call applied = call;
  return Run(ctx, std::move(call), prefix, [&] {
    // This is the fake's own mutex, not the gate's. Run calls the lambda after the hook and the
    // rule have returned, so both may use the Stored getters without a deadlock.
    std::lock_guard lk(mu_);
    ApplyLocked(applied);
    return base::OkStatus();
  });
}

// The caller holds mu_. Nothing here can refuse a call: the gate has already decided that it
// succeeds.
void FakeRunWriter::ApplyLocked(const Call& call) {
  switch (call.op) {
    case Op::MarkFailed:
      phase_ = checkpoint::Phase::Failed;
      reason_ = call.reason;
      break;
    case Op::PlanSnapshot: {
      // A new plan replaces the old one. If ranges 0 to 3 were stored and the plan has 0 and 1,
      // then 2 and 3 would otherwise remain. Ranges of other collections stay.
      std::erase_if(ranges_, [&](const auto& kv) { return kv.first.first == call.collection; });
      // When a plan repeats an Index, the later range overwrites the earlier one.
      for (const RangeStatus& r : call.progress.Ranges) ranges_[{call.collection, r.Index}] = r;
      SnapshotProgress record = call.progress;
      // The ranges live in ranges_, where UpdateSnapshotRange changes them; a copy in the progress
      // record would go stale.
      record.Ranges.clear();
      // Unlike UpsertSnapshotProgress, a plan also replaces the StartedAt of an existing record.
      progress_.insert_or_assign(call.collection, std::move(record));
      break;
    }
    case Op::SetPhase:
      phase_ = call.phase;
      break;
    case Op::SetT0Token:
      t0_ = call.token;
      break;
    case Op::UpdateSnapshotRange:
      // Creates the range if no plan has stored it, and otherwise replaces it whole.
      ranges_[{call.collection, call.range.Index}] = call.range;
      break;
    case Op::UpdateStreamToken:
      stream_ = call.token;
      break;
    case Op::UpsertSnapshotProgress: {
      SnapshotProgress record = call.progress;
      if (auto it = progress_.find(call.collection); it != progress_.end()) {
        record.StartedAt = it->second.StartedAt;  // set only on creation
      }
      progress_.insert_or_assign(call.collection, std::move(record));
      break;
    }
  }
}

std::optional<RangeStatus> FakeRunWriter::StoredRange(std::string_view collection,
                                                      int64_t index) const {
  std::lock_guard lk(mu_);
  // The key type holds a std::string, so the view has to be copied for the lookup; progress_
  // compares with std::less<> and needs no copy.
  auto it = ranges_.find({std::string(collection), index});
  if (it == ranges_.end()) return std::nullopt;
  return it->second;
}

std::optional<SnapshotProgress> FakeRunWriter::StoredProgress(std::string_view collection) const {
  std::lock_guard lk(mu_);
  auto it = progress_.find(collection);
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

checkpoint::Phase FakeRunWriter::StoredPhase() const {
  // Phase::Idle until a SetPhase or MarkFailed has succeeded.
  std::lock_guard lk(mu_);
  return phase_;
}

bson::Raw FakeRunWriter::StoredT0Token() const {
  std::lock_guard lk(mu_);
  return t0_;
}

bson::Raw FakeRunWriter::StoredStreamToken() const {
  std::lock_guard lk(mu_);
  return stream_;
}

std::string FakeRunWriter::StoredFailureReason() const {
  // A later SetPhase does not clear the reason.
  std::lock_guard lk(mu_);
  return reason_;
}

base::Status FakeRunWriter::MarkFailed(const base::Context& ctx, std::string_view run,
                                       std::string_view reason) {
  return Do(ctx,
            Call{.op = Op::MarkFailed, .run = std::string(run), .reason = std::string(reason)});
}

base::Status FakeRunWriter::PlanSnapshot(const base::Context& ctx, std::string_view run,
                                         const SnapshotProgress& progress) {
  // The collection is copied out of progress because ApplyLocked takes its keys from
  // call.collection.
  return Do(ctx, Call{.op = Op::PlanSnapshot,
                      .run = std::string(run),
                      .collection = progress.Collection,
                      .progress = progress});
}

base::Status FakeRunWriter::SetPhase(const base::Context& ctx, std::string_view run,
                                     checkpoint::Phase phase) {
  return Do(ctx, Call{.op = Op::SetPhase, .run = std::string(run), .phase = phase});
}

base::Status FakeRunWriter::SetT0Token(const base::Context& ctx, std::string_view run,
                                       const bson::Raw& token) {
  return Do(ctx, Call{.op = Op::SetT0Token, .run = std::string(run), .token = token});
}

base::Status FakeRunWriter::UpdateSnapshotRange(const base::Context& ctx, std::string_view run,
                                                std::string_view collection,
                                                const RangeStatus& range) {
  return Do(ctx, Call{.op = Op::UpdateSnapshotRange,
                      .run = std::string(run),
                      .collection = std::string(collection),
                      .range = range});
}

base::Status FakeRunWriter::UpdateStreamToken(const base::Context& ctx, std::string_view run,
                                              const bson::Raw& token) {
  return Do(ctx, Call{.op = Op::UpdateStreamToken, .run = std::string(run), .token = token});
}

base::Status FakeRunWriter::UpsertSnapshotProgress(const base::Context& ctx, std::string_view run,
                                                   const SnapshotProgress& progress) {
  return Do(ctx, Call{.op = Op::UpsertSnapshotProgress,
                      .run = std::string(run),
                      .collection = progress.Collection,
                      .progress = progress});
}

}  // namespace ferrolt::checkpoint
