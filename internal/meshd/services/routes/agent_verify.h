// Verification of an agent: refused, answered from a recent success while a
// background refresh runs, or checked now; the outcome stored as a check row,
// the agent's status, score and times, and a health-proof event.
#pragma once

#include <chrono>
#include <cstdint>

#include "meshd/frame/app.h"
#include "meshd/services/mutation_error.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/json/value.h"

namespace meshd::services {

using platform::json::Json;

// Approved, neither revoked nor banned, and not revoked by the owner.
bool serviceRegistryAgentVerifiable(const Json& agent);
svcResult<Json> serviceRegistryVerifyAgent(frame::App& app, const platform::Context& ctx,
                                           std::string_view agentID);
svcResult<Json> serviceRegistryRunAndPersistAgentVerify(frame::App& app, const platform::Context& ctx,
                                                        const std::string& agentID, const Json& agent,
                                                        const Json& service);
// (answer, started).
std::pair<Json, bool> serviceRegistryMaybeStartAsyncVerify(frame::App& app, const std::string& agentID,
                                                           const Json& agent, const Json& service);
bool serviceRegistryAgentRecentSuccess(const Json& agent, std::chrono::seconds window);
std::chrono::seconds serviceRegistryAsyncVerifyRecentSuccessTTL();
std::chrono::seconds serviceRegistryAsyncVerifyTimeout();
double serviceRegistryScoreFromLatency(int64_t milliseconds);
platform::Status serviceRegistryInsertHealthCheck(const platform::Context& ctx, platform::db::Tx& tx,
                                                  const Json& check);

}  // namespace meshd::services
