/*
 * Builds the host statistics answer and creates the state of the metrics area.
 */
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/state.h"

namespace meshd::metrics {

platform::json::Json adminStats(frame::App& app, std::string_view requestHost) {
  if (app.hostMetrics) return hostStatsDocument(app.hostMetrics->cpuCores, app.cfg.Version, app.buildInfo(), requestHost);
  // Without shared host metrics, a reader made for this call alone stands in.
  cpuCoreUsageReader once;
  return hostStatsDocument(once, app.cfg.Version, app.buildInfo(), requestHost);
}

frame::AreaState<State> newState() {
  // The deleter pairs with the new beside it.
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

}  // namespace meshd::metrics
