// The balance cache reconciler: a background task that compares the per-wallet
// balance cache (tokens) with the canonical projection (units) and the
// projection with the wallets' history, wallet by wallet and in total, and each
// coupon's cached balance with its ledger, and records the verdict, its reasons
// and the first disagreeing wallets and coupons in the cache state row. It
// measures and records only; it repairs no balance. It also folds the running
// money totals the supply audit reads, and realigns them with the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::wallets {

// What one run left in the state row.
struct walletBalanceCacheReconciliation {
  int64_t CacheHeight = 0;
  int64_t CanonicalHeight = 0;
  std::string CacheTotal;
  std::string CanonicalTotal;
  int64_t MismatchWallets = 0;
  std::string Status;
  // What the run found, in the supply audit's words ("negative_balances",
  // "history_circulation_mismatch", "cache_mismatch", "coupon_cache_mismatch").
  std::vector<std::string> Reasons;
  // The first few (at most 10, ascending) of the wallets that disagree.
  std::vector<std::string> MismatchedWallets;
  // Coupons whose cached balance is not the sum of their ledger: the number
  // and the first few ids.
  int64_t MismatchCoupons = 0;
  std::vector<std::string> MismatchedCoupons;
};

// RELAY_WALLET_CACHE_RECONCILE_INTERVAL (default 300 s, at least 60 s),
// _TIMEOUT (10 s, at least 1 s) and _GRACE (30 s, at least 10 s).
frame::Duration walletBalanceCacheReconcileInterval();
frame::Duration walletBalanceCacheReconcileTimeout();
frame::Duration walletBalanceCacheReconcileGrace();
// The larger of RELAY_WALLET_CACHE_STALE_AFTER and interval + timeout + grace.
frame::Duration walletBalanceCacheStaleAfter();
// {"interval_seconds", "timeout_seconds", "grace_seconds",
//  "minimum_stale_after_seconds", "stale_after_seconds"}, whole seconds.
platform::json::Json walletBalanceCacheReconciliationPolicy();

// One run on the background pool (else the hot pool) under the run's time
// limit. Nothing without a pool or the tables; a failure is logged and gives
// nothing.
std::optional<walletBalanceCacheReconciliation> runWalletBalanceCacheReconciliation(
    frame::App& app, const platform::Context& ctx);

// Starts the task (a run at once, then one per interval) unless the App has no
// pool or RELAY_WALLET_CACHE_RECONCILE_ENABLED is off. Close stops it.
void startWalletBalanceCacheReconciler(frame::App& app);

}  // namespace meshd::wallets
