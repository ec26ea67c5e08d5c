// GET and POST /wallet/balance: a registered wallet's balance in the legacy
// answer form, with a short per-wallet answer cache.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::wallets {

// The payload's wallet_id; {"balance": the 9-decimal balance (the cache row, or
// the sum over ttx and minting), "wallet_id": this node's own wallet id,
// "zk_dev_fund_wallet_id" when known}; {"balance": false} for an unregistered
// wallet (never cached).
void handleWalletBalance(frame::App& app, platform::http::ResponseWriter& w,
                         const platform::json::Json& payload, frame::Instant start);

// RELAY_WALLET_BALANCE_CACHE_TTL as a positive duration text, else 200 ms.
std::chrono::nanoseconds walletBalanceCacheTTL();
// A copy of the wallet's answer while it is fresh.
std::optional<platform::json::Json> cachedWalletBalance(frame::App& app, std::string_view walletID);
// Keeps a copy of a non-null answer for the lifetime.
void storeWalletBalanceCache(frame::App& app, std::string_view walletID, const platform::json::Json& answer);

void registerBalanceHandlers(frame::HandlerTable& table);

}  // namespace meshd::wallets
