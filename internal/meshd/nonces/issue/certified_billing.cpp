/*
 * Bills the server and relay fee legs of a read nonce as one certified ledger batch and turns the
 * outcome into metadata or a text for the client. Requests and transfer metadata are built in the
 * same leg order and applied together; when the failure is not a definite refusal, the ledger is
 * asked whether these legs were already paid. Billing and the cleanup of an unpaid row take their
 * idempotency keys from walletNonceFeeLegKey, which is how the cleanup recognises legs that have
 * been paid.
 */
#include "meshd/nonces/issue/certified_billing.h"

#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/nonces/issue/signing.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/log/log.h"

namespace meshd::nonces {

namespace {

// Holds references into the billing input, so a leg must not outlive the input it was built from.
struct feeLeg {
  std::string_view name;
  const std::string& receiver;
  const BigInt& units;
  const std::string& decimal;
  const std::string& signature;
};

}  // namespace

std::string walletNonceFeeLegKey(const walletNonceReadBasicInput& in, bool server,
                                 std::string_view preSignHash) {
  // A once-only key set on the input wins. Without one the key ties the leg to nonce, role and
  // pre-sign hash: nonce n1 with hash ab gives "wallet-nonce:n1:server:ab". The cleanup delete
  // must compute the same key as the billing did, or it would miss a paid leg.
  const std::string& once = server ? in.ServerOnceKey : in.RelayOnceKey;
  if (!once.empty()) return once;
  return "wallet-nonce:" + in.NonceID + (server ? ":server:" : ":relay:") + std::string(preSignHash);
}

std::vector<ledger::walletTransferRequest> walletNonceFeeRequests(const walletNonceReadBasicInput& in,
                                                                  std::string_view preSignHash) {
  std::vector<ledger::walletTransferRequest> out;
  // The server leg comes first and the relay leg second; certifyWalletNonceBillingTimed pairs
  // signatures and metadata with the requests by these positions.
  const feeLeg legs[] = {{"server", in.ServerWalletID, in.ServerFeeUnits, in.ServerFeeDecimal, in.Sign},
                         {"relay", in.RelayWalletID, in.RelayFeeUnits, in.RelayFeeDecimal, in.SignRelay}};
  for (const auto& leg : legs) {
    ledger::walletTransferRequest r;
    r.FromWalletID = in.WalletID;
    r.ToWalletID = leg.receiver;
    r.AmountUnits = leg.units.str();
    r.AmountDecimal = leg.decimal;
    r.Reason = walletNonceReadOp(in);
    r.ReferenceType = "wallet_nonce";
    // The leg name keeps the two references apart, as in n1:server and n1:relay, and lets the
    // ledger's results be matched back to their requests.
    r.ReferenceID = in.NonceID + ":" + std::string(leg.name);
    r.IdempotencyKey = walletNonceFeeLegKey(in, leg.name == "server", preSignHash);
    r.Memo = in.Memo;
    r.Microtimestamp = in.MicrotimestampUTC;
    out.push_back(std::move(r));
  }
  return out;
}

// Gives the client's text for the ledger errors that are definite refusals. Whatever falls through
// to kNonceBillingFailed is treated by certifyWalletNonceBillingTimed as an open outcome and
// checked against the ledger, so mapping one more error here also ends that check for it.
std::string walletNonceCertifiedBillingUserError(const platform::Error& err) {
  if (ledger::isLedgerError(err, ledger::ledgerInsufficientBalanceError()))
    return "Недостаточно средств для операции.";
  if (ledger::isLedgerError(err, ledger::certifiedWalletQuorumUnavailableError())) {
    return "blocked_by_policy:certified_settlement_unavailable";
  }
  if (ledger::isLedgerError(err, ledger::ledgerWalletNotFoundError())) return "Кошелёк биллинга не найден.";
  if (ledger::isLedgerError(err, ledger::ledgerInvalidAmountError())) return "Некорректная сумма биллинга.";
  if (ledger::isLedgerError(err, ledger::ledgerIdempotencyConflictError())) {
    return "blocked_by_policy:certified_settlement_conflict";
  }
  return std::string(kNonceBillingFailed);
}

platform::Result<std::optional<ledger::certifiedBatchOutcome>> storedWalletNonceBilling(
    frame::App& app, const std::vector<ledger::walletTransferRequest>& requests,
    const std::vector<ledger::WalletLedgerTransferMetadata>& metas) {
  // The batch is prepared from the same requests and metadata as the billing, so the lookup
  // concerns exactly those legs.
  auto items = ledger::certifiedWalletPrepareBatch(requests, metas);
  if (!items) return std::unexpected(std::move(items.error()));
  // The lookup runs on a fresh two-second context because the caller's own may be spent by the
  // time it is needed. An empty optional means nothing was found, which is distinct from an error,
  // where the payment state stays unknown.
  return ledger::certifiedWalletBatchFastReplay(app, platform::Context().with_timeout(std::chrono::seconds(2)),
                                                *items);
}

Json blockValidateSettlementResults(const std::vector<ledger::SettlementResult>& results) {
  Json out = Json::array();
  for (const auto& r : results) {
    out.push_back(Json::obj({{"tx_id", r.TxID},
                             {"status", r.Status},
                             {"from_wallet_id", r.FromWalletID},
                             {"to_wallet_id", r.ToWalletID},
                             {"amount_units", r.AmountUnits},
                             {"reference_type", r.ReferenceType},
                             {"reference_id", r.ReferenceID}}));
  }
  return out;
}

Json blockValidateCertifiedBillingMeta(const std::vector<ledger::SettlementResult>& results,
                                       const Json& certificate, bool duplicate) {
  Json meta = Json::obj({{"billing_status", "certified"},
                         {"finality", "certified"},
                         {"money_path", "certified_settlement"},
                         {"certificate", certificate},
                         {"settlements", blockValidateSettlementResults(results)},
                         {"duplicate_noop", duplicate}});
  const std::pair<std::string_view, std::string_view> copies[] = {{"certificate_hash", "certificate_id"},
                                                                  {"intent_id", "settlement_id"},
                                                                  {"ledger_height", "ledger_height"}};
  for (auto [from, to] : copies) {
    // A field the certificate lacks is left out of the meta, not written as null.
    if (const Json* v = certificate.find(from)) meta[to] = *v;
  }
  return meta;
}

// Returns either the meta with an empty error text, or an empty meta with the text for the client.
// The caller must pass the same preSignHash here and to the cleanup, since the leg keys may
// contain it.
walletNonceBilling certifyWalletNonceBillingTimed(frame::App& app, const platform::Context& ctx,
                                                  std::string_view createdAt, std::string_view preSignHash,
                                                  frame::stageTimings& timings,
                                                  const walletNonceReadBasicInput& in) {
  // Both signatures are decoded before the ledger is touched, so a malformed one ends the call
  // with nothing billed.
  auto sign = traffic::decodeMLDSATransport(in.Sign);
  if (!sign) return {{}, std::string(kNonceServerSignatureInvalid)};
  auto signRelay = traffic::decodeMLDSATransport(in.SignRelay);
  if (!signRelay) return {{}, std::string(kNonceRelaySignatureInvalid)};
  timings.mark("cert_decode");

  auto requests = walletNonceFeeRequests(in, preSignHash);
  std::vector<ledger::WalletLedgerTransferMetadata> metas(2);
  const std::string* signatures[] = {&in.Sign, &in.SignRelay};
  const platform::crypto::Bytes* decoded[] = {&*sign, &*signRelay};
  for (size_t i = 0; i < 2; ++i) {
    auto& m = metas[i];
    // The relay leg's hash takes the server leg's hash as its first input, so the server leg has
    // to be handled first.
    m.TxHash = i == 0 ? walletFeeTxHash(in.WalletID, requests[i].ToWalletID, requests[i].AmountDecimal,
                                        *signatures[i], createdAt)
                      : walletFeeRelayTxHash(metas[0].TxHash, in.WalletID, requests[i].ToWalletID,
                                             requests[i].AmountDecimal, *signatures[i], createdAt);
    // The hashes above take the signature in its transport text, while the metadata carries the
    // decoded bytes.
    m.Signature = *decoded[i];
    m.CreatedAtMicro = in.MicrotimestampUTC;
    m.Memo = in.Memo;
    m.MemoSet = true;
  }
  timings.mark("cert_request_build");

  // Both legs under one certificate in one transaction: paid whole or not at all.
  auto applied = ledger::applyCertifiedWalletTransferBatchWithRetry(app, ctx, requests, metas);
  if (!applied) {
    std::string refusal = walletNonceCertifiedBillingUserError(applied.error());
    if (refusal != kNonceBillingFailed) return {{}, std::move(refusal)};
    // A failed read or a spent deadline is no refusal: a resend whose first
    // send paid is answered from what it paid, never as unpaid.
    auto stored = storedWalletNonceBilling(app, requests, metas);
    if (!stored) {
      // A conflict found by the lookup is a definite refusal. With other lookup errors nobody
      // knows whether the legs were paid, so the answer is "unconfirmed" and not "failed".
      if (ledger::isLedgerError(stored.error(), ledger::ledgerIdempotencyConflictError()))
        return {{}, walletNonceCertifiedBillingUserError(stored.error())};
      platform::log::warn("nonce billing: the legs' rows could not be read after a failed billing",
                          {{"nonce_id", in.NonceID},
                           {"billing_error", applied.error().message()},
                           {"error", stored.error().message()}});
      return {{}, std::string(kNonceBillingUnconfirmed)};
    }
    if (!*stored) {
      // Nothing paid. A failure that may pass (a spent deadline, a busy pool
      // or applier, a transient database error) is no refusal: the row and
      // the held use stay, and the client is told to send it again.
      const bool passing = ledger::walletLedgerApplyRetryable(applied.error()) ||
                           applied.error().is(platform::ErrorCode::Unavailable);
      platform::log::warn("nonce billing: the certified settlement failed",
                          {{"nonce_id", in.NonceID},
                           {"billing_error", applied.error().message()},
                           {"answer", passing ? kNonceBillingUnconfirmed : kNonceBillingFailed}});
      if (passing) return {{}, std::string(kNonceBillingUnconfirmed)};
      // Only kNonceBillingFailed can be left in refusal at this point; the other texts returned
      // before the lookup.
      return {{}, std::move(refusal)};
    }
    // From here a payment found in the ledger takes the same path as a fresh one and yields the
    // same kind of meta.
    applied = std::move(**stored);
    timings.mark("cert_stored_replay");
  }
  timings.mark("cert_apply");
  // The engine orders its results by key; the meta lists the server leg first.
  std::vector<ledger::SettlementResult> results;
  // Looping over the requests on the outside sets the order: results that arrive as relay, server
  // come out as server, relay. A result whose reference matches neither request is dropped.
  for (const auto& r : requests)
    for (const auto& got : applied->Results)
      if (got.ReferenceID == r.ReferenceID) results.push_back(got);

  Json meta = blockValidateCertifiedBillingMeta(results, applied->Certificate, applied->Duplicate);
  meta["billing_status"] = "certified";
  meta["nonce_finality"] = "certified";
  meta["finality"] = "certified";
  meta["money_path"] = "certified_settlement";
  // Searches from the relay leg back to the server leg and takes the first result that debits this
  // wallet and carries a balance. The server leg's balance is therefore used only when the relay
  // leg has none; if neither has one, both balance fields stay absent.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (it->FromWalletID == in.WalletID && !it->BalanceAfterUnits.empty()) {
      meta["payer_balance_after_units"] = it->BalanceAfterUnits;
      meta["payer_balance_after"] = frame::formatUnitsToDecimal9(it->BalanceAfterUnits);
      break;
    }
  }
  timings.mark("cert_meta");
  return {std::move(meta), ""};
}

