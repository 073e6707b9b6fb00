// Change streams over the oplog: scope (collection, database or cluster),
// resume points, events shaped as MongoDB shapes them, and resume tokens.
//
// A resume token is {_data: "<hex>"} holding the cluster time of the oplog
// entry and a kind (high-water mark, event, invalidate). A stream's position
// is a cluster time: every entry at or before it has been scanned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "devserver/matcher.h"
#include "devserver/pipeline.h"
#include "devserver/server_error.h"
#include "devserver/store.h"

namespace ferrolt::devserver {

enum class TokenKind : uint8_t { kHighWaterMark = 0, kEvent = 1, kInvalidate = 2 };

std::string EncodeResumeToken(uint64_t ts, TokenKind kind);
Outcome<std::pair<uint64_t, TokenKind>> DecodeResumeToken(const Value& token);

class ChangeStream {
 public:
  enum class FullDocument { kDefault, kUpdateLookup, kWhenAvailable, kRequired };
  enum class BeforeChange { kOff, kWhenAvailable, kRequired };

  // Parses the $changeStream stage and the stages after it. coll empty means
  // the whole database; cluster means every database (admin only).
  static Outcome<std::unique_ptr<ChangeStream>> Parse(std::string_view db, std::string_view coll,
                                                      bool cluster, std::string_view pipeline);

  // Sets the start position from the resume options, checking it against
  // the oplog window. Needs the store lock.
  std::optional<ServerError> StartLocked(Store& store);

  // Appends the events after the position to out (at most batch_size when
  // positive) and advances the position. Needs the store lock.
  std::optional<ServerError> CollectLocked(Store& store, int64_t batch_size,
                                           std::vector<std::string>& out);

  // The largest event, after the stages, that a batch may carry: the
  // maxBsonObjectSize plus the 16 KiB mongod allows internal objects. A
  // larger one fails the collect with BSONObjectTooLarge, as mongod fails
  // the command that reaches it; the stream stays before it.
  void SetMaxEventSize(size_t bytes) { max_event_size_ = bytes; }
  // Names the command in the errors of later collects ("getMore" or
  // "aggregate"), as mongod's executor errors name it.
  void SetCommand(std::string_view name) { command_ = name; }

  // The postBatchResumeToken after the last collect.
  std::string PostBatchResumeToken() const;
  bool Finished() const { return invalidated_; }

 private:
  struct Stage {
    std::variant<Matcher, Projection> op;
  };
  bool InScope(const OplogEntry& e) const;
  // Events for one entry (an event, plus an invalidate where the entry ends
  // the stream). Returns an error when the pipeline broke the resume token.
  std::optional<ServerError> EventsFor(Store& store, const OplogEntry& e,
                                       std::vector<std::string>& out);
  std::optional<std::string> ApplyStages(std::string event) const;

  std::string db_;
  std::string coll_;
  bool cluster_ = false;
  FullDocument full_document_ = FullDocument::kDefault;
  BeforeChange before_change_ = BeforeChange::kOff;
  std::optional<std::string> resume_after_;
  std::optional<std::string> start_after_;
  std::optional<uint64_t> start_at_;
  std::vector<Stage> stages_;
  std::shared_ptr<const std::string> pipeline_;

  uint64_t position_ = 0;
  std::optional<std::string> last_event_token_;  // set when the batch ended on an event
  bool invalidated_ = false;
  std::string invalidate_token_;
  size_t max_event_size_ = kMaxBsonObjectSize + 16 * 1024;
  std::string command_ = "getMore";
};

}  // namespace ferrolt::devserver
