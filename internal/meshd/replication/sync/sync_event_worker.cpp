// The sync event worker: the start-up backfills, then every interval the
// maintenance phase and the pull of every sync peer, under the cluster lease.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <semaphore>
#include <thread>

#include "meshd/chain/sync.h"
#include "meshd/frame/background_wait.h"
#include "meshd/frame/durations.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/worker_leases.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/zk/sync_backfill.h"
#include "platform/log/log.h"

namespace meshd::replication {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kMaxPullConcurrency = 16;

frame::Duration atLeastOrDefault(const char* key, frame::Duration def, frame::Duration least) {
  auto d = frame::envDuration(key, def);
  return d < least ? def : d;
}

frame::Duration backfillTimeout() {
  return atLeastOrDefault("RELAY_SYNC_EVENT_BACKFILL_TIMEOUT", 45s, 5s);
}

void runBackfills(frame::App& app, const platform::Context& ctx) {
  chain::ensureSystemChainRelaySyncBackfill(app, ctx);
  if (ctx.done()) return;
  zk::ensureZKRelaySyncBackfill(app, ctx);
  if (ctx.done()) return;
  zk::ensureZKSubscriptionRelaySyncBackfill(app, ctx);
}

}  // namespace

frame::Duration relaySyncEventWorkerInterval() {
  const std::string raw = frame::getenvClean("RELAY_SYNC_EVENT_WORKER_INTERVAL");
  if (raw.empty()) return 30s;
  auto d = frame::parseDuration(raw);
  if (!d || *d < 1s) return 1s;
  return *d;
}
frame::Duration relaySyncEventWorkerTimeout() {
  return atLeastOrDefault("RELAY_SYNC_EVENT_WORKER_TIMEOUT", 30s, 1s);
}
frame::Duration relaySyncEventMaintenanceTimeout() {
  return atLeastOrDefault("RELAY_SYNC_EVENT_MAINTENANCE_TIMEOUT", 20s, 5s);
}
frame::Duration relaySyncEventMaintenanceInterval() {
  return frame::envDuration("RELAY_SYNC_EVENT_MAINTENANCE_INTERVAL", 30s);
}
int64_t relaySyncEventWorkerLimit() {
  return std::min<int64_t>(frame::envPositiveInt("RELAY_SYNC_EVENT_WORKER_LIMIT", 500), 500);
}
int64_t relaySyncEventWorkerMaxPages() {
  return frame::envPositiveInt("RELAY_SYNC_EVENT_WORKER_MAX_PAGES", 3);
}
int64_t relaySyncEventWorkerConcurrency() {
  return std::min<int64_t>(frame::envPositiveInt("RELAY_SYNC_EVENT_WORKER_CONCURRENCY", 4),
                           kMaxPullConcurrency);
}

void runRelaySyncEventMaintenance(frame::App& app, const platform::Context& ctx) {
  State* state = app.replication.get();
  if (!state) return;
  {
    std::lock_guard lock(state->events.syncMaintenanceMu);
    auto& last = state->events.syncLastMaintenance;
    const auto now = Clock::now();
    if (last && now - *last < relaySyncEventMaintenanceInterval()) return;
    last = now;  // a phase cut short still counts as run
  }
  runRelaySyncProjectionRepair(app, ctx);
  if (ctx.done()) return;
  if (state->zkBlockSignReconciliation) {
    state->zkBlockSignReconciliation(app, ctx);
    if (ctx.done()) return;
  }
  runBackfills(app, ctx);
}

