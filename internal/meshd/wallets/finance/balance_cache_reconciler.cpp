/*
 * Compares the wallet balance cache with the ledger projection, records the verdict in row 1 of
 * wallet_balance_cache_state and returns the same figures to the caller. A run first probes which
 * tables exist, then builds one SQL statement to fit them, reads the row it returns and logs the
 * outcome. Where the money totals table exists, the run ends by realigning it on the same
 * connection. Differing balances are reported, not repaired. A background worker repeats the run,
 * and its interval, timeout and grace also set the lowest allowed stale limit.
 */
#include "meshd/wallets/finance/balance_cache_reconciler.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/background_wait.h"
#include "meshd/frame/text.h"
#include "platform/db/advisory.h"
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
// Has the same name and columns as the real checks, so the rest of the statement stays the same.
// The zeros let the verdict depend on the cache comparison alone.
constexpr std::string_view kNoHistoryChecksSQL =
    " history AS (SELECT 0::bigint AS m, 0::numeric AS negative, 0::numeric AS minted_gap),";

// The wallets that disagree, beside the counts: those whose cache and
// projection differ, whose projection and history differ, or whose balance is
// negative on either side; and the coupons whose cached balance is not the sum
// of their ledger. Without the findings columns (an older schema) nothing.
constexpr std::string_view kFindingsSQL =
    " wallet_ids AS ("
    " SELECT COALESCE(p.wallet_id::text, c.wallet_id::text) AS w FROM wallet_ledger_projection p"
    " FULL OUTER JOIN wallet_balance_cache c ON c.wallet_id::text = p.wallet_id::text"
    " WHERE COALESCE(p.balance, 0)::numeric(78,0)"
    " IS DISTINCT FROM (COALESCE(c.balance, 0) * 1000000000)::numeric(78,0)"
    " UNION SELECT wallet_id::text FROM wallet_ledger_projection WHERE balance < 0";
// Continues the wallet_ids query that kFindingsSQL leaves open, so it must come between that and
// kWalletFindingsSQL. UNION drops duplicates: a wallet that fails several checks is counted once.
constexpr std::string_view kHistoryFindingsSQL =
    " UNION SELECT p.wallet_id::text FROM wallet_ledger_projection p"
    " LEFT JOIN wallet_history_balances h ON h.wallet_id::text = p.wallet_id::text"
    " WHERE COALESCE(h.units, 0) <> p.balance"
    " UNION SELECT wallet_id::text FROM wallet_history_balances WHERE units < 0";
// The leading parenthesis closes wallet_ids. The count covers every wallet found, while the list
// stops at ten ids in text order: with 37 wallets, n is 37 and first holds 10. array_agg gives
// NULL over no rows, hence the empty array.
constexpr std::string_view kWalletFindingsSQL =
    "),"
    " found_wallets AS (SELECT COUNT(*)::bigint AS n,"
    " COALESCE((SELECT array_agg(w ORDER BY w) FROM (SELECT w FROM wallet_ids ORDER BY w LIMIT 10) f),"
    " '{}') AS first FROM wallet_ids),";
// Coupon balances are in tokens and ledger sums in units of a billionth, so a balance of 1.5 must
// meet a sum of 1500000000. A coupon without ledger rows is compared with zero.
constexpr std::string_view kCouponFindingsSQL =
    " coupon_ids AS (SELECT z.id::text AS id FROM zk_coupons z"
    " LEFT JOIN (SELECT zk_id, SUM(amount_min_units) AS s FROM zk_coupon_ledger GROUP BY zk_id) l"
    " ON l.zk_id = z.id"
    " WHERE (z.balance * 1000000000)::numeric(78,0) IS DISTINCT FROM COALESCE(l.s, 0)::numeric(78,0)),"
    " found_coupons AS (SELECT COUNT(*)::bigint AS n,"
    " COALESCE((SELECT array_agg(id ORDER BY id) FROM (SELECT id FROM coupon_ids ORDER BY id LIMIT 10) f),"
    " '{}') AS first FROM coupon_ids),";
