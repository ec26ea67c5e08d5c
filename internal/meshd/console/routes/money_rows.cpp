/*
 * Builds the JSON that the admin console shows about money: a supply verdict, wallet rows with
 * spendable and ledger balances, grouped pending debits and tickets, system wallets and a few
 * table counts. adminMoneyOverview drives the rest, filling in the supply first because the
 * wallets its audit names are later used to overrule the rows' own marks. Wallet rows are read
 * from the balance cache, completed one by one, then compared with the ledger projection. The code
 * only reads, and failures mostly travel as status words or error rows inside the JSON, so one
 * failed section does not stop the others.
 */
#include <algorithm>

#include "meshd/chain/settings.h"
#include "meshd/console/routes/status_views.h"
#include "meshd/console/status_words.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/sync/sync_progress.h"
#include "meshd/wallets/finance/fast_finance.h"
#include "meshd/zk/storage_lease_settings.h"

namespace meshd::console {

namespace {

// Nine decimals matter here, because adminMoneySupplyStatus compares the audit's difference with
// this text and not as a number; "0" would count as a difference.
constexpr std::string_view kMoneyZero = "0.000000000";
// Sent to the console as plain text and never evaluated, so a change to the arithmetic in
// adminMoneyWalletRow does not reach it.
constexpr std::string_view kMoneySpendableFormula =
    "confirmed - finalized_reserved - active_leases - pending_large_transfers - pending_debits - "
    "reserve_floor";

// Both a missing time and one the formatter cannot read become JSON null, so the field is present
// either way.
Json moneyTime(const std::optional<std::string>& dbText) {
  if (!dbText) return Json();
  auto t = frame::explorerFormatDBTimestamp(*dbText);
  return t ? Json(*t) : Json();
}

// The error is wrapped in a one-element array so that a section that normally holds rows keeps its
// type. The element has no wallet_id, which is how later passes over the rows skip it.
Json moneyReadError(const platform::Error& err) {
  return Json::arr({Json::obj({{"status", Json("read_error")}, {"last_error", Json(err.message())}})});
}

// The grouped rows of a per-wallet summary query: wallet, count, units, time.
// A row that cannot be read is skipped.
Json moneyGroupedRows(frame::App& app, const platform::Context& ctx, std::string_view sql,
                      std::string_view timeKey, std::string_view status) {
  // Columns are read by position, so each query passed in must select wallet text, bigint count,
  // units as text and a nullable time as text, in that order.
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return moneyReadError(conn.error());
  auto rows = conn->query(ctx, sql);
  if (!rows) return moneyReadError(rows.error());
  Json out = Json::array();
  for (auto r : *rows) {
    auto wallet = r.get<std::string>(0);
    auto count = r.get<int64_t>(1);
    auto units = r.get<std::string>(2);
    auto when = r.get<std::optional<std::string>>(3);
    // This tests whether the time column could be read, not whether it holds a value: a NULL time
    // still gives a row, with a null time field.
    if (!wallet || !count || !units || !when) continue;
    out.push_back(Json::obj({{"wallet_id", Json(*wallet)},
                             {"count", Json(*count)},
                             {"amount", Json(frame::formatUnitsToDecimal9(*units))},
                             {std::string(timeKey), moneyTime(*when)},
                             {"status", Json(status)}}));
  }
  return out;
}

}  // namespace

// Reduces the audit to one word, strongest evidence first. An unexplained difference such as
// "0.000000001" gives "mismatch" even when the audit says balanced. Next comes the reconciliation
// status, with the cache status consulted only if that is blank: blank plus "stale" gives "stale",
// while "ok" plus "stale" ignores the cache and falls through to the balanced flag.
std::string adminMoneySupplyStatus(const moneySupplyFacts& a) {
  if (!a.unexplainedDifference.empty() && a.unexplainedDifference != kMoneyZero) return "mismatch";
  std::string chosen = a.reconciliationStatus;
  if (frame::trimSpace(chosen).empty()) chosen = a.cacheStatus;
  if (frame::trimSpace(chosen).empty()) chosen.clear();
  // Only these words pass through unchanged; any other status leaves the decision to the balanced
  // flag.
  for (std::string_view word : {"stale", "mismatch", "catching_up", "rebuild_required"})
    if (chosen == word) return chosen;
  return a.balanced ? "ok" : "mismatch";
}

// The first non-empty key wins, so wallet_id beats wallet, and wallet beats q. An empty result
// means no filter.
std::string adminMoneyWalletFilter(const Json& query) {
  for (std::string_view key : {"wallet_id", "wallet", "q"}) {
    std::string v = frame::payloadString(query, key);
    if (!v.empty()) return v;
  }
  return {};
}

Json adminMoneySupplyVerdict(frame::App& app, const platform::Context& ctx) {
  // The defaults give the early returns the same basic fields as a full answer. After a failed
  // read the totals therefore still show zero, and only the status tells that apart from a real
  // zero.
  Json out = Json::object();
  out["total_minted"] = Json(kMoneyZero);
  out["total_in_circulation"] = Json(kMoneyZero);
  out["balance_check"] = Json("unknown");
  out["status"] = Json("unknown");
  if (!app.hotPool()) {
    out["status"] = Json("database_not_configured");
    return out;
  }
  auto audit = explorer::explorerSupplyAudit(app, ctx);
  if (!audit) {
    out["status"] = Json("read_error");
    out["last_error"] = Json(audit.error().message());
    return out;
  }
  const Json map = explorer::explorerSupplyAuditMap(*audit);
  // The audit map may arrive as an object or as a record; both are copied over the defaults. Any
  // other kind copies nothing and leaves the zero totals in place.
  if (map.is_object()) {
    for (const auto& [k, v] : map.as_object()) out.set(k, v);
  } else if (map.is_record()) {
    for (const auto& [k, v] : map.as_record().fields) out.set(k, v);
  }
  // Set after the copy so that this verdict replaces any status in the audit map. It must also
  // come before the steps below, which are handed the object as built so far.
  out["status"] =
      Json(adminMoneySupplyStatus({audit->UnexplainedDifference, audit->Circulation.ReconciliationStatus,
                                   audit->Circulation.CacheStatus, audit->IsBalanced}));
  // What the audit names is kept; what it does not, the console reads itself,
  // and only for books that disagree.
  if (!out.find("mismatch_reasons")) {
    Json reasons = Json::array();
    for (const auto& r : adminSupplyMismatchReasons(out)) reasons.push_back(Json(r));
    out["mismatch_reasons"] = std::move(reasons);
  }
  if (!out.find("mismatched_wallets")) {
    // Agreeing books get an empty result of the same shape, which spares the wallet search and
    // lets adminMoneyOverview read "first" in either case.
    out["mismatched_wallets"] = adminSupplyConsoleStatus(out) == "OK"
                                    ? Json::obj({{"count", Json(int64_t{0})}, {"first", Json::array()}})
                                    : adminSupplyMismatchedWallets(app, ctx);
  }
  return out;
}

Json adminMoneySupply(frame::App& app, const platform::Context& ctx) {
  Json out = adminMoneySupplyVerdict(app, ctx);
  // adminMoneySupplyStatus never yields "read_error", so that word here can only mean the audit
  // itself failed; the table counts are then left out.
  if (!app.hotPool() || frame::relayString(frame::member(out, "status")) == "read_error") return out;
  out["wallets_total"] = Json(explorer::explorerCountTable(app, ctx, "wallet_balance_cache"));
  out["transactions_total"] = Json(explorer::explorerCountTable(app, ctx, "ttx"));
  return out;
}

// Returns integer units as text. A missing pool or table counts as no holds, and COALESCE turns
// the sum over no rows into 0 instead of NULL.
std::string activeBalanceHoldsUnits(frame::App& app, const platform::Context& ctx,
                                    std::string_view walletID) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "wallet_balance_holds")) return "0";
  return wallets::financeSum(app, ctx,
                             "SELECT COALESCE(SUM(amount_units), 0)::text FROM wallet_balance_holds"
                             " WHERE wallet_id = $1 AND status = 'active'",
                             {std::string(walletID)});
}

