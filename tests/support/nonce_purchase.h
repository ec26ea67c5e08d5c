// A signed nonce purchase body, as a wallet builds it: both fee legs signed by
// the payer (or by a delegate) over the leg texts the node checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/json/value.h"
#include "support/wallet_signer.h"

namespace meshd_test {

// Builds the JSON body of a nonce purchase that carries two signatures, one for each fee leg.
// Purchase holds the inputs; its body() settles one timestamp, has nonceLegText lay out each leg,
// signs that text, and sends the same timestamp and nonce id as fields, so text and fields agree
// unless extra changes them.
inline const std::string kNonceServerWallet(32, 'S'), kNonceRelayWallet(32, 'R');

inline int64_t nonceNowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text a leg's signature covers.
inline std::string nonceLegText(const std::string& op, const std::string& payer, const std::string& receiver,
                                const std::string& fee, int64_t at, const std::string& memo) {
  return "QORv3|op=" + op + "|sender=" + payer + "|receiver=" + receiver + "|amount=" + fee +
         "|microtimestamputc=" + std::to_string(at) + "|memo=" + memo;
}

// The signers are borrowed and must outlive this struct. Set payer before body() even when a
// delegate signs, because the wallet id always comes from payer.
struct Purchase {
  const Signer* payer;
  const Signer* delegate = nullptr;
  std::string nonceID;
  std::string op = "nonce_read";
  std::string serverFee = "0.000001000", relayFee = "0.000001000";
  std::string amount;  // the request's "amount", when set
  int64_t at = 0;
  platform::json::Json extra = platform::json::Json::object();
  std::string serverWallet = kNonceServerWallet, relayWallet = kNonceRelayWallet;

  platform::json::Json body() const {
    using platform::json::Json;
    // Read once so that both legs and the body carry the same microsecond; an at of 0 means now.
    const int64_t t = at ? at : nonceNowMicros();
    const Signer& by = delegate ? *delegate : *payer;
    auto leg = [&](const std::string& receiver, const std::string& fee) {
      std::string text = nonceLegText(op, payer->walletID, receiver, fee, t, nonceID);
      // A delegated text ends "|memo=<nonceID>|delegate_pubkey=<hex>", while its sender stays the
      // payer's wallet.
      if (delegate) text += "|delegate_pubkey=" + delegate->keyHex();
      return by.sign(text);
    };
    Json b = Json::obj({{"wallet_id", payer->walletID},
                        {"server_wallet_id", serverWallet},
                        {"relay_wallet_id", relayWallet},
                        {"nonce_id", nonceID},
                        {"microtimestamputc", t},
                        {"memo", nonceID},
                        {"sign", leg(serverWallet, serverFee)},
                        {"sign_relay", leg(relayWallet, relayFee)}});
    if (delegate) b["delegate_pubkey"] = delegate->keyHex();
    if (!amount.empty()) b["amount"] = amount;
    // Applied last and after signing: an extra key replaces a field of the same name, but the
    // signatures still cover the old value.
    for (const auto& [k, v] : extra.as_object()) b[k] = v;
    return b;
  }
};

}  // namespace meshd_test
