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
    : pool_(other.pool_), client_(std::exchange(other.client_, nullptr)) {}

Client::~Client() {
  if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
}

base::Result<bson::Raw> Client::RunCommand(const base::Context& ctx, std::string_view db,
                                           const bson_t* command) {
  if (auto st = ctx.Err(); !st) return st.error();
  const std::string db_name(db);
  bson::Out reply;
  bson_error_t err{};
  if (!mongoc_client_command_simple(client_, db_name.c_str(), command, nullptr, reply.get(),
                                    &err)) {
    return ToError(err, reply.get());
  }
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

base::Result<Client> Pool::Pop(const base::Context& ctx) {
  base::Duration wait = 1ms;
  for (;;) {
    if (auto st = ctx.Err(); !st) return st.error();
    if (mongoc_client_t* c = mongoc_client_pool_try_pop(pool_)) return Client(pool_, c);
    if (ctx.WaitFor(wait)) return ctx.Err().error();
    wait = std::min<base::Duration>(wait * 2, 50ms);
  }
}

}  // namespace ferrolt::mongo