// Takes the balance as decimal text, with blank read as zero, and an empty updatedAt as no time.
// Spendable figures come from the wallet snapshot when there is one; otherwise they are worked out
// here and the status changes from "OK" to "cache_only". Only the snapshot path sets wallet_shard.
Json adminMoneyWalletRow(frame::App& app, const platform::Context& ctx, std::string_view walletID,
                         std::string_view balance, std::string_view updatedAt, int64_t txCount) {
  Json row = Json::object();
  row["wallet_id"] = Json(walletID);
  row["confirmed_balance"] = Json(frame::formatDecimal9(frame::trimSpace(balance).empty() ? "0" : balance));
  row["updated_at"] = moneyTime(updatedAt.empty() ? std::nullopt : std::optional<std::string>(updatedAt));
  row["tx_count"] = Json(txCount);
  row["status"] = Json("OK");
  if (auto snap = wallets::walletSpendableSnapshot(app, ctx, walletID)) {
    row["spendable_balance"] = frame::member(*snap, "spendable_balance");
    row["active_leases_units"] = frame::member(*snap, "active_budget_leases_remaining_units");
    // In this branch the field carries the snapshot's large-transfer units, while the fallback
    // below fills it from pendingDebitUnits.
    row["pending_debits_units"] = frame::member(*snap, "pending_large_transfers_units");
    row["reserve_floor_units"] = frame::member(*snap, "reserve_floor_units");
    row["wallet_shard"] = frame::member(*snap, "wallet_shard");
    return row;
  }
  // The cached balance is decimal while the deductions are in units, so it is converted before
  // anything is subtracted.
  const frame::BigInt confirmed = frame::financeBig(frame::financeUnitsFromQOR(balance));
  const frame::BigInt holds = frame::financeBig(activeBalanceHoldsUnits(app, ctx, walletID));
  const frame::BigInt leases = frame::financeBig(wallets::activeBudgetLeaseRemaining(app, ctx, walletID));
  const frame::BigInt pending = frame::financeBig(wallets::pendingDebitUnits(app, ctx, walletID));
  const frame::BigInt floor = frame::financeBig(wallets::reserveFloorUnits(app, ctx, walletID));
  // Holds lower the result but get no field of their own, so the fields shown may not add up to
  // the difference between confirmed and spendable.
  frame::BigInt spendable = wallets::financeSub({confirmed, holds, leases, pending, floor});
  // Deductions can exceed the balance; a result of -5 units is shown as zero.
  if (spendable < 0) spendable = 0;
  row["spendable_balance"] = Json(frame::formatUnitsToDecimal9(spendable.str()));
  row["active_leases_units"] = Json(leases.str());
  row["pending_debits_units"] = Json(pending.str());
  row["reserve_floor_units"] = Json(floor.str());
  row["status"] = Json("cache_only");
  return row;
}

