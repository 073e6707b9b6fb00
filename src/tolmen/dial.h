// Dial: the one way to connect to the morrant-tolmen proxy, shared by the
// destination writer and the checkpoint store.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "mongo/pool.h"

namespace ferrolt::tolmen {

// A client pool to the proxy, pinged before it is handed out.
//
// Every option of the URI applies first; then the connection is direct (the
// proxy is one address, with no topology discovery), retryable writes are off
// (the program's own retry policy decides), the pool holds at most
// max_pool_size connections when that is not 0, every socket read or write
// is bounded by op_timeout when it is positive (the pool-wide socket
// timeout; each call is bounded by its own context besides, see
// mongo/call_bound.h), and a non-empty username authenticates with SASL
// PLAIN, that username and password.
//
// Fails with "tolmen connect: %w" when the client cannot be built and with
// "tolmen ping: %w" when the ping (30 s from ctx) fails; the pool is then
// closed again. No error text carries the password, whether it came in the
// URI or separately.
[[nodiscard]] base::Result<std::unique_ptr<mongo::Pool>> Dial(
    const base::Context& ctx, std::string_view uri, std::string_view username,
    std::string_view password, uint32_t max_pool_size, base::Duration op_timeout);

}  // namespace ferrolt::tolmen
