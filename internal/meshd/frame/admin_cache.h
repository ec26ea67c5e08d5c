// The response cache that the operator console's views and the faucet status
// share: answers by key, each with its own expiry, at most
// RELAY_ADMIN_CACHE_MAX_ENTRIES of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/json/value.h"

namespace meshd::frame {

using AdminCacheClock = std::chrono::system_clock;

struct adminCacheEntry {
  AdminCacheClock::time_point ExpiresAt{};
  int Status = 0;
  platform::json::Json Payload;
};

// An entry as the cache holds it: the payload is shared and never changed, so a
// reader takes it without copying, and one pointer names one stored payload.
struct adminSharedEntry {
  AdminCacheClock::time_point ExpiresAt{};
  int Status = 0;
  std::shared_ptr<const platform::json::Json> Payload;
};

// RELAY_ADMIN_CACHE_MAX_ENTRIES, read at each store; 64 when unset or not a
// number, at least 1.
std::size_t adminCacheMaxEntries();

class adminResponseCache {
 public:
  // Drops the entries that expired by now, then gives a copy of the key's.
  std::optional<adminCacheEntry> load(std::string_view key, AdminCacheClock::time_point now);
  // The same without the copy: the stored payload itself.
  std::optional<adminSharedEntry> loadShared(std::string_view key, AdminCacheClock::time_point now);
  // Drops the expired entries; a new key in a full cache evicts the one entry
  // that expires first. Stores a copy.
  void store(std::string_view key, AdminCacheClock::time_point expiresAt, int status,
             const platform::json::Json& payload, AdminCacheClock::time_point now);
  std::size_t size() const;
  // The count left after dropping the entries that expired by now.
  std::size_t sweepAndCount(AdminCacheClock::time_point now);

 private:
  void sweepLocked(AdminCacheClock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, adminSharedEntry> entries_;
};

}  // namespace meshd::frame
