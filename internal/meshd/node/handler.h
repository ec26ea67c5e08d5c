// The node's one HTTP handler: direct routes and every registry row behind the middleware chain.
#pragma once

#include "meshd/frame/app.h"
#include "platform/http/server.h"

namespace meshd::node {

platform::http::Handler Handler(frame::App& app);

// The answer to a request that the HTTP server could give no handler thread (its
// lane is full): the same middleware chain, whose admission step refuses it with
// the overload answer of its class. Never blocks, so the server runs it on the
// I/O thread.
platform::http::Handler LaneFullHandler(frame::App& app);

}  // namespace meshd::node
