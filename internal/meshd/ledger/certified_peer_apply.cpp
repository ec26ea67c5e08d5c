/*
 * Turns a settlement event received from a peer into a transfer and applies it to this node's
 * ledger at most once at a time per idempotency key. The event is parsed into a request, an
 * authority claim, metadata and a certificate, and the key is then claimed in a map shared by the
 * process's pull paths. Under that claim the event is taken as already in place, or its signer and
 * sender are checked and the rows are written in one serializable transaction. The claim's
 * destructor publishes the outcome and wakes the waiting paths. A separate pass can verify a
 * page's signatures beforehand.
 */
#include "meshd/ledger/certified_peer_apply.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>

#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/balance_holds.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_in_place.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/peer_transfer_authority.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using frame::member;

// The trimming makes a field of blanks read as empty, so it falls to a default in orDefault or
// counts as missing in the checks of the parsed event.
std::string payloadText(const Json& payload, std::string_view key) {
  return std::string(frame::trimSpace(frame::relayString(member(payload, key))));
}

std::string orDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

using platform::crypto::hexEncode;

// The transfer as the event describes it; signature, microtimestamp and
// delegate key stay empty.
walletTransferRequest requestFromEvent(const Json& payload) {
  walletTransferRequest r;
  r.FromWalletID = payloadText(payload, "from_wallet_id");
  r.ToWalletID = payloadText(payload, "to_wallet_id");
  // Normalized before the next line, which derives the decimal amount from these units when the
  // event gives none.
  r.AmountUnits = frame::normalizeIntegerString(payloadText(payload, "amount_units"));
  r.AmountDecimal = orDefault(payloadText(payload, "amount"), frame::formatUnitsToDecimal9(r.AmountUnits));
  r.Reason = orDefault(payloadText(payload, "reason"), "wallet_transfer");
  r.ReferenceType = orDefault(payloadText(payload, "reference_type"), "wallet_transfer");
  r.ReferenceID = payloadText(payload, "reference_id");
  r.IdempotencyKey = payloadText(payload, "idempotency_key");
  r.Memo = payloadText(payload, "memo");
  return r;
}

}  // namespace

// For "0aFFz12" the scan stops at z with n = 4 and gives 0a ff; for "0aF" n = 3 is cut to 2 and
// gives 0a; for "x0a" n is 0 and the result is empty.
Bytes certifiedEventSignatureBytes(std::string_view text) {
  // The cast matters: isxdigit is undefined for a negative char, which a byte above 0x7f can be.
  auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  size_t n = 0;
  while (n < text.size() && digit(text[n])) ++n;
  n -= n % 2;
  auto bytes = platform::crypto::hexDecode(text.substr(0, n));
  return bytes ? std::move(*bytes) : Bytes{};
}

// Works on the payload alone, with no database read. The order inside matters: the claim copies
// the hash and the signature before the metadata takes them by move.
std::optional<peerCertifiedTransfer> peerCertifiedTransferFromEvent(const Json& payload) {
  // Unlike the signature, the hash must decode as a whole: "zz" refuses the event, and so does a
  // missing field, which decodes to no bytes.
  auto txHash = platform::crypto::hexDecode(payloadText(payload, "tx_hash"));
  if (!txHash || txHash->empty()) return std::nullopt;
  // Text with no usable hex pair leaves the signature empty and does not refuse the event here.
  Bytes signature = certifiedEventSignatureBytes(payloadText(payload, "signature_hex"));
  peerCertifiedTransfer t;
  t.Request = requestFromEvent(payload);
  if (!wallets::isWalletID(t.Request.FromWalletID) || !wallets::isWalletID(t.Request.ToWalletID) ||
      t.Request.IdempotencyKey.empty())
    return std::nullopt;
  // The request inside the claim still has no microtimestamp or delegate key; both travel beside
  // it, and whoever rebuilds the signed message must put them in.
  t.Claim = peerTransferClaim{t.Request,
                              frame::relayInt(member(payload, "created_at_micro")),
                              payloadText(payload, "delegate_pubkey"),
                              payloadText(payload, "client_signature"),
                              signature,
                              *txHash};
  t.Metadata =
      certifiedWalletTransferMetadataFromPayload(payload, std::move(*txHash), std::move(signature), t.Request);
  // The delegated-spend usage travels as its own sync event; a peer records none.
  t.Metadata.DSRRuleID = 0;
  // Cleared in the metadata only; the claim built above keeps the delegate key for the authority
  // check.
  t.Metadata.DelegatePubkey.clear();
  // A copy, as the caller's payload must keep its "event_type": the in-place check and the
  // comparison between paths read the whole event.
  t.Certificate = frame::cloneMap(payload);
  if (t.Certificate.is_object()) t.Certificate.as_object().erase(std::string("event_type"));
  return t;
}

