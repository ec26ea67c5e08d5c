// The entry of the public balance route's answer cache (App state of the wallets area).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/json/value.h"

namespace meshd::wallets {

// One answer, kept for RELAY_WALLET_BALANCE_CACHE_TTL.
struct walletBalanceCacheEntry {
  std::chrono::steady_clock::time_point ExpiresAt{};
  platform::json::Json Payload;
};

// Above this many entries a store first drops the expired ones; live entries
// stay, so the size is bounded by the answers of one lifetime.
inline constexpr std::size_t kWalletBalanceCacheSweepAbove = 2048;

using walletBalanceCacheMap = std::unordered_map<std::string, walletBalanceCacheEntry>;

}  // namespace meshd::wallets
