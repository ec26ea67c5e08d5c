// The public read routes of the network registry: the node list (registry
// nodes with the configured relays, decorated with their operational status),
// one node, the services and one service, the blocklist tombstones under
// /network/tombstones and the cacheable /network/blocklist, and the registry
// block of the membership document. Nothing here writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/registry/nodes.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

// A text parameter (a text or a number; a repeated one counts as absent), trimmed.
std::string registryReadParam(const platform::json::Json& params, std::string_view key);
// The same, lower-cased.
std::string registryReadLowerParam(const platform::json::Json& params, std::string_view key);
// The "limit" parameter (default 100) as the lists apply it: below 1 gives 100, above 500 gives 500.
int64_t registryEffectiveLimit(const platform::json::Json& params);
// RELAY_NETWORK_BLOCKLIST_CACHE_TTL, 30 s when missing, unreadable or not above 0.
std::chrono::nanoseconds networkBlocklistCacheTTL();

void handleNetworkNodes(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                        const platform::json::Json& params, frame::Instant start);
void handleNetworkNodeDetail(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                             const platform::json::Json& params, frame::Instant start);
void handleNetworkServices(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const platform::json::Json& params, frame::Instant start);
void handleNetworkServiceDetail(frame::App& app, platform::http::ResponseWriter& w,
                                platform::http::Request& req, const platform::json::Json& params,
                                frame::Instant start);
// /network/tombstones and /network/blocklist (cacheable when the path is the blocklist's).
void handleNetworkTombstoneList(frame::App& app, platform::http::ResponseWriter& w,
                                platform::http::Request& req, const platform::json::Json& params,
                                frame::Instant start);
void handleNetworkTombstoneDetail(frame::App& app, platform::http::ResponseWriter& w,
                                  platform::http::Request& req, const platform::json::Json& params,
                                  frame::Instant start);
// /network/blocklist/<target type>/<target id...> lists, /network/blocklist/<id> is one tombstone.
void handleNetworkBlocklistDetail(frame::App& app, platform::http::ResponseWriter& w,
                                  platform::http::Request& req, const platform::json::Json& params,
                                  frame::Instant start);
void handleNetworkTombstoneByID(frame::App& app, platform::http::ResponseWriter& w,
                                std::string_view tombstoneID, frame::Instant start);

// The registry block of GET /network/membership ("node_type", "limit" default 500).
platform::json::Json networkRegistryMembershipSnapshot(frame::App& app, const platform::Context& ctx,
                                                       const platform::json::Json& params);

// The read routes and the host directory's routes.
void registerDirectoryHandlers(frame::HandlerTable& table);
// The registry's part of the App (the host directory's peer cache) and its
// block of the membership document.
void installRegistryDirectory(frame::App& app);

}  // namespace meshd::registry
