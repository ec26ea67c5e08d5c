// The status words of the sync views and the sync matrix: one row per
// directed relay pair, read from relay_sync_cursors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::observability {

// Text scale: synced/match/ok < pending/unknown/warning/lagging/stale/
// foundation_only < broken/mismatch/failed/error/blocked, case ignored; b
// when it ranks strictly higher than a, else a, each as passed in.
std::string relayWorstTextStatus(std::string_view a, std::string_view b);
// "unknown" for no rows; else the worst of the rows' "status" from "synced".
std::string relayMatrixStatus(const std::vector<platform::json::Json>& rows);

bool relayCursorLastErrorIsLagOnly(std::string_view lastError);
std::string relayCursorReason(std::string_view status, std::string_view lastError);
std::string relayCursorNextAction(std::string_view status, std::string_view lastError);

// The matrix rows of the active topology's cursors, newest first; without
// any, a "blocked" placeholder per ordered pair of sync peers.
std::vector<platform::json::Json> relaySyncMatrixRows(frame::App& app, const platform::Context& ctx,
                                                      int64_t limit);

// GET /network/relay/sync/matrix.
void registerMatrixHandler(frame::HandlerTable& table);

}  // namespace meshd::observability
