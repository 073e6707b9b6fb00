// Process-wide libmongoc set-up: mongoc_init exactly once (and
// mongoc_cleanup at exit), and libmongoc's own log lines routed into the
// program's JSON logger instead of raw text on standard error.
#pragma once

namespace ferrolt::mongo {

// Idempotent and thread-safe; every entry point that creates a libmongoc
// object calls it first.
void Init();

}  // namespace ferrolt::mongo
