#include "mongodb/change_stream.h"

#include <bson/bson.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/strings.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "bson/validate.h"
#include "mongo/call_bound.h"
#include "mongo/error.h"
#include "mongo/handles.h"
#include "mongodb/decode.h"
#include "mongodb/errors.h"
#include "mongodb/reader.h"
#include "mongodb/reader_internal.h"
#include "mongoid/doc_id.h"

namespace ferrolt::mongodb {

namespace {

// {pipeline: [{$project: {<field>: 1, ...}}]}.
bson::Doc projection(std::initializer_list<const char*> fields) {
  bson::Doc pipeline;
  bson_t stages;
  bson_t stage;
  bson_t project;
  BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &stages);
  BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$project", &project);
  for (const char* field : fields) BSON_APPEND_INT32(&project, field, 1);
  bson_append_document_end(&stage, &project);
  bson_append_document_end(&stages, &stage);
  bson_append_array_end(pipeline.get(), &stages);
  return pipeline;
}

}  // namespace

bson::Doc changeStreamPipeline() {
  return projection({"_id", "operationType", "ns", "documentKey", "fullDocument", "wallTime",
                     "clusterTime", "to"});
}

bson::Doc changeStreamOptions(int32_t batch_size, const bson::Raw& token) {
  bson::Doc opts;
  BSON_APPEND_UTF8(opts.get(), "fullDocument", "updateLookup");
  BSON_APPEND_INT32(opts.get(), "batchSize", batch_size);
  BSON_APPEND_INT64(opts.get(), "maxAwaitTimeMS", 1000);
  if (!token.empty()) {
    bson::Borrowed resume(token);
    BSON_APPEND_DOCUMENT(opts.get(), "resumeAfter", resume.get());
  }
  return opts;
}

base::Error streamError(base::Error err) {
  if (isOplogWindowLost(err)) return base::Errorf("{}: {}", ErrResumeTokenLost, err);
  return err;
}

base::Result<bson::Raw> Reader::CaptureT0(const base::Context& ctx) {
  auto s = shared();
  if (!s) return s.error();
  auto lease = LeaseDatabase(ctx, std::move(*s));
  if (!lease) return lease.error();
  const bson::Doc pipeline = changeStreamPipeline();
  bson::Doc opts;
  BSON_APPEND_UTF8(opts.get(), "fullDocument", "updateLookup");
  BSON_APPEND_INT32(opts.get(), "batchSize", 1);
  if (!mongo::AppendMaxTimeMS(opts.get(), ctx)) {
    return base::Error("watch options cannot be encoded");
  }
  // Opening runs the aggregate, whose reply carries the position right now
  // (the post-batch token); no event is waited for.
  mongo::ChangeStream stream(mongoc_database_watch(lease->db.get(), pipeline.get(), opts.get()));
  if (auto st = mongo::ChangeStreamStatus(stream.get()); !st) {
    return mongo::CallError(ctx, st.error());
  }
  const bson_t* token = mongoc_change_stream_get_resume_token(stream.get());
  if (token == nullptr) return base::Error("could not obtain initial resume token");
  return bson::Raw::Copy(bson::BytesOf(token));
}

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kStepTimeout = 30s;
constexpr auto kStepRefresh = std::chrono::seconds(5);

// The server's refusal of a document (here: a change event) over its size
// limit.
constexpr int32_t kBSONObjectTooLarge = 10334;

// How long the search for the identity of an event the server refused as
// too large may take, all told; then the refusal is reported without it.
constexpr base::Duration kDescribeTimeout = 10s;
// How much of an _id's text the refusal shows.
constexpr size_t kKeyTextLimit = 256;

bool isTooLarge(const base::Error& err) {
  const mongo::ErrorInfo* info = mongo::InfoOf(err);
  return mongo::IsServerError(err, kBSONObjectTooLarge) ||
         (info != nullptr && info->kind == mongo::ErrorKind::Server &&
          info->code_name == "BSONObjectTooLarge");
}

