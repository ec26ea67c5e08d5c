// What other areas (the console above all) may call of the explorer's reads:
// the list and detail operations, the summary figures and the supply audit
// (meshd_explorer_reads, over the row shapes and builders of explorer.h).
// Every read runs under the caller's context on the hot pool and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/explorer/explorer.h"
#include "meshd/explorer/reads/transactions_daily.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::explorer {

// The deadline of one explorer read, from now.
platform::Context explorerRequestContext();
// The transactions list's page size and its largest.
inline constexpr int64_t kExplorerTransactionsPerPage = 25;
inline constexpr int64_t kExplorerTransactionsMaxPerPage = 100;

// ---- Lists: explorerListPage dictionaries ------------------------------------------
platform::Result<Json> explorerTransactionsWithPageLimit(frame::App& app, const platform::Context& ctx,
                                                         const Json& payload, int64_t defaultPerPage,
                                                         int64_t maxPerPage);
// The same page as writeJSON would write it (trailing newline included), its
// rows written straight from the database's texts. With a read the I/O thread
// began for the request, the page is that read's (under its own deadline).
class explorerTransactionsPageRead;
platform::Result<std::string> explorerTransactionsPageJSON(frame::App& app, const platform::Context& ctx,
                                                          const Json& payload, int64_t defaultPerPage,
                                                          int64_t maxPerPage,
                                                          explorerTransactionsPageRead* begun = nullptr);
platform::Result<Json> explorerWalletsWithPageLimit(frame::App& app, const platform::Context& ctx,
                                                    const Json& payload, int64_t defaultPerPage,
                                                    int64_t maxPerPage);
// Page size 25, at most 100, for every caller.
platform::Result<Json> explorerDSR(frame::App& app, const platform::Context& ctx, const Json& payload);
platform::Result<Json> explorerZKCouponsWithPageLimit(frame::App& app, const platform::Context& ctx,
                                                      const Json& payload, int64_t defaultPerPage,
                                                      int64_t maxPerPage);
platform::Result<Json> explorerZKActiveBlocksWithPageLimit(frame::App& app, const platform::Context& ctx,
                                                           const Json& payload, int64_t defaultPerPage,
                                                           int64_t maxPerPage);

// ---- Details: nothing (no error) for an unknown id ---------------------------------
// The hash as lower-case hex.
platform::Result<std::optional<Json>> explorerTransactionDetail(frame::App& app, const platform::Context& ctx,
                                                                std::string_view txHash);
platform::Result<std::optional<Json>> explorerWalletDetail(frame::App& app, const platform::Context& ctx,
                                                           std::string_view walletID);
platform::Result<std::optional<Json>> explorerDSRDetail(frame::App& app, const platform::Context& ctx,
                                                        int64_t id);
platform::Result<std::optional<Json>> explorerZKCouponDetail(frame::App& app, const platform::Context& ctx,
                                                             std::string_view zkID);

// ---- Wallet pieces ------------------------------------------------------------------
// The wallet's newest transactions (limit 1..500, else 100), with "direction".
Json explorerWalletTransactions(frame::App& app, const platform::Context& ctx, std::string_view walletID,
                                int64_t limit);
// The seven key texts trimmed (null when empty), or nothing without a row.
std::optional<Json> explorerWalletPublicKeys(frame::App& app, const platform::Context& ctx,
                                             std::string_view walletID);
// The wallet's rules, newest first; empty on any failure.
Json explorerDSRRulesByWallet(frame::App& app, const platform::Context& ctx, std::string_view walletID,
                              int64_t limit);

// ---- Summary and supply audit -------------------------------------------------------
struct explorerCirculationRecord {
  std::string CirculatingValue;
  std::string ValueSource;
  std::string WalletPositive;
  std::string WalletAll;
  std::string CacheValue;
  bool CachePresent = false;
  std::string CacheStatus;
  std::string CacheDifference;
  std::string LedgerProjectionTotal;
  int64_t CanonicalLedgerHeight = 0;
  int64_t CacheHeight = 0;
  int64_t CacheLag = 0;
  std::string CacheUpdatedAt;
  int64_t CacheAgeSeconds = 0;
  std::string ReconciliationStatus;
  // Units held by wallets that no money path has touched yet (a genesis
  // wallet before its first movement): they are in the history only, and
  // counted in CirculatingValue and LedgerProjectionTotal. Empty when unknown.
  std::string HistoryOnlyTotal;
};

struct explorerSupplyAuditRecord {
  std::string TotalMinted;
  std::string Circulating;
  // Empty when an amount could not be read: the audit cannot tell the
  // difference, and then never reports the supply as balanced.
  std::string SupplyDifference;
  bool IsBalanced = false;
  std::string ExplainedDifference;
  std::string UnexplainedDifference;
  std::string LockedReserved;
  explorerCirculationRecord Circulation;
  // The sum of the negative balances the wallets' history gives (9 decimals);
  // empty when the history could not be read.
  std::string SumNegative;
  // What kept the audit from calling the supply balanced beyond the two
  // differences ("rebuild_required", "negative_balances",
  // "history_circulation_mismatch", "cache_mismatch", "coupon_cache_mismatch"),
  // in that order; empty when nothing did.
  std::vector<std::string> Mismatches;
  // The projection's total minus the history's, measured at read time (9
  // decimals); empty when the running totals cannot be read.
  std::string HistoryDifference;
  // The wallets and coupons the reconciler's last run found disagreeing: how
  // many, and the first few ids.
  int64_t MismatchedWalletCount = 0;
  std::vector<std::string> MismatchedWallets;
  int64_t MismatchedCouponCount = 0;
  std::vector<std::string> MismatchedCoupons;
  // When the reconciler last ran (the public timestamp), empty when never.
  std::string ReconciledAt;
};

platform::Result<explorerSupplyAuditRecord> explorerSupplyAudit(frame::App& app, const platform::Context& ctx);
Json explorerSupplyAuditMap(const explorerSupplyAuditRecord& audit);
platform::Result<explorerCirculationRecord> explorerCirculationSnapshot(frame::App& app,
                                                                        const platform::Context& ctx);

// The coupon caches as the reconciler's last run found them:
// {"status": "ok" | "mismatch" | "unknown", "mismatched_coupons": {"count", "first"},
//  "reconciled_at": text or null}.
Json explorerCouponCacheCheck(frame::App& app, const platform::Context& ctx);

// SELECT COUNT(*) of an existing table named by ^[A-Za-z0-9_]+$; 0 otherwise or on failure.
int64_t explorerCountTable(frame::App& app, const platform::Context& ctx, std::string_view table);
// The planner's estimate (-1 when never measured, or for a bad name); an error
// for a missing table or a failed read.
platform::Result<int64_t> explorerApproximateTableRows(frame::App& app, const platform::Context& ctx,
                                                       std::string_view table);
// The newest ttx time as the public timestamp, or nothing.
std::optional<std::string> explorerLatestTxAt(frame::App& app, const platform::Context& ctx);

// a - b of two nine-decimal texts; an unreadable text counts as 0.
std::string decimal9Diff(std::string_view a, std::string_view b);
// a - b, or nothing when either text is not an amount.
std::optional<std::string> explorerBalanceDifference(std::string_view a, std::string_view b);
frame::BigInt decimal9UnitsBig(std::string_view text);

// GET /explorer/summary.
void handleExplorerSummary(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);

// The explorer's route handlers.
void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::explorer
