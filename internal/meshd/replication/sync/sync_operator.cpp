/*
 * Handles the operator writes to sync checkpoints and conflicts, from JSON body to JSON reply. A
 * handler reads its fields with firstPresentText, validates them, and sends the database write
 * through coalescedWrite, which may let identical concurrent writes share one run. Checkpoint
 * writes first pass refuseForeignCheckpoint, which compares the named peer with the caller that
 * relaySyncOperatorCaller worked out. A failed check writes its own error response and ends the
 * handler, so one request gets one response. Logging and the success reply sit outside the shared
 * write and happen per request.
 */
#include "meshd/replication/sync/sync_operator.h"

#include <optional>
#include <string>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/drain.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync_log.h"
#include "platform/log/log.h"

namespace meshd::replication {

using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

// The first listed key that is present decides, even when its value is blank.
std::string firstPresentText(const Json& payload, std::initializer_list<std::string_view> keys) {
  // A present key ends the search: with "peer_id" blank and "id" set to "p1" the result is empty,
  // not "p1". Absent keys are passed over, and empty is also the result when none is present.
  for (auto k : keys) {
    if (const Json* v = payload.find(k)) return std::string(frame::trimSpace(frame::valueToLegacyString(*v)));
  }
  return {};
}

// Checks length only, in bytes: 1 and 128 pass, 0 and 129 fail. A missing field arrives here as an
// empty string and so fails too.
bool boundedID(const std::string& s) {
  return !s.empty() && s.size() <= 128;
}

// A peer moves only its own checkpoint; a local caller any.
bool refuseForeignCheckpoint(ResponseWriter& w, const relaySyncCaller& caller, const std::string& peer,
                             frame::Instant start) {
  // True means the 403 has already been written, so the handler must return at once without
  // writing again.
  if (caller.local() || caller.peerID == peer) return false;
  writeRelaySyncError(w, 403, "RELAY_SYNC_PEER_MISMATCH", "A peer may change only its own checkpoint.", start);
  return true;
}

template <class V, class F>
V coalescedWrite(frame::App& /*app*/, frame::SingleFlight<std::string, V>* group, const std::string& key, F&& write) {
  // With no group or with the switch off, the write runs directly, so handlers need no separate
  // path for a node without replication state.
  if (!group || !relaySyncMutationCoalesceEnabled()) return write();
  return group->run(key, std::function<V()>(std::forward<F>(write)));
}

// The NUL between parts keeps {"ab", "c"} and {"a", "bc"} apart. Requests with equal keys may
// receive one shared result, so a key must name everything that changes the write.
std::string groupKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (auto p : parts) {
    if (!key.empty()) key += '\0';
    key += p;
  }
  return key;
}

}  // namespace

bool relaySyncMutationCoalesceEnabled() {
  return frame::envBool("RELAY_SYNC_MUTATION_COALESCE_ENABLED", false);
}

std::optional<relaySyncCaller> relaySyncOperatorCaller(frame::App& app, const platform::Context& ctx,
                                                       const platform::http::Request& req) {
  // Peer proof is tried before the local check, so a local request that also proves a peer is held
  // to that peer's own checkpoint.
  if (auto peer = provenRelaySyncPeer(app, ctx, req)) return relaySyncCaller{*peer};
  // The default caller has an empty peerID, which local() reads as this host.
  if (frame::allowLocalRequest(req)) return relaySyncCaller{};
  return std::nullopt;
}

void handleRelaySyncAck(frame::App& app, ResponseWriter& w, const Json& payload, const platform::Context& ctx,
                        frame::Instant start, const relaySyncCaller& caller) {
  if (!app.hotPool())
    return writeRelaySyncError(w, 503, "RELAY_SYNC_DB_NOT_CONFIGURED", "Database is not configured.", start);
  std::string peer = firstPresentText(payload, {"peer_id", "id"});
  if (!relaySyncSafeToken(peer, 128))
    return writeRelaySyncError(w, 400, "RELAY_SYNC_PEER_ID_INVALID", "peer_id is required.", start);
  // The event may come under four names, and the first one present decides.
  std::string event = firstPresentText(payload, {"event_id", "last_event_id", "cursor_event_id", "cursor"});
  if (!relaySyncSafeToken(event, 128))
    return writeRelaySyncError(w, 400, "RELAY_SYNC_EVENT_ID_INVALID", "event_id is required.", start);
  std::string status = firstPresentText(payload, {"status", "checkpoint_status"});
  // A missing or blank status counts as "ok". "disabled" is refused below, so an acknowledgement
  // can't set it; that value belongs to the checkpoint status handler.
  if (status.empty()) status = "ok";
  if (status != "ok" && status != "idle" && status != "lagging")
    return writeRelaySyncError(w, 400, "RELAY_SYNC_STATUS_INVALID", "status must be ok, idle or lagging.",
                               start);
  // Runs on the trimmed, validated id, the same value that is written below, and before any
  // database work.
  if (refuseForeignCheckpoint(w, caller, peer, start)) return;
  auto* group = app.replication ? &app.replication->syncAckGroup : nullptr;
  // The status is part of the key, so "ok" and "lagging" for the same peer and event stay two
  // writes.
  platform::Status st = coalescedWrite(app, group, groupKey({"ack", peer, event, status}), [&]() -> platform::Status {
    return updateRelaySyncCheckpoint(app, ctx, peer, event, event, status, "", 0, 0);
  });
  if (!st) return writeRelaySyncDBError(w, st.error(), start);
  platform::log::info("relay sync checkpoint acknowledged",
                      {{"peer_id", peer}, {"event_id", event}, {"status", status}, {"by", caller.label()}});
  Json out = relaySyncReply("orvek.relay.sync.ack.v1");
  out.set("peer_id", peer);
  out.set("event_id", event);
  out.set("status", status);
  frame::writeJSON(w, 200, out, start);
}

