// The public reads: the service list, one service with its best agents, an
// agent's check history and resolve with its cache.
#pragma once

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::services {

using platform::json::Json;

// Without the database pool: writes 503 DATABASE_NOT_CONFIGURED, false.
bool serviceRegistryDBReady(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);

// The result carries no status, unlike the single-service and resolve reads, so a caller has just
// an answer or a platform error to turn into a reply.
platform::Result<Json> serviceRegistryList(frame::App& app, const platform::Context& ctx, const Json& params);
// Takes the service as a Json record, not an id, so the caller must already hold that record.
platform::Result<std::vector<Json>> serviceRegistryResolveAgents(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 const Json& service, const Json& params,
                                                                 int64_t limit);
// (answer, status 200 or 404); an error means 503.
platform::Result<std::pair<Json, int>> serviceRegistryResolve(frame::App& app, const platform::Context& ctx,
                                                              std::string_view service, const Json& params);
// Has the same pair shape as serviceRegistryResolve, so an answer with another status than 200 can
// still travel as a value.
platform::Result<std::pair<Json, int>> serviceRegistryGetService(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 std::string_view service);
// agentID is a view that owns nothing; its text must stay alive for the whole call.
platform::Result<Json> serviceRegistryAgentHealth(frame::App& app, const platform::Context& ctx,
                                                  std::string_view agentID, const Json& params);

// Called for the route row "/service/list".
void handleServiceRegistryList(frame::App& app, platform::http::ResponseWriter& w,
                               const platform::http::Request& req, const Json& params, frame::Instant start);
// The dispatcher matches the row pattern and passes no extracted name, so the service has to come
// from req or params.
void handleServiceRegistryResolve(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const Json& params,
                                  frame::Instant start);
void handleServiceRegistryDynamic(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const Json& params,
                                  frame::Instant start);

}  // namespace meshd::services
