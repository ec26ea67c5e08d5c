// The background agent verifier: every cycle a few approved agents of active
// services that are pending, offline or degraded and due are verified; the
// cycle also prunes old challenge rows.
#pragma once

#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::services {

void startServiceRegistryVerifierWorker(frame::App& app);
void runServiceRegistryVerifierCycle(frame::App& app, const platform::Context& ctx);
platform::Result<std::vector<std::string>> serviceRegistryVerifierAgentIDs(frame::App& app,
                                                                           const platform::Context& ctx);

frame::Duration serviceRegistryVerifierInterval();
frame::Duration serviceRegistryVerifierTimeout();
frame::Duration serviceRegistryVerifierAgentTimeout();
frame::Duration serviceRegistryVerifierRecheckInterval();
int64_t serviceRegistryVerifierLimit();

}  // namespace meshd::services
