// A fast read settlement as a row, as an event payload and back, the payer's
// proof of it, and its projection into the ledger rows.
#include <algorithm>
#include <map>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/nonces/issue/signing.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace meshd::settlement {

namespace db = platform::db;
using frame::BigInt;
using frame::member;

namespace {

// Empty bytes give an empty string, which the queries' decode($n, 'hex') turns back into an empty
// bytea, so a leg without a hash stays comparable.
std::string hexOf(const Bytes& b) {
  return platform::crypto::hexEncode(platform::crypto::ByteView(b));
}

// Text that isn't valid hex gives empty Bytes, the same as a hash that was never stored. Later
// code treats an empty tx hash as "no such leg" when projecting, and the proof refuses it on a
// positive leg.
Bytes fromHexColumn(std::string_view text) {
  auto b = platform::crypto::hexDecode(text);
  return b ? *b : Bytes();
}

// A NULL column reads as 0, so a caller can't tell the two apart. Where the difference matters,
// the SQL itself must supply another value, as the column list does with -1 for the records count.
int64_t intColumn(const db::Row& r, int col) {
  return r.get<int64_t>(col).value_or(0);
}

}  // namespace

// The order here is a contract: readSettlementEventRow reads these 23 columns by position, so an
// insertion or a swap must be made in both places. The query around it must alias the settlement
// as s and its nonce as n. The settlement's own proof columns win over the nonce's. For signatures
// and the delegate key an empty string also falls through to the nonce, but a stored empty memo
// stays. A records count of -1 means unknown, since 0 is a real count.
const std::string_view kReadSettlementEventColumns =
    "s.id, s.nonce_id, s.wallet_id, s.server_wallet_id, s.relay_wallet_id, COALESCE(s.scope, ''),"
    " s.server_amount_units, s.relay_amount_units, s.balance_after_units::text, s.created_micro,"
    " COALESCE(s.proof_dsr_rule_id, n.dsr_rule_id, 0),"
    " COALESCE(NULLIF(s.proof_delegate_pubkey, ''), n.delegate_pubkey, ''),"
    " CASE WHEN COALESCE(s.scope, n.type, 'read') = 'read' THEN 'read' ELSE 'write' END,"
    " COALESCE(s.proof_memo, n.dsr_memo, ''),"
    " COALESCE(NULLIF(s.proof_sign, ''), n.pre_sign, ''),"
    " COALESCE(NULLIF(s.proof_sign_relay, ''), n.pre_sign_relay, ''),"
    " s.blocks_count, COALESCE(s.proof_total_bytes, n.total_bytes, 0),"
    " COALESCE(s.proof_records_count, n.records_count, -1),"
    " encode(COALESCE(s.server_tx_hash, ''::bytea), 'hex'), encode(COALESCE(s.relay_tx_hash, ''::bytea), "
    "'hex'),"
    " encode(COALESCE(s.sign_hash, ''::bytea), 'hex'), encode(COALESCE(s.sign_relay_hash, ''::bytea), 'hex')";

// Just the id and the nonce id are mandatory; a NULL in another integer column reads as 0. The
// width check guards the fixed indexes below against a query that selects fewer columns than
// kReadSettlementEventColumns.
std::optional<readSettlementMaterializerRow> readSettlementEventRow(const db::Row& r) {
  if (r.columns() < 23 || r.is_null(0) || r.is_null(1)) return std::nullopt;
  readSettlementMaterializerRow row;
  row.ID = intColumn(r, 0);
  row.NonceID = std::string(r.text(1));
  row.WalletID = std::string(r.text(2));
  row.ServerWalletID = std::string(r.text(3));
  row.RelayWalletID = std::string(r.text(4));
  row.Scope = std::string(r.text(5));
  row.ServerAmount = intColumn(r, 6);
  row.RelayAmount = intColumn(r, 7);
  // The balance is selected as text and kept as text, so a numeric beyond the int64 range survives
  // the trip into the payload.
  row.BalanceAfter = frame::normalizeIntegerString(r.text(8));
  row.CreatedMicro = intColumn(r, 9);
  row.DSRRuleID = intColumn(r, 10);
  row.DelegatePubkey = std::string(r.text(11));
  row.DSROperation = std::string(r.text(12));
  row.Memo = std::string(r.text(13));
  row.Sign = std::string(r.text(14));
  row.SignRelay = std::string(r.text(15));
  row.BlocksCount = intColumn(r, 16);
  row.TotalBytes = intColumn(r, 17);
  row.RecordsCount = intColumn(r, 18);
  row.ServerTxHash = fromHexColumn(r.text(19));
  row.RelayTxHash = fromHexColumn(r.text(20));
  row.SignHash = fromHexColumn(r.text(21));
  row.SignRelayHash = fromHexColumn(r.text(22));
  return row;
}

