// Collection DDL in the stream: a drop or a rename on the source is done on
// the destination at its place in the stream, after every change before it
// is applied and before any after it, so that a collection recreated or
// refilled under the name starts from what the source had. What the run
// cannot mirror (a collection renamed into its scope from outside, one
// renamed while it was being copied, a rename the destination refuses) fails
// the run with the reason and a way out: carrying on would leave the copy
// silently wrong.
#include <fmt/format.h>

#include "base/strings.h"
#include "migrate/engine.h"

namespace ferrolt::migrate {

base::Status Engine::applyDDL(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                              const mongodb::ChangeEvent& change) {
  const config::CollectionMatcher matcher = cfg_.Source.Collections.Matcher();
  const std::string& run_id = ckpt.RunID();
  const std::string& from = change.Collection;
  const bool from_in = matcher.InScope(from);
  const auto fail = [&](std::string reason) {
    markFailed(ctx, ckpt, reason);
    return base::Error(std::move(reason));
  };
  const auto drop = [&](std::string_view collection) -> base::Status {
    const auto [database, target] = transformer_->DestinationLocator(collection);
    if (auto st = dst_->DropCollection(ctx, database, target); !st) {
      return base::Errorf("drop {} on the destination: {}", collection, st.error());
    }
    if (auto st = store_->ForgetDeferredIndexes(ctx, run_id, collection); !st) {
      return base::Errorf("forget the deferred indexes of {}: {}", collection, st.error());
    }
    log_.Warn("collection dropped on the source; dropped on the destination",
              {{"run_id", run_id}, {"collection", collection}});
    metrics_->Counter("ferrolt_stream_ddl_total", {{"type", "drop"}})->Inc();
    return base::OkStatus();
  };

  if (change.Type == mongodb::EventDrop) return from_in ? drop(from) : base::OkStatus();

  const std::string& to = change.ToCollection;
  const bool same_database = change.ToDatabase == cfg_.Source.Database;
  const bool to_in = same_database && matcher.InScope(to);
  const std::string to_name = same_database ? to : change.ToDatabase + "." + to;
  if (!from_in && !to_in) return base::OkStatus();
  if (!to_in) return drop(from);  // gone from what this run copies
  if (!from_in) {
    return fail(fmt::format(
        "collection {} was renamed to {}, which this run copies, from outside its scope: its "
        "documents never came through this run; migrate {} in a run of its own (or widen the "
        "include list and start the run again)",
        base::Quote(from), base::Quote(to_name), base::Quote(to)));
  }
  // A rename made while the collection was being copied may have cut the
  // copy short, and no change will ever bring what it missed.
  if (auto progress = ckpt.Progress(from);
      progress && !progress->Ranges.empty() &&
      (progress->CompletedAt.IsZero() || change.WallTime < progress->CompletedAt)) {
    return fail(fmt::format(
        "collection {} was renamed to {} while it was being copied; the copy may miss documents "
        "that no change will bring: reset the run and start it again",
        base::Quote(from), base::Quote(to)));
  }
  const auto [database, from_target] = transformer_->DestinationLocator(from);
  const auto to_target = transformer_->DestinationLocator(to).second;
  if (auto st = dst_->RenameCollection(ctx, database, from_target, to_target); !st) {
    return fail(fmt::format("rename {} to {} on the destination: {}", base::Quote(from),
                            base::Quote(to), st.error()));
  }
  auto deferred = store_->ListDeferredIndexes(ctx, run_id);
  if (!deferred) return base::Errorf("list deferred indexes: {}", deferred.error());
  if (auto st = store_->ForgetDeferredIndexes(ctx, run_id, to); !st) {
    return base::Errorf("forget the deferred indexes of {}: {}", to, st.error());
  }
  for (checkpoint::DeferredIndex d : *deferred) {
    if (d.Collection != from) continue;
    d.Collection = to;
    if (auto st = store_->DeferIndex(ctx, run_id, d); !st) {
      return base::Errorf("move deferred index {}: {}", d.Name, st.error());
    }
  }
  if (auto st = store_->ForgetDeferredIndexes(ctx, run_id, from); !st) {
    return base::Errorf("forget the deferred indexes of {}: {}", from, st.error());
  }
  log_.Warn("collection renamed on the source; renamed on the destination",
            {{"run_id", run_id}, {"collection", from}, {"to", to}});
  metrics_->Counter("ferrolt_stream_ddl_total", {{"type", "rename"}})->Inc();
  return base::OkStatus();
}

}  // namespace ferrolt::migrate