Json adminMoneyWalletRows(frame::App& app, const platform::Context& ctx, const Json& query) {
  Json out = Json::array();
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "wallet_balance_cache")) return out;
  // An empty filter lists the 20 largest balances. Otherwise the match is exact, so part of a
  // wallet id finds nothing.
  const std::string filter = adminMoneyWalletFilter(query);
  // Rows are copied out of the result first, because building each one runs further reads. Doing
  // that while still holding this connection could stall a small pool.
  std::vector<std::tuple<std::string, std::string, std::string, int64_t>> picked;
  {
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) return moneyReadError(conn.error());
    // A transfer to oneself counts once as sender and once as receiver.
    auto rows = conn->query(
        ctx,
        "WITH tx AS (SELECT wallet_id, SUM(n)::bigint AS n FROM ("
        " SELECT sender::text AS wallet_id, COUNT(*) AS n FROM ttx GROUP BY sender"
        " UNION ALL SELECT receiver::text AS wallet_id, COUNT(*) AS n FROM ttx GROUP BY receiver) s"
        " GROUP BY wallet_id)"
        " SELECT c.wallet_id::text, c.balance::text, c.updated_at::text, COALESCE(tx.n, 0)::bigint"
        " FROM wallet_balance_cache c LEFT JOIN tx ON tx.wallet_id = c.wallet_id::text"
        " WHERE $1::text = '' OR c.wallet_id::text = $1::text"
        " ORDER BY ($1::text <> '' AND c.wallet_id::text = $1::text) DESC, c.balance DESC, c.wallet_id ASC"
        " LIMIT 20",
        {filter});
    if (!rows) return moneyReadError(rows.error());
    for (auto r : *rows) {
      auto wallet = r.get<std::string>(0);
      auto balance = r.get<std::string>(1);
      auto updated = r.get<std::optional<std::string>>(2);
      auto count = r.get<int64_t>(3);
      if (!wallet || !balance || !updated || !count) continue;
      // A NULL update time becomes an empty string here, which adminMoneyWalletRow turns back into
      // a null field.
      picked.emplace_back(std::move(*wallet), std::move(*balance), updated->value_or(""), *count);
    }
  }  // the lease ends before each row takes its own
  for (const auto& [wallet, balance, updated, count] : picked)
    out.push_back(adminMoneyWalletRow(app, ctx, wallet, balance, updated, count));
  // Runs last because it compares against the confirmed_balance that each finished row already
  // holds.
  adminMoneyMarkLedgerBalances(app, ctx, out);
  return out;
}

