/*
 * Checks that a budget request was signed by the wallet or by a delegate its transfer rule admits.
 * The signature and the time are read from the payload first, and the time is copied into the
 * claim before the signing text is built from it. Control then splits: a payload with a delegate
 * key goes through the rule check and the batch verifier, the rest through the wallet key check.
 * Both paths return nothing on success and a refusal otherwise, with 503 where a lookup or the
 * verifier failed. The caller's signer is filled in only on success.
 */
#include "meshd/wallets/finance/budget_auth.h"

#include <chrono>
#include <span>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/wallet_signature.h"
#include "platform/crypto/digest.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

walletBudgetAuthRefusal refusal(int status, std::string code, std::string message) {
  return walletBudgetAuthRefusal{status, std::move(code), std::move(message)};
}

}  // namespace

// Reads the wall clock, since the signed time it is compared with is Unix time, in the same
// microsecond unit.
int64_t unixMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signer has to produce the same bytes, so field order, separators and spelling are fixed. A
// close of lease L on wallet W gives
// "QORv3|op=budget_close|wallet=W|lease_id=L|operation_id=O|microtimestamputc=1700000000000000".
// Changing any part invalidates signatures made over the old text.
std::string walletBudgetSigningText(const walletBudgetClaim& c) {
  std::string text = "QORv3|op=";
  text += c.Op;
  text += "|wallet=";
  text += c.WalletID;
  text += "|";
  text += c.IDKey;
  text += "=";
  text += c.ID;
  text += "|operation_id=";
  text += c.OperationID;
  // Without an amount both fields are left out entirely, not written empty.
  if (c.WithAmount) {
    text += "|amount_units=";
    text += c.AmountUnits;
    text += "|receiver=";
    text += c.Receiver;
  }
  text += "|microtimestamputc=";
  text += std::to_string(c.Microtimestamp);
  return text;
}

std::optional<walletBudgetAuthRefusal> verifyWalletBudgetSignature(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   walletBudgetClaim claim,
                                                                   const Json& payload, int64_t nowMicros,
                                                                   walletBudgetSigner* signer) {
  const std::string signature = frame::firstPayloadString(payload, {"signature"});
  if (signature.empty()) return refusal(403, "WALLET_SIGNATURE_REQUIRED", "wallet signature is required");
  auto micro = frame::firstPayloadInt64(payload, {"microtimestamputc"});
  if (!micro || *micro <= 0)
    return refusal(400, "WALLET_SIGNATURE_TIMESTAMP_INVALID", "microtimestamputc must be a positive integer");
  // Both ends are inclusive: with the clock at 20000000, times from 15000000 to 25000000 pass and
  // 14999999 is refused.
  if (*micro < nowMicros - kBudgetSignatureWindowMicros || *micro > nowMicros + kBudgetSignatureWindowMicros)
    return refusal(403, "WALLET_SIGNATURE_TIMESTAMP_INVALID",
                   "signature expired: microtimestamputc must be within +/-5 seconds");
  // The claim is a copy owned by this call, so the time can be set here without changing the
  // caller's. It must happen before the text is built, or the text would carry the caller's value.
  claim.Microtimestamp = *micro;
  const std::string digestText = walletBudgetSigningText(claim);

  const std::string delegate = frame::firstPayloadString(payload, {"delegate_pubkey"});
  if (!delegate.empty()) {
    // A delegate spends within its transfer rule: the scope must admit the
    // receiver, and an open's amount must fit the limits. Its key signs the
    // same text with the delegate key appended, as for transfers.
    auto key = traffic::decodeMLDSATransport(delegate);
    if (!key || key->size() != frame::kMLDSA65PublicKeyBytes)
      return refusal(403, "WALLET_SIGNATURE_INVALID", "delegate_pubkey is invalid");
    auto sig = traffic::decodeMLDSATransport(signature);
    if (!sig) return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet signature is invalid");
    // An unset optional tells the rule check that the request has no receiver or no amount, which
    // differs from passing an empty one.
    std::optional<std::string_view> receiver, amount;
    if (!claim.Receiver.empty()) receiver = claim.Receiver;
    if (claim.WithAmount) amount = claim.AmountUnits;
    // On success this yields the id of the admitting rule, kept for the signer. On failure its own
    // status, code and message go out unchanged.
    auto rule = ledger::checkWalletTransferDSRRule(app, ctx, claim.WalletID, delegate, receiver, amount);
    if (!rule) return refusal(rule.error().Status, rule.error().Code, rule.error().Message);
    // The key is appended as the payload sent it, not in decoded form, so the delegate must sign
    // that same spelling.
    auto digest = platform::crypto::sha3_256(std::string_view(digestText + "|delegate_pubkey=" + delegate));
    traffic::mldsaVerifyItem item{traffic::Bytes(digest.begin(), digest.end()), std::move(*sig),
                                  std::move(*key)};
    auto verified = traffic::verifyMLDSA65Batch(app, ctx, std::span(&item, 1));
    if (!verified)
      return refusal(503, "WALLET_SIGNATURE_VERIFIER_UNAVAILABLE", "wallet signature verifier failed");
    // The size test also guards the index: an answer without exactly one verdict counts as an
    // invalid signature.
    if (verified->size() != 1 || !(*verified)[0])
      return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet signature is invalid");
    // The recorded digest is the one over the extended text, so it differs from what the wallet
    // itself would have signed for the same claim.
    if (signer) *signer = walletBudgetSigner{*rule, delegate, signedMessageOf(claim.WalletID, digest)};
    return std::nullopt;
  }

  auto o = verifyWalletKeySignature(app, ctx, claim.WalletID, digestText, signature);
  switch (o.Check) {
    case walletSignatureCheck::Valid:
      if (signer) *signer = walletBudgetSigner{0, "", signedMessageOfText(claim.WalletID, digestText)};
      return std::nullopt;
    case walletSignatureCheck::LookupFailed:
      return refusal(503, "WALLET_BALANCE_UNAVAILABLE", "wallet signing record lookup failed");
    case walletSignatureCheck::KeyMissing:
      return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet is not registered in PQ runtime");
    case walletSignatureCheck::KeyInvalid:
      return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet public key is invalid");
    case walletSignatureCheck::VerifierFailed:
      return refusal(503, "WALLET_SIGNATURE_VERIFIER_UNAVAILABLE", "wallet signature verifier failed");
    // An undecodable signature and one that does not match leave the switch for the shared refusal
    // below, so both get the same answer.
    case walletSignatureCheck::SignatureUndecodable:
    case walletSignatureCheck::SignatureInvalid:
      break;
  }
  return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet signature is invalid");
}

}  // namespace meshd::wallets
