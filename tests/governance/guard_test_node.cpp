// meshd as it runs in production, with one test-only handler in the place of
// the vote-open route: the governance forward to the primary and the mutation
// guard, then 200 with what the guard admitted ({"ok", "mode",
// "verification_status", "signer_wallet_id", "body_hash", "request_hash"}).
// Only integration tests start this program.
#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/governance/mutation_guard.h"
#include "run.h"

namespace {

using platform::json::Json;

void guardedMutation(meshd::frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                     const Json& payload, meshd::frame::Instant start, const meshd::frame::RouteSpec&) {
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(20));
  if (meshd::governance::forwardGovernanceMutationIfRequired(app, ctx, w, req, payload, start)) return;
  auto [admitted, ok] = meshd::governance::governanceMutationGuard(app, ctx, w, req, payload, start);
  if (!ok) return;
  meshd::frame::writeJSON(w, 200,
                          Json::obj({{"ok", true},
                                     {"mode", admitted.Mode},
                                     {"verification_status", admitted.VerificationStatus},
                                     {"signer_wallet_id", admitted.SignerWalletID},
                                     {"body_hash", admitted.BodyHash},
                                     {"request_hash", admitted.RequestHash}}),
                          start);
}

}  // namespace

int main() {
  return meshd::cmd::runMeshd({.beforeServe = [](meshd::frame::App& app) {
    app.handlers.set("/network/vote/open", guardedMutation);
  }});
}
