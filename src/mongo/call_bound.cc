#include "mongo/call_bound.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "mongo/error.h"

// libmongoc's own way of opening a connection (DNS, TCP connect, TLS), which
// a custom initiator is meant to build on. libmongoc 1.23 exports it from
// the shared library with this signature but declares it only in a private
// header; the user data it expects is the mongoc_client_t.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace ferrolt::mongo {
namespace {

using Steady = std::chrono::steady_clock;

// How often a wait for a reply looks at its context: a cancelled call is
// given up within this.
constexpr auto kPollSlice = 100ms;

// A stream type of our own, so that nothing in libmongoc mistakes the
// wrapper for one of its streams; everything that looks for the socket or
// the TLS layer walks get_base_stream to them.
constexpr int kBoundStreamType = 0x6662;

// What the read of a reply's length may take with it. libmongoc reads a
// reply as its 4-byte length and then the rest, two receive calls; reading
// ahead up to this makes a small reply one, and a larger one's rest is still
// read straight into libmongoc's buffer, not copied twice.
constexpr size_t kReadAhead = 16 * 1024;

// The type of libmongoc's buffered stream (MONGOC_STREAM_BUFFERED, from the
// same private header as the initiator above).
constexpr int kBufferedStreamType = 3;

int32_t ClampMs(int64_t ms) {
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int32_t>::max()));
}

// A libmongoc stream (the default one: buffered, over TLS or a socket) whose
// reads and writes end when the client's bounding context says so.
//
// Reads and writes bypass the buffer. libmongoc reads each message as its
// length and then the rest in one read, which needs no buffering (its
// single-threaded clients use bare sockets); through the 1 KiB buffer,
// every reply of up to 16 MiB grew the buffer to its size and was copied
// once more on its way. The buffered stream stays the one that is closed
// and destroyed, with everything below it. Only small reads (a length) read
// ahead, into a buffer of kReadAhead.
//
// libmongoc passes each read and write its pool-wide socket timeout; here
// that timeout is cut to the context's deadline plus kDeadlineGrace. A wait
// for a reply, which is where a stalled server holds a call, is done in
// slices so that a cancelled context is noticed too. Every other operation
// is the inner stream's, so libmongoc's own handling (closed-connection
// checks, TLS, timeouts after the handshake that drop only the connection)
// stays as it is.
struct BoundStream {
  mongoc_stream_t vtable;  // first: libmongoc's pointer is this object's
  mongoc_stream_t* inner;  // owned: closed, destroyed and asked about through this
  mongoc_stream_t* io;     // where reads and writes go: inner, or the stream below its buffer
  CallBound* bound;
  // The call (CallBound::generation) during which the connection was opened
  // after the call's context had ended; for that call it is bounded by
  // CallBound::LateEnd instead of being given up at once.
  std::optional<uint64_t> late_in;
  // A request went out and its reply has not begun: the next read waits for
  // the server. Replies follow requests one to one on these connections (no
  // exhaust cursors), so nothing of another reply is buffered by then.
  bool reply_due = false;
  // The last read or write was given up because of the context.
  bool cut = false;
  // Bytes taken from the connection and not yet handed to libmongoc: the
  // part of a reply read with its length, [ahead_at, ahead_end).
  std::unique_ptr<char[]> ahead;
  size_t ahead_at = 0;
  size_t ahead_end = 0;
};

BoundStream* Self(mongoc_stream_t* s) { return reinterpret_cast<BoundStream*>(s); }

// When a read or write that libmongoc allows timeout_msec must end under
// the bound; nullopt for no end.
std::optional<Steady::time_point> EndOf(const base::Context& ctx, int32_t timeout_msec) {
  std::optional<Steady::time_point> end;
  const Steady::time_point now = Steady::now();
  if (timeout_msec > 0) end = now + std::chrono::milliseconds(timeout_msec);
  if (auto left = ctx.Remaining()) {
    const Steady::time_point ours =
        now + std::chrono::duration_cast<Steady::duration>(std::max(*left, base::Duration::zero()) +
                                                           kDeadlineGrace);
    if (!end || ours < *end) end = ours;
  }
  return end;
}

