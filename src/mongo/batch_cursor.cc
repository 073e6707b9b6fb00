#include "mongo/batch_cursor.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "bson/doc.h"
#include "bson/validate.h"
#include "mongo/call_bound.h"
#include "mongo/error.h"

namespace ferrolt::mongo {
namespace {

struct ServerDescriptionDeleter {
  void operator()(mongoc_server_description_t* sd) const { mongoc_server_description_destroy(sd); }
};

using namespace std::chrono_literals;

constexpr base::Duration kKillTimeout = 5s;

std::string_view IterString(const bson_iter_t& it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return {s, len};
}

}  // namespace

base::Result<std::unique_ptr<BatchCursor>> BatchCursor::Open(const base::Context& ctx,
                                                             Client& client, std::string_view db,
                                                             std::string collection,
                                                             int32_t batch_size, bool for_writes) {
  if (auto st = ctx.Err(); !st) return st.error();
  const Client::Scope scope = client.Bind(ctx);
  // Server selection waits on libmongoc's topology monitor, which no call
  // bound reaches: it ends within the URI's serverSelectionTimeoutMS (30 s
  // unless set), or at once while a server is known.
  bson_error_t err{};
  std::unique_ptr<mongoc_server_description_t, ServerDescriptionDeleter> sd(
      mongoc_client_select_server(client.get(), for_writes,
                                  for_writes ? nullptr : mongoc_client_get_read_prefs(client.get()),
                                  &err));
  if (!sd) return CallError(ctx, ToError(err));
  const uint32_t server_id = mongoc_server_description_id(sd.get());

  // Without a session of our own libmongoc would give each command an
  // implicit one, and the server refuses a getMore from another session
  // than the command's that opened the cursor.
  mongoc_client_session_t* session = mongoc_client_start_session(client.get(), nullptr, &err);
  if (session == nullptr &&
      !(err.domain == MONGOC_ERROR_CLIENT && err.code == MONGOC_ERROR_CLIENT_SESSION_FAILURE)) {
    return ToError(err);
  }
  return std::unique_ptr<BatchCursor>(new BatchCursor(
      client, std::string(db), std::move(collection), batch_size, server_id, session));
}

base::Result<std::unique_ptr<BatchCursor>> BatchCursor::Find(const base::Context& ctx,
                                                             Client& client, std::string_view db,
                                                             std::string_view collection,
                                                             const bson_t* filter,
                                                             int32_t batch_size, int64_t limit) {
  auto cursor = Open(ctx, client, db, std::string(collection), batch_size, /*for_writes=*/false);
  if (!cursor) return cursor.error();
  bson::Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "find", (*cursor)->collection_.c_str());
  BSON_APPEND_DOCUMENT(cmd.get(), "filter", filter);
  BSON_APPEND_INT32(cmd.get(), "batchSize", batch_size);
  if (limit > 0) BSON_APPEND_INT64(cmd.get(), "limit", limit);
  if (auto st = (*cursor)->Run(ctx, cmd.get(), Command::Read); !st) return st.error();
  return cursor;
}

base::Result<std::unique_ptr<BatchCursor>> BatchCursor::Aggregate(
    const base::Context& ctx, Client& client, std::string_view db, std::string_view collection,
    const bson_t* pipeline, int32_t batch_size) {
  auto cursor = Open(ctx, client, db, std::string(collection), batch_size, /*for_writes=*/false);
  if (!cursor) return cursor.error();
  bson::Doc cmd;
  bson_t opts;
  BSON_APPEND_UTF8(cmd.get(), "aggregate", (*cursor)->collection_.c_str());
  BSON_APPEND_ARRAY(cmd.get(), "pipeline", pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "cursor", &opts);
  BSON_APPEND_INT32(&opts, "batchSize", batch_size);
  bson_append_document_end(cmd.get(), &opts);
  if (auto st = (*cursor)->Run(ctx, cmd.get(), Command::Read); !st) return st.error();
  return cursor;
}