// The reasons and the final update read found_coupons in every schema, so it must exist even when
// there is nothing to count.
constexpr std::string_view kNoCouponFindingsSQL =
    " found_coupons AS (SELECT 0::bigint AS n, '{}'::text[] AS first),";

// The run fills these flags by position from the readiness query, so the order of the fields must
// match the order of that query's columns.
struct reconcileSchema {
  bool History = false;   // the wallets' history tables and minting
  bool Findings = false;  // the state row's findings columns
  bool Coupons = false;   // zk_coupons and its ledger
};

// The figures and the row change in one statement, so a verdict always
// describes the data it was measured on.
std::string reconcileSQL(const reconcileSchema& schema) {
  // The pieces are joined as text, so each one must end where the next can go on. In mismatches
  // the full outer join also brings in wallets present on one side only, with the absent balance
  // taken as zero: a zero row without a partner is no mismatch. Cache balances are scaled before
  // the comparison, so 2.5 tokens equal 2500000000 units. Both totals add up positive balances
  // only.
  std::string sql =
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
      " IS DISTINCT FROM (COALESCE(c.balance, 0) * 1000000000)::numeric(78,0)),";
  sql += schema.History ? kHistoryChecksSQL : kNoHistoryChecksSQL;
  if (schema.Findings) {
    sql += kFindingsSQL;
    if (schema.History) sql += kHistoryFindingsSQL;
    sql += kWalletFindingsSQL;
    sql += schema.Coupons ? kCouponFindingsSQL : kNoCouponFindingsSQL;
  } else {
    // Without the id list the two counts are simply added, so a wallet that fails both checks
    // counts twice here: 2 cache mismatches and 1 history mismatch give 3.
    sql +=
        " found_wallets AS (SELECT (SELECT m FROM mismatches) + (SELECT m FROM history) AS n,"
        " '{}'::text[] AS first),";
    // Coupons are left out here whatever schema.Coupons says, as there are no columns to store the
    // findings in.
    sql += kNoCouponFindingsSQL;
  }
  // The verdict rests on the wallet checks alone; a coupon difference adds a reason but leaves the
  // status at 'ok'. On success cache_height moves up to the newest certificate height. On failure
  // it keeps its old value, capped at that height: with certificates at 100, an old 80 stays 80
  // and an old 120 becomes 100.
  sql +=
      " verdict AS (SELECT (mismatches.m = 0 AND history.m = 0 AND history.negative = 0"
      " AND history.minted_gap = 0) AS ok FROM mismatches, history),"
      // The reasons in the audit's words, in a fixed order.
      " reasons AS (SELECT array_remove(ARRAY["
      " CASE WHEN history.negative <> 0 THEN 'negative_balances' END,"
      " CASE WHEN history.m > 0 OR history.minted_gap <> 0 THEN 'history_circulation_mismatch' END,"
      " CASE WHEN mismatches.m > 0 THEN 'cache_mismatch' END,"
      " CASE WHEN found_coupons.n > 0 THEN 'coupon_cache_mismatch' END], NULL)::text[] AS r"
      " FROM mismatches, history, found_coupons),"
      " updated AS ("
      " UPDATE wallet_balance_cache_state s SET canonical_height = height.h,"
      " cache_height = CASE WHEN verdict.ok THEN height.h ELSE LEAST(s.cache_height, height.h) END,"
      " cache_total = cached.total, canonical_total = (canonical.total / 1000000000)::numeric(20,9),"
      " status = CASE WHEN verdict.ok THEN 'ok' ELSE 'rebuild_required' END,"
      " updated_at = now(), last_reconciled_at = now(),";
  // These assignments sit in the middle of the SET list, so the piece must end with a comma;
  // last_error follows in either case.
  if (schema.Findings)
    sql +=
        " mismatch_reasons = reasons.r,"
        " mismatched_wallet_count = found_wallets.n, mismatched_wallets = found_wallets.first,"
        " mismatched_coupon_count = found_coupons.n, mismatched_coupons = found_coupons.first,";
  // concat_ws skips the NULL parts, so only failed checks appear, for example
  // 'wallet_projection_mismatch_count=3;negative_balance_units=-50'. With none failed, NULLIF
  // turns the empty text into NULL and clears an earlier error. The RETURNING columns are read by
  // position in runWalletBalanceCacheReconciliation, so a change of their order must be made there
  // too.
  sql +=
      " last_error = NULLIF(concat_ws(';',"
      " CASE WHEN mismatches.m > 0 THEN 'wallet_projection_mismatch_count=' || mismatches.m::text END,"
      " CASE WHEN history.m > 0 THEN 'wallet_history_mismatch_count=' || history.m::text END,"
      " CASE WHEN history.negative <> 0 THEN 'negative_balance_units=' || history.negative::text END,"
      " CASE WHEN history.minted_gap <> 0 THEN 'minted_history_gap_units=' || history.minted_gap::text "
      "END), '')"
      " FROM canonical, cached, height, mismatches, history, verdict, reasons, found_wallets, found_coupons"
      " WHERE s.id = 1"
      " RETURNING s.cache_height, s.canonical_height, s.cache_total::text, s.canonical_total::text, "
      "found_wallets.n, s.status, COALESCE(s.last_error, ''), array_to_string(reasons.r, ','),"
      " array_to_string(found_wallets.first, ','), found_coupons.n, array_to_string(found_coupons.first, "
      "','))"
      " SELECT * FROM updated";
  return sql;
}

