// What other areas may call of the load, latency and resource metrics. The
// low library (meshd_metrics, this folder) holds host statistics, the metric
// tables and their roll-ups, route samples and the CPU core history; the
// collection worker, which also stores the registry's resource samples, is
// meshd_metrics_worker (worker/metrics_worker.h), started by node/.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "platform/json/value.h"

namespace meshd::metrics {

// The host statistics of this node (see host_stats.h for the keys) for a
// request's host, or "" without a request. Never fails; without the area's
// state every call is a first reading (no core is sample_ready).
platform::json::Json adminStats(frame::App& app, std::string_view requestHost = {});

frame::AreaState<struct State> newState();

}  // namespace meshd::metrics
