// The summary figures and the supply audit: minted against circulating supply
// as the balance caches and the ledger projection see it.
#include <chrono>
#include <string>

#include "meshd/explorer/db_read.h"
#include "meshd/explorer/reads.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/timefmt.h"
#include "meshd/wallets/balance_cache_reconciler.h"

namespace meshd::explorer {

namespace {

namespace chr = std::chrono;
namespace db = platform::db;

// Serves as the default amount and also as the text that differences are compared with, so it must
// match exactly what formatUnitsToDecimal9 gives for zero.
constexpr std::string_view kZero9 = "0.000000000";
// Set once on the context that the summary's reads share, not anew for each query.
constexpr auto kSummaryDeadline = chr::milliseconds(1500);

// Accepts ASCII letters, digits and underscores only. A name with a schema, such as "public.ttx",
// is refused because of its dot, as are quotes and spaces. The name may then be joined into SQL,
// where a table cannot be a bound parameter.
bool isTableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// A sum of integer units as nine decimals; the database's own text when it is
// no integer (a NUMERIC NaN), so that the audit cannot mistake it for zero.
std::string unitsSumText(std::string_view raw) {
  const std::string_view t = frame::trimSpace(raw);
  // Nine decimals make one whole coin 1000000000 units, so "1500000000" becomes "1.500000000".
  if (frame::parseBigInt(t)) return frame::formatUnitsToDecimal9(t);
  return std::string(t);
}

// One text column of a one-row read.
platform::Result<std::string> readOneText(frame::App& app, const platform::Context& ctx, std::string_view sql) {
  auto rows = explorerQuery(app, ctx, sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Empty text stands for a read without rows. The callers here select an aggregate without GROUP
  // BY, which always yields one row.
  if (rows->empty()) return std::string();
  return std::string((*rows)[0].text(0));
}

// The totals and the time are kept as the database's text. explorerCirculationSnapshot formats the
// totals and works out the age and the lag.
struct walletCacheStateRow {
  int64_t CacheHeight = 0;
  int64_t CanonicalHeight = 0;
  std::string CacheTotal;
  std::string CanonicalTotal;
  std::string Status;
  std::string UpdatedAt;
};

// A missing table, a failed read, no row with id 1 and a null column all give nothing, and the
// snapshot then falls back to summing the balances. The caller cannot tell these cases apart.
std::optional<walletCacheStateRow> explorerWalletCacheState(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "wallet_balance_cache_state")) return std::nullopt;
  auto rows = explorerQuery(app, ctx,
                            "SELECT cache_height, canonical_height, cache_total::text, canonical_total::text,"
                            " status, updated_at::text FROM wallet_balance_cache_state WHERE id = 1");
  if (!rows || rows->empty()) return std::nullopt;
  auto r = (*rows)[0];
  for (int c = 0; c < 6; ++c)
    if (r.is_null(c)) return std::nullopt;
  auto cacheHeight = r.get<int64_t>(0);
  auto canonicalHeight = r.get<int64_t>(1);
  if (!cacheHeight || !canonicalHeight) return std::nullopt;
  return walletCacheStateRow{*cacheHeight, *canonicalHeight, std::string(r.text(2)), std::string(r.text(3)),
                             std::string(r.text(4)), std::string(r.text(5))};
}

// The amounts are summed as integer units. There is no table check, so a missing minting table is
// an error and stops the audit instead of showing a supply of zero.
platform::Result<std::string> explorerTotalMinted(frame::App& app, const platform::Context& ctx) {
  auto sum = readOneText(app, ctx, "SELECT COALESCE(SUM(amount), 0)::text FROM minting");
  if (!sum) return std::unexpected(std::move(sum.error()).wrap("minting total"));
  return unitsSumText(*sum);
}

// Only holds with status 'active' count. A missing table or a failed read shows as zero, which
// does not upset the audit because this figure enters none of its differences.
std::string explorerLockedReserved(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "wallet_balance_holds")) return std::string(kZero9);
  auto sum = readOneText(app, ctx,
                         "SELECT COALESCE(SUM(amount_units), 0)::text FROM wallet_balance_holds"
                         " WHERE status = 'active'");
  if (!sum) return std::string(kZero9);
  return unitsSumText(*sum);
}

// Positive leaves out balances below zero, while All nets them. Balances of 5 and -2 give 5 and 3.
struct walletSums {
  std::string Positive;
  std::string All;
};

