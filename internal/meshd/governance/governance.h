// What other areas may call of governance. Built so far: the mutation mode and
// readiness checks that readiness and health report, and the finalizer snapshot
// (the finalizer itself arrives with the governance area).
#pragma once

#include <string>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::governance {

struct State;

// The area's App state (the finalizer's runtime record, not started).
frame::AreaState<State> newState(frame::App& app);

// "disabled", "enabled_dev" or "signature_guarded", from the environment.
std::string governanceMutationMode();

// True when the hot pool exists, the governance repository can be built (the
// App's system chain store, else one over the hot pool) and the tables
// wallet_balance_holds and wallet_balance_hold_events both exist. Errors read
// as false.
bool governanceProductionMutationPrerequisitesReady(frame::App& app, const platform::Context& ctx);
// The prerequisites, then the "wallet_transfer_ready" flag of the wallet-write
// readiness record.
bool governanceProductionMutationReady(frame::App& app, const platform::Context& ctx);

// A new dictionary: "enabled" (the finalizer task was started), its counters and
// gauges, and "last_error".
platform::json::Json governanceFinalizerSnapshot(const frame::App& app);

}  // namespace meshd::governance
