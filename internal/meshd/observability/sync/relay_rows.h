// One row per relay as this node sees it: the sync peers, the registry's
// active relays, what the observability worker stored of each (peer state)
// and the pair cursors' totals.
#pragma once

#include <cstdint>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::observability {

// Open or acknowledged conflicts; 0 without a pool, the table or on failure.
int64_t relaySyncOpenConflictCount(frame::App& app, const platform::Context& ctx);

// The relay rows, at most "limit" of the dictionary (100 when unreadable or
// below 1, at most 500), this node first when it knows its base URL.
std::vector<platform::json::Json> relaySyncAdminRelays(frame::App& app, const platform::Context& ctx,
                                                       const platform::http::Request* req,
                                                       const platform::json::Json& query);

}  // namespace meshd::observability
