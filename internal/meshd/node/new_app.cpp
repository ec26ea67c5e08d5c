/*
 * Turns a Config into a running App in one straight sequence. Connection pools come first when a
 * database is configured, then the states and hooks of the areas, built against the same App
 * object, then the handler table. A nonce schema check on the hot pool follows, and only a node
 * that passes it gets its signal link and background workers. Errors come back through the Result;
 * once a pool is stored in the App, the App is closed before the error is returned.
 */
#include "meshd/node/new_app.h"

#include <fmt/format.h>

#include "meshd/availability/routes/heartbeat_cache.h"
#include "meshd/availability/routes/state.h"
#include "meshd/frame/text.h"
#include "meshd/zk/routes/state.h"
#include "meshd/blocks/blocks.h"
#include "meshd/chain/state.h"
#include "meshd/frame/env.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/mutation_guard.h"
#include "meshd/governance/apply/proposal_application.h"
#include "meshd/ledger/ledger.h"
#include "meshd/wallets/state.h"
#include "meshd/wallets/wallets.h"
#include "meshd/ledger/state.h"
#include "meshd/node/relay_sync_hooks.h"
#include "meshd/node/wiring.h"
#include "meshd/nonces/nonces.h"
#include "meshd/console/console.h"
#include "meshd/node/console_providers.h"
#include "meshd/metrics/metrics.h"
#include "meshd/observability/state.h"
#include "meshd/registry/lifecycle/lifecycle.h"
#include "meshd/registry/directory/read_routes.h"
#include "meshd/settlement/settlement.h"
#include "meshd/services/state.h"
#include "meshd/settlement/state.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/traffic.h"
#include "platform/log/log.h"