// This tests that signatures are present, not that they verify. After the cutoff each positive leg
// needs its signature text and at least one leg must be positive: server 5 with Sign set and relay
// 0 passes, while two zero amounts fail. At or before the cutoff a row passes whatever it holds.
bool readSettlementEventHasPortableProof(const readSettlementMaterializerRow& row) {
  if (row.CreatedMicro <= kReadSettlementSignlessCutoffMicro) return true;
  if (row.ServerAmount > 0 && row.Sign.empty()) return false;
  if (row.RelayAmount > 0 && row.SignRelay.empty()) return false;
  return row.ServerAmount > 0 || row.RelayAmount > 0;
}

// The inverse is readNonceFastSettlementRowFromPayload, so a key renamed here must be renamed
// there too. Both tx hashes and both signature hashes are written even when empty, and the reader
// accepts an empty one for a leg without an amount.
Json readSettlementEventPayload(const readSettlementMaterializerRow& row) {
  std::string scope = row.Scope;
  // The proof picks the nonce type in this same order: scope, then operation, then "read". The
  // receiver rebuilds the signed message from the scope sent here, so a different order could
  // change that message.
  if (frame::trimSpace(scope).empty()) scope = row.DSROperation;
  if (frame::trimSpace(scope).empty()) scope = "read";
  Json p =
      Json::obj({{"event_type", kReadNonceFastEvent},
                 {"settlement_id", row.ID},
                 {"nonce_id", row.NonceID},
                 {"wallet_id", row.WalletID},
                 {"server_wallet_id", row.ServerWalletID},
                 {"relay_wallet_id", row.RelayWalletID},
                 {"scope", scope},
                 {"server_amount_units", row.ServerAmount},
                 {"relay_amount_units", row.RelayAmount},
                 {"balance_after_units", Json::number_text(frame::normalizeIntegerString(row.BalanceAfter))},
                 {"created_micro", row.CreatedMicro},
                 {"server_tx_hash", hexOf(row.ServerTxHash)},
                 {"relay_tx_hash", hexOf(row.RelayTxHash)},
                 {"sign_hash", hexOf(row.SignHash)},
                 {"sign_relay_hash", hexOf(row.SignRelayHash)},
                 {"sign", row.Sign},
                 {"sign_relay", row.SignRelay},
                 {"blocks_count", row.BlocksCount},
                 {"total_bytes", row.TotalBytes}});
  if (!row.Memo.empty()) p["memo"] = row.Memo;
  // An unknown count (-1) is left out rather than sent, and the reader turns a missing key back
  // into -1. A count of 0 is sent as 0.
  if (row.RecordsCount >= 0) p["records_count"] = row.RecordsCount;
  // The delegate fields travel together or not at all. Without a positive rule id the receiver
  // sees an empty delegate key and checks the signatures against the payer wallet's own key.
  if (row.DSRRuleID > 0) {
    p["dsr_rule_id"] = row.DSRRuleID;
    p["delegate_pubkey"] = row.DelegatePubkey;
    p["dsr_operation"] = row.DSROperation;
  }
  return p;
}

// Writes one settled transfer row for each leg that has a hash and a positive amount. It moves no
// balances, so it can be repeated without changing what a wallet holds.
platform::Status materializeReadSettlementTransfers(const platform::Context& ctx, db::Tx& tx,
                                                    const readSettlementMaterializerRow& row) {
  // The members are references into row, which avoids copying hashes and ids; a leg must not
  // outlive the row it was built from.
  struct leg {
    const Bytes& hash;
    const std::string& receiver;
    int64_t amount;
    const char* side;
  };
  for (const leg& l : {leg{row.ServerTxHash, row.ServerWalletID, row.ServerAmount, "server"},
                       leg{row.RelayTxHash, row.RelayWalletID, row.RelayAmount, "relay"}}) {
    if (l.hash.empty() || l.amount <= 0) continue;
    // The side suffix keeps the two legs of one nonce apart: nonce "n1" gives references
    // "n1:server" and "n1:relay", and idempotency keys "read-fast:n1:server" and
    // "read-fast:n1:relay".
    const std::string ref = row.NonceID + ":" + l.side;
    auto meta = platform::json::dump(Json::obj(
        {{"nonce_id", row.NonceID}, {"settlement_id", row.ID}, {"source", "relay_read_settlements"}}));
    if (!meta) return std::unexpected(std::move(meta.error()));
    // ON CONFLICT DO NOTHING makes a replay a silent no-op: a transfer already recorded keeps its
    // old contents and the call still succeeds. Creation and settlement time are both the
    // settlement's created_micro.
    auto done = tx.exec(
        ctx,
        "INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status, reason,"
        " reference_type, reference_id, idempotency_key, created_at, settled_at, metadata_json)"
        " VALUES (decode($1, 'hex'), $2, $3, $4::numeric, 'settled', 'nonce_read_batch',"
        " 'wallet_nonce', $5, $6, $7, $7, $8::jsonb) ON CONFLICT DO NOTHING",
        {hexOf(l.hash), row.WalletID, l.receiver, l.amount, ref, "read-fast:" + ref, row.CreatedMicro,
         *meta});
    if (!done) return std::unexpected(std::move(done.error()).wrap("read settlement transfer"));
  }
  return {};
}

