// The destination package's sentinel errors; callers compare them with base::Is.
#pragma once

#include "base/error.h"

namespace ferrolt::tolmen {

// Get found no document with the key; returned as it is, never wrapped.
inline const base::Error ErrNotFound = base::NewSentinel("not found");

}  // namespace ferrolt::tolmen