platform::Result<walletSums> explorerWalletBalanceSums(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "wallet_balance_cache"))
    return walletSums{std::string(kZero9), std::string(kZero9)};
  // SUM over no rows is null, hence the COALESCE. These balances go through formatDecimal9 as
  // decimal amounts, unlike the sums of integer units that go through unitsSumText.
  auto rows = explorerQuery(app, ctx,
                            "SELECT COALESCE(SUM(balance) FILTER (WHERE balance > 0), 0)::text,"
                            " COALESCE(SUM(balance), 0)::text FROM wallet_balance_cache");
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet balance sums"));
  if (rows->empty()) return walletSums{std::string(kZero9), std::string(kZero9)};
  return walletSums{frame::formatDecimal9((*rows)[0].text(0)), frame::formatDecimal9((*rows)[0].text(1))};
}

// Nothing on a read failure.
std::optional<std::string> explorerLedgerProjectionSum(frame::App& app, const platform::Context& ctx) {
  // A missing table counts as zero, but a failed read further down gives nothing, so the two stay
  // distinct for the caller.
  if (!frame::explorerTableExists(app, ctx, "wallet_ledger_projection")) return std::string(kZero9);
  // TRUNC drops any fraction of a unit, so that the text parses as an integer: 12.7 becomes "12".
  // Left as it was, unitsSumText would return the text without converting it to decimals.
  auto sum = readOneText(app, ctx,
                         "SELECT TRUNC(COALESCE(SUM(balance) FILTER (WHERE balance > 0), 0))::text"
                         " FROM wallet_ledger_projection");
  if (!sum) return std::nullopt;
  return unitsSumText(*sum);
}

// Nothing when the table or its row is missing.
platform::Result<std::optional<std::string>> explorerTotalCirculationCache(frame::App& app,
                                                                          const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "total_circulation_cache")) return std::optional<std::string>();
  auto rows = explorerQuery(app, ctx, "SELECT total_circulation::text FROM total_circulation_cache WHERE id = 1");
  if (!rows) {
    // 42P01 is PostgreSQL's code for an undefined table. It is handled like a failed existence
    // check, for the case where the table is gone by the time the query runs.
    if (rows.error().sqlstate() == "42P01") return std::optional<std::string>();
    return std::unexpected(std::move(rows.error()).wrap("total circulation cache"));
  }
  if (rows->empty() || (*rows)[0].is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(frame::formatDecimal9((*rows)[0].text(0)));
}

// An unknown amount is held as empty text inside the records and becomes null in the JSON, so that
// readers do not take it for a number.
Json textOrNull(const std::string& s) {
  return s.empty() ? Json() : Json(s);
}

}  // namespace

// Text that cannot be read counts as 0. Where unreadable must stay distinct from zero, use
// explorerBalanceDifference.
frame::BigInt decimal9UnitsBig(std::string_view text) {
  auto units = frame::decimal9ToUnitsString(text);
  if (!units) return 0;
  auto v = frame::parseBigInt(*units);
  return v ? *v : frame::BigInt(0);
}

// Subtracts in whole units, so no rounding occurs: "1.500000000" minus "0.250000000" is 1500000000
// - 250000000 = 1250000000, or "1.250000000". The result is negative when b is larger.
std::string decimal9Diff(std::string_view a, std::string_view b) {
  const frame::BigInt d = decimal9UnitsBig(a) - decimal9UnitsBig(b);
  return frame::formatUnitsToDecimal9(d.str());
}

// Computes a minus b like decimal9Diff, but gives nothing when either side is blank or unreadable.
// The audit needs this, since two unreadable amounts taken as 0 would look balanced.
std::optional<std::string> explorerBalanceDifference(std::string_view a, std::string_view b) {
  auto ua = frame::decimal9ToUnitsString(a);
  auto ub = frame::decimal9ToUnitsString(b);
  if (!ua || !ub || frame::trimSpace(a).empty() || frame::trimSpace(b).empty()) return std::nullopt;
  auto va = frame::parseBigInt(*ua);
  auto vb = frame::parseBigInt(*ub);
  if (!va || !vb) return std::nullopt;
  const frame::BigInt d = *va - *vb;
  return frame::formatUnitsToDecimal9(d.str());
}

// Returns 0 for a refused name, a missing table and a failed read as well as for an empty table,
// so 0 alone does not prove that the table is empty.
int64_t explorerCountTable(frame::App& app, const platform::Context& ctx, std::string_view table) {
  if (!isTableName(table) || !frame::explorerTableExists(app, ctx, table)) return 0;
  // The name passed the pattern and exists: it is an identifier, not client text.
  auto rows = explorerQuery(app, ctx, "SELECT COUNT(*) FROM " + std::string(table));
  if (!rows || rows->empty()) return 0;
  auto n = (*rows)[0].get<int64_t>(0);
  return n ? *n : 0;
}

