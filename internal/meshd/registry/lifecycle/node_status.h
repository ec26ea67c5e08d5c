// POST /network/node/status: a node's own signed report of draining, going
// offline (with a drain proof) or syncing again. A report must be newer than
// the node's last accepted one, so a captured report cannot be sent twice.
#pragma once

#include <cstdint>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

// Reports may be this far from the receiver's clock, either way.
inline constexpr int64_t kNodeStatusReportWindowSeconds = 300;

// Records reportedAt as the node's last accepted report when it is newer than
// the one recorded; false (nothing written) when it is not.
platform::Result<bool> acceptNodeStatusReportTime(frame::App& app, const platform::Context& ctx,
                                                  std::string_view nodeID, int64_t reportedAt);

void handleNetworkNodeStatus(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                             const platform::json::Json& body, frame::Instant start);

}  // namespace meshd::registry