// The signer is checked first, and a failure there ends the check before the sender's authority is
// looked up. A failed lookup and a refusal both come back as false, so the caller cannot tell them
// apart.
bool peerCertifiedTransferAuthorized(frame::App& app, const platform::Context& ctx, const Json& payload,
                                     const peerCertifiedTransfer& transfer, const frame::TextList& validators,
                                     ledgerCertifierKeys* keys) {
  // The certificate must come from a financial validator, and the transfer
  // must be one its sender signed or the system made, as this node's own data says.
  if (!verifyLedgerCertificateSigner(app, ctx, payload, validators, keys)) return false;
  return authorizePeerTransfers(app, ctx, {transfer.Claim}).has_value();
}

// Gathers checks in two rounds and runs them as one batch: the certifier's while walking the
// payloads, then the senders', once the signing records of the wallets involved have been read
// together. Whatever cannot be parsed, found or decoded is skipped, since the apply judges it
// anyway.
void verifyCertifiedTransferSignaturesAhead(frame::App& app, const platform::Context& ctx,
                                            const std::vector<Json>& payloads) {
  ledgerCertifierKeys certifiers;  // this call's own
  std::vector<traffic::mldsaVerifyItem> checks;
  std::vector<peerTransferClaim> claims;
  std::vector<std::string> owners;
  for (const Json& payload : payloads) {
    auto transfer = peerCertifiedTransferFromEvent(payload);
    if (!transfer) continue;
    // Without certifier checks the payload is not dropped: its sender's signature can still be
    // verified ahead.
    if (auto items = ledgerCertificateSignerChecks(app, ctx, payload, &certifiers))
      for (auto& item : *items) checks.push_back(std::move(item));
    const peerTransferClaim& c = transfer->Claim;
    if (c.Signature.empty()) continue;
    // A delegate-signed claim brings its own key, so only transfers signed by the owner need a
    // signing record.
    if (c.DelegatePubkey.empty()) owners.push_back(c.Request.FromWalletID);
    claims.push_back(c);
  }
  // Read past the signing-record cache: a record read ahead of the apply
  // must not be what answers the apply's checks.
  platform::Result<wallets::walletSigningRecords> records = wallets::walletSigningRecords{};
  if (!owners.empty()) records = wallets::fetchWalletSigningRecordsDB(app, ctx, owners);
  for (const peerTransferClaim& c : claims) {
    // The message and signature as authorizePeerTransfers gives them to the check.
    walletTransferRequest r = c.Request;
    // Set before hashing, because requestFromEvent leaves both empty and a message without them
    // would give a digest other than the one the apply checks.
    r.Microtimestamp = c.CreatedAtMicro;
    r.DelegatePubkey = c.DelegatePubkey;
    std::string key = c.DelegatePubkey;
    if (key.empty()) {
      // A failed read of the records skips the owner-signed claims only; those with a delegate key
      // go on.
      if (!records) continue;
      auto it = records->find(r.FromWalletID);
      if (it == records->end()) continue;
      key = it->second.PublicKey;
    }
    // The client's own text is preferred; without it the decoded bytes are written as hex again,
    // because the decoder takes text.
    auto signature = traffic::decodeMLDSATransport(c.ClientSignature.empty() ? hexEncode(c.Signature)
                                                                              : c.ClientSignature);
    auto keyBytes = traffic::decodeMLDSATransport(key);
    if (!signature || !keyBytes) continue;
    auto digest = walletTransferMessageHash(r);
    checks.push_back({Bytes(digest.begin(), digest.end()), std::move(*signature), std::move(*keyBytes)});
  }
  // The result is dropped on purpose: a signature that fails here must not decide anything.
  if (!checks.empty()) (void)traffic::verifyMLDSA65Batch(app, ctx, std::span(checks));
}

