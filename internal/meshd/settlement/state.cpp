/*
 * Creates the settlement State together with the deleter that frees it, and reports the
 * materializer lag in milliseconds, with 0 for a missing State or a negative value.
 */
#include "meshd/settlement/state.h"

#include "meshd/settlement/settlement.h"

namespace meshd::settlement {

frame::AreaState<State> newState(frame::App&) {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

double readSettlementMaterializerLagMS(const frame::App& app) {
  if (!app.settlement) return 0;
  int64_t micros = app.settlement->materializerLagMicros.load(std::memory_order_relaxed);
  return micros < 0 ? 0.0 : static_cast<double>(micros) / 1000.0;
}

}  // namespace meshd::settlement
