/*
 * Answers which public key is bound to a block from an in-memory map, and turns to the database
 * for ids without a fresh entry. A fetch passes through the cache's lookup, which loads the misses
 * as one set, stores both found and missing ids, and returns only the found ones. Each row is
 * decoded as it is loaded, so the checks that follow reuse the result. Ids are normalised on both
 * the cache and row side, which is what makes their map keys meet.
 */
#include "meshd/blocks/pubkey_cache.h"

#include <algorithm>

#include "meshd/blocks/state.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/hot_caches.h"
#include "meshd/frame/text.h"
#include "platform/db/param.h"

namespace meshd::blocks {

namespace {

using Clock = std::chrono::steady_clock;

std::string normalID(std::string_view id) {
  return frame::asciiLower(frame::trimSpace(id));
}

std::chrono::nanoseconds positiveDuration(const char* key, std::chrono::nanoseconds def) {
  auto d = frame::envDuration(key, def);
  return d > std::chrono::nanoseconds::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(d) : def;
}

std::optional<traffic::Bytes> decodeBlockPubKey(std::string_view algorithm, std::string_view key) {
  if (!frame::validateMLDSA65PublicKeyTransport(algorithm, key)) return std::nullopt;
  return traffic::decodeMLDSATransport(key);
}

}  // namespace

// A carried decoding may itself be nullopt, which is returned as it is: a text known to be no key
// is not tried again.
std::optional<traffic::Bytes> blockPubKeyRecord::decodedKey() const {
  if (DecodedKey) return *DecodedKey;
  return decodeBlockPubKey(Algorithm, PublicKey);
}

blockPubKeyRecord blockPubKeyRecordOf(std::string publicKey, std::string algorithm) {
  blockPubKeyRecord r{std::move(publicKey), std::move(algorithm)};
  // Decodes from the record's own strings, because the parameters have been moved from by now.
  r.DecodedKey =
      std::make_shared<const std::optional<traffic::Bytes>>(decodeBlockPubKey(r.Algorithm, r.PublicKey));
  return r;
}

std::chrono::nanoseconds blockPubKeyCacheTTL() {
  return positiveDuration("RELAY_BLOCK_PUBKEY_CACHE_TTL", std::chrono::seconds(300));
}
std::chrono::nanoseconds blockPubKeyNegativeCacheTTL() {
  return positiveDuration("RELAY_BLOCK_PUBKEY_NEGATIVE_CACHE_TTL", std::chrono::milliseconds(500));
}

platform::Result<blockPubKeyRecords> blockPubKeyCache::lookup(const platform::Context& ctx,
                                                              const std::vector<std::string>& ids,
                                                              std::chrono::nanoseconds positiveTTL,
                                                              std::chrono::nanoseconds negativeTTL,
                                                              const blockPubKeyLoader& load) {
  blockPubKeyRecords out;
  std::vector<std::string> misses;
  {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    for (const auto& raw : ids) {
      std::string id = normalID(raw);
      if (id.empty()) continue;
      auto it = entries_.find(id);
      if (it != entries_.end() && it->second.ExpiresAt > now) {
        if (it->second.Found) out.emplace(id, it->second.Record);
        continue;
      }
      // Two spellings of one id must not be loaded twice.
      if (std::find(misses.begin(), misses.end(), id) == misses.end()) misses.push_back(std::move(id));
    }
  }
  if (misses.empty()) return out;
  // The lock is released before this point, so a slow load does not hold up lookups that hit.
  auto loaded =
      flights_.run(frame::sortedCacheKey("block-pubkey", misses), [&] { return load(ctx.shared(), misses); });
  if (!loaded) return std::unexpected(loaded.error());
  store(misses, *loaded, positiveTTL, negativeTTL);
  for (const auto& [id, rec] : *loaded) out.emplace(id, rec);
  return out;
}

void blockPubKeyCache::store(const std::vector<std::string>& ids, const blockPubKeyRecords& loaded,
                             std::chrono::nanoseconds positiveTTL, std::chrono::nanoseconds negativeTTL,
                             Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (const auto& raw : ids) {
    std::string id = normalID(raw);
    if (id.empty()) continue;
    auto it = loaded.find(id);
    if (it != loaded.end()) {
      // A life that is not positive skips the write, which also leaves an older entry for the id
      // in place.
      if (positiveTTL > std::chrono::nanoseconds::zero())
        entries_[id] = {now + positiveTTL, true, it->second};
    } else if (negativeTTL > std::chrono::nanoseconds::zero()) {
      entries_[id] = {now + negativeTTL, false, {}};
    }
  }
  // Fresh entries survive the sweep, so the map can stay above the bound until they expire.
  if (entries_.size() > kBlockPubKeyCacheSweepAbove) {
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.ExpiresAt <= now; });
  }
}

std::size_t blockPubKeyCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The query compares ids exactly as given; lookup passes them already trimmed and lower-cased. Ids
// without a row are simply absent from the result, which is not an error.
platform::Result<blockPubKeyRecords> fetchBlockPubKeyRecordsDB(frame::App& app, const platform::Context& ctx,
                                                               const std::vector<std::string>& ids) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "no database pool");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("block pubkey lookup"));
  auto rows = conn->query(ctx,
                          "SELECT id, pub_key, COALESCE(pub_key_algorithm, 'ML-DSA-65') FROM blocks_pubkey"
                          " WHERE id = ANY($1::varchar[])",
                          {platform::db::array_literal(ids)});
  if (!rows) return std::unexpected(rows.error().wrap("block pubkey lookup"));
  blockPubKeyRecords out;
  for (auto r : *rows)
    out[normalID(r.text(0))] = blockPubKeyRecordOf(std::string(r.text(1)), std::string(r.text(2)));
  return out;
}

platform::Result<blockPubKeyRecords> fetchBlockPubKeyRecords(frame::App& app, const platform::Context& ctx,
                                                             const std::vector<std::string>& ids) {
  if (ids.empty()) return blockPubKeyRecords{};
  if (!app.blocks) return fetchBlockPubKeyRecordsDB(app, ctx, ids);
  // The lives are read from the environment on each call, so a changed setting affects the entries
  // stored from then on.
  return app.blocks->pubKeys.lookup(
      ctx, ids, blockPubKeyCacheTTL(), blockPubKeyNegativeCacheTTL(),
      [&app](const platform::Context& c, const std::vector<std::string>& misses) {
        return fetchBlockPubKeyRecordsDB(app, c, misses);
      });
}

}  // namespace meshd::blocks
