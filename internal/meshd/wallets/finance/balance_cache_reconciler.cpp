#include "meshd/wallets/finance/balance_cache_reconciler.h"

#include <algorithm>
#include <chrono>

#include "meshd/frame/amounts.h"
#include "meshd/frame/background_wait.h"
#include "platform/log/log.h"

namespace meshd::wallets {

using namespace std::chrono_literals;
using platform::json::Json;

namespace {

// The wallets' history as the triggers keep it beside ttx and minting: each
// projection row must equal its wallet's history, no balance may be negative,
// and the history must count what minting holds. Without those tables nothing.
constexpr std::string_view kHistoryChecksSQL =
    " history AS ("
    " SELECT (SELECT COUNT(*) FROM wallet_ledger_projection p"
    " LEFT JOIN wallet_history_balances h ON h.wallet_id::text = p.wallet_id::text"
    " WHERE COALESCE(h.units, 0) <> p.balance)::bigint AS m,"
    " ((SELECT COALESCE(SUM(units), 0) FROM wallet_history_balances WHERE units < 0)"
    " + (SELECT COALESCE(SUM(balance), 0) FROM wallet_ledger_projection WHERE balance < 0))::numeric AS "
    "negative,"
    " ((SELECT COALESCE(SUM(amount), 0) FROM minting)"
    " - COALESCE((SELECT minted_units FROM wallet_history_totals WHERE id = 1), 0))::numeric AS minted_gap),";
constexpr std::string_view kNoHistoryChecksSQL =
    " history AS (SELECT 0::bigint AS m, 0::numeric AS negative, 0::numeric AS minted_gap),";

// The figures and the row change in one statement, so a verdict always
// describes the data it was measured on.
std::string reconcileSQL(bool withHistory) {
  return std::string(
             "WITH canonical AS ("
             " SELECT COALESCE(SUM(balance) FILTER (WHERE balance > 0), 0)::numeric(78,0) AS total"
             " FROM wallet_ledger_projection),"
             " cached AS ("
             " SELECT COALESCE(SUM(balance) FILTER (WHERE balance > 0), 0)::numeric(20,9) AS total FROM "
             "wallet_balance_cache),"
             " height AS (SELECT COALESCE(MAX(ledger_height), 0)::bigint AS h FROM ledger_certificates),"
             " mismatches AS ("
             " SELECT COUNT(*)::bigint AS m FROM wallet_ledger_projection p"
             " FULL OUTER JOIN wallet_balance_cache c ON c.wallet_id::text = p.wallet_id::text"
             " WHERE COALESCE(p.balance, 0)::numeric(78,0)"
             " IS DISTINCT FROM (COALESCE(c.balance, 0) * 1000000000)::numeric(78,0)),") +
         std::string(withHistory ? kHistoryChecksSQL : kNoHistoryChecksSQL) +
         " verdict AS (SELECT (mismatches.m = 0 AND history.m = 0 AND history.negative = 0"
         " AND history.minted_gap = 0) AS ok FROM mismatches, history),"
         " updated AS ("
         " UPDATE wallet_balance_cache_state s SET canonical_height = height.h,"
         " cache_height = CASE WHEN verdict.ok THEN height.h ELSE LEAST(s.cache_height, height.h) END,"
         " cache_total = cached.total, canonical_total = (canonical.total / 1000000000)::numeric(20,9),"
         " status = CASE WHEN verdict.ok THEN 'ok' ELSE 'rebuild_required' END,"
         " updated_at = now(), last_reconciled_at = now(),"
         " last_error = NULLIF(concat_ws(';',"
         " CASE WHEN mismatches.m > 0 THEN 'wallet_projection_mismatch_count=' || mismatches.m::text END,"
         " CASE WHEN history.m > 0 THEN 'wallet_history_mismatch_count=' || history.m::text END,"
         " CASE WHEN history.negative <> 0 THEN 'negative_balance_units=' || history.negative::text END,"
         " CASE WHEN history.minted_gap <> 0 THEN 'minted_history_gap_units=' || history.minted_gap::text "
         "END), '')"
         " FROM canonical, cached, height, mismatches, history, verdict WHERE s.id = 1"
         " RETURNING s.cache_height, s.canonical_height, s.cache_total::text, s.canonical_total::text, "
         "mismatches.m + history.m, s.status, COALESCE(s.last_error, ''))"
         " SELECT * FROM updated";
}

int64_t wholeSeconds(frame::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// a minus b of two 9-decimal token texts, as 9-decimal token text.
std::string decimal9Diff(std::string_view a, std::string_view b) {
  auto ua = frame::decimal9ToUnitsString(a);
  auto ub = frame::decimal9ToUnitsString(b);
  frame::BigInt x = ua ? frame::parseBigInt(*ua).value_or(0) : 0;
  frame::BigInt y = ub ? frame::parseBigInt(*ub).value_or(0) : 0;
  return frame::formatUnitsToDecimal9(frame::BigInt(x - y).str());
}

}  // namespace

frame::Duration walletBalanceCacheReconcileInterval() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_WALLET_CACHE_RECONCILE_INTERVAL", 300s), 60s);
}

frame::Duration walletBalanceCacheReconcileTimeout() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_WALLET_CACHE_RECONCILE_TIMEOUT", 10s), 1s);
}

