#include "migrate/service.h"

#include "base/strings.h"
#include "migrate/engine.h"
#include "migrate/errors.h"
#include "migrate/reports.h"

namespace ferrolt::migrate {

Service::Service(std::shared_ptr<ConfigSource> cfg, std::shared_ptr<Provider> provider,
                 base::Clock& clock)
    : cfg_(std::move(cfg)), p_(std::move(provider)), clock_(clock) {}

std::shared_ptr<Service> NewService(std::shared_ptr<ConfigSource> cfg,
                                    std::shared_ptr<Provider> provider) {
  return std::make_shared<Service>(std::move(cfg), std::move(provider));
}

namespace {

// Runs op over reports built from freshly opened report adapters, then
// releases them.
template <class Op>
auto withReports(Provider& p, const base::Context& ctx, Op op)
    -> decltype(op(std::declval<Reports&>())) {
  auto opened = p.OpenReports(ctx);
  if (!opened) return opened.error();
  Reports reports(opened->deps.Checkpoint, opened->deps.DeadLetter);
  auto result = op(reports);
  opened->release();
  return result;
}

}  // namespace

base::Status Service::RunPhase(const base::Context& ctx, const Phase& phase,
                               const std::string& run_id) {
  // Refused before anything is opened: no connection for a word the engine
  // would refuse anyway.
  if (phase != PhaseFull() && phase != PhaseSnapshot() && phase != PhaseStream()) {
    return base::Errorf("{}: {}", ErrUnknownPhase, base::Quote(phase.String()));
  }
  auto opened = p_->OpenEngine(ctx);
  if (!opened) return opened.error();
  base::Status result;
  if (auto cfg = cfg_->Config(); !cfg) {
    result = cfg.error();
  } else {
    Engine engine(std::move(*cfg), opened->deps, clock_);
    result = engine.RunPhase(ctx, phase, run_id);
  }
  opened->release();
  return result;
}

base::Result<VerifyReport> Service::Verify(const base::Context& ctx, const std::string& collection,
                                           int64_t sample_size) {
  auto opened = p_->OpenEngine(ctx);
  if (!opened) return opened.error();
  base::Result<VerifyReport> result;
  if (auto cfg = cfg_->Config(); !cfg) {
    result = cfg.error();
  } else {
    Engine engine(std::move(*cfg), opened->deps, clock_);
    VerifyReport report;
    if (auto st = engine.Verify(ctx, collection, sample_size, report); !st) {
      result = st.error();
    } else {
      result = std::move(report);
    }
  }
  opened->release();
  return result;
}

base::Result<RunStatus> Service::Status(const base::Context& ctx, const std::string& run_id) {
  return withReports(*p_, ctx, [&](Reports& r) { return r.Status(ctx, run_id); });
}

base::Result<std::vector<checkpoint::State>> Service::ListRuns(const base::Context& ctx) {
  return withReports(*p_, ctx, [&](Reports& r) { return r.ListRuns(ctx); });
}

base::Status Service::ResetRun(const base::Context& ctx, const std::string& run_id) {
  auto opened = p_->OpenCheckpoint(ctx);
  if (!opened) return opened.error();
  base::Status result = opened->deps->Init(ctx);
  if (result) result = opened->deps->Delete(ctx, run_id);
  opened->release();
  return result;
}

}  // namespace ferrolt::migrate
