// The wallets area's part of the App. Each cache has its own lock, held only to
// read or replace entries, never during a database read.
#pragma once

#include "meshd/wallets/balance_answer_cache.h"

namespace meshd::wallets {

struct State {
  // Identity and signing-key records.

  // Balances and balance caches.
  std::mutex walletBalanceCacheMu;
  walletBalanceCacheMap walletBalanceCache;  // wallet id -> answer
};

}  // namespace meshd::wallets