// An empty balance text gives no value, while a text that does not parse as a non-negative number
// gives 0.
std::optional<BigInt> walletNonceBalanceAfterFromMeta(const Json& meta) {
  std::string text = frame::relayString(frame::member(meta, "payer_balance_after_units"));
  if (text.empty()) return std::nullopt;
  auto v = frame::parseNonNegativeBigInt(text);
  return v ? *v : BigInt(0);
}

// Removes the row of a nonce whose billing failed. The delete is bound to nonce id, wallet and
// pre-sign hash together and takes only a row still pending, so a row already marked as billed is
// left alone.
platform::Status cleanupWalletNonceAfterCertifiedFailure(frame::App& app, std::string_view preSignHash,
                                                         const walletNonceReadBasicInput& in) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "unpaid nonce delete: no database");
  // Nothing else removes an unpaid row, so a busy pool or a row lock held a
  // moment must not leave it behind: the delete gets the time a certified
  // mark gets, and a failed try is made again within it.
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(5));
  // Stands in as the error if the context is done before the first try, so the final return has a
  // cause to wrap.
  platform::Error last(platform::ErrorCode::Timeout, "no time left");
  // Up to three tries share the one five-second budget; a slow first try leaves less time for the
  // next ones.
  for (int attempt = 0; attempt < 3 && !ctx.done(); ++attempt) {
    auto conn = pool->acquire(ctx);
    if (!conn) {
      last = std::move(conn.error());
      continue;
    }
    // A concurrent repeat of the request may have paid meanwhile: a row whose
    // legs are in the ledger stays for its mark.
    auto done = conn->exec(ctx,
                           "DELETE FROM wallet_nonce WHERE nonce_id = $1 AND wallet_id = $2 AND pre_sign_hash = $3"
                           " AND billing_pending AND NOT EXISTS (SELECT 1 FROM wallet_ledger_transfers"
                           " WHERE idempotency_key IN ($4, $5))",
                           {in.NonceID, in.WalletID, std::string(preSignHash),
                            walletNonceFeeLegKey(in, true, preSignHash), walletNonceFeeLegKey(in, false, preSignHash)});
    // Success means that the statement ran, not that a row went: a row that is gone, already
    // marked or paid meanwhile also ends here.
    if (done) return {};
    last = std::move(done.error());
  }
  return std::unexpected(std::move(last).wrap("unpaid nonce delete"));
}

}  // namespace meshd::nonces
