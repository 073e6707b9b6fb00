/*
 * Runs updates, deletes, inserts and finds on a collection under the caller's context. Updates and
 * deletes are encoded here as write commands and sent through Client::RunWriteCommand; their
 * replies are then searched for writeErrors, because a command can succeed while a statement in it
 * failed. Inserts and finds use libmongoc's own helpers: they check the context, bind it to the
 * client, add maxTimeMS to the options and only then open a collection handle. Write errors and
 * libmongoc failures found here go through CallError, so that those the context caused come back
 * as its error.
 */
#include "mongo/collection_ops.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bson/doc.h"
#include "bson/element.h"
#include "mongo/call_bound.h"
#include "mongo/error.h"
#include "mongo/handles.h"

namespace ferrolt::mongo {
namespace {

const base::Error kOptionsTooLarge("operation options cannot be encoded");

// Takes int32, int64 and double values. A missing field, or one of another type, reads as 0, so a
// reply without n counts as nothing matched.
int64_t CountOf(std::span<const uint8_t> reply, std::string_view key) {
  const auto it = bson::Find(reply, key);
  return it && BSON_ITER_HOLDS_NUMBER(&*it) ? bson_iter_as_int64(&*it) : 0;
}

// A handle on ns for one operation; freed before the client goes back.
Collection CollectionOf(Client& client, Namespace ns) {
  // A string_view need not end in a NUL, which libmongoc's C strings must, so both names are
  // copied first.
  const std::string db(ns.database);
  const std::string coll(ns.collection);
  return Collection(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
}

// One write error entry of a reply as libmongoc's own helpers report it: a
// server error with the entry's code and message, the reply kept.
base::Error WriteErrorOf(const bson::Raw& reply, std::span<const uint8_t> entry) {
  auto info = std::make_shared<ErrorInfo>();
  info->kind = ErrorKind::Server;
  info->domain = MONGOC_ERROR_SERVER;
  info->code = static_cast<uint32_t>(CountOf(entry, "code"));
  // Stays the message when the entry has no errmsg string.
  std::string message = "write error";
  if (auto m = bson::Find(entry, "errmsg"); m && BSON_ITER_HOLDS_UTF8(&*m)) {
    message = std::string(bson::Utf8(*m));
  }
  if (auto n = bson::Find(entry, "codeName"); n && BSON_ITER_HOLDS_UTF8(&*n)) {
    info->code_name = std::string(bson::Utf8(*n));
  }
  // The whole reply, not just this entry, so that a caller can still reach the other write errors.
  info->reply = reply;
  return base::Error(std::move(message), {}, std::move(info));
}

// The first write error of an update or delete reply.
std::optional<base::Error> FirstWriteError(const bson::Raw& reply) {
  // Nothing is returned when writeErrors is missing, is not an array, is empty or starts with
  // something other than a document. RunStatement sends a single statement, so the first entry is
  // all it needs.
  const auto errors = bson::Find(reply.bytes(), "writeErrors");
  if (!errors || !BSON_ITER_HOLDS_ARRAY(&*errors)) return std::nullopt;
  auto it = bson::Begin(bson::Embedded(*errors));
  if (!it || !bson_iter_next(&*it) || !BSON_ITER_HOLDS_DOCUMENT(&*it)) return std::nullopt;
  return WriteErrorOf(reply, bson::Embedded(*it));
}

// Runs one update or delete statement as its own write command. libmongoc's
// update and delete helpers put every option they do not know into the
// statement, where maxTimeMS does not belong; built here, the command
// carries it (Client::RunWriteCommand).
base::Result<bson::Raw> RunStatement(const base::Context& ctx, Client& client, Namespace ns,
                                     const char* command, const char* list,
                                     const bson_t* statement) {
  bson::Doc cmd;
  bson_t statements;
  // Builds, for example, {update: "c", updates: [statement], ordered: true}. The server takes the
  // first key as the command's name, so that append must stay first. The array has to be closed
  // before cmd takes another field, and "0" is the key of its one element.
  if (!bson_append_utf8(cmd.get(), command, -1, ns.collection.data(),
                        static_cast<int>(ns.collection.size())) ||
      !bson_append_array_begin(cmd.get(), list, -1, &statements) ||
      !BSON_APPEND_DOCUMENT(&statements, "0", statement) ||
      !bson_append_array_end(cmd.get(), &statements) ||
      !BSON_APPEND_BOOL(cmd.get(), "ordered", true)) {
    return base::Errorf("{} command cannot be encoded", command);
  }
  auto reply = client.RunWriteCommand(ctx, ns.database, cmd.get());
  if (!reply) return reply.error();
  // The server answers ok: 1 even when the statement failed, for example on a duplicate key; only
  // writeErrors tells. CallError turns an entry with code 50 into the context's error.
  if (auto err = FirstWriteError(*reply)) return CallError(ctx, *err);
  return reply;
}

// limit is the server's own field: 1 removes at most one matching document, 0 removes all of them.
// A filter that matches nothing is still a success, as the count in the reply is not looked at.
base::Status Delete(const base::Context& ctx, Client& client, Namespace ns, const bson_t* filter,
                    int32_t limit) {
  bson::Doc statement;
  if (!BSON_APPEND_DOCUMENT(statement.get(), "q", filter) ||
      !BSON_APPEND_INT32(statement.get(), "limit", limit)) {
    return base::Error("delete statement cannot be encoded");
  }
  auto reply = RunStatement(ctx, client, ns, "delete", "deletes", statement.get());
  if (!reply) return reply.error();
  return base::OkStatus();
}

}  // namespace

namespace {

base::Result<UpdateOutcome> Update(const base::Context& ctx, Client& client, Namespace ns,
                                   const bson_t* filter, const bson_t* update, bool upsert,
                                   bool multi) {
  bson::Doc statement;
  if (!BSON_APPEND_DOCUMENT(statement.get(), "q", filter) ||
      !BSON_APPEND_DOCUMENT(statement.get(), "u", update) ||
      !BSON_APPEND_BOOL(statement.get(), "upsert", upsert) ||
      !BSON_APPEND_BOOL(statement.get(), "multi", multi)) {
    return base::Error("update statement cannot be encoded");
  }
  auto reply = RunStatement(ctx, client, ns, "update", "updates", statement.get());
  if (!reply) return reply.error();
  // n counts the matched and the upserted documents.
  int64_t upserted = 0;
  // The server sends upserted only when it inserted something, with one entry for each inserted
  // document; without it the count stays 0.
  if (auto u = bson::Find(reply->bytes(), "upserted"); u && BSON_ITER_HOLDS_ARRAY(&*u)) {
    auto it = bson::Begin(bson::Embedded(*u));
    while (it && bson_iter_next(&*it)) ++upserted;
  }
  // An upsert that matched nothing is answered with n: 1 and one upserted entry, which gives
  // matched 0 and upserted 1. An update of three existing documents has n: 3 and no entry, which
  // gives 3 and 0.
  return UpdateOutcome{CountOf(reply->bytes(), "n") - upserted, upserted};
}

}  // namespace

base::Result<UpdateOutcome> UpdateOne(const base::Context& ctx, Client& client, Namespace ns,
                                      const bson_t* filter, const bson_t* update, bool upsert) {
  return Update(ctx, client, ns, filter, update, upsert, /*multi=*/false);
}

base::Result<int64_t> UpdateMany(const base::Context& ctx, Client& client, Namespace ns,
                                 const bson_t* filter, const bson_t* update) {
  auto out = Update(ctx, client, ns, filter, update, /*upsert=*/false, /*multi=*/true);
  if (!out) return out.error();
  return out->matched;
}

base::Result<std::vector<base::Status>> UpsertManyUnordered(const base::Context& ctx,
                                                            Client& client, Namespace ns,
                                                            std::span<const Upsert> statements) {
  std::vector<base::Status> out;
  out.reserve(statements.size());
  // 2500 statements go out as commands of 1000, 1000 and 500, starting at 0, 1000 and 2000. With
  // no statements the loop does not run and the result is empty, even if ctx has ended.
  for (size_t start = 0; start < statements.size(); start += kUpsertsPerCommand) {
    // Outcomes gathered so far are dropped here, although the upserts of earlier commands may
    // already have been applied.
    if (auto st = ctx.Err(); !st) return st.error();
    const std::span<const Upsert> chunk =
        statements.subspan(start, std::min(kUpsertsPerCommand, statements.size() - start));
    bson::Doc cmd;
    bson_t list;
    bool encoded = bson_append_utf8(cmd.get(), "update", -1, ns.collection.data(),
                                    static_cast<int>(ns.collection.size())) &&
                   bson_append_array_begin(cmd.get(), "updates", -1, &list);
    for (size_t i = 0; encoded && i < chunk.size(); ++i) {
      // Array keys restart at 0 in each command, and so do the indexes in the server's write
      // errors.
      const std::string key = std::to_string(i);
      bson_t statement;
      encoded = bson_append_document_begin(&list, key.c_str(), -1, &statement) &&
                BSON_APPEND_DOCUMENT(&statement, "q", chunk[i].filter) &&
                BSON_APPEND_DOCUMENT(&statement, "u", chunk[i].update) &&
                BSON_APPEND_BOOL(&statement, "upsert", true) &&
                BSON_APPEND_BOOL(&statement, "multi", false) &&
                bson_append_document_end(&list, &statement);
    }
    encoded = encoded && bson_append_array_end(cmd.get(), &list) &&
              BSON_APPEND_BOOL(cmd.get(), "ordered", false);
    // Filled one by one: GCC 12 takes a filled insert of these for a read
    // of uninitialised memory.
    const auto fill = [&](const base::Status& st) {
      for (size_t i = 0; i < chunk.size(); ++i) out.push_back(st);
    };
    if (!encoded) {
      fill(base::Error("update command cannot be encoded"));
      continue;
    }
    auto reply = client.RunWriteCommand(ctx, ns.database, cmd.get());
    if (!reply) {
      // A failed command says nothing about single statements, and some may have been applied, for
      // example when the connection broke after sending. If ctx ended meanwhile, the check at the
      // top fails the whole call, unless this was the last chunk; then the error is returned as
      // statuses.
      fill(reply.error());
      continue;
    }
    // Where this chunk's outcomes begin. All start as successes and the failed ones are
    // overwritten: in the second command first is 1000, so an error with index 3 lands in
    // out[1003].
    const size_t first = out.size();
    fill(base::OkStatus());
    const auto errors = bson::Find(reply->bytes(), "writeErrors");
    if (!errors || !BSON_ITER_HOLDS_ARRAY(&*errors)) continue;
    auto it = bson::Begin(bson::Embedded(*errors));
    while (it && bson_iter_next(&*it)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&*it)) continue;
      const std::span<const uint8_t> entry = bson::Embedded(*it);
      const int64_t index = CountOf(entry, "index");
      // The index comes from the server and is about to address out, so one outside this chunk is
      // ignored.
      if (index < 0 || static_cast<size_t>(index) >= chunk.size()) continue;
      out[first + static_cast<size_t>(index)] = CallError(ctx, WriteErrorOf(*reply, entry));
    }
  }
  return out;
}

