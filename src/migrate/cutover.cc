// The cut-over: once the application's writes have stopped, the run's last
// changes are drained from the source, the unique and TTL indexes deferred
// during the migration are built as the source has them, indexes the
// destination lacks are created, both sides' definitions are compared, the
// copy is verified, and the source is checked for having stayed still. Run
// again, it finds nothing more to do and reports the same.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "bson/ext_json.h"
#include "migrate/engine.h"
#include "migrate/indexes.h"
#include "mongodb/catalog.h"
#include "tolmen/errors.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;

// Offending values listed for a unique index that cannot be built.
constexpr size_t kMaxDuplicateKeys = 100;
// How long the check for changes after the drained position may read.
constexpr base::Duration kSourceCheckTimeout = 30s;

// One field of an index key as duplicateKeys needs it: path is the field's dotted name, used for
// the sort, the projection and the lookup in each scanned document.
struct keyField {
  std::string path;
  bool ordered;  // 1 or -1; a kind (text, hashed, ...) cannot be sorted on
  // Has a meaning only while ordered is true. For a kind such as text keyFields stores 1 here as a
  // filler, so test ordered before sorting on it.
  int direction;
};

// Walks the definition's key document in its stored order, since the order of the fields is part
// of the index. {a: 1, b: -1} gives a with direction 1, then b with -1; {t: "text"} gives t with
// ordered false. A definition without a key document gives an empty list, which duplicateKeys
// takes as nothing to scan.
std::vector<keyField> keyFields(const bson::Raw& definition) {
  std::vector<keyField> out;
  auto key = bson::Find(definition.bytes(), "key");
  if (!key || !BSON_ITER_HOLDS_DOCUMENT(&*key)) return out;
  auto it = bson::Begin(bson::Embedded(*key));
  while (it && bson_iter_next(&*it)) {
    const bool ordered = BSON_ITER_HOLDS_NUMBER(&*it);
    // Only the sign counts, and reading it as a double treats 32-bit, 64-bit and floating-point
    // directions alike: -1 and -1.0 both give -1.
    out.push_back(keyField{std::string(bson::Key(*it)), ordered,
                           ordered && bson_iter_as_double(&*it) < 0 ? -1 : 1});
  }
  return out;
}

}  // namespace

// Checks that the run exists, then lets cutover() do the work inside withRun, which supplies the
// checkpoint. When a step fails, the report stays filled up to that step, so after an error it is
// only a partial account.
base::Status Engine::Cutover(const base::Context& ctx, const std::string& run_id,
                             CutoverReport& report) {
  // enforceIndexes appends to the report's lists, so a report reused from an earlier call would
  // otherwise keep its old outcomes.
  report = CutoverReport{};
  report.RunID = run_id;
  report.StartedAt = now();
  // The lease step would create a run that is not there.
  if (auto existing = store_->Load(ctx, run_id); !existing) {
    if (base::Is(existing.error(), checkpoint::ErrNotFound)) {
      return base::Errorf("run {} not found; cut over a run that is streaming",
                          base::Quote(run_id));
    }
    return base::Errorf("load checkpoint: {}", existing.error());
  }
  return withRun(ctx, run_id, [&](const base::Context& c, checkpoint::Checkpoint& ckpt) {
    return cutover(c, ckpt, report);
  });
}

