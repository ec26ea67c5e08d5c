// The operator's read-only views of the sync status document: the servers
// view and the console's relay-sync section.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::observability {

inline constexpr std::string_view kRelayAdminServersSchema = "orvek.relay.admin.servers.v1";
inline constexpr std::string_view kRelayAdminRelaySyncSchema = "orvek.relay.admin.relay-sync.v1";

// The storage hosts, the relays and the document they were judged by; a
// failing host directory is one host entry with status "unknown".
platform::json::Json relayAdminServersPayload(frame::App& app, const platform::Context& ctx,
                                              const platform::http::Request* req,
                                              const platform::json::Json& options);
// GET /network/relay/admin/servers: always 200.
void handleRelayAdminServers(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::http::Request& req, const platform::json::Json& options,
                             frame::Instant start);
// The console's relay-sync section; it never fails.
platform::json::Json adminRelaySync(frame::App& app, const platform::http::Request& req,
                                    const platform::json::Json& options);

void registerAdminSyncViewHandlers(frame::HandlerTable& table);

}  // namespace meshd::observability
