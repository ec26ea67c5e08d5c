// The observability area's part of the App.
#pragma once

#include <chrono>
#include <mutex>

#include "meshd/frame/app.h"
#include "platform/json/value.h"

namespace meshd::observability {

// One cached status document and when it stops being served.
struct relaySyncStatusCacheEntry {
  std::chrono::steady_clock::time_point expiresAt{};
  platform::json::Json payload;  // null while nothing is cached; never holds "cache"
};

struct State {
  // The update status snapshot: one entry, replaced after a miss, never removed.
  std::mutex relayUpdateCacheMu;
  relaySyncStatusCacheEntry relayUpdateCache;
};

frame::AreaState<State> newState();

}  // namespace meshd::observability