// The order of the steps matters. The drain comes first so that the destination is compared with
// all committed writes applied, and the look at the source comes last so that it covers the time
// the index builds and the verify took. Differences and indexes that could not be built are not
// errors: the call returns OK with Matched false, and an error means that a step could not be
// carried out.
base::Status Engine::cutover(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                             CutoverReport& report) {
  if (ckpt.Phase() == checkpoint::Phase::Failed) return failedRun(ckpt);
  if (ckpt.Phase() != checkpoint::Phase::Streaming) {
    return base::Errorf("cutover requires phase streaming, got {}",
                        checkpoint::String(ckpt.Phase()));
  }
  const std::string& run_id = ckpt.RunID();

  // Every write the source acknowledged is made visible to change streams,
  // then the stream runs until a read sent after that comes back empty.
  auto last_write = src_->AwaitMajority(ctx);
  if (!last_write) {
    return base::Errorf("wait for the source's writes to commit: {}", last_write.error());
  }
  // The goal goes in with the time and the source's last write, and comes back through the pointer
  // with the number of changes drained.
  drainGoal goal{now(), *last_write};
  if (auto st = runStream(ctx, ckpt, &goal); !st) return base::Errorf("drain: {}", st.error());
  report.Drained = goal.drained;
  // Saved before the index and verify steps, which may take long or fail, so that the drained
  // position is not lost with them.
  if (auto st = ckpt.Flush(ctx); !st) {
    return base::Errorf("save the drained position: {}", st.error());
  }
  log_.Info("cutover drained the stream", {{"run_id", run_id}, {"changes", goal.drained}});

  auto listed = src_->ListCollections(ctx);
  if (!listed) return base::Errorf("list collections: {}", listed.error());
  // The configured selection is applied to what the source holds now, so a matching collection
  // created while the run streamed is included.
  const std::vector<std::string> collections = cfg_.Source.Collections.Apply(*listed);
  if (auto st = enforceIndexes(ctx, run_id, collections, report); !st) return st;

  if (auto st = VerifyFull(ctx, "", run_id, report.Verify); !st) {
    return base::Errorf("verify: {}", st.error());
  }
  // Starts from the position the drain left in the checkpoint, so a write in scope made during the
  // index builds or the verify is noticed.
  auto changed = sourceChangedAfter(ctx, ckpt.ResumeToken());
  if (!changed) return base::Errorf("check the source for later changes: {}", changed.error());
  report.SourceChanged = *changed;

  // Only "failed" counts against the match; the other results leave the index in place. Without
  // any outcome this is true, and the remaining conditions decide.
  const bool indexes_ok = std::none_of(report.Indexes.begin(), report.Indexes.end(),
                                       [](const IndexOutcome& o) { return o.Result == "failed"; });
  const FullVerifyReport& v = report.Verify;
  report.Matched =
      indexes_ok && report.IndexDifferences.empty() && v.Matches() && !report.SourceChanged;
  report.FinishedAt = now();
  const std::string summary = fmt::format(
      "{} changes drained; {} indexes, {} index differences; verify {} matched of {} checked, "
      "{} missing, {} extra, {} different, {} collections unchecked{}",
      report.Drained, report.Indexes.size(), report.IndexDifferences.size(), v.Matched, v.Checked,
      v.Missing, v.Extra, v.Different, v.UncheckedCollections(),
      report.SourceChanged ? "; the source changed meanwhile" : "");
  // Recorded whether or not the two sides matched, so a cut-over that found differences leaves its
  // summary in the store too.
  if (auto st = store_->RecordCutover(ctx, run_id, {report.FinishedAt, report.Matched, summary});
      !st) {
    return base::Errorf("record the cut-over: {}", st.error());
  }
  log_.Info(report.Matched ? "cutover matched" : "cutover found differences",
            {{"run_id", run_id}, {"summary", summary}});
  return base::OkStatus();
}

