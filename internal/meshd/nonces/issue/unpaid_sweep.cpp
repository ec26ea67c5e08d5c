/*
 * Settles wallet_nonce rows still marked billing_pending after their signature window, with the
 * ledger deciding whether the purchase paid. A pass lists old candidates without locking them,
 * then gives each its own transaction, which takes the nonce's advisory lock, the nonce row and
 * the payer's wallet_keys row, recomputes the two leg hashes and looks them up among the
 * transfers. No transfer means the row and its held rule use are deleted; two mean the billing
 * fields are rebuilt from the ledger and the use is published. The locks must come before the
 * ledger read, since a billing may be committing at that moment.
 */
#include "meshd/nonces/issue/unpaid_sweep.h"

#include <chrono>
#include <string>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/nonces/issue/certified_billing.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/nonces/issue/signing.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "platform/crypto/digest.h"
#include "platform/db/advisory.h"
#include "platform/db/param.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::nonces {

namespace {

namespace db = platform::db;
using namespace std::chrono_literals;
using platform::crypto::hexEncode;

// Bounds one pass; rows beyond it stay pending for a later pass.
constexpr int64_t kSweepBatch = 100;

// The columns of one locked row, filled by position from the SELECT in sweepOne, so the member
// order and the column order must change together.
struct unpaidRow {
  std::string NonceID, WalletID, ServerID, RelayID, PreSignHash, PreSign, PreSignRelay;
  int64_t Micro = 0;
  std::string ServerUnits, RelayUnits;
  int64_t RuleID = 0;
};

enum class verdict { Removed, MarkedPaid, Skipped };

// Rows stamped strictly before this are candidates. With the default grace of 60s and a clock at
// 1,000,000,000 the result is 1,000,000,000 - 5,000,000 - 60,000,000 = 935,000,000: a row stamped
// 934,999,999 is taken, one stamped 935,000,000 waits.
int64_t cutoffMicro() {
  const auto grace = std::chrono::duration_cast<std::chrono::microseconds>(unpaidNonceSweepGrace()).count();
  return frame::unixNowMicro() - kSignatureWindowMicro - grace;
}

platform::Error sweepError(platform::Error e, std::string_view nonceID) {
  return std::move(e).wrap("unpaid nonce sweep of " + std::string(nonceID));
}

// The meta a billing that paid would have stored, read back from its ledger rows.
platform::Result<Json> paidMeta(const platform::Context& ctx, db::Tx& tx, const unpaidRow& row,
                                const std::vector<std::string>& keys) {
  // Reads through the sweep's own transaction, under the locks sweepOne already holds.
  const ledger::sqlQueryer reader(tx);
  auto stored = ledger::sqlTransfersByIdempotencySnapshot(ctx, reader, keys);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<ledger::SettlementResult> results;
  // The results follow the order of the keys, server leg first and relay leg second; the
  // certificate lookup and the balance search below both depend on that.
  for (const auto& k : keys) {
    auto it = stored->find(k);
    if (it == stored->end()) return platform::fail(platform::ErrorCode::NotFound, "paid leg not found");
    results.push_back(it->second);
  }
  // Looked up by the server leg's TxID alone, because both legs pay in one transaction.
  auto certificate = ledger::certifiedWalletAppliedCertificateTx(ctx, tx, results.front().TxID);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  Json meta = blockValidateCertifiedBillingMeta(results, *certificate, true);
  meta["billing_status"] = "certified";
  meta["nonce_finality"] = "certified";
  meta["finality"] = "certified";
  meta["money_path"] = "certified_settlement";
  // Searches from the relay leg back, so the balance after the second leg wins: with 900 after the
  // server leg and 880 after the relay leg, 880 is stored. A leg that the payer did not send, or
  // that has no balance, is passed over, and when neither fits the two fields stay absent.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (it->FromWalletID == row.WalletID && !it->BalanceAfterUnits.empty()) {
      meta["payer_balance_after_units"] = it->BalanceAfterUnits;
      meta["payer_balance_after"] = frame::formatUnitsToDecimal9(it->BalanceAfterUnits);
      break;
    }
  }
  return meta;
}

