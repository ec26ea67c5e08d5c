// The background task that collects this node's metrics once a minute: the
// live statistics, the CPU core history, the minute row with its roll-ups,
// the resource samples of this relay and of the storage nodes, and the route
// samples. No lease: every process collects.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::metrics {

// RELAY_ADMIN_METRICS_INTERVAL, at least 60 s (default 60 s).
frame::Duration adminMetricsInterval();
// RELAY_ADMIN_METRICS_COLLECTION_TIMEOUT (default 10 s), read at each collection.
frame::Duration adminMetricsCollectionTimeout();

// Starts the task unless the App has no database or RELAY_ADMIN_METRICS_WORKER_ENABLED is "0".
void startAdminMetricsWorker(frame::App& app);
// One collection under the collection deadline; never fails.
void runAdminMetricsCollection(frame::App& app, const platform::Context& ctx);

// {"configured", "ok", "ping_ms"}: one ping on the admin pool, else the main pool.
platform::json::Json adminMetricsDBStatus(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::metrics
