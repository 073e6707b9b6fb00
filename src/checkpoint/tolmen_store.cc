/*
 * Keeps the state of all runs in one MongoDB collection, where a kind field tells run, progress,
 * range, index and cut-over documents apart and ids built from the run and the item's own key make
 * repeated writes hit the same document. An operation takes a handle (pool and client), builds its
 * BSON and sends it; operations share the pool, whose pointer mu_ guards. Init comes before use,
 * and CreateRun before a run's phase and tokens can be set, since those updates do not create the
 * document. After Close, new operations can no longer get a handle.
 */
#include "checkpoint/tolmen_store.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "bson/element.h"
#include "checkpoint/documents.h"
#include "mongo/error.h"
#include "tolmen/dial.h"

namespace ferrolt::checkpoint {
namespace {

using namespace std::chrono_literals;

// What handle returns once Close has taken the pool away.
const base::Error kClosed("checkpoint store is closed");

// MongoDB server error codes that count as success in places: the first lets Init be repeated, the
// second marks a document that another writer put there first.
constexpr int32_t kNamespaceExists = 48;
constexpr int32_t kDuplicateKey = 11000;

// All codes of an array of write errors ({index, code, errmsg}), or nullopt
// when it is not one.
std::optional<std::vector<int64_t>> WriteErrorCodes(std::span<const uint8_t> reply,
                                                    std::string_view key) {
  // A missing key yields an empty list, which OnlyDuplicates reads as no errors of that sort.
  // nullopt is kept for a value of the wrong shape, so that such a reply is not taken for one
  // without errors.
  std::vector<int64_t> codes;
  const auto arr = bson::Find(reply, key);
  if (!arr) return codes;
  if (!BSON_ITER_HOLDS_ARRAY(&*arr)) return std::nullopt;
  auto it = bson::Begin(bson::Embedded(*arr));
  while (it && bson_iter_next(&*it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&*it)) return std::nullopt;
    const auto code = bson::Find(bson::Embedded(*it), "code");
    // An entry without a numeric code counts as 0, which is not the duplicate-key code, so it
    // makes OnlyDuplicates answer false.
    codes.push_back(code && BSON_ITER_HOLDS_NUMBER(&*code) ? bson_iter_as_int64(&*code) : 0);
  }
  return codes;
}

// An unordered insert that failed only because some documents were already
// there: write errors, all duplicate keys, and no write-concern error.
bool OnlyDuplicates(const base::Error& err) {
  const mongo::ErrorInfo* info = mongo::InfoOf(err);
  if (info == nullptr || info->reply.empty()) return false;
  const auto write_errors = WriteErrorCodes(info->reply.bytes(), "writeErrors");
  const auto concern_errors = WriteErrorCodes(info->reply.bytes(), "writeConcernErrors");
  // The test for an empty write_errors matters: all_of below is true for an empty list, so a
  // failure that lists no write errors would otherwise pass as duplicates.
  if (!write_errors || write_errors->empty() || !concern_errors || !concern_errors->empty()) {
    return false;
  }
  if (bson::Find(info->reply.bytes(), "writeConcernError")) return false;
  // Codes {11000, 11000} pass; {11000, 0} do not, because one document failed for another reason.
  return std::all_of(write_errors->begin(), write_errors->end(),
                     [](int64_t code) { return code == kDuplicateKey; });
}

}  // namespace

base::Result<std::unique_ptr<tolmenStore>> NewTolmen(const base::Context& ctx,
                                                     const config::CheckpointConfig& cfg,
                                                     StoreDeps deps) {
  // Both settings are checked before dialling, so an incomplete configuration fails without a
  // connection attempt. An empty Collection is accepted, as the constructor falls back to
  // kDefaultCollection.
  if (cfg.URI.empty()) return base::Error("checkpoint-uri required");
  if (cfg.Database.empty()) return base::Error("checkpoint-database required");
  auto pool = tolmen::Dial(ctx, cfg.URI, cfg.Username, cfg.Password, /*max_pool_size=*/0, 30s);
  if (!pool) return pool.error();
  return std::make_unique<tolmenStore>(std::move(*pool), cfg.Database, cfg.Collection,
                                       std::move(deps));
}

