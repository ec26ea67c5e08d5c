/*
 * Answers a node's signed request to change its own status. The handler passes the request through
 * a fixed row of gates: forwarding and mutation mode, required fields, the node's record, the time
 * window, the signature, and the last accepted time. A report that clears them reaches
 * transitionNetworkNodeStatus, with a drain proof added when the target is offline. The order
 * matters: the signature is checked against the stored node, and the time is recorded after the
 * signature holds.
 */
#include "meshd/registry/lifecycle/node_status.h"

#include <chrono>
#include <limits>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/governance/proposals.h"
#include "meshd/registry/lifecycle/forward.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/registry/lifecycle/node_lifecycle.h"
#include "meshd/registry/records.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;
using Json = platform::json::Json;

namespace {

// Long enough for a drain proof (which keeps its probes to a shorter budget)
// and the writes around it.
constexpr auto kNodeStatusRequestLimit = std::chrono::seconds(30);
// Stands for a reported_at that is missing or cannot be read as an integer; the window check
// refuses it like a time out of range.
constexpr int64_t kUnreadable = std::numeric_limits<int64_t>::min();

using frame::unixNow;

}  // namespace

Result<bool> acceptNodeStatusReportTime(frame::App& app, const platform::Context& ctx,
                                        std::string_view nodeID, int64_t reportedAt) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(ErrorCode::Unavailable, std::string(kErrNetworkRegistryUnavailable));
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // Compare and write are one statement, so two copies of a report arriving together cannot both
  // win. A row comes back for a first report or a newer time, none otherwise: with 1000 stored,
  // 999 and 1000 return nothing and 1001 returns the node.
  auto rows =
      conn->query(ctx,
                  "INSERT INTO network_node_status_reports (node_id, reported_at) VALUES ($1, $2)"
                  " ON CONFLICT (node_id) DO UPDATE SET reported_at = EXCLUDED.reported_at,"
                  " accepted_at = now() WHERE network_node_status_reports.reported_at < EXCLUDED.reported_at"
                  " RETURNING node_id",
                  {std::string(nodeID), reportedAt});
  if (!rows) return platform::fail(rows.error().wrap("record node status report time"));
  return !rows->empty();
}

void handleNetworkNodeStatus(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                             const Json& body, frame::Instant start) {
  if (forwardRegistryMutationIfRequired(app, w, req, body, start)) return;
  const std::string mode = registryMutationMode();
  if (mode == kRegistryModeDisabled) {
    writeRegistryError(w, 403, "REGISTRY_MUTATIONS_DISABLED", "registry mutations are disabled", start);
    return;
  }
  auto store = networkRegistryStore(app);
  if (!store) {
    writeRegistryError(w, 503, "REGISTRY_STORE_UNAVAILABLE", "network registry store unavailable", start);
    return;
  }
  const std::string nodeID = governance::governanceText(body, "node_id");
  const std::string status = frame::asciiLower(governance::governanceText(body, "status"));
  const std::string reason = governance::governanceText(body, "reason");
  if (nodeID.empty() || status.empty() || reason.empty()) {
    writeRegistryError(w, 400, "REGISTRY_INVALID_REQUEST", "node_id, status and reason are required", start);
    return;
  }
  if (status == "active") {
    writeRegistryError(w, 409, "REGISTRY_READINESS_REQUIRED",
                       "syncing nodes become active only after a verified ready heartbeat", start);
    return;
  }
  auto ctx = platform::Context().with_timeout(kNodeStatusRequestLimit);
  auto node = store->GetNode(ctx, nodeID);
  if (!node) {
    writeRegistryMutationError(w, node.error(), start);
    return;
  }

  // A signed report names its own time: without it a captured report would
  // stay good forever. Only the dev mode, which checks no signature, falls
  // back to the receiver's clock.
  const int64_t now = unixNow();
  const bool guarded = mode == kRegistryModeSignatureGuarded;
  const Json* given = body.find("reported_at");
  int64_t reportedAt = now;
  if (given && !given->is_null()) {
    reportedAt = frame::int64FromAny(*given, kUnreadable);
  } else if (guarded) {
    reportedAt = kUnreadable;
  }
  // Both ends are inclusive: at a clock of 10000, times from 9700 to 10300 pass.
  if (reportedAt == kUnreadable || reportedAt < now - kNodeStatusReportWindowSeconds ||
      reportedAt > now + kNodeStatusReportWindowSeconds) {
    writeRegistryError(w, 400, "REGISTRY_STATUS_TIMESTAMP_INVALID", "reported_at is outside accepted window",
                       start);
    return;
  }
  // Must come before the time is recorded; otherwise an unsigned body could push the stored time
  // ahead and make the node's own later reports count as old.
  if (auto st = verifyNodeStatusSignature(app, ctx, req.method, req.decoded_path, body, *node); !st) {
    writeRegistryError(w, 403, "REGISTRY_OWNER_SIGNATURE_INVALID", st.error().message(), start);
    return;
  }
  // The time is spent here, before the drain proof and the move, so a report refused further down
  // needs a newer reported_at when it is sent again.
  if (guarded) {
    auto fresh = acceptNodeStatusReportTime(app, ctx, node->NodeID, reportedAt);
    if (!fresh) {
      writeRegistryMutationError(w, fresh.error(), start);
      return;
    }
    if (!*fresh) {
      writeRegistryError(w, 409, "REGISTRY_STATUS_REPORT_REPLAY",
                         "reported_at is not newer than the node's last accepted report", start);
      return;
    }
  }

  Json evidence = Json::obj({{"reported_at", reportedAt}});
  if (status == "offline") {
    auto proof = drainReplicationReady(app, ctx, *store, *node);
    if (!proof) {
      writeRegistryError(w, 409, "REGISTRY_DRAIN_NOT_READY", proof.error().message(), start);
      return;
    }
    evidence["drain_proof"] = std::move(*proof);
  }
  // No list of allowed targets is kept here: an unknown status goes through to this call and is
  // refused there as an invalid transition. The move is stamped with the receiver's clock, while
  // the reported time travels in the evidence.
  auto moved =
      transitionNetworkNodeStatus(app, ctx, *store, *node, status, reason, evidence, node->NodeWalletID, now);
  if (!moved) {
    if (isInvalidNodeStatusTransition(moved.error())) {
      writeRegistryError(w, 409, "REGISTRY_STATUS_TRANSITION_REJECTED", moved.error().message(), start);
    } else {
      writeRegistryMutationError(w, moved.error(), start);
    }
    return;
  }
  frame::writeLegacyCompatibleJSON(
      w, 202, Json::obj({{"status", "accepted"}, {"node", nodeRecordJSON(*moved)}}), start);
}

}  // namespace meshd::registry
