// Which write failures may succeed when tried again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace ferrolt::tolmen {

// Server codes that no retry can cure: document too large (10334), bad value
// (2), invalid _id field (53), immutable field (66), the two ways mongod
// refuses a replacement or upsert over the size limit (17419 after update,
// 17420 to upsert), which are the same verdict as 10334 for the same bytes,
// and a top-level $-prefixed field name in the replacement of a document
// the destination holds (52 DollarPrefixedFieldName), which the same
// replacement meets every time.
inline constexpr std::array<int32_t, 7> permanentCodes = {10334, 2, 53, 66, 17419, 17420, 52};

// True (retryable) unless code is one of permanentCodes.
bool classifyCode(int32_t code);

// The verdict on an insert's write error that is not a duplicate of the
// _id (see isIdDuplicate): a duplicate key there comes from a unique
// secondary index, which no retry of the same document gets past; any
// other code as classifyCode.
bool classifyInsertCode(int32_t code);

// True when err is the driver refusing, before sending, a document larger
// than the server accepts (libmongoc's BSON-invalid error): the same bytes
// are refused every time, as the server's own 10334 would be.
bool isRefusedClientSide(const base::Error& err);

// No error: false. Refused client-side (isRefusedClientSide): false. Any
// other failure that is not the server's answer (network, deadline,
// cancellation, this side): true. A server error: true unless it carries any
// of permanentCodes, at the top or in its write or write-concern errors.
bool classifyError(const std::optional<base::Error>& err);

}  // namespace ferrolt::tolmen
