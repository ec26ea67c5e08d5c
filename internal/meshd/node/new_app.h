// Building the App: the part of start-up that reaches into every area.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/config.h"
#include "platform/db/pool.h"
#include "platform/error.h"

namespace meshd::node {

// Pools (lazy: a database that is down does not stop the start), registry and
// handlers, the fast-nonce schema check, then the background tasks under a
// context that the first signal cancels.
platform::Result<std::unique_ptr<frame::App>> NewApp(std::stop_token signalStop, frame::Config cfg);

// One pool of the App, with application_name "<base>-<name>" ("_" becomes "-").
platform::Result<platform::db::Pool> newDBPool(std::string_view name, int32_t maxConns, int32_t minConns,
                                               const frame::DBConfig& db);

}  // namespace meshd::node
