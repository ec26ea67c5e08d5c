// One check of one agent: a challenge, the DNS proof where one is required,
// the health document, and the signed challenge answer beside the test call.
// Every failure of the agent is a failed check, never an error.
#pragma once

#include <cstdint>
#include <string>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::services {

using platform::json::Json;

struct serviceRegistryCheckResult {
  bool ok = false;
  int64_t latencyMS = 0;
  Json errorCode;     // text or null
  Json errorMessage;  // text or null
  std::string proofSignature;
  Json record = Json::object();
};

serviceRegistryCheckResult serviceRegistryRunAvailabilityCheck(frame::App& app, const platform::Context& ctx,
                                                               const Json& agent, const Json& service);
bool serviceRegistryDNSProofRequired(const Json& agent, const Json& service);
bool serviceRegistryDNSProofPresent(frame::App& app, const platform::Context& ctx, std::string_view domain,
                                    std::string_view agentID, std::string_view nonce);
Json serviceRegistryChallengeRequestBody(const Json& challenge);
std::string serviceRegistryHTTPErrorMessage(const Json& decoded);
// SERVICE_HEALTH_TIMEOUT_SECONDS (5, at least 1).
std::chrono::seconds serviceRegistryHealthTimeout();
// SERVICE_REGISTRY_DNS_PROOF_TIMEOUT (1.2 s, 100 ms..5 s).
std::chrono::nanoseconds serviceRegistryDNSProofTimeout();

}  // namespace meshd::services