base::Result<std::unique_ptr<BatchCursor>> BatchCursor::RunWrite(const base::Context& ctx,
                                                                 Client& client,
                                                                 std::string_view db,
                                                                 const bson_t* command) {
  auto cursor = Open(ctx, client, db, std::string(), /*batch_size=*/0, /*for_writes=*/true);
  if (!cursor) return cursor.error();
  if (auto st = (*cursor)->Run(ctx, command, Command::Write); !st) return st.error();
  return cursor;
}

BatchCursor::BatchCursor(Client& client, std::string db, std::string collection, int32_t batch_size,
                         uint32_t server_id, mongoc_client_session_t* session)
    : client_(client),
      db_(std::move(db)),
      batch_size_(batch_size),
      server_id_(server_id),
      session_(session),
      collection_(std::move(collection)) {}

BatchCursor::~BatchCursor() {
  Kill();
  if (session_ != nullptr) mongoc_client_session_destroy(session_);
}

base::Result<std::optional<std::vector<bson::Raw>>> BatchCursor::Next(const base::Context& ctx) {
  if (pending_) return std::exchange(pending_, std::nullopt);
  if (id_ == 0) return std::optional<std::vector<bson::Raw>>();
  if (auto st = ctx.Err(); !st) return st.error();
  bson::Doc cmd;
  BSON_APPEND_INT64(cmd.get(), "getMore", id_);
  BSON_APPEND_UTF8(cmd.get(), "collection", collection_.c_str());
  if (batch_size_ > 0) BSON_APPEND_INT32(cmd.get(), "batchSize", batch_size_);
  if (auto st = Run(ctx, cmd.get(), Command::GetMore); !st) {
    // The server ends a cursor whose getMore it failed: nothing is left to
    // kill. A getMore given up on the way (the connection dropped) leaves
    // the cursor open there, for the destructor to kill.
    if (InfoOf(st.error()) != nullptr && InfoOf(st.error())->kind == ErrorKind::Server) id_ = 0;
    return st.error();
  }
  return std::exchange(pending_, std::nullopt);
}

