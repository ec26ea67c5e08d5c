/*
 * Builds and runs the SQL for a nonce request and derives the fee-leg hashes stored beside it.
 * Production requests go through the locked lookup, then an insert with billing pending, and
 * markWalletNonceCertified clears that flag later; the legacy insert stores the flag cleared and
 * depends on a balance the caller has read. Functions given a db::Tx join the caller's transaction
 * and leave the commit to it. The certified mark and the settling of held usage use connections of
 * their own from the hot pool, so the rows they change must already be committed.
 */
#include "meshd/nonces/issue/nonce_rows.h"

#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "platform/crypto/digest.h"
#include "platform/db/advisory.h"
#include "platform/json/writer.h"

namespace meshd::nonces {

namespace {

namespace db = platform::db;
using frame::trimSpace;

using platform::crypto::hexEncode;

// Maps an empty string to SQL NULL, so an absent certificate or settlement id is stored as NULL,
// not as ''.
db::Param textOrNull(std::string_view s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(s);
}

// The columns both inserts write, in this order ($1..$18).
constexpr std::string_view kNonceColumns =
    "nonce_id, wallet_id, server_id, relay_id, pre_sign_hash, pre_sign, pre_sign_relay, type, created,"
    " microtimestamputc, blocks_count, total_bytes, server_fee_total, relay_fee_total, records_count,"
    " delegate_pubkey, dsr_rule_id, dsr_memo, billing_pending";
// There are 19 columns but 18 parameters, because created takes now(): from microtimestamputc on,
// the parameter number is one behind the column's position. A new column has to be added at the
// same place in the names, in these values and in nonceParams, and it shifts the $19 and $20 of
// the legacy insert.
constexpr std::string_view kNonceValues =
    "$1, $2, $3, $4, $5, $6, $7, $8, now(), $9::bigint, $10::integer, $11::bigint, $12::numeric, "
    "$13::numeric,"
    " $14::bigint, $15, $16::bigint, $17, $18::boolean";

// Builds the parameters in the order of kNonceValues. The legacy insert also relies on wallet_id
// being $2 and type being $8, which it reuses in its count.
std::vector<db::Param> nonceParams(std::string_view preSignHash, const walletNonceReadBasicInput& in,
                                   const walletNonceDSRContext& dsr, bool billingPending) {
  // The three rule columns are filled together or left NULL together: a rule id of 7 with an empty
  // memo stores no rule at all.
  const bool withRule = dsr.RuleID > 0 && !dsr.DelegatePubkey.empty() && !dsr.Memo.empty();
  return {in.NonceID,
          in.WalletID,
          in.ServerWalletID,
          in.RelayWalletID,
          std::string(preSignHash),
          in.Sign,
          in.SignRelay,
          std::string(normalizedNonceType(in.NonceType)),
          in.MicrotimestampUTC,
          in.BlocksCount,
          in.TotalBytes,
          in.ServerFeeDecimal,
          in.RelayFeeDecimal,
          in.RecordsCount,
          withRule ? db::Param(dsr.DelegatePubkey) : db::Param(std::nullopt),
          withRule ? db::Param(dsr.RuleID) : db::Param(std::nullopt),
          withRule ? db::Param(dsr.Memo) : db::Param(std::nullopt),
          billingPending};
}

// Has no ON CONFLICT clause, so a duplicate key surfaces as an error the caller can recognise,
// unlike in the legacy insert.
std::string nonceInsertSQL() {
  return "INSERT INTO wallet_nonce (" + std::string(kNonceColumns) + ") VALUES (" +
         std::string(kNonceValues) + ")";
}

}  // namespace

// Integer division drops the fraction of a second: 1700000000999999 becomes 1700000000.
std::string walletNonceCreatedAtText(int64_t microtimestamputc) {
  return frame::unixDateTimeUTC(microtimestamputc / 1'000'000);
}

// The digest depends on the exact text of each part, so an amount written "1.5" and one written
// "1.50" give different hashes. The 32-byte digest is cut to its first half.
Bytes walletFeeTxHash(std::string_view payer, std::string_view payee, std::string_view amount,
                      std::string_view signature, std::string_view createdAt) {
  std::string text = std::string(payer) + "|" + std::string(payee) + "|" + std::string(amount) + "|" +
                     std::string(signature) + "|" + std::string(createdAt);
  auto d = platform::crypto::sha3_256(std::string_view(text));
  return Bytes(d.begin(), d.begin() + 16);
}

// The plain hash is tried first and the marked one is used only on a collision with the server
// leg. Without the mark, the second insert into ttx would meet ON CONFLICT DO NOTHING and the
// relay leg would get no row.
Bytes walletFeeRelayTxHash(const Bytes& serverTxHash, std::string_view payer, std::string_view payee,
                           std::string_view amount, std::string_view signature, std::string_view createdAt) {
  Bytes h = walletFeeTxHash(payer, payee, amount, signature, createdAt);
  if (h != serverTxHash) return h;
  return walletFeeTxHash(payer, payee, amount, std::string(signature) + "|relay", createdAt);
}

// Works on the magnitude and puts the sign back afterwards: -5 gives magnitude 5, low bits 5,
// result -5.
int64_t walletNonceUnits64(const BigInt& units) {
  // Two's-complement low 64 bits with the sign of the amount.
  BigInt magnitude = units < 0 ? BigInt(-units) : units;
  uint64_t low = static_cast<uint64_t>(magnitude & BigInt(UINT64_MAX));
  int64_t v = static_cast<int64_t>(low);
  return units < 0 ? -v : v;
}

// Returns at once instead of waiting. The lock belongs to the transaction, so it is released by
// commit or rollback and has no unlock call. A busy lock is reported as Unavailable, while a
// failed query keeps its own error under a wrapper.
platform::Status tryWalletAdvisoryXactLock(const platform::Context& ctx, db::Tx& tx, std::string_view key) {
  auto got = db::try_advisory_xact_lock(ctx, tx, std::string(key));
  if (!got) return std::unexpected(std::move(got.error()).wrap("wallet advisory lock"));
  if (!*got) return platform::fail(platform::ErrorCode::Unavailable, "wallet advisory lock busy");
  return {};
}

// Recognises the busy case by its message, so this literal must stay identical to the one
// tryWalletAdvisoryXactLock fails with.
bool isWalletAdvisoryLockBusy(const platform::Error& err) {
  return err.own_message() == "wallet advisory lock busy";
}

// Both branches fall through to the historical balance when the wallet has no projection row; an
// error is returned as it is and never replaced by the fallback. Pass forUpdate when the balance
// decides a write in the same transaction, since the plain read leaves the projection row free to
// change.
platform::Result<BigInt> walletBalanceUnits(const platform::Context& ctx, db::Tx& tx,
                                            std::string_view walletID, bool forUpdate) {
  if (forUpdate) {
    auto projected = ledger::walletProjectionUnitsForUpdate(ctx, tx, walletID);
    if (!projected) return std::unexpected(std::move(projected.error()));
    if (*projected) return **projected;
  } else {
    // The table is looked up first because in PostgreSQL a query on a missing table aborts the
    // whole transaction, and the historical read below would then fail too.
    auto exists = frame::tableExistsTx(ctx, tx, "wallet_ledger_projection");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) {
      auto rows = tx.query(ctx, "SELECT balance::text FROM wallet_ledger_projection WHERE wallet_id = $1",
                           {std::string(walletID)});
      if (!rows) return std::unexpected(std::move(rows.error()).wrap("projection balance"));
      if (!rows->empty()) return frame::signedUnits((*rows)[0].text(0));
    }
  }
  return ledger::walletHistoricalUnits(ctx, tx, walletID);
}

