// The stream's writers: each applies its shard's batches in order, as runs
// of upserts (repeated images of one document collapsed to the last) and
// runs of deletes, and marks every change it finishes on the watermark.
#include <map>
#include <tuple>

#include "migrate/engine.h"
#include "migrate/retry.h"

namespace ferrolt::migrate {

void markAll(std::span<const seqOp* const> group, watermark& wm) {
  for (const seqOp* op : group) wm.markApplied(op->seq, op->token);
}

base::Status Engine::streamWriter(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                  base::Chan<streamBatch>& queue, base::Budget& budget,
                                  watermark& wm) {
  for (;;) {
    auto next = queue.Recv(ctx);
    if (!next) return next.error();
    if (!next->has_value()) return base::OkStatus();
    const base::Status st = applyBatch(ctx, ckpt.RunID(), **next, wm);
    size_t held = 0;
    for (const seqOp& op : **next) held += op.held;
    budget.Give(held);
    const auto [done, token] = wm.current();
    ckpt.RecordStreamToken(done, token);
    if (!st) return st;
  }
}

// A batch goes out in as few bulk calls as per-key order allows. It is cut
// only where a document's change follows a change of the other kind to the
// same document; inside a piece every document is only upserted or only
// deleted, so the piece's upserts and deletes touch different documents
// and go as one delete run and one upsert run, whatever their interleaving.
// Cutting at every switch between upserts and deletes instead sends a
// command for every few changes of a mixed stream (some 50 per batch of 200
// when one change in six is a delete), and the count of commands, not of
// documents, then bounds the replay.
base::Status Engine::applyBatch(const base::Context& ctx, const std::string& run_id,
                                std::span<const seqOp> batch, watermark& wm) {
  using identity = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::map<identity, encoding::WriteOpType> kinds;
  std::vector<const seqOp*> upserts;
  std::vector<const seqOp*> deletes;
  const auto applyPiece = [&]() -> base::Status {
    // Deletes first: inside a piece no document gets both kinds, so the
    // order between the runs matters only to what couples documents, unique
    // indexes, where a delete can only free a value an upsert then takes.
    if (!deletes.empty()) {
      if (auto st = applyDeleteRun(ctx, run_id, deletes, wm); !st) return st;
    }
    if (!upserts.empty()) {
      if (auto st = applyUpsertRun(ctx, run_id, upserts, wm); !st) return st;
    }
    kinds.clear();
    upserts.clear();
    deletes.clear();
    return base::OkStatus();
  };
  for (const seqOp& s : batch) {
    const identity id{s.op.Database, s.op.Collection, s.identity};
    auto [it, added] = kinds.try_emplace(id, s.op.Type);
    if (!added && it->second != s.op.Type) {
      if (auto st = applyPiece(); !st) return st;
      kinds.emplace(id, s.op.Type);
    }
    (s.op.Type == encoding::OpDelete ? deletes : upserts).push_back(&s);
  }
  return applyPiece();
}

base::Status Engine::applyUpsertRun(const base::Context& ctx, const std::string& run_id,
                                    std::span<const seqOp* const> run, watermark& wm) {
  // One document per identity, in order of first appearance, holding the
  // last image; the group remembers every change it stands for.
  using identity = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::map<identity, size_t> index;
  std::vector<tolmen::Document> docs;
  std::vector<std::vector<const seqOp*>> groups;
  for (const seqOp* s : run) {
    const identity id{s->op.Database, s->op.Collection, s->identity};
    auto [it, added] = index.try_emplace(id, docs.size());
    if (added) {
      docs.push_back(s->op.Document());
      groups.emplace_back();
    } else {
      docs[it->second] = s->op.Document();
    }
    groups[it->second].push_back(s);
  }

  // The writers already run side by side, one call each: splitting a call
  // into parallel chunks as well would only multiply the commands.
  const auto results = dst_->BulkUpsertWhole(ctx, docs);
  if (const auto failed = commandFailure(results)) {
    log_.Warn("stream bulk upsert call failed; falling back to per-item retry",
              {{"err", *failed}, {"count", static_cast<int64_t>(docs.size())}});
    metrics_->Counter("ferrolt_stream_bulk_failures_total")->Inc();
  }
  return resolveBulkResults(
      docs.size(), results, [&](size_t i) { markAll(groups[i], wm); },
      [&](size_t i, const base::Error& err) {
        dlqUpsert(ctx, run_id, err, 1, docs[i]);
        markAll(groups[i], wm);
      },
      [&](size_t i) { return retryUpsertForever(ctx, run_id, docs[i], groups[i], wm); });
}

base::Status Engine::applyDeleteRun(const base::Context& ctx, const std::string& run_id,
                                    std::span<const seqOp* const> run, watermark& wm) {
  // Deletes go together per namespace, in order of first appearance; keys
  // are not de-duplicated.
  using nsKey = std::pair<std::string_view, std::string_view>;
  std::map<nsKey, size_t> index;
  std::vector<std::vector<const seqOp*>> groups;
  for (const seqOp* s : run) {
    auto [it, added] = index.try_emplace(nsKey{s->op.Database, s->op.Collection}, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(s);
  }
  for (const std::vector<const seqOp*>& group : groups) {
    const std::string& database = group.front()->op.Database;
    const std::string& collection = group.front()->op.Collection;
    std::vector<mongoid::DocID> keys;
    keys.reserve(group.size());
    for (const seqOp* s : group) keys.push_back(s->op.Key);
    const auto results = dst_->BulkDeleteWhole(ctx, database, collection, keys);
    if (const auto failed = commandFailure(results)) {
      log_.Warn("stream bulk delete call failed; falling back to per-item retry",
                {{"err", *failed}, {"count", static_cast<int64_t>(keys.size())}});
      metrics_->Counter("ferrolt_stream_bulk_failures_total")->Inc();
    }
    auto st = resolveBulkResults(
        keys.size(), results, [&](size_t i) { wm.markApplied(group[i]->seq, group[i]->token); },
        [&](size_t i, const base::Error& err) {
          dlqDelete(ctx, run_id, collection, err, *group[i], 1);
          wm.markApplied(group[i]->seq, group[i]->token);
        },
        [&](size_t i) { return retryDeleteForever(ctx, run_id, *group[i], wm); });
    if (!st) return st;
  }
  return base::OkStatus();
}

void Engine::dlqUpsert(const base::Context& ctx, const std::string& run_id, const base::Error& err,
                       int64_t attempts, const tolmen::Document& doc) {
  deadletter::Entry entry;
  entry.RunID = run_id;
  entry.Phase = checkpoint::Phase::Streaming;
  entry.Collection = doc.Collection;
  entry.Key = doc.Key.String();
  entry.Error = err.Text();
  entry.Attempts = attempts;
  entry.FailedAt = now();
  recordDeadLetter(ctx, {{"phase", "streaming"}, {"op", "upsert"}}, std::move(entry));
}

void Engine::dlqDelete(const base::Context& ctx, const std::string& run_id,
                       const std::string& collection, const base::Error& err, const seqOp& op,
                       int64_t attempts) {
  deadletter::Entry entry;
  entry.RunID = run_id;
  entry.Phase = checkpoint::Phase::Streaming;
  entry.Collection = collection;
  entry.Key = op.op.Key.String();
  entry.Error = err.Text();
  entry.Attempts = attempts;
  entry.FailedAt = now();
  recordDeadLetter(ctx, {{"phase", "streaming"}, {"op", "delete"}}, std::move(entry));
}

}  // namespace ferrolt::migrate
