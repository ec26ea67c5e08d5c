// The observability area's part of the App.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "meshd/frame/app.h"
#include "meshd/frame/single_flight.h"
#include "platform/json/value.h"

namespace meshd::observability {

// One cached status document and when it stops being served.
struct relaySyncStatusCacheEntry {
  std::chrono::steady_clock::time_point expiresAt{};
  platform::json::Json payload;  // null while nothing is cached; never holds "cache"
};

// The pre-encoded status document; replaced whole, its body never changed.
struct relaySyncStatusSnapshot {
  std::chrono::steady_clock::time_point builtAt{};
  std::chrono::steady_clock::time_point expiresAt{};
  std::shared_ptr<const std::string> body;  // null until the first refresh
};

struct State {
  // The update status snapshot: one entry, replaced after a miss, never removed.
  std::mutex relayUpdateCacheMu;
  relaySyncStatusCacheEntry relayUpdateCache;

  // The sync status request cache by key, its single builds (fresh requests
  // share theirs too), the snapshot, and a count of document builds.
  std::mutex syncStatusCacheMu;
  std::unordered_map<std::string, relaySyncStatusCacheEntry> syncStatusCache;
  frame::SingleFlight<std::string, platform::json::Json> syncStatusGroup;
  frame::SingleFlight<std::string, platform::json::Json> syncStatusFreshGroup;
  std::shared_mutex syncStatusSnapshotMu;
  relaySyncStatusSnapshot syncStatusSnapshot;
  std::atomic<int64_t> syncStatusBuilds{0};

  // Forced recomputations of this node's checksum rows, by domain list:
  // concurrent callers share one.
  frame::SingleFlight<std::string, bool> checksumRefreshGroup;
};

frame::AreaState<State> newState();

}  // namespace meshd::observability
