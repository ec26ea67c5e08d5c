/*
 * Charges the storage billing of a block validate, made of a server leg and a relay leg, as part
 * of the transaction that consumes the nonce. chargeBlockValidateBillingTx checks the amounts,
 * derives a once-only key for each leg and picks a path: chargeDirect writes fee rows in that
 * transaction, chargeCertified has the ledger engine move the money. Both paths lock the keys and
 * look for an earlier charge before they charge, and both keep the server leg at index 0 and the
 * relay leg at index 1. Refusals meant for the user travel in UserError, while an error Result
 * fails the attempt.
 */
#include "meshd/blocks/validate_billing.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "meshd/blocks/block_errors.h"
#include "meshd/chain/finality.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/nonces/issue/certified_billing.h"
#include "meshd/nonces/issue/fee_leg_once.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/nonces/issue/signing.h"
#include "platform/db/advisory.h"
#include "platform/db/param.h"

namespace meshd::blocks {

namespace {

namespace db = platform::db;
using frame::BigInt;

std::string badRequest(std::string_view message) {
  return apiErrorString("BAD_REQUEST", message);
}

// Units of an amount text that fit a signed 64-bit integer.
std::optional<BigInt> legUnits(std::string_view amount) {
  auto units = frame::parseQORAmountUnits(amount);
  // The fee rows take 64-bit units, so a leg above 9223372036854775807 is refused, as are negative
  // and unparsable texts. Zero passes, because one of the two legs may cost nothing. The sum of
  // two legs can exceed 64 bits and is therefore kept as a BigInt.
  if (!units || *units < 0 || *units > BigInt(INT64_MAX)) return std::nullopt;
  return *units;
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the once-only keys' locks in one order, so that two charges sharing a
// leg serialize and never wait on each other crosswise.
platform::Status lockChargeKeys(const platform::Context& ctx, db::Tx& tx, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  // unique drops equal neighbours and so depends on the sort. Charges given {b, a} and {a, b} both
  // lock a first; without a common order each could hold the key the other waits for.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& k : keys) {
    // The lock belongs to the transaction: it is held until commit or rollback and needs no unlock
    // call.
    if (auto st = db::advisory_xact_lock(ctx, tx, "block-validate-billing:" + k); !st) return st;
  }
  return {};
}

// Whether any leg paid before, as a purchase or as a billing. A certified
// movement of this very billing whose consume attempt failed afterwards is
// not: the engine replays it with its certificate.
platform::Result<bool> anyCharged(const platform::Context& ctx, db::Tx& tx, const blockValidateBilling& b,
                                  const std::vector<std::string>& keys) {
  auto records = nonces::lookupFeeLegOnceTx(ctx, tx, keys);
  if (!records) return std::unexpected(std::move(records.error()));
  for (const auto& r : *records) {
    // A record is passed over only when it came from the ledger, is a block billing and carries
    // this billing nonce id. The same leg found under another id, or as a purchase, counts as
    // charged, and one such record stops both legs.
    if (!(r.Ledger && r.Use == nonces::kFeeLegUseBlockBilling && r.ReferenceID == b.BillingNonceID)) return true;
  }
  return false;
}

// The billing's once-only records and its billing nonce id's row; the rows
// inserted (0: another charge had them).
platform::Result<int64_t> recordCharged(const platform::Context& ctx, db::Tx& tx,
                                        const blockValidateBilling& b, const std::vector<std::string>& keys,
                                        const std::vector<std::string>& txHashes) {
  // Index 0 of keys and txHashes belongs to the server leg, index 1 to the relay leg. Both keys
  // are recorded even when one leg is zero, so callers must pass two hashes; the certified path
  // passes an empty one for a leg it did not move.
  auto once = nonces::recordFeeLegOnceTx(ctx, tx, b.Order.WalletID, nonces::kFeeLegUseBlockBilling,
                                         b.BillingNonceID,
                                         {{keys[0], "server", txHashes[0]}, {keys[1], "relay", txHashes[1]}});
  if (!once) return std::unexpected(std::move(once.error()));
  // unnest turns the key array into one row per key, and a row left by an earlier charge keeps its
  // billing id and time. The count of this insert is not used: the caller judges the race by the
  // count of the once-only records.
  auto n = tx.exec(
      ctx,
      "INSERT INTO validate_billing_idempotency (charge_key, billing_nonce_id, billed_at)"
      " SELECT k, $2, CURRENT_TIMESTAMP FROM unnest($1::text[]) AS k ON CONFLICT (charge_key) DO NOTHING",
      {db::array_literal(keys), b.BillingNonceID});
  if (!n) return std::unexpected(std::move(n.error()).wrap("billing idempotency insert"));
  return *once;
}

// Only the stored billing this validate consumes is marked; an inline
// billing has no row of its own, whatever id it names.
platform::Status markBilled(const platform::Context& ctx, db::Tx& tx, const blockValidateBilling& b) {
  if (!b.FromStored) return {};
  // COALESCE keeps the first billing time when a duplicate marks the row again. The block id must
  // match along with the nonce id, and an update that finds no row is not an error.
  auto n = tx.exec(ctx,
                   "UPDATE block_nonce_billing SET billed_at = COALESCE(billed_at, CURRENT_TIMESTAMP)"
                   " WHERE nonce_id = $1 AND block_id = $2",
                   {b.BillingNonceID, b.BlockID});
  if (!n) return std::unexpected(std::move(n.error()).wrap("block nonce billing mark"));
  return {};
}

std::string hexOf(const traffic::Bytes& b) {
  return platform::crypto::hexEncode(platform::crypto::ByteView(b));
}

// Both forms set duplicate_noop; the certified one also states its finality. chargedBefore picks
// the form by the charging path in use, and an AlreadyMarked billing gets the settled form.
Json duplicateMeta(bool certified) {
  if (certified) {
    return Json::obj(
        {{"billing_status", "already_certified"}, {"finality", "certified"}, {"duplicate_noop", true}});
  }
  return Json::obj({{"billing_status", "already_settled"}, {"duplicate_noop", true}});
}

// Locks the billing's legs; when one of them was charged before, marks the
// stored billing and gives the duplicate's answer.
platform::Result<std::optional<billingCharge>> chargedBefore(const platform::Context& ctx, db::Tx& tx,
                                                             const blockValidateBilling& b,
                                                             const std::vector<std::string>& keys,
                                                             bool certified) {
  // The locks come before the look-up, otherwise two charges could both find the leg unpaid and
  // both go on. They stay held after the return, so an empty optional, meaning free to charge,
  // still holds while the caller writes its own records.
  if (auto st = lockChargeKeys(ctx, tx, keys); !st) return std::unexpected(std::move(st.error()));
  auto charged = anyCharged(ctx, tx, b, keys);
  if (!charged) return std::unexpected(std::move(charged.error()));
  if (!*charged) return std::optional<billingCharge>();
  if (auto st = markBilled(ctx, tx, b); !st) return std::unexpected(std::move(st.error()));
  return std::optional<billingCharge>(billingCharge{duplicateMeta(certified), ""});
}

int64_t createdMicro(const blockCommitBilling& o) {
  // The signed time is kept when it is 1 or more; zero or a negative value falls back to the
  // clock. A charge takes this once and gives both legs the same time.
  return o.MicrotimestampUTC >= 1 ? o.MicrotimestampUTC : nowMicros();
}

platform::Result<billingCharge> chargeDirect(const platform::Context& ctx, db::Tx& tx,
                                             const blockValidateBilling& b, const BigInt& server,
                                             const BigInt& relay, const std::vector<std::string>& keys) {
  const auto& o = b.Order;
  // Keys first, wallet second. chargedBefore asks for the same key locks again below and gets them
  // at once, because this transaction already holds them; taking them here keeps the wallet lock
  // last in the order.
  if (auto st = lockChargeKeys(ctx, tx, keys); !st) return std::unexpected(std::move(st.error()));
  // The payer's lock before the look-up: a nonce purchase of the same legs
  // that held it has committed by then.
  if (auto st = db::advisory_xact_lock(ctx, tx, "wallet_" + o.WalletID); !st)
    return std::unexpected(std::move(st.error()));
  auto earlier = chargedBefore(ctx, tx, b, keys, false);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) return std::move(**earlier);
  // Read under the wallet lock, so another charge that takes the same lock cannot spend the
  // balance between this read and the rows below. The legs are covered together: a balance of 1000
  // pays 700 and 300, but 700 and 301 is refused before anything is written.
  auto balance = nonces::walletBalanceUnits(ctx, tx, o.WalletID, true);
  if (!balance) return std::unexpected(std::move(balance.error()));
  if (*balance < server + relay)
    return billingCharge{{}, apiErrorString("INSUFFICIENT_FUNDS", "Недостаточно средств")};
  const int64_t created = createdMicro(o);
  // The relay hash is built from this one, so it is computed first and also when the server leg is
  // zero.
  const auto serverHash =
      nonces::walletFeeTxHash(o.WalletID, o.ServerWalletID, o.ServerAmount, o.Sign, b.BillingNonceID);
  const auto relayHash = nonces::walletFeeRelayTxHash(serverHash, o.WalletID, o.RelayWalletID, o.RelayAmount,
                                                      o.SignRelay, b.BillingNonceID);
  // The once-only records go in before the fee rows, because their count tells whether this charge
  // owns both keys. Only a count of 2 goes on to write money rows.
  auto inserted = recordCharged(ctx, tx, b, keys, {hexOf(serverHash), hexOf(relayHash)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (*inserted != static_cast<int64_t>(keys.size())) {
    // Another charge took a leg meanwhile: this one must write nothing, so the
    // attempt is failed and retried, and then finds it charged.
    return std::unexpected(platform::Error(platform::ErrorCode::Conflict, "billing leg charged concurrently"));
  }
  auto serverWritten = nonces::insertWalletFeeTxRow(ctx, tx, serverHash, o.WalletID, o.ServerWalletID,
                                                    nonces::walletNonceUnits64(server),
                                                    blockValidateBillingSignatureBytes(o.Sign), created);
  if (!serverWritten) return std::unexpected(std::move(serverWritten.error()));
  bool relayWritten = false;
  // A zero relay leg gets no fee row; relayWritten then stays false and is passed on to
  // recordLegacyFeeLegsTx.
  if (relay > 0) {
    auto written = nonces::insertWalletFeeTxRow(ctx, tx, relayHash, o.WalletID, o.RelayWalletID,
                                                nonces::walletNonceUnits64(relay),
                                                blockValidateBillingSignatureBytes(o.SignRelay), created);
    if (!written) return std::unexpected(std::move(written.error()));
    relayWritten = *written;
  }
  // The fee rows' other rows (history index, projection and balance cache),
  // as a legacy nonce purchase writes them, so that the payer's balance shows
  // the charge at once.
  nonces::walletNonceReadBasicInput legs;
  legs.WalletID = o.WalletID;
  legs.ServerWalletID = o.ServerWalletID;
  legs.RelayWalletID = o.RelayWalletID;
  legs.ServerFeeUnits = server;
  legs.RelayFeeUnits = relay;
  legs.MicrotimestampUTC = created;
  if (auto st = nonces::recordLegacyFeeLegsTx(ctx, tx, legs, serverHash, relayHash,
                                              {*serverWritten, relayWritten});
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (auto st = markBilled(ctx, tx, b); !st) return std::unexpected(std::move(st.error()));
  return billingCharge{
      Json::obj({{"billing_status", "settled"}, {"finality", "legacy"}, {"money_path", "direct_ledger"}}),
      ""};
}

platform::Result<billingCharge> chargeCertified(frame::App& app, const platform::Context& ctx, db::Tx& tx,
                                                const blockValidateBilling& b, const BigInt& server,
                                                const BigInt& relay, const std::vector<std::string>& keys,
                                                std::optional<platform::Context>* grace,
                                                std::chrono::nanoseconds graceFor) {
  const auto& o = b.Order;
  // This path takes no wallet lock and reads no balance itself. A lack of funds comes back from
  // the engine as an error and is translated further down.
  auto earlier = chargedBefore(ctx, tx, b, keys, true);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) return std::move(**earlier);
  // Mostly references into b, keys and the two amounts, which outlive the local array; a leg must
  // not be kept beyond this call.
  struct leg {
    std::string_view name;
    const std::string& wallet;
    const BigInt& units;
    const std::string& amount;
    const std::string& sign;
    const std::string& key;
  };
  const leg legs[] = {{"server", o.ServerWalletID, server, o.ServerAmount, o.Sign, keys[0]},
                      {"relay", o.RelayWalletID, relay, o.RelayAmount, o.SignRelay, keys[1]}};
  std::vector<ledger::walletTransferRequest> requests;
  std::vector<ledger::WalletLedgerTransferMetadata> metas;
  const int64_t created = createdMicro(o);
  const auto serverHash =
      nonces::walletFeeTxHash(o.WalletID, o.ServerWalletID, o.ServerAmount, o.Sign, b.BillingNonceID);
  for (const auto& l : legs) {
    // A zero leg makes no request: 500 and 0 give a single transfer, to the server. The batch
    // still has at least one entry, because a zero sum is refused before this path is chosen.
    if (l.units <= 0) continue;
    ledger::walletTransferRequest r;
    r.FromWalletID = o.WalletID;
    r.ToWalletID = l.wallet;
    r.AmountUnits = l.units.str();
    r.AmountDecimal = l.amount;
    r.Reason = "storage_billing";
    // blockValidateBillingCharged finds the transfer by this type and by the id with its leg
    // suffix, and the suffix also sorts the results below, so these places must change together.
    // For the id n1 the legs are n1:server and n1:relay.
    r.ReferenceType = "storage_nonce_billing";
    r.ReferenceID = b.BillingNonceID + ":" + std::string(l.name);
    // The signed leg, not the id it came under, is what may be paid once.
    r.IdempotencyKey = l.key;
    r.Memo = o.Memo;
    r.Microtimestamp = created;
    requests.push_back(std::move(r));
    ledger::WalletLedgerTransferMetadata m;
    m.TxHash = l.name == "server" ? serverHash
                                  : nonces::walletFeeRelayTxHash(serverHash, o.WalletID, l.wallet, l.amount,
                                                                 l.sign, b.BillingNonceID);
    m.Signature = blockValidateBillingSignatureBytes(l.sign);
    m.CreatedAtMicro = created;
    m.Memo = o.Memo;
    m.MemoSet = true;
    // Pushed in step with requests, so that both vectors describe the same leg at the same index.
    metas.push_back(std::move(m));
  }
  // The engine is given app and ctx but not tx, so rolling tx back later does not take the
  // movement back. A retry relies on sending the same idempotency keys.
  auto applied = ledger::applyCertifiedWalletTransferBatchWithRetry(app, ctx, requests, metas);
  if (!applied) {
    // A failure with a user text becomes this item's refusal, with nothing charged. A failure
    // without one is passed up and fails the whole attempt.
    auto user = blockValidateCertifiedBillingUserError(applied.error());
    if (!user.empty()) return billingCharge{{}, user};
    return std::unexpected(std::move(applied.error()));
  }
  // The money moved: recording it is not cut short by the request's deadline.
  if (grace && !*grace) grace->emplace(platform::Context().with_timeout(graceFor));
  // Without a grace slot the rest runs under the request's own context. A slot that is already set
  // is reused together with its deadline.
  const platform::Context& rest = grace ? **grace : ctx;
  std::vector<std::string> hashes(2);
  // Results are matched by suffix and not by position, since a zero leg leaves just one of them.
  // The hash of the leg that was not moved stays empty.
  for (const auto& r : applied->Results) hashes[r.ReferenceID.ends_with(":relay") ? 1 : 0] = r.TxID;
  auto inserted = recordCharged(rest, tx, b, keys, hashes);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (auto st = markBilled(rest, tx, b); !st) return std::unexpected(std::move(st.error()));
  // chargeDirect fails when its keys are taken, but here the money has already moved, so zero
  // inserted rows only turn the answer into a duplicate.
  const bool duplicate = applied->Duplicate || *inserted == 0;
  return billingCharge{
      nonces::blockValidateCertifiedBillingMeta(applied->Results, applied->Certificate, duplicate), ""};
}

}  // namespace

bool blockValidateHasBillingSignal(const Json& item) {
  return blockCommitHasBillingSignal(item) || !looseText(item, "billing_nonce_id").empty();
}

// There are three outcomes: both fields empty when the item carries no billing, a Message when the
// billing is malformed, or a Billing. A caller must look at Message before it takes an absent
// Billing to mean that nothing is to be charged.
parsedValidateBilling parseBlockValidateBilling(const Json& item) {
  if (!blockValidateHasBillingSignal(item)) return {};
  auto order = parseBlockCommitBilling(item);
  if (!order.Message.empty()) return {std::nullopt, order.Message};
  std::string id = looseText(item, "billing_nonce_id");
  if (id.empty()) return {std::nullopt, "billing_nonce_id обязателен для inline billing validate"};
  if (id.size() > 128) return {std::nullopt, "billing_nonce_id должен быть не длиннее 128 символов"};
  // Signatures sent with the validate are charged now: as fresh as a purchase's.
  blockValidateBilling b;
  // An old signature sets a flag instead of giving an error, because a late resend of a charge
  // already made must still get past parsing to be recognised.
  b.Stale = !blockBillingWithinWindow(order.Billing.MicrotimestampUTC);
  b.BillingNonceID = std::move(id);
  b.Order = std::move(order.Billing);
  return {std::move(b), ""};
}

platform::Result<bool> blockValidateBillingCharged(frame::App& app, const platform::Context& ctx,
                                                   const blockValidateBilling& b) {
  auto* pool = app.hotPool();
  // Without a hot pool the answer is false, not an error.
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The query uses a connection of its own, so it sees committed transfers and not the open work
  // of a consume transaction. The key alone is not enough: the transfer must also stand under this
  // billing nonce id. One row suffices, since a zero leg has no transfer.
  auto rows =
      conn->query(ctx,
                  "SELECT count(*) FROM wallet_ledger_transfers WHERE idempotency_key = ANY($1::text[])"
                  " AND reference_type = 'storage_nonce_billing' AND reference_id IN ($2, $3)",
                  {db::array_literal(nonces::feeLegOnceLookupKeys(blockValidateChargeKeys(b))),
                   b.BillingNonceID + ":server", b.BillingNonceID + ":relay"});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("billing charged lookup"));
  return !rows->empty() && (*rows)[0].get<int64_t>(0).value_or(0) > 0;
}

std::string blockValidateBillingOp(const blockCommitBilling& o) {
  // A write is storage_write whatever its block count; a read of 1 block is nonce_read and of 2 is
  // nonce_read_batch. The result is part of the signed text, so another spelling would change both
  // the digests and the once-only keys.
  if (o.Op == "write") return "storage_write";
  return o.BlocksCount >= 2 ? "nonce_read_batch" : "nonce_read";
}

traffic::Bytes blockValidateBillingSignatureBytes(std::string_view signature) {
  std::string_view t = frame::trimSpace(signature);
  // The fallback keeps a signature that does not decode storable as it was sent.
  // blockValidateBillingChecks has no such fallback and rejects it.
  if (auto b = traffic::decodeMLDSATransport(t)) return *b;
  return traffic::Bytes(t.begin(), t.end());
}

// A leg's digest covers the operation, payer, receiver, amount, time and memo, but not the billing
// nonce id. The same signed leg sent under ids n1 and n2 therefore gives the same key, and the
// second is found as charged.
std::vector<std::string> blockValidateChargeKeys(const blockValidateBilling& b) {
  const auto& o = b.Order;
  const std::string op = blockValidateBillingOp(o);
  auto digest = [&](const std::string& receiver, const std::string& amount) {
    return nonces::walletNonceReadMessageHash(op, o.WalletID, receiver, amount, o.MicrotimestampUTC, o.Memo,
                                              "");
  };
  auto [server, relay] = nonces::feeLegOnceKeys(o.WalletID, digest(o.ServerWalletID, o.ServerAmount),
                                                digest(o.RelayWalletID, o.RelayAmount));
  return {std::move(server), std::move(relay)};
}

billingChecks blockValidateBillingChecks(const blockValidateBilling& b,
                                         const wallets::walletSigningRecords& payers) {
  const auto& o = b.Order;
  auto rec = payers.find(o.WalletID);
  // An unknown payer, an unusable record and a key that does not decode give the same answer, and
  // no signature is examined without a key.
  if (rec == payers.end() || !rec->second.usable()) return {{}, badRequest("Кошелёк биллинга не найден")};
  auto key = rec->second.decodedKey();
  if (!key) return {{}, badRequest("Кошелёк биллинга не найден")};
  billingChecks out;
  const std::string op = blockValidateBillingOp(o);
  const std::pair<const std::string*, std::pair<const std::string*, const std::string*>> legs[] = {
      {&o.ServerWalletID, {&o.ServerAmount, &o.Sign}}, {&o.RelayWalletID, {&o.RelayAmount, &o.SignRelay}}};
  // The digest takes the same inputs as in blockValidateChargeKeys, so the text that is verified
  // is the text that may be paid once. Both legs need a decodable signature, even one with a zero
  // amount.
  for (const auto& [receiver, rest] : legs) {
    auto sig = traffic::decodeMLDSATransport(*rest.second);
    if (!sig) return {{}, apiErrorString("SIGNATURE_INVALID", "Подпись неверна")};
    auto digest = nonces::walletNonceReadMessageHash(op, o.WalletID, *receiver, *rest.first,
                                                     o.MicrotimestampUTC, o.Memo, "");
    out.Items.push_back({traffic::Bytes(digest.begin(), digest.end()), std::move(*sig), *key});
  }
  return out;
}

// The caller reads an empty result as a failure of the attempt and a text as a refusal of this
// item. An engine error not listed here therefore fails the attempt.
std::string blockValidateCertifiedBillingUserError(const platform::Error& err) {
  if (ledger::isLedgerError(err, ledger::ledgerInsufficientBalanceError()))
    return apiErrorString("INSUFFICIENT_FUNDS", "Недостаточно средств");
  if (ledger::isLedgerError(err, ledger::certifiedWalletQuorumUnavailableError()))
    return apiErrorString("blocked_by_policy", "certified_settlement_unavailable");
  if (ledger::isLedgerError(err, ledger::ledgerWalletNotFoundError()))
    return apiErrorString("BAD_REQUEST", "Кошелёк биллинга не найден");
  if (ledger::isLedgerError(err, ledger::ledgerInvalidAmountError()))
    return apiErrorString("BAD_REQUEST", "Некорректная сумма биллинга");
  if (ledger::isLedgerError(err, ledger::ledgerIdempotencyConflictError()))
    return apiErrorString("blocked_by_policy", "certified_settlement_conflict");
  return {};
}

platform::Result<billingCharge> chargeBlockValidateBillingTx(frame::App& app, const platform::Context& ctx,
                                                             db::Tx& tx, const blockValidateBilling& b,
                                                             std::optional<platform::Context>* grace,
                                                             std::chrono::nanoseconds graceFor) {
  // A billing marked earlier is answered before its id and amounts are checked, and without taking
  // locks.
  if (b.AlreadyMarked) return billingCharge{duplicateMeta(false), ""};
  if (b.BillingNonceID.empty()) return billingCharge{{}, badRequest("billing_nonce_id обязателен")};
  auto server = legUnits(b.Order.ServerAmount);
  if (!server) return billingCharge{{}, badRequest("amount: неотрицательное, 9 знаков")};
  auto relay = legUnits(b.Order.RelayAmount);
  if (!relay) return billingCharge{{}, badRequest("relay_amount: неотрицательное, 9 знаков")};
  // Both legs are non-negative by now, so the sum is zero only when both are. A server amount of 0
  // with a relay amount of 5 goes on.
  if (*server + *relay == 0)
    return billingCharge{{}, badRequest("amount или relay_amount должны быть больше 0")};
  const auto keys = blockValidateChargeKeys(b);
  // The choice is made per call, and both paths get the same keys, so a leg recorded by one path
  // is found by the other.
  if (chain::productionFinancialFinalityRequired(app, ctx))
    return chargeCertified(app, ctx, tx, b, *server, *relay, keys, grace, graceFor);
  return chargeDirect(ctx, tx, b, *server, *relay, keys);
}

}  // namespace meshd::blocks
