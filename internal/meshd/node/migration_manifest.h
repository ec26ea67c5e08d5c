// GET /__meshd/migration: the fixed document of how far the node's move to this
// runtime has come.
#pragma once

#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::node {

// The same document every time, keys in their fixed order.
platform::json::Json buildMigrationManifest();

// 200 in the former system's JSON form (every "/" as "\/", no trailing newline).
void handleMigrationManifest(frame::App& app, platform::http::ResponseWriter& w,
                             platform::http::Request& req);

}  // namespace meshd::node
