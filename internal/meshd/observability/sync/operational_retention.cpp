/*
 * Prunes old operational rows in bounded batches from a background worker. The worker sleeps one
 * interval and then runs a cycle; the cycle takes the cluster lease and does its work under a
 * single 12 s context. Event compaction and the pruning of relay_event_log wait until the
 * replication side reports readiness, while the fixed-age tables and the challenge rows are pruned
 * either way. A failed step is logged and the cycle goes on, so what it left behind is picked up
 * by a later cycle.
 */
#include "meshd/observability/sync/operational_retention.h"

#include <algorithm>
#include <array>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/worker_leases.h"
#include "meshd/replication/sync_compaction.h"
#include "meshd/services/routes/challenges.h"
#include "platform/log/log.h"

namespace meshd::observability {

using namespace std::chrono_literals;

namespace {

// One allowed table with its complete statement. A table or column name cannot be a bind
// parameter, so the caller's string is only compared with name and never becomes part of the SQL.
struct retainedTable {
  std::string_view name;
  std::string_view sql;  // $1 the cut-off, $2 the limit
};

// Each fixed table with its own time column; the names never come from outside.
constexpr retainedTable kRetainedTables[] = {
    {"relay_event_log",
     "DELETE FROM relay_event_log WHERE ctid IN (SELECT ctid FROM relay_event_log WHERE received_at <"
     " $1::timestamptz ORDER BY received_at LIMIT $2)"},
    {"relay_anti_entropy_runs",
     "DELETE FROM relay_anti_entropy_runs WHERE ctid IN (SELECT ctid FROM relay_anti_entropy_runs WHERE"
     " started_at < $1::timestamptz ORDER BY started_at LIMIT $2)"},
    {"query_log",
     "DELETE FROM query_log WHERE ctid IN (SELECT ctid FROM query_log WHERE occurred_at < $1::timestamptz"
     " ORDER BY occurred_at LIMIT $2)"},
    {"relay_outbox",
     "DELETE FROM relay_outbox WHERE ctid IN (SELECT ctid FROM relay_outbox WHERE processed_at IS NOT NULL AND"
     " processed_at < $1::timestamptz ORDER BY processed_at LIMIT $2)"},
    {"relay_outbound_queue",
     "DELETE FROM relay_outbound_queue WHERE ctid IN (SELECT ctid FROM relay_outbound_queue WHERE updated_at <"
     " $1::timestamptz ORDER BY updated_at LIMIT $2)"},
    // Reconcile records are kept a week like the other run records.
    {"relay_reconcile_runs",
     "DELETE FROM relay_reconcile_runs WHERE ctid IN (SELECT ctid FROM relay_reconcile_runs WHERE updated_at <"
     " $1::timestamptz ORDER BY updated_at LIMIT $2)"},
};

frame::UtcTime retentionNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Clamps from below: with a floor of 10 s, a configured 2 s gives 10 s and a configured 5 min
// stays.
std::chrono::nanoseconds retentionAtLeast(std::string_view key, std::chrono::nanoseconds def, std::chrono::nanoseconds floor) {
  return std::max(frame::envDuration(std::string(key), def), floor);
}

// Clamps from above: 20000 under a ceiling of 5000 gives 5000, and 300 stays 300. Both callers
// pass 5000 as default and ceiling, so their settings can only lower the batch.
int64_t retentionAtMost(std::string_view key, int64_t def, int64_t ceiling) {
  return std::min(frame::envPositiveInt(std::string(key), def), ceiling);
}

}  // namespace

std::chrono::nanoseconds relayOperationalRetentionInterval() {
  return retentionAtLeast("RELAY_OPERATIONAL_RETENTION_INTERVAL", 60s, 10s);
}
int64_t relayOperationalRetentionBatch() {
  return retentionAtMost("RELAY_OPERATIONAL_RETENTION_BATCH", 5000, 5000);
}
std::chrono::nanoseconds relaySyncCompactionFreshness() {
  return retentionAtLeast("RELAY_SYNC_COMPACTION_FRESHNESS", 30min, 5min);
}
std::chrono::nanoseconds relaySyncEventRetention() {
  return retentionAtLeast("RELAY_SYNC_EVENT_RETENTION", 24h, 1h);
}
int64_t relaySyncCompactionBatch() {
  return retentionAtMost("RELAY_SYNC_COMPACTION_BATCH", 5000, 5000);
}
std::chrono::nanoseconds relayEventLogRetention() {
  return retentionAtLeast("RELAY_EVENT_LOG_RETENTION", 24h, 1h);
}

// The ctid subselect carries the LIMIT because a PostgreSQL DELETE has none of its own. A result
// of 0 can mean that nothing was old enough or that the table was skipped; an error comes from the
// connection or the statement.
platform::Result<int64_t> deleteRelayOperationalBatch(frame::App& app, const platform::Context& ctx,
                                                      std::string_view table, frame::UtcTime cutoff, int64_t limit) {
  if (limit < 1) return int64_t{0};
  const retainedTable* known = nullptr;
  for (const auto& t : kRetainedTables)
    if (t.name == table) known = &t;
  if (!known || !frame::explorerTableExists(app, ctx, known->name)) return int64_t{0};
  auto* pool = app.bgPoolOrHot();
  if (!pool) return int64_t{0};
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  return conn->exec(ctx, known->sql, {frame::rfc3339NanoUTC(cutoff), limit});
}

void runRelayOperationalRetentionCycle(frame::App& app, const platform::Context& parent) {
  // One deadline for the whole cycle, lease request included. It is far shorter than the 70 s
  // asked for the lease.
  const platform::Context ctx = parent.with_timeout(12s);
  if (!frame::tryRelayBackgroundWorkerLease(app, ctx, "relay_operational_retention", 70s)) return;
  const int64_t batch = relayOperationalRetentionBatch();
  // Reads the clock afresh for each table and swallows the error after logging it, so one failing
  // table does not keep the next from being pruned.
  auto prune = [&](std::string_view table, std::chrono::nanoseconds age) {
    auto n = deleteRelayOperationalBatch(app, ctx, table, retentionNow() - age, batch);
    if (!n)
      platform::log::warn("relay operational retention failed",
                          {{"table", std::string(table)}, {"error", n.error().message()}});
  };
  // Readiness and compaction measure from this one reading: at the defaults, 30 min back for
  // freshness and 24 h back for the events to compact.
  const auto now = retentionNow();
  auto ready = replication::relaySyncCompactionReady(app, ctx, now - relaySyncCompactionFreshness());
  if (ready.error) {
    platform::log::warn("relay sync compaction readiness failed", {{"error", ready.error->message()}});
  } else if (ready.readiness.ready) {
    if (auto n = replication::compactRelaySyncEventsBatch(app, ctx, now - relaySyncEventRetention(),
                                                          relaySyncCompactionBatch());
        !n)
      platform::log::warn("relay sync compaction failed", {{"error", n.error().message()}});
    // Runs even when the compaction above failed, but not while the relays are unready: until then
    // the event log keeps rows beyond its configured age.
    prune("relay_event_log", relayEventLogRetention());
  } else {
    platform::log::debug("relay sync compaction paused", {{"reason", ready.readiness.reason}});
  }
  // These ages are fixed here and have no setting; 24h * 30 is 720 h. A name must equal an entry
  // of kRetainedTables, otherwise prune deletes nothing and logs nothing.
  constexpr std::array<std::pair<std::string_view, std::chrono::hours>, 5> kFixedAge = {{
      {"relay_anti_entropy_runs", 24h * 7},
      {"query_log", 24h * 30},
      {"relay_outbox", 24h * 7},
      {"relay_outbound_queue", 24h * 7},
      {"relay_reconcile_runs", 24h * 7},
  }};
  for (const auto& [table, age] : kFixedAge) {
    // Once the deadline has passed or the worker is stopping, the remaining tables wait for a
    // later cycle instead of failing one by one.
    if (ctx.done()) return;
    prune(table, age);
  }
  if (ctx.done()) return;
  // Every call of the unsigned challenge route stores a row.
  const auto challengeCutoff = std::chrono::system_clock::now() - services::serviceRegistryChallengeRetention();
  if (auto n = services::pruneServiceRegistryChallenges(app, ctx, challengeCutoff, batch); !n)
    platform::log::warn("relay operational retention failed",
                        {{"table", "service_registry_health_checks"}, {"error", n.error().message()}});
}

void startRelayOperationalRetentionWorker(frame::App& app) {
  // The switch is read once, at start, whereas the interval, ages and batch sizes are read again
  // as the worker runs.
  if (!app.hotPool() || frame::getenvClean("RELAY_OPERATIONAL_RETENTION_ENABLED") == "0") return;
  // The task holds app by reference, so app must outlive the worker.
  app.startWorker("relay operational retention", [&app](std::stop_token stop) {
    const platform::Context bg(stop);
    while (frame::sleepUnlessStopped(stop, relayOperationalRetentionInterval())) runRelayOperationalRetentionCycle(app, bg);
  });
}

}  // namespace meshd::observability