// Milliseconds from now until end (at least 1); libmongoc's own value when
// there is no end.
int32_t TimeoutUntil(const std::optional<Steady::time_point>& end, int32_t timeout_msec) {
  if (!end) return timeout_msec;
  return ClampMs(std::chrono::ceil<std::chrono::milliseconds>(*end - Steady::now()).count());
}

bool Passed(const std::optional<Steady::time_point>& end) { return end && Steady::now() >= *end; }

ssize_t GiveUp(BoundStream* b) {
  b->cut = true;
  errno = ETIMEDOUT;
  return -1;
}

// Whether b was opened by the call under way after its context ended.
bool Late(const BoundStream* b) { return b->late_in == b->bound->generation(); }

// Whether ctx gives up b's reads at once: when it was cancelled. A deadline
// leaves the grace after it (EndOf) for the server's own time-limit error.
bool Cuts(const BoundStream* b, const base::Context& ctx) {
  return !Late(b) && ctx.Done() && base::Is(ctx.Err().error(), base::ErrCanceled);
}

// The end of a read or write on b under ctx (nullopt for none), or false
// when it must be given up at once: nothing new is sent once ctx has ended,
// while the reply to what was sent may still come within the grace.
bool Limit(const BoundStream* b, const base::Context& ctx, int32_t timeout_msec, bool writing,
           std::optional<Steady::time_point>& end) {
  if (Late(b)) {
    end = EndOf(base::Background(), timeout_msec);
    const Steady::time_point late = b->bound->LateEnd();
    if (!end || late < *end) end = late;
    return !Passed(end);
  }
  if (writing ? ctx.Done() : Cuts(b, ctx)) return false;
  end = EndOf(ctx, timeout_msec);
  return !Passed(end);
}

ssize_t Writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  BoundStream* b = Self(s);
  b->cut = false;
  const std::optional<base::Context>& ctx = b->bound->current();
  if (!ctx) {
    const ssize_t n = mongoc_stream_writev(b->io, iov, iovcnt, timeout_msec);
    b->reply_due = n >= 0;
    return n;
  }
  std::optional<Steady::time_point> end;
  if (!Limit(b, *ctx, timeout_msec, /*writing=*/true, end)) return GiveUp(b);
  const ssize_t n = mongoc_stream_writev(b->io, iov, iovcnt, TimeoutUntil(end, timeout_msec));
  if (n < 0 && (Cuts(b, *ctx) || Passed(end))) b->cut = true;
  b->reply_due = n >= 0;
  return n;
}

