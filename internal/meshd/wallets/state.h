// The wallets area's part of the App. Each cache has its own lock, held only to
// read or replace entries, never during a database read.
#pragma once

#include "meshd/wallets/balance_answer_cache.h"
#include "meshd/wallets/faucet_tool.h"
#include "meshd/wallets/signing_records.h"

namespace meshd::wallets {

struct State {
  // Identity and signing-key records. The signing-key cache is keyed by wallet
  // id; its entries expire and are swept above kWalletSigningCacheSweepAbove
  // entries; concurrent misses of one set of ids share one load.
  std::mutex walletSigningCacheMu;
  std::unordered_map<std::string, walletSigningCacheEntry> walletSigningCache;
  frame::SingleFlight<std::string, platform::Result<walletSigningRecords>> walletSigningGroup;

  // Balances and balance caches.
  std::mutex walletBalanceCacheMu;
  walletBalanceCacheMap walletBalanceCache;  // wallet id -> answer

  // The faucet signer: the outside wallet tool, set once at start (tests put
  // another signer in its place before the App serves).
  faucetSigner faucet;
};

}  // namespace meshd::wallets
