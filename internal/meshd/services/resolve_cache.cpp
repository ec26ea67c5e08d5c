/*
 * Keeps recent resolve answers in one map in the app's registry state, guarded by its mutex. A
 * reader builds the key, asks for a cached answer and stores a fresh one after a miss; a registry
 * change clears the map. Entries past their time count as missing but stay until they are
 * overwritten, evicted or cleared.
 */
#include "meshd/services/resolve_cache.h"

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/services/signing.h"
#include "meshd/services/state.h"

namespace meshd::services {

namespace {

std::chrono::system_clock::duration svcResolveTTL() {
  using namespace std::chrono_literals;
  frame::Duration d = frame::envDuration("RELAY_SERVICE_RESOLVE_CACHE_TTL", 3s);
  // A zero or negative setting gives 3 s, so it cannot turn the cache off.
  if (d <= frame::Duration::zero()) d = 3s;
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace

std::string serviceRegistryResolveCacheKey(std::string_view service, const platform::json::Json& params) {
  std::string key(frame::trimSpace(service));
  // The NUL keeps the service text from running into the parameters. Null parameters share the key
  // of an empty object.
  key.push_back('\0');
  auto text = serviceRegistryMarshalSorted(params.is_null() ? platform::json::Json::object() : params);
  key += frame::trimSpace(text ? *text : std::string());
  return key;
}

std::optional<platform::json::Json> cachedServiceRegistryResolve(frame::App& app, const std::string& key) {
  State& s = serviceRegistryState(app);
  std::lock_guard lock(s.serviceResolveCacheMu);
  auto it = s.serviceResolveCache.find(key);
  if (it == s.serviceResolveCache.end() || it->second.Payload.is_null()) return std::nullopt;
  if (!(it->second.ExpiresAt > std::chrono::system_clock::now())) return std::nullopt;
  // A copy, so the caller may change the answer without touching the cached one.
  return frame::cloneValue(it->second.Payload);
}

void storeServiceRegistryResolve(frame::App& app, const std::string& key,
                                 const platform::json::Json& answer) {
  if (answer.is_null()) return;
  const auto ttl = svcResolveTTL();
  State& s = serviceRegistryState(app);
  std::lock_guard lock(s.serviceResolveCacheMu);
  auto& cache = s.serviceResolveCache;
  const auto now = std::chrono::system_clock::now();
  // Room is needed just for a new key. Expired entries go first; if the map is still full, the
  // entry that expires soonest goes, which keeps the size within the bound.
  if (cache.size() >= kServiceResolveCacheMaxEntries && !cache.contains(key)) {
    std::erase_if(cache, [&](const auto& kv) { return !(kv.second.ExpiresAt > now); });
    if (cache.size() >= kServiceResolveCacheMaxEntries) {
      auto soonest = cache.begin();
      for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->second.ExpiresAt < soonest->second.ExpiresAt) soonest = it;
      }
      cache.erase(soonest);
    }
  }
  cache[key] = hotMapCacheEntry{now + ttl, frame::cloneValue(answer)};
}

void invalidateServiceRegistryResolveCache(frame::App& app) {
  State& s = serviceRegistryState(app);
  std::lock_guard lock(s.serviceResolveCacheMu);
  s.serviceResolveCache.clear();
}

size_t serviceRegistryResolveCacheSize(frame::App& app) {
  State& s = serviceRegistryState(app);
  std::lock_guard lock(s.serviceResolveCacheMu);
  return s.serviceResolveCache.size();
}

}  // namespace meshd::services