// The time enters the hash in whole seconds: 1'700'000'000'999'999 microseconds is cut to
// 1'700'000'000. The validator below divides in the same way, and a different rounding on either
// side would make the hashes disagree.
Bytes readNonceFastSettlementTxHash(std::string_view payer, std::string_view receiver,
                                    std::string_view feeText, std::string_view signature,
                                    int64_t createdMicro) {
  return nonces::walletFeeTxHash(payer, receiver, feeText, signature,
                                 frame::unixDateTimeUTC(createdMicro / 1'000'000));
}

namespace {

// All three ids must be well formed even when one leg has no amount, so a row with a zero relay
// fee still has to name a relay wallet.
bool validIDs(const readSettlementMaterializerRow& row) {
  return wallets::isWalletID(row.WalletID) && wallets::isWalletID(row.ServerWalletID) &&
         wallets::isWalletID(row.RelayWalletID);
}

// The decimal text, not the unit count, goes into the message candidates and the tx hashes. Its
// exact spelling therefore matters, and every fee in the proof goes through this one helper.
std::string feeText(int64_t units) {
  return frame::formatUnitsToDecimal9(std::to_string(units));
}

// The delegate's rule must be the payer's, for that very key (whatever its status).
bool delegateRuleMatches(frame::App& app, const platform::Context& ctx,
                         const readSettlementMaterializerRow& row) {
  if (row.DSRRuleID <= 0) return false;
  // The pool is used without a null check because validateReadNonceFastSettlementProof has already
  // refused a null one. A failed acquire or query counts as no match, so a database fault can't
  // make a delegate pass.
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return false;
  auto rows = conn->query(ctx,
                          "SELECT 1 FROM delegated_spend_rules WHERE id = $1 AND wallet_id = $2"
                          " AND delegate_pubkey = $3",
                          {row.DSRRuleID, row.WalletID, row.DelegatePubkey});
  return rows && !rows->empty();
}

}  // namespace

