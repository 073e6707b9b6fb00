// Bounding each libmongoc call by the context it runs under.
//
// libmongoc 1.23 takes a socket timeout only per URI (so per pool) and has
// no way to end a call from outside. Two things bound a call here instead:
//  - the command carries maxTimeMS from the context's remaining time, so a
//    server that honours it ends the work itself (error 50) and the
//    connection stays usable;
//  - every connection of a pooled client is wrapped (CallBound below) so
//    that a read or write gives up once the context is cancelled, or
//    kDeadlineGrace after its deadline: the bound for a server or proxy that
//    stalls (a blocked connection is not ended by maxTimeMS, whose clock
//    starts only when the server runs the command).
// What they cannot reach is listed where it happens: server selection
// (serverSelectionTimeoutMS, batch_cursor.cc) and name resolution
// (call_bound.cc).
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ferrolt::mongo {

using namespace std::chrono_literals;

// How long past its deadline a call may still wait for the server's own
// answer (its time-limit error) before the connection is given up; and how
// long, all told, the connections a call opens after its context ended may
// take (see CallBound::LateEnd).
inline constexpr base::Duration kDeadlineGrace = 500ms;

// The server's code for a command that ran out of its maxTimeMS.
inline constexpr int32_t kMaxTimeMSExpired = 50;

// maxTimeMS for a command sent under ctx: the remaining time in whole
// milliseconds, at least 1 (0 would mean no limit); none without a deadline.
std::optional<int64_t> MaxTimeMS(const base::Context& ctx);

// Appends maxTimeMS (int64) to a command or its options when ctx has a
// deadline; false only when the document cannot grow.
[[nodiscard]] bool AppendMaxTimeMS(bson_t* doc, const base::Context& ctx);

// err as a caller of a call made under ctx should see it. A failure that
// ctx caused (a connection given up because ctx ended, or the server's
// MaxTimeMSExpired) becomes ctx's error (base::ErrDeadlineExceeded or
// base::ErrCanceled, found with base::Is) wrapping err, which keeps its
// libmongoc detail (mongo::InfoOf, kind, code). Anything else is returned as
// it is.
base::Error CallError(const base::Context& ctx, base::Error err);

// The context that bounds the calls one pooled client makes right now, if
// any. There is one per libmongoc client, owned by its Pool and alive as long
// as the pool; every connection the client opens consults it on each read
// and write.
//
// Thread-safety: used only by the thread that holds the client.
class CallBound {
 public:
  explicit CallBound(mongoc_client_t* client) : client_(client) {}
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  mongoc_client_t* client() const { return client_; }
  const std::optional<base::Context>& current() const { return ctx_; }
  // Changes with every Exchange: what a connection notes about the call
  // under way holds only while it stays the same.
  uint64_t generation() const { return generation_; }
  // Sets the bounding context (none: unbounded) and returns the previous one.
  std::optional<base::Context> Exchange(std::optional<base::Context> ctx) {
    std::swap(ctx, ctx_);
    ++generation_;
    late_end_.reset();
    return ctx;
  }

  // When the connections opened by the current call after its context ended
  // must be done: kDeadlineGrace after the first of them opened. libmongoc
  // opens such connections itself (to retry a read, or to resume a change
  // stream, after a connection was given up); giving up their handshake at
  // once would make it mark the server unknown and clear the pool, so they
  // get this much, once per call, which also ends any retry loop.
  std::chrono::steady_clock::time_point LateEnd() {
    if (!late_end_) late_end_ = std::chrono::steady_clock::now() + kDeadlineGrace;
    return *late_end_;
  }

  // Makes every connection the client opens from now on obey this bound.
  // Cheap; called on every lease, since a pool may replace a client by
  // another at the same address.
  void Install();

  // Called on the client's thread each time a connection has sent a command
  // and is about to wait for its reply: the moment a caller that reads
  // ahead out of libmongoc's buffers knows those buffers are empty. None by
  // default; whoever sets one clears it before the client goes back.
  void SetBeforeReplyWait(std::function<void()> hook) { before_wait_ = std::move(hook); }
  void BeforeReplyWait() const {
    if (before_wait_) before_wait_();
  }

 private:
  mongoc_client_t* const client_;
  std::function<void()> before_wait_;
  std::optional<base::Context> ctx_;
  uint64_t generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> late_end_;
};

}  // namespace ferrolt::mongo
