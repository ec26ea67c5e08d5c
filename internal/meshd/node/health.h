// Local-only documents for operators on the node's own host: the detailed health
// report, the per-route request metrics and the route table as served.
#pragma once

#include <chrono>
#include <string>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::node {

// GET /__meshd/health: 200 while "ok" holds, else 503.
void handleHealth(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
// GET /__meshd/canary-health: the route metrics with the finalizer under "governance"; always 200.
void handleCanaryHealth(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
// GET /__meshd/routes: every registry row in listing order; always 200.
void handleRoutes(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);

struct healthAnswer {
  int status = 200;
  platform::json::Json doc;
};
// The health report; handlerStart is when the handler began.
healthAnswer buildHealth(frame::App& app, const platform::Context& reqCtx,
                         std::chrono::steady_clock::time_point handlerStart);
platform::json::Json canaryHealthDocument(const frame::App& app);
platform::json::Json routesDocument(const frame::App& app);

// A started finalizer ("enabled") whose oldest due proposal has waited longer
// than GOVERNANCE_FINALIZER_DEGRADED_AFTER (default 30 s).
bool finalizerDegraded(const platform::json::Json& finalizerSnapshot);

// False for an empty path; otherwise whether the file system can report its status.
bool fileExists(const std::string& path);

}  // namespace meshd::node
