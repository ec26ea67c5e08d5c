// POST /network/relay/operation/ingest: an operation that a sync peer hands
// over, recorded with its network event in one transaction.
#include "meshd/chain/network_config.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/sync_log.h"
#include "platform/db/tx.h"
#include "platform/log/log.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// An operation from a proven sync peer is stored under that peer's id, and the answer depends on
// one flag, set only after the commit. The handler proves the peer, settles the operation's id,
// reads the network config, stores the operation through this function and then answers 202, or
// 503 when nothing was recorded. Proof, config and storage share one deadline of 1.5 seconds.
platform::Result<bool> persistHandedOver(frame::App& app, const platform::Context& ctx, const std::string& id,
                                         const std::string& origin, const Json& body, const Json& config) {
  auto* pool = app.hotPool();
  // Having no pool is reported as false and not as an error, so the handler answers 503 without a
  // warning in the log.
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // Declared after the connection and therefore destroyed before it, while the connection is still
  // held.
  auto tx = platform::db::Tx::begin(ctx, *conn);
  if (!tx) return platform::fail(std::move(tx.error()));
  auto persisted = persistRelayOperationTx(ctx, *tx, id, origin, body, config);
  if (!persisted) return platform::fail(std::move(persisted.error()));
  // The flag is returned only past this point; a failed commit must not be reported as persisted.
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
  return *persisted;
}

}  // namespace

void handleRelayOperationIngest(frame::App& app, platform::http::ResponseWriter& w,
                                const platform::http::Request& req, const Json& body, frame::Instant start) {
  const platform::Context ctx = platform::Context().with_timeout(1500ms);
  // The peer's id comes from the proof and not from the body, so a caller cannot name another
  // origin.
  const std::optional<std::string> origin = provenRelaySyncPeer(app, ctx, req);
  if (!origin) {
    return frame::writeJSON(w, 403,
                            Json::obj({{"ok", false},
                                       {"code", "RELAY_PEER_REQUIRED"},
                                       {"error", "relay peer proof required"},
                                       {"message", "relay peer proof required"},
                                       {"reason", "relay_peer_required"}}),
                            start);
  }
  std::string operationID = frame::firstPayloadString(body, {"operation_id", "intent_id", "ref_id"});
  // Without any of the three ids, one is derived from the body. If that fails too, the id stays
  // empty, nothing is stored and the answer is 503.
  if (operationID.empty()) operationID = frame::stablePayloadID("operation", body).value_or("");
  const Json config = chain::activeNetworkConfig(app, ctx);
  bool persisted = false;
  if (!operationID.empty()) {
    auto done = persistHandedOver(app, ctx, operationID, *origin, body, config);
    // The cause goes to the log only; the peer gets the general 503 below.
    if (!done) {
      platform::log::warn("relay operation ingest failed",
                          {{"operation_id", operationID}, {"error", done.error()}});
    } else {
      persisted = *done;
    }
  }
  std::string commitLevel = frame::firstPayloadString(body, {"commit_level"});
  // The default shows up in the answer only, as the body was already handed to storage unchanged.
  if (commitLevel.empty()) commitLevel = "instant";
  const Json& membership = member(config, "membership");
  Json out = Json::obj({{"schema", "orvek.relay.operation.ingest.v1"},
                        {"operation_id", operationID},
                        {"origin_peer_id", *origin},
                        {"foreign_allowed", true},
                        {"commit_level", commitLevel},
                        {"config_epoch", member(config, "config_epoch")},
                        {"membership", membership.is_object() ? membership : Json::object()},
                        {"persisted", persisted}});
  // 202 and not 200, because the operation is recorded but still pending.
  if (persisted) {
    out.set("ok", true);
    out.set("status", "accepted_pending");
    out.set("lifecycle", Json::arr({"received", "locally_validated", "accepted_pending"}));
    return frame::writeJSON(w, 202, out, start);
  }
  // Nothing was recorded: the caller must not take the operation as handed over.
  out.set("ok", false);
  out.set("status", "not_persisted");
  out.set("code", "RELAY_OPERATION_NOT_PERSISTED");
  out.set("error", "relay operation was not persisted");
  out.set("message", "relay operation was not persisted");
  out.set("reason", "operation_not_persisted");
  frame::writeJSON(w, 503, out, start);
}

}  // namespace meshd::replication
