// Token amount texts of the faucet (built-in signup amount, faucet policy) as
// integer units.
#pragma once

#include <string_view>

#include "meshd/frame/amounts.h"
#include "platform/error.h"

namespace meshd::wallets {

// The built-in signup faucet amount and its units.
inline constexpr std::string_view kSignupFaucetAmount = "0.128256510";
inline constexpr long long kSignupFaucetUnits = 128256510;

// "," is read as the point, the text is trimmed; the whole part (empty as "0")
// and at most nine fraction digits, padded to nine, make the units, which must
// be above zero. A leading "+" is read; a "-", letters, a second point, inner
// white space or an exponent are not. Every failure is the ledger amount error.
platform::Result<frame::BigInt> decimal9ToUnits(std::string_view amount);

}  // namespace meshd::wallets
