// The relay update routes: announcements, acknowledgements and install results
// that peers send (one row each, never merged), and this node's update status.
#include <string>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/observability/observability.h"
#include "meshd/rounds/peer_records.h"
#include "meshd/rounds/rounds.h"

namespace meshd::rounds {

// Ends in one of three ways: false without a database pool, an error when the connection or the
// insert fails, true once the row is in. The insert has no conflict clause, so an event sent twice
// gives two rows.
platform::Result<bool> persistRelayUpdateEvent(frame::App& app, const platform::Context& parent,
                                               std::string_view eventType, std::string_view peerID,
                                               const Json& payload) {
  platform::db::Pool* pool = app.hotPool();
  // A node without a pool is not an error: the handler still answers 202, with persisted false.
  if (!pool) return false;
  // One deadline covers both the wait for a connection and the insert.
  const auto ctx = parent.with_timeout(kRecordDeadline);
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("relay update event"));
  auto done = conn->exec(
      ctx,
      "INSERT INTO relay_update_events (event_type, peer_id, manifest_sha256, manifest_version,"
      " payload) VALUES ($1, $2, $3, $4, $5::jsonb)",
      {std::string(eventType), std::string(peerID), frame::payloadString(payload, "manifest_sha256"),
       frame::payloadString(payload, "manifest_version"), payloadJSONText(payload)});
  if (!done) return std::unexpected(std::move(done.error()).wrap("relay update event"));
  return true;
}

// The event type comes from the caller of this handler, not from the payload.
void handleRelayUpdateEvent(frame::App& app, platform::http::ResponseWriter& w,
                            const platform::http::Request& req, const Json& payload, Instant start,
                            std::string_view eventType) {
  auto peer = callingRelay(app, req);
  // The peer is settled before anything is written, so a request from an unknown peer leaves no
  // row.
  if (!peer.found) return writePeerRequired(w, start);
  // The context is a fresh one; persistRelayUpdateEvent puts the record deadline on it.
  auto persisted = persistRelayUpdateEvent(app, platform::Context(), eventType, peer.id, payload);
  if (!persisted) return writeRecordError(w, persisted.error(), start);
  frame::writeJSON(
      w, 202,
      Json::obj({{"ok", true}, {"event", eventType}, {"peer_id", peer.id}, {"persisted", *persisted}}),
      start);
}

void handleRelayUpdateStatus(frame::App& app, platform::http::ResponseWriter& w, Instant start) {
  // The snapshot gets at most 900 ms through its context.
  const auto ctx = platform::Context().with_timeout(std::chrono::milliseconds(900));
  frame::writeJSON(w, 200, observability::relayUpdateStatusSnapshot(app, ctx), start);
}

}  // namespace meshd::rounds
