#include "meshd/registry/lifecycle/forward.h"

#include <chrono>

#include "meshd/governance/mutation_guard.h"
#include "meshd/ledger/transfer_forward.h"
#include "meshd/registry/lifecycle/mutation.h"

namespace meshd::registry {

namespace {

constexpr governance::primaryMutationForward kRegistryForward{
    .MarkHeader = kRegistryForwardedHeader,
    .RouteGroup = "registry_forward",
    .SecondHopMessage = "this Relay is not the registry mutation primary",
    .NotReadyMessage = "registry mutation primary is not ready",
    .InvalidRequestCode = "REGISTRY_INVALID_REQUEST",
    .BackendCode = "REGISTRY_SETTLEMENT_BACKEND_UNAVAILABLE",
    .InvalidResponseText = "registry mutation primary returned an invalid response",
    .FailedCallMessage = "registry mutation primary request failed",
};

}  // namespace

bool registryMutationAlreadyForwarded(const platform::http::Request* req) {
  return req != nullptr && ledger::forwardMarkHeaderSet(*req, kRegistryForwardedHeader);
}

bool forwardRegistryMutationIfRequired(frame::App& app, platform::http::ResponseWriter& w,
                                       const platform::http::Request& req, const platform::json::Json& body,
                                       frame::Instant start) {
  // A dev-mode change is a chain entry too, and only the primary appends those.
  const std::string mode = registryMutationMode();
  if (mode != kRegistryModeSignatureGuarded && mode != kRegistryModeDev) return false;
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(15));
  if (mode == kRegistryModeDev) {
    // No fee is settled in dev mode: the primary's wallet writes do not matter,
    // and only a primary every relay finds alike takes the change.
    governance::primaryMutationForward dev = kRegistryForward;
    dev.SharedPrimaryOnly = true;
    dev.ProbeReadiness = false;
    return governance::forwardMutationToPrimaryIfRequired(app, ctx, w, req, body, start, dev);
  }
  return governance::forwardMutationToPrimaryIfRequired(app, ctx, w, req, body, start, kRegistryForward);
}

}  // namespace meshd::registry