namespace {

// The event as a text, for telling whether two paths carry the same one.
std::string certifiedPeerEventText(const Json& payload) {
  // A payload that cannot be written gives an empty text, which awaitCertifiedPeerOutcome never
  // accepts as a match.
  auto text = platform::json::dump(payload);
  return text ? std::move(*text) : std::string();
}

}  // namespace

certifiedPeerClaim::~certifiedPeerClaim() {
  // A moved-from claim has a null app and must release nothing: its key now belongs to the claim
  // it was moved into.
  if (!app_ || !app_->ledger) return;
  {
    std::lock_guard lock(app_->ledger->certifiedPeerApplyingMu);
    // Written under the mutex and before the entry goes, so a waiter that finds the entry gone
    // reads the final outcome.
    apply_->applied = applied_;
    auto it = app_->ledger->certifiedPeerApplying.find(key_);
    // Compared by pointer, so that only this claim's own entry is erased and not one that another
    // claim holds under the same key.
    if (it != app_->ledger->certifiedPeerApplying.end() && it->second == apply_)
      app_->ledger->certifiedPeerApplying.erase(it);
  }
  // Notified after the lock is released, so a woken waiter need not block on it at once. All are
  // woken because waiters for different keys share this condition variable.
  app_->ledger->certifiedPeerSettled.notify_all();
}

std::optional<certifiedPeerClaim> claimCertifiedPeerTransfer(frame::App& app, std::string_view key,
                                                             const Json& payload) {
  auto apply = std::make_shared<State::certifiedPeerApply>();
  apply->eventText = certifiedPeerEventText(payload);
  if (app.ledger) {
    std::lock_guard lock(app.ledger->certifiedPeerApplyingMu);
    // emplace leaves an existing entry untouched, so the test and the claim are one step under the
    // mutex and two paths cannot both get the key.
    if (!app.ledger->certifiedPeerApplying.emplace(std::string(key), apply).second) return std::nullopt;
  }
  return certifiedPeerClaim(app, std::string(key), std::move(apply));
}

bool awaitCertifiedPeerOutcome(frame::App& app, const platform::Context& ctx, std::string_view key,
                               const Json& payload) {
  if (!app.ledger) return false;
  // Rendered before the lock is taken, to keep the mutex, shared by all keys, held briefly.
  const std::string text = certifiedPeerEventText(payload);
  std::unique_lock lock(app.ledger->certifiedPeerApplyingMu);
  auto it = app.ledger->certifiedPeerApplying.find(std::string(key));
  // The other path finished between the caller's failed claim and this lookup. Its outcome is no
  // longer known here, so the caller tries to claim again.
  if (it == app.ledger->certifiedPeerApplying.end()) return false;
  // Shared ownership keeps the outcome readable after the claim has erased its entry from the map.
  const std::shared_ptr<State::certifiedPeerApply> other = it->second;
  // Rechecked now and then for the context's end.
  while (!ctx.done()) {
    auto now = app.ledger->certifiedPeerApplying.find(std::string(key));
    // Another entry under the same key also means that the awaited one has ended: a third path may
    // have claimed the key before this thread woke.
    if (now == app.ledger->certifiedPeerApplying.end() || now->second != other)
      return other->applied && !text.empty() && other->eventText == text;
    // Releases the mutex while waiting, without which the claim's destructor could never record
    // its outcome.
    app.ledger->certifiedPeerSettled.wait_for(lock, std::chrono::milliseconds(100));
  }
  return false;
}

