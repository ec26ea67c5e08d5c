/*
 * Checks who signed a registry change and bounds how long its transaction may wait. One check
 * verifies the signature over a signing string, the other ties the wallet id to the public key,
 * and a change needs both to be bound to a wallet. Both read SERVICE_REGISTRY_REQUIRE_SIGNATURE on
 * each call and succeed at once when it is off.
 */
#include "meshd/services/signature_checks.h"

#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::services {

svcStatus serviceRegistryVerifySignature(frame::App& app, const platform::Context& ctx,
                                         std::string_view signing, std::string_view signature,
                                         std::string_view publicKey, std::string_view code) {
  if (!frame::envBool("SERVICE_REGISTRY_REQUIRE_SIGNATURE", true)) return {};
  auto sig = frame::decodeBase64URLRaw(signature);
  auto key = frame::decodeBase64URLRaw(publicKey);
  if (signature.empty() || publicKey.empty() || !sig || !key)
    return svcFail(400, code, "Signature or public key is not valid base64url");
  traffic::mldsaVerifyItem item;
  item.Message.assign(signing.begin(), signing.end());
  item.Signature.assign(sig->begin(), sig->end());
  item.PublicKey.assign(key->begin(), key->end());
  auto res = traffic::verifyMLDSA65Batch(app, ctx, std::span<const traffic::mldsaVerifyItem>(&item, 1));
  // A failed batch call, a result of the wrong size and a bad signature all give this one message.
  // serviceRegistryVerifySignedChange compares it word for word to decide whether to try the old
  // text, so both places must change together.
  if (!res || res->size() != 1 || !(*res)[0]) return svcFail(400, code, "Signature verification failed");
  return {};
}

svcStatus serviceRegistryAssertWalletMatchesPublicKey(std::string_view walletID, std::string_view publicKey,
                                                      std::string_view code) {
  if (!frame::envBool("SERVICE_REGISTRY_REQUIRE_SIGNATURE", true)) return {};
  auto derived = wallets::deriveWalletIDFromSignPublicKey(publicKey, "ML-DSA-65");
  if (!derived) return svcFail(400, code, "Unable to derive wallet_id from public key");
  if (*derived != walletID) return svcFail(400, code, "wallet_id does not match public key");
  return {};
}

platform::Status serviceRegistrySetLocalMutationTimeouts(const platform::Context& ctx, platform::db::Tx& tx) {
  // SET LOCAL ends with the transaction, so the limits do not follow a connection back to its
  // pool.
  if (auto r = tx.exec(ctx, "SET LOCAL lock_timeout = '2500ms'"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = tx.exec(ctx, "SET LOCAL statement_timeout = '8000ms'"); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace meshd::services