namespace {

// Runs read in a short transaction on a connection of its own. A missing pool is an Unavailable
// error, not a zero balance.
template <class Read>
platform::Result<BigInt> snapshotUnits(frame::App& app, const platform::Context& ctx, Read read) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "ledger write backend is unavailable");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The outcome, value or error, is kept across the rollback. The rollback's own status is
  // dropped, as the read has already decided the result.
  auto units = read(*tx);
  (void)tx->rollback(ctx);
  return units;
}

}  // namespace

platform::Result<BigInt> walletBalanceUnitsSnapshot(frame::App& app, const platform::Context& ctx,
                                                    std::string_view walletID) {
  return snapshotUnits(app, ctx, [&](db::Tx& tx) { return walletBalanceUnits(ctx, tx, walletID, false); });
}

platform::Status insertWalletReadNonce(const platform::Context& ctx, db::Tx& tx, std::string_view preSignHash,
                                       const walletNonceReadBasicInput& in,
                                       const walletNonceDSRContext& dsr) {
  auto done = tx.exec(ctx, nonceInsertSQL(), nonceParams(preSignHash, in, dsr, true));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Checks the funds and inserts in one statement. The count is taken from the snapshot before the
// insert, so with two earlier nonces of this type PendingCount is 2 even when a third is inserted
// now. Equal amounts pass: balance 10 covers a fee of 10, balance 9 does not. Inserted is false
// both for short funds and for a repeated key, so the caller has to tell these apart by other
// means.
platform::Result<walletNonceLegacyInsertResult> insertWalletReadNonceLegacyIfFunds(
    const platform::Context& ctx, db::Tx& tx, std::string_view preSignHash, const BigInt& balance,
    const BigInt& feeTotal, const walletNonceReadBasicInput& in, const walletNonceDSRContext& dsr) {
  auto params = nonceParams(preSignHash, in, dsr, false);
  // These become $19 and $20, so they must follow the 18 shared parameters in this order.
  params.emplace_back(balance.str());
  params.emplace_back(feeTotal.str());
  const std::string sql =
      "WITH pending AS (SELECT count(*) AS n FROM wallet_nonce WHERE wallet_id = $2 AND type = $8),"
      " ins AS (INSERT INTO wallet_nonce (" +
      std::string(kNonceColumns) + ") SELECT " + std::string(kNonceValues) +
      " WHERE $19::numeric >= $20::numeric ON CONFLICT DO NOTHING RETURNING 1)"
      " SELECT (SELECT n FROM pending), EXISTS (SELECT 1 FROM ins)";
  auto rows = tx.query(ctx, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("legacy nonce insert"));
  // The outer SELECT has no FROM and yields one row whether or not anything was inserted, so an
  // empty result is an internal error, not a refusal.
  if (rows->empty()) return platform::fail(platform::ErrorCode::Internal, "legacy nonce insert: no row");
  auto n = (*rows)[0].get<int64_t>(0);
  auto inserted = (*rows)[0].get<bool>(1);
  if (!n || !inserted) return platform::fail(platform::ErrorCode::Internal, "legacy nonce insert: bad row");
  return walletNonceLegacyInsertResult{*n, *inserted};
}

// The row stays locked until the caller's transaction ends, so its finality cannot change between
// this check and what the caller does next. A missing row gives Found false and locks nothing. On
// a conflict Found is true, but finality, metadata and the pending flag keep their defaults.
platform::Result<existingWalletNonce> loadExistingWalletNonceForProduction(
    const platform::Context& ctx, db::Tx& tx, std::string_view preSignHash,
    const walletNonceReadBasicInput& in) {
  auto rows =
      tx.query(ctx,
               "SELECT wallet_id, server_id, COALESCE(relay_id, ''), pre_sign_hash, pre_sign,"
               " COALESCE(pre_sign_relay, ''), type, COALESCE(microtimestamputc, 0)::text,"
               " COALESCE(blocks_count, 1)::text, COALESCE(total_bytes, 0)::text, server_fee_total::text,"
               " relay_fee_total::text, COALESCE(records_count, 0)::text, COALESCE(finality, ''),"
               " settlement_metadata_json::text, COALESCE(settlement_id, ''), COALESCE(certificate_id, ''),"
               " billing_pending"
               " FROM wallet_nonce WHERE nonce_id = $1 FOR UPDATE",
               {in.NonceID});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("existing nonce lookup"));
  existingWalletNonce out;
  if (rows->empty()) return out;
  auto r = (*rows)[0];
  out.Found = true;
  const std::string_view wanted[] = {in.WalletID,
                                     in.ServerWalletID,
                                     in.RelayWalletID,
                                     preSignHash,
                                     in.Sign,
                                     in.SignRelay,
                                     normalizedNonceType(in.NonceType)};
  bool same = true;
  // The seven texts match the first seven selected columns by position, so the SELECT list and the
  // array must be reordered together.
  for (int c = 0; c < 7 && same; ++c) same = r.text(c) == wanted[c];
  if (same) same = r.text(7) == std::to_string(in.MicrotimestampUTC);
  if (same) same = r.text(8) == std::to_string(in.BlocksCount);
  if (same) same = r.text(9) == std::to_string(in.TotalBytes);
  // Numeric text may carry another number of decimals than the request, so the stored fee is
  // brought to the nine-decimal form before comparing.
  if (same) same = frame::formatDecimal9(r.text(10)) == in.ServerFeeDecimal;
  if (same) same = frame::formatDecimal9(r.text(11)) == in.RelayFeeDecimal;
  // A stored NULL and an absent count both read as 0, so a request without records_count matches
  // its own row on replay.
  if (same) same = r.text(12) == std::to_string(in.RecordsCount.value_or(0));
  if (!same) {
    out.Conflict = kNonceParamsConflict;
    return out;
  }
  out.Finality = std::string(trimSpace(r.text(13)));
  out.Meta = frame::jsonObject(r.text(14));
  out.BillingPending = r.text(17) == "t";
  if (out.Finality == "certified")
    out.Meta = walletNonceCertifiedReplayMeta(out.Meta, r.text(15), r.text(16));
  return out;
}

