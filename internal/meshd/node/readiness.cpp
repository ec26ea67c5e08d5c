/*
 * Builds the readiness answer as one JSON document with a list of failure codes that decides its
 * outcome. Each section checks one part, adds its object to the document and, where it counts,
 * appends a code. Checks go on after a failure, so one answer names all the problems, and a single
 * code is enough for 503. Two scopes share this path: the cluster scope wants transfers and
 * governance fully ready, the deployment scope mostly settles for their local parts. A draining
 * app is answered before the checks start.
 */
#include "meshd/node/readiness.h"

#include <fmt/format.h>

#include <chrono>

#include "meshd/chain/network_config.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/governance/governance.h"
#include "meshd/ledger/ledger.h"
#include "meshd/nonces/nonces.h"
#include "meshd/settlement/settlement.h"
#include "meshd/traffic/traffic.h"

namespace meshd::node {

namespace http = platform::http;
using frame::App;
using frame::envBool;
using frame::Instant;
using frame::requestStart;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

int64_t nowUnix() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

}  // namespace

// A configured database is enough by itself; the variable turns the same rule on without one. When
// this holds, a wallet transfer that is not ready can fail the answer.
bool productionFinality(const App& app) {
  return app.cfg.DB.Configured || envBool("RELAY_LEDGER_PRODUCTION_FINALITY", false);
}

void addPoolDetails(const App& app, Json& db) {
  db.set("pool_separation_enabled", app.cfg.DB.PoolSeparationEnabled);
  db.set("pool_warn_ms",
         static_cast<int64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(app.cfg.DB.PoolWarn).count()));
  db.set("pools", app.dbPoolStatsSnapshot());
}

Json readinessHead(const App& app) {
  return Json::obj({
      {"service", "meshd"},
      {"runtime", "meshd"},
      {"version", app.cfg.Version},
      {"build", frame::buildInfoPublicMap(app.buildInfo())},
      {"checked_at", nowUnix()},
  });
}

// Waiting for a free connection and running the query share the caller's time limit, so a pool
// with none to give can fail the ping just as a dead server does.
platform::Status pingPool(platform::db::Pool& pool, const platform::Context& ctx) {
  auto conn = pool.acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto r = conn->exec(ctx, "SELECT 1");
  if (!r) return platform::fail(std::move(r.error()));
  return {};
}

// With all three switches on, the deployment scope is held to the same transfer rule as the
// cluster scope.
bool walletTransferDeploymentNeedsCluster() {
  return envBool("RELAY_LEDGER_PRODUCTION_FINALITY", false) &&
         envBool("RELAY_LEDGER_CERTIFIED_WRITES", false) &&
         envBool("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", false);
}

// Works through the record from the widest pass to the narrowest. With the verifier and local
// backend ready, status "production_ok" and reason "not_wallet_ledger_primary" pass, while the
// same record with another reason does not.
bool walletTransferDeploymentReady(const Json& record) {
  if (frame::relayBoolFromAny(frame::member(record, "wallet_transfer_ready"))) return true;
  // Comes before the quorum exception, so a slot without a ready verifier is refused even while it
  // waits for quorum.
  if (!frame::relayBoolFromAny(frame::member(record, "signature_verifier_ready"))) return false;
  const std::string ledgerStatus = frame::relayString(frame::member(record, "ledger_status"));
  const std::string ledgerReason = frame::relayString(frame::member(record, "ledger_reason"));
  // A slot that cannot reach quorum yet may still take over its host.
  if (ledgerStatus == "blocked" && ledgerReason == "quorum_unavailable") return true;
  if (ledgerStatus != "production_ok") return false;
  if (!frame::relayBoolFromAny(frame::member(record, "local_backend_ready"))) return false;
  const std::string reason = frame::relayString(frame::member(record, "reason"));
  return reason == "not_wallet_ledger_primary" || reason == "wallet_ledger_primary_not_ready";
}

// A single expected hash is enough to require the database, even when the configured source is not
// "db".
bool readinessNeedsDB(const App& app) {
  const auto& sc = app.cfg.SystemChain;
  return sc.Source == "db" || sc.RequireDB || sc.ExpectSource == "system_chain_entries" ||
         !sc.ExpectGenesisHash.empty() || !sc.ExpectSettingsHash.empty();
}

bool hasRouteFailure(const std::vector<std::string>& failures) {
  constexpr std::string_view kPrefix = "route_missing:";
  for (const auto& f : failures) {
    if (f.size() >= kPrefix.size() && f.starts_with(kPrefix)) return true;
  }
  return false;
}

