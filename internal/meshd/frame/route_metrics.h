// Per-route request metrics, recorded by the dispatcher when a handler returns.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/route_registry.h"
#include "platform/http/response_writer.h"

namespace meshd::frame {

// Counts one finished registry request under the row's path with the status the
// writer recorded (200 when nothing was written).
void recordRouteCompletion(App& app, const RouteSpec& row, const platform::http::ResponseWriter& w, Instant start);

}  // namespace meshd::frame