// Overwrites the status fields whatever the stored metadata says, and starts from an empty object
// if it is not one. A blank id leaves an id already in the metadata untouched.
Json walletNonceCertifiedReplayMeta(Json meta, std::string_view settlementID,
                                    std::string_view certificateID) {
  if (!meta.is_object()) meta = Json::object();
  meta["billing_status"] = "certified";
  meta["nonce_finality"] = "certified";
  meta["finality"] = "certified";
  meta["money_path"] = "certified_settlement";
  if (auto c = trimSpace(certificateID); !c.empty()) meta["certificate_id"] = std::string(c);
  if (auto s = trimSpace(settlementID); !s.empty()) meta["settlement_id"] = std::string(s);
  return meta;
}

// The update matches on nonce id, wallet and pre-sign hash together, so a row stored for another
// request with the same id is not marked. One statement sets finality and clears billing_pending,
// so no reader sees one without the other.
platform::Status markWalletNonceCertified(frame::App& app, const platform::Context& ctx,
                                          std::string_view preSignHash, const Json& meta,
                                          const walletNonceReadBasicInput& in) {
  auto* pool = app.hotPool();
  if (!pool) return {};
  const std::string certificateID = frame::relayString(frame::member(meta, "certificate_id"));
  const std::string settlementID = frame::relayString(frame::member(meta, "settlement_id"));
  auto metaText = platform::json::dump(meta.is_object() ? meta : Json::object());
  if (!metaText) return std::unexpected(std::move(metaText.error()));
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto n =
      conn->exec(ctx,
                 "UPDATE wallet_nonce SET finality = 'certified', certificate_id = $4, settlement_id = $5,"
                 " settlement_metadata_json = $6::jsonb, billing_pending = false"
                 " WHERE nonce_id = $1 AND wallet_id = $2 AND pre_sign_hash = $3",
                 {in.NonceID, in.WalletID, std::string(preSignHash), textOrNull(certificateID),
                  textOrNull(settlementID), *metaText});
  if (!n) return std::unexpected(std::move(n.error()).wrap("wallet nonce certified mark"));
  if (*n == 0) return platform::fail(platform::ErrorCode::NotFound, "wallet nonce certified mark not found");
  return {};
}

