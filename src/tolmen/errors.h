// The destination package's sentinel errors; callers compare them with base::Is.
#pragma once

#include "base/error.h"

namespace ferrolt::tolmen {

// Get found no document with the key; returned as it is, never wrapped.
inline const base::Error ErrNotFound = base::NewSentinel("not found");
// An index cannot be built because documents share one of its unique keys
// (the server's 11000); wraps the server's error.
inline const base::Error ErrDuplicateKey = base::NewSentinel("duplicate key");
// DropIndex named no index (the server's 27); wraps the server's error.
inline const base::Error ErrIndexNotFound = base::NewSentinel("index not found");

}  // namespace ferrolt::tolmen
