// The operator actions on the sync log's own rows (acknowledged events,
// conflict status, checkpoint switch). The action switch lets them run only
// for a proven sync peer or a local caller, and a peer may move only its own
// checkpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::replication {

// Who asks for an operator action: a proven sync peer, or else this host itself.
struct relaySyncCaller {
  std::string peerID;  // empty for a local caller
  bool local() const { return peerID.empty(); }
  std::string label() const { return local() ? "local" : peerID; }
};
// Nothing for a caller that is neither.
std::optional<relaySyncCaller> relaySyncOperatorCaller(frame::App& app, const platform::Context& ctx,
                                                       const platform::http::Request& req);

// RELAY_SYNC_MUTATION_COALESCE_ENABLED (off): identical writes in flight share one.
bool relaySyncMutationCoalesceEnabled();

void handleRelaySyncAck(frame::App& app, platform::http::ResponseWriter& w, const platform::json::Json& payload,
                        const platform::Context& ctx, frame::Instant start, const relaySyncCaller& caller);
// Status "ignored", "resolved" or "acknowledged".
void handleRelaySyncConflictStatus(frame::App& app, platform::http::ResponseWriter& w,
                                   const platform::json::Json& payload, const platform::Context& ctx,
                                   frame::Instant start, std::string_view status, const relaySyncCaller& caller);
// Status "idle" or "disabled".
void handleRelaySyncCheckpointStatus(frame::App& app, platform::http::ResponseWriter& w,
                                     const platform::json::Json& payload, const platform::Context& ctx,
                                     frame::Instant start, std::string_view status,
                                     const relaySyncCaller& caller);

}  // namespace meshd::replication