frame::Duration walletBalanceCacheReconcileGrace() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_WALLET_CACHE_RECONCILE_GRACE", 30s), 10s);
}

frame::Duration walletBalanceCacheStaleAfter() {
  const frame::Duration minimum = walletBalanceCacheReconcileInterval() +
                                  walletBalanceCacheReconcileTimeout() + walletBalanceCacheReconcileGrace();
  return std::max(frame::envDuration("RELAY_WALLET_CACHE_STALE_AFTER", minimum), minimum);
}

Json walletBalanceCacheReconciliationPolicy() {
  const int64_t interval = wholeSeconds(walletBalanceCacheReconcileInterval());
  const int64_t timeout = wholeSeconds(walletBalanceCacheReconcileTimeout());
  const int64_t grace = wholeSeconds(walletBalanceCacheReconcileGrace());
  return Json::obj({{"interval_seconds", interval},
                    {"timeout_seconds", timeout},
                    {"grace_seconds", grace},
                    {"minimum_stale_after_seconds", interval + timeout + grace},
                    {"stale_after_seconds", wholeSeconds(walletBalanceCacheStaleAfter())}});
}

std::optional<walletBalanceCacheReconciliation> runWalletBalanceCacheReconciliation(
    frame::App& app, const platform::Context& ctx) {
  auto* pool = app.bgPoolOrHot();
  if (!pool) return std::nullopt;
  const platform::Context run = ctx.with_timeout(walletBalanceCacheReconcileTimeout());
  auto conn = pool->acquire(run);
  if (!conn) {
    platform::log::warn("wallet balance cache reconciliation readiness failed",
                        {{"error", conn.error().message()}});
    return std::nullopt;
  }
  auto ready = conn->query(run,
                           "SELECT to_regclass('public.wallet_balance_cache_state') IS NOT NULL"
                           " AND to_regclass('public.wallet_balance_cache') IS NOT NULL"
                           " AND to_regclass('public.wallet_ledger_projection') IS NOT NULL,"
                           " to_regclass('public.wallet_history_balances') IS NOT NULL"
                           " AND to_regclass('public.wallet_history_totals') IS NOT NULL"
                           " AND to_regclass('public.minting') IS NOT NULL");
  if (!ready || ready->empty()) {
    platform::log::warn("wallet balance cache reconciliation readiness failed",
                        {{"error", ready ? std::string("no answer") : ready.error().message()}});
    return std::nullopt;
  }
  if ((*ready)[0].text(0) != "t") return std::nullopt;

  auto rows = conn->query(run, reconcileSQL((*ready)[0].text(1) == "t"));
  if (!rows || rows->empty()) {
    platform::log::warn("wallet balance cache reconciliation failed",
                        {{"error", rows ? std::string("wallet_balance_cache_state row 1 is missing")
                                        : rows.error().message()}});
    return std::nullopt;
  }
  auto row = (*rows)[0];
  auto cacheHeight = row.get<int64_t>(0);
  auto canonicalHeight = row.get<int64_t>(1);
  auto mismatches = row.get<int64_t>(4);
  if (!cacheHeight || !canonicalHeight || !mismatches) {
    platform::log::warn("wallet balance cache reconciliation failed", {{"error", "unreadable state row"}});
    return std::nullopt;
  }
  walletBalanceCacheReconciliation out{
      *cacheHeight, *canonicalHeight,        std::string(row.text(2)), std::string(row.text(3)),
      *mismatches,  std::string(row.text(5))};
  if (out.Status == "ok") {
    platform::log::debug("wallet balance cache reconciled", {{"cache_height", out.CacheHeight},
                                                             {"canonical_height", out.CanonicalHeight},
                                                             {"cache_total", out.CacheTotal}});
  } else {
    platform::log::warn("wallet balance cache requires rebuild",
                        {{"mismatch_wallets", out.MismatchWallets},
                         {"reasons", std::string(row.text(6))},
                         {"cache_height", out.CacheHeight},
                         {"canonical_height", out.CanonicalHeight},
                         {"difference", decimal9Diff(out.CacheTotal, out.CanonicalTotal)}});
  }
  return out;
}

void startWalletBalanceCacheReconciler(frame::App& app) {
  if (!app.bgPoolOrHot() || !frame::envBool("RELAY_WALLET_CACHE_RECONCILE_ENABLED", true)) return;
  const frame::Duration interval = walletBalanceCacheReconcileInterval();
  app.startWorker("wallet balance cache reconciler", [&app, interval](std::stop_token stop) {
    const platform::Context bg(stop);
    // The wait starts after a run, so a long run delays the next one instead
    // of overlapping it.
    do {
      runWalletBalanceCacheReconciliation(app, bg);
    } while (frame::sleepUnlessStopped(stop, interval));
  });
}

}  // namespace meshd::wallets
