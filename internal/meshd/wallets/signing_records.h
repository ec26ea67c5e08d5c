// Wallets' signing keys as registered in wallet_keys, the rule that says
// whether a verifier may trust one, and the per-wallet cache with positive and
// negative entries that keeps signature checks from reading wallet_keys on
// every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/single_flight.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::wallets {

// One wallet's signing key as stored; NULL columns are empty texts.
struct walletSigningRecord {
  std::string PublicKey;  // sign_public_key, exactly as stored
  std::string Algorithm;  // sign_public_key_algorithm
  std::string CryptoProfile;
  // The key's transport decoding (nullopt: it does not decode), made once when
  // a usable record is loaded and shared by the cache entry and its copies, so
  // that a signature check does not decode the stored text again. Null when
  // not decoded (the check then decodes PublicKey itself).
  std::shared_ptr<const std::optional<std::vector<std::uint8_t>>> DecodedKey{};

  // A key is present, the algorithm is empty or "ML-DSA-65" (any case) and the
  // profile is empty or exactly "qor-pq-v1".
  bool usable() const;
  // The key's transport decoding: the one the record carries, else PublicKey
  // decoded now (nullopt: it does not decode).
  std::optional<std::vector<std::uint8_t>> decodedKey() const;
  // The stored texts; the decoding follows from them.
  bool operator==(const walletSigningRecord& o) const {
    return PublicKey == o.PublicKey && Algorithm == o.Algorithm && CryptoProfile == o.CryptoProfile;
  }
};

// Wallet id -> record, for the listed wallets that have a wallet_keys row.
using walletSigningRecords = std::unordered_map<std::string, walletSigningRecord>;

struct walletSigningCacheEntry {
  std::chrono::steady_clock::time_point ExpiresAt{};
  bool Found = false;  // false: the wallet had no row
  walletSigningRecord Record;
};

// Above this many entries a store drops the expired ones.
inline constexpr std::size_t kWalletSigningCacheSweepAbove = 8192;

// RELAY_WALLET_SIGNING_CACHE_TTL (positive entries), a positive duration text, else 2 s.
std::chrono::nanoseconds walletSigningCacheTTL();
// RELAY_WALLET_SIGNING_NEGATIVE_CACHE_TTL (negative entries), else 250 ms.
std::chrono::nanoseconds walletSigningNegativeCacheTTL();

// The records of the listed wallets through the cache; a wallet without a row
// is absent. Callers apply usable() themselves. An empty list answers at once.
// The error is the load's; no partial result comes with it.
platform::Result<walletSigningRecords> fetchWalletSigningRecords(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 const std::vector<std::string>& walletIDs);

// The loader of missing ids (fetchWalletSigningRecordsDB unless a test gives another).
using walletSigningLoader = std::function<platform::Result<walletSigningRecords>(
    const platform::Context&, const std::vector<std::string>&)>;

// The cached lookup: fresh entries answer, the missing ids are loaded once for
// all concurrent askers of the same set and stored. A failed load is returned
// and nothing is cached.
platform::Result<walletSigningRecords> fetchWalletSigningRecordsCached(
    frame::App& app, const platform::Context& ctx, const std::vector<std::string>& walletIDs,
    std::chrono::nanoseconds positiveTTL, std::chrono::nanoseconds negativeTTL,
    const walletSigningLoader& loader = {});

// One query on the hot pool for the listed wallets' rows.
platform::Result<walletSigningRecords> fetchWalletSigningRecordsDB(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   const std::vector<std::string>& walletIDs);

// Writes an entry for every looked-up id: positive for a loaded record,
// negative otherwise, replacing what was there.
void storeWalletSigningRecords(frame::App& app, const std::vector<std::string>& walletIDs,
                               const walletSigningRecords& loaded, std::chrono::nanoseconds positiveTTL,
                               std::chrono::nanoseconds negativeTTL);

// Drops the wallet's entry once its row was written, so that a wallet just
// registered is not refused for the rest of a negative entry's life.
void forgetWalletSigningRecord(frame::App& app, const std::string& walletID);

}  // namespace meshd::wallets