// Matches by idempotency key alone, so a different event with the same key also counts. The answer
// may be out of date once the mutex is released; only a claim reserves the key.
bool certifiedPeerTransferApplying(frame::App& app, const Json& payload) {
  if (!app.ledger) return false;
  auto transfer = peerCertifiedTransferFromEvent(payload);
  if (!transfer) return false;
  std::lock_guard lock(app.ledger->certifiedPeerApplyingMu);
  return app.ledger->certifiedPeerApplying.contains(transfer->Request.IdempotencyKey);
}

bool applyCertifiedWalletTransferEvent(frame::App& app, const platform::Context& ctx, const Json& payload,
                                       bool leaveBusy) {
  auto transfer = peerCertifiedTransferFromEvent(payload);
  if (!transfer) return false;
  const std::string& key = transfer->Request.IdempotencyKey;
  std::optional<certifiedPeerClaim> claim;
  // Each turn either gets the claim or waits for the path that holds it. A wait that ends without
  // a usable outcome leads back to a new attempt, and the context's end stops the loop.
  for (;;) {
    if (auto mine = claimCertifiedPeerTransfer(app, key, payload)) {
      // The move empties the inner claim, so its destructor at the end of this block does not give
      // the key back.
      claim.emplace(std::move(*mine));
      break;
    }
    if (leaveBusy || ctx.done()) return false;
    // The other path's outcome of this same event is this one's; after any
    // other outcome this path applies it itself.
    if (awaitCertifiedPeerOutcome(app, ctx, key, payload)) return true;
  }
  // Applied under this very certificate before (by the other path, or an
  // earlier offer): nothing to check or write again.
  if (!certifiedTransfersInPlace(app, ctx, {&payload}).empty()) {
    claim->settle(true);
    return true;
  }
  // A configuration that could not be read leaves the event for a later
  // delivery: no validator set stands in for the one configured.
  auto read = certifiedWalletValidatorsChecked(app, ctx);
  if (!read) {
    platform::log::warn("peer certified transfer left for later",
                        {{"idempotency_key", key}, {"error", read.error().message()}});
    // Returns without settling, so a waiter sees false and tries the event itself; the refusal
    // below does the same.
    return false;
  }
  if (!peerCertifiedTransferAuthorized(app, ctx, payload, *transfer, read->first)) return false;
  // The retry wraps the whole transaction, so every attempt takes the key lock and reads the
  // stored transfer anew.
  const bool applied = withWalletLedgerApplyRetry(ctx, [&] {
                         return applyCertifiedWalletCertificatePayload(app, ctx, transfer->Certificate,
                                                                       transfer->Request, transfer->Metadata);
                       }).has_value();
  // Only noted in the claim here; waiters learn it when the claim is destroyed on return, after
  // the transaction has ended.
  claim->settle(applied);
  return applied;
}

platform::Status peerCertifiedRepeatSame(std::string_view txHashText, const SettlementResult& stored,
                                         const walletTransferRequest& request, const Json& appliedCertificate,
                                         std::string_view holdID) {
  if (auto same = certifiedWalletEnsureSame(txHashText, stored, request); !same) return same;
  return certifiedWalletEnsureBalanceHoldSame(appliedCertificate, holdID);
}

