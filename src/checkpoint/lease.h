// The run lease's building blocks: acquisition tokens and the filter that
// matches a lease only while this acquisition still owns it. The lease
// operations themselves are tolmenStore's (lease.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "bson/doc.h"
#include "checkpoint/state.h"

namespace ferrolt::checkpoint {

// Fills its argument with random bytes, or fails.
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;

// The operating system's cryptographic random source.
[[nodiscard]] base::Status osRandom(std::span<uint8_t> out);

// A fresh acquisition token: 16 random bytes as 32 lowercase hexadecimal
// digits; "generate lease token: %w" when the source fails.
base::Result<std::string> newLeaseToken(const RandomSource& random = osRandom);

// {_id: leaseKey(lease.RunID), token: lease.Token}: ownership is decided by
// the key and the token alone, never by the owner text.
bson::Doc ownedLease(const Lease& lease);

}  // namespace ferrolt::checkpoint
