// The signing text of a nonce fee leg and the once-only key of a signed leg:
// what a payer signs and what a leg is paid once under. Kept apart from the
// issue routes so that the ledger can rebuild a peer's fee leg from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/digest.h"

namespace meshd::nonces {

// "QORv3|op=..|sender=..|receiver=..|amount=..|microtimestamputc=..|memo=.."
// and "|delegate_pubkey=.." when a delegate signs.
std::string walletNonceReadMessageText(std::string_view op, std::string_view sender,
                                       std::string_view receiver, std::string_view amount,
                                       int64_t microtimestamputc, std::string_view memo,
                                       std::string_view delegatePubkey);
platform::crypto::Digest256 walletNonceReadMessageHash(std::string_view op, std::string_view sender,
                                                       std::string_view receiver, std::string_view amount,
                                                       int64_t microtimestamputc, std::string_view memo,
                                                       std::string_view delegatePubkey);

// "fee-leg:<payer>:<hex digest>:<leg>", leg "server" or "relay".
std::string feeLegOnceKey(std::string_view payer, const platform::crypto::Digest256& digest,
                          std::string_view leg);

}  // namespace meshd::nonces
