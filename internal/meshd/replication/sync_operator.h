// The operator actions on the sync log's own rows (acknowledged events,
// conflict status, checkpoint switch) and the sync status document. The
// action switch lets them run only for a proven sync peer or a local caller.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::replication {

void handleRelaySyncAck(frame::App& app, platform::http::ResponseWriter& w,
                        const platform::json::Json& payload, const platform::Context& ctx,
                        frame::Instant start);
// Status "ignored", "resolved" or "acknowledged".
void handleRelaySyncConflictStatus(frame::App& app, platform::http::ResponseWriter& w,
                                   const platform::json::Json& payload, const platform::Context& ctx,
                                   frame::Instant start, std::string_view status);
// Status "idle" or "disabled".
void handleRelaySyncCheckpointStatus(frame::App& app, platform::http::ResponseWriter& w,
                                     const platform::json::Json& payload, const platform::Context& ctx,
                                     frame::Instant start, std::string_view status);

void handleRelaySyncStatus(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const platform::json::Json& query, frame::Instant start);

}  // namespace meshd::replication
