// The reconcile records of peers and the operator tool: the two POST routes,
// accepted only from a proven sync peer or this host, rate-limited per peer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::observability {

// RELAY_SYNC_RECONCILE_RATE_LIMIT: records one peer may write per minute (30).
int64_t relaySyncReconcileRateLimit();

// The run id: the body's "run_id", else the stable id of the body.
std::string relaySyncReconcileRunID(const platform::json::Json& body);
// "dry_run": false only for false and the standard false spellings.
bool relaySyncReconcileDryRun(const platform::json::Json& body);

// (persisted, error); nothing is written without the main pool.
struct relayReconcilePersisted {
  bool persisted = false;
  std::optional<platform::Error> error;
};
relayReconcilePersisted persistRelayReconcileRun(frame::App& app, const platform::Context& ctx,
                                                 std::string_view runID, std::string_view peerID, bool dryRun,
                                                 const platform::json::Json& body, std::string_view status,
                                                 bool finished);

// POST /network/relay/sync/reconcile-request and /reconcile-result.
void registerReconcileHandlers(frame::HandlerTable& table);

}  // namespace meshd::observability
