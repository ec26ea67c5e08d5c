/*
 * Builds the storage rows of a view from three sources: the local host rows, the host lists that
 * other relays return, and a readiness probe of each host. relaySyncAdminStorageRowsWithContext
 * drives the work: it turns relay rows into targets, runs list reads and probes side by side under
 * one shortened context, and annotates the rows only after both have finished. A failed fetch does
 * not fail the view; it shows in the row as a "missing" or "error" status. Parallel tasks write
 * only to the element of their own index, so the result vectors need no lock.
 */
#include "meshd/observability/sync/storage_health.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/observability/sync/sync_helpers.h"
#include "meshd/registry/directory/host_directory.h"
#include "meshd/registry/nodes.h"
#include "meshd/registry/records.h"
#include "meshd/registry/lifecycle/target_fetch.h"
#include "platform/json/reader.h"

namespace meshd::observability {

using platform::json::Json;

namespace {

// Fetches that wait on the network run side by side, at most this many at once.
constexpr size_t kStorageHealthParallel = 16;

std::string storageLowerTrim(std::string_view s) {
  return frame::asciiLower(frame::trimSpace(s));
}

std::string storageRowText(const Json& row, std::string_view key) {
  return frame::relayString(frame::member(row, key));
}

// The shared counter hands each index to exactly one thread, and the calling thread works too: 40
// tasks start 15 threads besides the caller, one task starts none. The call returns only when
// every task is done. A task must not throw, since an exception that leaves a started thread ends
// the process.
void runStorageTasksInParallel(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next++; i < count; i = next++) task(i);
  };
  // Declared after next and drain so that it is destroyed first: the jthreads join there, while
  // the counter they refer to still exists.
  std::vector<std::jthread> threads;
  // The early return for zero matters here, because 0 - 1 would wrap around in size_t.
  const size_t extra = std::min(count, kStorageHealthParallel) - 1;
  threads.reserve(extra);
  for (size_t t = 0; t < extra; ++t) threads.emplace_back(drain);
  drain();
}

// The options common to both kinds of fetch. The host list read adds plain http; the probe adds an
// Accept header and keeps a partial answer.
registry::checkedTargetOptions storageFetchOptions() {
  registry::checkedTargetOptions o;
  o.allowLoopback = frame::envBool("RELAY_STORAGE_HEALTH_ALLOW_LOOPBACK", false);
  o.caFile = frame::envString("RELAY_STORAGE_HEALTH_CA_FILE", "");
  o.followSameHostRedirects = false;
  return o;
}

// The earlier of the fetch's own limit and the time the context has left: a 900 ms probe started
// with 400 ms left gets 400 ms.
std::chrono::steady_clock::time_point storageDeadlineOf(const platform::Context& ctx,
                                                        std::chrono::nanoseconds most) {
  auto left = most;
  if (auto r = ctx.remaining()) left = std::min<std::chrono::nanoseconds>(left, *r);
  return std::chrono::steady_clock::now() + left;
}

// A relay's own host rows; none on any failure.
registry::HostRows fetchStorageHostList(const platform::Context& ctx, const std::string& baseURL) {
  std::string base = frame::normalizeRelayBaseURL(baseURL);
  // The trailing slashes of the normalized URL are cut below, so that joining the path does not
  // double the slash.
  if (base.empty()) return {};
  while (!base.empty() && base.back() == '/') base.pop_back();
  registry::checkedTargetOptions o = storageFetchOptions();
  o.allowHTTP = true;  // a relay's registered base URL may be plain http
  auto res = registry::fetchCheckedTarget(
      ctx, base + "/host/list?limit=" + std::to_string(kStorageHostListLimit) + "&peer_merge=0",
      storageDeadlineOf(ctx, kStorageHealthDeadline), registry::kPeerHostListMaxBytes, o);
  // An empty list makes a relay that failed look the same as one that does not list the host: both
  // become "missing".
  if (!res || res->status < 200 || res->status > 299) return {};
  return registry::peerHostRowsFromBody(res->body);
}

}  // namespace

// Labels are lower-cased because they are compared with a lower-cased host, and their order is
// kept because the first match wins.
std::vector<std::string> relayStorageRelayLabels() {
  if (!frame::lookupEnv("RELAY_STORAGE_RELAY_LABELS") ||
      frame::trimSpace(frame::getenvClean("RELAY_STORAGE_RELAY_LABELS")).empty())
    return {"corvid", "ferro"};
  std::vector<std::string> out;
  for (const auto& l : frame::envCSV("RELAY_STORAGE_RELAY_LABELS")) {
    std::string label = storageLowerTrim(l);
    if (!label.empty()) out.push_back(std::move(label));
  }
  return out;
}

std::string relayExcludedStorageHost() {
  const std::string own = storageLowerTrim(frame::getenvClean("RELAY_EXCLUDED_STORAGE_HOST"));
  return own.empty() ? registry::registryExcludedStorageHost() : own;
}

