/*
 * Settles the dead letters of a run, either by marking them resolved or by applying them again.
 * Both ways choose their entries through the same selection, which admits unresolved ones only. A
 * retry takes from the entry just its collection and key: the document is read afresh from the
 * source, written to or deleted from the destination, and read once more to confirm that it had
 * not changed. Success resolves the entry, while failure stores the new error and leaves it open
 * for another retry. Entries are handled one after another, so an error that ends the call leaves
 * the earlier ones settled.
 */
#include "migrate/dead_letters.h"

#include <algorithm>
#include <utility>

#include "bson/doc.h"
#include "bson/element.h"

namespace ferrolt::migrate {
namespace {

// A source that keeps changing the document between our read and our write
// gets this many rounds; the stream brings what follows anyway.
constexpr int kRounds = 5;

// The second argument names where the document came from and begins the error, as in "the key
// holds no _id".
base::Result<mongoid::DocID> idOf(std::span<const uint8_t> doc, std::string_view what) {
  auto id = bson::Find(doc, "_id");
  if (!id) return base::Errorf("{} holds no _id", what);
  return mongoid::DocID::FromElement(*id);
}

// The one result of a one-document call.
base::Status outcomeOf(const base::Result<std::vector<tolmen::WriteResult>>& results) {
  if (!results) return results.error();
  // Must come before front(), which is undefined on an empty vector. The call as a whole can
  // succeed while its single write failed, so the result's own error is looked at next.
  if (results->size() != 1) return base::Error("the destination gave no result");
  if (const auto& err = results->front().Err) return *err;
  return base::OkStatus();
}

}  // namespace

// Takes the first of three places that is filled: the change's document key, the stored document,
// the key text parsed as JSON. The choice is final: when the chosen one has no _id, that is the
// error, and the next place is not tried.
base::Result<mongoid::DocID> deadLetterKey(const deadletter::Entry& entry) {
  if (entry.Event && !entry.Event->DocumentKey.empty()) {
    return idOf(entry.Event->DocumentKey.bytes(), "the change's document key");
  }
  if (!entry.BSON.empty()) return idOf(entry.BSON.bytes(), "the document");
  if (entry.Key.empty()) return base::Error("the entry holds no key");
  auto parsed = bson::Doc::FromJSON(entry.Key);
  if (!parsed) return base::Errorf("key {}: {}", entry.Key, parsed.error());
  return idOf(parsed->bytes(), "the key");
}

deadLetters::deadLetters(std::shared_ptr<deadletter::Store> dlq, std::shared_ptr<Source> src,
                         std::shared_ptr<Destination> dst, std::shared_ptr<Transformer> transformer,
                         log::Logger log, base::Clock& clock)
    : dlq_(std::move(dlq)),
      src_(std::move(src)),
      dst_(std::move(dst)),
      transformer_(std::move(transformer)),
      log_(std::move(log)),
      clock_(clock) {}

base::Result<std::vector<deadletter::Entry>> deadLetters::List(const base::Context& ctx,
                                                               const std::string& run_id,
                                                               bool all) {
  std::vector<deadletter::Entry> entries;
  if (auto st = dlq_->List(ctx, run_id, 0, entries); !st) return st.error();
  // Resolved entries are dropped here, after the store has answered, so the others keep the
  // store's order.
  if (!all) std::erase_if(entries, [](const deadletter::Entry& e) { return e.Resolved; });
  return entries;
}

// No ids means every unresolved entry. An id that is unknown or already resolved fails the whole
// selection before anything is changed. The order of ids is kept and repeats are dropped, so 7, 3,
// 7 gives 7, 3 and no entry is handled twice.
base::Result<std::vector<deadletter::Entry>> deadLetters::selected(
    const base::Context& ctx, const std::string& run_id, const std::vector<std::string>& ids) {
  auto open = List(ctx, run_id, false);
  if (!open) return open.error();
  if (ids.empty()) return open;
  std::vector<deadletter::Entry> out;
  for (const std::string& id : ids) {
    auto it = std::find_if(open->begin(), open->end(),
                           [&](const deadletter::Entry& e) { return e.ID == id; });
    if (it == open->end()) {
      return base::Errorf("run {} has no unresolved dead letter with id {}", run_id, id);
    }
    if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.ID == id; })) {
      out.push_back(*it);
    }
  }
  return out;
}

