// The outbound traffic policy: how many peer calls may run at once, when a
// peer's route group is taken out of use and for how long, which answers end a
// call for good, the retry delay, the HTTP time limit and the cadence of the
// replication tasks. Built-in document, then the network configuration's
// "policy"."traffic_policy", then the node's environment keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "meshd/chain/network_config.h"
#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::traffic {

using Duration = frame::Duration;

inline constexpr std::string_view kTrafficPolicySchema = "orvek.relay.traffic_policy.v1";

// The built-in document, fresh on every call (callers may change their copy).
using chain::defaultTrafficPolicyMap;

// One value per document key; the defaults are the fallbacks.
struct relayEffectiveTrafficPolicy {
  int64_t GlobalMaxInFlight = 32;
  int64_t PerPeerMaxInFlight = 4;
  int64_t EventsPullLimit = 1;
  int64_t EventsWakeupLimit = 4;
  int64_t ChecksumsLimit = 1;
  int64_t TransferForwardLimit = 2;
  Duration IdlePullInterval = std::chrono::seconds(30);
  Duration HeadInterval = std::chrono::seconds(10);
  Duration ChecksumsInterval = std::chrono::seconds(60);
  int64_t CircuitOpenAfter = 5;
  Duration CircuitOpenDuration = std::chrono::seconds(60);
  std::set<int64_t> TerminalStatuses = {400, 401, 402, 403, 409};
  Duration HTTPTimeout = std::chrono::seconds(5);
  Duration RetryBaseDelay = std::chrono::milliseconds(500);
  Duration RetryMaxDelay = std::chrono::seconds(60);

  bool isTerminal(int status) const { return TerminalStatuses.contains(status); }
};

// The effective policy of a document, environment overrides included: counts
// below 1 and unreadable durations take their fallbacks, an empty terminal set
// keeps the default one, a nested object that is missing or not an object
// counts as empty. RELAY_TRAFFIC_* and RELAY_SYNC_*_INTERVAL keys (positive
// integers and positive duration texts only) win over the document.
relayEffectiveTrafficPolicy relayTrafficPolicyFromMap(const platform::json::Json& document);

// The built-in document deep-merged with the active network configuration's
// "policy"."traffic_policy" (when it is an object with at least one key), then
// relayTrafficPolicyFromMap. Without an App: the built-in document. Read on
// every call; the active configuration keeps its own cache.
relayEffectiveTrafficPolicy relayTrafficPolicy(frame::App* app, const platform::Context& ctx);

// An integer or integer-valued number text: milliseconds; a float (or a number
// text with a fraction): truncated to whole milliseconds; a text: a duration
// text such as 30s, 250ms or 1m30s. The fallback when missing, unreadable or
// not positive.
Duration relayDuration(const platform::json::Json& value, Duration fallback);

// A text: comma-separated decimal integers; a list: each element read as an
// integer. Only positive members count; anything else gives the empty set.
std::set<int64_t> relayTerminalStatuses(const platform::json::Json& value);

// The route group of a URL path by substring, first match winning:
// "events_wakeup", "events_pull", "checksums", "transfer_forward",
// "observability", else "generic".
std::string relayOutboundRouteGroup(std::string_view path);

// The in-flight limit of a route group for one peer: the group's own limit for
// "checksums", "events_pull", "events_wakeup" and "transfer_forward" (and the
// transfer_forward one for "wallet_signup_forward"), the per-peer limit for
// every other group; never below 1.
int64_t relayRouteLimit(std::string_view group, const relayEffectiveTrafficPolicy& policy);

}  // namespace meshd::traffic