// Dependencies left unset are replaced by the real clock, the default logger and osRandom.
tolmenStore::tolmenStore(std::unique_ptr<mongo::Pool> pool, std::string database,
                         std::string collection, StoreDeps deps)
    : database_(std::move(database)),
      collection_(collection.empty() ? std::string(kDefaultCollection) : std::move(collection)),
      clock_(deps.clock != nullptr ? *deps.clock : base::RealClock()),
      log_(deps.logger ? *deps.logger : log::Default()),
      random_(deps.random ? std::move(deps.random) : RandomSource(osRandom)),
      pool_(std::move(pool)) {}

tolmenStore::~tolmenStore() = default;

// Copies the shared pool pointer and pops a client from that pool. The returned handle carries
// both, so a Close that runs meanwhile cannot destroy the pool while the client is in use.
base::Result<tolmenStore::collHandle> tolmenStore::handle(const base::Context& ctx) const {
  // A context that has already ended is reported before the pool is touched.
  if (auto st = ctx.Err(); !st) return st.error();
  std::shared_ptr<mongo::Pool> pool;
  {
    // The lock covers the pointer copy alone. Pop runs outside it, so an operation waiting for a
    // client blocks neither Close nor other callers.
    std::lock_guard lk(mu_);
    pool = pool_;
  }
  if (!pool) return kClosed;
  auto client = pool->Pop(ctx);
  if (!client) return client.error();
  return collHandle{std::move(pool), std::move(*client)};
}

base::Status tolmenStore::Close(const base::Context& /*ctx*/) {
  // Declared outside the locked block so that, if this is the last reference, the pool is torn
  // down after mu_ is released. The move leaves pool_ null, which handle reports as kClosed; a
  // second Close moves out a null pointer and succeeds as well.
  std::shared_ptr<mongo::Pool> released;
  {
    std::lock_guard lk(mu_);
    released = std::move(pool_);
  }
  // The pool and its connections close here, or when the last operation
  // still holding it ends.
  return base::OkStatus();
}

base::Status tolmenStore::Init(const base::Context& ctx) {
  auto h = handle(ctx);
  if (!h) {
    return base::Errorf("checkpoint create collection {}.{}: {}", database_, collection_,
                        h.error());
  }

  bson::Doc create;
  appendString(create.get(), "create", collection_);
  // A collection that already exists serves as well as a new one, so only other errors end Init.
  if (auto reply = h->client.RunCommand(ctx, database_, create.get());
      !reply && !mongo::IsServerError(reply.error(), kNamespaceExists)) {
    return base::Errorf("checkpoint create collection {}.{}: {}", database_, collection_,
                        reply.error());
  }

  bson::Doc indexes;
  appendString(indexes.get(), "createIndexes", collection_);
  {
    // Nested BSON is written in place: a child that was begun must be ended before its parent is
    // appended to again, so the ends run from the innermost outwards.
    bson_t list, definition, key;
    BSON_APPEND_ARRAY_BEGIN(indexes.get(), "indexes", &list);
    BSON_APPEND_DOCUMENT_BEGIN(&list, "0", &definition);
    BSON_APPEND_DOCUMENT_BEGIN(&definition, "key", &key);
    // kind comes first so that the index also serves List, which filters on kind alone; MongoDB
    // can use a leading part of a compound key but not run_id without kind in the same way.
    BSON_APPEND_INT32(&key, "kind", 1);
    BSON_APPEND_INT32(&key, "run_id", 1);
    bson_append_document_end(&definition, &key);
    appendString(&definition, "name", kLookupIndex);
    bson_append_document_end(&list, &definition);
    bson_append_array_end(indexes.get(), &list);
  }
  // A failed index build is logged and not returned, because queries find the same documents
  // without the index, only more slowly.
  if (auto reply = h->client.RunCommand(ctx, database_, indexes.get()); !reply) {
    log_.Warn(
        "checkpoint lookup index unavailable; run enumeration falls back to a full collection scan",
        {{"database", database_},
         {"collection", collection_},
         {"index", kLookupIndex},
         {"error", reply.error()}});
  }
  return base::OkStatus();
}

