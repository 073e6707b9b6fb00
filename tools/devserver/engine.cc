/*
 * Turns a decoded request into a framed reply. The constructor fills a table from command name to
 * handler, accepted fields and an admin-only flag; Handle records the request, runs its checks and
 * fail points, calls the handler from that table and frames the result. The first check that fails
 * answers the request, so their order decides which error a client sees. The store, the open
 * cursors, the command log with its counts, and the shutdown flag each have their own mutex. Stop
 * raises that flag and wakes the background no-op writer and sleeping fail points.
 */
#include "devserver/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "devserver/change_stream.h"

namespace ferrolt::devserver {
namespace {

// Fields every command may carry: sessions, cluster time, read preference,
// concerns and the stable API; the server has nothing to do with them.
constexpr std::array<std::string_view, 19> kGenericFields = {"$db",
                                                             "lsid",
                                                             "$clusterTime",
                                                             "$readPreference",
                                                             "txnNumber",
                                                             "autocommit",
                                                             "startTransaction",
                                                             "readConcern",
                                                             "writeConcern",
                                                             "comment",
                                                             "maxTimeMS",
                                                             "apiVersion",
                                                             "apiStrict",
                                                             "apiDeprecationErrors",
                                                             "$audit",
                                                             "$client",
                                                             "mayBypassWriteBlocking",
                                                             "$queryOptions",
                                                             "term"};

// Shared by every engine in the process. Relaxed ordering is enough because the ids order no other
// memory.
std::atomic<int32_t> g_request_ids{1};

// mongod's reading of maxTimeMS: a number of whole milliseconds within the
// int32 range (0 means no limit). The value, or the error to answer with.
Outcome<int64_t> TimeLimit(std::string_view body) {
  auto v = Lookup(body, "maxTimeMS");
  if (!v) return 0;
  if (!v->IsNumber()) return Fail(code::kBadValue, "maxTimeMS must be a number");
  // 1.5 is refused here while 5.0 goes on. NaN differs from its own floor, so it is refused here
  // too; infinity equals its floor and is caught by the range check below.
  if (v->type == bsontype::kDouble && v->AsDouble() != std::floor(v->AsDouble())) {
    return Fail(code::kBadValue, "maxTimeMS has non-integral value");
  }
  // The range is tested on the double because the exact integer may not exist. 2147483647 passes
  // and 2147483648 is refused; the message prints the integer when there is one and the double
  // otherwise.
  const double d = v->AsDouble();
  auto n = v->AsExactInt64();
  if (d < 0 || d > std::numeric_limits<int32_t>::max() || !n) {
    return Fail(code::kBadValue, fmt::format("{} value for maxTimeMS is out of range",
                                             n ? fmt::format("{}", *n) : fmt::format("{}", d)));
  }
  return *n;
}

// The match is exact and case-sensitive. Handle consults it when a user is configured and the
// session has not authenticated, so even ping must wait for the SASL exchange to finish.
bool AllowedUnauthenticated(std::string_view name) {
  return name == "hello" || name == "isMaster" || name == "ismaster" || name == "saslStart" ||
         name == "saslContinue";
}

}  // namespace

// The encoded lsid.id, or nothing when lsid is absent, is not a document or has no id.
std::optional<std::string> SessionOf(std::string_view body) {
  auto lsid = Lookup(body, "lsid");
  if (!lsid || !lsid->IsDocument()) return std::nullopt;
  auto id = Lookup(lsid->data, "id");
  if (!id) return std::nullopt;
  return id->Encode();
}

bool IsGenericField(std::string_view field) {
  return std::find(kGenericFields.begin(), kGenericFields.end(), field) != kGenericFields.end();
}

std::optional<ServerError> CheckDatabaseName(std::string_view db) {
  // Names may be at most 63 bytes long. NUL needs its own search because the character list is a C
  // string and would end at it. "$external" fails on its '$', so the exception for it sits inside
  // this branch.
  if (db.empty() || db.size() >= 64 ||
      db.find_first_of("/\\. \"$*<>:|?") != std::string_view::npos ||
      db.find('\0') != std::string_view::npos) {
    if (db == "$external") return std::nullopt;
    return ServerError{
        code::kInvalidNamespace, fmt::format("Invalid database name: '{}'", db), {}, {}};
  }
  return std::nullopt;
}

// Dots are refused only at the front: "a.b" passes, ".a" does not. A '$' is refused anywhere in
// the name.
std::optional<ServerError> CheckCollectionName(std::string_view coll) {
  if (coll.empty() || coll.find('\0') != std::string_view::npos || coll.starts_with('.') ||
      coll.find('$') != std::string_view::npos) {
    return ServerError{
        code::kInvalidNamespace, fmt::format("Invalid collection name: '{}'", coll), {}, {}};
  }
  return std::nullopt;
}

Engine::Engine(Options options)
    : options_(std::move(options)),
      store_(options_.oplog_size),
      cursor_rng_(std::random_device{}()),
      sample_rng_(std::random_device{}()),
      log_capacity_(options_.command_log_capacity) {
  // The field names are kept as views, so they must outlive the engine, as the string literals
  // below do. With check left false, CheckFields accepts any field, and the field list has no
  // effect.
  auto add = [&](std::string_view name, Handler h, std::vector<std::string_view> fields = {},
                 bool check = false, bool admin_only = false) {
    commands_[name] = Spec{h, std::move(fields), check, admin_only};
  };
  add("hello", &Engine::CmdHello);
  // Spellings of one command are separate entries sharing a handler, since the lookup in Handle is
  // exact.
  add("isMaster", &Engine::CmdHello);
  add("ismaster", &Engine::CmdHello);
  add("ping", &Engine::CmdPing);
  add("buildInfo", &Engine::CmdBuildInfo);
  add("buildinfo", &Engine::CmdBuildInfo);
  add("endSessions", &Engine::CmdEndSessions);
  add("saslStart", &Engine::CmdSaslStart);
  add("saslContinue", &Engine::CmdSaslContinue);
  add("listDatabases", &Engine::CmdListDatabases, {"filter", "nameOnly", "authorizedDatabases"},
      true, true);
  add("listCollections", &Engine::CmdListCollections,
      {"filter", "nameOnly", "authorizedCollections", "cursor"}, true);
  add("create", &Engine::CmdCreate);
  add("drop", &Engine::CmdDrop);
  add("dropDatabase", &Engine::CmdDropDatabase);
  add("renameCollection", &Engine::CmdRenameCollection, {"to", "dropTarget", "stayTemp"}, true,
      true);
  add("listIndexes", &Engine::CmdListIndexes, {"cursor"}, true);
  add("createIndexes", &Engine::CmdCreateIndexes, {"indexes", "commitQuorum"}, true);
  add("dropIndexes", &Engine::CmdDropIndexes, {"index"}, true);
  add("configureFailPoint", &Engine::CmdConfigureFailPoint, {"mode", "data"}, true, true);
  add("devserverTruncateOplog", &Engine::CmdTruncateOplog, {"keepLast"}, true, true);
  add("devserverCommandCounts", &Engine::CmdCommandCounts, {}, true, true);
  add("find", &Engine::CmdFind,
      {"filter",
       "sort",
       "projection",
       "skip",
       "limit",
       "batchSize",
       "singleBatch",
       "hint",
       "collation",
       "let",
       "allowDiskUse",
       "noCursorTimeout",
       "allowPartialResults",
       "readOnce",
       "min",
       "max",
       "returnKey",
       "showRecordId",
       "tailable",
       "awaitData",
       "oplogReplay"},
      true);
  add("getMore", &Engine::CmdGetMore, {"collection", "batchSize", "lastKnownCommittedOpTime"},
      true);
  add("killCursors", &Engine::CmdKillCursors, {"cursors"}, true);
  add("count", &Engine::CmdCount, {"query", "limit", "skip", "hint", "collation", "fields"}, true);
  add("aggregate", &Engine::CmdAggregate,
      {"pipeline", "cursor", "explain", "allowDiskUse", "bypassDocumentValidation", "hint",
       "collation", "let"},
      true);
  add("insert", &Engine::CmdInsert, {"documents", "ordered", "bypassDocumentValidation"}, true);
  add("update", &Engine::CmdUpdate, {"updates", "ordered", "bypassDocumentValidation", "let"},
      true);
  add("delete", &Engine::CmdDelete, {"deletes", "ordered", "let"}, true);
  add("bulkWrite", &Engine::CmdBulkWrite,
      {"ops", "nsInfo", "errorsOnly", "ordered", "bypassDocumentValidation", "let", "cursor"}, true,
      true);
  // Started last, once the command table is complete. A standalone gets no writer, and an interval
  // of zero turns it off.
  if (options_.mode != Mode::kStandalone && options_.noop_interval.count() > 0) {
    noop_writer_ = std::jthread([this] { WriteNoops(options_.noop_interval); });
  }
}

// The writer thread is joined when its jthread is destroyed, and its loop watches stopping_ rather
// than a stop token. Without Stop first, that join would never return.
Engine::~Engine() { Stop(); }

// Appends a no-op to the oplog after each interval in which the last timestamp did not move. If it
// was 10 at one tick and is still 10 at the next, an entry is written; if it has reached 15, none
// is, and 15 becomes the new mark.
void Engine::WriteNoops(std::chrono::milliseconds interval) {
  uint64_t seen = 0;
  {
    std::lock_guard lk(store_.mu());
    seen = store_.LastTsLocked();
  }
  for (;;) {
    {
      std::unique_lock lk(stop_mu_);
      // wait_for returns the predicate's value: true means shutdown, false means the interval
      // passed. stop_mu_ is released before the store lock is taken, so this loop never holds
      // both.
      if (stop_cv_.wait_for(lk, interval, [&] { return stopping_; })) return;
    }
    std::lock_guard lk(store_.mu());
    // As a primary does it: only when nothing else was written meanwhile.
    if (store_.LastTsLocked() == seen) store_.AppendNoopLocked();
    // Read after the possible append and under the same lock, so the writer's own entry counts as
    // seen. Otherwise it would look like foreign activity at the next tick and suppress that
    // no-op.
    seen = store_.LastTsLocked();
  }
}

void Engine::Stop() {
  {
    // The flag changes under the mutex the waiters use, so a thread cannot test it, miss the
    // notification and then sleep through the shutdown.
    std::lock_guard lk(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  store_.Stop();
}

// Used for fail point blocks. It returns at once when the engine is already stopping; the
// predicate keeps a spurious wakeup from cutting the sleep short.
void Engine::InterruptibleSleep(int64_t ms) {
  std::unique_lock lk(stop_mu_);
  stop_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

// Shrinking drops the oldest entries first, and a capacity of 0 empties the log. The per-command
// counts are not touched.
void Engine::SetCommandLogCapacity(size_t capacity) {
  std::lock_guard lk(log_mu_);
  log_capacity_ = capacity;
  while (log_.size() > log_capacity_) log_.pop_front();
}

std::vector<ReceivedCommand> Engine::ReceivedCommands() const {
  std::lock_guard lk(log_mu_);
  return {log_.begin(), log_.end()};
}

// Empties the log but leaves the counts running.
void Engine::ClearReceivedCommands() {
  std::lock_guard lk(log_mu_);
  log_.clear();
}

void Engine::Record(const Request& request, std::string_view name) {
  std::lock_guard lk(log_mu_);
  // Looking up by view first means a string is allocated only the first time a name is seen.
  if (auto it = counts_.find(name); it != counts_.end()) {
    ++it->second;
  } else {
    counts_.emplace(std::string(name), 1);
  }
  // Counting has already happened, so with the log switched off commands are still counted, but
  // their bodies are not merged or copied.
  if (log_capacity_ == 0) return;
  ReceivedCommand rc{request.db, std::string(name), MergedBody(request)};
  // The payload of a SASL step carries the authentication exchange, so it is left out of the
  // stored copy; the other fields stay.
  if (name == "saslStart" || name == "saslContinue") {
    DocBuilder b;
    DocIter it(rc.body);
    while (auto e = it.Next()) {
      if (e->key != "payload") b.AppendValue(e->key, e->value);
    }
    rc.body = b.Finish();
  }
  log_.push_back(std::move(rc));
  while (log_.size() > log_capacity_) log_.pop_front();
}

// Looks for the first field that is neither generic nor listed for the command. A find carrying
// "foo" is answered with "BSON field 'find.foo' is an unknown field."
std::optional<ServerError> Engine::CheckFields(const Command& cmd, const Spec& spec) const {
  if (!spec.check_fields) return std::nullopt;
  auto known = [&](std::string_view key) {
    return IsGenericField(key) ||
           std::find(spec.fields.begin(), spec.fields.end(), key) != spec.fields.end();
  };
  auto unknown = [&](std::string_view key) {
    return ServerError{
        40415, fmt::format("BSON field '{}.{}' is an unknown field.", cmd.name, key), {}, {}};
  };
  DocIter it(cmd.body);
  bool first = true;
  while (auto e = it.Next()) {
    // The first element is the command itself, as in {find: "c"}, so its key is not an option to
    // check.
    if (first) {
      first = false;
      continue;
    }
    if (!known(e->key)) return unknown(e->key);
  }
  // OP_MSG can carry an array field such as "documents" outside the body, so the sequence names
  // must pass the same test.
  for (const DocumentSequence& s : *cmd.sequences) {
    if (!known(s.id)) return unknown(s.id);
  }
  return std::nullopt;
}

// Reads an array of documents from wherever the client put it; a document sequence wins over a
// body field of the same name. An absent field gives an empty optional, which callers can tell
// from an empty array. The result holds views, not copies, so it must not outlive the request.
Outcome<std::optional<std::vector<std::string_view>>> Engine::DocArray(const Command& cmd,
                                                                       std::string_view field) {
  for (const DocumentSequence& s : *cmd.sequences) {
    if (s.id == field) return std::optional(s.docs);
  }
  auto v = Lookup(cmd.body, field);
  if (!v) return std::optional<std::vector<std::string_view>>();
  if (!v->IsArray()) {
    return Fail(code::kTypeMismatch,
                fmt::format("BSON field '{}.{}' is the wrong type, expected type 'array'", cmd.name,
                            field));
  }
  std::vector<std::string_view> docs;
  DocIter items(v->data);
  while (auto e = items.Next()) {
    if (!e->value.IsDocument()) {
      return Fail(code::kTypeMismatch,
                  fmt::format("BSON field '{}.{}' must hold objects", cmd.name, field));
    }
    docs.push_back(e->value.data);
  }
  return std::optional(std::move(docs));
}

// Takes the store lock itself, just long enough to read the timestamp. Handle calls it after the
// handler has returned, so operationTime covers what the handler wrote. A standalone's replies
// carry neither field.
void Engine::AppendClusterTime(DocBuilder& reply) {
  if (options_.mode == Mode::kStandalone) return;
  uint64_t ts;
  {
    std::lock_guard lk(store_.mu());
    ts = store_.LastTsLocked();
  }
  // The high half of the timestamp is the seconds and the low half the increment:
  // 0x0000000500000002 becomes (5, 2).
  auto t = static_cast<uint32_t>(ts >> 32), i = static_cast<uint32_t>(ts);
  reply.BeginDocument("$clusterTime");
  reply.AppendTimestamp("clusterTime", t, i);
  reply.BeginDocument("signature");
  reply.AppendBinary("hash", 0, std::string(20, '\0'));
  reply.AppendInt64("keyId", 0);
  reply.End();
  reply.End();
  reply.AppendTimestamp("operationTime", t, i);
}

// Fields in err.extra are spliced in at the top level beside code and codeName, and errorLabels is
// left out when there are none. Cluster time is not added here; Handle's fail does that.
std::string Engine::ErrorReply(const ServerError& err) const {
  DocBuilder b;
  b.AppendDouble("ok", 0);
  b.AppendString("errmsg", err.message);
  b.AppendInt32("code", err.code);
  b.AppendString("codeName", CodeName(err.code));
  if (!err.extra.empty()) {
    DocIter it(err.extra);
    while (auto e = it.Next()) b.AppendValue(e->key, e->value);
  }
  if (!err.labels.empty()) {
    b.BeginArray("errorLabels");
    for (const std::string& l : err.labels) b.AppendString("", l);
    b.End();
  }
  return b.Finish();
}

// Needs just the message header, so it can answer a request whose body was not parsed. Such a
// reply carries no cluster time and is not recorded in the command log.
Response Engine::Reject(const MsgHeader& header, bool legacy, const ServerError& err) const {
  int32_t reply_id = g_request_ids.fetch_add(1, std::memory_order_relaxed);
  std::string doc = ErrorReply(err);
  return Response{legacy ? BuildOpReply(reply_id, header.request_id, doc)
                         : BuildMsgReply(reply_id, header.request_id, doc),
                  false};
}

Response Engine::Handle(Session& session, const Request& request) {
  DocIter first_it(request.body);
  auto first = first_it.Next();
  Response resp;
  int32_t reply_id = g_request_ids.fetch_add(1, std::memory_order_relaxed);
  // With moreToCome set the client waits for no answer, so errors as well as results leave
  // resp.bytes empty.
  auto finish = [&](std::string doc) {
    if (request.more_to_come) return;
    resp.bytes = request.legacy ? BuildOpReply(reply_id, request.header.request_id, doc)
                                : BuildMsgReply(reply_id, request.header.request_id, doc);
  };
  // ErrorReply returns a finished document, so its fields are copied into a new builder to make
  // room for the cluster time.
  auto fail = [&](ServerError err) {
    DocBuilder b;
    std::string base = ErrorReply(err);
    DocIter it(base);
    while (auto e = it.Next()) b.AppendValue(e->key, e->value);
    AppendClusterTime(b);
    finish(b.Finish());
  };
  if (!first) {
    fail(ServerError{code::kFailedToParse, "Command document is empty", {}, {}});
    return resp;
  }
  // The first element names the command and holds its main argument: {find: "c"} gives the name
  // "find" and the argument "c". Field order in the body therefore matters.
  Command cmd{request.db, first->key, request.body, first->value, &session, &request.sequences};
  // Recorded ahead of the checks, so commands refused below still appear in the log and the
  // counts.
  Record(request, cmd.name);

  if (request.legacy && cmd.name != "hello" && cmd.name != "isMaster" && cmd.name != "ismaster") {
    fail(ServerError{code::kUnsupportedOpQueryCommand,
                     fmt::format("Unsupported OP_QUERY command: {}. The client driver may require "
                                 "an upgrade.",
                                 cmd.name),
                     {},
                     {}});
    return resp;
  }
  if (auto bad = CheckDatabaseName(cmd.db)) {
    fail(*bad);
    return resp;
  }
  if (!options_.user.empty() && !session.authenticated && !AllowedUnauthenticated(cmd.name)) {
    fail(ServerError{
        code::kUnauthorized, fmt::format("command {} requires authentication", cmd.name), {}, {}});
    return resp;
  }

  // Is this command part of a change stream? The server labels resumable
  // errors of such commands itself.
  bool change_stream_command = false;
  // Only the first stage is examined, because $changeStream must open its pipeline. A malformed
  // pipeline just leaves the flag false, and the error is left to the handler.
  if (cmd.name == "aggregate") {
    if (auto p = Lookup(cmd.body, "pipeline"); p && p->IsArray()) {
      DocIter stages(p->data);
      if (auto s = stages.Next(); s && s->value.IsDocument()) {
        change_stream_command = Lookup(s->value.data, "$changeStream").has_value();
      }
    }
  } else if (cmd.name == "getMore" && cmd.arg.type == bsontype::kInt64) {
    // The lock covers this peek alone and is released before the handler runs, so the cursor may
    // be gone by then. An unknown cursor id counts as no change stream.
    std::lock_guard lk(cursors_mu_);
    auto it = cursors_.find(cmd.arg.AsInt64Raw());
    change_stream_command = it != cursors_.end() && it->second->stream != nullptr;
  }
  // Drivers attach txnNumber to writes they may retry; without it the retryable label is not
  // added.
  bool retryable_write = IsWriteCommand(cmd.name) && Lookup(cmd.body, "txnNumber").has_value();
  // A fault that brought its own labels passes unchanged. Otherwise at most one of the two change
  // stream labels is added, and the retryable write label can join either.
  auto label = [&](ServerError err, bool labels_given) {
    if (labels_given) return err;
    if (change_stream_command && IsResumableChangeStreamCode(err.code)) {
      err.labels.emplace_back("ResumableChangeStreamError");
    } else if (IsNonResumableChangeStreamCode(err.code)) {
      err.labels.emplace_back("NonResumableChangeStreamError");
    }
    if (retryable_write && IsRetryableWriteCode(err.code)) {
      err.labels.emplace_back("RetryableWriteError");
    }
    return err;
  };

  std::string ns = std::string(cmd.db);
  // {find: "c"} on "test" gives "test.c"; {ping: 1} has no string argument and stays "test".
  if (cmd.arg.type == bsontype::kString) ns.append(".").append(cmd.arg.AsString());
  // A getMore names its collection beside the cursor id, and mongod's
  // failCommand matches that namespace.
  if (cmd.name == "getMore") {
    if (auto coll = Lookup(cmd.body, "collection"); coll && coll->type == bsontype::kString) {
      ns.append(".").append(coll->AsString());
    }
  }
  std::string write_concern_error;
  // Runs before the command lookup, so a fault can hit a name the table does not have. One fault
  // can combine effects: the block comes first, then the close, which sends no reply, then the
  // error.
  if (auto fault = failpoints_.OnCommand(cmd.name, session.app_name, ns)) {
    if (fault->block_ms > 0) InterruptibleSleep(fault->block_ms);
    if (fault->close) {
      resp.close = true;
      return resp;
    }
    if (fault->error) {
      fail(label(*fault->error, fault->labels_given));
      return resp;
    }
    // Kept for later rather than returned now: the write really runs, and the error is attached to
    // its successful reply.
    if (IsWriteCommand(cmd.name)) write_concern_error = std::move(fault->write_concern_error);
  }

  auto spec = commands_.find(cmd.name);
  if (spec == commands_.end()) {
    fail(ServerError{
        code::kCommandNotFound, fmt::format("no such command: '{}'", cmd.name), {}, {}});
    return resp;
  }
  if (spec->second.admin_only && cmd.db != "admin") {
    fail(ServerError{code::kUnauthorized,
                     fmt::format("{} may only be run against the admin database.", cmd.name),
                     {},
                     {}});
    return resp;
  }
  if (auto bad = CheckFields(cmd, spec->second)) {
    fail(*bad);
    return resp;
  }
  // As mongod: the time limit is read after the failCommand block, so a
  // blocked command is not cut short by it, and its clock starts here.
  auto time_limit = TimeLimit(cmd.body);
  if (!time_limit) {
    fail(time_limit.error());
    return resp;
  }
  // The order of the tests matters: the fail point is consulted only for a positive limit on a
  // command outside a change stream, so other commands never trigger it.
  if (*time_limit > 0 && !change_stream_command && failpoints_.OnTimeLimit()) {
    fail(ServerError{code::kMaxTimeMSExpired, "operation exceeded time limit", {}, {}});
    return resp;
  }
  // The reply is built in the session's recycled buffer with room for the message header in front,
  // so the Frame functions below can fill that in without copying the document.
  size_t prefix = request.legacy ? kOpReplyPrefix : kMsgReplyPrefix;
  DocBuilder reply(std::move(session.reply_buffer), prefix);
  auto result = (this->*spec->second.handler)(cmd, reply);
  // Whatever the handler had appended is dropped. The buffer goes back to the session for reuse,
  // and the error is built in a separate one.
  if (!result) {
    session.reply_buffer = reply.Finish();
    fail(label(result.error(), false));
    return resp;
  }
  // The reply still says ok: 1, because the write was applied and only its write concern is
  // reported as failed.
  if (!write_concern_error.empty()) reply.AppendDocument("writeConcernError", write_concern_error);
  reply.AppendDouble("ok", 1);
  AppendClusterTime(reply);
  std::string message = reply.Finish();
  // The handler has run in full, but nothing is sent, so the buffer returns to the session instead
  // of moving into the response.
  if (request.more_to_come) {
    session.reply_buffer = std::move(message);
    return resp;
  }
  if (request.legacy) {
    FrameOpReply(message, reply_id, request.header.request_id);
  } else {
    FrameMsgReply(message, reply_id, request.header.request_id);
  }
  resp.bytes = std::move(message);
  return resp;
}

}  // namespace ferrolt::devserver
