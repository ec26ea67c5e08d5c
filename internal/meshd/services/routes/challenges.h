// Agent challenges: issued as "challenge" rows of the health-check table,
// handed out again while young and unused, rate-limited on the unsigned
// challenge route and pruned when old.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "meshd/frame/app.h"
#include "meshd/services/mutation_error.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::services {

using platform::json::Json;

svcResult<Json> serviceRegistryCreateChallenge(frame::App& app, const platform::Context& ctx,
                                               std::string_view agentID);
// The challenge route: the same, after the per-agent limit
// (SERVICE_REGISTRY_CHALLENGE_RATE_LIMIT challenges per minute, 10; 429
// SERVICE_REGISTRY_RATE_LIMITED past it).
svcResult<Json> serviceRegistryCreateChallengeLimited(frame::App& app, const platform::Context& ctx,
                                                      std::string_view agentID);
// (challenge, reused).
svcResult<std::pair<Json, bool>> serviceRegistryGetOrCreateChallenge(frame::App& app,
                                                                     const platform::Context& ctx,
                                                                     std::string_view agentID);
platform::Result<std::optional<Json>> serviceRegistryFindReusableChallenge(frame::App& app,
                                                                           const platform::Context& ctx,
                                                                           std::string_view agentID,
                                                                           std::chrono::seconds window);
std::chrono::seconds serviceRegistryVerifyPendingChallengeTTL();

// Deletes at most limit challenge rows checked before the cut-off, oldest
// first; the number deleted. SERVICE_REGISTRY_CHALLENGE_RETENTION (24 h) is
// the age the operational retention cycle prunes at.
platform::Result<int64_t> pruneServiceRegistryChallenges(frame::App& app, const platform::Context& ctx,
                                                         std::chrono::system_clock::time_point cutoff,
                                                         int64_t limit);
std::chrono::seconds serviceRegistryChallengeRetention();

}  // namespace meshd::services
