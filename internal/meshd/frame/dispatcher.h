// The one entry of every registry row: shared checks, then the row's domain handler.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/route_registry.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::frame {

// "sync" for the inter-relay and node rows, else "hot_api".
std::string_view routePoolClass(std::string_view rowPath);

// The answer of a registered row whose area has not registered its handler (501).
void writeRouteNotImplemented(platform::http::ResponseWriter& w, const RouteSpec& row, Instant start);

// Serves one request of a row. `bound` is the row's handler, resolved when routes
// were registered (nullptr when its area has none yet: 501). Two rows are
// answered here whatever is bound: GET /block/* below the availability read
// (404) and POST /sync/validate (410), so the /block/* handler only ever sees
// paths ending in "/availability".
void handleHotRoute(App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const RouteSpec& row,
                    const RouteHandler* bound);

}  // namespace meshd::frame