// Each timed step takes its own limit from reqCtx, so the limits add up: 500 + 800 + 1200 + 500
// ms, or 3 seconds at worst, besides the governance checks, which get reqCtx as it is.
readinessAnswer buildReadiness(App& app, const platform::Context& reqCtx, bool clusterScope) {
  const std::string_view scope = clusterScope ? "cluster" : "deployment_local";
  Json doc = readinessHead(app);
  doc.set("readiness_scope", scope);

  // Returns with only the head, the scope and the drain fields, so a reader cannot count on the
  // other sections being there. The last value makes the handler set the drain header.
  if (app.isDraining()) {
    doc.set("ok", false);
    doc.set("status", "draining");
    doc.set("drain", app.drainSnapshot());
    doc.set("failures", Json::arr({"draining"}));
    return {503, std::move(doc), true};
  }

  std::vector<std::string> failures;

  // Routes: a disabled row still counts as served.
  Json checked = Json::array();
  for (const auto& want : readinessRequiredRoutes) {
    auto row = app.routes.Find(want.Method, want.Path);
    Json entry = Json::obj({{"method", want.Method}, {"path", want.Path}, {"ok", row.has_value()}});
    if (row) {
      entry.set("state", row->State);
    } else {
      // A missing GET /x gives "route_missing:GET /x". The prefix must stay the one that
      // hasRouteFailure looks for, or the routes section would report ok.
      failures.push_back(fmt::format("route_missing:{} {}", want.Method, want.Path));
    }
    checked.push_back(std::move(entry));
  }
  doc.set("routes", Json::obj({{"ok", !hasRouteFailure(failures)}, {"checked", std::move(checked)}}));

  // Database.
  const bool needsDB = readinessNeedsDB(app);
  Json db = Json::obj({{"configured", app.cfg.DB.Configured}, {"required", needsDB}});
  platform::db::Pool* hot = app.hotPool();
  // A database that is not required counts as ok without being pinged, even when there is no pool.
  if (!needsDB) {
    db.set("ok", true);
  } else if (hot) {
    if (auto st = pingPool(*hot, reqCtx.with_timeout(500ms)); st) {
      db.set("ok", true);
    } else {
      db.set("ok", false);
      db.set("error", st.error().message());
      failures.emplace_back("db_ping_failed");
    }
  } else {
    db.set("ok", false);
    failures.emplace_back("db_pool_missing");
  }
  if (hot) addPoolDetails(app, db);
  doc.set("db", std::move(db));

  // System state, checked against the operator's expectations.
  Json system = Json::obj({{"ok", false}});
  auto sys = chain::networkSystemState(app, reqCtx.with_timeout(800ms));
  if (sys.error || !sys.state) {
    system.set("error", sys.error ? sys.error->message : std::string("system state unavailable"));
    failures.emplace_back("system_state_unavailable");
  } else {
    const auto& st = *sys.state;
    system.set("ok", true);
    system.set("source", st.Source);
    system.set("status", st.Status);
    system.set("genesis_entry_hash", st.GenesisEntryHash ? Json(*st.GenesisEntryHash) : Json());
    system.set("settings_hash", st.SettingsHash);
  }
  doc.set("system", std::move(system));

  // Ledger: direct writes must stay off.
  const bool writes = app.cfg.Ledger.WritesEnabled;
  doc.set("ledger", Json::obj({{"writes_enabled", writes}, {"required_off", true}, {"ok", !writes}}));
  if (writes) failures.emplace_back("ledger_writes_enabled");

  // Wallet transfer.
  Json walletWrite = ledger::walletTransferReadinessSnapshot(app, reqCtx.with_timeout(1200ms));
  const bool transferReady = frame::relayBoolFromAny(frame::member(walletWrite, "wallet_transfer_ready"));
  const bool finality = productionFinality(app);
  // Without production finality a transfer that is not ready shows up in wallet_write but fails
  // nothing.
  const bool transferBlocked = finality && !transferReady;
  if (transferBlocked) {
    // The cluster code is used for both scopes when the deployment needs the cluster. Otherwise
    // the deployment scope fails only if its local record does not pass either.
    if (clusterScope || walletTransferDeploymentNeedsCluster()) {
      failures.emplace_back("wallet_transfer_not_ready");
    } else if (!walletTransferDeploymentReady(walletWrite)) {
      failures.emplace_back("wallet_transfer_local_not_ready");
    }
  }

  // Governance writes.
  const bool mutationsEnabled = envBool("RELAY_GOVERNANCE_MUTATIONS_ENABLED", false);
  const bool devMode = envBool("RELAY_GOVERNANCE_DEV_MODE", false);
  // Both start as true, so governance counts as ready while mutations are off.
  bool localOK = true;
  bool productionReady = true;
  if (mutationsEnabled) {
    // Development mode together with mutations fails either scope, without asking the governance
    // code.
    if (devMode) {
      localOK = false;
      productionReady = false;
    } else {
      localOK = governance::governanceProductionMutationPrerequisitesReady(app, reqCtx);
      productionReady = governance::governanceProductionMutationReady(app, reqCtx);
    }
  }
  // "ok" is the production result in both scopes, so a deployment answer can be 200 with this
  // field false when the local prerequisites hold.
  doc.set("governance", Json::obj({{"mutations_enabled", mutationsEnabled},
                                   {"dev_mode", devMode},
                                   {"mutation_mode", governance::governanceMutationMode()},
                                   {"ok", productionReady},
                                   {"local_prerequisites_ok", localOK}}));
  if (mutationsEnabled) {
    if (clusterScope && !productionReady) failures.emplace_back("governance_mutations_not_ready");
    if (!clusterScope && !localOK) failures.emplace_back("governance_mutations_local_not_ready");
  }

  // Rewards: reported only.
  const auto& rw = app.cfg.Rewards;
  doc.set("rewards", Json::obj({{"dry_run_enabled", rw.DryRunEnabled},
                                {"mutations_enabled", rw.MutationsEnabled},
                                {"settlement_canary_enabled", rw.SettlementCanaryEnabled},
                                {"ledger_writes_enabled", writes},
                                {"max_canary_intents", rw.MaxCanaryIntentCount},
                                {"ok", !writes}}));

  // Network configuration.
  Json netRecord = chain::activeNetworkConfig(app, reqCtx.with_timeout(500ms));
  const bool netOK = frame::relayBoolFromAny(frame::member(netRecord, "ok"));
  doc.set("network_config", Json::obj({{"ok", netOK},
                                       {"status", frame::member(netRecord, "status")},
                                       {"config_epoch", frame::member(netRecord, "config_epoch")},
                                       {"config_hash", frame::member(netRecord, "config_hash")},
                                       {"financial_writes", frame::member(netRecord, "financial_writes")}}));
  // Without a configured database a broken network configuration is shown but does not fail the
  // answer.
  if (app.cfg.DB.Configured && !netOK) failures.emplace_back("network_config_broken");

  // Moved into the document only here, because the transfer checks above still read the record.
  doc.set("wallet_write", std::move(walletWrite));
  // Covers governance and transfer alone and ignores the scope. A deployment answer can be "ready"
  // with this false, and a missing route gives 503 while it may be true.
  doc.set("cluster_ready", productionReady && !transferBlocked);
  doc.set("overload_shield", traffic::admissionSnapshot(&app));
  doc.set("read_nonce_fast_path", nonces::walletNonceFastMetricsSnapshot(app));
  doc.set("materializer",
          Json::obj({{"read_settlement_lag_ms", settlement::readSettlementMaterializerLagMS(app)}}));

  // Must stay after the last check, since a code added later would be listed without changing the
  // status.
  const bool ok = failures.empty();
  doc.set("ok", ok);
  doc.set("status", ok ? "ready" : "not_ready");
  Json list = Json::array();
  // The texts are moved out, so the failures vector must not be read after this loop.
  for (auto& f : failures) list.push_back(Json(std::move(f)));
  doc.set("failures", std::move(list));
  return {ok ? 200 : 503, std::move(doc), false};
}

void handleReadinessWithScope(App& app, http::ResponseWriter& w, http::Request& req, bool clusterScope) {
  const Instant start = requestStart(req);
  readinessAnswer a = buildReadiness(app, platform::Context(), clusterScope);
  // Set before the write, because headers go out ahead of the body.
  if (a.draining) w.headers().set("X-Relay-Drain", "1");
  frame::writeJSON(w, a.status, a.doc, start);
}

void handleReadiness(App& app, http::ResponseWriter& w, http::Request& req) {
  handleReadinessWithScope(app, w, req, true);
}

void handleDeploymentReadiness(App& app, http::ResponseWriter& w, http::Request& req) {
  handleReadinessWithScope(app, w, req, false);
}

}  // namespace meshd::node
