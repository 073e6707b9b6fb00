/*
 * Builds a client pool from a connection string and proves it with a ping before giving it away.
 * Dial parses the URI, applyOptions overrides some of its settings, and only then is the pool made
 * and pinged. A failure at any of these steps passes through withoutSecrets before it is wrapped,
 * so the outer message is built from cleaned text.
 */
#include "tolmen/dial.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "bson/doc.h"
#include "mongo/error.h"
#include "mongo/uri.h"
#include "tolmen/dial_internal.h"

namespace ferrolt::tolmen {
namespace {

using namespace std::chrono_literals;

// Bounds the ping alone; building the pool does not run under it.
constexpr base::Duration kPingTimeout = 30s;

int32_t clampToInt32(int64_t v) {
  // The upper bound matters for unsigned input: a pool size of 4294967295 becomes 2147483647
  // instead of a negative number.
  return static_cast<int32_t>(std::clamp<int64_t>(v, 1, std::numeric_limits<int32_t>::max()));
}

// Works on the parsed URI in place, so what it sets replaces the string's own value. A zero pool
// size, a timeout of zero or less and an empty username each leave the URI's setting alone.
base::Status applyOptions(mongo::Uri& uri, std::string_view username, std::string_view password,
                          uint32_t max_pool_size, base::Duration op_timeout) {
  mongoc_uri_t* u = uri.get();
  bool ok = mongoc_uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, true) &&
            mongoc_uri_set_option_as_bool(u, MONGOC_URI_RETRYWRITES, false);
  if (ok && max_pool_size != 0) {
    ok = mongoc_uri_set_option_as_int32(u, MONGOC_URI_MAXPOOLSIZE, clampToInt32(max_pool_size));
  }
  if (ok && op_timeout > base::Duration::zero()) {
    // Rounded up so that the timeout is not shorter than asked: 1.5 ms becomes 2 ms.
    const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(op_timeout).count();
    ok = mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, clampToInt32(ms));
  }
  if (!ok) return base::Error("cannot set the client options on the connection string");
  if (!username.empty()) {
    // The C setters need terminated strings, which a string_view does not promise.
    const std::string user(username);
    const std::string pass(password);
    if (!mongoc_uri_set_username(u, user.c_str()) || !mongoc_uri_set_password(u, pass.c_str()) ||
        !mongoc_uri_set_auth_mechanism(u, "PLAIN")) {
      return base::Error("user name and password must be valid UTF-8");
    }
  }
  return base::OkStatus();
}

// Taking a client and running the command share one ctx, so time spent waiting for a client counts
// against the ping's deadline.
base::Status ping(const base::Context& ctx, mongo::Pool& pool) {
  auto client = pool.Pop(ctx);
  if (!client) return client.error();
  bson::Doc cmd;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  auto reply = client->RunCommand(ctx, "admin", cmd.get());
  if (!reply) return reply.error();
  return base::OkStatus();
}

}  // namespace

base::Error withoutSecrets(const base::Error& err, std::string_view uri,
                           std::string_view password) {
  std::string text = mongo::ScrubSecrets(err.Text(), uri);
  if (!password.empty()) {
    for (size_t pos = text.find(password); pos != std::string::npos;
         pos = text.find(password, pos)) {
      text.replace(pos, password.size(), "xxxxx");
    }
  }
  // Unchanged text means no secret was found, and the original error keeps its detail and the
  // errors it wraps for base::Is and base::As.
  if (text == err.Text()) return err;
  // The wrapped errors and a server reply could quote the secret as well:
  // keep only the classification.
  std::shared_ptr<const base::ErrorDetail> detail;
  if (const mongo::ErrorInfo* info = mongo::InfoOf(err)) {
    // The reply is cleared on a copy, so err itself stays as it was.
    auto copy = std::make_shared<mongo::ErrorInfo>(*info);
    copy->reply = bson::Raw();
    detail = std::move(copy);
  }
  return base::Error(std::move(text), {}, std::move(detail));
}

base::Result<std::unique_ptr<mongo::Pool>> Dial(const base::Context& ctx, std::string_view uri,
                                                std::string_view username,
                                                std::string_view password, uint32_t max_pool_size,
                                                base::Duration op_timeout) {
  auto connectFailed = [&](const base::Error& err) {
    return base::Errorf("tolmen connect: {}", withoutSecrets(err, uri, password));
  };
  auto parsed = mongo::Uri::Parse(uri);
  if (!parsed) return connectFailed(parsed.error());
  if (auto st = applyOptions(*parsed, username, password, max_pool_size, op_timeout); !st) {
    return connectFailed(st.error());
  }
  auto pool = mongo::Pool::New(*parsed);
  if (!pool) return connectFailed(pool.error());

  auto ping_ctx = base::WithTimeout(ctx, kPingTimeout);
  const base::Status pinged = ping(ping_ctx.ctx, **pool);
  // Runs before the result is looked at, so the timeout is released on success and failure alike.
  ping_ctx.cancel();
  if (!pinged) {
    // Closing the pool closes every connection it opened.
    pool->reset();
    return base::Errorf("tolmen ping: {}", withoutSecrets(pinged.error(), uri, password));
  }
  return std::move(*pool);
}

}  // namespace ferrolt::tolmen
