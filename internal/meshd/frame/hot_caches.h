// The two caches on the hottest read paths: the active network configuration and
// table existence; and the order-independent cache key of id lists.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "meshd/frame/single_flight.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::frame {

class App;

// A cached dictionary with its expiry; without a payload the entry is empty.
struct hotMapCacheEntry {
  std::chrono::system_clock::time_point ExpiresAt{};
  std::optional<platform::json::Json> Payload;
};

struct tableExistsCacheEntry {
  std::chrono::system_clock::time_point ExpiresAt{};
  bool Exists = false;
};

// The App's fields of these caches, each with its own lock.
struct HotCaches {
  std::mutex networkConfigCacheMu;
  hotMapCacheEntry networkConfigCache;
  std::mutex tableExistsCacheMu;
  std::unordered_map<std::string, tableExistsCacheEntry> tableExistsCache;
  SingleFlight<std::string, platform::Result<bool>> tableExistsGroup;
};

// A shallow copy of the cached payload while it is fresh. Callers may add or
// replace top-level keys of the copy, never nested values.
std::optional<platform::json::Json> cachedActiveNetworkConfig(App* app, std::chrono::system_clock::time_point now);
// Caches a deep copy for ttl; nothing for ttl <= 0 or a non-object.
void storeActiveNetworkConfig(App* app, const platform::json::Json& dict, std::chrono::nanoseconds ttl);

// RELAY_SCHEMA_CACHE_TTL, a positive duration text; else 10 minutes.
std::chrono::nanoseconds schemaCacheTTL();
// One lookup per table name and time to live, shared by concurrent askers; an
// error is returned and not cached. False without a hot pool or a name.
platform::Result<bool> tableExistsCached(App* app, const platform::Context& ctx, std::string_view name);
// What tableExistsCached has on file and fresh for the name, without asking
// the database: none when it would have to ask.
std::optional<bool> tableExistsKnown(App& app, std::string_view name);
// The uncached lookup on the hot pool.
platform::Result<bool> tableExistsQuery(App& app, const platform::Context& ctx, std::string_view name);

// prefix + ":" + the items sorted bytewise and joined with ",".
std::string sortedCacheKey(std::string_view prefix, std::vector<std::string> items);
// Same top-level keys and values.
platform::json::Json cloneMapShallow(const platform::json::Json& dict);

}  // namespace meshd::frame