// text cut after at most limit bytes, at a character boundary, with "..."
// when something was left out.
std::string clipText(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = 0;
  while (end < text.size()) {
    const size_t next = end + base::DecodeRune(text, end).size;
    if (next > limit) break;
    end = next;
  }
  text.resize(end);
  return text + "...";
}

// A change stream of db after token, one event per batch, with pipeline
// and the watch options of readChangeStream otherwise.
mongo::ChangeStream watchAfter(mongoc_database_t* db, const bson::Doc& pipeline,
                               const bson::Raw& token, bool full_document) {
  bson::Doc opts;
  if (full_document) {
    opts = changeStreamOptions(1, token);
  } else {
    bson::Borrowed resume(token);
    BSON_APPEND_INT32(opts.get(), "batchSize", 1);
    BSON_APPEND_INT64(opts.get(), "maxAwaitTimeMS", 1000);
    BSON_APPEND_DOCUMENT(opts.get(), "resumeAfter", resume.get());
  }
  return mongo::ChangeStream(mongoc_database_watch(db, pipeline.get(), opts.get()));
}

// The event the server refused as too large, somewhere after token, with
// its identity only. A refusal fails the whole batch that holds the event,
// so the refused one is not always the first after the last delivered:
// the changes after token are read again one per batch until the server
// refuses again, and the next event is then read through a projection that
// leaves the documents out, so that it fits.
base::Result<ChangeEvent> refusedEvent(const base::Context& ctx, mongoc_database_t* db,
                                       mongo::Client& client, bson::Raw token) {
  if (token.empty()) return base::Error("no position to search from");
  auto [search, cancel] = base::WithTimeout(ctx, kDescribeTimeout);
  const auto bound = client.Bind(search);
  const auto reach_refusal = [&]() -> base::Status {
    const bson::Doc pipeline = changeStreamPipeline();
    mongo::ChangeStream stream = watchAfter(db, pipeline, token, true);
    for (;;) {
      if (auto st = mongo::ChangeStreamStatus(stream.get()); !st) {
        if (isTooLarge(st.error())) return base::OkStatus();
        return st.error();
      }
      if (auto st = search.Err(); !st) return st.error();
      const bson_t* raw = nullptr;
      if (!mongoc_change_stream_next(stream.get(), &raw)) continue;
      const bson_t* t = mongoc_change_stream_get_resume_token(stream.get());
      if (t == nullptr) return base::Error("an event without a resume token");
      token = bson::Raw::Copy(bson::BytesOf(t));
    }
  };
  if (auto st = reach_refusal(); !st) return st.error();

  // The resume token (_id) stays as it is, which a change stream requires.
  const bson::Doc pipeline = projection({"_id", "operationType", "ns", "documentKey"});
  mongo::ChangeStream stream = watchAfter(db, pipeline, token, false);
  for (;;) {
    if (auto st = mongo::ChangeStreamStatus(stream.get()); !st) return st.error();
    if (auto st = search.Err(); !st) return st.error();
    const bson_t* raw = nullptr;
    if (mongoc_change_stream_next(stream.get(), &raw)) {
      return decodeChangeEvent(bson::BytesOf(raw));
    }
  }
}

// err (the server refusing a change event as too large) with the
// collection and _id of that event when they can be found; err unchanged
// when not.
base::Error describeTooLarge(const base::Context& ctx, mongoc_database_t* db, mongo::Client& client,
                             const bson::Raw& token, base::Error err) {
  const auto event = refusedEvent(ctx, db, client, token);
  if (!event) return err;
  std::string key = "(none)";
  if (const auto id = bson::Find(event->DocumentKey.bytes(), "_id")) {
    const std::string text = mongoid::DocID::FromElement(*id).String();
    // {"_id": <value>}: the value alone.
    if (text.size() > 9) key = clipText(text.substr(8, text.size() - 9), kKeyTextLimit);
  }
  return base::Errorf("change event too large: collection {}, _id {}: {}",
                      base::Quote(event->Collection), key, err);
}

// The longest the reader waits for room in its queue while libmongoc waits
// for a reply: well inside the step's time limit (kStepTimeout, refreshed
// every kStepRefresh).
constexpr base::Duration kHandOffWait = 10s;