std::string relayStorageRelayLabel(std::string_view baseURL) {
  std::string host = std::string(frame::trimSpace(baseURL));
  if (auto scheme = host.find("://"); scheme != std::string::npos) {
    std::string rest = host.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    // A bracketed IPv6 host must be handled before the port cut, which would otherwise split the
    // address at its last colon: "[::1]:8080" gives "::1".
    if (!rest.empty() && rest.front() == '[') {
      rest = rest.substr(1, rest.find(']') == std::string::npos ? std::string::npos : rest.find(']') - 1);
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
      rest = rest.substr(0, colon);
    }
    if (!rest.empty()) host = rest;
  }
  host = frame::asciiLower(host);
  for (const auto& label : relayStorageRelayLabels())
    if (host.find(label) != std::string::npos) return label;
  return "";
}

std::vector<relayStoragePeerTarget> relayStoragePeerTargets(const std::vector<Json>& relayRows) {
  // One row with a registry status switches the whole list to registry mode, where rows without
  // such a status are dropped too.
  const bool registryMode = std::any_of(relayRows.begin(), relayRows.end(), [](const Json& r) {
    return !storageRowText(r, "registry_status").empty();
  });
  std::vector<relayStoragePeerTarget> out;
  for (const Json& row : relayRows) {
    if (registryMode) {
      if (storageLowerTrim(storageRowText(row, "registry_status")) != "active") continue;
    } else {
      // Here only the named statuses exclude a relay; an empty or unknown one such as "syncing"
      // passes.
      const std::string status = storageLowerTrim(storageRowText(row, "status"));
      if (status == "draining" || status == "offline" || status == "paused" || status == "removed" ||
          status == "blocked")
        continue;
    }
    const std::string base = frame::normalizeRelayBaseURL(storageRowText(row, "base_url"));
    if (base.empty()) continue;
    relayStoragePeerTarget t;
    t.BaseURL = base;
    t.ID = storageRowText(row, "node_id");
    if (t.ID.empty()) t.ID = storageRowText(row, "peer_id");
    if (t.ID.empty()) t.ID = frame::stableRelayPeerID(base);
    t.LegacyLabel = relayStorageRelayLabel(base);
    // The base URL identifies a relay, so a repeated one replaces the earlier target in place and
    // the relay is neither read nor counted twice.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.BaseURL == base; });
    if (same != out.end()) {
      *same = std::move(t);
    } else {
      out.push_back(std::move(t));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.ID != b.ID ? a.ID < b.ID : a.BaseURL < b.BaseURL; });
  return out;
}

// Limits are inclusive: 900 s is "ok", 901 to 7200 s "stale", 7201 s "dead". A time that cannot be
// read gives "seen", as the relay still lists the host. A time in the future has a negative age
// and is "ok".
std::string relayStorageSeenStatus(const Json& hostRow) {
  auto age = relayAgeSecondsKnown(storageRowText(hostRow, "last_active"));
  if (!age) return "seen";
  if (*age <= 900) return "ok";
  if (*age > 7200) return "dead";
  return "stale";
}

relayStorageSeenMap relayStorageSeenByRelays(const platform::Context& ctx,
                                             const std::vector<relayStoragePeerTarget>& targets) {
  std::vector<registry::HostRows> lists(targets.size());
  runStorageTasksInParallel(targets.size(),
                            [&](size_t i) { lists[i] = fetchStorageHostList(ctx, targets[i].BaseURL); });
  // All reads have finished here, so the map is filled by one thread and needs no lock.
  const std::string excluded = relayExcludedStorageHost();
  relayStorageSeenMap seen;
  for (size_t i = 0; i < targets.size(); ++i) {
    for (const Json& row : lists[i]) {
      const std::string domain(frame::trimSpace(storageRowText(row, "domain")));
      if (domain.empty() || (!excluded.empty() && registry::registryRecordHost(domain) == excluded)) continue;
      // The key is the trimmed domain with its case kept; relayAnnotateStorageSeen must look it up
      // in the same form. If a relay lists a domain twice, its later row wins.
      seen[domain][targets[i].ID] = relayStorageSeenStatus(row);
    }
  }
  return seen;
}