// Works in two passes: first the indexes the store lists as deferred, then, for each collection in
// scope, what the source has and the destination lacks. An index that cannot be built becomes a
// "failed" outcome and the pass goes on; an error is returned only when indexes cannot be listed
// or an enforced one cannot be recorded.
base::Status Engine::enforceIndexes(const base::Context& ctx, const std::string& run_id,
                                    std::span<const std::string> collections,
                                    CutoverReport& report) {
  auto deferred = store_->ListDeferredIndexes(ctx, run_id);
  if (!deferred) return base::Errorf("list deferred indexes: {}", deferred.error());
  // Deferred indexes that could not be built are left as they were, and
  // are reported as failed rather than created again below.
  std::set<std::pair<std::string, std::string>> handled;
  for (checkpoint::DeferredIndex& d : *deferred) {
    handled.emplace(d.Collection, d.Name);
    IndexOutcome outcome{d.Collection, d.Name, "", "", {}};
    // Keeps a repeated cut-over from dropping and rebuilding an index that already has its final
    // definition.
    if (d.Enforced) {
      outcome.Result = "already enforced";
      report.Indexes.push_back(std::move(outcome));
      continue;
    }
    const auto [database, target] = transformer_->DestinationLocator(d.Collection);
    auto built = rebuildIndex(ctx, database, target, d);
    if (built) {
      // Set and stored only after the build succeeded. If storing fails, the record still says not
      // enforced, and the next cut-over rebuilds the index.
      d.Enforced = true;
      if (auto st = store_->DeferIndex(ctx, run_id, d); !st) {
        return base::Errorf("record index {}.{}: {}", d.Collection, d.Name, st.error());
      }
      outcome.Result = "enforced";
    } else {
      outcome.Result = "failed";
      outcome.Error = built.error().Text();
      // Only a duplicate-key failure has values to show. The list is an aid: when the scan for it
      // fails, a warning is logged and the outcome stays "failed" without values.
      if (base::Is(built.error(), tolmen::ErrDuplicateKey)) {
        auto keys = duplicateKeys(ctx, database, target, d.Definition);
        if (keys) {
          outcome.DuplicateKeys = std::move(*keys);
        } else {
          log_.Warn("cutover could not list the duplicate keys",
                    {{"collection", d.Collection}, {"index", d.Name}, {"err", keys.error()}});
        }
      }
    }
    report.Indexes.push_back(std::move(outcome));
  }

  for (const std::string& collection : collections) {
    const auto [database, target] = transformer_->DestinationLocator(collection);
    auto source = src_->ListIndexes(ctx, collection);
    if (!source) return base::Errorf("list source indexes of {}: {}", collection, source.error());
    auto present = dst_->ListIndexes(ctx, database, target);
    if (!present) {
      return base::Errorf("list destination indexes of {}: {}", collection, present.error());
    }
    // Names alone decide what is created below. An index present under the same name with another
    // definition is not touched here; comparing definitions is left to compareIndexes.
    std::set<std::string> names;
    for (const bson::Raw& def : *present) names.insert(shapeOf(def).name);
    // Indexes the source gained while the run streamed, and those of
    // collections created meanwhile, never came through the stream.
    bool created = false;
    for (const bson::Raw& def : *source) {
      if (mongodb::IsDefaultIDIndex(def.bytes())) continue;
      const std::string name = shapeOf(def).name;
      if (names.contains(name) || handled.contains({collection, name})) continue;
      IndexOutcome outcome{collection, name, "created", "", {}};
      // One index per call, so that a failure belongs to one outcome and the collection's other
      // indexes are still tried.
      if (auto st = dst_->BuildIndexes(ctx, database, target, std::span(&def, 1)); !st) {
        outcome.Result = "failed";
        outcome.Error = st.error().Text();
      }
      created = true;
      report.Indexes.push_back(std::move(outcome));
    }
    // The comparison needs the list as it is after the builds; with the earlier one, indexes just
    // created would look absent from the destination.
    if (created) {
      present = dst_->ListIndexes(ctx, database, target);
      if (!present) {
        return base::Errorf("list destination indexes of {}: {}", collection, present.error());
      }
    }
    for (IndexDifference& d : compareIndexes(collection, *source, *present)) {
      report.IndexDifferences.push_back(std::move(d));
    }
  }
  return base::OkStatus();
}

// Replaces the relaxed index with the source's definition. A relaxed index that is already gone is
// accepted, as an earlier attempt may have ended between drop and build. The build's error is
// returned even when the relaxed index could be put back, so the caller reports a failure either
// way.
base::Status Engine::rebuildIndex(const base::Context& ctx, const std::string& database,
                                  const std::string& collection,
                                  const checkpoint::DeferredIndex& index) {
  // A definition cannot change under its name: the relaxed index goes, the
  // source's takes its place.
  if (auto st = dst_->DropIndex(ctx, database, collection, index.Name);
      !st && !base::Is(st.error(), tolmen::ErrIndexNotFound)) {
    return base::Errorf("drop the relaxed index: {}", st.error());
  }
  auto built = dst_->BuildIndexes(ctx, database, collection, std::span(&index.Definition, 1));
  if (built) return base::OkStatus();
  // The run must stay streamable with the lookups the application needs.
  if (auto relaxed = relaxedIndex(index.Definition)) {
    // A failure here is only logged, so that the reason the source's index could not be built
    // remains the error returned.
    if (auto st = dst_->BuildIndexes(ctx, database, collection, std::span(&*relaxed, 1)); !st) {
      log_.Warn("cutover could not build the relaxed index again",
                {{"collection", collection}, {"index", index.Name}, {"err", st.error()}});
    }
  }
  return built.error();
}

