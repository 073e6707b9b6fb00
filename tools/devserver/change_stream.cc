/*
 * Turns oplog entries into change stream events and serves them through a cursor.
 * ChangeStream::Parse checks the $changeStream spec and compiles the later stages, StartLocked
 * turns the resume options into position_, and CollectLocked scans the entries after position_,
 * with EventsFor building, filtering and checking the events. They must run in that order, and the
 * two Locked methods need the store mutex held. position_ is the timestamp of the last entry
 * consumed, and the resume tokens given to clients are derived from it or from the last emitted
 * event. The Engine methods at the end open a stream and poll it, building replies after the mutex
 * is released.
 */
#include "devserver/change_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "devserver/engine.h"

namespace ferrolt::devserver {
namespace {

// 16 MiB less 64 KiB, or 16711680 bytes. CollectLocked compares the events gathered so far with it
// before taking the next oplog entry, so the entry that crosses the budget still belongs to the
// batch.
constexpr size_t kBatchBudget = kMaxBsonObjectSize - 64 * 1024;

// Gives the operationType text that clients see. The switch has no default label, so a compiler
// can warn when a new OpType is left out; the final return covers values outside the enumerators.
const char* OpName(OpType op) {
  switch (op) {
    case OpType::kInsert:
      return "insert";
    case OpType::kUpdate:
      return "update";
    case OpType::kReplace:
      return "replace";
    case OpType::kDelete:
      return "delete";
    case OpType::kDrop:
      return "drop";
    case OpType::kRename:
      return "rename";
    case OpType::kDropDatabase:
      return "dropDatabase";
    case OpType::kNoop:
      return "noop";
  }
  return "unknown";
}

bool IsSystemCollection(std::string_view coll) { return coll.starts_with("system."); }

bool IsInternalDatabase(std::string_view db) {
  return db == "admin" || db == "config" || db == "local";
}

std::string HistoryLostMessage() {
  return "Resume of change stream was not possible, as the resume point may no longer be in the "
         "oplog.";
}

}  // namespace

// Writes ts as 16 uppercase hex digits, highest byte first, then the kind as two digits. With ts
// 0x0000000500000002 and a kind of value 1, _data is "000000050000000201". The fixed width and
// byte order make tokens sort as text in timestamp order.
std::string EncodeResumeToken(uint64_t ts, TokenKind kind) {
  std::string hex;
  for (int shift = 56; shift >= 0; shift -= 8) {
    hex += fmt::format("{:02X}", static_cast<unsigned>((ts >> shift) & 0xff));
  }
  hex += fmt::format("{:02X}", static_cast<unsigned>(kind));
  DocBuilder b;
  b.AppendString("_data", hex);
  return b.Finish();
}

// Accepts just the form EncodeResumeToken writes: a document whose _data is 18 characters long,
// with uppercase hex digits. Other fields beside _data are ignored.
Outcome<std::pair<uint64_t, TokenKind>> DecodeResumeToken(const Value& token) {
  auto bad = [] {
    return Fail(code::kInvalidResumeToken, "the resume token was not produced by this server");
  };
  if (!token.IsDocument()) return bad();
  auto data = Lookup(token.data, "_data");
  if (!data || data->type != bsontype::kString) return bad();
  std::string_view hex = data->AsString();
  if (hex.size() != 18) return bad();
  uint64_t v = 0;
  for (size_t i = 0; i < 16; ++i) {
    char c = hex[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return bad();
    // Sixteen digits of four bits each fill the 64-bit value exactly, so no digit is shifted out.
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  // The kind is two hex digits with a value from 0 to 2, so the first must be '0'. This check
  // keeps the cast below within that range.
  if (hex[16] != '0' || hex[17] < '0' || hex[17] > '2') return bad();
  return std::pair{v, static_cast<TokenKind>(hex[17] - '0')};
}

// Builds a stream from the request alone; the oplog is first consulted in StartLocked. An empty
// coll with cluster false means the whole database.
Outcome<std::unique_ptr<ChangeStream>> ChangeStream::Parse(std::string_view db,
                                                           std::string_view coll, bool cluster,
                                                           std::string_view pipeline) {
  auto cs = std::make_unique<ChangeStream>();
  cs->db_ = std::string(db);
  cs->coll_ = std::string(coll);
  cs->cluster_ = cluster;
  // The stages are read from the stream's own copy of the pipeline, because Values are views and
  // must not depend on the caller's buffer.
  cs->pipeline_ = std::make_shared<const std::string>(pipeline);
  auto stages = PipelineStages(*cs->pipeline_);
  if (!stages) return std::unexpected(stages.error());
  // The first stage is taken as the $changeStream spec without looking at its name, so callers
  // must pass pipelines that begin with it.
  const Value& spec = stages->front().second;
  if (!spec.IsDocument()) return Fail(code::kTypeMismatch, "$changeStream must be an object");
  // Counts resumeAfter, startAfter and startAtOperationTime together; more than one is refused
  // after the loop.
  int resume_options = 0;
  DocIter it(spec.data);
  while (auto e = it.Next()) {
    if (e->key == "fullDocument") {
      std::string_view v = e->value.AsString();
      if (e->value.type != bsontype::kString)
        return Fail(code::kTypeMismatch, "fullDocument must be a string");
      if (v == "default") {
        cs->full_document_ = FullDocument::kDefault;
      } else if (v == "updateLookup") {
        cs->full_document_ = FullDocument::kUpdateLookup;
      } else if (v == "whenAvailable") {
        cs->full_document_ = FullDocument::kWhenAvailable;
      } else if (v == "required") {
        cs->full_document_ = FullDocument::kRequired;
      } else {
        return Fail(code::kBadValue,
                    fmt::format("Enumeration value '{}' for field 'fullDocument' is not a valid "
                                "value.",
                                v));
      }
    } else if (e->key == "fullDocumentBeforeChange") {
      std::string_view v = e->value.AsString();
      if (e->value.type != bsontype::kString)
        return Fail(code::kTypeMismatch, "fullDocumentBeforeChange must be a string");
      if (v == "off") {
        cs->before_change_ = BeforeChange::kOff;
      } else if (v == "whenAvailable") {
        cs->before_change_ = BeforeChange::kWhenAvailable;
      } else if (v == "required") {
        cs->before_change_ = BeforeChange::kRequired;
      } else {
        return Fail(code::kBadValue,
                    fmt::format("Enumeration value '{}' for field 'fullDocumentBeforeChange' is "
                                "not a valid value.",
                                v));
      }
    } else if (e->key == "resumeAfter" || e->key == "startAfter") {
      // Decoded here only to reject a bad token early. The raw bytes are what is kept, and
      // StartLocked decodes them again, relying on this check having passed.
      auto tok = DecodeResumeToken(e->value);
      if (!tok) return std::unexpected(tok.error());
      (e->key == "resumeAfter" ? cs->resume_after_ : cs->start_after_) = std::string(e->value.data);
      ++resume_options;
    } else if (e->key == "startAtOperationTime") {
      if (e->value.type != bsontype::kTimestamp) {
        return Fail(code::kTypeMismatch, "startAtOperationTime must be a timestamp");
      }
      uint64_t raw;
      // A BSON timestamp is a little-endian 64-bit number with the seconds in the upper half. On a
      // little-endian host the copy therefore has the same layout as OplogEntry::ts. memcpy is
      // used because the bytes may be unaligned.
      std::memcpy(&raw, e->value.data.data(), 8);
      cs->start_at_ = raw;
      ++resume_options;
    } else if (e->key == "allChangesForCluster") {
      // The option must agree with how the stream was opened, so an explicit false is accepted on
      // a collection or database stream.
      if (e->value.Truthy() != cluster) {
        return Fail(code::kBadValue, cluster ? "allChangesForCluster must be true on admin"
                                             : "allChangesForCluster is only allowed on admin "
                                               "with {aggregate: 1}");
      }
    } else if (e->key == "showExpandedEvents") {
      if (e->value.Truthy()) {
        return Fail(code::kBadValue, "showExpandedEvents is not supported by this server");
      }
    } else if (e->key == "allowToRunOnConfigDB" || e->key == "allowToRunOnSystemNS") {
      continue;
    } else {
      return Fail(40415, fmt::format("BSON field '$changeStream.{}' is an unknown field.", e->key));
    }
  }
  // Tested before the general count, because giving both tokens also makes resume_options 2 and
  // would otherwise report the less specific error.
  if (cs->resume_after_ && cs->start_after_) {
    return Fail(50865,
                "Do not specify both 'resumeAfter' and 'startAfter' in a $changeStream stage");
  }
  if (resume_options > 1) {
    return Fail(40674, "Only one type of resume option is allowed, but multiple were found.");
  }
  // The loop checks the value only when the field is present, so its absence on a cluster stream
  // has to be caught here.
  if (cluster && !Lookup(spec.data, "allChangesForCluster")) {
    return Fail(code::kInvalidNamespace,
                "$changeStream may not be opened on the internal admin database");
  }
  // Later stages are compiled in pipeline order, which ApplyStages keeps. Anything but $match and
  // $project with a document argument is refused at open time, before a cursor exists.
  for (size_t i = 1; i < stages->size(); ++i) {
    const auto& [name, value] = (*stages)[i];
    if (name == "$match" && value.IsDocument()) {
      auto m = Matcher::Compile(value.data);
      if (!m) return std::unexpected(m.error());
      cs->stages_.push_back(Stage{std::move(*m)});
    } else if (name == "$project" && value.IsDocument()) {
      auto p = Projection::Compile(value.data);
      if (!p) return std::unexpected(p.error());
      cs->stages_.push_back(Stage{std::move(*p)});
    } else if (name == "$changeStream") {
      return Fail(40602, "$changeStream is only valid as the first stage in a pipeline");
    } else {
      return Fail(
          code::kBadValue,
          fmt::format("stage {} after $changeStream is not supported by this server", name));
    }
  }
  return cs;
}

// Sets position_ so that the first entry delivered is the one right after it. The caller must hold
// the store mutex, since the oplog and its truncation point are read together.
std::optional<ServerError> ChangeStream::StartLocked(Store& store) {
  uint64_t truncated = store.TruncatedThroughLocked();
  auto lost = [] {
    return ServerError{code::kChangeStreamHistoryLost, HistoryLostMessage(), {}, {}};
  };
  // Parse allows at most one of the two tokens, so the choice here never hides a second one.
  const std::optional<std::string>& token = resume_after_ ? resume_after_ : start_after_;
  if (token) {
    auto decoded = DecodeResumeToken(Value{bsontype::kDocument, *token});
    auto [ts, kind] = *decoded;
    // An invalidate token marks the end of a stream. resumeAfter may not continue past it, but
    // startAfter may, and then begins with the entries after the drop or rename.
    if (kind == TokenKind::kInvalidate && resume_after_) {
      return ServerError{code::kInvalidResumeToken,
                         "Attempting to resume a change stream using 'resumeAfter' is not allowed "
                         "from an invalidate notification.",
                         {},
                         {}};
    }
    // Entries up to and including truncated are gone. With truncated 10, a token at 9 has lost
    // entry 10, while a token at 10 has lost nothing that follows it and passes this test.
    if (truncated > ts) return lost();
    // A high water mark need not match an entry, but other tokens name one that must still be in
    // the oplog. The binary search relies on entries being in ascending ts order.
    if (kind != TokenKind::kHighWaterMark) {
      const auto& oplog = store.OplogLocked();
      auto it = std::lower_bound(oplog.begin(), oplog.end(), ts,
                                 [](const OplogEntry& e, uint64_t t) { return e.ts < t; });
      if (it == oplog.end() || it->ts != ts) {
        // The earlier test leaves only equality here: the token's own entry was the last one
        // truncated. A newer timestamp with no entry is reported as not found instead.
        if (ts <= truncated) return lost();
        return ServerError{code::kChangeStreamFatalError,
                           "cannot resume stream; the resume token was not found.",
                           {},
                           {}};
      }
    }
    position_ = ts;
  } else if (start_at_) {
    // The start time is inclusive, so position_ goes one below it: starting at 100 gives 99 and
    // needs truncated to be at most 99. Refusing zero keeps the subtraction from wrapping round.
    if (*start_at_ == 0 || truncated >= *start_at_) return lost();
    position_ = *start_at_ - 1;
  } else {
    // With no resume option the stream sees only entries written after this moment.
    position_ = store.LastTsLocked();
  }
  return std::nullopt;
}

// Decides whether an entry concerns this stream, before any event is built. A cluster stream skips
// the internal databases, and cluster and database streams skip system collections.
bool ChangeStream::InScope(const OplogEntry& e) const {
  if (e.op == OpType::kNoop) return false;
  if (cluster_) return !IsInternalDatabase(e.db) && !IsSystemCollection(e.coll);
  if (e.db != db_) return false;
  if (coll_.empty()) return !IsSystemCollection(e.coll);
  // A dropDatabase entry passes for a collection stream although its collection does not match,
  // because EventsFor must end the stream on it.
  return e.op == OpType::kDropDatabase || e.coll == coll_;
}

// Runs the event through the stages in order, so a $match after a $project sees the projected
// document. nullopt means a $match dropped the event, which is not an error.
std::optional<std::string> ChangeStream::ApplyStages(std::string event) const {
  for (const Stage& s : stages_) {
    if (const auto* m = std::get_if<Matcher>(&s.op)) {
      if (!m->Matches(event)) return std::nullopt;
    } else {
      event = std::get<Projection>(s.op).Apply(event);
    }
  }
  return event;
}

// Appends zero, one or two events for an entry: the change itself if it survives the stages, and
// an invalidate if the entry ends the stream.
std::optional<ServerError> ChangeStream::EventsFor(Store& store, const OplogEntry& e,
                                                   std::vector<std::string>& out) {
  if (!InScope(e)) return std::nullopt;
  // The upper half of ts is the seconds and the lower half the counter: 0x0000000500000002 gives t
  // 5 and i 2.
  auto t = static_cast<uint32_t>(e.ts >> 32), i = static_cast<uint32_t>(e.ts);
  // Drop, rename and dropDatabase end a collection stream, dropDatabase alone ends a database
  // stream, and nothing ends a cluster stream.
  bool ends_stream =
      (!coll_.empty() && !cluster_ &&
       (e.op == OpType::kDrop || e.op == OpType::kRename || e.op == OpType::kDropDatabase)) ||
      (coll_.empty() && !cluster_ && e.op == OpType::kDropDatabase);
  // A collection stream sees its collection's drop (not the database event).
  bool emit = !(e.op == OpType::kDropDatabase && !coll_.empty() && !cluster_);
  if (emit) {
    std::string token = EncodeResumeToken(e.ts, TokenKind::kEvent);
    std::string document_key = e.DocumentKey();
    DocBuilder b;
    b.AppendDocument("_id", token);
    b.AppendString("operationType", OpName(e.op));
    b.AppendTimestamp("clusterTime", t, i);
    b.AppendDateTime("wallTime", e.wall_ms);
    static const Value kNull{bsontype::kNull, {}};
    switch (e.op) {
      case OpType::kInsert:
      // Inserts and replaces carry the whole document whatever fullDocument says, so their entries
      // must have a post_image.
      case OpType::kReplace:
        b.AppendDocument("fullDocument", *e.post_image);
        break;
      case OpType::kUpdate:
        if (full_document_ == FullDocument::kUpdateLookup) {
          // The lookup shows the document as it is now, which may be gone.
          DocPtr current;
          if (Collection* c = store.FindLocked(e.db, e.coll)) {
            if (auto id = Lookup(document_key, "_id")) {
              // The docs map is keyed by the encoded _id element, so the id from the document key
              // is encoded the same way.
              auto found = c->docs.find(id->Encode());
              if (found != c->docs.end()) current = found->second;
            }
          }
          if (current) {
            b.AppendDocument("fullDocument", *current);
          } else {
            b.AppendNull("fullDocument");
          }
        } else if (full_document_ != FullDocument::kDefault) {
          // whenAvailable and required use the image stored with the entry, which shows the
          // document as this update left it, unlike the lookup above, which can include later
          // writes.
          b.AppendDocument("fullDocument", *e.post_image);
        }
        break;
      default:
        break;
    }
    b.BeginDocument("ns");
    b.AppendString("db", e.db);
    // A dropped database has no single collection, so its namespace holds only db.
    if (e.op != OpType::kDropDatabase) b.AppendString("coll", e.coll);
    b.End();
    if (e.op == OpType::kRename) {
      b.BeginDocument("to");
      b.AppendString("db", e.db);
      b.AppendString("coll", e.to_coll);
      b.End();
    }
    if (!document_key.empty()) b.AppendDocument("documentKey", document_key);
    if (e.op == OpType::kUpdate) b.AppendDocument("updateDescription", e.update_description);
    if (before_change_ != BeforeChange::kOff &&
        (e.op == OpType::kUpdate || e.op == OpType::kReplace || e.op == OpType::kDelete)) {
      if (e.pre_image) {
        b.AppendDocument("fullDocumentBeforeChange", *e.pre_image);
      } else {
        // An absent image is sent as an explicit null, so the field is present for these
        // operations once the option is on.
        b.AppendValue("fullDocumentBeforeChange", kNull);
      }
    }
    auto shaped = ApplyStages(b.Finish());
    if (shaped) {
      auto id = Lookup(*shaped, "_id");
      // Clients resume with the event's _id, so it must still equal the token after the stages. A
      // projection such as {_id: 0} ends in this error at the first event that reaches it.
      if (!id || !id->IsDocument() || !DocumentsEqual(id->data, token)) {
        return ServerError{code::kChangeStreamFatalError,
                           "Encountered an event whose _id field, which contains the resume "
                           "token, was modified by the pipeline. Modifying the _id field of an "
                           "event makes it impossible to resume the stream from that point. Only "
                           "transformations that retain the unmodified _id field are allowed.",
                           {},
                           {}};
      }
      // Measured after the stages, so a projection can bring a large event under the bound. The
      // megabyte figure is an integer division: a bound of 16793600 bytes prints as 16MB.
      if (shaped->size() > max_event_size_) {
        // mongod's text: the size, the bound and the event's resume token.
        return ServerError{
            code::kBSONObjectTooLarge,
            fmt::format("{} :: caused by :: BSONObj size: {} (0x{:X}) is invalid. Size must be "
                        "between 0 and {}({}MB) First element: _id: {}",
                        command_ == "getMore" ? "Executor error during getMore"
                                              : "PlanExecutor error during aggregation",
                        shaped->size(), shaped->size(), max_event_size_,
                        max_event_size_ / (1024 * 1024), ShellText(*id)),
            {},
            {}};
      }
      out.push_back(std::move(*shaped));
      last_event_token_ = token;
    }
  }
  if (ends_stream) {
    // Shares the timestamp of the entry that ended the stream; only the token kind tells the two
    // events apart. The event is pushed without ApplyStages, so a $match cannot hide the end of
    // the stream.
    invalidate_token_ = EncodeResumeToken(e.ts, TokenKind::kInvalidate);
    DocBuilder b;
    b.AppendDocument("_id", invalidate_token_);
    b.AppendString("operationType", "invalidate");
    b.AppendTimestamp("clusterTime", t, i);
    b.AppendDateTime("wallTime", e.wall_ms);
    out.push_back(b.Finish());
    invalidated_ = true;
  }
  return std::nullopt;
}

// Appends events after position_ to out until a limit, the end of the oplog or an invalidate. A
// batch_size of 0 or less sets no count limit. The caller must hold the store mutex.
std::optional<ServerError> ChangeStream::CollectLocked(Store& store, int64_t batch_size,
                                                       std::vector<std::string>& out) {
  if (invalidated_) return std::nullopt;
  // An open stream whose position rolled off the oplog: mongod's oplog scan
  // cannot restore its place and the getMore fails with CappedPositionLost
  // (286 is only for opening or resuming at a lost position).
  if (store.TruncatedThroughLocked() > position_) {
    return ServerError{code::kCappedPositionLost,
                       fmt::format("Executor error during getMore :: caused by :: CollectionScan "
                                   "died due to failure to restore tailable cursor position. Last "
                                   "seen record id: RecordId({})",
                                   position_),
                       {},
                       {}};
  }
  // Cleared so that PostBatchResumeToken cannot return an event token from an earlier batch.
  last_event_token_.reset();
  const auto& oplog = store.OplogLocked();
  // Finds the first entry newer than position_, so the entry already consumed is not delivered
  // again.
  auto it = std::upper_bound(oplog.begin(), oplog.end(), position_,
                             [](uint64_t t, const OplogEntry& e) { return t < e.ts; });
  size_t bytes = 0;
  // Events already in out count towards the budget, because they go into the same reply.
  for (auto& s : out) bytes += s.size();
  for (; it != oplog.end(); ++it) {
    // Limits are tested between entries. position_ moves by whole entries, so the events of one
    // entry, such as a drop and its invalidate, are not split across batches.
    if ((batch_size > 0 && std::ssize(out) >= batch_size) || bytes > kBatchBudget)
      return std::nullopt;
    size_t before = out.size();
    // On an error position_ still lies before the failing entry, so another call meets the same
    // entry again.
    if (auto err = EventsFor(store, *it, out)) return err;
    // Advances even when the entry was out of scope or filtered out, so such entries are not
    // scanned again.
    position_ = it->ts;
    for (size_t k = before; k < out.size(); ++k) bytes += out[k].size();
    if (invalidated_) return std::nullopt;
  }
  // The whole oplog has been read, so the stream is current up to the store's last timestamp. If
  // the last event was at 7 and the store is at 9, clearing the event token makes the batch report
  // a high water mark of 9. max keeps position_ from moving back.
  position_ = std::max(position_, store.LastTsLocked());
  last_event_token_.reset();
  return std::nullopt;
}

// An invalidate takes precedence, then the last event of a batch that stopped at a limit, and
// otherwise a high water mark at position_. An empty batch thus still gives the client a point to
// resume from.
std::string ChangeStream::PostBatchResumeToken() const {
  if (invalidated_) return invalidate_token_;
  if (last_event_token_) return *last_event_token_;
  return EncodeResumeToken(position_, TokenKind::kHighWaterMark);
}

// ---- engine entry points ----

Outcome<void> Engine::OpenChangeStream(const Command& cmd, std::string_view pipeline,
                                       int64_t batch_size, DocBuilder& reply) {
  if (options_.mode == Mode::kStandalone) {
    return Fail(40573, "The $changeStream stage is only supported on replica sets");
  }
  std::string coll;
  bool cluster = false;
  // {aggregate: "name"} watches one collection. {aggregate: 1} watches the whole database, or the
  // whole cluster when sent to admin.
  if (cmd.arg.type == bsontype::kString) {
    if (auto bad = CheckCollectionName(cmd.arg.AsString())) return std::unexpected(*bad);
    coll = std::string(cmd.arg.AsString());
  } else if (!cmd.arg.IsNumber() || cmd.arg.AsDouble() != 1) {
    return Fail(code::kFailedToParse, "aggregate must name a collection or be 1");
  } else if (cmd.db == "admin") {
    cluster = true;
  }
  // The cluster form has been recognised above, so this refuses named collections on admin and any
  // stream on config or local.
  if (!cluster && IsInternalDatabase(cmd.db)) {
    return Fail(code::kInvalidNamespace,
                fmt::format("$changeStream may not be opened on the internal {} database", cmd.db));
  }
  auto cs = ChangeStream::Parse(cmd.db, coll, cluster, pipeline);
  if (!cs) return std::unexpected(cs.error());
  (*cs)->SetMaxEventSize(options_.max_bson_object_size + 16 * 1024);
  (*cs)->SetCommand("aggregate");
  std::vector<std::string> events;
  {
    // Starting and the first scan share one lock, so the oplog cannot be truncated between fixing
    // the position and reading from it.
    std::lock_guard lk(store_.mu());
    if (auto err = (*cs)->StartLocked(store_)) return std::unexpected(*err);
    if (auto err = (*cs)->CollectLocked(store_, batch_size, events)) return std::unexpected(*err);
  }
  auto cursor = std::make_unique<Cursor>();
  cursor->db = std::string(cmd.db);
  cursor->collection = coll.empty() ? "$cmd.aggregate" : coll;
  cursor->ns = fmt::format("{}.{}", cmd.db, cursor->collection);
  cursor->lsid = SessionOf(cmd.body);
  // The token and the finished state are read before the stream moves into the cursor.
  std::string pbrt = (*cs)->PostBatchResumeToken();
  bool finished = (*cs)->Finished();
  cursor->stream = std::move(*cs);
  reply.BeginDocument("cursor");
  reply.BeginArray("firstBatch");
  // The key is ignored inside an open array, where DocBuilder writes the running index.
  for (const std::string& e : events) reply.AppendDocument("", e);
  reply.End();
  reply.AppendDocument("postBatchResumeToken", pbrt);
  // Copied because the cursor may be moved away before the ns field is appended.
  std::string ns = cursor->ns;
  // The first batch has been collected by now, so later size errors should be worded for getMore.
  // This must come before the cursor is handed over.
  cursor->stream->SetCommand("getMore");
  // An id of 0 tells the client there is nothing more to fetch. A stream already invalidated is
  // not registered and is destroyed on return.
  reply.AppendInt64("id", finished ? 0 : RegisterCursor(std::move(cursor)));
  reply.AppendString("ns", ns);
  reply.End();
  return {};
}

Outcome<void> Engine::ChangeStreamGetMore(Cursor& cursor, int64_t batch_size, int64_t await_ms,
                                          DocBuilder& reply) {
  ChangeStream& cs = *cursor.stream;
  std::vector<std::string> events;
  // Fixed once, so wake-ups that yield no events do not extend the wait. A negative await_ms
  // counts as 0.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, await_ms));
  {
    std::unique_lock lk(store_.mu());
    while (true) {
      // Runs before the deadline is looked at, so even a wait of 0 picks up events that are
      // already there.
      if (auto err = cs.CollectLocked(store_, batch_size, events)) return std::unexpected(*err);
      if (!events.empty() || cs.Finished() || store_.StoppedLocked()) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      // The last timestamp is read under the same lock as the scan, so a write cannot slip in
      // unnoticed between them. Entries that give no event for this stream only lead to another
      // round.
      store_.WaitForOplog(lk, store_.LastTsLocked(), deadline);
    }
  }
  reply.BeginDocument("cursor");
  reply.BeginArray("nextBatch");
  for (const std::string& e : events) reply.AppendDocument("", e);
  reply.End();
  // Sent with empty batches too. It reads only the stream's own state, so the store mutex is not
  // needed here.
  reply.AppendDocument("postBatchResumeToken", cs.PostBatchResumeToken());
  reply.AppendInt64("id", cs.Finished() ? 0 : cursor.id);
  reply.AppendString("ns", cursor.ns);
  reply.End();
  return {};
}

}  // namespace ferrolt::devserver
