// The per-core CPU chart of the load view and the in-memory history behind it.
// Points come from the per-core values of the stored metric rows, else from
// the history the process keeps, else from the current statistics alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/metrics/load_periods.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::metrics {

using SampleTime = std::chrono::system_clock::time_point;

struct adminCPUCoreSample {
  SampleTime TS{};
  std::map<std::string, double> Values;       // core id -> percent
  std::map<std::string, std::string> Labels;  // core id -> display label
};

// Bounds of the in-memory history.
inline constexpr std::chrono::hours kCPUCoreHistoryAge{744};
inline constexpr size_t kCPUCoreHistoryMaxSamples = 44642;

// The document's per-core values stamped with now; false when it has none.
bool adminCPUCoreSampleFromStats(const platform::json::Json& stats, SampleTime now, adminCPUCoreSample& out);

struct adminCPUCoreRecording {
  std::vector<adminCPUCoreSample> history;  // a copy
  adminCPUCoreSample current;
  bool ok = false;
};
// Adds the sample to the App's history (merged with the last one when less
// than a second apart); nothing recorded when the document has no cores.
adminCPUCoreRecording adminRecordCPUCoreSample(frame::App& app, const platform::json::Json& stats,
                                               SampleTime now = std::chrono::system_clock::now());

// Per-bucket averages of the stored per-core values within the period; nothing
// when the period's step has no table, the table is missing or holds no values.
std::optional<std::vector<adminCPUCoreSample>> adminCPUCoreSamplesFromDB(
    frame::App& app, const platform::Context& ctx, const adminCPUCoreSample& current,
    const adminLoadPeriod& period, SampleTime now = std::chrono::system_clock::now());

// The chart document, or nothing when the current sample has no values.
std::optional<platform::json::Json> adminCPUCoreChartFromSamples(const std::vector<adminCPUCoreSample>& samples,
                                                                 const adminCPUCoreSample& current,
                                                                 const adminLoadPeriod& period, SampleTime now);

// Records the current sample and draws the chart from the stored rows (with
// the current sample) or else from the history.
std::optional<platform::json::Json> adminCPUCoreChart(frame::App& app, const platform::Context& ctx,
                                                      const platform::json::Json& stats,
                                                      const adminLoadPeriod& period,
                                                      SampleTime now = std::chrono::system_clock::now());

// cpuN -> N; every other id 1000000.
int64_t adminCPUCoreSortIndex(std::string_view id);

// The list without the charts whose trimmed "id" is "cpu".
platform::json::Json adminLoadWithoutCPUQueueChart(const platform::json::Json& charts);

}  // namespace meshd::metrics
