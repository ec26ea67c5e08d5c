// GET /network/settings and GET /network/system/state.
#pragma once

#include "meshd/chain/settings.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::chain {

void handleNetworkSettings(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           frame::Instant start);
void handleNetworkSystemState(frame::App& app, platform::http::ResponseWriter& w,
                              platform::http::Request& req, frame::Instant start);

// The protocol's settings answer of a resolved state.
Json networkSettingsResponse(const systemSettingsState& state);
// {"error": message, "error_code": code (only when there is one)}.
Json systemChainStateErrorPayload(const SystemStateFailure& err);

// The two routes of this area.
void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::chain
