// The daily billing task: one cycle at start, then one per run interval, each
// with the configuration in force and the days that are due.
#include <algorithm>
#include <chrono>
#include <memory>

#include "meshd/frame/background_wait.h"
#include "meshd/zk/routes/billing_service.h"
#include "meshd/zk/routes/coupon_topup_sync.h"
#include "meshd/zk/routes/routes.h"
#include "meshd/zk/storage_lease_settings.h"
#include "platform/log/log.h"

namespace meshd::zk {

namespace {

namespace chr = std::chrono;
namespace log = platform::log;

// Lower bound for a cycle's time: a run interval of 10 seconds still gives the cycle 30, while an
// interval of one hour gives it the full hour.
constexpr auto kMinCycleDeadline = chr::seconds(30);

// Reads the settings anew and builds a fresh service each time, so changed settings apply from the
// next cycle; only the repository is carried over. Failures are logged and not passed on, which
// keeps the worker loop going.
void runZKDailyBillingCycle(frame::App& app, const std::shared_ptr<SQLZKBillingRepository>& repo,
                            const platform::Context& bg) {
  const auto deadline = std::max<frame::Duration>(app.cfg.ZKBilling.RunInterval, kMinCycleDeadline);
  const platform::Context ctx = bg.with_timeout(deadline);
  auto cfg = zkBillingConfigFromSystemSettings(app, ctx);
  if (!cfg) {
    log::warn("zk daily billing settings unavailable", {{"error", cfg.error()}});
    return;
  }
  ZKBillingService service = NewZKBillingService(repo, repo->peerID(), *cfg);
  service.setTopUpSync(zkBillingTopUpSync(app));
  ZKBillingRunResult run = service.RunDueBilling(ctx);
  // Also taken when only some coupons failed; the days that did complete are then not logged one
  // by one.
  if (run.Error) {
    log::warn("zk daily billing failed", {{"error", *run.Error}});
    return;
  }
  for (const auto& day : run.Days) {
    log::info("zk daily billing completed", {{"day", day.BillingDay},
                                             {"dry_run", day.DryRun},
                                             {"charged_events", day.ChargedEvents},
                                             {"pending_events", day.PendingEvents}});
  }
}

}  // namespace

void startZKDailyBillingWorker(frame::App& app) {
  if (!app.cfg.ZKBilling.Enabled) return;
  platform::db::Pool* pool = app.bgPoolOrHot();
  if (!pool) return;
  auto repo = std::make_shared<SQLZKBillingRepository>(pool, zkBillingPeerID());
  const frame::Duration interval = app.cfg.ZKBilling.RunInterval;
  // The app is captured by reference and must outlive the worker; the repository is shared and
  // lives as long as the closure.
  app.startWorker("zk daily billing", [&app, repo, interval](std::stop_token stop) {
    const platform::Context bg(stop);
    using Clock = chr::steady_clock;
    // Set before the first cycle, so ticks count from the start and not from a cycle's end. With a
    // 60-second interval and a first cycle of 20 seconds, the wait is 40 seconds.
    auto nextTick = Clock::now() + interval;
    runZKDailyBillingCycle(app, repo, bg);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      // If a cycle begun at 0 ends at 150 with a 60-second interval, nextTick moves from 60 to
      // 180, one cycle runs at once and the following one is due at 180. The interval must be
      // above zero, or the catch-up loop would not end.
      if (nextTick > now) {
        if (!frame::sleepUnlessStopped(stop, nextTick - now)) return;
        nextTick += interval;
      } else {
        // The cycle outlasted the interval: one tick waited for it, the ones
        // after it are dropped.
        while (nextTick <= now) nextTick += interval;
      }
      runZKDailyBillingCycle(app, repo, bg);
    }
  });
}

}  // namespace meshd::zk