// Whether token is the event's own resume token (its _id).
bool tokenOfEvent(const bson_t* event, const bson_t* token) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, event, "_id") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  return len == token->len && std::memcmp(data, bson_get_data(token), len) == 0;
}

// The reader's end of the queue. Items go over in batches, and whatever the
// reader has taken out of libmongoc goes over at the latest when libmongoc
// sends its next command and waits for the reply: a batch never waits for
// the source. The last item handed out before such a wait is held back
// until then, so that it can carry the CaughtUp mark.
class handOff {
 public:
  handOff(const base::Context& ctx, base::TaskQueue<StreamItem>::Sink& out, int32_t asked)
      : ctx_(ctx), out_(out), asked_(asked) {}
  handOff(const handOff&) = delete;
  handOff& operator=(const handOff&) = delete;
  // What is held goes out whatever the reason the reader stops, as the
  // queue's own last flush does.
  ~handOff() {
    if (held_) base::IgnoreError(out_.Send(base::Background(), std::move(*held_)), "consumer gone");
  }

  // Queues item behind the ones before it; false once the consumer is gone
  // or ctx has ended (the item is then dropped).
  bool Deliver(StreamItem item) {
    if (item.Event && !item.IdleSince) ++sinceWait_;
    if (held_) {
      StreamItem prev = std::move(*held_);
      held_.reset();
      if (!out_.Send(ctx_, std::move(prev))) return false;
    }
    held_ = std::move(item);
    return true;
  }

  // libmongoc has sent a command and waits for its reply. This runs inside
  // libmongoc's read, under that read's time limit, so the wait for room
  // is bounded well inside it: behind a consumer held up that long by the
  // destination, the items stay and go with the next hand-off. (Not
  // waiting at all would leave the source's last changes behind a read
  // that waits for new ones.)
  void BeforeWait() {
    if (held_) {
      held_->CaughtUp = held_->CaughtUp || sinceWait_ < asked_;
      out_.Stage(std::move(*held_));
      held_.reset();
    }
    sinceWait_ = 0;
    if (out_.TryFlush()) return;
    auto bounded = base::WithTimeout(ctx_, kHandOffWait);
    base::IgnoreError(out_.FlushKeeping(bounded.ctx), "kept for the next hand-off");
    bounded.cancel();
  }

 private:
  const base::Context& ctx_;
  base::TaskQueue<StreamItem>::Sink& out_;
  const int32_t asked_;
  std::optional<StreamItem> held_;
  int32_t sinceWait_ = 0;  // changes read since libmongoc last waited for the source
};

