/*
 * Decides whether a budget request carries a fresh signature made with the wallet's own key. The
 * text to verify is rebuilt from the caller's claim plus the timestamp in the payload, hashed, and
 * checked against the public key in the wallet's signing record. An empty optional means accepted;
 * otherwise the refusal holds the status, code and message to answer with. The checks that need
 * only the payload run before the record lookup and the verifier call.
 */
#include "meshd/wallets/budget_auth.h"

#include <chrono>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"
#include "platform/crypto/digest.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

walletBudgetAuthRefusal refusal(int status, std::string code, std::string message) {
  return walletBudgetAuthRefusal{status, std::move(code), std::move(message)};
}

}  // namespace

int64_t unixMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names, order and separators are part of what the wallet signs, so changing one breaks every
// signer. With an amount of 5 the text reads
// QORv3|op=O|wallet=W|K=I|operation_id=N|amount_units=5|receiver=R|microtimestamputc=1. Without
// WithAmount the amount and receiver parts are left out altogether, not written empty.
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
                                                                   const Json& payload, int64_t nowMicros) {
  const std::string signature = frame::firstPayloadString(payload, {"signature"});
  if (signature.empty()) return refusal(403, "WALLET_SIGNATURE_REQUIRED", "wallet signature is required");
  auto micro = frame::firstPayloadInt64(payload, {"microtimestamputc"});
  // A missing, zero or negative time is a malformed request (400); a well-formed time outside the
  // window is a refusal (403).
  if (!micro || *micro <= 0)
    return refusal(400, "WALLET_SIGNATURE_TIMESTAMP_INVALID", "microtimestamputc must be a positive integer");
  // Both bounds are inclusive and cover past and future alike.
  if (*micro < nowMicros - kBudgetSignatureWindowMicros || *micro > nowMicros + kBudgetSignatureWindowMicros)
    return refusal(403, "WALLET_SIGNATURE_TIMESTAMP_INVALID",
                   "signature expired: microtimestamputc must be within +/-5 seconds");
  // claim is a by-value copy, so the caller's object stays untouched.
  claim.Microtimestamp = *micro;
  // A delegate may spend only within its rule's scope and limits; until that
  // check serves the budget routes, only the wallet's own key is accepted.
  if (!frame::firstPayloadString(payload, {"delegate_pubkey"}).empty())
    return refusal(403, "DSR_BUDGET_NOT_ALLOWED", "budget routes accept only the wallet's own signature");

  auto records = fetchWalletSigningRecords(app, ctx, {std::string(claim.WalletID)});
  // A failed lookup answers 503, while an absent or unusable record is the wallet's own problem
  // and answers 403.
  if (!records) return refusal(503, "WALLET_BALANCE_UNAVAILABLE", "wallet signing record lookup failed");
  auto it = records->find(std::string(claim.WalletID));
  if (it == records->end() || !it->second.usable())
    return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet is not registered in PQ runtime");
  auto key = traffic::decodeMLDSATransport(it->second.PublicKey);
  if (!key) return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet public key is invalid");
  auto sig = traffic::decodeMLDSATransport(signature);
  if (!sig) return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet signature is invalid");

  // The signature covers the SHA3-256 digest of the text, not the text itself.
  auto digest = platform::crypto::sha3_256(std::string_view(walletBudgetSigningText(claim)));
  std::vector<traffic::mldsaVerifyItem> items{traffic::mldsaVerifyItem{
      traffic::Bytes(digest.begin(), digest.end()), std::move(*sig), std::move(*key)}};
  auto verified = traffic::verifyMLDSA65Batch(app, ctx, items);
  if (!verified)
    return refusal(503, "WALLET_SIGNATURE_VERIFIER_UNAVAILABLE", "wallet signature verifier failed");
  // One item went in, so a result of any other length is refused like a wrong signature.
  if (verified->size() != 1 || !(*verified)[0])
    return refusal(403, "WALLET_SIGNATURE_INVALID", "wallet signature is invalid");
  return std::nullopt;
}

}  // namespace meshd::wallets
