/*
 * Leases connections from the hot pool for explorer reads and turns a missing pool into an
 * Unavailable error.
 */
#include "meshd/explorer/reads/db_read.h"

namespace meshd::explorer {

platform::Result<platform::db::Conn> explorerConn(frame::App& app, const platform::Context& ctx) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  return pool->acquire(ctx);
}

platform::Result<platform::db::Rows> explorerQuery(frame::App& app, const platform::Context& ctx,
                                                   std::string_view sql,
                                                   const std::vector<platform::db::Param>& params) {
  // Every call takes its own lease, so two calls in a row share no transaction and may see
  // different data.
  auto conn = explorerConn(app, ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->query(ctx, sql, params);
}

}  // namespace meshd::explorer
