// Per-core usage values as the minute rows and the CPU core history keep them,
// taken from the "cpu" -> "cores" list of a statistics document.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace meshd::metrics {

struct cpuCoreUsage {
  std::map<std::string, double> values;       // core id -> percent, three decimals
  std::map<std::string, std::string> labels;  // core id -> display label
};

// The usage of every core with a non-blank id ("sample_ready" is not consulted,
// so a core that is not ready enters with 0); ok when at least one was taken.
bool adminCPUCoreUsageFromStats(const platform::json::Json& stats, cpuCoreUsage& out);
// Compact JSON of the values, keys ascending, numbers in shortest form:
// {"cpu0":12.5,"cpu1":0}; "{}" when there are none.
std::string adminCPUCoreUsageJSONFromStats(const platform::json::Json& stats);
// The same for values already taken.
std::string adminCPUCoreUsageJSON(const std::map<std::string, double>& values);
// cpu0 -> "CPU 0"; any other id (the bare "cpu" too) in upper case.
std::string adminCPUCoreLabel(std::string_view id);

}  // namespace meshd::metrics
