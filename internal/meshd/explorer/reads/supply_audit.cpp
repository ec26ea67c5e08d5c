// The summary figures and the supply audit: minted against circulating supply
// as the balance caches and the ledger projection see it.
#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "meshd/explorer/reads/db_read.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/wallets/finance/balance_cache_reconciler.h"
#include "platform/db/cached_pipeline.h"

namespace meshd::explorer {

namespace {

namespace chr = std::chrono;
namespace db = platform::db;

// Doubles as the test for zero: differences are compared with this text, so it must stay exactly
// what formatUnitsToDecimal9 gives for 0.
constexpr std::string_view kZero9 = "0.000000000";
// One budget for the whole summary: the pipeline, the reads that fall back to their own statement,
// and the counts. It is shorter than the deadline of the other explorer reads.
constexpr auto kSummaryDeadline = chr::milliseconds(1500);

// Accepts ASCII letters, digits and underscore. A table name cannot be bound as a query parameter,
// so explorerCountTable joins it into the SQL and needs this check first. A name with a schema,
// such as "public.ttx", is refused for its dot.
bool isTableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'))
      return false;
  return true;
}

// A sum of integer units as nine decimals; the database's own text when it is
// no integer (a NUMERIC NaN), so that the audit cannot mistake it for zero.
std::string unitsSumText(std::string_view raw) {
  const std::string_view t = frame::trimSpace(raw);
  // For example "1500000000" becomes "1.500000000", while "NaN" stays "NaN".
  if (frame::parseBigInt(t)) return frame::formatUnitsToDecimal9(t);
  return std::string(t);
}

// The summary's reads, one statement each.
enum summaryRead : size_t {
  // The values are indexes into kSummaryReadSpecs and into the slots of summaryPrefetch, so the
  // order here and the order of the specs must change together.
  kMintedRead,
  kCacheStateRead,
  kHistoryRead,
  kHoldsRead,
  kWalletSumsRead,
  kLedgerProjectionRead,
  kCirculationCacheRead,
  kTtxEstimateRead,
  kTtxLatestRead,
  kWalletCountRead,
  kDSRCountRead,
  kCouponCountRead,
  kActiveBlockCountRead,
  kMoneyTotalsRead,
  kFindingsRead,
  // Has to stay last: it is the number of reads and sizes both arrays. A read added here without a
  // spec would still compile, with an empty statement in the last place.
  kSummaryReads,
};

struct summaryReadSpec {
  std::string_view Table;  // read only while it exists; empty: always read
  // Amounts are cast to text so that they reach BigInt or the decimal formatter digit by digit,
  // without passing through a floating-point or 64-bit value.
  std::string_view SQL;
};

// to_regclass gives NULL for an unknown name, so a missing table yields no row instead of an
// error. reltuples is the planner's estimate, and PostgreSQL uses -1 for a table not yet vacuumed
// or analysed.
constexpr std::string_view kTableEstimateSQL =
    "SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass($1)";

// Matched to summaryRead by position alone. Minting names no table, so it is read without an
// existence check and its absence surfaces as an error. The estimate needs none either, because
// its query copes with a missing table.
constexpr summaryReadSpec kSummaryReadSpecs[kSummaryReads] = {
    {"", "SELECT COALESCE(SUM(amount), 0)::text FROM minting"},
    {"wallet_balance_cache_state",
     "SELECT cache_height, canonical_height, cache_total::text, canonical_total::text,"
     " status, updated_at::text FROM wallet_balance_cache_state WHERE id = 1"},
    // The history the triggers keep beside ttx and minting: its positive
    // supply and the sum of its negative balances (a partial index keeps
    // that read short while there are none).
    {"wallet_history_totals",
     "SELECT (SELECT positive_units::text FROM wallet_history_totals WHERE id = 1),"
     " (SELECT COALESCE(SUM(units), 0)::text FROM wallet_history_balances WHERE units < 0)"},
    {"wallet_balance_holds",
     "SELECT COALESCE(SUM(amount_units), 0)::text FROM wallet_balance_holds"
     " WHERE status = 'active'"},
    {"wallet_balance_cache",
     "SELECT COALESCE(SUM(balance) FILTER (WHERE balance > 0), 0)::text,"
     " COALESCE(SUM(balance), 0)::text FROM wallet_balance_cache"},
    {"wallet_ledger_projection",
     "SELECT TRUNC(COALESCE(SUM(balance) FILTER (WHERE balance > 0), 0))::text"
     " FROM wallet_ledger_projection"},
    {"total_circulation_cache", "SELECT total_circulation::text FROM total_circulation_cache WHERE id = 1"},
    {"", kTableEstimateSQL},
    {"ttx", "SELECT COALESCE(MAX(created_at), 0)::text FROM ttx"},
    {"wallet_balance_cache", "SELECT COUNT(*) FROM wallet_balance_cache"},
    {"delegated_spend_rules", "SELECT COUNT(*) FROM delegated_spend_rules"},
    {"zk_coupons", "SELECT COUNT(*) FROM zk_coupons"},
    {"zk_active_blocks", "SELECT COUNT(*) FROM zk_active_blocks"},
    // The running totals of the projection, the history of projected wallets
    // and the cache (a handful of rows), and the negative history balances of
    // wallets without a projection row (on the negative balances' index).
    {"wallet_money_totals",
     "SELECT ROUND(COALESCE(SUM(projection_units), 0))::text,"
     " ROUND(COALESCE(SUM(projected_history_units), 0))::text, ROUND(COALESCE(SUM(cache_units), 0))::text,"
     " (SELECT COALESCE(SUM(hb.units), 0)::text FROM wallet_history_balances hb WHERE hb.units < 0"
     " AND NOT EXISTS (SELECT 1 FROM wallet_ledger_projection wp WHERE wp.wallet_id::text = "
     "hb.wallet_id::text))"
     " FROM wallet_money_totals"},
    // The reconciler's findings, beside its status (same migration as the totals).
    {"wallet_money_totals",
     "SELECT array_to_string(mismatch_reasons, ','), mismatched_wallet_count,"
     " array_to_string(mismatched_wallets, ','), mismatched_coupon_count,"
     " array_to_string(mismatched_coupons, ','), COALESCE(last_reconciled_at::text, '')"
     " FROM wallet_balance_cache_state WHERE id = 1"},
};

// The estimate is the one statement with a $1. Both the pipeline and the single-query path take
// their parameters from here, so they cannot differ.
std::vector<db::Param> summaryReadParams(summaryRead read) {
  if (read == kTtxEstimateRead) return {std::string("ttx")};
  return {};
}

// A summary sends its reads ahead, in one round trip on one connection; a read
// the pipeline did not bring (it failed as a whole, or the read was not in it)
// runs on its own as it always did, so the answer is the same either way.
class summaryPrefetch {
 public:
  // Sends the wanted reads as one transaction and files the results by read. It reports no
  // failure: a slot left empty makes summaryRows run that read itself, and a real fault shows up
  // there.
  void fetch(frame::App& app, const platform::Context& ctx, std::initializer_list<summaryRead> reads) {
    std::vector<summaryRead> sent;
    std::vector<db::Statement> statements;
    for (summaryRead read : reads) {
      const summaryReadSpec& spec = kSummaryReadSpecs[read];
      // A statement on a missing table would fail and abort the transaction for the others too, so
      // it is left out. The functions that use these reads test for the table themselves.
      if (!spec.Table.empty() && !frame::explorerTableExists(app, ctx, spec.Table)) continue;
      sent.push_back(read);
      statements.push_back({std::string(spec.SQL), summaryReadParams(read)});
    }
    // A single read gains nothing from a pipeline wrapped in BEGIN and COMMIT, so it is left to
    // the fallback.
    if (statements.size() < 2) return;
    auto conn = explorerConn(app, ctx);
    if (!conn) return;
    // One snapshot for all of them: the state row, the history and the
    // minted total are compared, and a money write between two reads would
    // make them disagree for an instant.
    statements.insert(statements.begin(),
                      db::Statement{"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}});
    // Ends the transaction in the same round trip, so the connection is not handed back with a
    // snapshot still open.
    statements.push_back({"COMMIT", {}});
    auto rows = db::exec_pipeline(ctx, *conn, statements, db::PipelineOptions{.cached = true});
    // The result must hold one entry per statement, BEGIN and COMMIT included: 12 reads sent means
    // 14 entries. With another count the positions cannot be trusted to match, so nothing is kept.
    if (!rows || rows->size() != sent.size() + 2) return;
    // Entry 0 belongs to BEGIN, so read i sits at i + 1. The index into rows_ comes from sent and
    // not from the requested list, because reads may have been skipped.
    for (size_t i = 0; i < sent.size(); ++i) rows_[sent[i]] = std::move((*rows)[i + 1]);
  }

  bool has(summaryRead read) const { return rows_[read].has_value(); }
  // The read's rows, taken from the pipeline once.
  std::optional<db::Rows> take(summaryRead read) {
    std::optional<db::Rows> out = std::move(rows_[read]);
    // Moving from an optional leaves it engaged with a moved-from value. Without the reset, has()
    // would stay true and a second take would return emptied rows instead of nothing.
    rows_[read].reset();
    return out;
  }

 private:
  std::array<std::optional<db::Rows>, kSummaryReads> rows_;
};

// The one way to a summary read's rows. A null pre means a standalone call. A read taken before,
// or not fetched, is queried now, and such a query runs outside the pipeline's snapshot.
platform::Result<db::Rows> summaryRows(frame::App& app, const platform::Context& ctx, summaryPrefetch* pre,
                                       summaryRead read) {
  if (pre)
    if (auto rows = pre->take(read)) return std::move(*rows);
  return explorerQuery(app, ctx, kSummaryReadSpecs[read].SQL, summaryReadParams(read));
}

// One text column of a one-row read.
platform::Result<std::string> readOneText(frame::App& app, const platform::Context& ctx, summaryPrefetch* pre,
                                          summaryRead read) {
  auto rows = summaryRows(app, ctx, pre, read);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No row gives empty text and not an error. The reads that come through here are plain
  // aggregates, which return one row even over an empty table.
  if (rows->empty()) return std::string();
  return std::string((*rows)[0].text(0));
}

// The single state row (id 1) of the balance cache. The totals stay as the database's text until
// circulationSnapshot formats them.
struct walletCacheStateRow {
  int64_t CacheHeight = 0;
  int64_t CanonicalHeight = 0;
  std::string CacheTotal;
  std::string CanonicalTotal;
  std::string Status;
  std::string UpdatedAt;
};

// A missing table, a failed query, no row and an unusable row all give nothing, and
// circulationSnapshot then works from the wallet tables. A fault in this read therefore does not
// fail the audit by itself.
std::optional<walletCacheStateRow> explorerWalletCacheState(frame::App& app, const platform::Context& ctx,
                                                            summaryPrefetch* pre) {
  if (!frame::explorerTableExists(app, ctx, "wallet_balance_cache_state")) return std::nullopt;
  auto rows = summaryRows(app, ctx, pre, kCacheStateRead);
  if (!rows || rows->empty()) return std::nullopt;
  auto r = (*rows)[0];
  // Covers the six selected columns. One NULL discards the whole row, because the figures are
  // compared with each other and a half-filled row would show false differences.
  for (int c = 0; c < 6; ++c)
    if (r.is_null(c)) return std::nullopt;
  auto cacheHeight = r.get<int64_t>(0);
  auto canonicalHeight = r.get<int64_t>(1);
  if (!cacheHeight || !canonicalHeight) return std::nullopt;
  return walletCacheStateRow{*cacheHeight,           *canonicalHeight,       std::string(r.text(2)),
                             std::string(r.text(3)), std::string(r.text(4)), std::string(r.text(5))};
}

// Passes a failure on, unlike the reads of the holds or the findings: without the minted total
// there is nothing to audit against.
platform::Result<std::string> explorerTotalMinted(frame::App& app, const platform::Context& ctx,
                                                  summaryPrefetch* pre) {
  auto sum = readOneText(app, ctx, pre, kMintedRead);
  if (!sum) return std::unexpected(std::move(sum.error()).wrap("minting total"));
  return unitsSumText(*sum);
}

// Falls back to zero both for a missing table and for a failed read. The figure is shown beside
// the audit and takes no part in deciding whether it is balanced.
std::string explorerLockedReserved(frame::App& app, const platform::Context& ctx, summaryPrefetch* pre) {
  if (!frame::explorerTableExists(app, ctx, "wallet_balance_holds")) return std::string(kZero9);
  auto sum = readOneText(app, ctx, pre, kHoldsRead);
  if (!sum) return std::string(kZero9);
  return unitsSumText(*sum);
}

// Positive leaves negative balances out, All nets them. Balances of 10, 5 and -3 give 15 and 12.
struct walletSums {
  std::string Positive;
  std::string All;
};

// A missing table counts as zero, but a failed query is an error: this sum becomes the circulating
// figure, and a zero in its place would look like real data.
platform::Result<walletSums> explorerWalletBalanceSums(frame::App& app, const platform::Context& ctx,
                                                       summaryPrefetch* pre) {
  if (!frame::explorerTableExists(app, ctx, "wallet_balance_cache"))
    return walletSums{std::string(kZero9), std::string(kZero9)};
  auto rows = summaryRows(app, ctx, pre, kWalletSumsRead);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet balance sums"));
  if (rows->empty()) return walletSums{std::string(kZero9), std::string(kZero9)};
  // These sums are formatted as decimal amounts, whereas the minted, holds and projection sums go
  // through unitsSumText as integer units. Swapping the two helpers would change the scale.
  return walletSums{frame::formatDecimal9((*rows)[0].text(0)), frame::formatDecimal9((*rows)[0].text(1))};
}

// Nothing on a read failure.
std::optional<std::string> explorerLedgerProjectionSum(frame::App& app, const platform::Context& ctx,
                                                       summaryPrefetch* pre) {
  if (!frame::explorerTableExists(app, ctx, "wallet_ledger_projection")) return std::string(kZero9);
  auto sum = readOneText(app, ctx, pre, kLedgerProjectionRead);
  // Kept apart from the zero for a missing table. The caller turns it into empty text, which
  // stands for an unknown amount.
  if (!sum) return std::nullopt;
  return unitsSumText(*sum);
}

// Nothing when the table or its row is missing.
platform::Result<std::optional<std::string>> explorerTotalCirculationCache(frame::App& app,
                                                                           const platform::Context& ctx,
                                                                           summaryPrefetch* pre) {
  if (!frame::explorerTableExists(app, ctx, "total_circulation_cache")) return std::optional<std::string>();
  auto rows = summaryRows(app, ctx, pre, kCirculationCacheRead);
  if (!rows) {
    // 42P01 is PostgreSQL's undefined_table. The table can vanish between the existence check and
    // the query, and that is treated like a table that was not there at first.
    if (rows.error().sqlstate() == "42P01") return std::optional<std::string>();
    return std::unexpected(std::move(rows.error()).wrap("total circulation cache"));
  }
  if (rows->empty() || (*rows)[0].is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(frame::formatDecimal9((*rows)[0].text(0)));
}

// An error, no row and an unreadable value all become 0, so a failed count lowers one figure in
// the answer instead of failing it.
int64_t countFromRows(const platform::Result<db::Rows>& rows) {
  if (!rows || rows->empty()) return 0;
  auto n = (*rows)[0].get<int64_t>(0);
  return n ? *n : 0;
}

// explorerCountTable of a table the summary reads.
int64_t summaryCount(frame::App& app, const platform::Context& ctx, summaryPrefetch* pre, summaryRead read) {
  // Looks the table up first, so a count whose table is absent is 0 without sending a statement
  // that would fail.
  if (!frame::explorerTableExists(app, ctx, kSummaryReadSpecs[read].Table)) return 0;
  return countFromRows(summaryRows(app, ctx, pre, read));
}

// Separates three outcomes: a failed query and an unknown table are errors, while an estimate that
// is NULL becomes -1, the same value that stands for "unknown" elsewhere.
platform::Result<int64_t> estimateFromRows(platform::Result<db::Rows> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("table estimate"));
  if (rows->empty()) return platform::fail(platform::ErrorCode::NotFound, "table estimate: no such table");
  // Read as an optional so that NULL arrives as an empty value and not as a conversion error.
  auto v = (*rows)[0].get<std::optional<int64_t>>(0);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(-1);
}

std::optional<std::string> latestTxAt(frame::App& app, const platform::Context& ctx, summaryPrefetch* pre) {
  if (!frame::explorerTableExists(app, ctx, "ttx")) return std::nullopt;
  auto latest = readOneText(app, ctx, pre, kTtxLatestRead);
  if (!latest) return std::nullopt;
  Json t = explorerFormatMicroTimestamp(*latest);
  // The formatter may answer with something other than a string; that counts as no latest time,
  // and the summary shows null.
  if (!t.is_string()) return std::nullopt;
  return t.as_string();
}

// Empty text is how the records mark an unknown value; clients get null for it instead of an empty
// string.
Json textOrNull(const std::string& s) {
  return s.empty() ? Json() : Json(s);
}

// Zero when balanced; the negative sum the history shows when there is one.
Json sumNegativeJSON(const explorerSupplyAuditRecord& a) {
  if (a.IsBalanced) return Json(std::string(kZero9));
  // An audit can be out of balance without a negative balance. Then null is given, so that a zero
  // here is shown for a balanced audit alone.
  if (!a.SumNegative.empty() && a.SumNegative != kZero9) return Json(a.SumNegative);
  return Json();
}

}  // namespace

// Turns unreadable text into 0, so it suits amounts known to be well formed. Where unknown and
// zero must differ, use explorerBalanceDifference.
frame::BigInt decimal9UnitsBig(std::string_view text) {
  auto units = frame::decimal9ToUnitsString(text);
  if (!units) return 0;
  auto v = frame::parseBigInt(*units);
  return v ? *v : frame::BigInt(0);
}

// Subtracts in whole units, so nothing is rounded: 10.000000000 less 9.999999999 is one unit,
// 0.000000001.
std::string decimal9Diff(std::string_view a, std::string_view b) {
  const frame::BigInt d = decimal9UnitsBig(a) - decimal9UnitsBig(b);
  return frame::formatUnitsToDecimal9(d.str());
}

// Computes a minus b like decimal9Diff, but gives nothing when either side cannot be read. The
// audit depends on this: two unreadable amounts must not come out as a difference of zero.
std::optional<std::string> explorerBalanceDifference(std::string_view a, std::string_view b) {
  auto ua = frame::decimal9ToUnitsString(a);
  auto ub = frame::decimal9ToUnitsString(b);
  // Blank text is tested separately, so it is refused whatever the conversion makes of it.
  if (!ua || !ub || frame::trimSpace(a).empty() || frame::trimSpace(b).empty()) return std::nullopt;
  auto va = frame::parseBigInt(*ua);
  auto vb = frame::parseBigInt(*ub);
  if (!va || !vb) return std::nullopt;
  const frame::BigInt d = *va - *vb;
  return frame::formatUnitsToDecimal9(d.str());
}

// An exact count, which makes PostgreSQL scan the table or an index, so it costs more as the table
// grows. A refused name, a missing table and a failed query all give 0.
int64_t explorerCountTable(frame::App& app, const platform::Context& ctx, std::string_view table) {
  if (!isTableName(table) || !frame::explorerTableExists(app, ctx, table)) return 0;
  // The name passed the pattern and exists: it is an identifier, not client text.
  return countFromRows(explorerQuery(app, ctx, "SELECT COUNT(*) FROM " + std::string(table)));
}

// Works on the caller's connection, for code that already holds one. A refused name gives -1, the
// same answer as an estimate that is not known.
platform::Result<int64_t> explorerApproximateTableRowsOn(db::Conn& conn, const platform::Context& ctx,
                                                         std::string_view table) {
  if (!isTableName(table)) return int64_t{-1};
  return estimateFromRows(conn.query(ctx, kTableEstimateSQL, {std::string(table)}));
}

// Checks the name before asking for a connection, so a refused name costs nothing; the second
// check in the called function is then a formality.
platform::Result<int64_t> explorerApproximateTableRows(frame::App& app, const platform::Context& ctx,
                                                       std::string_view table) {
  if (!isTableName(table)) return int64_t{-1};
  auto conn = explorerConn(app, ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("table estimate"));
  return explorerApproximateTableRowsOn(*conn, ctx, table);
}

std::optional<std::string> explorerLatestTxAt(frame::App& app, const platform::Context& ctx) {
  return latestTxAt(app, ctx, nullptr);
}

namespace {

// Builds the circulation figures from one of two sources: the state row when it is usable,
// otherwise the wallet tables with the circulation cache as a cross-check. Just the first fills
// ReconciliationStatus, the heights and the age.
platform::Result<explorerCirculationRecord> circulationSnapshot(frame::App& app, const platform::Context& ctx,
                                                                summaryPrefetch* pre) {
  explorerCirculationRecord rec;
  if (auto state = explorerWalletCacheState(app, ctx, pre)) {
    const std::string cacheTotal = frame::formatDecimal9(state->CacheTotal);
    const std::string canonicalTotal = frame::formatDecimal9(state->CanonicalTotal);
    // An unreadable timestamp leaves the age at 0, and one ahead of this machine's clock is raised
    // to 0. In neither case does the age alone turn the status stale.
    int64_t age = 0;
    if (auto at = frame::explorerParseDBTime(state->UpdatedAt)) {
      age = chr::duration_cast<chr::seconds>(chr::system_clock::now() - *at).count();
      if (age < 0) age = 0;
    }
    // With a canonical height of 120 and a cache height of 118 the lag is 2. A cache height above
    // the canonical one counts as no lag.
    const int64_t lag = std::max<int64_t>(state->CanonicalHeight - state->CacheHeight, 0);
    std::string status = state->Status;
    // A stored "ok" is downgraded here; another stored status, such as "rebuild_required", passes
    // unchanged. Lag is tested first, so a cache that is both behind and old reports
    // "catching_up".
    if (status == "ok" && lag > 0) status = "catching_up";
    const int64_t staleAfter =
        chr::duration_cast<chr::seconds>(wallets::walletBalanceCacheStaleAfter()).count();
    if (status == "ok" && age > staleAfter) status = "stale";
    rec.CirculatingValue = cacheTotal;
    rec.ValueSource = "wallet_balance_cache_state";
    // The state row holds one cache total, so the positive and the net wallet sums both show it.
    rec.WalletPositive = cacheTotal;
    rec.WalletAll = cacheTotal;
    rec.CacheValue = cacheTotal;
    rec.CachePresent = true;
    rec.CacheStatus = status;
    // supplyAudit takes a non-empty value here as the sign that the figures came from the state
    // row, and splits the difference accordingly.
    rec.ReconciliationStatus = status;
    // Cache minus canonical: 10 against 12 gives -2, so a negative figure means the cache holds
    // too little.
    rec.CacheDifference = decimal9Diff(cacheTotal, canonicalTotal);
    rec.LedgerProjectionTotal = canonicalTotal;
    rec.CanonicalLedgerHeight = state->CanonicalHeight;
    rec.CacheHeight = state->CacheHeight;
    rec.CacheLag = lag;
    rec.CacheUpdatedAt = frame::explorerFormatDBTimestamp(state->UpdatedAt).value_or("");
    rec.CacheAgeSeconds = age;
    return rec;
  }
  rec.ValueSource = "wallet_balance_cache";
  rec.CacheStatus = "missing";
  // Without the state row the wallet tables are read: ahead, in one round trip.
  if (pre) pre->fetch(app, ctx, {kWalletSumsRead, kLedgerProjectionRead, kCirculationCacheRead});
  auto sums = explorerWalletBalanceSums(app, ctx, pre);
  if (!sums) return std::unexpected(std::move(sums.error()));
  // Negative balances are left out of circulation. A wallet at -3 does not reduce what the others
  // hold; it shows in WalletAll.
  rec.CirculatingValue = sums->Positive;
  rec.WalletPositive = sums->Positive;
  rec.WalletAll = sums->All;
  // A projection that could not be read becomes empty text and does not stop the snapshot.
  rec.LedgerProjectionTotal = explorerLedgerProjectionSum(app, ctx, pre).value_or("");
  auto cache = explorerTotalCirculationCache(app, ctx, pre);
  if (!cache) return std::unexpected(std::move(cache.error()));
  if (*cache) {
    rec.CachePresent = true;
    rec.CacheValue = **cache;
    rec.CacheDifference = decimal9Diff(rec.CacheValue, sums->Positive);
    // The cached total has to agree to the last unit. At 100 against a wallet sum of 99.5 the
    // difference is 0.5, the status is "stale" and the wallet sum remains the circulating value.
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

// Integer units as text. The two figures come from different tables, so the positive one can be
// missing while the negative one is known.
struct walletHistoryRow {
  std::string PositiveUnits;  // empty without the totals row
  std::string NegativeUnits;  // canonical digits, "0" when no balance is negative
};

// Nothing without the history tables or when they cannot be read.
std::optional<walletHistoryRow> walletHistoryFigures(frame::App& app, const platform::Context& ctx,
                                                     summaryPrefetch* pre) {
  // Both tables are needed because one statement reads them together.
  if (!frame::explorerTableExists(app, ctx, "wallet_history_totals") ||
      !frame::explorerTableExists(app, ctx, "wallet_history_balances"))
    return std::nullopt;
  auto rows = summaryRows(app, ctx, pre, kHistoryRead);
  if (!rows || rows->empty()) return std::nullopt;
  auto r = (*rows)[0];
  // Parsing and printing again gives canonical digits, which lets supplyAudit compare the text
  // with "0".
  auto negative = frame::parseBigInt(frame::trimSpace(r.text(1)));
  if (!negative) return std::nullopt;
  std::string positive;
  // Without the totals row the subquery yields NULL. The row is still returned, since the negative
  // sum is useful alone; the checks that need the positive figure skip an empty one.
  if (!r.is_null(0)) {
    auto p = frame::parseBigInt(frame::trimSpace(r.text(0)));
    if (p) positive = p->str();
  }
  return walletHistoryRow{positive, negative->str()};
}

// Running totals in integer units, added up in the database over the rows of wallet_money_totals.
struct moneyTotalsRow {
  frame::BigInt Projection;
  frame::BigInt ProjectedHistory;
  frame::BigInt Cache;
  frame::BigInt UnprojectedNegative;  // history below zero of wallets without a projection row
};

// Nothing without the totals or when they cannot be read.
std::optional<moneyTotalsRow> moneyTotals(frame::App& app, const platform::Context& ctx,
                                          summaryPrefetch* pre) {
  if (!frame::explorerTableExists(app, ctx, "wallet_money_totals")) return std::nullopt;
  auto rows = summaryRows(app, ctx, pre, kMoneyTotalsRead);
  if (!rows || rows->empty()) return std::nullopt;
  auto r = (*rows)[0];
  moneyTotalsRow out;
  // In the order of the selected columns; a column moved in the statement must move here too.
  frame::BigInt* figures[] = {&out.Projection, &out.ProjectedHistory, &out.Cache, &out.UnprojectedNegative};
  for (int c = 0; c < 4; ++c) {
    auto v = frame::parseBigInt(frame::trimSpace(r.text(c)));
    // One unreadable figure discards the four, as the caller subtracts them from each other.
    if (!v) return std::nullopt;
    *figures[c] = *v;
  }
  return out;
}

// What the balance reconciler last stored. The counts are columns of their own and are not taken
// from the length of the lists.
struct reconcilerFindings {
  std::vector<std::string> Reasons;
  int64_t WalletCount = 0;
  std::vector<std::string> Wallets;
  int64_t CouponCount = 0;
  std::vector<std::string> Coupons;
  std::string ReconciledAt;  // the public timestamp, empty when never
};

std::optional<reconcilerFindings> readFindings(frame::App& app, const platform::Context& ctx,
                                               summaryPrefetch* pre) {
  // The table tested is not the table queried. Its presence shows that the migration which added
  // the findings columns to the state row has run; without it the statement would name unknown
  // columns.
  if (!frame::explorerTableExists(app, ctx, "wallet_money_totals")) return std::nullopt;
  auto rows = summaryRows(app, ctx, pre, kFindingsRead);
  if (!rows || rows->empty()) return std::nullopt;
  auto r = (*rows)[0];
  auto wallets = r.get<int64_t>(1);
  auto coupons = r.get<int64_t>(3);
  if (!wallets || !coupons) return std::nullopt;
  reconcilerFindings out{frame::splitCommaList(r.text(0)), *wallets, frame::splitCommaList(r.text(2)), *coupons,
                         frame::splitCommaList(r.text(4)), ""};
  // The query turns a missing time into empty text, so blank means the reconciler has not finished
  // a run yet.
  if (!frame::trimSpace(r.text(5)).empty())
    out.ReconciledAt = frame::explorerFormatDBTimestamp(std::string(r.text(5))).value_or("");
  return out;
}

// Leaves empty or unreadable text as it is, so an unknown amount stays unknown and is not replaced
// by the added units. "1.000000000" plus 500000000 units gives "1.500000000".
std::string addUnitsTo9(std::string_view decimal9, const frame::BigInt& units) {
  if (decimal9.empty() || !frame::decimal9ToUnitsString(decimal9)) return std::string(decimal9);
  const frame::BigInt sum = decimal9UnitsBig(decimal9) + units;
  return frame::formatUnitsToDecimal9(sum.str());
}

// The count comes from its own column, so it may be larger than the number of ids under "first".
Json idsJSON(int64_t count, const std::vector<std::string>& first) {
  Json ids = Json::array();
  for (const auto& id : first) ids.push_back(Json(id));
  return Json::obj({{"count", count}, {"first", std::move(ids)}});
}

// Gathers minted and circulating supply, splits their difference, corrects it for wallets without
// a projection row, then collects the reasons that forbid calling it balanced. Later steps read
// what earlier ones changed, so the order matters.
platform::Result<explorerSupplyAuditRecord> supplyAudit(frame::App& app, const platform::Context& ctx,
                                                        summaryPrefetch* pre) {
  explorerSupplyAuditRecord audit;
  // Read first because a failure here ends the audit, and then the other reads are not attempted.
  auto minted = explorerTotalMinted(app, ctx, pre);
  if (!minted) return std::unexpected(std::move(minted.error()).wrap("supply audit"));
  auto snap = circulationSnapshot(app, ctx, pre);
  if (!snap) return std::unexpected(std::move(snap.error()).wrap("supply audit"));
  audit.TotalMinted = std::move(*minted);
  audit.Circulation = std::move(*snap);
  audit.Circulating = audit.Circulation.CirculatingValue;
  // An amount that cannot be read leaves its difference unknown (empty), and an
  // unknown difference is never balanced.
  audit.SupplyDifference = explorerBalanceDifference(audit.Circulating, audit.TotalMinted).value_or("");
  // With a state row the difference splits at the ledger. Minted 100, ledger 98 and circulating 97
  // give a supply difference of -3: -1 between cache and ledger (explained) and -2 between ledger
  // and minting (unexplained).
  if (!audit.Circulation.ReconciliationStatus.empty()) {
    const std::string& ledger = audit.Circulation.LedgerProjectionTotal;
    audit.ExplainedDifference = explorerBalanceDifference(audit.Circulating, ledger).value_or("");
    audit.UnexplainedDifference = explorerBalanceDifference(ledger, audit.TotalMinted).value_or("");
  } else {
    // Without a state row there is no ledger total to split at, so the whole difference counts as
    // unexplained.
    audit.ExplainedDifference = std::string(kZero9);
    audit.UnexplainedDifference = audit.SupplyDifference;
  }
  // The state row is rewritten by every money write with figures that agree
  // with each other, so the differences alone miss a ledger that does not add
  // up: the reconciler's verdict, the history's negative balances, the
  // history's own supply and the running totals of projection, history and
  // cache (read now, so a ledger changed after the reconciler's last run is
  // never called balanced) count too.
  const auto totals = moneyTotals(app, ctx, pre);
  const auto history = walletHistoryFigures(app, ctx, pre);
  bool negative = false, historyMismatch = false, cacheMismatch = false, couponMismatch = false;
  if (history) {
    audit.SumNegative = frame::formatUnitsToDecimal9(history->NegativeUnits);
    negative = history->NegativeUnits != "0";
  }
  if (totals) {
    // Projection minus history, over the wallets that have a projection row. A gap means the two
    // records of the same wallets disagree.
    audit.HistoryDifference =
        frame::formatUnitsToDecimal9(frame::BigInt(totals->Projection - totals->ProjectedHistory).str());
    historyMismatch = totals->Projection != totals->ProjectedHistory;
    cacheMismatch = totals->Cache != totals->Projection;
    // The units of wallets that have a history but no projection row yet
    // (minted to a genesis wallet, never moved) are circulating all the same.
    if (history && !history->PositiveUnits.empty()) {
      // The net history of all wallets: positive supply plus the negative sum, which is zero or
      // below.
      const frame::BigInt all = frame::parseBigInt(history->PositiveUnits).value_or(0) +
                                frame::parseBigInt(history->NegativeUnits).value_or(0);
      // Removes the projected wallets and adds back the negatives of the rest, leaving the
      // positive balances of unprojected wallets. With history 100 and -5, projected history 60
      // and unprojected negatives -5: 95 - 60 + 5 = 40.
      frame::BigInt unprojected = all - totals->ProjectedHistory - totals->UnprojectedNegative;
      // Figures that disagree can push the result below zero. It is cut to 0 so that the
      // correction cannot lower circulation; the disagreement itself is reported through the
      // mismatch flags.
      if (unprojected < 0) unprojected = 0;
      explorerCirculationRecord& c = audit.Circulation;
      c.HistoryOnlyTotal = frame::formatUnitsToDecimal9(unprojected.str());
      if (unprojected != 0) {
        // Circulation and ledger grow by the same units, so their gap stays as it was. With 100
        // minted, 60 in both and 40 unprojected, both become 100 and the supply difference goes
        // from -40 to 0.
        c.CirculatingValue = addUnitsTo9(c.CirculatingValue, unprojected);
        c.LedgerProjectionTotal = addUnitsTo9(c.LedgerProjectionTotal, unprojected);
        audit.Circulating = c.CirculatingValue;
        // The differences were computed before the correction and have to be computed again, or
        // the audit would still report the unprojected units as missing.
        audit.SupplyDifference = explorerBalanceDifference(audit.Circulating, audit.TotalMinted).value_or("");
        if (!c.ReconciliationStatus.empty()) {
          audit.ExplainedDifference =
              explorerBalanceDifference(audit.Circulating, c.LedgerProjectionTotal).value_or("");
          audit.UnexplainedDifference =
              explorerBalanceDifference(c.LedgerProjectionTotal, audit.TotalMinted).value_or("");
        } else {
          audit.UnexplainedDifference = audit.SupplyDifference;
        }
      }
    }
  }
  // Must come after the correction above, because history counts unprojected wallets too and the
  // uncorrected figure would look like a mismatch. It applies to state-row figures alone.
  if (history && !audit.Circulation.ReconciliationStatus.empty() && !history->PositiveUnits.empty() &&
      decimal9UnitsBig(audit.Circulating) != frame::parseBigInt(history->PositiveUnits).value_or(-1))
    historyMismatch = true;
  // The stored findings can add a mismatch but not clear one found just now. Without findings the
  // live checks stand by themselves.
  if (auto found = readFindings(app, ctx, pre)) {
    for (const auto& r : found->Reasons) {
      negative = negative || r == "negative_balances";
      historyMismatch = historyMismatch || r == "history_circulation_mismatch";
      cacheMismatch = cacheMismatch || r == "cache_mismatch";
      couponMismatch = couponMismatch || r == "coupon_cache_mismatch";
    }
    // A positive coupon count is enough, even when the reason list does not name it.
    couponMismatch = couponMismatch || found->CouponCount > 0;
    audit.MismatchedWalletCount = found->WalletCount;
    audit.MismatchedWallets = std::move(found->Wallets);
    audit.MismatchedCouponCount = found->CouponCount;
    audit.MismatchedCoupons = std::move(found->Coupons);
    audit.ReconciledAt = std::move(found->ReconciledAt);
  }
  // Reasons are listed in a fixed order and once each, however many checks raised the same flag,
  // so the answer does not depend on the order of the stored list.
  if (audit.Circulation.ReconciliationStatus == "rebuild_required")
    audit.Mismatches.emplace_back("rebuild_required");
  if (negative) audit.Mismatches.emplace_back("negative_balances");
  if (historyMismatch) audit.Mismatches.emplace_back("history_circulation_mismatch");
  if (cacheMismatch) audit.Mismatches.emplace_back("cache_mismatch");
  if (couponMismatch) audit.Mismatches.emplace_back("coupon_cache_mismatch");
  // Compares text, so an empty (unknown) difference is not balanced. The supply difference needs
  // no test of its own: it is the sum of the two parts. Opposite parts such as 2 and -2 still
  // fail, though they add up to zero.
  audit.IsBalanced = audit.ExplainedDifference == kZero9 && audit.UnexplainedDifference == kZero9 &&
                     audit.Mismatches.empty();
  // Read after the verdict because holds do not influence it: held amounts remain part of
  // circulation.
  audit.LockedReserved = explorerLockedReserved(app, ctx, pre);
  return audit;
}

}  // namespace

// Without a prefetch the reads run as separate statements, so a money write between two of them
// can show as a passing difference.
platform::Result<explorerCirculationRecord> explorerCirculationSnapshot(frame::App& app,
                                                                        const platform::Context& ctx) {
  return circulationSnapshot(app, ctx, nullptr);
}

// The standalone form of the audit. Its figures do not share one snapshot as those of the summary
// can.
platform::Result<explorerSupplyAuditRecord> explorerSupplyAudit(frame::App& app,
                                                                const platform::Context& ctx) {
  return supplyAudit(app, ctx, nullptr);
}

// Reports the reconciler's stored verdict on coupons and does not compare coupons itself. Without
// a database or without findings the status is "unknown", in the same shape as the full answer.
Json explorerCouponCacheCheck(frame::App& app, const platform::Context& ctx) {
  std::optional<reconcilerFindings> found;
  if (app.hotPool()) found = readFindings(app, ctx, nullptr);
  if (!found)
    return Json::obj(
        {{"status", "unknown"}, {"mismatched_coupons", idsJSON(0, {})}, {"reconciled_at", Json()}});
  // A recorded mismatch wins even without a reconciliation time. Zero mismatches count as "ok"
  // when there is such a time; before the first run they say nothing, hence "unknown".
  const char* status = found->CouponCount > 0 ? "mismatch" : found->ReconciledAt.empty() ? "unknown" : "ok";
  return Json::obj({{"status", status},
                    {"mismatched_coupons", idsJSON(found->CouponCount, found->Coupons)},
                    {"reconciled_at", textOrNull(found->ReconciledAt)}});
}

// Renders the record for clients. Some values appear under two names or at two levels, such as
// total_minted and minted, or mismatch_reasons here and in balance_check; they are filled from one
// source and must stay equal.
Json explorerSupplyAuditMap(const explorerSupplyAuditRecord& a) {
  const explorerCirculationRecord& c = a.Circulation;
  const Json policy = wallets::walletBalanceCacheReconciliationPolicy();
  Json reasons = Json::array();
  for (const auto& r : a.Mismatches) reasons.push_back(Json(r));
  const Json wallets = idsJSON(a.MismatchedWalletCount, a.MismatchedWallets);
  const Json coupons = idsJSON(a.MismatchedCouponCount, a.MismatchedCoupons);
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
       "minted - burned_retired = circulating; active holds remain part of circulating supply and only "
       "reduce "
       "spendable balance"},
      {"balance_check", Json::obj({{"is_balanced", a.IsBalanced},
                                   {"difference", textOrNull(a.SupplyDifference)},
                                   {"sum_negative", sumNegativeJSON(a)},
                                   {"mismatch_reasons", reasons},
                                   {"history_difference", textOrNull(a.HistoryDifference)},
                                   {"mismatched_wallets", wallets},
                                   {"mismatched_coupons", coupons}})},
      {"mismatch_reasons", reasons},
      {"history_difference", textOrNull(a.HistoryDifference)},
      {"mismatched_wallets", wallets},
      {"mismatched_coupons", coupons},
      {"reconciled_at", textOrNull(a.ReconciledAt)},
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
                                 {"reconciliation_policy", policy},
                                 {"history_only_total", textOrNull(c.HistoryOnlyTotal)}})},
  });
}

