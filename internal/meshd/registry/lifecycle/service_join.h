// POST /network/service/join: a network service enters the registry as
// pending with an ownership challenge at its well-known service-challenge
// address, its join recorded on the system chain and, in the
// signature-guarded mode, signed by its owner and paid for.
#pragma once

#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

inline constexpr std::string_view kErrNetworkServiceAlreadyExists = "network service already exists";

void handleNetworkServiceJoin(frame::App& app, platform::http::ResponseWriter& w,
                              platform::http::Request& req, const platform::json::Json& body,
                              frame::Instant start);

}  // namespace meshd::registry
