// The availability area's part of the App: the heartbeat list cache and the
// pending set of the coalesced heartbeat write, each under its own lock; the
// two locks are never held together, nor during a database call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "meshd/availability/records.h"
#include "meshd/frame/app.h"
#include "meshd/frame/hot_caches.h"

namespace meshd::availability {

struct pendingHeartbeat {
  NodeHeartbeat Heartbeat;
  uint64_t Seq = 0;  // its place in heartbeatFlushOrder
};

struct State {
  // Guards heartbeatsCache.
  std::mutex heartbeatsCacheMu;
  // List answers by cache key; emptied by every accepted heartbeat.
  std::unordered_map<std::string, frame::hotMapCacheEntry> heartbeatsCache;

  // Guards every heartbeatFlush field but the counters.
  std::mutex heartbeatFlushMu;
  // Wakes the flush task when a pass is scheduled or the task is stopped.
  std::condition_variable_any heartbeatFlushWake;
  // Accepted and answered heartbeats not yet written, by heartbeat id.
  std::unordered_map<std::string, pendingHeartbeat> heartbeatFlushPending;
  // Pending ids oldest first: the first to go when the set is full.
  std::map<uint64_t, std::string> heartbeatFlushOrder;
  uint64_t heartbeatFlushSeq = 0;
  // A pass is due at heartbeatFlushDue and has not yet taken the set.
  bool heartbeatFlushScheduled = false;
  std::chrono::steady_clock::time_point heartbeatFlushDue{};
  // True while the flush task runs and has not taken its last set: only then
  // does the accept route hand heartbeats over.
  bool heartbeatFlushOpen = false;

  // Heartbeats dropped from a full pending set, and passes run.
  std::atomic<uint64_t> heartbeatFlushDropped{0};
  std::atomic<uint64_t> heartbeatFlushPasses{0};
};

frame::AreaState<State> newState();

}  // namespace meshd::availability