platform::Result<verdict> sweepOne(db::Pool& pool, const platform::Context& parent, std::string_view nonceID,
                                   int64_t cutoff) {
  // The limit is per nonce, so one slow row cannot use up the time of the whole pass.
  auto ctx = parent.with_timeout(5s);
  auto conn = pool.acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The lock a resend of this nonce takes; a request holding it is left alone.
  auto locked = db::try_advisory_xact_lock(ctx, *tx, "wallet_nonce_" + std::string(nonceID));
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return verdict::Skipped;
  // The candidate list was read without a lock, so the conditions are tested again here; a resend
  // may have settled the row since, and then no row comes back and the nonce is skipped. Fees are
  // read as whole billionths, e.g. 0.0025 becomes 2500000, and a NULL relay or rule becomes an
  // empty text or 0.
  auto rows = tx->query(
      ctx,
      "SELECT wallet_id, server_id, COALESCE(relay_id, ''), pre_sign_hash, pre_sign,"
      " COALESCE(pre_sign_relay, ''), microtimestamputc, trunc(server_fee_total * 1000000000)::text,"
      " trunc(relay_fee_total * 1000000000)::text, COALESCE(dsr_rule_id, 0)"
      " FROM wallet_nonce WHERE nonce_id = $1 AND billing_pending AND microtimestamputc < $2"
      " FOR UPDATE",
      {std::string(nonceID), cutoff});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return verdict::Skipped;
  const auto& r = (*rows)[0];
  unpaidRow row{std::string(nonceID),   std::string(r.text(0)),        std::string(r.text(1)),
                std::string(r.text(2)), std::string(r.text(3)),        std::string(r.text(4)),
                std::string(r.text(5)), r.get<int64_t>(6).value_or(0), std::string(r.text(7)),
                std::string(r.text(8)), r.get<int64_t>(9).value_or(0)};

  // A movement of the payer committing now holds its row: wait for it, so
  // that the ledger read below sees whether it paid these legs.
  if (auto st =
          tx->query(ctx, "SELECT wallet_id FROM wallet_keys WHERE wallet_id = $1 FOR UPDATE", {row.WalletID});
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  // The leg hashes are recomputed from the row, so each input must have exactly the text that the
  // billing hashed, including the fees turned back from units to decimals. A difference would find
  // no transfer and make a paid purchase look unpaid.
  const std::string created = walletNonceCreatedAtText(row.Micro);
  const Bytes serverHash = walletFeeTxHash(
      row.WalletID, row.ServerID, frame::formatUnitsToDecimal9(row.ServerUnits), row.PreSign, created);
  // The relay leg's hash includes the server leg's hash, so the server hash has to be computed
  // first.
  const Bytes relayHash =
      walletFeeRelayTxHash(serverHash, row.WalletID, row.RelayID,
                           frame::formatUnitsToDecimal9(row.RelayUnits), row.PreSignRelay, created);
  // A transfer counts only if hash, reference and sender all agree with this purchase.
  auto legs =
      tx->query(ctx,
                "SELECT idempotency_key, reference_id FROM wallet_ledger_transfers"
                " WHERE tx_hash IN (decode($1, 'hex'), decode($2, 'hex')) AND reference_type = 'wallet_nonce'"
                " AND reference_id IN ($3, $4) AND sender = $5",
                {hexEncode(serverHash), hexEncode(relayHash), row.NonceID + ":server", row.NonceID + ":relay",
                 row.WalletID});
  if (!legs) return std::unexpected(std::move(legs.error()));

  if (legs->empty()) {
    // Never paid: nothing of it may stay, nor count against its rule.
    auto gone = tx->exec(
        ctx, "DELETE FROM wallet_nonce WHERE nonce_id = $1 AND pre_sign_hash = $2 AND billing_pending",
        {row.NonceID, row.PreSignHash});
    if (!gone) return std::unexpected(std::move(gone.error()));
    // The held use is found by rule and server leg hash. It is dropped in the transaction that
    // deletes the row, so a failure before the commit leaves both in place.
    if (auto st = wallets::dropDelegatedSpendUsageTx(ctx, *tx, row.RuleID, serverHash); !st)
      return std::unexpected(std::move(st.error()));
    if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
    platform::log::info("nonce billing: an unpaid purchase past its signature window was removed",
                        {{"nonce_id", row.NonceID}, {"wallet_id", row.WalletID}});
    return verdict::Removed;
  }
  if (legs->size() != 2) {
    // Both legs pay in one transaction; one alone is for someone to look at.
    platform::log::warn("nonce billing: an unpaid purchase has one paid leg of two, left alone",
                        {{"nonce_id", row.NonceID}, {"wallet_id", row.WalletID}});
    return verdict::Skipped;
  }
  // Paid, with the answer lost: mark it as its billing would have, and
  // publish its held use.
  std::vector<std::string> keys(2);
  // The query sets no order, so the suffix of reference_id picks the slot: "n1:server" goes to 0,
  // "n1:relay" to 1.
  for (const auto& l : *legs) keys[l.text(1).ends_with(":server") ? 0 : 1] = std::string(l.text(0));
  // Two transfers with the same reference would fill one slot and leave the other empty; such a
  // pair is not taken as a full payment.
  if (keys[0].empty() || keys[1].empty()) return verdict::Skipped;
  auto meta = paidMeta(ctx, *tx, row, keys);
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto metaText = platform::json::dump(*meta);
  if (!metaText) return std::unexpected(std::move(metaText.error()));
  const std::string certificateID = frame::relayString(frame::member(*meta, "certificate_id"));
  const std::string settlementID = frame::relayString(frame::member(*meta, "settlement_id"));
  // An id missing from the meta is stored as NULL, not as an empty text.
  auto orNull = [](const std::string& s) { return s.empty() ? db::Param(std::nullopt) : db::Param(s); };
  // The row has been locked since it was read, so these conditions still hold for it. Clearing
  // billing_pending takes it out of later passes.
  auto marked =
      tx->exec(ctx,
               "UPDATE wallet_nonce SET finality = 'certified', certificate_id = $3, settlement_id = $4,"
               " settlement_metadata_json = $5::jsonb, billing_pending = false"
               " WHERE nonce_id = $1 AND pre_sign_hash = $2 AND billing_pending",
               {row.NonceID, row.PreSignHash, orNull(certificateID), orNull(settlementID), *metaText});
  if (!marked) return std::unexpected(std::move(marked.error()));
  // Published in the same transaction as the mark, so the row cannot become paid while its use is
  // still held.
  if (auto st = wallets::publishDelegatedSpendUsageTx(ctx, *tx, row.RuleID, serverHash); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
  platform::log::info("nonce billing: an unanswered purchase whose legs paid was marked paid",
                      {{"nonce_id", row.NonceID}, {"wallet_id", row.WalletID}});
  return verdict::MarkedPaid;
}

}  // namespace

frame::Duration unpaidNonceSweepGrace() {
  return frame::envDuration("RELAY_UNPAID_NONCE_SWEEP_GRACE", 60s);
}

platform::Result<unpaidNonceSweep> sweepUnpaidWalletNonces(frame::App& app, const platform::Context& ctx) {
  unpaidNonceSweep out;
  auto* pool = app.bgPoolOrHot();
  // Without a pool or the table there is nothing to sweep, which gives zero counts and no error.
  if (!pool || !frame::explorerTableExists(app, ctx, "wallet_nonce")) return out;
  // Taken once and handed to sweepOne, so the listing and the check under the lock use the same
  // limit.
  const int64_t cutoff = cutoffMicro();
  std::vector<std::string> ids;
  {
    // This connection is given back at the end of the block, before sweepOne acquires its own from
    // the same pool; kept longer, each step would need two at once.
    auto conn = pool->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()).wrap("unpaid nonce sweep"));
    auto rows =
        conn->query(ctx,
                    "SELECT nonce_id FROM wallet_nonce WHERE billing_pending AND microtimestamputc < $1"
                    " ORDER BY microtimestamputc LIMIT $2",
                    {cutoff, kSweepBatch});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("unpaid nonce sweep"));
    for (const auto& r : *rows) ids.emplace_back(r.text(0));
  }
  for (const auto& id : ids) {
    // A cancelled pass returns the counts so far; ids not reached appear in none of them.
    if (ctx.done()) break;
    auto done = sweepOne(*pool, ctx, id, cutoff);
    // One failed nonce does not end the pass. Its row stays billing_pending, so a later pass can
    // select it again.
    if (!done) {
      platform::log::warn("nonce billing: an unpaid purchase could not be swept",
                          {{"nonce_id", id}, {"error", sweepError(std::move(done.error()), id).message()}});
      ++out.Skipped;
      continue;
    }
    switch (*done) {
      case verdict::Removed:
        ++out.Removed;
        break;
      case verdict::MarkedPaid:
        ++out.MarkedPaid;
        break;
      case verdict::Skipped:
        ++out.Skipped;
        break;
    }
  }
  return out;
}

}  // namespace meshd::nonces