base::Status tolmenStore::CreateRun(const base::Context& ctx, std::string_view run,
                                    std::string_view contract_version,
                                    std::string_view source_cluster) {
  auto h = handle(ctx);
  // The caller names the step; a prefix here would double it.
  if (!h) return h.error();
  bson::Doc update;
  const bson::Doc doc = newRunDoc(run, contract_version, source_cluster, now());
  // With $setOnInsert alone, an update that matches an existing run changes nothing in it, so its
  // phase, tokens and version survive a repeated call.
  BSON_APPEND_DOCUMENT(update.get(), "$setOnInsert", doc.get());
  auto res = mongo::UpdateOne(ctx, h->client, ns(), byID(ckptKey(run)).get(), update.get(),
                              /*upsert=*/true);
  // A concurrent creation of the same run loses the race with a duplicate key.
  if (!res && !mongo::IsServerError(res.error(), kDuplicateKey)) {
    return res.error();
  }
  return base::OkStatus();
}

// The common path of the run document's setters. It sets the fields, stamps last_updated and
// raises version by one in a single-document update, which MongoDB applies atomically, so a reader
// never sees one of these changes without the others. keys only labels errors, as in "set phase:
// ...".
base::Status tolmenStore::mutateMeta(const base::Context& ctx, std::string_view run,
                                     std::string_view keys, const bson::Doc& fields) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("set {}: {}", keys, h.error());
  bson::Doc set = bson::Doc::Copy(fields.get());
  appendTime(set.get(), "last_updated", now());
  bson::Doc update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  bson_t inc;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$inc", &inc);
  BSON_APPEND_INT32(&inc, "version", 1);
  bson_append_document_end(update.get(), &inc);
  auto res = mongo::UpdateOne(ctx, h->client, ns(), byID(ckptKey(run)).get(), update.get(),
                              /*upsert=*/false);
  if (!res) return base::Errorf("set {}: {}", keys, res.error());
  // Without upsert an unknown run matches no document. That is reported here, where an upsert
  // would have created a run document holding little more than these fields.
  if (res->matched == 0) return ErrNotFound;
  return base::OkStatus();
}

base::Status tolmenStore::SetT0Token(const base::Context& ctx, std::string_view run,
                                     const bson::Raw& token) {
  bson::Doc fields;
  appendBytes(fields.get(), "t0_token", token);
  return mutateMeta(ctx, run, "t0_token", fields);
}

base::Status tolmenStore::SetPhase(const base::Context& ctx, std::string_view run, Phase phase) {
  bson::Doc fields;
  // The name is stored, not the number, and the write is unconditional: whether the move is legal
  // is Transition's matter, and it is not called here.
  appendString(fields.get(), "phase", String(phase));
  return mutateMeta(ctx, run, "phase", fields);
}

base::Status tolmenStore::MarkFailed(const base::Context& ctx, std::string_view run,
                                     std::string_view reason) {
  bson::Doc fields;
  // Phase and reason travel in one update, so this call never leaves a run failed without its
  // reason, and version rises once, not twice.
  appendString(fields.get(), "phase", String(Phase::Failed));
  appendString(fields.get(), "failure_reason", reason);
  return mutateMeta(ctx, run, "phase,failure_reason", fields);
}

base::Status tolmenStore::UpdateStreamToken(const base::Context& ctx, std::string_view run,
                                            const bson::Raw& token) {
  bson::Doc fields;
  appendBytes(fields.get(), "stream_token", token);
  return mutateMeta(ctx, run, "stream_token", fields);
}

// Used by both the single and the batched progress write, so the two treat started_at alike.
bson::Doc tolmenStore::progressUpdate(std::string_view run,
                                      const SnapshotProgress& progress) const {
  const bson::Doc set = progressFields(run, progress);
  bson::Doc update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
  bson_t on_insert;
  // $setOnInsert takes effect only when the upsert creates the document, so later writes keep the
  // first start time; an unset StartedAt becomes the current time. MongoDB rejects an update that
  // names one path under two operators, so progressFields must leave started_at out.
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$setOnInsert", &on_insert);
  appendTime(&on_insert, "started_at", progress.StartedAt.IsZero() ? now() : progress.StartedAt);
  bson_append_document_end(update.get(), &on_insert);
  return update;
}