namespace meshd::node {

using frame::App;
using frame::Config;
using frame::DBConfig;
using frame::envBool;
using frame::envDuration;
using frame::trimSpace;
namespace db = platform::db;

namespace {

// Joins the configured base, or the built-in one when that is blank, with the dashed pool name:
// base "relay" and name "hot_api" give "relay-hot-api". Only the suffix is rewritten, so
// underscores in the base stay.
std::string poolApplicationName(const DBConfig& db, std::string_view name) {
  std::string base(trimSpace(db.ApplicationName));
  if (base.empty()) base = "orvek-meshd";
  std::string suffix(name);
  for (auto& c : suffix)
    if (c == '_') c = '-';
  return base + "-" + suffix;
}

// Warms a new hot connection: the statements and pages the hot paths touch first.
platform::Status warmDBHotConnection(db::Conn& conn) {
  // One context carries the budget for the prepared statements and the whole list below, so the
  // limit is shared, not granted per statement.
  auto timeout = envDuration("RELAY_DB_HOT_WARMUP_TIMEOUT", std::chrono::milliseconds(750));
  platform::Context ctx = platform::Context().with_timeout(timeout);
  nonces::prepareHotStatements(ctx, conn);
  static constexpr std::string_view kWarm[] = {
      "SELECT 1 FROM wallet_keys LIMIT 1",
      "SELECT 1 FROM wallet_ledger_projection ORDER BY wallet_id LIMIT 1",
      "SELECT 1 FROM wallet_balance_cache LIMIT 1",
      "SELECT 1 FROM relay_read_settlements WHERE nonce_id = ''",
      "SELECT 1 FROM wallet_nonce WHERE nonce_id = ''",
  };
  for (auto sql : kWarm) {
    if (ctx.expired()) break;
    (void)conn.exec(ctx, sql);  // missing tables are fine: this only warms caches
  }
  // Success whatever the statements did, so a failed or cut-short warm-up does not count against
  // the connection.
  return {};
}

}  // namespace

platform::Result<db::Pool> newDBPool(std::string_view name, int32_t maxConns, int32_t minConns,
                                     const DBConfig& dbc) {
  db::PoolOptions o;
  o.max_conns = maxConns;
  o.min_conns = minConns;
  o.health_check_period = std::chrono::seconds(30);
  // The 64-bit setting is capped before the cast, since the option is a plain int: 3000000000
  // becomes 2147483647.
  o.statement_cache_capacity = static_cast<int>(std::min<int64_t>(dbc.StatementCacheCapacity, INT32_MAX));
  o.description_cache_capacity = static_cast<int>(std::min<int64_t>(dbc.DescriptionCacheCapacity, INT32_MAX));
  o.exec_mode = db::parse_query_exec_mode(dbc.QueryExecMode);
  o.application_name = poolApplicationName(dbc, name);
  if (!dbc.Schema.empty()) o.search_path = dbc.Schema;
  // The raw name with its underscore is matched here, so renaming the hot pool in NewApp without
  // changing this line would drop its warm-up.
  if (name == "hot_api" && envBool("RELAY_DB_HOT_WARMUP_ENABLED", true)) {
    o.after_connect = [](db::Conn& c) { return warmDBHotConnection(c); };
  }
  return db::Pool::create(dbc.ConnString(), std::move(o));
}

platform::Result<std::unique_ptr<App>> NewApp(std::stop_token signalStop, Config cfg) {
  // Checked before the App exists, so this refusal has nothing to close. All three conditions must
  // hold: a "db" source without the require flag still starts with no database.
  if (cfg.SystemChain.Source == "db" && cfg.SystemChain.RequireDB && !cfg.DB.Configured) {
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          "RELAY_SYSTEM_CHAIN_REQUIRE_DB=1 requires configured database");
  }
  auto app = std::make_unique<App>();
  if (cfg.DB.Configured) {
    // A reference into cfg, which is moved into the App further down; every use of d has to stay
    // before that move.
    const DBConfig& d = cfg.DB;
    auto hot = newDBPool("hot_api", d.HotMaxConns, d.HotMinConns, d);
    if (!hot) return platform::fail(std::move(hot.error()));
    app->pool = std::move(*hot);
    // At most one connection and no minimum, so two users of this pool can never hold a connection
    // at the same time.
    auto applier = newDBPool("certified_applier", 1, 0, d);
    if (!applier) {
      app->Close();
      return platform::fail(std::move(applier.error()));
    }
    app->applierPool = std::move(*applier);
    // With separation off these three slots stay empty; the hot and applier pools exist either
    // way.
    if (d.PoolSeparationEnabled) {
      struct Spec {
        const char* name;
        int32_t max, min;
        std::optional<db::Pool>* slot;
      } specs[] = {{"admin", d.AdminMaxConns, d.AdminMinConns, &app->adminPool},
                   {"sync", d.SyncMaxConns, d.SyncMinConns, &app->syncPool},
                   {"background", d.BGMaxConns, d.BGMinConns, &app->bgPool}};
      // Each pool goes into the App as soon as it is made, so when a later one fails, Close runs
      // on an App that already owns the earlier ones.
      for (auto& s : specs) {
        auto p = newDBPool(s.name, s.max, s.min, d);
        if (!p) {
          app->Close();
          return platform::fail(std::move(p.error()));
        }
        *s.slot = std::move(*p);
      }
    }
  }
  // The code below must read app->cfg, as cfg is moved from here on. The move comes before the
  // factories because they receive the App or its cfg.
  app->cfg = std::move(cfg);
  app->processStartAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The factories take the App while it is still being filled, so during construction they find
  // only the members that the lines above have set. Reordering this list changes what a factory
  // can see.
  app->chain = chain::newState(*app);
  registry::installRegistryProjection(*app);
  governance::installSystemChainWriterAuthority(*app);
  app->routes = frame::NewRouteRegistry();
  app->traffic = traffic::newState(app->cfg);
  // Read the node key now, so a node without one says so once at start.
  (void)traffic::nodeSigningKey(app.get());
  app->earlyReject = traffic::rejectEarlyRoutePayload;
  app->wallets = wallets::newState(*app);
  app->ledger = ledger::newState(*app);
  app->settlement = settlement::newState(*app);
  app->nonces = nonces::newState(*app);
  app->governance = governance::newState(*app);
  governance::installGovernanceProposalAppliers(*app);
  app->observability = observability::newState();
  installRelaySyncState(*app);
  app->blocks = blocks::newState(*app);
  registry::installRegistryDirectory(*app);
  app->availability = availability::newState();
  app->services = services::newState();
  app->zk = zk::newState();
  app->hostMetrics = metrics::newState();
  app->console = console::newState();
  wireConsoleProviders(*app);
  app->metrics = frame::newCanaryMetrics(app->processStartAt);
  registerHandlers(app->handlers);

  // The context ends after ten seconds or on the stop signal, whichever is first. The check stands
  // before the worker start, so a failure returns without those workers running.
  if (auto st = nonces::requireFastNonceSchemaReady(
          app->hotPool(), platform::Context(signalStop).with_timeout(std::chrono::seconds(10)));
      !st) {
    app->Close();
    return platform::fail(std::move(st.error()));
  }

  // The first signal cancels background work at once.
  app->linkSignal(signalStop);
  // The workers get the App by reference, so the state they use must be in place by now.
  startBackgroundWorkers(*app);
  // Not one of the fifteen: the coalesced heartbeat write's task, idle until
  // its switch hands it heartbeats.
  availability::startHeartbeatFlushWorker(*app);
  return app;
}

}  // namespace meshd::node