// The money totals the audit reads: the slots folded into the base and the
// base moved by whatever the tables hold beyond the recorded figures, all
// measured in one snapshot. Rows a writer holds are left for the next run.
constexpr std::string_view kRealignTotalsSQL =
    "WITH measured AS (SELECT * FROM wallet_money_totals_measured()),"
    " recorded AS (SELECT COALESCE(SUM(projection_units), 0) AS p, COALESCE(SUM(projected_history_units), 0) "
    "AS h,"
    " COALESCE(SUM(cache_units), 0) AS c FROM wallet_money_totals),"
    " folded AS (DELETE FROM wallet_money_totals WHERE slot IN"
    " (SELECT slot FROM wallet_money_totals WHERE slot <> 0 FOR UPDATE SKIP LOCKED)"
    " RETURNING projection_units, projected_history_units, cache_units),"
    " moved AS (SELECT COALESCE(SUM(projection_units), 0) AS p, COALESCE(SUM(projected_history_units), 0) AS "
    "h,"
    " COALESCE(SUM(cache_units), 0) AS c FROM folded)"
    " INSERT INTO wallet_money_totals AS t (slot, projection_units, projected_history_units, cache_units)"
    " SELECT 0, moved.p + measured.p - recorded.p, moved.h + measured.h - recorded.h,"
    " moved.c + measured.c - recorded.c FROM measured, recorded, moved"
    " ON CONFLICT (slot) DO UPDATE SET projection_units = t.projection_units + EXCLUDED.projection_units,"
    " projected_history_units = t.projected_history_units + EXCLUDED.projected_history_units,"
    " cache_units = t.cache_units + EXCLUDED.cache_units";

// One realignment at a time across the cluster: two at once would each add
// the drift they measured.
void realignMoneyTotals(platform::db::Conn& conn, const platform::Context& ctx) {
  auto tx = conn.begin(ctx);
  if (!tx) {
    platform::log::warn("wallet money totals realignment failed", {{"error", tx.error().message()}});
    return;
  }
  // The lock belongs to the transaction and is released when that ends. It is taken before the
  // statement that measures, so a second node does not measure until the first is done.
  platform::Status st =
      platform::db::advisory_xact_lock(ctx, *tx, std::string("wallet_money_totals_realign"));
  if (st) {
    // Say the base holds 70, slot 1 holds 20 and is locked by a writer, slot 2 holds 10, and the
    // tables measure 105. Recorded is 100 and only slot 2 is folded, so the base gains 10 + 105 -
    // 100 = 15. The new sum is 85 + 20 = 105, with the locked slot still counted.
    auto done = tx->exec(ctx, kRealignTotalsSQL);
    if (!done) st = std::unexpected(std::move(done.error()));
  }
  // st carries the first failure, so the commit happens only after the lock and the statement have
  // both succeeded. A failure is logged and not returned; the verdict already measured stands.
  if (st) st = tx->commit(ctx);
  if (!st) platform::log::warn("wallet money totals realignment failed", {{"error", st.error().message()}});
}

