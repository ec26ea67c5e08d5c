// The heartbeat list cache and the coalesced heartbeat write.
//
// The write: accepted heartbeats wait in a bounded pending set by id (the
// latest of an id wins) and one pass of the flush task writes the whole set a
// short delay after the first of a burst, putting failed writes back for a
// pass after the retry delay. When the task stops (before the pools close)
// it writes what is still pending; from then on the accept route writes
// itself. A full set drops its oldest heartbeat and counts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/availability/records.h"
#include "meshd/availability/reward_store.h"
#include "meshd/frame/app.h"
#include "meshd/frame/env.h"

namespace meshd::availability {

// Settings, read at each use.
frame::Duration heartbeatsCacheTTL();        // RELAY_HEARTBEATS_CACHE_TTL, 2 s
bool heartbeatsAsyncFlushEnabled();          // RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED, off
frame::Duration heartbeatsFlushCoalesce();   // RELAY_HEARTBEATS_FLUSH_COALESCE, 250 ms in [25 ms, 2 s]
frame::Duration heartbeatsFlushTimeout();    // RELAY_HEARTBEATS_FLUSH_TIMEOUT, 2 s in [250 ms, 10 s]
frame::Duration heartbeatsFlushRetry();      // RELAY_HEARTBEATS_FLUSH_RETRY, 1 s in [100 ms, 30 s]
int64_t heartbeatsFlushMaxPending();         // RELAY_HEARTBEATS_FLUSH_MAX_PENDING, 20000

// node_id, node_type, day, the bounded limit and "true"/"false", joined by NUL.
std::string heartbeatsCacheKey(std::string_view nodeID, std::string_view nodeType, std::string_view day,
                               int64_t limit, bool includeSignature);
// A copy of a fresh cached answer.
std::optional<Json> cachedHeartbeats(frame::App& app, const std::string& key);
void storeHeartbeats(frame::App& app, const std::string& key, const Json& body);
void invalidateHeartbeatsCache(frame::App& app);

// True when the heartbeat now belongs to the pending set (the route answers
// without writing); false when the route must write it itself.
bool enqueueHeartbeatFlush(frame::App& app, const NodeHeartbeat& h);
// The node of a pending heartbeat with this id, if any.
std::optional<std::string> pendingHeartbeatNode(frame::App& app, const std::string& heartbeatID);

// One pass: takes the pending set, writes it under one deadline, puts failed
// writes back and schedules their retry. Returns the number written.
int64_t flushPendingHeartbeats(frame::App& app, AvailabilityRewardStore& store);

// The flush task of the App (with a hot pool): it runs the scheduled passes
// and, when stopped, the last one.
void startHeartbeatFlushWorker(frame::App& app);

}  // namespace meshd::availability