// Bytes travel as hex text and are decoded by the database. The result tells whether a row was
// added, which is what legacyFeeLegsWritten needs for each leg.
platform::Result<bool> insertWalletFeeTxRow(const platform::Context& ctx, db::Tx& tx, const Bytes& txHash,
                                            std::string_view sender, std::string_view receiver, int64_t amount,
                                            const Bytes& signature, int64_t createdAt) {
  auto done = tx.exec(ctx,
                      "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
                      " VALUES (decode($1, 'hex'), $2, $3, $4::bigint, decode($5, 'hex'), $6::bigint, NULL)"
                      " ON CONFLICT DO NOTHING",
                      {hexEncode(txHash), std::string(sender), std::string(receiver), amount,
                       hexEncode(signature), createdAt});
  if (!done) return std::unexpected(std::move(done.error()).wrap("fee ttx insert"));
  return *done > 0;
}

// For callers that need no such distinction: an already present hash counts as success.
platform::Status insertWalletFeeTx(const platform::Context& ctx, db::Tx& tx, const Bytes& txHash,
                                   std::string_view sender, std::string_view receiver, int64_t amount,
                                   const Bytes& signature, int64_t createdAt) {
  auto done = insertWalletFeeTxRow(ctx, tx, txHash, sender, receiver, amount, signature, createdAt);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Fills parallel arrays in which one index describes one leg, so every push must stay paired. Only
// written legs add to paid, which keeps a repeated leg from charging the payer twice. The index
// rows take 64-bit amounts, the projection deltas the full decimal text.
platform::Status recordLegacyFeeLegsTx(const platform::Context& ctx, db::Tx& tx,
                                       const walletNonceReadBasicInput& in, const Bytes& serverTxHash,
                                       const Bytes& relayTxHash, legacyFeeLegsWritten written) {
  std::vector<std::string> hashes, senders, receivers, memos;
  std::vector<int64_t> amounts, created;
  std::vector<std::string> wallets, deltas;
  BigInt paid = 0;
  const struct {
    bool written;
    const Bytes& hash;
    const std::string& receiver;
    const BigInt& units;
  } legs[] = {{written.Server, serverTxHash, in.ServerWalletID, in.ServerFeeUnits},
              {written.Relay, relayTxHash, in.RelayWalletID, in.RelayFeeUnits}};
  for (const auto& l : legs) {
    if (!l.written) continue;
    hashes.push_back(hexEncode(l.hash));
    senders.push_back(in.WalletID);
    receivers.push_back(l.receiver);
    amounts.push_back(walletNonceUnits64(l.units));
    created.push_back(in.MicrotimestampUTC);
    memos.emplace_back();
    wallets.push_back(l.receiver);
    deltas.push_back(l.units.str());
    paid += l.units;
  }
  if (hashes.empty()) return {};
  if (auto st = ledger::sqlSyncWalletTransactionIndexes(ctx, tx, hashes, senders, receivers, amounts, created,
                                                        memos);
      !st) {
    return st;
  }
  wallets.push_back(in.WalletID);
  deltas.push_back("-" + paid.str());
  // Deltas are summed per wallet first, because UPDATE ... FROM applies only one joined row to
  // each target. With legs of 3 and 2 to the same receiver, the deltas 3, 2 and -5 become +5 for
  // it and -5 for the payer. The cache holds whole coins: 3000000000 units are stored as 3.
  auto done = tx.exec(
      ctx,
      "WITH d AS (SELECT w, SUM(delta) AS delta FROM unnest($1::text[], $2::numeric[]) AS u(w, delta) GROUP "
      "BY w),"
      " p AS (UPDATE wallet_ledger_projection p SET balance = p.balance + d.delta, updated_at = now() FROM d"
      " WHERE p.wallet_id = d.w AND d.delta <> 0 RETURNING p.wallet_id, p.balance)"
      " INSERT INTO wallet_balance_cache AS c (wallet_id, balance, updated_at)"
      " SELECT wallet_id, balance / 1000000000, now() FROM p"
      " ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance, updated_at = now()",
      {db::array_literal(wallets), db::array_literal(deltas)});
  if (!done) return std::unexpected(std::move(done.error()).wrap("legacy fee projection"));
  return {};
}

// Uses the server clock, not the request's timestamp, and records every type other than "read" as
// "write", so an append counts as a write.
platform::Status insertDelegatedSpendUsage(const platform::Context& ctx, db::Tx& tx,
                                           const walletNonceDSRContext& dsr,
                                           const walletNonceReadBasicInput& in, const Bytes& serverTxHash,
                                           usageEvent event) {
  if (dsr.RuleID <= 0) return {};
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  wallets::delegatedSpendUse use{dsr.RuleID, in.WalletID, dsr.DelegatePubkey,
                                 std::string(in.NonceType == "read" ? "read" : "write")};
  const auto insert = event == usageEvent::HeldUntilPaid ? wallets::insertDelegatedSpendUsageRowTx
                                                         : wallets::insertDelegatedSpendUsageTx;
  return insert(ctx, tx, walletNonceUnits64(in.ServerFeeUnits), serverTxHash, now, use);
}

// The rule check comes before the pool check, so a nonce without a rule succeeds even with no
// database. The row is found by rule id and server-leg hash, so pass the same hash that
// insertDelegatedSpendUsage received.
platform::Status settleHeldDelegatedSpendUsage(frame::App& app, const walletNonceDSRContext& dsr,
                                               const Bytes& serverTxHash, bool paid) {
  auto* pool = app.hotPool();
  if (dsr.RuleID <= 0) return {};
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "held rule use: no database");
  // A fresh context with its own two-second limit, so the request's cancellation or spent deadline
  // does not stop the settling.
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(2));
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("held rule use"));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()).wrap("held rule use"));
  auto st = paid ? wallets::publishDelegatedSpendUsageTx(ctx, *tx, dsr.RuleID, serverTxHash)
                 : wallets::dropDelegatedSpendUsageTx(ctx, *tx, dsr.RuleID, serverTxHash);
  if (!st) return std::unexpected(std::move(st.error()).wrap("held rule use"));
  if (auto done = tx->commit(ctx); !done)
    return std::unexpected(std::move(done.error()).wrap("held rule use"));
  return {};
}

}  // namespace meshd::nonces