// Fractions are cut off, not rounded: 1.9 seconds become 1.
int64_t wholeSeconds(frame::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// a minus b of two 9-decimal token texts, as 9-decimal token text.
std::string decimal9Diff(std::string_view a, std::string_view b) {
  auto ua = frame::decimal9ToUnitsString(a);
  auto ub = frame::decimal9ToUnitsString(b);
  // Text that can't be read counts as zero, as the result is only a figure for the log. For "2.5"
  // and "1" the subtraction is 2500000000 - 1000000000 = 1500000000 units.
  frame::BigInt x = ua ? frame::parseBigInt(*ua).value_or(0) : 0;
  frame::BigInt y = ub ? frame::parseBigInt(*ub).value_or(0) : 0;
  return frame::formatUnitsToDecimal9(frame::BigInt(x - y).str());
}

}  // namespace

// 300 seconds unless set, and at least 60: a setting of 20 seconds gives 60.
frame::Duration walletBalanceCacheReconcileInterval() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_WALLET_CACHE_RECONCILE_INTERVAL", 300s), 60s);
}

// Limits one whole run, including the wait for a connection and the realignment of the totals.
frame::Duration walletBalanceCacheReconcileTimeout() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_WALLET_CACHE_RECONCILE_TIMEOUT", 10s), 1s);
}

// Slack on top of interval and timeout; in this code it only raises the stale limit.
frame::Duration walletBalanceCacheReconcileGrace() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_WALLET_CACHE_RECONCILE_GRACE", 30s), 10s);
}

// A healthy cache can be as old as one wait plus one run, so a lower limit would call it stale
// between two normal runs. With the defaults the minimum is 300 + 10 + 30 = 340 seconds, and a
// setting of 120 still gives 340.
frame::Duration walletBalanceCacheStaleAfter() {
  const frame::Duration minimum = walletBalanceCacheReconcileInterval() +
                                  walletBalanceCacheReconcileTimeout() + walletBalanceCacheReconcileGrace();
  return std::max(frame::envDuration("RELAY_WALLET_CACHE_STALE_AFTER", minimum), minimum);
}

// Reports the values after their lower bounds are applied, not the raw settings. They are read
// again at each call, whereas a running worker keeps the interval it started with.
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

