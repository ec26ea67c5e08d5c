// What other areas may call of the public explorer. Built so far: the read
// guard that explorer-style read routes share, and the public row of a paid block.
#pragma once

#include <string_view>

#include "platform/json/value.h"

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/response_writer.h"

namespace meshd::explorer {

// True when the node has a database pool; otherwise answers 503
// {"error": {"code": "DATABASE_NOT_CONFIGURED", "message": "database is required
// for explorer " + subject}} and gives false.
bool explorerReadDBReady(frame::App& app, platform::http::ResponseWriter& w, std::string_view subject,
                         frame::Instant start);

// The public dictionary of one zk_active_blocks row from its column texts:
// "block_id" as given, "zk_id" trimmed (null when empty), the five times as
// UTC seconds ending in "+00:00" (null when empty or unreadable), "balance"
// with exactly nine decimals.
platform::json::Json explorerPublicActiveBlockRow(std::string_view blockID, std::string_view zkID,
                                                  std::string_view signedAt, std::string_view expiresAt,
                                                  std::string_view balance, std::string_view couponExpiresAt,
                                                  std::string_view couponCreatedAt, std::string_view updatedAt);

}  // namespace meshd::explorer
