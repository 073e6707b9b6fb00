// The command engine behind every connection: authentication, fail points,
// the command log, dispatch to the command handlers, cursors and change
// streams over the shared Store.
//
// Thread-safety: Handle() runs concurrently for many sessions; each Session
// is used by one connection thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devserver/bson_view.h"
#include "devserver/change_stream.h"
#include "devserver/failpoints.h"
#include "devserver/pipeline.h"
#include "devserver/server.h"
#include "devserver/server_error.h"
#include "devserver/store.h"
#include "devserver/wire.h"

namespace ferrolt::devserver {

// Per-connection state.
struct Session {
  int64_t connection_id = 0;
  bool authenticated = false;
  std::string app_name;
  // The last reply's buffer, reused so large replies do not fault in fresh
  // memory on every request.
  std::string reply_buffer;
};

// What the connection does after a request.
struct Response {
  std::string bytes;  // the reply message; empty for none
  bool close = false;
};

struct Cursor {
  int64_t id = 0;
  // The session of the command that opened it (the encoded lsid.id), which
  // every getMore must carry too; none when it was opened without one.
  std::optional<std::string> lsid;
  std::string ns;          // as reported in cursor.ns
  std::string collection;  // what getMore must name: ns after the first dot
  std::string db;
  std::vector<DocPtr> docs;
  size_t pos = 0;
  std::unique_ptr<ChangeStream> stream;
  std::chrono::steady_clock::time_point last_used;
  bool in_use = false;
};

class Engine {
 public:
  explicit Engine(Options options);
  ~Engine();

  Response Handle(Session& session, const Request& request);
  // The error reply to a request the wire layer could not parse.
  Response Reject(const MsgHeader& header, bool legacy, const ServerError& err) const;
  // Ends waits (blocked fail points, change-stream getMores) for shutdown.
  void Stop();

  Store& store() { return store_; }
  FailPoints& failpoints() { return failpoints_; }
  const Options& options() const { return options_; }
  void SetAddress(std::string address) { address_ = std::move(address); }
  const std::string& address() const { return address_; }

  void SetCommandLogCapacity(size_t capacity);
  std::vector<ReceivedCommand> ReceivedCommands() const;
  void ClearReceivedCommands();

  // Sleeps up to ms unless the engine stops first.
  void InterruptibleSleep(int64_t ms);

 private:
  struct Command {
    std::string_view db;
    std::string_view name;
    std::string_view body;
    Value arg;  // value of the command's first element
    Session* session;
    const std::vector<DocumentSequence>* sequences;
  };
  // The documents of an array field, whether sent inline or as a kind-1
  // sequence. nullopt when absent; TypeMismatch when not an array of documents.
  static Outcome<std::optional<std::vector<std::string_view>>> DocArray(const Command& cmd,
                                                                        std::string_view field);
  using Handler = Outcome<void> (Engine::*)(const Command&, DocBuilder&);

  struct Spec {
    Handler handler;
    // With check_fields, the fields the command accepts besides the generic
    // ones; others are refused with 40415.
    std::vector<std::string_view> fields;
    bool check_fields = false;
    bool admin_only = false;
  };

  std::optional<ServerError> CheckFields(const Command& cmd, const Spec& spec) const;
  std::string ErrorReply(const ServerError& err) const;
  void AppendClusterTime(DocBuilder& reply);
  void Record(const Request& request, std::string_view name);

  // Handlers (engine_admin.cc, engine_crud.cc, engine_bulk.cc, change_stream.cc).
  Outcome<void> CmdHello(const Command&, DocBuilder&);
  Outcome<void> CmdPing(const Command&, DocBuilder&);
  Outcome<void> CmdBuildInfo(const Command&, DocBuilder&);
  Outcome<void> CmdEndSessions(const Command&, DocBuilder&);
  Outcome<void> CmdSaslStart(const Command&, DocBuilder&);
  Outcome<void> CmdSaslContinue(const Command&, DocBuilder&);
  Outcome<void> CmdListDatabases(const Command&, DocBuilder&);
  Outcome<void> CmdListCollections(const Command&, DocBuilder&);
  Outcome<void> CmdCreate(const Command&, DocBuilder&);
  Outcome<void> CmdDrop(const Command&, DocBuilder&);
  Outcome<void> CmdDropDatabase(const Command&, DocBuilder&);
  Outcome<void> CmdRenameCollection(const Command&, DocBuilder&);
  Outcome<void> CmdListIndexes(const Command&, DocBuilder&);
  Outcome<void> CmdCreateIndexes(const Command&, DocBuilder&);
  Outcome<void> CmdDropIndexes(const Command&, DocBuilder&);
  Outcome<void> CmdConfigureFailPoint(const Command&, DocBuilder&);
  Outcome<void> CmdTruncateOplog(const Command&, DocBuilder&);
  Outcome<void> CmdCommandCounts(const Command&, DocBuilder&);
  Outcome<void> CmdFind(const Command&, DocBuilder&);
  Outcome<void> CmdGetMore(const Command&, DocBuilder&);
  Outcome<void> CmdKillCursors(const Command&, DocBuilder&);
  Outcome<void> CmdCount(const Command&, DocBuilder&);
  Outcome<void> CmdAggregate(const Command&, DocBuilder&);
  Outcome<void> CmdInsert(const Command&, DocBuilder&);
  Outcome<void> CmdUpdate(const Command&, DocBuilder&);
  Outcome<void> CmdDelete(const Command&, DocBuilder&);
  Outcome<void> CmdBulkWrite(const Command&, DocBuilder&);