// Runs the opening command or a getMore on the cursor's server and session
// and keeps the reply's batch in pending_. A read takes the client's read
// concern and a write its write concern; a getMore carries neither.
base::Status BatchCursor::Run(const base::Context& ctx, const bson_t* command, Command kind) {
  const Client::Scope scope = client_.Bind(ctx);
  bson::Doc opts;
  bson_error_t err{};
  if (!AppendOpts(opts.get(), &err)) return ToError(err);
  if (kind != Command::GetMore && !AppendMaxTimeMS(opts.get(), ctx)) {
    return base::Error("cursor command options cannot be encoded");
  }
  bson_t reply;
  mongoc_client_t* client = client_.get();
  const mongoc_read_prefs_t* prefs = mongoc_client_get_read_prefs(client);
  bool ok = false;
  switch (kind) {
    case Command::Read:
      ok = mongoc_client_read_command_with_opts(client, db_.c_str(), command, prefs, opts.get(),
                                                &reply, &err);
      break;
    case Command::Write:
      ok = mongoc_client_write_command_with_opts(client, db_.c_str(), command, opts.get(), &reply,
                                                 &err);
      // A failed write concern fails the call although the reply, cursor
      // and all, is complete.
      if (!ok && err.domain == MONGOC_ERROR_WRITE_CONCERN) {
        write_concern_ = ToError(err, &reply);
        ok = true;
      }
      break;
    case Command::GetMore:
      ok = mongoc_client_command_with_opts(client, db_.c_str(), command, prefs, opts.get(), &reply,
                                           &err);
      break;
  }
  if (!ok) {
    base::Error e = CallError(ctx, ToError(err, &reply));
    bson_destroy(&reply);
    return e;
  }
  // The reply's buffer becomes the owner of every document in its batch.
  uint32_t len = 0;
  uint8_t* buf = bson_destroy_with_steal(&reply, true, &len);
  std::shared_ptr<const uint8_t> owner(
      buf, [](const uint8_t* p) { bson_free(const_cast<uint8_t*>(p)); });
  bson_t view;
  if (buf == nullptr || !bson_init_static(&view, buf, len)) {
    return base::Error("cursor reply is not a BSON document");
  }
  // libmongoc checks only the reply's outer length, and an iteration stops
  // at a broken element as it stops at the end: a batch whose document
  // lies about its length would lose the documents after it in silence.
  if (auto st = bson::Validate(std::span<const uint8_t>(buf, len)); !st) {
    return base::Errorf("cursor reply is damaged: {}", st.error());
  }

  const char* batch_key = kind == Command::GetMore ? "nextBatch" : "firstBatch";
  bson_iter_t top;
  bson_iter_t cur;
  if (!bson_iter_init_find(&top, &view, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&top) ||
      !bson_iter_recurse(&top, &cur)) {
    return base::Error("cursor reply has no cursor document");
  }
  bool have_id = false;
  bool have_batch = false;
  std::vector<bson::Raw> docs;
  while (bson_iter_next(&cur)) {
    const std::string_view key = bson_iter_key(&cur);
    if (key == "id" && BSON_ITER_HOLDS_INT64(&cur)) {
      id_ = bson_iter_int64(&cur);
      have_id = true;
    } else if (key == "ns" && BSON_ITER_HOLDS_UTF8(&cur)) {
      // getMore names the collection as the server spelled the namespace.
      const std::string_view ns = IterString(cur);
      if (auto dot = ns.find('.'); dot != std::string_view::npos) {
        collection_ = std::string(ns.substr(dot + 1));
      }
    } else if (key == batch_key && BSON_ITER_HOLDS_ARRAY(&cur)) {
      have_batch = true;
      bson_iter_t el;
      if (!bson_iter_recurse(&cur, &el)) return base::Error("cursor reply has a broken batch");
      while (bson_iter_next(&el)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&el)) {
          return base::Errorf("cursor batch holds a value of BSON type {:#04x}, not a document",
                              static_cast<int>(bson_iter_type(&el)));
        }
        uint32_t doc_len = 0;
        const uint8_t* doc = nullptr;
        bson_iter_document(&el, &doc_len, &doc);
        docs.push_back(bson::Raw::View(owner, std::span(doc, doc_len)));
      }
    }
  }
  if (!have_id || !have_batch) {
    id_ = 0;
    return base::Errorf("cursor reply lacks {}", have_id ? batch_key : "the cursor id");
  }
  pending_ = std::move(docs);
  return base::OkStatus();
}

// Every command of the cursor goes to its server, in its session.
bool BatchCursor::AppendOpts(bson_t* opts, bson_error_t* err) const {
  BSON_APPEND_INT32(opts, "serverId", static_cast<int32_t>(server_id_));
  return session_ == nullptr || mongoc_client_session_append(session_, opts, err);
}

void BatchCursor::Kill() {
  if (id_ == 0) return;
  bson::Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "killCursors", collection_.c_str());
  bson_t ids;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "cursors", &ids);
  BSON_APPEND_INT64(&ids, "0", id_);
  bson_append_array_end(cmd.get(), &ids);
  id_ = 0;
  bson::Doc opts;
  bson_error_t err{};
  if (!AppendOpts(opts.get(), &err)) return;
  // Best effort, as libmongoc's own cursors do: the server reaps a
  // forgotten cursor after its idle timeout anyway. It goes out even when
  // the reader's context has ended (that is often why the cursor is left
  // open), under a short bound of its own.
  const Client::TimedScope bound = client_.BindTimeout(kKillTimeout);
  bson_t reply;
  mongoc_client_command_with_opts(client_.get(), db_.c_str(), cmd.get(),
                                  mongoc_client_get_read_prefs(client_.get()), opts.get(), &reply,
                                  &err);
  bson_destroy(&reply);
}

}  // namespace ferrolt::mongo
