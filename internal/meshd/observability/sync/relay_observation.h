// The observability worker: what this node sees of itself and of every other
// relay each cycle, stored as peer state, pair cursors and checksum rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/registry/lifecycle/resource_metrics.h"
#include "meshd/replication/replication.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::observability {

// One relay as seen in one cycle.
struct relayObservedPeer {
  std::string PeerID;
  std::string BaseURL;
  std::string WalletID;
  std::string Status = "unknown";
  std::string Version;
  std::string Commit;
  std::string PackageVersion;
  int64_t SchemaVersion = 0;
  std::string ProtocolVersion = "unknown";
  std::string CryptoProfile = "unknown";
  int64_t LastPingRTTMS = 0;
  std::string VerifyStatus = "unknown";
  int64_t LedgerHeight = 0;
  std::string LedgerHash;
  std::string UpdaterStatus = "unknown";
  std::string LastError;
  int64_t EventsCount = 0;
  int64_t ComparableEventsCount = 0;
  registry::nodeResourceMetrics ResourceMetrics;
};

inline constexpr int64_t kRelaySchemaVersion = 2026072202;

// RELAY_SYNC_OBSERVABILITY_INTERVAL (10 s; below 1 s too), _TIMEOUT (15 s;
// below 3 s too) and _PULL_EVENTS (on only for the standard true spellings).
std::chrono::nanoseconds relayObservabilityInterval();
std::chrono::nanoseconds relayObservabilityTimeout();
bool relayObservabilityPullEventsEnabled();

// The key with the highest count above zero of a {value: count} dictionary,
// else the fallback.
std::string relayDominantVersion(const platform::json::Json& counts, std::string_view fallback);

// One GET or POST to a peer in the lowest class: the decoded object answer and
// the elapsed milliseconds, or the call's error.
struct relayObservabilityAnswer {
  platform::Result<platform::json::Json> answer;
  int64_t elapsedMS = 0;
};
relayObservabilityAnswer relayObservabilityGET(frame::App& app, const platform::Context& ctx,
                                               const std::string& url);
relayObservabilityAnswer relayObservabilityPOST(frame::App& app, const platform::Context& ctx,
                                                const std::string& url, const platform::json::Json& body);

relayObservedPeer observeSelfRelay(frame::App& app, const platform::Context& ctx,
                                   const replication::relaySyncPeer& entry);
relayObservedPeer observeRemoteRelay(frame::App& app, const platform::Context& ctx,
                                     const replication::relaySyncPeer& entry);

platform::Status upsertRelayObservedPeer(frame::App& app, const platform::Context& ctx,
                                         const relayObservedPeer& peer);
void refreshRelaySyncCursorRows(frame::App& app, const platform::Context& ctx,
                                const std::vector<relayObservedPeer>& observed,
                                const relayObservedPeer& self);

// The checksum step of a cycle: own rows when due (or forced by a mismatch),
// then each reachable peer's own rows when its stored ones are due.
void refreshRelaySyncChecksumRows(frame::App& app, const platform::Context& ctx, const std::string& selfID,
                                  const std::vector<relayObservedPeer>& observed, bool force);
// Whether the peer's stored rows of the named domains (all when none is
// named) are due: one missing, or the oldest at least minAge old (whole
// seconds). True without an age, an id or a pool, and on a failed read.
bool relayShouldRefreshChecksumPeer(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                                    std::chrono::nanoseconds minAge,
                                    const std::vector<std::string>& domains = {});

// The work of one cycle. Skipped (and logged) when no sync peer is this node's
// configured base URL, so that another relay is never recorded as this one.
platform::Status refreshRelaySyncObservability(frame::App& app, const platform::Context& ctx);
// One cycle under its deadline and the cluster lease.
void runRelaySyncObservabilityCycle(frame::App& app, const platform::Context& parent);
// Starts the task (with a hot pool): a cycle at once, then one per interval.
void startRelaySyncObservabilityWorker(frame::App& app);

}  // namespace meshd::observability
