// Decoded change-stream events and the items of the stream queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "bson/raw.h"

namespace ferrolt::mongodb {

// The numbers are part of dead-letter entries.
enum ChangeEventType : int32_t {
  // Any other operation type (drop, rename, dropDatabase, ...) and events
  // that carry nothing but a newer resume token.
  EventUnknown = 0,
  EventInsert = 1,
  EventUpdate = 2,
  EventReplace = 3,
  EventDelete = 4,
  EventInvalidate = 5,
  EventDrop = 6,    // a collection dropped
  EventRename = 7,  // a collection renamed: Collection to ToDatabase.ToCollection
};

// "unknown", "insert", "update", "replace", "delete", "invalidate", "drop",
// "rename"; values outside 1 to 7 give "unknown".
std::string_view String(ChangeEventType type);

struct ChangeEvent {
  ChangeEventType Type = EventUnknown;
  std::string Collection{};  // ns.coll; empty for events without one
  bson::Raw DocumentKey{};   // _id plus shard-key fields; empty when absent
  bson::Raw FullDoc{};       // empty when absent or null (e.g. looked-up document gone)
  bson::Raw ResumeToken{};   // store this once the event is applied
  base::Time WallTime{};     // zero when the server sent none
  // The event's place in the source's history (the timestamp's seconds in
  // the high half); 0 when the server sent none.
  uint64_t ClusterTime = 0;
  std::string ToDatabase{};  // rename: where the collection went
  std::string ToCollection{};

  bool HasFullDoc() const { return !FullDoc.empty(); }
};

// One element of the stream queue: an event, or the error that ends the
// stream (nothing follows it and the queue is then closed). Exactly one is set.
struct StreamItem {
  std::optional<ChangeEvent> Event{};
  std::optional<base::Error> Err{};
  // Set on the position handed out after a read that found nothing more:
  // the source had no further change for a read sent at this (local) time,
  // so every change it had committed before then has been handed out.
  std::optional<base::Time> IdleSince{};
  // Set on the last item the reader hands out before it waits for the
  // source, when the source's last reply held fewer changes than were asked
  // for: nothing more is on its way, so whatever waits to be written
  // behind this item need not wait for more.
  bool CaughtUp = false;

  static StreamItem Of(ChangeEvent event) { return StreamItem{std::move(event), std::nullopt}; }
  static StreamItem Failure(base::Error err) { return StreamItem{std::nullopt, std::move(err)}; }
};

}  // namespace ferrolt::mongodb
