/*
 * Turns a signup payload into one normalised input that has either passed its checks or carries
 * the first failure in Error, which callers must read before they store anything. A replicated
 * identity operation is rebuilt as such a payload and sent through the same parser, so both
 * sources meet the same defaults and checks. Refusals take a separate path: they travel as
 * Conflict errors and are recognised again by their message.
 */
#include "meshd/wallets/signup_input.h"

#include <array>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/decimal9_units.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

// A refusal must be listed here to be recognised by asWalletSignupError; one left out would come
// back as nullopt.
constexpr std::array<const walletSignupError*, 4> kRefusals = {
    &kSignKeyRotationRefused, &kKEMKeyReplacementRefused, &kFaucetFundsMissing, &kFaucetMintLimit};

std::string legacyText(const Json& payload, std::string_view key) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(frame::member(payload, key))));
}

std::string checkInput(const walletSignupInput& in, std::string& derived) {
  if (in.WalletID.empty()) return "wallet_id обязателен";
  if (!isWalletID(in.WalletID)) return "wallet_id должен содержать 32 латинских букв или цифр";
  if (in.SignPublicKey.empty()) return "Укажите sign_public_key (ML-DSA-65, base64url)";
  if (!frame::validateMLDSA65PublicKeyTransport(in.SignAlgorithm, in.SignPublicKey)) {
    return "Неверный формат sign_public_key для ML-DSA-65";
  }
  // The ML-KEM key is optional, so only a non-empty one is checked.
  if (!in.KEMPublicKey.empty() && !validateBase64URLRawLength(in.KEMPublicKey, kMLKEM768PublicKeyBytes)) {
    return "Неверный формат wallet_public_key_mlkem768 (ожидается base64url ML-KEM-768)";
  }
  auto id = deriveWalletIDFromSignPublicKey(in.SignPublicKey, in.SignAlgorithm);
  if (!id) return id.error().message();
  // Set before the comparison, so after WALLET_ID_MISMATCH it still holds the id that the key
  // gives.
  derived = std::move(*id);
  if (derived != in.WalletID) return "WALLET_ID_MISMATCH";
  return {};
}

}  // namespace

walletSignupInput parseWalletSignupInput(const Json& payload) {
  walletSignupInput in;
  in.WalletID = legacyText(payload, "wallet_id");
  in.SignPublicKey = legacyText(payload, "sign_public_key");
  in.SignAlgorithm = legacyText(payload, "sign_public_key_algorithm");
  in.KEMPublicKey = legacyText(payload, "wallet_public_key_mlkem768");
  in.CryptoProfile = legacyText(payload, "crypto_profile");
  // A key stored under the alias would fail every verifier's algorithm rule.
  if (in.SignAlgorithm.empty() || frame::asciiLower(in.SignAlgorithm) == "pq_mldsa65") {
    in.SignAlgorithm = kDefaultSignAlgorithm;
  }
  if (in.CryptoProfile.empty()) in.CryptoProfile = kDefaultCryptoProfile;
  in.FaucetAmount = kSignupFaucetAmount;
  in.FaucetUnits = kSignupFaucetUnits;
  // Must come after the defaults and the alias, since the key check and the id derivation both use
  // SignAlgorithm.
  in.Error = checkInput(in, in.DerivedWalletID);
  return in;
}

walletSignupInput walletSignupInputFromIdentityPayload(const Json& operation) {
  auto text = [&](std::string_view key) { return frame::relayString(frame::member(operation, key)); };
  std::string kem = text("wallet_public_key_mlkem768");
  // A first name that is present but empty falls back to the second as well.
  if (kem.empty()) kem = text("kem_public_key");
  // parseWalletSignupInput applies the algorithm and profile defaults.
  return parseWalletSignupInput(Json::obj({
      {"wallet_id", text("wallet_id")},
      {"sign_public_key", text("sign_public_key")},
      {"sign_public_key_algorithm", text("sign_public_key_algorithm")},
      {"wallet_public_key_mlkem768", kem},
      {"crypto_profile", text("crypto_profile")},
  }));
}

// Status does not travel in the error. kFaucetFundsMissing goes out as a Conflict, and
// asWalletSignupError finds its 500 again through the message, so the messages must stay distinct.
platform::Error signupRefusal(const walletSignupError& refusal) {
  return platform::Error(platform::ErrorCode::Conflict, std::string(refusal.Message));
}

std::optional<walletSignupError> asWalletSignupError(const platform::Error& err) {
  // Compares each link's own message, so context added by wrapping does not hide a refusal, and a
  // Conflict with another text does not end the search.
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() != platform::ErrorCode::Conflict) continue;
    for (const auto* r : kRefusals) {
      if (e->own_message() == r->Message) return *r;
    }
  }
  return std::nullopt;
}

}  // namespace meshd::wallets