bool runRelaySyncEventPull(frame::App& app, const platform::Context& ctx) {
  const std::string own = frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL());
  std::vector<relaySyncPeer> targets;
  for (auto& p : relaySyncPeersOf(app, ctx, nullptr)) {
    if (p.IsSelf || (!own.empty() && frame::normalizeRelayBaseURL(p.BaseURL) == own)) continue;
    targets.push_back(std::move(p));
  }
  if (targets.empty()) return false;
  const int64_t limit = relaySyncEventWorkerLimit();
  const int64_t pages = relaySyncEventWorkerMaxPages();
  std::counting_semaphore<kMaxPullConcurrency> slots(
      std::min<int64_t>(static_cast<int64_t>(targets.size()), relaySyncEventWorkerConcurrency()));
  std::atomic<bool> waiting{false};
  // Targets not started yet: while none waits for a slot, a pull whose peer
  // is still ahead goes on in its slot rather than end the cycle.
  std::atomic<size_t> unstarted{targets.size()};
  std::vector<std::jthread> pulls;
  for (const auto& peer : targets) {
    if (ctx.done()) break;
    bool slot = false;
    while (!(slot = slots.try_acquire_for(20ms)))
      if (ctx.done()) break;
    if (!slot) break;
    --unstarted;
    pulls.emplace_back([&app, &ctx, &slots, &waiting, &unstarted, peer, limit, pages] {
      relaySyncRemoteResult r;
      // The page one pull fetched ahead, for the pull after it.
      relaySyncPullAhead ahead;
      for (std::string from;;) {
        const auto began = Clock::now();
        r = pullRelaySyncPeer(app, ctx, limit, pages, peer, &ahead);
        if (!r.OK && !r.Error.empty())
          platform::log::warn("relay sync event pull failed", {{"peer", peer.BaseURL}, {"error", r.Error}});
        if (!relaySyncPullGoesOn(r, from) || unstarted > 0 || ctx.done()) break;
        // A page cut off by the deadline loses its work: the next pull waits
        // for the next cycle when the time left would not hold two pages.
        const int64_t used = std::max<int64_t>(1, (r.Pulled + limit - 1) / limit);
        const auto left = ctx.remaining();
        if (left && *left < 2 * (Clock::now() - began) / used) break;
        from = r.NextCursor;
      }
      // A pull of the same peer already under way (a route's, the
      // observation's) may end before the peer's head: looked at again soon,
      // not an interval later.
      if (r.HasMore || (!r.OK && r.Pulled > 0) || r.Checkpoint == "already_running") waiting = true;
      slots.release();
    });
  }
  pulls.clear();  // waits for every started pull
  return waiting;
}

bool relaySyncPullGoesOn(const relaySyncRemoteResult& r, std::string_view from) {
  return r.OK && r.HasMore && r.Pulled > 0 && !r.NextCursor.empty() && r.NextCursor != from;
}

bool runRelaySyncEventPhases(frame::App& app, const platform::Context& ctx,
                             frame::Duration maintenanceDeadline, frame::Duration pullDeadline) {
  runRelaySyncEventMaintenance(app, ctx.with_timeout(maintenanceDeadline));
  if (ctx.stop_requested()) return false;
  return runRelaySyncEventPull(app, ctx.with_timeout(pullDeadline));
}

bool runRelaySyncEventCycle(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool()) return false;
  const frame::Duration pull = relaySyncEventWorkerTimeout();
  const frame::Duration maintenance = relaySyncEventMaintenanceTimeout();
  const platform::Context check = ctx.with_timeout(pull);
  if (!frame::explorerTableExists(app, check, "relay_sync_events")) return false;
  if (!frame::tryRelayBackgroundWorkerLease(app, check, "relay_sync_event_worker", pull + maintenance + 2s))
    return false;
  return runRelaySyncEventPhases(app, ctx, maintenance, pull);
}

void requestRelaySyncEventPull(frame::App& app) {
  State* state = app.replication.get();
  if (!state) return;
  {
    std::lock_guard lock(state->events.syncPullWantedMu);
    state->events.syncPullWanted = true;
  }
  state->events.syncPullWantedCv.notify_all();
}

namespace {

// Sleeps for d or until a pull is asked for; false once the App stops.
bool waitForPull(frame::App& app, const std::stop_token& stop, frame::Duration d) {
  State* state = app.replication.get();
  if (!state) return frame::sleepUnlessStopped(stop, d);
  std::unique_lock lock(state->events.syncPullWantedMu);
  state->events.syncPullWantedCv.wait_for(lock, stop, d, [state] { return state->events.syncPullWanted; });
  state->events.syncPullWanted = false;
  return !stop.stop_requested();
}

}  // namespace

void startRelaySyncEventWorker(frame::App& app) {
  if (!app.hotPool()) return;
  app.startWorker("relay sync events", [&app](std::stop_token stop) {
    const platform::Context bg(stop);
    runBackfills(app, bg.with_timeout(backfillTimeout()));
    // A relay that starts behind takes its peers' backlog now, not an
    // interval later.
    bool waiting = !stop.stop_requested() && runRelaySyncEventCycle(app, bg);
    while (waitForPull(app, stop,
                       waiting ? std::min(kRelaySyncEventWorkerRecheck, relaySyncEventWorkerInterval())
                               : relaySyncEventWorkerInterval()))
      waiting = runRelaySyncEventCycle(app, bg);
  });
}

}  // namespace meshd::replication