// Proves a settlement from the payer's signatures. It picks the signing key, rebuilds the messages
// the payer may have signed, checks the stored hashes locally and then verifies the signatures in
// one batch. False also covers a failed lookup or a failed verification call, so it means "not
// proven now" rather than "forged".
bool validateReadNonceFastSettlementProof(frame::App& app, const platform::Context& ctx,
                                          const readSettlementMaterializerRow& row) {
  if (!app.hotPool() || !validIDs(row) || row.CreatedMicro < 1) return false;
  auto records = wallets::fetchWalletSigningRecords(app, ctx, {row.WalletID});
  if (!records) return false;
  std::optional<traffic::Bytes> key;
  // A named delegate key must decode and belong to a rule of this payer. If it fails, the result
  // is false: there is no fallback to the wallet's own key, which is consulted just when no
  // delegate is named.
  if (!row.DelegatePubkey.empty()) {
    key = traffic::decodeMLDSATransport(row.DelegatePubkey);
    if (key && !delegateRuleMatches(app, ctx, row)) key.reset();
  } else if (auto it = records->find(row.WalletID); it != records->end() && it->second.usable()) {
    key = it->second.decodedKey();
  }
  if (!key) return false;

  nonces::walletNonceReadBasicInput in;
  in.NonceType = !frame::trimSpace(row.Scope).empty()          ? row.Scope
                 : !frame::trimSpace(row.DSROperation).empty() ? row.DSROperation
                                                               : "read";
  in.WalletID = row.WalletID;
  in.ServerWalletID = row.ServerWalletID;
  in.RelayWalletID = row.RelayWalletID;
  in.NonceID = row.NonceID;
  in.Sign = row.Sign;
  in.SignRelay = row.SignRelay;
  in.Memo = row.Memo;
  in.DelegatePubkey = row.DelegatePubkey;
  in.TotalBytes = row.TotalBytes;
  in.MicrotimestampUTC = row.CreatedMicro;
  // A missing or zero block count is taken as one block when the message is rebuilt.
  in.BlocksCount = row.BlocksCount < 1 ? 1 : row.BlocksCount;
  // RecordsCount stays unset for -1, so "unknown" and "zero records" lead to different inputs.
  if (row.RecordsCount >= 0) in.RecordsCount = row.RecordsCount;
  in.ServerFeeDecimal = feeText(row.ServerAmount);
  in.RelayFeeDecimal = feeText(row.RelayAmount);
  // A signature may cover a message without the memo or the records count, so variants lacking
  // them are tried too. A memo with a count of 3 gives four candidates: as stored, no memo, no
  // count, neither. With no memo and a count of -1 there is just one.
  std::vector<nonces::walletNonceReadBasicInput> candidates{in};
  if (!in.Memo.empty()) {
    candidates.push_back(in);
    candidates.back().Memo.clear();
  }
  if (in.RecordsCount) {
    candidates.push_back(in);
    candidates.back().RecordsCount.reset();
  }
  if (!in.Memo.empty() && in.RecordsCount) {
    candidates.push_back(in);
    candidates.back().Memo.clear();
    candidates.back().RecordsCount.reset();
  }

  struct legSpec {
    int64_t amount;
    const std::string& sign;
    const Bytes& signHash;
    const Bytes& txHash;
    const std::string& receiver;
    std::string fee;
  };
  const legSpec legs[2] = {
      {row.ServerAmount, row.Sign, row.SignHash, row.ServerTxHash, row.ServerWalletID, in.ServerFeeDecimal},
      {row.RelayAmount, row.SignRelay, row.SignRelayHash, row.RelayTxHash, row.RelayWalletID,
       in.RelayFeeDecimal}};
  // The hashes the legs must carry, as the issue made them.
  const std::string createdAt = frame::unixDateTimeUTC(row.CreatedMicro / 1'000'000);
  // Computed even when the server amount is zero, because the relay leg's hash is chained from it.
  // A change to the server fee, receiver or signature therefore changes the expected relay hash as
  // well.
  const Bytes serverHash =
      nonces::walletFeeTxHash(row.WalletID, row.ServerWalletID, in.ServerFeeDecimal, row.Sign, createdAt);
  const Bytes expectedHashes[2] = {
      serverHash, nonces::walletFeeRelayTxHash(serverHash, row.WalletID, row.RelayWalletID,
                                               in.RelayFeeDecimal, row.SignRelay, createdAt)};
  std::vector<traffic::mldsaVerifyItem> items;
  // Runs parallel to items: owner[k] is the leg (0 server, 1 relay) that item k was built for.
  // Both vectors must be pushed together, or a result would be credited to the wrong leg.
  std::vector<int> owner;
  for (int side = 0; side < 2; ++side) {
    const legSpec& l = legs[side];
    if (l.amount <= 0) continue;
    // The stored signature hash is the SHA-3 digest of the signature's transport text, not of its
    // decoded bytes. This check and the tx hash comparison come before the batch, so a mismatch
    // ends the work without a verification call.
    const auto digest = frame::sha3Bytes(l.sign);
    if (l.signHash.empty() || !std::equal(l.signHash.begin(), l.signHash.end(), digest.begin(), digest.end()))
      return false;
    if (expectedHashes[side] != l.txHash) return false;
    auto sig = traffic::decodeMLDSATransport(l.sign);
    if (!sig) return false;
    for (const auto& c : candidates)
      for (const auto& d : nonces::walletNonceCandidateMessageHashes(l.receiver, l.fee, c)) {
        items.push_back({traffic::Bytes(d.begin(), d.end()), *sig, *key});
        owner.push_back(side);
      }
  }
  // Reached with no items when neither leg has a positive amount. Without this return both legs
  // would start as proven below and an empty settlement would pass.
  if (items.empty()) return false;
  auto verified = traffic::verifyMLDSA65Batch(app, ctx, items);
  // Results are matched to items by index, so an answer of another length can't be used.
  if (!verified || verified->size() != items.size()) return false;
  // A leg without an amount needs no proof and starts as proven. For server 5 and relay 0 this is
  // {false, true}, and one verified candidate of the server leg is enough to finish.
  bool proven[2] = {legs[0].amount <= 0, legs[1].amount <= 0};
  for (size_t k = 0; k < items.size(); ++k)
    if ((*verified)[k]) proven[owner[k]] = true;
  return proven[0] && proven[1];
}

// Checks form alone for rows from before signatures were kept; nothing here shows that the payer
// agreed. readNonceFastSettlementProven therefore also requires
// legacyReadNonceFastSettlementVouched before it accepts such a row.
bool validateLegacyReadNonceFastSettlementProof(const readSettlementMaterializerRow& row) {
  if (!validIDs(row)) return false;
  if (row.CreatedMicro <= 0 || row.CreatedMicro > kReadSettlementSignlessCutoffMicro) return false;
  std::string scope = !frame::trimSpace(row.Scope).empty()          ? row.Scope
                      : !frame::trimSpace(row.DSROperation).empty() ? row.DSROperation
                                                                    : "read";
  // The chosen scope must match exactly. A row with a blank scope whose operation is "write" is
  // refused, although the column list maps each non-read scope to "write" in the operation column.
  if (scope != "read" && scope != "append") return false;
  if (row.ServerAmount < 1 && row.RelayAmount < 1) return false;
  // A positive leg must have no signature text, a 32-byte signature hash and a 16-byte tx hash. A
  // leg below 1 isn't looked at, and the check above ensures that at least one is.
  auto leg = [&](int64_t amount, const std::string& sign, const Bytes& signHash, const Bytes& txHash) {
    if (amount < 1) return true;
    return sign.empty() && signHash.size() == 32 && txHash.size() == 16;
  };
  return leg(row.ServerAmount, row.Sign, row.SignHash, row.ServerTxHash) &&
         leg(row.RelayAmount, row.SignRelay, row.SignRelayHash, row.RelayTxHash);
}

