// The area's App state, who may call the peer-only sync routes, and the reply
// style of every sync route.
#include "meshd/frame/answers.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/sync_log.h"
#include "meshd/traffic/peer_proof.h"

namespace meshd::replication {

using platform::json::Json;

// Builds the replication area's State and gives its sync routes what they share: the peer list,
// the identity of a calling peer, and the shape of success and error replies. newState installs
// requestRelaySyncWakeup as a callback on the events channel and pairs the State with the deleter
// that frees it. The list from relaySyncPeersOf decides who counts as a peer when signatures are
// off. Database errors pass through writeRelaySyncDBError, which picks a status and code and
// leaves the body to writeRelaySyncError.
frame::AreaState<State> newState() {
  auto* s = new State();
  s->events.requestWakeup = requestRelaySyncWakeup;
  return frame::AreaState<State>(s, [](State* p) { delete p; });
}

// The request may be null, as when broadcastRelaySyncWakeup asks outside a route. Without a
// replication state the self wallet ID stays at its default.
std::vector<relaySyncPeer> relaySyncPeersOf(frame::App& app, const platform::Context& ctx,
                                            const platform::http::Request* req) {
  relaySyncSelfWalletID self;
  if (app.replication) self = app.replication->selfWalletID;
  return relaySyncPeers(app, ctx, req, self);
}

std::optional<std::string> provenRelaySyncPeer(frame::App& app, const platform::Context& ctx,
                                               const platform::http::Request& req) {
  constexpr std::string_view kUnsigned = "unsigned-peer";
  if (frame::relayPeerSignaturesEnforced()) {
    // With enforcement on, the proof alone decides: the peer must be found with Active standing,
    // and the peer list is not consulted.
    frame::RelayPeer peer = traffic::relayPeerIDWithProof(app, req, traffic::PeerStanding::Active);
    std::string id(frame::trimSpace(peer.id));
    // The placeholder ID is refused like an empty one, so an unsigned caller cannot pass as a peer
    // of that name.
    if (!peer.found || id.empty() || id == kUnsigned) return std::nullopt;
    return id;
  }
  // Signatures off (development): the claim counts only for a peer of the list.
  frame::RelayPeer claimed = frame::relayPeerID(req);
  std::string id(frame::trimSpace(claimed.id));
  if (!claimed.found || id.empty() || id == kUnsigned) return std::nullopt;
  for (const auto& p : relaySyncPeersOf(app, ctx, &req)) {
    if (!p.IsSelf && p.PeerID == id) return id;
  }
  return std::nullopt;
}

Json relaySyncReply(std::string_view schema) {
  return Json::obj({{"ok", true},
                    {"schema", std::string(schema)},
                    {"runtime", "meshd"},
                    {"apply_enabled", true},
                    {"event_sync", true},
                    {"raw_sql_public", false}});
}

void writeRelaySyncError(platform::http::ResponseWriter& w, int status, std::string_view code,
                         std::string_view message, frame::Instant start) {
  frame::writeJSON(
      w, status,
      Json::obj({{"ok", false},
                 {"legacy_php_fallback", false},
                 {"apply_enabled", true},
                 {"event_sync", true},
                 {"raw_sql_public", false},
                 {"error", Json::obj({{"code", std::string(code)}, {"message", std::string(message)}})}}),
      start);
}

void writeRelaySyncDBError(platform::http::ResponseWriter& w, const platform::Error& err,
                           frame::Instant start) {
  bool timeout = false;
  // The whole cause chain is walked because wrapping may bury the database's state. A timeout is
  // only remembered, so a schema mismatch deeper in the chain still wins.
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    const std::string& state = e->sqlstate();
    // PostgreSQL's codes for an undefined table, column and function.
    if (state == "42P01" || state == "42703" || state == "42883") {
      return writeRelaySyncError(w, 503, "RELAY_SYNC_SCHEMA_MISMATCH",
                                 "Relay sync schema must be migrated before accepting mutations.", start);
    }
    // 57014: a statement that our own deadline cancelled.
    if (state == "57014" || e->is(platform::ErrorCode::Timeout) || e->is(platform::ErrorCode::Canceled))
      timeout = true;
  }
  if (timeout)
    return writeRelaySyncError(w, 503, "RELAY_SYNC_TIMEOUT", "Relay sync mutation timed out.", start);
  writeRelaySyncError(w, 500, "RELAY_SYNC_INTERNAL", "Internal relay sync error.", start);
}

}  // namespace meshd::replication
