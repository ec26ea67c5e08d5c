// POST /service/register and /service/update: owner-signed services.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/services/mutation_error.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::services {

// Success returns the service_uid; a service that already exists is a 409 error and its row is
// left alone.
svcResult<platform::json::Json> serviceRegistryRegisterService(frame::App& app, const platform::Context& ctx,
                                                               const platform::json::Json& body);
// Fields missing from body keep their stored values, but the signature must cover the merged
// record.
svcResult<platform::json::Json> serviceRegistryUpdateService(frame::App& app, const platform::Context& ctx,
                                                             const platform::json::Json& body);

}  // namespace meshd::services
