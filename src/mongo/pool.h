// A libmongoc client pool and the clients leased from it, every call of
// which is bounded by a context (call_bound.h).
//
// Thread-safety: Pool may be used from any thread; a Client from one thread
// at a time. Every Client must be returned (destroyed) before its Pool.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "bson/raw.h"
#include "mongo/call_bound.h"
#include "mongo/uri.h"

namespace ferrolt::mongo {

class Pool;

// A client popped from a pool; pushed back when destroyed. Every call made
// on it, through its own methods or libmongoc's functions on get(), is
// bounded by the context of the lease, or by the one a Bind scope sets.
class Client {
 public:
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) = delete;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  mongoc_client_t* get() { return client_; }

  class TimedScope;

  // Bounds the client's calls by ctx until the scope ends, then restores
  // the bound before it.
  class Scope {
   public:
    Scope(Scope&&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope() { bound_->Exchange(std::move(previous_)); }

   private:
    friend class Client;
    friend class TimedScope;
    Scope(CallBound* bound, const base::Context& ctx)
        : bound_(bound), previous_(bound->Exchange(ctx)) {}
    CallBound* bound_;
    std::optional<base::Context> previous_;
  };
  [[nodiscard]] Scope Bind(const base::Context& ctx) { return Scope(bound_, ctx); }

  // Bounds the client's calls by a deadline of their own, budget from now,
  // that no cancellation shortens, until the scope ends.
  class TimedScope {
   public:
    TimedScope(TimedScope&&) = delete;
    TimedScope& operator=(TimedScope&&) = delete;
    ~TimedScope() { timeout_.cancel(); }

   private:
    friend class Client;
    TimedScope(CallBound* bound, base::Duration budget)
        : timeout_(base::WithTimeout(base::Background(), budget)), scope_(bound, timeout_.ctx) {}
    base::CancelableContext timeout_;
    Scope scope_;
  };
  [[nodiscard]] TimedScope BindTimeout(base::Duration budget) { return TimedScope(bound_, budget); }

  // Calls hook each time one of the client's commands has been sent and its
  // reply is to be waited for (CallBound::SetBeforeReplyWait), until the
  // scope ends.
  class ReplyWaitHook {
   public:
    ReplyWaitHook(ReplyWaitHook&&) = delete;
    ReplyWaitHook& operator=(ReplyWaitHook&&) = delete;
    ~ReplyWaitHook() { bound_->SetBeforeReplyWait(nullptr); }

   private:
    friend class Client;
    ReplyWaitHook(CallBound* bound, std::function<void()> hook) : bound_(bound) {
      bound_->SetBeforeReplyWait(std::move(hook));
    }
    CallBound* bound_;
  };
  [[nodiscard]] ReplyWaitHook OnReplyWait(std::function<void()> hook) {
    return ReplyWaitHook(bound_, std::move(hook));
  }

  // Runs a command on db with no inherited read preference or concern and
  // returns the server's reply. The command gets maxTimeMS from ctx;
  // failures are as CallError describes.
  base::Result<bson::Raw> RunCommand(const base::Context& ctx, std::string_view db,
                                     const bson_t* command);
  // The same for a command that writes (createIndexes): the client's write
  // concern applies.
  base::Result<bson::Raw> RunWriteCommand(const base::Context& ctx, std::string_view db,
                                          const bson_t* command);

 private:
  friend class Pool;
  Client(mongoc_client_pool_t* pool, mongoc_client_t* client, CallBound* bound)
      : pool_(pool), client_(client), bound_(bound) {}
  base::Result<bson::Raw> Run(const base::Context& ctx, std::string_view db, const bson_t* command,
                              bool write);
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
  CallBound* bound_;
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
  // ctx ends (libmongoc's own pop would wait without limit). Its calls are
  // bounded by ctx until it goes back.
  base::Result<Client> Pop(const base::Context& ctx);

  const std::string& RedactedURI() const { return redacted_; }

 private:
  Pool(mongoc_client_pool_t* pool, std::string redacted)
      : pool_(pool), redacted_(std::move(redacted)) {}
  CallBound* boundFor(mongoc_client_t* client);

  // Destroyed after pool_ (in ~Pool's body): the pool's last connections
  // may still consult their bounds while it closes.
  std::mutex mu_;
  std::unordered_map<mongoc_client_t*, std::unique_ptr<CallBound>> bounds_;  // guarded by mu_
  mongoc_client_pool_t* pool_;
  std::string redacted_;
};

}  // namespace ferrolt::mongo
