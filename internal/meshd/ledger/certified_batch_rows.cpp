/*
 * Builds the rows that settle a checked batch: transfers, balances and the optional index and
 * cache tables. Values are gathered into arrays and each table is written by one statement, so the
 * number of statements does not grow with the batch. certifiedWalletBatchMoneyStatements only
 * builds them, for a caller with its own pipeline, while certifiedWalletApplyBatchMoneyTx also
 * runs them. The balances come from the plan as final figures, so the plan must have been made in
 * the same transaction, with the wallets still locked.
 */
#include "meshd/ledger/certified_batch_rows.h"

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/wallets/balance_caches.h"
#include "platform/crypto/digest.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using db::array_literal;
using db::Statement;
using frame::member;

using platform::crypto::hexEncode;

// Numbers travel as decimal text inside the array parameters; the casts in the SQL turn them back
// into bigint.
std::vector<std::string> numberTexts(const std::vector<int64_t>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (int64_t x : v) out.push_back(std::to_string(x));
  return out;
}

}  // namespace

// Hashes and keys are parallel lists: the same position in both means the same item.
Statement certifiedWalletFinalizeLedgerBatchStatement(const std::vector<certifiedWalletBatchItem>& items,
                                                      const Json& c) {
  std::vector<std::string> hashes, keys;
  for (const auto& item : items) {
    hashes.push_back(item.TxHashHex);
    keys.push_back(item.Req.IdempotencyKey);
  }
  return certifiedWalletFinalizeStatementOf(hashes, keys, c);
}

// The plan's balance replaces the stored one and is not added to it, so a change made by others
// after the plan was read would be lost without the wallet locks. Writing in ascending wallet
// order matches the order in which the batch locks wallets.
Statement certifiedWalletProjectionBalancesStatement(const std::map<std::string, frame::BigInt>& balances,
                                                     int64_t ledgerHeight) {
  std::vector<std::string> wallets, units;
  for (const auto& [wallet, value] : balances) {
    wallets.push_back(wallet);
    units.push_back(value.str());
  }
  return {
      "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload)"
      " SELECT w, b, $3, '{}'::jsonb FROM unnest($1::text[], $2::numeric[]) AS m(w, b)"
      " ORDER BY w ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance,"
      " ledger_height = EXCLUDED.ledger_height, updated_at = now()",
      {array_literal(wallets), array_literal(units), ledgerHeight}};
}

