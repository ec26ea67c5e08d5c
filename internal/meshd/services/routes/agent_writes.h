// POST /service/agent/register, /allow, /deny and /revoke: agents of a
// service and the owner's and operator's decisions about them.
#pragma once

#include <string>

#include "meshd/frame/app.h"
#include "meshd/services/agent_admission.h"
#include "meshd/services/mutation_error.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::services {

using platform::json::Json;

svcResult<Json> serviceRegistryRegisterAgent(frame::App& app, const platform::Context& ctx, const Json& body);
svcResult<Json> serviceRegistryAllowAgent(frame::App& app, const platform::Context& ctx, const Json& body,
                                          bool allow);
svcResult<Json> serviceRegistryRevokeAgent(frame::App& app, const platform::Context& ctx, const Json& body);

// A registration whose agent id, or service and domain, is taken. The
// request's own body is needed for the rotation's authorization.
svcResult<Json> serviceRegistryRefreshExistingAgent(frame::App& app, const platform::Context& ctx,
                                                    const Json& service, const Json& record, Json payload,
                                                    const std::string& signature, int64_t created,
                                                    const std::string& canonical, const Json& body);

}  // namespace meshd::services
