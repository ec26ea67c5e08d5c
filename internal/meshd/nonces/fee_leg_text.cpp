#include "meshd/nonces/fee_leg_text.h"

namespace meshd::nonces {

std::string walletNonceReadMessageText(std::string_view op, std::string_view sender,
                                       std::string_view receiver, std::string_view amount,
                                       int64_t microtimestamputc, std::string_view memo,
                                       std::string_view delegatePubkey) {
  std::string text = "QORv3|op=" + std::string(op) + "|sender=" + std::string(sender) +
                     "|receiver=" + std::string(receiver) + "|amount=" + std::string(amount) +
                     "|microtimestamputc=" + std::to_string(microtimestamputc) + "|memo=" + std::string(memo);
  if (!delegatePubkey.empty()) text += "|delegate_pubkey=" + std::string(delegatePubkey);
  return text;
}

platform::crypto::Digest256 walletNonceReadMessageHash(std::string_view op, std::string_view sender,
                                                       std::string_view receiver, std::string_view amount,
                                                       int64_t microtimestamputc, std::string_view memo,
                                                       std::string_view delegatePubkey) {
  return platform::crypto::sha3_256(
      walletNonceReadMessageText(op, sender, receiver, amount, microtimestamputc, memo, delegatePubkey));
}

std::string feeLegOnceKey(std::string_view payer, const platform::crypto::Digest256& digest,
                          std::string_view leg) {
  return "fee-leg:" + std::string(payer) + ":" +
         platform::crypto::hexEncode(platform::crypto::ByteView(digest)) + ":" + std::string(leg);
}

}  // namespace meshd::nonces
