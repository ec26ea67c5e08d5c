/*
 * The root route has no logic of its own; the console writes the response.
 */
#include "meshd/node/root.h"

#include "meshd/console/routes/console_routes.h"

namespace meshd::node {

namespace http = platform::http;

void handleRoot(frame::App& app, http::ResponseWriter& w, http::Request& req) {
  console::handleAdminConsole(app, w, req);
}

}  // namespace meshd::node
