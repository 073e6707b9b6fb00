/*
 * Leases libmongoc clients and runs commands on them within a context's limits. Pool::New builds
 * the pool, Pop polls it for a free client and ties the caller's context to that client's
 * CallBound, and the resulting Client pushes itself back when destroyed. Both command methods go
 * through Run, which binds its own context over the lease's for that one call.
 */
#include "mongo/pool.h"

#include <algorithm>
#include <string>
#include <utility>

#include "bson/doc.h"
#include "mongo/error.h"
#include "mongo/init.h"

namespace ferrolt::mongo {

using namespace std::chrono_literals;

Client::Client(Client&& other) noexcept
    : pool_(other.pool_),
      client_(std::exchange(other.client_, nullptr)),
      bound_(std::exchange(other.bound_, nullptr)) {}

Client::~Client() {
  // A moved-from Client holds null here and has nothing to give back.
  if (client_ == nullptr) return;
  // The bound is cleared before the push: once pushed, the client may be leased by another thread,
  // whose context a later clear would wipe.
  bound_->Exchange(std::nullopt);
  mongoc_client_pool_push(pool_, client_);
}

base::Result<bson::Raw> Client::RunCommand(const base::Context& ctx, std::string_view db,
                                           const bson_t* command) {
  return Run(ctx, db, command, /*write=*/false);
}

base::Result<bson::Raw> Client::RunWriteCommand(const base::Context& ctx, std::string_view db,
                                                const bson_t* command) {
  return Run(ctx, db, command, /*write=*/true);
}

base::Result<bson::Raw> Client::Run(const base::Context& ctx, std::string_view db,
                                    const bson_t* command, bool write) {
  if (auto st = ctx.Err(); !st) return st.error();
  const Scope scope = Bind(ctx);
  const std::string db_name(db);
  bson::Doc opts;
  if (!AppendMaxTimeMS(opts.get(), ctx)) return base::Error("command options cannot be encoded");
  bson::Out reply;
  bson_error_t err{};
  const bool ok = write ? mongoc_client_write_command_with_opts(client_, db_name.c_str(), command,
                                                                opts.get(), reply.get(), &err)
                        : mongoc_client_command_with_opts(client_, db_name.c_str(), command,
                                                          nullptr, opts.get(), reply.get(), &err);
  if (!ok) return CallError(ctx, ToError(err, reply.get()));
  return reply.ToRaw();
}

base::Result<std::unique_ptr<Pool>> Pool::New(const Uri& uri) {
  Init();
  bson_error_t err{};
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (pool == nullptr) return ToError(err);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::unique_ptr<Pool>(new Pool(pool, uri.Redacted()));
}

Pool::~Pool() { mongoc_client_pool_destroy(pool_); }

CallBound* Pool::boundFor(mongoc_client_t* client) {
  std::lock_guard lk(mu_);
  // Entries are keyed by client pointer and made on the first lease, so a client popped again gets
  // the same CallBound. The unique_ptr keeps its address stable when the map rehashes, since
  // Clients use the raw pointer outside the lock.
  auto& slot = bounds_[client];
  if (!slot) slot = std::make_unique<CallBound>(client);
  return slot.get();
}

base::Result<Client> Pool::Pop(const base::Context& ctx) {
  base::Duration wait = 1ms;
  for (;;) {
    if (auto st = ctx.Err(); !st) return st.error();
    if (mongoc_client_t* c = mongoc_client_pool_try_pop(pool_)) {
      CallBound* bound = boundFor(c);
      bound->Install();
      bound->Exchange(ctx);
      return Client(pool_, c, bound);
    }
    if (ctx.WaitFor(wait)) return ctx.Err().error();
    // The pause doubles up to a cap: 1, 2, 4, 8, 16, 32, then 50 ms.
    wait = std::min<base::Duration>(wait * 2, 50ms);
  }
}

}  // namespace ferrolt::mongo
