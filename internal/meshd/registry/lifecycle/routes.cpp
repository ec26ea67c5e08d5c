/*
 * Binds the five node and service paths to their handlers and gives the chain the function that
 * projects registry entries. Neither function does registry work itself.
 */
#include "meshd/chain/state.h"
#include "meshd/registry/lifecycle/lifecycle.h"

namespace meshd::registry {

namespace {

// Fn is a template argument, so the lambda captures nothing and each handler has its own
// instantiation; the RouteSpec is dropped because the handlers take none.
template <void (*Fn)(frame::App&, platform::http::ResponseWriter&, platform::http::Request&,
                     const platform::json::Json&, frame::Instant)>
frame::RouteHandler route() {
  return [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
            const platform::json::Json& payload, frame::Instant start,
            const frame::RouteSpec&) { Fn(app, w, req, payload, start); };
}

}  // namespace

void registerHandlers(frame::HandlerTable& table) {
  table.set("/network/node/join", route<handleNetworkNodeJoin>());
  table.set("/network/node/challenge/verify", route<handleNetworkNodeChallengeVerify>());
  table.set("/network/service/challenge/verify", route<handleNetworkServiceChallengeVerify>());
  table.set("/network/service/join", route<handleNetworkServiceJoin>());
  table.set("/network/node/status", route<handleNetworkNodeStatus>());
}

// With no chain set this does nothing, so app.chain must be in place before the call.
void installRegistryProjection(frame::App& app) {
  if (app.chain) app.chain->registryProjection = projectNetworkRegistrySystemEntryTx;
}

}  // namespace meshd::registry