// Two ways lead through the transaction: a key already stored is compared and has its payload
// rewritten, a new one gets its wallet, certificate and money rows. Each has its own commit at the
// end, and any error returns before it, so a refused transfer keeps none of its rows.
platform::Status applyCertifiedWalletCertificatePayload(frame::App& app, const platform::Context& ctx,
                                                        const Json& certificate,
                                                        const walletTransferRequest& request,
                                                        const WalletLedgerTransferMetadata& metadata) {
  auto amount = certifiedTransferAmount(request.AmountUnits);
  if (!amount) return platform::fail(std::move(amount.error()));
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(ledgerBackendUnavailableError());
  // Read before the connection is taken (a configuration read may take one of
  // its own); the received votes stand as they are, so the threshold is not used.
  auto validators = certifiedWalletValidatorsChecked(app, ctx);
  if (!validators) return platform::fail(std::move(validators.error()).wrap("peer certified apply"));
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("peer certified apply"));
  auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
  if (!tx) return platform::fail(std::move(tx.error()).wrap("peer certified apply"));
  const db::Statement lock = certifiedWalletKeyLockStatement(request.IdempotencyKey);
  // Counted before the query, so an apply still waiting for the lock is already included, and each
  // retry counts again.
  if (app.ledger) ++app.ledger->certifiedPeerKeyLocks;
  if (auto st = tx->query(ctx, lock.sql, lock.params); !st)
    return platform::fail(std::move(st.error()).wrap("peer certified apply lock"));
  // Encoded from the bytes, not taken from the event's text, so upper and lower case digits in an
  // event give the same key for the lookups.
  const std::string txHashText = hexEncode(metadata.TxHash);
  const std::string holdID(frame::trimSpace(metadata.BalanceHoldID));

  auto stored = sqlTransferByIdempotency(ctx, *tx, request.IdempotencyKey);
  if (!stored) return platform::fail(std::move(stored.error()));
  if (*stored) {
    auto applied = certifiedWalletAppliedCertificateTx(ctx, *tx, txHashText);
    // The read's own error is returned: going on would hide it behind the aborted transaction's
    // error at the next statement, and a lost serialization race could not be recognized for a
    // retry.
    if (!applied) return platform::fail(std::move(applied.error()));
    if (auto same = peerCertifiedRepeatSame(txHashText, **stored, request, *applied, holdID); !same) return same;
    if (auto st = certifiedWalletUpdateAppliedTxPayloadTx(ctx, *tx, txHashText, certificate); !st) return st;
    return tx->commit(ctx);
  }

  // The receiver may be unknown on this node, so both wallets get their rows before anything
  // refers to them.
  if (auto st = ensureCertifiedWalletRowsTx(ctx, *tx, {request.FromWalletID, request.ToWalletID}); !st)
    return st;
  if (!holdID.empty()) {
    if (auto st = ensureCertifiedBalanceHoldTx(ctx, *tx, holdID, request); !st) return st;
  }
  // Hashes the certificate without "event_type", the same document that is stored below.
  auto payloadHash = frame::stablePayloadID("payload", certificate);
  if (!payloadHash) return platform::fail(std::move(payloadHash.error()).wrap("peer certificate hash"));
  if (auto st = certifiedWalletEnsureIdempotencyTx(ctx, *tx, request.IdempotencyKey,
                                                   payloadText(certificate, "intent_id"), *payloadHash);
      !st)
    return st;
  if (auto st = certifiedWalletValidateTx(app, ctx, *tx, *amount, metadata.TxHash, request, holdID); !st)
    return st;
  if (auto st = certifiedWalletPersistCertificateWithOperationTx(ctx, *tx, certificate, validators->first,
                                                                 "wallet_transfer", false);
      !st)
    return st;
  auto money =
      certifiedWalletApplyMoneyTx(ctx, *tx, *amount, metadata.TxHash, certificate, request, metadata);
  if (!money) return platform::fail(std::move(money.error()));
  // The commit's status is the result: a serialization conflict may show only here, and the
  // transfer then does not count as applied.
  return tx->commit(ctx);
}

}  // namespace meshd::ledger