namespace {

// Has the same body shape as the coded errors of the other explorer routes, with the status fixed
// at 503.
void writeExplorerSummaryError(platform::http::ResponseWriter& w, std::string_view code,
                               const platform::Error& err, frame::Instant start) {
  frame::writeJSON(
      w, 503, Json::obj({{"error", Json::obj({{"code", std::string(code)}, {"message", err.message()}})}}),
      start);
}

}  // namespace

// Fetches what it can in one round trip, runs the audit on it, then adds the table counts. Only a
// failed audit turns into an error; the counts and the latest time fall back to 0 or null.
void handleExplorerSummary(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  if (!app.hotPool()) {
    frame::writeJSON(
        w, 503,
        Json::obj({{"error", Json::obj({{"code", "DATABASE_NOT_CONFIGURED"},
                                        {"message", "database is required for explorer summary"}})}}),
        start);
    return;
  }
  const platform::Context ctx = platform::Context().with_timeout(kSummaryDeadline);
  // Minting first: when it fails, the pipeline stops there and nothing else is read.
  summaryPrefetch pre;
  // The wallet sums, projection sum and circulation cache are left out on purpose: they are needed
  // only without a usable state row, and circulationSnapshot fetches them then.
  pre.fetch(app, ctx,
            {kMintedRead, kCacheStateRead, kHistoryRead, kHoldsRead, kTtxEstimateRead, kTtxLatestRead,
             kWalletCountRead, kDSRCountRead, kCouponCountRead, kActiveBlockCountRead, kMoneyTotalsRead,
             kFindingsRead});
  auto audit = supplyAudit(app, ctx, &pre);
  if (!audit) {
    writeExplorerSummaryError(w, "EXPLORER_SUMMARY_SUPPLY_AUDIT_FAILED", audit.error(), start);
    return;
  }
  int64_t transactions = 0;
  // has() is asked first because take() returns an empty optional for a read that was not fetched,
  // and dereferencing that is undefined. Without the prefetched row the estimate is queried on its
  // own.
  platform::Result<int64_t> est = pre.has(kTtxEstimateRead) ? estimateFromRows(*pre.take(kTtxEstimateRead))
                                                            : explorerApproximateTableRows(app, ctx, "ttx");
  // An estimate of 0 or more is used as it is, so the total may be approximate. A failure or a -1
  // leads to the exact, slower count.
  if (est && *est >= 0)
    transactions = *est;
  else
    transactions = explorerCountTable(app, ctx, "ttx");
  Json auditMap = explorerSupplyAuditMap(*audit);
  // Copied out before auditMap is moved into the answer below. The dereference relies on
  // explorerSupplyAuditMap writing "balance_check" unconditionally, so that key must not be
  // dropped or renamed there alone.
  Json balanceCheck = *auditMap.find("balance_check");
  auto latest = latestTxAt(app, ctx, &pre);
  frame::writeJSON(w, 200,
                   Json::obj({{"total_minted", audit->TotalMinted},
                              {"total_in_circulation", audit->Circulating},
                              {"wallets_total", summaryCount(app, ctx, &pre, kWalletCountRead)},
                              {"transactions_total", transactions},
                              {"latest_tx_at", latest ? Json(*latest) : Json()},
                              {"dsr_total", summaryCount(app, ctx, &pre, kDSRCountRead)},
                              {"zk_coupons_total", summaryCount(app, ctx, &pre, kCouponCountRead)},
                              {"zk_active_blocks_total", summaryCount(app, ctx, &pre, kActiveBlockCountRead)},
                              {"balance_check", std::move(balanceCheck)},
                              {"supply_audit", std::move(auditMap)}}),
                   start);
}

}  // namespace meshd::explorer
