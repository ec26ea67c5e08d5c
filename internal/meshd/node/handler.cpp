/*
 * Builds the node's request handlers. Handler fills a fresh router in a fixed sequence (direct
 * routes, host-only routes, the console's routes, then one entry per registry row) and passes it
 * to the middleware chain together with the admission hook. The route closures hold a reference to
 * the App, so the App must outlive the handlers returned here. The registry is read once, during
 * the call, so rows have to be in place before it.
 */
#include "meshd/node/handler.h"

#include <memory>

#include "meshd/console/routes/console_routes.h"
#include "meshd/frame/dispatcher.h"
#include "meshd/frame/docs_version.h"
#include "meshd/frame/drain.h"
#include "meshd/frame/middleware.h"
#include "meshd/node/health.h"
#include "meshd/node/migration_manifest.h"
#include "meshd/node/readiness.h"
#include "meshd/node/root.h"
#include "meshd/registry/lifecycle/challenge_proof.h"
#include "meshd/replication/sync_log.h"
#include "meshd/traffic/traffic.h"

namespace meshd::node {

namespace http = platform::http;
using frame::App;

platform::http::Handler Handler(App& app) {
  auto router = std::make_shared<frame::NodeRouter>();
  // The router calls with request then writer, while the node's handlers take the App, the writer,
  // then the request; this adapter swaps them. fn is a plain function pointer, so copying it into
  // the closure leaves nothing of this frame behind.
  auto direct = [&](std::string_view pattern, void (*fn)(App&, http::ResponseWriter&, http::Request&)) {
    router->add(pattern, [&app, fn](http::Request& r, http::ResponseWriter& w) { fn(app, w, r); });
  };
  // Local-only routes answer a foreign caller as if they did not exist.
  auto localOnly = [&](std::string_view pattern, void (*fn)(App&, http::ResponseWriter&, http::Request&)) {
    router->add(pattern, [&app, fn](http::Request& r, http::ResponseWriter& w) {
      // Checked on each request and before fn runs, so a refused caller never sets off the work
      // behind the route, such as the database ping of the health report.
      if (!frame::allowLocalRequest(r)) {
        frame::writePlainNotFound(w);
        return;
      }
      fn(app, w, r);
    });
  };
  direct("GET /{$}", handleRoot);
  direct("GET /docs", frame::handleDocsRedirect);
  direct("GET /docs/", frame::handleDocs);
  direct("GET /favicon.ico", frame::handleFavicon);
  direct("GET /favicon.svg", frame::handleFavicon);
  direct("GET /version", frame::handleVersion);
  direct("GET /healthz", frame::handleLiveness);
  direct("GET /readyz", handleReadiness);
  direct("GET /deploy/readyz", handleDeploymentReadiness);
  direct("GET /internal/drain", frame::handleInternalDrainStatus);
  direct("POST /internal/drain/start", frame::handleInternalDrainStart);
  direct("GET /internal/inflight", frame::handleInternalInflight);
  direct("GET /.well-known/orvek/relay.json", replication::handleRelayWellKnown);
  direct("GET /.well-known/orvek/node-challenge", registry::handleNodeChallenge);
  localOnly("GET /__meshd/health", handleHealth);
  localOnly("GET /__meshd/canary-health", handleCanaryHealth);
  localOnly("GET /__meshd/migration", handleMigrationManifest);
  localOnly("GET /__meshd/routes", handleRoutes);
  console::registerAdminConsole(app, *router);

  // Each row is bound to its handler now, so no table lookup happens per request.
  for (const auto& row : app.routes.List()) {
    // The lookup uses the path alone, so rows that share a path under different methods get the
    // same handler; the row passed along tells them apart.
    const frame::RouteHandler* bound = app.handlers.find(row.Path);
    // The row is captured by value because the loop variable is gone when requests arrive. bound
    // is kept as a pointer, so the handler table must stay in place while the node serves.
    router->add(row.muxPattern(), [&app, row, bound](http::Request& r, http::ResponseWriter& w) {
      frame::handleHotRoute(app, w, r, row, bound);
    });
  }
  return frame::buildMiddlewareChain(app, std::move(router), traffic::admissionHook(app));
}

platform::http::Handler LaneFullHandler(App& app) {
  // Admission refuses every request that gets there, so the router stays empty.
  return frame::buildMiddlewareChain(app, std::make_shared<frame::NodeRouter>(),
                                     traffic::admissionLaneFullHook(app));
}

}  // namespace meshd::node