certifiedBatchMoneyPlan certifiedWalletBatchMoneyStatements(
    const std::vector<certifiedWalletBatchItem>& items, const Json& certificate,
    std::string_view /*certificateJSON*/, const certifiedWalletBatchBalancePlan& plan,
    const certifiedOptionalTables& tables) {
  certifiedBatchMoneyPlan out;
  // An empty batch gives no statements and no results, and the apply function then sends nothing.
  if (items.empty()) return out;
  // The clock is read once, so every item of the batch is given the same current time.
  const int64_t now = certifiedWalletNowMicro();
  const int64_t height = frame::relayInt(member(certificate, "ledger_height"));
  std::vector<std::string> hashes, senders, receivers, signatures, memos, unitTexts, reasons, refTypes,
      refIDs, keys;
  std::vector<int64_t> amounts, created, createdUnix;
  // Each pass must append exactly one value to every list. PostgreSQL's unnest pads shorter arrays
  // with NULL, so a skipped value would shift later items onto the wrong row without an error.
  for (const auto& item : items) {
    const auto& r = item.Req;
    const certifiedMoneyValues v = certifiedWalletMoneyValues(r, item.Metadata, now);
    hashes.push_back(item.TxHashHex);
    senders.push_back(r.FromWalletID);
    receivers.push_back(r.ToWalletID);
    // The cast loses nothing, as preparation refuses amounts above 2^63 - 1.
    amounts.push_back(static_cast<int64_t>(item.Amount));
    unitTexts.push_back(item.Amount.str());
    signatures.push_back(hexEncode(v.signature));
    created.push_back(v.createdAtMicro);
    createdUnix.push_back(v.createdAtUnix);
    // The array carries a missing memo as empty text, which NULLIF in the ttx insert turns into
    // NULL; an empty memo is thus stored as NULL too.
    memos.push_back(v.memo.value_or(""));
    reasons.push_back(r.Reason);
    refTypes.push_back(r.ReferenceType);
    refIDs.push_back(r.ReferenceID);
    keys.push_back(r.IdempotencyKey);
    // This is the sender's balance after the whole batch, not after this item: a sender with 100
    // and items of 30 and 20 sees 50 in both results.
    auto after = plan.Future.find(r.FromWalletID);
    out.Results.push_back({"settled", item.TxHashHex, "", item.Amount.str(), r.FromWalletID, r.ToWalletID,
                           r.ReferenceType, r.ReferenceID,
                           after == plan.Future.end() ? std::string() : after->second.str()});
  }
  // The created times are copied, in batch order, because the inserts below still need the list.
  out.CreatedAtMicros = created;
  auto& st = out.Statements;
  st.push_back(
      {"INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
       " SELECT decode(h, 'hex'), s, r, a, decode(g, 'hex'), c, NULLIF(m, '')"
       " FROM unnest($1::text[], $2::text[], $3::text[], $4::bigint[], $5::text[], $6::bigint[], $7::text[])"
       " AS t(h, s, r, a, g, c, m)",
       {array_literal(hashes), array_literal(senders), array_literal(receivers),
        array_literal(numberTexts(amounts)), array_literal(signatures), array_literal(numberTexts(created)),
        array_literal(memos)}});
  if (tables.Index)
    st.push_back(walletTransactionIndexesInsert(hashes, senders, receivers, amounts, created, memos));
  // The time here is the createdAtUnix value, where ttx takes the one in microseconds. The
  // metadata is copied from the round's row, so that row must already be written in this
  // transaction; without it the subquery gives NULL.
  st.push_back(
      {"INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status, reason,"
       " reference_type, reference_id, idempotency_key, created_at, settled_at, metadata_json)"
       " SELECT decode(h, 'hex'), s, r, u::numeric, 'settled', rs, rt, ri, k, c, c,"
       " (SELECT payload FROM ledger_rounds WHERE round_id = $10)"
       " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[],"
       " $8::text[], $9::bigint[]) AS t(h, s, r, u, rs, rt, ri, k, c)",
       {array_literal(hashes), array_literal(senders), array_literal(receivers), array_literal(unitTexts),
        array_literal(reasons), array_literal(refTypes), array_literal(refIDs), array_literal(keys),
        array_literal(numberTexts(createdUnix)), frame::relayString(member(certificate, "round_id"))}});
  st.push_back(certifiedWalletFinalizeLedgerBatchStatement(items, certificate));
  // The plan's future balances cover receivers as well as senders, so all of them move to the
  // certificate's height.
  st.push_back(certifiedWalletProjectionBalancesStatement(plan.Future, height));
  // The cache holds balances as formatted decimals, not as the integer units of the projection.
  if (tables.BalanceCache) {
    std::vector<std::string> wallets, tokens;
    for (const auto& [wallet, units] : plan.Future) {
      wallets.push_back(wallet);
      tokens.push_back(frame::formatUnitsToDecimal9(units.str()));
    }
    st.push_back(
        {"INSERT INTO wallet_balance_cache (wallet_id, balance, updated_at)"
         " SELECT w, b, CURRENT_TIMESTAMP FROM unnest($1::text[], $2::numeric[]) AS t(w, b) ORDER BY w"
         " ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance,"
         " updated_at = CURRENT_TIMESTAMP",
         {array_literal(wallets), array_literal(tokens)}});
  }
  // The supply row is written only if its table exists and the plan carries a figure.
  if (tables.Circulation && plan.FuturePositive)
    st.push_back(wallets::totalCirculationUpsert(*plan.FuturePositive));
  if (tables.CacheState) st.push_back(wallets::walletBalanceCacheStateUpdate(true, tables.Circulation));
  return out;
}

platform::Result<std::vector<SettlementResult>> certifiedWalletApplyBatchMoneyTx(
    const platform::Context& ctx, db::Tx& tx, const std::vector<certifiedWalletBatchItem>& items,
    const Json& certificate, const certifiedWalletBatchBalancePlan& plan) {
  auto tables = certifiedOptionalTablesTx(ctx, tx);
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto money = certifiedWalletBatchMoneyStatements(items, certificate, {}, plan, *tables);
  if (money.Statements.empty()) return money.Results;
  auto rows = db::exec_pipeline(ctx, tx.conn(), money.Statements);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("batch money rows"));
  // The results were computed before the pipeline ran but are returned only once it has succeeded.
  // Nothing is committed or rolled back here; that stays with the owner of the transaction.
  return money.Results;
}

}  // namespace meshd::ledger
