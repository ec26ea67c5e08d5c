// The local-only drain control endpoints.
#pragma once

#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::frame {

// allowLocalRequest over a server request: forwarding headers and the socket's peer.
bool allowLocalRequest(const platform::http::Request& req);

void handleInternalDrainStatus(App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
void handleInternalDrainStart(App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
void handleInternalInflight(App& app, platform::http::ResponseWriter& w, platform::http::Request& req);

}  // namespace meshd::frame
