/*
 * Finds the wallet transfers that pay a coupon and records them as a payment and a ledger credit.
 * zkTopUpCandidatesTx selects rows by receiver and trimmed memo, then passes them through
 * zkTransferIsTopUpFor, so the SQL and C++ rules must agree. A caller hands a resulting candidate
 * to creditZKTopUpTx, which writes inside the caller's transaction and reports what was new.
 * Recording a transfer a second time adds no row and no sync event.
 */
#include "meshd/zk/coupon_topups.h"

#include "meshd/frame/amounts.h"
#include "meshd/frame/text.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/sync_events.h"

namespace meshd::zk {

namespace {

// Must stay the same set as the btrim list in the candidate query, where \013 is the vertical tab
// in octal because PostgreSQL escape strings have no \v.
constexpr std::string_view kTopUpMemoBlanks = " \t\n\v\f\r";

std::unexpected<platform::Error> topUpFailed(platform::Error e, std::string_view what) {
  return std::unexpected(std::move(e).wrap(std::string(what)));
}

}  // namespace

std::string zkTopUpMemo(std::string_view zkID) {
  return std::string(kZKTopUpMemoPrefix) + std::string(frame::trimSpace(zkID));
}

std::string_view zkTrimTopUpMemo(std::string_view memo) {
  const size_t first = memo.find_first_not_of(kTopUpMemoBlanks);
  // A memo of blanks alone has to leave here, since substr would throw on npos. For " zk01X\n",
  // first is 1 and last is 5, so five characters remain. The result points into the caller's memo.
  if (first == std::string_view::npos) return {};
  const size_t last = memo.find_last_not_of(kTopUpMemoBlanks);
  return memo.substr(first, last - first + 1);
}

bool zkTransferIsTopUpFor(const ZKTopUpTransfer& t, std::string_view zkID, std::string_view devFundWallet) {
  zkID = frame::trimSpace(zkID);
  devFundWallet = frame::trimSpace(devFundWallet);
  // Without the empty check, a transfer with an empty receiver would equal an empty wallet.
  if (devFundWallet.empty() || !isZKCouponID(zkID)) return false;
  if (t.Receiver != devFundWallet) return false;
  if (zkTrimTopUpMemo(t.Memo.value_or("")) != zkTopUpMemo(zkID)) return false;
  auto amount = parseSignedBigInt(t.AmountUnits);
  return amount && *amount > 0;
}

platform::Result<std::vector<topUpCandidate>> zkTopUpCandidatesTx(const platform::Context& ctx,
                                                                  platform::db::Tx& tx, std::string_view zkID,
                                                                  std::string_view devFundWallet) {
  // The memo expression is the one of ttx_receiver_trimmed_memo_idx.
  auto rows =
      tx.query(ctx,
               "SELECT encode(tx_hash, 'hex'), amount::text, receiver, memo,"
               " (to_timestamp(created_at / 1000000.0) AT TIME ZONE 'UTC')::text || '+00'"
               " FROM ttx WHERE receiver = $1 AND btrim(COALESCE(memo, ''), E' \\t\\n\\013\\f\\r') = $2"
               " AND amount > 0 ORDER BY created_at, encode(tx_hash, 'hex')",
               {std::string(frame::trimSpace(devFundWallet)), zkTopUpMemo(zkID)});
  if (!rows) return topUpFailed(std::move(rows.error()), "zk top-up transfers");
  std::vector<topUpCandidate> out;
  out.reserve(rows->size());
  for (auto r : *rows) {
    ZKTopUpTransfer t{std::string(r.text(2)),
                      r.is_null(3) ? std::nullopt : std::optional<std::string>(std::string(r.text(3))),
                      std::string(r.text(1))};
    // The query does not check the coupon id's shape; this drops its rows when the id is
    // malformed.
    if (!zkTransferIsTopUpFor(t, zkID, devFundWallet)) continue;
    out.push_back({std::string(r.text(0)), std::string(r.text(1)), std::string(r.text(4))});
  }
  return out;
}

// Takes it as given that t pays this coupon, as neither receiver nor memo is looked at here. On an
// error, rows already inserted are left to the caller's transaction.
platform::Result<ZKTopUpCredit> creditZKTopUpTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view rawID, const topUpCandidate& t) {
  const std::string zkID(frame::trimSpace(rawID));
  if (!frame::positiveUnits(t.amountUnits) || !unitsStringFitsPostgresBigint(t.amountUnits))
    return std::unexpected(frame::ledgerAmountError());
  ZKTopUpCredit out;
  // The payment stores units divided by 1000000000, so 2500000000 becomes 2.5, while the ledger
  // row below keeps the integer. A known hash returns no row, which leaves PaymentInserted false.
  auto payment = tx.query(ctx,
                          "INSERT INTO zk_payments (zk_id, tx_hash, amount, created_at)"
                          " VALUES ($1, decode($2, 'hex'), $3::numeric / 1000000000, $4::timestamptz)"
                          " ON CONFLICT (tx_hash) DO NOTHING RETURNING id",
                          {zkID, t.txHashHex, t.amountUnits, t.createdAt});
  if (!payment) return topUpFailed(std::move(payment.error()), "insert zk payment");
  out.PaymentInserted = !payment->empty();

  out.LedgerID = zkTopUpLedgerID(zkID, t.txHashHex);
  const std::string legacyID = std::string(kZKLegacyTopUpLedgerPrefix) + t.txHashHex;
  // The conflict clause below sees just the new id form, so without this lookup a transfer
  // recorded under the legacy id would be credited twice.
  auto known = tx.query(ctx, "SELECT 1 FROM zk_coupon_ledger WHERE ledger_id = $1 OR ledger_id = $2 LIMIT 1",
                        {out.LedgerID, legacyID});
  if (!known) return topUpFailed(std::move(known.error()), "zk top-up ledger lookup");
  if (known->empty()) {
    auto ins = tx.query(ctx,
                        "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, created_at)"
                        " VALUES ($1, $2, 'topup', $3::bigint, $4::timestamptz)"
                        " ON CONFLICT (ledger_id) DO NOTHING RETURNING ledger_id",
                        {out.LedgerID, zkID, t.amountUnits, t.createdAt});
    if (!ins) return topUpFailed(std::move(ins.error()), "insert zk top-up");
    // Still false if another transaction wrote the same ledger id after the lookup.
    out.Credited = !ins->empty();
  }
  // A ledger row added for a payment that already existed also announces the payment again.
  if (out.PaymentInserted || out.Credited) {
    if (auto st = appendZKPaymentSyncEvent(ctx, tx, t.txHashHex); !st)
      return std::unexpected(std::move(st.error()));
  }
  if (out.Credited) {
    if (auto st = appendZKCouponLedgerSyncEventTx(ctx, tx, out.LedgerID); !st)
      return std::unexpected(std::move(st.error()));
  }
  return out;
}

}  // namespace meshd::zk
