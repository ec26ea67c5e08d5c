// The ledger area's part of the App: the wallet-write readiness cache and the
// wallet-write peer cache, each behind its own lock, held only to read or
// replace one entry (never during a build or a probe), and the store override.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/json/value.h"

namespace meshd::ledger {

class WalletLedgerRepository;

struct walletTransferReadinessCacheEntry {
  std::chrono::steady_clock::time_point ExpiresAt{};
  std::optional<platform::json::Json> Payload;  // absent until the first store
};

struct State {
  // Peers beyond this many make a store drop the expired entries first, then the
  // one closest to expiry.
  static constexpr std::size_t kPeerCacheMaxEntries = 1024;

  mutable std::mutex walletWriteCacheMu;
  walletTransferReadinessCacheEntry walletWriteCache;

  // Keyed by the peer's normal base URL.
  mutable std::mutex walletWritePeerCacheMu;
  std::unordered_map<std::string, walletTransferReadinessCacheEntry> walletWritePeerCache;

  // A store that replaces the SQL one; never set by the node itself (tests set it).
  std::shared_ptr<WalletLedgerRepository> walletLedger;
};

}  // namespace meshd::ledger
