// The explorer's way to the hot pool: one leased connection per read operation.
#pragma once

#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/param.h"
#include "platform/db/rows.h"
#include "platform/error.h"

namespace meshd::explorer {

// A connection of the hot pool; an error without a database.
platform::Result<platform::db::Conn> explorerConn(frame::App& app, const platform::Context& ctx);

// One statement on a fresh lease.
platform::Result<platform::db::Rows> explorerQuery(frame::App& app, const platform::Context& ctx,
                                                   std::string_view sql,
                                                   const std::vector<platform::db::Param>& params = {});

// The planner's row estimate of a table on a connection already leased (see
// explorerApproximateTableRows).
platform::Result<int64_t> explorerApproximateTableRowsOn(platform::db::Conn& conn, const platform::Context& ctx,
                                                         std::string_view table);

}  // namespace meshd::explorer