  // Change streams (change_stream.cc).
  Outcome<void> OpenChangeStream(const Command& cmd, std::string_view pipeline, int64_t batch_size,
                                 DocBuilder& reply);
  Outcome<void> ChangeStreamGetMore(Cursor& cursor, int64_t batch_size, int64_t await_ms,
                                    DocBuilder& reply);

  // Cursors (engine_crud.cc).
  int64_t RegisterCursor(std::unique_ptr<Cursor> cursor);
  Outcome<std::shared_ptr<Cursor>> AcquireCursor(int64_t id);
  void ReleaseCursor(const std::shared_ptr<Cursor>& cursor, bool exhausted);
  // Appends cursor{firstBatch, id, ns} and keeps the cursor when documents
  // remain. first_batch: documents in the first batch (0: as many as fit,
  // negative: none).
  void AppendCursorReply(DocBuilder& out, std::unique_ptr<Cursor> cursor, int64_t first_batch,
                         bool single_batch = false);
  // Appends up to batch_size documents (0: as many as fit) as `key`.
  static void AppendBatch(DocBuilder& out, std::string_view key, Cursor& cursor,
                          int64_t batch_size);
  void ExpireIdleCursorsLocked();
  // The error of a getMore on c from the session lsid, if it is not c's.
  static std::optional<ServerError> CheckCursorSession(const Cursor& c,
                                                       const std::optional<std::string>& lsid);

  // Shared write paths (engine_crud.cc), used by insert/update/delete and bulkWrite.
  struct UpdateResult {
    int64_t n = 0;
    int64_t modified = 0;
    std::optional<std::string> upserted_id;  // encoded value
  };
  std::optional<ServerError> InsertOne(std::string_view db, std::string_view coll,
                                       std::string_view doc);
  Outcome<UpdateResult> UpdateOne(std::string_view db, std::string_view coll, std::string_view q,
                                  const Value& u, bool upsert, bool multi);
  Outcome<int64_t> DeleteMatching(std::string_view db, std::string_view coll, std::string_view q,
                                  bool multi);
  // Documents matching a filter, in _id order (descending: from the
  // largest), under the store lock; at most stop_after of them (0: all).
  Outcome<std::vector<DocPtr>> Scan(std::string_view db, std::string_view coll,
                                    std::string_view filter, size_t stop_after,
                                    bool descending = false);
  // A generator of its own for one command, seeded from the shared one.
  std::mt19937_64 NewRng();
  // Up to k distinct documents of a collection chosen at random (in _id
  // order), without gathering the others.
  std::vector<DocPtr> RandomDocuments(std::string_view db, std::string_view coll, size_t k);
  Outcome<std::string> CollectionStats(std::string_view db, std::string_view coll,
                                       const Value& spec);

  Options options_;
  std::string address_;
  Store store_;
  FailPoints failpoints_;
  std::unordered_map<std::string_view, Spec> commands_;

  std::mutex cursors_mu_;
  std::map<int64_t, std::shared_ptr<Cursor>> cursors_;  // guarded by cursors_mu_
  std::mt19937_64 cursor_rng_;                          // guarded by cursors_mu_
  std::mt19937_64 sample_rng_;                          // guarded by cursors_mu_

  mutable std::mutex log_mu_;
  size_t log_capacity_ = 0;          // guarded by log_mu_
  std::deque<ReceivedCommand> log_;  // guarded by log_mu_
  // Every command received since start, by name, whatever the log keeps:
  // what a benchmark reads to count the commands a client sent.
  std::map<std::string, int64_t, std::less<>> counts_;  // guarded by log_mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_

  // Writes the periodic no-ops until the engine stops.
  void WriteNoops(std::chrono::milliseconds interval);
  // Last, so that it is joined before anything it uses is destroyed.
  std::jthread noop_writer_;
};

// Fields any command may carry (sessions, cluster time, concerns, stable API).
bool IsGenericField(std::string_view field);

// The session a command runs in: its encoded lsid.id, none without an lsid.
std::optional<std::string> SessionOf(std::string_view body);

// Validates a namespace part: non-empty, no NUL, databases without '.', '/', ' ' etc.
std::optional<ServerError> CheckDatabaseName(std::string_view db);
std::optional<ServerError> CheckCollectionName(std::string_view coll);

}  // namespace ferrolt::devserver
