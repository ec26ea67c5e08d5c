/*
 * Answers lookups of wallet signing keys from a per-wallet cache in the wallets State and loads
 * the ids it lacks with one query. A cached fetch sorts its ids under the cache mutex into fresh
 * hits and missing ones, loads the missing ones through a single-flight group with the mutex
 * released, then stores an entry for each before merging. Code that writes a wallet's row must
 * forget its entry afterwards, or the old answer stands until it expires.
 */
#include "meshd/wallets/signing_records.h"

#include <algorithm>
#include <mutex>

#include "meshd/frame/env.h"
#include "meshd/frame/hot_caches.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/state.h"
#include "platform/db/param.h"

namespace meshd::wallets {

namespace {

using Clock = std::chrono::steady_clock;

// Changes only a to z, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// now + ttl, held at the clock's end for a lifetime too long to add.
Clock::time_point expiryAfter(Clock::time_point now, std::chrono::nanoseconds ttl) {
  // Comparing with the room left avoids overflow in now + ttl: with 10 s left before max, a ttl of
  // 10 s gives max and one of 9 s gives now + 9 s.
  const auto left = Clock::time_point::max() - now;
  return ttl >= left ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(ttl);
}

}  // namespace

bool walletSigningRecord::usable() const {
  // Only presence is checked here. A text that cannot be decoded still passes, and shows up later
  // as a nullopt decoding.
  if (frame::trimSpace(PublicKey).empty()) return false;
  std::string alg = upper(frame::trimSpace(Algorithm));
  if (!alg.empty() && alg != "ML-DSA-65") return false;
  std::string_view profile = frame::trimSpace(CryptoProfile);
  return profile.empty() || profile == "qor-pq-v1";
}

std::optional<std::vector<std::uint8_t>> walletSigningRecord::decodedKey() const {
  // A non-null pointer that holds nullopt is an answer too: the text was tried and failed, so it
  // is not tried again.
  if (DecodedKey) return *DecodedKey;
  return traffic::decodeMLDSATransport(PublicKey);
}

std::chrono::nanoseconds walletSigningCacheTTL() {
  return frame::envDuration("RELAY_WALLET_SIGNING_CACHE_TTL", std::chrono::seconds(2));
}

std::chrono::nanoseconds walletSigningNegativeCacheTTL() {
  return frame::envDuration("RELAY_WALLET_SIGNING_NEGATIVE_CACHE_TTL", std::chrono::milliseconds(250));
}

platform::Result<walletSigningRecords> fetchWalletSigningRecords(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 const std::vector<std::string>& walletIDs) {
  if (walletIDs.empty()) return walletSigningRecords{};
  return fetchWalletSigningRecordsCached(app, ctx, walletIDs, walletSigningCacheTTL(),
                                         walletSigningNegativeCacheTTL());
}

platform::Result<walletSigningRecords> fetchWalletSigningRecordsCached(
    frame::App& app, const platform::Context& ctx, const std::vector<std::string>& walletIDs,
    std::chrono::nanoseconds positiveTTL, std::chrono::nanoseconds negativeTTL,
    const walletSigningLoader& loader) {
  auto loadWith = [&](const platform::Context& c, const std::vector<std::string>& ids) {
    return loader ? loader(c, ids) : fetchWalletSigningRecordsDB(app, c, ids);
  };
  auto load = [&](const std::vector<std::string>& ids) { return loadWith(ctx, ids); };
  State* st = app.wallets.get();
  if (!st) return load(walletIDs);  // an App without the wallets area caches nothing

  walletSigningRecords out;
  std::vector<std::string> missing;
  {
    // One instant judges all ids of the call.
    const auto now = Clock::now();
    std::lock_guard lock(st->walletSigningCacheMu);
    for (const auto& id : walletIDs) {
      auto it = st->walletSigningCache.find(id);
      // An entry that expires exactly now is already stale, so a TTL of zero leaves nothing for a
      // later lookup to use.
      if (it == st->walletSigningCache.end() || it->second.ExpiresAt <= now) {
        missing.push_back(id);
      } else if (it->second.Found) {
        // A fresh negative entry takes neither branch: its id is not loaded and stays out of the
        // result, which is how the caller sees a wallet without a row.
        out.insert_or_assign(id, it->second.Record);
      }
    }
  }
  if (missing.empty()) return out;

  // Waiters share the leader's load: its deadline, not its request's stop.
  auto loaded = st->walletSigningGroup.run(frame::sortedCacheKey("wallet-signing", missing),
                                           [&] { return loadWith(ctx.shared(), missing); });
  if (!loaded) return loaded;
  // Runs in each asker that got the shared result, so the same entries may be written several
  // times, each time with a lifetime counted from that store.
  storeWalletSigningRecords(app, missing, *loaded, positiveTTL, negativeTTL);
  for (const auto& [id, record] : *loaded) out.insert_or_assign(id, record);
  return out;
}

platform::Result<walletSigningRecords> fetchWalletSigningRecordsDB(
    frame::App& app, const platform::Context& ctx, const std::vector<std::string>& walletIDs) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "wallet signing records: no database");
  // A NUL cannot be sent as a parameter, and no stored wallet id holds one.
  std::vector<std::string> ids;
  ids.reserve(walletIDs.size());
  // A dropped id does not fail the batch. It is missing from the result like a wallet without a
  // row, and the cached path stores a negative entry for it.
  for (const auto& id : walletIDs) {
    if (id.find('\0') == std::string::npos) ids.push_back(id);
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("wallet signing records"));
  // The ids travel as one array parameter, so the statement is the same for any number of them.
  // The column order must match the row.text indexes below.
  auto rows =
      conn->query(ctx,
                  "SELECT wallet_id, COALESCE(sign_public_key, ''), COALESCE(sign_public_key_algorithm, ''),"
                  " COALESCE(crypto_profile, '') FROM wallet_keys WHERE wallet_id = ANY($1::varchar[])",
                  {platform::db::textArray(ids)});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("wallet signing records"));
  walletSigningRecords out;
  for (auto row : *rows) {
    walletSigningRecord record{std::string(row.text(1)), std::string(row.text(2)), std::string(row.text(3))};
    // Set before the record moves into the map, so that later copies share this one decoding.
    if (record.usable())
      record.DecodedKey = std::make_shared<const std::optional<std::vector<std::uint8_t>>>(
          traffic::decodeMLDSATransport(record.PublicKey));
    out.insert_or_assign(std::string(row.text(0)), std::move(record));
  }
  return out;
}