// Finds repeated keys in one sorted scan by comparing each key with the one before it. Keys 1, 2,
// 2, 2, 3 list 2 once: the second 2 equals the previous key, and the third is already the last one
// listed. A key with a field that cannot be sorted on gives an empty list, not an error.
base::Result<std::vector<std::string>> Engine::duplicateKeys(const base::Context& ctx,
                                                             const std::string& database,
                                                             const std::string& collection,
                                                             const bson::Raw& definition) {
  const std::vector<keyField> fields = keyFields(definition);
  std::vector<std::string> out;
  if (fields.empty() ||
      std::any_of(fields.begin(), fields.end(), [](const keyField& f) { return !f.ordered; })) {
    return out;
  }
  const indexShape shape = shapeOf(definition);
  // Sorted on the index's own key, equal keys lie side by side: one
  // document of memory, whatever the collection holds.
  bson::Doc options;
  bson_t sort;
  bson_t projection;
  // The child document writes into the buffer of options, so it must be closed before anything
  // else is appended there; that is why sort ends before projection begins.
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "sort", &sort);
  // Fields go in as the index orders them, because their order in a sort document sets their
  // precedence.
  for (const keyField& f : fields) BSON_APPEND_INT32(&sort, f.path.c_str(), f.direction);
  bson_append_document_end(options.get(), &sort);
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "projection", &projection);
  for (const keyField& f : fields) BSON_APPEND_INT32(&projection, f.path.c_str(), 1);
  BSON_APPEND_INT32(&projection, "_id", 0);
  bson_append_document_end(options.get(), &projection);
  bson::Raw filter = bson::Doc().ToRaw();
  // A partial index constrains only the documents its filter matches, so equal keys outside the
  // filter must not be listed as duplicates.
  if (auto partial = bson::Find(definition.bytes(), "partialFilterExpression");
      partial && BSON_ITER_HOLDS_DOCUMENT(&*partial)) {
    filter = bson::Raw::Copy(bson::Embedded(*partial));
  }
  std::string previous;
  auto st = dst_->Scan(ctx, database, collection, filter, options.ToRaw(),
                       [&](std::span<const uint8_t> doc) {
                         // The key is rebuilt in index order, so that equal keys give equal text:
                         // under {a: 1, b: 1} the document {b: 2, a: 1} becomes {a: 1, b: 2}.
                         bson::Doc key;
                         bool any = false;
                         for (const keyField& f : fields) {
                           bson_iter_t it;
                           bson_iter_t found;
                           if (bson_iter_init_from_data(&it, doc.data(), doc.size()) &&
                               bson_iter_find_descendant(&it, f.path.c_str(), &found)) {
                             bson_append_iter(key.get(), f.path.c_str(), -1, &found);
                             any = true;
                           } else {
                             // A unique index treats a missing field as null, so on the key a the
                             // documents {} and {a: null} collide and must give the same text.
                             BSON_APPEND_NULL(key.get(), f.path.c_str());
                           }
                         }
                         // A sparse index holds no entry for a document
                         // without any of its fields.
                         if (!any && shape.sparse) return true;
                         auto text = bson::RelaxedJSON(key.bytes());
                         if (!text) return true;
                         if (*text == previous && (out.empty() || out.back() != *text)) {
                           out.push_back(*text);
                         }
                         previous = std::move(*text);
                         // Returning false ends the scan once 100 distinct keys are listed, so a
                         // full list may not be complete.
                         return out.size() < kMaxDuplicateKeys;
                       });
  if (!st) return st.error();
  return out;
}

// Reads the change stream from the token until the answer is known: the first insert-to-delete
// event in scope gives true, the end of the stream or an idle mark gives false. Other events are
// passed over. A failed read is returned as an error and not taken for a quiet source.
base::Result<bool> Engine::sourceChangedAfter(const base::Context& ctx, const bson::Raw& token) {
  // One deadline covers the whole loop, so a stream of events out of scope cannot prolong the
  // check.
  auto check = base::WithTimeout(ctx, kSourceCheckTimeout, clock_);
  auto items = src_->OpenChangeStream(check.ctx, token);
  const config::CollectionMatcher matcher = cfg_.Source.Collections.Matcher();
  for (;;) {
    auto next = items->Recv(check.ctx);
    if (!next) return next.error();
    if (!next->has_value()) return false;
    const mongodb::StreamItem& item = **next;
    if (item.Err) return *item.Err;
    const mongodb::ChangeEvent& change = *item.Event;
    // The range test relies on the order of the event constants: a type placed between EventInsert
    // and EventDelete counts as a change.
    if (change.Type >= mongodb::EventInsert && change.Type <= mongodb::EventDelete &&
        matcher.InScope(change.Collection)) {
      return true;
    }
    // Tested after the event of the same item, so a change in scope wins over the idle mark.
    if (item.IdleSince) return false;
  }
}

}  // namespace ferrolt::migrate
