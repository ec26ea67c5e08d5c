/*
 * Verifies registry agents again in the background. A worker thread runs one cycle at start and
 * then on a steady tick; a cycle asks the database for a short list of due agents and verifies
 * them one after another. Each success flushes the resolve cache, while a failure is logged and
 * the next agent is tried. The settings come from the environment, with floors on the durations
 * and a ceiling on the batch size.
 */
#include "meshd/services/routes/verifier_worker.h"

#include <algorithm>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/services/routes/agent_verify.h"
#include "meshd/services/routes/challenges.h"
#include "meshd/services/resolve_cache.h"
#include "platform/log/log.h"

namespace meshd::services {

namespace {
namespace log = platform::log;
using namespace std::chrono_literals;

}  // namespace

// The 5 s floor also keeps the interval above zero, which the catch-up loop in the worker needs in
// order to end.
frame::Duration serviceRegistryVerifierInterval() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_SERVICE_REGISTRY_VERIFIER_INTERVAL", 30s), 5s);
}
frame::Duration serviceRegistryVerifierTimeout() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_SERVICE_REGISTRY_VERIFIER_TIMEOUT", 45s), 10s);
}
// With the defaults, three agents at 18 s each could take 54 s, more than the 45 s cycle, so a
// slow batch can be cut short.
frame::Duration serviceRegistryVerifierAgentTimeout() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_SERVICE_REGISTRY_VERIFIER_AGENT_TIMEOUT", 18s),
                                   5s);
}
frame::Duration serviceRegistryVerifierRecheckInterval() {
  return std::max<frame::Duration>(
      frame::envDuration("RELAY_SERVICE_REGISTRY_VERIFIER_RECHECK_INTERVAL", 300s), 60s);
}
int64_t serviceRegistryVerifierLimit() {
  return std::min<int64_t>(frame::envPositiveInt("RELAY_SERVICE_REGISTRY_VERIFIER_LIMIT", 3), 25);
}

platform::Result<std::vector<std::string>> serviceRegistryVerifierAgentIDs(frame::App& app,
                                                                           const platform::Context& ctx) {
  auto* pool = app.hotPool();
  // Without a pool there is nothing to scan, which is an empty list and not an error.
  if (!pool) return std::vector<std::string>{};
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto due =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             serviceRegistryVerifierRecheckInterval());
  // An agent is due if it was never seen, was last seen before the cutoff, or was updated since.
  // With 300 s, one seen two minutes ago waits unless its row changed afterwards. Pending agents
  // come first, then offline, then degraded; within each, official ones and recent updates lead.
  auto rows = conn->query(
      ctx,
      "SELECT a.agent_id FROM service_registry_agents a JOIN service_registry_services s ON s.service_uid = "
      "a.service_uid"
      " WHERE s.status = 'active' AND a.approval_status = 'approved' AND a.status IN ('pending', 'offline', "
      "'degraded')"
      " AND (a.last_seen IS NULL OR a.last_seen < $1::timestamptz OR a.last_seen < a.updated_at)"
      " ORDER BY CASE a.status WHEN 'pending' THEN 0 WHEN 'offline' THEN 1 ELSE 2 END, a.official DESC,"
      " a.updated_at DESC LIMIT $2",
      {frame::rfc3339NanoUTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(due)),
       serviceRegistryVerifierLimit()});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  for (auto r : *rows) {
    std::string id(frame::trimSpace(r.text(0)));
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

void runServiceRegistryVerifierCycle(frame::App& app, const platform::Context& task) {
  // This one deadline covers the table checks, the scan and the whole batch.
  const platform::Context ctx = task.with_timeout(serviceRegistryVerifierTimeout());
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "service_registry_services") ||
      !frame::explorerTableExists(app, ctx, "service_registry_agents"))
    return;
  auto ids = serviceRegistryVerifierAgentIDs(app, ctx);
  if (!ids) {
    log::warn("service registry verifier scan failed", {{"error", ids.error()}});
    return;
  }
  for (const auto& id : *ids) {
    // Stops between agents once the cycle's time is up or the worker is told to stop; those left
    // over stay due.
    if (ctx.done()) break;
    const platform::Context agentCtx = ctx.with_timeout(serviceRegistryVerifierAgentTimeout());
    auto done = serviceRegistryVerifyAgent(app, agentCtx, id);
    if (!done) {
      log::warn("service registry verifier failed", {{"agent_id", id}, {"error", done.error().Message}});
    } else {
      invalidateServiceRegistryResolveCache(app);
    }
  }
}

void startServiceRegistryVerifierWorker(frame::App& app) {
  // Just the value "0" turns the worker off; unset or other text leaves it on.
  if (!app.hotPool() || frame::getenvClean("RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED") == "0") return;
  const frame::Duration interval = serviceRegistryVerifierInterval();
  // app is captured by reference and must outlive the worker. The interval is read once here,
  // while the other settings are read again in each cycle.
  app.startWorker("service registry verifier", [&app, interval](std::stop_token stop) {
    const platform::Context bg(stop);
    using Clock = std::chrono::steady_clock;
    // Set before the first cycle, so that cycle's running time counts towards the interval.
    auto nextTick = Clock::now() + interval;
    runServiceRegistryVerifierCycle(app, bg);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      // With 30 s, a first cycle ending at 12 s sleeps 18 s and runs again at 30. One ending at 70
      // s moves the tick from 30 to 90, runs once at once, and does not make up the missed ticks.
      if (nextTick > now) {
        if (!frame::sleepUnlessStopped(stop, nextTick - now)) return;
        nextTick += interval;
      } else {
        while (nextTick <= now) nextTick += interval;
      }
      runServiceRegistryVerifierCycle(app, bg);
    }
  });
}

}  // namespace meshd::services
