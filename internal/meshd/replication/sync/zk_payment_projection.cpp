// A coupon payment as received from the relay that credited it. The payment
// and its top-up are taken only when this relay holds the transfer itself: a
// peer's word alone never moves coupon money. Until the transfer has arrived
// the event stays a conflict that projection repair tries again.
#include <string>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/coupon_topups.h"
#include "meshd/zk/sql_text.h"
#include "platform/crypto/digest.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

namespace {

// Credits a coupon for a payment once a matching transfer is found in ttx. The row is checked, the
// transfer looked up, then the payment and its top-up ledger row are inserted, the balance cache
// rebuilt and pending billing retried, in that order and in one transaction. The transfer lookup
// also serves the ledger projection, which asks the same question of a peer's top-up row. Hashes
// must be lower-case hex of even, non-zero length, so callers lower them before the check.
bool zkPaymentHashHex(std::string_view h) {
  if (h.empty() || h.size() % 2 != 0) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

platform::Result<bool> zkPaymentTransferHeld(frame::App& app, const platform::Context& ctx,
                                             platform::db::Tx& tx, std::string_view zkID,
                                             std::string_view txHashHex, std::string_view amountUnits) {
  const std::string receiver = wallets::zkDevFundWallet(app, ctx);
  // The table is tested first because a query on a missing table would fail and abort the whole
  // PostgreSQL transaction; here it just counts as no transfer.
  if (receiver.empty() || !relaySyncTableExistsTx(ctx, tx, "ttx")) return false;
  // A larger transfer also backs the payment: 5 units received cover a payment of 3, but 2 do not.
  // The memo must name this very coupon, so a transfer meant for another one does not match.
  auto rows = tx.query(ctx,
                       "SELECT 1 FROM ttx WHERE tx_hash = decode($1, 'hex') AND receiver = $2"
                       " AND btrim(COALESCE(memo, ''), E' \\t\\n\\013\\f\\r') = $3 AND amount >= $4::numeric",
                       {frame::asciiLower(frame::trimSpace(txHashHex)), receiver, zk::zkTopUpMemo(zkID),
                        std::string(amountUnits)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk payment transfer"));
  return !rows->empty();
}

platform::Result<relaySyncProjection> projectZKPaymentUpsert(frame::App& app, const platform::Context& ctx,
                                                             platform::db::Tx& tx, const Json& row) {
  const std::string zkID = zkRowText(row, "zk_id");
  if (!zk::isZKCouponID(zkID)) return zkProjectionConflict("zk_payment_invalid_coupon:" + zkID);
  const std::string hash = frame::asciiLower(zkRowText(row, "tx_hash"));
  if (!zkPaymentHashHex(hash)) return zkProjectionConflict("zk_payment_invalid_tx_hash:" + hash);
  std::string amount = zkRowText(row, "amount");
  if (amount.empty()) amount = "0";
  // The decimal amount goes into zk_payments, while the units are used for the transfer check and
  // the ledger. They must fit a bigint, or the cast in the ledger insert would fail. A blank
  // amount became "0" above and is refused here as not positive.
  auto units = frame::decimal9ToUnitsString(amount);
  if (!units || !frame::positiveUnitsText(*units) || !zk::unitsStringFitsPostgresBigint(*units))
    return zkProjectionConflict("zk_payment_invalid_amount:" + hash);
  auto created = zkSyncTime(member(row, "created_at"));
  if (!created) return zkProjectionConflict("zk_payment_invalid_time:" + hash);
  // This stands before both inserts so that a refused event leaves no row behind.
  auto held = zkPaymentTransferHeld(app, ctx, tx, zkID, hash, *units);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return zkProjectionConflict("zk_payment_transfer_missing:" + hash);

  // A replay writes nothing here, but the count is not looked at: the steps below still run and
  // can add a top-up that is absent.
  auto paid = tx.exec(
      ctx,
      "INSERT INTO zk_payments (zk_id, tx_hash, amount, created_at)"
      " VALUES ($1, decode($2, 'hex'), $3::numeric, $4::timestamptz) ON CONFLICT (tx_hash) DO NOTHING",
      {zkID, hash, amount, zk::timeParam(*created)});
  if (!paid) return std::unexpected(std::move(paid.error()).wrap("zk payment projection"));
  const std::string ledgerID = zk::zkTopUpLedgerID(zkID, hash);
  // The ledger id comes from coupon and hash, so a replay meets its own row. The NOT EXISTS also
  // looks for the legacy id of the same hash, which the conflict clause on the new id would not
  // catch; without it the transfer would be credited twice.
  auto credited =
      tx.exec(ctx,
              "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, created_at)"
              " SELECT $1, $2, 'topup', $3::bigint, $4::timestamptz WHERE NOT EXISTS"
              " (SELECT 1 FROM zk_coupon_ledger WHERE ledger_id IN ($1, $5))"
              " ON CONFLICT (ledger_id) DO NOTHING",
              {ledgerID, zkID, *units, zk::timeParam(*created), std::string(zk::kZKLegacyTopUpLedgerPrefix) + hash});
  if (!credited) return std::unexpected(std::move(credited.error()).wrap("zk payment top-up"));
  if (auto st = zk::rebuildZKCouponBalanceCacheTx(ctx, tx, zkID, ""); !st)
    return std::unexpected(std::move(st.error()));
  zk::ZKPendingRetrySummary retry;
  const std::string peer = frame::stableRelayPeerID(frame::configuredRelayBaseURL());
  // Unlike the row times above, this takes the relay's own clock and its own peer id. A failure
  // here fails the whole projection.
  if (auto st = zk::retryPendingBillingForCouponTx(ctx, tx, zkID, zk::nowUTCMicros(),
                                                   app.cfg.ZKBilling.GraceDays, peer, retry);
      !st)
    return std::unexpected(std::move(st.error()));
  return relaySyncProjection{std::string(kRelaySyncProjected), ""};
}

}  // namespace meshd::replication