void storeWalletSigningRecords(frame::App& app, const std::vector<std::string>& walletIDs,
                               const walletSigningRecords& loaded, std::chrono::nanoseconds positiveTTL,
                               std::chrono::nanoseconds negativeTTL) {
  State* st = app.wallets.get();
  if (!st) return;
  const auto now = Clock::now();
  std::lock_guard lock(st->walletSigningCacheMu);
  auto& cache = st->walletSigningCache;
  // Walks the ids asked for, not the loaded records, because an id absent from loaded is what
  // makes a negative entry.
  for (const auto& id : walletIDs) {
    auto found = loaded.find(id);
    if (found != loaded.end()) {
      cache.insert_or_assign(id, walletSigningCacheEntry{expiryAfter(now, positiveTTL), true, found->second});
    } else {
      cache.insert_or_assign(id, walletSigningCacheEntry{expiryAfter(now, negativeTTL), false, {}});
    }
  }
  // The bound starts a sweep and is no cap. With 8192 expired entries, storing 10 live ones makes
  // 8202 and the sweep leaves 10; if all were live, all 8202 would stay and the next store would
  // scan them again under the lock.
  if (cache.size() > kWalletSigningCacheSweepAbove) {
    std::erase_if(cache, [&](const auto& kv) { return kv.second.ExpiresAt <= now; });
  }
}

void forgetWalletSigningRecord(frame::App& app, const std::string& walletID) {
  State* st = app.wallets.get();
  if (!st) return;
  std::lock_guard lock(st->walletSigningCacheMu);
  // Drops a positive entry as well as a negative one; an id without an entry changes nothing.
  st->walletSigningCache.erase(walletID);
}

}  // namespace meshd::wallets