namespace {

// A failed query counts as "not found", so the checks built on this lean towards refusing a row.
bool rowsFound(const platform::Result<db::Rows>& rows) {
  return rows && !rows->empty();
}

bool ownSettlementMatches(const platform::Context& ctx, db::Conn& conn,
                          const readSettlementMaterializerRow& row) {
  // The parties, amounts, time and all four hashes must agree, so a settlement that differs in one
  // of them isn't vouched for by this relay's row. NULL hashes are compared as empty bytes, which
  // lets a leg without a hash match.
  return rowsFound(conn.query(
      ctx,
      "SELECT 1 FROM relay_read_settlements WHERE nonce_id = $1 AND wallet_id = $2 AND server_wallet_id = $3"
      " AND relay_wallet_id = $4 AND server_amount_units = $5 AND relay_amount_units = $6"
      " AND created_micro = $7 AND COALESCE(server_tx_hash, ''::bytea) = decode($8, 'hex')"
      " AND COALESCE(relay_tx_hash, ''::bytea) = decode($9, 'hex')"
      " AND COALESCE(sign_hash, ''::bytea) = decode($10, 'hex')"
      " AND COALESCE(sign_relay_hash, ''::bytea) = decode($11, 'hex')",
      {row.NonceID, row.WalletID, row.ServerWalletID, row.RelayWalletID, row.ServerAmount, row.RelayAmount,
       row.CreatedMicro, hexOf(row.ServerTxHash), hexOf(row.RelayTxHash), hexOf(row.SignHash),
       hexOf(row.SignRelayHash)}));
}

// Every positive leg is a fee transaction here already: nothing would move.
bool feeLegsHeld(const platform::Context& ctx, db::Conn& conn, const readSettlementMaterializerRow& row) {
  struct leg {
    int64_t amount;
    const Bytes& txHash;
    const std::string& receiver;
  };
  for (const leg& l : {leg{row.ServerAmount, row.ServerTxHash, row.ServerWalletID},
                       leg{row.RelayAmount, row.RelayTxHash, row.RelayWalletID}}) {
    // With no positive leg the loop ends in true. readNonceFastSettlementProven gets here only
    // after the legacy check has demanded at least one positive leg.
    if (l.amount <= 0) continue;
    if (!rowsFound(conn.query(ctx,
                              "SELECT 1 FROM ttx WHERE tx_hash = decode($1, 'hex') AND sender = $2"
                              " AND receiver = $3 AND amount = $4::bigint",
                              {hexOf(l.txHash), row.WalletID, l.receiver, l.amount})))
      return false;
  }
  return true;
}

}  // namespace

// Tries this relay's own records in turn: its settlement row for the nonce, then fee transactions
// that already cover the legs, then the signatures stored with the nonce. The first two settle the
// matter without a signature check; the last needs the full proof.
bool legacyReadNonceFastSettlementVouched(frame::App& app, const platform::Context& ctx,
                                          const readSettlementMaterializerRow& row) {
  auto* pool = app.hotPool();
  if (!pool) return false;
  // A copy, because the signatures found in wallet_nonce are filled in for the check alone. The
  // caller's row stays without them.
  readSettlementMaterializerRow signedRow = row;
  {
    // The inner block ends this connection's scope before the proof check below, which may acquire
    // another one from the same pool.
    auto conn = pool->acquire(ctx);
    if (!conn) return false;
    if (frame::explorerTableExists(app, ctx, "relay_read_settlements") &&
        ownSettlementMatches(ctx, *conn, row))
      return true;
    if (frame::explorerTableExists(app, ctx, "ttx") && feeLegsHeld(ctx, *conn, row)) return true;
    if (!frame::explorerTableExists(app, ctx, "wallet_nonce")) return false;
    auto nonce = conn->query(ctx,
                             "SELECT pre_sign, COALESCE(pre_sign_relay, '') FROM wallet_nonce"
                             " WHERE nonce_id = $1 AND wallet_id = $2",
                             {row.NonceID, row.WalletID});
    if (!rowsFound(nonce)) return false;
    signedRow.Sign = std::string(frame::trimSpace((*nonce)[0].text(0)));
    signedRow.SignRelay = std::string(frame::trimSpace((*nonce)[0].text(1)));
  }
  // The signatures this relay took with the nonce, checked as the current form
  // checks them (their hashes and the legs' tx hashes included).
  return validateReadNonceFastSettlementProof(app, ctx, signedRow);
}

bool readNonceFastSettlementProven(frame::App& app, const platform::Context& ctx,
                                   const readSettlementMaterializerRow& row) {
  if (validateReadNonceFastSettlementProof(app, ctx, row)) return true;
  // A row newer than the cutoff can't take this path, since the form check refuses it. For such a
  // row the payer's signatures are the sole way to pass.
  return validateLegacyReadNonceFastSettlementProof(row) &&
         legacyReadNonceFastSettlementVouched(app, ctx, row);
}

namespace {

std::string payloadText(const Json& payload, std::string_view key) {
  // Trimming makes a value of nothing but spaces count as empty, so the presence checks and the
  // row reader agree on what is missing.
  return std::string(frame::trimSpace(frame::relayString(member(payload, key))));
}

bool positive(const Json& payload, std::string_view key) {
  return frame::relayInt(member(payload, key)) > 0;
}

}  // namespace

