/*
 * Resolves the limits, intervals and terminal statuses that outbound peer calls run under, and
 * sorts URL paths into the groups those limits belong to. relayTrafficPolicy assembles the
 * document and relayTrafficPolicyFromMap reads it field by field. For counts and durations the
 * document value is settled against its fallback first and then serves as the default of the
 * environment lookup, so an unusable environment value falls back to the document, not to the
 * built-in number. relayOutboundRouteGroup and relayRouteLimit are joined only by the group names,
 * which must stay spelled alike in both.
 */
#include "meshd/traffic/outbound/policy.h"

#include <cmath>
#include <limits>
#include <string>

#include "meshd/chain/settings.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/durations.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"

namespace meshd::traffic {

using platform::json::Json;
using platform::json::Kind;

namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

using frame::member;

// A nested object of the document, or an empty one.
const Json& section(const Json& doc, std::string_view key) {
  // Static because the function returns a reference: a local empty object would be gone by the
  // time the caller looks up its keys.
  static const Json kEmpty = Json::object();
  const Json* v = doc.find(key);
  return v && v->is_object() ? *v : kEmpty;
}

// Casting NaN or an out-of-range double to int64_t is undefined behaviour, so NaN becomes 0 and
// both ends are clamped before the cast.
int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that no longer fits, hence >= and
  // not >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// A number of the document: documents read from the database carry number
// texts, which count as the numbers they spell (12.9 is 12); texts and other
// kinds as relayInt reads them.
int64_t documentInt(const Json& v) {
  if (v.is_number_text()) {
    // The exact integer parse comes first because a double cannot hold every integer above 2^53.
    if (auto n = frame::parseDecimalInt64(v.as_number_text())) return *n;
    return truncated(frame::relayFloat(v));
  }
  return frame::relayInt(v);
}

// With fallback 32, a document value of 0 turns into 32 before the environment key is consulted.
int64_t count(const Json& v, const char* envKey, int64_t fallback) {
  int64_t n = documentInt(v);
  if (n < 1) n = fallback;
  return frame::envPositiveInt(envKey, n);
}

Duration duration(const Json& v, const char* envKey, Duration fallback) {
  return frame::envDuration(envKey, relayDuration(v, fallback));
}

// A plain product would overflow int64_t beyond about 9.2e12 ms; 1500 ms becomes 1,500,000,000 ns.
Duration millis(int64_t ms, Duration fallback) {
  return ms > 0 ? frame::saturatingDuration(ms, kNanosPerMilli) : fallback;
}

}  // namespace

// Numeric kinds all end in millis, which holds their "not positive" rule; texts need a unit and
// are checked here.
Duration relayDuration(const Json& value, Duration fallback) {
  switch (value.kind()) {
    case Kind::Int:
      return millis(value.as_int(), fallback);
    case Kind::Uint:
      // Clamped first, since the cast would turn a huge unsigned value negative and millis would
      // then pick the fallback instead of the longest duration.
      return millis(value.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                        ? std::numeric_limits<int64_t>::max()
                        : static_cast<int64_t>(value.as_uint()),
                    fallback);
    case Kind::NumberText:
      if (auto n = frame::parseDecimalInt64(value.as_number_text())) return millis(*n, fallback);
      return millis(truncated(frame::relayFloat(value)), fallback);
    case Kind::Double:
      // Without this check truncated would clamp infinity to the largest int64_t and yield an
      // enormous duration.
      if (!std::isfinite(value.as_double())) return fallback;
      return millis(truncated(value.as_double()), fallback);
    case Kind::String: {
      auto d = frame::parseDuration(frame::trimSpace(value.as_string()));
      return d && *d > Duration::zero() ? *d : fallback;
    }
    default:
      return fallback;
  }
}

