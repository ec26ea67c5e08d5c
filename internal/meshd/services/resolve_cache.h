// The resolve cache: answers of GET /service/resolve/... by service text and
// every query parameter, each kept one TTL (RELAY_SERVICE_RESOLVE_CACHE_TTL,
// 3 s), bounded in entries, emptied by every accepted registry change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/json/value.h"

namespace meshd::services {

std::string serviceRegistryResolveCacheKey(std::string_view service, const platform::json::Json& params);
std::optional<platform::json::Json> cachedServiceRegistryResolve(frame::App& app, const std::string& key);
void storeServiceRegistryResolve(frame::App& app, const std::string& key, const platform::json::Json& answer);
void invalidateServiceRegistryResolveCache(frame::App& app);
size_t serviceRegistryResolveCacheSize(frame::App& app);

}  // namespace meshd::services