// An empty result means that no verdict was reached: no pool or connection, tables not there, or a
// failed query. A cache found to be wrong is still a result, with a Status other than "ok".
std::optional<walletBalanceCacheReconciliation> runWalletBalanceCacheReconciliation(
    frame::App& app, const platform::Context& ctx) {
  auto* pool = app.bgPoolOrHot();
  if (!pool) return std::nullopt;
  // One deadline covers all steps below, so a slow early step leaves less time for the later ones.
  const platform::Context run = ctx.with_timeout(walletBalanceCacheReconcileTimeout());
  auto conn = pool->acquire(run);
  if (!conn) {
    platform::log::warn("wallet balance cache reconciliation readiness failed",
                        {{"error", conn.error().message()}});
    return std::nullopt;
  }
  // to_regclass gives NULL for an unknown table instead of raising an error, so the probe works on
  // any schema. The first column is required for a run; the other three switch parts of it on.
  auto ready = conn->query(run,
                           "SELECT to_regclass('public.wallet_balance_cache_state') IS NOT NULL"
                           " AND to_regclass('public.wallet_balance_cache') IS NOT NULL"
                           " AND to_regclass('public.wallet_ledger_projection') IS NOT NULL,"
                           " to_regclass('public.wallet_history_balances') IS NOT NULL"
                           " AND to_regclass('public.wallet_history_totals') IS NOT NULL"
                           " AND to_regclass('public.minting') IS NOT NULL,"
                           " to_regclass('public.wallet_money_totals') IS NOT NULL,"
                           " to_regclass('public.zk_coupons') IS NOT NULL"
                           " AND to_regclass('public.zk_coupon_ledger') IS NOT NULL");
  if (!ready || ready->empty()) {
    platform::log::warn("wallet balance cache reconciliation readiness failed",
                        {{"error", ready ? std::string("no answer") : ready.error().message()}});
    return std::nullopt;
  }
  // Missing base tables are not treated as a failure, so nothing is logged.
  if ((*ready)[0].text(0) != "t") return std::nullopt;
  // The findings columns are taken to exist when wallet_money_totals does. The same flag later
  // decides whether the totals are realigned.
  const reconcileSchema schema{(*ready)[0].text(1) == "t", (*ready)[0].text(2) == "t",
                               (*ready)[0].text(3) == "t"};

  auto rows = conn->query(run, reconcileSQL(schema));
  // The statement returns the row it updated, so an empty answer means that the state table has no
  // row with id 1.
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
  auto coupons = row.get<int64_t>(9);
  // The update has already been made at this point; an unreadable number only keeps the caller
  // from getting a result.
  if (!cacheHeight || !canonicalHeight || !mismatches || !coupons) {
    platform::log::warn("wallet balance cache reconciliation failed", {{"error", "unreadable state row"}});
    return std::nullopt;
  }
  walletBalanceCacheReconciliation out{
      *cacheHeight, *canonicalHeight,        std::string(row.text(2)), std::string(row.text(3)),
      *mismatches,  std::string(row.text(5))};
  // These lists arrive as comma-joined text. The wallet and coupon lists hold at most ten ids, so
  // use the counts for the real numbers.
  out.Reasons = frame::splitCommaList(row.text(7));
  out.MismatchedWallets = frame::splitCommaList(row.text(8));
  out.MismatchCoupons = *coupons;
  out.MismatchedCoupons = frame::splitCommaList(row.text(10));
  if (out.Status == "ok") {
    platform::log::debug("wallet balance cache reconciled", {{"cache_height", out.CacheHeight},
                                                             {"canonical_height", out.CanonicalHeight},
                                                             {"cache_total", out.CacheTotal}});
  } else {
    // The logged reasons are the last_error text with its figures (column 6), while out.Reasons
    // holds the short names (column 7). A negative difference means that the cache holds less than
    // the projection.
    platform::log::warn("wallet balance cache requires rebuild",
                        {{"mismatch_wallets", out.MismatchWallets},
                         {"first_wallets", std::string(row.text(8))},
                         {"reasons", std::string(row.text(6))},
                         {"cache_height", out.CacheHeight},
                         {"canonical_height", out.CanonicalHeight},
                         {"difference", decimal9Diff(out.CacheTotal, out.CanonicalTotal)}});
  }
  // Logged apart from the status, since coupon differences do not change it and can turn up in a
  // run that ended "ok".
  if (out.MismatchCoupons > 0)
    platform::log::warn(
        "zk coupon balance cache differs from its ledger",
        {{"mismatch_coupons", out.MismatchCoupons}, {"first_coupons", std::string(row.text(10))}});
  // Comes after the verdict is stored and uses what is left of the run's time. If it fails, out is
  // returned unchanged.
  if (schema.Findings) realignMoneyTotals(*conn, run);
  return out;
}

void startWalletBalanceCacheReconciler(frame::App& app) {
  // Without a pool every run would end at once, so no worker is started. The switch is read only
  // here; changing it later does not stop a running worker.
  if (!app.bgPoolOrHot() || !frame::envBool("RELAY_WALLET_CACHE_RECONCILE_ENABLED", true)) return;
  const frame::Duration interval = walletBalanceCacheReconcileInterval();
  // The worker holds app by reference, so the App must outlive it. The interval is copied and
  // stays fixed for the worker's life.
  app.startWorker("wallet balance cache reconciler", [&app, interval](std::stop_token stop) {
    const platform::Context bg(stop);
    // The wait starts after a run, so a long run delays the next one instead
    // of overlapping it.
    do {
      // The first run starts at once, before any wait. The result is dropped because the run logs
      // its own outcome, and a failed run does not end the loop: the next one follows after the
      // interval.
      runWalletBalanceCacheReconciliation(app, bg);
    } while (frame::sleepUnlessStopped(stop, interval));
  });
}

}  // namespace meshd::wallets
