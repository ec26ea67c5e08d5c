// What other areas may call of the public explorer. Built so far: the read
// guard that explorer-style read routes share.
#pragma once

#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/response_writer.h"

namespace meshd::explorer {

// True when the node has a database pool; otherwise answers 503
// {"error": {"code": "DATABASE_NOT_CONFIGURED", "message": "database is required
// for explorer " + subject}} and gives false.
bool explorerReadDBReady(frame::App& app, platform::http::ResponseWriter& w, std::string_view subject,
                         frame::Instant start);

}  // namespace meshd::explorer
