/*
 * Reads the core list of a statistics document into percentages and display labels keyed by core
 * id, and writes the percentages as JSON text. The JSON functions and the CPU core history share
 * the same reader, so both see the same clamping and rounding.
 */
#include "meshd/metrics/cpu_core_usage.h"

#include <algorithm>

#include "meshd/frame/coercion.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "platform/json/writer.h"

namespace meshd::metrics {

using platform::json::Json;

bool adminCPUCoreUsageFromStats(const Json& stats, cpuCoreUsage& out) {
  out = {};
  const Json& cores = frame::member(frame::member(stats, "cpu"), "cores");
  if (!cores.is_array()) return false;
  for (const Json& core : cores.as_array()) {
    if (!core.is_object() && !core.is_record()) continue;
    const std::string id(frame::trimSpace(frame::relayString(frame::member(core, "id"))));
    if (id.empty()) continue;
    const double usage = std::clamp(frame::relayFloat(frame::member(core, "usage_percent")), 0.0, 100.0);
    // Clamped first, then rounded: 12.34567 is kept as 12.346. When an id occurs twice, the later
    // entry wins.
    out.values[id] = frame::roundFloat(3, usage);
    out.labels[id] = adminCPUCoreLabel(id);
  }
  return !out.values.empty();
}

std::string adminCPUCoreUsageJSON(const std::map<std::string, double>& values) {
  if (values.empty()) return "{}";
  Json obj = Json::object();
  for (const auto& [id, v] : values) obj[id] = v;
  auto text = platform::json::dump(obj);
  // A failed dump yields an empty object, so the caller still gets valid JSON.
  return text ? *text : std::string("{}");
}

std::string adminCPUCoreUsageJSONFromStats(const Json& stats) {
  cpuCoreUsage usage;
  if (!adminCPUCoreUsageFromStats(stats, usage)) return "{}";
  return adminCPUCoreUsageJSON(usage.values);
}

std::string adminCPUCoreLabel(std::string_view id) {
  // The size check sends the bare "cpu" to the upper-case branch, where it becomes "CPU" without a
  // trailing space.
  if (id.starts_with("cpu") && id.size() > 3) return "CPU " + std::string(id.substr(3));
  std::string out(id);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace meshd::metrics
