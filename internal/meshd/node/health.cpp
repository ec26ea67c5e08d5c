/*
 * Assembles the node's health, metrics and route documents and writes them as JSON. buildHealth
 * gathers its sections one after another around a single ok flag that starts true and can only be
 * cleared; the final flag picks status 200 or 503. A failed database ping, an unready wallet
 * transfer under production finality, an unavailable system chain state or a degraded finalizer
 * clears it, while the other sections only inform. The steps that wait get their own time limits,
 * so a slow one does not use up the time of the next.
 */
#include "meshd/node/health.h"

#include <sys/stat.h>

#include <chrono>

#include "meshd/chain/settings.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/governance/governance.h"
#include "meshd/ledger/ledger.h"
#include "meshd/node/readiness.h"
#include "meshd/nonces/nonces.h"
#include "meshd/settlement/settlement.h"
#include "meshd/traffic/traffic.h"

namespace meshd::node {

namespace http = platform::http;
using frame::App;
using frame::elapsedMS;
using frame::Instant;
using frame::requestStart;
using platform::json::Json;
using namespace std::chrono_literals;

// Uses stat, which follows symbolic links: a dangling link counts as missing, while a directory or
// a file without read permission counts as present. A path below a directory that may not be
// searched also gives false.
bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The comparison is strict: with a limit of 5 s, a lag of 5.0 is still fine and 5.5 is degraded.
// The limit is asked for on each call.
bool finalizerDegraded(const Json& snapshot) {
  const Json& lagValue = frame::member(snapshot, "governance_due_lag_seconds");
  // A lag that is missing, an integer or a string counts as 0.0, so 600 does not degrade the
  // finalizer while 600.0 does under the default limit.
  const double lag = lagValue.is_double() ? lagValue.as_double() : 0.0;
  // Converted to fractional seconds to match the lag's unit: 1500ms becomes 1.5, so a lag of 1.6
  // is beyond it.
  const double limit =
      std::chrono::duration<double>(frame::envDuration("GOVERNANCE_FINALIZER_DEGRADED_AFTER", 30s)).count();
  return frame::relayBoolFromAny(frame::member(snapshot, "enabled")) && lag > limit;
}

// The waiting steps run in turn with limits of 300 ms, 1200 ms and 300 ms, so about 1.8 s is the
// most they take together if each keeps its limit. The system chain is read before the governance
// section because that section reports its settings revision.
healthAnswer buildHealth(App& app, const platform::Context& reqCtx, Instant handlerStart) {
  const auto& cfg = app.cfg;
  bool ok = true;
  Json doc = Json::obj({
      {"service", "meshd"},
      {"version", cfg.Version},
      {"build", frame::buildInfoPublicMap(app.buildInfo())},
      {"drain", app.drainSnapshot()},
  });

  Json states = Json::object();
  for (const auto& [state, n] : app.routes.StateCounts()) states.set(state, n);
  // elapsed_ms is taken here, ahead of the ping and the chain read, so it does not show how long
  // the whole report took.
  doc.set("http", Json::obj({
                      {"addr", cfg.HTTP.Addr},
                      {"unix_socket", cfg.HTTP.UnixSocket},
                      {"max_body", cfg.HTTP.MaxBodyBytes},
                      {"elapsed_ms", elapsedMS(handlerStart)},
                      {"hot_routes", static_cast<int64_t>(app.routes.routes().size())},
                      {"route_states", std::move(states)},
                  }));
  // Informational only: a missing file gives exists false but leaves the node's ok as it is.
  doc.set("pq", Json::obj({
                    {"configured", cfg.PQ.Configured},
                    {"path", cfg.PQ.Path},
                    {"daemon", cfg.PQ.Daemon},
                    {"pool_size", cfg.PQ.PoolSize},
                    {"exists", fileExists(cfg.PQ.Path)},
                }));
  doc.set("overload_shield", traffic::admissionSnapshot(&app));
  doc.set("read_nonce_fast_path", nonces::walletNonceFastMetricsSnapshot(app));
  doc.set("materializer",
          Json::obj({{"read_settlement_lag_ms", settlement::readSettlementMaterializerLagMS(app)}}));

  // Database: pinged only when there is a pool; a node without one stays ok.
  Json db = Json::obj({{"configured", cfg.DB.Configured}});
  // Without a pool the section holds just "configured", with no "ok" key, so a reader must not
  // take the missing key for a failure.
  if (platform::db::Pool* hot = app.hotPool()) {
    const Instant pingStart = std::chrono::steady_clock::now();
    auto st = pingPool(*hot, reqCtx.with_timeout(300ms));
    db.set("ok", st.has_value());
    db.set("ping_ms", elapsedMS(pingStart));
    if (!st) {
      db.set("error", st.error().message());
      ok = false;
    }
    // Runs after a failed ping too, so the pool's details are there when they are needed most.
    addPoolDetails(app, db);
  }
  doc.set("db", std::move(db));

  // Wallet write.
  Json walletWrite = ledger::walletTransferReadinessSnapshot(app, reqCtx.with_timeout(1200ms));
  // The snapshot is reported in either case, but an unready wallet fails the node only under
  // production finality. This check has to come before the move into doc below.
  if (productionFinality(app) &&
      !frame::relayBoolFromAny(frame::member(walletWrite, "wallet_transfer_ready")))
    ok = false;
  doc.set("wallet_write", std::move(walletWrite));

  // System chain: the expected hashes are only said to be set, never shown.
  const auto& sc = cfg.SystemChain;
  Json chainDoc = Json::obj({
      {"source", sc.Source},
      {"require_db", sc.RequireDB},
      {"expect_source", sc.ExpectSource},
      {"expect_genesis_hash", !sc.ExpectGenesisHash.empty()},
      {"expect_settings_hash", !sc.ExpectSettingsHash.empty()},
  });
  const Instant sysStart = std::chrono::steady_clock::now();
  auto sys = chain::networkSystemState(app, reqCtx.with_timeout(300ms));
  chainDoc.set("elapsed_ms", elapsedMS(sysStart));
  // A result with neither error nor state is also a failure and gets a general message; error_code
  // appears only when the error carries a code.
  if (sys.error || !sys.state) {
    chainDoc.set("ok", false);
    chainDoc.set("error", sys.error ? sys.error->message : std::string("system state unavailable"));
    if (sys.error && !sys.error->code.empty()) chainDoc.set("error_code", sys.error->code);
    ok = false;
  } else {
    const auto& st = *sys.state;
    chainDoc.set("ok", true);
    chainDoc.set("status", st.Status);
    chainDoc.set("active_source", st.Source);
    chainDoc.set("genesis_entry_hash", st.GenesisEntryHash ? Json(*st.GenesisEntryHash) : Json());
    chainDoc.set("settings_hash", st.SettingsHash);
    chainDoc.set("repository", st.Repository ? st.Repository->toJSON() : Json());
  }
  doc.set("system_chain", std::move(chainDoc));

  // Governance finalizer: degraded when a started finalizer's oldest due
  // proposal has waited longer than the limit.
  Json gov = governance::governanceFinalizerSnapshot(app);
  // A null snapshot becomes an empty object so the fields below have somewhere to go; it then
  // reads as not enabled and gets status "ok".
  if (gov.is_null()) gov = Json::object();
  // A revision of 0 or less, or no chain state, leaves the key out rather than reporting a zero
  // epoch.
  if (sys.state && sys.state->SettingsRevision > 0)
    gov.set("network_config_epoch", sys.state->SettingsRevision);
  if (finalizerDegraded(gov)) {
    gov.set("status", "degraded");
    gov.set("error_code", "FINALIZER_UNAVAILABLE");
    ok = false;
  } else {
    gov.set("status", "ok");
  }
  doc.set("governance", std::move(gov));

  // Set last, once every check has had its chance to clear the flag.
  doc.set("ok", ok);
  return {ok ? 200 : 503, std::move(doc)};
}

Json canaryHealthDocument(const App& app) {
  // Without a metrics object, a fresh one started at the process start time supplies the document,
  // so the route still answers. The finalizer snapshot goes in as it is, without the status that
  // buildHealth adds.
  Json doc = app.metrics ? app.metrics->snapshot() : frame::newCanaryMetrics(app.processStartAt)->snapshot();
  doc.set("governance", governance::governanceFinalizerSnapshot(app));
  return doc;
}

Json routesDocument(const App& app) {
  Json rows = Json::array();
  for (const auto& row : app.routes.List()) rows.push_back(row.toJSON());
  return Json::obj({{"ok", true}, {"routes", std::move(rows)}});
}

void handleHealth(App& app, http::ResponseWriter& w, http::Request& req) {
  const Instant start = requestStart(req);
  // The default context is not tied to the request, so the limits inside buildHealth are what
  // bound the waiting. The report times itself from this moment, whereas the answer is timed from
  // requestStart.
  healthAnswer a = buildHealth(app, platform::Context(), std::chrono::steady_clock::now());
  frame::writeJSON(w, a.status, a.doc, start);
}

void handleCanaryHealth(App& app, http::ResponseWriter& w, http::Request& req) {
  const Instant start = requestStart(req);
  frame::writeJSON(w, 200, canaryHealthDocument(app), start);
}

void handleRoutes(App& app, http::ResponseWriter& w, http::Request& req) {
  const Instant start = requestStart(req);
  frame::writeJSON(w, 200, routesDocument(app), start);
}

}  // namespace meshd::node
