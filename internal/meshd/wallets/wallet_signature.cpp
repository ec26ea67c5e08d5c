/*
 * Checks a wallet's signature in two stages. The first looks up the signing record and decodes the
 * stored key and the signature text, stopping at the first refusal; the second passes the digest,
 * signature and key to the batch verifier. The refusal travels inside the inputs, so the stages
 * can be called apart or chained, as the digest and message forms do.
 */
#include "meshd/wallets/wallet_signature.h"

#include <span>
#include <string>

#include "meshd/frame/encoding.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"

namespace meshd::wallets {

namespace {

// Leaves Signature empty, so the refusals built here carry no signature bytes; the valid path
// fills it in afterwards.
walletSignatureOutcome outcome(walletSignatureCheck check, platform::Error err = {}) {
  walletSignatureOutcome o;
  o.Check = check;
  o.Error = std::move(err);
  return o;
}

}  // namespace

walletSignatureInputs walletKeySignatureInputs(frame::App& app, const platform::Context& ctx,
                                               std::string_view walletID, std::string_view signature) {
  const std::string id(walletID);
  walletSignatureInputs in;
  auto records = fetchWalletSigningRecords(app, ctx, {id});
  if (!records) {
    // A failed read stays apart from a missing key, so a caller can tell a lookup error from a
    // wallet without a usable key.
    in.Outcome = outcome(walletSignatureCheck::LookupFailed,
                         std::move(records.error()).wrap("wallet signing record"));
    return in;
  }
  auto it = records->find(id);
  if (it == records->end() || !it->second.usable()) {
    in.Outcome = outcome(walletSignatureCheck::KeyMissing);
    return in;
  }
  const walletSigningRecord& record = it->second;
  auto key = record.decodedKey();
  if (!key || key->size() != frame::kMLDSA65PublicKeyBytes) {
    in.Outcome = outcome(walletSignatureCheck::KeyInvalid);
    return in;
  }
  // The signature text is decoded only after the key has passed, so a wallet without a usable key
  // gives KeyMissing even when its signature is malformed too.
  auto sig = traffic::decodeMLDSATransport(signature);
  if (!sig) {
    in.Outcome = outcome(walletSignatureCheck::SignatureUndecodable);
    return in;
  }
  // Valid here means only that the inputs are ready; no signature has been verified yet.
  in.Outcome = outcome(walletSignatureCheck::Valid);
  in.Outcome.Signature = std::move(*sig);
  in.PublicKey = std::move(*key);
  return in;
}

walletSignatureOutcome verifyWalletKeySignatureInputs(frame::App& app, const platform::Context& ctx,
                                                      const platform::crypto::Digest256& digest,
                                                      walletSignatureInputs inputs) {
  // An earlier refusal is handed back unchanged and the verifier is not called.
  if (!inputs.Outcome.valid()) return std::move(inputs.Outcome);
  // The signature is not moved, because the outcome returned on success still has to hold it; the
  // key is not needed again.
  traffic::mldsaVerifyItem item{traffic::Bytes(digest.begin(), digest.end()), inputs.Outcome.Signature,
                                std::move(inputs.PublicKey)};
  auto results = traffic::verifyMLDSA65Batch(app, ctx, std::span(&item, 1));
  if (!results)
    return outcome(walletSignatureCheck::VerifierFailed,
                   std::move(results.error()).wrap("wallet signature verification"));
  // One item must bring exactly one answer. The size is tested before the index, and any other
  // count is refused as an invalid signature.
  if (results->size() != 1 || !(*results)[0]) return outcome(walletSignatureCheck::SignatureInvalid);
  return std::move(inputs.Outcome);
}

walletSignatureOutcome verifyWalletKeySignatureOfDigest(frame::App& app, const platform::Context& ctx,
                                                        std::string_view walletID,
                                                        const platform::crypto::Digest256& digest,
                                                        std::string_view signature) {
  return verifyWalletKeySignatureInputs(app, ctx, digest, walletKeySignatureInputs(app, ctx, walletID, signature));
}

walletSignatureOutcome verifyWalletKeySignature(frame::App& app, const platform::Context& ctx,
                                                std::string_view walletID, std::string_view message,
                                                std::string_view signature) {
  return verifyWalletKeySignatureOfDigest(app, ctx, walletID, platform::crypto::sha3_256(message), signature);
}

}  // namespace meshd::wallets
