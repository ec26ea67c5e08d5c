/*
 * Decides whether governance changes are allowed and whether the node can carry them out, and
 * reports the finalizer's runtime record as JSON. The mode comes from the environment alone, while
 * readiness is a chain of checks: the prerequisites first, then the wallet-transfer record, with
 * an injected settlement service standing in for both. The snapshot only reads the State that the
 * finalizer updates under its mutex, so it also works before the start and without any state.
 */
#include "meshd/governance/governance.h"

#include <chrono>

#include "meshd/chain/state.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/governance/electorate.h"
#include "meshd/governance/routes.h"
#include "meshd/governance/state.h"
#include "meshd/ledger/ledger.h"

namespace meshd::governance {

using platform::json::Json;

namespace {

Json countsObject(const std::map<std::string, int64_t>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The repository is built over the App's chain store, else over the hot pool.
bool governanceRepositoryAvailable(frame::App& app) {
  return (app.chain && app.chain->systemChainStore) || app.hotPool() != nullptr;
}

}  // namespace

frame::AreaState<State> newState(frame::App&) {
  // The deleter is made here, where State is a complete type; governance.h only declares it.
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

void registerHandlers(frame::HandlerTable& table) {
  table.set(
      "/network/electorate",
      [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const Json&,
         frame::Instant start, const frame::RouteSpec&) { handleNetworkElectorate(app, w, req, start); });
  registerGovernanceRoutes(table);
}

std::string governanceMutationMode() {
  // This switch comes first: development mode has no effect while mutations are off.
  if (!frame::envBool("RELAY_GOVERNANCE_MUTATIONS_ENABLED", false)) return "disabled";
  if (frame::envBool("RELAY_GOVERNANCE_DEV_MODE", false)) return "enabled_dev";
  return "signature_guarded";
}

namespace {

bool settlementInjected(const frame::App& app) {
  return app.governance && app.governance->settlement;
}

}  // namespace

bool governanceProductionMutationPrerequisitesReady(frame::App& app, const platform::Context& ctx) {
  // An injected service settles without the pool and the hold tables, so neither is looked at.
  if (settlementInjected(app)) return true;
  if (!app.hotPool()) return false;
  if (!governanceRepositoryAvailable(app)) return false;
  if (!frame::explorerTableExists(app, ctx, "wallet_balance_holds")) return false;
  return frame::explorerTableExists(app, ctx, "wallet_balance_hold_events");
}

bool governanceProductionMutationReady(frame::App& app, const platform::Context& ctx) {
  if (!governanceProductionMutationPrerequisitesReady(app, ctx)) return false;
  // Asked again because the prerequisites also pass with a real pool, and only that case needs the
  // ledger's record.
  if (settlementInjected(app)) return true;
  Json record = ledger::walletTransferReadinessSnapshot(app, ctx);
  const Json* ready = record.find("wallet_transfer_ready");
  // A record without the flag counts as not ready.
  return ready && frame::relayBoolFromAny(*ready);
}

Json governanceFinalizerSnapshot(const frame::App& app) {
  State empty;
  // An App without governance state reports the zero values of a local State, so callers get the
  // same keys either way.
  const State& s = app.governance ? *app.governance : empty;
  // Held until the return, so the counters and gauges in one snapshot belong together.
  std::lock_guard lock(s.mu);
  Json out = Json::object();
  out["enabled"] = s.started;
  out["governance_open_proposals"] = s.openProposals;
  out["governance_due_proposals"] = s.dueProposals;
  out["governance_finalization_latency_seconds"] = frame::percentileReport(s.latencySeconds);
  out["governance_finalization_total"] = countsObject(s.finalizedByOutcome);
  out["governance_finalization_total_all"] = s.finalizedTotal;
  out["governance_finalization_failures_total"] = countsObject(s.failuresByReason);
  out["governance_finalization_failures_all"] = s.failuresTotal;
  out["governance_finalization_conflicts_total"] = s.conflictsTotal;
  out["governance_application_pending"] = s.applicationPending;
  out["governance_application_lag_seconds"] = s.applicationLag;
  out["governance_deposit_settlement_pending"] = s.depositPending;
  out["governance_due_lag_seconds"] = s.oldestDueLag;
  out["governance_outbox_lag_seconds"] = s.outboxLag;
  // Stays null while no deadline is recorded, which the clock's epoch value stands for, or when
  // the time cannot be written as text.
  Json nextDue;
  if (s.nextDue != std::chrono::system_clock::time_point{}) {
    // Whole seconds, rounded down: a deadline at 1735787045.75 is shown as 1735787045.
    auto secs = std::chrono::floor<std::chrono::seconds>(s.nextDue.time_since_epoch()).count();
    std::string text = frame::unixRFC3339(secs);
    if (!text.empty()) nextDue = std::move(text);
  }
  out["governance_scheduler_next_due_timestamp"] = std::move(nextDue);
  // An error text of nothing but white space is reported as null.
  auto lastError = frame::trimSpace(s.lastError);
  out["last_error"] = lastError.empty() ? Json() : Json(lastError);
  return out;
}

}  // namespace meshd::governance
