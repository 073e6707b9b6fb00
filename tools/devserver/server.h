// An in-memory server that speaks the MongoDB wire protocol, for tests,
// benchmarks and demos: a replica-set member (or standalone, or router) with
// documents, indexes, change streams, SASL PLAIN and fault injection.
//
//   auto server = devserver::Server::Start({});          // 127.0.0.1, ephemeral port
//   mongoc_client_t* c = mongoc_client_new((*server)->ReplicaSetURI().c_str());
//
// Thread-safety: every method may be called from any thread while the server
// runs. Stop() (or the destructor) closes the listener and every connection
// and joins all server threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"

namespace ferrolt::devserver {

enum class Mode { kReplicaSet, kStandalone, kSharded };

// "replset", "standalone", "sharded".
base::Result<Mode> ParseMode(std::string_view text);

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  Mode mode = Mode::kReplicaSet;
  std::string set_name = "rs0";
  // With a user, every connection must authenticate with SASL PLAIN on
  // $external before any command but the handshake.
  std::string user;
  std::string password;
  size_t oplog_size = 100000;  // oplog entries kept for change streams
  // A replica-set primary writes a no-op to its oplog when nothing else was
  // written for this long (MongoDB: periodicNoopIntervalSecs, 10 s by
  // default, 1 s at least), which is what moves the resume position of a
  // change stream over an idle database. Zero writes none, so that tests
  // watching an idle stream see it stand still unless they ask otherwise.
  std::chrono::milliseconds noop_interval{0};
  // The maxBsonObjectSize announced by hello and enforced as mongod enforces
  // its own: larger documents are refused on insert, update and upsert, and
  // command bodies may exceed it by 16 KiB at most.
  size_t max_bson_object_size = 16 * 1024 * 1024;
  // Commands kept for ReceivedCommands(); 0 keeps none.
  size_t command_log_capacity = 0;
  log::Logger logger = log::Default();
};

// One command as the server received it: kind-1 document sequences merged
// into the body as arrays, a SASL payload removed.
struct ReceivedCommand {
  std::string db;
  std::string name;
  std::string body;          // BSON bytes
  std::string Json() const;  // relaxed Extended JSON of body
};

class Engine;

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection, ends waiting change-stream
  // reads and joins every thread. Idempotent.
  void Stop();

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // "host:port" as the server announces itself.
  std::string Address() const;
  // mongodb:// URIs ready for a client: discovery of the replica set (or a
  // plain seed list in the other modes) and a direct connection. With a user
  // configured they carry the credentials and authMechanism=PLAIN.
  std::string ReplicaSetURI() const;
  std::string DirectURI() const;
  // The same without credentials, for tests of the authentication path.
  std::string URIWithoutCredentials(bool direct) const;

  // --- test view ---
  // Starts (or resizes) the command log; 0 turns it off.
  void SetCommandLogCapacity(size_t capacity);
  std::vector<ReceivedCommand> ReceivedCommands() const;
  // Only the commands with this name, oldest first.
  std::vector<ReceivedCommand> ReceivedCommands(std::string_view name) const;
  void ClearReceivedCommands();
  size_t OpenConnections() const;

  // --- fault injection and data access, the same as the admin commands ---
  // A configureFailPoint command document in Extended JSON, e.g.
  // {"configureFailPoint":"failCommand","mode":{"times":1},"data":{...}}.
  base::Status ConfigureFailPoint(std::string_view json);
  // Drops all but the newest keep_last oplog entries: change streams resuming
  // from before the window fail with ChangeStreamHistoryLost, open streams
  // behind it with CappedPositionLost on their next getMore.
  void TruncateOplog(size_t keep_last = 0);
  // Stores documents (BSON bytes) as an insert command would, oplog included.
  base::Status Insert(std::string_view db, std::string_view coll,
                      const std::vector<std::string>& docs);
  // Every document of a collection in `_id` order (empty when it does not exist).
  std::vector<std::string> Documents(std::string_view db, std::string_view coll) const;

 private:
  class Listener;
  Server() = default;

  std::string host_;
  uint16_t port_ = 0;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace ferrolt::devserver
