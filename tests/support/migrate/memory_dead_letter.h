// MemoryDeadLetter: the dead-letter store in memory, for the engine's
// tests. Entries are kept per run in recording order; Record fills in an
// empty ID (a counter, as the file store does) and an unset FailedAt (from
// the injected clock) before anything can fail, so the entry holds its
// completed form either way. A test can fail calls by rule, act from
// inside a call, hold calls until released and read the log of calls
// (call_gate.h).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "deadletter/entry.h"
#include "deadletter/store.h"
#include "support/checkpoint/call_gate.h"

namespace ferrolt::migrate {

enum class DeadLetterOp { Amend, Close, Count, Init, List, MarkResolved, Record };

struct DeadLetterCall {
  DeadLetterOp op;
  std::string run{};          // Count, List, Record
  std::string id{};           // MarkResolved, Amend
  deadletter::Entry entry{};  // Record, completed
  bool ok = false;            // how the call ended
};

class MemoryDeadLetter final : public deadletter::Store,
                               public checkpoint::CallGate<DeadLetterCall> {
 public:
  using Op = DeadLetterOp;
  using Call = DeadLetterCall;

  explicit MemoryDeadLetter(base::Clock& clock = base::RealClock());

  // The run's recorded entries, resolved ones included.
  std::vector<deadletter::Entry> Entries(std::string_view run) const;

  base::Status Close(const base::Context& ctx) override;
  base::Result<int64_t> Count(const base::Context& ctx, std::string_view run_id) override;
  base::Status Init(const base::Context& ctx) override;
  base::Status List(const base::Context& ctx, std::string_view run_id, int limit,
                    std::vector<deadletter::Entry>& entries) override;
  base::Status MarkResolved(const base::Context& ctx, std::string_view id) override;
  base::Status Amend(const base::Context& ctx, std::string_view id,
                     const std::function<bool(deadletter::Entry&)>& amend) override;
  base::Status Record(const base::Context& ctx, deadletter::Entry& entry) override;
  deadletter::Location Where(std::string_view run_id) const override;

 private:
  base::Status Do(const base::Context& ctx, Call call, const std::function<base::Status()>& apply);

  base::Clock& clock_;
  mutable std::mutex mu_;
  uint64_t next_id_ = 0;                                                     // guarded by mu_
  std::map<std::string, std::vector<deadletter::Entry>, std::less<>> runs_;  // guarded by mu_
};

std::string_view String(DeadLetterOp op);

}  // namespace ferrolt::migrate