// Adds ledger_balance and books to the rows in place, with one query per row on a single
// connection. Where the ledger cannot be read, the two fields are left out, so their absence means
// not compared.
void adminMoneyMarkLedgerBalances(frame::App& app, const platform::Context& ctx, Json& rows) {
  if (!rows.is_array() || rows.as_array().empty() || !app.hotPool() ||
      !frame::explorerTableExists(app, ctx, "wallet_ledger_projection"))
    return;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return;
  for (Json& row : rows.as_array()) {
    const std::string wallet = frame::relayString(frame::member(row, "wallet_id"));
    if (wallet.empty()) continue;
    auto r =
        conn->query(ctx, "SELECT balance::text FROM wallet_ledger_projection WHERE wallet_id = $1", {wallet});
    if (!r) continue;
    // A wallet with no projection row has a ledger balance of zero: it matches a cached zero and
    // mismatches any other balance.
    std::string units = "0";
    if (!r->empty())
      if (auto v = (*r)[0].get<std::string>(0)) units = *v;
    const std::string ledger = frame::formatUnitsToDecimal9(units);
    row["ledger_balance"] = Json(ledger);
    // The comparison is on text, so both sides must keep the same nine-decimal format.
    row["books"] =
        Json(ledger == frame::relayString(frame::member(row, "confirmed_balance")) ? "match" : "mismatch");
  }
}

// Gives one row per wallet for the 20 most recently updated: debits of 300 and 200 units become a
// count of 2 and an amount of 500 units. The "pending" label covers all three stored statuses. A
// missing table gives an empty list, a failed read an error row.
Json adminMoneyPendingDebitRows(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "wallet_pending_debits")) return Json::array();
  return moneyGroupedRows(app, ctx,
                          "SELECT wallet_id::text, COUNT(*)::bigint, COALESCE(SUM(amount_units), 0)::text,"
                          " MAX(updated_at)::text FROM wallet_pending_debits"
                          " WHERE status IN ('pending', 'accepted', 'shadow')"
                          " GROUP BY wallet_id ORDER BY MAX(updated_at) DESC LIMIT 20",
                          "updated_at", "pending");
}

// The expiry test is needed besides the status, since a ticket may keep an active status after its
// time has passed. The time shown is the latest expiry among the wallet's tickets.
Json adminMoneyActiveTicketRows(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "wallet_spend_tickets")) return Json::array();
  return moneyGroupedRows(app, ctx,
                          "SELECT wallet_id::text, COUNT(*)::bigint, COALESCE(SUM(amount_units), 0)::text,"
                          " MAX(valid_until)::text FROM wallet_spend_tickets"
                          " WHERE status IN ('issued', 'active', 'shadow') AND valid_until > now()"
                          " GROUP BY wallet_id ORDER BY MAX(valid_until) DESC LIMIT 20",
                          "valid_until", "active");
}

// Counts single debits over all wallets, without the 20-row limit, using the same statuses as
// adminMoneyPendingDebitRows; keep the two lists in step. Failures also return 0, so zero does not
// prove there are none.
int64_t adminMoneyOpenPendingDebits(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "wallet_pending_debits")) return 0;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return 0;
  auto rows = conn->query(ctx,
                          "SELECT COUNT(*)::bigint FROM wallet_pending_debits"
                          " WHERE status IN ('pending', 'accepted', 'shadow')");
  if (!rows || rows->empty()) return 0;
  auto n = (*rows)[0].get<int64_t>(0);
  return n ? *n : 0;
}

