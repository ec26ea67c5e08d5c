#include "meshd/wallets/wallet_signature.h"

#include <span>
#include <string>

#include "meshd/frame/encoding.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"

namespace meshd::wallets {

namespace {

walletSignatureOutcome outcome(walletSignatureCheck check, platform::Error err = {}) {
  walletSignatureOutcome o;
  o.Check = check;
  o.Error = std::move(err);
  return o;
}

}  // namespace

walletSignatureOutcome verifyWalletKeySignatureOfDigest(frame::App& app, const platform::Context& ctx,
                                                        std::string_view walletID,
                                                        const platform::crypto::Digest256& digest,
                                                        std::string_view signature) {
  const std::string id(walletID);
  auto records = fetchWalletSigningRecords(app, ctx, {id});
  if (!records)
    return outcome(walletSignatureCheck::LookupFailed,
                   std::move(records.error()).wrap("wallet signing record"));
  auto it = records->find(id);
  if (it == records->end() || !it->second.usable()) return outcome(walletSignatureCheck::KeyMissing);
  auto key = traffic::decodeMLDSATransport(it->second.PublicKey);
  if (!key || key->size() != frame::kMLDSA65PublicKeyBytes) return outcome(walletSignatureCheck::KeyInvalid);
  auto sig = traffic::decodeMLDSATransport(signature);
  if (!sig) return outcome(walletSignatureCheck::SignatureUndecodable);
  traffic::mldsaVerifyItem item{traffic::Bytes(digest.begin(), digest.end()), *sig, std::move(*key)};
  auto results = traffic::verifyMLDSA65Batch(app, ctx, std::span(&item, 1));
  if (!results)
    return outcome(walletSignatureCheck::VerifierFailed,
                   std::move(results.error()).wrap("wallet signature verification"));
  if (results->size() != 1 || !(*results)[0]) return outcome(walletSignatureCheck::SignatureInvalid);
  walletSignatureOutcome ok = outcome(walletSignatureCheck::Valid);
  ok.Signature = std::move(*sig);
  return ok;
}

walletSignatureOutcome verifyWalletKeySignature(frame::App& app, const platform::Context& ctx,
                                                std::string_view walletID, std::string_view message,
                                                std::string_view signature) {
  return verifyWalletKeySignatureOfDigest(app, ctx, walletID, platform::crypto::sha3_256(message), signature);
}

}  // namespace meshd::wallets
