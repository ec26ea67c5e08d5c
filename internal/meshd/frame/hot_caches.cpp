/*
 * Keeps two kinds of expiring answer in the App's hotCaches, each under its own mutex: one
 * configuration object, and table-existence answers keyed by trimmed name. A store replaces the
 * configuration whole, and until it expires readers either copy it out or look at it in place. A
 * table lookup tries the map first, then runs or joins a shared query with the map unlocked, and
 * writes a successful answer back. Expired entries are not erased here; they are passed over until
 * a new answer overwrites them.
 */
#include "meshd/frame/hot_caches.h"

#include <algorithm>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/hot_config_read.h"
#include "meshd/frame/text.h"

namespace meshd::frame {

using platform::json::Json;
using SysClock = std::chrono::system_clock;

Json cloneMapShallow(const Json& dict) {
  if (!dict.is_object()) return Json::object();
  return dict;  // values, not references: the copy cannot reach the cache
}

std::optional<Json> cachedActiveNetworkConfig(App* app, SysClock::time_point now) {
  if (!app) return std::nullopt;
  std::lock_guard lock(app->hotCaches.networkConfigCacheMu);
  const auto& e = app->hotCaches.networkConfigCache;
  if (e.Payload && e.ExpiresAt > now) return cloneMapShallow(*e.Payload);
  return std::nullopt;
}

bool readCachedActiveNetworkConfig(App& app, SysClock::time_point now, const std::function<void(const Json&)>& read) {
  std::lock_guard lock(app.hotCaches.networkConfigCacheMu);
  const auto& e = app.hotCaches.networkConfigCache;
  // An entry whose expiry equals now is already stale, the same boundary as in the copying reader.
  if (!e.Payload || e.ExpiresAt <= now) return false;
  read(*e.Payload);
  return true;
}

void storeActiveNetworkConfig(App* app, const Json& dict, std::chrono::nanoseconds ttl) {
  if (!app || ttl <= std::chrono::nanoseconds::zero() || !dict.is_object()) return;
  // The deep copy is made before locking, so readers wait only for the swap of the entry.
  Json copy = cloneMap(dict);
  std::lock_guard lock(app->hotCaches.networkConfigCacheMu);
  auto& e = app->hotCaches.networkConfigCache;
  e.ExpiresAt = SysClock::now() + std::chrono::duration_cast<SysClock::duration>(ttl);
  e.Payload = std::move(copy);
}

std::chrono::nanoseconds schemaCacheTTL() { return envDuration("RELAY_SCHEMA_CACHE_TTL", std::chrono::minutes(10)); }

platform::Result<bool> tableExistsQuery(App& app, const platform::Context& ctx, std::string_view name) {
  auto* pool = app.hotPool();
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("table exists"));
  // to_regclass gives NULL for a name that resolves to nothing, so absence is a row holding false,
  // not an error. It matches other relations too, such as views.
  auto rows = conn->query(ctx, "SELECT to_regclass($1) IS NOT NULL", {std::string(name)});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("table exists"));
  if (rows->size() != 1) return platform::fail(platform::ErrorCode::Database, "table exists: no row");
  auto v = (*rows)[0].get<bool>(0);
  if (!v) return platform::fail(std::move(v.error()).wrap("table exists"));
  return *v;
}

platform::Result<bool> tableExistsCached(App* app, const platform::Context& ctx, std::string_view rawName) {
  std::string name(trimSpace(rawName));
  if (!app || !app->hotPool() || name.empty()) return false;
  auto ttl = schemaCacheTTL();
  auto& c = app->hotCaches;
  {
    std::lock_guard lock(c.tableExistsCacheMu);
    auto it = c.tableExistsCache.find(name);
    if (it != c.tableExistsCache.end() && it->second.ExpiresAt > SysClock::now()) return it->second.Exists;
  }
  // Set only in the caller whose own lambda runs; a caller that joined another's lookup keeps
  // false.
  bool ran = false;
  auto answer = c.tableExistsGroup.run(name, [&] {
    ran = true;
    // The shared context keeps the lookup going for the others when its starter's request is
    // stopped; the starter's deadline still applies.
    return tableExistsQuery(*app, ctx.shared(), name);
  });
  // The lookup this caller joined ran out of its starter's time: that says
  // nothing of this caller's own, which looks for itself.
  if (!answer && !ran) answer = tableExistsQuery(*app, ctx, name);
  if (!answer) return answer;
  std::lock_guard lock(c.tableExistsCacheMu);
  // The time to live counts from the end of the lookup, and callers that shared it each write the
  // same answer.
  c.tableExistsCache[name] = {SysClock::now() + std::chrono::duration_cast<SysClock::duration>(ttl), *answer};
  return *answer;
}

std::optional<bool> tableExistsKnown(App& app, std::string_view rawName) {
  std::string name(trimSpace(rawName));
  // False here, not none, because tableExistsCached would also answer false without a query.
  if (!app.hotPool() || name.empty()) return false;
  auto& c = app.hotCaches;
  std::lock_guard lock(c.tableExistsCacheMu);
  auto it = c.tableExistsCache.find(name);
  if (it != c.tableExistsCache.end() && it->second.ExpiresAt > SysClock::now()) return it->second.Exists;
  return std::nullopt;
}

std::string sortedCacheKey(std::string_view prefix, std::vector<std::string> items) {
  // Sorting works on the by-value parameter, so the caller's list keeps its order. Duplicates
  // stay: b, a, b under prefix p gives "p:a,b,b".
  std::sort(items.begin(), items.end());
  std::string out(prefix);
  out += ':';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace meshd::frame
