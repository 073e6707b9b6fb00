#include "tolmen/client_bulk_write.h"

#include <bson/bson.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bson/doc.h"
#include "bson/element.h"
#include "mongo/batch_cursor.h"
#include "mongo/error.h"
#include "tolmen/bson_append.h"
#include "tolmen/write_errors.h"

namespace ferrolt::tolmen {
namespace {

// A command body must stay within the server's document limit; what is left
// of it is room for the fixed fields and those libmongoc adds (lsid, $db,
// $clusterTime).
constexpr size_t kMaxCommandBytes = 16 * 1024 * 1024 - 16 * 1024;
constexpr size_t kMaxWriteBatchSize = 100000;

// Encoded sizes, for cutting commands: an array element's type byte, key
// (up to 6 digits) and terminator; a replace-one and a delete-one without
// their documents; an nsInfo entry without its name.
constexpr size_t kElementOverhead = 8;
constexpr size_t kReplaceOverhead = 54;
constexpr size_t kDeleteOverhead = 33;
constexpr size_t kNamespaceOverhead = 22;

std::string namespaceOf(const WriteModel& m) {
  std::string ns;
  ns.reserve(m.database.size() + 1 + m.collection.size());
  ns.append(m.database).append(".").append(m.collection);
  return ns;
}

size_t encodedSize(const WriteModel& m) {
  const size_t body = m.kind == WriteModel::Kind::ReplaceOne
                          ? kReplaceOverhead + m.filter.size() + m.replacement.size()
                          : kDeleteOverhead + m.filter.size();
  return kElementOverhead + body;
}

base::Result<bson::Doc> buildCommand(std::span<const WriteModel> models) {
  bson::Doc cmd;
  bson_t* c = cmd.get();
  std::unordered_map<std::string, int32_t> ns_index;
  std::vector<std::string> namespaces;
  bool ok = BSON_APPEND_INT32(c, "bulkWrite", 1) && BSON_APPEND_BOOL(c, "errorsOnly", true) &&
            BSON_APPEND_BOOL(c, "ordered", false);
  bson_t ops;
  ok = ok && BSON_APPEND_ARRAY_BEGIN(c, "ops", &ops);
  for (size_t i = 0; ok && i < models.size(); ++i) {
    const WriteModel& m = models[i];
    auto [slot, added] =
        ns_index.try_emplace(namespaceOf(m), static_cast<int32_t>(ns_index.size()));
    if (added) namespaces.push_back(slot->first);
    char buf[16];
    const char* key = nullptr;
    const size_t key_len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    bson_t op;
    ok = bson_append_document_begin(&ops, key, static_cast<int>(key_len), &op);
    if (!ok) break;
    if (m.kind == WriteModel::Kind::ReplaceOne) {
      ok = BSON_APPEND_INT32(&op, "update", slot->second) &&
           appendDocument(&op, "filter", m.filter) &&
           appendDocument(&op, "updateMods", m.replacement) &&
           BSON_APPEND_BOOL(&op, "multi", false) && BSON_APPEND_BOOL(&op, "upsert", true);
    } else {
      ok = BSON_APPEND_INT32(&op, "delete", slot->second) &&
           appendDocument(&op, "filter", m.filter) && BSON_APPEND_BOOL(&op, "multi", false);
    }
    ok = bson_append_document_end(&ops, &op) && ok;
  }
  ok = ok && bson_append_array_end(c, &ops);
  bson_t ns_info;
  ok = ok && BSON_APPEND_ARRAY_BEGIN(c, "nsInfo", &ns_info);
  for (size_t i = 0; ok && i < namespaces.size(); ++i) {
    char buf[16];
    const char* key = nullptr;
    const size_t key_len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    bson_t entry;
    ok = bson_append_document_begin(&ns_info, key, static_cast<int>(key_len), &entry) &&
         bson_append_utf8(&entry, "ns", 2, namespaces[i].data(),
                          static_cast<int>(namespaces[i].size())) &&
         bson_append_document_end(&ns_info, &entry);
  }
  ok = ok && bson_append_array_end(c, &ns_info);
  if (!ok) return base::Error("bulkWrite command cannot be encoded (too large or malformed)");
  return cmd;
}

// Sends models as one command and reads its results, the command and the
// getMores of its result cursor in one session (mongo::BatchCursor); write
// and write-concern errors go into ex, with positions shifted by offset. An
// error return means the command or the reading of its results failed.
base::Status sendCommand(const base::Context& ctx, mongo::Client& client,
                         std::span<const WriteModel> models, size_t offset,
                         ClientBulkWriteException& ex) {
  if (auto st = ctx.Err(); !st) return st;
  auto cmd = buildCommand(models);
  if (!cmd) return cmd.error();
  auto cursor = mongo::BatchCursor::RunWrite(ctx, client, "admin", cmd->get());
  if (!cursor) return cursor.error();
  if (const auto& failed = (*cursor)->WriteConcernFailure()) {
    const mongo::ErrorInfo* info = mongo::InfoOf(*failed);
    const auto wce = info != nullptr ? bson::Find(info->reply.bytes(), "writeConcernError")
                                     : std::optional<bson_iter_t>();
    if (wce && BSON_ITER_HOLDS_DOCUMENT(&*wce)) {
      ex.WriteConcernErrors.push_back(parseWriteConcernError(bson::Embedded(*wce)));
    } else {
      ex.WriteConcernErrors.push_back(WriteConcernError{
          static_cast<int32_t>(mongo::ServerCode(*failed).value_or(0)), "", failed->Text()});
    }
  }
  for (;;) {
    auto batch = (*cursor)->Next(ctx);
    if (!batch) return batch.error();
    if (!batch->has_value()) return base::OkStatus();
    for (const bson::Raw& entry : **batch) {
      const auto ok = bson::Find(entry.bytes(), "ok");
      if (ok && bson_iter_as_double(&*ok) == 0) {
        WriteError we = parseWriteError(entry.bytes(), "idx");
        we.Index += static_cast<int64_t>(offset);
        ex.WriteErrors[we.Index] = std::move(we);
      }
    }
  }
}

}  // namespace

std::vector<std::pair<size_t, size_t>> commandBatches(std::span<const WriteModel> models,
                                                      size_t max_bytes, size_t max_ops) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t start = 0;
  size_t bytes = 0;
  std::unordered_set<std::string> namespaces;
  for (size_t i = 0; i < models.size(); ++i) {
    std::string ns = namespaceOf(models[i]);
    size_t size = encodedSize(models[i]);
    if (!namespaces.contains(ns)) size += kNamespaceOverhead + ns.size();
    if (i > start && (i - start == max_ops || bytes + size > max_bytes)) {
      out.emplace_back(start, i);
      start = i;
      bytes = 0;
      namespaces.clear();
      size = encodedSize(models[i]) + kNamespaceOverhead + ns.size();
    }
    namespaces.insert(std::move(ns));
    bytes += size;
  }
  if (start < models.size()) out.emplace_back(start, models.size());
  return out;
}

base::Status clientBulkWrite(const base::Context& ctx, mongo::Client& client,
                             std::span<const WriteModel> models) {
  ClientBulkWriteException ex;
  for (const auto& [start, end] : commandBatches(models, kMaxCommandBytes, kMaxWriteBatchSize)) {
    auto st = sendCommand(ctx, client, models.subspan(start, end - start), start, ex);
    if (st) continue;
    // Without any answer yet this is a plain failure, as a driver reports
    // it; after answers it must still cover the models not known to be
    // applied.
    if (ex.empty() && !mongo::IsServerError(st.error())) return st.error();
    ex.TopLevel = st.error();
    break;
  }
  if (ex.empty()) return base::OkStatus();
  return newClientBulkWriteException(std::move(ex));
}

}  // namespace ferrolt::tolmen