base::Status DeleteOne(const base::Context& ctx, Client& client, Namespace ns,
                       const bson_t* filter) {
  return Delete(ctx, client, ns, filter, 1);
}

base::Status DeleteMany(const base::Context& ctx, Client& client, Namespace ns,
                        const bson_t* filter) {
  return Delete(ctx, client, ns, filter, 0);
}

base::Status InsertManyUnordered(const base::Context& ctx, Client& client, Namespace ns,
                                 const bson_t* const* docs, size_t n) {
  if (auto st = ctx.Err(); !st) return st;
  // Declared before the collection handle so that it is destroyed after it, keeping the client
  // bound while the handle is in use.
  const Client::Scope scope = client.Bind(ctx);
  bson::Doc opts;
  // With ordered false the server goes on past a document that fails, such as one with a duplicate
  // _id, and tries the rest.
  if (!BSON_APPEND_BOOL(opts.get(), "ordered", false) ||
      !BSON_APPEND_BOOL(opts.get(), "validate", false) || !AppendMaxTimeMS(opts.get(), ctx)) {
    return kOptionsTooLarge;
  }
  const Collection coll = CollectionOf(client, ns);
  bson::Out reply;
  bson_error_t err{};
  // libmongoc reads the array without changing it; its prototype lacks a const.
  if (!mongoc_collection_insert_many(coll.get(), const_cast<const bson_t**>(docs), n, opts.get(),
                                     reply.get(), &err)) {
    // Part of the documents may have been inserted by now; the reply passed along holds the write
    // errors with their indexes.
    return CallError(ctx, ToError(err, reply.get()));
  }
  return base::OkStatus();
}

