/*
 * Keeps finished answers in one map guarded by one mutex, each with an absolute expiry, and takes
 * the current time from the caller. Loads, stores and sweepAndCount first sweep out what has
 * expired, so a hit is still fresh; size counts without sweeping. Payloads sit behind shared
 * pointers to const, which lets a reader go on using one after its entry was replaced or evicted.
 */
#include "meshd/frame/admin_cache.h"

#include <algorithm>

#include "meshd/frame/env.h"

namespace meshd::frame {

std::size_t adminCacheMaxEntries() {
  return static_cast<std::size_t>(std::max<int64_t>(1, envInt("RELAY_ADMIN_CACHE_MAX_ENTRIES", 64)));
}

// The caller must hold mu_. An entry whose expiry equals now is already dropped.
void adminResponseCache::sweepLocked(AdminCacheClock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.ExpiresAt <= now; });
}

std::optional<adminCacheEntry> adminResponseCache::load(std::string_view key,
                                                        AdminCacheClock::time_point now) {
  // The payload is copied below, after loadShared has released the lock; the pointer in e keeps it
  // alive meanwhile.
  auto e = loadShared(key, now);
  if (!e) return std::nullopt;
  return adminCacheEntry{e->ExpiresAt, e->Status, *e->Payload};
}

std::optional<adminSharedEntry> adminResponseCache::loadShared(std::string_view key,
                                                               AdminCacheClock::time_point now) {
  std::lock_guard lock(mu_);
  sweepLocked(now);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void adminResponseCache::store(std::string_view key, AdminCacheClock::time_point expiresAt, int status,
                               const platform::json::Json& payload, AdminCacheClock::time_point now) {
  const std::size_t limit = adminCacheMaxEntries();
  auto shared = std::make_shared<const platform::json::Json>(payload);  // copied outside the lock
  std::lock_guard lock(mu_);
  sweepLocked(now);
  std::string k(key);
  if (!entries_.contains(k)) {
    // One entry per store, even when the capacity was lowered below the count.
    if (!entries_.empty() && entries_.size() >= limit) {
      // A linear scan, reached when a new key meets a full map; replacing a key that is present
      // evicts nothing.
      auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.ExpiresAt < b.second.ExpiresAt;
      });
      entries_.erase(first);
    }
  }
  entries_[std::move(k)] = adminSharedEntry{expiresAt, status, std::move(shared)};
}

std::size_t adminResponseCache::sweepAndCount(AdminCacheClock::time_point now) {
  std::lock_guard lock(mu_);
  sweepLocked(now);
  return entries_.size();
}

std::size_t adminResponseCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace meshd::frame