// Looks at presence only. Hex decoding, wallet id form and a positive created_micro are left to
// readNonceFastSettlementRowFromPayload, so a payload that passes here can still give no row.
bool readNonceFastSettlementEventCanProject(const Json& payload) {
  if (payloadText(payload, "event_type") != kReadNonceFastEvent) return true;
  for (auto key : {"nonce_id", "wallet_id", "server_wallet_id", "relay_wallet_id", "created_micro"})
    if (payloadText(payload, key).empty()) return false;
  // Hashes are required per positive leg: server 7 with relay 0 needs server_tx_hash and
  // sign_hash, while the relay hashes may be empty.
  const bool server = positive(payload, "server_amount_units");
  const bool relay = positive(payload, "relay_amount_units");
  if (!server && !relay) return false;
  if (server && (payloadText(payload, "server_tx_hash").empty() || payloadText(payload, "sign_hash").empty()))
    return false;
  if (relay &&
      (payloadText(payload, "relay_tx_hash").empty() || payloadText(payload, "sign_relay_hash").empty()))
    return false;
  return true;
}

// Rebuilds the row a peer described, or gives nullopt when it can't be used. This is parsing only;
// whether the payer signed it is for readNonceFastSettlementProven to decide.
std::optional<readSettlementMaterializerRow> readNonceFastSettlementRowFromPayload(const Json& payload) {
  readSettlementMaterializerRow row;
  row.ID = frame::relayInt(member(payload, "settlement_id"));
  row.NonceID = payloadText(payload, "nonce_id");
  row.WalletID = payloadText(payload, "wallet_id");
  row.ServerWalletID = payloadText(payload, "server_wallet_id");
  row.RelayWalletID = payloadText(payload, "relay_wallet_id");
  row.Scope = payloadText(payload, "scope");
  row.ServerAmount = frame::relayInt(member(payload, "server_amount_units"));
  row.RelayAmount = frame::relayInt(member(payload, "relay_amount_units"));
  row.BalanceAfter = frame::normalizeIntegerString(payloadText(payload, "balance_after_units"));
  row.CreatedMicro = frame::relayInt(member(payload, "created_micro"));
  row.DSRRuleID = frame::relayInt(member(payload, "dsr_rule_id"));
  row.DelegatePubkey = payloadText(payload, "delegate_pubkey");
  row.DSROperation = payloadText(payload, "dsr_operation");
  row.Memo = payloadText(payload, "memo");
  row.Sign = payloadText(payload, "sign");
  row.SignRelay = payloadText(payload, "sign_relay");
  row.BlocksCount = frame::relayInt(member(payload, "blocks_count"));
  row.TotalBytes = frame::relayInt(member(payload, "total_bytes"));
  row.RecordsCount =
      payload.contains("records_count") ? frame::relayInt(member(payload, "records_count")) : -1;
  struct hexField {
    const char* key;
    Bytes* out;
    bool required;
  };
  // The required flags are computed from the amounts, so both amounts must be read before this
  // table is built. The pointers write straight into row.
  const hexField fields[] = {{"server_tx_hash", &row.ServerTxHash, row.ServerAmount > 0},
                             {"relay_tx_hash", &row.RelayTxHash, row.RelayAmount > 0},
                             {"sign_hash", &row.SignHash, row.ServerAmount > 0},
                             {"sign_relay_hash", &row.SignRelayHash, row.RelayAmount > 0}};
  for (const auto& f : fields) {
    const std::string text = payloadText(payload, f.key);
    if (text.empty()) {
      if (f.required) return std::nullopt;
      continue;
    }
    // Text that is present but not hex rejects the whole payload, even for a leg without an
    // amount. Only an empty optional field is skipped.
    auto bytes = platform::crypto::hexDecode(text);
    if (!bytes) return std::nullopt;
    *f.out = std::move(*bytes);
  }
  if (!validIDs(row) || row.NonceID.empty() || row.CreatedMicro <= 0) return std::nullopt;
  return row;
}

namespace {

// Returns true when this call created the row and false when a conflicting one was there. The
// caller moves units only on true, which is what keeps a repeated event from charging the payer
// twice. The signature column receives the bytes passed in, which here are the signature's hash.
platform::Result<bool> insertWalletFeeTxIfMissing(const platform::Context& ctx, db::Tx& tx,
                                                  const Bytes& txHash, std::string_view sender,
                                                  std::string_view receiver, int64_t amount,
                                                  const Bytes& signature, int64_t createdMicro) {
  auto rows = tx.query(
      ctx,
      "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
      " VALUES (decode($1, 'hex'), $2, $3, $4::bigint, decode($5, 'hex'), $6::bigint, NULL)"
      " ON CONFLICT DO NOTHING RETURNING 1",
      {hexOf(txHash), std::string(sender), std::string(receiver), amount, hexOf(signature), createdMicro});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("read settlement ttx"));
  return !rows->empty();
}