// The wallet id comes from the active network settings, not from a table, so the row can appear
// even without a database. If the network state cannot be resolved, the list is empty.
Json adminMoneySystemWalletRows(frame::App& app, const platform::Context& ctx) {
  Json out = Json::array();
  auto resolved = chain::networkSystemState(app, ctx);
  if (resolved.error || !resolved.state) return out;
  const auto ids = observability::relayUniqueNonEmptyStrings(
      {zk::storageLeaseEscrowWallet(resolved.state->ActiveSettings)});
  const bool cache = app.hotPool() && frame::explorerTableExists(app, ctx, "wallet_balance_cache");
  for (const auto& id : ids) {
    // Stays in place when the cache table, connection, query or row is missing, so a zero balance
    // here may also mean it was not read.
    std::string balance = "0";
    if (cache) {
      if (auto conn = app.hotPool()->acquire(ctx)) {
        auto rows = conn->query(
            ctx, "SELECT COALESCE(balance, 0)::text FROM wallet_balance_cache WHERE wallet_id = $1", {id});
        if (rows && !rows->empty()) {
          if (auto v = (*rows)[0].get<std::string>(0)) balance = *v;
        }
      }
    }
    out.push_back(Json::obj({{"wallet_id", Json(id)},
                             {"confirmed_balance", Json(frame::formatDecimal9(balance))},
                             {"role", Json("storage_lease_escrow")},
                             {"status", Json("read_only")}}));
  }
  return out;
}

// The status is a fixed label, not the outcome of the counts; the same holds for adminZKSummary.
Json adminDSRSummary(frame::App& app, const platform::Context& ctx) {
  return Json::obj({{"rules", Json(frame::safeTableCount(app, ctx, "delegated_spend_rules"))},
                    {"usage", Json(frame::safeTableCount(app, ctx, "delegated_spend_usage"))},
                    {"status", Json("read_only")}});
}

Json adminZKSummary(frame::App& app, const platform::Context& ctx) {
  return Json::obj({{"coupons", Json(frame::safeTableCount(app, ctx, "zk_coupons"))},
                    {"active_blocks", Json(frame::safeTableCount(app, ctx, "zk_active_blocks"))},
                    {"payments", Json(frame::safeTableCount(app, ctx, "zk_payments"))},
                    {"status", Json("read_only")},
                    {"coupon_cache_check", explorer::explorerCouponCacheCheck(app, ctx)}});
}

Json adminMoneyOverview(frame::App& app, const platform::Context& ctx, const Json& query) {
  const std::string filter = adminMoneyWalletFilter(query);
  Json out = Json::object();
  out["wallet_filter"] = filter.empty() ? Json() : Json(filter);
  // Set up front so that the return without a database still carries every list, only empty.
  for (std::string_view key : {"wallets", "pending_debits", "active_tickets", "system_wallets"})
    out[key] = Json::array();
  // These three sections are built before the pool check, so they are present in the answer
  // without a database too.
  out["supply"] = adminMoneySupply(app, ctx);
  out["dsr_summary"] = adminDSRSummary(app, ctx);
  out["zk_summary"] = adminZKSummary(app, ctx);
  out["spendable_formula"] = Json(kMoneySpendableFormula);
  if (!app.hotPool()) {
    // Only this case sets a top-level status; in a full answer each section reports its own.
    out["status"] = Json("database_not_configured");
    return out;
  }
  out["wallets"] = adminMoneyWalletRows(app, ctx, query);
  // The wallets the audit names as differing are marked even where the two
  // balances read alike here.
  const std::vector<std::string> named =
      adminStrings(frame::member(frame::member(out["supply"], "mismatched_wallets"), "first"));
  if (out["wallets"].is_array())
    for (Json& row : out["wallets"].as_array()) {
      const std::string id = frame::relayString(frame::member(row, "wallet_id"));
      // This runs after the ledger comparison and overwrites its "match". It can only add
      // mismatches: a wallet that is not named keeps the mark it had.
      if (!id.empty() && std::find(named.begin(), named.end(), id) != named.end())
        row["books"] = Json("mismatch");
    }
  out["pending_debits"] = adminMoneyPendingDebitRows(app, ctx);
  out["active_tickets"] = adminMoneyActiveTicketRows(app, ctx);
  out["system_wallets"] = adminMoneySystemWalletRows(app, ctx);
  return out;
}

}  // namespace meshd::console