// Waits until the connection has something to read, end passes or ctx
// ends; true when reading may go on (data, or a fault the read will report).
bool AwaitReply(BoundStream* b, const base::Context& ctx,
                const std::optional<Steady::time_point>& end) {
  for (;;) {
    if (Cuts(b, ctx) || Passed(end)) return false;
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (end) {
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*end - Steady::now()));
    }
    mongoc_stream_poll_t p{&b->vtable, POLLIN, 0};
    const ssize_t r = mongoc_stream_poll(&p, 1, ClampMs(slice.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

bool HasAhead(const BoundStream* b) { return b->ahead_at < b->ahead_end; }

// Moves what b read ahead into iov, as much as iov holds; the bytes moved.
size_t TakeAhead(BoundStream* b, const mongoc_iovec_t* iov, size_t iovcnt) {
  size_t moved = 0;
  for (size_t i = 0; i < iovcnt && HasAhead(b); ++i) {
    const size_t n = std::min(iov[i].iov_len, b->ahead_end - b->ahead_at);
    std::memcpy(iov[i].iov_base, b->ahead.get() + b->ahead_at, n);
    b->ahead_at += n;
    moved += n;
  }
  return moved;
}

// Reads into iov as mongoc_stream_readv does (at least min_bytes, or -1),
// first from what was read ahead, then from the connection.
ssize_t ReadThrough(BoundStream* b, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                    int32_t timeout_msec) {
  size_t want = 0;
  for (size_t i = 0; i < iovcnt; ++i) want += iov[i].iov_len;
  const size_t got = TakeAhead(b, iov, iovcnt);
  if (got > 0 && (got >= min_bytes || got == want)) return static_cast<ssize_t>(got);
  if (got == 0 && want < kReadAhead) {
    if (!b->ahead) b->ahead.reset(new (std::nothrow) char[kReadAhead]);
    if (b->ahead) {
      mongoc_iovec_t all{};
      all.iov_base = b->ahead.get();
      all.iov_len = kReadAhead;
      const ssize_t n = mongoc_stream_readv(b->io, &all, 1, min_bytes, timeout_msec);
      if (n <= 0) return n;
      b->ahead_at = 0;
      b->ahead_end = static_cast<size_t>(n);
      return static_cast<ssize_t>(TakeAhead(b, iov, iovcnt));
    }
  }
  // The rest of iov, past what the read-ahead filled.
  std::vector<mongoc_iovec_t> rest;
  size_t skip = got;
  for (size_t i = 0; i < iovcnt; ++i) {
    if (skip >= iov[i].iov_len) {
      skip -= iov[i].iov_len;
      continue;
    }
    mongoc_iovec_t part{};
    part.iov_base = static_cast<char*>(iov[i].iov_base) + skip;
    part.iov_len = iov[i].iov_len - skip;
    rest.push_back(part);
    skip = 0;
  }
  const size_t still = min_bytes > got ? min_bytes - got : 0;
  const ssize_t n = mongoc_stream_readv(b->io, rest.data(), rest.size(), still, timeout_msec);
  if (n < 0) return n;  // the connection is dropped: what was read ahead goes with it
  return static_cast<ssize_t>(got) + n;
}

ssize_t Readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
              int32_t timeout_msec) {
  BoundStream* b = Self(s);
  b->cut = false;
  const bool sent = std::exchange(b->reply_due, false);
  if (sent) b->bound->BeforeReplyWait();
  // A reply already begun in the read-ahead needs no wait for the server.
  const bool reply_due = sent && !HasAhead(b);
  const std::optional<base::Context>& ctx = b->bound->current();
  if (!ctx) return ReadThrough(b, iov, iovcnt, min_bytes, timeout_msec);
  std::optional<Steady::time_point> end;
  if (!Limit(b, *ctx, timeout_msec, /*writing=*/false, end)) return GiveUp(b);
  if (reply_due && !AwaitReply(b, *ctx, end)) return GiveUp(b);
  const ssize_t n = ReadThrough(b, iov, iovcnt, min_bytes, TimeoutUntil(end, timeout_msec));
  if (n < 0 && (Cuts(b, *ctx) || Passed(end))) b->cut = true;
  return n;
}

void Destroy(mongoc_stream_t* s) {
  BoundStream* b = Self(s);
  mongoc_stream_destroy(b->inner);
  delete b;
}

void Failed(mongoc_stream_t* s) {
  BoundStream* b = Self(s);
  mongoc_stream_failed(b->inner);
  delete b;
}

int Close(mongoc_stream_t* s) { return mongoc_stream_close(Self(s)->inner); }
int Flush(mongoc_stream_t* s) { return mongoc_stream_flush(Self(s)->inner); }

int Setsockopt(mongoc_stream_t* s, int level, int optname, void* optval, mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(Self(s)->inner, level, optname, optval, optlen);
}

mongoc_stream_t* BaseStream(mongoc_stream_t* s) { return Self(s)->inner; }
bool CheckClosed(mongoc_stream_t* s) { return mongoc_stream_check_closed(Self(s)->inner); }
// A connection given up for the context counts as timed out: libmongoc then
// drops only that connection (after the handshake) instead of marking the
// server unknown and clearing the pool.
bool TimedOut(mongoc_stream_t* s) {
  return Self(s)->cut || mongoc_stream_timed_out(Self(s)->inner);
}
bool ShouldRetry(mongoc_stream_t* s) { return mongoc_stream_should_retry(Self(s)->inner); }

mongoc_stream_t* Wrap(mongoc_stream_t* inner, CallBound* bound) {
  auto* b = new (std::nothrow) BoundStream{};
  if (b == nullptr) return nullptr;
  b->vtable.type = kBoundStreamType;
  b->vtable.destroy = Destroy;
  b->vtable.failed = Failed;
  b->vtable.close = Close;
  b->vtable.flush = Flush;
  b->vtable.writev = Writev;
  b->vtable.readv = Readv;
  b->vtable.setsockopt = Setsockopt;
  b->vtable.get_base_stream = BaseStream;
  b->vtable.check_closed = CheckClosed;
  b->vtable.timed_out = TimedOut;
  b->vtable.should_retry = ShouldRetry;
  // poll stays unset: mongoc_stream_poll polls the root (socket) stream.
  b->inner = inner;
  b->io = inner;
  // A new connection has nothing in its buffer yet (TLS is set up below it).
  if (inner->type == kBufferedStreamType) {
    if (mongoc_stream_t* below = mongoc_stream_get_base_stream(inner)) b->io = below;
  }
  b->bound = bound;
  if (const auto& ctx = bound->current(); ctx && ctx->Done()) {
    b->late_in = bound->generation();
    bound->LateEnd();
  }
  return &b->vtable;
}

// Opens connections as libmongoc would, then wraps them. The TCP connect and
// the TLS handshake happen in libmongoc's initiator under connectTimeoutMS,
// which is lowered to the call's remaining time when that is shorter; name
// resolution (getaddrinfo) before it has no bound of its own.
mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  auto* bound = static_cast<CallBound*>(user_data);
  mongoc_uri_t* shortened = nullptr;
  if (const auto& ctx = bound->current()) {
    if (auto left = ctx->Remaining()) {
      // Like reads and writes, a connect may take the grace past the
      // deadline: a connect that fails marks the server unknown.
      const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(
                             std::max(*left, base::Duration::zero()) + kDeadlineGrace)
                             .count();
      const int32_t own = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                                         MONGOC_DEFAULT_CONNECTTIMEOUTMS);
      if (ms < own) {
        shortened = mongoc_uri_copy(uri);
        if (shortened != nullptr &&
            !mongoc_uri_set_option_as_int32(shortened, MONGOC_URI_CONNECTTIMEOUTMS, ClampMs(ms))) {
          mongoc_uri_destroy(shortened);
          shortened = nullptr;
        }
      }
    }
  }
  mongoc_stream_t* inner = mongoc_client_default_stream_initiator(
      shortened != nullptr ? shortened : uri, host, bound->client(), error);
  if (shortened != nullptr) mongoc_uri_destroy(shortened);
  if (inner == nullptr) return nullptr;
  mongoc_stream_t* wrapped = Wrap(inner, bound);
  if (wrapped == nullptr) {
    mongoc_stream_destroy(inner);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                   "out of memory wrapping a connection");
  }
  return wrapped;
}

}  // namespace

std::optional<int64_t> MaxTimeMS(const base::Context& ctx) {
  const auto left = ctx.Remaining();
  if (!left) return std::nullopt;
  return std::max<int64_t>(1, std::chrono::floor<std::chrono::milliseconds>(*left).count());
}

bool AppendMaxTimeMS(bson_t* doc, const base::Context& ctx) {
  const auto ms = MaxTimeMS(ctx);
  return !ms || BSON_APPEND_INT64(doc, "maxTimeMS", *ms);
}

base::Error CallError(const base::Context& ctx, base::Error err) {
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled)) return err;
  const bool out_of_time = IsServerError(err, kMaxTimeMSExpired);
  if (!out_of_time && !(ctx.Done() && IsNetworkError(err))) return err;
  // The server's own time-limit error may beat the local deadline by a hair.
  const base::Error why = ctx.Done() ? ctx.Err().error() : base::ErrDeadlineExceeded;
  return base::Errorf("{}: {}", why, err);
}

void CallBound::Install() { mongoc_client_set_stream_initiator(client_, Initiate, this); }

}  // namespace ferrolt::mongo
