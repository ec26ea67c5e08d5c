// What other areas may call of governance. Built so far: the mutation mode and
// readiness checks that readiness and health report, and the finalizer snapshot
// (the finalizer itself arrives with the governance area).
#pragma once

#include <string>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::governance {

// "disabled", "enabled_dev" or "signature_guarded", from the environment.
std::string governanceMutationMode();

bool governanceProductionMutationPrerequisitesReady(frame::App& app, const platform::Context& ctx);
bool governanceProductionMutationReady(frame::App& app, const platform::Context& ctx);

// A new dictionary: "enabled" (the finalizer task was started), its counters and
// gauges, and "last_error".
platform::json::Json governanceFinalizerSnapshot(const frame::App& app);

}  // namespace meshd::governance
