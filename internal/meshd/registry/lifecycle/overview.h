// GET /network/overview: one document that sums up the network as this node
// sees it. Each section is read on its own; a section whose source is missing
// keeps its defaults, one whose read failed says so with its own "ok" false
// and an error code, so the document always has the same shape.
#pragma once

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

platform::json::Json networkOverviewGovernance(frame::App& app, const platform::Context& ctx);
// {"registry": ..., "blocklist": ...}.
platform::json::Json networkOverviewRegistry(frame::App& app, const platform::Context& ctx);
platform::json::Json networkOverviewLegacy(frame::App& app, const platform::Context& ctx);
// {"availability": ..., "rewards": ...}.
platform::json::Json networkOverviewAvailabilityRewards(frame::App& app, const platform::Context& ctx);
platform::json::Json networkOverviewStorageLeaseBilling(frame::App& app, const platform::Context& ctx);

void handleNetworkOverview(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           frame::Instant start);
void registerOverviewHandler(frame::HandlerTable& table);

}  // namespace meshd::registry
