// A wallet's identity as a signup (or a replicated identity operation) states
// it, the checks it must pass before anything is stored, and the refusals that
// carry their own HTTP answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/amounts.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kDefaultSignAlgorithm = "ML-DSA-65";
inline constexpr std::string_view kDefaultCryptoProfile = "qor-pq-v1";
inline constexpr std::string_view kKEMAlgorithm = "ML-KEM-768";
inline constexpr std::size_t kMLKEM768PublicKeyBytes = 1184;

// One parsed signup; every text trimmed.
struct walletSignupInput {
  std::string WalletID;
  std::string SignPublicKey;
  std::string SignAlgorithm;  // "ML-DSA-65" when none was given
  std::string KEMPublicKey;   // empty: none given
  std::string CryptoProfile;  // "qor-pq-v1" when none was given
  frame::BigInt FaucetUnits;
  std::string FaucetAmount;
  std::string DerivedWalletID;  // set once the key passed its checks
  std::string Error;            // empty when the input is acceptable
};

// Reads "wallet_id", "sign_public_key", "sign_public_key_algorithm",
// "wallet_public_key_mlkem768" and "crypto_profile" (legacy value texts,
// trimmed), applies the defaults and runs the checks in order; the first that
// fails sets Error. The algorithm alias "PQ_MLDSA65" (any case) becomes
// "ML-DSA-65", the name every verifier accepts; other texts are kept as sent.
walletSignupInput parseWalletSignupInput(const platform::json::Json& payload);

// The signup input of a replicated identity operation: its texts trimmed, the
// ML-KEM key from "wallet_public_key_mlkem768" or else "kem_public_key", then
// the same checks as a signup.
walletSignupInput walletSignupInputFromIdentityPayload(const platform::json::Json& operation);

// A refusal that the signup route answers with Status and {"error": Message}.
struct walletSignupError {
  int Status = 500;
  std::string_view Message;
};

// The signing key of a wallet never changes.
inline constexpr walletSignupError kSignKeyRotationRefused{403, "Ротация sign_public_key запрещена"};
// A signup is not signed, so it may add a wallet's ML-KEM key but never
// replace one that anybody could otherwise take over.
inline constexpr walletSignupError kKEMKeyReplacementRefused{409,
                                                             "Замена wallet_public_key_mlkem768 запрещена"};

// A legacy faucet grant that the faucet wallet cannot pay, or that would
// push the supply past the minted total.
inline constexpr walletSignupError kFaucetFundsMissing{500, "Недостаточно средств"};
inline constexpr walletSignupError kFaucetMintLimit{500, "Превышен лимит отчеканенных токенов"};

// The error value of a refusal.
platform::Error signupRefusal(const walletSignupError& refusal);
// The refusal that err is or wraps; nothing for any other error.
std::optional<walletSignupError> asWalletSignupError(const platform::Error& err);

}  // namespace meshd::wallets
