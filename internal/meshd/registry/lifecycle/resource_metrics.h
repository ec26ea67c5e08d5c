// Node resource samples: how loaded a relay or storage node is, built from
// this relay's host statistics or read from what another node sent, and kept
// as one verified row per node and minute for 31 days.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::registry {

inline constexpr std::string_view kNodeResourceMetricsSchema = "orvek.node.resource-metrics.v1";

struct nodeResourceMetrics {
  std::string Schema = std::string(kNodeResourceMetricsSchema);
  int64_t ObservedAt = 0;  // Unix seconds
  bool Available = false;
  std::string Source;
  std::optional<double> CPUUsagePercent, CPUQueuePercent, RAMUsedPercent, DiskUsedPercent;
  std::optional<int64_t> NetworkRXBytes, NetworkTXBytes;
};

// The sample in its key order, absent metrics left out.
platform::json::Json nodeResourceMetricsJSON(const nodeResourceMetrics& m);

// A finite number from a text, an integer or a float; nothing for anything else.
std::optional<double> parseResourceFloat(const platform::json::Json& v);
// A 64-bit integer from a text or an integer; a JSON number read as a float
// only when whole and within 2^53 - 1.
std::optional<int64_t> parseResourceInt64(const platform::json::Json& v);

// This relay's sample from the host statistics, observed at the given Unix
// seconds (cut to the minute), or now.
nodeResourceMetrics nodeResourceMetricsFromStatsAt(const platform::json::Json& stats, int64_t at);
nodeResourceMetrics nodeResourceMetricsFromStats(const platform::json::Json& stats);
// A sample another node sent; never fails, a bad metric is only left out.
nodeResourceMetrics nodeResourceMetricsFromAny(const platform::json::Json& v);

// Stores a verified, available sample of a relay or storage node observed no
// more than 24 hours ago nor 5 minutes ahead; a row of the same minute is
// overwritten only by a later observation. Skipped silently otherwise.
platform::Status persistNodeResourceMetrics(frame::App& app, const platform::Context& ctx,
                                            std::string_view nodeID, std::string_view nodeType,
                                            std::string_view nodeURL, const nodeResourceMetrics& m,
                                            bool verified);
// The newest fresh sample of each active storage node, from its newest
// verified "ok" heartbeat of the last 15 minutes.
void persistStorageResourceMetrics(frame::App& app, const platform::Context& ctx);
// Drops rows older than 31 days.
void pruneNodeResourceMetrics(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::registry