// Reads the planner's row estimate instead of counting, which stays quick on a large table. A
// result of -1 means that no estimate is available, and callers must test for it before showing
// the number.
platform::Result<int64_t> explorerApproximateTableRowsOn(db::Conn& conn, const platform::Context& ctx,
                                                         std::string_view table) {
  if (!isTableName(table)) return int64_t{-1};
  // to_regclass gives null for an unknown table instead of raising an error. The comparison then
  // matches no row, which is reported below as NotFound.
  auto rows = conn.query(ctx, "SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass($1)",
                         {std::string(table)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("table estimate"));
  if (rows->empty()) return platform::fail(platform::ErrorCode::NotFound, "table estimate: no such table");
  auto v = (*rows)[0].get<std::optional<int64_t>>(0);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(-1);
}

// The name is checked before a connection is taken, so a refused name costs none. Callers that
// already hold a connection can use explorerApproximateTableRowsOn.
platform::Result<int64_t> explorerApproximateTableRows(frame::App& app, const platform::Context& ctx,
                                                       std::string_view table) {
  if (!isTableName(table)) return int64_t{-1};
  auto conn = explorerConn(app, ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("table estimate"));
  return explorerApproximateTableRowsOn(*conn, ctx, table);
}

// Gives nothing when the table is missing, the read fails or the value does not format as a time.
// MAX over an empty table is null, which the query turns into 0.
std::optional<std::string> explorerLatestTxAt(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "ttx")) return std::nullopt;
  auto latest = readOneText(app, ctx, "SELECT COALESCE(MAX(created_at), 0)::text FROM ttx");
  if (!latest) return std::nullopt;
  Json t = explorerFormatMicroTimestamp(*latest);
  if (!t.is_string()) return std::nullopt;
  return t.as_string();
}

// Works in two ways. If the wallet cache state row is readable, all figures come from it and the
// function returns early. Otherwise it sums the wallet balances and checks the older circulation
// cache against them. ReconciliationStatus is set only in the first case, and explorerSupplyAudit
// uses that to tell which one it got.
platform::Result<explorerCirculationRecord> explorerCirculationSnapshot(frame::App& app,
                                                                        const platform::Context& ctx) {
  explorerCirculationRecord rec;
  if (auto state = explorerWalletCacheState(app, ctx)) {
    const std::string cacheTotal = frame::formatDecimal9(state->CacheTotal);
    const std::string canonicalTotal = frame::formatDecimal9(state->CanonicalTotal);
    int64_t age = 0;
    if (auto at = frame::explorerParseDBTime(state->UpdatedAt)) {
      age = chr::duration_cast<chr::seconds>(chr::system_clock::now() - *at).count();
      // If the database clock runs ahead of this machine, the age comes out negative and is shown
      // as 0.
      if (age < 0) age = 0;
    }
    // With the ledger at height 120 and the cache at 117 the lag is 3. A cache ahead of the ledger
    // height counts as a lag of 0.
    const int64_t lag = std::max<int64_t>(state->CanonicalHeight - state->CacheHeight, 0);
    std::string status = state->Status;
    // Only "ok" is ever lowered, so another stored status passes through unchanged. The lag is
    // tested first and wins: a cache that is both behind and old reads "catching_up", because the
    // age test below no longer finds "ok".
    if (status == "ok" && lag > 0) status = "catching_up";
    const int64_t staleAfter =
        chr::duration_cast<chr::seconds>(wallets::walletBalanceCacheStaleAfter()).count();
    if (status == "ok" && age > staleAfter) status = "stale";
    rec.CirculatingValue = cacheTotal;
    rec.ValueSource = "wallet_balance_cache_state";
    // The state row holds one cache total with no split by sign, so the positive and the full
    // wallet sum are the same here.
    rec.WalletPositive = cacheTotal;
    rec.WalletAll = cacheTotal;
    rec.CacheValue = cacheTotal;
    rec.CachePresent = true;
    rec.CacheStatus = status;
    rec.ReconciliationStatus = status;
    // Positive when the cache holds more than the ledger. An unreadable total would count as 0 in
    // this figure, but explorerSupplyAudit works out its own differences from the texts.
    rec.CacheDifference = decimal9Diff(cacheTotal, canonicalTotal);
    rec.LedgerProjectionTotal = canonicalTotal;
    rec.CanonicalLedgerHeight = state->CanonicalHeight;
    rec.CacheHeight = state->CacheHeight;
    rec.CacheLag = lag;
    rec.CacheUpdatedAt = frame::explorerFormatDBTimestamp(state->UpdatedAt).value_or("");
    rec.CacheAgeSeconds = age;
    return rec;
  }
  // From here on the balance cache is summed directly. The status stays "missing" unless a
  // circulation cache value is found below.
  rec.ValueSource = "wallet_balance_cache";
  rec.CacheStatus = "missing";
  auto sums = explorerWalletBalanceSums(app, ctx);
  if (!sums) return std::unexpected(std::move(sums.error()));
  rec.CirculatingValue = sums->Positive;
  rec.WalletPositive = sums->Positive;
  rec.WalletAll = sums->All;
  // After a failed read the total is left empty, which keeps it apart from a real sum of zero.
  rec.LedgerProjectionTotal = explorerLedgerProjectionSum(app, ctx).value_or("");
  auto cache = explorerTotalCirculationCache(app, ctx);
  if (!cache) return std::unexpected(std::move(cache.error()));
  if (*cache) {
    rec.CachePresent = true;
    rec.CacheValue = **cache;
    rec.CacheDifference = decimal9Diff(rec.CacheValue, sums->Positive);
    // The cached value is used as the circulating amount only when it equals the positive wallet
    // sum to the last unit. A cache of 10.000000000 against a sum of 9.500000000 differs by
    // 0.500000000, so it is marked stale and the sum stays in use.
    if (rec.CacheDifference == kZero9) {
      rec.ValueSource = "total_circulation_cache";
      rec.CacheStatus = "ok";
      rec.CirculatingValue = rec.CacheValue;
    } else {
      rec.CacheStatus = "stale";
    }
  }
  return rec;
}