// Reads the stream until ctx ends or it fails. Every delivery waits for room
// or the end of ctx; an item that cannot be delivered is dropped.
void readChangeStream(const base::Context& ctx, std::shared_ptr<Reader::Shared> shared,
                      const bson::Raw& token, base::TaskQueue<StreamItem>::Sink& out) {
  const int32_t batch_size = shared->batch_size;
  handOff hand(ctx, out, batch_size);
  const auto deliver = [&](StreamItem item) { return hand.Deliver(std::move(item)); };
  auto lease = LeaseDatabase(ctx, std::move(shared));
  if (!lease) {
    deliver(StreamItem::Failure(streamError(lease.error())));
    return;
  }
  auto wait_hook = lease->client.OnReplyWait([&hand] { hand.BeforeWait(); });
  if (!token.empty()) {
    if (auto st = bson::Validate(token.bytes()); !st) {
      deliver(StreamItem::Failure(base::Errorf("resume token: {}", st.error())));
      return;
    }
  }
  const bson::Doc pipeline = changeStreamPipeline();
  const bson::Doc opts = changeStreamOptions(batch_size, token);
  // The last token delivered; none at first, when a refusal is searched for
  // from where the stream started.
  bson::Raw last;
  // A failure of the stream, with the identity of an event the server
  // refused as too large, which the operator needs to act on it.
  const auto failure = [&](base::Error err) {
    if (isTooLarge(err)) {
      err = describeTooLarge(ctx, lease->db.get(), lease->client, last.empty() ? token : last,
                             std::move(err));
    }
    return StreamItem::Failure(streamError(std::move(err)));
  };
  mongo::ChangeStream stream(mongoc_database_watch(lease->db.get(), pipeline.get(), opts.get()));
  if (auto st = mongo::ChangeStreamStatus(stream.get()); !st) {
    deliver(failure(st.error()));
    return;
  }

  // Most steps only hand out an event libmongoc already holds, so the
  // step's deadline is reused while it leaves at least kStepTimeout minus
  // kStepRefresh: arming a timer for every event was a large share of a
  // replay's CPU.
  struct Step {
    explicit Step(mongo::Client& client) : scope(client.BindTimeout(kStepTimeout)) {}
    mongo::Client::TimedScope scope;
  };
  std::optional<Step> step;
  auto step_armed = std::chrono::steady_clock::time_point{};
  while (!ctx.Done()) {
    // At most one getMore, which the server holds for up to maxAwaitTimeMS:
    // this is what bounds how late a cancellation is noticed. The step is
    // not cut short by the cancellation itself (libmongoc resumes a stream
    // whose connection was given up, so that would only start a resume),
    // but by a deadline of its own, for a source that stops answering.
    if (const auto now = std::chrono::steady_clock::now();
        !step || now - step_armed >= kStepRefresh) {
      step.reset();
      step.emplace(lease->client);
      step_armed = now;
    }
    const bson_t* raw = nullptr;
    const base::Time asked = base::RealClock().Now();
    if (mongoc_change_stream_next(stream.get(), &raw)) {
      auto event = decodeChangeEvent(bson::BytesOf(raw));
      if (!event) {
        deliver(StreamItem::Failure(streamError(event.error())));
        return;
      }
      bool past_event = false;
      if (const bson_t* t = mongoc_change_stream_get_resume_token(stream.get())) {
        event->ResumeToken = bson::Raw::Copy(bson::BytesOf(t));
        past_event = !tokenOfEvent(raw, t);
      }
      last = event->ResumeToken;
      StreamItem item = StreamItem::Of(std::move(*event));
      // After the last event of a reply libmongoc gives the reply's
      // post-batch token; one past the event itself means the server read
      // to the end of its history for that reply, full or not.
      item.CaughtUp = past_event;
      if (!deliver(std::move(item))) return;
      continue;
    }
    if (auto st = mongo::ChangeStreamStatus(stream.get()); !st) {
      deliver(failure(st.error()));
      return;
    }
    if (ctx.Done()) return;
    const bson_t* t = mongoc_change_stream_get_resume_token(stream.get());
    if (t == nullptr) continue;
    // A quiet database still moves the server's position; passing it on
    // lets the checkpoint follow. It goes out after every read that found
    // nothing, moved or not, to say the stream has caught up with the source.
    ChangeEvent moved;
    moved.ResumeToken = bson::Raw::Copy(bson::BytesOf(t));
    moved.WallTime = base::RealClock().Now();
    last = moved.ResumeToken;
    StreamItem idle = StreamItem::Of(std::move(moved));
    idle.IdleSince = asked;
    if (!deliver(std::move(idle))) return;
  }
}

}  // namespace

std::unique_ptr<base::TaskQueue<StreamItem>> Reader::OpenChangeStream(const base::Context& ctx,
                                                                      const bson::Raw& token) {
  auto s = shared();
  // Handing events over one by one cost a thread wake-up per change; the
  // reader hands over what it has before every wait for the source anyway.
  return std::make_unique<base::TaskQueue<StreamItem>>(
      ctx, kStreamQueueCapacity, kStreamHandOffBatch,
      [s = std::move(s), token](const base::Context& task_ctx,
                                base::TaskQueue<StreamItem>::Sink& out) {
        if (!s) {
          base::IgnoreError(out.Send(task_ctx, StreamItem::Failure(s.error())),
                            "cancelled before the failure could be told");
          return;
        }
        readChangeStream(task_ctx, std::move(*s), token, out);
      });
}

}  // namespace ferrolt::mongodb
