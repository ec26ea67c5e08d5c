// Every call from this node to a peer relay: one scheduler with global, per-peer
// and per-route-group slots, circuits per (peer, route group), the node's
// identity and peer-signature headers, a bounded answer, and the outbound queue
// and circuit tables for operators.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/outbound/policy.h"
#include "meshd/traffic/outbound/retry.h"
#include "meshd/traffic/outbound/scheduler.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/headers.h"

namespace meshd::traffic {

inline constexpr int64_t kDefaultOutboundMaxResponseBytes = 2 * 1024 * 1024;

// Switch: record successful calls of every class and group too.
inline constexpr std::string_view kOutboundTraceAllEnv = "RELAY_OUTBOUND_QUEUE_TRACE_ALL";

// States of a relay_outbound_queue row.
inline constexpr std::string_view kQueueQueued = "queued";
inline constexpr std::string_view kQueueRunning = "running";
inline constexpr std::string_view kQueueSuccess = "success";
inline constexpr std::string_view kQueueRetryWait = "retry_wait";
inline constexpr std::string_view kQueueTerminalFailed = "terminal_failed";

struct relayOutboundRequest {
  std::string Method{};          // "GET" when empty
  std::string URL{};             // absolute URL of the peer endpoint
  std::string Body{};            // bytes
  std::string ContentType{};     // "application/json" when blank (only with a body)
  std::string RequestClass{};    // "P0".."P3"; "P2" when empty
  std::string RouteGroup{};      // derived from the path when empty
  std::string IdempotencyKey{};  // derived from method, target, path and body when empty
  // Extra request headers; they win over the internal ones.
  std::vector<std::pair<std::string, std::string>> Headers{};
  int64_t MaxResponseBytes = 0;  // 2 MiB when 0 or less
  // The called relay's configured or registered base URL, whose peer id the
  // proof names as receiver; when it has no normal form, the URL's scheme and
  // host stand for it (wrong for a relay served under a path).
  std::string PeerBaseURL{};
};

struct relayOutboundResult {
  int status = 0;  // 0 when no answer was received
  std::string body;
  platform::http::Headers headers;
  int64_t elapsedMS = 0;
  std::string outcome;  // "success", "terminal", "retry_wait", or "" when the request could not be formed
  std::optional<platform::Error> error;
  // Set when the call was not made because the peer's circuit is open.
  std::optional<relayCircuitOpenError> circuitOpen;
};

// One attempt. Without an App (nullptr) the process-wide scheduler and the
// built-in policy with its environment overrides are used and no table is written.
// Every call carries the node's identity headers and, when the node has a
// signing key, its peer signature for the called relay over method, path and
// query as sent, a fresh nonce and the body. Redirects are not followed.
relayOutboundResult doRelayOutbound(frame::App* app, const platform::Context& ctx,
                                    const relayOutboundRequest& req);

// The scheme (lower case) "://" host (with port, as written) and the escaped
// path (no query) of an absolute URL; an empty target when the URL cannot be
// parsed or lacks a scheme or a host.
struct relayOutboundTargetParts {
  std::string target;
  std::string path;
};
relayOutboundTargetParts relayOutboundTarget(std::string_view url);

// This node's normal base URL (possibly empty) and its peer id (that of the
// text "local" when the base URL is blank).
struct relayNodeIdentity {
  std::string originBaseURL;
  std::string nodeID;
};
relayNodeIdentity relayOutboundNodeIdentity();

// X-Orvek-Role, User-Agent, X-Orvek-Node-ID, X-Orvek-Node-Name,
// X-Orvek-Request-Class, X-Orvek-Route-Group, X-Orvek-Trace-ID,
// X-Orvek-Idempotency-Key and X-Orvek-Origin-Base-URL (sent even when empty).
platform::http::Headers relayInternalHeaders(std::string_view requestClass, std::string_view routeGroup,
                                             std::string_view idempotencyKey, const frame::App* app);

// Lower-case hex SHA-256 of the bytes (that of nothing for an empty body).
std::string relayBytesHash(std::string_view body);

// Whether a successful call is recorded: RELAY_OUTBOUND_QUEUE_TRACE_ALL is on,
// the class is "P0" or "P1", or the group is "events_wakeup",
// "transfer_forward" or "wallet_signup_forward".
bool relayShouldPersistSuccessfulOutbound(std::string_view requestClass, std::string_view routeGroup);

// The identity of one call's queue row.
struct relayOutboundQueueRow {
  std::string QueueKey;
  std::string TargetBaseURL;
  std::string RequestClass;
  std::string RouteGroup;
  std::string Method;
  std::string Path;
  std::string IdempotencyKey;  // NULL when empty
  std::string PayloadHash;
  std::optional<SystemTime> NextAttemptAt;
};

// Inserts the row or, for a queue key already there, updates its state,
// attempt (never lowered), next attempt time, status (NULL for 0), error (NULL
// when empty) and updated_at. Both writes do nothing without an App, its hot
// pool or their table; their own errors are ignored.
void upsertRelayOutboundQueue(frame::App* app, const platform::Context& ctx, std::string_view state,
                              int attempt, int httpStatus, std::string_view errorText,
                              const relayOutboundQueueRow& row);

// Mirrors the App's in-memory circuit of target and group into
// relay_peer_circuit_state, with the call's status and error text.
void upsertRelayPeerCircuitState(frame::App* app, const platform::Context& ctx, const std::string& target,
                                 const std::string& group, int httpStatus, std::string_view errorText);

}  // namespace meshd::traffic
