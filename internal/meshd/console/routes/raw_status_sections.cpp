/*
 * Assembles the console's status answers: the dashboard, the system chain section, and the
 * database, flag and count blocks, along with the error shape shared by the sections. The
 * dashboard gathers the blocks in one pass under a single time limit and reports failures inside
 * its body, so one failing part does not hide the rest. The system chain section reads the same
 * chain state but turns a failure into a 503. Nothing is written to the database here; each call
 * reads configuration, metrics and tables afresh.
 */
#include <chrono>
#include <map>

#include "meshd/chain/settings.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/state.h"
#include "meshd/console/view_model.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/nonces/nonces.h"
#include "meshd/settlement/settlement.h"
#include "meshd/traffic/traffic.h"

namespace meshd::console {

namespace {

// In the dashboard this covers the database ping, the chain state, the counts and the daily series
// together, so a slow early step leaves less time for the later ones.
constexpr auto kDashboardLimit = std::chrono::milliseconds(1500);

// Counted from the planner's estimate: tables too large to scan on every refresh.
bool statusEstimatedTable(std::string_view name) {
  // Names listed here make adminCounts use measuredTableEstimate in place of safeTableCount. Of
  // the 16 tables the dashboard asks for, these five are estimated and the other 11 go through
  // safeTableCount.
  return name == "ttx" || name == "waves" || name == "error_log" || name == "query_log" ||
         name == "relay_sync_events";
}

}  // namespace

SectionAnswer adminSectionError(std::string_view section, int status, std::string_view code,
                                std::string_view message) {
  return {Json::obj({{"ok", Json(false)},
                     {"section", Json(section)},
                     {"error", Json::obj({{"code", Json(code)}, {"message", Json(message)}})}}),
          status};
}

// The first four flags come from the loaded configuration, and the two mutation flags after them
// are looked up in the environment on each call. The last five are fixed values, so no setting
// changes them.
Json adminSafeFlags(const frame::App& app) {
  return Json::obj(
      {{"ledger_writes_enabled", Json(app.cfg.Ledger.WritesEnabled)},
       {"rewards_dry_run_enabled", Json(app.cfg.Rewards.DryRunEnabled)},
       {"rewards_mutations_enabled", Json(app.cfg.Rewards.MutationsEnabled)},
       {"settlement_canary_enabled", Json(app.cfg.Rewards.SettlementCanaryEnabled)},
       {"availability_mutations_enabled",
        Json(frame::envBool("RELAY_AVAILABILITY_MUTATIONS_ENABLED", false))},
       {"billing_mutations_enabled", Json(frame::envBool("RELAY_BILLING_MUTATIONS_ENABLED", false))},
       {"relay_sync_event_apply_enabled", Json(true)},
       {"relay_sync_raw_sql_public", Json(false)},
       {"admin_mutations_enabled", Json(false)},
       {"fake_lease_or_charge_enabled", Json(false)},
       {"payout_execution_from_ui_enabled", Json(false)}});
}

Json adminDBStatus(frame::App& app, const platform::Context& ctx) {
  Json out = Json::object();
  out["configured"] = Json(app.hotPool() != nullptr);
  // Without a pool the answer stops at "configured" and "ok"; the ping, pool and metrics keys are
  // absent, not zero.
  if (!app.hotPool()) {
    out["ok"] = Json(false);
    return out;
  }
  // Timing starts before the connection is acquired, so ping_ms includes any wait for a free one
  // as well as the query itself.
  const auto start = std::chrono::steady_clock::now();
  // Stays empty on success, and "ok" and "error" are both derived from it, so they can't
  // contradict each other. The test query is tried only once a connection is there.
  std::string err;
  auto conn = app.adminPoolOrHot()->acquire(ctx);
  if (!conn) {
    err = conn.error().message();
  } else if (auto r = conn->query(ctx, "SELECT 1"); !r) {
    err = r.error().message();
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  out["ok"] = Json(err.empty());
  // Counted in whole microseconds and then divided, which keeps fractions of a millisecond: 1234
  // becomes 1.234.
  out["ping_ms"] = Json(static_cast<double>(micros) / 1000.0);
  out["pool_class"] = Json("admin");
  out["pool_separation_enabled"] = Json(app.cfg.DB.PoolSeparationEnabled);
  out["pools"] = app.dbPoolStatsSnapshot();
  // A negative lag is shown as 0.
  out["read_settlement_materializer_lag_ms"] =
      Json(std::max(0.0, settlement::readSettlementMaterializerLagMS(app)));
  out["read_nonce_fast_path"] = nonces::walletNonceFastMetricsSnapshot(app);
  out["overload_shield"] = traffic::admissionSnapshot(&app);
  if (!err.empty()) out["error"] = Json(err);
  return out;
}

Json adminCounts(frame::App& app, const platform::Context& ctx, const std::vector<std::string_view>& tables) {
  Json out = Json::object();
  for (auto name : tables) {
    if (!app.hotPool()) {
      // A caller that does not test for the pool itself gets 0 for each table; the dashboard
      // leaves the counts out instead.
      out[name] = Json(int64_t{0});
    } else if (!statusEstimatedTable(name)) {
      out[name] = Json(frame::safeTableCount(app, ctx, name));
    } else if (auto n = frame::measuredTableEstimate(app, ctx, name)) {
      out[name] = Json(*n);
    } else {
      // Not measured yet: no estimate, which the console shows as such, not as 0.
      out[name] = Json();
    }
  }
  return out;
}

Json adminDashboard(frame::App& app, const platform::http::Request& /*req*/) {
  const auto ctx = platform::Context().with_timeout(kDashboardLimit);
  Json out = Json::object();
  out["ok"] = Json(true);
  out["section"] = Json("dashboard");
  out["runtime"] = consoleRuntimeBlock(app);
  out["database"] = adminDBStatus(app, ctx);
  out["safe_flags"] = adminSafeFlags(app);
  const auto routes = app.routes.List();
  Json states = Json::object();
  for (const auto& r : routes) {
    // A state seen for the first time gets a null entry, which becomes 1 on the next line; three
    // routes in one state count 1, 2, 3. The reference is used up before the next lookup can add
    // an entry and move things.
    Json& n = states[std::string(r.State)];
    n = Json(n.is_null() ? int64_t{1} : n.as_int() + 1);
  }
  out["routes"] =
      Json::obj({{"total", Json(static_cast<int64_t>(routes.size()))}, {"states", std::move(states)}});
  out["links"] =
      Json::obj({{"healthz", Json("/healthz")}, {"readyz", Json("/readyz")}, {"docs", Json("/docs/")}});
  auto resolved = chain::networkSystemState(app, ctx);
  if (resolved.error || !resolved.state) {
    // Only a chain failure turns the top-level "ok" to false. A failed database ping shows in the
    // "ok" of the "database" block and nowhere else.
    out["ok"] = Json(false);
    out["system_chain"] =
        Json::obj({{"ok", Json(false)},
                   {"error", Json(resolved.error ? resolved.error->message
                                                 : std::string("system settings unavailable"))}});
  } else {
    const auto& s = *resolved.state;
    // The repository and the genesis hash are optional and are written as null when unset, so the
    // keys stay in place for a reader.
    out["system_chain"] =
        Json::obj({{"status", Json(s.Status)},
                   {"source", Json(s.Source)},
                   {"network_id", Json(s.NetworkID)},
                   {"repository", s.Repository ? s.Repository->toJSON() : Json()},
                   {"genesis_entry_hash", s.GenesisEntryHash ? Json(*s.GenesisEntryHash) : Json()},
                   {"settings_hash", Json(s.SettingsHash)},
                   {"settings_revision", Json(s.SettingsRevision)}});
  }
  // Without a pool both "counts" and "daily" are missing from the answer, which differs from a
  // "daily" that is present but null.
  if (app.hotPool()) {
    out["counts"] = adminCounts(
        app, ctx,
        {"wallet_balance_cache", "ttx", "delegated_spend_rules", "zk_coupons", "zk_active_blocks",
         "service_registry_services", "service_registry_agents", "peers", "hosts", "relay_sync_events",
         "reward_epochs", "payout_intents", "market_registry_markets", "error_log", "query_log", "waves"});
    // The metrics area's series, wired at start; none rather than invented
    // days when it is not.
    auto* p = consoleProviders(app);
    out["daily"] = p && p->dashboardDaily ? p->dashboardDaily(app, ctx, 30) : Json();
  }
  return out;
}

SectionAnswer adminSystemChain(frame::App& app, const platform::http::Request& /*req*/) {
  const auto ctx = platform::Context().with_timeout(kDashboardLimit);
  auto resolved = chain::networkSystemState(app, ctx);
  if (resolved.error || !resolved.state) {
    // The message falls back to a fixed text when the state is absent but no error came with it,
    // so the answer is never left without a reason.
    return adminSectionError(
        "system-chain", 503, "SYSTEM_CHAIN_READ_FAILED",
        resolved.error ? resolved.error->message : std::string("system settings unavailable"));
  }
  return {Json::obj({{"ok", Json(true)},
                     {"section", Json("system-chain")},
                     {"system_chain", resolved.state->toJSON()},
                     {"safe_flags", adminSafeFlags(app)}}),
          200};
}

}  // namespace meshd::console
