// Every call from this node to a peer relay: one scheduler with global, per-peer
// and per-route-group slots, circuits per (peer, route group), the node's
// identity and peer-signature headers, a bounded answer, and the outbound queue
// and circuit tables for operators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/headers.h"

namespace meshd::traffic {

struct relayOutboundRequest {
  std::string Method;          // "GET" when empty
  std::string URL;             // absolute URL of the peer endpoint
  std::string Body;            // bytes
  std::string ContentType;     // "application/json" when blank (only with a body)
  std::string RequestClass;    // "P0".."P3"; "P2" when empty
  std::string RouteGroup;      // derived from the path when empty
  std::string IdempotencyKey;  // derived from method, target, path and body when empty
  // Extra request headers; they win over the internal ones.
  std::vector<std::pair<std::string, std::string>> Headers;
  int64_t MaxResponseBytes = 0;  // 2 MiB when 0 or less
};

struct relayOutboundResult {
  int status = 0;  // 0 when no answer was received
  std::string body;
  platform::http::Headers headers;
  int64_t elapsedMS = 0;
  std::string outcome;  // "success", "terminal", "retry_wait", or "" when the request could not be formed
  std::optional<platform::Error> error;
};

// One attempt. Without an App (nullptr) the process-wide scheduler and the
// built-in policy with its environment overrides are used and no table is written.
relayOutboundResult doRelayOutbound(frame::App* app, const platform::Context& ctx, const relayOutboundRequest& req);

}  // namespace meshd::traffic
