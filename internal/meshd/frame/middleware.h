// The middleware chain every request passes: request log, gzip, in-flight count,
// recovery, CORS, admission, then the router.
#pragma once

#include <functional>
#include <memory>

#include "meshd/frame/app.h"
#include "meshd/frame/router.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"

namespace meshd::frame {

using RouteFn = std::function<void(platform::http::Request&, platform::http::ResponseWriter&)>;
using NodeRouter = Router<RouteFn>;

// Admission of one request (admission area), wrapped around the rest of the chain:
// it runs `next` only for a request it lets through, and holds the request's slot
// until `next` returns or throws.
using AdmissionFn = std::function<void(App&, platform::http::Request&, platform::http::ResponseWriter&,
                                       const std::function<void()>& next)>;

// The router's plain answers.
void writePlainNotFound(platform::http::ResponseWriter& w);

// Wraps the router in the chain. The router must outlive the handler.
platform::http::Handler buildMiddlewareChain(App& app, std::shared_ptr<const NodeRouter> router, AdmissionFn admission);

}  // namespace meshd::frame
