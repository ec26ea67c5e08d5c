/*
 * Appends one row per accepted ping and drops every failure, so callers get no result to check.
 */
#include "meshd/registry/ping_history.h"

#include <string>

#include "meshd/frame/tables.h"

namespace meshd::registry {

void recordServerPingBestEffort(frame::App& app, const platform::Context& ctx, std::string_view serverID,
                                std::string_view serverType, bool online) {
  auto* pool = app.hotPool();
  // The argument checks come before the table lookup, so a refused ping costs no query.
  if (!pool || serverID.empty()) return;
  if (serverType != "host" && serverType != "peer") return;
  if (!frame::tableExists(ctx, pool, "zk_server_ping_history")) return;
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  (void)conn->exec(
      ctx,
      "INSERT INTO zk_server_ping_history (server_id, server_type, ping_date, ping_time, is_online)"
      " VALUES ($1, $2, CURRENT_DATE, CURRENT_TIMESTAMP, $3)",
      {std::string(serverID), std::string(serverType), online ? 1 : 0});
}

}  // namespace meshd::registry
