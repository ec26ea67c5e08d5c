// What the relays of the network see of each storage host, and whether the
// host's own readiness endpoint answers. Host lists and readiness answers come
// from addresses that others name, so every fetch resolves the name once,
// connects to that checked address (never loopback, private, link-local or
// unspecified unless RELAY_STORAGE_HEALTH_ALLOW_LOOPBACK is on, for tests),
// follows no redirect and reads a capped body. Fetches run in parallel under
// the caller's deadline, so many hosts cannot use it up one after the other.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::observability {

// The one deadline of a view's storage rows.
inline constexpr std::chrono::milliseconds kStorageHealthDeadline{2500};
// One readiness probe.
inline constexpr std::chrono::milliseconds kStorageReadyzDeadline{900};
inline constexpr std::uint64_t kStorageReadyzMaxBytes = 65536;
inline constexpr int64_t kStorageHostListLimit = 200;

struct relayStoragePeerTarget {
  std::string ID;
  std::string BaseURL;
  std::string LegacyLabel;
};
// storage domain -> relay ID -> "ok", "stale", "dead" or "seen".
using relayStorageSeenMap = std::map<std::string, std::map<std::string, std::string>>;

// RELAY_STORAGE_RELAY_LABELS (comma list; corvid, ferro when unset).
std::vector<std::string> relayStorageRelayLabels();
// RELAY_EXCLUDED_STORAGE_HOST, else the registry's excluded storage host.
std::string relayExcludedStorageHost();

std::vector<relayStoragePeerTarget> relayStoragePeerTargets(
    const std::vector<platform::json::Json>& relayRows);
std::string relayStorageRelayLabel(std::string_view baseURL);
std::string relayStorageSeenStatus(const platform::json::Json& hostRow);

// One host-list read per target, all at once under ctx.
relayStorageSeenMap relayStorageSeenByRelays(const platform::Context& ctx,
                                             const std::vector<relayStoragePeerTarget>& targets);

void relayAnnotateStorageSeen(platform::json::Json& storageRow,
                              const std::vector<relayStoragePeerTarget>& targets,
                              const relayStorageSeenMap& seen);
// "ok" or "error" for https://<domain>/readyz.
std::string relayProbeStorageReadyz(const platform::Context& ctx, std::string_view domain);
// Sets readyz_health and wss_health from a probe result ("" probes nothing:
// the row has no domain).
void relayAnnotateStorageReadyzWith(platform::json::Json& storageRow, std::string_view probe);

// The storage rows of a view: each host row with its age status, what every
// relay sees of it and its readiness, all reads and probes in parallel under
// one deadline of kStorageHealthDeadline (or the caller's, when earlier).
std::vector<platform::json::Json> relaySyncAdminStorageRowsWithContext(
    const platform::Context& ctx, const std::vector<platform::json::Json>& hostRows,
    const std::vector<platform::json::Json>& relayRows);

}  // namespace meshd::observability
