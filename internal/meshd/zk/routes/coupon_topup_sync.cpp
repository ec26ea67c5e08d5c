/*
 * Credits a coupon with the top-up transfers found for it and answers with a JSON dictionary. One
 * transaction finds the candidates, locks the coupon's row, records the credits, rebuilds the
 * cached balance and appends the sync event, so these land together or not at all. The coupon's
 * pending charges are retried after the commit, and only when something was credited. The adapter
 * at the end hands billing the same sync as a callback that keeps just success or failure.
 */
#include "meshd/zk/routes/coupon_topup_sync.h"

#include <chrono>
#include <string>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/zk/routes/billing_service.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/coupon_topups.h"
#include "meshd/zk/sync_events.h"

namespace meshd::zk {

using Json = platform::json::Json;

platform::Result<std::optional<Json>> syncZKTopUpPaymentsForCoupon(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   std::string_view rawID) {
  const std::string zkID(frame::trimSpace(rawID));
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !isZKCouponID(zkID)) return std::optional<Json>();
  const std::string receiver = wallets::zkDevFundWallet(app, ctx);
  if (receiver.empty())
    return std::optional<Json>(Json::rec({{"zk_id", zkID}, {"skipped", "dev_fund_wallet_unconfigured"}}));
  // Tested before the transaction opens, because in PostgreSQL a statement on a missing table
  // fails and aborts the whole transaction; here it becomes a "skipped" answer instead of an
  // error.
  for (std::string_view table : {"ttx", "zk_payments", "zk_coupons"}) {
    if (!frame::explorerTableExists(app, ctx, table))
      return std::optional<Json>(Json::rec({{"zk_id", zkID}, {"skipped", "tables_missing"}}));
  }

  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk top-up sync"));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()).wrap("zk top-up sync"));
  auto transfers = zkTopUpCandidatesTx(ctx, *tx, zkID, receiver);
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  if (!transfers->empty()) {
    // The coupon's row before any credit, as every writer of its ledger takes
    // it: the cache is then summed from a ledger no charge or rebuild is
    // changing, and no charge reads a cache this sync is about to replace.
    auto locked = tx->query(ctx, "SELECT 1 FROM zk_coupons WHERE id = $1 FOR UPDATE", {zkID});
    if (!locked) return std::unexpected(std::move(locked.error()).wrap("lock zk coupon for top-up"));
    if (locked->empty()) return std::optional<Json>();  // nothing is written for an unknown coupon
  }

  frame::BigInt creditedTotal = 0;
  std::vector<std::string> creditedHashes;
  for (const auto& t : *transfers) {
    auto credit = creditZKTopUpTx(ctx, *tx, zkID, t);
    if (!credit) return std::unexpected(std::move(credit.error()));
    // The candidates were read before the lock was taken, so another sync may have recorded one
    // meanwhile; Credited alone decides what enters the total and the hashes.
    if (!credit->Credited) continue;
    creditedTotal += frame::financeBig(t.amountUnits);
    creditedHashes.push_back(t.txHashHex);
  }
  const bool credited = !creditedHashes.empty();
  // With no new credit the cache, payment_verified_at and the event log are left alone, so a read
  // that finds nothing new sends out no event.
  if (credited) {
    if (auto st = rebuildZKCouponBalanceCacheTx(ctx, *tx, zkID, ""); !st)
      return std::unexpected(std::move(st.error()));
    auto verified = tx->exec(ctx, "UPDATE zk_coupons SET payment_verified_at = now() WHERE id = $1", {zkID});
    if (!verified) return std::unexpected(std::move(verified.error()).wrap("zk coupon payment verified"));
    if (auto st = appendZKCouponSyncEvent(ctx, *tx, zkID); !st) return std::unexpected(std::move(st.error()));
  }
  // Read inside the transaction, so it already sees the cache rebuilt above.
  auto cached = tx->query(ctx, "SELECT COALESCE(balance::text, '0') FROM zk_coupons WHERE id = $1", {zkID});
  if (!cached) return std::unexpected(std::move(cached.error()).wrap("zk coupon balance"));
  if (cached->empty()) return std::optional<Json>();  // nothing was written for an unknown coupon
  std::string balance((*cached)[0].text(0));
  if (auto st = tx->commit(ctx); !st)
    return std::unexpected(std::move(st.error()).wrap("zk top-up sync commit"));

  ZKPendingRetrySummary retry;
  // Runs after the commit, so the credits stand even when the retry fails and its error is
  // returned. Without a billing service the summary stays empty and the balance read above is
  // reported.
  if (credited) {
    if (auto service = zkBillingService(app, ctx)) {
      ZKPendingRetryResult r =
          service->RetryPendingBillingForCoupon(ctx, zkID, UtcTime(std::chrono::system_clock::now()));
      if (r.Error) return std::unexpected(std::move(*r.Error).wrap("zk pending retry"));
      retry = std::move(r.Summary);
      // The retry may have charged the coupon since the balance was read, so its figure replaces
      // that one.
      if (!retry.BalanceAfter.empty()) balance = retry.BalanceAfter;
    }
  }
  std::string hashes;
  for (const auto& h : creditedHashes) hashes += (hashes.empty() ? "" : ",") + h;
  return std::optional<Json>(
      Json::rec({{"zk_id", zkID},
                 {"memo", zkTopUpMemo(zkID)},
                 {"receiver", receiver},
                 {"credited_count", static_cast<int64_t>(creditedHashes.size())},
                 {"credited_amount", frame::formatUnitsToDecimal9(creditedTotal.str())},
                 {"credited_hashes", hashes},
                 {"balance", frame::formatDecimal9(balance)},
                 {"pending_retry", zkPendingRetrySummaryJSON(retry)}}));
}

ZKBillingService::TopUpSync zkBillingTopUpSync(frame::App& app) {
  // The callback holds app by reference, so app must outlive it. A "skipped" or empty result
  // counts as success; only an error is passed on.
  return [&app](const platform::Context& ctx, std::string_view zkID) -> platform::Status {
    auto synced = syncZKTopUpPaymentsForCoupon(app, ctx, zkID);
    if (!synced) return std::unexpected(std::move(synced.error()).wrap("zk top-up sync before billing"));
    return {};
  };
}

}  // namespace meshd::zk
