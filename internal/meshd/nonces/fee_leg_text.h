// The signing text of a nonce fee leg and the once-only key of a signed leg:
// what a payer signs and what a leg is paid once under. Kept apart from the
// issue routes so that the ledger can rebuild a peer's fee leg from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// "fee-leg:<payer>:<hex digest>": the text a payer signed pays once, in
// whichever role (server or relay leg) a request presents it.
std::string feeLegOnceKey(std::string_view payer, const platform::crypto::Digest256& digest);

// The keys of a signed pair: the server leg's and the relay leg's. A pair
// whose two legs are one text (one receiver, one fee) pays it twice, so its
// relay leg takes "<key>:relay".
std::pair<std::string, std::string> feeLegOnceKeys(std::string_view payer,
                                                   const platform::crypto::Digest256& server,
                                                   const platform::crypto::Digest256& relay);

// Keys recorded before the role left the key ended in ":server" or ":relay":
// the keys to look up for these, those forms included.
std::vector<std::string> feeLegOnceLookupKeys(const std::vector<std::string>& keys);
// The key (of keys) that a recorded key stands for; empty when none.
std::string feeLegOnceKeyFor(std::string_view recorded, const std::vector<std::string>& keys);

// Whether a ledger idempotency key is the once-only key of this leg's text,
// in the form of today or of earlier records (a peer may still send those).
bool isFeeLegOnceKeyOf(std::string_view key, std::string_view payer,
                       const platform::crypto::Digest256& digest, std::string_view leg);

}  // namespace meshd::nonces