// The legs (server, relay) of this node's own settlement of the nonce: the fast
// function moved their units when it wrote that row, before any fee row existed.
platform::Result<std::pair<bool, bool>> legsPaidHereTx(const platform::Context& ctx, db::Tx& tx,
                                                       const readSettlementMaterializerRow& row) {
  auto table = frame::tableExistsTx(ctx, tx, "relay_read_settlements");
  if (!table) return std::unexpected(std::move(table.error()));
  // Without the table this node has settled nothing itself, so neither leg counts as paid here.
  if (!*table) return std::pair{false, false};
  // The legs are judged separately by amount, receiver and tx hash, so one can be paid here while
  // the other isn't. bool_or over no rows is NULL, and COALESCE turns that into false.
  auto rows = tx.query(
      ctx,
      "SELECT COALESCE(bool_or(server_amount_units = $3 AND server_wallet_id = $4"
      " AND server_tx_hash = decode($5, 'hex')), false),"
      " COALESCE(bool_or(relay_amount_units = $6 AND relay_wallet_id = $7"
      " AND relay_tx_hash = decode($8, 'hex')), false)"
      " FROM relay_read_settlements WHERE nonce_id = $1 AND wallet_id = $2",
      {row.NonceID, row.WalletID, row.ServerAmount, row.ServerWalletID, hexOf(row.ServerTxHash), row.RelayAmount,
       row.RelayWalletID, hexOf(row.RelayTxHash)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("read settlement own legs"));
  if (rows->empty()) return std::pair{false, false};
  return std::pair{(*rows)[0].get<bool>(0).value_or(false), (*rows)[0].get<bool>(1).value_or(false)};
}

// Rows of a settlement the payer paid here never leave its history below zero.
platform::Status requirePayerHistoryCovered(const platform::Context& ctx, db::Tx& tx, const std::string& payer) {
  // This must run after the fee rows are inserted, so that the sum already includes them. A result
  // of exactly zero is accepted.
  auto history = ledger::walletHistoricalUnits(ctx, tx, payer);
  if (!history) return std::unexpected(std::move(history.error()).wrap("read settlement payer history"));
  if (*history < 0)
    return platform::fail(platform::ErrorCode::Conflict, "read settlement payer balance insufficient: " + payer);
  return {};
}

using deltaMap = std::map<std::string, BigInt>;

// Amounts for one wallet add up, so a wallet in two roles gets one net change. With fees 5 and 3,
// a shared server and relay wallet gets +8, and a payer who is also the server ends at -5 + 5 - 3
// = -3.
void addReadNonceFastProjectionDelta(deltaMap& deltas, const std::string& wallet, const BigInt& amount) {
  if (!wallets::isWalletID(wallet) || amount == 0) return;
  deltas[wallet] += amount;
}

platform::Status applyReadNonceFastProjectionDeltas(const platform::Context& ctx, db::Tx& tx,
                                                    const deltaMap& deltas) {
  std::vector<std::string> ids;
  // The map is sorted by wallet id, so transactions running this loop update shared wallets in the
  // same order, which lowers the risk of deadlock.
  for (const auto& [wallet, sum] : deltas) {
    // Listed before the zero check, so a wallet whose changes cancel out still has its cache row
    // refreshed below.
    ids.push_back(wallet);
    if (sum == 0) continue;
    if (sum < 0) {
      // A settlement never takes a payer below zero here, whatever its origin did.
      auto held = ledger::walletProjectionUnitsForUpdate(ctx, tx, wallet);
      if (!held) return std::unexpected(std::move(held.error()).wrap("read settlement payer balance"));
      BigInt after;
      if (*held) {
        // A balance of 10 with a change of -8 leaves 2 and goes on; a balance of 5 would leave -3
        // and ends in Conflict below.
        after = **held + sum;
      } else {
        // Without a projection row the history is the balance, and it holds
        // the fee rows inserted above.
        auto history = ledger::walletHistoricalUnits(ctx, tx, wallet);
        if (!history)
          return std::unexpected(std::move(history.error()).wrap("read settlement payer balance"));
        // The change isn't added here: the history already contains the new fee rows, and adding
        // it would subtract the fee twice.
        after = *history;
      }
      if (after < 0)
        return platform::fail(platform::ErrorCode::Conflict,
                              "read settlement payer balance insufficient: " + wallet);
    }
    // A wallet without a projection row matches nothing, which is no error. It gets no cache row
    // either, since the cache is filled from the projection.
    auto done =
        tx.exec(ctx,
                "UPDATE wallet_ledger_projection SET balance = balance + $2::numeric, updated_at = now()"
                " WHERE wallet_id = $1",
                {wallet, sum.str()});
    if (!done) return std::unexpected(std::move(done.error()).wrap("read settlement projection"));
  }
  if (ids.empty()) return {};
  // Runs after all updates so that it copies the final balances. The projection counts units and
  // the cache holds decimals with nine places: 2000000000 units become 2.000000000.
  auto cache =
      tx.exec(ctx,
              "INSERT INTO wallet_balance_cache (wallet_id, balance, updated_at)"
              " SELECT wallet_id, (balance / 1000000000)::numeric(20, 9), now()"
              " FROM wallet_ledger_projection WHERE wallet_id = ANY($1::text[])"
              " ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance, updated_at = now()",
              {db::textArray(ids)});
  if (!cache) return std::unexpected(std::move(cache.error()).wrap("read settlement balance cache"));
  // The total is taken over the whole cache, so it must follow the upsert above. An empty cache or
  // a total that can't be parsed leaves the circulation figure as it was, and the settlement still
  // succeeds.
  auto supply = tx.query(ctx,
                         "SELECT COALESCE(sum(balance) FILTER (WHERE balance > 0), 0)::text, count(*)"
                         " FROM wallet_balance_cache");
  if (!supply) return std::unexpected(std::move(supply.error()).wrap("read settlement supply"));
  if (supply->empty() || (*supply)[0].get<int64_t>(1).value_or(0) == 0) return {};
  auto units = frame::parseQORAmountUnits((*supply)[0].text(0));
  if (!units) return {};
  if (auto st = wallets::updateTotalCirculationCache(ctx, tx, *units); !st) return st;
  return wallets::updateWalletBalanceCacheStateTx(ctx, tx);
}

}  // namespace