// The minted total and the snapshot are both required, and a failure of either ends the audit with
// an error. Differences are circulating minus minted, so a negative value means that less
// circulates than was minted.
platform::Result<explorerSupplyAuditRecord> explorerSupplyAudit(frame::App& app, const platform::Context& ctx) {
  explorerSupplyAuditRecord audit;
  auto minted = explorerTotalMinted(app, ctx);
  if (!minted) return std::unexpected(std::move(minted.error()).wrap("supply audit"));
  auto snap = explorerCirculationSnapshot(app, ctx);
  if (!snap) return std::unexpected(std::move(snap.error()).wrap("supply audit"));
  audit.TotalMinted = std::move(*minted);
  audit.Circulation = std::move(*snap);
  audit.Circulating = audit.Circulation.CirculatingValue;
  // An amount that cannot be read leaves its difference unknown (empty), and an
  // unknown difference is never balanced.
  audit.SupplyDifference = explorerBalanceDifference(audit.Circulating, audit.TotalMinted).value_or("");
  // With a ledger total the difference splits in two: cache against ledger, and ledger against
  // minted. For minted 100, ledger 98 and circulating 97, the explained part is -1, the
  // unexplained part is -2 and the supply difference is -3.
  if (!audit.Circulation.ReconciliationStatus.empty()) {
    const std::string& ledger = audit.Circulation.LedgerProjectionTotal;
    audit.ExplainedDifference = explorerBalanceDifference(audit.Circulating, ledger).value_or("");
    audit.UnexplainedDifference = explorerBalanceDifference(ledger, audit.TotalMinted).value_or("");
  } else {
    // Without a reconciliation status the difference is not split, so all of it counts as
    // unexplained.
    audit.ExplainedDifference = std::string(kZero9);
    audit.UnexplainedDifference = audit.SupplyDifference;
  }
  // Both parts must be zero, not just their sum. A cache 1 above a ledger that is 1 below minted
  // has a supply difference of zero and is still not balanced.
  audit.IsBalanced = audit.ExplainedDifference == kZero9 && audit.UnexplainedDifference == kZero9;
  audit.LockedReserved = explorerLockedReserved(app, ctx);
  return audit;
}

