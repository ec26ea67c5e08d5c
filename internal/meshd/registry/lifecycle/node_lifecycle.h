// What happens to a node after its approval: the four operational moves
// (syncing to active, active to draining, draining to offline, offline to
// syncing) and the governance removal of an offline node, each recorded as a
// NODE_STATUS_CHANGED entry before the row changes; the readiness probes and
// drain proof they rest on; the node-key signature of a status report; and
// the heartbeat-derived decorations and snapshot hash of registry listings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/registry/nodes.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::registry {

// Callers recognise it by identity (the heartbeat route's
// NODE_READINESS_INCOMPLETE, the drain refusal of the status route).
inline constexpr std::string_view kErrNodeReadinessIncomplete = "network node readiness proof is incomplete";
inline constexpr std::string_view kErrRegistryOwnerSignatureInvalid = "registry owner signature is invalid";

// The fields of a stored node heartbeat that the lifecycle reads.
struct NodeHeartbeat {
  std::string HeartbeatID;
  std::string NodeID;
  std::string NodeType;
  int64_t ObservedAt = 0;  // Unix seconds
  std::string Status;
  std::string SignatureStatus;  // "verified" after a good signature check
  platform::json::Json Metadata = platform::json::Json::object();
};

// One of the four operational moves, or nothing when the node already holds
// the target status. The entry is appended first (signer, time), then the row
// changes while it still holds the node's status; the node as it is after.
platform::Result<NetworkNodeRecord> transitionNetworkNodeStatus(
    frame::App& app, const platform::Context& ctx, NetworkRegistryStore& store, const NetworkNodeRecord& node,
    std::string_view targetStatus, std::string_view reason, const platform::json::Json& evidence,
    std::string_view signerWalletID, int64_t at);

// The refusal of a pair that is not one of the four moves.
bool isInvalidNodeStatusTransition(const platform::Error& err);

// offline to removed for a passed removal vote; a removed node comes back as
// it is; any other status is refused.
platform::Result<NetworkNodeRecord> removeOfflineNetworkNode(frame::App& app, const platform::Context& ctx,
                                                             NetworkRegistryStore& store,
                                                             const NetworkNodeRecord& node,
                                                             std::string_view reason, std::string_view voteID,
                                                             std::string_view signerWalletID, int64_t at);

// syncing to active after a verified heartbeat whose effective status is ok
// and a passed readiness probe; a node in any other status comes back as it is.
platform::Result<NetworkNodeRecord> activateSyncingNode(frame::App& app, const platform::Context& ctx,
                                                        NetworkRegistryStore& store,
                                                        const NetworkNodeRecord& node,
                                                        const NodeHeartbeat& heartbeat);

// {"serving": ...} (and "sync" for storage nodes) from the node's /readyz (and
// /sync/readyz) under the registry fetch rule; every failure is
// kErrNodeReadinessIncomplete, its cause only logged.
platform::Result<platform::json::Json> probeNodeReadiness(frame::App& app, const platform::Context& ctx,
                                                          const NetworkNodeRecord& node);
// The JSON object a readiness address answers with (numbers as their text).
platform::Result<platform::json::Json> fetchNodeReadiness(frame::App& app, const platform::Context& ctx,
                                                          std::string_view url);
bool readinessTrue(const platform::json::Json& answer);
bool syncReadinessTrue(const platform::json::Json& answer);

// The digest a node signs for a status report: the canonical hash of
// {"method", "path", "report": the report without "signature"}, so a report
// made for one route is worthless on another.
platform::Result<std::string> nodeStatusReportSigningHash(std::string_view method, std::string_view path,
                                                          const platform::json::Json& report);
// The node's own ML-DSA-65 signature over that digest (accepted unchecked in
// the registry dev mode).
platform::Status verifyNodeStatusSignature(frame::App& app, const platform::Context& ctx,
                                           std::string_view method, std::string_view path,
                                           const platform::json::Json& report, const NetworkNodeRecord& node);

// {"target_readiness", "ready_peers", "ready_peer_count"}: the draining node
// and every other active node of its type are ready, and there is at least one
// such other node. All probes share one overall deadline.
platform::Result<platform::json::Json> drainReplicationReady(frame::App& app, const platform::Context& ctx,
                                                             NetworkRegistryStore& store,
                                                             const NetworkNodeRecord& node);

// The nodes with OperationalStatus, HeartbeatAgeSeconds and HeartbeatVerified
// from the network's 500 newest heartbeats; the input is left as it was.
std::vector<NetworkNodeRecord> decorateNodeOperationalStatus(frame::App& app, const platform::Context& ctx,
                                                             const std::vector<NetworkNodeRecord>& nodes,
                                                             int64_t now);
// "degraded" for an ok storage heartbeat without all three readiness flags;
// otherwise the heartbeat's own status.
std::string effectiveHeartbeatStatus(const NodeHeartbeat& heartbeat);
// network.node_heartbeat_max_age_seconds of the active settings, else 900.
int64_t nodeHeartbeatMaxAgeSeconds(frame::App& app, const platform::Context& ctx);
// The canonical hash of {"nodes": [...]} over the listed nodes, and the
// greatest updated_at as revision (0 when none is above 0).
std::pair<std::string, int64_t> networkRegistrySnapshot(const std::vector<NetworkNodeRecord>& nodes);

// The network's newest heartbeats, observed time descending then id; the
// database error (a missing table included) when the read fails.
platform::Result<std::vector<NodeHeartbeat>> listRecentNodeHeartbeats(frame::App& app,
                                                                      const platform::Context& ctx,
                                                                      int64_t limit);

}  // namespace meshd::registry
