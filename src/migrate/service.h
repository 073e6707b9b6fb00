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
  base::Result<RunStatus> Status(const base::Context& ctx, const std::string& run_id) override;
  base::Result<std::vector<checkpoint::State>> ListRuns(const base::Context& ctx) override;
  base::Status ResetRun(const base::Context& ctx, const std::string& run_id) override;

 private:
  const std::shared_ptr<ConfigSource> cfg_;
  const std::shared_ptr<Provider> p_;
  base::Clock& clock_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<ConfigSource> cfg,
                                    std::shared_ptr<Provider> provider);

}  // namespace ferrolt::migrate