// Several figures appear under two names, such as total_minted and minted, or again inside the
// nested objects, so a change to one must be made to the other. burned_retired is a fixed zero,
// not a measured amount. sum_negative is zero when balanced and null otherwise.
Json explorerSupplyAuditMap(const explorerSupplyAuditRecord& a) {
  const explorerCirculationRecord& c = a.Circulation;
  const Json policy = wallets::walletBalanceCacheReconciliationPolicy();
  return Json::obj({
      {"total_minted", a.TotalMinted},
      {"minted", a.TotalMinted},
      {"burned_retired", std::string(kZero9)},
      {"locked_reserved", a.LockedReserved},
      {"circulating", a.Circulating},
      {"total_in_circulation", a.Circulating},
      {"difference", textOrNull(a.SupplyDifference)},
      {"explained_difference", textOrNull(a.ExplainedDifference)},
      {"unexplained_difference", textOrNull(a.UnexplainedDifference)},
      {"reconciliation_status", c.ReconciliationStatus},
      {"canonical_ledger_height", c.CanonicalLedgerHeight},
      {"cache_height", c.CacheHeight},
      {"cache_lag", c.CacheLag},
      {"cache_age_seconds", c.CacheAgeSeconds},
      {"cache_updated_at", c.CacheUpdatedAt},
      {"reconciliation_policy", policy},
      {"supply_formula",
       "minted - burned_retired = circulating; active holds remain part of circulating supply and only reduce "
       "spendable balance"},
      {"balance_check", Json::obj({{"is_balanced", a.IsBalanced},
                                   {"difference", textOrNull(a.SupplyDifference)},
                                   {"sum_negative", a.IsBalanced ? Json(std::string(kZero9)) : Json()}})},
      {"circulation", Json::obj({{"source", c.ValueSource},
                                 {"wallet_positive", c.WalletPositive},
                                 {"wallet_all", c.WalletAll},
                                 {"ledger_projection_total", c.LedgerProjectionTotal},
                                 {"cache_present", c.CachePresent},
                                 {"cache_value", c.CacheValue},
                                 {"cache_status", c.CacheStatus},
                                 {"cache_difference", c.CacheDifference},
                                 {"canonical_ledger_height", c.CanonicalLedgerHeight},
                                 {"cache_height", c.CacheHeight},
                                 {"lag", c.CacheLag},
                                 {"cache_age_seconds", c.CacheAgeSeconds},
                                 {"updated_at", c.CacheUpdatedAt},
                                 {"reconciliation_status", c.ReconciliationStatus},
                                 {"reconciliation_policy", policy}})},
  });
}

namespace {

// Answers 503 with a code for the step that failed and the error's own message, including the
// labels added by wrap on the way up.
void writeExplorerSummaryError(platform::http::ResponseWriter& w, std::string_view code,
                               const platform::Error& err, frame::Instant start) {
  frame::writeJSON(w, 503,
                   Json::obj({{"error", Json::obj({{"code", std::string(code)}, {"message", err.message()}})}}),
                   start);
}

}  // namespace

// Only a missing pool or a failed supply audit turns the summary into an error. The later reads
// fall back to 0 or null, so the answer can be 200 with some figures absent.
void handleExplorerSummary(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  if (!app.hotPool()) {
    frame::writeJSON(w, 503,
                     Json::obj({{"error", Json::obj({{"code", "DATABASE_NOT_CONFIGURED"},
                                                     {"message", "database is required for explorer summary"}})}}),
                     start);
    return;
  }
  const platform::Context ctx = platform::Context().with_timeout(kSummaryDeadline);
  auto audit = explorerSupplyAudit(app, ctx);
  if (!audit) {
    writeExplorerSummaryError(w, "EXPLORER_SUMMARY_SUPPLY_AUDIT_FAILED", audit.error(), start);
    return;
  }
  int64_t transactions = 0;
  // An estimate of 0 or more is used as it stands and may trail the true count until the table is
  // next vacuumed or analysed. A failed read or -1 leads to the exact count, which has to scan the
  // table.
  if (auto est = explorerApproximateTableRows(app, ctx, "ttx"); est && *est >= 0)
    transactions = *est;
  else
    transactions = explorerCountTable(app, ctx, "ttx");
  Json auditMap = explorerSupplyAuditMap(*audit);
  // Copied out before auditMap is moved into the response below. The lookup is dereferenced
  // without a check, so explorerSupplyAuditMap must always include balance_check.
  Json balanceCheck = *auditMap.find("balance_check");
  auto latest = explorerLatestTxAt(app, ctx);
  frame::writeJSON(w, 200,
                   Json::obj({{"total_minted", audit->TotalMinted},
                              {"total_in_circulation", audit->Circulating},
                              {"wallets_total", explorerCountTable(app, ctx, "wallet_balance_cache")},
                              {"transactions_total", transactions},
                              {"latest_tx_at", latest ? Json(*latest) : Json()},
                              {"dsr_total", explorerCountTable(app, ctx, "delegated_spend_rules")},
                              {"zk_coupons_total", explorerCountTable(app, ctx, "zk_coupons")},
                              {"zk_active_blocks_total", explorerCountTable(app, ctx, "zk_active_blocks")},
                              {"balance_check", std::move(balanceCheck)},
                              {"supply_audit", std::move(auditMap)}}),
                   start);
}

}  // namespace meshd::explorer
