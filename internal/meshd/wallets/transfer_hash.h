// The legacy transfer hash that names every public transfer and faucet grant in
// the ttx table.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/crypto/digest.h"

namespace meshd::wallets {

// The first 16 bytes of SHA3-256 over "sender|receiver|amount|signature|time",
// time being the microtimestamp's whole second in UTC as "YYYY-MM-DD HH:MM:SS".
// The texts are hashed exactly as given: the amount is the signed 9-decimal
// text and the signature its transport text.
platform::crypto::Digest128 walletTransferHash(std::string_view senderWalletID,
                                               std::string_view receiverWalletID, std::string_view amount,
                                               std::string_view signature, std::int64_t microtimestamp);

}  // namespace meshd::wallets