base::Status tolmenStore::UpsertSnapshotProgress(const base::Context& ctx, std::string_view run,
                                                 const SnapshotProgress& progress) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("upsert snapshot progress: {}", h.error());
  const bson::Doc update = progressUpdate(run, progress);
  auto res = mongo::UpdateOne(
      ctx, h->client, ns(), byID(progressKey(run, progress.Collection)).get(), update.get(), true);
  if (!res) return base::Errorf("upsert snapshot progress: {}", res.error());
  return base::OkStatus();
}

base::Status tolmenStore::UpdateSnapshotRange(const base::Context& ctx, std::string_view run,
                                              std::string_view collection,
                                              const RangeStatus& range) {
  // Encoded before a handle is taken, so a range that cannot be encoded never occupies a client.
  auto fields = rangeFields(run, collection, range);
  if (!fields) return fields.error();
  auto h = handle(ctx);
  if (!h) return base::Errorf("upsert snapshot range: {}", h.error());
  bson::Doc update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", fields->get());
  auto res = mongo::UpdateOne(
      ctx, h->client, ns(), byID(rangeKey(run, collection, range.Index)).get(), update.get(), true);
  if (!res) return base::Errorf("upsert snapshot range: {}", res.error());
  return base::OkStatus();
}

std::vector<base::Status> tolmenStore::WriteSnapshotRecords(
    const base::Context& ctx, std::string_view run, std::span<const RangeRecord> ranges,
    std::span<const SnapshotProgress> progress) {
  // Every statement is built first; one that cannot be encoded fails alone.
  std::vector<std::optional<base::Error>> refused(ranges.size() + progress.size());
  // These three grow together: entry k of each belongs to statement k. They can end up shorter
  // than refused, which has one slot per record.
  std::vector<bson::Doc> filters;
  std::vector<bson::Doc> updates;
  std::vector<size_t> sent;  // the record each statement writes
  filters.reserve(refused.size());
  updates.reserve(refused.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    auto fields = rangeFields(run, ranges[i].collection, ranges[i].range);
    if (!fields) {
      refused[i] = base::Errorf("upsert snapshot range: {}", fields.error());
      // A refused range adds no statement, so statement and record numbers drift apart. With 3
      // ranges and 2 progress records, refusing range 1 leaves sent as {0, 2, 3, 4}.
      continue;
    }
    bson::Doc update;
    BSON_APPEND_DOCUMENT(update.get(), "$set", fields->get());
    filters.push_back(byID(rangeKey(run, ranges[i].collection, ranges[i].range.Index)));
    updates.push_back(std::move(update));
    sent.push_back(i);
  }
  for (size_t i = 0; i < progress.size(); ++i) {
    filters.push_back(byID(progressKey(run, progress[i].Collection)));
    updates.push_back(progressUpdate(run, progress[i]));
    // Progress records are numbered after the ranges: with 3 ranges, progress[0] is record 3,
    // whether or not a range was refused.
    sent.push_back(ranges.size() + i);
  }
  // An entry that nothing below overwrites stands for success.
  std::vector<base::Status> out(refused.size());
  // The same texts as the one-document writes.
  const auto failed = [&](size_t i, const base::Error& err) {
    out[i] = base::Errorf(
        "{}: {}", i < ranges.size() ? "upsert snapshot range" : "upsert snapshot progress", err);
  };
  std::vector<mongo::Upsert> statements;
  statements.reserve(sent.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    // The statements borrow the documents, so both vectors are complete before the first pointer
    // is taken and must outlive the call.
    statements.push_back({filters[k].get(), updates[k].get()});
  }
  if (auto h = handle(ctx); !h) {
    // Without a client there is no outcome per statement, so each record that was to be sent gets
    // the same error.
    for (size_t i : sent) failed(i, h.error());
  } else if (auto results = mongo::UpsertManyUnordered(ctx, h->client, ns(), statements);
             !results) {
    for (size_t i : sent) failed(i, results.error());
  } else {
    for (size_t k = 0; k < sent.size(); ++k) {
      // Result k belongs to statement k, and sent[k] leads back to the record: with sent as {0, 2,
      // 3, 4}, a failure of statement 1 lands in out[2].
      if (!(*results)[k]) failed(sent[k], (*results)[k].error());
    }
  }
  // Refused records are not in sent, so nothing above has touched their entries; their encoding
  // errors are filled in here.
  for (size_t i = 0; i < refused.size(); ++i) {
    if (refused[i]) out[i] = *refused[i];
  }
  return out;
}

