/*
 * Holds a compile-time table of routes and answers questions about it: which row serves a method
 * and path, how the rows list in order, how many stand in each state, and how a row reads as JSON
 * or as a router pattern. NewRouteRegistry copies the table into a registry, whose const methods
 * then read that copy without changing it. Rows carry string_views into literals, so copying one
 * copies no text and a returned row may outlive its registry. Find judges rows through
 * matchesPath, while a router fed from muxPattern matches by its own rules, so the two can answer
 * one path differently.
 */
#include "meshd/frame/route_registry.h"

#include <algorithm>
#include <array>

namespace meshd::frame {
namespace {

// Table order matters to the prefix pass of Find.
constexpr std::array kRouteTable = std::to_array<RouteSpec>({
    {"GET", "/wallet/balance", "active", "", true, "", 0},
    {"POST", "/wallet/balance", "active", "", true, "", 0},
    {"GET", "/wallet/transactions", "active", "", true, "", 0},
    {"GET", "/wallet/transfer/health", "active", "", true, "", 0},
    {"GET", "/wallet/transfer/status", "active", "", true, "", 0},
    {"GET", "/wallet/*", "active", "", true, "", 0},
    {"GET", "/wallet/spendable-balance", "active", "", true, "", 0},
    {"GET", "/wallet/operation/*", "active", "", true, "", 0},
    {"POST", "/wallet/session/budget/open", "active", "", false, "", 0},
    {"GET", "/wallet/session/budget/status", "active", "", true, "", 0},
    {"POST", "/wallet/session/budget/ticket/use", "active", "", false, "", 0},
    {"POST", "/wallet/session/budget/close", "active", "", false, "", 0},
    {"POST", "/wallet/transfer", "active", "", false, "", 0},
    {"POST", "/wallet/transfer/multiple", "active", "", false, "", 0},
    {"POST", "/wallet/signup", "active", "", false, "", 0},
    {"GET", "/wallet/info", "active", "", true, "", 0},
    {"GET", "/wallet/pubkey", "active", "", true, "", 0},
    {"POST", "/wallet/nonce/read", "active", "", false, "", 0},
    {"POST", "/wallet/nonce/read/batch", "active", "", false, "", 0},
    {"POST", "/wallet/nonce/write", "active", "", false, "", 0},
    {"POST", "/wallet/nonce/append", "active", "", false, "", 0},
    {"POST", "/wallet/nonce/append/batch", "active", "", false, "", 0},
    {"POST", "/wallet/verify-read", "disabled", "", false, "LEGACY_ENDPOINT_DISABLED", 410},
    {"POST", "/wallet/dsr/create", "active", "", false, "", 0},
    {"GET", "/wallet/dsr/list", "active", "", true, "", 0},
    {"POST", "/wallet/dsr/update-status", "active", "", false, "", 0},
    {"POST", "/block/init", "active", "", false, "", 0},
    {"POST", "/block/bind", "active", "", false, "", 0},
    {"POST", "/block/commit", "active", "", false, "", 0},
    {"POST", "/block/validate", "active", "", false, "", 0},
    {"GET", "/block/*", "active", "", true, "", 0},
    {"POST", "/batch", "active", "", false, "", 0},
    {"POST", "/batch/block/init", "active", "items", false, "", 0},
    {"POST", "/batch/block/bind", "active", "items", false, "", 0},
    {"POST", "/batch/block/commit", "active", "items", false, "", 0},
    {"POST", "/batch/block/validate", "active", "items", false, "", 0},
    {"POST", "/wallet/nonce/verify", "active", "", false, "", 0},
    {"POST", "/batch/wallet/nonce/read", "active", "items", false, "", 0},
    {"POST", "/batch/wallet/nonce/write", "active", "items", false, "", 0},
    {"GET", "/network/defaults", "active", "", true, "", 0},
    {"GET", "/network/overview", "active", "", true, "", 0},
    {"GET", "/network/settings", "active", "", true, "", 0},
    {"GET", "/network/config", "active", "", true, "", 0},
    {"GET", "/network/config/history", "active", "", true, "", 0},
    {"GET", "/network/config/diff/*", "active", "", true, "", 0},
    {"POST", "/network/config/propose", "active", "", false, "", 0},
    {"POST", "/network/config/vote", "active", "", false, "", 0},
    {"POST", "/network/config/activate", "active", "", false, "", 0},
    {"GET", "/network/membership", "active", "", true, "", 0},
    {"GET", "/network/finality-policy", "active", "", true, "", 0},
    {"GET", "/network/system/state", "active", "", true, "", 0},
    {"GET", "/network/system/legacy-snapshot", "active", "", true, "", 0},
    {"GET", "/network/votes", "active", "", true, "", 0},
    {"GET", "/network/votes/*", "active", "", true, "", 0},
    {"GET", "/network/electorate", "active", "", true, "", 0},
    {"POST", "/network/vote/open", "active", "", false, "", 0},
    {"POST", "/network/vote/cast", "active", "", false, "", 0},
    {"POST", "/network/vote/finalize", "active", "", false, "", 0},
    {"GET", "/network/nodes", "active", "", true, "", 0},
    {"GET", "/network/nodes/*", "active", "", true, "", 0},
    {"POST", "/network/node/join", "active", "", false, "", 0},
    {"POST", "/network/node/challenge/verify", "active", "", false, "", 0},
    {"POST", "/network/node/status", "active", "", false, "", 0},
    {"POST", "/network/node/heartbeat", "active", "", false, "", 0},
    {"GET", "/network/node/heartbeats", "active", "", true, "", 0},
    {"GET", "/network/services", "active", "", true, "", 0},
    {"GET", "/network/services/*", "active", "", true, "", 0},
    {"POST", "/network/service/join", "active", "", false, "", 0},
    {"POST", "/network/service/challenge/verify", "active", "", false, "", 0},
    {"GET", "/network/blocklist", "active", "", true, "", 0},
    {"GET", "/network/blocklist/*", "active", "", true, "", 0},
    {"GET", "/network/tombstones", "active", "", true, "", 0},
    {"GET", "/network/tombstones/*", "active", "", true, "", 0},
    {"GET", "/network/availability", "active", "", true, "", 0},
    {"GET", "/network/availability/epochs", "active", "", true, "", 0},
    {"GET", "/network/availability/epochs/*", "active", "", true, "", 0},
    {"GET", "/network/storage-lease/billing/epochs", "active", "", true, "", 0},
    {"GET", "/network/storage-lease/billing/epochs/*", "active", "", true, "", 0},
    {"POST", "/network/storage-lease/billing/epochs/*", "active", "", false, "", 0},
    {"GET", "/network/storage-lease/billing/charges", "active", "", true, "", 0},
    {"POST", "/network/storage-lease/zk-billing/dry-run", "active", "", true, "", 0},
    {"POST", "/network/storage-lease/zk-billing/run-due", "active", "", false, "", 0},
    {"POST", "/network/storage-lease/zk-billing/rebuild-balances", "active", "", false, "", 0},
    {"GET", "/network/storage/delete-attestations", "active", "", true, "", 0},
    {"POST", "/network/storage/delete-attestation", "active", "", false, "", 0},
    {"GET", "/network/rewards/epochs", "active", "", true, "", 0},
    {"GET", "/network/rewards/epochs/*", "active", "", true, "", 0},
    {"POST", "/network/rewards/epochs/*", "active", "", false, "", 0},
    {"GET", "/network/relay/sync/status", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/peers", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/peer-state", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/checkpoint", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/conflicts", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/checksum", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/checksums", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/matrix", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/changes", "active", "", true, "", 0},
    {"GET", "/network/relay/sync/export", "active", "", true, "", 0},
    {"POST", "/network/relay/sync/ack", "active", "", false, "", 0},
    {"POST", "/network/relay/sync/checksum-request", "active", "", false, "", 0},
    {"POST", "/network/relay/sync/reconcile-request", "active", "", false, "", 0},
    {"POST", "/network/relay/sync/reconcile-result", "active", "", false, "", 0},
    {"POST", "/network/relay/sync/*", "active", "", false, "", 0},
    {"GET", "/network/relay/admin/servers", "active", "", true, "", 0},
    {"GET", "/network/relay/update/status", "active", "", true, "", 0},
    {"POST", "/network/relay/update/announce", "active", "", false, "", 0},
    {"POST", "/network/relay/update/ack", "active", "", false, "", 0},
    {"POST", "/network/relay/update/result", "active", "", false, "", 0},
    {"GET", "/network/relay/faucet/status", "active", "", true, "", 0},
    {"POST", "/network/relay/ledger/intent", "active", "", false, "", 0},
    {"POST", "/network/relay/ledger/propose", "active", "", false, "", 0},
    {"POST", "/network/relay/ledger/vote", "active", "", false, "", 0},
    {"POST", "/network/relay/ledger/commit", "active", "", false, "", 0},
    {"GET", "/network/relay/ledger/status", "active", "", true, "", 0},
    {"GET", "/network/relay/ledger/certificate/*", "active", "", true, "", 0},
    {"GET", "/network/relay/ledger/mempool", "active", "", true, "", 0},
    {"GET", "/network/relay/ledger/recovery", "active", "", true, "", 0},
    {"GET", "/network/relay/settlement/status", "active", "", true, "", 0},
    {"GET", "/network/relay/settlement/batches", "active", "", true, "", 0},
    {"GET", "/network/relay/settlement/certificates", "active", "", true, "", 0},
    {"GET", "/network/relay/settlement/certificate/*", "active", "", true, "", 0},
    {"POST", "/network/relay/settlement/batch/create", "active", "", false, "", 0},
    {"POST", "/network/relay/settlement/vote", "active", "", false, "", 0},
    {"POST", "/network/relay/settlement/certify", "active", "", false, "", 0},
    {"POST", "/network/relay/settlement/apply", "active", "", false, "", 0},
    {"GET", "/network/relay/shards/status", "active", "", true, "", 0},
    {"GET", "/network/relay/budget/status", "active", "", true, "", 0},
    {"GET", "/network/relay/ledger/batches", "active", "", true, "", 0},
    {"GET", "/network/relay/ledger/certificates", "active", "", true, "", 0},
    {"GET", "/network/relay/data-availability/status", "active", "", true, "", 0},
    {"GET", "/network/relay/events/head", "active", "", true, "", 0},
    {"POST", "/network/relay/events/wakeup", "active", "", false, "", 0},
    {"POST", "/network/relay/events/pull", "active", "", false, "", 0},
    {"POST", "/network/relay/events/apply", "active", "", false, "", 0},
    {"GET", "/network/relay/anti-entropy/status", "active", "", true, "", 0},
    {"POST", "/network/relay/anti-entropy/run", "active", "", false, "", 0},
    {"GET", "/network/relay/wallet/ledger/status", "active", "", true, "", 0},
    {"GET", "/network/relay/wallet-write/status", "active", "", true, "", 0},
    {"POST", "/network/relay/operation/ingest", "active", "", false, "", 0},
    {"POST", "/network/relay/committee/intent", "active", "", false, "", 0},
    {"POST", "/network/relay/committee/propose-batch", "active", "", false, "", 0},
    {"POST", "/network/relay/committee/vote-batch", "active", "", false, "", 0},
    {"POST", "/network/relay/committee/commit-batch", "active", "", false, "", 0},
    {"POST", "/network/relay/budget/lease-request", "active", "", false, "", 0},
    {"POST", "/network/relay/budget/lease-vote", "active", "", false, "", 0},
    {"POST", "/network/relay/budget/lease-commit", "active", "", false, "", 0},
    {"POST", "/network/relay/data-availability/vote", "active", "", false, "", 0},
    {"POST", "/network/relay/data-availability/certificate", "active", "", false, "", 0},
    {"GET", "/sync/status", "active", "", true, "", 0},
    {"GET", "/sync/peers", "active", "", true, "", 0},
    {"GET", "/sync/checkpoint", "active", "", true, "", 0},
    {"GET", "/sync/conflicts", "active", "", true, "", 0},
    {"GET", "/sync/checksum", "active", "", true, "", 0},
    {"GET", "/sync/changes", "active", "", true, "", 0},
    {"GET", "/sync/export", "active", "", true, "", 0},
    {"POST", "/sync/ack", "active", "", false, "", 0},
    {"POST", "/sync/validate", "active", "", false, "", 0},
    {"POST", "/sync/*", "active", "", false, "", 0},
    {"GET", "/market/resolve/*", "active", "", true, "", 0},
    {"POST", "/market/register", "active", "", false, "", 0},
    {"POST", "/market/update", "active", "", false, "", 0},
    {"POST", "/market/init", "active", "", false, "", 0},
    {"POST", "/zk/coupon/create", "active", "", false, "", 0},
    {"POST", "/zk/block/sign", "active", "", false, "", 0},
    {"POST", "/zk/block/payment-status", "active", "", true, "", 0},
    {"GET", "/zk/coupon/*", "active", "", true, "", 0},
    {"GET", "/zk/block/list/*", "active", "", true, "", 0},
    {"GET", "/zk/block/active", "active", "", true, "", 0},
    {"GET", "/zk/block/active-ids", "active", "", true, "", 0},
    {"GET", "/zk/block/stats", "active", "", true, "", 0},
    {"GET", "/zk/*", "disabled", "", false, "LEGACY_ENDPOINT_DISABLED", 410},
    {"POST", "/zk/*", "disabled", "", false, "MUTATIONS_DISABLED", 403},
    {"GET", "/service/list", "active", "", true, "", 0},
    {"GET", "/service/resolve/*", "active", "", true, "", 0},
    {"POST", "/service/register", "active", "", false, "", 0},
    {"POST", "/service/update", "active", "", false, "", 0},
    {"POST", "/service/agent/register", "active", "", false, "", 0},
    {"POST", "/service/agent/allow", "active", "", false, "", 0},
    {"POST", "/service/agent/deny", "active", "", false, "", 0},
    {"POST", "/service/agent/revoke", "active", "", false, "", 0},
    {"POST", "/service/agent/challenge", "active", "", false, "", 0},
    {"POST", "/service/agent/verify", "active", "", false, "", 0},
    {"GET", "/service/*", "active", "", true, "", 0},
    {"POST", "/service/*", "disabled", "", false, "MUTATIONS_DISABLED", 403},
    {"GET", "/peer/", "active", "", true, "", 0},
    {"GET", "/peer/list", "active", "", true, "", 0},
    {"GET", "/peer/ping", "active", "", true, "", 0},
    {"GET", "/peer/verify", "active", "", true, "", 0},
    {"POST", "/peer/verify", "active", "", false, "", 0},
    {"POST", "/peer/*", "disabled", "", false, "LEGACY_ENDPOINT_DISABLED", 410},
    {"GET", "/host/list", "active", "", true, "", 0},
    {"GET", "/host/stats", "active", "", true, "", 0},
    {"POST", "/host/keep-alive", "active", "", false, "", 0},
    {"POST", "/host/*", "disabled", "", false, "LEGACY_ENDPOINT_DISABLED", 410},
    {"GET", "/explorer/summary", "active", "", true, "", 0},
    {"GET", "/explorer/transactions", "active", "", true, "", 0},
    {"GET", "/explorer/transactions/daily", "active", "", true, "", 0},
    {"GET", "/explorer/transactions/*", "active", "", true, "", 0},
    {"GET", "/explorer/wallets", "active", "", true, "", 0},
    {"GET", "/explorer/wallets/*", "active", "", true, "", 0},
    {"GET", "/explorer/dsr", "active", "", true, "", 0},
    {"GET", "/explorer/dsr/*", "active", "", true, "", 0},
    {"GET", "/explorer/zk/coupons", "active", "", true, "", 0},
    {"GET", "/explorer/zk/coupons/*", "active", "", true, "", 0},
    {"GET", "/explorer/zk/active-blocks", "active", "", true, "", 0},
    {"GET", "/explorer/*", "disabled", "", false, "LEGACY_ENDPOINT_DISABLED", 410},
});

}  // namespace

// Compares raw text, case included: nothing is decoded or cleaned here, so the caller must pass
// the path in the form the table uses. Method is not looked at; Find checks it separately.
bool RouteSpec::matchesPath(std::string_view path) const {
  if (!isPrefix()) return path == Path;
  std::string_view prefix = Path.substr(0, Path.size() - 1);
  return path.size() > prefix.size() && path.starts_with(prefix);
}

// Translates the table's notation into the one Router::add parses, where a final "/" means a
// subtree and a final "{$}" an exact path. Change either side only together with the other.
std::string RouteSpec::muxPattern() const {
  std::string out(Method);
  // Router::add cuts the method off at the first space and takes the whole rest as the path, so
  // exactly one space belongs here.
  out += ' ';
  if (isPrefix()) {
    // Dropping the "*" leaves the final slash that makes the router file the pattern as a subtree.
    // A router subtree also takes its own root, so "GET /wallet/" answers "/wallet/", which
    // matchesPath refuses for the same row.
    out += Path.substr(0, Path.size() - 1);
  } else if (Path.ends_with('/')) {
    // A bare "/peer/" would be filed as a subtree and take requests such as "GET /peer/x". The
    // marker prevents that; Router::add strips its three characters again and stores "/peer/"
    // among the exact paths.
    out += Path;
    out += "{$}";
  } else {
    // Without a final slash the router files the path as exact, so no marker is needed.
    out += Path;
  }
  return out;
}

platform::json::Json RouteSpec::toJSON() const {
  using platform::json::Json;
  Json j = Json::record();
  j.set("method", Json(Method));
  j.set("path", Json(Path));
  j.set("state", Json(State));
  if (!EnvelopeKey.empty()) j.set("envelope_key", Json(EnvelopeKey));
  // Written even when false, unlike the optional keys around it.
  j.set("shadow_safe", Json(ShadowSafe));
  if (!DisabledCode.empty()) j.set("disabled_code", Json(DisabledCode));
  // Zero is the field's default and means that no status is set; the active rows of the table all
  // have it and so omit the key.
  if (DisabledStatus != 0) j.set("disabled_status", Json(DisabledStatus));
  return j;
}

// As a friend of the class this function can fill routes_, which has no public setter. A
// default-constructed RouteRegistry stays empty, and Find on it returns nothing.
RouteRegistry NewRouteRegistry() {
  RouteRegistry r;
  r.routes_.assign(kRouteTable.begin(), kRouteTable.end());
  return r;
}

std::vector<RouteSpec> RouteRegistry::List() const {
  // The copy is what gets sorted, because Find needs routes_ in table order. Each call pays for
  // the copy and the sort, so keep the result when it is needed more than once.
  std::vector<RouteSpec> out = routes_;
  std::stable_sort(out.begin(), out.end(), [](const RouteSpec& a, const RouteSpec& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    // Decides only between rows that share a path: "/wallet/balance" lists its GET row, then its
    // POST row.
    return a.Method < b.Method;
  });
  return out;
}

// Counts whatever State text the rows hold, so a state without rows has no key rather than a zero,
// and an empty registry gives an empty map. The present table yields 199 for "active" and 7 for
// "disabled".
std::map<std::string, int64_t, std::less<>> RouteRegistry::StateCounts() const {
  std::map<std::string, int64_t, std::less<>> out;
  for (const auto& r : routes_) {
    // The map's std::less<> compares the string_view directly, so no string is built for a state
    // that is already counted.
    auto it = out.find(r.State);
    // The first row of a state enters it at 0, and the increment below, shared with later rows,
    // brings it to 1. The key is an owned string, so the map does not lean on the registry.
    if (it == out.end()) it = out.emplace(std::string(r.State), 0).first;
    ++it->second;
  }
  return out;
}

// Scans the table at most twice and returns a copy of the row. The method must match exactly:
// "get" finds nothing, and "HEAD" is not served by a GET row as it is in the router. A disabled
// row is returned like an active one, so the caller has to look at State before serving it.
std::optional<RouteSpec> RouteRegistry::Find(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.Method == method && r.Path == path) return r;
  }
  for (const auto& r : routes_) {
    // Rows without a wildcard are asked again but cannot fit, since the first scan would have
    // returned them.
    if (r.Method == method && r.matchesPath(path)) return r;
  }
  // Reached for an unknown path, a method the path is not listed for, or the bare root of a
  // subtree such as "GET /explorer/".
  return std::nullopt;
}

}  // namespace meshd::frame