// The status is the caller's choice and is not checked here; it goes into the key, the SQL and the
// reply as given.
void handleRelaySyncConflictStatus(frame::App& app, ResponseWriter& w, const Json& payload,
                                   const platform::Context& ctx, frame::Instant start, std::string_view status,
                                   const relaySyncCaller& caller) {
  std::string id = firstPresentText(payload, {"conflict_id", "id"});
  if (!boundedID(id))
    return writeRelaySyncError(w, 400, "RELAY_SYNC_CONFLICT_ID_INVALID", "conflict_id is required.", start);
  auto* pool = app.hotPool();
  if (!pool)
    return writeRelaySyncError(w, 503, "RELAY_SYNC_DB_NOT_CONFIGURED", "Database is not configured.", start);
  using Result = platform::Result<relaySyncConflictStatusResult>;
  auto* group = app.replication ? &app.replication->syncStatusWriteGroup : nullptr;
  // The "conflict" prefix is needed because the checkpoint status handler uses the same group, and
  // an equal id and status there must not share this result.
  Result done = coalescedWrite(app, group, groupKey({"conflict", status, id}), [&]() -> Result {
    auto conn = pool->acquire(ctx);
    if (!conn) return platform::fail(std::move(conn.error()));
    // "resolved" and "ignored" stamp resolved_at, again on each repeat, while "acknowledged"
    // leaves it as it was. RETURNING sees the updated row, so the fourth column is the fresh
    // resolved_at after "resolved", and created_at for an acknowledged conflict that never had
    // one.
    auto rows = conn->query(ctx,
                            "UPDATE relay_sync_conflicts SET status = $2, resolved_at = CASE WHEN $2 IN"
                            " ('resolved', 'ignored') THEN now() ELSE resolved_at END, updated_at = now()"
                            " WHERE conflict_id = $1 RETURNING event_id, entity_type, entity_id,"
                            " COALESCE(resolved_at::text, created_at::text)",
                            {id, status});
    if (!rows) return platform::fail(std::move(rows.error()));
    // An UPDATE that matches no row still succeeds in SQL, so the empty result is turned into
    // NotFound here and becomes the 404 below.
    if (rows->empty()) return platform::fail(platform::ErrorCode::NotFound, "conflict not found");
    auto row = (*rows)[0];
    // The texts are copied into strings because rows ends with this closure while the result
    // outlives it.
    return relaySyncConflictStatusResult{std::string(row.text(0)), std::string(row.text(1)),
                                         std::string(row.text(2)), std::string(row.text(3))};
  });
  if (!done) {
    if (done.error().is(platform::ErrorCode::NotFound))
      return writeRelaySyncError(w, 404, "RELAY_SYNC_CONFLICT_NOT_FOUND", "Conflict was not found.", start);
    return writeRelaySyncDBError(w, done.error(), start);
  }
  platform::log::info("relay sync conflict status changed",
                      {{"conflict_id", id}, {"status", std::string(status)}, {"by", caller.label()}});
  Json out = relaySyncReply("orvek.relay.sync.conflict.status.v1");
  out.set("conflict_id", id);
  out.set("event_id", done->eventID);
  out.set("entity_type", done->entityType);
  out.set("entity_id", done->entityID);
  out.set("status", std::string(status));
  out.set("updated_at", done->updatedAt);
  frame::writeJSON(w, 200, out, start);
}

void handleRelaySyncCheckpointStatus(frame::App& app, ResponseWriter& w, const Json& payload,
                                     const platform::Context& ctx, frame::Instant start, std::string_view status,
                                     const relaySyncCaller& caller) {
  std::string peer = firstPresentText(payload, {"peer_id", "id"});
  if (!boundedID(peer))
    return writeRelaySyncError(w, 400, "RELAY_SYNC_PEER_ID_INVALID", "peer_id is required.", start);
  auto* pool = app.hotPool();
  if (!pool)
    return writeRelaySyncError(w, 503, "RELAY_SYNC_DB_NOT_CONFIGURED", "Database is not configured.", start);
  if (refuseForeignCheckpoint(w, caller, peer, start)) return;
  using Result = platform::Result<relaySyncConflictStatusResult>;
  auto* group = app.replication ? &app.replication->syncStatusWriteGroup : nullptr;
  Result done = coalescedWrite(app, group, groupKey({"checkpoint", status, peer}), [&]() -> Result {
    auto conn = pool->acquire(ctx);
    if (!conn) return platform::fail(std::move(conn.error()));
    // The upsert creates a row for a peer that has no checkpoint yet, so this action has no
    // not-found case. On an existing row only status and updated_at change.
    auto st = conn->exec(ctx,
                         "INSERT INTO relay_sync_checkpoints (peer_id, status, updated_at) VALUES ($1, $2, now())"
                         " ON CONFLICT (peer_id) DO UPDATE SET status = EXCLUDED.status, updated_at = now()",
                         {peer, status});
    if (!st) return platform::fail(std::move(st.error()));
    // Only success matters here; the empty value keeps the result type that the shared group
    // requires.
    return relaySyncConflictStatusResult{};
  });
  if (!done) return writeRelaySyncDBError(w, done.error(), start);
  platform::log::info("relay sync checkpoint status changed",
                      {{"peer_id", peer}, {"status", std::string(status)}, {"by", caller.label()}});
  Json out = relaySyncReply("orvek.relay.sync.checkpoint.status.v1");
  out.set("peer_id", peer);
  out.set("status", std::string(status));
  frame::writeJSON(w, 200, out, start);
}

}  // namespace meshd::replication
