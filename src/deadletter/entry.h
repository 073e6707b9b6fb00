// Entry: one item that could not be written, and its line in a dead-letter
// file: a JSON object with every field, in declaration order, then a line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "bson/raw.h"
#include "checkpoint/phase.h"
#include "mongodb/change_event.h"

namespace ferrolt::deadletter {

struct Entry {
  std::string ID{};  // assigned by Record when empty
  std::string RunID{};
  checkpoint::Phase Phase = checkpoint::Phase::Idle;  // snapshotting or streaming
  std::string Collection{};
  std::string Key{};                            // the document's key in text form
  bson::Raw BSON{};                             // the source document, when there is one
  std::optional<mongodb::ChangeEvent> Event{};  // the change, when there is one
  std::string Error{};                          // the final error's message
  int64_t Attempts = 0;                         // write attempts made
  base::Time FailedAt{};                        // set by Record when unset
  bool Resolved = false;
};

// Appends the entry's JSON line, line feed included. Byte fields are padded
// standard Base64 (null when empty), times RFC 3339 in UTC, the phase and
// the event type numbers.
void AppendJSONLine(std::string& out, const Entry& entry);

// Reads one JSON object written by AppendJSONLine. Unknown keys are ignored
// and a null value leaves its field empty; anything else of the wrong type fails.
[[nodiscard]] base::Result<Entry> ParseJSONLine(std::string_view line);

}  // namespace ferrolt::deadletter
