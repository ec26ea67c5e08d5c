#include "meshd/settlement/outbox_worker.h"

#include <algorithm>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/settlement/settlement.h"
#include "platform/log/log.h"

namespace meshd::settlement {

using namespace std::chrono_literals;
using platform::json::Json;

namespace {

// The ids are taken with skip-locked row locks, so concurrent workers split the
// pending rows instead of queueing behind each other; the claim time keeps a row
// away from other workers after this statement has committed.
constexpr std::string_view kClaimSQL =
    "WITH claimed AS ("
    " UPDATE relay_outbox SET locked_until = now() + interval '10 seconds', attempts = attempts + 1"
    " WHERE id IN (SELECT id FROM relay_outbox WHERE stream = 'settlement' AND processed_at IS NULL"
    " AND (locked_until IS NULL OR locked_until < now()) ORDER BY id LIMIT $1 FOR UPDATE SKIP LOCKED)"
    " RETURNING id, payload_json::text AS payload_text"
    ") SELECT id, payload_text FROM claimed ORDER BY id";

using frame::member;

}  // namespace

bool relayOutboxWorkerEnabled() {
  return frame::getenvClean("RELAY_OUTBOX_WORKER_ENABLED") != "0";
}

frame::Duration relayOutboxWorkerInterval() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_OUTBOX_WORKER_INTERVAL", 100ms), 25ms);
}

frame::Duration relayOutboxWorkerTimeout() {
  // Held below the claim time: a longer cycle could still be handing a row over
  // when another worker may already claim it again.
  return std::clamp<frame::Duration>(frame::envDuration("RELAY_OUTBOX_WORKER_TIMEOUT", 2s), 250ms, 8s);
}

int64_t relayOutboxWorkerLimit() {
  return std::clamp<int64_t>(frame::envInt("RELAY_OUTBOX_WORKER_LIMIT", 100), 1, 1000);
}

bool relayOutboxWorkerWanted(frame::App& app) {
  return app.hotPool() && relayOutboxWorkerEnabled();
}

void startRelayOutboxWorker(frame::App& app) {
  if (!relayOutboxWorkerWanted(app)) return;
  app.startWorker("relay outbox", [&app](std::stop_token stop) {
    const platform::Context bg(stop);
    while (frame::sleepUnlessStopped(stop, relayOutboxWorkerInterval())) runRelayOutboxCycle(app, bg);
  });
}

relayOutboxCycleResult runRelayOutboxCycle(frame::App& app, const platform::Context& ctx) {
  relayOutboxCycleResult result;
  const platform::Context cycle = ctx.with_timeout(relayOutboxWorkerTimeout());
  if (!app.hotPool() || !frame::explorerTableExists(app, cycle, "relay_outbox")) return result;
  auto* pool = app.bgPoolOrHot();

  // The claimed rows are read in full and the connection goes back before any
  // hand-over, which takes connections of its own.
  platform::db::Rows rows;
  {
    auto conn = pool->acquire(cycle);
    if (!conn) return result;
    auto claimed = conn->query(cycle, kClaimSQL, {relayOutboxWorkerLimit()});
    if (!claimed) return result;
    rows = std::move(*claimed);
  }
  result.claimed = rows.size();
  for (auto row : rows) {
    auto id = row.get<int64_t>(0);
    auto text = row.get<std::string>(1);
    if (!id || !text) continue;  // its claim runs out and a later cycle takes it again
    if (auto st = processRelayOutboxRow(app, cycle, *id, *text); !st) {
      ++result.failed;
      platform::log::warn("relay outbox event failed", {{"id", *id}, {"error", st.error()}});
    }
  }
  return result;
}

platform::Status processRelayOutboxRow(frame::App& app, const platform::Context& ctx, int64_t id,
                                       std::string_view payloadText) {
  // Numbers keep their exact text, so the event hashes of a row equal those of
  // a direct write of the same event. The row is parsed once and its payload
  // taken out of it, not copied.
  Json row = frame::decodeStringMap(payloadText);
  Json payload = Json::object();
  auto& members = row.as_object();
  if (auto it = members.find("payload"); it != members.end() && it->second.is_object())
    payload = std::move(it->second);
  const std::string eventType = frame::relayString(member(row, "event_type"));
  const std::string batchID = frame::relayString(member(row, "batch_id"));
  std::string state = frame::relayString(member(row, "state"));
  if (state.empty()) state = "applied";

  auto* pool = app.bgPoolOrHot();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  // A written event has marked its row in the same statement.
  if (persistOutboxSettlementEventOnPool(app, ctx, pool, id, eventType, batchID, payload, state)) return {};

  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto released = conn->exec(ctx,
                             "UPDATE relay_outbox SET locked_until = NULL,"
                             " last_error = 'settlement_event_persist_failed' WHERE id = $1",
                             {id});
  if (!released) return platform::fail(std::move(released.error()));
  return {};
}

}  // namespace meshd::settlement