base::Status Each(const base::Context& ctx, Client& client, Namespace ns, const bson_t* filter,
                  const bson_t* options,
                  const std::function<bool(std::span<const uint8_t>)>& each) {
  if (auto st = ctx.Err(); !st) return st.error();
  const Client::Scope scope = client.Bind(ctx);
  // Copied because maxTimeMS is appended and the caller's document is const; null options start
  // from an empty document.
  bson::Doc opts = options != nullptr ? bson::Doc::Copy(options) : bson::Doc();
  if (!AppendMaxTimeMS(opts.get(), ctx)) return kOptionsTooLarge;
  const Collection coll = CollectionOf(client, ns);
  // Must go before the collection and the scope do. Destroying a cursor left early can send a
  // killCursors, which then still runs under the binding.
  Cursor cursor(mongoc_collection_find_with_opts(coll.get(), filter, opts.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (!each(bson::BytesOf(doc))) return base::OkStatus();
    // Documents of a batch already received come without a read from the connection, so the
    // connection's own bound would not notice that ctx ended between them.
    if (auto st = ctx.Err(); !st) return st.error();
  }
  // mongoc_cursor_next returns false both at the end and on an error; only the cursor's status
  // tells them apart. On an error, each may already have seen some documents.
  if (auto st = CursorStatus(cursor.get()); !st) return CallError(ctx, st.error());
  return base::OkStatus();
}

base::Result<std::vector<bson::Raw>> Find(const base::Context& ctx, Client& client, Namespace ns,
                                          const bson_t* filter, FindOptions options) {
  if (auto st = ctx.Err(); !st) return st.error();
  const Client::Scope scope = client.Bind(ctx);
  bson::Doc opts;
  // A limit of zero or below is left out, which leaves the find unlimited.
  if ((options.limit > 0 && !BSON_APPEND_INT64(opts.get(), "limit", options.limit)) ||
      (options.single_batch && !BSON_APPEND_BOOL(opts.get(), "singleBatch", true)) ||
      !AppendMaxTimeMS(opts.get(), ctx)) {
    return kOptionsTooLarge;
  }
  const Collection coll = CollectionOf(client, ns);
  // libmongoc's cursor keeps its getMores (which carry no maxTimeMS: the
  // server refuses one on a cursor that cannot wait) in the find's session.
  Cursor cursor(mongoc_collection_find_with_opts(coll.get(), filter, opts.get(), nullptr));
  std::vector<bson::Raw> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // doc belongs to the cursor and lasts only until the next step, so the bytes are copied.
    out.push_back(bson::Raw::Copy(bson::BytesOf(doc)));
    // Drops what was copied so far. It also fails the find when ctx ends right after the last
    // document.
    if (auto st = ctx.Err(); !st) return st.error();
  }
  if (auto st = CursorStatus(cursor.get()); !st) return CallError(ctx, st.error());
  return out;
}

}  // namespace ferrolt::mongo