// Writes a settlement into the ledger within the caller's transaction: fee rows first, then
// transfers, delegate usage and finally balances. It doesn't check the proof, so the caller must
// have done that. An error can come after rows were written, so the transaction must then be
// rolled back, not committed.
platform::Status projectReadNonceFastSettlementTx(const platform::Context& ctx, db::Tx& tx,
                                                  const readSettlementMaterializerRow& row,
                                                  bool transfersTable) {
  auto paidHere = legsPaidHereTx(ctx, tx, row);
  if (!paidHere) return std::unexpected(std::move(paidHere.error()));
  deltaMap deltas;
  bool ownRows = false;
  struct leg {
    int64_t amount;
    const Bytes& txHash;
    const std::string& receiver;
    const Bytes& signHash;
    bool paidHere;
  };
  for (const leg& l :
       {leg{row.ServerAmount, row.ServerTxHash, row.ServerWalletID, row.SignHash, paidHere->first},
        leg{row.RelayAmount, row.RelayTxHash, row.RelayWalletID, row.SignRelayHash, paidHere->second}}) {
    if (l.amount <= 0 || l.txHash.empty()) continue;
    auto inserted = insertWalletFeeTxIfMissing(ctx, tx, l.txHash, row.WalletID, l.receiver, l.amount,
                                               l.signHash, row.CreatedMicro);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The fee row existed already, so its units are taken as moved and the balances are left
    // alone.
    if (!*inserted) continue;
    // A leg of this node's own settlement only gets its row: its units moved with the settlement.
    if (l.paidHere) {
      ownRows = true;
      continue;
    }
    // The payer loses what the receivers gain. With server 5 and relay 3, both new, the changes
    // are payer -8, server +5 and relay +3, which sum to zero.
    addReadNonceFastProjectionDelta(deltas, row.WalletID, -BigInt(l.amount));
    addReadNonceFastProjectionDelta(deltas, l.receiver, BigInt(l.amount));
  }
  // Checked once after both legs, so the payer's history holds all the fee rows added by this
  // call. Legs not paid here get their balance check when the deltas are applied.
  if (ownRows)
    if (auto st = requirePayerHistoryCovered(ctx, tx, row.WalletID); !st) return st;
  if (transfersTable)
    if (auto st = materializeReadSettlementTransfers(ctx, tx, row); !st) return st;
  // Usage under the delegate's rule is reported for the server amount alone; the relay fee isn't
  // passed on. This also runs when the fee rows already existed, because it doesn't depend on the
  // insert results.
  if (row.DSRRuleID > 0 && !row.DelegatePubkey.empty() && row.ServerAmount > 0 && !row.ServerTxHash.empty()) {
    const std::string op = row.DSROperation.empty() ? "read" : row.DSROperation;
    auto usage = wallets::projectWalletDSRUsage(ctx, tx,
                                                Json::obj({{"dsr_id", row.DSRRuleID},
                                                           {"wallet_id", row.WalletID},
                                                           {"delegate_pubkey", row.DelegatePubkey},
                                                           {"operation_type", op},
                                                           {"amount", row.ServerAmount},
                                                           {"billing_nonce_id", row.NonceID},
                                                           {"tx_hash_hex", hexOf(row.ServerTxHash)},
                                                           {"created_at", row.CreatedMicro}}));
    if (!usage) return std::unexpected(std::move(usage.error()));
    // A conflict comes back as a status, not as an error, so it has to be turned into a failure
    // here or the transaction would go on to commit.
    if (usage->Status == "conflict")
      return platform::fail(platform::ErrorCode::Conflict,
                            "read settlement usage conflict: " + usage->Reason);
  }
  // Empty when each leg was skipped, already recorded or paid here. The projection and the balance
  // caches are then not touched.
  if (!deltas.empty()) return applyReadNonceFastProjectionDeltas(ctx, tx, deltas);
  return {};
}

}  // namespace meshd::settlement
