// Readiness probes: may this node take the network's traffic (GET /readyz), and
// may this freshly started deployment slot take over its host (GET /deploy/readyz)?
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::node {

struct readinessRoute {
  std::string_view Method;
  std::string_view Path;
};

// The registry rows a ready node must serve, in the order they are reported.
inline constexpr std::array<readinessRoute, 13> readinessRequiredRoutes = {{
    {"GET", "/network/system/state"},
    {"GET", "/network/settings"},
    {"GET", "/network/overview"},
    {"GET", "/network/votes"},
    {"GET", "/network/electorate"},
    {"GET", "/network/nodes"},
    {"GET", "/network/node/heartbeats"},
    {"GET", "/network/services"},
    {"GET", "/network/blocklist"},
    {"GET", "/network/tombstones"},
    {"GET", "/network/availability/epochs"},
    {"GET", "/network/rewards/epochs"},
    {"GET", "/network/storage-lease/billing/epochs"},
}};

// GET /readyz: the cluster scope.
void handleReadiness(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
// GET /deploy/readyz: the deployment-local scope.
void handleDeploymentReadiness(frame::App& app, platform::http::ResponseWriter& w,
                               platform::http::Request& req);
// 200 without failures, else 503; a draining node answers 503 "draining" only.
void handleReadinessWithScope(frame::App& app, platform::http::ResponseWriter& w,
                              platform::http::Request& req, bool clusterScope);

// The readiness document and its status, for the handlers and their tests.
struct readinessAnswer {
  int status = 200;
  platform::json::Json doc;
  bool draining = false;
};
readinessAnswer buildReadiness(frame::App& app, const platform::Context& reqCtx, bool clusterScope);

// True when RELAY_LEDGER_PRODUCTION_FINALITY, RELAY_LEDGER_CERTIFIED_WRITES and
// RELAY_LEDGER_CERTIFIED_APPLY_ENGINE are all on: then a deployment slot needs the
// same wallet-transfer readiness as the cluster.
bool walletTransferDeploymentNeedsCluster();
// The deployment-local wallet-transfer rule over the wallet-write readiness record.
bool walletTransferDeploymentReady(const platform::json::Json& record);
// Whether the configured system chain source or expectations need the database.
bool readinessNeedsDB(const frame::App& app);
// Whether a failure list holds a "route_missing:..." entry.
bool hasRouteFailure(const std::vector<std::string>& failures);

// The common head of the readiness documents: "service", "runtime", "version",
// "build", "checked_at".
platform::json::Json readinessHead(const frame::App& app);

// Production finality applies with a database, or when the operator says so
// on a node without one (RELAY_LEDGER_PRODUCTION_FINALITY).
bool productionFinality(const frame::App& app);

// "pool_separation_enabled", "pool_warn_ms" and "pools" of a database section.
void addPoolDetails(const frame::App& app, platform::json::Json& db);

// One round trip on the pool under the context.
platform::Status pingPool(platform::db::Pool& pool, const platform::Context& ctx);

}  // namespace meshd::node
