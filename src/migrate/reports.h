// Reports: the operator's read-only questions about runs, answered from the
// checkpoint store (and the dead-letter store for a count). Takes no lease,
// so it may run beside the process that drives a run; the figures are those
// of that process's last checkpoint flush.
//
// Thread-safety: stateless; calls may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "checkpoint/store.h"
#include "deadletter/store.h"
#include "migrate/operations.h"
#include "migrate/run_status.h"

namespace ferrolt::migrate {

class Reports final : public Reporter {
 public:
  // dlq may be null: the dead-letter count is then 0. clock tells the time
  // the copy rates of collections under way are taken to.
  Reports(std::shared_ptr<checkpoint::Store> store, std::shared_ptr<deadletter::Store> dlq,
          base::Clock& clock = base::RealClock())
      : store_(std::move(store)), dlq_(std::move(dlq)), clock_(clock) {}

  base::Result<std::vector<checkpoint::State>> ListRuns(const base::Context& ctx) override;
  base::Result<RunStatus> Status(const base::Context& ctx, const std::string& run_id) override;

 private:
  std::shared_ptr<checkpoint::Store> store_;
  std::shared_ptr<deadletter::Store> dlq_;
  base::Clock& clock_;
};

// The status of a loaded run at now; the dead-letter count is left 0 and
// the lease unset. Copy rates are given only when live (a process holds the
// run).
RunStatus statusOf(const checkpoint::State& state, base::Time now, bool live);

}  // namespace ferrolt::migrate
