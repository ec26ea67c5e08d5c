// The node's one HTTP handler: direct routes and every registry row behind the middleware chain.
#pragma once

#include "meshd/frame/app.h"
#include "platform/http/server.h"

namespace meshd::node {

platform::http::Handler Handler(frame::App& app);

}  // namespace meshd::node
