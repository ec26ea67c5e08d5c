/*
 * Binds the service registry paths to one handler and sends each request on to a write operation
 * or a read handler. Writes share one path: database check, ten-second context, schema check, the
 * operation, then a cache flush and the answer, or an error reply. Reads go straight to their own
 * handlers with the request. Dispatch compares the pattern of the route row, not the address the
 * client sent, so the strings registered at the end must equal those compared above.
 */
#include "meshd/services/routes/routes.h"

#include <functional>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/tables.h"
#include "meshd/services/routes/agent_verify.h"
#include "meshd/services/routes/agent_writes.h"
#include "meshd/services/routes/challenges.h"
#include "meshd/services/field_rules.h"
#include "meshd/services/routes/read_routes.h"
#include "meshd/services/resolve_cache.h"
#include "meshd/services/routes/service_writes.h"

namespace meshd::services {

namespace {

using platform::json::Json;
using serviceRegistryOperation =
    std::function<svcResult<Json>(frame::App&, const platform::Context&, const Json&)>;

void writeServiceRegistryMutationOK(frame::App& app, platform::http::ResponseWriter& w, const Json& answer,
                                    frame::Instant start) {
  // The flush comes after the operation has succeeded and before the reply, so a client that
  // resolves right after its answer is not served an entry cached before its own write.
  invalidateServiceRegistryResolveCache(app);
  frame::writeJSON(w, 200, answer, start);
}

void handleServiceRegistryMutation(frame::App& app, platform::http::ResponseWriter& w, const Json& body,
                                   frame::Instant start, const serviceRegistryOperation& op) {
  // The check has already written the 503 when it returns false; writing again here would answer
  // twice.
  if (!serviceRegistryDBReady(app, w, start)) return;
  // One ten-second budget covers both the table look-up and the operation. It is built fresh, not
  // from anything the request carries.
  const platform::Context ctx = platform::Context().with_timeout(std::chrono::seconds(10));
  if (!frame::explorerTableExists(app, ctx, "service_registry_services")) {
    writeServiceRegistryMutationError(
        w,
        {"SERVICE_REGISTRY_SCHEMA_MISSING", "service registry schema is not installed", 503, Json::object()},
        start);
    return;
  }
  // A body that is not an object, such as an array, runs as {} so the operation's own field rules
  // give the error. The conditional makes a temporary, which the const reference keeps alive to
  // the end of the function.
  const Json& dict = body.is_object() ? body : Json::object();
  auto out = op(app, ctx, dict);
  if (!out) {
    writeServiceRegistryMutationError(w, out.error(), start);
    return;
  }
  writeServiceRegistryMutationOK(app, w, *out, start);
}

std::string mutationAgentID(const Json& body) {
  return serviceRegistryFieldText(frame::member(body, "agent_id"));
}

// The eight POST routes; false for any other path.
bool handleServiceRegistryMutationRoute(frame::App& app, platform::http::ResponseWriter& w,
                                        std::string_view path, const Json& body, frame::Instant start) {
  struct route {
    std::string_view path;
    serviceRegistryOperation op;
  };
  // Built once, on the first call. The paths are distinct, so the order of the entries does not
  // matter.
  static const route kRoutes[] = {
      {"/service/register", serviceRegistryRegisterService},
      {"/service/update", serviceRegistryUpdateService},
      {"/service/agent/register", serviceRegistryRegisterAgent},
      {"/service/agent/allow", [](frame::App& a, const platform::Context& c,
                                  const Json& b) { return serviceRegistryAllowAgent(a, c, b, true); }},
      {"/service/agent/deny", [](frame::App& a, const platform::Context& c,
                                 const Json& b) { return serviceRegistryAllowAgent(a, c, b, false); }},
      {"/service/agent/revoke", serviceRegistryRevokeAgent},
      {"/service/agent/challenge",
       [](frame::App& a, const platform::Context& c, const Json& b) -> svcResult<Json> {
         auto ch = serviceRegistryCreateChallengeLimited(a, c, mutationAgentID(b));
         // A failure goes back untouched: there is no value to write "status" into.
         if (!ch) return ch;
         (*ch)["status"] = "ok";
         return ch;
       }},
      {"/service/agent/verify",
       [](frame::App& a, const platform::Context& c, const Json& b) {
         return serviceRegistryVerifyAgent(a, c, mutationAgentID(b));
       }},
  };
  for (const auto& r : kRoutes) {
    if (r.path != path) continue;
    handleServiceRegistryMutation(app, w, body, start, r.op);
    return true;
  }
  return false;
}

void handleServiceRegistryRoute(frame::App& app, platform::http::ResponseWriter& w,
                                platform::http::Request& req, const Json& payload, frame::Instant start,
                                const frame::RouteSpec& row) {
  // Writes are tried first; false means nothing has been written yet, so the read branches may
  // still answer.
  if (handleServiceRegistryMutationRoute(app, w, row.Path, payload, start)) return;
  if (row.Path == "/service/list") return handleServiceRegistryList(app, w, req, payload, start);
  if (row.Path == "/service/resolve/*") return handleServiceRegistryResolve(app, w, req, payload, start);
  if (row.Path == "/service/*") return handleServiceRegistryDynamic(app, w, req, payload, start);
  // A path added to registerHandlers but given no branch here ends up with this answer.
  frame::writeMeshdDeferred(w, row.Path, start);
}

}  // namespace

void registerHandlers(frame::HandlerTable& table) {
  for (std::string_view path :
       {"/service/list", "/service/resolve/*", "/service/register", "/service/update",
        "/service/agent/register", "/service/agent/allow", "/service/agent/deny", "/service/agent/revoke",
        "/service/agent/challenge", "/service/agent/verify", "/service/*"})
    table.set(path, handleServiceRegistryRoute);
}

}  // namespace meshd::services