// Clears the collection's old ranges, inserts the new ones, then writes the progress document. A
// step runs only if the one before it succeeded, so progress is not rewritten for ranges that
// failed to go in.
base::Status tolmenStore::PlanSnapshot(const base::Context& ctx, std::string_view run,
                                       const SnapshotProgress& progress) {
  // Every document is built before anything changes, so a plan that cannot
  // be encoded leaves the old one in place.
  std::vector<bson::Doc> docs;
  docs.reserve(progress.Ranges.size());
  for (const RangeStatus& r : progress.Ranges) {
    auto doc = rangeDoc(run, progress.Collection, r);
    if (!doc) return doc.error();
    docs.push_back(std::move(*doc));
  }
  {
    // The enclosing block ends the handle before UpsertSnapshotProgress takes its own; without it
    // one call would hold two clients at once.
    auto h = handle(ctx);
    if (!h) return base::Errorf("clear stale plan ranges: {}", h.error());
    // Writing the new ranges over the old would not be enough: going from 10 ranges to 4 would
    // leave indexes 4 to 9 of the old plan behind.
    if (auto st = mongo::DeleteMany(ctx, h->client, ns(),
                                    collScopedByKey(kKindRange, run, progress.Collection).get());
        !st) {
      return base::Errorf("clear stale plan ranges: {}", st.error());
    }
    // MongoDB refuses an insert without documents, so a plan with no ranges skips this step.
    if (!docs.empty()) {
      // A range document that is already there (a concurrent planner wrote
      // the same plan) counts as written.
      // A plain array: bson_t's alignment attribute makes a std::vector of
      // pointers to it a warning.
      auto ptrs = std::make_unique_for_overwrite<const bson_t*[]>(docs.size());
      // The array starts out uninitialised, so each slot must be filled before the insert reads
      // it. The pointers borrow from docs, which outlives the call.
      for (size_t i = 0; i < docs.size(); ++i) ptrs[i] = docs[i].get();
      // Unordered, so a duplicate does not stop the documents after it; an ordered insert would
      // end at the first one and leave the rest of the plan unwritten.
      if (auto st = mongo::InsertManyUnordered(ctx, h->client, ns(), ptrs.get(), docs.size());
          !st && !OnlyDuplicates(st.error())) {
        return base::Errorf("plan snapshot ranges: {}", st.error());
      }
    }
  }
  // A progress document that is already there keeps its started_at, even though the plan is new.
  return UpsertSnapshotProgress(ctx, run, progress);
}