std::set<int64_t> relayTerminalStatuses(const Json& value) {
  std::set<int64_t> out;
  if (value.is_string()) {
    std::string_view rest = value.as_string();
    for (;;) {
      auto comma = rest.find(',');
      // With no comma left, substr(0, npos) takes the whole remainder, so the last piece is read
      // before the loop breaks.
      auto n = frame::parseDecimalInt64(frame::trimSpace(rest.substr(0, comma)));
      if (n && *n > 0) out.insert(*n);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (value.is_array()) {
    for (const Json& item : value.as_array()) {
      int64_t n = documentInt(item);
      if (n > 0) out.insert(n);
    }
  }
  return out;
}

// The numeric fallbacks repeat the member defaults of relayEffectiveTrafficPolicy; change both
// together.
relayEffectiveTrafficPolicy relayTrafficPolicyFromMap(const Json& doc) {
  relayEffectiveTrafficPolicy p;
  const Json& routes = section(doc, "route_limits");
  const Json& cadence = section(doc, "cadence");
  const Json& retry = section(doc, "retry");
  p.GlobalMaxInFlight = count(member(doc, "global_max_in_flight"), "RELAY_TRAFFIC_MAX_GLOBAL_INFLIGHT", 32);
  p.PerPeerMaxInFlight = count(member(doc, "per_peer_max_in_flight"), "RELAY_TRAFFIC_MAX_PER_PEER", 4);
  p.EventsPullLimit = count(member(routes, "events_pull"), "RELAY_TRAFFIC_MAX_EVENTS_PULL", 1);
  p.EventsWakeupLimit = count(member(routes, "events_wakeup"), "RELAY_TRAFFIC_MAX_EVENTS_WAKEUP", 4);
  p.ChecksumsLimit = count(member(routes, "checksums"), "RELAY_TRAFFIC_MAX_CHECKSUMS", 1);
  p.TransferForwardLimit = count(member(routes, "transfer_forward"), "RELAY_TRAFFIC_MAX_TRANSFER_FORWARD", 2);
  p.IdlePullInterval = duration(member(cadence, "idle_pull_interval"), "RELAY_SYNC_PULL_IDLE_INTERVAL",
                                std::chrono::seconds(30));
  p.HeadInterval =
      duration(member(cadence, "head_interval"), "RELAY_SYNC_HEAD_INTERVAL", std::chrono::seconds(10));
  p.ChecksumsInterval = duration(member(cadence, "checksums_interval"), "RELAY_SYNC_CHECKSUM_INTERVAL",
                                 std::chrono::seconds(60));
  p.CircuitOpenAfter = count(member(retry, "circuit_open_after"), "RELAY_TRAFFIC_CIRCUIT_OPEN_AFTER", 5);
  p.CircuitOpenDuration = duration(member(retry, "circuit_open_duration"),
                                   "RELAY_TRAFFIC_CIRCUIT_OPEN_DURATION", std::chrono::seconds(60));
  // A non-empty set replaces the defaults outright: [404] leaves 404 as the sole terminal status.
  // No environment key applies here.
  if (auto terminal = relayTerminalStatuses(member(retry, "terminal_statuses")); !terminal.empty()) {
    p.TerminalStatuses = std::move(terminal);
  }
  p.HTTPTimeout =
      duration(member(doc, "http_timeout"), "RELAY_TRAFFIC_HTTP_TIMEOUT", std::chrono::seconds(5));
  p.RetryBaseDelay =
      duration(member(retry, "base_delay"), "RELAY_TRAFFIC_RETRY_BASE_DELAY", std::chrono::milliseconds(500));
  p.RetryMaxDelay =
      duration(member(retry, "max_delay"), "RELAY_TRAFFIC_RETRY_MAX_DELAY", std::chrono::seconds(60));
  return p;
}

relayEffectiveTrafficPolicy relayTrafficPolicy(frame::App* app, const platform::Context& ctx) {
  Json doc = defaultTrafficPolicyMap();
  if (app) {
    // Kept in a local so that references taken from it below stay valid until the merge.
    const Json config = chain::activeNetworkConfig(*app, ctx);
    const Json& policy = member(config, "policy");
    const Json& traffic = member(policy, "traffic_policy");
    if (traffic.is_object() && traffic.size() > 0) doc = chain::mergeSettings(doc, traffic);
  }
  return relayTrafficPolicyFromMap(doc);
}

// The order of the tests decides for paths that hold several markers, so the broad "/peer/" comes
// near the end.
std::string relayOutboundRouteGroup(std::string_view path) {
  auto has = [path](std::string_view part) { return path.find(part) != std::string_view::npos; };
  if (has("/network/relay/events/wakeup")) return "events_wakeup";
  if (has("/network/relay/events/pull") || has("/network/relay/sync/export") ||
      has("/network/relay/sync/apply") || has("/network/relay/sync/pull") ||
      has("/network/relay/sync/push")) {
    return "events_pull";
  }
  if (has("/network/relay/sync/checksum")) return "checksums";
  if (has("/wallet/transfer") || has("/network/relay/operation/ingest")) return "transfer_forward";
  if (has("/peer/") || has("/network/relay/sync/status")) return "observability";
  return "generic";
}

int64_t relayRouteLimit(std::string_view group, const relayEffectiveTrafficPolicy& policy) {
  // Groups without a branch below, "observability" and "generic" among them, keep this limit; so
  // does a misspelt name.
  int64_t limit = policy.PerPeerMaxInFlight;
  if (group == "checksums") {
    limit = policy.ChecksumsLimit;
  } else if (group == "events_pull") {
    limit = policy.EventsPullLimit;
  } else if (group == "events_wakeup") {
    limit = policy.EventsWakeupLimit;
  } else if (group == "transfer_forward" || group == "wallet_signup_forward") {
    limit = policy.TransferForwardLimit;
  }
  // The struct's fields are public, so a policy not built by relayTrafficPolicyFromMap can carry 0
  // or a negative limit.
  return limit <= 0 ? 1 : limit;
}

}  // namespace meshd::traffic
