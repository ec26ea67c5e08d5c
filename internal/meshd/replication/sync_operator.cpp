/*
 * Three handlers write an operator's decision into the sync tables and answer with a small JSON
 * document. Each reads its ids from the payload, refuses a bad one with 400, answers 503 when
 * there is no hot pool, writes, and reports the stored result with 200. An acknowledgement goes
 * through updateRelaySyncCheckpoint, while the conflict and checkpoint switches run their own
 * single SQL statement. For those two the new status is an argument from the caller, not a payload
 * field, and it is stored as given.
 */
#include "meshd/replication/sync_operator.h"

#include <optional>
#include <string>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/replication/sync_log.h"

namespace meshd::replication {

using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

// The first listed key that is present decides, even when its value is blank.
std::string firstPresentText(const Json& payload, std::initializer_list<std::string_view> keys) {
  // Presence ends the search: {"peer_id": "", "id": "n1"} gives "", so the caller refuses the
  // request instead of falling back to "n1".
  for (auto k : keys) {
    if (const Json* v = payload.find(k)) return std::string(frame::trimSpace(frame::valueToLegacyString(*v)));
  }
  return {};
}

// The limit counts bytes and no character is refused, unlike relaySyncSafeToken in the
// acknowledgement; the ids it admits reach SQL only as bound parameters.
bool boundedID(const std::string& s) {
  return !s.empty() && s.size() <= 128;
}

}  // namespace

void handleRelaySyncAck(frame::App& app, ResponseWriter& w, const Json& payload, const platform::Context& ctx,
                        frame::Instant start) {
  if (!app.hotPool())
    return writeRelaySyncError(w, 503, "RELAY_SYNC_DB_NOT_CONFIGURED", "Database is not configured.", start);
  std::string peer = firstPresentText(payload, {"peer_id", "id"});
  if (!relaySyncSafeToken(peer, 128))
    return writeRelaySyncError(w, 400, "RELAY_SYNC_PEER_ID_INVALID", "peer_id is required.", start);
  std::string event = firstPresentText(payload, {"event_id", "last_event_id", "cursor_event_id", "cursor"});
  if (!relaySyncSafeToken(event, 128))
    return writeRelaySyncError(w, 400, "RELAY_SYNC_EVENT_ID_INVALID", "event_id is required.", start);
  std::string status = firstPresentText(payload, {"status", "checkpoint_status"});
  // No status, or a blank one, means "ok". A present blank "status" also hides
  // "checkpoint_status": {"status": "", "checkpoint_status": "lagging"} is stored as "ok".
  if (status.empty()) status = "ok";
  if (status != "ok" && status != "idle" && status != "lagging")
    return writeRelaySyncError(w, 400, "RELAY_SYNC_STATUS_INVALID", "status must be ok, idle or lagging.",
                               start);
  if (auto st = updateRelaySyncCheckpoint(app, ctx, peer, event, event, status, "", 0, 0); !st)
    return writeRelaySyncDBError(w, st.error(), start);
  Json out = relaySyncReply("orvek.relay.sync.ack.v1");
  out.set("peer_id", peer);
  out.set("event_id", event);
  out.set("status", status);
  frame::writeJSON(w, 200, out, start);
}

void handleRelaySyncConflictStatus(frame::App& app, ResponseWriter& w, const Json& payload,
                                   const platform::Context& ctx, frame::Instant start,
                                   std::string_view status) {
  std::string id = firstPresentText(payload, {"conflict_id", "id"});
  if (!boundedID(id))
    return writeRelaySyncError(w, 400, "RELAY_SYNC_CONFLICT_ID_INVALID", "conflict_id is required.", start);
  auto* pool = app.hotPool();
  if (!pool)
    return writeRelaySyncError(w, 503, "RELAY_SYNC_DB_NOT_CONFIGURED", "Database is not configured.", start);
  auto conn = pool->acquire(ctx);
  if (!conn) return writeRelaySyncDBError(w, conn.error(), start);
  // Update and read-back are one statement, so the answer shows the row as this update left it.
  // "resolved" and "ignored" stamp resolved_at; "acknowledged" keeps what was there, so a conflict
  // resolved earlier keeps its old time.
  auto rows = conn->query(ctx,
                          "UPDATE relay_sync_conflicts SET status = $2, resolved_at = CASE WHEN $2 IN"
                          " ('resolved', 'ignored') THEN now() ELSE resolved_at END, updated_at = now()"
                          " WHERE conflict_id = $1 RETURNING event_id, entity_type, entity_id,"
                          " COALESCE(resolved_at::text, created_at::text)",
                          {id, status});
  if (!rows) return writeRelaySyncDBError(w, rows.error(), start);
  // No returned row means that no conflict has this id, and nothing was changed.
  if (rows->empty())
    return writeRelaySyncError(w, 404, "RELAY_SYNC_CONFLICT_NOT_FOUND", "Conflict was not found.", start);
  auto row = (*rows)[0];
  Json out = relaySyncReply("orvek.relay.sync.conflict.status.v1");
  out.set("conflict_id", id);
  out.set("event_id", std::string(row.text(0)));
  out.set("entity_type", std::string(row.text(1)));
  out.set("entity_id", std::string(row.text(2)));
  out.set("status", std::string(status));
  out.set("updated_at", std::string(row.text(3)));
  frame::writeJSON(w, 200, out, start);
}

void handleRelaySyncCheckpointStatus(frame::App& app, ResponseWriter& w, const Json& payload,
                                     const platform::Context& ctx, frame::Instant start,
                                     std::string_view status) {
  std::string peer = firstPresentText(payload, {"peer_id", "id"});
  if (!boundedID(peer))
    return writeRelaySyncError(w, 400, "RELAY_SYNC_PEER_ID_INVALID", "peer_id is required.", start);
  auto* pool = app.hotPool();
  if (!pool)
    return writeRelaySyncError(w, 503, "RELAY_SYNC_DB_NOT_CONFIGURED", "Database is not configured.", start);
  auto conn = pool->acquire(ctx);
  if (!conn) return writeRelaySyncDBError(w, conn.error(), start);
  // An upsert, so a peer without a checkpoint row gets one and there is no 404 here. On an
  // existing row only the status and updated_at change; its other columns, such as any stored
  // position, stay as they were.
  auto done =
      conn->exec(ctx,
                 "INSERT INTO relay_sync_checkpoints (peer_id, status, updated_at) VALUES ($1, $2, now())"
                 " ON CONFLICT (peer_id) DO UPDATE SET status = EXCLUDED.status, updated_at = now()",
                 {peer, status});
  if (!done) return writeRelaySyncDBError(w, done.error(), start);
  Json out = relaySyncReply("orvek.relay.sync.checkpoint.status.v1");
  out.set("peer_id", peer);
  out.set("status", std::string(status));
  frame::writeJSON(w, 200, out, start);
}

}  // namespace meshd::replication