// Reads the run, its progress and its ranges in three queries on one client and joins them by
// collection name. A document that fails to decode fails the whole load, so the caller does not
// get a run with an unreadable part silently left out.
base::Result<State> tolmenStore::Load(const base::Context& ctx, std::string_view run) {
  auto h = handle(ctx);
  if (!h) return h.error();

  auto meta_doc = mongo::Find(ctx, h->client, ns(), byID(ckptKey(run)).get(), {.limit = 1});
  if (!meta_doc) return meta_doc.error();
  // Kept apart from the query's own error, so that a run that does not exist can be told from a
  // read that failed.
  if (meta_doc->empty()) return ErrNotFound;
  auto raw = decodeRunDoc(meta_doc->front().bytes());
  if (!raw) return raw.error();
  auto state = decodeMeta(*raw, run);
  if (!state) return state.error();

  auto progress = mongo::Find(ctx, h->client, ns(), runScoped(kKindProgress, run).get());
  if (!progress) return base::Errorf("load snapshot progress: {}", progress.error());
  for (const bson::Raw& doc : *progress) {
    auto p = decodeProgressDoc(doc.bytes());
    if (!p) return base::Errorf("load snapshot progress: {}", p.error());
    SnapshotProgress& entry = state->Snapshot[p->Collection];
    // Should two documents name the same collection, the later replaces the entry whole instead of
    // mixing with the earlier. Ranges are not filled here; they come from the next query.
    entry = SnapshotProgress{};
    entry.Collection = p->Collection;
    entry.Strategy = p->Strategy;
    entry.RequestedStrategy = p->RequestedStrategy;
    entry.TotalDocs = p->TotalDocs;
    entry.StartedAt = p->StartedAt;
    entry.CompletedAt = p->CompletedAt;
  }

  auto ranges = mongo::Find(ctx, h->client, ns(), runScoped(kKindRange, run).get());
  if (!ranges) return base::Errorf("load snapshot ranges: {}", ranges.error());
  std::map<std::string, std::vector<RangeStatus>, std::less<>> groups;
  for (const bson::Raw& doc : *ranges) {
    auto fields = decodeRangeDoc(doc.bytes());
    if (!fields) return base::Errorf("load snapshot ranges: {}", fields.error());
    auto status = decodeRangeStatus(*fields);
    if (!status) return status.error();
    // The query asks for no order, so ranges of different collections may arrive mixed; they are
    // grouped by collection before attachRanges gets them.
    groups[fields->Collection].push_back(std::move(*status));
  }
  attachRanges(*state, std::move(groups));
  return state;
}

base::Status tolmenStore::DeferIndex(const base::Context& ctx, std::string_view run,
                                     const DeferredIndex& index) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("defer index: {}", h.error());
  const bson::Doc fields = indexFields(run, index);
  bson::Doc update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", fields.get());
  // The id is made from run, collection and index name, so deferring the same index again updates
  // its record instead of adding a second one.
  auto res = mongo::UpdateOne(ctx, h->client, ns(),
                              byID(indexKey(run, index.Collection, index.Name)).get(), update.get(),
                              /*upsert=*/true);
  if (!res) return base::Errorf("defer index: {}", res.error());
  return base::OkStatus();
}

base::Result<std::vector<DeferredIndex>> tolmenStore::ListDeferredIndexes(const base::Context& ctx,
                                                                          std::string_view run) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("list deferred indexes: {}", h.error());
  auto docs = mongo::Find(ctx, h->client, ns(), runScoped(kKindIndex, run).get());
  if (!docs) return base::Errorf("list deferred indexes: {}", docs.error());
  std::vector<DeferredIndex> out;
  for (const bson::Raw& doc : *docs) {
    auto index = decodeIndexDoc(doc.bytes());
    if (!index) return base::Errorf("list deferred indexes: {}", index.error());
    out.push_back(std::move(*index));
  }
  // The query asks for no order, so it is made here, by collection first: ("a", "z") comes before
  // ("b", "a").
  std::sort(out.begin(), out.end(), [](const DeferredIndex& a, const DeferredIndex& b) {
    return std::tie(a.Collection, a.Name) < std::tie(b.Collection, b.Name);
  });
  return out;
}

base::Status tolmenStore::ForgetDeferredIndexes(const base::Context& ctx, std::string_view run,
                                                std::string_view collection) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("forget deferred indexes: {}", h.error());
  if (auto st = mongo::DeleteMany(ctx, h->client, ns(),
                                  collScopedByKey(kKindIndex, run, collection).get());
      !st) {
    return base::Errorf("forget deferred indexes: {}", st.error());
  }
  return base::OkStatus();
}

base::Status tolmenStore::RecordCutover(const base::Context& ctx, std::string_view run,
                                        const CutoverRecord& record) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("record cutover: {}", h.error());
  const bson::Doc fields = cutoverFields(run, record);
  bson::Doc update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", fields.get());
  // The key is made from the run alone, so a run has one such record and a later cut-over
  // overwrites it.
  auto res = mongo::UpdateOne(ctx, h->client, ns(), byID(cutoverKey(run)).get(), update.get(),
                              /*upsert=*/true);
  if (!res) return base::Errorf("record cutover: {}", res.error());
  return base::OkStatus();
}

