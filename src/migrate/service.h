// Service: the facade the command line calls. Every call is self-contained:
// it asks the provider for fresh adapters, builds an Engine (or the status
// report) over them, performs its one operation and releases them.
//
// Thread-safety: stateless between calls; calls may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "checkpoint/store.h"
#include "migrate/config_source.h"
#include "migrate/deps.h"
#include "migrate/operations.h"

namespace ferrolt::migrate {

class Service final : public Operations {
 public:
  Service(std::shared_ptr<ConfigSource> cfg, std::shared_ptr<Provider> provider,
          base::Clock& clock = base::RealClock());

  base::Status RunPhase(const base::Context& ctx, const Phase& phase,
                        const std::string& run_id) override;
  base::Result<VerifyReport> Verify(const base::Context& ctx, const std::string& collection,
                                    int64_t sample_size) override;
  base::Result<FullVerifyReport> VerifyFull(const base::Context& ctx, const std::string& collection,
                                            const std::string& run_id) override;
  base::Result<RunStatus> Status(const base::Context& ctx, const std::string& run_id) override;
  base::Result<std::vector<checkpoint::State>> ListRuns(const base::Context& ctx) override;
  base::Status ResetRun(const base::Context& ctx, const std::string& run_id) override;
  base::Result<std::vector<deadletter::Entry>> ListDeadLetters(const base::Context& ctx,
                                                               const std::string& run_id,
                                                               bool all) override;
  base::Result<std::vector<DeadLetterOutcome>> RetryDeadLetters(
      const base::Context& ctx, const std::string& run_id,
      const std::vector<std::string>& ids) override;
  base::Result<int64_t> ResolveDeadLetters(const base::Context& ctx, const std::string& run_id,
                                           const std::vector<std::string>& ids) override;
  base::Result<CutoverReport> Cutover(const base::Context& ctx, const std::string& run_id) override;

 private:
  // Refuses a run that is not there or that a live process holds; where
  // names the checkpoint collection for the not-found message.
  base::Status resetRun(const base::Context& ctx, checkpoint::Store& store,
                        const std::string& run_id, const std::string& where);

  const std::shared_ptr<ConfigSource> cfg_;
  const std::shared_ptr<Provider> p_;
  base::Clock& clock_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<ConfigSource> cfg,
                                    std::shared_ptr<Provider> provider);

}  // namespace ferrolt::migrate
