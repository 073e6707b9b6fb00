// The run lease kept alive while a run works: renewed every 15 s for 60 s,
// and the run cancelled with the cause ErrLeaseHeld as soon as another
// process is found holding it.
#include <utility>

#include "checkpoint/store.h"
#include "migrate/engine.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kHeartbeatPeriod = 15s;
constexpr base::Duration kLeaseTTL = 60s;
constexpr base::Duration kReleaseTimeout = 5s;

}  // namespace

std::unique_ptr<Engine::heartbeat> Engine::startLeaseHeartbeat(const base::Context& ctx,
                                                               const std::string& run_id) {
  auto run = base::WithCancel(ctx);
  auto hb_scope = base::WithCancel(ctx);
  auto hb = std::make_unique<heartbeat>();
  hb->run_ctx = run.ctx;
  hb->cancel_task = hb_scope.cancel;
  hb->stop = [this, ctx, run_cancel = run.cancel, hb_cancel = hb_scope.cancel] {
    hb_cancel();
    run_cancel();
    releaseLease(ctx);
  };
  hb->task = std::jthread([this, hb_ctx = hb_scope.ctx, run_cancel = run.cancel, run_id] {
    leaseHeartbeat(hb_ctx, run_cancel, run_id);
  });
  return hb;
}

void Engine::leaseHeartbeat(const base::Context& hb_ctx, const base::Canceler& cancel_run,
                            const std::string& run_id) {
  base::Ticker ticker(clock_, kHeartbeatPeriod);
  while (ticker.Wait(hb_ctx)) {
    checkpoint::Lease held;
    {
      std::lock_guard lk(mu_);
      held = lease_;
    }
    if (held.Token.empty()) continue;
    auto renewed = store_->RenewLease(hb_ctx, held, kLeaseTTL);
    if (renewed) {
      std::lock_guard lk(mu_);
      // A release may have cleared the lease meanwhile; it must stay cleared.
      if (lease_.Token == held.Token) lease_ = std::move(*renewed);
      continue;
    }
    if (base::Is(renewed.error(), checkpoint::ErrLeaseHeld)) {
      log_.Error("run lease lost to another process; aborting", {{"run_id", run_id}});
      cancel_run(checkpoint::ErrLeaseHeld);
      return;
    }
    // The lease lasts four periods: a later renewal may still keep it.
    log_.Error("lease renew failed", {{"err", renewed.error()}, {"run_id", run_id}});
  }
}

void Engine::releaseLease(const base::Context& ctx) {
  checkpoint::Lease held;
  {
    std::lock_guard lk(mu_);
    held = std::exchange(lease_, checkpoint::Lease{});
  }
  if (held.Token.empty()) return;
  auto release = base::WithTimeout(base::WithoutCancel(ctx), kReleaseTimeout, clock_);
  if (auto st = store_->ReleaseLease(release.ctx, held); !st) {
    log_.Warn("lease release failed", {{"err", st.error()}});
  }
  release.cancel();
}

}  // namespace ferrolt::migrate