base::Result<std::optional<CutoverRecord>> tolmenStore::LoadCutover(const base::Context& ctx,
                                                                    std::string_view run) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("load cutover: {}", h.error());
  auto found = mongo::Find(ctx, h->client, ns(), byID(cutoverKey(run)).get(), {.limit = 1});
  if (!found) return base::Errorf("load cutover: {}", found.error());
  // No record is a success with an empty optional, which keeps a run that has not been cut over
  // apart from a failed read.
  if (found->empty()) return std::optional<CutoverRecord>();
  auto record = decodeCutoverDoc(found->front().bytes());
  if (!record) return base::Errorf("load cutover: {}", record.error());
  return std::optional<CutoverRecord>(std::move(*record));
}

// Decodes in two stages with different consequences: a document that decodeRunDoc cannot read
// fails the whole list, while a run that decodeMeta rejects is logged and left out, so that it
// does not hide the others.
base::Result<std::vector<State>> tolmenStore::List(const base::Context& ctx) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("list checkpoints: {}", h.error());
  bson::Doc filter;
  appendString(filter.get(), "kind", kKindRun);
  auto docs = mongo::Find(ctx, h->client, ns(), filter.get());
  if (!docs) return base::Errorf("list checkpoints: {}", docs.error());
  std::vector<runDoc> raws;
  raws.reserve(docs->size());
  for (const bson::Raw& doc : *docs) {
    auto raw = decodeRunDoc(doc.bytes());
    if (!raw) return base::Errorf("list checkpoints: {}", raw.error());
    raws.push_back(std::move(*raw));
  }
  std::vector<State> out;
  out.reserve(raws.size());
  for (const runDoc& raw : raws) {
    auto state = decodeMeta(raw, raw.RunID);
    if (!state) {
      log_.Warn("checkpoint list: skipping run that failed to load",
                {{"run_id", raw.RunID}, {"error", state.error()}});
      continue;
    }
    out.push_back(std::move(*state));
  }
  // The sort is stable, so runs with equal LastUpdated keep the order in which the server returned
  // them.
  std::stable_sort(out.begin(), out.end(),
                   [](const State& a, const State& b) { return a.LastUpdated > b.LastUpdated; });
  return out;
}

// Removes the attached records first and the run document last. If the first delete fails, the run
// document is still there, so the run can still be found and Delete can be called again.
base::Status tolmenStore::Delete(const base::Context& ctx, std::string_view run) {
  auto h = handle(ctx);
  if (!h) return base::Errorf("delete run records: {}", h.error());
  bson::Doc filter;
  {
    bson_t kind, in;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "kind", &kind);
    BSON_APPEND_ARRAY_BEGIN(&kind, "$in", &in);
    // BSON arrays are documents keyed "0", "1" and so on, so the keys must stay consecutive. A new
    // kind of record belonging to a run has to be added here, or Delete leaves it behind; kKindRun
    // is not listed because the run document goes last, by its id.
    appendString(&in, "0", kKindRange);
    appendString(&in, "1", kKindProgress);
    appendString(&in, "2", kKindIndex);
    appendString(&in, "3", kKindCutover);
    appendString(&in, "4", kKindLease);
    appendString(&in, "5", kKindClaim);
    bson_append_array_end(&kind, &in);
    bson_append_document_end(filter.get(), &kind);
  }
  appendString(filter.get(), "run_id", run);
  if (auto st = mongo::DeleteMany(ctx, h->client, ns(), filter.get()); !st) {
    return base::Errorf("delete run records: {}", st.error());
  }
  if (auto st = mongo::DeleteOne(ctx, h->client, ns(), byID(ckptKey(run)).get()); !st) {
    return base::Errorf("delete checkpoint: {}", st.error());
  }
  return base::OkStatus();
}

}  // namespace ferrolt::checkpoint
