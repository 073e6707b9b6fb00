/*
 * Inserts documents in one unordered request per namespace and reports back on each document.
 * groupForInsert sorts out unusable bodies and records where each remaining one came from,
 * insertGroup sends a group and attaches the parsed write errors to its failure, and
 * resolveInsertError carries those errors back to the shared results vector. The link between them
 * is resultIdx: a position in a group's bodies is the same position there.
 */
#include "tolmen/insert.h"

#include <bson/bson.h>

#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "bson/doc.h"
#include "bson/element.h"
#include "bson/validate.h"
#include "mongo/collection_ops.h"
#include "mongo/error.h"
#include "tolmen/chunks.h"
#include "tolmen/classify.h"
#include "tolmen/write_errors.h"

namespace ferrolt::tolmen {
namespace {

const base::Error kNoSuchElement("element not found");

// The write errors and write-concern error of libmongoc's merged
// insert-many reply ({insertedCount, writeErrors, writeConcernErrors}).
struct insertReply {
  int64_t inserted = 0;
  BulkWriteException ex;
};

insertReply parseInsertReply(std::span<const uint8_t> reply) {
  insertReply out;
  // A missing count stays 0, and insertGroup then accepts the reply only if every body has a write
  // error.
  if (auto n = bson::Find(reply, "insertedCount")) out.inserted = bson_iter_as_int64(&*n);
  if (auto errs = bson::Find(reply, "writeErrors"); errs && BSON_ITER_HOLDS_ARRAY(&*errs)) {
    auto it = bson::Begin(bson::Embedded(*errs));
    while (it && bson_iter_next(&*it)) {
      if (BSON_ITER_HOLDS_DOCUMENT(&*it)) {
        out.ex.WriteErrors.push_back(parseWriteError(bson::Embedded(*it), "index"));
      }
    }
  }
  if (auto wces = bson::Find(reply, "writeConcernErrors"); wces && BSON_ITER_HOLDS_ARRAY(&*wces)) {
    auto it = bson::Begin(bson::Embedded(*wces));
    // Only the first write-concern error is kept, as BulkWriteException has room for one.
    if (it && bson_iter_next(&*it) && BSON_ITER_HOLDS_DOCUMENT(&*it)) {
      out.ex.WriteConcern = parseWriteConcernError(bson::Embedded(*it));
    }
  }
  return out;
}

}  // namespace

// A rejected document gets its error here and joins no group, so the later steps leave its result
// alone. Groups come in the order their namespaces first appear, and documents keep their order
// within a group.
std::vector<insertBatch> groupForInsert(std::span<const Document> docs,
                                        std::vector<WriteResult>& results) {
  std::vector<insertBatch> groups;
  std::unordered_map<std::string, size_t> by_namespace;
  for (size_t i = 0; i < docs.size(); ++i) {
    const Document& doc = docs[i];
    // Must happen before grouping: insertGroup gives up on the whole group when one body has bad
    // framing.
    if (auto st = bson::Validate(doc.BSON.bytes()); !st) {
      results[i].Err = base::Errorf("invalid document body: {}", st.error());
      results[i].Retryable = false;
      continue;
    }
    // libmongoc adds an _id to an insert body that lacks one, and the bytes sent would no longer
    // be the caller's.
    if (!bson::Find(doc.BSON.bytes(), "_id")) {
      results[i].Err = base::Errorf("document body has no _id: {}", kNoSuchElement);
      results[i].Retryable = false;
      continue;
    }
    std::string key = doc.Database;
    // The separator keeps namespaces apart that would join to the same text, such as "a" with "bc"
    // and "ab" with "c".
    key.push_back('\0');
    key.append(doc.Collection);
    auto [slot, added] = by_namespace.try_emplace(std::move(key), groups.size());
    if (added) groups.push_back(insertBatch{doc.Database, doc.Collection, {}, {}});
    insertBatch& group = groups[slot->second];
    group.bodies.push_back(doc.BSON.bytes());
    // Pushed in step with bodies. If documents 0 and 2 share a namespace, resultIdx is {0, 2}, and
    // a write error at index 1 belongs to results[2].
    group.resultIdx.push_back(i);
  }
  return groups;
}

base::Status insertGroup(const base::Context& ctx, mongo::Client& client,
                         const insertBatch& group) {
  if (auto st = ctx.Err(); !st) return st;
  const size_t n = group.bodies.size();
  // Views over the caller's bytes: they go out as they are, since each has
  // an _id.
  std::deque<bson::Borrowed> views;
  // (A vector of bson_t pointers would drop the type's alignment attribute.)
  auto docs = std::make_unique<const bson_t*[]>(n);
  for (size_t i = 0; i < n; ++i) {
    if (!views.emplace_back(group.bodies[i]).ok()) {
      return base::Error("invalid document body: length prefix rejected");
    }
    // A deque does not move its elements when it grows at the end, so pointers taken from earlier
    // views stay valid until the insert returns.
    docs[i] = views.back().get();
  }
  auto st =
      mongo::InsertManyUnordered(ctx, client, {group.database, group.collection}, docs.get(), n);
  if (st) return base::OkStatus();
  base::Error failure = st.error();
  const mongo::ErrorInfo* info = mongo::InfoOf(failure);
  // Other kinds of failure carry no insert reply to divide among the documents, so they go back
  // whole.
  if (info == nullptr ||
      (info->kind != mongo::ErrorKind::Server && info->kind != mongo::ErrorKind::WriteConcern)) {
    return failure;
  }
  insertReply parsed = parseInsertReply(info->reply.bytes());
  if (parsed.ex.WriteErrors.empty() && !parsed.ex.WriteConcern) return failure;
  // libmongoc merges the replies of the commands it split the insert into;
  // when one of them failed outright, its bodies are in neither count and
  // must not pass for inserted.
  if (parsed.inserted + static_cast<int64_t>(parsed.ex.WriteErrors.size()) !=
      static_cast<int64_t>(n)) {
    // With 100 bodies, 60 inserted and 3 write errors, 37 are unaccounted for. The failure goes
    // back without the parsed detail, and resolveInsertError then fails the whole group.
    return failure;
  }
  // The detail is what resolveInsertError finds through base::As; the server classification stays
  // on the error beneath it.
  return base::WithDetail(std::move(failure),
                          std::make_shared<const BulkWriteException>(std::move(parsed.ex)));
}

void resolveInsertError(const base::Error& err, const insertBatch& group,
                        std::vector<WriteResult>& results) {
  const size_t n = group.resultIdx.size();
  const auto* ex = base::As<BulkWriteException>(err);
  bool usable = ex != nullptr && (!ex->WriteErrors.empty() || ex->WriteConcern);
  if (usable) {
    for (const WriteError& we : ex->WriteErrors) {
      // One index outside the group makes the whole exception unusable. This is settled before any
      // result is written, so a group is never half resolved.
      usable = usable && we.Index >= 0 && static_cast<size_t>(we.Index) < n;
    }
  }
  if (!usable) return failChunk(err, group.resultIdx, results);

  std::vector<bool> has_write_error(n, false);
  for (const WriteError& we : ex->WriteErrors) {
    const auto i = static_cast<size_t>(we.Index);
    has_write_error[i] = true;
    WriteResult& r = results[group.resultIdx[i]];
    if (isIdDuplicate(we)) {
      // Err stays empty, so a document the destination already holds does not count as failed.
      r.Duplicate = true;
    } else {
      r.Err = toError(we);
      r.Retryable = classifyInsertCode(we.Code);
    }
  }
  // Documents without a write error were inserted, and their results need no change.
  if (!ex->WriteConcern) return;
  const base::Error wce = base::Errorf("write concern: {}", ex->WriteConcern->Message);
  for (size_t i = 0; i < n; ++i) {
    // Covers duplicates too: nothing was written for them, so the write concern says nothing about
    // them.
    if (has_write_error[i]) continue;
    results[group.resultIdx[i]].Err = wce;
    results[group.resultIdx[i]].Retryable = true;
  }
}

}  // namespace ferrolt::tolmen
