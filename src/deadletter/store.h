// Store: where items that could not be written are kept for the operator.
//
// Thread-safety: implementations allow concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deadletter/entry.h"

namespace ferrolt::deadletter {

struct Location {
  std::string Path;
  bool Exists = false;
};

class Store {
 public:
  virtual ~Store() = default;

  [[nodiscard]] virtual base::Status Close(const base::Context& ctx) = 0;
  // The run's entries that are not resolved.
  [[nodiscard]] virtual base::Result<int64_t> Count(const base::Context& ctx,
                                                    std::string_view run_id) = 0;
  // Prepares the store for recording (the file store creates its
  // directory). Reading never needs it, so read-only callers create nothing.
  [[nodiscard]] virtual base::Status Init(const base::Context& ctx) = 0;
  // Fills entries with the run's entries in recording order, resolved ones
  // included; at most limit of them when limit > 0. A damaged entry ends the
  // list with the error, entries holding those before it.
  [[nodiscard]] virtual base::Status List(const base::Context& ctx, std::string_view run_id,
                                          int limit, std::vector<Entry>& entries) = 0;
  // Marks every entry with this id resolved, in whichever run it is.
  [[nodiscard]] virtual base::Status MarkResolved(const base::Context& ctx,
                                                  std::string_view id) = 0;
  // Applies amend to every entry with this id, in whichever run it is, and
  // stores the entries it reports changed. Safe beside a process recording
  // into the same store.
  [[nodiscard]] virtual base::Status Amend(const base::Context& ctx, std::string_view id,
                                           const std::function<bool(Entry&)>& amend) = 0;
  // Where the run's entries are kept, for an operator, and whether anything
  // is kept there yet.
  [[nodiscard]] virtual Location Where(std::string_view run_id) const = 0;
  // Stores the entry durably, first filling in its ID and FailedAt when
  // unset; entry holds the completed form also when this fails.
  [[nodiscard]] virtual base::Status Record(const base::Context& ctx, Entry& entry) = 0;
};

}  // namespace ferrolt::deadletter
