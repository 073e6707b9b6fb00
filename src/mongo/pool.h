// A libmongoc client pool and the clients leased from it.
//
// Thread-safety: Pool may be used from any thread; a Client from one thread
// at a time. Every Client must be returned (destroyed) before its Pool.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "bson/raw.h"
#include "mongo/uri.h"

namespace ferrolt::mongo {

class Pool;

// A client popped from a pool; pushed back when destroyed.
class Client {
 public:
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) = delete;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  mongoc_client_t* get() { return client_; }

  // Runs a command on db with no inherited read preference or concern and
  // returns the server's reply.
  base::Result<bson::Raw> RunCommand(const base::Context& ctx, std::string_view db,
                                     const bson_t* command);

 private:
  friend class Pool;
  Client(mongoc_client_pool_t* pool, mongoc_client_t* client) : pool_(pool), client_(client) {}
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

class Pool {
 public:
  // A pool over the URI's settings, with error API version 2 so server
  // errors carry the server's own code. Connections are made lazily.
  static base::Result<std::unique_ptr<Pool>> New(const Uri& uri);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A client, waiting while the pool is exhausted until one is returned or
  // ctx ends (libmongoc's own pop would wait without limit).
  base::Result<Client> Pop(const base::Context& ctx);

  const std::string& RedactedURI() const { return redacted_; }

 private:
  Pool(mongoc_client_pool_t* pool, std::string redacted)
      : pool_(pool), redacted_(std::move(redacted)) {}
  mongoc_client_pool_t* pool_;
  std::string redacted_;
};

}  // namespace ferrolt::mongo
