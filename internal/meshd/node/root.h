// GET / (exactly the root): the operator console's entry page.
#pragma once

#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::node {

// Hands the request to the console's page handler and does nothing else.
void handleRoot(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);

}  // namespace meshd::node