// Changes only the dead-letter store, not the source or the destination. When marking fails
// midway, the count is lost but the entries already marked stay resolved, and naming their ids
// again is then refused by selected().
base::Result<int64_t> deadLetters::Resolve(const base::Context& ctx, const std::string& run_id,
                                           const std::vector<std::string>& ids) {
  auto entries = selected(ctx, run_id, ids);
  if (!entries) return entries.error();
  int64_t n = 0;
  for (const deadletter::Entry& e : *entries) {
    if (auto st = dlq_->MarkResolved(ctx, e.ID); !st) return st.error();
    ++n;
  }
  return n;
}

// An entry that cannot be applied is a "failed" outcome, and the loop goes on to the next. The
// call itself fails only on the selection, a cancelled context or the store, and then returns no
// outcomes.
base::Result<std::vector<DeadLetterOutcome>> deadLetters::Retry(
    const base::Context& ctx, const std::string& run_id, const std::vector<std::string>& ids) {
  auto entries = selected(ctx, run_id, ids);
  if (!entries) return entries.error();
  std::vector<DeadLetterOutcome> out;
  for (const deadletter::Entry& e : *entries) {
    if (auto st = ctx.Err(); !st) return st.error();
    DeadLetterOutcome o{e.ID, e.Collection, e.Key, "", ""};
    auto applied = reapply(ctx, e);
    if (applied) {
      o.Result = *applied;
      // Marked only once the write is confirmed. If marking fails, the entry stays open, and a
      // later retry applies the source's state of that time.
      if (auto st = dlq_->MarkResolved(ctx, e.ID); !st) return st.error();
    } else {
      // Cancellation can make reapply fail too; checking again here keeps it from being stored as
      // the entry's error and counted as an attempt.
      if (auto st = ctx.Err(); !st) return st.error();
      o.Result = "failed";
      o.Error = applied.error().Text();
      const base::Time at = clock_.Now();
      auto st = dlq_->Amend(ctx, e.ID, [&](deadletter::Entry& stored) {
        // The entry may have been resolved since it was selected; returning false then leaves the
        // stored one unchanged, though this outcome still says "failed".
        if (stored.Resolved) return false;
        stored.Error = o.Error;
        ++stored.Attempts;
        stored.FailedAt = at;
        return true;
      });
      if (!st) return st.error();
    }
    log_.Info("dead letter retried", {{"run_id", run_id},
                                      {"id", o.ID},
                                      {"collection", o.Collection},
                                      {"key", o.Key},
                                      {"result", o.Result},
                                      {"err", o.Error}});
    out.push_back(std::move(o));
  }
  return out;
}

// Each round reads the source, writes, and reads again, and is final when both reads agree. If the
// source goes from v1 to v2 during the write of v1, the reads differ and the next round writes v2.
// Errors from reading, transforming or writing end the call at once; only a changed document leads
// to another round.
base::Result<std::string> deadLetters::reapply(const base::Context& ctx,
                                               const deadletter::Entry& entry) {
  auto key = deadLetterKey(entry);
  if (!key) return key.error();
  const auto [database, target] = transformer_->DestinationLocator(entry.Collection);
  for (int round = 0; round < kRounds; ++round) {
    auto current = src_->Get(ctx, entry.Collection, *key);
    // A failed read and an absent document must stay apart, because absence leads to a delete at
    // the destination.
    if (!current) return base::Errorf("read the source: {}", current.error());
    std::string result;
    if (*current) {
      auto doc = transformer_->Transform(**current);
      if (!doc) return doc.error();
      if (auto st = outcomeOf(dst_->BulkUpsert(ctx, std::span(&*doc, 1))); !st) return st.error();
      result = "upserted";
    } else {
      if (auto st = outcomeOf(dst_->BulkDelete(ctx, database, target, std::span(&*key, 1))); !st) {
        return st.error();
      }
      result = "deleted";
    }
    // A running stream may have written a newer image between our read and
    // our write; the source read again tells whether ours is still its
    // current state.
    auto after = src_->Get(ctx, entry.Collection, *key);
    if (!after) return base::Errorf("read the source: {}", after.error());
    // Absent in both reads confirms the delete. Present in only one means that the document came
    // or went meanwhile, and the next round follows it.
    if (!*after && !*current) return result;
    if (*after && *current && (*after)->BSON == (*current)->BSON) return result;
  }
  return base::Errorf("the source kept changing the document over {} attempts", kRounds);
}

}  // namespace ferrolt::migrate