void relayAnnotateStorageSeen(Json& row, const std::vector<relayStoragePeerTarget>& targets,
                              const relayStorageSeenMap& seen) {
  const std::string domain(frame::trimSpace(storageRowText(row, "domain")));
  const auto found = seen.find(domain);
  Json list = Json::array();
  int64_t listed = 0, ok = 0;
  for (const auto& t : targets) {
    std::string status = "missing";
    if (found != seen.end())
      if (auto e = found->second.find(t.ID); e != found->second.end() && !frame::trimSpace(e->second).empty())
        status = e->second;
    list.push_back(Json::obj({{"relay_id", t.ID}, {"base_url", t.BaseURL}, {"status", status}}));
    if (!t.LegacyLabel.empty()) row.set("seen_on_" + t.LegacyLabel, status);
    // "stale", "dead" and "seen" count as listed too. With "ok", "dead" and "missing" from three
    // relays, the count is 2, the ok count 1, and not all relays see the host.
    if (status != "missing") ++listed;
    if (status == "ok") ++ok;
  }
  row.set("seen_by_relays", std::move(list));
  row.set("seen_on_relay_count", listed);
  row.set("seen_on_relay_ok_count", ok);
  row.set("active_relay_count", static_cast<int64_t>(targets.size()));
  // Without targets 0 == 0 would claim that all relays see the host, hence the check for an empty
  // list.
  row.set("seen_on_all_active_relays", !targets.empty() && listed == static_cast<int64_t>(targets.size()));
}

std::string relayProbeStorageReadyz(const platform::Context& ctx, std::string_view domain) {
  registry::checkedTargetOptions o = storageFetchOptions();
  o.headers.set("Accept", "application/json");
  o.keepPartialAnswer = true;
  auto res =
      registry::fetchCheckedTarget(ctx, "https://" + std::string(domain) + "/readyz",
                                   storageDeadlineOf(ctx, kStorageReadyzDeadline), kStorageReadyzMaxBytes, o);
  if (!res || res->status < 200 || res->status > 299) return "error";
  // A body cut at the cap reads as what came; one broken off is a failed read.
  if (res->body_error && res->body_error->code() != platform::ErrorCode::TooLarge) return "error";
  auto doc = platform::json::parse(res->body);
  // A 2xx answer that is not a JSON object counts as ready. An object has to say so itself, by a
  // true "ready" or by its status; "{}" is an error.
  if (!doc || !doc->is_object()) return "ok";
  if (const Json* ready = doc->find("ready"); ready && frame::relayBoolFromAny(*ready)) return "ok";
  const std::string status = storageLowerTrim(storageRowText(*doc, "status"));
  return status == "ok" || status == "ready" ? "ok" : "error";
}

void relayAnnotateStorageReadyzWith(Json& row, std::string_view probe) {
  if (probe.empty()) {
    row.set("readyz_health", "missing");
    row.set("wss_health", "missing");
    return;
  }
  row.set("readyz_health", std::string(probe));
  // The same probe result stands for wss, which is not contacted itself; the row's wss field only
  // decides whether the result applies.
  row.set("wss_health", storageRowText(row, "wss").empty() ? std::string("missing") : std::string(probe));
}

std::vector<Json> relaySyncAdminStorageRowsWithContext(const platform::Context& parent,
                                                       const std::vector<Json>& hostRows,
                                                       const std::vector<Json>& relayRows) {
  const platform::Context ctx = parent.with_timeout(kStorageHealthDeadline);
  const std::vector<relayStoragePeerTarget> targets = relayStoragePeerTargets(relayRows);
  std::vector<std::string> probes(hostRows.size());
  relayStorageSeenMap seen;
  // Host lists and readiness probes share the one deadline and run at once.
  {
    // The jthread joins at the end of this block, so seen is complete before the loop below reads
    // it. The two sides each have their own bound of 16, so up to 32 fetches can run at once.
    std::jthread lists([&] { seen = relayStorageSeenByRelays(ctx, targets); });
    runStorageTasksInParallel(hostRows.size(), [&](size_t i) {
      const std::string domain(frame::trimSpace(storageRowText(hostRows[i], "domain")));
      probes[i] = domain.empty() ? std::string() : relayProbeStorageReadyz(ctx, domain);
    });
  }
  std::vector<Json> out;
  out.reserve(hostRows.size());
  for (size_t i = 0; i < hostRows.size(); ++i) {
    const Json& host = hostRows[i];
    // Every host row yields one output row at the same index: null becomes an empty object, and a
    // plain value such as 5 becomes {"value": 5}.
    Json row = host.is_object() || host.is_record() ? host
               : host.is_null()                     ? Json::object()
                                                    : Json::obj({{"value", host}});
    std::string status = "unknown";
    if (auto age = relayAgeSecondsKnown(storageRowText(host, "last_active"))) {
      row.set("last_active_age_sec", *age);
      // The same limits as in relayStorageSeenStatus; change them together.
      status = *age <= 900 ? "ok" : *age <= 7200 ? "stale" : "dead";
    }
    row.set("reported_by_relay", "local");
    relayAnnotateStorageSeen(row, targets, seen);
    relayAnnotateStorageReadyzWith(row, probes[i]);
    // Needs the readyz_health set just above. Only "ok" is lowered, so a failed probe does not
    // hide "stale", "dead" or "unknown".
    if (status == "ok" && storageRowText(row, "readyz_health") == "error") status = "warning";
    row.set("status", status);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace meshd::observability
