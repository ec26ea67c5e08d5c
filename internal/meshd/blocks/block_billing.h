// The billing order a block commit or validate may carry: the payer, the
// storage server's and the relay's wallets, the two fee amounts and the
// payer's two fee signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace meshd::blocks {

using platform::json::Json;

struct blockCommitBilling {
  std::string Op;  // "read" or "write"
  std::string WalletID, ServerWalletID, RelayWalletID;
  std::string ServerAmount, RelayAmount;  // 9 decimals
  int64_t BlocksCount = 0;
  std::string Memo;
  int64_t MicrotimestampUTC = 0;
  std::string Sign, SignRelay;
};

// A signature is only good this far from this node's clock when its billing
// arrives, as for a nonce purchase.
inline constexpr int64_t kBillingSignatureWindowMicro = 5'000'000;
inline constexpr std::string_view kBillingSignatureExpired =
    "Подпись просрочена (microtimestamputc должен быть в пределах ±5 секунд от текущего времени)";

// Any of op, server_wallet_id, relay_wallet_id, amount, relay_amount,
// blocks_count, memo, microtimestamputc, sign, sign_relay with a non-blank
// loose text (wallet_id alone is none).
bool blockCommitHasBillingSignal(const Json& item);

// The order, or the first message of what is wrong.
struct parsedBlockCommitBilling {
  blockCommitBilling Billing;
  std::string Message;
};
parsedBlockCommitBilling parseBlockCommitBilling(const Json& item);
// Whether the microtimestamp lies within the signature window of now.
bool blockBillingWithinWindow(int64_t microtimestamputc);

// The amount as integer part, point and 9 decimals, or the message.
struct blockDecimal {
  std::string Text;
  std::string Message;
};
blockDecimal blockCommitDecimal(const Json& value, std::string_view key);

// Exactly 32 ASCII letters or digits.
bool isWalletID32(std::string_view id);

}  // namespace meshd::blocks
