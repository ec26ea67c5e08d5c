// Ping history of hosts and peers: one row of zk_server_ping_history per ping.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"

namespace meshd::registry {

// Appends (server id, type, CURRENT_DATE, CURRENT_TIMESTAMP, 1 or 0) when the
// App has a hot pool, the id is non-empty, the type is "host" or "peer" and the
// table exists. Never fails: a missing table or a database error leaves the
// history as it was.
void recordServerPingBestEffort(frame::App& app, const platform::Context& ctx, std::string_view serverID,
                                std::string_view serverType, bool online);

}  // namespace meshd::registry
