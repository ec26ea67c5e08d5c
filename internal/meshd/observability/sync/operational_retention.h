// The retention of operational tables: once a minute, under the cluster lease,
// compact old sync events when the relays have converged, and delete one
// bounded batch of old rows from each operational table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/timefmt.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::observability {

// RELAY_OPERATIONAL_RETENTION_INTERVAL (60 s, at least 10 s), _BATCH (5000,
// at most 5000); RELAY_SYNC_COMPACTION_FRESHNESS (30 min, at least 5 min),
// RELAY_SYNC_EVENT_RETENTION (24 h, at least 1 h), RELAY_SYNC_COMPACTION_BATCH
// (5000, at most 5000), RELAY_EVENT_LOG_RETENTION (24 h, at least 1 h).
std::chrono::nanoseconds relayOperationalRetentionInterval();
int64_t relayOperationalRetentionBatch();
std::chrono::nanoseconds relaySyncCompactionFreshness();
std::chrono::nanoseconds relaySyncEventRetention();
int64_t relaySyncCompactionBatch();
std::chrono::nanoseconds relayEventLogRetention();

// Deletes at most limit of the oldest rows before the cut-off of one known
// table; any other name, a missing table or a limit below 1 deletes nothing.
platform::Result<int64_t> deleteRelayOperationalBatch(frame::App& app, const platform::Context& ctx,
                                                      std::string_view table, frame::UtcTime cutoff, int64_t limit);

void runRelayOperationalRetentionCycle(frame::App& app, const platform::Context& ctx);
// The task (with a pool and unless switched off with "0"): a cycle after every interval.
void startRelayOperationalRetentionWorker(frame::App& app);

}  // namespace meshd::observability
